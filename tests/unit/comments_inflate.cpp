#include "core/CommentList.h"
#include "core/Inflate.h"

#include <QBuffer>
#include <QByteArray>

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace {

// windowBits -15: raw deflate as the site sends it; 15: a whole zlib stream.
QByteArray deflated(const QByteArray& plain, int windowBits, int level = Z_BEST_COMPRESSION) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    QByteArray out(int(deflateBound(&z, uLong(plain.size()))), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = uInt(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(int(z.total_out));
    deflateEnd(&z);
    return out;
}

QByteArray bigEndian(uLong value) {
    QByteArray bytes;
    for (int shift = 24; shift >= 0; shift -= 8) bytes.append(char((value >> shift) & 0xFF));
    return bytes;
}

// A comment document larger than several inflate blocks, with multi-byte text.
QByteArray document() {
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><i><chatid>77</chatid>";
    for (int i = 0; i < 900; ++i)
        xml += "<d p=\"" + QByteArray::number(i * 37 % 1000) + ".5,1,25,16777215\">弹幕 " +
               QByteArray::number(i) + "</d>";
    return xml + "</i>";
}

using comments::InflateEnd;

struct InflateCase {
    const char* name;
    QByteArray body;      // what the site sent; the zlib header goes in front
    InflateEnd end;       // how it ends; only Complete is a success
    QByteArray expected;  // the whole output, unless prefixOnly
    bool prefixOnly = false;
    qint64 maxSize = comments::kMaxCommentDocument;
};

void PrintTo(const InflateCase& c, std::ostream* os) {
    *os << c.name;
}

class InflateTable : public testing::TestWithParam<InflateCase> {};

TEST_P(InflateTable, InflatesBehindTheAddedHeader) {
    const InflateCase& c = GetParam();
    QByteArray compressed = QByteArray(comments::kZlibHeader, 2) + c.body;
    QBuffer source(&compressed);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    source.seek(compressed.size());  // read from the beginning wherever the stream stands
    QByteArray plain;
    QBuffer destination(&plain);
    ASSERT_TRUE(destination.open(QIODevice::WriteOnly));

    comments::InflateOutcome outcome;
    outcome.end = InflateEnd::NoMemory;  // anything but the expected ends
    EXPECT_EQ(comments::InflateToStream(source, destination, c.maxSize, &outcome),
              c.end == InflateEnd::Complete);
    EXPECT_EQ(outcome.end, c.end);
    EXPECT_LE(plain.size(), c.maxSize);
    if (c.prefixOnly) {
        // What arrived (all of the text when only the end of the last block is missing), and
        // nothing made of the bytes that stand in for the trailer.
        EXPECT_LE(plain.size(), c.expected.size());
        EXPECT_TRUE(c.expected.startsWith(plain));
    } else {
        EXPECT_EQ(plain, c.expected);
    }
}

// Raw deflate of the document in two pieces, the first ended by a full flush: a cut at the
// returned offset leaves whole blocks, byte-aligned, with no final block among them.
QByteArray flushedInTwo(const QByteArray& plain, qsizetype* flushPoint) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    QByteArray out(int(deflateBound(&z, uLong(plain.size())) + 64), '\0');
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    const qsizetype half = plain.size() / 2;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = uInt(half);
    EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
    *flushPoint = qsizetype(z.total_out);
    z.avail_in = uInt(plain.size() - half);
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(int(z.total_out));
    deflateEnd(&z);
    return out;
}

std::vector<InflateCase> inflateCases() {
    const QByteArray doc = document();
    const QByteArray raw = deflated(doc, -15);
    const QByteArray stored = deflated(doc, -15, 0);
    const QByteArray trailer = bigEndian(adler32(
        adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(doc.data()), uInt(doc.size())));
    QByteArray wrongTrailer = trailer;
    wrongTrailer[3] = char(wrongTrailer[3] ^ 0x01);
    qsizetype flushPoint = 0;
    const QByteArray flushed = flushedInTwo(doc, &flushPoint);
    return {
        {"raw deflate without trailer", raw, InflateEnd::Complete, doc},
        {"stored blocks", stored, InflateEnd::Complete, doc},
        {"raw deflate with its trailer", raw + trailer, InflateEnd::Complete, doc},
        {"flushed on the way", flushed, InflateEnd::Complete, doc},
        {"wrong trailer keeps the output", raw + wrongTrailer, InflateEnd::Corrupt, doc},
        {"half a trailer", raw + trailer.left(2), InflateEnd::Cut, doc},
        {"empty body", QByteArray(), InflateEnd::Cut, QByteArray()},
        {"whole zlib stream", deflated(doc, 15), InflateEnd::Corrupt, QByteArray()},
        {"plain xml", doc.left(200), InflateEnd::Corrupt, QByteArray()},
        {"cut in the middle", raw.left(raw.size() / 2), InflateEnd::Cut, doc, true},
        {"last byte missing", raw.chopped(1), InflateEnd::Cut, doc, true},
        {"stored blocks cut", stored.left(stored.size() - 100), InflateEnd::Cut, doc, true},
        {"cut at a flush point", flushed.left(flushPoint), InflateEnd::Cut, doc, true},
        {"document at the bound", raw, InflateEnd::Complete, doc, false, doc.size()},
        {"document beyond the bound", raw, InflateEnd::TooLarge, doc, true, doc.size() - 1},
    };
}

INSTANTIATE_TEST_SUITE_P(Bodies, InflateTable, testing::ValuesIn(inflateCases()),
                         [](const testing::TestParamInfo<InflateCase>& param) {
                             std::string name = param.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

TEST(FormatRowNumber, PadsToTheWidthOfTheCount) {
    const struct {
        int count, index;
        const char* text;
    } cases[] = {
        {12, 2, "03"}, {9, 2, "3"}, {100, 0, "001"},    {100, 99, "100"},
        {10, 9, "10"}, {1, 0, "1"}, {1000, 41, "0042"}, {12, 11, "12"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(comments::FormatRowNumber(c.count, c.index), QString::fromLatin1(c.text))
            << c.count << ", " << c.index;
}

}  // namespace
