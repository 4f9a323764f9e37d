// The frame-size reader on one FLV video tag's data, and on the same bytes taken as an SPS and
// as an AVC configuration record.
#include <cstddef>
#include <cstdint>

#include "flv/VideoSize.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    flv::frameSizeFromVideoTag(data, size);
    flv::frameSizeFromSps(data, size);
    flv::frameSizeFromAvcConfig(data, size);
    return 0;
}
