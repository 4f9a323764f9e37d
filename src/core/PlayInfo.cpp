#include "core/PlayInfo.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <cmath>
#include <optional>

namespace resolve {

namespace {

// A JSON value as the text it stands for: strings as they are, whole numbers in decimal.
QString valueText(const QJsonValue& value) {
    if (value.isString()) return value.toString();
    if (value.isDouble()) {
        const double d = value.toDouble();
        if (std::trunc(d) == d && std::abs(d) < 1e15) return QString::number(qint64(d));
        return QString::number(d);
    }
    return {};
}

std::optional<qint64> decimalInteger(const QJsonValue& value) {
    bool ok = false;
    const qint64 n = valueText(value).toLongLong(&ok, 10);
    if (!ok) return std::nullopt;
    return n;
}

}  // namespace

QString qualityLabel(const QString& quality) {
    if (quality == QLatin1String("80")) return QStringLiteral("1080P");
    if (quality == QLatin1String("64")) return QStringLiteral("720P");
    if (quality == QLatin1String("32")) return QStringLiteral("480P");
    if (quality == QLatin1String("16")) return QStringLiteral("360P");
    return {};
}

PlayInfo ApplyPlayInfo(const QJsonObject& info) {
    const QString label = qualityLabel(valueText(info.value(QLatin1String("quality"))));
    const QJsonArray durl = info.value(QLatin1String("durl")).toArray();
    const qsizetype n = durl.size();
    QStringList slotUrls(n);
    for (const QJsonValue& element : durl) {
        const QJsonObject segment = element.toObject();
        const std::optional<qint64> k = decimalInteger(segment.value(QLatin1String("order")));
        if (!k || *k < 1 || *k > n) return {};
        // The URL column splits at "|": one inside an address would make two segments of it.
        slotUrls[*k - 1] = segment.value(QLatin1String("url"))
                               .toString()
                               .replace(QLatin1Char('|'), QLatin1String("%7C"));
    }

    // A slot that no element filled (a repeated order) would download as an empty address, or
    // silently drop a segment and merge an incomplete part: such a part counts as unresolved.
    for (const QString& slot : slotUrls)
        if (slot.isEmpty()) return {};
    return {slotUrls.join(QLatin1Char('|')), label, int(n)};
}

PlayAnswer readPlayAnswer(const QByteArray& answer, ResolveMode mode) {
    if (mode == rmNone) return {};
    // An error answer of the site carries no address at all.
    if (!answer.contains("\"url\":\"")) return {true, {}};
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(answer, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return {true, {}};
    QJsonObject info = document.object();
    if (mode == rmEpisodeList) {
        const QJsonValue result = info.value(QLatin1String("result"));
        if (!result.isObject()) return {true, {}};
        info = result.toObject();
    }
    return {true, ApplyPlayInfo(info)};
}

}  // namespace resolve
