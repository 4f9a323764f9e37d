#pragma once
// Start-up shared by the program and the demo: the same windows, different site settings.

#include <QLibraryInfo>
#include <QString>

#include <functional>

#include "core/SiteSettings.h"

class QIcon;
class QTranslator;

namespace app {

class TForm1;

// Qt's own texts in Chinese like the rest of the window (the folder dialog, the message boxes'
// buttons), from Qt's translation files in `folder`. The translator belongs to the application;
// nullptr when the files are not installed, and the program then runs with Qt's English.
QTranslator* installQtTranslations(
    const QString& folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath));

// The program's icon: the desktop theme's "kestrova" when installed, else the sizes built into the
// program.
QIcon windowIcon();

// Something that works the main window by itself once it is shown; its result ends the program.
using Driver = std::function<int(TForm1&)>;

// Creates the application and the three windows and runs the message loop until the main window
// closes, or until a driver is done. An empty saveFolder keeps the program folder as the save
// folder.
int runApplication(int argc, char** argv, const resolve::SiteSettings& settings,
                   const QString& saveFolder = {}, const Driver& driver = {});

}  // namespace app
