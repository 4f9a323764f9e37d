/*
 * Reads the site's hosts and signing values from an INI file over the built-in defaults. Each key
 * is trimmed, checked by the validator for its form and only then copied, so a bad value leaves
 * that one default standing and the other keys still load.
 */
#include "core/SiteSettings.h"

#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>

namespace resolve {

namespace {

bool isLowerHex(const QString& text, int length) {
    // The pattern also matches an empty string, so the length test has to rule that out.
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]*$"));
    return text.size() == length && hex.match(text).hasMatch();
}

// Scheme and host (and port), nothing after: the Referer and every address are built from it.
bool isHostAddress(const QString& text) {
    // Strict parsing makes a malformed address invalid instead of quietly repairing it.
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() &&
           (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http")) &&
           !url.host().isEmpty() && url.path().isEmpty() && !url.hasQuery() && !url.hasFragment() &&
           url.userInfo().isEmpty();
}

}  // namespace

QString siteSettingsFile() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/kestrova/site.ini");
}

SiteSettings loadSiteSettings(const QString& file, QStringList* refused) {
    SiteSettings settings;
    QSettings stored(file, QSettings::IniFormat);
    stored.beginGroup(QStringLiteral("site"));
    const auto take = [&](const char* key, QString* target, bool (*valid)(const QString&),
                          const char* form) {
        const QString name = QString::fromLatin1(key);
        // An absent key is not reported, but one present with an empty value fails its check and
        // is.
        if (!stored.contains(name)) return;
        QString value = stored.value(name).toString().trimmed();
        // A lone slash after the host would count as a path and be refused. Just one is dropped,
        // so a host followed by two slashes still fails.
        if (valid == isHostAddress && value.endsWith(QLatin1Char('/'))) value.chop(1);
        if (valid(value)) {
            *target = value;
        } else if (refused) {
            // Only the name: the value may be a secret.
            *refused << QStringLiteral("%1: %2 is not %3; the built-in value is used")
                            .arg(file, name, QString::fromLatin1(form));
        }
    };
    take("WebHost", &settings.WebHost, isHostAddress, "a scheme and host");
    take("ApiHost", &settings.ApiHost, isHostAddress, "a scheme and host");
    take("InterfaceHost", &settings.InterfaceHost, isHostAddress, "a scheme and host");
    take("SpaceHost", &settings.SpaceHost, isHostAddress, "a scheme and host");
    take(
        "AppKey", &settings.AppKey, [](const QString& v) { return isLowerHex(v, 16); },
        "16 lowercase hexadecimal digits");
    take(
        "AppSecret", &settings.AppSecret, [](const QString& v) { return isLowerHex(v, 32); },
        "32 lowercase hexadecimal digits");
    // UpdatePage is not read above, so it keeps its built-in value whatever the file says.
    return settings;
}

}  // namespace resolve
