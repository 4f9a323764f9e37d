#pragma once
// The site sends comment documents as raw deflate data; they are inflated behind a zlib header.

#include <QtGlobal>

class QIODevice;

namespace comments {

// A comment document is held in memory whole; anything larger is refused rather than allowed to
// exhaust memory.
inline constexpr qint64 kMaxCommentDocument = qint64(256) * 1024 * 1024;

// The two bytes that turn raw deflate data into a zlib stream (32 KiB window, default level).
inline constexpr char kZlibHeader[2] = {char(0x78), char(0x9C)};

// Inflates the zlib stream in source, from its beginning, into destination in blocks of 4096
// bytes. The stream may end without its Adler-32 trailer. False on a zlib data or stream error,
// on a failed write, or when the output would grow beyond maxSize; destination then keeps what
// was written before.
bool InflateToStream(QIODevice& source, QIODevice& destination,
                     qint64 maxSize = kMaxCommentDocument);

}  // namespace comments
