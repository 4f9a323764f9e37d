/*
 * Joins a host from SiteSettings, a fixed path and the caller's values into request addresses, and
 * supplies the agent strings and common headers for the clients. The functions keep no state, so
 * the order of calls does not matter. Only the legacy play address is signed: one helper builds
 * its parameter text, signParams hashes that text with the secret behind it, and the address
 * carries both the text and the sign. Nothing is percent-encoded on the way.
 */
#include "core/Endpoints.h"

#include <QCryptographicHash>

namespace resolve {

QString videoPageUrl(const SiteSettings& site, const QString& aid) {
    return site.WebHost + QStringLiteral("/video/av") + aid;
}

QString signParams(const QString& params, const QString& secret) {
    const QByteArray digest =
        QCryptographicHash::hash((params + secret).toUtf8(), QCryptographicHash::Md5);
    return QString::fromLatin1(digest.toHex());
}

// The one source of the text that is both signed and sent. The sign covers it byte for byte, so a
// parameter added, moved or respelled here changes the sign too, while one added only to the
// address would be left unsigned.
static QString legacyPlayParams(const SiteSettings& site, const QString& cid, const QString& qn) {
    return QStringLiteral("appkey=") + site.AppKey + QStringLiteral("&cid=") + cid +
           QStringLiteral("&otype=json&qn=") + qn;
}

QString playSign(const SiteSettings& site, const QString& cid, const QString& qn) {
    return signParams(legacyPlayParams(site, cid, qn), site.AppSecret);
}

QString legacyPlayUrl(const SiteSettings& site, const QString& cid, const QString& qn) {
    const QString params = legacyPlayParams(site, cid, qn);
    // The sign goes last because it is no part of the text it was computed from; the secret enters
    // the hash and not the address.
    return site.InterfaceHost + QStringLiteral("/v2/playurl?") + params + QStringLiteral("&sign=") +
           signParams(params, site.AppSecret);
}

QString seriesPlayUrl(const SiteSettings& site, const QString& cid, const QString& qn) {
    return site.ApiHost + QStringLiteral("/pgc/player/web/playurl?otype=json&cid=") + cid +
           QStringLiteral("&qn=") + qn;
}

QString commentUrl(const SiteSettings& site, const QString& cid) {
    return site.ApiHost + QStringLiteral("/x/v1/dm/list.so?oid=") + cid;
}

QString relationStatUrl(const SiteSettings& site, const QString& mid) {
    return site.ApiHost + QStringLiteral("/x/relation/stat?jsonp=jsonp&vmid=") + mid;
}

QString upStatUrl(const SiteSettings& site, const QString& mid) {
    return site.ApiHost + QStringLiteral("/x/space/upstat?mid=") + mid;
}

QString accountInfoUrl(const SiteSettings& site, const QString& mid) {
    return site.ApiHost + QStringLiteral("/x/space/acc/info?jsonp=jsonp&mid=") + mid;
}

QString searchListingUrl(const SiteSettings& site, const QString& page, const QString& order,
                         const QString& mid) {
    return site.ApiHost + QStringLiteral("/x/space/arc/search?pn=") + page +
           QStringLiteral("&ps=100&order=") + order + QStringLiteral("&keyword=&mid=") + mid;
}

QString submissionListingUrl(const SiteSettings& site, const QString& page, const QString& order,
                             const QString& mid) {
    return site.SpaceHost +
           QStringLiteral("/ajax/member/getSubmitVideos?pagesize=100&tid=0&page=") + page +
           QStringLiteral("&keyword=&order=") + order + QStringLiteral("&mid=") + mid;
}

QString qualityNumber(int index) {
    switch (index) {
        case 1:
            return QStringLiteral("64");
        case 2:
            return QStringLiteral("32");
        case 3:
            return QStringLiteral("16");
        default:  // the box's first item, also when nothing is selected
            return QStringLiteral("80");
    }
}

QByteArray mobileUserAgent() {
    return QByteArrayLiteral("Mozilla/5.0 (iPhone; CPU iPhone OS 9_1 like Mac OS X)");
}

QByteArray desktopUserAgent() {
    return QByteArrayLiteral(
        "Mozilla/5.0 (Windows NT 6.1; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/70.0.3538.110 Safari/537.36");
}

// The Referer is WebHost as it stands, so a changed host setting changes this header along with
// the addresses.
QList<QPair<QByteArray, QByteArray>> requestHeaders(const SiteSettings& site) {
    return {{QByteArrayLiteral("Accept"), QByteArrayLiteral("*/*")},
            {QByteArrayLiteral("Referer"), site.WebHost.toUtf8()}};
}

}  // namespace resolve
