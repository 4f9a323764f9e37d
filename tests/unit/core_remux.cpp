// The remux of a joined FLV into MP4 and MKV on real segments made by ffmpeg and joined by our
// joiner, checked with ffprobe and a full decode; the list's thread, names and failures.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <sstream>
#include <vector>

#include "core/Remux.h"
#include "flv/Binder.h"

namespace {

// The part every FLV of these tests is.
const core::PartIdentity kPart{"/video/av1", "7", "80", 0, 1};


using core::RemuxList;
using remux::Format;
using remux::RemuxFailure;

struct Shell {
    int status = -1;
    std::string output;  // standard output and error together
};

Shell shell(const std::string& command) {
    Shell r;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return r;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
    r.status = ::pclose(pipe);
    return r;
}

std::string quoted(const QString& path) {
    return "'" + path.toStdString() + "'";
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& data) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

double probedDuration(const QString& file, const std::string& entries = "format=duration") {
    const Shell r =
        shell("ffprobe -v error -show_entries " + entries + " -of csv=p=0 " + quoted(file));
    return r.status == 0 && !r.output.empty() ? std::stod(r.output) : -1;
}

// "h264,aac" for the file's streams in order; "ass" too for a subtitle track.
std::string codecs(const QString& file) {
    const Shell r =
        shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + quoted(file));
    std::string joined;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) joined += (joined.empty() ? "" : ",") + line;
    return joined;
}

// The top-level boxes of an MP4 file in order.
std::vector<std::string> topBoxes(const QString& file) {
    const QByteArray bytes = readFile(file);
    std::vector<std::string> boxes;
    qint64 at = 0;
    while (at + 8 <= bytes.size()) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData() + at);
        quint64 size = (quint64(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        boxes.emplace_back(bytes.constData() + at + 4, 4);
        if (size == 1 && at + 16 <= bytes.size()) {
            size = 0;
            for (int i = 8; i < 16; ++i) size = (size << 8) | p[i];
        }
        if (size < 8) break;
        at += qint64(size);
    }
    return boxes;
}

// One frame of the clip below: 25 frames a second.
constexpr double kFrame = 1.0 / 25;

// A small ASS document of two comments, as the comment converter writes them.
const QByteArray kAss =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 320\nPlayResY: 240\n\n"
    "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour,"
    " BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle,"
    " Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
    "Style: Default,Sans,20,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,"
    "8,0,0,0,1\n\n"
    "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:00.50,0:00:04.00,Default,,0,0,0,,第一条\n"
    "Dialogue: 0,0:00:02.00,0:00:09.00,Default,,0,0,0,,second\n";

// Segments cut by ffmpeg from an H.264/AAC clip the way the site serves them, joined by our joiner
// once for every test; each test copies the joined file.
class Remux : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (shell("command -v ffmpeg && command -v ffprobe").status != 0) return;
        clipDir = new QTemporaryDir;
        const QString d = clipDir->path();
        const Shell made = shell(
            "cd " + quoted(d) +
            " && ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=25"
            " -f lavfi -i sine=frequency=440:sample_rate=44100 -t 6 -c:v libx264 -preset ultrafast"
            " -g 25 -c:a aac -f flv clip.flv"
            " && ffmpeg -v error -i clip.flv -c copy -f segment -segment_time 2 -segment_format flv"
            " -reset_timestamps 1 'seg %d.flv'");
        if (made.status != 0) {
            std::fprintf(stderr, "%s\n", made.output.c_str());
            return;
        }
        std::vector<std::string> segments;
        for (int i = 0; QFileInfo::exists(d + QStringLiteral("/seg %1.flv").arg(i)); ++i)
            segments.push_back((d + QStringLiteral("/seg %1.flv").arg(i)).toStdString());
        std::ostringstream err;
        if (segments.size() >= 3 &&
            flv::bindFiles((d + "/joined.flv").toStdString(), segments, err) == 0)
            joined = new QString(d + "/joined.flv");
    }
    static void TearDownTestSuite() {
        delete joined;
        joined = nullptr;
        delete clipDir;
        clipDir = nullptr;
    }

    void SetUp() override {
        if (!joined)
            GTEST_SKIP() << "ffmpeg and ffprobe are needed to make and check real segments";
        ASSERT_TRUE(dir.isValid());
        folder = dir.path() + '/';
        list.onFinished = [this](const RemuxList::Job& job, RemuxList::Outcome outcome) {
            ended.push_back({job, outcome});
        };
    }

    QString copyJoined(const QString& name) {
        const QString path = folder + name;
        EXPECT_TRUE(QFile::copy(*joined, path));
        return path;
    }

    // Handles events until the list has nothing left to do; the deadline only keeps a broken
    // build from hanging.
    bool settle() {
        QDeadlineTimer deadline(60000);
        while ((list.isRemuxing() || !list.jobs().isEmpty()) && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return !list.isRemuxing() && list.jobs().isEmpty();
    }

    QStringList files() const { return QDir(folder).entryList(QDir::Files, QDir::Name); }

    struct Ended {
        RemuxList::Job job;
        RemuxList::Outcome outcome;
    };

    static inline QTemporaryDir* clipDir = nullptr;
    static inline QString* joined = nullptr;
    QTemporaryDir dir;
    QString folder;
    RemuxList list;
    std::vector<Ended> ended;
};

// Both containers: the streams copied with their codecs, as long as the FLV within a frame, and
// decoding without a word; MP4's index before its media.
TEST_F(Remux, JoinedSegmentsIntoEachContainer) {
    const double flvDuration = probedDuration(*joined);
    ASSERT_GT(flvDuration, 5.5);
    for (const Format format : {Format::Mp4, Format::Mkv}) {
        SCOPED_TRACE(remux::endingOf(format).toStdString());
        const QString out = folder + "out" + remux::endingOf(format);
        std::atomic<bool> stop{false};
        const RemuxFailure written = remux::writeRemux(*joined, out, format, {}, stop);
        ASSERT_EQ(written.kind, RemuxFailure::None) << written.code;
        const RemuxFailure checked = remux::checkRemux(*joined, out, false);
        EXPECT_EQ(checked.kind, RemuxFailure::None) << checked.code;

        EXPECT_EQ(codecs(out), "h264,aac");
        EXPECT_NEAR(probedDuration(out), flvDuration, kFrame);
        const Shell decoded = shell("ffmpeg -v error -i " + quoted(out) + " -f null -");
        EXPECT_EQ(decoded.status, 0);
        EXPECT_EQ(decoded.output, "");
        if (format == Format::Mp4) {
            const std::vector<std::string> boxes = topBoxes(out);
            const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
            const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
            ASSERT_NE(moov, boxes.end());
            ASSERT_NE(mdat, boxes.end());
            EXPECT_LT(moov, mdat);
        }
    }
}

// Through the list, on its thread: the MKV takes the part's own subtitles, known by their
// attributes (not the file that merely has the part's name), as a Chinese track named "弹幕",
// replaces the FLV, and leaves the subtitles where they were.
TEST_F(Remux, MkvTakesThePartsOwnSubtitles) {
    const QString flv = copyJoined("1 标题.flv");
    ASSERT_TRUE(writeFile(folder + "1 标题.ass", kAss));
    ASSERT_TRUE(writeFile(folder + "1 标题（1）.ass", kAss));
    const core::Provenance subtitles{core::FileKind::Subtitles, kPart, "ass", {},
                                     QFileInfo(folder + "1 标题（1）.ass").size()};
    ASSERT_EQ(core::writeProvenance(folder + "1 标题（1）.ass", subtitles), 0);
    const double flvDuration = probedDuration(flv);
    list.add(flv, Format::Mkv, kPart);
    ASSERT_TRUE(settle());
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].outcome, RemuxList::Outcome::Remuxed) << ended[0].job.failure.kind;
    const QString mkv = folder + "1 标题.mkv";
    EXPECT_EQ(ended[0].job.written, mkv);
    EXPECT_EQ(ended[0].job.subtitles, folder + "1 标题（1）.ass");
    EXPECT_EQ(files(), (QStringList{"1 标题.ass", "1 标题.mkv", "1 标题（1）.ass"}));

    EXPECT_EQ(codecs(mkv), "h264,aac,ass");
    const Shell tags = shell(
        "ffprobe -v error -select_streams s -show_entries "
        "stream_tags=language,title -of default=nw=1 " +
        quoted(mkv));
    EXPECT_NE(tags.output.find("TAG:language=chi"), std::string::npos) << tags.output;
    EXPECT_NE(tags.output.find("TAG:title=弹幕"), std::string::npos) << tags.output;
    // The comments reach past the last frame; the video itself lasts as long as the FLV.
    const Shell videoTag = shell(
        "ffprobe -v error -select_streams v -show_entries "
        "stream_tags=DURATION -of csv=p=0 " +
        quoted(mkv));
    int h = 0, m = 0;
    double s = -1;
    ASSERT_EQ(std::sscanf(videoTag.output.c_str(), "%d:%d:%lf", &h, &m, &s), 3) << videoTag.output;
    EXPECT_NEAR(h * 3600 + m * 60 + s, flvDuration, kFrame);
    const Shell events = shell(
        "ffprobe -v error -select_streams s -show_entries packet=pts_time "
        "-of csv=p=0 " +
        quoted(mkv));
    EXPECT_EQ(events.output, "0.500000\n2.000000\n");
    const Shell decoded = shell("ffmpeg -v error -i " + quoted(mkv) + " -f null -");
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.output, "");
}

// A name taken by an unrelated file is never written over: the new file takes the next number,
// and the jobs run one at a time in order.
TEST_F(Remux, TakenNamesAreNumberedAndJobsRunInOrder) {
    const QString a = copyJoined("A.flv");
    const QString b = copyJoined("B.flv");
    ASSERT_TRUE(writeFile(folder + "A.mp4", "someone else's"));
    std::vector<RemuxList::JobId> started;
    list.onStarted = [&](const RemuxList::Job& job) {
        EXPECT_EQ(ended.size(), started.size());
        started.push_back(job.id);
    };
    const RemuxList::JobId first = list.add(a, Format::Mp4, kPart);
    const RemuxList::JobId second = list.add(b, Format::Mp4, kPart);
    EXPECT_EQ(list.add(b, Format::Mp4, kPart), second);  // handed over again: one job
    EXPECT_TRUE(list.isRemuxing());
    ASSERT_TRUE(settle());
    EXPECT_EQ(started, (std::vector<RemuxList::JobId>{first, second}));
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0].job.written, folder + "A（1）.mp4");
    EXPECT_EQ(ended[1].job.written, folder + "B.mp4");
    EXPECT_EQ(readFile(folder + "A.mp4"), "someone else's");
    EXPECT_EQ(files(), (QStringList{"A.mp4", "A（1）.mp4", "B.mp4"}));
}

// The FLV with each AVC decoder configuration (one per joined segment) overwritten after its
// first six bytes: the video's codec header is damaged, every tag is whole. Empty when it has none.
QByteArray damagedCodecHeader(QByteArray flv) {
    bool damaged = false;
    qsizetype at = 13;
    while (at + 11 <= flv.size()) {
        const int size =
            (uchar(flv.at(at + 1)) << 16) | (uchar(flv.at(at + 2)) << 8) | uchar(flv.at(at + 3));
        const qsizetype body = at + 11;
        // A video tag of H.264 (codec 7) holding its sequence header (packet type 0).
        if (flv.at(at) == 9 && size > 11 && (uchar(flv.at(body)) & 0x0f) == 7 &&
            flv.at(body + 1) == 0) {
            for (qsizetype i = body + 11; i < body + size; ++i) flv[i] = char(0xff);
            damaged = true;
        }
        at = body + size + 4;
    }
    return damaged ? flv : QByteArray();
}

// Every failure keeps the FLV as it was and leaves nothing else behind, and says why.
TEST_F(Remux, FailuresKeepTheFlv) {
    const QByteArray whole = readFile(*joined);
    // The header, the metadata tag and its back pointer: 13 + 11 + its data size + 4.
    ASSERT_EQ(whole.at(13), 18);
    const int metadataSize =
        (uchar(whole.at(14)) << 16) | (uchar(whole.at(15)) << 8) | uchar(whole.at(16));
    const QByteArray metadataOnly = whole.left(13 + 11 + metadataSize + 4);
    const QByteArray badHeader = damagedCodecHeader(whole);
    ASSERT_FALSE(badHeader.isEmpty());
    struct Case {
        const char* name;
        QByteArray bytes;
        RemuxFailure::Kind kind;
    };
    const Case cases[] = {
        // Not an FLV at all.
        {"garbage.flv", QByteArray(4096, 'x'), RemuxFailure::Unreadable},
        // Cut in half: its header promises twice what the tags hold.
        {"cut.flv", whole.left(whole.size() / 2), RemuxFailure::WrongDuration},
        // Its header alone.
        {"header.flv", whole.left(13), RemuxFailure::Unreadable},
        // The header and its metadata: no tag of video or audio.
        {"metadata.flv", metadataOnly, RemuxFailure::NoStreams},
        // Whole, but its video's codec header is not one: not a failure to write.
        {"badheader.flv", badHeader, RemuxFailure::BadCodecHeader},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ended.clear();
        const QString flv = folder + c.name;
        ASSERT_TRUE(writeFile(flv, c.bytes));
        list.add(flv, Format::Mp4, kPart);
        ASSERT_TRUE(settle());
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].outcome, RemuxList::Outcome::Failed);
        EXPECT_EQ(ended[0].job.failure.kind, c.kind) << ended[0].job.failure.code;
        EXPECT_EQ(ended[0].job.written, QString());
        EXPECT_EQ(readFile(flv), c.bytes);
        EXPECT_EQ(files(), QStringList{c.name});
        ASSERT_TRUE(QFile::remove(flv));
    }
}

// A full disk fails the write with its errno.
TEST_F(Remux, FullDiskFailsTheWrite) {
    std::atomic<bool> stop{false};
    const RemuxFailure full = remux::writeRemux(*joined, "/dev/full", Format::Mkv, {}, stop);
    EXPECT_EQ(full.kind, RemuxFailure::WriteFailed);
    EXPECT_EQ(remux::errnoOf(full.code), ENOSPC);
}

// No name for the new file (too long with its ending, or a folder that takes no file): the FLV
// stays, and the reason carries the errno.
TEST_F(Remux, NoNameForTheNewFileKeepsTheFlv) {
    // 252 bytes with ".flv"; with ".mp4.zoq" the work name passes 255.
    const QString flv = copyJoined(QString(248, u'n') + ".flv");
    list.add(flv, Format::Mp4, kPart);
    ASSERT_TRUE(settle());
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].outcome, RemuxList::Outcome::Failed);
    EXPECT_EQ(ended[0].job.failure.kind, RemuxFailure::NoOutputName);
    EXPECT_EQ(ended[0].job.failure.code, ENAMETOOLONG);
    EXPECT_EQ(readFile(flv), readFile(*joined));
    EXPECT_EQ(files().size(), 1);
    ASSERT_TRUE(QFile::remove(flv));

    if (::geteuid() == 0) return;  // root writes into any folder
    ended.clear();
    const QString kept = copyJoined("kept.flv");
    ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    list.add(kept, Format::Mkv, kPart);
    ASSERT_TRUE(settle());
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].job.failure.kind, RemuxFailure::NoOutputName);
    EXPECT_EQ(ended[0].job.failure.code, EACCES);
    EXPECT_EQ(files(), QStringList{"kept.flv"});
}

// A close stops the running remux between packets: the FLV stays, no part of the new file does.
TEST_F(Remux, ClosingStopsAndKeepsTheFlv) {
    const QString flv = copyJoined("c.flv");
    list.add(flv, Format::Mp4, kPart);
    list.add(copyJoined("d.flv"), Format::Mp4, kPart);
    list.setClosing();
    ASSERT_TRUE([&] {
        QDeadlineTimer deadline(60000);
        while (list.isRemuxing() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return !list.isRemuxing();
    }());
    ASSERT_EQ(ended.size(), 1u);
    // The remux may have ended before it looked at the flag; whatever it did, no FLV is lost.
    if (ended[0].outcome == RemuxList::Outcome::Closed) {
        EXPECT_EQ(ended[0].job.failure.kind, RemuxFailure::Stopped);
        EXPECT_EQ(files(), (QStringList{"c.flv", "d.flv"}));
    } else {
        EXPECT_EQ(files(), (QStringList{"c.mp4", "d.flv"}));
    }
    // Nothing further starts once closing.
    EXPECT_EQ(list.jobs().size(), 2);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
