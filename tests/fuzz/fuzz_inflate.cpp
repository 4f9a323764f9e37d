// A comment answer inflated as the comment tab does: raw deflate data behind a zlib header. Its
// verdict is checked against a raw inflation of the same bytes: complete exactly when the deflate
// stream ends, with the same output.
#include <QBuffer>

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/Inflate.h"

namespace {

// Small enough that data inflating without end reaches it quickly.
constexpr qint64 kLimit = 1 << 20;

struct RawInflation {
    bool ended = false;  // the deflate stream's end was reached within the limit
    QByteArray output;
    std::size_t unused = 0;  // bytes after the end
};

RawInflation rawInflate(const std::uint8_t* data, std::size_t size) {
    RawInflation result;
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) std::abort();
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = uInt(size);
    char out[4096];
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(out);
        z.avail_out = sizeof out;
        const int rc = inflate(&z, Z_NO_FLUSH);
        result.output.append(out, qsizetype(sizeof out - z.avail_out));
        if (result.output.size() > kLimit) break;
        if (rc == Z_STREAM_END) {
            result.ended = true;
            result.unused = z.avail_in;
            break;
        }
        if (rc != Z_OK) break;
    }
    inflateEnd(&z);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QByteArray compressed(comments::kZlibHeader, sizeof comments::kZlibHeader);
    compressed.append(reinterpret_cast<const char*>(data), qsizetype(size));
    QByteArray plain;
    QBuffer source(&compressed);
    QBuffer destination(&plain);
    source.open(QIODevice::ReadOnly);
    destination.open(QIODevice::WriteOnly);
    comments::InflateOutcome outcome;
    const bool complete = comments::InflateToStream(source, destination, kLimit, &outcome);
    if (plain.size() > kLimit) std::abort();
    if (complete != (outcome.end == comments::InflateEnd::Complete)) std::abort();

    const RawInflation raw = rawInflate(data, size);
    // A success is a deflate stream that ended, and nothing but its output.
    if (complete && (!raw.ended || raw.output != plain)) std::abort();
    // A deflate stream that ends with the data, trailer or not, is a success.
    if (raw.ended && raw.unused == 0 && !complete) std::abort();
    return 0;
}
