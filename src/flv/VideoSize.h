#pragma once
// Frame size of a video stream as stated by its codec headers.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace flv {

struct FrameSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const FrameSize&) const = default;
};

// An H.264 sequence parameter set NAL unit (with its one-byte NAL header, emulation prevention
// bytes still in place). The size is the cropped picture the decoder outputs.
std::optional<FrameSize> frameSizeFromSps(const std::uint8_t* nal, std::size_t size);

// An AVCDecoderConfigurationRecord; the first SPS it carries decides.
std::optional<FrameSize> frameSizeFromAvcConfig(const std::uint8_t* record, std::size_t size);

// The data of an FLV video tag (starting with the frame type / codec byte). Returns nothing when
// this tag does not state the size: an AVC NAL unit packet, a VP6 inter frame, an unknown codec.
std::optional<FrameSize> frameSizeFromVideoTag(const std::uint8_t* data, std::size_t size);

}  // namespace flv
