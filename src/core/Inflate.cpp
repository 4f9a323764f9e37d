#include "core/Inflate.h"

#include <QIODevice>

#include <zlib.h>

namespace comments {

namespace {

constexpr int kBlock = 4096;

class InflateStream {
public:
    InflateStream() { ok_ = inflateInit2(&z_, 15) == Z_OK; }
    ~InflateStream() {
        if (ok_) inflateEnd(&z_);
    }
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;

    bool ok() const { return ok_; }
    z_stream& z() { return z_; }

private:
    z_stream z_{};
    bool ok_ = false;
};

}  // namespace

bool InflateToStream(QIODevice& source, QIODevice& destination, qint64 maxSize) {
    if (!source.isSequential() && !source.seek(0)) return false;
    InflateStream stream;
    if (!stream.ok()) return false;
    z_stream& z = stream.z();

    char in[kBlock];
    char out[kBlock];
    bool inputEnded = false;
    qint64 written = 0;
    for (;;) {
        if (z.avail_in == 0 && !inputEnded) {
            const qint64 n = source.read(in, kBlock);
            if (n < 0) return false;
            inputEnded = n == 0;
            z.next_in = reinterpret_cast<Bytef*>(in);
            z.avail_in = uInt(n);
        }
        z.next_out = reinterpret_cast<Bytef*>(out);
        z.avail_out = kBlock;
        const int rc = inflate(&z, Z_NO_FLUSH);
        const qint64 produced = kBlock - qint64(z.avail_out);
        if (produced > 0) {
            if (written + produced > maxSize) return false;
            if (destination.write(out, produced) != produced) return false;
            written += produced;
        }
        if (rc == Z_STREAM_END) return true;
        if (rc == Z_BUF_ERROR) {
            // No progress without more input. Once the input is used up this is where a stream
            // without its trailer ends, which is not an error.
            if (z.avail_in == 0 && !inputEnded) continue;
            return true;
        }
        if (rc != Z_OK) return false;  // data, stream or memory error; a dictionary is never set
    }
}

}  // namespace comments
