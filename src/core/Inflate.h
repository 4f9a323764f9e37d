#pragma once
// The site sends comment documents as raw deflate data; they are inflated behind a zlib header.

#include <QString>
#include <QtGlobal>

class QIODevice;

namespace comments {

// A comment document is held in memory whole; anything larger is refused rather than allowed to
// exhaust memory.
inline constexpr qint64 kMaxCommentDocument = qint64(256) * 1024 * 1024;

// The two bytes that turn raw deflate data into a zlib stream (32 KiB window, default level).
inline constexpr char kZlibHeader[2] = {char(0x78), char(0x9C)};

// How an inflation ended.
enum class InflateEnd {
    Complete,     // the deflate stream reached its end (and a trailer sent with it matched)
    Cut,          // the input ended before the deflate stream did
    Corrupt,      // not deflate data, or a trailer that does not match the output
    TooLarge,     // the output would have grown beyond the bound
    ReadFailed,   // the source could not be read
    WriteFailed,  // the destination took fewer bytes than it was given
    NoMemory,     // zlib could not allocate its state
};

struct InflateOutcome {
    InflateEnd end = InflateEnd::Complete;
    QString zlibMessage;  // zlib's own words for a corrupt stream; may be empty
};

// Inflates the zlib stream in source, from its beginning, into destination in blocks of 4096
// bytes. The stream may end without its Adler-32 trailer, but not before the end of its deflate
// data. False on anything but Complete (told in *outcome when given): a zlib data or stream
// error, a stream cut short, a failed read or write, or output that would grow beyond maxSize;
// destination then keeps what was written before.
bool InflateToStream(QIODevice& source, QIODevice& destination,
                     qint64 maxSize = kMaxCommentDocument, InflateOutcome* outcome = nullptr);

}  // namespace comments
