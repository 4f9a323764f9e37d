#pragma once
// Reading a video page: the page is not parsed as HTML or JSON but cut down as plain text to the
// title and the list of parts ("pages") or episodes ("epList"); only the entries of that list are
// read as JSON objects.

#include <QList>
#include <QString>

namespace resolve {

enum ResolveMode { rmNone = 0, rmPageList = 1, rmEpisodeList = 2 };

// One row of the parse list as the page gives it.
struct RowData {
    QString name;
    QString cid;
    bool operator==(const RowData&) const = default;
};

// The list part of a page: from the list's key (without its opening quote) up to and including
// the "}" of the first "}]"; empty when no "}]" follows.
struct ListCut {
    ResolveMode mode = rmNone;
    QString text;
};

// Decodes every JSON escape in one pass: \" \\ \/ \b \f \n \r \t and \uXXXX (a surrogate pair
// gives one character, a lone surrogate U+FFFD). A decoded backslash is text, not the start of
// another escape. A backslash that starts no escape is left as it stands.
QString DecodeJsonEscapes(const QString& text);

// The first "title" of the page, up to its closing (unescaped) quote, decoded; empty when there
// is none.
QString pageTitle(const QString& page);

// An episode list after a page list wins; one before it is not seen.
ListCut cutList(const QString& page);

// The entries of a list are its objects; each entry's keys are read at the entry's own level, in
// whatever order they stand (nested objects and text inside values are not looked into). An
// entry without a cid gives no row.

// Rows of a "pages" list. A missing part name counts as empty.
QList<RowData> pageRows(const QString& text, const QString& title);

// Rows of an "epList" list: only entries of section type 0, unless numbersOnly (names then stay
// empty and the section is not read). A missing key counts as empty, a missing section as 0.
QList<RowData> episodeRows(const QString& text, const QString& title, bool numbersOnly);

// n (1-based) padded with "0" to the number of digits of count.
QString rowCaption(int n, int count);

}  // namespace resolve
