/*
 * Checks what the command line shows its user: progress bars and their layout, the text and JSON
 * reporters, and the wording of failures. The pure helpers for time, width, cutting and rows are
 * called with tables of inputs and exact results. The view and the reporters write into QBuffer
 * objects instead of real streams, so a test can read back the bytes, including the cursor
 * sequences that erase and redraw bars. The reporter tests then run whole series of calls and look
 * at which stream got what. The last tests build failure records by hand and compare the English
 * sentence, and for files, joins and remuxes also the short cause word.
 */
#include <QBuffer>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "cli/Progress.h"
#include "cli/Reasons.h"
#include "cli/Reporter.h"

using cli::TaskProgress;

// The seconds left are the missing bytes divided by the speed, rounded up: 1 byte at 100 per
// second is 0.01 s and shows as 0:01, and 359999 bytes at 100 are 3599.99 s and show as a full
// hour. The last time that can be shown is 99:59:59; from 100 hours on the answer is the same
// "--:--" that stands for an unknown size, no speed, or more bytes done than the size.
TEST(CliProgress, RemainingTime) {
    const struct {
        std::int64_t size, done;
        double speed;
        const char* text;
    } cases[] = {
        {1000, 0, 100, "0:10"},
        {1000, 999, 100, "0:01"},  // a started second counts
        {1000, 1000, 100, "0:00"},
        {3600 * 100 - 1, 0, 100, "1:00:00"},
        {3600 * 100, 0, 100, "1:00:00"},
        {100LL * 3600 * 1000 - 1000, 0, 1000, "99:59:59"},
        {100LL * 3600 * 1000, 0, 1000, "--:--"},
        {0, 500, 100, "--:--"},      // no size
        {1000, 0, 0, "--:--"},       // no speed yet
        {1000, 2000, 100, "--:--"},  // more than the size: nothing sensible to tell
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cli::remainingTime(c.size, c.done, c.speed), c.text) << c.size << " " << c.done;
    }
    // Minutes get a leading zero only behind hours, seconds get one in both forms: 65 s is 1:05,
    // and 3725 s is 3600 + 120 + 5, so 1:02:05.
    EXPECT_EQ(cli::remainingTime(65 * 1000, 0, 1000), "1:05");
    EXPECT_EQ(cli::remainingTime(3725 * 1000, 0, 1000), "1:02:05");
}

TEST(CliProgress, LineShowsShareSizesSpeedAndTimeWithinTheWidth) {
    // Units step by 1024, so 50 * 1048576 bytes read as 50.0MB. The 25 MB missing at 1 MB per
    // second give the 0:25 in the lines below.
    const TaskProgress half{"3 Title 2-1", 50 * 1048576LL, 25 * 1048576LL, 1048576};
    // A size of 0 means unknown: the bar is filled with question marks, the share is "?%", only
    // the bytes done are told, and no time can be worked out.
    const TaskProgress unknown{"x", 0, 2048, 0};
    const QString longName = QString::fromUtf8("12 第三集很长的标题很长的标题很长的标题的结局 3-2");
    // The speed is 0 here, so even a finished task shows "--:--" and not 0:00.
    const TaskProgress wide{longName, 1000, 1000, 0};
    // Narrower lines shorten the bar, then drop it, then the sizes, the speed and the time; the
    // share and the name's distinguishing ends stay.
    const struct {
        // A reference to one of the tasks above, not a copy, so those must stay declared before
        // the table and outlive it.
        const TaskProgress& task;
        // The limit in terminal columns. Without its bar the line of "half" takes 49 columns, and
        // a bar of n cells adds n + 3 for its brackets and a space. At 59 that leaves 7 cells, at
        // 50 no bar. At 39 the sizes go too (34 columns), at 20 also speed and time (17 columns),
        // and at 16 the name itself is cut to 10. Half of 7 cells is 3.5 and shows as 3, so a
        // partly filled cell is not drawn as done.
        int width;
        const char* line;
    } cases[] = {
        {half, 100, "[##########----------]  50%  25.0MB/50.0MB  1.00 MB/S  0:25  3 Title 2-1"},
        {half, 59, "[###----]  50%  25.0MB/50.0MB  1.00 MB/S  0:25  3 Title 2-1"},
        {half, 50, " 50%  25.0MB/50.0MB  1.00 MB/S  0:25  3 Title 2-1"},
        {half, 39, " 50%  1.00 MB/S  0:25  3 Title 2-1"},
        {half, 20, " 50%  3 Title 2-1"},
        {half, 16, " 50%  ...tle 2-1"},
        {unknown, 80, "[????????????????????]   ?%  2.00KB  0.00 B/S  --:--  x"},
        {wide, 79,
         "[##################] 100%  1000/1000  0.00 B/S  --:--  12 ...长的标题的结局 3-2"},
        {wide, 59, "100%  1000/1000  0.00 B/S  --:--  12 ...长的标题的结局 3-2"},
    };
    for (const auto& c : cases) {
        // For the long name at width 79 the bar keeps 18 cells while the name is cut from 49
        // columns to 24: the name gives way before the bar is dropped.
        const QString line = cli::progressLine(c.task, c.width);
        EXPECT_EQ(line, QString::fromUtf8(c.line)) << c.width;
        EXPECT_LE(cli::displayWidth(line), c.width) << c.width;
    }
    // Whatever the width, a long name keeps its segment tag and the line its share.
    for (int width = 12; width <= 120; ++width) {
        // The share "100%", two spaces and the tag " 3-2" need 10 columns together, so from width
        // 12 on both can be demanded of the line.
        const QString line = cli::progressLine(wide, width);
        EXPECT_LE(cli::displayWidth(line), width) << width;
        EXPECT_TRUE(line.endsWith(" 3-2")) << width;
        EXPECT_TRUE(line.contains("100%")) << width;
    }
    // Width is counted in columns, not in QString units: 1 for the letter and 2 each for the
    // character and the emoji make 5, although the string holds 4 UTF-16 units, as the emoji is a
    // surrogate pair.
    EXPECT_EQ(cli::displayWidth(QString::fromUtf8("a第😀")), 5);
}

// A name is cut in its middle: the part's number while there is room, the end of the title and
// the segment tag stay. CJK characters and emoji take two columns and are never split.
TEST(CliProgress, NamesKeepWhatTellsThemApart) {
    const QString cjk = QString::fromUtf8("12 第三集很长的标题的结局 3-2");  // 29 columns
    // The cut is a trade between number, title end and tag. For 17 columns "12 ..." takes 6 and "
    // 3-2" takes 4, which leaves 7, room for three wide characters. For 15 only two would fit
    // beside the number, so the number goes and four fit instead. At 8 no title character fits
    // after the dots, and at 5 the dots go as well and the bare tag is left. Names without a
    // number or without a tag follow the same steps with what they have.
    const struct {
        QString name;
        int columns;
        const char* cut;
    } cases[] = {
        {cjk, 29, "12 第三集很长的标题的结局 3-2"},
        {cjk, 28, "12 ...集很长的标题的结局 3-2"},
        {cjk, 17, "12 ...的结局 3-2"},  // 16: a wide character does not fit the last column
        {cjk, 15, "...题的结局 3-2"},   // too little of the title beside the number
        {cjk, 8, "... 3-2"},
        {cjk, 5, " 3-2"},
        {cjk, 0, ""},
        {"7 A very long title of a part", 16, "7 ...e of a part"},
        {"Title only 2-1", 10, "...nly 2-1"},
        {"3 Title 2-1", 11, "3 Title 2-1"},
        {QString::fromUtf8("😀😀😀😀😀 1-1"), 9, "...😀 1-1"},
        {QString::fromUtf8("😀😀😀😀😀 1-1"), 8, "... 1-1"},
    };
    for (const auto& c : cases) {
        const QString cut = cli::cutName(c.name, c.columns);
        EXPECT_EQ(cut, QString::fromUtf8(c.cut)) << c.name.toStdString() << " @" << c.columns;
        // The result may be narrower than asked, since a wide character that does not fit is left
        // out whole, but it must not be wider, or the line built from it would wrap.
        EXPECT_LE(cli::displayWidth(cut), c.columns) << c.name.toStdString() << " @" << c.columns;
    }
}

// The view must know how many rows a line takes to move the cursor up far enough when it erases.
// Dividing columns by the width is not enough: 40 columns of wide characters at width 3 would give
// 14 rows, but only one such character fits in each row, so it takes 20. An empty line still takes
// one row, and a line that exactly fills the width does not start another.
TEST(CliProgress, RowsOfALineOnATerminalThatWrapsIt) {
    const QString cjk20 =
        QString::fromUtf8("标题标题标题标题标题标题标题标题标题标题");  // 40 columns
    const struct {
        QString line;
        int width, rows;
    } cases[] = {
        {"", 80, 1},
        {"abc", 3, 1},
        {"abcd", 3, 2},
        {QString(60, u'x'), 20, 3},
        {QString(60, u'x'), 59, 2},
        {cjk20, 40, 1},
        {cjk20, 39, 2},
        {"a" + cjk20, 40, 2},  // the last character does not straddle the edge
        {cjk20, 3, 20},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cli::terminalRows(c.line, c.width), c.rows)
            << c.line.toStdString() << " @" << c.width;
}

// The bars of one draw have one length, the shortest any of them has room for, so that the
// columns after them line up.
TEST(CliProgress, TheBarsOfADrawHaveOneLength) {
    const QList<TaskProgress> two{{"a", 100, 10, 5},
                                  {QString::fromUtf8("1 很长的标题很长的标题很长的标题 2-1"), 100, 20, 5}};
    // Alone, the short name would leave room for the full 20 cells; the long one leaves only 12.
    // The two values differ on purpose, so that the draw below proves the shorter one is used for
    // both lines.
    EXPECT_EQ(cli::progressBarWidth(two[0], 69), 20);
    EXPECT_EQ(cli::progressBarWidth(two[1], 69), 12);
    QBuffer tty;
    tty.open(QIODevice::WriteOnly);
    // The view is given 70 columns but lays its lines out for 69, the width asked of
    // progressBarWidth above, so the last column stays free.
    cli::ProgressView view(&tty, nullptr, true, 70);
    view.draw(two);
    const QList<QByteArray> lines = tty.data().split('\n');
    // Each bar ends with a newline, so two bars split into three pieces, the last one empty. It
    // must be an ASSERT, as the lines are indexed next.
    ASSERT_EQ(lines.size(), 3);
    // 10% of 12 cells is 1.2 and fills one; 20% is 2.4 and fills two.
    EXPECT_TRUE(lines[0].startsWith("[#-----------]  10%  10/100")) << lines[0].constData();
    EXPECT_TRUE(lines[1].startsWith("[##----------]  20%  20/100")) << lines[1].constData();
    EXPECT_TRUE(lines[1].endsWith(" 2-1")) << lines[1].constData();
}

// After the terminal narrows, the bars drawn for the old width take more rows: they are erased
// by those rows, and drawn again within the new width.
TEST(CliProgress, AResizeErasesTheRowsTheBarsTakeNow) {
    const QList<TaskProgress> two{{"1 First part of a title 2-1", 100, 10, 5},
                                  {"1 First part of a title 2-2", 100, 20, 5}};
    QBuffer tty;
    tty.open(QIODevice::WriteOnly);
    cli::ProgressView view(&tty, nullptr, true, 80);
    view.draw(two);
    const QList<QByteArray> first = tty.data().split('\n');
    ASSERT_EQ(first.size(), 3);
    // Proves the premise of the test: a bar drawn for 80 columns really wraps at 40, so two bars
    // cover four rows there.
    EXPECT_EQ(cli::terminalRows(QString::fromUtf8(first[0]), 40), 2);
    // Emptying the array does not move the device's write position. Without the seek the next
    // write would land at the old offset, and the checks on how the data starts would fail.
    tty.buffer().clear();
    tty.seek(0);
    // The resize itself erases and redraws, without waiting for the next draw. It has to count the
    // rows of the old lines at the new width: going up two rows instead of four would leave the
    // upper half of the old bars on the screen.
    view.resize(40);
    QByteArray shown = tty.data();
    EXPECT_TRUE(shown.startsWith("\x1b[4A\r\x1b[J")) << shown.constData();
    // The erase sequence is 8 bytes long: 4 to go up, 1 for the carriage return and 3 to clear to
    // the end of the screen. What follows it are the new bars.
    const QList<QByteArray> redrawn = shown.mid(8).split('\n');
    ASSERT_EQ(redrawn.size(), 3) << shown.constData();
    for (int i = 0; i < 2; ++i) {
        EXPECT_LE(cli::displayWidth(QString::fromUtf8(redrawn[i])), 39) << redrawn[i].constData();
        EXPECT_TRUE(redrawn[i].endsWith(i == 0 ? " 2-1" : " 2-2")) << redrawn[i].constData();
    }
    // The same width again changes nothing; the next message goes up the two rows drawn now.
    tty.buffer().clear();
    tty.seek(0);
    view.resize(40);
    EXPECT_TRUE(tty.data().isEmpty());
    // The bars drawn for the new width are at most 39 columns wide and take one row each, so the
    // remembered count must now be 2 and no longer 4.
    view.message("saved x");
    EXPECT_TRUE(tty.data().startsWith("\x1b[2A\r\x1b[Jsaved x\n")) << tty.data().constData();
}

TEST(CliProgress, TerminalRedrawsTheBarsInPlaceAndAPipeGetsPlainLines) {
    const QList<TaskProgress> two{{"a", 100, 10, 5}, {"b", 100, 20, 5}};
    QBuffer tty;
    tty.open(QIODevice::WriteOnly);
    // The third argument says whether the device is a terminal. It decides if bars are drawn at
    // all, as the second half of the test shows with false.
    cli::ProgressView view(&tty, nullptr, true, 80);
    view.draw(two);
    // Drops the task from the remembered bars. The two rows on the screen still have to be erased,
    // so the message below goes up by two but draws only b again.
    view.forget("a");
    view.message("saved a");
    // One bar was redrawn after the message, so this draw goes up by a single row before it writes
    // the new state of b.
    view.draw({{"b", 100, 30, 5}});
    view.clear();
    const QByteArray shown = tty.data();
    // Both bars, taken away for the message (two lines up, cleared), then only the bar of the
    // task still running, replaced by the next draw, then taken away at the end.
    const QByteArray bar = "[##------------------]  10%  10/100  5.00 B/S  0:18  a\n";
    // The first erase is the one made for the message. The offsets after it are fixed: 8 bytes of
    // sequence, then the 8 bytes of "saved a" with its newline, so the redrawn bar starts at 16.
    const qsizetype up = shown.indexOf("\x1b[2A\r\x1b[J");
    ASSERT_GE(up, 0);
    EXPECT_TRUE(shown.startsWith(bar)) << shown.constData();
    EXPECT_EQ(shown.mid(up + 8, 8), "saved a\n");
    const QByteArray after = shown.mid(up + 16);
    // A bar line ends with two spaces, the name and a newline, so this text would be there if the
    // forgotten task had been drawn again.
    EXPECT_FALSE(after.contains("  a\n"));
    EXPECT_TRUE(after.contains("  20%  20/100")) << after.constData();
    const qsizetype redraw = after.indexOf("\x1b[1A\r\x1b[J");
    ASSERT_GE(redraw, 0);
    EXPECT_TRUE(after.mid(redraw).contains("  30%  30/100"));
    // Clearing is the last output and nothing is drawn after it, so the screen is left without
    // bars and the shell prompt can follow.
    EXPECT_TRUE(shown.endsWith("\x1b[1A\r\x1b[J"));

    QBuffer pipe;
    pipe.open(QIODevice::WriteOnly);
    cli::ProgressView plain(&pipe, nullptr, false, 80);
    plain.draw(two);
    plain.message("saved a");
    plain.draw(two);
    plain.clear();
    // Neither the draws nor the final clear leave a byte in a pipe, only the message does.
    EXPECT_EQ(pipe.data(), "saved a\n");
}

// Where each kind of line goes, by verbosity: results on standard output unless quiet; failures
// and warnings on standard error always; the details of --verbose on standard error. JSON keeps
// every event it tells on standard output, by the same choice.
TEST(CliReporter, EachLineGoesToItsStreamByVerbosity) {
    using cli::Reporter;
    using cli::Verbosity;
    const struct {
        const char* what;
        // Each entry makes one call, which is run against a fresh text reporter and a fresh JSON
        // reporter at each level. The arguments can decide the stream as well as the method:
        // subtitles saved with an empty problem text are a result, with "cut" they are a failure,
        // and finished changes sides once there are failures to sum up.
        std::function<void(Reporter&)> tell;
        const char* quiet;  // o: standard output, e: standard error, -: nothing
        const char* normal;
        const char* verbose;
        // The JSON column does not follow from the text columns: a finish without failures is
        // silent in quiet text, yet its event is written at every level, so a reader of the stream
        // gets the exit code.
        const char* json;  // q, n, v: the verbosities that get the event
    } cases[] = {
        {"listing",
         [](Reporter& r) {
             r.listed({{1, "1", "a", "1080P", 1}});
         },
         "-", "o", "o", "nv"},
        {"asked listing",
         [](Reporter& r) {
             r.listed({{1, "1", "a", "1080P", 1}}, true);
         },
         "o", "o", "o", "qnv"},
        {"started", [](Reporter& r) { r.taskStarted("a"); }, "-", "o", "o", "nv"},
        {"saved", [](Reporter& r) { r.taskDone("a", "/x/a.flv"); }, "-", "o", "o", "nv"},
        {"skipped", [](Reporter& r) { r.skipped("a", "/x/a.flv", "already-there"); }, "-", "o", "o",
         "nv"},
        {"renamed", [](Reporter& r) { r.otherFile("a", "/x/a.flv", "/x/a（1）.flv"); }, "-", "o",
         "o", "nv"},
        {"joined", [](Reporter& r) { r.merged("/x/a.flv"); }, "-", "o", "o", "nv"},
        {"comments", [](Reporter& r) { r.commentSaved("/x/a.xml"); }, "-", "o", "o", "nv"},
        {"subtitles", [](Reporter& r) { r.subtitlesSaved("/x/a.ass", ""); }, "-", "o", "o", "nv"},
        {"failed", [](Reporter& r) { r.taskFailed("a", "HTTP 404"); }, "e", "e", "e", "qnv"},
        {"not joined", [](Reporter& r) { r.mergeFailed("/x/a.flv", "exit 3"); }, "e", "e", "e",
         "qnv"},
        {"not remuxed", [](Reporter& r) { r.remuxFailed("/x/a.flv", "no codec"); }, "e", "e", "e",
         "qnv"},
        {"comments failed", [](Reporter& r) { r.commentFailed("a.xml", "HTTP 404"); }, "e", "e",
         "e", "qnv"},
        {"incomplete subtitles", [](Reporter& r) { r.subtitlesSaved("/x/a.ass", "cut"); }, "e", "e",
         "e", "qnv"},
        {"error", [](Reporter& r) { r.error("the page could not be fetched"); }, "e", "e", "e",
         "qnv"},
        {"stopping", [](Reporter& r) { r.stopping(2); }, "e", "e", "e", "qnv"},
        {"done", [](Reporter& r) { r.finished(0, {}); }, "-", "o", "o", "qnv"},
        {"summary", [](Reporter& r) { r.finished(1, {"a: HTTP 404"}); }, "e", "e", "e", "qnv"},
        {"request", [](Reporter& r) { r.request("a", "http://h/a.flv", "/x/a.flv.zoq"); }, "-", "-",
         "e", "v"},
        {"note", [](Reporter& r) { r.note("5 tries"); }, "-", "-", "e", "v"},
    };
    // The order must match both the array of expected letters and the string "qnv" below, as all
    // three are indexed by the same level.
    const Verbosity levels[] = {Verbosity::Quiet, Verbosity::Normal, Verbosity::Verbose};
    for (const auto& c : cases) {
        const char* text[] = {c.quiet, c.normal, c.verbose};
        for (int level = 0; level < 3; ++level) {
            SCOPED_TRACE(std::string(c.what) + " at level " + std::to_string(level));
            QBuffer out;
            QBuffer err;
            out.open(QIODevice::WriteOnly);
            err.open(QIODevice::WriteOnly);
            auto reporter = cli::makeTextReporter({&out, &err, false, 80, levels[level]});
            c.tell(*reporter);
            // Both streams are compared with the one expected letter, so a line told twice fails
            // as well as a missing one: for 'o' standard error must be empty, and for '-' both
            // must be.
            EXPECT_EQ(!out.data().isEmpty(), *text[level] == 'o') << out.data().constData();
            EXPECT_EQ(!err.data().isEmpty(), *text[level] == 'e') << err.data().constData();

            QBuffer json;
            json.open(QIODevice::WriteOnly);
            auto events = cli::makeJsonReporter(&json, levels[level]);
            c.tell(*events);
            // Looks up the letter of the level in the set of the case; strchr gives null when it
            // is not there, which means no event is expected.
            EXPECT_EQ(!json.data().isEmpty(), std::strchr(c.json, "qnv"[level]) != nullptr)
                << json.data().constData();
        }
    }
}

// Bars on a terminal are taken away for a line on standard error and drawn again after it: both
// streams are the same screen.
TEST(CliReporter, ALineOnStandardErrorDoesNotBreakTheBars) {
    QBuffer out;
    QBuffer err;
    out.open(QIODevice::WriteOnly);
    err.open(QIODevice::WriteOnly);
    auto reporter = cli::makeTextReporter({&out, &err, true, 80, cli::Verbosity::Normal});
    reporter->progress({{"a", 100, 10, 5}, {"b", 100, 20, 5}});
    // A failed task also loses its bar. The erase and the redraw go to standard output while the
    // message goes to standard error, so the erase must come before the message and the redraw
    // after it.
    reporter->taskFailed("a", "HTTP 404");
    EXPECT_EQ(err.data(), "failed   a: HTTP 404\n");
    const QByteArray shown = out.data();
    const qsizetype up = shown.indexOf("\x1b[2A\r\x1b[J");
    ASSERT_GE(up, 0) << shown.constData();
    // Only b's bar is drawn again.
    EXPECT_TRUE(shown.mid(up + 8).contains("  b\n")) << shown.constData();
    EXPECT_FALSE(shown.mid(up + 8).contains("  a\n")) << shown.constData();

    // Quiet: no bars at all.
    QBuffer quietOut;
    quietOut.open(QIODevice::WriteOnly);
    // Standard error is shared with the first reporter and already holds its line, so only the new
    // output buffer can be checked for silence.
    auto quiet = cli::makeTextReporter({&quietOut, &err, true, 80, cli::Verbosity::Quiet});
    quiet->progress({{"a", 100, 10, 5}});
    quiet->taskStarted("a");
    EXPECT_TRUE(quietOut.data().isEmpty());
}

TEST(CliReporter, TextWithoutTerminalHasNoControlBytes) {
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    // With a single device given, results and failures both go to it.
    auto text = cli::makeTextReporter(&out, false);
    // The second part has no quality and no segments, a listing the reporter must cope with. The
    // first one checks the singular "1 segment".
    text->listed({{1, "1", "Opening", "1080P", 1}, {2, "×", "Broken", "", 0}});
    text->progress({{"1 Opening", 100, 50, 10}});
    text->taskFailed("2 Broken", "no play address");
    text->finished(1, {"2 Broken: no play address"});
    const QByteArray shown = out.data();
    EXPECT_EQ(shown.indexOf('\x1b'), -1);
    EXPECT_EQ(shown.indexOf('\r'), -1);
    EXPECT_TRUE(shown.contains("Opening  1080P  1 segment\n")) << shown.constData();
    EXPECT_TRUE(shown.contains("2 Broken: no play address\n"));
}

TEST(CliReporter, JsonIsOneObjectPerLineWithItsEvent) {
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    auto json = cli::makeJsonReporter(&out);
    // The name holds a quote and a newline. Written raw, the newline would split the object over
    // two lines and the count below would be off.
    json->listed({{1, "1", QString::fromUtf8("名\"字\n"), "1080P", 3}});
    json->taskStarted("1 a 3-1");
    // The size is beyond 32 bits, so a reporter that narrowed it on the way would be found out. It
    // is read back as a double because toInt cannot hold it.
    json->progress({{"1 a 3-1", 5000000000LL, 10, 2.5}});
    json->taskDone("1 a 3-1", "/x/1 a 3-1.flv");
    json->taskFailed("1 a 3-2", "HTTP 404");
    json->mergeStarted("/x/1 a.flv");
    json->merged("/x/1 a.flv");
    json->mergeFailed("/x/1 a.flv", "exit code 3");
    json->commentSaved("/x/1 a.xml");
    json->commentFailed("1 a", "limit");
    json->subtitlesSaved("/x/1 a.ass", "");
    json->subtitlesFailed("/x/1 a.ass", "disk full");
    json->error("page");
    json->stopping(2);
    json->finished(130, {"1 a 3-2: HTTP 404"});
    const QList<QByteArray> lines = out.data().split('\n');
    // Fifteen events, each closed by a newline, and the empty piece after the last one.
    ASSERT_EQ(lines.size(), 16);
    EXPECT_TRUE(lines.last().isEmpty());
    QStringList events;
    // The bound leaves out that empty last piece, which is not valid JSON.
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(lines[i], &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << lines[i].constData();
        events << doc.object().value("event").toString();
    }
    // One joined string checks the names, their number and their order together. The call order
    // above therefore also fixes the indexes used below, such as 14 for the finish.
    EXPECT_EQ(events.join(' '),
              "part started progress saved failed joining joined join-failed comments "
              "comments-failed subtitles subtitles-failed error stopping finished");
    const QJsonObject part = QJsonDocument::fromJson(lines[0]).object();
    EXPECT_EQ(part.value("name").toString(), QString::fromUtf8("名\"字\n"));
    EXPECT_EQ(part.value("segments").toInt(), 3);
    EXPECT_EQ(QJsonDocument::fromJson(lines[2]).object().value("size").toDouble(), 5e9);
    EXPECT_EQ(QJsonDocument::fromJson(lines[14]).object().value("exit").toInt(), 130);
}

// The site's texts reach the terminal with their control characters made visible: a title must not
// retitle the terminal (ESC ] 0 ; … BEL), move the cursor, end a line or turn the text around.
TEST(CliReporter, ControlCharactersOfSiteTextsAreEscaped) {
    // The zero character is added on its own because fromUtf8 stops at the first zero byte. U+009B
    // and U+0085 are control characters above ASCII, U+202E and U+2066 change the direction of
    // text. The name ends in a real backslash and "e".
    const QString name = QString::fromUtf8("a\x1b]0;owned\x07|") + QChar(0) +
                         QString::fromUtf8("|\n|\r|\t|\x7f|") + QChar(0x9B) + QChar(0x85) + u'|' +
                         QChar(0x202E) + QChar(0x2066) + QString::fromUtf8("|第\\e");
    const QByteArray shown =
        "a\\e]0;owned\\x07|\\x00|\\x0a|\\x0d|\\x09|\\x7f|\\u009b\\u0085|\\u202e\\u2066|第\\e";
    EXPECT_EQ(cli::escapeControls(name).toUtf8(), shown);

    for (const bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "terminal" : "pipe");
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        // At 200 columns the escaped name, 71 columns long, fits behind the bar uncut, which the
        // check for the whole name after "0:05" relies on.
        auto text = cli::makeTextReporter(&out, terminal, 200);
        text->listed({{1, "1", name, "1080P", 1}});
        text->taskStarted(name);
        text->progress({{name, 100, 50, 10}});
        text->taskFailed(name, name);
        text->commentFailed(name, "HTTP 404");
        text->finished(1, {name + ": HTTP 404"});
        const QByteArray bytes = out.data();
        // Only the view's own sequences: the bars' "ESC [ n A", "\r" and "ESC [ J" on a terminal.
        QByteArray rest = bytes;
        // Just this exact sequence is removed, with one row because there is one bar. Another ESC
        // or carriage return from the name would stay and fail the loop.
        rest.replace("\x1b[1A\r\x1b[J", "");
        for (char c : rest) {
            // Where char is signed, the bytes of the Chinese character would be negative and fail
            // the comparison with 0x20.
            const auto u = static_cast<unsigned char>(c);
            EXPECT_TRUE((u >= 0x20 && u != 0x7F) || u == '\n')
                << int(u) << " in " << bytes.constData();
        }
        // The byte loop cannot see these: in UTF-8 they are made of bytes from 0x80 up, which it
        // lets pass. They have to be looked for after decoding.
        EXPECT_FALSE(QString::fromUtf8(bytes).contains(QChar(0x9B)));
        EXPECT_FALSE(QString::fromUtf8(bytes).contains(QChar(0x202E)));
        EXPECT_TRUE(bytes.contains("failed   " + shown + ": " + shown + "\n")) << bytes.constData();
        EXPECT_TRUE(bytes.contains("comments of " + shown + " failed: HTTP 404\n"));
        EXPECT_EQ(bytes.contains("[#########"), terminal);
        if (terminal) {
            EXPECT_TRUE(bytes.contains("0:05  " + shown + "\n")) << bytes.constData();
        }
    }
}

// JSON keeps the texts as they are, escaped by JSON itself: still one valid object per line.
TEST(CliReporter, JsonCarriesControlCharactersEscaped) {
    QString name = QString::fromUtf8("a\x1b]0;owned\x07\n\r\t\x7f") + QChar(0) + QChar(0x9B) +
                   QChar(0x202E) + u'"' + u'\\';
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    auto json = cli::makeJsonReporter(&out);
    json->listed({{1, "1", name, "1080P", 1}});
    json->commentFailed(name, "deflate stream cut short");
    const QList<QByteArray> lines = out.data().split('\n');
    ASSERT_EQ(lines.size(), 3);
    for (int i = 0; i < 2; ++i) {
        // A raw newline or ESC would be below 0x20. The DEL character, 0x7f, is allowed unescaped
        // in JSON and passes.
        for (char c : lines[i]) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << i;
        QJsonParseError error;
        const QJsonObject event = QJsonDocument::fromJson(lines[i], &error).object();
        ASSERT_EQ(error.error, QJsonParseError::NoError) << lines[i].constData();
        // Unlike the text output, nothing is lost: parsing gives back the exact name, with its
        // zero, quote and backslash.
        EXPECT_EQ(event.value("name").toString(), name);
    }
}

// Every failure is told with its cause, in English.
TEST(CliReasons, EachFailureNamesItsCause) {
    using Kind = core::Failure::Kind;
    using State = core::CommentState;
    const struct {
        State state;
        // The number in the middle depends on the kind: an HTTP status, an errno value, a limit in
        // bytes (256 << 20 is 268435456, told as 256 MiB) or milliseconds. The text is the detail
        // from the library below, if there is one.
        core::Failure failure;
        const char* text;
    } cases[] = {
        {State::Failed, {Kind::HttpStatus, 404, ""}, "HTTP 404"},
        {State::Failed,
         {Kind::Network, 0, "Failed to connect to h port 1: Connection refused"},
         "Failed to connect to h port 1: Connection refused"},
        {State::Failed, {}, "unknown error"},
        {State::Limited, {Kind::HttpStatus, 412, ""}, "refused by the site's limit (HTTP 412)"},
        {State::Errors, {}, "the download ended with errors"},
        {State::Errors, {Kind::HttpStatus, 503, ""}, "HTTP 503"},
        {State::Stopped, {}, "stopped"},
        {State::NotSaved, {Kind::CutShort, 0, ""}, "deflate stream cut short"},
        {State::NotSaved, {Kind::TooLarge, 256 << 20, ""}, "comment document larger than 256 MiB"},
        {State::NotSaved, {Kind::Empty, 0, ""}, "empty comment document"},
        {State::NotSaved,
         {Kind::NotDeflate, 0, "invalid block type"},
         "the answer is not raw deflate data (zlib: invalid block type)"},
        {State::NotSaved,
         {Kind::WriteFailed, ENOSPC, ""},
         "could not write the file: disk full (ENOSPC)"},
        {State::NotSaved,
         {Kind::WriteFailed, ENOENT, ""},
         "could not write the file: no such folder (ENOENT)"},
        {State::NotSaved,
         {Kind::WriteFailed, EBADF, ""},
         "could not write the file: error (EBADF)"},
        {State::NotSaved, {Kind::NameTaken, 0, ""}, "no free name for the file"},
    };
    for (const auto& c : cases) {
        core::CommentJob job;
        job.state = c.state;
        job.failure = c.failure;
        // The state picks the frame and the failure fills it in. A default failure falls back to a
        // general sentence for the state, such as "the download ended with errors", while a known
        // one replaces it, such as "HTTP 503". An errno without wording of its own, here EBADF, is
        // still told by its symbolic name.
        EXPECT_EQ(cli::commentFailureText(job), QString::fromUtf8(c.text)) << c.text;
    }

    using Cause = core::Resolver::StopCause;
    // Only a page that was not fetched brings a failure of its own; the other causes are complete
    // sentences. The same kind can read differently than for comments: too large is an "answer"
    // here and a "comment document" above. A detail text is put in parentheses, and without one
    // the parentheses are left out.
    const struct {
        Cause cause;
        core::Failure failure;
        const char* text;
    } stops[] = {
        {Cause::PageNotFetched,
         {Kind::TlsVerification, 0, "SSL certificate problem: self-signed certificate"},
         "the page could not be fetched: TLS certificate verification failed (SSL certificate "
         "problem: self-signed certificate)"},
        {Cause::PageNotFetched,
         {Kind::HttpStatus, 404, ""},
         "the page could not be fetched: HTTP 404"},
        {Cause::PageNotFetched,
         {Kind::ConnectionRefused, 0, ""},
         "the page could not be fetched: connection refused"},
        {Cause::PageNotFetched,
         {Kind::HostNotFound, 0, "Could not resolve host: x"},
         "the page could not be fetched: host not found (Could not resolve host: x)"},
        {Cause::PageNotFetched,
         {Kind::TimedOut, 60000, ""},
         "the page could not be fetched: timed out after 60000 ms"},
        {Cause::PageNotFetched,
         {Kind::TooLarge, 64 << 20, ""},
         "the page could not be fetched: answer larger than 64 MiB"},
        {Cause::PageNotFetched,
         {Kind::Empty, 0, ""},
         "the page could not be fetched: empty answer"},
        {Cause::EmptyAddress, {}, "the address is empty"},
        {Cause::NotSiteAddress, {}, "not an address of the site (it must hold \".kestrova.\")"},
        {Cause::NoVideoInfo, {}, "the page holds no list of parts"},
        {Cause::NoParts, {}, "no part could be read from the page's list"},
    };
    for (const auto& s : stops)
        EXPECT_EQ(cli::stopText({s.cause, s.failure}), QString::fromUtf8(s.text)) << s.text;
}

// A file that cannot be had, a join or a remux that failed says what is wrong, never "error".
TEST(CliReasons, FileJoinAndRemuxFailuresSayWhatIsWrong) {
    const struct {
        core::TaskFailure failure;
        // The errno decides more than the wording: with the same failure, EEXIST means that no
        // free name was found and has its own cause word, while the others share "no-file".
        int code;
        const char* text;
        const char* cause;
    } tasks[] = {
        {core::TaskFailure::NoFile, EEXIST, "no free name for the file", "name-taken"},
        {core::TaskFailure::NoFile, EACCES,
         "no file can be created in the folder: permission denied (EACCES)", "no-file"},
        {core::TaskFailure::NoFile, EROFS,
         "no file can be created in the folder: read-only file system (EROFS)", "no-file"},
    };
    for (const auto& t : tasks) {
        core::Task task;
        task.state = core::TaskState::Failed;
        task.failure = t.failure;
        task.failureCode = t.code;
        EXPECT_EQ(cli::taskFailureText(task).toStdString(), t.text);
        EXPECT_EQ(cli::taskCause(task).toStdString(), t.cause) << t.text;
    }

    // The exit code is told only when the joiner itself ended badly. Both sentences also say that
    // the segments are still there.
    const struct {
        merge::JoinFailure failure;
        const char* text;
        const char* cause;
    } joins[] = {
        {{merge::JoinFailure::DiskFull, 0}, "disk full while joining; segments kept", "disk-full"},
        {{merge::JoinFailure::JoinerExit, 3},
         "the joiner failed (exit code 3); segments kept",
         "joiner-exit"},
    };
    for (const auto& j : joins) {
        EXPECT_EQ(cli::joinFailureText(j.failure).toStdString(), j.text);
        EXPECT_EQ(cli::joinCause(j.failure).toStdString(), j.cause) << j.text;
    }

    using Remux = remux::RemuxFailure;
    // The codes are negative errno values here, not positive as for the tasks above. A full disk
    // must be recognised from -ENOSPC, and it then takes the cause "disk-full" in place of one for
    // a general write failure.
    const struct {
        Remux failure;
        const char* text;
        const char* cause;
    } remuxes[] = {
        {{Remux::BadCodecHeader, -EINVAL},
         "a stream's codec header is damaged (its decoder configuration is not valid); FLV kept",
         "bad-codec-header"},
        {{Remux::WriteFailed, -ENOSPC},
         "could not write the file: disk full; FLV kept",
         "disk-full"},
    };
    for (const auto& r : remuxes) {
        EXPECT_EQ(cli::remuxFailureText(r.failure).toStdString(), r.text);
        EXPECT_EQ(cli::remuxCause(r.failure).toStdString(), r.cause) << r.text;
    }
}
