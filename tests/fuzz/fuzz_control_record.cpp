// The downloader's control record reader on any bytes: it must refuse or read, never crash, and a
// record it reads must be written back as the same text. Each input is also tried with a check
// sum line that fits it, so that the checks behind the check sum are reached as well.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/ControlRecord.h"

namespace {

void readBack(std::string_view text) {
    std::string error;
    const auto record = kdl::parseControlRecord(text, &error);
    if (!record) {
        if (error.empty()) std::abort();  // a refusal always says why
        return;
    }
    if (kdl::formatControlRecord(*record) != text) std::abort();
}

std::string withCheck(std::string text) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    char check[32];
    std::snprintf(check, sizeof check, "check %016llx\n", static_cast<unsigned long long>(hash));
    return text + check;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    readBack(text);
    readBack(withCheck(text));
    return 0;
}
