#pragma once
// What a resolution lists and what the task and comment lists take from it: typed rows, never
// the text of the window's cells.

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

#include "core/Failure.h"
#include "core/Provenance.h"

namespace core {

// One part or episode of a resolved video.
struct PartRow {
    int index = 0;        // position in the list, from 0
    QString number;       // the "№" caption given when listed: "1", "01", …
    QString name;         // as listed (the caption itself when names are numbers only)
    QString cid;
    QString video;        // the video page's path, from the address resolved
    QStringList urls;     // segment addresses in order; empty until the play answer is in
    QString quality;
    bool failed = false;  // its play answer failed: the row shows "×" in place of its number
    // Why its play request failed, when it did (kind None: an answer came without an address).
    Failure playFailure;
    // The "№" column as shown.
    QString caption() const { return failed ? QStringLiteral("×") : number; }
    // What the part's files are known by; count is its number of segments.
    PartIdentity identity() const {
        return {video, cid, quality, 0, urls.isEmpty() ? 1 : int(urls.size())};
    }
};

// The rows a command works on: every row, or the selected ones only. The window answers from its
// selection; a front end without one from its own choice.
using PartSource = std::function<QList<PartRow>(bool selectedOnly)>;

// A part of several segments whose segments are all on disk: what a merge needs.
struct SegmentedPart {
    QString base;    // the name the segments share, without " C-I" and extension
    QString folder;  // ends with "/"
    int count = 0;
    // The segments' files in order, as they were saved; empty: "<base> <count>-<i>.flv" each.
    QStringList segments;
    QString cid;  // the part's content ID, when known
    PartIdentity identity;  // the part as a whole
};

}  // namespace core
