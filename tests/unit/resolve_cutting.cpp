/*
 * Checks how a video page becomes a list of rows: cutList finds the part or episode list,
 * pageTitle reads the title, and pageRows or episodeRows reads the entries. readPage runs these
 * steps in order, first on small handmade pages with awkward JSON, then on the test site's pages
 * in each of their shapes. The remaining tests take single pieces: where the list text ends, how
 * escapes are decoded, whether the shapes are valid JSON, and how row numbers are padded.
 */
#include "core/PageCutting.h"

#include "site/Answers.h"
#include "site/Catalogue.h"

#include <gtest/gtest.h>
#include <QJsonDocument>
#include <QSet>

#include <algorithm>
#include <ostream>

namespace resolve {
// Readable failures for row lists.
void PrintTo(const RowData& row, std::ostream* os) {
    *os << "{" << row.name.toStdString() << ", " << row.cid.toStdString() << "}";
}
}  // namespace resolve

namespace {

using namespace resolve;

// The title is filled in even when no list is found; rows stays empty then, and also when a list
// has no end.
struct Resolved {
    ResolveMode mode;
    QString title;
    QList<RowData> rows;
};

// The page-reading steps of the parse action, in their order.
Resolved readPage(const QString& page, bool numbersOnly) {
    // The mode decides which reader fits the text, so the cut comes first. The title is read from
    // the whole page, since it stands outside the list, and handed on as the fallback for rows
    // without a name of their own.
    const ListCut cut = cutList(page);
    Resolved r{cut.mode, pageTitle(page), {}};
    if (cut.mode == rmPageList) r.rows = pageRows(cut.text, r.title);
    if (cut.mode == rmEpisodeList) r.rows = episodeRows(cut.text, r.title, numbersOnly);
    return r;
}

// One episode per rule: blanks and control characters round a long title, an empty long title, a
// section type other than 0, and an empty titleFormat with escapes in the long title. Those
// escapes stand in a raw string, so they reach the decoder undecoded. The array after the list
// ends in "}]" too and must not be read into it.
const char kEpisodes[] =
    R"(<script>window.__INITIAL_STATE__={"mediaInfo":{"title":"Show"},"epList":[)"
    R"({"aid":1,"cid":21,"titleFormat":"第1话","longTitle":" Start)"
    "\t\x01 "  // a real tab, a control character and a blank
    R"(","sectionType":0},)"
    R"({"aid":2,"cid":22,"titleFormat":"第2话","longTitle":"","sectionType":0},)"
    R"({"aid":3,"cid":23,"titleFormat":"PV","longTitle":"Trailer","sectionType":1},)"
    R"({"aid":4,"cid":24,"titleFormat":"","longTitle":"\u4e0a\/\u4e0b","sectionType":0}],)"
    R"("other":[{"x":1}]};</script>)";

// A part's name falls back to the title and then to the cid. An episode is named by its trimmed
// long title, a blank and titleFormat, with the same fallbacks for the long title: without a page
// title, cid 7 and format F7 give "7 F7". An entry without a cid gives no row. An episode without
// a section type is listed, one of type 1 is left out unless numbers serve as names.
TEST(PageCutting, PagesToRows) {
    const struct {
        const char* what;
        const char* page;
        bool numbersOnly;
        ResolveMode mode;
        const char* title;
        QList<RowData> rows;
    } cases[] = {
        {"three parts",
         R"({"title":"Trip","pages":[{"cid":11,"page":1,"part":"A"},)"
         R"({"cid":12,"page":2,"part":"B b"},{"cid":13,"page":3,"part":"C"}],"z":[{}]})",
         false,
         rmPageList,
         "Trip",
         {{"A", "11"}, {"B b", "12"}, {"C", "13"}}},
        {"escapes in title and part, also without \\u",
         R"({"title":"\u6d4b\u8bd5\/x","pages":[{"cid":1,"part":"a\u002Fb"},{"cid":2,"part":"c\/d"}]})",
         false,
         rmPageList,
         "测试/x",
         {{"a/b", "1"}, {"c/d", "2"}}},
        {"texts end at the first unescaped quote; every escape decoded",
         R"({"title":"say \"hi\" \\","pages":[{"cid":1,"part":"a\\\"b\\"},)"
         R"({"cid":2,"part":"\ttab\nline\\u0041 \q"}]})",
         false,
         rmPageList,
         "say \"hi\" \\",
         {{"a\\\"b\\", "1"}, {"\ttab\nline\\u0041 \\q", "2"}}},
        {"pages: keys in any order, nested objects and decoys not read",
         R"({"x\"title":"decoy","summary":"\"title\":\"decoy\"","title":"T","pages":[)"
         R"({"meta":{"cid":0,"part":"decoy"},"part":"A","note":"\"part\":\"decoy\"","cid":11},)"
         R"({"part_name":"decoy","subpart":"x","page":2,"cid":12},)"
         R"({"dimension":{"width":1},"page":3},)"
         R"({"cid" : 13 , "part" : "C"}]})",
         false,
         rmPageList,
         "T",
         {{"A", "11"}, {"T", "12"}, {"C", "13"}}},
        {"empty part name takes the title",
         R"({"title":"T","pages":[{"cid":5,"part":""},{"cid":6,"part":"P"}]})",
         false,
         rmPageList,
         "T",
         {{"T", "5"}, {"P", "6"}}},
        {"empty part name without title takes the cid",
         R"({"pages":[{"cid":5,"part":""}]})",
         false,
         rmPageList,
         "",
         {{"5", "5"}}},
        {"entry without part name leaves the next entry whole",
         R"({"title":"T","pages":[{"cid":31,"page":1},{"cid":32,"part":"B"}]})",
         false,
         rmPageList,
         "T",
         {{"T", "31"}, {"B", "32"}}},
        {"only the first title counts",
         R"({"title":"First","pages":[{"cid":1,"part":"p","title":"x"}],"title":"Second"})",
         false,
         rmPageList,
         "First",
         {{"p", "1"}}},
        {"epList before pages is not seen",
         R"({"epList":[{"cid":1,"longTitle":"E"}],"pages":[{"cid":2,"part":"P"}]})",
         false,
         rmPageList,
         "",
         {{"P", "2"}}},
        {"epList after pages wins",
         R"({"pages":[{"cid":2,"part":"P"}],"epList":[{"cid":3,"titleFormat":"F","longTitle":"L","sectionType":0}]})",
         false,
         rmEpisodeList,
         "",
         {{"L F", "3"}}},
        {"no }] after the list",
         R"({"title":"T","pages":[{"cid":1,"part":"a"}})",
         false,
         rmPageList,
         "T",
         {}},
        {"neither list", R"({"title":"T","page":[{"cid":1,"part":"a"}]})", false, rmNone, "T", {}},
        {"episodes: section 1 left out, long title trimmed, empty falls back to the title",
         kEpisodes,
         false,
         rmEpisodeList,
         "Show",
         {{"Start 第1话", "21"}, {"Show 第2话", "22"}, {"上/下", "24"}}},
        {"episodes with numbers as names: all listed, names empty",
         kEpisodes,
         true,
         rmEpisodeList,
         "Show",
         {{"", "21"}, {"", "22"}, {"", "23"}, {"", "24"}}},
        {"episode lacking long title and section type leaves the next entry whole",
         R"({"epList":[{"cid":7,"titleFormat":"F7"},)"
         R"({"cid":8,"titleFormat":"F8","longTitle":"L8","sectionType":1},)"
         R"({"cid":9,"titleFormat":"F9","longTitle":"L9","sectionType":0}]})",
         false,
         rmEpisodeList,
         "",
         {{"7 F7", "7"}, {"L9 F9", "9"}}},
        {"episodes: keys in any order, the trailer left out, prefixed and nested keys not read",
         R"({"mediaInfo":{"title":"Show"},"epList":[)"
         R"({"badge_info":{"cid":0,"sectionType":1,"longTitle":"decoy"},"sectionType":0,)"
         R"("longTitle":"Start","long_title":"decoy","titleFormat":"\u7b2c1\u8bdd","cid":21},)"
         R"({"sectionType":1,"longTitle":"Trailer","titleFormat":"PV","cid":23},)"
         R"({"titleFormatLong":"decoy","longTitle":" \u7ec8\t","cid":24,"titleFormat":"F"}]})",
         false,
         rmEpisodeList,
         "Show",
         {{"Start 第1话", "21"}, {"终 F", "24"}}},
        {"episode without long title or title takes the cid",
         R"({"epList":[{"cid":9,"titleFormat":"第9话","longTitle":"  ","sectionType":0}]})",
         false,
         rmEpisodeList,
         "",
         {{"9 第9话", "9"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Resolved r = readPage(QString::fromUtf8(c.page), c.numbersOnly);
        EXPECT_EQ(r.mode, c.mode);
        EXPECT_EQ(r.title, QString::fromUtf8(c.title));
        EXPECT_EQ(r.rows, c.rows);
    }
}

// The text starts behind the opening quote of the key and stops before the first "}]". The last
// entry therefore has no closing brace, and the row readers have to take it as complete at the end
// of the text.
TEST(PageCutting, ListTextEndsAtTheFirstListEnd) {
    const ListCut cut = cutList(QStringLiteral(R"(x"pages":[{"cid":1}],"y":[{"a":1}])"));
    EXPECT_EQ(cut.text, QStringLiteral(R"(pages":[{"cid":1})"));
}

TEST(DecodeJsonEscapes, Table) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {R"(\u6d4b\u8bd5)", "测试"},
        {R"(\ud83d\ude00!)", "\xF0\x9F\x98\x80!"},  // surrogate pair, one character
        {R"(a\u002Fb\/c)", "a/b/c"},
        {R"(\u00e9\u00E9\u00e9)", "ééé"},
        {R"(\u005cu0041)", R"(\u0041)"},  // a decoded backslash is text
        {R"(\\u0041 \\\u0041)", R"(\u0041 \A)"},
        {R"(\"q\" \\ \/ \b\f\n\r\t)", "\"q\" \\ / \b\f\n\r\t"},
        {R"(\q \x41 tail\)", R"(\q \x41 tail\)"},  // not escapes: left as they stand
        {R"(\ud83d?)", "\xEF\xBF\xBD?"},           // a lone surrogate: U+FFFD
        {R"(\ude00\ud83d\u0041)",
         "\xEF\xBF\xBD\xEF\xBF\xBD"
         "A"},
        // Not four hex digits: left as it stands, the rest still decoded.
        {R"(\uZZZZ\u0041)", R"(\uZZZZA)"},
        {R"(x\u12)", R"(x\u12)"},
        {R"(x\u)", R"(x\u)"},
        {R"(\u-123\/)", R"(\u-123/)"},
        {"plain", "plain"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodeJsonEscapes(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

// A million escapes: backslashes before a "u" (as in a Windows path), then "\uXXXX" in every
// spelling of its hex digits. Decoding must not go back over the text for each one.
TEST(DecodeJsonEscapes, LargeInputInOnePass) {
    const int paths = 400000;
    const int units = 600000;
    QString in;
    QString expected;
    in.reserve(paths * 6 + units * 6);
    expected.reserve(paths * 5 + units);
    // The second backslash and the u look like the start of a Unicode escape, but that backslash
    // already belongs to the first one.
    for (int i = 0; i < paths; ++i) {
        in += QLatin1String("\\\\user");
        expected += QLatin1String("\\user");
    }
    const char spellings[] = "0123456789abcdefABCDEF";
    // Each pattern is read as a four-digit number in base 22 whose digits pick the spellings:
    // pattern 21 gives 000F and pattern 23 gives 0011. There are 234256 patterns, so 600000 units
    // go through them more than twice.
    for (int pattern = 0, made = 0; made < units; ++pattern) {
        char hex[4];
        int value = 0;
        for (int d = 3, rest = pattern % (22 * 22 * 22 * 22); d >= 0; --d, rest /= 22)
            hex[d] = spellings[rest % 22];
        // Digits come before letters in ASCII; setting bit 0x20 turns capitals into small letters,
        // so F and f both give 15.
        for (char c : hex) value = value * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        // A surrogate half could join its neighbour or become U+FFFD, and the one-to-one expected
        // text would no longer hold. The skipped pattern does not count as made.
        if (QChar::isSurrogate(static_cast<char32_t>(value))) continue;
        in += QLatin1String("\\u");
        in += QLatin1String(hex, 4);
        expected += QChar(static_cast<char16_t>(value));
        ++made;
    }
    EXPECT_TRUE(DecodeJsonEscapes(in) == expected);
}

// Every page of the stand-in site, in every shape it writes, gives the rows its catalogue lists.
TEST(PageCutting, EveryShapeOfEveryPage) {
    for (site::AnswerShape shape : site::kAnswerShapes) {
        for (const site::CatalogueEntry& entry : site::catalogue()) {
            for (bool numbersOnly : {false, true}) {
                SCOPED_TRACE(std::string(site::shapeName(shape)) + " av" +
                             std::to_string(entry.aid) + (numbersOnly ? " numbers" : ""));
                const QString page = QString::fromStdString(site::videoPage(entry, shape));
                const Resolved r = readPage(page, numbersOnly);
                QList<RowData> expected;
                for (const site::ExpectedRow& row : site::expectedRows(entry, numbersOnly))
                    expected.append(
                        {QString::fromStdString(row.name), QString::fromStdString(row.cid)});
                // readPage stops short of the single-row rename, so it is done here on a copy; a
                // page with one part would otherwise show the part's own name where the catalogue
                // expects the title. With numbers as names the row stays as read.
                QList<RowData> rows = r.rows;
                // The parse action names a single row after the title.
                if (rows.size() == 1 && !r.title.isEmpty() && !numbersOnly) rows[0].name = r.title;
                EXPECT_EQ(rows, expected);
                EXPECT_EQ(r.title, QString::fromStdString(entry.title));
            }
        }
    }
}

// The shapes are what they claim to be: valid JSON in every one, differently written.
TEST(PageCutting, ShapesOfThePageState) {
    const site::CatalogueEntry& entry = *site::findCatalogueEntry(site::kAidSeries);
    // Cuts out the JSON between the assignment and the script that follows. 18 is the length of
    // the marker, so begin stands on the first character of the value, and the end is searched
    // from there on.
    const auto state = [&](site::AnswerShape shape) {
        const std::string page = site::videoPage(entry, shape);
        const auto begin = page.find("__INITIAL_STATE__=") + 18;
        return page.substr(begin, page.find(";(function") - begin);
    };
    // Equal texts fall together in the set, so its size matches the number of shapes only if they
    // all differ.
    QSet<QByteArray> seen;
    for (site::AnswerShape shape : site::kAnswerShapes) {
        SCOPED_TRACE(site::shapeName(shape));
        const QByteArray json = QByteArray::fromStdString(state(shape));
        QJsonParseError error;
        QJsonDocument::fromJson(json, &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
        seen.insert(json);
    }
    EXPECT_EQ(seen.size(), std::size(site::kAnswerShapes));
    const std::string escaped = state(site::AnswerShape::Escaped);
    // Plain char may be signed, which would make bytes from 0x80 up negative and let them pass the
    // comparison.
    EXPECT_TRUE(std::all_of(escaped.begin(), escaped.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
}

// The width comes from the count, not from the number: 7 of 100 gives 007, while 1 of 99 gives 01.
// A number with as many digits as the count gets no zeros.
TEST(RowCaption, PaddedToTheDigitsOfTheCount) {
    const struct {
        int n, count;
        const char* caption;
    } cases[] = {{1, 1, "1"},   {9, 9, "9"},     {1, 12, "01"},     {12, 12, "12"},
                 {1, 99, "01"}, {7, 100, "007"}, {100, 100, "100"}, {3, 120, "003"}};
    for (const auto& c : cases)
        EXPECT_EQ(rowCaption(c.n, c.count), QString::fromUtf8(c.caption)) << c.n << "/" << c.count;
}

}  // namespace
