#pragma once
// Reading the answers of an uploader lookup: the statistics, the video count and the listing
// rows. Pure functions of the answer text, so they can be tested and fuzzed without a window.

#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace uploader {

// Which listing answered page 1 of a lookup; its further pages come from the same one.
enum class ListingShape { Search, Submission };

// The video count of a listing answer; 0 when it cannot be read.
int ReadVideoCount(const QString& answer, ListingShape shape);
// Whether the answer states a video count where a listing of that shape does: false for an answer
// that is no listing at all, which ReadVideoCount reads as 0 videos as well.
bool StatesVideoCount(const QString& answer, ListingShape shape);

// Listing pages of 100 needed for videoCount videos (101 → 2); exact up to the largest count.
int pageCount(int videoCount);
// The most listing pages a lookup asks for, the first included. The count comes from the
// answer as given; a real uploader's listing stays far below 1000 pages (100,000 videos), while
// a count near the 32-bit limit would queue 21 million requests.
inline constexpr int kMaxListingPages = 1000;
inline constexpr int kListingPageSize = 100;

struct VideoRow {
    QString title;
    QString aid;
    bool operator==(const VideoRow&) const = default;
};

// A row per video of a listing answer, up to the first element that cannot be read.
QList<VideoRow> readVideoRows(const QString& answer, ListingShape shape);

struct RelationCounts {
    qint32 following = 0;
    qint32 follower = 0;
};
struct UpStatCounts {
    qint32 likes = 0;
    qint32 views = 0;
};

// Nothing when the answer lacks a count or holds one that is not a 32-bit integer.
std::optional<RelationCounts> readRelation(const QString& answer);
std::optional<UpStatCounts> readUpStat(const QString& answer);
std::optional<QString> readAccountName(const QString& answer);

}  // namespace uploader
