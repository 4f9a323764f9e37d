#include "resolve/PageCutting.h"

#include <QStringView>

namespace resolve {

namespace {

const QString kCidKey = QStringLiteral("\"cid\":");

bool isHexDigit(QChar c) {
    const char16_t u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
}

// Walks through one list entry. Keys are looked for only inside the entry, so an entry that
// lacks one cannot swallow the next entry.
class EntryCursor {
public:
    explicit EntryCursor(QStringView entry) : rest_(entry) {}

    // Removes everything up to and including the first `literal`; false when there is none.
    bool cutThrough(QStringView literal) {
        const qsizetype at = rest_.indexOf(literal);
        if (at < 0) return false;
        rest_ = rest_.mid(at + literal.size());
        return true;
    }
    // The text before the first `literal`; empty when there is none.
    QString takeUpTo(QStringView literal) const {
        const qsizetype at = rest_.indexOf(literal);
        return at < 0 ? QString() : rest_.left(at).toString();
    }
    // The value after `key` up to `end`; empty when the key is missing.
    QString value(QStringView key, QStringView end) {
        return cutThrough(key) ? takeUpTo(end) : QString();
    }
    QStringView rest() const { return rest_; }

private:
    QStringView rest_;
};

// Splits off the next entry: from after its "cid": up to the next one. Returns false at the end.
bool nextEntry(QStringView& text, QStringView& entry) {
    const qsizetype at = text.indexOf(kCidKey);
    if (at < 0) return false;
    text = text.mid(at + kCidKey.size());
    const qsizetype next = text.indexOf(kCidKey);
    entry = next < 0 ? text : text.left(next);
    text = text.mid(entry.size());
    return true;
}

QString decodedIfEscaped(const QString& text) {
    return text.contains(QStringLiteral("\\u")) ? DecodeJsonEscapes(text) : text;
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
    if (!name.isEmpty()) return decodedIfEscaped(name);
    return title.isEmpty() ? cid : title;
}

}  // namespace

QString DecodeJsonEscapes(const QString& text) {
    QString out = text;
    const QString marker = QStringLiteral("\\u");
    qsizetype from = 0;
    for (;;) {
        const qsizetype at = out.indexOf(marker, from);
        if (at < 0) break;
        const QString escape = out.mid(at, 6);
        bool valid = escape.size() == 6;
        for (qsizetype i = 2; valid && i < 6; ++i) valid = isHexDigit(escape.at(i));
        if (!valid) {
            // Left as it stands; looking on after it keeps the loop finite.
            from = at + marker.size();
            continue;
        }
        const QChar unit(static_cast<char16_t>(escape.mid(2).toUShort(nullptr, 16)));
        out.replace(escape, QString(unit));
        // A decoded "\" may complete an escape before this point, so look again from the start;
        // every replacement shortens the text, so this ends.
        from = 0;
    }
    out.replace(QStringLiteral("\\/"), QStringLiteral("/"));
    return out;
}

QString pageTitle(const QString& page) {
    EntryCursor cursor(page);
    return decodedIfEscaped(cursor.value(u"\"title\":\"", u"\""));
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
    QStringView rest(text);
    QStringView entry;
    while (nextEntry(rest, entry)) {
        EntryCursor cursor(entry);
        const QString cid = cursor.takeUpTo(u",");
        const QString name = cursor.value(u"\"part\":\"", u"\"");
        rows.append({fallbackName(name, title, cid), cid});
    }
    return rows;
}

QList<RowData> episodeRows(const QString& text, const QString& title, bool numbersOnly) {
    QList<RowData> rows;
    QStringView rest(text);
    QStringView entry;
    while (nextEntry(rest, entry)) {
        EntryCursor cursor(entry);
        const QString cid = cursor.takeUpTo(u",");
        QString section = QStringLiteral("0");
        QString name;
        if (!numbersOnly) {
            const QString format = cursor.value(u"\"titleFormat\":\"", u"\"");
            name = trimmedControl(cursor.value(u"\"longTitle\":\"", u"\""));
            if (cursor.cutThrough(u"\"sectionType\":")) section = cursor.rest().left(1).toString();
            name = fallbackName(name, title, cid);
            if (!format.isEmpty()) name += QLatin1Char(' ') + format;
        }
        if (section == QLatin1String("0")) rows.append({name, cid});
    }
    return rows;
}

QString rowCaption(int n, int count) {
    const qsizetype width = QString::number(count).size();
    return QString::number(n).rightJustified(width, QLatin1Char('0'));
}

}  // namespace resolve
