#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "Flv.h"
#include "flv/Binder.h"
#include "flv_fixtures.h"

namespace {

using namespace flvtest;

bool isCodecHeader(const ParsedTag& t) {
    if (t.data.size() < 2 || t.data[1] != 0) return false;
    return (t.type == 9 && (t.data[0] & 0x0F) == 7) || (t.type == 8 && (t.data[0] >> 4) == 10);
}

// The stand-in site's clip, cut into n segments at keyframes as the site serves them, joined
// again: every audio and video tag of the clip comes back once, in order, byte for byte. Each
// segment repeats the codec headers at its start; those repeats are the only extra tags.
TEST(FlvRejoin, SiteClipCutIntoSegmentsJoinsBackToTheClip) {
    const std::string& clip = site::clipBytes();
    const ParsedFlv original = parseFlv(Bytes(clip.begin(), clip.end()));
    std::vector<ParsedTag> originalAv;
    for (const ParsedTag& t : original.tags)
        if (t.type == 8 || t.type == 9) originalAv.push_back(t);
    ASSERT_GT(originalAv.size(), 100u);

    for (int n : {2, 3, site::clipKeyframeCount()}) {
        TempDir dir;
        std::vector<std::string> names;
        for (int k = 1; k <= n; ++k) {
            const std::string segment = site::flvSegment(k, n);
            ASSERT_FALSE(segment.empty()) << k << "/" << n;
            names.push_back(dir /
                            ("01 clip " + std::to_string(n) + "-" + std::to_string(k) + ".flv"));
            writeFile(names.back(), Bytes(segment.begin(), segment.end()));
        }
        std::ostringstream err;
        ASSERT_EQ(flv::bindFiles(dir / "01 clip.flv", names, err), 0) << err.str();
        const ParsedFlv joined = parseFlv(readFile(dir / "01 clip.flv"));
        ASSERT_FALSE(joined.tags.empty());
        ASSERT_EQ(joined.tags[0].type, 18);
        EXPECT_EQ(joined.trailing, 0u);

        std::vector<ParsedTag> av;
        std::vector<bool> startsSegment;
        bool seenVideoHeader = false, seenAudioHeader = false, dropped = false;
        for (std::size_t i = 1; i < joined.tags.size(); ++i) {
            const ParsedTag& t = joined.tags[i];
            ASSERT_TRUE(t.type == 8 || t.type == 9) << "tag " << i;
            if (isCodecHeader(t)) {
                bool& seen = t.type == 9 ? seenVideoHeader : seenAudioHeader;
                if (seen) {
                    dropped = true;
                    continue;
                }
                seen = true;
            }
            av.push_back(t);
            startsSegment.push_back(dropped);
            dropped = false;
        }
        ASSERT_EQ(av.size(), originalAv.size()) << n << " segments";
        int joins = 0;
        for (std::size_t i = 0; i < av.size(); ++i) {
            ASSERT_EQ(av[i].type, originalAv[i].type) << "tag " << i;
            ASSERT_EQ(av[i].data, originalAv[i].data) << "tag " << i;
            if (i == 0) continue;
            const std::int64_t step = std::int64_t(av[i].timestamp) - av[i - 1].timestamp;
            const std::int64_t originalStep =
                std::int64_t(originalAv[i].timestamp) - originalAv[i - 1].timestamp;
            if (startsSegment[i]) {
                // The next segment starts on the last timestamp of the one before; the clip
                // itself may step back there (audio written ahead of the keyframe).
                ++joins;
                EXPECT_GE(step, 0) << "tag " << i;
                EXPECT_LE(step, std::max<std::int64_t>(originalStep, 0)) << "tag " << i;
            } else {
                EXPECT_EQ(step, originalStep) << "tag " << i;
            }
        }
        EXPECT_EQ(joins, n - 1);

        const auto meta = readMetaData(joined.tags[0].data);
        EXPECT_EQ(meta.at("width").number, 320);
        EXPECT_EQ(meta.at("height").number, 240);
        EXPECT_EQ(meta.at("videocodecid").number, 7);
        EXPECT_EQ(meta.at("audiocodecid").number, 10);
        EXPECT_EQ(meta.at("lasttimestamp").number, joined.tags.back().timestamp);
        EXPECT_NEAR(meta.at("duration").number, originalAv.back().timestamp / 1000.0, 0.04 * n);
    }
}

}  // namespace
