#include "core/PageCutting.h"

#include <QStringView>

#include <optional>

namespace resolve {

namespace {

int hexValue(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

// The code unit of a "\uXXXX" escape at `at`, or nothing when it is not one.
std::optional<char16_t> unicodeEscape(QStringView text, qsizetype at) {
    if (at + 6 > text.size() || text[at] != u'\\' || text[at + 1] != u'u') return std::nullopt;
    char16_t unit = 0;
    for (qsizetype i = at + 2; i < at + 6; ++i) {
        const int digit = hexValue(text[i]);
        if (digit < 0) return std::nullopt;
        unit = static_cast<char16_t>(unit << 4 | digit);
    }
    return unit;
}

bool isBlank(QChar c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}

// Index just past the string whose opening quote is at `at`; -1 when it does not close.
qsizetype stringEnd(QStringView text, qsizetype at) {
    for (qsizetype i = at + 1; i < text.size(); ++i) {
        if (text[i] == u'\\')
            ++i;
        else if (text[i] == u'"')
            return i + 1;
    }
    return -1;
}

// Index just past the value that begins at `at`: a string, an object or array with all that is
// nested in it, or a bare number or literal. -1 when it does not end inside the text.
qsizetype valueEnd(QStringView text, qsizetype at) {
    const QChar first = text[at];
    if (first == u'"') return stringEnd(text, at);
    if (first == u'{' || first == u'[') {
        int depth = 0;
        for (qsizetype i = at; i < text.size(); ++i) {
            const QChar c = text[i];
            if (c == u'"') {
                i = stringEnd(text, i);
                if (i < 0) return -1;
                --i;
            } else if (c == u'{' || c == u'[') {
                ++depth;
            } else if ((c == u'}' || c == u']') && --depth == 0) {
                return i + 1;
            }
        }
        return -1;
    }
    qsizetype i = at;
    while (i < text.size() && text[i] != u',' && text[i] != u'}' && text[i] != u']' &&
           !isBlank(text[i]))
        ++i;
    return i;
}

qsizetype skipBlanks(QStringView text, qsizetype at) {
    while (at < text.size() && isBlank(text[at])) ++at;
    return at;
}

// The members of one list entry, read at the entry's own level. The first of a repeated key
// counts. A member cut off by the end of the list is left out.
class Entry {
public:
    // `text` begins with the entry's "{".
    explicit Entry(QStringView text) {
        qsizetype at = 1;
        for (;;) {
            at = skipBlanks(text, at);
            if (at < text.size() && text[at] == u',') at = skipBlanks(text, at + 1);
            if (at >= text.size() || text[at] != u'"') return;
            const qsizetype keyEnd = stringEnd(text, at);
            if (keyEnd < 0) return;
            const QStringView key = text.mid(at + 1, keyEnd - at - 2);
            at = skipBlanks(text, keyEnd);
            if (at >= text.size() || text[at] != u':') return;
            at = skipBlanks(text, at + 1);
            if (at >= text.size()) return;
            const qsizetype end = valueEnd(text, at);
            if (end < 0 || end == at) return;
            members_.append({key, text.mid(at, end - at)});
            at = end;
        }
    }

    std::optional<QStringView> value(QStringView key) const {
        for (const auto& [name, value] : members_)
            if (name == key) return value;
        return std::nullopt;
    }
    // A string member decoded; empty when it is missing or not a string.
    QString text(QStringView key) const {
        const auto found = value(key);
        if (!found || !found->startsWith(u'"')) return {};
        return DecodeJsonEscapes(found->mid(1, found->size() - 2).toString());
    }
    // A number as it stands, or a string decoded; nothing when missing.
    std::optional<QString> scalar(QStringView key) const {
        const auto found = value(key);
        if (!found) return std::nullopt;
        if (found->startsWith(u'"')) return text(key);
        return found->toString();
    }

private:
    QList<std::pair<QStringView, QStringView>> members_;
};

// The objects of a list cut by cutList, in order; the last may be cut off by the list's end.
QList<Entry> listEntries(const QString& list) {
    QList<Entry> entries;
    const QStringView text(list);
    qsizetype at = text.indexOf(u'[');
    if (at < 0) return entries;
    ++at;
    for (;;) {
        at = skipBlanks(text, at);
        if (at < text.size() && text[at] == u',') at = skipBlanks(text, at + 1);
        if (at >= text.size() || text[at] == u']') break;
        const qsizetype end = valueEnd(text, at);
        if (text[at] == u'{') entries.append(Entry(text.mid(at, end < 0 ? -1 : end - at)));
        if (end <= at) break;
        at = end;
    }
    return entries;
}

// Blanks and control characters off both ends.
QString trimmedControl(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin).unicode() <= ' ') ++begin;
    while (end > begin && text.at(end - 1).unicode() <= ' ') --end;
    return text.mid(begin, end - begin);
}

QString fallbackName(const QString& name, const QString& title, const QString& cid) {
    if (!name.isEmpty()) return name;
    return title.isEmpty() ? cid : title;
}

}  // namespace

QString DecodeJsonEscapes(const QString& text) {
    const QStringView in(text);
    QString out;
    out.reserve(in.size());
    const QChar replacement(QChar::ReplacementCharacter);
    for (qsizetype i = 0; i < in.size(); ++i) {
        const QChar c = in[i];
        if (c != u'\\' || i + 1 >= in.size()) {
            out += c;
            continue;
        }
        switch (in[i + 1].unicode()) {
            case '"':
            case '\\':
            case '/':
                out += in[++i];
                continue;
            case 'b':
                out += u'\b';
                ++i;
                continue;
            case 'f':
                out += u'\f';
                ++i;
                continue;
            case 'n':
                out += u'\n';
                ++i;
                continue;
            case 'r':
                out += u'\r';
                ++i;
                continue;
            case 't':
                out += u'\t';
                ++i;
                continue;
            case 'u':
                break;
            default:
                out += c;
                continue;
        }
        const std::optional<char16_t> unit = unicodeEscape(in, i);
        if (!unit) {
            out += c;
            continue;
        }
        i += 5;
        if (QChar::isLowSurrogate(*unit)) {
            out += replacement;
        } else if (QChar::isHighSurrogate(*unit)) {
            const std::optional<char16_t> low = unicodeEscape(in, i + 1);
            if (low && QChar::isLowSurrogate(*low)) {
                out += QChar(*unit);
                out += QChar(*low);
                i += 6;
            } else {
                out += replacement;
            }
        } else {
            out += QChar(*unit);
        }
    }
    return out;
}

QString pageTitle(const QString& page) {
    const QStringView text(page);
    const QStringView key = u"\"title\":\"";
    for (qsizetype at = text.indexOf(key); at >= 0; at = text.indexOf(key, at + 1)) {
        // A quote after an odd run of backslashes belongs to a text, not to a key.
        qsizetype slashes = 0;
        while (at - slashes > 0 && text[at - slashes - 1] == u'\\') ++slashes;
        if (slashes % 2) continue;
        const qsizetype open = at + key.size() - 1;
        const qsizetype end = stringEnd(text, open);
        if (end < 0) return {};
        return DecodeJsonEscapes(text.mid(open + 1, end - open - 2).toString());
    }
    return {};
}

ListCut cutList(const QString& page) {
    ListCut cut;
    QStringView text(page);
    // The cut keeps the key without its opening quote.
    const qsizetype pages = text.indexOf(u"\"pages\":[{");
    if (pages >= 0) {
        text = text.mid(pages + 1);
        cut.mode = rmPageList;
    }
    const qsizetype episodes = text.indexOf(u"\"epList\":[{");
    if (episodes >= 0) {
        text = text.mid(episodes + 1);
        cut.mode = rmEpisodeList;
    }
    if (cut.mode == rmNone) return cut;
    const qsizetype end = text.indexOf(u"}]");
    if (end >= 0) cut.text = text.left(end + 1).toString();
    return cut;
}

QList<RowData> pageRows(const QString& text, const QString& title) {
    QList<RowData> rows;
    for (const Entry& entry : listEntries(text)) {
        const std::optional<QString> cid = entry.scalar(u"cid");
        if (!cid) continue;
        rows.append({fallbackName(entry.text(u"part"), title, *cid), *cid});
    }
    return rows;
}

QList<RowData> episodeRows(const QString& text, const QString& title, bool numbersOnly) {
    QList<RowData> rows;
    for (const Entry& entry : listEntries(text)) {
        const std::optional<QString> cid = entry.scalar(u"cid");
        if (!cid) continue;
        QString section = QStringLiteral("0");
        QString name;
        if (!numbersOnly) {
            const QString format = entry.text(u"titleFormat");
            name = fallbackName(trimmedControl(entry.text(u"longTitle")), title, *cid);
            section = entry.scalar(u"sectionType").value_or(section);
            if (!format.isEmpty()) name += QLatin1Char(' ') + format;
        }
        if (section == QLatin1String("0")) rows.append({name, *cid});
    }
    return rows;
}

QString rowCaption(int n, int count) {
    const qsizetype width = QString::number(count).size();
    return QString::number(n).rightJustified(width, QLatin1Char('0'));
}

}  // namespace resolve
