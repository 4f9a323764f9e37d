/*
 * Turns the JSON text of a lookup's answers into counts, rows and names. Each reader parses the
 * text afresh through parseAnswer, walks to a member with follow, then converts it with readInt32
 * or to plain text. Text that does not parse becomes a null value, which follow refuses at its
 * first step, so broken JSON and a missing member end the same way. Nothing is kept between calls.
 */
#include "core/Answers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QVariant>

#include <initializer_list>

namespace uploader {

namespace {

// A member's text as an integer of 32 bits, as the site's counts are read.
bool readInt32(const QJsonValue& value, qint32* out) {
    if (value.isUndefined() || value.isNull() || value.isObject() || value.isArray()) return false;
    bool ok = false;
    // Going through text reads both 12 and "12" as 12, while 1.5, true and 3000000000 fail in
    // toInt. The caller's number is written only on success.
    const int number = value.toVariant().toString().toInt(&ok);
    if (ok) *out = number;
    return ok;
}

// Follows a path of member names through nested objects.
bool follow(const QJsonValue& from, std::initializer_list<const char*> path, QJsonValue* out) {
    QJsonValue value = from;
    for (const char* key : path) {
        if (!value.isObject()) return false;
        value = value.toObject().value(QLatin1String(key));
        // Only an absent member is undefined: one that is present but null counts as found, and
        // callers must check its type.
        if (value.isUndefined()) return false;
    }
    *out = value;
    return true;
}

QJsonValue parseAnswer(const QString& answer) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(answer.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return QJsonValue();
    return document.object();
}

// The "data" object every statistics answer carries its members in.
bool statisticsData(const QString& answer, QJsonValue* data) {
    // A null "data" passes follow, so the object check is what turns it away.
    return follow(parseAnswer(answer), {"data"}, data) && data->isObject();
}

}  // namespace

namespace {

bool videoCount(const QString& answer, ListingShape shape, qint32* number) {
    QJsonValue count;
    const bool found = shape == ListingShape::Search
                           ? follow(parseAnswer(answer), {"data", "page", "count"}, &count)
                           : follow(parseAnswer(answer), {"data", "count"}, &count);
    return found && readInt32(count, number);
}

}  // namespace

int ReadVideoCount(const QString& answer, ListingShape shape) {
    qint32 number = 0;
    return videoCount(answer, shape, &number) ? number : 0;
}

bool StatesVideoCount(const QString& answer, ListingShape shape) {
    qint32 number = 0;
    return videoCount(answer, shape, &number);
}

// Full pages plus one for a remainder: 250 gives 2 + 1 = 3, 200 gives 2, 0 gives 0.
// kMaxListingPages is not applied here.
int pageCount(int videoCount) {
    // Not (count + 99) / 100: that sum overflows for counts near the 32-bit limit.
    return videoCount / kListingPageSize + (videoCount % kListingPageSize > 0 ? 1 : 0);
}

QList<VideoRow> readVideoRows(const QString& answer, ListingShape shape) {
    QList<VideoRow> rows;
    QJsonValue videos;
    const bool found = shape == ListingShape::Search
                           ? follow(parseAnswer(answer), {"data", "list", "vlist"}, &videos)
                           : follow(parseAnswer(answer), {"data", "vlist"}, &videos);
    if (!found || !videos.isArray()) return rows;
    for (const QJsonValue& element : videos.toArray()) {
        if (!element.isObject()) break;
        const QJsonObject video = element.toObject();
        const QJsonValue title = video.value(QLatin1String("title"));
        const QJsonValue aid = video.value(QLatin1String("aid"));
        // Ends the reading instead of skipping: if the second of three elements lacks its aid, one
        // row is returned. A null title or aid is not undefined, so its row stays, with empty
        // text.
        if (title.isUndefined() || aid.isUndefined()) break;
        rows.append({title.toVariant().toString(), aid.toVariant().toString()});
    }
    return rows;
}

std::optional<RelationCounts> readRelation(const QString& answer) {
    QJsonValue data, following, follower;
    RelationCounts counts;
    // The order matters: each follow fills the value that a later readInt32 reads. A failure after
    // the first count discards that count too.
    if (!statisticsData(answer, &data) || !follow(data, {"following"}, &following) ||
        !follow(data, {"follower"}, &follower) || !readInt32(following, &counts.following) ||
        !readInt32(follower, &counts.follower))
        return std::nullopt;
    return counts;
}

std::optional<UpStatCounts> readUpStat(const QString& answer) {
    QJsonValue data, likes, view;
    UpStatCounts counts;
    if (!statisticsData(answer, &data) || !follow(data, {"likes"}, &likes) ||
        !follow(data, {"archive", "view"}, &view) || !readInt32(likes, &counts.likes) ||
        !readInt32(view, &counts.views))
        return std::nullopt;
    return counts;
}

std::optional<QString> readAccountName(const QString& answer) {
    QJsonValue data, name;
    // A null name is returned as empty text, not as nothing.
    if (!statisticsData(answer, &data) || !follow(data, {"name"}, &name)) return std::nullopt;
    return name.toVariant().toString();
}

}  // namespace uploader
