// A video page as the parse tab reads it: title, list cut, then the rows of whichever list the
// cut found (episode lists both with and without their names).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/PageCutting.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString page = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    // Decoding only ever shortens: every escape stands for fewer code units than it takes.
    if (resolve::DecodeJsonEscapes(page).size() > page.size()) std::abort();
    const QString title = resolve::pageTitle(page);
    const resolve::ListCut cut = resolve::cutList(page);
    if (cut.mode == resolve::rmPageList) {
        const auto rows = resolve::pageRows(cut.text, title);
        for (qsizetype n = 1; n <= rows.size(); ++n) resolve::rowCaption(int(n), int(rows.size()));
    } else if (cut.mode == resolve::rmEpisodeList) {
        resolve::episodeRows(cut.text, title, false);
        resolve::episodeRows(cut.text, title, true);
    }
    return 0;
}
