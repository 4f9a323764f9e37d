#include "core/Subtitles.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringView>
#include <QXmlStreamReader>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

namespace subtitles {

namespace {

enum class Kind { Scrolling, Bottom, Top };

struct Comment {
    double time = 0;
    Kind kind = Kind::Scrolling;
    int size = kSiteFontSize;
    quint32 rgb = 0xFFFFFF;
    QString text;
};

// Without font metrics (Qt Core only) a comment's width is estimated: wide characters take a
// full em, the rest a little over half. Overestimating only costs lanes, never overlap.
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
    return isWide(c) ? 1.0 : 0.6;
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

QString normalisedBreaks(QString text) {
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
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
    const long long cs = std::llround(std::max(0.0, seconds) * 100);
    char buffer[32];
    const int n = std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld.%02lld", cs / 360000,
                                cs / 6000 % 60, cs / 100 % 60, cs % 100);
    out.append(buffer, n);
}

// ASS colours are &HAABBGGRR, alpha first.
QByteArray hex2(int value) {
    return QByteArray::number(value, 16).toUpper().rightJustified(2, '0');
}

bool parseP(QStringView p, Comment& c) {
    const auto fields = p.split(QLatin1Char(','));
    if (fields.size() < 2) return false;
    bool ok = false;
    c.time = fields[0].trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(c.time) || c.time < 0) return false;
    const int mode = fields[1].trimmed().toInt(&ok);
    if (!ok) return false;
    if (mode >= 1 && mode <= 3)
        c.kind = Kind::Scrolling;
    else if (mode == 4)
        c.kind = Kind::Bottom;
    else if (mode == 5)
        c.kind = Kind::Top;
    else
        return false;
    if (fields.size() > 2) {
        const int size = fields[2].trimmed().toInt(&ok);
        if (ok && size > 0 && size <= 1000) c.size = size;
    }
    if (fields.size() > 3) {
        const qulonglong rgb = fields[3].trimmed().toULongLong(&ok);
        if (ok) c.rgb = quint32(rgb & 0xFFFFFF);
    }
    return true;
}

std::vector<Comment> read(QXmlStreamReader& xml, Result& result) {
    std::vector<Comment> comments;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != QLatin1String("d"))
            continue;
        Comment c;
        const bool usable = parseP(xml.attributes().value(QLatin1String("p")), c);
        c.text = normalisedBreaks(xml.readElementText(QXmlStreamReader::IncludeChildElements));
        if (xml.hasError()) break;  // the element itself broke off: it is not taken
        if (!usable || c.text.trimmed().isEmpty()) {
            ++result.skipped;
            continue;
        }
        comments.push_back(std::move(c));
    }
    if (xml.hasError())
        result.fault = QStringLiteral("line %1, column %2: %3")
                           .arg(xml.lineNumber())
                           .arg(xml.columnNumber())
                           .arg(xml.errorString());
    std::stable_sort(comments.begin(), comments.end(),
                     [](const Comment& a, const Comment& b) { return a.time < b.time; });
    return comments;
}

struct Scroller {
    bool used = false;
    double start = 0;
    double width = 0;
};

class Layout {
public:
    explicit Layout(const Options& o)
        : o_(o),
          laneHeight_(o.baseFontSize()),
          lanes_(std::max(1, int(std::floor(o.height * o.heightShare / laneHeight_)))),
          scrolling_(size_t(lanes_)),
          top_(size_t(lanes_), -1.0),
          bottom_(size_t(lanes_), -1.0) {}

    int laneHeight() const { return laneHeight_; }

    // The first lane from which `need` lanes are free for the comment, or -1.
    int placeScrolling(double t, double width, int need) {
        for (int first = 0; first + need <= lanes_; ++first) {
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
        for (int first = 0; first + need <= lanes_; ++first) {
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
    int lanes_;
    std::vector<Scroller> scrolling_;
    std::vector<double> top_;  // the time each lane becomes free
    std::vector<double> bottom_;
};

QByteArray header(const Options& o) {
    const QByteArray alpha = hex2(std::clamp(int(std::lround((1.0 - o.opacity) * 255)), 0, 255));
    QByteArray h;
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
    return {};
}

int Options::baseFontSize() const {
    return std::max(1, int(std::lround(height / 20.0 * fontScale)));
}

Conversion convert(QIODevice& device, const Options& o) {
    Conversion out;
    QXmlStreamReader xml(&device);
    const std::vector<Comment> comments = read(xml, out.result);

    Layout layout(o);
    const int base = o.baseFontSize();
    out.ass = header(o);
    out.ass.reserve(out.ass.size() + qsizetype(comments.size()) * 120);
    QString text;
    char buffer[96];
    for (const Comment& c : comments) {
        const int fs = std::max(1, int(std::lround(double(base) * c.size / kSiteFontSize)));
        const auto [em, lines] = extent(c.text);
        const double width = std::ceil(em * fs);
        const int need =
            std::max(1, int(std::ceil(double(fs) * lines / layout.laneHeight() - 1e-9)));

        int n = 0;
        double end = c.time + o.fixedSeconds;
        if (c.kind == Kind::Scrolling) {
            const int lane = layout.placeScrolling(c.time, width, need);
            if (lane < 0) {
                ++out.result.dropped;
                continue;
            }
            const int y = lane * layout.laneHeight();
            n = std::snprintf(buffer, sizeof buffer, "\\move(%d,%d,%lld,%d)", o.width, y,
                              -(long long)width, y);
            end = c.time + o.scrollSeconds;
        } else {
            const int lane = layout.placeFixed(c.kind, c.time, need);
            if (lane < 0) {
                ++out.result.dropped;
                continue;
            }
            const int offset = lane * layout.laneHeight();
            n = c.kind == Kind::Top
                    ? std::snprintf(buffer, sizeof buffer, "\\an8\\pos(%d,%d)", o.width / 2, offset)
                    : std::snprintf(buffer, sizeof buffer, "\\an2\\pos(%d,%d)", o.width / 2,
                                    o.height - offset);
        }
        if (c.rgb != 0xFFFFFF)
            n += std::snprintf(buffer + n, sizeof buffer - size_t(n), "\\c&H%02X%02X%02X&",
                               unsigned(c.rgb & 0xFF), unsigned((c.rgb >> 8) & 0xFF),
                               unsigned((c.rgb >> 16) & 0xFF));
        if (fs != base) n += std::snprintf(buffer + n, sizeof buffer - size_t(n), "\\fs%d", fs);

        out.ass += "Dialogue: 0,";
        appendTimestamp(out.ass, c.time);
        out.ass += ',';
        appendTimestamp(out.ass, end);
        out.ass += ",Comment,,0,0,0,,{";
        out.ass.append(buffer, n);
        out.ass += '}';
        text.clear();
        appendEscaped(text, c.text);
        out.ass += text.toUtf8();
        out.ass += '\n';
        ++out.result.events;
    }
    return out;
}

Conversion convert(const QByteArray& xml, const Options& options) {
    QBuffer buffer;
    buffer.setData(xml);
    buffer.open(QIODevice::ReadOnly);
    return convert(buffer, options);
}

QString assPathFor(const QString& xmlPath) {
    if (xmlPath.endsWith(QLatin1String(".xml"), Qt::CaseInsensitive))
        return xmlPath.left(xmlPath.size() - 4) + QLatin1String(".ass");
    return xmlPath + QLatin1String(".ass");
}

FileConversion convertFile(const QString& xmlPath, const QString& assPath, const Options& options) {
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
    const Conversion converted = convert(file, options);
    out.result = converted.result;
    QSaveFile save(assPath);
    if (!save.open(QIODevice::WriteOnly) || save.write(converted.ass) != converted.ass.size() ||
        !save.commit()) {
        out.error = QStringLiteral("cannot write %1: %2").arg(assPath, save.errorString());
        return out;
    }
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
