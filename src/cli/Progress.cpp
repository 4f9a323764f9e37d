#include "cli/Progress.h"

#include "cli/Reasons.h"
#include "core/Formatters.h"

#include <QRegularExpression>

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

// Columns of one character.
int columnsOf(char32_t c) {
    return isWide(c) ? 2 : 1;
}

// The longest start of the text that takes at most `columns`.
QString cutToWidth(const QString& text, int columns) {
    const QList<uint> chars = text.toUcs4();
    int used = 0;
    qsizetype kept = 0;
    for (const uint c : chars) {
        const int w = columnsOf(c);
        if (used + w > columns) break;
        used += w;
        ++kept;
    }
    const QList<uint> start = chars.first(kept);
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(start.constData()), start.size());
}

// The longest end of the text that takes at most `columns`.
QString endToWidth(const QString& text, int columns) {
    const QList<uint> chars = text.toUcs4();
    int used = 0;
    qsizetype kept = 0;
    for (qsizetype i = chars.size() - 1; i >= 0; --i) {
        const int w = columnsOf(chars[i]);
        if (used + w > columns) break;
        used += w;
        ++kept;
    }
    const QList<uint> end = chars.last(kept);
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(end.constData()), end.size());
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

QString cutName(const QString& name, int columns) {
    if (columns <= 0) return {};
    if (displayWidth(name) <= columns) return name;
    // "3 Title 2-1": the segment tag tells the segments of a part apart, the number at the start
    // the parts.
    static const QRegularExpression tagPattern(QStringLiteral(" [0-9]+-[0-9]+$"));
    static const QRegularExpression numberPattern(QStringLiteral("^[0-9]+ "));
    const QRegularExpressionMatch tagMatch = tagPattern.match(name);
    const QString tag = tagMatch.hasMatch() ? tagMatch.captured() : QString();
    const QString body = name.first(name.size() - tag.size());
    const QRegularExpressionMatch numberMatch = numberPattern.match(body);
    const QString number = numberMatch.hasMatch() ? numberMatch.captured() : QString();
    const QString title = body.mid(number.size());
    const QString dots = QStringLiteral("...");
    // The number stays only while a few columns of the title's end are left beside it.
    constexpr int kTitleEndWithNumber = 6;
    const int fixed = displayWidth(dots) + displayWidth(tag);
    if (!number.isEmpty()) {
        const int room = columns - fixed - displayWidth(number);
        if (room >= kTitleEndWithNumber) return number + dots + endToWidth(title, room) + tag;
    }
    const int room = columns - fixed;
    if (room >= 1) return dots + endToWidth(body, room) + tag;
    // Too narrow even for that: the end of the name, the tag first.
    return endToWidth(name, columns);
}

int terminalRows(const QString& line, int width) {
    if (width <= 0) return 1;
    int rows = 1;
    int column = 0;
    for (const uint c : line.toUcs4()) {
        const int w = columnsOf(c);
        if (column + w > width) {
            ++rows;
            column = 0;
        }
        column += w;
    }
    return rows;
}

namespace {

// Shorter than this a bar tells little: the columns go to the name.
constexpr int kShortestBar = 5;
// The columns a name keeps before the figures give way: room for its number, the end of its title
// and its segment tag.
constexpr int kNameRoom = 24;

struct LineParts {
    double part = 0;  // the share done, 0 to 1
    QString name;     // escaped
    int nameWanted = 0;
    // In the order they give way, the share last.
    QStringList figures;
};

LineParts partsOf(const TaskProgress& task) {
    LineParts p;
    QString share;
    QString amount;
    if (task.size > 0) {
        p.part = std::clamp(double(task.done) / double(task.size), 0.0, 1.0);
        share = QString::asprintf("%3d%%", int(p.part * 100));
        amount = kdl::FormatSize(task.done) + u'/' + kdl::FormatSize(task.size);
    } else {
        share = QStringLiteral("  ?%");
        amount = kdl::FormatSize(task.done);
    }
    p.name = escapeControls(task.name);
    p.nameWanted = std::min(displayWidth(p.name), kNameRoom);
    p.figures = {share, amount, kdl::FormatSpeed(task.speed),
                 remainingTime(task.size, task.done, task.speed)};
    return p;
}

QString figuresText(const QStringList& figures) {
    QString text;
    for (const QString& figure : figures) text += figure + QStringLiteral("  ");
    return text;
}

// The bar the line has room for beside all its figures and its name's share of columns; 0: none.
int naturalBar(const LineParts& p, int width) {
    const int bar =
        std::min(kProgressBar, width - displayWidth(figuresText(p.figures)) - p.nameWanted - 3);
    return bar < kShortestBar ? 0 : bar;
}

}  // namespace

int progressBarWidth(const TaskProgress& task, int width) {
    return naturalBar(partsOf(task), width);
}

QString progressLine(const TaskProgress& task, int width, int longestBar) {
    LineParts p = partsOf(task);
    int bar = std::min(longestBar, naturalBar(p, width));
    if (bar < kShortestBar) bar = 0;
    QString tail = figuresText(p.figures);
    // Without a bar, the sizes, then the speed, then the time make room for the name.
    while (bar == 0 && p.figures.size() > 1 && width - displayWidth(tail) < p.nameWanted) {
        p.figures.removeAt(1);
        tail = figuresText(p.figures);
    }
    QString head;
    if (bar > 0) {
        const int filled = task.size > 0 ? int(p.part * bar) : 0;
        const QString inside = task.size > 0 ? QString(filled, u'#') + QString(bar - filled, u'-')
                                             : QString(bar, u'?');
        head = u'[' + inside + QStringLiteral("] ");
    }
    head += tail;
    const int room = width - displayWidth(head);
    if (room <= 0) return cutToWidth(head, width);
    return head + cutName(p.name, room);
}

void ProgressView::resize(int width) {
    if (width <= 0 || width == width_) return;
    // The terminal has wrapped the bars drawn for the old width anew: erase counts their rows at
    // this one.
    width_ = width;
    if (!terminal_ || drawn_.isEmpty()) return;
    erase();
    write();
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

void ProgressView::warn(const QString& line) {
    erase();
    err_->write(escapeControls(line).toUtf8() + '\n');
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
    if (drawn_.isEmpty()) return;
    int rows = 0;
    for (const QString& line : drawn_) rows += terminalRows(line, width_);
    drawn_.clear();
    // Up to the first bar, then clear to the end of the screen.
    out_->write(QStringLiteral("\x1b[%1A\r\x1b[J").arg(rows).toUtf8());
}

void ProgressView::write() {
    QByteArray text;
    // One column stays free: a line that fills the width would wrap on some terminals and the
    // count of lines to go back up would be wrong.
    // One bar length for all, the shortest any line has room for: the columns after the bars line
    // up.
    int bar = kProgressBar;
    for (const TaskProgress& task : running_) bar = std::min(bar, progressBarWidth(task, width_ - 1));
    for (const TaskProgress& task : running_) {
        const QString line = progressLine(task, width_ - 1, bar);
        text += line.toUtf8() + '\n';
        drawn_ << line;
    }
    out_->write(text);
}

}  // namespace cli
