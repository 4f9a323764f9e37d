#pragma once
// Start-up shared by the program and the demo: the same windows, different site settings.

#include <QString>

#include "resolve/SiteSettings.h"

namespace app {

// Creates the application and the three windows and runs the message loop until the main window
// closes. An empty saveFolder keeps the program folder as the save folder.
int runApplication(int argc, char** argv, const resolve::SiteSettings& settings,
                   const QString& saveFolder = {});

}  // namespace app
