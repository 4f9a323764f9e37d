#include "core/PlayInfo.h"

#include "site/Answers.h"
#include "site/Catalogue.h"

#include <gtest/gtest.h>
#include <QStringList>

namespace {

using namespace resolve;

// An upload page's answer: quality and durl at the top level.
QByteArray upload(const char* quality, const char* durl) {
    // Both arguments are pasted in as raw JSON, so upload("64", kOne) gives a number for the
    // quality, while a value that carries its own quotes gives a string. A malformed argument
    // makes the whole answer malformed.
    return QByteArray(R"({"code":0,"from":"local","quality":)") + quality +
           R"(,"format":"flv","durl":)" + durl + "}";
}

// An episode's answer: the same object under "result".
QByteArray episode(const char* quality, const char* durl) {
    // Wraps the complete upload answer, so its code and from fields also end up under result.
    return R"({"code":0,"message":"success","result":)" + upload(quality, durl) + "}";
}

// Listed as 2, 1, 3, so a reader that kept the array's order would give the wrong row.
const char kThreeOutOfOrder[] =
    R"([{"order":2,"url":"http://h/2.flv"},{"order":1,"url":"http://h/1.flv"},)"
    R"({"order":3,"url":"http://h/3.flv"}])";
const char kOne[] = R"([{"order":1,"length":10,"url":"http://h/v.flv?e=x\u0026v=1"}])";

TEST(PlayInfo, AnswersToRows) {
    // An order must be a whole number from 1 to n, the number of elements, and each slot must end
    // up filled. Orders 2, 1, 2 give n = 3 but fill only slots 1 and 2, so the row is unresolved
    // and no partial list is returned. The order 4294967297 is 2^32 + 1 and would pass for 1 if it
    // were cut to 32 bits. Because "|" separates addresses, one inside an address is expected as
    // %7C.
    const struct {
        const char* what;
        QByteArray answer;
        ResolveMode mode;
        // True even for an unresolved answer, since the row is then marked as failed. Only rmNone
        // expects false.
        bool changed;
        const char* url;  // empty: the row is marked "×"
        const char* quality;
        // Not compared for failed rows, and neither is quality; the values given there are
        // placeholders.
        int count;
    } cases[] = {
        {"durl out of order: slots by order", upload("80", kThreeOutOfOrder), rmPageList, true,
         "http://h/1.flv|http://h/2.flv|http://h/3.flv", "1080P", 3},
        {"one element: no bar; JSON escapes undone", upload("64", kOne), rmPageList, true,
         "http://h/v.flv?e=x&v=1", "720P", 1},
        {"480p", upload("32", kOne), rmPageList, true, "http://h/v.flv?e=x&v=1", "480P", 1},
        {"360p", upload("16", kOne), rmPageList, true, "http://h/v.flv?e=x&v=1", "360P", 1},
        {"quality given as text", upload(R"("80")", kOne), rmPageList, true,
         "http://h/v.flv?e=x&v=1", "1080P", 1},
        {"unknown quality: no label, row filled", upload("15", kOne), rmPageList, true,
         "http://h/v.flv?e=x&v=1", "", 1},
        {"quality missing", R"({"durl":[{"order":1,"url":"u"}]})", rmPageList, true, "u", "", 1},
        {"order given as text",
         upload("80", R"([{"order":"2","url":"b"},{"order":"1","url":"a"}])"), rmPageList, true,
         "a|b", "1080P", 2},
        {"a repeated order leaves the last slot empty: unresolved",
         upload("80", R"([{"order":2,"url":"b"},{"order":1,"url":"a"},{"order":2,"url":"c"}])"),
         rmPageList, true, "", "", 0},
        {"a repeated order leaves slot 1 empty: unresolved",
         upload("80", R"([{"order":2,"url":"b"},{"order":3,"url":"c"},{"order":3,"url":"d"}])"),
         rmPageList, true, "", "", 0},
        {"an element with an empty url: unresolved",
         upload("80", R"([{"order":1,"url":""},{"order":2,"url":"b"}])"), rmPageList, true, "", "",
         0},
        {"a \"|\" inside an address is kept inside it",
         upload(
             "80",
             R"([{"order":2,"url":"http://h/2.flv?s=a|b"},{"order":1,"url":"http://h/1|.flv"}])"),
         rmPageList, true, "http://h/1%7C.flv|http://h/2.flv?s=a%7Cb", "1080P", 2},
        {"episode: read under result", episode("80", kThreeOutOfOrder), rmEpisodeList, true,
         "http://h/1.flv|http://h/2.flv|http://h/3.flv", "1080P", 3},
        {"episode answer read as a page list", episode("80", kOne), rmPageList, true, "", "", 0},
        {"page answer read as an episode", upload("80", kOne), rmEpisodeList, true, "", "", 0},
        {"result not an object", R"({"result":"x","durl":[{"order":1,"url":"a"}]})", rmEpisodeList,
         true, "", "", 0},
        {"error answer without an address", R"({"code":-3,"message":"invalid sign"})", rmPageList,
         true, "", "", 0},
        {"not JSON", upload("80", kOne).chopped(1), rmPageList, true, "", "", 0},
        {"durl missing", R"({"quality":80,"backup":{"url":"a"}})", rmPageList, true, "", "", 0},
        {"durl not an array", upload("80", R"({"order":1,"url":"a"})"), rmPageList, true, "", "",
         0},
        {"durl empty", R"({"quality":80,"durl":[],"x":{"url":"a"}})", rmPageList, true, "", "", 0},
        {"the only element has no url", upload("80", R"([{"order":1,"x":{"url":"a"}}])"),
         rmPageList, true, "", "", 0},
        {"order 0", upload("80", R"([{"order":0,"url":"a"},{"order":2,"url":"b"}])"), rmPageList,
         true, "", "", 0},
        {"order beyond n", upload("80", R"([{"order":1,"url":"a"},{"order":3,"url":"b"}])"),
         rmPageList, true, "", "", 0},
        {"order far beyond n", upload("80", R"([{"order":4294967297,"url":"a"}])"), rmPageList,
         true, "", "", 0},
        {"order negative", upload("80", R"([{"order":-1,"url":"a"}])"), rmPageList, true, "", "",
         0},
        {"order not a whole number", upload("80", R"([{"order":1.5,"url":"a"}])"), rmPageList, true,
         "", "", 0},
        {"order not a number", upload("80", R"([{"order":"one","url":"a"}])"), rmPageList, true, "",
         "", 0},
        {"order missing", upload("80", R"([{"url":"a"}])"), rmPageList, true, "", "", 0},
        {"no resolution mode: nothing changes", upload("80", kOne), rmNone, false, "", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PlayAnswer got = readPlayAnswer(c.answer, c.mode);
        EXPECT_EQ(got.changed, c.changed);
        EXPECT_EQ(got.info.url.toStdString(), c.url);
        // A row counts as failed exactly when its address is empty. An unknown quality is no
        // failure: the row is filled and only the label stays empty.
        EXPECT_EQ(got.info.failed(), std::string(c.url).empty());
        if (got.info.failed()) continue;
        EXPECT_EQ(got.info.quality.toStdString(), c.quality);
        EXPECT_EQ(got.info.count, c.count);
    }
}

// Every shape of the stand-in's play answers, for page and episode lists, gives each segment's
// address in order, a "|" inside one kept from splitting it.
TEST(PlayInfo, EveryShapeOfTheSitesAnswers) {
    // Used only as text inside the addresses; nothing connects to it.
    const std::string base = "http://www.kestrova.localhost:1";
    for (site::AnswerShape shape : site::kAnswerShapes) {
        // One entry with several parts and one series, so each answer shape is read both at the
        // top level and under result.
        for (const site::CatalogueEntry* entry : {site::findCatalogueEntry(site::kAidThreeParts),
                                                  site::findCatalogueEntry(site::kAidSeries)}) {
            // Decides both the wrapping of the answer and the mode it is read with; the two have
            // to agree, or the row comes back unresolved.
            const bool episodes = entry->shape == site::PageShape::Series;
            for (const site::PartInfo& part : entry->parts) {
                SCOPED_TRACE(std::string(site::shapeName(shape)) + " cid " + part.cid);
                // The quality 32 is the one behind the "480P" expected below, and the expected
                // addresses are built with it too.
                const std::string info = site::playInfo(part.cid, 32, base, shape);
                const QByteArray answer = QByteArray::fromStdString(
                    episodes ? R"({"code":0,"result":)" + info + "}" : info);
                const PlayAnswer got =
                    readPlayAnswer(answer, episodes ? rmEpisodeList : rmPageList);
                QStringList urls;
                // Segments are numbered from 1, as the orders in the answer are. A "|" in the
                // expected address is escaped before joining, as the reader does it.
                for (int k = 1; k <= part.segments; ++k)
                    urls << QString::fromStdString(
                                site::segmentAddress(base, part.cid, 32, k, shape))
                                .replace('|', "%7C");
                EXPECT_EQ(got.info.url.toStdString(), urls.join('|').toStdString());
                EXPECT_EQ(got.info.count, part.segments);
                EXPECT_EQ(got.info.quality.toStdString(), "480P");
                // A row of n segments has n - 1 separators, so three segments give two bars. An
                // extra one would mean that an address kept a bare "|".
                EXPECT_EQ(got.info.url.count('|'), part.segments - 1);
            }
        }
    }
}

// The quality is matched as exact text and not as a number: "080" and "80 " get no label although
// both could be read as 80.
TEST(PlayInfo, QualityLabels) {
    const struct {
        const char* quality;
        const char* label;
    } cases[] = {{"80", "1080P"}, {"64", "720P"}, {"32", "480P"}, {"16", "360P"},
                 {"15", ""},      {"080", ""},    {"", ""},       {"80 ", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(qualityLabel(c.quality).toStdString(), c.label) << c.quality;
}

}  // namespace
