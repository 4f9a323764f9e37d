// One remux as the program does it: the streams of an FLV copied into MP4 (faststart) or MKV and
// the new file checked against the FLV. Timed from outside by bench/remux.sh against ffmpeg's own
// stream copy of the same file.
//
//   remux-bench SOURCE.flv OUTPUT mp4|mkv

#include <QString>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/Remux.h"

int main(int argc, char** argv) {
    if (argc != 4 || (std::strcmp(argv[3], "mp4") != 0 && std::strcmp(argv[3], "mkv") != 0)) {
        std::fprintf(stderr, "usage: remux-bench SOURCE.flv OUTPUT mp4|mkv\n");
        return 2;
    }
    const QString source = QString::fromLocal8Bit(argv[1]);
    const QString output = QString::fromLocal8Bit(argv[2]);
    const remux::Format format =
        std::strcmp(argv[3], "mp4") == 0 ? remux::Format::Mp4 : remux::Format::Mkv;
    std::atomic<bool> stop{false};
    remux::RemuxFailure failure = remux::writeRemux(source, output, format, {}, stop);
    if (failure.kind == remux::RemuxFailure::None)
        failure = remux::checkRemux(source, output, false);
    if (failure.kind != remux::RemuxFailure::None) {
        std::fprintf(stderr, "remux failed: kind %d, code %d\n", int(failure.kind), failure.code);
        return 1;
    }
    return 0;
}
