#include "cli/Progress.h"

#include "cli/Reasons.h"
#include "core/Formatters.h"

#include <algorithm>
#include <cmath>

namespace cli {

namespace {

bool isWide(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
           (c >= 0x3041 && c <= 0x33FF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
           (c >= 0x20000 && c <= 0x3FFFD);
}

// The longest start of the text that takes at most `columns`.
QString cutToWidth(const QString& text, int columns) {
    int used = 0;
    qsizetype end = 0;
    for (auto it = text.cbegin(); it != text.cend();) {
        char32_t c = it->unicode();
        qsizetype units = 1;
        if (it->isHighSurrogate() && it + 1 != text.cend() && (it + 1)->isLowSurrogate()) {
            c = QChar::surrogateToUcs4(*it, *(it + 1));
            units = 2;
        }
        const int w = isWide(c) ? 2 : 1;
        if (used + w > columns) break;
        used += w;
        end += units;
        it += units;
    }
    return text.left(end);
}

}  // namespace

QString remainingTime(std::int64_t size, std::int64_t done, double speed) {
    if (size <= 0 || speed <= 0 || done > size) return QStringLiteral("--:--");
    const double seconds = std::ceil(double(size - done) / speed);
    if (seconds >= 100.0 * 3600) return QStringLiteral("--:--");
    const auto s = static_cast<long long>(seconds);
    if (s < 3600) return QString::asprintf("%lld:%02lld", s / 60, s % 60);
    return QString::asprintf("%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
}

int displayWidth(const QString& text) {
    int columns = 0;
    for (char32_t c : text.toUcs4()) columns += isWide(c) ? 2 : 1;
    return columns;
}

QString progressLine(const TaskProgress& task, int width) {
    constexpr int kBar = 20;
    QString bar;
    QString share;
    QString amount;
    if (task.size > 0) {
        const double part = std::clamp(double(task.done) / double(task.size), 0.0, 1.0);
        const int filled = int(part * kBar);
        bar = QString(filled, u'#') + QString(kBar - filled, u'-');
        share = QString::asprintf("%3d%%", int(part * 100));
        amount = kdl::FormatSize(task.done) + u'/' + kdl::FormatSize(task.size);
    } else {
        bar = QString(kBar, u'?');
        share = QStringLiteral("  ?%");
        amount = kdl::FormatSize(task.done);
    }
    const QString head = QStringLiteral("[%1] %2  %3  %4  %5  ")
                             .arg(bar, share, amount, kdl::FormatSpeed(task.speed),
                                  remainingTime(task.size, task.done, task.speed));
    const int room = width - displayWidth(head);
    if (room <= 0) return cutToWidth(head, width);
    return head + cutToWidth(escapeControls(task.name), room);
}

void ProgressView::draw(const QList<TaskProgress>& running) {
    running_ = running;
    if (!terminal_) return;
    erase();
    write();
}

void ProgressView::message(const QString& line) {
    erase();
    // Site texts are in most lines: a title must not retitle or reprogram the terminal.
    out_->write(escapeControls(line).toUtf8() + '\n');
    if (terminal_) write();
}

void ProgressView::forget(const QString& name) {
    running_.removeIf([&](const TaskProgress& task) { return task.name == name; });
}

void ProgressView::clear() {
    erase();
    running_.clear();
}

void ProgressView::erase() {
    if (drawn_ == 0) return;
    // Up to the first bar, then clear to the end of the screen.
    out_->write(QStringLiteral("\x1b[%1A\r\x1b[J").arg(drawn_).toUtf8());
    drawn_ = 0;
}

void ProgressView::write() {
    QByteArray text;
    // One column stays free: a line that fills the width would wrap on some terminals and the
    // count of lines to go back up would be wrong.
    for (const TaskProgress& task : running_)
        text += progressLine(task, width_ - 1).toUtf8() + '\n';
    out_->write(text);
    drawn_ = int(running_.size());
}

}  // namespace cli
