#include <gtest/gtest.h>

#include <algorithm>
#include <map>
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
        // Within a segment every step is the clip's own. At a joint each stream goes on
        // forward, and the next segment starts no later than a frame after the latest timestamp
        // so far: where the longest stream of the segment before ended.
        int joins = 0;
        std::int64_t shift = 0;  // joined timestamp less the clip's, this segment
        std::uint32_t latest = 0;
        std::map<std::uint8_t, std::uint32_t> lastOfStream;
        for (std::size_t i = 0; i < av.size(); ++i) {
            ASSERT_EQ(av[i].type, originalAv[i].type) << "tag " << i;
            ASSERT_EQ(av[i].data, originalAv[i].data) << "tag " << i;
            const std::int64_t tagShift = std::int64_t(av[i].timestamp) - originalAv[i].timestamp;
            if (i > 0 && startsSegment[i]) {
                ++joins;
                EXPECT_GE(tagShift, shift) << "tag " << i;
                EXPECT_LE(av[i].timestamp, latest + 40) << "tag " << i;
                const auto last = lastOfStream.find(av[i].type);
                if (last != lastOfStream.end()) {
                    EXPECT_GT(av[i].timestamp, last->second) << "tag " << i << " at a joint";
                }
                shift = tagShift;
            } else if (i > 0) {
                EXPECT_EQ(tagShift, shift) << "tag " << i;
            } else {
                shift = tagShift;
            }
            lastOfStream[av[i].type] = av[i].timestamp;
            latest = std::max(latest, av[i].timestamp);
        }
        EXPECT_EQ(joins, n - 1);

        const auto meta = readMetaData(joined.tags[0].data);
        EXPECT_EQ(meta.at("width").number, 320);
        EXPECT_EQ(meta.at("height").number, 240);
        EXPECT_EQ(meta.at("videocodecid").number, 7);
        EXPECT_EQ(meta.at("audiocodecid").number, 10);
        EXPECT_EQ(meta.at("lasttimestamp").number, latest);
        std::uint32_t clipLatest = 0;
        for (const ParsedTag& t : originalAv) clipLatest = std::max(clipLatest, t.timestamp);
        const double clipEnd = clipLatest / 1000.0;
        EXPECT_GE(meta.at("duration").number, clipEnd);
        EXPECT_LE(meta.at("duration").number, clipEnd + 0.04 * (n - 1) + 0.001);
    }
}

}  // namespace
