#pragma once
// Start-up shared by the program and the demo: the same windows, different site settings.

#include <QString>

#include <functional>

#include "resolve/SiteSettings.h"

namespace app {

class TForm1;

// Something that works the main window by itself once it is shown; its result ends the program.
using Driver = std::function<int(TForm1&)>;

// Creates the application and the three windows and runs the message loop until the main window
// closes, or until a driver is done. An empty saveFolder keeps the program folder as the save
// folder.
int runApplication(int argc, char** argv, const resolve::SiteSettings& settings,
                   const QString& saveFolder = {}, const Driver& driver = {});

}  // namespace app
