#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "cli/Options.h"
#include "cli/PartSelection.h"

using cli::ParsedCommandLine;
using cli::PartSelection;

namespace {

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
    EXPECT_EQ(picked(" 5 , 2 - 3 ,2", 6), (QList<int>{1, 2, 4}));
    EXPECT_EQ(picked("4-4", 4), (QList<int>{3}));
    EXPECT_EQ(picked("1-3,2-6", 6), (QList<int>{0, 1, 2, 3, 4, 5}));
    QString error;
    EXPECT_EQ(PartSelection().pick(3, &error), (QList<int>{0, 1, 2}));
    EXPECT_EQ(PartSelection().pick(0, &error), QList<int>{});
}

TEST(PartSelection, RefusesWhatIsNoListOfParts) {
    for (const char* text : {"", "0", "1,,2", "a", "1-", "-3", "5-3", "1-2-3", "1.5", "+2", "3 4",
                             "２", "1,0-2", "99999999999"}) {
        QString error;
        EXPECT_FALSE(PartSelection::parse(QString::fromUtf8(text), &error)) << text;
        EXPECT_TRUE(error.startsWith("--parts")) << text;
    }
}

TEST(PartSelection, PartsBeyondTheListingAreNamed) {
    QString error;
    auto selection = PartSelection::parse("2,4-7", &error);
    ASSERT_TRUE(selection);
    EXPECT_FALSE(selection->pick(6, &error));
    EXPECT_TRUE(error.contains("7")) << error.toStdString();
    EXPECT_TRUE(selection->pick(7, &error));
}

class CommandLine : public testing::Test {
protected:
    ParsedCommandLine parse(QStringList args) {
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
    EXPECT_EQ(r.options.folder, QDir(dir.path()).absolutePath() + "/");
    EXPECT_EQ(r.options.tasks, 3);
    EXPECT_EQ(r.options.connections, 5);
    EXPECT_EQ(r.options.retryPauseMs, -1);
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
    const auto r = parse({"-p", "2-3", "--quality", "480P", "-o", "out", "--tasks=20", "-n", "1",
                          "--retry-pause", "0", "--numbering", "only", "--no-merge", "--comments",
                          "--ass", "--json", "--list", "addr"});
    ASSERT_EQ(r.status, ParsedCommandLine::Run) << r.message.toStdString();
    const auto& o = r.options;
    EXPECT_FALSE(o.parts.all());
    QString error;
    EXPECT_EQ(o.parts.pick(4, &error), (QList<int>{1, 2}));
    EXPECT_EQ(o.quality, 2);
    EXPECT_EQ(o.folder, QDir(dir.path()).absoluteFilePath("out") + "/");
    EXPECT_EQ(o.tasks, 20);
    EXPECT_EQ(o.connections, 1);
    EXPECT_EQ(o.retryPauseMs, 0);
    EXPECT_TRUE(o.numbersAsNames);
    EXPECT_FALSE(o.merge);
    EXPECT_TRUE(o.comments);
    EXPECT_TRUE(o.ass);
    EXPECT_TRUE(o.json);
    EXPECT_TRUE(o.listOnly);

    const auto none = parse({"--numbering", "none", "-q", "360", "addr"});
    ASSERT_EQ(none.status, ParsedCommandLine::Run);
    EXPECT_FALSE(none.options.addNumber);
    EXPECT_FALSE(none.options.numbersAsNames);
    EXPECT_EQ(none.options.quality, 3);
    EXPECT_EQ(parse({"--retry-pause=600", "addr"}).options.retryPauseMs, 600000);
    EXPECT_EQ(parse({"--format", "mp4", "addr"}).options.format, remux::Format::Mp4);
    EXPECT_EQ(parse({"--format=MKV", "addr"}).options.format, remux::Format::Mkv);
    EXPECT_EQ(parse({"--format", "flv", "addr"}).options.format, remux::Format::Flv);
}

// Several addresses, a batch file and an uploader make one batch, in that order.
TEST_F(CommandLine, BatchesTakeSeveralSources) {
    const auto r = parse({"a", "b", "-a", "list.txt", "--uploader", "77", "--videos", "2-3",
                          "--archive", "done.txt", "--force"});
    ASSERT_EQ(r.status, ParsedCommandLine::Run) << r.message.toStdString();
    EXPECT_EQ(r.options.addresses, (QStringList{"a", "b"}));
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
    EXPECT_EQ(cli::readAddressList("a\n\n  # note\n  b  \r\n#c\n"), (QStringList{"a", "b"}));
    EXPECT_TRUE(cli::readAddressList("").isEmpty());
}

TEST_F(CommandLine, WrongInputIsRefusedWithWhatWasWrong) {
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
        {{"--numbering", "both", "a"}, "--numbering"},
        {{"--parts", "3-1", "a"}, "--parts"},
        {{"-o", "missing", "a"}, "missing"},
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
    const auto r = parse({"--help"});
    ASSERT_EQ(r.status, ParsedCommandLine::Help);
    for (const char* option :
         {"ADDRESS", "--parts", "--quality", "--output", "--tasks", "--connections",
          "--retry-pause", "--numbering", "--no-merge", "--format", "--comments", "--ass", "--list",
          "--json", "Exit status"}) {
        EXPECT_TRUE(r.message.contains(option)) << option;
    }
}
