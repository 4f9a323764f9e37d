#include <QBuffer>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "cli/Progress.h"
#include "cli/Reporter.h"

using cli::TaskProgress;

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
    EXPECT_EQ(cli::remainingTime(65 * 1000, 0, 1000), "1:05");
    EXPECT_EQ(cli::remainingTime(3725 * 1000, 0, 1000), "1:02:05");
}

TEST(CliProgress, LineShowsShareSizesSpeedAndTimeWithinTheWidth) {
    const TaskProgress half{"3 Title 2-1", 50 * 1048576LL, 25 * 1048576LL, 1048576};
    const QString line = cli::progressLine(half, 100);
    EXPECT_EQ(line, "[##########----------]  50%  25.0MB/50.0MB  1.00 MB/S  0:25  3 Title 2-1");

    // Wide characters take two columns: the name is cut, never the figures.
    const TaskProgress wide{QString::fromUtf8("第三集 很长的标题很长的标题很长的标题很长的标题"),
                            1000, 1000, 0};
    for (int width : {40, 60, 61, 62, 80}) {
        const QString cut = cli::progressLine(wide, width);
        EXPECT_LE(cli::displayWidth(cut), width) << width;
        EXPECT_TRUE(cut.startsWith("[####################] 100%  1000/1000")) << width;
    }
    EXPECT_EQ(cli::displayWidth(QString::fromUtf8("a第😀")), 5);

    const TaskProgress unknown{"x", 0, 2048, 0};
    EXPECT_TRUE(cli::progressLine(unknown, 80).startsWith("[????????????????????]   ?%  2.00KB  "));
}

TEST(CliProgress, TerminalRedrawsTheBarsInPlaceAndAPipeGetsPlainLines) {
    const QList<TaskProgress> two{{"a", 100, 10, 5}, {"b", 100, 20, 5}};
    QBuffer tty;
    tty.open(QIODevice::WriteOnly);
    cli::ProgressView view(&tty, true, 80);
    view.draw(two);
    view.forget("a");
    view.message("saved a");
    view.draw({{"b", 100, 30, 5}});
    view.clear();
    const QByteArray shown = tty.data();
    // Both bars, taken away for the message (two lines up, cleared), then only the bar of the
    // task still running, replaced by the next draw, then taken away at the end.
    const QByteArray bar = "[##------------------]  10%  10/100  5.00 B/S  0:18  a\n";
    const qsizetype up = shown.indexOf("\x1b[2A\r\x1b[J");
    ASSERT_GE(up, 0);
    EXPECT_TRUE(shown.startsWith(bar)) << shown.constData();
    EXPECT_EQ(shown.mid(up + 8, 8), "saved a\n");
    const QByteArray after = shown.mid(up + 16);
    EXPECT_FALSE(after.contains("  a\n"));
    EXPECT_TRUE(after.contains("  20%  20/100")) << after.constData();
    const qsizetype redraw = after.indexOf("\x1b[1A\r\x1b[J");
    ASSERT_GE(redraw, 0);
    EXPECT_TRUE(after.mid(redraw).contains("  30%  30/100"));
    EXPECT_TRUE(shown.endsWith("\x1b[1A\r\x1b[J"));

    QBuffer pipe;
    pipe.open(QIODevice::WriteOnly);
    cli::ProgressView plain(&pipe, false, 80);
    plain.draw(two);
    plain.message("saved a");
    plain.draw(two);
    plain.clear();
    EXPECT_EQ(pipe.data(), "saved a\n");
}

TEST(CliReporter, TextWithoutTerminalHasNoControlBytes) {
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    auto text = cli::makeTextReporter(&out, false);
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
    json->listed({{1, "1", QString::fromUtf8("名\"字\n"), "1080P", 3}});
    json->taskStarted("1 a 3-1");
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
    ASSERT_EQ(lines.size(), 16);
    EXPECT_TRUE(lines.last().isEmpty());
    QStringList events;
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(lines[i], &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << lines[i].constData();
        events << doc.object().value("event").toString();
    }
    EXPECT_EQ(events.join(' '),
              "part started progress saved failed joining joined join-failed comments "
              "comments-failed subtitles subtitles-failed error stopping finished");
    const QJsonObject part = QJsonDocument::fromJson(lines[0]).object();
    EXPECT_EQ(part.value("name").toString(), QString::fromUtf8("名\"字\n"));
    EXPECT_EQ(part.value("segments").toInt(), 3);
    EXPECT_EQ(QJsonDocument::fromJson(lines[2]).object().value("size").toDouble(), 5e9);
    EXPECT_EQ(QJsonDocument::fromJson(lines[14]).object().value("exit").toInt(), 130);
}
