// Converting one large comment document to ASS: wall time of each round, the median, and the
// process's peak resident memory. Goals: under 1 s for each 100,000 comments, and at most 64 MB
// at 1,000,000 comments whatever the document's length (the converter streams).
//
//   ass-bench [COMMENTS] [ROUNDS]      (defaults 1000000 and 3)

#include "core/Subtitles.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

long peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// On a shared machine the wall time also holds the waits for a processor; the CPU time does not.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Written in pieces, so the document itself never sits in memory here.
bool writeDocument(const QString& path, int comments) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    f.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?><i><chatid>1</chatid>");
    const char* texts[] = {"前排围观",        "好耶！",           "哈哈哈哈哈哈哈哈",
                           "打卡 &amp; 收藏", "&lt;高能预警&gt;", "1080P 画质好评 {nice}",
                           "再来一遍\\n",     "空降成功"};
    const int modes[] = {1, 1, 1, 1, 1, 1, 4, 5, 1, 6};
    const int sizes[] = {25, 25, 25, 18, 36};
    std::uint32_t x = 12345;
    QByteArray chunk;
    for (int i = 0; i < comments; ++i) {
        x = x * 1664525U + 1013904223U;
        // About 1,440 seconds of video: some 70 comments a second, busy enough to drop some.
        const double t = 1440.0 * i / comments + (x >> 24) / 256.0;
        chunk += "<d p=\"" + QByteArray::number(t, 'f', 5) + ',' +
                 QByteArray::number(modes[(x >> 8) % 10]) + ',' +
                 QByteArray::number(sizes[(x >> 12) % 5]) + ',' +
                 QByteArray::number((x >> 4) % 3 ? 16777215 : (x & 0xFFFFFF)) +
                 ",1500000000,0,abcdef01," + QByteArray::number(i) + "\">" + texts[(x >> 16) % 8] +
                 "</d>";
        if (chunk.size() > (1 << 16)) {
            f.write(chunk);
            chunk.clear();
        }
    }
    f.write(chunk + "</i>");
    return f.error() == QFile::NoError;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const int comments = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    QTemporaryDir dir;
    const QString xml = dir.filePath("comments.xml"), ass = dir.filePath("comments.ass");
    if (!dir.isValid() || !writeDocument(xml, comments)) {
        std::fprintf(stderr, "cannot write the document in %s\n", qPrintable(dir.path()));
        return 1;
    }
    const long before = peakKiB();
    std::vector<double> seconds, cpu;
    subtitles::FileConversion r;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const double startCpu = cpuSeconds();
        r = subtitles::convertFile(xml, ass, subtitles::Options(), subtitles::Existing::Replace);
        seconds.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        cpu.push_back(cpuSeconds() - startCpu);
        if (!r.written || !r.result.complete()) {
            std::fprintf(stderr, "conversion failed: %s%s\n", qPrintable(r.error),
                         qPrintable(r.result.fault));
            return 1;
        }
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const long peak = peakKiB();
    std::printf("comments %d: %d shown, %d dropped, %d skipped; XML %.1f MB, ASS %.1f MB\n",
                comments, r.result.events, r.result.dropped, r.result.skipped,
                QFile(xml).size() / 1e6, QFile(ass).size() / 1e6);
    std::printf("rounds:");
    for (double s : seconds) std::printf(" %.3f", s);
    const double wall = median(seconds), goal = comments / 1e5;
    std::printf(" s\nmedian %.3f s wall, %.3f s CPU; wall / goal (%.1f s) %.2f  %s\n", wall,
                median(cpu), goal, wall / goal, wall < goal ? "ok" : "MISSED");
    std::printf("peak RSS %.1f MB (%.1f MB before converting); peak / goal (64 MB) %.2f  %s\n",
                peak / 1024.0, before / 1024.0, peak / (64 * 1024.0),
                peak <= 64 * 1024 ? "ok" : "MISSED");
    return 0;
}
