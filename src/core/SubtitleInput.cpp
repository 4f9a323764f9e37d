#include "core/SubtitleInput.h"

#include <QStringView>
#include <QXmlStreamReader>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace subtitles {

namespace {

QString normalisedBreaks(QString text) {
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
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

}  // namespace

// Reads token by token, keeping only the depth, so nesting costs no stack. Markup inside a <d>
// counts as its text: the character data of nested elements is concatenated, as the site's
// player shows such a comment.
void readComments(QIODevice& device, Result& result, const std::function<void(Comment&&)>& take) {
    BoundedInput input(device);
    QXmlStreamReader xml(&input);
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
                take(std::move(c));
                c = Comment();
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
}

}  // namespace subtitles
