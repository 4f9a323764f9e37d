/*
 * Turns byte counts and speeds into short display text, choosing the largest unit, in steps of
 * 1024, that the value reaches.
 */
#include "core/Formatters.h"

namespace kdl {

QString FormatSize(std::int64_t bytes) {
    constexpr double kKB = 1024.0;
    constexpr double kMB = kKB * 1024.0;
    constexpr double kGB = kMB * 1024.0;
    const double x = double(bytes);
    struct Step {
        double from;
        double unit;
        const char* format;
    };
    // Largest threshold first, as the first match wins. The unit is chosen before rounding:
    // 1048575 bytes is still below 1 MB and prints as "1024KB".
    static constexpr Step steps[] = {
        {100 * kGB, kGB, "%5.0fGB"}, {10 * kGB, kGB, "%5.1fGB"}, {kGB, kGB, "%5.2fGB"},
        {100 * kMB, kMB, "%5.0fMB"}, {10 * kMB, kMB, "%5.1fMB"}, {kMB, kMB, "%5.2fMB"},
        {100 * kKB, kKB, "%5.0fKB"}, {10 * kKB, kKB, "%5.1fKB"}, {kKB, kKB, "%5.2fKB"},
    };
    for (const Step& step : steps) {
        if (x >= step.from) return QString::asprintf(step.format, x / step.unit).trimmed();
    }
    return QString::asprintf("%5.0f ", x).trimmed();
}

QString FormatSpeed(double v, const QLocale& locale) {
    QLocale numbers = locale;
    // Clearing the option brings group separators back where the locale leaves them out, as the C
    // locale does.
    numbers.setNumberOptions(numbers.numberOptions() & ~QLocale::OmitGroupSeparator);
    if (v < 1024) return numbers.toString(v, 'f', 2) + QStringLiteral(" B/S");
    if (v / 1024 < 1024) return numbers.toString(v / 1024, 'f', 2) + QStringLiteral(" KB/S");
    return numbers.toString(v / 1024 / 1024, 'f', 2) + QStringLiteral(" MB/S");
}

}  // namespace kdl
