/*
 * Gathers totals over the audio and video tags of a join and turns them into an onMetaData script
 * tag. addHead must see the tags first, in output order, because each codec comes from the first
 * tag of its type that has data. metaDataEntries then derives duration and rates from the totals,
 * and metaDataTag frames the encoded entries as a tag. Timestamps are milliseconds on the joined
 * timeline.
 */
#include "flv/MetaData.h"

#include <algorithm>

namespace flv {

void JoinStats::addHead(std::uint8_t type, std::uint32_t timestamp, std::size_t dataSize,
                        const std::uint8_t* head, std::size_t headSize) {
    if (type == kTagAudio) {
        ++audioTags;
        audioBytes += dataSize;
        // A negative codec means not yet known, so an audio tag without data leaves the choice to
        // the next one. A first byte of 0xAF gives 10.
        if (audioCodec < 0 && headSize > 0) audioCodec = head[0] >> 4;
    } else if (type == kTagVideo) {
        ++videoTags;
        videoBytes += dataSize;
        // The first video tag decides both: its codec, and the frame size as far as its codec
        // header states one. A later tag that states a size does not count.
        if (videoCodec < 0 && headSize > 0) {
            videoCodec = head[0] & 0x0F;
            frameSize = frameSizeFromVideoTag(head, headSize);
        }
    } else {
        return;
    }
    // ffmpeg writes the video's end-of-sequence tag after audio that runs on: the file ends
    // with the latest timestamp, not with the last tag.
    lastTimestamp = std::max(lastTimestamp, timestamp);
}

// Call this before addHead for the same tag: once addHead has set videoCodec the answer is false.
// The headSize check also keeps head[1] within bounds.
bool JoinStats::wantsWholeData(std::uint8_t type, std::size_t dataSize, const std::uint8_t* head,
                               std::size_t headSize) const {
    if (type != kTagVideo || videoCodec >= 0 || headSize >= dataSize || headSize < 2) return false;
    return (head[0] & 0x0F) == 7 && head[1] == 0;
}

std::uint64_t perSecondRounded(std::uint64_t amount, std::uint32_t lastTimestamp) {
    if (lastTimestamp == 0) return 0;
    const std::uint64_t ms = lastTimestamp;
    // Adding ms before dividing by 2 * ms rounds to nearest in integers: 50 tags up to 1990 ms
    // give (100000 + 1990) / 3980 = 25.
    return (amount * 2000 + ms) / (2 * ms);
}

std::vector<Amf0Entry> metaDataEntries(const JoinStats& s) {
    std::vector<Amf0Entry> e;
    // A last timestamp of 0 gives no span to divide by, so only the fixed entries are written
    // then.
    const bool computed = s.lastTimestamp != 0;
    if (computed) {
        e.push_back(Amf0Entry::makeNumber("duration", s.lastTimestamp / 1000.0));
        if (s.videoTags > 0) {
            if (s.frameSize) {
                e.push_back(Amf0Entry::makeNumber("width", s.frameSize->width));
                e.push_back(Amf0Entry::makeNumber("height", s.frameSize->height));
            }
            const std::uint64_t kbits = s.videoBytes * 8 / 1000;
            e.push_back(Amf0Entry::makeNumber("videodatarate",
                                              double(perSecondRounded(kbits, s.lastTimestamp))));
            e.push_back(Amf0Entry::makeNumber(
                "framerate", double(perSecondRounded(s.videoTags, s.lastTimestamp))));
            if (s.videoCodec >= 0) e.push_back(Amf0Entry::makeNumber("videocodecid", s.videoCodec));
        }
        if (s.audioTags > 0) {
            const std::uint64_t kbits = s.audioBytes * 8 / 1000;
            e.push_back(Amf0Entry::makeNumber("audiodatarate",
                                              double(perSecondRounded(kbits, s.lastTimestamp))));
        }
    }
    e.push_back(Amf0Entry::makeNumber("audiodelay", 0));
    if (computed && s.audioTags > 0 && s.audioCodec >= 0)
        e.push_back(Amf0Entry::makeNumber("audiocodecid", s.audioCodec));
    e.push_back(Amf0Entry::makeBoolean("canSeekToEnd", true));
    if (computed) e.push_back(Amf0Entry::makeNumber("lasttimestamp", s.lastTimestamp));
    e.push_back(Amf0Entry::makeString("metadatacreator", "FLVLib"));
    return e;
}

Bytes metaDataTag(const std::vector<Amf0Entry>& entries) {
    const Bytes data = scriptData("onMetaData", entries);
    const std::size_t tagSize = kTagHeaderSize + data.size();
    // The zero fill also supplies the tag's timestamp and the header bytes not set below.
    Bytes tag(tagSize + kPreviousTagSizeSize, 0);
    tag[0] = kTagScript;
    writeU24(&tag[1], std::uint32_t(data.size()));
    std::copy(data.begin(), data.end(), tag.begin() + kTagHeaderSize);
    // The trailing size counts header and data but not itself: 100 data bytes give 111 here, in a
    // buffer of 115.
    writeU32(&tag[tagSize], std::uint32_t(tagSize));
    return tag;
}

}  // namespace flv
