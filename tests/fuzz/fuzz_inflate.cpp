// A comment answer inflated as the comment tab does: raw deflate data behind a zlib header.
#include <QBuffer>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/Inflate.h"

namespace {
// Small enough that data inflating without end reaches it quickly.
constexpr qint64 kLimit = 1 << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QByteArray compressed(comments::kZlibHeader, sizeof comments::kZlibHeader);
    compressed.append(reinterpret_cast<const char*>(data), qsizetype(size));
    QByteArray plain;
    QBuffer source(&compressed);
    QBuffer destination(&plain);
    source.open(QIODevice::ReadOnly);
    destination.open(QIODevice::WriteOnly);
    comments::InflateToStream(source, destination, kLimit);
    if (plain.size() > kLimit) std::abort();
    return 0;
}
