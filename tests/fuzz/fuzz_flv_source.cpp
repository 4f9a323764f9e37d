// One source of the joiner, walked in memory with the library's tag header readers and
// counted as the joiner counts its tags, then turned into the new metadata tag.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "flv/FlvFormat.h"
#include "flv/MetaData.h"

namespace {

// As many bytes of a tag's data as the joiner looks at before it asks for the whole tag.
constexpr std::size_t kPeek = 64;

void countTags(const std::uint8_t* data, std::size_t size) {
    using namespace flv;
    if (size < kFileHeaderSize || std::memcmp(data, "FLV", 3) != 0) return;
    std::uint64_t pos = std::uint64_t(std::max<std::uint32_t>(readU32(data + 5), kFileHeaderSize)) +
                        kPreviousTagSizeSize;
    JoinStats stats;
    while (pos + kTagHeaderSize <= size) {
        const std::uint8_t* head = data + pos;
        const std::size_t dataSize = tagDataSize(head);
        const std::uint64_t total = kTagHeaderSize + dataSize + kPreviousTagSizeSize;
        if (pos + total > size) break;
        const std::uint8_t* tagData = head + kTagHeaderSize;
        const std::size_t peek = std::min(kPeek, dataSize);
        const std::uint8_t type = tagType(head);
        if (stats.wantsWholeData(type, dataSize, tagData, peek))
            stats.addHead(type, tagTimestamp(head), dataSize, tagData, dataSize);
        else
            stats.addHead(type, tagTimestamp(head), dataSize, tagData, peek);
        pos += total;
    }
    const Bytes tag = metaDataTag(metaDataEntries(stats));
    if (tag.size() < kTagHeaderSize + kPreviousTagSizeSize) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    countTags(data, size);
    return 0;
}
