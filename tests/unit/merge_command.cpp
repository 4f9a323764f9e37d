// The joiner's argument list and placing a carried file without ever replacing one.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <csignal>

#include "core/JoinerCommand.h"

namespace {

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool writeAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

struct ArgumentCase {
    const char* folder;
    const char* base;
    int count;
    std::vector<const char*> expected;
};

TEST(JoinerArguments, OutputThenEverySegmentEachOneArgument) {
    const std::vector<ArgumentCase> cases = {
        {"/v/", "01 A", 2, {"/v/01 A.flv", "/v/01 A 2-1.flv", "/v/01 A 2-2.flv"}},
        // Blanks, quotes and Chinese pass as they are: no shell reads them.
        {"/home/u/下载 目录/",
         "03 \"标题\" $x",
         3,
         {"/home/u/下载 目录/03 \"标题\" $x.flv", "/home/u/下载 目录/03 \"标题\" $x 3-1.flv",
          "/home/u/下载 目录/03 \"标题\" $x 3-2.flv", "/home/u/下载 目录/03 \"标题\" $x 3-3.flv"}},
        // Placeholder-like text in a title stays as it is.
        {"/p/",
         "1 100%3 a%1",
         2,
         {"/p/1 100%3 a%1.flv", "/p/1 100%3 a%1 2-1.flv", "/p/1 100%3 a%1 2-2.flv"}},
        // The count is not padded.
        {"/s/",
         "7",
         10,
         {"/s/7.flv", "/s/7 10-1.flv", "/s/7 10-2.flv", "/s/7 10-3.flv", "/s/7 10-4.flv",
          "/s/7 10-5.flv", "/s/7 10-6.flv", "/s/7 10-7.flv", "/s/7 10-8.flv", "/s/7 10-9.flv",
          "/s/7 10-10.flv"}},
    };
    for (const ArgumentCase& c : cases) {
        QStringList expected;
        for (const char* text : c.expected) expected << QString::fromUtf8(text);
        const QString folder = QString::fromUtf8(c.folder);
        const QString base = QString::fromUtf8(c.base);
        EXPECT_EQ(merge::joinerArguments(folder, base, c.count), expected) << c.base;
        EXPECT_EQ(merge::workFilePath(folder, base), expected.front() + QStringLiteral(".$$$"))
            << c.base;
    }
}

TEST(PlaceFile, WritesOnlyWhatIsMissing) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString source = dir.filePath("source.bin");
    QByteArray payload;
    for (int i = 0; i < 70000; ++i) payload.append(char(i * 7));
    ASSERT_TRUE(writeAll(source, payload));

    // Missing: written byte for byte, executable when asked.
    const QString exe = dir.filePath("FlvBind.exe");
    ASSERT_TRUE(merge::placeFile(source, exe, true));
    EXPECT_EQ(readAll(exe), payload);
    EXPECT_TRUE(QFileInfo(exe).isExecutable());
    const QString lib = dir.filePath("FLVLib.dll");
    ASSERT_TRUE(merge::placeFile(source, lib, false));
    EXPECT_EQ(readAll(lib), payload);
    EXPECT_FALSE(QFileInfo(lib).permissions() & QFileDevice::ExeOwner);

    // Present, whatever its content: left alone.
    const QString old = dir.filePath("old.dll");
    ASSERT_TRUE(writeAll(old, "an older build"));
    EXPECT_TRUE(merge::placeFile(source, old, true));
    EXPECT_EQ(readAll(old), QByteArray("an older build"));
    const QString empty = dir.filePath("empty.dll");
    ASSERT_TRUE(writeAll(empty, QByteArray()));
    EXPECT_TRUE(merge::placeFile(source, empty, false));
    EXPECT_EQ(QFileInfo(empty).size(), 0);

    // A folder in the file's place is no file: nothing can be written there, and the folder
    // stays as it is.
    const QString folderInPlace = dir.filePath("taken.dll");
    ASSERT_TRUE(QDir().mkdir(folderInPlace));
    EXPECT_FALSE(merge::placeFile(source, folderInPlace, false));
    EXPECT_TRUE(QFileInfo(folderInPlace).isDir());

    // A folder that cannot hold files (its "folder" is a file, which stops root too).
    const QString blocked = dir.filePath("source.bin/FlvBind.exe");
    EXPECT_FALSE(merge::placeFile(source, blocked, true));
    EXPECT_FALSE(QFileInfo::exists(blocked));
    // No source: nothing written.
    const QString orphan = dir.filePath("orphan.exe");
    EXPECT_FALSE(merge::placeFile(dir.filePath("none"), orphan, true));
    EXPECT_FALSE(QFileInfo::exists(orphan));
}

// A disk that fills up while the file is written (a file size limit stands in for it): no part
// of the file may stay, or it would pass for the real one at every later start.
TEST(PlaceFile, WriteCutShortLeavesNothing) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString source = dir.filePath("source.bin");
    ASSERT_TRUE(writeAll(source, QByteArray(200000, 'x')));
    const QString target = dir.filePath("FlvBind.exe");

    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    small.rlim_cur = 8192;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool placed = merge::placeFile(source, target, true);
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(placed);
    EXPECT_FALSE(QFileInfo::exists(target));
    // With room again, the next start writes it whole.
    ASSERT_TRUE(merge::placeFile(source, target, true));
    EXPECT_EQ(QFileInfo(target).size(), 200000);
}

}  // namespace
