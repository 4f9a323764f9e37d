/*
 * Tests how the command line becomes options and how those options take effect: selections of
 * parts or videos, address lists, the save folder and the retry settings of a session. A selection
 * works in two steps: parse checks the text alone, and pick later applies it to a listing whose
 * length is then known. The parser answers with a status, and either the options or the message is
 * looked at accordingly. The last test follows values from the argument list down to the engines
 * behind the session's downloaders.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "cli/Options.h"
#include "cli/PartSelection.h"
#include "cli/Run.h"
#include "core/Session.h"
#include "core/EngineDownloader.h"
#include "engine/MultiDownLoader.h"

using cli::ParsedCommandLine;
using cli::PartSelection;

namespace {

// Runs both steps of a selection. A failure in either is recorded and gives an empty list, so the
// optional is not dereferenced when parse refused the text and the caller's comparison still runs.
QList<int> picked(const QString& text, int count) {
    QString error;
    auto selection = PartSelection::parse(text, &error);
    EXPECT_TRUE(selection) << text.toStdString() << ": " << error.toStdString();
    if (!selection) return {};
    auto chosen = selection->pick(count, &error);
    EXPECT_TRUE(chosen) << error.toStdString();
    return chosen.value_or(QList<int>{});
}

}  // namespace

TEST(PartSelection, ListsAndRangesPickPositionsOnceInListingOrder) {
    EXPECT_EQ(picked("1,3-5", 6), (QList<int>{0, 2, 3, 4}));
    // Users count from 1, positions from 0: 5 gives 4, 2 - 3 gives 1 and 2, and the last 2 gives 1
    // again. The result is sorted and holds 1 once; blanks around numbers and dashes do not
    // matter.
    EXPECT_EQ(picked(" 5 , 2 - 3 ,2", 6), (QList<int>{1, 2, 4}));
    EXPECT_EQ(picked("4-4", 4), (QList<int>{3}));
    EXPECT_EQ(picked("1-3,2-6", 6), (QList<int>{0, 1, 2, 3, 4, 5}));
    QString error;
    // A selection that was never parsed stands for the whole listing. On an empty listing it must
    // give an empty list, not a failure: an optional without a value would not compare equal.
    EXPECT_EQ(PartSelection().pick(3, &error), (QList<int>{0, 1, 2}));
    EXPECT_EQ(PartSelection().pick(0, &error), QList<int>{});
}

TEST(PartSelection, RefusesWhatIsNoListOfParts) {
    // One bad item refuses the whole text, as in "1,0-2", where the 1 alone would do. The "２" is a
    // digit outside ASCII, and 99999999999 does not fit a 32-bit int.
    for (const char* text : {"", "0", "1,,2", "a", "1-", "-3", "5-3", "1-2-3", "1.5", "+2", "3 4",
                             "２", "1,0-2", "99999999999"}) {
        QString error;
        EXPECT_FALSE(PartSelection::parse(QString::fromUtf8(text), &error)) << text;
        // No listing is passed to parse here, so this also holds the default wording to that of
        // parts.
        EXPECT_TRUE(error.startsWith("--parts")) << text;
    }
}

TEST(PartSelection, PartsBeyondTheListingAreNamed) {
    QString error;
    auto selection = PartSelection::parse("2,4-7", &error);
    ASSERT_TRUE(selection);
    // Of 4-7 only 7 is beyond six parts, yet the pick fails as a whole instead of leaving it out.
    // The same selection then succeeds on seven parts, so a failed pick must not spoil it and the
    // last part counts as existing.
    EXPECT_FALSE(selection->pick(6, &error));
    EXPECT_TRUE(error.contains("7")) << error.toStdString();
    EXPECT_TRUE(selection->pick(7, &error));
}

// The messages name the option and what its numbers count: an uploader's videos, or a video's
// parts.
TEST(PartSelection, MessagesNameTheOptionAndWhatItCounts) {
    using Listing = PartSelection::Listing;
    const struct {
        Listing listing;
        const char* text;
        int count;  // of the listing, for a text that is read
        const char* message;
    } cases[] = {
        {Listing::Parts, "x", 0, "--parts: \"x\" is not a part number or a range like 3-5"},
        {Listing::Videos, "x", 0, "--videos: \"x\" is not a video number or a range like 3-5"},
        {Listing::Videos, "5-3", 0, "--videos: the range \"5-3\" runs backwards"},
        {Listing::Parts, "4", 3, "--parts: part 4 does not exist, the video has 3"},
        {Listing::Videos, "2-9", 5, "--videos: video 9 does not exist, the uploader has 5"},
    };
    for (const auto& c : cases) {
        QString error;
        const auto selection = PartSelection::parse(c.text, &error, c.listing);
        // A text refused by parse has its message already; one that was read must fail in pick.
        // Both ways end at the same comparison. For 2-9 of five videos the message names 9, the
        // highest number asked for, not 6, the first one missing.
        if (selection) {
            EXPECT_FALSE(selection->pick(c.count, &error)) << c.text;
        }
        EXPECT_EQ(error.toStdString(), c.message);
    }
    // The same wording must come through the full parser. The uploader is given because --videos
    // without one is refused for that reason instead.
    const ParsedCommandLine r =
        cli::parseCommandLine({"kestrova-cli", "--uploader", "7", "--videos", "0"}, "/tmp");
    EXPECT_EQ(r.status, ParsedCommandLine::Error);
    EXPECT_EQ(r.message.toStdString(), "--videos: \"0\" is not a video number or a range like 3-5");
}

// Parses argument lists against a temporary folder, which stands in for the current folder: it is
// the default save folder, and relative folders are resolved against it.
class CommandLine : public testing::Test {
protected:
    ParsedCommandLine parse(QStringList args) {
        // The parser expects the program's name first, as in argv, so the tests can leave it out.
        args.prepend("kestrova-cli");
        return cli::parseCommandLine(args, dir.path());
    }
    QTemporaryDir dir;
};

TEST_F(CommandLine, DefaultsAreThoseOfTheWindow) {
    const auto r = parse({"https://www.kestrova.com/video/av1/"});
    ASSERT_EQ(r.status, ParsedCommandLine::Run) << r.message.toStdString();
    EXPECT_EQ(r.options.addresses, QStringList{"https://www.kestrova.com/video/av1/"});
    EXPECT_TRUE(r.options.uploader.isEmpty());
    EXPECT_TRUE(r.options.archive.isEmpty());
    EXPECT_FALSE(r.options.force);
    EXPECT_TRUE(r.options.parts.all());
    EXPECT_EQ(r.options.quality, 0);
    // The folder is stored as an absolute path with a slash at its end.
    EXPECT_EQ(r.options.folder, QDir(dir.path()).absolutePath() + "/");
    EXPECT_EQ(r.options.tasks, 3);
    EXPECT_EQ(r.options.connections, 5);
    // -1 stands for "not given". It cannot be replaced by one default pause, since videos and
    // comments then wait for different times, 5000 and 2000 ms.
    EXPECT_EQ(r.options.retryPauseMs, -1);
    EXPECT_EQ(r.options.retries, 4);
    EXPECT_EQ(r.options.verbosity, cli::Verbosity::Normal);
    EXPECT_TRUE(r.options.addNumber);
    EXPECT_FALSE(r.options.numbersAsNames);
    EXPECT_TRUE(r.options.merge);
    EXPECT_EQ(r.options.format, remux::Format::Flv);
    EXPECT_FALSE(r.options.comments);
    EXPECT_FALSE(r.options.json);
    EXPECT_FALSE(r.options.listOnly);
}

TEST_F(CommandLine, EveryOptionReachesItsField) {
    QDir(dir.path()).mkdir("out");
    // The numbers differ from the defaults, so an option that is accepted but not stored shows up.
    // Short letters, separate values and values after an equals sign are mixed on purpose of
    // covering each form.
    const auto r =
        parse({"-I",         "2-3",    "--quality",   "480P",          "-o",         "out",
               "--tasks=20", "-n",     "1",           "--retry-pause", "0",          "--retries",
               "9",          "-q",     "--numbering", "only",          "--no-merge", "--comments",
               "--ass",      "--json", "--list",      "addr"});
    ASSERT_EQ(r.status, ParsedCommandLine::Run) << r.message.toStdString();
    const auto& o = r.options;
    EXPECT_FALSE(o.parts.all());
    QString error;
    EXPECT_EQ(o.parts.pick(4, &error), (QList<int>{1, 2}));
    // Quality is held as a code, not as a height: 480P gives 2 here, and 360, written without the
    // P, gives 3 below.
    EXPECT_EQ(o.quality, 2);
    EXPECT_EQ(o.folder, QDir(dir.path()).absoluteFilePath("out") + "/");
    EXPECT_EQ(o.tasks, 20);
    EXPECT_EQ(o.connections, 1);
    // A pause of 0 is a real value and must stay distinct from the -1 of an option not given.
    EXPECT_EQ(o.retryPauseMs, 0);
    EXPECT_EQ(o.retries, 9);
    EXPECT_EQ(o.verbosity, cli::Verbosity::Quiet);
    EXPECT_TRUE(o.numbersAsNames);
    EXPECT_FALSE(o.merge);
    EXPECT_TRUE(o.comments);
    EXPECT_TRUE(o.ass);
    EXPECT_TRUE(o.json);
    EXPECT_TRUE(o.listOnly);

    const auto none = parse({"--numbering", "none", "--quality=360", "-v", "addr"});
    ASSERT_EQ(none.status, ParsedCommandLine::Run);
    EXPECT_FALSE(none.options.addNumber);
    EXPECT_FALSE(none.options.numbersAsNames);
    EXPECT_EQ(none.options.quality, 3);
    EXPECT_EQ(none.options.verbosity, cli::Verbosity::Verbose);
    EXPECT_EQ(parse({"--parts", "2", "--quiet", "addr"}).options.verbosity, cli::Verbosity::Quiet);
    EXPECT_EQ(parse({"--verbose", "--retries=0", "addr"}).options.retries, 0);
    // -P is wget's and yt-dlp's letter for the folder; a missing folder is made later, not refused.
    const auto folder = parse({"-P", "not/yet", "addr"});
    ASSERT_EQ(folder.status, ParsedCommandLine::Run) << folder.message.toStdString();
    EXPECT_EQ(folder.options.folder, QDir(dir.path()).absoluteFilePath("not/yet") + "/");
    // The option counts seconds and the field milliseconds, so 600 becomes 600000. It is also the
    // longest pause accepted: 601 is refused further down.
    EXPECT_EQ(parse({"--retry-pause=600", "addr"}).options.retryPauseMs, 600000);
    EXPECT_EQ(parse({"--format", "mp4", "addr"}).options.format, remux::Format::Mp4);
    // Format names are read without regard to case.
    EXPECT_EQ(parse({"--format=MKV", "addr"}).options.format, remux::Format::Mkv);
    EXPECT_EQ(parse({"--format", "flv", "addr"}).options.format, remux::Format::Flv);
}

// Several addresses, a batch file and an uploader make one batch, in that order.
TEST_F(CommandLine, BatchesTakeSeveralSources) {
    const auto r = parse({"a", "b", "-a", "list.txt", "--uploader", "77", "--videos", "2-3",
                          "--archive", "done.txt", "--force"});
    ASSERT_EQ(r.status, ParsedCommandLine::Run) << r.message.toStdString();
    EXPECT_EQ(r.options.addresses, (QStringList{"a", "b"}));
    // Neither list.txt nor done.txt exists in the test's folder, and parsing succeeds all the
    // same: it only passes the names on.
    EXPECT_EQ(r.options.batchFile, "list.txt");
    EXPECT_EQ(r.options.uploader, "77");
    QString error;
    EXPECT_EQ(r.options.videos.pick(5, &error), (QList<int>{1, 2}));
    EXPECT_EQ(r.options.archive, "done.txt");
    EXPECT_TRUE(r.options.force);
    // An uploader alone is enough.
    EXPECT_EQ(parse({"--uploader", "77"}).status, ParsedCommandLine::Run);
}

TEST(AddressList, SkipsBlankLinesAndComments) {
    // Line by line: "a" is kept, the empty line and the indented note are dropped, "  b  " loses
    // its blanks and carriage return, and "#c" is dropped.
    EXPECT_EQ(cli::readAddressList("a\n\n  # note\n  b  \r\n#c\n"), (QStringList{"a", "b"}));
    EXPECT_TRUE(cli::readAddressList("").isEmpty());
}

TEST_F(CommandLine, WrongInputIsRefusedWithWhatWasWrong) {
    // A plain file, for the case below that gives it to -o as the folder.
    QFile file(dir.filePath("f"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // Each text is a fragment the message must contain, mostly the option's long name even when
    // the short letter was typed: "-j x" is reported as --tasks. The 21 tasks lie just past the
    // limit, as 20 are accepted above.
    const struct {
        QStringList args;
        const char* says;
    } cases[] = {
        {{}, "address"},
        {{"--videos", "1", "a"}, "--uploader"},
        {{"--uploader", " ", "a"}, "--uploader"},
        {{"--uploader", "7", "--videos", "x"}, "--videos"},
        {{"--quality", "4k", "a"}, "--quality"},
        {{"--tasks", "0", "a"}, "--tasks"},
        {{"--tasks", "21", "a"}, "--tasks"},
        {{"-j", "x", "a"}, "--tasks"},
        {{"--connections", "11", "a"}, "--connections"},
        {{"--retry-pause", "601", "a"}, "--retry-pause"},
        {{"--retry-pause=-1", "a"}, "--retry-pause"},
        {{"--retries", "101", "a"}, "--retries"},
        {{"--retries=-1", "a"}, "--retries"},
        {{"--retries", "x", "a"}, "--retries"},
        {{"-q", "-v", "a"}, "exclude"},
        // Letters that mean something else in wget or yt-dlp are not ours.
        {{"-c", "a"}, "'c'"},
        {{"-l", "a"}, "'l'"},
        {{"-p", "1", "a"}, "'p'"},
        {{"-o", "f", "a"}, "not a folder"},
        {{"--numbering", "both", "a"}, "--numbering"},
        {{"--parts", "3-1", "a"}, "--parts"},
        {{"--speed", "a"}, "speed"},
        {{"--ass", "a"}, "--comments"},
        {{"--format", "avi", "a"}, "--format"},
        {{"--format=", "a"}, "--format"},
    };
    for (const auto& c : cases) {
        const auto r = parse(c.args);
        EXPECT_EQ(r.status, ParsedCommandLine::Error) << c.args.join(' ').toStdString();
        EXPECT_TRUE(r.message.contains(c.says))
            << c.args.join(' ').toStdString() << " -> " << r.message.toStdString();
    }
}

TEST_F(CommandLine, HelpListsEveryOption) {
    // Help is asked for without an address, which would otherwise be an error.
    const auto r = parse({"--help"});
    ASSERT_EQ(r.status, ParsedCommandLine::Help);
    for (const char* option :
         {"ADDRESS", "-I, --parts", "--quality", "-o, -P, --output", "--tasks", "--connections",
          "--retries", "--retry-pause", "-q, --quiet", "-v, --verbose", "--numbering", "--no-merge",
          "--format", "--comments", "--ass", "--list", "--json", "Exit status"}) {
        // Letters and long names are matched together as printed, so a change to the layout of the
        // help text also fails here.
        EXPECT_TRUE(r.message.contains(option)) << option;
    }
}

// The folder of -o is made with the folders above it; one that cannot be made is named with why.
TEST(SaveFolder, IsMadeWithItsParentsOrRefusedWithWhy) {
    QTemporaryDir dir;
    QFile file(dir.filePath("file"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    QDir(dir.path()).mkdir("locked");
    ::chmod(QFile::encodeName(dir.filePath("locked")).constData(), 0500);
    // The rows run in order and share one folder: the second finds a/b/c already made by the
    // first. The two refusals name different folders: for file/x it is the file standing in the
    // way, for locked/x the folder that could not be made.
    const struct {
        QString folder;
        bool made;
        QString says;
    } cases[] = {
        {dir.filePath("a/b/c"), true, {}},
        {dir.filePath("a/b/c/"), true, {}},  // there already
        {dir.filePath("a//b/./d"), true, {}},
        {dir.filePath("file/x"), false,
         "the folder " + dir.filePath("file") +
             " cannot be made: a part of the path is not a folder (ENOTDIR)"},
        // Root is let in anyway.
        {dir.filePath("locked/x"), ::geteuid() == 0,
         ::geteuid() == 0 ? QString()
                          : "the folder " + dir.filePath("locked/x") +
                                " cannot be made: permission denied (EACCES)"},
    };
    for (const auto& c : cases) {
        QString error;
        EXPECT_EQ(cli::makeFolder(c.folder, &error), c.made) << c.folder.toStdString();
        // On success the error must stay empty, which the rows that are made also check.
        EXPECT_EQ(error, c.says) << c.folder.toStdString();
        if (c.made) {
            EXPECT_TRUE(QFileInfo(c.folder).isDir()) << c.folder.toStdString();
        }
    }
    ::chmod(QFile::encodeName(dir.filePath("locked")).constData(), 0700);
}

// --retries and --retry-pause reach the downloaders of videos and of comments.
TEST(SessionSettings, RetriesAndPauseReachTheDownloaders) {
    // Retries come after a first try, so 0 gives 1 try, 12 gives 13 and the default 4 gives 5. A
    // given pause of 7 seconds replaces both defaults with 7000 ms.
    const struct {
        QStringList args;
        int tries, videoPauseMs, commentPauseMs;
    } cases[] = {
        {{}, 5, 5000, 2000},
        {{"--retries", "0"}, 1, 5000, 2000},
        {{"--retries", "12", "--retry-pause", "7"}, 13, 7000, 7000},
    };
    QTemporaryDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const auto parsed = cli::parseCommandLine(
            QStringList{"kestrova-cli"} + c.args + QStringList{"addr"}, dir.path());
        ASSERT_EQ(parsed.status, ParsedCommandLine::Run) << parsed.message.toStdString();
        core::Session session(cli::sessionSettings(parsed.options, {}));
        kdl::TclMultiDownLoader* videos = core::engineOf(session.videos());
        kdl::TclMultiDownLoader* comments = core::engineOf(session.commentLoader());
        // Stops the test here if an engine is not found, since the lines below dereference both
        // pointers.
        ASSERT_TRUE(videos && comments);
        EXPECT_EQ(videos->TryCount(), c.tries);
        EXPECT_EQ(comments->TryCount(), c.tries);
        EXPECT_EQ(videos->ReconnectAfter(), c.videoPauseMs);
        EXPECT_EQ(comments->ReconnectAfter(), c.commentPauseMs);
    }
}
