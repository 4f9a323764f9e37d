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

bool InflateToStream(QIODevice& source, QIODevice& destination, qint64 maxSize,
                     InflateOutcome* outcome) {
    const auto end = [outcome](InflateEnd how, const char* message = nullptr) {
        if (outcome) {
            outcome->end = how;
            outcome->zlibMessage = message ? QString::fromLatin1(message) : QString();
        }
        return how == InflateEnd::Complete;
    };
    if (!source.isSequential() && !source.seek(0)) return end(InflateEnd::ReadFailed);
    InflateStream stream;
    if (!stream.ok()) return end(InflateEnd::NoMemory);
    z_stream& z = stream.z();

    char in[kBlock];
    char out[kBlock];
    // The site leaves the Adler-32 trailer out. Once its bytes are used up, the trailer a zlib
    // stream of this output would carry is given in their place: zlib ends a stream only on its
    // trailer, and only after the final deflate block, so a stream cut anywhere before its end
    // never ends on these four bytes.
    unsigned char trailer[4];
    bool inputEnded = false;
    bool trailerGiven = false;
    qint64 written = 0;
    for (;;) {
        if (z.avail_in == 0 && !inputEnded) {
            const qint64 n = source.read(in, kBlock);
            if (n < 0) return end(InflateEnd::ReadFailed);
            inputEnded = n == 0;
            z.next_in = reinterpret_cast<Bytef*>(in);
            z.avail_in = uInt(n);
        }
        z.next_out = reinterpret_cast<Bytef*>(out);
        z.avail_out = kBlock;
        const int rc = inflate(&z, Z_NO_FLUSH);
        const qint64 produced = kBlock - qint64(z.avail_out);
        // Output made of the stand-in trailer is no part of the document: the stream was cut.
        if (produced > 0 && trailerGiven) return end(InflateEnd::Cut);
        if (produced > 0) {
            if (written + produced > maxSize) return end(InflateEnd::TooLarge);
            if (destination.write(out, produced) != produced) return end(InflateEnd::WriteFailed);
            written += produced;
        }
        if (rc == Z_STREAM_END) return end(InflateEnd::Complete);
        if (rc == Z_BUF_ERROR) {
            // No progress with room for output: the input is what is missing.
            if (!inputEnded) continue;
            if (trailerGiven) return end(InflateEnd::Cut);
            const uLong check = z.adler;
            for (int i = 0; i < 4; ++i) trailer[i] = (check >> (24 - 8 * i)) & 0xFF;
            z.next_in = trailer;
            z.avail_in = sizeof trailer;
            trailerGiven = true;
            continue;
        }
        if (rc == Z_MEM_ERROR) return end(InflateEnd::NoMemory);
        // A data error on the stand-in trailer: the deflate data, or the trailer the site began
        // to send, was cut short. A dictionary is never set, so Z_NEED_DICT cannot come.
        if (rc != Z_OK) return end(trailerGiven ? InflateEnd::Cut : InflateEnd::Corrupt, z.msg);
    }
}

}  // namespace comments
