// --limit-rate: what rates it takes, and what it refuses.

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "cli/Options.h"

namespace {

// Checks the rate parser directly on accepted and refused texts, then through the whole command
// line, where a bad rate must become an error that names its option.
TEST(LimitRate, TakesBytesKilobytesAndMegabytesOf1024) {
    const struct {
        const char* text;
        qint64 bytes;
    } cases[] = {
        {"0", 0},
        {"0K", 0},
        {"1", 1},
        {"500", 500},
        {"20k", 20480},
        {"20K", 20480},
        {"2M", 2097152},
        {"2m", 2097152},
        {"1.5M", 1572864},
        {" 64K ", 65536},
        {".5K", 512},
        {"100M", 104857600},
        {"1024M", 1073741824},
    };
    for (const auto& c : cases) {
        // Starts at -1, which no case expects, so the zero cases pass only if the parser really
        // writes 0.
        qint64 bytes = -1;
        EXPECT_TRUE(cli::parseRate(QString::fromUtf8(c.text), &bytes)) << c.text;
        EXPECT_EQ(bytes, c.bytes) << c.text;
    }
}

TEST(LimitRate, RefusesWhatIsNoRate) {
    // "0.4" is refused although "0" is taken. 2000000000M is about 2.1e15 bytes, which still fits
    // a qint64, so the refusal comes from a lower bound than overflow.
    for (const char* text : {"", "K", "-1", "-1M", "+2M", "2G", "2MB", "2 M", "1e6", "inf", "nan",
                             "1.2.3", ".", "0.4", "x", "２M", "2000000000M"}) {
        // A refused text must leave the caller's value untouched, hence a 7 that has to survive.
        qint64 bytes = 7;
        EXPECT_FALSE(cli::parseRate(QString::fromUtf8(text), &bytes)) << text;
        EXPECT_EQ(bytes, 7) << text;
    }
}

TEST(LimitRate, OnTheCommandLine) {
    QTemporaryDir dir;
    const auto parse = [&](QStringList args) {
        // The parser expects the program name first, as in argv.
        args.prepend("kestrova-cli");
        return cli::parseCommandLine(args, dir.path());
    };
    auto r = parse({"a"});
    ASSERT_EQ(r.status, cli::ParsedCommandLine::Run);
    // Without the option the rate is 0, the same value an explicit "0" parses to.
    EXPECT_EQ(r.options.rateLimit, 0);
    r = parse({"--limit-rate", "2M", "a"});
    ASSERT_EQ(r.status, cli::ParsedCommandLine::Run) << r.message.toStdString();
    EXPECT_EQ(r.options.rateLimit, 2 << 20);
    r = parse({"--limit-rate=300k", "a"});
    EXPECT_EQ(r.options.rateLimit, 300 << 10);
    for (const char* wrong : {"fast", "-5", ""}) {
        r = parse({QStringLiteral("--limit-rate=") + wrong, "a"});
        EXPECT_EQ(r.status, cli::ParsedCommandLine::Error) << wrong;
        EXPECT_TRUE(r.message.startsWith("--limit-rate")) << r.message.toStdString();
    }
    r = parse({"--help"});
    EXPECT_TRUE(r.message.contains("--limit-rate <RATE>")) << r.message.toStdString();
}

}  // namespace
