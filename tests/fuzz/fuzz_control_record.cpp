// The downloader's control record reader on any bytes: it must refuse or read, never crash, and a
// record it reads must be written back as the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/ControlRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto record = kdl::parseControlRecord(text, &error);
    if (!record) {
        if (error.empty()) std::abort();  // a refusal always says why
        return 0;
    }
    if (kdl::formatControlRecord(*record) != text) std::abort();
    return 0;
}
