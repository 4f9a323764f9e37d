#pragma once
// FLV content of the stand-in site: the committed clip (H.264 video, AAC audio) and the segments
// the site cuts from it at video keyframes.

#include <cstdint>
#include <string>
#include <vector>

namespace site {

// The clip's file bytes, built into the library.
const std::string& clipBytes();
// Number of video keyframes in the clip: the most segments it can be cut into.
int clipKeyframeCount();

// Segment k (1-based) of n, a complete FLV of its own: header, an onMetaData script tag, the two
// codec headers at timestamp 0, then the clip's tags from a video keyframe on, with timestamps
// rebased so the first one is 0. Together the n segments hold every audio and video tag of the
// clip once. n above clipKeyframeCount() is capped; k outside 1..n gives an empty string.
std::string flvSegment(int k, int n);

struct FlvTag {
    int type = 0;  // 8 audio, 9 video, 18 script data
    std::uint32_t timestamp = 0;
    std::string data;  // the tag body

    bool isVideoKeyframe() const;
    // AVC decoder configuration or AAC audio specific config.
    bool isCodecHeader() const;
};

// Reads a whole FLV (header and tags with their back-pointers); false when it is malformed.
bool parseFlv(const std::string& file, std::vector<FlvTag>* tags);

}  // namespace site
