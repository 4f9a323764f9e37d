#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <map>
#include <sstream>

#include "flv/Binder.h"
#include "flv_fixtures.h"

namespace {

using namespace flvtest;

struct Shell {
    int status = -1;
    std::string output;  // standard output and error together
};

Shell shell(const std::string& command) {
    Shell r;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return r;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
    r.status = ::pclose(pipe);
    return r;
}

std::string quoted(const std::string& path) {
    return "'" + path + "'";
}

double probedDuration(const std::string& file) {
    const Shell r =
        shell("ffprobe -v error -show_entries format=duration -of csv=p=0 " + quoted(file));
    return r.status == 0 ? std::stod(r.output) : -1;
}

// A clip as a real encoder writes it (H.264 and AAC, audio running past the last video frame,
// an end-of-sequence tag at the end), cut by ffmpeg into segments the way the site serves them
// and joined again: the join decodes without a complaint, no stream steps back or repeats a
// timestamp, and it lasts as long as its segments together.
TEST(FlvFfmpeg, SegmentsCutByFfmpegJoinIntoAWholeClip) {
    if (shell("command -v ffmpeg && command -v ffprobe").status != 0)
        GTEST_SKIP() << "ffmpeg and ffprobe are needed to make and check real segments";
    TempDir dir;
    const Shell made = shell(
        "cd " + quoted(dir.path().string()) +
        " && ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=25"
        " -f lavfi -i sine=frequency=440:sample_rate=44100 -t 6 -c:v libx264 -preset ultrafast"
        " -g 25 -c:a aac -f flv clip.flv"
        " && ffmpeg -v error -i clip.flv -c copy -f segment -segment_time 2 -segment_format flv"
        " -reset_timestamps 1 'seg %d.flv'");
    ASSERT_EQ(made.status, 0) << made.output;

    // The probes of one file each run side by side: their time is mostly the tools' start.
    std::vector<std::string> segments;
    std::vector<std::future<double>> durations;
    for (int i = 0; fs::exists(dir / ("seg " + std::to_string(i) + ".flv")); ++i) {
        segments.push_back(dir / ("seg " + std::to_string(i) + ".flv"));
        durations.push_back(std::async(std::launch::async, probedDuration, segments.back()));
    }
    double sum = 0;
    for (auto& duration : durations) sum += duration.get();
    ASSERT_GE(segments.size(), 3u);

    const std::string joined = dir / "joined.flv";
    std::ostringstream err;
    ASSERT_EQ(flv::bindFiles(joined, segments, err), 0) << err.str();

    auto decoding = std::async(std::launch::async, shell,
                               "ffmpeg -v error -i " + quoted(joined) + " -f null -");
    auto joinedDuration = std::async(std::launch::async, probedDuration, joined);
    const Shell packets = shell(
        "ffprobe -v error -show_entries packet=stream_index,dts -of csv=p=0 " + quoted(joined));
    const Shell decoded = decoding.get();
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.output, "");
    EXPECT_NEAR(joinedDuration.get(), sum, 0.05);

    ASSERT_EQ(packets.status, 0) << packets.output;
    std::istringstream lines(packets.output);
    std::map<int, long> lastDts;
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;  // side data (new codec headers at a joint)
        const auto comma = line.find(',');
        ASSERT_NE(comma, std::string::npos) << line;
        const int stream = std::stoi(line.substr(0, comma));
        const long dts = std::stol(line.substr(comma + 1));
        if (lastDts.count(stream)) {
            EXPECT_GT(dts, lastDts[stream]) << "stream " << stream << ", packet " << count;
        }
        lastDts[stream] = dts;
        ++count;
    }
    EXPECT_EQ(lastDts.size(), 2u);
}

}  // namespace
