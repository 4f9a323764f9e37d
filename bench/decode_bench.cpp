// decode-bench: times DecodeJsonEscapes on a text of N "\uXXXX" escapes, most of them written
// differently from all before them, and the page reader on a page list of N/10 escaped parts.
//   decode-bench [N]   (default 32000)

#include <QString>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/PageCutting.h"

namespace {

// Builds each input before its clock starts, then times one pass over it, so making the text stays
// out of the figures. The same escapes serve both measurements: whole for the decoder, then cut
// into part names for a page list in JSON. The sizes of the results are printed beside the times.
QString escapes(int count) {
    const char digits[] = "0123456789abcdef";
    const char upperDigits[] = "0123456789ABCDEF";
    QString text;
    text.reserve(count * 6);
    for (int i = 0; i < count; ++i) {
        // Units run from 0x4E00 to 0x9DFF and then start again, so none decodes to a surrogate, a
        // quote or a backslash.
        const int unit = 0x4E00 + i % 0x5000;
        const int upper = i / 0x5000;
        text += QLatin1String("\\u");
        for (int d = 0; d < 4; ++d) {
            const int nibble = (unit >> (12 - 4 * d)) & 0xF;
            text += QLatin1Char(upper >> d & 1 ? upperDigits[nibble] : digits[nibble]);
        }
    }
    return text;
}

template <typename F>
double millis(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 32000;
    const QString text = escapes(count);
    qsizetype decoded = 0;
    const double decode = millis([&] { decoded = resolve::DecodeJsonEscapes(text).size(); });
    std::printf("DecodeJsonEscapes: %d escapes -> %lld characters in %.1f ms\n", count,
                static_cast<long long>(decoded), decode);

    QString page = QStringLiteral("{\"title\":\"t\",\"pages\":[");
    const int parts = count / 10;
    // Each part takes 60 characters, ten whole escapes of six: part 2 holds escapes 10 to 19. As
    // parts is count / 10, no slice runs short.
    for (int i = 0; i < parts; ++i)
        page += QStringLiteral("%1{\"page\":%2,\"part\":\"%3\",\"cid\":%2}")
                    .arg(i ? "," : "")
                    .arg(i + 1)
                    .arg(text.mid(i * 60, 60));
    page += QStringLiteral("]}");
    qsizetype rows = 0;
    const double read = millis([&] {
        const resolve::ListCut cut = resolve::cutList(page);
        rows = resolve::pageRows(cut.text, resolve::pageTitle(page)).size();
    });
    std::printf("page reader: %d parts -> %lld rows in %.1f ms\n", parts,
                static_cast<long long>(rows), read);
    return 0;
}
