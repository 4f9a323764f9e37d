/*
 * Checks how a frame size is read from an H.264 SPS and from the first bytes of FLV video tags.
 * SPS data comes as hex strings of real encodes or from buildSps, which turns an SpsShape into
 * bytes through SpsWriter, so a case can switch on a single syntax branch. sizeOf hands the bytes
 * to flv::frameSizeFromSps, where an empty optional means no size could be read. SpsWriter only
 * collects bits until nal() adds the ending, header byte and escapes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "flv/VideoSize.h"
#include "flv_fixtures.h"

namespace {

using flv::FrameSize;
using flvtest::Bytes;
using flvtest::fromHex;

// Writes SPS fields bit by bit and inserts emulation prevention bytes like an encoder.
class SpsWriter {
public:
    // Most significant bit first, as the bit stream is read. A count of 0 writes nothing, which ue
    // relies on for the value 0. Returning *this lets chained calls write their fields in the
    // order they stand.
    SpsWriter& bits(std::uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) bits_.push_back((value >> i) & 1);
        return *this;
    }
    // Exp-Golomb code: value + 1 in binary, after as many zeros as it has bits behind the leading
    // one. 3 becomes 4, binary 100, and is written 00100; 0 is the single bit 1. The sum is 64
    // bits wide so that 4294967295 does not wrap to 0.
    SpsWriter& ue(std::uint32_t value) {
        const std::uint64_t v = std::uint64_t(value) + 1;
        int len = 0;
        while ((v >> len) > 1) ++len;
        bits(0, len);
        for (int i = len; i >= 0; --i) bits_.push_back((v >> i) & 1);
        return *this;
    }
    // Signed values map onto ue codes: positive ones to odd numbers, zero and negative ones to
    // even numbers, so 3 is written as 5 and -2 as 4. The magnitude is taken in unsigned
    // arithmetic, and -2147483647 still fits, as 4294967294.
    SpsWriter& se(std::int32_t value) {
        const std::uint32_t magnitude =
            value < 0 ? 0u - std::uint32_t(value) : std::uint32_t(value);
        return ue(value > 0 ? 2 * magnitude - 1 : 2 * magnitude);
    }
    Bytes nal() const {
        std::vector<int> b = bits_;
        b.push_back(1);  // rbsp stop bit
        while (b.size() % 8) b.push_back(0);
        Bytes out{0x67};
        int zeros = 0;
        for (std::size_t i = 0; i < b.size(); i += 8) {
            std::uint8_t byte = 0;
            for (int k = 0; k < 8; ++k) byte = std::uint8_t(byte << 1 | b[i + k]);
            // Two zero bytes followed by a byte of 0 to 3 would look like a start code or an
            // escape, so a 3 goes in between: 0 0 0 becomes 0 0 3 0. The run restarts at the
            // inserted byte, and the byte after it is counted anew.
            if (zeros >= 2 && byte <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(byte);
            zeros = byte == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    std::vector<int> bits_;
};

// The defaults describe 320x240 progressive 4:2:0 video, so a case names only what it changes. The
// designated initialisers in the tables must follow the order of these fields.
struct SpsShape {
    std::uint32_t profile = 66;
    std::uint32_t spsId = 0;
    // This and the next three fields are written only for profiles 100 and 244; with other
    // profiles they have no effect.
    std::uint32_t chromaFormat = 1;
    bool separatePlanes = false;
    bool scalingLists = false;
    std::int32_t firstScalingDelta = -2;
    std::uint32_t pocType = 2;
    std::uint32_t widthMbs = 20;
    // Macroblock rows of 16 lines if frameMbsOnly is set, otherwise pairs of 32: 34 pairs give
    // 1088 lines.
    std::uint32_t heightUnits = 15;
    bool frameMbsOnly = true;
    // Counted in crop units, not pixels, and written only with cropping set. A unit is 2x2 pixels
    // for 4:2:0, 2x1 for 4:2:2 and 1x1 for monochrome and 4:4:4; interlaced video doubles its
    // height.
    std::uint32_t crop[4] = {0, 0, 0, 0};  // left, right, top, bottom
    bool cropping = false;
};

Bytes buildSps(const SpsShape& s) {
    SpsWriter w;
    w.bits(s.profile, 8).bits(0, 8).bits(0, 8).ue(s.spsId);
    if (s.profile == 100 || s.profile == 244) {
        w.ue(s.chromaFormat);
        if (s.chromaFormat == 3) w.bits(s.separatePlanes, 1);
        w.ue(0).ue(0).bits(0, 1).bits(s.scalingLists, 1);
        if (s.scalingLists) {
            const int lists = s.chromaFormat == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                const bool present = i == 0 || i == 6 || i == lists - 1;
                w.bits(present, 1);
                if (!present) continue;
                if (i == 6) {
                    w.se(-8);  // next scale 0: the list stops at once
                } else {
                    // A scale starts at 8 and each delta is added modulo 256. -2 gives 6, -128
                    // gives 136, and the alternating 3 and -2 that follow keep the sum above 0; a
                    // sum of 0 would end the list early and shift the fields after it.
                    w.se(s.firstScalingDelta);
                    for (int j = 1; j < (i < 6 ? 16 : 64); ++j) w.se(j % 2 ? 3 : -2);
                }
            }
        }
    }
    w.ue(0).ue(s.pocType);
    // Types 0 and 1 bring fields of their own that a reader has to step over to find the size;
    // type 1 has three offsets, announced by ue(3).
    if (s.pocType == 0) w.ue(2);
    if (s.pocType == 1) w.bits(0, 1).se(-3).se(5).ue(3).se(1).se(-7).se(2);
    // Width and height are stored less one, so neither shape field may be 0.
    w.ue(1).bits(0, 1).ue(s.widthMbs - 1).ue(s.heightUnits - 1).bits(s.frameMbsOnly, 1);
    if (!s.frameMbsOnly) w.bits(1, 1);
    w.bits(1, 1).bits(s.cropping, 1);
    if (s.cropping) w.ue(s.crop[0]).ue(s.crop[1]).ue(s.crop[2]).ue(s.crop[3]);
    w.bits(0, 1);  // no VUI
    return w.nal();
}

std::optional<FrameSize> sizeOf(const Bytes& nal) {
    return flv::frameSizeFromSps(nal.data(), nal.size());
}

TEST(FlvVideoSize, SpsFromRealEncodes) {
    // Parameter sets of short x264 encodes (ffmpeg -c:v libx264 at the given size and profile).
    const struct {
        const char* what;
        const char* sps;
        FrameSize size;
    } cases[] = {
        {"high 1920x1080, coded 1088 and cropped",
         "67640028acd940780227e5c044000003000400000300c83c60c658",
         {1920, 1080}},
        {"baseline 1280x720", "6742c01fd9005005bb011000000300100000030320f1832480", {1280, 720}},
        {"high interlaced 720x576", "6764001eacd940b424d8088000000300800000190f8a14cb", {720, 576}},
        {"high 4:4:4 322x242 with scaling matrices",
         "67f4000d919b282a10f1f1f808800000030080000019078a14cb",
         {322, 242}},
        {"high 4:2:2 640x360", "677a001ebcd940a02ff89c0440000003004000000c83c58b6580", {640, 360}},
    };
    for (const auto& c : cases) {
        const auto size = sizeOf(fromHex(c.sps));
        ASSERT_TRUE(size) << c.what;
        EXPECT_EQ(*size, c.size) << c.what;
    }
}

// Each size is the coded size less the crop. 40x30 macroblocks are 640x480; crop {1, 2, 1, 0} in
// 2x2 units takes off 6 columns and 2 rows, leaving 634x478. In the interlaced 4:4:4 case 8 pairs
// are 256 lines, and 3 crop units of 2 lines leave 250.
TEST(FlvVideoSize, SpsCroppingAndSyntaxBranches) {
    const struct {
        const char* what;
        SpsShape shape;
        FrameSize size;
    } cases[] = {
        {"1920x1080 coded as 1088, crop 4 chroma rows at the bottom",
         {.profile = 100,
          .widthMbs = 120,
          .heightUnits = 68,
          .crop = {0, 0, 0, 4},
          .cropping = true},
         {1920, 1080}},
        {"interlaced 4:2:0: crop rows count double",
         {.profile = 77,
          .widthMbs = 120,
          .heightUnits = 34,
          .frameMbsOnly = false,
          .crop = {0, 0, 0, 2},
          .cropping = true},
         {1920, 1080}},
        {"4:2:0 left and right crop in chroma columns",
         {.profile = 66, .widthMbs = 40, .heightUnits = 30, .crop = {1, 2, 1, 0}, .cropping = true},
         {634, 478}},
        {"monochrome: crop in luma samples",
         {.profile = 100,
          .chromaFormat = 0,
          .widthMbs = 10,
          .heightUnits = 8,
          .crop = {0, 3, 0, 5},
          .cropping = true},
         {157, 123}},
        {"4:4:4: crop in luma samples",
         {.profile = 244,
          .chromaFormat = 3,
          .widthMbs = 21,
          .heightUnits = 16,
          .crop = {0, 14, 0, 14},
          .cropping = true},
         {322, 242}},
        {"4:4:4 separate planes, interlaced: rows in pairs",
         {.profile = 244,
          .chromaFormat = 3,
          .separatePlanes = true,
          .widthMbs = 21,
          .heightUnits = 8,
          .frameMbsOnly = false,
          .crop = {0, 1, 0, 3},
          .cropping = true},
         {335, 250}},
        {"4:2:2: crop columns doubled, rows single",
         {.profile = 100,
          .chromaFormat = 2,
          .widthMbs = 40,
          .heightUnits = 23,
          .crop = {0, 0, 0, 4},
          .cropping = true},
         {640, 364}},
        {"scaling lists skipped",
         {.profile = 100, .scalingLists = true, .widthMbs = 45, .heightUnits = 36},
         {720, 576}},
        {"scaling list deltas at the ends of their range",
         {.profile = 100,
          .scalingLists = true,
          .firstScalingDelta = -128,
          .widthMbs = 45,
          .heightUnits = 36},
         {720, 576}},
        {"scaling list delta 127",
         {.profile = 100,
          .scalingLists = true,
          .firstScalingDelta = 127,
          .widthMbs = 45,
          .heightUnits = 36},
         {720, 576}},
        {"scaling lists, 4:4:4 has twelve",
         {.profile = 244, .chromaFormat = 3, .scalingLists = true, .widthMbs = 8, .heightUnits = 6},
         {128, 96}},
        {"picture order count type 0",
         {.pocType = 0, .widthMbs = 22, .heightUnits = 18},
         {352, 288}},
        {"picture order count type 1 with a cycle",
         {.pocType = 1, .widthMbs = 22, .heightUnits = 18},
         {352, 288}},
        {"escaped zero bytes before the size fields",
         {.spsId = 255, .widthMbs = 1, .heightUnits = 1},
         {16, 16}},
    };
    for (const auto& c : cases) {
        const Bytes nal = buildSps(c.shape);
        const auto size = sizeOf(nal);
        ASSERT_TRUE(size) << c.what;
        EXPECT_EQ(*size, c.size) << c.what;
    }
    // the escape case really carries an emulation prevention byte
    const Bytes escaped = buildSps({.spsId = 255, .widthMbs = 1, .heightUnits = 1});
    // An id of 255 is coded with eight leading zeros, which follow the two zero bytes after the
    // profile. That makes a third zero byte, and nal() puts a 3 before it.
    const Bytes escape{0, 0, 3, 0};
    EXPECT_NE(std::search(escaped.begin(), escaped.end(), escape.begin(), escape.end()),
              escaped.end());
}

TEST(FlvVideoSize, DamagedSpsGivesNothing) {
    const Bytes hd = fromHex("67640028acd940780227e5c044000003000400000300c83c60c658");
    EXPECT_FALSE(sizeOf({}));
    EXPECT_FALSE(sizeOf(fromHex("68ee3cb0")));  // a PPS, not an SPS
    for (std::size_t cut : {1, 4, 6, 8})
        EXPECT_FALSE(sizeOf(Bytes(hd.begin(), hd.begin() + long(cut)))) << cut;
    // 32 pixels less (8 + 8) * 2 leaves a width of 0, which counts as damage.
    EXPECT_FALSE(sizeOf(
        buildSps({.widthMbs = 2, .heightUnits = 2, .crop = {8, 8, 0, 0}, .cropping = true})));
    EXPECT_FALSE(sizeOf(buildSps({.pocType = 3})));
    // A scaling list delta outside -128..127 marks a damaged SPS; the largest ones overflowed
    // the sum that follows the list.
    for (const std::int32_t delta : {128, -129, 2147483647, -2147483647}) {
        // The same shape is accepted with -128 and 127 in the table above, so the delta alone
        // causes the refusal.
        EXPECT_FALSE(sizeOf(buildSps({.profile = 100,
                                      .scalingLists = true,
                                      .firstScalingDelta = delta,
                                      .widthMbs = 45,
                                      .heightUnits = 36})))
            << delta;
    }
}

// The low four bits of the first byte name the codec, and the codecs store their sizes
// differently. Screen video packs two 12-bit numbers: 3e8 is 1000 and 2bc is 700. VP6 counts
// blocks of 16 and takes off the cut: 1e and 17 are 480x368, less 8 lines at the bottom 480x360.
TEST(FlvVideoSize, VideoTagHeadersOfEachCodec) {
    const Bytes hdSps = fromHex("67640028acd940780227e5c044000003000400000300c83c60c658");
    const struct {
        const char* what;
        Bytes data;
        std::optional<FrameSize> size;
    } cases[] = {
        {"AVC sequence header", flvtest::avcSequenceHeader(hdSps), FrameSize{1920, 1080}},
        {"AVC frame: no size", fromHex("27010000000000000a65"), std::nullopt},
        {"AVC sequence header without SPS", fromHex("170000000001640028ffe000"), std::nullopt},
        // Sorenson H.263 frames from ffmpeg -c:v flv encodes
        {"H.263 176x144 (size code 3)", fromHex("1200008401921e73e80c0070"), FrameSize{176, 144}},
        {"H.263 400x300 (16-bit size)", fromHex("120000840080c80096121e73"), FrameSize{400, 300}},
        {"H.263 100x60 (8-bit size)", fromHex("1200008000321e00"), FrameSize{100, 60}},
        {"H.263 size code 5", fromHex("120000800280"), FrameSize{320, 240}},
        {"H.263 reserved size code", fromHex("120000800380"), std::nullopt},
        {"H.263 bad start code", fromHex("120001000180"), std::nullopt},
        {"screen video", fromHex("1333e832bc"), FrameSize{1000, 700}},
        {"screen video 2", fromHex("1633e832bc"), FrameSize{1000, 700}},
        {"screen video cut short", fromHex("1333e8"), std::nullopt},
        {"VP6 key frame, simple profile, bottom cut 8", fromHex("140800300000171e171e"),
         FrameSize{480, 360}},
        {"VP6 key frame, advanced profile, right cut 5", fromHex("145060460f140f14"),
         FrameSize{315, 240}},
        {"VP6 key frame, separated partitions", fromHex("140001460000100c0c0b"),
         FrameSize{176, 192}},
        {"VP6 inter frame", fromHex("24008046"), std::nullopt},
        {"VP6 with alpha", fromHex("15440001006046171e171e"), FrameSize{476, 364}},
        {"unknown codec", fromHex("1c00000000"), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(flv::frameSizeFromVideoTag(c.data.data(), c.data.size()), c.size) << c.what;
    }
}

}  // namespace
