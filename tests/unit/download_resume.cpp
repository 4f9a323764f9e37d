// Resume across runs: the control record beside a file lets a new downloader (of this process or
// of another one) continue where a stopped or killed one left off, and anything that does not fit
// the record (a damaged or foreign record, another address or file, a server whose file changed
// or that serves no ranges) starts the file over.

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>

#include "download_fixture.h"
#include "engine/ControlRecord.h"

extern char** environ;

namespace kdltest {
namespace {

using namespace kdl;

// The child of the kill test: this program started again with these variables set downloads
// into the file until it is killed, before main() and the tests ever run.
constexpr char kChildUrl[] = "KDL_RESUME_URL";
constexpr char kChildFile[] = "KDL_RESUME_FILE";
constexpr char kChildThreads[] = "KDL_RESUME_THREADS";

[[maybe_unused]] const bool g_isChild = [] {
    const char* url = std::getenv(kChildUrl);
    const char* file = std::getenv(kChildFile);
    const char* threads = std::getenv(kChildThreads);
    if (!url || !file || !threads) return false;
    {
        ThreadDispatcher dispatcher;
        TclMultiDownLoader loader(dispatcher);
        loader.setTimeOut(600000);
        TclDownLoadItem* item = loader.Add();
        item->setURL(url);
        item->setLocalFile(file);
        item->setThreadCount(std::atoi(threads));
        item->Start();
        loader.waitIdle(item);
    }
    _exit(3);  // the transfer ended on its own: the test waits for a kill, not for this
}();

class ChildDownload {
public:
    ChildDownload(const std::string& url, const std::string& file, int threads) {
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back(std::string(kChildUrl) + "=" + url);
        env.push_back(std::string(kChildFile) + "=" + file);
        env.push_back(std::string(kChildThreads) + "=" + std::to_string(threads));
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // Should the child ever reach main(), it runs no test.
        std::string filter = "--gtest_filter=-*";
        char* argv[] = {self.data(), filter.data(), nullptr};
        if (posix_spawn(&m_pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) m_pid = -1;
    }
    ~ChildDownload() { kill(); }
    bool started() const { return m_pid > 0; }
    // SIGKILL; true when that is what ended it.
    bool kill() {
        if (m_pid <= 0) return false;
        ::kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

private:
    pid_t m_pid = -1;
};

int64 claimed(const ControlRecord& record) {
    int64 sum = 0;
    for (const ControlRange& r : record.ranges) sum += r.done;
    return sum;
}

// Polls the record beside a file until it claims `bytes` (or a generous deadline passes).
std::optional<ControlRecord> recordClaiming(const std::string& file, int64 bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::optional<ControlRecord> record;
    while (std::chrono::steady_clock::now() < deadline) {
        record = readControlRecord(file, nullptr);
        if (record && claimed(*record) == bytes) return record;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return record;
}

std::string xored(std::string bytes, int version) {
    for (char& c : bytes) c = char(c ^ char(version));
    return bytes;
}

bool leftNothingBeside(const std::string& file) {
    return !std::filesystem::exists(file + kControlSuffix) &&
           !std::filesystem::exists(file + kControlWorkSuffix);
}

// Four ranges of 1 MiB, each let have a block and some before its answer stands still: the block
// is written at once, the rest after the gathering hold. Stopped or killed there, a new
// downloader fetches exactly the rest, into the same ranges, and nothing else.
TEST_F(EngineTest, AStoppedOrKilledDownloadIsContinuedByANewDownloader) {
    const int64 size = 4 << 20, held = kWriteBlock + 37856;
    enum How { Stopped, Killed };
    for (const How how : {Stopped, Killed}) {
        SCOPED_TRACE(how == Stopped ? "stopped" : "killed");
        s_site->clearFaults();
        s_site->resetCounters();
        log.clear();
        newLoader();
        s_site->setVersion(path(size), 0,
                           site::StandInSite::kETag | site::StandInSite::kLastModified);
        s_site->holdAfter(path(size), held);
        const std::string file = (dir / (std::to_string(how) + ".bin.zoq")).string();
        std::optional<ControlRecord> record;
        if (how == Stopped) {
            TclDownLoadItem* item = addItem(size, 4, std::to_string(how) + ".bin.zoq");
            item->Start();
            ASSERT_TRUE(eventually([&] { return item->ResourceState().BytesProceed == 4 * held; }));
            item->Stop();
            loader->waitIdle(item);
            ASSERT_EQ(item->ResourceState().LastStatus, psTerminated);
            // Written at the stop itself, with every byte the file holds.
            record = readControlRecord(file, nullptr);
        } else {
            ChildDownload child(url(size), file, 4);
            ASSERT_TRUE(child.started());
            record = recordClaiming(file, 4 * held);
            EXPECT_TRUE(child.kill());
        }
        ASSERT_TRUE(record);
        EXPECT_EQ(record->path, path(size));
        EXPECT_EQ(record->file, fileNameOf(file));
        EXPECT_EQ(record->size, size);
        EXPECT_EQ(record->etag, "\"v0\"");
        EXPECT_FALSE(record->lastModified.empty());
        ASSERT_EQ(record->ranges.size(), 4u);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(record->ranges[size_t(k)], (ControlRange{k << 20, 1 << 20, held}));
        EXPECT_EQ(int64(std::filesystem::file_size(file)), size);

        s_site->release(path(size));
        s_site->resetCounters();
        newLoader();
        log.clear();
        // Another connection count: the record's ranges are kept as they are, and two
        // connections take them in turn.
        // The killed child's requests leave the site first, or they would be held again.
        ASSERT_TRUE(eventually([&] { return s_site->held(path(size)) == 0; }));
        s_site->holdAfter(path(size), 0);
        TclDownLoadItem* again = addItem(size, 2, std::to_string(how) + ".bin.zoq");
        again->Start();
        ASSERT_TRUE(eventually([&] { return s_site->held(path(size)) == 2; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(s_site->held(path(size)), 2);
        s_site->release(path(size));
        loader->waitIdle(again);
        const TclResourceStateList done = again->ResourceState();
        EXPECT_EQ(done.LastStatus, psSuccess);
        EXPECT_EQ(done.Items.size(), 4u);
        EXPECT_EQ(done.BytesProceed, size);
        EXPECT_TRUE(sameBytes(readFile(file), expected(size)));
        EXPECT_EQ(again->ResumeNote(),
                  "continuing from the control record: " + std::to_string(4 * held) + " of " +
                      std::to_string(size) + " bytes");
        EXPECT_EQ(dataBytesOf(again->ID()), size - 4 * held);
        EXPECT_EQ(servedReaching(path(size), size - 4 * held), size - 4 * held);
        EXPECT_EQ(s_site->requestCount(path(size)), 4);
        EXPECT_TRUE(leftNothingBeside(file));
    }
}

// A range split before a stop: the record lists the ranges in their order in the file, not in
// the order they were made, and a new downloader continues each one where it stood.
TEST_F(EngineTest, ASplitRangeIsRecordedInFileOrderAndContinued) {
    const int64 size = 16 * kSmallestRange, slowFrom = size / 4, slowGot = 64 << 10;
    s_site->setVersion(path(size), 0, site::StandInSite::kETag);
    s_site->holdAfter(path(size), slowGot, slowFrom);
    TclDownLoadItem* item = addItem(size, 4, "split.bin.zoq");
    const std::string file = item->LocalFile();
    item->Start();
    ASSERT_TRUE(eventually([&] {
        const TclResourceStateList state = item->ResourceState();
        return state.Items.size() == 5 &&
               state.Items[4].BytesProceed == state.Items[4].BytesToProceed;
    }));
    item->Stop();
    loader->waitIdle(item);
    const std::optional<ControlRecord> record = readControlRecord(file, nullptr);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->ranges.size(), 5u);
    int64 claimed = 0;
    for (size_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        const ControlRange& r = record->ranges[k];
        EXPECT_EQ(r.pos, k == 0 ? 0 : record->ranges[k - 1].pos + record->ranges[k - 1].length);
        EXPECT_EQ(r.done, r.pos == slowFrom ? slowGot : r.length);
        claimed += r.done;
    }

    s_site->release(path(size));
    ASSERT_TRUE(eventually([&] { return s_site->held(path(size)) == 0; }));
    s_site->resetCounters();
    newLoader();
    log.clear();
    TclDownLoadItem* again = addItem(size, 4, "split.bin.zoq");
    const TclResourceStateList done = run(again);
    EXPECT_EQ(done.LastStatus, psSuccess);
    EXPECT_EQ(done.Items.size(), 5u);
    EXPECT_TRUE(sameBytes(readFile(file), expected(size)));
    EXPECT_EQ(dataBytesOf(again->ID()), size - claimed);
    EXPECT_EQ(servedReaching(path(size), size - claimed), size - claimed);
    EXPECT_TRUE(leftNothingBeside(file));
}

std::uint64_t fnv1a(const std::string& bytes) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    return hash;
}

// A record text with a check sum that fits it, whatever it says.
std::string withCheck(const std::string& text) {
    char check[32];
    std::snprintf(check, sizeof check, "check %016llx\n",
                  static_cast<unsigned long long>(fnv1a(text)));
    return text + check;
}

// Records that cannot be used, beside a file of the full size whose bytes are all wrong: had any
// claim been trusted, the file would not come out right. Each starts over, says why, and the
// record is replaced and then removed with the success.
TEST_F(EngineTest, RecordsThatCannotBeUsedStartTheFileOver) {
    const int64 size = 3 << 20;
    ControlRecord good;
    good.path = path(size);
    good.size = size;
    good.ranges = {{0, 1 << 20, 1 << 20}, {1 << 20, 2 << 20, 5000}};
    const std::string sizeText = std::to_string(size);
    struct Case {
        const char* name;
        std::function<std::string(ControlRecord)> text;  // the record's bytes, from a good one
        std::string why;                                 // how the note begins
        bool shortFile = false;
    };
    const std::vector<Case> cases = {
        {"foreign text", [](auto) { return std::string("# my notes\nsize 3\n"); },
         "not a control record"},
        {"empty", [](auto) { return std::string(); }, "not a control record"},
        {"binary",
         [](auto) { return std::string{'\x7f', 'E', 'L', 'F', '\x02', '\n', '\0', '\n'}; },
         "not a control record"},
        {"later version",
         [](auto r) {
             std::string t = formatControlRecord(r);
             return t.replace(t.find(" 1\n"), 3, " 2\n");
         },
         "a control record of version 2, this program reads version 1"},
        {"a claim changed",
         [](auto r) {
             std::string t = formatControlRecord(r);
             return t.replace(t.find(" 5000\n"), 6, " 9000\n");
         },
         "damaged control record: line 7: the check sum does not match"},
        {"cut short",
         [](auto r) {
             const std::string t = formatControlRecord(r);
             return t.substr(0, t.size() - 10);
         },
         "damaged control record: line 7: no check sum"},
        {"a claim beyond its range",
         [&](auto r) {
             return withCheck("kestrova-control 1\npath " + r.path + "\nfile " + r.file +
                              "\nsize " + sizeText + "\nrange 0 1048576 1048577\nrange 1048576 " +
                              std::to_string(size - (1 << 20)) + " 0\n");
         },
         "damaged control record: range 1 claims more bytes than it holds"},
        {"a gap between ranges",
         [&](auto r) {
             return withCheck("kestrova-control 1\npath " + r.path + "\nfile " + r.file +
                              "\nsize " + sizeText + "\nrange 0 1000 0\nrange 2000 " +
                              std::to_string(size - 2000) + " 0\n");
         },
         "damaged control record: range 2 does not start where the one before ends"},
        {"another address",
         [](auto r) {
             r.path = "/synthetic/other.bin";
             return formatControlRecord(r);
         },
         "the control record belongs to another address (/synthetic/other.bin)"},
        {"another file",
         [](auto r) {
             r.file = "other.zoq";
             return formatControlRecord(r);
         },
         "the control record belongs to another file (other.zoq)"},
        {"file of another size", [](auto r) { return formatControlRecord(r); },
         "the file no longer has the size its control record gives", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s_site->resetCounters();
        const std::string name = std::string(c.name) + ".zoq";
        const std::string file = (dir / name).string();
        ControlRecord record = good;
        record.file = name;
        {
            std::ofstream out(file, std::ios::binary);
            out << std::string(size_t(c.shortFile ? size - 1 : size), 'X');
            std::ofstream ctl(file + kControlSuffix, std::ios::binary);
            ctl << c.text(record);
        }
        TclDownLoadItem* item = addItem(size, 3, name);
        const TclResourceStateList done = run(item);
        EXPECT_EQ(done.LastStatus, psSuccess);
        EXPECT_TRUE(sameBytes(readFile(file), expected(size)));
        EXPECT_EQ(item->ResumeNote().rfind(c.why, 0), 0u) << item->ResumeNote();
        EXPECT_TRUE(item->ResumeNote().ends_with("; starting over")) << item->ResumeNote();
        EXPECT_EQ(servedReaching(path(size), size), size);
        EXPECT_TRUE(leftNothingBeside(file));
    }
    // The good record itself is taken: only the bytes it does not claim are fetched.
    s_site->resetCounters();
    ControlRecord record = good;
    record.file = "good.zoq";
    const std::string file = (dir / "good.zoq").string();
    {
        std::ofstream out(file, std::ios::binary);
        out << expected(size);
    }
    ASSERT_TRUE(writeControlRecord(file, record));
    TclDownLoadItem* item = addItem(size, 3, "good.zoq");
    EXPECT_EQ(run(item).LastStatus, psSuccess);
    EXPECT_TRUE(sameBytes(readFile(file), expected(size)));
    // The 5000 bytes of the second range are asked again, to be compared: no validators here.
    EXPECT_EQ(servedReaching(path(size), size - (1 << 20)), size - (1 << 20));
    EXPECT_EQ(item->ResumeInfo(), (TclResumeInfo{TclResumeKind::Resumed, (1 << 20) + 5000, size}));
}

// The server's file changed between the runs: another version (by ETag or by Last-Modified),
// another size (larger, or so much smaller that a kept range lies beyond its end), or no ranges
// any more. The file starts over and holds the new file's bytes alone.
TEST_F(EngineTest, AServerWhoseFileChangedStartsTheFileOver) {
    using Site = site::StandInSite;
    const int64 size = 2 << 20, held = kWriteBlock + 1000;
    struct Case {
        const char* name;
        int validators;    // given by both versions
        int version;       // of the second run
        int64 sizeChange;  // of the second run
        TclResumeKind why;
        const char* note;
        bool noRange = false;  // in the second run
    };
    const Case cases[] = {
        {"another ETag", Site::kETag, 2, 0, TclResumeKind::FileChanged,
         "the server's file changed"},
        {"another Last-Modified", Site::kLastModified, 2, 0, TclResumeKind::FileChanged,
         "the server's file changed"},
        {"larger", Site::kETag, 1, 70000, TclResumeKind::OtherSize,
         "the server's file has another size"},
        {"smaller than a kept range's start", Site::kETag, 1, 100000 - size,
         TclResumeKind::OtherSize, "the server's file has another size"},
        {"no ranges", 0, 1, 0, TclResumeKind::RangesRefused,
         "the server no longer serves parts of the file", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s_site->clearFaults();
        newLoader();
        s_site->setVersion(path(size), 1, c.validators);
        s_site->holdAfter(path(size), held);
        const std::string name = std::string(c.name) + ".zoq";
        const std::string file = (dir / name).string();
        TclDownLoadItem* first = addItem(size, 2, name);
        first->Start();
        ASSERT_TRUE(eventually([&] { return first->ResourceState().BytesProceed == 2 * held; }));
        first->Stop();
        loader->waitIdle(first);
        ASSERT_TRUE(readControlRecord(file, nullptr));

        s_site->release(path(size));
        s_site->clearFaults();
        s_site->setVersion(path(size), c.version, c.validators);
        if (c.noRange) s_site->setNoRange(path(size));
        if (c.sizeChange != 0) {
            // The site changes the size for the GETs after its first one.
            s_site->varyLength(path(size), c.sizeChange);
            httplib::Client client("127.0.0.1", s_site->port());
            client.Get(path(size), {{"Range", "bytes=0-0"}});
        }
        const int64 now = size + c.sizeChange;
        newLoader();
        TclDownLoadItem* item = addItem(size, 2, name);
        const TclResourceStateList done = run(item);
        EXPECT_EQ(done.LastStatus, psSuccess);
        EXPECT_EQ(done.ResourceSize, now);
        EXPECT_TRUE(sameBytes(readFile(file), xored(expected(now), c.version)));
        EXPECT_EQ(item->ResumeInfo(), (TclResumeInfo{c.why, 0, 0}));
        EXPECT_EQ(item->ResumeNote(), std::string(c.note) + "; starting over");
        EXPECT_TRUE(leftNothingBeside(file));
    }
}

// The server's file changed between the runs at the same size. Without validators only its
// bytes tell: each range asks again for the bytes before its resume point and compares them with
// the file, and a difference starts the whole file over. With validators, If-Range asks for the
// part only of the same version: a server that honours it answers the new file whole, one that
// ignores it answers a part with other validators. Never a file of two versions; the handler
// hears what happened before the data of the start.
TEST_F(EngineTest, AFileChangedAtTheSameSizeIsNeverContinued) {
    using Site = site::StandInSite;
    const int64 size = 3 << 20, held = kWriteBlock + 5000;
    struct Case {
        const char* name;
        int validators;
        int version;  // of the second run; 1 = unchanged
        bool ifRangeIgnored;
        TclResumeKind why;
    };
    const Case cases[] = {
        {"no validators, changed", 0, 2, false, TclResumeKind::FileChanged},
        {"no validators, unchanged", 0, 1, false, TclResumeKind::Resumed},
        {"ETag, If-Range honoured", Site::kETag, 2, false, TclResumeKind::FileChanged},
        {"ETag, If-Range ignored", Site::kETag, 2, true, TclResumeKind::FileChanged},
        {"Last-Modified, If-Range honoured", Site::kLastModified, 2, false,
         TclResumeKind::FileChanged},
        {"ETag, unchanged", Site::kETag, 1, false, TclResumeKind::Resumed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s_site->clearFaults();
        newLoader();
        log.clear();
        s_site->setVersion(path(size), 1, c.validators);
        s_site->holdAfter(path(size), held);
        const std::string name = std::string(c.name) + ".zoq";
        TclDownLoadItem* first = addItem(size, 3, name);
        first->Start();
        ASSERT_TRUE(eventually([&] { return first->ResourceState().BytesProceed == 3 * held; }));
        first->Stop();
        loader->waitIdle(first);
        EXPECT_EQ(eventsOf(first->ID(), Event::Resume).size(), 0u);

        s_site->release(path(size));
        ASSERT_TRUE(eventually([&] { return s_site->held(path(size)) == 0; }));
        s_site->clearFaults();
        s_site->resetCounters();
        s_site->setVersion(path(size), c.version, c.validators);
        s_site->ignoreIfRange(path(size), c.ifRangeIgnored);
        newLoader();
        log.clear();
        TclDownLoadItem* item = addItem(size, 3, name);
        const TclResourceStateList done = run(item);
        EXPECT_EQ(done.LastStatus, psSuccess);
        EXPECT_TRUE(sameBytes(readFile(item->LocalFile()), xored(expected(size), c.version)));
        const TclResumeInfo told = c.why == TclResumeKind::Resumed
                                       ? TclResumeInfo{c.why, 3 * held, size}
                                       : TclResumeInfo{c.why, 0, 0};
        EXPECT_EQ(item->ResumeInfo(), told);
        // Told once, before any data of the start.
        std::vector<Event::Kind> order;
        for (const Event& e : log)
            if (e.id == item->ID() && (e.kind == Event::Resume || e.kind == Event::Data) &&
                (order.empty() || order.back() != e.kind))
                order.push_back(e.kind);
        EXPECT_EQ(order, (std::vector<Event::Kind>{Event::Resume, Event::Data}));
        const auto resumes = eventsOf(item->ID(), Event::Resume);
        ASSERT_EQ(resumes.size(), 1u);
        EXPECT_EQ(resumes[0].status, int(c.why));
        EXPECT_EQ(resumes[0].size, told.Done);
        if (c.why == TclResumeKind::Resumed) {
            EXPECT_EQ(dataBytesOf(item->ID()), size - 3 * held);
            // Without validators each range's overlap (the last 64 KiB it kept) comes again.
            const int64 overlap = c.validators ? 0 : 3 * (64 << 10);
            EXPECT_EQ(servedReaching(path(size), size - 3 * held + overlap),
                      size - 3 * held + overlap);
        }
        EXPECT_TRUE(leftNothingBeside(item->LocalFile()));
    }
}

// The first bytes of a start or of a continued start are in the control record as soon as they
// are in the file, not a second later: a kill right then keeps them. The kill is taken as the
// files stood when the handler saw the bytes, and a new downloader moves only the rest.
TEST_F(EngineTest, TheFirstBytesOfAStartAreRecordedAtOnce) {
    const int64 size = 3 << 20, held = 100000;
    s_site->setVersion(path(size), 0, site::StandInSite::kETag);
    const std::string file = (dir / "early.zoq").string();
    int64 have = 0;
    for (const bool continued : {false, true}) {
        SCOPED_TRACE(continued ? "continued start" : "first start");
        newLoader();
        log.clear();
        s_site->holdAfter(path(size), held);
        TclDownLoadItem* item = addItem(size, 1, "early.zoq");
        // Written on the owner thread, read here once `seen` says so.
        std::optional<std::string> recordAtData;
        std::atomic<bool> seen{false};
        const int64 want = have + held;
        onData = [&](TclDownLoadItem*, const TclResourceStateList& list) {
            if (list.BytesProceed != want || seen) return;
            recordAtData = std::string();
            if (std::filesystem::exists(file + kControlSuffix))
                recordAtData = readFile(file + kControlSuffix);
            seen = true;
        };
        item->Start();
        ASSERT_TRUE(eventually([&] { return seen.load(); }));
        onData = nullptr;
        const std::optional<ControlRecord> record = parseControlRecord(*recordAtData, nullptr);
        ASSERT_TRUE(record) << "no record when the bytes were seen";
        EXPECT_EQ(claimed(*record), want);
        // What a kill at that moment leaves: the file as it is (the answer is held), that record.
        item->Stop();
        loader->waitIdle(item);
        {
            std::ofstream out(file + kControlSuffix, std::ios::binary | std::ios::trunc);
            out << *recordAtData;
        }
        s_site->release(path(size));
        ASSERT_TRUE(eventually([&] { return s_site->held(path(size)) == 0; }));
        s_site->clearFaults();
        s_site->setVersion(path(size), 0, site::StandInSite::kETag);
        have = want;
    }
    s_site->resetCounters();
    newLoader();
    log.clear();
    TclDownLoadItem* item = addItem(size, 1, "early.zoq");
    EXPECT_EQ(run(item).LastStatus, psSuccess);
    EXPECT_TRUE(sameBytes(readFile(file), expected(size)));
    EXPECT_EQ(dataBytesOf(item->ID()), size - have);
    EXPECT_EQ(servedReaching(path(size), size - have), size - have);
}

// A file from a server without ranges cannot be continued: it keeps no record.
TEST_F(EngineTest, OnlyFilesThatCanBeContinuedKeepARecord) {
    const int64 size = 600000;
    s_site->setNoRange(path(size));
    s_site->holdAfter(path(size), kWriteBlock + 1);
    TclDownLoadItem* item = addItem(size, 3, "plain.zoq");
    item->Start();
    ASSERT_TRUE(eventually([&] { return item->ResourceState().BytesProceed == kWriteBlock + 1; }));
    item->Stop();
    loader->waitIdle(item);
    EXPECT_TRUE(leftNothingBeside(item->LocalFile()));
}

}  // namespace
}  // namespace kdltest
