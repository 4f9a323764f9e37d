#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <optional>
#include <set>
#include <sstream>

#include "flv/Binder.h"
#include "flv_fixtures.h"

// Stands in for the C library's link() within this test program, so a test can play a file
// system without hard links.
namespace {
int linkFailsWith = 0;
}

extern "C" int link(const char* from, const char* to) noexcept {
    if (linkFailsWith != 0) {
        errno = linkFailsWith;
        return -1;
    }
    return ::linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
}

namespace {

using namespace flvtest;

struct BindResult {
    int code = 0;
    std::string err;
};

BindResult joinFiles(const std::string& dest, const std::vector<std::string>& sources) {
    std::ostringstream err;
    const int code = flv::bindFiles(dest, sources, err);
    return {code, err.str()};
}

// What the joined tags must be: audio and video tags of each source in order, each source
// shifted to where the longest stream of the sources before it ended (last timestamp plus its
// last frame interval).
struct Expected {
    Bytes header;
    Bytes tags;
    std::uint32_t lastTimestamp = 0;
    std::uint64_t videoTags = 0, videoBytes = 0, audioBytes = 0;
};

Expected expectedJoin(const std::vector<Bytes>& sources) {
    Expected e;
    const Bytes& first = sources.at(0);
    e.header = {'F', 'L', 'V', first[3], std::uint8_t(first[4] & 0x05), 0, 0, 0, 9, 0, 0, 0, 0};
    std::size_t total = 0;
    for (const Bytes& source : sources) total += source.size();
    e.tags.reserve(total);
    std::uint32_t offset = 0;
    for (const Bytes& source : sources) {
        std::map<int, std::pair<std::uint32_t, std::uint32_t>> lastAndStep;
        for (const ParsedTag& t : parseFlv(source).tags) {
            if (t.type != 8 && t.type != 9) continue;
            auto [it, fresh] = lastAndStep.try_emplace(t.type, t.timestamp, 0);
            if (!fresh && t.timestamp > it->second.first)
                it->second.second = t.timestamp - it->second.first;
            it->second.first = t.timestamp;
            const Bytes raw = withTimestamp(t.raw, t.timestamp + offset);
            e.tags.insert(e.tags.end(), raw.begin(), raw.end());
            e.lastTimestamp = std::max(e.lastTimestamp, t.timestamp + offset);
            (t.type == 9 ? e.videoBytes : e.audioBytes) += t.data.size();
            e.videoTags += t.type == 9;
        }
        std::uint64_t end = 0;
        for (const auto& [type, ls] : lastAndStep)
            end = std::max<std::uint64_t>(end, std::uint64_t(ls.first) + ls.second);
        offset += std::uint32_t(end);
    }
    return e;
}

Bytes tagsAfter(const ParsedFlv& f, std::size_t from) {
    Bytes b;
    std::size_t total = 0;
    for (std::size_t i = from; i < f.tags.size(); ++i) total += f.tags[i].raw.size();
    b.reserve(total);
    for (std::size_t i = from; i < f.tags.size(); ++i)
        b.insert(b.end(), f.tags[i].raw.begin(), f.tags[i].raw.end());
    return b;
}

// Checks a finished join: header, one "onMetaData" in front, the tags, nothing else.
std::map<std::string, MetaValue> expectJoined(const std::string& dest, const Expected& e) {
    const ParsedFlv out = parseFlv(readFile(dest));
    EXPECT_EQ(out.header, e.header);
    EXPECT_EQ(out.trailing, 0u);
    if (out.tags.empty() || out.tags[0].type != 18) {
        ADD_FAILURE() << "no script tag in front";
        return {};
    }
    EXPECT_EQ(out.tags[0].timestamp, 0u);
    EXPECT_EQ(tagsAfter(out, 1), e.tags);
    std::string name;
    auto values = readMetaData(out.tags[0].data, &name);
    EXPECT_EQ(name, "onMetaData");
    EXPECT_FALSE(fs::exists(dest + ".$$$"));
    return values;
}

TEST(FlvBinder, TimestampsContinueAcrossSourcesWithOneMetaDataInFront) {
    TempDir dir;
    // Each source brings its own onMetaData (dropped) and source 2 a tag of an unknown type.
    const Bytes s1 = concat({fileHeader(), sourceMetaDataTag(), avStream(9960, 40, 1)});
    const Bytes s2 =
        concat({fileHeader(), sourceMetaDataTag(), tag(15, 0, {1, 2, 3}), avStream(7960, 40, 2)});
    writeFile(dir / "a.flv", s1);
    writeFile(dir / "b.flv", s2);

    const BindResult run = joinFiles(dir / "out.flv", {dir / "a.flv", dir / "b.flv"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");

    expectJoined(dir / "out.flv", expectedJoin({s1, s2}));
    const ParsedFlv out = parseFlv(readFile(dir / "out.flv"));
    ASSERT_EQ(out.tags.size(), 1 + 2 * 250 + 2 * 200u);
    int scripts = 0;
    for (const ParsedTag& t : out.tags) scripts += t.type == 18;
    EXPECT_EQ(scripts, 1);
    EXPECT_EQ(out.tags[1 + 500].timestamp, 10000u) << "source 2 starts a frame after source 1";
    EXPECT_EQ(out.tags.back().timestamp, 17960u);

    const auto v = readMetaData(out.tags[0].data);
    const Expected model = expectedJoin({s1, s2});
    auto rate = [](std::uint64_t bytes) {
        return std::floor(double(bytes * 8 / 1000) / 17.96 + 0.5);
    };
    EXPECT_EQ(v.at("duration").number, 17.96);
    EXPECT_EQ(v.at("lasttimestamp").number, 17960);
    EXPECT_EQ(v.at("framerate").number, 25);  // 450 / 17.96
    EXPECT_EQ(v.at("videodatarate").number, rate(model.videoBytes));
    EXPECT_EQ(v.at("audiodatarate").number, rate(model.audioBytes));
    EXPECT_EQ(v.at("videocodecid").number, 7);
    EXPECT_EQ(v.at("audiocodecid").number, 10);
    EXPECT_EQ(v.at("metadatacreator").text, "FLVLib");

    EXPECT_EQ(readFile(dir / "a.flv"), s1);
    EXPECT_EQ(readFile(dir / "b.flv"), s2);
}

TEST(FlvBinder, HeaderComesFromSourceOneReducedToStreamBits) {
    const struct {
        std::uint8_t flags1, version1;
        std::size_t padding1;
        std::uint8_t flags2, version2;
        std::size_t padding2;
    } cases[] = {
        {0xFF, 1, 0, 0x04, 2, 0},
        {0x04, 3, 7, 0x05, 1, 0},
        {0x01, 1, 0, 0x05, 1, 30},
        {0x00, 1, 2, 0xFF, 9, 1},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const Bytes s1 =
            concat({fileHeader(c.flags1, c.version1, c.padding1), avStream(400, 40, 3)});
        const Bytes s2 =
            concat({fileHeader(c.flags2, c.version2, c.padding2), avStream(200, 40, 4)});
        writeFile(dir / "1.flv", s1);
        writeFile(dir / "2.flv", s2);
        ASSERT_EQ(joinFiles(dir / "o.flv", {dir / "1.flv", dir / "2.flv"}).code, 0);
        const Expected e = expectedJoin({s1, s2});
        EXPECT_EQ(e.header[4], c.flags1 & 0x05);
        expectJoined(dir / "o.flv", e);
    }
}

TEST(FlvBinder, EachSourceStartsWhereTheLongestStreamBeforeItEnded) {
    struct T {
        std::uint8_t type;
        std::uint32_t ts;
    };
    const struct {
        const char* what;
        std::vector<std::vector<T>> sources;
        std::vector<std::uint32_t> offsets;  // one for each source
    } cases[] = {
        {"audio and video ending together",
         {{{9, 0}, {8, 0}, {9, 40}, {8, 40}, {9, 80}, {8, 80}}, {{9, 0}, {8, 0}, {9, 40}}},
         {0, 120}},
        {"audio ending after the last video tag",
         {{{9, 0}, {8, 0}, {8, 23}, {9, 40}, {8, 46}, {8, 69}, {9, 80}, {8, 92}, {8, 115}},
          {{9, 0}, {8, 0}}},
         {0, 138}},
        {"an end-of-sequence tag on the last frame's timestamp",
         {{{9, 0}, {8, 0}, {8, 21}, {9, 40}, {8, 42}, {8, 63}, {9, 80}, {8, 84}, {9, 80}},
          {{9, 0}, {8, 0}}},
         {0, 120}},
        {"audio only", {{{8, 0}, {8, 23}, {8, 46}}, {{8, 0}, {8, 23}}}, {0, 69}},
        {"video only", {{{9, 0}, {9, 40}, {9, 80}}, {{9, 0}, {9, 40}}}, {0, 120}},
        {"a single-tag source adds its timestamp",
         {{{9, 0}, {9, 40}}, {{9, 7}}, {{9, 0}, {9, 40}}},
         {0, 80, 87}},
        {"sources not starting at 0",
         {{{9, 1000}, {9, 1040}}, {{9, 500}, {9, 540}}, {{8, 3}, {8, 26}}},
         {0, 1080, 1660}},
        {"a script tag last does not count",
         {{{9, 0}, {9, 80}, {18, 100}}, {{9, 0}, {9, 5}}},
         {0, 160}},
        {"a source without tags adds nothing",
         {{{9, 0}, {9, 50}}, {}, {{8, 0}, {8, 10}}},
         {0, 100, 100}},
        {"extended timestamps",
         {{{9, 0}, {9, 0x01000010}}, {{9, 0}, {8, 0x00FFFFFF}}},
         {0, 0x02000020}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::vector<std::string> names;
        std::vector<Bytes> files;
        for (std::size_t i = 0; i < c.sources.size(); ++i) {
            Bytes b = fileHeader();
            for (const T& t : c.sources[i]) {
                const Bytes tg = tag(t.type, t.ts, payload(t.type == 9 ? 0x27 : 0xAF, 9, t.ts + i));
                b.insert(b.end(), tg.begin(), tg.end());
            }
            names.push_back(dir / ("s" + std::to_string(i) + ".flv"));
            writeFile(names.back(), b);
            files.push_back(b);
        }
        ASSERT_EQ(joinFiles(dir / "o.flv", names).code, 0) << c.what;
        std::vector<std::uint32_t> expected;
        for (std::size_t i = 0; i < c.sources.size(); ++i)
            for (const T& t : c.sources[i])
                if (t.type != 18) expected.push_back(t.ts + c.offsets.at(i));
        const ParsedFlv out = parseFlv(readFile(dir / "o.flv"));
        std::vector<std::uint32_t> timestamps;
        for (std::size_t i = 1; i < out.tags.size(); ++i)
            timestamps.push_back(out.tags[i].timestamp);
        EXPECT_EQ(timestamps, expected) << c.what;
        EXPECT_EQ(readMetaData(out.tags.at(0).data).at("lasttimestamp").number,
                  *std::max_element(expected.begin(), expected.end()))
            << c.what;
        expectJoined(dir / "o.flv", expectedJoin(files));
    }
}

TEST(FlvBinder, TruncatedSourceEndsAtItsLastCompleteTag) {
    const Bytes body = avStream(400, 40, 5);
    const Bytes full = concat({fileHeader(), body});
    const ParsedFlv parsed = parseFlv(full);
    const std::size_t lastSize = parsed.tags.back().raw.size();
    const std::size_t lastStart = full.size() - lastSize;
    const Bytes s2 = concat({fileHeader(), avStream(120, 40, 6)});

    const struct {
        const char* what;
        std::size_t cut;
    } cases[] = {
        {"inside the tag header", lastStart + 5}, {"after the tag header", lastStart + 11},
        {"inside the data", lastStart + 15},      {"PreviousTagSize missing", full.size() - 4},
        {"PreviousTagSize cut", full.size() - 1},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const Bytes cut(full.begin(), full.begin() + long(c.cut));
        writeFile(dir / "1.flv", cut);
        writeFile(dir / "2.flv", s2);
        const BindResult run = joinFiles(dir / "o.flv", {dir / "1.flv", dir / "2.flv"});
        EXPECT_EQ(run.code, 0) << c.what;
        EXPECT_EQ(run.err, "") << c.what;
        const Bytes complete(full.begin(), full.begin() + long(lastStart));
        const Expected e = expectedJoin({complete, s2});
        ASSERT_EQ(parseFlv(complete).tags.back().timestamp, 400u)
            << "the cut tag is the audio at 400";
        expectJoined(dir / "o.flv", e);
        EXPECT_EQ(readFile(dir / "1.flv"), cut);
    }
}

TEST(FlvBinder, LargeTagsAndSourcesOnAnotherFileSystem) {
    // Tags of uneven sizes, one larger than any copy buffer, script tags in between. Sources on
    // another file system (tmpfs) cannot be copied by the kernel into the output's.
    auto source = [](std::uint32_t seed) {
        Bytes b = fileHeader();
        std::uint32_t ts = 0;
        for (int i = 0; i < 200; ++i, ts += 33) {
            const std::size_t size = i == 150 ? (5u << 20) + 17 : 1000 + (i * 7919u) % 60000;
            const std::uint8_t type = i % 50 == 49 ? 18 : (i % 3 ? 9 : 8);
            const Bytes t = tag(type, ts, payload(type == 8 ? 0xAF : 0x27, size, seed + i));
            b.insert(b.end(), t.begin(), t.end());
        }
        return b;
    };
    const Bytes s1 = source(10), s2 = source(20);
    const Expected expected = expectedJoin({s1, s2});
    TempDir dir;
    std::vector<fs::path> sourceFolders{dir.path()};
    std::optional<TempDir> shm;
    if (fs::is_directory("/dev/shm")) {
        shm.emplace("/dev/shm");
        sourceFolders.push_back(shm->path());
    }
    for (const fs::path& folder : sourceFolders) {
        writeFile(folder / "1.flv", s1);
        writeFile(folder / "2.flv", s2);
        ASSERT_EQ(joinFiles(dir / "o.flv", {folder / "1.flv", folder / "2.flv"}).code, 0) << folder;
        expectJoined(dir / "o.flv", expected);
    }
}

// The joiner reads a source in pieces of 1 MiB: a tag header, kept or dropped, that the end of
// a piece cuts anywhere must still get its new timestamp or be left out whole.
TEST(FlvBinder, TagHeadersAcrossTheEndOfAReadPiece) {
    const std::size_t piece = std::size_t(1) << 20;
    const Bytes s1 = concat({fileHeader(), avStream(400, 40, 41)});
    for (const std::uint8_t type : {9, 18}) {
        for (std::size_t inside = 0; inside <= 11; ++inside) {
            // The second tag's header starts `inside` bytes before the end of the first piece.
            const std::size_t firstData = piece - inside - 11 - 4;
            const Bytes s2 =
                concat({fileHeader(), tag(8, 0, payload(0xAF, firstData, 1)),
                        tag(type, 20, payload(0x27, 30, 2)), tag(8, 40, payload(0xAF, 10, 3))});
            TempDir dir;
            writeFile(dir / "1.flv", s1);
            writeFile(dir / "2.flv", s2);
            ASSERT_EQ(joinFiles(dir / "o.flv", {dir / "1.flv", dir / "2.flv"}).code, 0);
            SCOPED_TRACE(testing::Message() << "type " << int(type) << ", inside " << inside);
            expectJoined(dir / "o.flv", expectedJoin({s1, s2}));
        }
    }
}

enum class Src { Good, Good2, Missing, Text, Empty, ShortHeader, HeaderOnly };

TEST(FlvBinder, ExitCodesMessagesAndWhatDestHolds) {
    const struct {
        const char* what;
        std::vector<Src> sources;
        int code;
        const char* message;      // %s = the failing source's name
        int joinedBeforeFailure;  // sources whose tags D holds, -1 = D empty
    } cases[] = {
        {"source 2 missing", {Src::Good, Src::Missing}, 2, "Can't open source flv %s", 1},
        {"source 1 missing", {Src::Missing, Src::Good}, 2, "Can't open source flv %s", -1},
        {"source 3 missing",
         {Src::Good, Src::Good2, Src::Missing},
         2,
         "Can't open source flv %s",
         2},
        {"source 2 not FLV",
         {Src::Good, Src::Text},
         3,
         "Can't read from source flv %s, bad flv ?",
         1},
        {"source 1 empty",
         {Src::Empty, Src::Good},
         3,
         "Can't read from source flv %s, bad flv ?",
         -1},
        {"source 2 header cut",
         {Src::Good, Src::ShortHeader},
         3,
         "Can't read from source flv %s, bad flv ?",
         1},
        {"source 2 only a header", {Src::Good, Src::HeaderOnly}, 0, "", 0},
    };
    const Bytes good = concat({fileHeader(), avStream(800, 40, 7)});
    const Bytes good2 = concat({fileHeader(), avStream(600, 40, 8)});
    for (const auto& c : cases) {
        TempDir dir;
        std::vector<std::string> names;
        std::vector<Bytes> contents;
        std::string failing;
        for (std::size_t i = 0; i < c.sources.size(); ++i) {
            const std::string name = dir / ("seg " + std::to_string(i + 1) + ".flv");
            names.push_back(name);
            Bytes b;
            switch (c.sources[i]) {
                case Src::Good:
                    b = good;
                    break;
                case Src::Good2:
                    b = good2;
                    break;
                case Src::Text:
                    b = {'<', 'h', 't', 'm', 'l', '>', 'n', 'o', ' ', 'F', 'L', 'V'};
                    break;
                case Src::Empty:
                    break;
                case Src::ShortHeader:
                    b = {'F', 'L', 'V', 1, 5, 0, 0};
                    break;
                case Src::HeaderOnly:
                    b = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9};
                    break;
                case Src::Missing:
                    failing = name;
                    continue;
            }
            if (c.sources[i] == Src::Text || c.sources[i] == Src::Empty ||
                c.sources[i] == Src::ShortHeader)
                failing = name;
            writeFile(name, b);
            contents.push_back(b);
        }
        const std::string dest = dir / "out.flv";
        const BindResult run = joinFiles(dest, names);
        EXPECT_EQ(run.code, c.code) << c.what;
        std::string message = c.message;
        if (auto pos = message.find("%s"); pos != std::string::npos)
            message.replace(pos, 2, failing);
        EXPECT_EQ(run.err, message) << c.what;
        EXPECT_FALSE(fs::exists(dest + ".$$$")) << c.what;
        if (c.code == 0) {
            expectJoined(dest, expectedJoin(contents));
        } else if (c.joinedBeforeFailure < 0) {
            EXPECT_EQ(readFile(dest), Bytes()) << c.what;
        } else {
            const std::vector<Bytes> joined(contents.begin(),
                                            contents.begin() + c.joinedBeforeFailure);
            const Expected e = expectedJoin(joined);
            EXPECT_EQ(readFile(dest), concat({e.header, e.tags})) << c.what << ": no metadata";
        }
        for (std::size_t i = 0, k = 0; i < c.sources.size(); ++i) {
            if (c.sources[i] == Src::Missing) {
                EXPECT_FALSE(fs::exists(names[i]));
            } else {
                EXPECT_EQ(readFile(names[i]), contents[k++]) << c.what << ": sources untouched";
            }
        }
    }
}

TEST(FlvBinder, DestThatCannotBeCreated) {
    TempDir dir;
    const Bytes good = concat({fileHeader(), avStream(200, 40, 9)});
    writeFile(dir / "a.flv", good);
    fs::create_directory(dir / "taken.flv");
    for (const std::string& dest : {dir / "no such folder/out.flv", dir / "taken.flv"}) {
        const BindResult run = joinFiles(dest, {dir / "a.flv", dir / "a.flv"});
        EXPECT_EQ(run.code, 1) << dest;
        EXPECT_EQ(run.err,
                  "Can't create output file for writing, make sure the output path is writable\n");
        EXPECT_FALSE(fs::is_regular_file(dest));
        EXPECT_FALSE(fs::exists(dest + ".$$$"));
    }
    EXPECT_EQ(readFile(dir / "a.flv"), good);
}

TEST(FlvBinder, ExistingDestAndWorkFileAreReplaced) {
    TempDir dir;
    const Bytes s1 = concat({fileHeader(), avStream(1000, 40, 11)});
    const Bytes s2 = concat({fileHeader(), avStream(1000, 40, 12)});
    writeFile(dir / "1.flv", s1);
    writeFile(dir / "2.flv", s2);
    writeFile(dir / "o.flv", payload('X', 300000, 1));  // longer than the join
    writeFile(dir / "o.flv.$$$", payload('Y', 500000, 2));
    ASSERT_EQ(joinFiles(dir / "o.flv", {dir / "1.flv", dir / "2.flv"}).code, 0);
    expectJoined(dir / "o.flv", expectedJoin({s1, s2}));
}

TEST(FlvBinder, AWorkFileThatCannotBeMadeLeavesTheCompleteJoin) {
    TempDir dir;
    const Bytes s1 = concat({fileHeader(), avStream(400, 40, 13)});
    const Bytes s2 = concat({fileHeader(), avStream(400, 40, 14)});
    writeFile(dir / "1.flv", s1);
    writeFile(dir / "2.flv", s2);
    // A folder in the work file's place: it can be neither replaced nor created.
    fs::create_directory(dir / "o.flv.$$$");
    writeFile(dir / "o.flv.$$$/keep", {1});
    const BindResult run = joinFiles(dir / "o.flv", {dir / "1.flv", dir / "2.flv"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    const ParsedFlv out = parseFlv(readFile(dir / "o.flv"));
    ASSERT_FALSE(out.tags.empty());
    EXPECT_EQ(out.tags[0].type, 18);
    EXPECT_EQ(tagsAfter(out, 1), expectedJoin({s1, s2}).tags);
    EXPECT_TRUE(fs::exists(dir / "o.flv.$$$/keep"));
}

// What happened to the files of a folder, in order, as inotify reports it.
class FolderEvents {
public:
    explicit FolderEvents(const fs::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 ||
            inotify_add_watch(fd_, folder.c_str(),
                              IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) < 0)
            throw std::runtime_error("no inotify");
    }
    ~FolderEvents() { ::close(fd_); }

    // "create o.flv", "modify o.flv", "delete o.flv.$$$", "from …", "to …"
    std::vector<std::string> take() {
        std::vector<std::string> out;
        alignas(inotify_event) char buffer[1 << 16];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t p = 0; p < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + p);
                const char* what = e->mask & IN_CREATE       ? "create "
                                   : e->mask & IN_MODIFY     ? "modify "
                                   : e->mask & IN_DELETE     ? "delete "
                                   : e->mask & IN_MOVED_FROM ? "from "
                                                             : "to ";
                out.push_back(what + std::string(e->name));
                p += ssize_t(sizeof(inotify_event) + e->len);
            }
        }
        return out;
    }

private:
    int fd_;
};

// The work file appears once the output is complete, never after that output changes again,
// and is gone before the join returns; a failed join never makes it. Checked with hard links
// and on a file system without them.
TEST(FlvBinder, WorkFileAppearsOnlyOnceTheJoinIsComplete) {
    const Bytes s1 = concat({fileHeader(), sourceMetaDataTag(), avStream(2000, 40, 31)});
    const Bytes s2 = concat({fileHeader(), avStream(2000, 40, 32)});
    const struct {
        const char* what;
        int linkError;
        bool secondSourceMissing;
    } cases[] = {
        {"with hard links", 0, false},
        {"without hard links", EPERM, false},
        {"without hard links, failed", EPERM, true},
        {"failed", 0, true},
    };
    for (const auto& c : cases) {
        TempDir sources, out;
        writeFile(sources / "1.flv", s1);
        if (!c.secondSourceMissing) writeFile(sources / "2.flv", s2);
        FolderEvents events(out.path());
        linkFailsWith = c.linkError;
        const BindResult run = joinFiles(out / "o.flv", {sources / "1.flv", sources / "2.flv"});
        linkFailsWith = 0;
        const std::vector<std::string> seen = events.take();

        std::vector<std::string> workEvents;
        std::size_t lastChangeOfDest = 0, workCreated = seen.size();
        for (std::size_t i = 0; i < seen.size(); ++i) {
            if (seen[i].ends_with(" o.flv.$$$")) {
                workEvents.push_back(seen[i]);
                if (seen[i] == "create o.flv.$$$") workCreated = std::min(workCreated, i);
            } else if (seen[i] == "modify o.flv" || seen[i] == "create o.flv") {
                lastChangeOfDest = i;
            }
        }
        EXPECT_FALSE(fs::exists(out / "o.flv.$$$")) << c.what;
        if (c.secondSourceMissing) {
            EXPECT_EQ(run.code, 2) << c.what;
            EXPECT_EQ(workEvents, std::vector<std::string>()) << c.what;
            continue;
        }
        EXPECT_EQ(run.code, 0) << c.what;
        expectJoined(out / "o.flv", expectedJoin({s1, s2}));
        ASSERT_FALSE(workEvents.empty()) << c.what;
        EXPECT_EQ(workEvents.front(), "create o.flv.$$$") << c.what;
        EXPECT_EQ(std::count(workEvents.begin(), workEvents.end(), "create o.flv.$$$"), 1)
            << c.what;
        EXPECT_TRUE(workEvents.back() == "delete o.flv.$$$" ||
                    workEvents.back() == "from o.flv.$$$")
            << c.what << ": " << workEvents.back();
        EXPECT_LT(lastChangeOfDest, workCreated) << c.what << ": the output changed afterwards";
    }
}

// A disk that fills up (a file size limit stands in for it). Running out of room while the tags
// are joined must not end in success: the caller would then delete the segments of a join that
// is cut short. Room for the joined file itself is all a join needs.
TEST(FlvBinder, NoRoomLeft) {
    const Bytes s1 = concat({fileHeader(), avStream(4000, 40, 21)});
    const Bytes s2 = concat({fileHeader(), avStream(4000, 40, 22)});
    const Expected e = expectedJoin({s1, s2});
    TempDir probe;
    writeFile(probe / "1.flv", s1);
    writeFile(probe / "2.flv", s2);
    ASSERT_EQ(joinFiles(probe / "o.flv", {probe / "1.flv", probe / "2.flv"}).code, 0);
    expectJoined(probe / "o.flv", e);
    const Bytes complete = readFile(probe / "o.flv");
    const std::size_t joined = complete.size();
    const struct {
        const char* what;
        std::size_t limit;
        int code;
        const char* message;
    } cases[] = {
        {"while joining", joined / 2, 1,
         "Can't create output file for writing, make sure the output path is writable\n"},
        {"a byte short", joined - 1, 1,
         "Can't create output file for writing, make sure the output path is writable\n"},
        {"exactly the joined file", joined, 0, ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        writeFile(dir / "1.flv", s1);
        writeFile(dir / "2.flv", s2);
        rlimit before{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = before;
        small.rlim_cur = c.limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const BindResult run = joinFiles(dir / "o.flv", {dir / "1.flv", dir / "2.flv"});
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, oldHandler);

        EXPECT_EQ(run.code, c.code) << c.what;
        EXPECT_EQ(run.err, c.message) << c.what;
        EXPECT_FALSE(fs::exists(dir / "o.flv.$$$")) << c.what;
        if (c.code == 0) {
            EXPECT_EQ(readFile(dir / "o.flv"), complete) << c.what;
        }
        EXPECT_EQ(readFile(dir / "1.flv"), s1) << c.what;
        EXPECT_EQ(readFile(dir / "2.flv"), s2) << c.what;
    }
}

TEST(FlvBinder, NamesWithBlanksAndChineseCharacters) {
    TempDir dir;
    const fs::path folder = dir.path() / "分段 视频";
    fs::create_directory(folder);
    const Bytes s1 = concat({fileHeader(), avStream(400, 40, 15)});
    const Bytes s2 = concat({fileHeader(), avStream(400, 40, 16)});
    writeFile(folder / "01 标题 2-1.flv", s1);
    writeFile(folder / "01 标题 2-2.flv", s2);
    const std::string dest = (folder / "01 标题.flv").string();
    ASSERT_EQ(joinFiles(dest, {(folder / "01 标题 2-1.flv").string(),
                               (folder / "01 标题 2-2.flv").string()})
                  .code,
              0);
    expectJoined(dest, expectedJoin({s1, s2}));
}

TEST(FlvBinder, AllTagsAtZeroGiveNoComputedValues) {
    TempDir dir;
    const Bytes s =
        concat({fileHeader(), tag(9, 0, payload(0x27, 50, 1)), tag(8, 0, payload(0xAF, 9, 2))});
    writeFile(dir / "1.flv", s);
    writeFile(dir / "2.flv", s);
    ASSERT_EQ(joinFiles(dir / "o.flv", {dir / "1.flv", dir / "2.flv"}).code, 0);
    const auto v = expectJoined(dir / "o.flv", expectedJoin({s, s}));
    std::set<std::string> keys;
    for (const auto& [k, value] : v) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"audiodelay", "canSeekToEnd", "metadatacreator"}));
}

TEST(FlvBinder, NoSourcesIsAUsageError) {
    TempDir dir;
    const BindResult run = joinFiles(dir / "o.flv", {});
    EXPECT_EQ(run.code, -1);
    EXPECT_EQ(run.err, "Usage: flvbind dest_file src_file1 src_file2 ...");
    EXPECT_FALSE(fs::exists(dir / "o.flv"));
}

}  // namespace
