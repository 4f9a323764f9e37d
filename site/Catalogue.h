#pragma once
// What the stand-in site holds: its video pages, their parts and episodes, the qualities and
// segment counts of their play answers, and its uploaders. Tests of every folder read the expected
// rows from here instead of repeating the site's data.
//
// Video pages (`/video/av<aid>`):
//   kAidOnePart           one part whose part name differs from the title; 1 segment; 80/64/32/16
//   kAidThreeParts        3 parts: part 1 has 1 segment, part 2 has 3 segments, part 3 has 2;
//                         80/64/32/16
//   kAidTwelveParts       12 parts, 1 segment each; only 64/32/16
//   kAidManyParts         120 parts, 1 segment each; only 64/32/16
//   kAidSeries            episode list with section types 0 and 1, an empty and a padded long
//                         title, an escaped long title; episode 1 has 3 segments; 80/64/32/16
//   kAidEscapes           title and part names with \u escapes (CJK, "\u002F", a surrogate pair)
//                         and "\/"; only 32/16
//   kAidQuotes            title and part names holding escaped double quotes and backslashes;
//                         the last part's name is empty, so its row shows the title
//   kAidEmptyPartName     2 parts, the first with an empty part name
//   kAidOnlyHd            one part that has only 80: answered 80 whatever is asked
//   kAidOddQuality        one part that has only 15, a quality number without a label
//   kAidMissingPlay       2 parts; the second has no play address (answer without "url")
//   kAidEpListBeforePages an "epList" before the "pages" list: read as a page list
//   kAidNoListEnd         a "pages" list without any "}]" after it: no rows
//   kAidNoList            neither list: no rows
//   kAidTwinParts         2 parts of the same name, 1 segment each
//   kAidUnknown           HTTP 404
// Any aid from kGeneratedAidBase up is a generated one-part page (the uploaders' videos); its title
// is generatedTitle(aid), its cid generatedCid(aid), 1 segment, 80/64/32/16.
//
// Uploaders (mid → video count; statistics):
//   kMidNoVideos   0 videos
//   kMidHundred    100 videos
//   kMidHundredOne 101 videos
//   kMidTwoFifty   250 videos
//   kMidFourPages  350 videos (4 listing pages)
//   kMidCatalogue  lists the catalogue's first pages; 1234567 views, 25000 followers, 3 following
//   kMidHugeCount  5 videos; a follower count beyond 32 bits
// An unknown mid answers statistics with a JSON error and listings with 0 videos.

#include <cstdint>
#include <string>
#include <vector>

namespace site {

inline constexpr std::int64_t kAidOnePart = 10001;
inline constexpr std::int64_t kAidThreeParts = 10003;
inline constexpr std::int64_t kAidEscapes = 10004;
inline constexpr std::int64_t kAidEmptyPartName = 10005;
inline constexpr std::int64_t kAidQuotes = 10031;
inline constexpr std::int64_t kAidEpListBeforePages = 10006;
inline constexpr std::int64_t kAidNoListEnd = 10007;
inline constexpr std::int64_t kAidNoList = 10008;
inline constexpr std::int64_t kAidOnlyHd = 10010;
inline constexpr std::int64_t kAidOddQuality = 10011;
inline constexpr std::int64_t kAidMissingPlay = 10013;
inline constexpr std::int64_t kAidTwelveParts = 10012;
inline constexpr std::int64_t kAidManyParts = 10120;
inline constexpr std::int64_t kAidSeries = 20001;
inline constexpr std::int64_t kAidTwinParts = 10032;
inline constexpr std::int64_t kAidUnknown = 99999;
inline constexpr std::int64_t kGeneratedAidBase = 700000000;

inline constexpr std::int64_t kMidNoVideos = 100000;
inline constexpr std::int64_t kMidHundred = 100100;
inline constexpr std::int64_t kMidHundredOne = 100101;
inline constexpr std::int64_t kMidTwoFifty = 100250;
inline constexpr std::int64_t kMidFourPages = 100350;
inline constexpr std::int64_t kMidHugeCount = 100999;
inline constexpr std::int64_t kMidCatalogue = 123456;

enum class PageShape {
    Upload,             // "pages" list
    Series,             // "epList" list
    EpListBeforePages,  // an "epList" first, then the "pages" list
    NoListEnd,          // "pages" list never closed by "}]"
    NoList,             // neither list
};

struct PartInfo {
    std::string cid;          // decimal, as in the page
    std::string rawName;      // part name / long title exactly as written in the page's JSON
    std::string name;         // the name the entry yields (box "numbers as names" off)
    int segments = 1;         // entries of the play answer's "durl"
    bool playable = true;     // false: the play endpoints answer an error without "url"
    int sectionType = 0;      // episodes only
    std::string titleFormat;  // episodes only, e.g. "第1话"
};

struct CatalogueEntry {
    std::int64_t aid = 0;
    PageShape shape = PageShape::Upload;
    std::string rawTitle;         // as written in the page's JSON
    std::string title;            // decoded
    std::vector<PartInfo> parts;  // every entry of the list, in page order
    std::vector<int> qualities;   // the qn values the video has, highest first
};

const std::vector<CatalogueEntry>& catalogue();
// The catalogue entry, or a generated one for aids from kGeneratedAidBase; nullptr when unknown.
const CatalogueEntry* findCatalogueEntry(std::int64_t aid);
std::string generatedTitle(std::int64_t aid);
std::string generatedCid(std::int64_t aid);

// A cid's segment count and qualities, for catalogue and generated videos; false when unknown or
// not playable.
struct CidInfo {
    int segments = 1;
    std::vector<int> qualities;
};
bool findCid(const std::string& cid, CidInfo* info);
// The quality the site answers for a requested qn: the highest it has at or below qn, else its
// lowest.
int chosenQuality(const std::vector<int>& qualities, int qn);

// The rows the program lists for a page, before numbering. With numbersAsNames (the program's
// "file names as numbers" box) every episode is listed and names are left empty.
struct ExpectedRow {
    std::string name;
    std::string cid;
    int segments = 1;
};
std::vector<ExpectedRow> expectedRows(const CatalogueEntry& entry, bool numbersAsNames = false);

struct UploaderInfo {
    std::int64_t mid = 0;
    std::string name;
    std::int64_t following = 0;
    std::int64_t follower = 0;
    std::int64_t views = 0;
    std::int64_t likes = 0;
    int videoCount = 0;
};

struct ListedVideo {
    std::int64_t aid = 0;
    std::string title;
    std::int64_t play = 0;
    std::int64_t created = 0;  // unix time
};

const std::vector<UploaderInfo>& uploaders();
const UploaderInfo* findUploader(std::int64_t mid);
// All videos of an uploader in listing order: "click" = most played first, "pubdate" = newest
// first. A listing page p (1-based) of 100 holds entries [100(p-1), 100p).
std::vector<ListedVideo> uploaderVideos(std::int64_t mid, const std::string& order);

}  // namespace site
