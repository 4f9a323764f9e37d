#include <QBuffer>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cerrno>

#include "cli/Progress.h"
#include "cli/Reasons.h"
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

// The site's texts reach the terminal with their control characters made visible: a title must not
// retitle the terminal (ESC ] 0 ; … BEL), move the cursor, end a line or turn the text around.
TEST(CliReporter, ControlCharactersOfSiteTextsAreEscaped) {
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
        rest.replace("\x1b[1A\r\x1b[J", "");
        for (char c : rest) {
            const auto u = static_cast<unsigned char>(c);
            EXPECT_TRUE((u >= 0x20 && u != 0x7F) || u == '\n')
                << int(u) << " in " << bytes.constData();
        }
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
        for (char c : lines[i]) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << i;
        QJsonParseError error;
        const QJsonObject event = QJsonDocument::fromJson(lines[i], &error).object();
        ASSERT_EQ(error.error, QJsonParseError::NoError) << lines[i].constData();
        EXPECT_EQ(event.value("name").toString(), name);
    }
}

// Every failure is told with its cause, in English.
TEST(CliReasons, EachFailureNamesItsCause) {
    using Kind = core::Failure::Kind;
    using State = core::CommentState;
    const struct {
        State state;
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
        EXPECT_EQ(cli::commentFailureText(job), QString::fromUtf8(c.text)) << c.text;
    }

    using Cause = core::Resolver::StopCause;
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
