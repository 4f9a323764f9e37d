#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/Naming.h"
#include "core/Provenance.h"
#include "engine/ControlRecord.h"

namespace {

std::string s(const QString& text) {
    return text.toStdString();
}
// Gives a file the claim a work file of a job carries.
void markClaimed(const QString& path, const QByteArray& claim) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(core::writeClaim(fd, claim), 0);
    ::close(fd);
}

QString q(const char* text) {
    return QString::fromUtf8(text);
}

TEST(CleanFileName, DropsOnlyTheNineForbiddenCharacters) {
    const std::pair<const char*, const char*> cases[] = {
        {"a/b:c|d?", "abcd"},
        {"\\/:*?\"<>|", ""},
        {"  keep  spaces . and dots. ", "  keep  spaces . and dots. "},
        {"中文《标题》：第1话", "中文《标题》：第1话"},  // full-width look-alikes stay
        {"x*y\"z<w>v", "xyzwv"},
        {"", ""},
        // Control characters go too; the first one in a name would end the path early.
        {"a\tb\nc\rd\x1F"
         "e\x7F"
         "f",
         "abcdef"},
        {"\x01\x02\x1B[31m", "[31m"},
        // A leading dot would make a hidden file or a dotfile of the user's.
        {".bash_profile", "_bash_profile"},
        {"..", "_."},
        {"/.ssh", "_ssh"},
        {"a.b", "a.b"},
    };
    for (const auto& [title, cleaned] : cases) EXPECT_EQ(s(kdl::CleanFileName(q(title))), cleaned);
    EXPECT_EQ(kdl::CleanFileName(QStringLiteral("1 a") + QChar(0) + QStringLiteral("b")),
              QStringLiteral("1 ab"));
    // A surrogate pair survives whole.
    const QString emoji = QString::fromUtf8("a\xF0\x9F\x98\x80|b");
    EXPECT_EQ(kdl::CleanFileName(emoji), QString::fromUtf8("a\xF0\x9F\x98\x80"
                                                           "b"));
}

TEST(BaseName, BoxesChooseNumberTitleOrBoth) {
    struct Case {
        bool numbersAsNames;
        bool addNumber;
        const char* base;
    };
    const Case cases[] = {
        {false, true, "3 a/b Title"},
        {false, false, "a/b Title"},
        {true, true, "3"},
        {true, false, "3"},
    };
    for (const Case& c : cases) {
        const QString expected = kdl::CleanFileName(q(c.base));
        EXPECT_EQ(kdl::baseName(q("3"), q("a/b Title"), c.numbersAsNames, c.addNumber), expected)
            << c.numbersAsNames << c.addNumber;
    }
    // Nothing left of the title: a name of its own rather than the bare extension, a hidden file.
    EXPECT_EQ(s(kdl::baseName(q("7"), q("?*"), false, false)), "_");
    EXPECT_EQ(s(kdl::baseName(q("7"), q(".bashrc"), false, false)), "_bashrc");
}

// The longest names made from a title, in UTF-8 bytes.
struct LongestNames {
    int task;     // a segment after a collision, still downloading
    int joined;   // the joiner's work file
    int comment;  // the comment file while its atomic save writes it
};

LongestNames longestNames(const QString& base, const QString& commentName, int count,
                          const QString& ext) {
    const QString segment = kdl::displayName(base, count, count);
    return {int(kdl::numberedName(segment, std::numeric_limits<int>::max(), ext).toUtf8().size()) +
                int(sizeof(kdl::kTempSuffix) - 1) + kdl::kControlRecordBytes,
            int((base + QStringLiteral(".flv.$$$")).toUtf8().size()),
            int((commentName + QStringLiteral(".xml.XXXXXX")).toUtf8().size())};
}

TEST(FitTitle, LongestNamesFitTheLinuxLimit) {
    const QString cjk(200, QChar(0x4E2D));
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80").repeated(80);
    struct Case {
        const char* what;
        QString title;
        QString caption;
        int count;
        QString ext;
    };
    const Case cases[] = {
        {"ASCII", QString(300, QLatin1Char('a')), q("1"), 1, q(".flv")},
        {"CJK", cjk, q("1"), 1, q(".flv")},
        {"CJK, ten segments", cjk, q("001"), 10, q(".flv")},
        {"mixed, two segments", q("ab中").repeated(90), q("12"), 2, q(".mp4")},
        {"surrogate pairs", emoji, q("1"), 1, q(".flv")},
        {"a forbidden character after the cut", cjk.left(70) + q("|") + cjk, q("1"), 3, q(".flv")},
        {"longest extension", cjk, q("1"), 1, q(".abcdefghijk")},
        {"ten thousand segments", cjk, q("1"), 10000, q(".flv")},
        {"short title stays whole", q("第1话 标题"), q("1"), 10, q(".flv")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString prefix = c.caption + q(" ");
        const QString base =
            kdl::baseName(c.caption, c.title, false, true, kdl::taskSuffixBytes(c.count, c.ext));
        const QString comment =
            prefix + kdl::fitTitle(kdl::CleanFileName(c.title), kdl::utf8Bytes(prefix));
        ASSERT_TRUE(base.startsWith(prefix));
        const QString kept = base.mid(prefix.size());
        EXPECT_TRUE(kdl::CleanFileName(c.title).startsWith(kept));
        // Cut between characters: the UTF-8 round trip keeps every character.
        EXPECT_EQ(QString::fromUtf8(kept.toUtf8()), kept);
        const LongestNames longest = longestNames(base, comment, c.count, c.ext);
        EXPECT_LE(longest.task, kdl::kMaxNameBytes);
        EXPECT_LE(longest.joined, kdl::kMaxNameBytes);
        EXPECT_LE(longest.comment, kdl::kMaxNameBytes);
        // No more is cut than needed: one character more would not fit the reserve.
        const QString cleaned = kdl::CleanFileName(c.title);
        if (kept.size() < cleaned.size()) {
            const int next = cleaned[kept.size()].isHighSurrogate() ? 2 : 1;
            EXPECT_GT(kdl::utf8Bytes(prefix + cleaned.left(kept.size() + next)) +
                          std::max(kdl::kNameReserve, kdl::taskSuffixBytes(c.count, c.ext)),
                      kdl::kMaxNameBytes);
        }
        // Up to four-digit counts, the video and the comment file cut the title alike.
        if (c.count < 10000) {
            EXPECT_EQ(comment, base);
        }
    }
}

TEST(FitTitle, CutsByBytesAtCharacterBoundaries) {
    const QString mixed = QString::fromUtf8("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z");  // 1+2+3+4+1
    const std::pair<int, int> cases[] = {{0, 0}, {1, 1}, {2, 1},  {3, 2},  {5, 2},
                                         {6, 3}, {9, 3}, {10, 5}, {11, 6}, {-1, 0}};
    for (const auto& [bytes, units] : cases)
        EXPECT_EQ(kdl::cutToBytes(mixed, bytes), mixed.left(units)) << bytes;
    EXPECT_EQ(kdl::utf8Bytes(mixed), 11);
    // A lone surrogate is written as U+FFFD, three bytes.
    EXPECT_EQ(kdl::utf8Bytes(QString(QChar(0xD800))), 3);
}

TEST(ExtensionOf, TakesTheLastDotBeforeTheQuery) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://h/v.flv", ".flv"},
        {"http://h/x/b-1-80.flv?e=x", ".flv"},
        {"http://h/v.mp4?x=1.2", ".mp4"},
        {"http://h/a.b.c/v.tar.gz", ".gz"},
        {"http://h/v.", "."},
        {"no dot at all", ""},
        // Text after the dot holding a separator would put a path into the file name.
        {"scheme://a.b/video", ""},
        {"http://h.x/v?y=.flv", ""},
        {"http://h/a.b\\v", ""},
        {"http://h/a.b:v", ""},
        {"http://h:80/video", ""},
        // Nothing that would end the name early or leave no room for the title.
        {"http://h/v.fl\x01v", ""},
        {"http://h/v.abcdefghijk", ".abcdefghijk"},
        {"http://h/v.abcdefghijkl", ""},
    };
    for (const auto& [address, ext] : cases)
        EXPECT_EQ(s(kdl::extensionOf(q(address))), ext) << address;
}

TEST(DisplayName, SegmentsCarryCountAndNumber) {
    EXPECT_EQ(s(kdl::displayName(q("3 Title"), 1, 1)), "3 Title");
    EXPECT_EQ(s(kdl::displayName(q("3 Title"), 2, 1)), "3 Title 2-1");
    EXPECT_EQ(s(kdl::displayName(q("3 Title"), 12, 10)), "3 Title 12-10");
    EXPECT_EQ(s(kdl::displayName(q(""), 3, 3)), " 3-3");
    // Titles are text, never a format: placeholders in them stay as they are.
    EXPECT_EQ(s(kdl::displayName(q("3 100%1 a%2%3"), 2, 1)), "3 100%1 a%2%3 2-1");
    EXPECT_EQ(s(kdl::displayName(q("50%"), 1, 1)), "50%");
    // The merge check's segment names carry the count even for a count of one.
    EXPECT_EQ(s(kdl::segmentName(q("3 %2x"), 1, 1)), "3 %2x 1-1");
    EXPECT_EQ(s(kdl::segmentName(q("3 Title"), 12, 10)), "3 Title 12-10");
}

TEST(PathParts, ExtensionsAreLookedForInTheFileNameOnly) {
    EXPECT_EQ(s(kdl::withoutExtension(q("/d/3 Title.flv.zoq"))), "/d/3 Title.flv");
    EXPECT_EQ(s(kdl::fileExtension(q("/d/3 Title.flv"))), ".flv");
    EXPECT_EQ(s(kdl::withoutExtension(q("/d.x/Title"))), "/d.x/Title");
    EXPECT_EQ(s(kdl::fileExtension(q("/d.x/Title"))), "");
    EXPECT_EQ(s(kdl::folderOf(q("/d/e/f.flv"))), "/d/e/");
    EXPECT_EQ(s(kdl::fileNamePart(q("/d/e/f.flv"))), "f.flv");
    EXPECT_EQ(kdl::numberedName(q("/d/3 Title"), 12, q(".flv")), q("/d/3 Title（12）.flv"));
}

TEST(RenameNoReplace, NeverReplacesAnExistingFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto write = [&](const char* name, const QByteArray& data) {
        QFile file(dir.filePath(q(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(data);
    };
    const auto read = [&](const char* name) {
        QFile file(dir.filePath(q(name)));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    };
    write("a.flv.zoq", "new");
    write("a.flv", "old");
    EXPECT_FALSE(kdl::renameNoReplace(dir.filePath(q("a.flv.zoq")), dir.filePath(q("a.flv"))));
    EXPECT_EQ(read("a.flv"), "old");
    EXPECT_EQ(read("a.flv.zoq"), "new");
    EXPECT_TRUE(kdl::renameNoReplace(dir.filePath(q("a.flv.zoq")), dir.filePath(q("b.flv"))));
    EXPECT_EQ(read("b.flv"), "new");
    EXPECT_FALSE(QFile::exists(dir.filePath(q("a.flv.zoq"))));
    EXPECT_FALSE(kdl::renameNoReplace(dir.filePath(q("gone")), dir.filePath(q("c.flv"))));
}

TEST(ReserveName, TakesTheFirstFreeNumberAndNeverTruncates) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.path() + QLatin1Char('/');
    const auto write = [&](const QString& name, const QByteArray& data) {
        QFile file(folder + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(data);
    };
    const auto read = [&](const QString& name) {
        QFile file(folder + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    };
    int error = 0;
    // A final file of the stem makes the whole stem taken; so does a sibling ending.
    write(q("same.flv"), "someone's");
    write(q("same（1）.ass"), "subtitles");
    const QByteArray same = "kind=download&cid=1";
    auto first = kdl::reserveName(folder, q("same"), q(".flv.zoq"), {q(".flv"), q(".ass")}, true,
                                  &error, same);
    ASSERT_TRUE(first.valid());
    EXPECT_EQ(first.number(), 2);
    EXPECT_EQ(first.path(), folder + q("same（2）.flv.zoq"));
    EXPECT_EQ(first.stem(), folder + q("same（2）"));
    EXPECT_EQ(read(q("same.flv")), "someone's");
    // A name held by a running task is skipped, even with takeover allowed.
    auto second = kdl::reserveName(folder, q("same"), q(".flv.zoq"), {q(".flv"), q(".ass")}, true,
                                   &error, same);
    ASSERT_TRUE(second.valid());
    EXPECT_EQ(second.number(), 3);
    // A leftover of an ended run is taken over and emptied, but only when asked for and only by
    // the job that claims what its attributes claim; the new file carries the claim at once.
    const QByteArray claim = "kind=download&cid=7";
    auto made = kdl::reserveName(folder, q("old"), q(".flv.zoq"), {q(".flv")}, false, &error, claim);
    ASSERT_TRUE(made.valid());
    EXPECT_EQ(core::claimOf(made.fd()), claim);
    made.release();
    write(q("old.flv.zoq"), "leftover");
    auto kept = kdl::reserveName(folder, q("old"), q(".flv.zoq"), {q(".flv")}, false, &error, claim);
    ASSERT_TRUE(kept.valid());
    EXPECT_EQ(kept.number(), 1);
    EXPECT_EQ(read(q("old.flv.zoq")), "leftover");
    auto other = kdl::reserveName(folder, q("old"), q(".flv.zoq"), {q(".flv")}, true, &error,
                                  "kind=download&cid=8");
    ASSERT_TRUE(other.valid());
    EXPECT_EQ(other.number(), 2);
    EXPECT_EQ(read(q("old.flv.zoq")), "leftover");
    auto taken = kdl::reserveName(folder, q("old"), q(".flv.zoq"), {q(".flv")}, true, &error, claim);
    ASSERT_TRUE(taken.valid());
    EXPECT_EQ(taken.number(), 0);
    EXPECT_EQ(read(q("old.flv.zoq")), "");
    // A leftover whose control record fits it (its name, its size) is taken over whole, for the
    // downloader to continue; one whose record does not fit is emptied and loses the record.
    for (const bool fits : {true, false}) {
        const QString stem = fits ? q("resume") : q("stale");
        const QString file = folder + stem + q(".flv.zoq");
        write(stem + q(".flv.zoq"), "0123456789");
        kdl::ControlRecord record;
        record.path = "/v.flv";
        record.file = kdl::fileNameOf(QFile::encodeName(file).toStdString());
        record.size = fits ? 10 : 20;
        record.ranges = {{0, record.size, 4}};
        ASSERT_TRUE(kdl::writeControlRecord(QFile::encodeName(file).toStdString(), record));
        markClaimed(file, claim);
        auto resumed =
            kdl::reserveName(folder, stem, q(".flv.zoq"), {q(".flv")}, true, &error, claim);
        ASSERT_TRUE(resumed.valid());
        EXPECT_EQ(resumed.number(), 0);
        EXPECT_EQ(read(stem + q(".flv.zoq")), fits ? QByteArray("0123456789") : QByteArray());
        EXPECT_EQ(QFile::exists(file + q(".ctl")), fits);
    }
    // Released, the name can be taken over again; removed, it is free.
    first.release();
    auto again = kdl::reserveName(folder, q("same"), q(".flv.zoq"), {q(".flv"), q(".ass")}, true,
                                  &error, same);
    EXPECT_EQ(again.number(), 2);
    again.removeFile();
    EXPECT_FALSE(QFile::exists(folder + q("same（2）.flv.zoq")));
    // A folder that cannot take the file says why instead of counting up.
    error = 0;
    EXPECT_FALSE(kdl::reserveName(folder + q("gone/"), q("x"), q(".zoq"), {}, true, &error).valid());
    EXPECT_EQ(error, ENOENT);
}

// A link planted at a work file's name, symbolic or hard, even one to a file that carries the
// job's claim, is never opened for writing: its target keeps its bytes.
TEST(ReserveName, NeverWritesThroughALinkPlantedUnderTheName) {
    const QByteArray claim = "kind=download&cid=7";
    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "hard link" : "symbolic link");
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString folder = dir.path() + QLatin1Char('/');
        QFile target(folder + q("precious"));
        ASSERT_TRUE(target.open(QIODevice::WriteOnly));
        target.write("keep me");
        target.close();
        markClaimed(target.fileName(), claim);
        const QByteArray from = QFile::encodeName(target.fileName());
        const QByteArray to = QFile::encodeName(folder + q("x.flv.zoq"));
        ASSERT_EQ(hard ? ::link(from, to) : ::symlink(from, to), 0);
        int error = 0;
        auto reserved =
            kdl::reserveName(folder, q("x"), q(".flv.zoq"), {q(".flv")}, true, &error, claim);
        ASSERT_TRUE(reserved.valid());
        EXPECT_EQ(reserved.number(), 1);
        ASSERT_TRUE(target.open(QIODevice::ReadOnly));
        EXPECT_EQ(target.readAll(), "keep me");
    }
}

TEST(WriteNewFile, WritesWholeAndNeverReplaces) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(q("a.xml"));
    int error = 0;
    ASSERT_TRUE(kdl::writeNewFile(path, "first", &error));
    EXPECT_FALSE(kdl::writeNewFile(path, "second", &error));
    EXPECT_EQ(error, EEXIST);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "first");
    // Nothing is left behind by the refused write.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 1);
    EXPECT_FALSE(kdl::writeNewFile(dir.filePath(q("gone/b.xml")), "x", &error));
    EXPECT_EQ(error, ENOENT);
}

}  // namespace

namespace {

// What is written on a file reads back as it was, whatever the IDs hold; a file that changed size
// since, a link to it, or one whose name is not in its format (a write cut short) is nobody's.
TEST(Provenance, ReadsBackWhatWasWrittenAndNothingElse) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.path() + QLatin1Char('/');
    const core::PartIdentity ids[] = {
        {q("/video/av1"), q("10003002"), q("80"), 2, 3},
        {q("/bangumi/play/ep1?x"), q("a&b=c%d"), q("1080P"), 0, 1},
        {q("/视频/合集"), q("cid with spaces"), QString(), 0, 1},
    };
    int n = 0;
    for (const core::PartIdentity& id : ids) {
        const QString file = folder + QString::number(++n) + q(".flv");
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("body");
        out.close();
        const core::Provenance written{core::FileKind::Joined, id, q("flv"),
                                       q("https://h/x.flv"), 4};
        ASSERT_EQ(core::writeProvenance(file, written), 0);
        const auto read = core::readProvenance(file);
        ASSERT_TRUE(read) << n;
        EXPECT_EQ(read->part, id);
        EXPECT_EQ(read->kind, core::FileKind::Joined);
        EXPECT_EQ(read->origin, q("https://h/x.flv"));
        EXPECT_EQ(core::FolderFiles(folder).find(core::FileKind::Joined, id, q("flv")), file);
    }
    const QString first = folder + q("1.flv");
    ASSERT_TRUE(QFile::link(first, folder + q("link.flv")));
    EXPECT_FALSE(core::readProvenance(folder + q("link.flv")));
    ASSERT_TRUE(QFile::copy(first, folder + q("1.flv.a1b2c3")));
    ASSERT_EQ(core::writeProvenance(folder + q("1.flv.a1b2c3"), *core::readProvenance(first)), 0);
    EXPECT_EQ(core::FolderFiles(folder).entries().size(), 3);
    QFile grown(first);
    ASSERT_TRUE(grown.open(QIODevice::Append));
    grown.write("more");
    grown.close();
    EXPECT_FALSE(core::readProvenance(first));
    EXPECT_EQ(core::originOf(q("https://u:p@h:8/a/b.flv?sign=1#f")), q("https://h:8/a/b.flv"));
    EXPECT_EQ(core::videoOf(q("https://www.h/video/av170001/?p=2")), q("/video/av170001"));
}

}  // namespace
