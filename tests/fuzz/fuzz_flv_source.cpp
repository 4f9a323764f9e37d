// One source of the joiner. First its tags are walked in memory with the library's header
// readers and counted as the joiner counts them, then the source is joined to itself by
// bindFiles from a file, as FlvBind.exe would join two segments.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "flv/Binder.h"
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

std::string workFolder() {
    static const std::string folder = [] {
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/kestrova-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        return pattern;
    }();
    return folder;
}

void bindToItself(const std::uint8_t* data, std::size_t size) {
    const int fd = ::memfd_create("source", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += std::size_t(n);
    }
    const std::string source = "/proc/self/fd/" + std::to_string(fd);
    const std::string dest = workFolder() + "/joined.flv";
    std::ostringstream messages;
    flv::bindFiles(dest, {source, source}, messages);
    ::unlink(dest.c_str());
    ::unlink((dest + ".$$$").c_str());
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    countTags(data, size);
    bindToItself(data, size);
    return 0;
}
