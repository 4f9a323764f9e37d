/*
 * Pins the exact text of kdl::FormatSize and kdl::FormatSpeed through tables of inputs and
 * expected strings. Sizes take no locale; speeds are checked both with an explicit locale and with
 * the process-wide default.
 */
#include <gtest/gtest.h>

#include "core/Formatters.h"

namespace {

struct SizeCase {
    std::int64_t bytes;
    const char* text;
};

TEST(FormatSize, ThreeFiguresPerUnit) {
    // Unit and decimals follow the value before rounding: 1048575 bytes is 1023.999 KB, so it
    // prints as 1024KB, not 1.00MB. GB is the largest unit, hence 5120GB for the last row.
    const SizeCase cases[] = {
        {0, "0"},
        {1023, "1023"},
        {1024, "1.00KB"},
        {1536, "1.50KB"},
        {10239, "10.00KB"},  // rounds up just below the 10 KB line
        {10240, "10.0KB"},
        {102399, "100.0KB"},
        {102400, "100KB"},
        {1048575, "1024KB"},
        {1048576, "1.00MB"},
        {52428800, "50.0MB"},
        {104857600, "100MB"},
        {1073741824, "1.00GB"},
        {10737418240LL, "10.0GB"},
        {107374182400LL, "100GB"},
        {5LL << 40, "5120GB"},
    };
    for (const SizeCase& c : cases)
        EXPECT_EQ(kdl::FormatSize(c.bytes).toStdString(), c.text) << c.bytes;
}

struct SpeedCase {
    double bytesPerSecond;
    const char* english;
    const char* german;
};

TEST(FormatSpeed, UnitsAndLocaleSeparators) {
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QLocale german(QLocale::German, QLocale::Germany);
    // Speeds keep two decimals at every size and stop at MB, so 3 GB per second gives 3,072.00
    // MB/S.
    const SpeedCase cases[] = {
        {0, "0.00 B/S", "0,00 B/S"},
        {500, "500.00 B/S", "500,00 B/S"},
        {1000, "1,000.00 B/S", "1.000,00 B/S"},
        {1023.999, "1,024.00 B/S", "1.024,00 B/S"},
        {1024, "1.00 KB/S", "1,00 KB/S"},
        {1048575, "1,024.00 KB/S", "1.024,00 KB/S"},
        {2621440, "2.50 MB/S", "2,50 MB/S"},
        {1024.0 * 1024 * 1024 * 3, "3,072.00 MB/S", "3.072,00 MB/S"},
    };
    for (const SpeedCase& c : cases) {
        EXPECT_EQ(kdl::FormatSpeed(c.bytesPerSecond, english).toStdString(), c.english);
        EXPECT_EQ(kdl::FormatSpeed(c.bytesPerSecond, german).toStdString(), c.german);
    }
}

TEST(FormatSpeed, DefaultLocaleIsUsed) {
    // Holds the default locale for the restore at the end, which a failed EXPECT does not skip;
    // otherwise later tests would inherit the C locale.
    const QLocale saved;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(kdl::FormatSpeed(1000).toStdString(), "1.000,00 B/S");
    // The C locale omits group separators by default; the speed text keeps them.
    QLocale::setDefault(QLocale::c());
    EXPECT_EQ(kdl::FormatSpeed(1000).toStdString(), "1,000.00 B/S");
    QLocale::setDefault(saved);
}

}  // namespace
