#pragma once
// Saved comment documents turned into ASS subtitles, so that any player with libass shows the
// comments over the downloaded video.

#include <QByteArray>
#include <QHash>
#include <QString>

class QIODevice;

namespace subtitles {

// The site's default comment font size; other sizes are drawn relative to it.
inline constexpr int kSiteFontSize = 25;

// Limits that hold for any document, so that no single comment, tag or depth of nesting makes
// the reading costly.
// A comment's text is cut after this many UTF-16 units (a surrogate pair is never split). Markup
// nested in a comment counts as its text: the character data of the nested elements.
inline constexpr int kMaxTextLength = 1000;
// A comment is skipped unless its time is a number in [0, kMaxTime] seconds (some 115 days), its
// size (when given) one in (0, kMaxSize], and its colour (when given) an integer in
// [0, 0xFFFFFF]; the mode is one of 1 to 5.
inline constexpr double kMaxTime = 1e7;
inline constexpr double kMaxSize = 1000;
// Elements nested deeper than this end the reading: the reader keeps every open one.
inline constexpr int kMaxDepth = 256;
// Bytes of one tag, XML comment, instruction or document type: a longer one ends the reading. A
// run of character data (or CDATA) longer than this is cut there, the rest of it left unread by
// the XML reader, which would otherwise hold the whole run at once. A document type with internal
// declarations ends the reading too, since its entities could multiply the text.
inline constexpr int kMaxRun = 64 * 1024;
// Timestamps are clamped to [0, kLatestTimestamp] seconds, well past any comment's end.
inline constexpr double kLatestTimestamp = 1e8;

struct Options {
    int width = 1280;  // the script's play resolution
    int height = 720;
    QString font = QStringLiteral("sans-serif");
    double fontScale = 1.0;      // 1: a size-25 comment is a twentieth of the height
    double opacity = 0.8;        // 1: opaque
    double scrollSeconds = 8.0;  // a scrolling comment crosses the whole width in this time
    double fixedSeconds = 4.0;   // top and bottom comments stay this long
    // The share of the height comments may use: scrolling and top comments from the top down,
    // bottom comments from the bottom up. Top and bottom comments take at most half of the
    // height between the margins each, so that the two kinds never meet.
    double heightShare = 1.0;
    // Bytes of comments held while they are put in time order; past it they go in sorted runs
    // to temporary files, which are merged as the script is written.
    qint64 sortBytes = 8 << 20;

    // Empty when every option is usable; otherwise what is wrong, in English.
    QString check() const;
    // Pixel height of a size-25 comment, and of one lane.
    int baseFontSize() const;
    // Pixels kept free along every edge, so that no glyph or outline touches it.
    int margin() const;
};

struct Result {
    int events = 0;   // comments written as Dialogue lines
    int dropped = 0;  // comments that found no free lane
    int skipped = 0;  // modes other than scrolling, top and bottom, or an unreadable "p"
    int cut = 0;      // comments read whose text was cut at kMaxTextLength
    QString fault;    // empty when the document was read to its end; else where it broke
    bool complete() const { return fault.isEmpty(); }
};

struct Conversion {
    QByteArray ass;  // UTF-8
    Result result;
};

// Reads the document to its end or its first fault; what was read before a fault is converted.
// The script is written to ass line by line as the comments are laid out, so neither the
// comments nor the script are ever held whole. False, with the reason in *error, when ass
// refused a write or the comments could not be put in time order.
bool convert(QIODevice& xml, QIODevice& ass, const Options& options, Result& result,
             QString* error);
// The same into memory, for small documents; a failure to sort is told as the fault.
Conversion convert(QIODevice& xml, const Options& options);
Conversion convert(const QByteArray& xml, const Options& options);

// An ASS time, H:MM:SS.cc, well-formed for any value: negative and NaN give 0:00:00.00, and
// anything later than kLatestTimestamp gives that time.
QByteArray assTime(double seconds);

// "<name>.ass" beside "<name>.xml" (a name without ".xml" gets ".ass" appended).
QString assPathFor(const QString& xmlPath);

struct FileConversion {
    bool written = false;  // the ASS file is on disk, whole (also for a document with a fault)
    Result result;
    QString error;  // why nothing was written; empty when written
};

// What a conversion does with a file already at its output: a user naming the output replaces
// it; the subtitles made beside a saved comment file never do.
enum class Existing { Replace, Keep };

// Converts the file at xmlPath into assPath, written whole or not at all: streamed into a
// temporary file beside assPath, which then takes its name. The XML is only read: an assPath
// that is, or leads to, the XML itself is refused.
FileConversion convertFile(const QString& xmlPath, const QString& assPath, const Options& options,
                           Existing existing = Existing::Keep);

// How the conversion of one saved comment file went, as a list of finished files shows it.
enum class State {
    None,     // not converted
    Written,  // "已生成"
    Partial,  // "不完整": the document breaks off; the comments before the fault are in the file
    Failed,   // "转换失败": nothing written
};

QString stateText(State state);

struct Status {
    State state = State::None;
    QString detail;  // the fault, the error, or what was dropped
};

// The conversions of saved comment files, by the XML's path: each writes "<name>.ass" beside it.
class Conversions {
public:
    Status convert(const QString& xmlPath, const Options& options = Options());
    Status status(const QString& xmlPath) const { return byPath_.value(xmlPath); }
    void forget(const QString& xmlPath) { byPath_.remove(xmlPath); }
    void clear() { byPath_.clear(); }

private:
    QHash<QString, Status> byPath_;
};

}  // namespace subtitles
