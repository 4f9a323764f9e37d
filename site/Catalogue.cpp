/*
 * Holds the site's fixed data and answers lookups on it: video pages with their parts, play data
 * by cid, expected rows and uploaders with their videos. The catalogue and the uploader table are
 * built on first use and then stay unchanged, so pointers into them remain valid. Aids and cids
 * outside the catalogue are computed by rule within a fixed range, and pages made that way are
 * cached under a lock. The expected rows derive from the same entries that the pages are written
 * from, so a change to an entry moves both.
 */
#include "Catalogue.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace site {

namespace {

// A name made of a number between two texts. Appended in order rather than written as
// "text" + std::to_string(n) + "text": that form inserts the first text in front of the number's
// temporary string, where GCC 12 at -O3 reports an overlap of the copy that cannot happen
// (-Wrestrict), failing a warnings-as-errors build.
std::string numbered(const char* before, int number, const char* after) {
    std::string name(before);
    name += std::to_string(number);
    name += after;
    return name;
}

// Quality lists run from highest to lowest; chosenQuality() depends on that order.
const std::vector<int> kAllQualities = {80, 64, 32, 16};
const std::vector<int> kUpTo720 = {64, 32, 16};

// The cid is the aid followed by a three-digit index: aid 10003 and index 2 give 10003002. Cids
// stay unique as long as an index stays below 1000.
PartInfo part(std::int64_t aid, int index, std::string raw, std::string name, int segments = 1) {
    PartInfo p;
    p.cid = std::to_string(aid * 1000 + index);
    p.rawName = std::move(raw);
    p.name = std::move(name);
    p.segments = segments;
    return p;
}

// All episodes belong to the one series aid. The expected name is given by hand, since it joins
// the long title and the title format.
PartInfo episode(int index, std::string format, std::string raw, std::string name, int section,
                 int segments = 1) {
    PartInfo p = part(kAidSeries, index, std::move(raw), std::move(name), segments);
    p.titleFormat = std::move(format);
    p.sectionType = section;
    return p;
}

// Takes each title twice, as the page's JSON spells it and as it reads once decoded. The two must
// be changed together. Parts are added by the caller.
CatalogueEntry entry(std::int64_t aid, PageShape shape, std::string rawTitle, std::string title,
                     std::vector<int> qualities = kAllQualities) {
    CatalogueEntry e;
    e.aid = aid;
    e.shape = shape;
    e.rawTitle = std::move(rawTitle);
    e.title = std::move(title);
    e.qualities = std::move(qualities);
    return e;
}

std::vector<CatalogueEntry> buildCatalogue() {
    std::vector<CatalogueEntry> all;

    auto one = entry(kAidOnePart, PageShape::Upload, "单P视频测试", "单P视频测试");
    one.parts.push_back(part(kAidOnePart, 1, "原始素材第一段", "原始素材第一段"));
    all.push_back(one);

    auto three = entry(kAidThreeParts, PageShape::Upload, "三P合集", "三P合集");
    three.parts.push_back(part(kAidThreeParts, 1, "上篇", "上篇", 1));
    three.parts.push_back(part(kAidThreeParts, 2, "中篇", "中篇", 3));
    three.parts.push_back(part(kAidThreeParts, 3, "下篇", "下篇", 2));
    all.push_back(three);

    auto esc =
        entry(kAidEscapes, PageShape::Upload, "\\u8f6c\\u4e49\\u6d4b\\u8bd5", "转义测试", {32, 16});
    esc.parts.push_back(part(kAidEscapes, 1, "A\\u002FB", "A/B"));
    esc.parts.push_back(part(kAidEscapes, 2, "\\u7b2c\\u4e8c\\u6bb5", "第二段"));
    esc.parts.push_back(part(kAidEscapes, 3, "C\\/D", "C/D"));
    esc.parts.push_back(part(kAidEscapes, 4, "E\\/F\\u0020\\u7ec8", "E/F 终"));
    // The surrogate pair d83c dfac stands for one character above U+FFFF, given in the expected
    // name as its four UTF-8 bytes.
    esc.parts.push_back(part(kAidEscapes, 5, "\\ud83c\\udfac clip", "\xF0\x9F\x8E\xAC clip"));
    all.push_back(esc);

    auto quotes = entry(kAidQuotes, PageShape::Upload, "他说\\\"你好\\\" C:\\\\目录",
                        "他说\"你好\" C:\\目录");
    quotes.parts.push_back(part(kAidQuotes, 1, "\\\"引号\\\"开头", "\"引号\"开头"));
    // In the page this name ends with two backslashes right before the closing quote. Taking the
    // last backslash as an escape of that quote would run past the end of the string.
    quotes.parts.push_back(part(kAidQuotes, 2, "反斜杠\\\\", "反斜杠\\"));
    // The page holds a, two backslashes, an escaped quote, b, an escaped slash and c, which decode
    // to a, one backslash, a quote, b, a slash and c.
    quotes.parts.push_back(part(kAidQuotes, 3, "a\\\\\\\"b\\/c", "a\\\"b/c"));
    quotes.parts.push_back(part(kAidQuotes, 4, "", quotes.title));  // shows the title
    all.push_back(quotes);

    auto empty = entry(kAidEmptyPartName, PageShape::Upload, "空名测试", "空名测试");
    // An empty part name is expected to show the video's title.
    empty.parts.push_back(part(kAidEmptyPartName, 1, "", "空名测试"));
    empty.parts.push_back(part(kAidEmptyPartName, 2, "有名字", "有名字"));
    all.push_back(empty);

    auto before =
        entry(kAidEpListBeforePages, PageShape::EpListBeforePages, "列表顺序测试", "列表顺序测试");
    before.parts.push_back(part(kAidEpListBeforePages, 1, "甲", "甲"));
    before.parts.push_back(part(kAidEpListBeforePages, 2, "乙", "乙"));
    all.push_back(before);

    auto open = entry(kAidNoListEnd, PageShape::NoListEnd, "未闭合列表", "未闭合列表");
    // The page does contain this part, yet expectedRows() gives none for it, because the list has
    // no end.
    open.parts.push_back(part(kAidNoListEnd, 1, "孤单", "孤单"));
    all.push_back(open);

    all.push_back(entry(kAidNoList, PageShape::NoList, "没有列表", "没有列表"));

    auto hd = entry(kAidOnlyHd, PageShape::Upload, "只有高清", "只有高清", {80});
    hd.parts.push_back(part(kAidOnlyHd, 1, "正片", "正片"));
    all.push_back(hd);

    auto odd = entry(kAidOddQuality, PageShape::Upload, "奇怪画质", "奇怪画质", {15});
    odd.parts.push_back(part(kAidOddQuality, 1, "正片", "正片"));
    all.push_back(odd);

    auto missing = entry(kAidMissingPlay, PageShape::Upload, "缺少地址", "缺少地址");
    missing.parts.push_back(part(kAidMissingPlay, 1, "能播放", "能播放"));
    missing.parts.push_back(part(kAidMissingPlay, 2, "无地址", "无地址"));
    // Keeps the cid out of the table in findCid(), so it has no play data although the page lists
    // the part.
    missing.parts.back().playable = false;
    all.push_back(missing);

    auto twelve = entry(kAidTwelveParts, PageShape::Upload, "十二段合集", "十二段合集", kUpTo720);
    for (int i = 1; i <= 12; ++i) {
        const std::string name = numbered("第", i, "节");
        twelve.parts.push_back(part(kAidTwelveParts, i, name, name));
    }
    all.push_back(twelve);

    auto many = entry(kAidManyParts, PageShape::Upload, "一百二十段", "一百二十段", kUpTo720);
    for (int i = 1; i <= 120; ++i) {
        const std::string name = numbered("P", i, " 测试");
        many.parts.push_back(part(kAidManyParts, i, name, name));
    }
    all.push_back(many);

    // Names are the long title, a space and the title format. Padding is trimmed, an empty long
    // title gives way to the series title, and an empty format leaves no trailing space. Episodes
    // 4 and 6 have section type 1 and drop out of the normal rows.
    auto series = entry(kAidSeries, PageShape::Series, "测试番剧", "测试番剧");
    series.parts.push_back(episode(1, "第1话", "出发", "出发 第1话", 0, 3));
    series.parts.push_back(episode(2, "第2话", " 重逢 ", "重逢 第2话", 0));
    series.parts.push_back(episode(3, "第3话", "", "测试番剧 第3话", 0));
    series.parts.push_back(episode(4, "PV1", "预告", "预告 PV1", 1));
    series.parts.push_back(episode(5, "第4话", "\\u7ec8\\u7ae0", "终章 第4话", 0));
    series.parts.push_back(episode(6, "", "花絮", "花絮", 1));
    all.push_back(series);

    auto twins = entry(kAidTwinParts, PageShape::Upload, "同名两段", "同名两段");
    // The names are equal but the cids differ, 10032001 and 10032002, so only the cid tells these
    // rows apart.
    twins.parts.push_back(part(kAidTwinParts, 1, "同名", "同名"));
    twins.parts.push_back(part(kAidTwinParts, 2, "同名", "同名"));
    all.push_back(twins);

    return all;
}

// Puts generated cids at 1000000000 and above, clear of the eight-digit cids of the catalogue.
std::int64_t generatedCidOffset() {
    return 300000000;
}

}  // namespace

// The returned vector is never changed, so entry addresses can be kept for the life of the
// program.
const std::vector<CatalogueEntry>& catalogue() {
    static const std::vector<CatalogueEntry> all = buildCatalogue();
    return all;
}

std::string generatedTitle(std::int64_t aid) {
    return "测试投稿 av" + std::to_string(aid);
}

std::string generatedCid(std::int64_t aid) {
    return std::to_string(aid + generatedCidOffset());
}

// Catalogue entries come first. Beyond them, only aids from 700000000 up to 799999999 have a page;
// any other gives nullptr.
const CatalogueEntry* findCatalogueEntry(std::int64_t aid) {
    for (const auto& e : catalogue())
        if (e.aid == aid) return &e;
    if (aid < kGeneratedAidBase || aid >= kGeneratedAidBase + 100000000) return nullptr;
    // Generated pages are built once per aid and kept: callers hold the pointer.
    static std::mutex lock;
    // A map keeps its elements in place when others are inserted. A vector could move them and
    // leave earlier callers with dangling pointers.
    static std::map<std::int64_t, CatalogueEntry> generated;
    // Covers both search and insertion, so two threads asking for the same new aid get the same
    // entry.
    std::lock_guard guard(lock);
    auto it = generated.find(aid);
    if (it == generated.end()) {
        // The title has no character that JSON must escape, so its raw and decoded forms are the
        // same.
        auto e = entry(aid, PageShape::Upload, generatedTitle(aid), generatedTitle(aid));
        PartInfo p;
        p.cid = generatedCid(aid);
        p.rawName = p.name = "正片";
        e.parts.push_back(p);
        it = generated.emplace(aid, std::move(e)).first;
    }
    return &it->second;
}

// Writes to info only when it returns true. Catalogue cids come from a table; the rest are worked
// out from the number itself.
bool findCid(const std::string& cid, CidInfo* info) {
    static const std::map<std::string, CidInfo> known = [] {
        std::map<std::string, CidInfo> m;
        for (const auto& e : catalogue())
            for (const auto& p : e.parts)
                if (p.playable) m[p.cid] = CidInfo{p.segments, e.qualities};
        return m;
    }();
    if (auto it = known.find(cid); it != known.end()) {
        *info = it->second;
        return true;
    }
    // Twelve digits at most, and nothing but digits, so the conversion below can neither throw nor
    // overflow.
    if (cid.empty() || cid.size() > 12 ||
        !std::all_of(cid.begin(), cid.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    // Reverses generatedCid(): 1000000005 gives aid 700000005. Cids of unplayable catalogue parts
    // come out negative here and are refused by the range check.
    const std::int64_t aid = std::stoll(cid) - generatedCidOffset();
    if (aid < kGeneratedAidBase || aid >= kGeneratedAidBase + 100000000) return false;
    *info = CidInfo{1, kAllQualities};
    return true;
}

// With 80, 64, 32, 16, a request for 70 gives 64 and one for 10 gives 16, the last in the list. An
// empty list gives 0.
int chosenQuality(const std::vector<int>& qualities, int qn) {
    for (int q : qualities)
        if (q <= qn) return q;
    return qualities.empty() ? 0 : qualities.back();
}

// Works out the rows a page should yield. If exactly one row is left and names are in use, it
// takes the video's title, so the one-part video shows its title and not its part name.
std::vector<ExpectedRow> expectedRows(const CatalogueEntry& entry, bool numbersAsNames) {
    std::vector<ExpectedRow> rows;
    if (entry.shape == PageShape::NoList || entry.shape == PageShape::NoListEnd) return rows;
    for (const auto& p : entry.parts) {
        // The series yields 4 rows normally and all 6 with numbersAsNames.
        if (entry.shape == PageShape::Series && !numbersAsNames && p.sectionType != 0) continue;
        // Names are blanked for series alone; upload pages keep their part names even with
        // numbersAsNames.
        const bool emptyName = entry.shape == PageShape::Series && numbersAsNames;
        rows.push_back({emptyName ? std::string() : p.name, p.cid, p.segments});
    }
    // A single row takes the video's title.
    if (rows.size() == 1 && !entry.title.empty() && !numbersAsNames) rows[0].name = entry.title;
    return rows;
}

const std::vector<UploaderInfo>& uploaders() {
    // After the name come following, followers, views, likes and video count. The catalogue
    // uploader takes its count from the catalogue, so adding an entry there updates it.
    static const std::vector<UploaderInfo> all = {
        {kMidNoVideos, "空空如也", 0, 0, 0, 0, 0},
        {kMidHundred, "百视频", 12, 9999, 10000, 99999, 100},
        {kMidHundredOne, "百零一", 1, 2, 3, 4, 101},
        {kMidTwoFifty, "二百五十", 250, 12345, 250250, 2500, 250},
        {kMidFourPages, "四页", 4, 44, 4444, 444, 350},
        {kMidHugeCount, "大数", 7, 5000000000LL, 42, 4242, 5},
        {kMidCatalogue, "目录君", 3, 25000, 1234567, 12345, static_cast<int>(catalogue().size())},
    };
    return all;
}

const UploaderInfo* findUploader(std::int64_t mid) {
    for (const auto& u : uploaders())
        if (u.mid == mid) return &u;
    return nullptr;
}

// Builds the whole list, numbers it, then sorts it; cutting it into pages is left to the caller.
// An unknown mid gives an empty list.
std::vector<ListedVideo> uploaderVideos(std::int64_t mid, const std::string& order) {
    std::vector<ListedVideo> videos;
    const UploaderInfo* up = findUploader(mid);
    if (!up) return videos;
    if (mid == kMidCatalogue) {
        for (const auto& e : catalogue()) videos.push_back({e.aid, e.title, 0, 0});
    } else {
        for (int i = 0; i < up->videoCount; ++i) {
            // Gives each uploader a block of 1000 aids: mid 100101 starts at 700101000. A video
            // count above 1000 could run into the next block. The largest possible block still
            // ends inside the range findCatalogueEntry() accepts.
            const std::int64_t aid = kGeneratedAidBase + (mid % 100000) * 1000 + i;
            videos.push_back({aid, generatedTitle(aid), 0, 0});
        }
    }
    // Play counts and dates scattered so the two orders differ from each other and from aid order.
    for (std::size_t i = 0; i < videos.size(); ++i) {
        const auto n = static_cast<std::int64_t>(i);
        // For mid 100100 the first videos get 97 and 8016 plays. 7919 and 100003 share no factor,
        // so counts within a list do not repeat.
        videos[i].play = (n * 7919 + mid) % 100003;
        // Spreads the dates over 251 days; adding n seconds keeps two videos on the same day
        // apart, such as numbers 0 and 251.
        videos[i].created = 1500000000 + ((n * 37) % 251) * 86400 + n;
    }
    // Falling back to the aid gives equal entries a fixed order, since std::sort alone does not
    // promise one.
    auto byPlay = [](const ListedVideo& a, const ListedVideo& b) {
        return a.play != b.play ? a.play > b.play : a.aid < b.aid;
    };
    auto byDate = [](const ListedVideo& a, const ListedVideo& b) {
        return a.created != b.created ? a.created > b.created : a.aid < b.aid;
    };
    // Any order other than "pubdate", an unknown word included, sorts by plays.
    if (order == "pubdate")
        std::sort(videos.begin(), videos.end(), byDate);
    else
        std::sort(videos.begin(), videos.end(), byPlay);
    return videos;
}

}  // namespace site
