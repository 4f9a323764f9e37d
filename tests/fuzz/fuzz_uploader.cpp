// One answer of the uploader lookup given to every reader of those answers.
#include <cstddef>
#include <cstdint>

#include "core/Answers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace uploader;
    const QString answer = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    for (const auto shape : {ListingShape::Search, ListingShape::Submission}) {
        ReadVideoCount(answer, shape);
        readVideoRows(answer, shape);
    }
    readRelation(answer);
    readUpStat(answer);
    readAccountName(answer);
    return 0;
}
