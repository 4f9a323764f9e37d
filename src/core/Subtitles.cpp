#include "core/Subtitles.h"
#include "core/Provenance.h"

#include <optional>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTemporaryFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <queue>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Naming.h"
#include "core/SubtitleInput.h"

namespace subtitles {

namespace {

// Without font metrics (Qt Core only) a comment's width is estimated: wide characters take a
// full em, the rest a little over half, the widest Latin letters more. libass sizes a font by
// its line height, so a wide character of a common CJK font measures some 0.85 em and the widest
// letters of a common sans ('m', 'W') as much. Overestimating only costs lanes, never overlap.
bool isWide(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) ||
           (c >= 0x20000 && c <= 0x3FFFD);
}

double emWidth(char32_t c) {
    if (c < 0x20 || (c >= 0x300 && c <= 0x36F) || c == 0x200B || c == 0x2060 || c == 0xFE0F)
        return 0;
    if (isWide(c)) return 1.0;
    if (c < 0x80 && std::string_view("mwMW@%").find(char(c)) != std::string_view::npos) return 0.9;
    if (c >= 'A' && c <= 'Z') return 0.7;
    return 0.6;
}

// The widest line in ems and the number of lines.
std::pair<double, int> extent(const QString& text) {
    double widest = 0, line = 0;
    int lines = 1;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        char32_t c = text[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < n && text[i + 1].isLowSurrogate())
            c = QChar::surrogateToUcs4(char16_t(c), text[++i].unicode());
        if (c == '\n') {
            widest = std::max(widest, line);
            line = 0;
            ++lines;
        } else {
            line += emWidth(c);
        }
    }
    return {std::max(widest, line), lines};
}

// A backslash before N, n, h, { or } would start an escape, so a word joiner keeps it literal;
// braces would open an override block.
void appendEscaped(QString& out, const QString& text) {
    for (QChar c : text) {
        switch (c.unicode()) {
            case '\\':
                out += QLatin1Char('\\');
                out += QChar(0x2060);
                break;
            case '{':
                out += QLatin1String("\\{");
                break;
            case '}':
                out += QLatin1String("\\}");
                break;
            case '\n':
                out += QLatin1String("\\N");
                break;
            case '\t':
                out += QLatin1Char(' ');
                break;
            default:
                if (c.unicode() >= 0x20) out += c;
        }
    }
}

void appendTimestamp(QByteArray& out, double seconds) {
    // Clamped first: llround of a value past long long's range is undefined.
    const double clamped = seconds > 0 ? std::min(seconds, kLatestTimestamp) : 0.0;
    const long long cs = std::llround(clamped * 100);
    char buffer[32];
    const int n = std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld.%02lld", cs / 360000,
                                cs / 6000 % 60, cs / 100 % 60, cs % 100);
    out.append(buffer, n);
}

// ASS colours are &HAABBGGRR, alpha first.
QByteArray hex2(int value) {
    return QByteArray::number(value, 16).toUpper().rightJustified(2, '0');
}

// A comment as the layout needs it, its text escaped and in UTF-8 beside it. Records travel
// through the temporary files of the sorting as they are in memory.
struct Record {
    double time = 0;
    quint64 order = 0;  // the place in the document: comments of equal times keep it
    double em = 0;      // the widest line, in ems
    qint32 fs = 0;      // the font size in pixels
    qint32 lines = 1;
    quint32 rgb = 0xFFFFFF;
    quint32 textBytes = 0;
    Kind kind = Kind::Scrolling;
    quint32 unused = 0;  // fills what would be padding, so every byte written is set
};
static_assert(sizeof(Record) == 48, "a record has no padding");

bool earlier(double t1, quint64 o1, double t2, quint64 o2) {
    return t1 < t2 || (t1 == t2 && o1 < o2);
}

// Returns false to stop the delivery.
using Deliver = std::function<bool(const Record&, QByteArrayView text)>;

// A sorted run in a temporary file, read back record by record.
class Run {
public:
    explicit Run(QIODevice& file) : file_(file) {}
    bool next() {
        if (file_.read(reinterpret_cast<char*>(&head), sizeof head) != qint64(sizeof head))
            return false;
        text.resize(qsizetype(head.textBytes));
        return file_.read(text.data(), text.size()) == text.size();
    }
    Record head;
    QByteArray text;

private:
    QIODevice& file_;
};

// Puts the comments in time order, the document's order among equal times, within a bounded
// memory: comments are held up to a number of bytes, then written sorted to a temporary file.
// The runs are merged as they are delivered; sixteen runs of one size are merged into one of
// the next, so that a document of any length keeps few files open.
class Sorter {
public:
    explicit Sorter(qint64 budget) : budget_(std::max<qint64>(budget, 1)) {}

    const QString& error() const { return error_; }

    bool add(const Record& r, QByteArrayView text) {
        if (!error_.isEmpty()) return false;
        if (qint64(held_.size()) + qint64(index_.size() * sizeof(Entry)) >= budget_ && !spill())
            return false;
        if (held_.capacity() == 0) held_.reserve(qsizetype(std::min<qint64>(budget_, 64 << 20)));
        index_.push_back({r.time, r.order, held_.size()});
        held_.append(reinterpret_cast<const char*>(&r), sizeof r);
        held_.append(text);
        return true;
    }

    // Delivers every comment in order; false when a run could not be written or read back, or
    // when deliver stopped.
    bool finish(const Deliver& deliver) {
        if (!error_.isEmpty()) return false;
        if (levels_.empty()) return deliverHeld(deliver);
        if (!index_.empty() && !spill()) return false;
        std::vector<QIODevice*> runs;
        for (auto& level : levels_)
            for (auto& run : level) runs.push_back(run.get());
        return merge(runs, deliver);
    }

private:
    static constexpr size_t kFanIn = 16;
    struct Entry {
        double time;
        quint64 order;
        qsizetype at;
    };
    using File = std::unique_ptr<QTemporaryFile>;

    bool deliverHeld(const Deliver& deliver) {
        std::sort(index_.begin(), index_.end(), [](const Entry& a, const Entry& b) {
            return earlier(a.time, a.order, b.time, b.order);
        });
        Record r;
        for (const Entry& e : index_) {
            std::memcpy(&r, held_.constData() + e.at, sizeof r);
            if (!deliver(r, QByteArrayView(held_.constData() + e.at + qsizetype(sizeof r),
                                           qsizetype(r.textBytes))))
                return false;
        }
        return true;
    }

    File newRun() {
        File f = std::make_unique<QTemporaryFile>(QDir::tempPath() +
                                                  QLatin1String("/kestrova-sort-XXXXXX"));
        if (!f->open()) {
            error_ = QStringLiteral("cannot sort the comments: %1").arg(f->errorString());
            return nullptr;
        }
        return f;
    }

    // The appended run is read from its start.
    bool close(File run, size_t level) {
        if (!run->flush() || run->error() != QFileDevice::NoError || !run->seek(0)) {
            error_ = QStringLiteral("cannot sort the comments: %1").arg(run->errorString());
            return false;
        }
        if (levels_.size() <= level) levels_.resize(level + 1);
        levels_[level].push_back(std::move(run));
        if (levels_[level].size() < kFanIn) return true;
        File merged = newRun();
        if (!merged) return false;
        std::vector<QIODevice*> runs;
        for (auto& r : levels_[level]) runs.push_back(r.get());
        QTemporaryFile& out = *merged;
        if (!merge(runs, [&](const Record& r, QByteArrayView text) {
                return out.write(reinterpret_cast<const char*>(&r), sizeof r) == sizeof r &&
                       out.write(text.data(), text.size()) == text.size();
            })) {
            if (error_.isEmpty())
                error_ = QStringLiteral("cannot sort the comments: %1").arg(out.errorString());
            return false;
        }
        levels_[level].clear();
        return close(std::move(merged), level + 1);
    }

    bool spill() {
        File run = newRun();
        if (!run) return false;
        QTemporaryFile& out = *run;
        if (!deliverHeld([&](const Record& r, QByteArrayView text) {
                return out.write(reinterpret_cast<const char*>(&r), sizeof r) == sizeof r &&
                       out.write(text.data(), text.size()) == text.size();
            })) {
            error_ = QStringLiteral("cannot sort the comments: %1").arg(out.errorString());
            return false;
        }
        held_.resize(0);  // the space stays reserved for the next run
        index_.clear();
        return close(std::move(run), 0);
    }

    bool merge(const std::vector<QIODevice*>& files, const Deliver& deliver) {
        std::vector<Run> runs;
        runs.reserve(files.size());
        for (QIODevice* f : files) runs.emplace_back(*f);
        const auto later = [&](size_t a, size_t b) {
            return earlier(runs[b].head.time, runs[b].head.order, runs[a].head.time,
                           runs[a].head.order);
        };
        std::priority_queue<size_t, std::vector<size_t>, decltype(later)> next(later);
        for (size_t i = 0; i < runs.size(); ++i)
            if (runs[i].next()) next.push(i);
        while (!next.empty()) {
            const size_t i = next.top();
            next.pop();
            if (!deliver(runs[i].head, runs[i].text)) return false;
            if (runs[i].next()) next.push(i);
        }
        // A run read short was cut on the disk: its rest would be missing.
        for (QIODevice* f : files)
            if (!f->atEnd()) {
                error_ = QStringLiteral("cannot sort the comments: a temporary file was cut");
                return false;
            }
        return true;
    }

    qint64 budget_;
    QByteArray held_;
    std::vector<Entry> index_;
    std::vector<std::vector<File>> levels_;
    QString error_;
};

struct Scroller {
    bool used = false;
    double start = 0;
    double width = 0;
};

// Lanes are counted from the margin at the top, and for bottom comments from the margin at the
// bottom. Scrolling comments may use the whole share; top and bottom ones half of the height
// between the margins at most each, so they never meet however many there are.
class Layout {
public:
    explicit Layout(const Options& o) : o_(o), laneHeight_(o.baseFontSize()), margin_(o.margin()) {
        const double usable = o.height - 2.0 * margin_;
        const int share = std::max(1, int(std::floor(usable * o.heightShare / laneHeight_)));
        const int half = int(std::floor(usable / 2 / laneHeight_));
        scrolling_.resize(size_t(share));
        top_.assign(size_t(std::min(share, half)), -1.0);
        bottom_ = top_;
    }

    int laneHeight() const { return laneHeight_; }
    int margin() const { return margin_; }

    // The first lane from which `need` lanes are free for the comment, or -1.
    int placeScrolling(double t, double width, int need) {
        const int lanes = int(scrolling_.size());
        for (int first = 0; first + need <= lanes; ++first) {
            bool free = true;
            for (int l = first; l < first + need && free; ++l)
                free = !scrolling_[size_t(l)].used || clear(scrolling_[size_t(l)], t, width);
            if (!free) continue;
            for (int l = first; l < first + need; ++l) scrolling_[size_t(l)] = {true, t, width};
            return first;
        }
        return -1;
    }

    int placeFixed(Kind kind, double t, int need) {
        std::vector<double>& until = kind == Kind::Top ? top_ : bottom_;
        const int lanes = int(until.size());
        for (int first = 0; first + need <= lanes; ++first) {
            bool free = true;
            for (int l = first; l < first + need && free; ++l) free = until[size_t(l)] <= t;
            if (!free) continue;
            for (int l = first; l < first + need; ++l) until[size_t(l)] = t + o_.fixedSeconds;
            return first;
        }
        return -1;
    }

private:
    // Both move at constant speeds: the earlier one must have left room at the right edge when
    // the later one enters, and must have left the screen before the later one's left end
    // reaches the left edge.
    bool clear(const Scroller& a, double t, double width) const {
        const double w = o_.width, d = o_.scrollSeconds;
        const double eps = 1e-9;
        const bool room = (w + a.width) * (t - a.start) / d + eps >= a.width;
        const bool notCaught = a.start + d - t <= d * w / (w + width) + eps;
        return room && notCaught;
    }

    const Options& o_;
    int laneHeight_;
    int margin_;
    std::vector<Scroller> scrolling_;
    std::vector<double> top_;  // the time each lane becomes free
    std::vector<double> bottom_;
};

QByteArray header(const Options& o) {
    const QByteArray alpha = hex2(std::clamp(int(std::lround((1.0 - o.opacity) * 255)), 0, 255));
    QByteArray h;
    // Without a matrix named, libass takes the colours as the old VSFilter did (through the
    // video's matrix, slightly off); "None" keeps them exactly as written.
    h += "[Script Info]\n"
         "ScriptType: v4.00+\n"
         "PlayResX: " +
         QByteArray::number(o.width) +
         "\n"
         "PlayResY: " +
         QByteArray::number(o.height) +
         "\n"
         "WrapStyle: 2\n"
         "ScaledBorderAndShadow: yes\n"
         "YCbCr Matrix: None\n"
         "\n"
         "[V4+ Styles]\n"
         "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
         "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
         "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n";
    // Style names and fonts end at a comma.
    QString font = o.font;
    font.replace(QLatin1Char(','), QLatin1Char(' '));
    h += "Style: Comment," + font.toUtf8() + ',' + QByteArray::number(o.baseFontSize()) + ",&H" +
         alpha + "FFFFFF,&H" + alpha + "FFFFFF,&H" + alpha + "000000,&H" + alpha +
         "000000,0,0,0,0,100,100,0,0,1,1,0,7,0,0,0,1\n";
    h += "\n[Events]\n"
         "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
    return h;
}

// Lays the comments out as they arrive in time order and writes each event at once.
class Writer {
public:
    Writer(const Options& o, QIODevice& out, Result& result)
        : o_(o), layout_(o), out_(out), result_(result) {}

    bool write(const QByteArray& bytes) { return out_.write(bytes) == bytes.size(); }

    bool add(const Record& c, QByteArrayView text) {
        const int base = layout_.laneHeight(), margin = layout_.margin();
        const double width = std::ceil(c.em * c.fs);
        const int need =
            std::max(1, int(std::ceil(double(c.fs) * c.lines / layout_.laneHeight() - 1e-9)));
        char tags[128];
        int n = 0;
        double end = c.time + o_.fixedSeconds;
        if (c.kind == Kind::Scrolling) {
            const int lane = layout_.placeScrolling(c.time, width, need);
            if (lane < 0) return dropped();
            const int y = margin + lane * layout_.laneHeight();
            n = std::snprintf(tags, sizeof tags, "\\move(%d,%d,%lld,%d)", o_.width, y,
                              -(long long)width, y);
            end = c.time + o_.scrollSeconds;
        } else {
            const int lane = layout_.placeFixed(c.kind, c.time, need);
            if (lane < 0) return dropped();
            const int offset = margin + lane * layout_.laneHeight();
            n = c.kind == Kind::Top
                    ? std::snprintf(tags, sizeof tags, "\\an8\\pos(%d,%d)", o_.width / 2, offset)
                    : std::snprintf(tags, sizeof tags, "\\an2\\pos(%d,%d)", o_.width / 2,
                                    o_.height - offset);
            // Scaled about its anchor, the line keeps its lanes and its shape; see fitScale.
            if (const int percent = fitScale(width); percent < 100)
                n += std::snprintf(tags + n, sizeof tags - size_t(n), "\\fscx%d\\fscy%d", percent,
                                   percent);
        }
        if (c.rgb != 0xFFFFFF)
            n += std::snprintf(tags + n, sizeof tags - size_t(n), "\\c&H%02X%02X%02X&",
                               unsigned(c.rgb & 0xFF), unsigned((c.rgb >> 8) & 0xFF),
                               unsigned((c.rgb >> 16) & 0xFF));
        if (c.fs != base)
            n += std::snprintf(tags + n, sizeof tags - size_t(n), "\\fs%d", int(c.fs));

        line_.clear();
        line_ += "Dialogue: 0,";
        appendTimestamp(line_, c.time);
        line_ += ',';
        appendTimestamp(line_, end);
        line_ += ",Comment,,0,0,0,,{";
        line_.append(tags, n);
        line_ += '}';
        line_.append(text);
        line_ += '\n';
        ++result_.events;
        return write(line_);
    }

private:
    bool dropped() {
        ++result_.dropped;
        return true;
    }

    // The percentage, at most 100, at which a fixed comment fits between the side margins.
    // \fscx and \fscy together scale the whole line about its \pos in libass, so it stays
    // centred, its glyphs keep their shape and its outline its width; the font size (and so the
    // lanes counted for it) stays as it is. A smaller \fs would change the line's height too,
    // and VSFilter-style renderers round it to whole pixels.
    int fitScale(double width) const {
        const double room = o_.width - 2.0 * layout_.margin();
        if (width <= room) return 100;
        return std::clamp(int(std::floor(100 * room / width)), 1, 99);
    }

    const Options& o_;
    Layout layout_;
    QIODevice& out_;
    Result& result_;
    QByteArray line_;
};

}  // namespace

QString Options::check() const {
    if (width < 16 || width > 16384 || height < 16 || height > 16384)
        return QStringLiteral("the play resolution must lie between 16 and 16384 on each side");
    if (font.trimmed().isEmpty()) return QStringLiteral("the font name is empty");
    if (!(fontScale > 0 && fontScale <= 10))
        return QStringLiteral("the font scale must be in (0, 10]");
    if (!(opacity >= 0 && opacity <= 1)) return QStringLiteral("the opacity must be in [0, 1]");
    if (!(scrollSeconds > 0 && scrollSeconds <= 600) || !(fixedSeconds > 0 && fixedSeconds <= 600))
        return QStringLiteral("durations must be in (0, 600] seconds");
    if (!(heightShare > 0 && heightShare <= 1))
        return QStringLiteral("the height share must be in (0, 1]");
    if (sortBytes < 1) return QStringLiteral("the memory for sorting must be positive");
    return {};
}

int Options::baseFontSize() const {
    return std::max(1, int(std::lround(height / 20.0 * fontScale)));
}

int Options::margin() const {
    return std::max(2, (baseFontSize() + 5) / 10);
}

bool convert(QIODevice& xml, QIODevice& ass, const Options& o, Result& result, QString* error) {
    result = Result();
    Sorter sorter(o.sortBytes);
    const int base = o.baseFontSize();
    quint64 order = 0;
    QString escaped;
    QByteArray text;
    readComments(xml, result, [&](Comment&& c) {
        Record r;
        r.time = c.time;
        r.order = order++;
        r.kind = c.kind;
        r.rgb = c.rgb;
        r.fs = std::max(1, int(std::lround(double(base) * c.size / kSiteFontSize)));
        const auto [em, lines] = extent(c.text);
        r.em = em;
        r.lines = lines;
        escaped.clear();
        appendEscaped(escaped, c.text);
        text = escaped.toUtf8();
        r.textBytes = quint32(text.size());
        sorter.add(r, text);
    });

    Writer writer(o, ass, result);
    const bool headed = writer.write(header(o));
    if (headed &&
        sorter.finish([&](const Record& r, QByteArrayView t) { return writer.add(r, t); }))
        return true;
    if (error)
        *error = !sorter.error().isEmpty()     ? sorter.error()
                 : ass.errorString().isEmpty() ? QStringLiteral("write failed")
                                               : ass.errorString();
    return false;
}

Conversion convert(QIODevice& device, const Options& o) {
    Conversion out;
    QBuffer buffer(&out.ass);
    buffer.open(QIODevice::WriteOnly);
    QString error;
    if (!convert(device, buffer, o, out.result, &error) && out.result.fault.isEmpty())
        out.result.fault = error;
    return out;
}

Conversion convert(const QByteArray& xml, const Options& options) {
    QBuffer buffer;
    buffer.setData(xml);
    buffer.open(QIODevice::ReadOnly);
    return convert(buffer, options);
}

QByteArray assTime(double seconds) {
    QByteArray out;
    appendTimestamp(out, seconds);
    return out;
}

QString assPathFor(const QString& xmlPath) {
    if (xmlPath.endsWith(QLatin1String(".xml"), Qt::CaseInsensitive))
        return xmlPath.left(xmlPath.size() - 4) + QLatin1String(".ass");
    return xmlPath + QLatin1String(".ass");
}

namespace {

// A new file written where nobody sees it, which takes its path at the end without replacing
// anything there (as kdl::writeNewFile does for bytes already in memory). Where the file system
// offers unnamed files (O_TMPFILE) it is one until it is linked whole at its path, so that a run
// killed while it writes leaves nothing behind; elsewhere it is a temporary name beside the path.
class NewFile {
public:
    explicit NewFile(const QString& path) : path_(path) {}
    ~NewFile() {
        if (!temp_.isEmpty()) ::unlink(temp_.constData());
    }

    // 0, or the errno of the failure.
    int open() {
        // Created with the usual permissions less the umask, as any new file of the user's.
        int fd = -1;
        if (::access("/proc/self/fd", X_OK) == 0) {
            fd = ::open(QFile::encodeName(kdl::folderOf(path_)).constData(),
                        O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
        }
        for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
            temp_ = QFile::encodeName(path_) + '.' +
                    QByteArray::number(QRandomGenerator::global()->bounded(0x1000000), 16);
            fd = ::open(temp_.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        0666);
            if (fd < 0 && errno != EEXIST) break;
        }
        if (fd < 0) {
            const int failure = errno;
            temp_.clear();
            return failure;
        }
        file_.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);
        return 0;
    }

    QIODevice& device() { return file_; }

    // Empty, or why the file is not at its path. mark: what the file is, written on it (with its
    // size) before it takes its name.
    QString commit(const std::optional<core::Provenance>& mark) {
        if (!file_.flush() || file_.error() != QFileDevice::NoError) return file_.errorString();
        if (mark) {
            core::Provenance saved = *mark;
            saved.size = file_.size();
            core::writeProvenance(file_.handle(), saved);
        }
        if (temp_.isEmpty()) {
            // Linked, never renamed: a file that took the path meanwhile is kept (EEXIST).
            const QByteArray self = "/proc/self/fd/" + QByteArray::number(file_.handle());
            const int linked = ::linkat(AT_FDCWD, self.constData(), AT_FDCWD,
                                        QFile::encodeName(path_).constData(), AT_SYMLINK_FOLLOW);
            const int failure = errno;
            file_.close();
            if (linked != 0) return QString::fromLocal8Bit(std::strerror(failure));
            return {};
        }
        file_.close();
        if (file_.error() != QFileDevice::NoError) return file_.errorString();
        if (!kdl::renameNoReplace(QFile::decodeName(temp_), path_))
            return QString::fromLocal8Bit(std::strerror(errno));
        temp_.clear();
        return {};
    }

private:
    QString path_;
    QByteArray temp_;
    QFile file_;
};

}  // namespace

FileConversion convertFile(const QString& xmlPath, const QString& assPath, const Options& options,
                           Existing existing) {
    FileConversion out;
    const QFileInfo in(xmlPath), target(assPath);
    // A symbolic link at assPath would have the save replace what it points to.
    const QString inPath =
        in.canonicalFilePath().isEmpty() ? in.absoluteFilePath() : in.canonicalFilePath();
    const QString outPath = target.exists() && !target.canonicalFilePath().isEmpty()
                                ? target.canonicalFilePath()
                                : target.absoluteFilePath();
    if (inPath == outPath) {
        out.error = QStringLiteral("the output would replace the comment file itself");
        return out;
    }
    QFile file(xmlPath);
    if (!file.open(QIODevice::ReadOnly)) {
        out.error = QStringLiteral("cannot read %1: %2").arg(xmlPath, file.errorString());
        return out;
    }
    const auto failed = [&](const QString& why) {
        out.error = QStringLiteral("cannot write %1: %2").arg(assPath, why);
        return out;
    };
    QString why;
    if (existing == Existing::Keep) {
        // Taken already: the rename at the end would refuse it, so no work is spent on it. The
        // rename still decides, for a file that appears meanwhile.
        struct stat st;
        if (::lstat(QFile::encodeName(assPath).constData(), &st) == 0)
            return failed(QString::fromLocal8Bit(std::strerror(EEXIST)));
        NewFile save(assPath);
        if (const int error = save.open())
            return failed(QString::fromLocal8Bit(std::strerror(error)));
        if (!convert(file, save.device(), options, out.result, &why)) return failed(why);
        // Subtitles made of a part's comments belong to that part, whatever name they get.
        std::optional<core::Provenance> mark = core::readProvenance(xmlPath);
        if (mark && mark->kind == core::FileKind::Comments) {
            mark->kind = core::FileKind::Subtitles;
            mark->format = QStringLiteral("ass");
        } else {
            mark.reset();
        }
        if (const QString error = save.commit(mark); !error.isEmpty()) return failed(error);
        out.written = true;
        return out;
    }
    QSaveFile save(assPath);
    if (!save.open(QIODevice::WriteOnly)) return failed(save.errorString());
    if (!convert(file, save, options, out.result, &why)) {
        save.cancelWriting();
        return failed(why);
    }
    if (!save.commit()) return failed(save.errorString());
    out.written = true;
    return out;
}

QString stateText(State state) {
    switch (state) {
        case State::None:
            break;
        case State::Written:
            return QStringLiteral("已生成");
        case State::Partial:
            return QStringLiteral("不完整");
        case State::Failed:
            return QStringLiteral("转换失败");
    }
    return {};
}

Status Conversions::convert(const QString& xmlPath, const Options& options) {
    const FileConversion r = convertFile(xmlPath, assPathFor(xmlPath), options);
    Status s;
    if (!r.written) {
        s = {State::Failed, r.error};
    } else if (!r.result.complete()) {
        s = {State::Partial, r.result.fault};
    } else {
        s.state = State::Written;
        if (r.result.dropped > 0)
            s.detail = QStringLiteral("%1 comments, %2 dropped (no free lane)")
                           .arg(r.result.events)
                           .arg(r.result.dropped);
    }
    byPath_.insert(xmlPath, s);
    return s;
}

}  // namespace subtitles
