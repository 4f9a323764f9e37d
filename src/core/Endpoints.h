#pragma once
// Addresses of the site, the sign of the legacy play-address request and the HTTP identity of
// the clients. Values are inserted unchanged: they are digits, hex digits or fixed words.

#include "core/SiteSettings.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace resolve {

QString videoPageUrl(const SiteSettings& site, const QString& aid);
// Lowercase hex MD5 of the UTF-8 bytes of params + secret.
QString signParams(const QString& params, const QString& secret);
QString playSign(const SiteSettings& site, const QString& cid, const QString& qn);
QString legacyPlayUrl(const SiteSettings& site, const QString& cid, const QString& qn);
QString seriesPlayUrl(const SiteSettings& site, const QString& cid, const QString& qn);
QString commentUrl(const SiteSettings& site, const QString& cid);
QString relationStatUrl(const SiteSettings& site, const QString& mid);
QString upStatUrl(const SiteSettings& site, const QString& mid);
QString accountInfoUrl(const SiteSettings& site, const QString& mid);
// order: "click" or "pubdate".
QString searchListingUrl(const SiteSettings& site, const QString& page, const QString& order,
                         const QString& mid);
QString submissionListingUrl(const SiteSettings& site, const QString& page, const QString& order,
                             const QString& mid);

// The quality number for an item index of the quality box (0 = 1080p … 3 = 360p).
QString qualityNumber(int index);

QByteArray mobileUserAgent();
QByteArray desktopUserAgent();
// The header set sent with every request of every client.
QList<QPair<QByteArray, QByteArray>> requestHeaders(const SiteSettings& site);

}  // namespace resolve
