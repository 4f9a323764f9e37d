// The program: built-in site settings, or those of the user's settings file; no arguments read.

#include <cstdio>

#include "app/Application.h"
#include "core/SiteSettings.h"

int main(int argc, char** argv) {
    QStringList refused;
    const resolve::SiteSettings settings =
        resolve::loadSiteSettings(resolve::siteSettingsFile(), &refused);
    for (const QString& line : refused) std::fprintf(stderr, "kestrova: %s\n", qPrintable(line));
    return app::runApplication(argc, argv, settings);
}
