/*
 * Reads the picture size out of codec headers without decoding a picture. The entry for FLV tags
 * picks a parser by the codec nibble; AVC passes on through the configuration record to the first
 * SPS, while the other codecs are read directly. Bit-packed headers go through a reader whose
 * failure flag stays set, so a parser can run on over truncated input and refuse the result at the
 * end. VP6 and the AVC record are indexed by byte instead and check their lengths before each
 * access. Nothing is kept between calls.
 */
#include "flv/VideoSize.h"

#include <vector>

namespace flv {

namespace {

// Reads bits most significant first; reading past the end marks the reader as failed and
// yields zeros, so parsers check ok() once at the end.
class BitReader {
public:
    BitReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // Takes at most 32 bits, the width of the result. A read that runs out midway drops the bits
    // it had gathered and returns 0.
    std::uint32_t bits(int count) {
        std::uint32_t v = 0;
        for (int i = 0; i < count; ++i) {
            if (pos_ >= size_ * 8) {
                failed_ = true;
                return 0;
            }
            const int bit = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
            v = v << 1 | std::uint32_t(bit);
            ++pos_;
        }
        return v;
    }

    bool flag() { return bits(1) != 0; }

    // Exp-Golomb ue(v); more than 31 leading zeros cannot occur in a valid stream.
    std::uint32_t ue() {
        int zeros = 0;
        // Past the end bits() returns 0, which looks like one more leading zero; the failure flag
        // ends the loop. The loop also consumes the 1 that closes the prefix.
        while (!failed_ && bits(1) == 0) {
            if (++zeros > 31) {
                failed_ = true;
                return 0;
            }
        }
        if (zeros == 0) return 0;
        // The bits 00101 give two zeros, then 01 as suffix: 3 + 1 = 4. With 31 zeros the largest
        // result is 2^32 - 2, which still fits 32 bits.
        return std::uint32_t((std::uint64_t(1) << zeros) - 1 + bits(zeros));
    }

    // Maps the unsigned codes 0, 1, 2, 3, 4 to 0, 1, -1, 2, -2.
    std::int32_t se() {
        const std::uint32_t k = ue();
        return (k & 1) ? std::int32_t((k + 1) / 2) : -std::int32_t(k / 2);
    }

    bool ok() const { return !failed_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

// Drops the 0x03 of every 00 00 03 sequence.
std::vector<std::uint8_t> unescapeRbsp(const std::uint8_t* p, std::size_t size) {
    std::vector<std::uint8_t> out;
    out.reserve(size);
    int zeros = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (zeros >= 2 && p[i] == 3) {
            // Counting starts afresh after a dropped byte, so in 00 00 03 03 only the first 03
            // goes.
            zeros = 0;
            continue;
        }
        zeros = p[i] == 0 ? zeros + 1 : 0;
        out.push_back(p[i]);
    }
    return out;
}

// False when a delta lies outside -128..127: no encoder writes one, and summing an arbitrary
// 32-bit delta would overflow.
bool skipScalingList(BitReader& r, int size) {
    // The list's values are not wanted, but its length depends on them, so they must be followed
    // to leave the reader at the next field.
    int last = 8;
    int next = 8;
    for (int j = 0; j < size && r.ok(); ++j) {
        if (next != 0) {
            const std::int32_t delta = r.se();
            if (delta < -128 || delta > 127) return false;
            // Adding 256 keeps the left operand of % from going negative. With last = 8 and a
            // delta of -8, next becomes 0, and from then on the list takes no more bits.
            next = (last + delta + 256) % 256;
        }
        if (next != 0) last = next;
    }
    return true;
}

// Profiles whose SPS carries the chroma format, bit depth and scaling list fields. A wrong answer
// here shifts every field read afterwards, the size included.
bool hasChromaFormat(std::uint32_t profile) {
    switch (profile) {
        case 100:
        case 110:
        case 122:
        case 244:
        case 44:
        case 83:
        case 86:
        case 118:
        case 128:
        case 138:
        case 139:
        case 134:
        case 135:
            return true;
        default:
            return false;
    }
}

std::optional<FrameSize> fromH263(const std::uint8_t* p, std::size_t size) {
    BitReader r(p, size);
    if (r.bits(17) != 1) return std::nullopt;
    r.bits(5);  // version
    r.bits(8);  // temporal reference
    FrameSize fs;
    // Codes 0 and 1 are followed by explicit sizes of 8 or 16 bits a side; 2 to 6 name fixed
    // sizes. A header cut before this point reads as code 0 and is refused by the ok() check
    // below.
    switch (r.bits(3)) {
        case 0:
            fs.width = r.bits(8);
            fs.height = r.bits(8);
            break;
        case 1:
            fs.width = r.bits(16);
            fs.height = r.bits(16);
            break;
        case 2:
            fs = {352, 288};
            break;
        case 3:
            fs = {176, 144};
            break;
        case 4:
            fs = {128, 96};
            break;
        case 5:
            fs = {320, 240};
            break;
        case 6:
            fs = {160, 120};
            break;
        default:
            return std::nullopt;
    }
    if (!r.ok()) return std::nullopt;
    return fs;
}

// The bytes 11 40 10 F0 split into 1, 0x140, 1, 0x0F0, which is 320 x 240.
std::optional<FrameSize> fromScreenVideo(const std::uint8_t* p, std::size_t size) {
    BitReader r(p, size);
    r.bits(4);  // block width
    const std::uint32_t width = r.bits(12);
    r.bits(4);  // block height
    const std::uint32_t height = r.bits(12);
    if (!r.ok()) return std::nullopt;
    return FrameSize{width, height};
}

// VP6 states its size in macroblocks on key frames only; the FLV packet's adjustment byte says
// how many pixels to take off the right and bottom edges.
std::optional<FrameSize> fromVp6(std::uint8_t adjustment, const std::uint8_t* p, std::size_t size) {
    if (size < 1 || (p[0] & 0x80) != 0) return std::nullopt;  // inter frame
    const bool separated = (p[0] & 0x01) != 0;
    if (size < 2) return std::nullopt;
    const int profile = (p[1] >> 1) & 0x03;
    std::size_t pos = 2;
    // These two bytes are present only in some streams and move the size fields along with them.
    if (separated || profile == 0) pos += 2;  // offset of the second partition
    if (size < pos + 4) return std::nullopt;
    const std::uint32_t displayRows = p[pos + 2];
    const std::uint32_t displayCols = p[pos + 3];
    const std::uint32_t cutX = adjustment >> 4;
    const std::uint32_t cutY = adjustment & 0x0F;
    // Keeps the unsigned subtraction from wrapping; a cut is at most 15, so this refuses only a
    // zero count with a cut. 68 rows with a cut of 8 give 1088 - 8 = 1080.
    if (displayCols * 16 < cutX || displayRows * 16 < cutY) return std::nullopt;
    return FrameSize{displayCols * 16 - cutX, displayRows * 16 - cutY};
}

}  // namespace

std::optional<FrameSize> frameSizeFromSps(const std::uint8_t* nal, std::size_t size) {
    if (size < 2 || (nal[0] & 0x1F) != 7) return std::nullopt;
    const std::vector<std::uint8_t> rbsp = unescapeRbsp(nal + 1, size - 1);
    BitReader r(rbsp.data(), rbsp.size());

    const std::uint32_t profile = r.bits(8);
    r.bits(8);  // constraint flags
    r.bits(8);  // level
    r.ue();     // seq_parameter_set_id
    // Profiles without the field are 4:2:0, which is format 1.
    std::uint32_t chromaFormat = 1;
    bool separateColourPlanes = false;
    if (hasChromaFormat(profile)) {
        chromaFormat = r.ue();
        if (chromaFormat > 3) return std::nullopt;
        if (chromaFormat == 3) separateColourPlanes = r.flag();
        r.ue();    // bit_depth_luma_minus8
        r.ue();    // bit_depth_chroma_minus8
        r.flag();  // qpprime_y_zero_transform_bypass_flag
        if (r.flag()) {
            // The first six lists are 4x4 with 16 entries, the rest 8x8 with 64.
            const int lists = chromaFormat != 3 ? 8 : 12;
            for (int i = 0; i < lists && r.ok(); ++i) {
                if (r.flag() && !skipScalingList(r, i < 6 ? 16 : 64)) return std::nullopt;
            }
        }
    }
    r.ue();  // log2_max_frame_num_minus4
    const std::uint32_t pocType = r.ue();
    if (pocType == 0) {
        r.ue();  // log2_max_pic_order_cnt_lsb_minus4
    } else if (pocType == 1) {
        r.flag();  // delta_pic_order_always_zero_flag
        r.se();    // offset_for_non_ref_pic
        r.se();    // offset_for_top_to_bottom_field
        const std::uint32_t cycle = r.ue();
        // Bounds the loop below before a damaged count can drive it.
        if (cycle > 255) return std::nullopt;
        for (std::uint32_t i = 0; i < cycle && r.ok(); ++i) r.se();
    } else if (pocType != 2) {
        return std::nullopt;
    }
    r.ue();    // max_num_ref_frames
    r.flag();  // gaps_in_frame_num_value_allowed_flag
    // Widened before adding and multiplying, since a ue() value may be close to 2^32.
    const std::uint64_t widthMbs = std::uint64_t(r.ue()) + 1;
    const std::uint64_t heightMapUnits = std::uint64_t(r.ue()) + 1;
    const bool frameMbsOnly = r.flag();
    if (!frameMbsOnly) r.flag();  // mb_adaptive_frame_field_flag
    r.flag();                     // direct_8x8_inference_flag
    std::uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (r.flag()) {
        cropLeft = r.ue();
        cropRight = r.ue();
        cropTop = r.ue();
        cropBottom = r.ue();
    }
    // One check covers all the reads above; without it, zeros from a truncated SPS would pass for
    // real dimensions.
    if (!r.ok()) return std::nullopt;

    // Crop offsets count in chroma samples (and field lines for interlaced streams).
    const std::uint64_t fieldFactor = frameMbsOnly ? 1 : 2;
    std::uint64_t cropUnitX = 1;
    std::uint64_t cropUnitY = fieldFactor;
    // Progressive 4:2:0 with 68 map units and a bottom crop of 4 gives 1088 - 2 * 4 = 1080.
    // Interlaced, 34 units and a crop of 2 give 34 * 16 * 2 - 4 * 2 = 1080 as well.
    if (!separateColourPlanes && chromaFormat != 0) {
        cropUnitX = chromaFormat == 3 ? 1 : 2;
        cropUnitY = (chromaFormat == 1 ? 2 : 1) * fieldFactor;
    }
    const std::uint64_t codedWidth = widthMbs * 16;
    const std::uint64_t codedHeight = heightMapUnits * 16 * fieldFactor;
    const std::uint64_t cutX = cropUnitX * (cropLeft + cropRight);
    const std::uint64_t cutY = cropUnitY * (cropTop + cropBottom);
    // Refuses a crop that leaves no picture, which would also wrap the subtraction.
    if (cutX >= codedWidth || cutY >= codedHeight) return std::nullopt;
    return FrameSize{std::uint32_t(codedWidth - cutX), std::uint32_t(codedHeight - cutY)};
}

std::optional<FrameSize> frameSizeFromAvcConfig(const std::uint8_t* record, std::size_t size) {
    // The low five bits of byte 5 count the SPS entries; the first one's big-endian length is in
    // bytes 6 and 7, its data from byte 8.
    if (size < 8 || record[0] != 1 || (record[5] & 0x1F) == 0) return std::nullopt;
    const std::size_t spsSize = std::size_t(record[6]) << 8 | record[7];
    // Subtracting is sound because size is at least 8 here. A record cut inside the SPS yields no
    // size.
    if (size - 8 < spsSize) return std::nullopt;
    return frameSizeFromSps(record + 8, spsSize);
}

std::optional<FrameSize> frameSizeFromVideoTag(const std::uint8_t* data, std::size_t size) {
    // With two bytes present, p[0] exists and n - 1 below cannot wrap.
    if (size < 2) return std::nullopt;
    const std::uint8_t* p = data + 1;
    const std::size_t n = size - 1;
    switch (data[0] & 0x0F) {
        case 2:  // Sorenson H.263
            return fromH263(p, n);
        case 3:  // screen video
        case 6:  // screen video version 2
            return fromScreenVideo(p, n);
        case 4:  // VP6
            return fromVp6(p[0], p + 1, n - 1);
        case 5:  // VP6 with alpha: a 24-bit offset to the alpha data comes first
            if (n < 4) return std::nullopt;
            return fromVp6(p[0], p + 4, n - 4);
        case 7:  // AVC: only the sequence header carries the configuration record
            // p[0] is the packet type, 0 for the sequence header; the three composition time bytes
            // after it are skipped.
            if (n < 4 || p[0] != 0) return std::nullopt;
            return frameSizeFromAvcConfig(p + 4, n - 4);
        default:
            return std::nullopt;
    }
}

}  // namespace flv
