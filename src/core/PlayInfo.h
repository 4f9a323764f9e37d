#pragma once
// Reading a play-address answer: the quality the site chose and its FLV segment addresses, in the
// order the answer numbers them.

#include "core/PageCutting.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace resolve {

// What one answer gives its parse row. An empty url means the row failed ("×").
struct PlayInfo {
    QString url;      // segment addresses in order, joined with "|" ("|" inside one as "%7C")
    QString quality;  // "1080P" … "360P", or empty
    int count = 0;    // entries of "durl"
    bool failed() const { return url.isEmpty(); }
    bool operator==(const PlayInfo&) const = default;
};

// The label of a quality number given as text; empty for numbers without one.
QString qualityLabel(const QString& quality);

// Reads one play information object. An entry whose "order" is not a whole number in 1..n fails
// the row: a part with a segment missing cannot be downloaded whole.
PlayInfo ApplyPlayInfo(const QJsonObject& info);

// A whole answer body as the resolution mode shapes it: the object itself for a page list, its
// "result" for an episode list. rmNone reads nothing (changed = false).
struct PlayAnswer {
    bool changed = false;
    PlayInfo info;
};
PlayAnswer readPlayAnswer(const QByteArray& answer, ResolveMode mode);

}  // namespace resolve
