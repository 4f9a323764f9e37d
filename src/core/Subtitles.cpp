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
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Naming.h"

namespace subtitles {

namespace {

enum class Kind { Scrolling, Bottom, Top };

struct Comment {
    double time = 0;
    Kind kind = Kind::Scrolling;
    double size = kSiteFontSize;
    quint32 rgb = 0xFFFFFF;
    QString text;
    bool cut = false;  // the text went past kMaxTextLength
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

// Every field must be a number in its range; the fields after the colour are not read.
bool parseP(QStringView p, Comment& c) {
    const auto fields = p.split(QLatin1Char(','));
    if (fields.size() < 2) return false;
    bool ok = false;
    c.time = fields[0].trimmed().toDouble(&ok);
    // Also false for NaN.
    if (!ok || !(c.time >= 0 && c.time <= kMaxTime)) return false;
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
        c.size = fields[2].trimmed().toDouble(&ok);
        if (!ok || !(c.size > 0 && c.size <= kMaxSize)) return false;
    }
    if (fields.size() > 3) {
        const qlonglong rgb = fields[3].trimmed().toLongLong(&ok);
        if (!ok || rgb < 0 || rgb > 0xFFFFFF) return false;
        c.rgb = quint32(rgb);
    }
    return true;
}

// The document as the XML reader gets it. QXmlStreamReader hands over a run of character data
// as one token, however long, and keeps the whole of every tag, XML comment and document type,
// so a hostile document could make it hold hundreds of megabytes for one comment. This device
// follows the markup as the reader will see it and keeps every run and every piece of markup
// under kMaxRun bytes: the rest of a longer run of text is left out up to the next markup (the
// comment's text is cut long before that), and longer markup ends the input with a fault.
// Everything else passes unchanged.
//
// Code units of 1, 2 or 4 bytes are told apart as the reader does, from a byte-order mark or
// the bytes of the first '<'. Runs are cut only between characters, never inside a reference,
// and only once the reader has confirmed a UTF encoding of that unit size: in others a byte of
// a multibyte character may look like markup, so a long run there ends the input instead.
class BoundedInput final : public QIODevice {
public:
    explicit BoundedInput(QIODevice& source) : source_(source) {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

    bool isSequential() const override { return true; }

    // The encoding the document declares (empty when it names none); called at its start.
    void setEncoding(QStringView declared) {
        static const char* const kNames[3][4] = {{"", "UTF-8", "US-ASCII", "ISO-8859-1"},
                                                 {"", "UTF-16", "UTF-16LE", "UTF-16BE"},
                                                 {"", "UTF-32", "UTF-32LE", "UTF-32BE"}};
        const int row = width_ == 1 ? 0 : width_ == 2 ? 1 : 2;
        for (const char* name : kNames[row])
            if (declared.compare(QLatin1String(name), Qt::CaseInsensitive) == 0) cutting_ = true;
    }

    // Why the input ended early; empty when it did not.
    const QString& fault() const { return fault_; }

protected:
    qint64 readData(char* data, qint64 max) override {
        if (max <= 0) return 0;
        // A read of nothing would end the reader's input. Small reads keep the reader from
        // taking in much more than it has parsed, so the encoding it names at the start arrives
        // before any run could be long enough to cut.
        while (outAt_ == out_.size() && !ended_) fill(std::min(max, kRead));
        const qint64 n = std::min<qint64>(max, out_.size() - outAt_);
        std::memcpy(data, out_.constData() + outAt_, size_t(n));
        outAt_ += n;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    // TextRest and CDataRest: the rest of a run past kMaxRun, left out.
    enum class State { Text, TextRest, Open, Bang, Tag, XmlComment, CData, CDataRest, Pi, Doctype };
    enum class Step { Keep, Leave, Stop };
    static constexpr qint64 kChunk = 64 * 1024;
    static constexpr qint64 kRead = 16 * 1024;
    static constexpr int kMaxReference = 64;  // bytes of "&...;"; a longer one may be cut

    // Turns source bytes into output until about `want` bytes are ready or the source ends.
    void fill(qint64 want) {
        out_.clear();
        outAt_ = 0;
        while (out_.size() < want && !ended_) {
            if (inAt_ + width_ > in_.size() || width_ == 0) {
                QByteArray more = source_.read(kChunk);
                if (more.isEmpty()) {
                    if (width_ == 0) detect();
                    out_.append(in_.constData() + inAt_, in_.size() - inAt_);  // a broken unit
                    ended_ = true;
                    return;
                }
                in_ = in_.mid(inAt_) + more;
                inAt_ = kept_ = 0;
                if (width_ == 0) {
                    if (in_.size() < 4) continue;
                    detect();
                }
            }
            const qsizetype end = in_.size() - (in_.size() - inAt_) % width_;
            while (inAt_ < end && out_.size() + (inAt_ - kept_) < want) {
                if (width_ == 1 && skip(end)) continue;
                switch (step(read(in_.constData() + inAt_))) {
                    case Step::Keep:
                        break;
                    case Step::Leave:
                        flush();
                        kept_ += width_;
                        break;
                    case Step::Stop:
                        flush();
                        ended_ = true;
                        return;
                }
                inAt_ += width_;
            }
            flush();
        }
    }

    // Moves over units that cannot change the state at once: text up to its next '<' and a
    // quoted value up to its quote. Text is skipped only to some way short of kMaxRun, so that
    // where it may be cut, the references and characters it is in the middle of are followed
    // one unit at a time again; what the skip leaves stale ends long before.
    bool skip(qsizetype end) {
        char until = '<';
        qsizetype limit = end - inAt_;
        switch (state_) {
            case State::Text:
                limit = std::min<qsizetype>(limit, kMaxRun - 2 * kMaxReference - run_);
                break;
            case State::TextRest:
                break;
            case State::Tag:
            case State::Doctype:
                if (quote_ == 0) return false;
                until = char(quote_);
                limit = std::min<qsizetype>(limit, kMaxRun - run_);
                break;
            default:
                return false;
        }
        if (limit <= 0) return false;
        const char* from = in_.constData() + inAt_;
        const void* found = std::memchr(from, until, size_t(limit));
        const qsizetype n = found ? static_cast<const char*>(found) - from : limit;
        if (n == 0) return false;
        if (state_ == State::TextRest) {
            flush();
            kept_ += n;
        } else {
            run_ += n;
            reference_ = continuations_ = 0;
        }
        inAt_ += n;
        return true;
    }

    // Passes the units kept since the last flush.
    void flush() {
        out_.append(in_.constData() + kept_, inAt_ - kept_);
        kept_ = inAt_;
    }

    // As QStringDecoder::encodingForData with '<' as the first character.
    void detect() {
        const auto b = [&](int i) { return i < in_.size() ? uchar(in_[i]) : 0x100; };
        width_ = 1;
        if (b(0) == 0 && b(1) == 0 &&
            ((b(2) == 0xFE && b(3) == 0xFF) || (b(2) == 0 && b(3) == '<')))
            width_ = 4, bigEndian_ = true;
        else if (b(0) == 0xFF && b(1) == 0xFE && b(2) == 0 && b(3) == 0)
            width_ = 4;
        else if (b(0) == '<' && b(1) == 0 && b(2) == 0 && b(3) == 0)
            width_ = 4;
        else if ((b(0) == 0xFE && b(1) == 0xFF) || (b(0) == 0 && b(1) == '<'))
            width_ = 2, bigEndian_ = true;
        else if ((b(0) == 0xFF && b(1) == 0xFE) || (b(0) == '<' && b(1) == 0))
            width_ = 2;
    }

    char32_t read(const char* p) const {
        char32_t u = 0;
        for (int i = 0; i < width_; ++i)
            u |= char32_t(uchar(p[bigEndian_ ? i : width_ - 1 - i])) << (8 * (width_ - 1 - i));
        return u;
    }

    void put(char c) {
        flush();
        const int at = bigEndian_ ? width_ - 1 : 0;
        for (int i = 0; i < width_; ++i) out_.append(i == at ? c : '\0');
    }

    static_assert(kMaxRun == 64 * 1024, "the faults below name it");
    Step stop(const char* why) {
        fault_ = QString::fromLatin1(why);
        return Step::Stop;
    }

    // Whether a run may end before u: at a character's start and outside a reference. A
    // continuation byte after three others, or a reference grown past its bound, is broken
    // anyway and ends nowhere, so it no longer holds the cut back.
    bool between(char32_t u, char32_t before) const {
        if (reference_ > 0 && reference_ <= kMaxReference) return false;
        if (width_ == 1) return (u & 0xC0) != 0x80 || continuations_ >= 3;
        return !(width_ == 2 && QChar::isLowSurrogate(u) && QChar::isHighSurrogate(before));
    }

    // Follows u in the text, after it was kept; CDATA has no references.
    void track(char32_t u) {
        continuations_ = (u & 0xC0) == 0x80 ? continuations_ + 1 : 0;
        if (state_ != State::Text)
            return;
        else if (u == '&')
            reference_ = 1;
        else if (reference_ > 0)
            reference_ = u == ';' ? 0 : reference_ + width_;
    }

    void toText(State next = State::Text) {
        state_ = next;
        run_ = 0;
        reference_ = 0;
        continuations_ = 0;
    }

    Step step(char32_t u) {
        const char32_t before = previous_, beforeThat = beforePrevious_;
        beforePrevious_ = previous_;
        previous_ = u;
        switch (state_) {
            case State::Text:
            case State::CData:
                if (state_ == State::Text && u == '<') break;
                if (state_ == State::CData && u == '>' && before == ']' && beforeThat == ']') {
                    toText();
                    return Step::Keep;
                }
                if (run_ >= kMaxRun && between(u, before)) {
                    if (!cutting_)
                        return stop(
                            "a run of text longer than 64 KiB, in an encoding other "
                            "than UTF-8, UTF-16 or UTF-32");
                    state_ = state_ == State::Text ? State::TextRest : State::CDataRest;
                    return Step::Leave;
                }
                run_ += width_;
                track(u);
                return Step::Keep;
            case State::TextRest:
                if (u == '<') break;
                return Step::Leave;
            case State::CDataRest:
                if (u != '>' || before != ']' || beforeThat != ']') return Step::Leave;
                // What was kept never ends in "]]>", so these two end the section.
                put(']');
                put(']');
                toText();
                return Step::Keep;
            default:
                return markup(u, before, beforeThat);
        }
        // A '<' in text: markup begins.
        state_ = State::Open;
        run_ = width_;
        return Step::Keep;
    }

    Step markup(char32_t u, char32_t before, char32_t beforeThat) {
        run_ += width_;
        if (run_ > kMaxRun) return stop("a tag, XML comment or declaration longer than 64 KiB");
        switch (state_) {
            case State::Open:
                bang_.clear();
                quote_ = 0;
                state_ = u == '!' ? State::Bang : u == '?' ? State::Pi : State::Tag;
                // "<?>" does not end an instruction.
                if (state_ == State::Pi) previous_ = 0;
                if (state_ == State::Tag && u == '>') toText();
                return Step::Keep;
            case State::Bang: {
                bang_ += u < 0x80 ? char(u) : '\x80';
                bool prefix = false;
                for (const auto& [opening, next] :
                     {std::pair{"--", State::XmlComment}, std::pair{"[CDATA[", State::CData},
                      std::pair{"DOCTYPE", State::Doctype}}) {
                    if (bang_ == opening) {
                        state_ = next;
                        if (next == State::CData) toText(State::CData);
                        // The opening's own "--" or "[" does not end what it opens.
                        previous_ = 0;
                        return Step::Keep;
                    }
                    prefix = prefix || std::string_view(opening).starts_with(bang_);
                }
                if (!prefix) {
                    // Not well-formed: the reader stops here.
                    if (u == '>')
                        toText();
                    else
                        state_ = State::Tag;
                }
                return Step::Keep;
            }
            case State::Tag:
            case State::Doctype:
                if (quote_ != 0) {
                    if (u == quote_) quote_ = 0;
                } else if (u == '"' || u == '\'') {
                    quote_ = u;
                } else if (u == '>') {
                    toText();
                } else if (u == '[' && state_ == State::Doctype) {
                    return stop("a document type with internal declarations");
                }
                return Step::Keep;
            case State::XmlComment:
                if (u == '>' && before == '-' && beforeThat == '-') toText();
                return Step::Keep;
            case State::Pi:
                if (u == '>' && before == '?') toText();
                return Step::Keep;
            default:
                return Step::Keep;
        }
    }

    QIODevice& source_;
    QByteArray in_, out_;
    qsizetype inAt_ = 0, outAt_ = 0;
    qsizetype kept_ = 0;  // in in_, where the units not yet passed on begin
    int width_ = 0;       // bytes per code unit; 0 until the first bytes are seen
    bool bigEndian_ = false;
    bool cutting_ = false;
    bool ended_ = false;
    QString fault_;

    State state_ = State::Text;
    qint64 run_ = 0;  // bytes of the current run of text or markup
    int reference_ = 0;
    int continuations_ = 0;
    char32_t previous_ = 0, beforePrevious_ = 0;
    char32_t quote_ = 0;
    std::string bang_;  // what follows "<!", until it tells what it opens
};

// A comment's text: character data, also that of markup nested in it, up to kMaxTextLength.
void appendBounded(Comment& c, QStringView piece) {
    if (c.cut) return;
    const qsizetype room = kMaxTextLength - c.text.size();
    if (piece.size() <= room) {
        c.text += piece;
        return;
    }
    qsizetype n = room;
    if (n > 0 && piece[n - 1].isHighSurrogate()) --n;
    c.text += piece.first(n);
    c.cut = true;
}

// Reads token by token, keeping only the depth, so nesting costs no stack. Markup inside a <d>
// counts as its text: the character data of nested elements is concatenated, as the site's
// player shows such a comment.
std::vector<Comment> read(QIODevice& device, Result& result) {
    BoundedInput input(device);
    QXmlStreamReader xml(&input);
    std::vector<Comment> comments;
    Comment c;
    bool usable = false;
    int depth = 0;
    int open = 0;  // the depth of the <d> being read; 0 outside one
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
            case QXmlStreamReader::StartDocument:
                input.setEncoding(xml.documentEncoding());
                break;
            case QXmlStreamReader::StartElement:
                if (++depth > kMaxDepth) {
                    xml.raiseError(QStringLiteral("elements nested deeper than %1").arg(kMaxDepth));
                    break;
                }
                if (open == 0 && xml.name() == QLatin1String("d")) {
                    open = depth;
                    c = Comment();
                    usable = parseP(xml.attributes().value(QLatin1String("p")), c);
                }
                break;
            case QXmlStreamReader::Characters:
            case QXmlStreamReader::EntityReference:
                if (open != 0) appendBounded(c, xml.text());
                break;
            case QXmlStreamReader::EndElement:
                if (depth-- != open) break;
                open = 0;
                c.text = normalisedBreaks(std::move(c.text));
                if (!usable || c.text.trimmed().isEmpty()) {
                    ++result.skipped;
                    break;
                }
                result.cut += c.cut;
                comments.push_back(std::move(c));
                break;
            default:
                break;
        }
    }
    // A <d> still open when the reading stopped broke off: it is not taken.
    if (xml.hasError() || !input.fault().isEmpty())
        result.fault = QStringLiteral("line %1, column %2: %3")
                           .arg(xml.lineNumber())
                           .arg(xml.columnNumber())
                           .arg(input.fault().isEmpty() ? xml.errorString() : input.fault());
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
    const std::vector<Comment> comments = read(device, out.result);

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
    const Conversion converted = convert(file, options);
    out.result = converted.result;
    if (existing == Existing::Keep) {
        int error = 0;
        if (!kdl::writeNewFile(assPath, converted.ass, &error)) {
            out.error = QStringLiteral("cannot write %1: %2")
                            .arg(assPath, QString::fromLocal8Bit(std::strerror(error)));
            return out;
        }
        out.written = true;
        return out;
    }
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
