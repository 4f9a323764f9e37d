// The reader of a file's claim (its `user.kestrova.part` attribute) on any bytes: anyone who can
// write the folder can set it. It must refuse or read, never crash, and what it reads must be
// written back as a claim that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>

#include "core/Provenance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray claim(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto read = core::parseClaim(claim);
    if (!read) return 0;
    const auto again = core::parseClaim(read->claim());
    if (!again || again->kind != read->kind || !(again->part == read->part) ||
        again->format != read->format)
        std::abort();
    return 0;
}
