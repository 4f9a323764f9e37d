#pragma once
// The figures of a joined file that its new "onMetaData" reports, gathered tag by tag while
// joining so the file need not be parsed again.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "flv/Amf0.h"
#include "flv/FlvFormat.h"
#include "flv/VideoSize.h"

namespace flv {

struct JoinStats {
    std::uint64_t audioTags = 0;
    std::uint64_t videoTags = 0;
    std::uint64_t audioBytes = 0;  // sum of the tags' DataSize
    std::uint64_t videoBytes = 0;
    int audioCodec = -1;                 // sound format of the first audio tag with data
    int videoCodec = -1;                 // codec ID of the first video tag with data
    std::optional<FrameSize> frameSize;  // as that same tag states it
    std::uint32_t lastTimestamp = 0;     // the latest of the audio and video tags

    // Counts one joined audio or video tag (timestamp as written); other types are ignored.
    void add(std::uint8_t type, std::uint32_t timestamp, const std::uint8_t* data,
             std::size_t size) {
        addHead(type, timestamp, size, data, size);
    }
    // The same with only the first `headSize` bytes of the data at hand. A few dozen bytes
    // state every codec's frame size except AVC's, whose sequence header wantsWholeData().
    void addHead(std::uint8_t type, std::uint32_t timestamp, std::size_t dataSize,
                 const std::uint8_t* head, std::size_t headSize);
    bool wantsWholeData(std::uint8_t type, std::size_t dataSize, const std::uint8_t* head,
                        std::size_t headSize) const;
};

// The values of "onMetaData". A last timestamp of 0 leaves out everything computed from the
// tags; codec and rate entries of a kind of stream the file does not hold are left out too.
std::vector<Amf0Entry> metaDataEntries(const JoinStats& stats);

// A complete script tag (header, data and trailing PreviousTagSize) at timestamp 0.
Bytes metaDataTag(const std::vector<Amf0Entry>& entries);

// amount / (lastTimestamp / 1000) rounded half up, computed exactly in integers.
std::uint64_t perSecondRounded(std::uint64_t amount, std::uint32_t lastTimestamp);

}  // namespace flv
