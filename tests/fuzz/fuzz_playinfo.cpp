// A play-address answer read as both resolution modes shape it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/PlayInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray answer(reinterpret_cast<const char*>(data), qsizetype(size));
    for (const auto mode : {resolve::rmPageList, resolve::rmEpisodeList}) {
        const resolve::PlayAnswer read = resolve::readPlayAnswer(answer, mode);
        // A row that did not fail has at least one segment.
        if (read.changed && !read.info.failed() && read.info.count < 1) std::abort();
        // The address cell splits on "|" into exactly the answer's segments, whatever the
        // addresses hold.
        if (read.changed && !read.info.failed() &&
            read.info.url.split(QLatin1Char('|')).size() != read.info.count)
            std::abort();
    }
    return 0;
}
