// A comment document as the subtitle converter reads it: whatever the document holds, every
// written line is a well-formed event with its text within bounds, and there is one per comment
// counted as written; sorting through temporary files changes nothing. Inputs are short but the
// reading has limits at 64 KiB, so a byte 1 (never allowed in XML) followed by a count byte n and
// then n % 4 + 1 bytes stands for those bytes repeated past subtitles::kMaxRun: runs of text,
// CDATA, attributes and comments that cross it.
#include <QByteArray>
#include <QByteArrayView>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/Subtitles.h"

namespace {

// H:MM:SS.cc at `at`, followed by a comma; moves past both.
bool skipTime(QByteArrayView line, qsizetype& at) {
    const auto digit = [&](qsizetype i) {
        return i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]));
    };
    const qsizetype hours = at;
    while (digit(at)) ++at;
    if (at == hours) return false;
    for (const char separator : {':', ':', '.'}) {
        if (at >= line.size() || line[at] != separator || !digit(at + 1) || !digit(at + 2))
            return false;
        at += 3;
    }
    return at < line.size() && line[at++] == ',';
}

// Each text unit is written as at most four bytes ("\" and a word joiner for a backslash).
constexpr qsizetype kLongestLine = 4 * subtitles::kMaxTextLength + 200;

void check(const subtitles::Conversion& converted) {
    int events = 0;
    const QByteArrayView ass(converted.ass);
    for (qsizetype from = 0, to; from < ass.size(); from = to + 1) {
        to = ass.indexOf('\n', from);
        if (to < 0) to = ass.size();
        const QByteArrayView line = ass.sliced(from, to - from);
        if (!line.startsWith("Dialogue: ")) continue;
        ++events;
        qsizetype at = sizeof "Dialogue: 0," - 1;
        if (!line.startsWith("Dialogue: 0,") || !skipTime(line, at) || !skipTime(line, at))
            std::abort();
        if (line.size() > kLongestLine) std::abort();
    }
    if (events != converted.result.events) std::abort();
}

QByteArray expanded(const std::uint8_t* data, std::size_t size) {
    QByteArray out;
    int repeats = 0;  // a few, so that one input stays quick
    for (std::size_t i = 0; i < size; ++i) {
        const std::size_t n = i + 1 < size ? data[i + 1] % 4 + 1 : 0;
        if (data[i] != 1 || n == 0 || i + 2 + n > size || repeats == 4) {
            out += char(data[i]);
            continue;
        }
        const QByteArray unit(reinterpret_cast<const char*>(data + i + 2), qsizetype(n));
        out += unit.repeated(subtitles::kMaxRun / qsizetype(n) + 16);
        i += 1 + n;
        ++repeats;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray xml = expanded(data, size);
    subtitles::Options options;
    const subtitles::Conversion held = subtitles::convert(xml, options);
    check(held);
    // Comments sorted in runs of a few through temporary files give the same script.
    options.sortBytes = 512;
    const subtitles::Conversion runs = subtitles::convert(xml, options);
    if (runs.ass != held.ass || runs.result.events != held.result.events) std::abort();
    // One lane a kind: most comments find it taken and are dropped.
    options.heightShare = 0.05;
    check(subtitles::convert(xml, options));
    return 0;
}
