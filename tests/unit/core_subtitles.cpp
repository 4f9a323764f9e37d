#include "core/Subtitles.h"

#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringConverter>
#include <QStringEncoder>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#ifdef WITH_STAND_IN_SITE
#include "Comments.h"
#endif

namespace {

using subtitles::Options;

struct Event {
    QString start, end, tags, text;
    int x = -1, y = -1;  // \pos, or where \move begins
    int toX = -1;        // where \move ends
};

std::vector<Event> events(const QByteArray& ass) {
    static const QRegularExpression line(
        QStringLiteral("^Dialogue: 0,([^,]*),([^,]*),Comment,,0,0,0,,\\{([^}]*)\\}(.*)$"));
    static const QRegularExpression place(
        QStringLiteral("\\\\(?:pos|move)\\((-?\\d+),(-?\\d+)(?:,(-?\\d+),(-?\\d+))?\\)"));
    std::vector<Event> out;
    for (const QString& l : QString::fromUtf8(ass).split(QLatin1Char('\n'))) {
        if (!l.startsWith(QLatin1String("Dialogue:"))) continue;
        const auto m = line.match(l);
        EXPECT_TRUE(m.hasMatch()) << l.toStdString();
        if (!m.hasMatch()) continue;
        Event e{m.captured(1), m.captured(2), m.captured(3), m.captured(4)};
        const auto p = place.match(e.tags);
        if (p.hasMatch()) {
            e.x = p.captured(1).toInt();
            e.y = p.captured(2).toInt();
            if (p.hasCaptured(3)) e.toX = p.captured(3).toInt();
        }
        out.push_back(e);
    }
    return out;
}

QByteArray doc(const QByteArray& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><i><chatid>1</chatid>" + body + "</i>";
}

QByteArray d(const char* p, const QByteArray& text) {
    return QByteArray("<d p=\"") + p + "\">" + text + "</d>";
}

// Lanes are the height of a size-25 comment: 36 pixels at 1280x720. They begin 4 pixels in from
// the top (scrolling and top comments) or from the bottom (bottom comments), so that no glyph
// touches the edge.
constexpr int kLane = 36;
constexpr int kMargin = 4;
constexpr int kTop = kMargin;
constexpr int kBottom = 720 - kMargin;

struct LaneCase {
    const char* name;
    QByteArray body;
    std::vector<int> ys;  // in order of appearance
    int dropped = 0;
    double heightShare = 1.0;
};

void PrintTo(const LaneCase& c, std::ostream* os) {
    *os << c.name;
}

const QByteArray kWide40 = QString(40, QChar(0x5F39)).toUtf8();  // 1440 pixels: wider than 1280

class Lanes : public testing::TestWithParam<LaneCase> {};

TEST_P(Lanes, EachCommentTakesTheFirstLaneWhereItFits) {
    const LaneCase& c = GetParam();
    Options o;
    o.heightShare = c.heightShare;
    const auto converted = subtitles::convert(doc(c.body), o);
    EXPECT_TRUE(converted.result.complete()) << converted.result.fault.toStdString();
    EXPECT_EQ(converted.result.dropped, c.dropped);
    std::vector<int> ys;
    for (const Event& e : events(converted.ass)) ys.push_back(e.y);
    EXPECT_EQ(ys, c.ys) << converted.ass.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Lanes,
    testing::Values(LaneCase{"scrolling_close_together_stack",
                             d("0,1,25,16777215", "aaaa") + d("0.1,1,25,16777215", "aaaa") +
                                 d("0.2,2,25,16777215", "aaaa"),
                             {kTop, kTop + kLane, kTop + 2 * kLane}},
                    // The first has moved on far enough and the second cannot catch it: same lane.
                    LaneCase{"scrolling_later_reuses_the_lane",
                             d("0,1,25,16777215", "aaaa") + d("5,1,25,16777215", "aaaa"),
                             {kTop, kTop}},
                    // A short comment has left room at the edge, but a long one behind it is faster
                    // and would run into it before it leaves.
                    LaneCase{"scrolling_would_overtake",
                             d("0,1,25,16777215", "a") + d("1,1,25,16777215", kWide40),
                             {kTop, kTop + kLane}},
                    // A long comment has not yet cleared the right edge.
                    LaneCase{"scrolling_would_cover",
                             d("0,1,25,16777215", kWide40) + d("1,1,25,16777215", "a"),
                             {kTop, kTop + kLane}},
                    // The document's order is not the time order.
                    LaneCase{"sorted_by_time",
                             d("3,1,25,16777215", "late") + d("0,1,25,16777215", "early") +
                                 d("0.5,1,25,16777215", "second"),
                             {kTop, kTop + kLane, kTop}},
                    LaneCase{"top_stacks_down_and_frees_after_its_time",
                             d("0,5,25,16777215", "t1") + d("1,5,25,16777215", "t2") +
                                 d("4,5,25,16777215", "t3") + d("4.5,5,25,16777215", "t4"),
                             {kTop, kTop + kLane, kTop, kTop + 2 * kLane}},
                    LaneCase{"bottom_stacks_up",
                             d("0,4,25,16777215", "b1") + d("1,4,25,16777215", "b2") +
                                 d("2,4,25,16777215", "b3"),
                             {kBottom, kBottom - kLane, kBottom - 2 * kLane}},
                    // Top, bottom and scrolling comments keep separate lanes.
                    LaneCase{"kinds_apart",
                             d("0,1,25,16777215", "s") + d("0,5,25,16777215", "t") +
                                 d("0,4,25,16777215", "b"),
                             {kTop, kTop, kBottom}},
                    // A comment at twice the size takes two lanes; one of two lines as well.
                    LaneCase{"large_and_two_line_comments_take_two_lanes",
                             d("0,5,50,16777215", "big") + d("0,5,25,16777215", "x") +
                                 d("0,5,25,16777215", "one&#10;two") + d("0,5,25,16777215", "y"),
                             {kTop, kTop + 2 * kLane, kTop + 3 * kLane, kTop + 5 * kLane}},
                    // 78 of the 712 pixels between the margins: two lanes per kind; the rest is
                    // dropped.
                    LaneCase{"full_drops",
                             d("0,1,25,16777215", "s1") + d("0,1,25,16777215", "s2") +
                                 d("0,1,25,16777215", "s3") + d("0,5,25,16777215", "t1") +
                                 d("0,5,25,16777215", "t2") + d("0,5,25,16777215", "t3") +
                                 d("0,5,50,16777215", "later but too big for a free lane") +
                                 d("0,5,75,16777215", "taller than the share"),
                             {kTop, kTop + kLane, kTop, kTop + kLane},
                             4,
                             0.11}));

// Top comments take their half of the height from the top down, bottom ones theirs from the
// bottom up, so however many arrive at once the two kinds never meet; scrolling comments may use
// the whole share. Every comment here is of size 25 and arrives at 0 s.
struct ShareCase {
    const char* name;
    int height;
    double fontScale, heightShare;
    int tops, bottoms, scrolls;  // comments sent of each kind
    int lane, margin;            // pixels
    int shownTops, shownBottoms, shownScrolls;
};

void PrintTo(const ShareCase& c, std::ostream* os) {
    *os << c.name;
}

class Shares : public testing::TestWithParam<ShareCase> {};

TEST_P(Shares, TopAndBottomStackFromTheirEdgesAndNeverMeet) {
    const ShareCase& c = GetParam();
    Options o;
    o.height = c.height;
    o.fontScale = c.fontScale;
    o.heightShare = c.heightShare;
    QByteArray body;
    for (int i = 0; i < c.tops; ++i) body += d("0,5,25,16777215", "top");
    for (int i = 0; i < c.bottoms; ++i) body += d("0,4,25,16777215", "bottom");
    for (int i = 0; i < c.scrolls; ++i) body += d("0,1,25,16777215", "s");
    const auto converted = subtitles::convert(doc(body), o);
    std::vector<int> tops, bottoms, scrolls;
    for (const Event& e : events(converted.ass)) {
        if (e.tags.startsWith("\\an8"))
            tops.push_back(e.y);
        else if (e.tags.startsWith("\\an2"))
            bottoms.push_back(e.y);
        else
            scrolls.push_back(e.y);
    }
    std::vector<int> wantTops, wantBottoms, wantScrolls;
    for (int i = 0; i < c.shownTops; ++i) wantTops.push_back(c.margin + i * c.lane);
    for (int i = 0; i < c.shownBottoms; ++i)
        wantBottoms.push_back(c.height - c.margin - i * c.lane);
    for (int i = 0; i < c.shownScrolls; ++i) wantScrolls.push_back(c.margin + i * c.lane);
    EXPECT_EQ(tops, wantTops);
    EXPECT_EQ(bottoms, wantBottoms);
    EXPECT_EQ(scrolls, wantScrolls);
    EXPECT_EQ(converted.result.dropped,
              c.tops + c.bottoms + c.scrolls - c.shownTops - c.shownBottoms - c.shownScrolls);
    // The lowest top lane ends above the highest bottom lane's start.
    if (!tops.empty() && !bottoms.empty()) {
        EXPECT_LE(tops.back() + c.lane, bottoms.back() - c.lane);
    }
    EXPECT_EQ(o.margin(), c.margin);
    EXPECT_TRUE(converted.ass.contains("Style: Comment,sans-serif," + QByteArray::number(c.lane)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Shares,
    testing::Values(
        // 712 pixels between the margins: 19 lanes to scroll in, 9 in each half.
        ShareCase{"whole_height", 720, 1, 1, 12, 12, 25, 36, 4, 9, 9, 19},
        // A share under half the height bounds all three kinds alike.
        ShareCase{"quarter_share", 720, 1, 0.25, 6, 6, 6, 36, 4, 4, 4, 4},
        ShareCase{"share_under_a_lane_keeps_one", 720, 1, 0.05, 3, 3, 3, 36, 4, 1, 1, 1},
        ShareCase{"full_hd", 1080, 1, 1, 12, 12, 0, 54, 5, 9, 9, 0},
        ShareCase{"large_font_one_lane_a_half", 720, 5, 1, 2, 2, 4, 180, 18, 1, 1, 3},
        // A lane taller than half the height leaves the fixed kinds no lane: they drop rather
        // than meet.
        ShareCase{"lane_taller_than_a_half", 720, 10, 1, 1, 1, 1, 360, 36, 0, 0, 1}));

// A top or bottom comment wider than the picture less its margins is scaled down to fit, the
// same on both axes and about its centred anchor; scrolling ones are not. Widths are estimated:
// CJK 1 em, 'm' and 'W' 0.9, other capitals 0.7, the rest 0.6, at 36 pixels for size 25; the
// room is 1280 - 2 * 4 = 1272 pixels.
struct FitCase {
    const char* name;
    const char* p;
    QString text;
    int percent;  // 0: not scaled
};

void PrintTo(const FitCase& c, std::ostream* os) {
    *os << c.name;
}

class Fits : public testing::TestWithParam<FitCase> {};

TEST_P(Fits, WideFixedCommentsAreScaledToFit) {
    const FitCase& c = GetParam();
    const auto converted = subtitles::convert(doc(d(c.p, c.text.toUtf8())), Options());
    const auto ev = events(converted.ass);
    ASSERT_EQ(ev.size(), 1u) << converted.ass.toStdString();
    if (c.percent == 0) {
        EXPECT_FALSE(ev[0].tags.contains("\\fsc")) << ev[0].tags.toStdString();
    } else {
        EXPECT_TRUE(ev[0].tags.contains(QStringLiteral("\\fscx%1\\fscy%1").arg(c.percent)))
            << ev[0].tags.toStdString();
        EXPECT_EQ(ev[0].x, 640);
    }
}

const QString kCjk(QChar(0x5F39));

INSTANTIATE_TEST_SUITE_P(
    Table, Fits,
    testing::Values(FitCase{"narrower_than_the_room", "1,5,25,16777215", kCjk.repeated(35), 0},
                    // 1253 and 1275 pixels.
                    FitCase{"just_fits", "1,5,25,16777215", QString(58, 'a'), 0},
                    FitCase{"just_over", "1,5,25,16777215", QString(59, 'a'), 99},
                    FitCase{"top_40_wide", "1,5,25,16777215", kCjk.repeated(40), 88},
                    FitCase{"bottom_40_wide", "1,4,25,16777215", kCjk.repeated(40), 88},
                    // Size 36 draws at 52 pixels: 1872 pixels wide.
                    FitCase{"larger_size", "1,5,36,16777215", kCjk.repeated(36), 67},
                    // The widest line decides.
                    FitCase{"two_lines", "1,4,25,16777215", "ab\n" + kCjk.repeated(40), 88},
                    FitCase{"wide_latin", "1,5,25,16777215", QString(50, 'W'), 78},
                    FitCase{"long_latin", "1,4,25,16777215", QString(200, 'a'), 29},
                    FitCase{"scrolling_is_not_scaled", "1,1,25,16777215", kCjk.repeated(40), 0}));

TEST(Subtitles, ScrollingMovesAcrossTheWholeWidthAndFixedOnesStayCentred) {
    Options o;
    o.scrollSeconds = 10;
    o.fixedSeconds = 3;
    const auto ev =
        events(subtitles::convert(
                   doc(d("3661.239,1,25,16777215", "aaaa") + d("3662,5,25,16777215", "top")), o)
                   .ass);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].start, "1:01:01.24");
    EXPECT_EQ(ev[0].end, "1:01:11.24");
    EXPECT_EQ(ev[0].x, 1280);
    EXPECT_LE(ev[0].toX, -4 * 36 / 2);  // at least the text's width off the left edge
    EXPECT_EQ(ev[1].start, "1:01:02.00");
    EXPECT_EQ(ev[1].end, "1:01:05.00");
    EXPECT_TRUE(ev[1].tags.startsWith("\\an8\\pos(640,4)")) << ev[1].tags.toStdString();
}

struct TextCase {
    const char* name;
    QByteArray p;
    QByteArray xmlText;
    QString tags;  // the override block after the placement
    QString text;  // the event's text field
};

void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class Texts : public testing::TestWithParam<TextCase> {};

TEST_P(Texts, ColoursSizesEscapesAndEntities) {
    const TextCase& c = GetParam();
    const auto converted =
        subtitles::convert(doc("<d p=\"" + c.p + "\">" + c.xmlText + "</d>"), Options());
    const auto ev = events(converted.ass);
    ASSERT_EQ(ev.size(), 1u) << converted.ass.toStdString();
    EXPECT_EQ(ev[0].tags.mid(ev[0].tags.indexOf(')') + 1), c.tags);
    EXPECT_EQ(ev[0].text, c.text);
}

const QString kWJ(QChar(0x2060));

INSTANTIATE_TEST_SUITE_P(
    Table, Texts,
    testing::Values(
        TextCase{"white_default", "1,1,25,16777215", "plain", "", "plain"},
        TextCase{"red_to_bgr", "1,1,25,16711680", "r", "\\c&H0000FF&", "r"},
        TextCase{"mixed_to_bgr", "1,1,25,1193046", "m", "\\c&H563412&", "m"},
        TextCase{"black", "1,1,25,0", "k", "\\c&H000000&", "k"},
        TextCase{"no_colour_field", "1,1", "w", "", "w"},
        TextCase{"larger", "1,1,36,16777215", "L", "\\fs52", "L"},
        TextCase{"smaller", "1,1,18,16777215", "s", "\\fs26", "s"},
        TextCase{"braces_and_backslash", "1,1,25,16777215", "{\\fs99}a\\nb", "",
                 "\\{\\" + kWJ + "fs99\\}a\\" + kWJ + "nb"},
        TextCase{"line_breaks", "1,1,25,16777215", "one&#10;two\r\nthree&#13;four\tend", "",
                 "one\\Ntwo\\Nthree\\Nfour end"},
        TextCase{"entities", "1,1,25,16777215",
                 "&lt;高能&gt; &amp; &quot;q&quot; &apos;a&apos; &#x5F39;&#24149;", "",
                 QString::fromUtf8("<高能> & \"q\" 'a' 弹幕")},
        TextCase{"cdata", "1,1,25,16777215", "<![CDATA[a < b & {c}]]>", "", "a < b & \\{c\\}"},
        TextCase{"surrounding_spaces_in_p", "1, 1 , 25 ,255", "b", "\\c&HFF0000&", "b"}));

// Writers differ: quoting, attribute order, other attributes, layout, encoding.
TEST(Subtitles, ReadsDocumentsOfOtherWriters) {
    const QByteArray variants[] = {
        "<i><d p='1,1,25,16777215'>a</d><d p='2,5,25,16777215'>b</d></i>",
        "<?xml version='1.0'?>\n<i>\n  <d id=\"7\" p=\"1,1,25,16777215,1500000000,0,abc,1\" "
        "user=\"x\">a</d>\n  <d\n p=\"2,5,25,16777215\"\n>b</d>\n</i>\n",
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><i><d p=\"1,1,25,16777215\">a</d>"
        "<d p=\"2,5,25,16777215\">b</d></i>",
        "<i><d p=\"1,1,25,16777215\">a<!-- note --></d><source>k</source>"
        "<d p=\"2,5,25,16777215\"><b>b</b></d></i>",
    };
    for (const QByteArray& v : variants) {
        const auto converted = subtitles::convert(v, Options());
        EXPECT_TRUE(converted.result.complete()) << v.toStdString();
        const auto ev = events(converted.ass);
        ASSERT_EQ(ev.size(), 2u) << v.toStdString();
        EXPECT_EQ(ev[0].text, "a");
        EXPECT_EQ(ev[1].text, "b");
    }
    QStringEncoder utf16(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom);
    const QByteArray wide = utf16(QString::fromUtf8(
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?><i><d p=\"1,1,25,16777215\">弹幕</d></i>"));
    const auto ev = events(subtitles::convert(wide, Options()).ass);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].text, QString::fromUtf8("弹幕"));
}

TEST(Subtitles, SkipsOtherModesAndUnreadableAttributes) {
    const auto converted = subtitles::convert(
        doc(d("1,6,25,16777215", "reverse") + d("1,7,25,16777215", "[special]") +
            d("1,8,25,16777215", "code") + d("x,1,25,16777215", "bad time") +
            d("-1,1,25,16777215", "negative") + d("1", "no mode") + "<d>no p</d>" +
            d("1,1,25,16777215", "   ") + d("1,1,25,16777215", "kept")),
        Options());
    EXPECT_EQ(converted.result.skipped, 8);
    EXPECT_EQ(converted.result.events, 1);
    const auto ev = events(converted.ass);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].text, "kept");
}

bool wellFormedTime(const QString& t) {
    static const QRegularExpression form(QStringLiteral("^\\d+:[0-5]\\d:[0-5]\\d\\.\\d\\d$"));
    return form.match(t).hasMatch();
}

// Each "p" beside a control comment: a field that is no number in its range skips the comment,
// and whatever is written has well-formed times.
struct FieldCase {
    const char* name;
    const char* p;
    bool kept;
};

void PrintTo(const FieldCase& c, std::ostream* os) {
    *os << c.name;
}

class Fields : public testing::TestWithParam<FieldCase> {};

TEST_P(Fields, CommentsWithFieldsOutOfRangeAreSkipped) {
    const FieldCase& c = GetParam();
    const auto converted =
        subtitles::convert(doc(d(c.p, "case") + d("1,1,25,16777215", "control")), Options());
    EXPECT_TRUE(converted.result.complete());
    EXPECT_EQ(converted.result.skipped, c.kept ? 0 : 1);
    QStringList texts;
    for (const Event& e : events(converted.ass)) {
        EXPECT_TRUE(wellFormedTime(e.start)) << e.start.toStdString();
        EXPECT_TRUE(wellFormedTime(e.end)) << e.end.toStdString();
        texts << e.text;
    }
    EXPECT_EQ(texts.contains("case"), c.kept) << converted.ass.toStdString();
    EXPECT_TRUE(texts.contains("control"));
}

INSTANTIATE_TEST_SUITE_P(Table, Fields,
                         testing::Values(FieldCase{"time_1e300", "1e300,1,25,16777215", false},
                                         FieldCase{"time_past_max", "10000000.01,1,25,0", false},
                                         FieldCase{"time_at_max", "10000000,1,25,0", true},
                                         FieldCase{"time_nan", "nan,1,25,16777215", false},
                                         FieldCase{"time_inf", "inf,1,25,16777215", false},
                                         FieldCase{"time_negative", "-0.5,1,25,16777215", false},
                                         FieldCase{"size_1e300", "2,1,1e300,16777215", false},
                                         FieldCase{"size_nan", "2,1,nan,16777215", false},
                                         FieldCase{"size_inf", "2,1,inf,16777215", false},
                                         FieldCase{"size_negative", "2,1,-25,16777215", false},
                                         FieldCase{"size_zero", "2,1,0,16777215", false},
                                         FieldCase{"size_past_max", "2,1,1001,16777215", false},
                                         FieldCase{"size_not_a_number", "2,1,big,16777215", false},
                                         FieldCase{"colour_1e300", "2,1,25,1e300", false},
                                         FieldCase{"colour_negative", "2,1,25,-1", false},
                                         FieldCase{"colour_past_24_bits", "2,1,25,16777216", false},
                                         FieldCase{"mode_1e300", "2,1e300,25,16777215", false}));

// Whatever a time is, its timestamp is well-formed.
TEST(Subtitles, TimestampsAreClampedToWellFormedTimes) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "0:00:00.00"},
        {3661.239, "1:01:01.24"},
        {59.999, "0:01:00.00"},
        {subtitles::kMaxTime + 8, "2777:46:48.00"},
        {-1, "0:00:00.00"},
        {-inf, "0:00:00.00"},
        {std::nan(""), "0:00:00.00"},
        {subtitles::kLatestTimestamp, "27777:46:40.00"},
        {1e300, "27777:46:40.00"},
        {inf, "27777:46:40.00"},
    };
    for (const auto& c : cases) EXPECT_EQ(subtitles::assTime(c.seconds), c.text) << c.seconds;
}

// However little memory the sorting may hold, the script is the same: runs written to temporary
// files and merged (sixteen at a time, and those merged again) keep the time order, and the
// document's order among equal times.
TEST(Subtitles, SortingInTemporaryRunsGivesTheSameScript) {
    QByteArray body;
    std::uint32_t x = 7;
    const int modes[] = {1, 1, 4, 5};
    for (int i = 0; i < 3000; ++i) {
        x = x * 1664525U + 1013904223U;
        // Forty distinct times: many comments share each.
        body += "<d p=\"" + QByteArray::number((x >> 8) % 40 / 2.0) + ',' +
                QByteArray::number(modes[(x >> 20) % 4]) + ",25,16777215\">c" +
                QByteArray::number(i) + "</d>";
    }
    Options o;
    const auto held = subtitles::convert(doc(body), o);
    ASSERT_TRUE(held.result.complete()) << held.result.fault.toStdString();
    const auto ev = events(held.ass);
    ASSERT_GT(ev.size(), 100u);
    for (size_t i = 1; i < ev.size(); ++i) {
        const int before = ev[i - 1].text.mid(1).toInt(), now = ev[i].text.mid(1).toInt();
        ASSERT_TRUE(ev[i - 1].start < ev[i].start ||
                    (ev[i - 1].start == ev[i].start && before < now))
            << ev[i - 1].start.toStdString() << " c" << before << ", then "
            << ev[i].start.toStdString() << " c" << now;
    }
    for (const qint64 bytes : {1, 1000, 50000}) {
        o.sortBytes = bytes;
        const auto runs = subtitles::convert(doc(body), o);
        EXPECT_TRUE(runs.result.complete()) << bytes << ": " << runs.result.fault.toStdString();
        EXPECT_EQ(runs.result.events, held.result.events) << bytes;
        EXPECT_EQ(runs.result.dropped, held.result.dropped) << bytes;
        EXPECT_TRUE(runs.ass == held.ass) << bytes;
    }
}

// The script goes out line by line: a device that refuses a write ends the conversion with its
// reason, whatever was read.
TEST(Subtitles, StreamingStopsAtARefusedWrite) {
    const QByteArray xml = doc(d("1,1,25,16777215", "a") + d("2,5,25,16777215", "b"));
    QBuffer in;
    in.setData(xml);
    QBuffer readOnly;
    ASSERT_TRUE(in.open(QIODevice::ReadOnly) && readOnly.open(QIODevice::ReadOnly));
    subtitles::Result result;
    QString error;
    EXPECT_FALSE(subtitles::convert(in, readOnly, Options(), result, &error));
    EXPECT_FALSE(error.isEmpty());

    QFile full("/dev/full");
    if (!full.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) GTEST_SKIP() << "no /dev/full";
    in.seek(0);
    error.clear();
    EXPECT_FALSE(subtitles::convert(in, full, Options(), result, &error));
    EXPECT_TRUE(error.contains("space")) << error.toStdString();

    QByteArray out;
    QBuffer written(&out);
    ASSERT_TRUE(written.open(QIODevice::WriteOnly));
    in.seek(0);
    EXPECT_TRUE(subtitles::convert(in, written, Options(), result, &error));
    EXPECT_EQ(result.events, 2);
    EXPECT_EQ(out, subtitles::convert(xml, Options()).ass);
}

QByteArray repeated(const QByteArray& piece, qsizetype times) {
    return piece.repeated(times);
}

// A document of doc() in UTF-16, declared so.
QByteArray utf16(QByteArray utf8) {
    QStringEncoder encoder(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom);
    return encoder(QString::fromUtf8(utf8.replace("encoding=\"UTF-8\"", "encoding=\"UTF-16\"")));
}

// Documents built to cost the reader: deep nesting, huge texts, huge markup. Each finishes with
// the comments it could read, every text within kMaxTextLength.
struct HostileCase {
    const char* name;
    QByteArray xml;
    QStringList texts;  // the written comments' texts, in order
    int cut;            // how many of them were cut
    const char* fault;  // in the fault; nullptr when the document reads whole
};

void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

class Hostile : public testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, ReadsWithBoundedTextAndDepth) {
    const HostileCase& c = GetParam();
    const auto converted = subtitles::convert(c.xml, Options());
    if (c.fault) {
        EXPECT_TRUE(converted.result.fault.contains(QLatin1String(c.fault)))
            << converted.result.fault.toStdString();
    } else {
        EXPECT_TRUE(converted.result.complete()) << converted.result.fault.toStdString();
    }
    EXPECT_EQ(converted.result.cut, c.cut);
    QStringList texts;
    for (const Event& e : events(converted.ass)) texts << e.text;
    EXPECT_EQ(texts, c.texts);
}

const QByteArray kAfter = d("9,1,25,16777215", "after");
const QString kWideChar = QString(QChar(0x5F39));
const QString kSmile = QString::fromUtf8("\xF0\x9F\x98\x80");

INSTANTIATE_TEST_SUITE_P(
    Table, Hostile,
    testing::Values(
        // Each level of a recursive reading took a stack frame: this many ended the program.
        HostileCase{"nesting_100000_levels",
                    doc(d("1,1,25,16777215", "before") + repeated("<a>", 100000) + "x" +
                        repeated("</a>", 100000) + kAfter),
                    {"before"},
                    0,
                    "nested deeper than 256"},
        HostileCase{"nesting_100000_levels_inside_a_comment",
                    doc(d("1,1,25,16777215", "before") + "<d p=\"2,1,25,16777215\">" +
                        repeated("<b>", 100000) + "x" + repeated("</b>", 100000) + "</d>" + kAfter),
                    {"before"},
                    0,
                    "nested deeper than 256"},
        // Nested markup is the comment's text; a nested <d> is markup like any other.
        HostileCase{"nested_markup_is_text",
                    doc(d("1,1,25,16777215", "a<b>b<c>c</c><!-- no --></b><d p=\"2,1\">d</d>e") +
                        d("2,1,25,16777215", repeated("<s>", 250) + "deep" + repeated("</s>", 250) +
                                                 "<![CDATA[<cd>]]>")),
                    {"abcde", "deep<cd>"},
                    0,
                    nullptr},
        HostileCase{"long_text_cut",
                    doc(d("1,1,25,16777215", repeated("x", 5000)) + kAfter),
                    {QString(1000, 'x'), "after"},
                    1,
                    nullptr},
        HostileCase{"surrogate_pair_not_split",
                    doc(d("1,1,25,16777215", repeated("x", 999) + kSmile.toUtf8()) + kAfter),
                    {QString(999, 'x'), "after"},
                    1,
                    nullptr},
        // Past kMaxRun bytes the XML reader sees no more of the run, which ends between
        // characters and outside references (here kMaxRun falls inside them).
        HostileCase{"one_mebibyte_comment",
                    doc(d("1,1,25,16777215", repeated(kWideChar.toUtf8(), 350000)) + kAfter),
                    {kWideChar.repeated(1000), "after"},
                    1,
                    nullptr},
        HostileCase{"one_mebibyte_of_references",
                    doc(d("1,1,25,16777215", repeated("&amp;&#x5F39;", 80000)) + kAfter),
                    {(QLatin1String("&") + kWideChar).repeated(500), "after"},
                    1,
                    nullptr},
        HostileCase{
            "one_mebibyte_of_cdata",
            doc(d("1,1,25,16777215", "<![CDATA[" + repeated("{]]", 400000) + "]]]>tail") + kAfter),
            {QString("\\{]]").repeated(333) + "\\{", "after"},
            1,
            nullptr},
        HostileCase{
            "one_mebibyte_comment_in_utf16",
            utf16(doc(d("1,1,25,16777215", "x" + repeated(kSmile.toUtf8(), 300000)) + kAfter)),
            {"x" + kSmile.repeated(499), "after"},
            1,
            nullptr},
        HostileCase{"one_mebibyte_of_white_space_between_comments",
                    doc(d("1,1,25,16777215", "before") + repeated(" \r\n", 350000) + kAfter),
                    {"before", "after"},
                    0,
                    nullptr},
        // Markup past kMaxRun ends the reading; what came before is kept.
        HostileCase{"huge_attribute",
                    doc(d("1,1,25,16777215", "before") + "<d p=\"2,1,25,16777215\" x=\"" +
                        repeated("y", 100000) + "\">z</d>" + kAfter),
                    {"before"},
                    0,
                    "longer than 64 KiB"},
        HostileCase{
            "huge_xml_comment",
            doc(d("1,1,25,16777215", "before") + "<!--" + repeated("y", 100000) + "-->" + kAfter),
            {"before"},
            0,
            "longer than 64 KiB"},
        HostileCase{"internal_document_type",
                    "<?xml version=\"1.0\"?><!DOCTYPE i [<!ENTITY e \"" + repeated("e", 4000) +
                        "\">]><i>" + d("1,1,25,16777215", repeated("&e;", 1000)) + "</i>",
                    {},
                    0,
                    "document type with internal declarations"},
        HostileCase{"long_run_in_another_encoding",
                    "<?xml version=\"1.0\" encoding=\"GBK\"?><i>" + d("1,1,25,16777215", "before") +
                        d("2,1,25,16777215", repeated("x", 100000)) + "</i>",
                    {"before"},
                    0,
                    "encoding other than"}));

TEST(Subtitles, MalformedDocumentKeepsWhatWasReadBeforeTheFault) {
    struct Case {
        QByteArray xml;
        int events;
    } cases[] = {
        {"<i><d p=\"1,1,25,16777215\">a</d><d p=\"2,1,25,16777215\">b</e></i>", 1},
        {"<i><d p=\"1,1,25,16777215\">a</d><d p=\"2,1,25,16777215\">b</d><d p=\"3,1,2", 2},
        {"<i><d p=\"1,1,25,16777215\">a &nbsp; b</d></i>", 0},
        {"", 0},
        {"not xml at all", 0},
        {"<i><d p=\"1,1,25,16777215\">a</d></i><i/>", 1},
    };
    for (const Case& c : cases) {
        const auto converted = subtitles::convert(c.xml, Options());
        EXPECT_FALSE(converted.result.complete()) << c.xml.toStdString();
        EXPECT_EQ(converted.result.events, c.events) << c.xml.toStdString();
        EXPECT_EQ(int(events(converted.ass).size()), c.events);
        EXPECT_TRUE(converted.ass.startsWith("[Script Info]"));
    }
}

TEST(Subtitles, OptionsShapeTheScript) {
    Options o;
    o.width = 1920;
    o.height = 1080;
    o.font = "Noto Sans, CJK";
    o.fontScale = 0.5;
    o.opacity = 0.6;
    const QByteArray ass = subtitles::convert(doc(""), o).ass;
    EXPECT_TRUE(ass.contains("PlayResX: 1920\n"));
    EXPECT_TRUE(ass.contains("PlayResY: 1080\n"));
    // Colours exactly as written, not through the video's matrix.
    EXPECT_TRUE(ass.contains("YCbCr Matrix: None\n"));
    EXPECT_LT(ass.indexOf("YCbCr Matrix: None\n"), ass.indexOf("[V4+ Styles]"));
    // 1080 / 20 * 0.5 = 27; alpha 0x66 is 40 % transparent; a comma would end the font name.
    EXPECT_TRUE(ass.contains("Style: Comment,Noto Sans  CJK,27,&H66FFFFFF,&H66FFFFFF,&H66000000,"))
        << ass.toStdString();

    struct Bad {
        void (*set)(Options&);
    } bad[] = {
        {[](Options& x) { x.width = 0; }},
        {[](Options& x) { x.height = 100000; }},
        {[](Options& x) { x.font = " "; }},
        {[](Options& x) { x.fontScale = 0; }},
        {[](Options& x) { x.opacity = 1.5; }},
        {[](Options& x) { x.scrollSeconds = -1; }},
        {[](Options& x) { x.fixedSeconds = 0; }},
        {[](Options& x) { x.heightShare = 0; }},
        {[](Options& x) { x.heightShare = std::nan(""); }},
        {[](Options& x) { x.sortBytes = 0; }},
    };
    EXPECT_TRUE(Options().check().isEmpty());
    for (const Bad& b : bad) {
        Options x;
        b.set(x);
        EXPECT_FALSE(x.check().isEmpty());
    }
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

bool writeAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

TEST(SubtitlesFile, WritesBesideAndNeverOverTheComments) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString xml = dir.filePath("03 Title.xml");
    const QByteArray original = doc(d("1,1,25,16777215", "hello"));
    ASSERT_TRUE(writeAll(xml, original));
    EXPECT_EQ(subtitles::assPathFor(xml), dir.filePath("03 Title.ass"));
    EXPECT_EQ(subtitles::assPathFor("/a/b.XML"), "/a/b.ass");
    EXPECT_EQ(subtitles::assPathFor("/a/b.txt"), "/a/b.txt.ass");

    const auto ok = subtitles::convertFile(xml, subtitles::assPathFor(xml), Options());
    EXPECT_TRUE(ok.written) << ok.error.toStdString();
    EXPECT_EQ(ok.result.events, 1);
    EXPECT_EQ(events(readAll(dir.filePath("03 Title.ass"))).size(), 1u);
    // Beside a saved comment file a file of that name is never replaced; named by the user, it is.
    ASSERT_TRUE(writeAll(dir.filePath("03 Title.ass"), "someone else's"));
    const auto kept = subtitles::convertFile(xml, subtitles::assPathFor(xml), Options());
    EXPECT_FALSE(kept.written);
    EXPECT_TRUE(kept.error.contains("exists")) << kept.error.toStdString();
    EXPECT_EQ(readAll(dir.filePath("03 Title.ass")), "someone else's");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 2);
    EXPECT_TRUE(subtitles::convertFile(xml, subtitles::assPathFor(xml), Options(),
                                       subtitles::Existing::Replace)
                    .written);
    EXPECT_EQ(events(readAll(dir.filePath("03 Title.ass"))).size(), 1u);

    // The comment file itself, by its own name, another spelling of it, or a link to it.
    ASSERT_TRUE(QFile::link(xml, dir.filePath("link.ass")));
    for (const QString& target : {xml, dir.path() + "/./03 Title.xml", dir.filePath("link.ass")}) {
        const auto refused = subtitles::convertFile(xml, target, Options());
        EXPECT_FALSE(refused.written) << target.toStdString();
        EXPECT_FALSE(refused.error.isEmpty());
        EXPECT_EQ(readAll(xml), original);
    }

    // Nothing to read, nowhere to write: an error, and no file.
    EXPECT_FALSE(
        subtitles::convertFile(dir.filePath("missing.xml"), dir.filePath("m.ass"), Options())
            .written);
    EXPECT_FALSE(QFile::exists(dir.filePath("m.ass")));
    const auto nowhere = subtitles::convertFile(xml, dir.filePath("gone/03 Title.ass"), Options());
    EXPECT_FALSE(nowhere.written);
    EXPECT_FALSE(nowhere.error.isEmpty());
    EXPECT_EQ(readAll(xml), original);
}

TEST(SubtitlesFile, MalformedDocumentIsConvertedUpToItsFaultAndLeftAsItWas) {
    QTemporaryDir dir;
    const QString xml = dir.filePath("cut.xml");
    const QByteArray cut = "<i><d p=\"1,1,25,16777215\">a</d><d p=\"2,1,25,16777215\">b</d><d p";
    ASSERT_TRUE(writeAll(xml, cut));
    const auto r = subtitles::convertFile(xml, subtitles::assPathFor(xml), Options());
    EXPECT_TRUE(r.written);
    EXPECT_FALSE(r.result.complete());
    EXPECT_EQ(r.result.events, 2);
    EXPECT_EQ(events(readAll(dir.filePath("cut.ass"))).size(), 2u);
    EXPECT_EQ(readAll(xml), cut);
}

// A list of finished files keeps one status per file; a later conversion replaces it.
TEST(SubtitlesFile, ConversionsKeepAStatusPerFile) {
    QTemporaryDir dir;
    const QString good = dir.filePath("good.xml"), cut = dir.filePath("cut.xml"),
                  blocked = dir.filePath("blocked.xml");
    ASSERT_TRUE(writeAll(good, doc(d("1,1,25,16777215", "a"))));
    ASSERT_TRUE(writeAll(cut, "<i><d p=\"1,1,25,16777215\">a</d><d"));
    ASSERT_TRUE(writeAll(blocked, doc(d("1,1,25,16777215", "a"))));
    ASSERT_TRUE(QDir(dir.path()).mkdir("blocked.ass"));  // a folder where the file would go

    subtitles::Conversions conversions;
    EXPECT_EQ(conversions.status(good).state, subtitles::State::None);
    EXPECT_EQ(conversions.convert(good).state, subtitles::State::Written);
    EXPECT_EQ(conversions.convert(cut).state, subtitles::State::Partial);
    const subtitles::Status failed = conversions.convert(blocked);
    EXPECT_EQ(failed.state, subtitles::State::Failed);
    EXPECT_FALSE(failed.detail.isEmpty());
    EXPECT_EQ(readAll(blocked), doc(d("1,1,25,16777215", "a")));
    EXPECT_EQ(conversions.status(good).state, subtitles::State::Written);
    EXPECT_EQ(conversions.status(cut).state, subtitles::State::Partial);
    EXPECT_EQ(conversions.status(blocked).state, subtitles::State::Failed);

    ASSERT_TRUE(QDir(dir.path()).rmdir("blocked.ass"));
    EXPECT_EQ(conversions.convert(blocked).state, subtitles::State::Written);
    EXPECT_EQ(conversions.status(blocked).state, subtitles::State::Written);
    EXPECT_EQ(subtitles::stateText(subtitles::State::Failed), QString::fromUtf8("转换失败"));
    EXPECT_EQ(subtitles::stateText(subtitles::State::None), QString());
}

#ifdef WITH_STAND_IN_SITE
// The stand-in's documents convert whole: every comment either shows or is counted.
TEST(Subtitles, StandInDocumentsConvertWhole) {
    for (const char* cid : {"1", "2077", "998244353"}) {
        const QByteArray xml = QByteArray::fromStdString(site::commentXml(cid));
        const auto converted = subtitles::convert(xml, Options());
        EXPECT_TRUE(converted.result.complete());
        EXPECT_EQ(converted.result.skipped, 0);
        EXPECT_EQ(converted.result.events + converted.result.dropped, int(xml.count("<d ")));
        EXPECT_GT(converted.result.events, 0);
    }
}
#endif

int run(const std::string& command, QByteArray* output = nullptr) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        if (output) output->append(buffer, qsizetype(n));
    return ::pclose(pipe);
}

// A player's renderer accepts the script and draws the comments.
TEST(SubtitlesRender, LibassDrawsTheComments) {
    if (run("ffmpeg -hide_banner -filters | grep -q ' subtitles '") != 0)
        GTEST_SKIP() << "needs ffmpeg built with libass (its subtitles filter)";
    QTemporaryDir dir;
    const QString ass = dir.filePath("out.ass");
    const QString xml = dir.filePath("in.xml");
    ASSERT_TRUE(writeAll(
        xml, doc(d("0,1,25,16711680", "{\\b1}scrolling &amp; 弹幕") +
                 d("0,5,25,65280", "top&#10;two lines") + d("0,4,36,16777215", "bottom \\N"))));
    ASSERT_TRUE(subtitles::convertFile(xml, ass, Options()).written);

    // A black frame at 1 s, as grey bytes: libass drew the top, the bottom and the scrolling
    // comment (on its way in from the right) and complained about nothing.
    const std::string command = "cd '" + dir.path().toStdString() +
                                "' && ffmpeg -v error -f lavfi -i color=size=1280x720:rate=25 "
                                "-vf subtitles=out.ass -ss 1 -frames:v 1 -f rawvideo "
                                "-pix_fmt gray frame.raw";
    QByteArray complaints;
    ASSERT_EQ(run(command, &complaints), 0) << complaints.toStdString();
    EXPECT_EQ(complaints, QByteArray());
    const QByteArray frame = readAll(dir.filePath("frame.raw"));
    ASSERT_EQ(frame.size(), 1280 * 720);
    auto lit = [&](int x0, int y0, int x1, int y1) {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) n += quint8(frame[y * 1280 + x]) > 24;
        return n;
    };
    EXPECT_GT(lit(440, 0, 840, 72), 100) << "top";
    EXPECT_GT(lit(340, 720 - 52, 940, 720), 100) << "bottom";
    EXPECT_GT(lit(900, 0, 1280, 36), 100) << "scrolling";
    EXPECT_EQ(lit(0, 200, 1280, 600), 0) << "nothing in the middle";
}

double seconds(const QString& assTime) {
    const QStringList parts = assTime.split(QLatin1Char(':'));
    return parts.size() == 3 ? parts[0].toInt() * 3600 + parts[1].toInt() * 60 + parts[2].toDouble()
                             : -1;
}

// The lit pixels of one rendered event, inclusive; empty when nothing was drawn.
struct Box {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    bool empty() const { return x1 < 0; }
    bool meets(const Box& o) const { return x0 <= o.x1 && o.x0 <= x1 && y0 <= o.y1 && o.y0 <= y1; }
};

std::ostream& operator<<(std::ostream& os, const Box& b) {
    return os << '(' << b.x0 << ',' << b.y0 << ")-(" << b.x1 << ',' << b.y1 << ')';
}

// Two seconds of many comments of every kind and size, some wider than the picture, drawn by
// libass. Every event on screen at 3 s is drawn alone, at that moment of its life, so that each box
// is its own: scrolling comments never meet each other, top and bottom comments never meet each
// other, no glyph touches the top or bottom edge, and no fixed comment touches a side (it is not
// cut). Scrolling comments pass over the fixed ones, which are drawn above them, as on the site.
TEST(SubtitlesRender, LibassDenseDocumentHasNoOverlappingBoxes) {
    if (run("ffmpeg -hide_banner -filters | grep -q ' subtitles '") != 0)
        GTEST_SKIP() << "needs ffmpeg built with libass (its subtitles filter)";
    // First the marks that reach the top and bottom of a line, and the widest.
    const QString texts[] = {QString::fromUtf8("[Ágjy|] 啊"),
                             QString::fromUtf8("|Éé| ") + kCjk.repeated(45),
                             kCjk.repeated(50),
                             QString::fromUtf8("前排"),
                             QString::fromUtf8("哈哈哈哈哈哈"),
                             QStringLiteral("WOW 666 awsl"),
                             QString::fromUtf8("弹幕护体&#10;第二行"),
                             QStringLiteral("Mmm yes"),
                             kCjk.repeated(12),
                             QString::fromUtf8("高能预警")};
    const int sizes[] = {25, 18, 36, 25};
    QByteArray body;
    for (int i = 0; i < 120; ++i) {
        const int mode = i % 3 == 0 ? 5 : i % 3 == 1 ? 4 : 1;
        body += "<d p=\"" + QByteArray::number(i / 60.0, 'f', 3) + ',' + QByteArray::number(mode) +
                ',' + QByteArray::number(sizes[i % 4]) + ",16777215\">" +
                texts[i / 3 % 10].toUtf8() + "</d>";
    }
    const auto converted = subtitles::convert(doc(body), Options());
    ASSERT_TRUE(converted.result.complete());
    ASSERT_GT(converted.result.dropped, 0) << "dense enough to fill lanes";

    // Each event on screen at 3 s moves to a slot of its own, 20 s apart, and is drawn 3 s into
    // its life as it would be at 3 s; frame k of a one-frame-in-20-s video shows slot k.
    const double at = 3, slot = 20;
    const qsizetype eventsAt = converted.ass.indexOf("\nDialogue:") + 1;
    QByteArray shifted = converted.ass.left(eventsAt);
    std::vector<bool> scrolling;
    for (const Event& e : events(converted.ass)) {
        if (!(seconds(e.start) <= at && at < seconds(e.end))) continue;
        const double by = slot * double(scrolling.size() + 1) - at;
        shifted += "Dialogue: 0," + subtitles::assTime(seconds(e.start) + by) + ',' +
                   subtitles::assTime(seconds(e.end) + by) + ",Comment,,0,0,0,,{" +
                   e.tags.toUtf8() + '}' + e.text.toUtf8() + '\n';
        scrolling.push_back(e.tags.startsWith("\\move"));
    }
    ASSERT_GT(scrolling.size(), 30u);
    QTemporaryDir dir;
    ASSERT_TRUE(writeAll(dir.filePath("dense.ass"), shifted));

    const std::string command =
        "cd '" + dir.path().toStdString() +
        "' && ffmpeg -v error -f lavfi -i color=size=1280x720:rate=1/20 -vf subtitles=dense.ass "
        "-frames:v " +
        std::to_string(scrolling.size() + 1) + " -f rawvideo -pix_fmt gray frames.raw";
    QByteArray complaints;
    ASSERT_EQ(run(command, &complaints), 0) << complaints.toStdString();
    EXPECT_EQ(complaints, QByteArray());
    const QByteArray frames = readAll(dir.filePath("frames.raw"));
    constexpr int kW = 1280, kH = 720;
    ASSERT_EQ(frames.size(), qsizetype(kW) * kH * qsizetype(scrolling.size() + 1));
    std::vector<Box> boxes;
    for (size_t k = 1; k <= scrolling.size(); ++k) {
        const char* frame = frames.constData() + qsizetype(k) * kW * kH;
        Box b;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                if (quint8(frame[y * kW + x]) > 24) {
                    b.x0 = std::min(b.x0, x);
                    b.x1 = std::max(b.x1, x);
                    b.y0 = std::min(b.y0, y);
                    b.y1 = std::max(b.y1, y);
                }
        boxes.push_back(b);
    }
    const QStringList lines = QString::fromUtf8(shifted).split(QLatin1Char('\n'));
    const auto line = [&](size_t i) {
        return lines[lines.size() - 1 - qsizetype(boxes.size()) + qsizetype(i)].toStdString();
    };
    for (size_t i = 0; i < boxes.size(); ++i) {
        const Box& b = boxes[i];
        ASSERT_FALSE(b.empty()) << line(i);
        EXPECT_GT(b.y0, 0) << b << " " << line(i);
        EXPECT_LT(b.y1, kH - 1) << b << " " << line(i);
        if (!scrolling[i]) {
            EXPECT_GT(b.x0, 0) << b << " " << line(i);
            EXPECT_LT(b.x1, kW - 1) << b << " " << line(i);
        }
        for (size_t j = 0; j < i; ++j)
            if (scrolling[i] == scrolling[j]) {
                EXPECT_FALSE(b.meets(boxes[j]))
                    << b << " " << line(i) << "\nmeets " << boxes[j] << " " << line(j);
            }
    }
}

#ifdef KESTROVA_ASS_EXE
TEST(SubtitlesCommand, ConvertsSavedFilesWithExitCodesForEachOutcome) {
    QTemporaryDir dir;
    const QByteArray whole = doc(d("1,1,25,16777215", "a") + d("2,5,25,255", "b"));
    const QByteArray cut = "<i><d p=\"1,1,25,16777215\">a</d><d p=\"2,1,25,16777215\">b</d><d";
    ASSERT_TRUE(writeAll(dir.filePath("in.xml"), whole));
    ASSERT_TRUE(writeAll(dir.filePath("cut.xml"), cut));
    struct Case {
        const char* args;
        int exit;
        const char* said;     // in the output
        const char* written;  // a file it must have written, with these many events
        int events;
    } cases[] = {
        {"--help", 0, "--height-share", nullptr, 0},
        {"in.xml", 0, "in.ass: 2 comments, 0 dropped", "in.ass", 2},
        {"in.xml -o sub/../other.ass --resolution 1920x1080 --opacity 1 --font-scale 2 "
         "--scroll-time 5 --fixed-time 2 --height-share 0.5 --font Serif",
         0, "other.ass: 2 comments", "other.ass", 2},
        {"cut.xml", 3, "breaks off", "cut.ass", 2},
        {"missing.xml", 1, "cannot read", nullptr, 0},
        {"in.xml -o in.xml", 1, "replace", nullptr, 0},
        {"in.xml -o nowhere/x.ass", 1, "cannot write", nullptr, 0},
        {"", 2, "exactly one", nullptr, 0},
        {"in.xml cut.xml", 2, "exactly one", nullptr, 0},
        {"--bogus in.xml", 2, "bogus", nullptr, 0},
        {"--opacity 2 in.xml", 2, "opacity", nullptr, 0},
        {"--opacity half in.xml", 2, "number", nullptr, 0},
        {"--resolution 1920 in.xml", 2, "WIDTHxHEIGHT", nullptr, 0},
    };
    ASSERT_TRUE(QDir(dir.path()).mkdir("sub"));
    for (const Case& c : cases) {
        QByteArray said;
        const int status =
            run("cd '" + dir.path().toStdString() + "' && '" KESTROVA_ASS_EXE "' " + c.args, &said);
        ASSERT_TRUE(WIFEXITED(status)) << c.args;
        EXPECT_EQ(WEXITSTATUS(status), c.exit) << c.args << "\n" << said.toStdString();
        EXPECT_TRUE(said.contains(c.said)) << c.args << "\n" << said.toStdString();
        if (c.written) {
            EXPECT_EQ(int(events(readAll(dir.filePath(c.written))).size()), c.events) << c.args;
        }
    }
    EXPECT_TRUE(readAll(dir.filePath("other.ass")).contains("PlayResX: 1920\n"));
    EXPECT_EQ(readAll(dir.filePath("in.xml")), whole);
    EXPECT_EQ(readAll(dir.filePath("cut.xml")), cut);
    EXPECT_FALSE(QFile::exists(dir.filePath("missing.ass")));
}
#endif

}  // namespace
