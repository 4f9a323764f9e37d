/*
 * Checks the onMetaData script tag built for a joined file, from the totals in flv::JoinStats to
 * the bytes of the tag. Several tests fill the totals by hand and send them through valuesOf,
 * which makes the entries, builds the tag and reads it back with the fixture parser. The others
 * call one step directly: the rounding, the gathering of totals by add, and the byte layout.
 * Totals must be complete before entries are made, since rates and duration depend on the last
 * timestamp.
 */
#include <gtest/gtest.h>

#include <set>

#include "flv/MetaData.h"
#include "flv_fixtures.h"

namespace {

using flvtest::Bytes;
using flvtest::MetaValue;

// The parser takes a whole file, so the tag is put behind a file header first. A wrong tag count
// throws because ASSERT macros need a function returning void; the exception still fails the
// calling test.
std::map<std::string, MetaValue> valuesOf(const flv::JoinStats& stats) {
    const flv::Bytes tag = flv::metaDataTag(flv::metaDataEntries(stats));
    const auto parsed = flvtest::parseFlv(flvtest::concat({flvtest::fileHeader(), tag}));
    if (parsed.tags.size() != 1) throw std::runtime_error("one tag expected");
    return flvtest::readMetaData(parsed.tags[0].data);
}

std::set<std::string> keysOf(const std::map<std::string, MetaValue>& values) {
    std::set<std::string> keys;
    for (const auto& [k, v] : values) keys.insert(k);
    return keys;
}

TEST(FlvMetaData, PerSecondRoundsHalfUp) {
    const struct {
        std::uint64_t amount;
        std::uint32_t lastTimestamp;
        std::uint64_t expected;
    } cases[] = {
        {25, 1000, 25},
        {5, 2000, 3},
        {7, 2000, 4},
        {1, 3000, 0},
        {2, 3000, 1},
        {449, 17920, 25},
        {8000, 3000, 2667},
        {1, 1, 1000},
        {0, 5000, 0},
        {10, 0, 0},
        {1000000000000ull, 4294967295u, 232831},
    };
    for (const auto& c : cases)
        EXPECT_EQ(flv::perSecondRounded(c.amount, c.lastTimestamp), c.expected)
            << c.amount << " per " << c.lastTimestamp << " ms";
}

TEST(FlvMetaData, ValuesOfAJoinedFile) {
    flv::JoinStats s;
    s.videoTags = 449;
    s.videoBytes = 22400;  // 179.2 kbit -> 179 kbit
    s.audioTags = 841;
    s.audioBytes = 313600;  // 2508.8 kbit -> 2508 kbit
    s.videoCodec = 7;
    s.audioCodec = 10;
    s.frameSize = flv::FrameSize{1920, 1080};
    s.lastTimestamp = 17920;

    const auto v = valuesOf(s);
    const struct {
        const char* key;
        double number;
    } numbers[] = {
        {"duration", 17.92},   {"width", 1920},        {"height", 1080},
        {"videodatarate", 10},                          // 179 / 17.92 = 9.99
        {"framerate", 25},                              // 449 / 17.92 = 25.06
        {"videocodecid", 7},   {"audiodatarate", 140},  // 2508 / 17.92 = 139.96
        {"audiodelay", 0},     {"audiocodecid", 10},   {"lasttimestamp", 17920},
    };
    for (const auto& n : numbers) {
        ASSERT_TRUE(v.count(n.key)) << n.key;
        EXPECT_EQ(v.at(n.key).kind, 'n') << n.key;
        EXPECT_EQ(v.at(n.key).number, n.number) << n.key;
    }
    EXPECT_EQ(v.at("canSeekToEnd").kind, 'b');
    EXPECT_TRUE(v.at("canSeekToEnd").boolean);
    EXPECT_EQ(v.at("metadatacreator").kind, 's');
    EXPECT_EQ(v.at("metadatacreator").text, "FLVLib");
    // Ten numbers from the table, one boolean and one string make 12; an entry added to the tag
    // has to be counted here too.
    EXPECT_EQ(v.size(), 12u) << "no file size, no keyframe index";
}

TEST(FlvMetaData, DataRateDividesBitsIntoWholeKilobitsFirst) {
    flv::JoinStats s;
    s.videoTags = 1;
    s.videoBytes = 1124;  // 8992 bits: 8 whole kbit, not 8.992
    s.audioTags = 1;
    s.audioBytes = 1187;  // 9496 bits: 9 whole kbit
    // With exactly one second the rate equals the whole kilobits. The video value is the telling
    // one: 8.992 would round to 9 if the fraction were kept.
    s.lastTimestamp = 1000;
    const auto v = valuesOf(s);
    EXPECT_EQ(v.at("videodatarate").number, 8);
    EXPECT_EQ(v.at("audiodatarate").number, 9);
}

TEST(FlvMetaData, WhichEntriesAppear) {
    // Codec ids and frame size are set here, yet the expected keys leave them out: a last
    // timestamp of 0 suppresses them along with the rates.
    flv::JoinStats zero;  // every tag at timestamp 0
    zero.videoTags = zero.audioTags = 3;
    zero.videoBytes = zero.audioBytes = 3000;
    zero.videoCodec = 7;
    zero.audioCodec = 10;
    zero.frameSize = flv::FrameSize{640, 360};

    flv::JoinStats audioOnly;
    audioOnly.audioTags = 10;
    audioOnly.audioBytes = 4000;
    audioOnly.audioCodec = 2;
    audioOnly.lastTimestamp = 900;

    // The copy keeps the audio totals and the 900 ms. Width and height must then be missing from
    // the tag instead of standing there as 0, while the frame rate, which needs only tag count and
    // time, still appears.
    flv::JoinStats noSize = audioOnly;  // video without a stated frame size
    noSize.videoTags = 4;
    noSize.videoBytes = 100;
    noSize.videoCodec = 12;

    const struct {
        const char* what;
        flv::JoinStats stats;
        std::set<std::string> keys;
    } cases[] = {
        {"last timestamp 0: nothing computed",
         zero,
         {"audiodelay", "canSeekToEnd", "metadatacreator"}},
        {"audio only",
         audioOnly,
         {"duration", "audiodatarate", "audiodelay", "audiocodecid", "canSeekToEnd",
          "lasttimestamp", "metadatacreator"}},
        {"video of a codec without size header",
         noSize,
         {"duration", "videodatarate", "framerate", "videocodecid", "audiodatarate", "audiodelay",
          "audiocodecid", "canSeekToEnd", "lasttimestamp", "metadatacreator"}},
    };
    for (const auto& c : cases) EXPECT_EQ(keysOf(valuesOf(c.stats)), c.keys) << c.what;
}

TEST(FlvMetaData, StatsFollowTheTagsAsJoined) {
    const Bytes hdSps = flvtest::fromHex("67640028acd940780227e5c044000003000400000300c83c60c658");
    const Bytes otherSps = flvtest::fromHex("6742c01fd9005005bb011000000300100000030320f1832480");
    const Bytes seq1 = flvtest::avcSequenceHeader(hdSps);
    const Bytes seq2 = flvtest::avcSequenceHeader(otherSps);
    const Bytes frame = flvtest::concat({{0x27, 0x01, 0, 0, 0}, flvtest::payload(0x65, 25, 1)});
    const Bytes aac = flvtest::payload(0xAF, 12, 2);
    const Bytes mp3 = flvtest::payload(0x2F, 20, 3);

    flv::JoinStats s;
    s.add(9, 0, frame.data(), 0);  // empty tag: counted, but states no codec
    s.add(9, 0, seq1.data(), seq1.size());
    s.add(8, 0, aac.data(), aac.size());
    s.add(9, 40, frame.data(), frame.size());
    // The high four bits of the first byte name the audio codec: 0xAF gives 10, 0x2F gives 2. The
    // first codec stays, so 10 is expected although this tag follows.
    s.add(8, 50, mp3.data(), mp3.size());
    s.add(9, 80, seq2.data(), seq2.size());  // a later size does not replace the first
    s.add(18, 999, aac.data(), aac.size());  // not audio or video: ignored

    EXPECT_EQ(s.videoTags, 4u);
    EXPECT_EQ(s.videoBytes, frame.size() + seq1.size() + seq2.size());
    EXPECT_EQ(s.audioTags, 2u);
    EXPECT_EQ(s.audioBytes, aac.size() + mp3.size());
    EXPECT_EQ(s.videoCodec, 7);
    EXPECT_EQ(s.audioCodec, 10);
    ASSERT_TRUE(s.frameSize);
    EXPECT_EQ(*s.frameSize, (flv::FrameSize{1920, 1080}));
    EXPECT_EQ(s.lastTimestamp, 80u);
    // Audio running on past the video's end-of-sequence tag: the latest timestamp counts.
    s.add(8, 103, aac.data(), aac.size());
    s.add(9, 80, frame.data(), 5);
    EXPECT_EQ(s.lastTimestamp, 103u);

    // Only the first video tag's codec header counts: a picture first, a size stated later.
    flv::JoinStats late;
    late.add(9, 0, frame.data(), frame.size());
    late.add(9, 40, seq1.data(), seq1.size());
    EXPECT_EQ(late.videoCodec, 7);
    EXPECT_FALSE(late.frameSize);
}

TEST(FlvMetaData, TagIsAScriptTagAtZero) {
    const flv::Bytes tag = flv::metaDataTag({flv::Amf0Entry::makeNumber("duration", 2)});
    // Eleven header bytes plus the four-byte size at the end make 15; anything longer has data,
    // and the fixed offsets read below are then in range.
    ASSERT_GT(tag.size(), 15u);
    const std::size_t dataSize = flvtest::getU24(&tag[1]);
    EXPECT_EQ(tag[0], 18);
    EXPECT_EQ(tag.size(), 11 + dataSize + 4);
    EXPECT_EQ(Bytes(tag.begin() + 4, tag.begin() + 11), Bytes(7, 0)) << "timestamp and stream id";
    EXPECT_EQ(flvtest::getU32(&tag[tag.size() - 4]), 11 + dataSize);
    std::string name;
    const auto v = flvtest::readMetaData(Bytes(tag.begin() + 11, tag.end() - 4), &name);
    EXPECT_EQ(name, "onMetaData");
    EXPECT_EQ(v.at("duration").number, 2);
}

}  // namespace
