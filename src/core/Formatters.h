#pragma once
// Byte counts and speeds as the task list and the speed label show them.

#include <QLocale>
#include <QString>

#include <cstdint>

namespace kdl {

// Three significant figures in B, KB, MB or GB ("1.50KB", "50.0MB", "100MB"; below 1 KB the
// bare number).
QString FormatSize(std::int64_t bytes);

// "1,000.00 B/S", "1.00 KB/S", "2.50 MB/S" with the separators of the given locale.
QString FormatSpeed(double bytesPerSecond, const QLocale& locale = QLocale());

}  // namespace kdl
