// Site settings from the user's file: each well-formed value replaces the built-in one, anything
// else keeps it and is reported by name only.

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "core/SiteSettings.h"

namespace {

// Runs loadSiteSettings over a table of file contents and compares the returned hosts and keys,
// and the list of refused keys, with what the row expects. Each row writes its text into a
// temporary directory of its own, so no row can see another's file. Expected settings start from a
// default-constructed SiteSettings, so a key that the file omits or gets wrong must come back
// equal to the built-in value.
struct SettingsCase {
    const char* name;
    const char* file;  // nullptr: no file at all
    resolve::SiteSettings expected;
    QStringList refusedKeys;
};

// Takes a plain function pointer, to which a lambda converts only while it captures nothing.
// Fields that the lambda leaves alone keep their built-in values.
resolve::SiteSettings with(void (*change)(resolve::SiteSettings&)) {
    resolve::SiteSettings s;
    change(s);
    return s;
}

TEST(SiteSettingsFile, OverridesOnlyWellFormedValues) {
    const std::vector<SettingsCase> cases = {
        {"no file", nullptr, {}, {}},
        {"empty file", "", {}, {}},
        {"other group only", "[other]\nAppKey=0123456789abcdef\n", {}, {}},
        {"every key",
         "[site]\nWebHost=http://www.example.test:8080\nApiHost=https://api.example.test/\n"
         "InterfaceHost=https://if.example.test\nSpaceHost=https://space.example.test\n"
         "AppKey=0123456789abcdef\nAppSecret=0123456789abcdef0123456789abcdef\n",
         with([](resolve::SiteSettings& s) {
             s.WebHost = "http://www.example.test:8080";
             s.ApiHost = "https://api.example.test";  // the trailing "/" goes
             s.InterfaceHost = "https://if.example.test";
             s.SpaceHost = "https://space.example.test";
             s.AppKey = "0123456789abcdef";
             s.AppSecret = "0123456789abcdef0123456789abcdef";
         }),
         {}},
        {"malformed values keep the built-in ones",
         "[site]\nWebHost=ftp://www.example.test\nApiHost=https://api.example.test/x\n"
         "InterfaceHost=www.example.test\nSpaceHost=https://space.example.test?a=1\n"
         "AppKey=0123456789ABCDEF\nAppSecret=not-a-secret-of-the-right-form!!\n",
         {},
         {"WebHost", "ApiHost", "InterfaceHost", "SpaceHost", "AppKey", "AppSecret"}},
        {"one good, one short",
         "[site]\nAppKey=fedcba9876543210\nAppSecret=abc\n",
         with([](resolve::SiteSettings& s) { s.AppKey = "fedcba9876543210"; }),
         {"AppSecret"}},
    };
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString path = dir.filePath("site.ini");
        // An empty string is still a non-null pointer, so "empty file" creates a file of zero
        // bytes while "no file" leaves the path absent.
        if (c.file) {
            QFile out(path);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            // Leaving this block destroys out, which flushes and closes the file before the loader
            // reads it.
            out.write(c.file);
        }
        QStringList refused;
        const resolve::SiteSettings got = resolve::loadSiteSettings(path, &refused);
        EXPECT_EQ(got.WebHost, c.expected.WebHost);
        EXPECT_EQ(got.ApiHost, c.expected.ApiHost);
        EXPECT_EQ(got.InterfaceHost, c.expected.InterfaceHost);
        EXPECT_EQ(got.SpaceHost, c.expected.SpaceHost);
        EXPECT_EQ(got.AppKey, c.expected.AppKey);
        EXPECT_EQ(got.AppSecret, c.expected.AppSecret);
        // Stops here on a mismatch, because the loop below indexes both lists with the same i.
        ASSERT_EQ(refused.size(), c.refusedKeys.size()) << refused.join('\n').toStdString();
        // Entries are matched by position, so refusals must come in the order listed in the table.
        for (int i = 0; i < refused.size(); ++i) {
            EXPECT_TRUE(refused[i].contains(c.refusedKeys[i])) << refused[i].toStdString();
            // A refused value may be a mistyped secret: it never appears in the report.
            EXPECT_FALSE(refused[i].contains("not-a-secret")) << refused[i].toStdString();
            // Catches a report that quotes the whole "Key=value" line.
            EXPECT_FALSE(refused[i].contains("=")) << refused[i].toStdString();
        }
    }
}

}  // namespace
