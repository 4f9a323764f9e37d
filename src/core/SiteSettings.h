#pragma once
// Where the site lives and how play-address requests are signed. The program starts from the
// built-in values and takes what a settings file names instead; the demo and the tests point the
// same windows at the stand-in site.

#include <QString>
#include <QStringList>

namespace resolve {

struct SiteSettings {
    QString WebHost = QStringLiteral("https://www.kestrova.com");
    QString ApiHost = QStringLiteral("https://api.kestrova.com");
    QString InterfaceHost = QStringLiteral("https://interface.kestrova.com");
    QString SpaceHost = QStringLiteral("https://space.kestrova.com");
    QString AppKey = QStringLiteral("5c1e8a09b2f4d736");
    QString AppSecret = QStringLiteral("8d0f3b61e27a4c95a1f06d4e9b3c72a8");
    QString UpdatePage = QStringLiteral("https://www.kestrova.com/downloader");
};

// "<config folder>/kestrova/site.ini", e.g. ~/.config/kestrova/site.ini.
QString siteSettingsFile();

// The built-in values, each replaced by the key of the same name in the file's [site] group when
// that value has the right form. A missing file changes nothing. Every value refused adds a line
// to `refused` naming the key, never its value.
SiteSettings loadSiteSettings(const QString& file, QStringList* refused = nullptr);

}  // namespace resolve
