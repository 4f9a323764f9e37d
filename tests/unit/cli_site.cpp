// kestrova-cli as a user runs it: a child process against the stand-in site, which the site
// settings file points it at.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <unistd.h>

#include <csignal>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "Catalogue.h"
#include "CliOnSite.h"
#include "Comments.h"
#include "Flv.h"
#include "SelfSigned.h"
#include "StandInSite.h"
#include "engine/ControlRecord.h"

namespace {

using namespace clitest;

// The three-part video (1, 3 and 2 segments) with its joins, comments and their subtitles, in
// every way the site may write its pages and answers: the same files as the window makes,
// nothing else left. Each way has a site and folders of its own, and all run at once.
TEST(CliOnSites, DownloadsJoinsAndSavesCommentsOfEveryPart) {
    struct Run {
        explicit Run(site::AnswerShape shape) : site({.shape = shape}) {}
        site::StandInSite site;
        QTemporaryDir config;
        QTemporaryDir save;
        QProcess process;
    };
    std::vector<std::unique_ptr<Run>> runs;
    for (site::AnswerShape shape : site::kAnswerShapes) {
        auto& r = *runs.emplace_back(std::make_unique<Run>(shape));
        ASSERT_TRUE(r.site.start());
        ASSERT_TRUE(r.config.isValid() && r.save.isValid());
        ASSERT_TRUE(pointAt(r.config, r.site));
        prepare(r.process, {"--comments", "--ass", pageAddress(r.site, site::kAidThreeParts)},
                r.config, r.save);
        r.process.start();
    }
    for (auto& run : runs) {
        SCOPED_TRACE(site::shapeName(run->site.shape()));
        const Result r = finished(run->process);
        const QTemporaryDir& save = run->save;
        EXPECT_EQ(r.exitCode, 0) << r.out.constData() << r.err.constData();
        EXPECT_EQ(filesIn(save),
                  (QStringList{"1 上篇.ass", "1 上篇.flv", "1 上篇.xml", "2 中篇.ass", "2 中篇.flv",
                               "2 中篇.xml", "3 下篇.ass", "3 下篇.flv", "3 下篇.xml"}));
        EXPECT_TRUE(readAll(save.filePath("3 下篇.ass")).startsWith("[Script Info]"));
        EXPECT_EQ(readAll(save.filePath("1 上篇.flv")),
                  QByteArray::fromStdString(site::flvSegment(1, 1)));
        const int whole = mediaTags(QByteArray::fromStdString(site::flvSegment(1, 1)));
        EXPECT_EQ(mediaTags(readAll(save.filePath("2 中篇.flv"))), whole);
        EXPECT_EQ(mediaTags(readAll(save.filePath("3 下篇.flv"))), whole);
        EXPECT_TRUE(readAll(save.filePath("2 中篇.xml")).startsWith("<?xml"));
        // Not a terminal: plain lines, no bars.
        EXPECT_EQ(r.out.indexOf('\x1b'), -1);
        EXPECT_TRUE(r.out.contains("2 中篇.flv")) << r.out.constData();
    }
}

// --parts picks by place; --no-merge keeps the segments; --json gives one object per line.
TEST_F(CliOnSite, ChosenPartAsSegmentsWithJsonEvents) {
    const Result r = run({"--parts", "2", "--no-merge", "--json", "--numbering", "none",
                          address(site::kAidThreeParts)});
    EXPECT_EQ(r.exitCode, 0) << r.out.constData() << r.err.constData();
    EXPECT_EQ(savedFiles(), (QStringList{"中篇 3-1.flv", "中篇 3-2.flv", "中篇 3-3.flv"}));
    EXPECT_EQ(readAll(save.filePath("中篇 3-2.flv")),
              QByteArray::fromStdString(site::flvSegment(2, 3)));

    QStringList events;
    const QList<QByteArray> lines = r.out.trimmed().split('\n');
    for (const QByteArray& line : lines) {
        QJsonParseError error;
        const QJsonObject event = QJsonDocument::fromJson(line, &error).object();
        ASSERT_EQ(error.error, QJsonParseError::NoError) << line.constData();
        events << event.value("event").toString();
    }
    EXPECT_EQ(events.count("part"), 3);
    EXPECT_EQ(events.count("saved"), 3);
    EXPECT_EQ(events.count("joining"), 0);
    EXPECT_EQ(events.last(), "finished");
    const QJsonObject part2 = QJsonDocument::fromJson(lines[1]).object();
    EXPECT_EQ(part2.value("name").toString(), "中篇");
    EXPECT_EQ(part2.value("segments").toInt(), 3);
    EXPECT_EQ(part2.value("quality").toString(), "1080P");
}

// The three-part video kept as MP4 and as MKV: each complete part (a one-segment part once saved,
// the others once joined) is remuxed and its FLV replaced; into MKV its comments' subtitles go
// as a track. --json tells each remux.
TEST_F(CliOnSite, PartsKeptAsMp4AndMkv) {
    if (QProcess::execute("sh", {"-c", "command -v ffprobe >/dev/null"}) != 0)
        GTEST_SKIP() << "ffprobe is needed to look into the files";
    const auto streams = [](const QString& file) {
        QProcess probe;
        probe.start("ffprobe",
                    {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", file});
        probe.waitForFinished(60000);
        return QString::fromUtf8(probe.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    };
    Result r = run({"--format", "mp4", "--json", address(site::kAidThreeParts)});
    EXPECT_EQ(r.exitCode, 0) << r.out.constData() << r.err.constData();
    EXPECT_EQ(savedFiles(), (QStringList{"1 上篇.mp4", "2 中篇.mp4", "3 下篇.mp4"}));
    EXPECT_EQ(r.out.count("\"event\":\"remuxing\""), 3) << r.out.constData();
    EXPECT_EQ(r.out.count("\"event\":\"remuxed\""), 3) << r.out.constData();
    EXPECT_EQ(streams(save.filePath("2 中篇.mp4")).size(), 2);

    for (const QString& name : savedFiles()) QFile::remove(save.filePath(name));
    r = run({"--format", "mkv", "--comments", "--ass", address(site::kAidThreeParts)});
    EXPECT_EQ(r.exitCode, 0) << r.out.constData() << r.err.constData();
    EXPECT_EQ(savedFiles(),
              (QStringList{"1 上篇.ass", "1 上篇.mkv", "1 上篇.xml", "2 中篇.ass", "2 中篇.mkv",
                           "2 中篇.xml", "3 下篇.ass", "3 下篇.mkv", "3 下篇.xml"}));
    for (const char* part : {"1 上篇.mkv", "2 中篇.mkv", "3 下篇.mkv"})
        EXPECT_EQ(streams(save.filePath(part)).size(), 3) << part;
    EXPECT_EQ(streams(save.filePath("3 下篇.mkv")).last(), "ass");
    EXPECT_TRUE(r.out.contains("remuxed  " + save.filePath("1 上篇.mkv").toUtf8()))
        << r.out.constData();
}

TEST_F(CliOnSite, ListsWithoutDownloading) {
    const Result r = run({"--list", "--quality", "480p", address(site::kAidThreeParts)});
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    EXPECT_TRUE(savedFiles().isEmpty());
    const QString out = QString::fromUtf8(r.out);
    EXPECT_TRUE(out.contains("2  [2] 中篇  480P  3 segments")) << r.out.constData();
    EXPECT_TRUE(out.contains("1  [1] 上篇  480P  1 segment\n")) << r.out.constData();
}

// A part that cannot be had makes the exit code 1 and is named with its reason; the others are
// still fetched.
TEST_F(CliOnSite, FailingPartsGiveTheirReasonsAndExitOne) {
    Result r = run({address(site::kAidMissingPlay)});
    EXPECT_EQ(r.exitCode, 1) << r.out.constData();
    EXPECT_TRUE(r.err.contains("no play address")) << r.err.constData();
    EXPECT_EQ(savedFiles().size(), 1) << savedFiles().join(',').toStdString();

    const auto* three = site::findCatalogueEntry(site::kAidThreeParts);
    ASSERT_TRUE(three);
    const std::string missing = site::StandInSite::segmentPath(three->parts[2].cid, 80, 2);
    site.failNext(missing, 1000, 404);
    // Every try is made; the pause between them is not the point here.
    r = run({"--parts", "3", "--retry-pause", "0", address(site::kAidThreeParts)});
    EXPECT_EQ(r.exitCode, 1) << r.out.constData();
    EXPECT_TRUE(r.err.contains("3 下篇 2-2")) << r.err.constData();
    EXPECT_TRUE(r.err.contains("404")) << r.err.constData();
    EXPECT_EQ(site.requestCount(missing), 5);
    EXPECT_TRUE(QFile::exists(save.filePath("3 下篇 2-1.flv")));
    EXPECT_FALSE(QFile::exists(save.filePath("3 下篇.flv")));

    // --retries: the tries after the first, each a request the site counts.
    for (const int retries : {0, 2}) {
        SCOPED_TRACE(retries);
        QTemporaryDir folder;
        const int before = site.requestCount(missing);
        QProcess process;
        ::prepare(process,
                  {"--parts", "3", "--retry-pause", "0", "--retries", QString::number(retries),
                   address(site::kAidThreeParts)},
                  config, folder);
        process.start();
        EXPECT_EQ(finished(process).exitCode, 1);
        EXPECT_EQ(site.requestCount(missing) - before, retries + 1);
    }

    r = run({address(site::kAidUnknown)});
    EXPECT_EQ(r.exitCode, 1);
    r = run({"--parts", "4", address(site::kAidThreeParts)});
    EXPECT_EQ(r.exitCode, 2) << r.out.constData();
    r = run({"--tasks", "0", address(site::kAidThreeParts)});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.contains("--tasks"));
}

// Ctrl-C pauses like "全部暂停": the unfinished files stay for a resume, and the exit code is the
// signal's.
TEST_F(CliOnSite, InterruptKeepsUnfinishedFilesAndExitsWithTheSignal) {
    site::StandInSite slow({.bytesPerSecond = 4096});
    ASSERT_TRUE(slow.start());
    QFile ini(config.filePath("kestrova/site.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write(QStringLiteral("[site]\nWebHost=%1\nApiHost=%2\nInterfaceHost=%3\n")
                  .arg(QString::fromStdString(slow.webHost()),
                       QString::fromStdString(slow.apiHost()),
                       QString::fromStdString(slow.interfaceHost()))
                  .toUtf8());
    ini.close();

    QProcess process;
    prepare(process, {"--comments", QString::fromStdString(slow.webHost()) +
                                        QStringLiteral("/video/av%1").arg(site::kAidThreeParts)});
    process.start();
    ASSERT_TRUE(process.waitForStarted());
    // Waits for the transfers to be under way: their temporary files exist.
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired() &&
           QDir(save.path()).entryList({"*.zoq"}, QDir::Files).size() < 3) {
        QThread::msleep(20);
    }
    ASSERT_GE(QDir(save.path()).entryList({"*.zoq"}, QDir::Files).size(), 3);
    ::kill(pid_t(process.processId()), SIGINT);
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 130) << process.readAllStandardOutput().constData();
    const QStringList left = QDir(save.path()).entryList({"*.zoq"}, QDir::Files);
    EXPECT_GE(left.size(), 3);
    EXPECT_FALSE(QFile::exists(save.filePath("2 中篇.flv")));
}

// A rerun into the folder of an interrupted run finishes it: the segments an earlier run saved
// whole are joined as they are, the missing one is fetched, and nothing is left beside the part.
TEST_F(CliOnSite, ARerunCompletesAnInterruptedPart) {
    const auto* three = site::findCatalogueEntry(site::kAidThreeParts);
    ASSERT_TRUE(three);
    Result r = run({"--parts", "2", "--no-merge", address(site::kAidThreeParts)});
    ASSERT_EQ(r.exitCode, 0) << r.err.constData();
    ASSERT_TRUE(QFile::remove(save.filePath("2 中篇 3-2.flv")));
    const std::string first = site::StandInSite::segmentPath(three->parts[1].cid, 80, 1);
    const std::string second = site::StandInSite::segmentPath(three->parts[1].cid, 80, 2);
    const int firstBefore = site.requestCount(first), secondBefore = site.requestCount(second);
    r = run({"--parts", "2", address(site::kAidThreeParts)});
    EXPECT_EQ(r.exitCode, 0) << r.out.constData();
    EXPECT_EQ(savedFiles(), QStringList{"2 中篇.flv"});
    EXPECT_EQ(mediaTags(readAll(save.filePath("2 中篇.flv"))),
              mediaTags(QByteArray::fromStdString(site::flvSegment(1, 1))));
    // Only the missing segment was fetched.
    EXPECT_EQ(site.requestCount(first), firstBefore);
    EXPECT_GT(site.requestCount(second), secondBefore);
}

std::int64_t claimed(const kdl::ControlRecord& record) {
    std::int64_t sum = 0;
    for (const kdl::ControlRange& range : record.ranges) sum += range.done;
    return sum;
}

// Stopped with Ctrl-C, or killed with kill -9, in the middle of a segment, a run leaves the
// segment's ".zoq" with its control record; the next run with the same address and folder
// continues that file under the same name, fetches only the bytes the record did not claim (and
// the overlap before them it compares, the site giving no validators), says so, and leaves the
// complete file alone. When the site's file changed meanwhile, the next run says it starts over.
TEST_F(CliOnSite, AnInterruptedOrKilledDownloadIsContinuedByTheNextRun) {
    const auto* one = site::findCatalogueEntry(site::kAidOnePart);
    ASSERT_TRUE(one);
    const std::string segment = site::StandInSite::segmentPath(one->parts[0].cid, 80, 1);
    const QByteArray whole = QByteArray::fromStdString(site::flvSegment(1, 1));
    const std::int64_t held = whole.size() / 3;
    const std::int64_t overlap = std::min<std::int64_t>(held, 64 << 10);
    struct Case {
        int signal;
        bool json;
        bool changed;  // the site's file, between the runs
    };
    for (const Case c : {Case{SIGINT, false, false}, Case{SIGKILL, true, false},
                         Case{SIGINT, false, true}, Case{SIGKILL, true, true}}) {
        const int signal = c.signal;
        SCOPED_TRACE(std::to_string(signal) + (c.json ? " json" : "") +
                     (c.changed ? " changed" : ""));
        for (const QString& file : savedFiles()) QFile::remove(save.filePath(file));
        site.clearFaults();
        site.resetCounters();
        site.holdAfter(segment, held);
        QProcess process;
        prepare(process, {address(site::kAidOnePart)});
        process.start();
        ASSERT_TRUE(process.waitForStarted());
        // Until the record beside the segment's file claims what the site let through.
        QString temp;
        std::optional<kdl::ControlRecord> record;
        QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired() && !(record && claimed(*record) == held)) {
            const QStringList temps = QDir(save.path()).entryList({"*.zoq"}, QDir::Files);
            if (temps.size() == 1) {
                temp = save.filePath(temps.first());
                record = kdl::readControlRecord(QFile::encodeName(temp).toStdString(), nullptr);
            }
            QThread::msleep(10);
        }
        ASSERT_TRUE(record && claimed(*record) == held) << temp.toStdString();
        ::kill(pid_t(process.processId()), signal);
        ASSERT_TRUE(process.waitForFinished(30000));
        if (signal == SIGINT) {
            EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(process.exitCode(), 130);
        } else {
            EXPECT_EQ(process.exitStatus(), QProcess::CrashExit);
        }
        site.release(segment);
        record = kdl::readControlRecord(QFile::encodeName(temp).toStdString(), nullptr);
        ASSERT_TRUE(record);
        EXPECT_EQ(claimed(*record), held);

        site.resetCounters();
        if (c.changed) site.setVersion(segment, 5, 0);
        QStringList args{address(site::kAidOnePart)};
        if (c.json) args << "--json";
        const Result again = run(args);
        EXPECT_EQ(again.exitCode, 0) << again.out.constData() << again.err.constData();
        const QString saved = temp.chopped(4);
        EXPECT_EQ(savedFiles(), QStringList{QFileInfo(saved).fileName()});
        QByteArray want = whole;
        if (c.changed)
            for (char& b : want) b = char(b ^ 5);
        EXPECT_TRUE(readAll(saved) == want);
        const QString name = QFileInfo(saved).completeBaseName();
        QByteArray told;
        if (c.json && !c.changed)
            told =
                QStringLiteral("{\"done\":%1,\"event\":\"resuming\",\"name\":\"%2\",\"size\":%3}")
                    .arg(held)
                    .arg(name)
                    .arg(whole.size())
                    .toUtf8();
        else if (c.json)
            told = QStringLiteral(
                       "{\"cause\":\"file-changed\",\"event\":\"starting-over\",\"name\":"
                       "\"%1\",\"reason\":\"starting over: the server's file changed\"}")
                       .arg(name)
                       .toUtf8();
        else if (!c.changed)
            told = QStringLiteral("%1: resuming at %2 of %3 bytes\n")
                       .arg(name)
                       .arg(held)
                       .arg(whole.size())
                       .toUtf8();
        else
            told =
                QStringLiteral("%1: starting over: the server's file changed\n").arg(name).toUtf8();
        EXPECT_TRUE(again.out.contains(told)) << again.out.constData() << told.constData();
        if (!c.changed) {
            EXPECT_EQ(site.bytesServed(segment), whole.size() - held + overlap);
        }
        site.clearFaults();
    }
}

// A rerun skips every part it finds complete: by the archive when one is kept, else by its
// files; nothing is fetched again and nothing new is written.
TEST_F(CliOnSite, ARerunSkipsWhatIsThere) {
    const QString archive = config.filePath("archive.txt");
    const QString page = address(site::kAidThreeParts);
    const Result first = run({"--archive", archive, page});
    ASSERT_EQ(first.exitCode, 0) << first.out.constData();
    const QStringList files = savedFiles();
    EXPECT_EQ(files.size(), 3) << files.join(' ').toStdString();
    QFile record(archive);
    ASSERT_TRUE(record.open(QIODevice::ReadOnly));
    EXPECT_EQ(record.readAll().count('\n'), 3);
    record.close();
    const auto fetched = site.requestLog().size();

    const Result byArchive = run({"--archive", archive, page});
    EXPECT_EQ(byArchive.exitCode, 0) << byArchive.out.constData();
    EXPECT_EQ(byArchive.out.count("(in the archive)"), 3) << byArchive.out.constData();
    const Result byFiles = run({"--json", page});
    EXPECT_EQ(byFiles.exitCode, 0) << byFiles.out.constData();
    EXPECT_EQ(byFiles.out.count("\"reason\":\"already-there\""), 3) << byFiles.out.constData();
    EXPECT_EQ(savedFiles(), files);
    // The page and play answers were asked again; no segment was.
    const std::vector<std::string> log = site.requestLog();
    for (std::size_t i = fetched; i < log.size(); ++i)
        EXPECT_EQ(log[i].find(".flv"), std::string::npos) << log[i];
}

// A rerun with --comments skips the comment files that are there, as it skips the videos: a part
// whose ".xml" (and with --ass its ".ass") is there is not fetched again; subtitles missing beside
// a comment file are made from it; --force fetches again under numbered names.
TEST_F(CliOnSite, ARerunSkipsCommentFilesThatAreThere) {
    const QString page = address(site::kAidThreeParts);
    const auto commentRequests = [&] { return site.requestCount(site::StandInSite::kCommentPath); };
    const Result first = run({"--comments", "--ass", page});
    ASSERT_EQ(first.exitCode, 0) << first.err.constData();
    const QStringList files = savedFiles();
    ASSERT_EQ(files.size(), 9) << files.join(' ').toStdString();
    const int fetched = commentRequests();
    EXPECT_EQ(fetched, 3);

    const Result again = run({"--json", "--comments", "--ass", page});
    EXPECT_EQ(again.exitCode, 0) << again.out.constData();
    EXPECT_EQ(again.out.count("\"reason\":\"already-there\""), 6) << again.out.constData();
    EXPECT_TRUE(again.out.contains("\"file\":\"" + save.filePath("2 中篇.xml").toUtf8() +
                                   "\",\"name\":\"2 中篇.xml\""))
        << again.out.constData();
    EXPECT_EQ(commentRequests(), fetched);
    EXPECT_EQ(savedFiles(), files);

    // One part lost its comments, another only its subtitles.
    ASSERT_TRUE(QFile::remove(save.filePath("1 上篇.xml")));
    ASSERT_TRUE(QFile::remove(save.filePath("1 上篇.ass")));
    ASSERT_TRUE(QFile::remove(save.filePath("2 中篇.ass")));
    const Result mended = run({"--comments", "--ass", page});
    EXPECT_EQ(mended.exitCode, 0) << mended.err.constData();
    EXPECT_EQ(commentRequests(), fetched + 1);
    EXPECT_EQ(savedFiles(), files);
    EXPECT_TRUE(mended.out.contains("skipped  " + save.filePath("3 下篇.xml").toUtf8() +
                                    " (already there)\n"))
        << mended.out.constData();
    EXPECT_TRUE(mended.out.contains("subtitles " + save.filePath("2 中篇.ass").toUtf8()))
        << mended.out.constData();

    const Result forced = run({"--force", "--parts", "1", "--comments", page});
    EXPECT_EQ(forced.exitCode, 0) << forced.err.constData();
    EXPECT_EQ(commentRequests(), fetched + 2);
    EXPECT_TRUE(QFile::exists(save.filePath("1 上篇（1）.xml")))
        << savedFiles().join(' ').toStdString();
}

// Results and progress on standard output, failures and warnings on standard error; --json keeps
// every event, failures included, on standard output; -q leaves only the failures, -v adds the
// requests. The video of two parts has one whose play address the site does not give.
TEST_F(CliOnSite, OutputAndErrorsGoToTheirStreams) {
    const struct {
        QStringList options;
        QList<QByteArray> outHas, outLacks, errHas, errLacks;
    } cases[] = {
        {{},
         {"  [1] ", "saved    ", "\n"},
         {"no play address", "failed"},
         {"failed   ", "no play address", "1 failed:\n"},
         {"saved", "[1]", "request"}},
        {{"-q"}, {}, {"saved", "[1]", "failed"}, {"no play address", "1 failed:"}, {"saved"}},
        {{"--quiet"}, {}, {"saved"}, {"no play address"}, {"saved"}},
        {{"-v"},
         {"saved    "},
         {"no play address", "request"},
         {"no play address", "request  page: ", "request  1 ", " -> ",
          "a failed transfer is tried 5 times"},
         {"saved"}},
        {{"--json"},
         {"\"event\":\"failed\"", "\"event\":\"saved\"", "\"event\":\"part\""},
         {"\"event\":\"request\""},
         {},
         {"failed", "no play address"}},
        {{"--json", "-q"},
         {"\"event\":\"failed\"", "\"event\":\"finished\""},
         {"\"event\":\"saved\"", "\"event\":\"part\"", "\"event\":\"started\""},
         {},
         {"failed"}},
        {{"--json", "--verbose"},
         {"\"event\":\"request\"", "\"event\":\"note\""},
         {},
         {},
         {"request"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.join(' ').toStdString());
        QTemporaryDir folder;
        QProcess process;
        ::prepare(process, c.options + QStringList{address(site::kAidMissingPlay)}, config, folder);
        process.start();
        const Result r = finished(process);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(filesIn(folder).size(), 1);
        for (const QByteArray& text : c.outHas)
            EXPECT_TRUE(r.out.contains(text)) << text.constData() << " in\n" << r.out.constData();
        for (const QByteArray& text : c.outLacks)
            EXPECT_FALSE(r.out.contains(text)) << text.constData() << " in\n" << r.out.constData();
        for (const QByteArray& text : c.errHas)
            EXPECT_TRUE(r.err.contains(text)) << text.constData() << " in\n" << r.err.constData();
        for (const QByteArray& text : c.errLacks)
            EXPECT_FALSE(r.err.contains(text)) << text.constData() << " in\n" << r.err.constData();
        const bool quiet = c.options.contains("-q") || c.options.contains("--quiet");
        if (quiet && !c.options.contains("--json")) {
            EXPECT_TRUE(r.out.isEmpty()) << r.out.constData();
        }
        if (c.options.contains("--json")) {
            EXPECT_TRUE(r.err.isEmpty()) << r.err.constData();
            for (const QByteArray& line : r.out.trimmed().split('\n')) {
                QJsonParseError error;
                QJsonDocument::fromJson(line, &error);
                EXPECT_EQ(error.error, QJsonParseError::NoError) << line.constData();
            }
        }
    }
}

// -o makes the save folder with the folders above it; one that cannot be made is named with why.
TEST_F(CliOnSite, TheSaveFolderIsMadeWhenMissing) {
    Result r = run({"-o", "new/deeper", address(site::kAidOnePart)});
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    EXPECT_EQ(QDir(save.filePath("new/deeper")).entryList(QDir::Files).size(), 1);

    QFile plain(save.filePath("plain"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    r = run({"-P", "plain/sub", address(site::kAidOnePart)});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains("the folder " + save.filePath("plain").toUtf8() +
                               " cannot be made: a part of the path is not a folder (ENOTDIR)"))
        << r.err.constData();
    EXPECT_TRUE(r.out.isEmpty());
    // A listing writes nothing, and makes no folder.
    r = run({"--list", "-o", "unmade", address(site::kAidOnePart)});
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    EXPECT_FALSE(QFileInfo::exists(save.filePath("unmade")));
}

// A batch takes every address of the command line and of the batch file, in order; one video
// that fails does not stop the others, and the exit status says that one failed.
TEST_F(CliOnSite, ABatchGoesOnAfterAFailure) {
    const QString list = config.filePath("list.txt");
    QFile file(list);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("# the second video\n\n" + address(site::kAidUnknown).toUtf8() + "\n" +
               address(site::kAidThreeParts).toUtf8() + "\n");
    file.close();
    const Result r = run({"--parts", "1", address(site::kAidOnePart), "-a", list});
    EXPECT_EQ(r.exitCode, 1) << r.out.constData();
    EXPECT_EQ(savedFiles().size(), 2) << savedFiles().join(' ').toStdString();
    EXPECT_TRUE(r.err.contains(address(site::kAidUnknown).toUtf8() + ": the page could not be"))
        << r.err.constData();
}

// A batch file and the archive are read up to 64 MiB, whatever they are: an endless device or a
// file past the bound is refused before anything is fetched, with the file and the bound named.
TEST_F(CliOnSite, InputFilesAreReadWithinABound) {
    const QString huge = config.filePath("huge.txt");
    QFile file(huge);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(qint64(64) * 1024 * 1024 + 1));  // sparse: costs no disk
    file.close();
    const struct {
        QStringList args;
        int exitCode;
        QString error;
    } cases[] = {
        {{"-a", "/dev/zero"}, 2, "kestrova-cli: --batch-file: /dev/zero is larger than 64 MiB\n"},
        {{"-a", huge}, 2, "kestrova-cli: --batch-file: " + huge + " is larger than 64 MiB\n"},
        {{"--archive", "/dev/full", address(site::kAidOnePart)},
         1,
         "kestrova-cli: --archive: /dev/full is larger than 64 MiB\n"},
        {{"--json", "--archive", huge, address(site::kAidOnePart)},
         1,
         "kestrova-cli: --archive: " + huge + " is larger than 64 MiB\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Result r = run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err.constData();
        EXPECT_EQ(r.err.toStdString(), c.error.toStdString());
        EXPECT_TRUE(r.out.isEmpty()) << r.out.constData();
    }
    EXPECT_TRUE(site.requestLog().empty());
    EXPECT_TRUE(savedFiles().isEmpty());
}

// Whether the process has a handler of its own for the signal.
bool catches(qint64 pid, int signo) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signo - 1)) & 1;
    }
    return false;
}

// A stop ends the run while it waits for a batch file on standard input or for an archive that is
// a FIFO nobody writes, with the signal's exit status.
TEST_F(CliOnSite, AStopEndsTheWaitForABatchFileOrTheArchive) {
    const QString fifo = config.filePath("archive.fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QStringList cases[] = {{"-a", "-"}, {"--archive", fifo, address(site::kAidOnePart)}};
    for (const QStringList& args : cases) {
        SCOPED_TRACE(args.join(' ').toStdString());
        QProcess process;  // its standard input stays open and empty
        prepare(process, args);
        process.start();
        ASSERT_TRUE(process.waitForStarted());
        QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired() && process.state() == QProcess::Running &&
               !catches(process.processId(), SIGTERM)) {
            QThread::msleep(10);
        }
        ASSERT_TRUE(catches(process.processId(), SIGTERM));
        ::kill(pid_t(process.processId()), SIGTERM);
        ASSERT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 143) << process.readAllStandardError().constData();
    }
    EXPECT_TRUE(site.requestLog().empty());
}

// An archive that cannot take a line stops the run, as a stop signal does, with one failure that
// names the archive and why, and exit status 1. The archive is at the largest size the run may
// give a file.
TEST_F(CliOnSite, AnArchiveThatCannotBeWrittenStopsTheRun) {
    constexpr qint64 kLimit = 4 * 1024 * 1024;
    ASSERT_LT(3 * site::flvSegment(1, 1).size(), std::size_t(kLimit));
    const QString archive = config.filePath("archive.txt");
    QFile file(archive);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("# " + QByteArray(kLimit - 3, 'x') + "\n");
    file.close();
    QProcess process;
    prepare(process, {"--tasks", "1", "--archive", archive, address(site::kAidThreeParts)});
    process.setChildProcessModifier([] {
        const rlimit limit{kLimit, kLimit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    });
    process.start();
    const Result r = finished(process);
    EXPECT_EQ(r.exitCode, 1) << r.err.constData();
    const QByteArray line =
        "the archive " + archive.toUtf8() + " cannot be written: file too large (EFBIG)\n";
    EXPECT_EQ(r.err.count(line), 2) << r.err.constData();  // its line and the summary
    EXPECT_TRUE(r.err.contains("\n1 failed:\n")) << r.err.constData();
    EXPECT_EQ(QFileInfo(archive).size(), kLimit);
    // The first part is saved; the run stopped long before the last could be joined.
    EXPECT_TRUE(QFile::exists(save.filePath("1 上篇.flv")));
    EXPECT_FALSE(QFile::exists(save.filePath("3 下篇.flv")));
}

// Makes a folder refuse new files: by its permissions, or for root (whom they do not stop) by the
// immutable flag where the file system has one. False when neither holds.
bool lockFolder(const QString& path, bool lock) {
    if (::geteuid() != 0)
        return QFile::setPermissions(path,
                                     lock ? QFile::ReadOwner | QFile::ExeOwner
                                          : QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = lock ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

// A save folder that takes no file: each task fails once, in its own line with the cause, and the
// summary counts the tasks.
TEST_F(CliOnSite, AFolderThatTakesNoFileFailsEachTaskOnce) {
    const QString folder = save.filePath("locked");
    ASSERT_TRUE(QDir().mkpath(folder));
    if (!lockFolder(folder, true)) GTEST_SKIP() << "no way to lock a folder here";
    const Result r = run({"-o", folder, "--retry-pause", "0", address(site::kAidThreeParts)});
    lockFolder(folder, false);
    EXPECT_EQ(r.exitCode, 1) << r.err.constData();
    const QStringList tasks = {"1 上篇",     "2 中篇 3-1", "2 中篇 3-2",
                               "2 中篇 3-3", "3 下篇 2-1", "3 下篇 2-2"};
    const QString err = QString::fromUtf8(r.err);
    const QString why =
        "no file can be created in the folder: " +
        QString(::geteuid() == 0 ? "permission denied (EPERM)" : "permission denied (EACCES)");
    EXPECT_EQ(err.count(QStringLiteral("failed   ")), tasks.size()) << r.err.constData();
    for (const QString& task : tasks) {
        EXPECT_EQ(err.count("failed   " + task + ": " + why + "\n"), 1) << task.toStdString();
        EXPECT_EQ(err.count("\n  " + task + ": " + why + "\n"), 1) << task.toStdString();
    }
    EXPECT_TRUE(err.contains(QStringLiteral("\n%1 failed:\n").arg(tasks.size())))
        << r.err.constData();
    EXPECT_TRUE(QDir(folder).isEmpty());
}

// A play answer larger than the program takes into memory, stated so by the server or grown while
// it comes, is told as too large, not as a missing address.
TEST_F(CliOnSite, APlayAnswerTooLargeIsToldAsSuch) {
    const std::string play = site::StandInSite::kPlayPath;
    constexpr std::int64_t kSize = std::int64_t(70) << 20;
    const struct {
        const char* name;
        std::function<void(site::StandInSite&)> fault;
    } cases[] = {
        {"stated", [&](site::StandInSite& s) { s.stateLength(play, kSize); }},
        {"sent", [&](site::StandInSite& s) { s.padBody(play, kSize); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        site.clearFaults();
        c.fault(site);
        QTemporaryDir folder;
        QProcess process;
        ::prepare(process, {address(site::kAidOnePart)}, config, folder);
        process.start();
        const Result r = finished(process);
        EXPECT_EQ(r.exitCode, 1) << r.err.constData();
        // Its own line and the summary's.
        EXPECT_EQ(r.err.count(": no play address: answer too large (larger than 64 MiB)\n"), 2)
            << r.err.constData();
        EXPECT_TRUE(filesIn(folder).isEmpty());
    }
}

// The videos of an uploader, newest first as the window lists them, chosen by place.
TEST_F(CliOnSite, AnUploaderIsDownloadedByPlace) {
    const Result r =
        run({"--json", "--uploader", QString::number(site::kMidHugeCount), "--videos", "2-3"});
    EXPECT_EQ(r.exitCode, 0) << r.out.constData() << r.err.constData();
    EXPECT_EQ(r.out.count("\"event\":\"saved\""), 2) << r.out.constData();
    EXPECT_EQ(savedFiles().size(), 2);

    // A place beyond the listing is named in the words of --videos.
    const Result beyond =
        run({"--uploader", QString::number(site::kMidHugeCount), "--videos", "4-9"});
    EXPECT_EQ(beyond.exitCode, 2);
    EXPECT_TRUE(beyond.err.contains("--videos: video 9 does not exist, the uploader has 5\n"))
        << beyond.err.constData();
    EXPECT_EQ(savedFiles().size(), 2);
}

// A listing of the uploader that is refused or cannot be read is a failure with its reason, not
// an uploader without videos.
TEST_F(CliOnSite, AnUploaderListingThatFailsIsAFailure) {
    const std::string search = site::StandInSite::kSearchListingPath;
    const struct {
        const char* name;
        std::function<void(site::StandInSite&)> fault;
        const char* reason;
    } cases[] = {
        {"refused by both listings",
         [](site::StandInSite& s) {
             s.setSearchListingRefused(true);
             s.setSubmissionListingRefused(true);
         },
         "refused by the site's limit (HTTP 412)"},
        {"server error", [&](site::StandInSite& s) { s.failNext(search, 1000, 500); }, "HTTP 500"},
        {"garbled", [&](site::StandInSite& s) { s.shortenBody(search, 20); },
         "the listing cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        site.clearFaults();
        c.fault(site);
        const QString uploader = QString::number(site::kMidHugeCount);
        Result r = run({"--uploader", uploader});
        EXPECT_EQ(r.exitCode, 1) << r.out.constData() << r.err.constData();
        const QByteArray line =
            "the uploader " + uploader.toUtf8() + " could not be listed: " + c.reason;
        EXPECT_EQ(r.err.count(line + "\n"), 2) << r.err.constData();  // its line and the summary
        EXPECT_FALSE(r.out.contains("done")) << r.out.constData();
        r = run({"--json", "--uploader", uploader});
        EXPECT_EQ(r.exitCode, 1) << r.out.constData();
        EXPECT_TRUE(r.out.contains("\"event\":\"error\"")) << r.out.constData();
    }
    // An uploader that truly has no videos is no failure.
    site.clearFaults();
    const Result none = run({"--uploader", QString::number(site::kMidNoVideos)});
    EXPECT_EQ(none.exitCode, 0) << none.err.constData();
    EXPECT_TRUE(savedFiles().isEmpty());
}

// A join never replaces a file of the part's name: the joined part takes the next number.
TEST_F(CliOnSite, AJoinNeverReplacesAFileOfItsName) {
    QFile unrelated(save.filePath("2 中篇.flv"));
    ASSERT_TRUE(unrelated.open(QIODevice::WriteOnly));
    unrelated.write("someone else's");
    unrelated.close();
    // The file only has the part's name: the part is not there, and is joined beside it.
    const Result r = run({"--parts", "2", address(site::kAidThreeParts)});
    EXPECT_EQ(r.exitCode, 0) << r.out.constData();
    EXPECT_EQ(savedFiles(), (QStringList{"2 中篇.flv", "2 中篇（1）.flv"}));
    EXPECT_EQ(readAll(save.filePath("2 中篇.flv")), "someone else's");
    EXPECT_TRUE(r.out.contains("joined   " + save.filePath("2 中篇（1）.flv").toUtf8()))
        << r.out.constData();
}

// A file of the final name that appears while the download runs is never replaced, and the run
// does not pass for a success: the data stays in the temporary file.
TEST_F(CliOnSite, AFileAppearingDuringTheDownloadIsAFailure) {
    const auto* three = site::findCatalogueEntry(site::kAidThreeParts);
    ASSERT_TRUE(three);
    const std::string path = site::StandInSite::segmentPath(three->parts[0].cid, 80, 1);
    site.hold(path);
    QProcess process;
    prepare(process, {"--parts", "1", "--retry-pause", "0", address(site::kAidThreeParts)});
    process.start();
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired() && site.held(path) == 0) QThread::msleep(10);
    ASSERT_GT(site.held(path), 0);
    QFile appeared(save.filePath("1 上篇.flv"));
    ASSERT_TRUE(appeared.open(QIODevice::WriteOnly));
    appeared.write("someone else's");
    appeared.close();
    site.release(path);
    const Result r = finished(process);
    EXPECT_EQ(r.exitCode, 1) << r.out.constData();
    EXPECT_TRUE(r.err.contains("appeared during the download")) << r.err.constData();
    EXPECT_FALSE(r.out.contains("saved")) << r.out.constData();
    EXPECT_EQ(readAll(save.filePath("1 上篇.flv")), "someone else's");
    EXPECT_EQ(readAll(save.filePath("1 上篇.flv.zoq")),
              QByteArray::fromStdString(site::flvSegment(1, 1)));
}

// A comment file that cannot be had is named with its cause, in English, in its own line and in
// the summary; nothing is saved in its place and the run exits 1. The video still arrives.
TEST_F(CliOnSite, CommentFailuresNameTheirCause) {
    const auto* one = site::findCatalogueEntry(site::kAidOnePart);
    ASSERT_TRUE(one);
    const std::string body = site::commentBody(one->parts[0].cid);
    const struct {
        const char* name;
        std::function<void(site::StandInSite&)> fault;
        const char* cause;
    } cases[] = {
        // Cut at the source with a true length: the transfer succeeds, the deflate stream does not
        // end.
        {"answer cut short",
         [&](site::StandInSite& s) {
             s.shortenBody(site::StandInSite::kCommentPath, std::int64_t(body.size()) - 1);
         },
         "deflate stream cut short"},
        {"download refused",
         [](site::StandInSite& s) { s.failNext(site::StandInSite::kCommentPath, 1000, 404); },
         "HTTP 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        site.clearFaults();
        c.fault(site);
        QProcess process;
        ::prepare(process, {"--comments", "--retry-pause", "0", address(site::kAidOnePart)}, config,
                  folder);
        process.start();
        const Result r = finished(process);
        EXPECT_EQ(r.exitCode, 1) << r.err.constData();
        const QString out = QString::fromUtf8(r.err);
        const QString line =
            QStringLiteral("comments of 1 %1.xml failed: %2\n")
                .arg(QString::fromStdString(one->title), QString::fromUtf8(c.cause));
        EXPECT_TRUE(out.contains(line)) << r.err.constData();
        EXPECT_TRUE(
            out.contains(QStringLiteral("  1 %1.xml: %2\n")
                             .arg(QString::fromStdString(one->title), QString::fromUtf8(c.cause))))
            << r.err.constData();
        EXPECT_EQ(filesIn(folder),
                  QStringList{QStringLiteral("1 %1.flv").arg(QString::fromStdString(one->title))});
    }
}

// A page host whose certificate nobody vouches for: the run says so, not just that no data came.
TEST_F(CliOnSite, PageBehindAnUnverifiedCertificateSaysWhy) {
    SelfSigned identity;
    httplib::SSLServer server(identity.cert, identity.key);
    ASSERT_TRUE(server.is_valid());
    server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("never read", "text/html");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
    const QString web = QStringLiteral("https://www.kestrova.localhost:%1").arg(port);
    QFile ini(config.filePath("kestrova/site.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write(QStringLiteral("[site]\nWebHost=%1\nApiHost=%2\n")
                  .arg(web, QString::fromStdString(site.apiHost()))
                  .toUtf8());
    ini.close();

    const Result r = run({web + QStringLiteral("/video/av%1").arg(site::kAidOnePart)});
    server.stop();
    thread.join();
    EXPECT_EQ(r.exitCode, 1) << r.out.constData();
    EXPECT_TRUE(
        r.err.contains("the page could not be fetched: TLS certificate verification failed "
                       "(SSL certificate problem: self"))
        << r.err.constData();
    EXPECT_TRUE(savedFiles().isEmpty());
}

// Piped, every event line is written when it happens: a reader has the listing and the start while
// the transfer is still held, and a kill -9 loses none of it.
TEST_F(CliOnSite, JsonEventsArriveWhileTheRunGoesOn) {
    const auto* one = site::findCatalogueEntry(site::kAidOnePart);
    ASSERT_TRUE(one);
    const std::string segment = site::StandInSite::segmentPath(one->parts[0].cid, 80, 1);
    site.hold(segment);
    QProcess process;
    prepare(process, {"--json", address(site::kAidOnePart)});
    process.start();
    ASSERT_TRUE(process.waitForStarted());
    // Until the transfer waits at the site and its start has been read from the pipe.
    QByteArray out;
    QDeadlineTimer deadline(60000);
    const auto started = [&] { return out.contains("\"event\":\"started\""); };
    while (!(started() && site.held(segment) > 0) && !deadline.hasExpired() &&
           process.state() == QProcess::Running) {
        process.waitForReadyRead(50);
        out += process.readAllStandardOutput();
    }
    EXPECT_TRUE(started()) << out.constData();
    EXPECT_GE(site.held(segment), 1);  // the transfer has not ended
    ::kill(pid_t(process.processId()), SIGKILL);
    ASSERT_TRUE(process.waitForFinished(30000));
    out += process.readAllStandardOutput();
    site.release(segment);

    QStringList events;
    for (const QByteArray& line : out.split('\n')) {
        if (line.isEmpty()) continue;
        QJsonParseError error;
        const QJsonObject event = QJsonDocument::fromJson(line, &error).object();
        ASSERT_EQ(error.error, QJsonParseError::NoError) << line.constData();
        events << event.value("event").toString();
    }
    ASSERT_GE(events.size(), 2);
    EXPECT_EQ(events.mid(0, 2), (QStringList{"part", "started"}));
    EXPECT_EQ(events.mid(2).count("progress"), events.size() - 2);  // once a second meanwhile
}

}  // namespace
