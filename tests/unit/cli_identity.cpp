// kestrova-cli knows a file by what its attributes say it holds, never by its name: a file that
// only has a part's name is someone else's, and the program's own files are found again whatever
// names they got.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Catalogue.h"
#include "CliOnSite.h"
#include "Flv.h"
#include "core/Provenance.h"

namespace {

using namespace clitest;

bool segmentsFetched(const std::vector<std::string>& log, std::size_t from) {
    for (std::size_t i = from; i < log.size(); ++i)
        if (log[i].find(".flv") != std::string::npos) return true;
    return false;
}

class CliIdentity : public CliOnSite {
protected:
    // The files of an undisturbed run of the same command, in a folder of their own.
    QByteArray undisturbed(const QStringList& args, const QString& name) {
        const QString folder = reference.path();
        const Result r = run(QStringList{"-o", folder} + args);
        EXPECT_EQ(r.exitCode, 0) << r.err.constData();
        return readAll(reference.filePath(name));
    }
    void plant(const QString& name, const QByteArray& bytes) {
        QFile file(save.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QTemporaryDir reference;
};

// A file that merely has a part's name, or one of its segments' names, is never joined, deleted,
// renamed or reported as saved: the part is downloaded under the next free name, and the run says
// so. A rerun then finds the part by its attributes and moves no byte.
TEST_F(CliIdentity, AFileWithAPartsNameIsAnotherFile) {
    const QStringList args{"--parts", "2", address(site::kAidThreeParts)};
    const QByteArray expected = undisturbed(args, "2 中篇.flv");
    ASSERT_FALSE(expected.isEmpty());
    const struct {
        const char* planted;
        QByteArray bytes;
        const char* saving;  // the name the run says it saves as instead
        const char* joined;
    } cases[] = {
        // A valid FLV of another part under a segment's name: once joined into part 2 and deleted.
        {"2 中篇 3-1.flv", QByteArray::fromStdString(site::flvSegment(1, 1)), "2 中篇 3-1（1）.flv",
         "2 中篇.flv"},
        // A note of nine bytes under the part's name: once taken for the part, "already there".
        {"2 中篇.flv", "a note.\n\n", "2 中篇（1）.flv", "2 中篇（1）.flv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.planted);
        for (const QString& name : savedFiles()) QFile::remove(save.filePath(name));
        plant(c.planted, c.bytes);
        const Result r = run(args);
        EXPECT_EQ(r.exitCode, 0) << r.out.constData() << r.err.constData();
        EXPECT_TRUE(r.out.contains(QStringLiteral("%1 is another file: saving as %2")
                                       .arg(c.planted, c.saving)
                                       .toUtf8()))
            << r.out.constData();
        EXPECT_FALSE(r.out.contains("already there")) << r.out.constData();
        EXPECT_EQ(readAll(save.filePath(c.planted)), c.bytes);
        EXPECT_EQ(readAll(save.filePath(c.joined)), expected);
        EXPECT_EQ(savedFiles(), (QStringList{c.planted, c.joined}));

        const auto before = site.requestLog().size();
        const Result again = run(args);
        EXPECT_EQ(again.exitCode, 0) << again.err.constData();
        EXPECT_TRUE(again.out.contains("skipped  " + save.filePath(c.joined).toUtf8() +
                                       " (already there)"))
            << again.out.constData();
        EXPECT_FALSE(segmentsFetched(site.requestLog(), before));
        EXPECT_EQ(savedFiles(), (QStringList{c.planted, c.joined}));
    }
}

// Two videos of a batch whose parts take the same names (numbers only) are both downloaded, the
// second under numbered names; a rerun of the batch finds all of them and fetches nothing.
TEST_F(CliIdentity, ABatchOfVideosWithTheSameNamesKeepsBoth) {
    const QStringList args{"--numbering", "only", address(site::kAidThreeParts),
                           address(site::kAidEmptyPartName)};
    const Result r = run(args);
    EXPECT_EQ(r.exitCode, 0) << r.out.constData() << r.err.constData();
    EXPECT_FALSE(r.out.contains("already there")) << r.out.constData();
    EXPECT_EQ(savedFiles(), (QStringList{"1.flv", "1（1）.flv", "2.flv", "2（1）.flv", "3.flv"}));

    const auto before = site.requestLog().size();
    const Result again = run(args);
    EXPECT_EQ(again.exitCode, 0) << again.err.constData();
    EXPECT_EQ(again.out.count("(already there)"), 5) << again.out.constData();
    EXPECT_FALSE(segmentsFetched(site.requestLog(), before));
}

// Into MKV each part carries its own comments' subtitles, paired by the part: two parts of one
// name, whose comment files take numbers in the order their answers arrive, and names made of
// numbers only, where comment files are named otherwise than the videos.
TEST_F(CliIdentity, MkvSubtitlesAreTheirOwnPartsComments) {
    if (QProcess::execute("sh", {"-c", "command -v ffmpeg >/dev/null"}) != 0)
        GTEST_SKIP() << "ffmpeg is needed to look into the files";
    // The dialogue texts of a subtitle file or of a file's subtitle track, in order.
    const auto dialogue = [](const QString& file) {
        QProcess ffmpeg;
        ffmpeg.start("ffmpeg", {"-v", "error", "-i", file, "-map", "0:s:0", "-f", "ass", "-"});
        ffmpeg.waitForFinished(60000);
        QStringList texts;
        for (const QByteArray& line : ffmpeg.readAllStandardOutput().split('\n'))
            if (line.startsWith("Dialogue:"))
                texts << QString::fromUtf8(line.trimmed()).section(QLatin1Char(','), 9);
        return texts;
    };
    for (const char* numbering : {"none", "only"}) {
        SCOPED_TRACE(numbering);
        for (const QString& name : savedFiles()) QFile::remove(save.filePath(name));
        const Result r = run({"--numbering", numbering, "--format", "mkv", "--comments", "--ass",
                              address(site::kAidTwinParts)});
        ASSERT_EQ(r.exitCode, 0) << r.out.constData() << r.err.constData();
        QMap<QString, QString> mkvByCid, assByCid;
        for (const QString& name : savedFiles()) {
            const auto p = core::readProvenance(save.filePath(name));
            ASSERT_TRUE(p) << name.toStdString();
            if (name.endsWith(".mkv")) mkvByCid.insert(p->part.cid, save.filePath(name));
            if (name.endsWith(".ass")) assByCid.insert(p->part.cid, save.filePath(name));
        }
        ASSERT_EQ(mkvByCid.size(), 2) << savedFiles().join(' ').toStdString();
        ASSERT_EQ(assByCid.keys(), mkvByCid.keys());
        const QStringList keys = mkvByCid.keys();
        ASSERT_NE(dialogue(assByCid[keys[0]]), dialogue(assByCid[keys[1]]));
        for (const QString& cid : keys) {
            EXPECT_FALSE(dialogue(mkvByCid[cid]).isEmpty()) << mkvByCid[cid].toStdString();
            EXPECT_EQ(dialogue(mkvByCid[cid]), dialogue(assByCid[cid]))
                << mkvByCid[cid].toStdString();
        }
    }
}

// A remux cut short leaves the part's FLV and the remux's work file: the rerun makes the MP4 from
// that FLV (its own work file taken over, someone else's left alone) without fetching a segment,
// and a rerun of the finished one is skipped.
TEST_F(CliIdentity, ARerunMakesTheRemuxThatWasCutShort) {
    const QStringList mp4{"--parts", "1", "--format", "mp4", address(site::kAidThreeParts)};
    for (const bool ours : {true, false}) {
        SCOPED_TRACE(ours ? "our work file" : "someone else's work file");
        for (const QString& name : savedFiles()) QFile::remove(save.filePath(name));
        Result r = run({"--parts", "1", address(site::kAidThreeParts)});
        ASSERT_EQ(r.exitCode, 0) << r.err.constData();
        const auto flv = core::readProvenance(save.filePath("1 上篇.flv"));
        ASSERT_TRUE(flv);
        // What the remux had left when it was killed: its work file under the MP4's name.
        plant("1 上篇.mp4.zoq", "half an MP4");
        if (ours) {
            const int fd = ::open(QFile::encodeName(save.filePath("1 上篇.mp4.zoq")), O_RDWR);
            ASSERT_GE(fd, 0);
            core::Provenance work{core::FileKind::Remuxed, flv->part.whole(), "mp4", {}, -1};
            ASSERT_EQ(core::writeProvenance(fd, work), 0);
            ::close(fd);
        }
        const auto before = site.requestLog().size();
        r = run(mp4);
        EXPECT_EQ(r.exitCode, 0) << r.out.constData() << r.err.constData();
        EXPECT_FALSE(segmentsFetched(site.requestLog(), before));
        const QString made = ours ? "1 上篇.mp4" : "1 上篇（1）.mp4";
        EXPECT_TRUE(r.out.contains("remuxed  " + save.filePath(made).toUtf8())) << r.out.constData();
        const QStringList left = ours ? QStringList{made} : QStringList{"1 上篇.mp4.zoq", made};
        EXPECT_EQ(savedFiles(), left);

        const QStringList files = savedFiles();
        r = run(mp4);
        EXPECT_EQ(r.exitCode, 0) << r.err.constData();
        EXPECT_TRUE(r.out.contains("skipped  " + save.filePath(made).toUtf8() + " (already there)"))
            << r.out.constData();
        EXPECT_FALSE(r.out.contains("remuxing")) << r.out.constData();
        EXPECT_EQ(savedFiles(), files);
    }
}

}  // namespace

namespace {

// Killed (kill -9) at any stage of a run, downloading, joining, remuxing or saving comments, the
// rerun of the same command gives files byte-equal to an undisturbed run, with nothing else left
// and a file of someone else's untouched; a rerun of the finished one moves no byte.
TEST_F(CliIdentity, ARerunAfterAKillGivesTheFilesOfAnUndisturbedRun) {
    if (QProcess::execute("sh", {"-c", "command -v ffmpeg >/dev/null"}) != 0)
        GTEST_SKIP() << "the remux needs FFmpeg's libraries, as the program does";
    const QStringList args{"--format", "mp4", "--comments", "--ass", address(site::kAidThreeParts)};
    const Result clean = run(QStringList{"-o", reference.path()} + args);
    ASSERT_EQ(clean.exitCode, 0) << clean.err.constData();
    const QStringList names = QDir(reference.path()).entryList(QDir::Files, QDir::Name);
    const auto* three = site::findCatalogueEntry(site::kAidThreeParts);
    ASSERT_TRUE(three);
    const std::string held = site::StandInSite::segmentPath(three->parts[1].cid, 80, 2);
    // The line after which the run is killed; "held": in the middle of a segment's transfer.
    for (const char* moment : {"held", "saved  ", "joining", "remuxing", "comments "}) {
        SCOPED_TRACE(moment);
        for (const QString& name : savedFiles()) QFile::remove(save.filePath(name));
        plant("3 下篇 2-1.flv", "someone else's");
        const bool holding = QByteArray(moment) == "held";
        if (holding) site.holdAfter(held, 1000);
        QProcess process;
        prepare(process, args);
        process.start();
        QByteArray out;
        const QByteArray marker = holding ? QByteArray("started  2 中篇 3-2") : QByteArray(moment);
        while (!out.contains(marker) && process.state() != QProcess::NotRunning &&
               process.waitForReadyRead(60000))
            out += process.readAllStandardOutput();
        // Once the held transfer has begun: its first bytes are on their way into the file.
        while (holding && site.requestCount(held) == 0) QThread::msleep(10);
        process.kill();
        process.waitForFinished(30000);
        if (holding) site.release(held);

        const Result rerun = run(args);
        EXPECT_EQ(rerun.exitCode, 0) << out.constData() << rerun.out.constData()
                                     << rerun.err.constData();
        EXPECT_EQ(readAll(save.filePath("3 下篇 2-1.flv")), "someone else's");
        QFile::remove(save.filePath("3 下篇 2-1.flv"));
        EXPECT_EQ(savedFiles(), names) << out.constData() << rerun.out.constData();
        for (const QString& name : names)
            EXPECT_EQ(readAll(save.filePath(name)), readAll(reference.filePath(name)))
                << name.toStdString();
    }
    const auto before = site.requestLog().size();
    const Result again = run(args);
    EXPECT_EQ(again.exitCode, 0) << again.err.constData();
    EXPECT_FALSE(segmentsFetched(site.requestLog(), before));
    EXPECT_FALSE(again.out.contains("remuxing")) << again.out.constData();
    EXPECT_EQ(savedFiles(), names);
}

}  // namespace
