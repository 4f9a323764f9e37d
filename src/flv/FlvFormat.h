#pragma once
// Byte layout of FLV files: the 9-byte file header, 11-byte tag headers and the 32-bit
// PreviousTagSize fields, all big-endian.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace flv {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kFileHeaderSize = 9;
constexpr std::size_t kTagHeaderSize = 11;
constexpr std::size_t kPreviousTagSizeSize = 4;

constexpr std::uint8_t kTagAudio = 8;
constexpr std::uint8_t kTagVideo = 9;
constexpr std::uint8_t kTagScript = 18;

constexpr std::uint8_t kFlagAudio = 0x04;
constexpr std::uint8_t kFlagVideo = 0x01;

inline std::uint32_t readU24(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
}

inline std::uint32_t readU32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | readU24(p + 1);
}

inline void writeU24(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 16);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v);
}

inline void writeU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    writeU24(p + 1, v);
}

// The low five bits carry the type; the bits above them are reserved or mark filtered data.
inline std::uint8_t tagType(const std::uint8_t* tagHeader) {
    return tagHeader[0] & 0x1F;
}

inline std::uint32_t tagDataSize(const std::uint8_t* tagHeader) {
    return readU24(tagHeader + 1);
}

// Timestamp is 24 bits followed by TimestampExtended holding bits 24 to 31.
inline std::uint32_t tagTimestamp(const std::uint8_t* tagHeader) {
    return readU24(tagHeader + 4) | std::uint32_t(tagHeader[7]) << 24;
}

inline void setTagTimestamp(std::uint8_t* tagHeader, std::uint32_t timestamp) {
    writeU24(tagHeader + 4, timestamp & 0xFFFFFF);
    tagHeader[7] = std::uint8_t(timestamp >> 24);
}

}  // namespace flv
