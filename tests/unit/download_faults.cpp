// Failed attempts, retries, take-overs, time-outs, stops and resumes.

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "download_fixture.h"
#include "engine/DataStream.h"

namespace kdltest {
namespace {

using namespace kdl;

constexpr int64 kSize = 4 * kSmallestRange + 3;

TEST_F(EngineTest, FaultsWithinTryCountStillGiveExactFile) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> arm;
        int threads;
    };
    loader->setTryCount(4);
    // Short, so a stalled attempt ends soon; a healthy loopback answer is never this late.
    loader->setTimeOut(300);
    const Case cases[] = {
        {"cut bodies", [](const std::string& p) { s_site->cutBodyAfter(p, 3000, 6); }, 5},
        {"5xx burst", [](const std::string& p) { s_site->failNext(p, 3, 503); }, 5},
        {"stall", [](const std::string& p) { s_site->stall(p, 20000, 1); }, 1},
        {"stalls", [](const std::string& p) { s_site->stall(p, 20000, 3); }, 3},
    };
    int64 size = 5 * kSmallestRange;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++size;  // a fresh resource, so the knobs of one case do not touch another
        c.arm(path(size));
        TclDownLoadItem* item = addItem(size, c.threads);
        const TclResourceStateList state = run(item);
        EXPECT_EQ(state.LastStatus, psSuccess);
        EXPECT_TRUE(sameBytes(readFile(item->LocalFile()), expected(size)));
        EXPECT_TRUE(eventsOf(item->ID(), Event::Error).empty());
        EXPECT_EQ(statusesOf(item->ID()), (std::vector<int>{psProcess, psSuccess}));
        EXPECT_EQ(dataBytesOf(item->ID()), size);
    }
}

TEST_F(EngineTest, BeyondTryCountFailsAndRestartResumesWithoutRefetching) {
    const int64 size = 5 * kSmallestRange;
    loader->setTryCount(2);
    s_site->cutBodyAfter(path(size), 4096, 1000);
    TclDownLoadItem* item = addItem(size, 5);
    const TclResourceStateList failed = run(item);

    EXPECT_EQ(failed.LastStatus, psFailed);
    EXPECT_EQ(statusesOf(item->ID()), (std::vector<int>{psProcess, psFailed}));
    // Every connection gave up after two cut attempts, each keeping what it received: the
    // bytes gathered before a cut are written and counted, no more and no less.
    const auto errors = eventsOf(item->ID(), Event::Error);
    EXPECT_EQ(errors.size(), 5u);
    for (const Event& e : errors) EXPECT_EQ(e.code, 0) << e.text;
    ASSERT_EQ(failed.Items.size(), 5u);
    for (const auto& range : failed.Items) {
        EXPECT_EQ(range.BytesProceed, 2 * 4096);
        EXPECT_EQ(range.Status, psFailed);
    }
    EXPECT_EQ(failed.BytesProceed, 5 * 2 * 4096);
    EXPECT_EQ(dataBytesOf(item->ID()), failed.BytesProceed);
    EXPECT_EQ(std::filesystem::file_size(item->LocalFile()), uintmax_t(size));

    s_site->clearFaults();
    s_site->resetCounters();
    log.clear();
    const TclResourceStateList done = run(item);
    EXPECT_EQ(done.LastStatus, psSuccess);
    EXPECT_TRUE(sameBytes(readFile(item->LocalFile()), expected(size)));
    // Without validators each range asks again for the bytes before its resume point (all of
    // its few kept ones here) to compare them with the file; only the rest is new data.
    EXPECT_EQ(servedReaching(path(size), size), size);
    EXPECT_EQ(dataBytesOf(item->ID()), size - failed.BytesProceed);
    EXPECT_EQ(item->ResumeInfo(),
              (TclResumeInfo{TclResumeKind::Resumed, failed.BytesProceed, size}));
    ASSERT_EQ(done.Items.size(), failed.Items.size());
    for (size_t k = 0; k < done.Items.size(); ++k) {
        EXPECT_EQ(done.Items[k].ResourcePos, failed.Items[k].ResourcePos);
    }
}

TEST_F(EngineTest, GivingUpReportsTheReason) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> arm;
        int code;
        std::vector<int> statuses;
        const char* text;
    };
    loader->setTryCount(2);
    loader->setTimeOut(300);
    // A refused first request fails the item without a status change. A stall after the headers
    // hits the transfer, which then fails with a status change.
    const Case cases[] = {
        {"503",
         [](const std::string& p) { s_site->failNext(p, 100, 503); },
         503,
         {psProcess},
         "503"},
        {"404",
         [](const std::string& p) { s_site->failNext(p, 100, 404); },
         404,
         {psProcess},
         "404"},
        {"stall",
         [](const std::string& p) { s_site->stall(p, 20000, 100); },
         0,
         {psProcess, psFailed},
         "Time-out"},
    };
    int64 size = 70000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++size;
        c.arm(path(size));
        TclDownLoadItem* item = addItem(size, 1);
        EXPECT_EQ(run(item).LastStatus, psFailed);
        EXPECT_EQ(statusesOf(item->ID()), c.statuses);
        const auto errors = eventsOf(item->ID(), Event::Error);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].code, c.code);
        EXPECT_NE(errors[0].text.find(c.text), std::string::npos) << errors[0].text;
        // Two attempts in all: the first request is the transfer's own.
        EXPECT_EQ(s_site->requestCount(path(size)), 2);
        const auto done = eventsOf(item->ID(), Event::Done);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].status, psFailed);
    }
}

// Servers unlike our own: each case runs a file item over several connections and an in-memory
// item. Only GETs are sent, each answer's own headers give its size, and psSuccess comes with
// exactly the bytes of the resource.
TEST_F(EngineTest, ServersThatAreNotOurOwn) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> arm;
        TclProcessStatus fileStatus;
        int fileRequests;  // -1: not checked (retries and take-overs)
        TclProcessStatus streamStatus;
        int streamRequests;
        const char* streamError;  // part of the error text of a failed in-memory item, if ours
    };
    const int threads = 4;
    // Each range asked once, and the first one twice: its first request asks one smallest range.
    const int requests = threads + 1;
    const Case cases[] = {
        {"HEAD refused 405", [](auto& p) { s_site->refuseHead(p, 405); }, psSuccess, requests,
         psSuccess, 1, nullptr},
        {"HEAD refused 403", [](auto& p) { s_site->refuseHead(p, 403); }, psSuccess, requests,
         psSuccess, 1, nullptr},
        {"HEAD refused 404", [](auto& p) { s_site->refuseHead(p, 404); }, psSuccess, requests,
         psSuccess, 1, nullptr},
        {"HEAD says 0 bytes", [](auto& p) { s_site->lieInHead(p, 0); }, psSuccess, requests,
         psSuccess, 1, nullptr},
        {"HEAD says half", [](auto& p) { s_site->lieInHead(p, kSize / 2); }, psSuccess, requests,
         psSuccess, 1, nullptr},
        {"200 without ranges", [](auto& p) { s_site->setNoRange(p); }, psSuccess, 1, psSuccess, 1,
         nullptr},
        {"no length", [](auto& p) { s_site->setNoContentLength(p); }, psSuccess, 1, psSuccess, 1,
         nullptr},
        // The other ranges meet another size: the file cannot be completed.
        {"length changes after the first answer", [](auto& p) { s_site->varyLength(p, 5000); },
         psFailed, -1, psSuccess, 1, nullptr},
        // The cut first request is asked again from the cut to the end of its range.
        {"body shorter than stated, once", [](auto& p) { s_site->cutBodyAfter(p, 1000, 1); },
         psSuccess, requests, psSuccess, 2, nullptr},
        {"body shorter than stated, always", [](auto& p) { s_site->cutBodyAfter(p, 1000, 1000); },
         psFailed, -1, psFailed, 3, nullptr},
        {"stated length 10^15", [](auto& p) { s_site->stateLength(p, 1'000'000'000'000'000); },
         psFailed, -1, psFailed, 1, "too large"},
    };
    loader->setTryCount(3);
    int64 size = kSize;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        ++size;
        c.arm(path(size));
        TclDownLoadItem* file = addItem(size, threads);
        const TclResourceStateList state = run(file);
        EXPECT_EQ(state.LastStatus, c.fileStatus);
        if (c.fileStatus == psSuccess) {
            EXPECT_TRUE(sameBytes(readFile(file->LocalFile()), expected(size)));
            EXPECT_EQ(state.BytesProceed, size);
        }
        if (c.fileRequests >= 0) {
            EXPECT_EQ(s_site->requestCount(path(size)), c.fileRequests);
        }
        EXPECT_EQ(eventsOf(file->ID(), Event::Done).size(), 1u);

        ++size;
        c.arm(path(size));
        MemoryStream stream;
        TclDownLoadItem* memory = addItem(size, threads, "m");
        memory->setDataStream(&stream);
        EXPECT_EQ(run(memory).LastStatus, c.streamStatus);
        EXPECT_EQ(s_site->requestCount(path(size)), c.streamRequests);
        if (c.streamStatus == psSuccess) {
            EXPECT_TRUE(sameBytes(stream.data(), expected(size)));
        } else {
            const auto errors = eventsOf(memory->ID(), Event::Error);
            ASSERT_EQ(errors.size(), 1u);
            if (c.streamError) {
                EXPECT_NE(errors[0].text.find(c.streamError), std::string::npos) << errors[0].text;
            }
        }
        EXPECT_FALSE(std::filesystem::exists(memory->LocalFile()));
    }
}

// An in-memory answer takes the size its own answer gives: a resource that changed between two
// starts is taken whole each time, with one request each.
TEST_F(EngineTest, InMemoryItemTakesEachAnswersOwnSize) {
    const int64 size = 70000;
    s_site->varyLength(path(size), 3000);
    MemoryStream stream;
    TclDownLoadItem* item = addItem(size, 5, "m");
    item->setDataStream(&stream);
    for (const int64 want : {size, size + 3000}) {
        SCOPED_TRACE(want);
        const TclResourceStateList state = run(item);
        EXPECT_EQ(state.LastStatus, psSuccess);
        EXPECT_EQ(state.ResourceSize, want);
        EXPECT_TRUE(sameBytes(stream.data(), expected(want)));
    }
    EXPECT_EQ(s_site->requestCount(path(size)), 2);
}

// One request per comment answer: the site's limit counts requests.
TEST_F(EngineTest, CommentAnswerCostsOneRequest) {
    std::vector<std::unique_ptr<MemoryStream>> streams;
    for (int k = 0; k < 3; ++k) {
        TclDownLoadItem* item = loader->Add();
        item->setURL(s_site->apiHost() + site::StandInSite::kCommentPath +
                     "?oid=" + std::to_string(4000 + k));
        item->setLocalFile("comment");
        streams.push_back(std::make_unique<MemoryStream>());
        item->setDataStream(streams.back().get());
        EXPECT_EQ(run(item).LastStatus, psSuccess);
        EXPECT_FALSE(streams.back()->data().empty());
    }
    EXPECT_EQ(s_site->requestCount(site::StandInSite::kCommentPath), 3);
}

// The in-memory limit holds for what arrives, not only for what is stated.
TEST_F(EngineTest, InMemoryBodyBeyondTheLimitFails) {
    struct Case {
        int64 size;
        TclProcessStatus status;
    };
    for (const Case c :
         {Case{kdl::kMaxInMemoryBody, psSuccess}, Case{kdl::kMaxInMemoryBody + 1, psFailed}}) {
        SCOPED_TRACE(c.size);
        s_site->setNoContentLength(path(c.size));
        MemoryStream stream;
        TclDownLoadItem* item = addItem(c.size, 1, "m");
        item->setDataStream(&stream);
        EXPECT_EQ(run(item).LastStatus, c.status);
        if (c.status == psSuccess) {
            EXPECT_EQ(stream.size(), c.size);
        } else {
            const auto errors = eventsOf(item->ID(), Event::Error);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].text.find("too large"), std::string::npos) << errors[0].text;
            EXPECT_EQ(s_site->requestCount(path(c.size)), 1);
        }
    }
}

TEST_F(EngineTest, FailedRangeIsTakenOverByAFinishedConnection) {
    const int64 size = 10 << 20;
    loader->setTryCount(1);
    s_site->cutBodyAfter(path(size), 1000, 1);
    TclDownLoadItem* item = addItem(size, 2);
    const TclResourceStateList state = run(item);
    EXPECT_EQ(state.LastStatus, psSuccess);
    EXPECT_TRUE(sameBytes(readFile(item->LocalFile()), expected(size)));
    EXPECT_EQ(eventsOf(item->ID(), Event::Error).size(), 1u);
    EXPECT_EQ(s_site->requestCount(path(size)), 3);  // two ranges, the take-over
    EXPECT_EQ(statusesOf(item->ID()), (std::vector<int>{psProcess, psSuccess}));
}

TEST_F(EngineTest, StopThenRestartResumesOrStartsOver) {
    enum Change { Keep, Truncate, Remove };
    const int64 size = 4 << 20;
    for (const Change change : {Keep, Truncate, Remove}) {
        SCOPED_TRACE(change);
        s_site->clearFaults();
        s_site->resetCounters();
        log.clear();
        // One connection hangs, so the stop surely finds the transfer unfinished.
        s_site->stall(path(size), 20000, 1);
        TclDownLoadItem* item = addItem(size, 4, std::to_string(change) + ".zoq");
        onData = [](TclDownLoadItem* it, const TclResourceStateList&) { it->Stop(); };
        const TclResourceStateList stopped = run(item);
        onData = nullptr;
        EXPECT_EQ(stopped.LastStatus, psTerminated);
        EXPECT_EQ(statusesOf(item->ID()), (std::vector<int>{psProcess, psTerminated}));
        EXPECT_EQ(eventsOf(item->ID(), Event::Done).size(), 1u);
        EXPECT_TRUE(eventsOf(item->ID(), Event::Error).empty());
        EXPECT_LT(stopped.BytesProceed, size);
        EXPECT_GT(stopped.BytesProceed, 0);

        if (change == Truncate) {
            ASSERT_EQ(truncate(item->LocalFile().c_str(), size - 1), 0);
        }
        if (change == Remove) std::filesystem::remove(item->LocalFile());
        // Kept ranges stay as they were; a fresh start divides by the count it finds.
        item->setThreadCount(2);
        s_site->clearFaults();
        s_site->resetCounters();
        const TclResourceStateList done = run(item);
        EXPECT_EQ(done.LastStatus, psSuccess);
        EXPECT_EQ(done.Items.size(), change == Keep ? 4u : 2u);
        EXPECT_TRUE(sameBytes(readFile(item->LocalFile()), expected(size)));
        // A kept plan fetches exactly the rest, and before each unfinished range's rest the
        // overlap it compares (the site gives no validators); starting over fetches the file
        // once, as the first request asks no more than its range.
        int64 overlap = 0;
        for (const TclResourceStateItem& r : stopped.Items)
            if (r.BytesProceed > 0 && r.BytesProceed < r.BytesToProceed)
                overlap += std::min<int64>(r.BytesProceed, 64 << 10);
        const int64 want = change == Keep ? size - stopped.BytesProceed + overlap : size;
        EXPECT_EQ(servedReaching(path(size), want), want);
        EXPECT_EQ(done.BytesProceed, size);
    }
}

// Speed counts the bytes and seconds of the latest start only: a resumed item that already had
// most of its bytes shows the rate of the rest. Bounds, not a measurement: the rest is held back
// for a known time, so a speed over all bytes would exceed the first bound (unless the rest took
// three times the hold to arrive).
TEST_F(EngineTest, SpeedCountsFromTheLatestStart) {
    const int64 size = 4 << 20, first = 3 << 20;
    const int holdMs = 500;
    loader->setTryCount(1);
    // The first request asks for one smallest range and is not cut; the rest is, after `first`.
    s_site->cutBodyAfter(path(size), first - kSmallestRange, 2);
    TclDownLoadItem* item = addItem(size, 1);
    const TclResourceStateList failed = run(item);
    ASSERT_EQ(failed.LastStatus, psFailed);
    ASSERT_EQ(failed.BytesProceed, first);

    s_site->stall(path(size), holdMs, 1);
    const auto began = std::chrono::steady_clock::now();
    const TclResourceStateList done = run(item);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_EQ(done.LastStatus, psSuccess);
    const double rest = double(size - first);
    EXPECT_LE(done.Speed, rest / (holdMs / 1000.0));
    EXPECT_GE(done.Speed, rest / seconds);
}

TEST_F(EngineTest, StopBeforeAndWhileQueued) {
    // Stopped in its running handler: the first request is cut short and reported so.
    TclDownLoadItem* item = addItem(100000, 2);
    onStatus = [](TclDownLoadItem* it, TclProcessStatus status) {
        if (status == psProcess) it->Stop();
    };
    EXPECT_EQ(run(item).LastStatus, psTerminated);
    EXPECT_EQ(statusesOf(item->ID()), (std::vector<int>{psProcess, psTerminated}));
    EXPECT_EQ(s_site->requestCount(path(100000)), 0);
    EXPECT_FALSE(std::filesystem::exists(item->LocalFile()));
    onStatus = nullptr;

    // A queued item that is stopped leaves the queue and raises nothing.
    loader->setMaxStartedItems(1);
    TclDownLoadItem* first = addItem(100001, 1);
    TclDownLoadItem* second = addItem(100002, 1);
    onOwner([&] {
        first->Start();
        second->Start();
        EXPECT_TRUE(first->IsBusy());
        EXPECT_FALSE(second->IsBusy());
        second->Stop();
    });
    loader->waitIdle();
    EXPECT_EQ(first->ResourceState().LastStatus, psSuccess);
    EXPECT_TRUE(eventsOf(second->ID(), Event::Status).empty());
    EXPECT_TRUE(eventsOf(second->ID(), Event::Done).empty());
    EXPECT_EQ(s_site->requestCount(path(100002)), 0);
}

// A stop cuts short the wait between two attempts, in the first request and in a ranged
// connection alike: the item ends at once as stopped, without the next attempt and without
// reporting the failed one.
TEST_F(EngineTest, StopCutsShortTheWaitBetweenAttempts) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> arm;
        int requestsBeforeStop;  // the failed attempt included
    };
    // Far longer than any deadline below: an item still busy at the deadline waited it out.
    loader->setReconnectAfter(10 * 60 * 1000);
    loader->setTryCount(5);
    const Case cases[] = {
        {"first request", [](const std::string& p) { s_site->failNext(p, 1, 503); }, 1},
        {"ranged connection", [](const std::string& p) { s_site->cutBodyAfter(p, 1000, 1); }, 1},
    };
    int64 size = 90000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++size;
        c.arm(path(size));
        TclDownLoadItem* item = addItem(size, 1);
        item->Start();
        ASSERT_TRUE(
            eventually([&] { return s_site->requestCount(path(size)) == c.requestsBeforeStop; }));
        item->Stop();
        ASSERT_TRUE(eventually([&] { return !item->IsBusy(); })) << "still waiting to retry";
        loader->waitIdle(item);
        EXPECT_EQ(item->ResourceState().LastStatus, psTerminated);
        EXPECT_EQ(statusesOf(item->ID()), (std::vector<int>{psProcess, psTerminated}));
        EXPECT_TRUE(eventsOf(item->ID(), Event::Error).empty());
        EXPECT_EQ(s_site->requestCount(path(size)), c.requestsBeforeStop);
    }
}

// Serves ranges of a synthetic resource; its first answer sends only its first `sent` bytes and
// then holds the connection open, sending nothing, until released.
class TrickleServer {
public:
    TrickleServer(int64 size, int64 sent) : m_size(size), m_sent(sent), m_body(expected(size)) {
        m_server.Get("/t.bin", [this](const httplib::Request& req, httplib::Response& res) {
            const_cast<httplib::Request&>(req).ranges.clear();
            long long first = 0, last = m_size - 1;
            sscanf(req.get_header_value("Range").c_str(), "bytes=%lld-%lld", &first, &last);
            last = std::min<long long>(last, m_size - 1);
            bool trickle;
            {
                std::lock_guard lock(m_mutex);
                m_ranges.push_back(req.get_header_value("Range"));
                trickle = m_ranges.size() == 1;
            }
            res.status = 206;
            res.set_header("Accept-Ranges", "bytes");
            res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                std::to_string(last) + "/" +
                                                std::to_string(m_size));
            const auto length = size_t(last - first + 1);
            res.set_content_provider(
                length, "application/octet-stream",
                [this, first, length, trickle](size_t offset, size_t, httplib::DataSink& sink) {
                    if (trickle && int64(offset) >= m_sent) {
                        std::unique_lock lock(m_mutex);
                        m_cv.wait(lock, [this] { return m_released; });
                        return false;
                    }
                    size_t n = std::min<size_t>(length - offset, 65536);
                    if (trickle) n = std::min(n, size_t(m_sent) - offset);
                    return sink.write(m_body.data() + first + offset, n);
                });
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~TrickleServer() {
        release();
        m_server.stop();
        m_thread.join();
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_cv.notify_all();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/t.bin"; }
    std::vector<std::string> ranges() const {
        std::lock_guard lock(m_mutex);
        return m_ranges;
    }

private:
    const int64 m_size, m_sent;
    const std::string m_body;
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_released = false;
    std::vector<std::string> m_ranges;
};

// Bytes gathered for a block are written and shown even when the block does not fill (a slow
// connection shows its progress), and a stop keeps exactly what is in the file: the resume asks
// for the bytes after it (and the overlap before them, to compare).
TEST_F(EngineTest, SlowConnectionShowsItsBytesAndAStopKeepsExactlyThem) {
    const int64 size = 3 * kSmallestRange;
    struct Case {
        const char* name;
        int64 sent;
    };
    for (const Case c :
         {Case{"less than a block", 100000}, Case{"a block and some", kWriteBlock + 5000}}) {
        SCOPED_TRACE(c.name);
        log.clear();
        TrickleServer server(size, c.sent);
        TclDownLoadItem* item = loader->Add();
        item->setURL(server.url());
        item->setLocalFile((dir / (std::to_string(c.sent) + ".zoq")).string());
        item->setThreadCount(1);
        std::atomic<int64> shown{0};
        onData = [&](TclDownLoadItem*, const TclResourceStateList& list) {
            shown = list.BytesProceed;
        };
        item->Start();
        ASSERT_TRUE(eventually([&] { return shown == c.sent; })) << shown;
        item->Stop();
        loader->waitIdle(item);
        onData = nullptr;
        const TclResourceStateList stopped = item->ResourceState();
        EXPECT_EQ(stopped.LastStatus, psTerminated);
        EXPECT_EQ(stopped.BytesProceed, c.sent);
        EXPECT_EQ(dataBytesOf(item->ID()), c.sent);
        const std::string got = readFile(item->LocalFile());
        ASSERT_EQ(int64(got.size()), size);
        EXPECT_TRUE(sameBytes(got.substr(0, size_t(c.sent)), expected(c.sent)));

        server.release();
        EXPECT_EQ(run(item).LastStatus, psSuccess);
        EXPECT_TRUE(sameBytes(readFile(item->LocalFile()), expected(size)));
        EXPECT_EQ(dataBytesOf(item->ID()), size);
        const auto ranges = server.ranges();
        ASSERT_EQ(ranges.size(), 2u);
        EXPECT_EQ(ranges[0], "bytes=0-" + std::to_string(kSmallestRange - 1));
        // From the overlap before the resume point: the server gives no validators.
        EXPECT_EQ(ranges[1], "bytes=" + std::to_string(c.sent - std::min<int64>(c.sent, 64 << 10)) +
                                 "-" + std::to_string(size - 1));
        newLoader();  // lets go of the connections to this server before it stops
    }
}

// A server that serves parts to the first request only and answers every later ranged request
// with the whole file: one whole answer carries the rest, the other connections end at once, and
// the server sends hardly more than the file (it sent about 3.5 times the file when each
// connection read the file from its start up to its own range).
TEST_F(EngineTest, WholeAnswersToLaterRangesAreTakenOnceForAll) {
    // Each dropped connection has read up to a receive buffer (1 MiB) before it sees its answer,
    // and the first request's 1 MiB comes again in the whole answer: a large file, so that these
    // fixed costs stay within the bound.
    const int64 size = 128 << 20;
    s_site->serveRangesOnce(path(size));
    TclDownLoadItem* item = addItem(size, 4);
    const TclResourceStateList done = run(item);
    EXPECT_EQ(done.LastStatus, psSuccess);
    EXPECT_EQ(done.BytesProceed, size);
    // Compared a piece at a time: two copies of the file would cost the sanitizer runs dearly.
    {
        std::ifstream in(item->LocalFile(), std::ios::binary);
        const int64 piece = 4 << 20;
        std::string got(size_t(piece), '\0');
        for (int64 at = 0; at < size; at += piece) {
            in.read(got.data(), piece);
            std::string want(size_t(piece), '\0');
            for (int64 i = 0; i < piece; ++i)
                want[size_t(i)] = char(site::StandInSite::syntheticByte(at + i));
            ASSERT_TRUE(sameBytes(got, want)) << "in the piece at " << at;
        }
        EXPECT_EQ(int64(std::filesystem::file_size(item->LocalFile())), size);
    }
    EXPECT_EQ(dataBytesOf(item->ID()), size);
    EXPECT_TRUE(eventsOf(item->ID(), Event::Error).empty());
    EXPECT_EQ(statusesOf(item->ID()), (std::vector<int>{psProcess, psSuccess}));
    const int64 served = servedReaching(path(size), size);
    // On an idle machine the server sends 1.01 to 1.03 times the file. Under load the server's
    // threads run ahead of the client's, and the kernel holds up to a few MiB of each connection
    // that is then dropped unread: that much is allowed for each of the three, so the bound stays
    // far below what one connection per range reading the file from its start costs (3.5 times).
    const double allowance = 3.0 * (4 << 20);
    EXPECT_LE(double(served), 1.05 * double(size) + allowance)
        << double(served) / double(size) << " times";
}

// A server that keeps sending a little, a header line or a body byte now and then, is never idle
// long enough for the time-out: the whole header has a time of its own, and a transfer has a
// lowest pace. Both fail the item as too slow instead of keeping it waiting for ever.
TEST_F(EngineTest, AServerThatTricklesFailsAsTooSlow) {
    struct Case {
        const char* name;
        bool body;
        const char* text;
    };
    loader->setTryCount(1);
    loader->setTimeOut(1000);
    loader->setHeaderTimeOut(1500);
    loader->setLowSpeedLimit(100);
    loader->setLowSpeedTime(1500);
    int64 size = 80000;
    for (const Case& c : {Case{"header lines", false, "Too slow: no complete answer header"},
                          Case{"body bytes", true, "Too slow: less than 100 bytes a second"}}) {
        SCOPED_TRACE(c.name);
        ++size;
        s_site->trickle(path(size), 200, c.body);
        TclDownLoadItem* item = addItem(size, 1);
        item->Start();
        // Far beyond the limits above: an item still busy then waits for ever.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (item->IsBusy() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(item->IsBusy());
        item->Stop();
        loader->waitIdle(item);
        EXPECT_EQ(item->ResourceState().LastStatus, psFailed);
        const auto errors = eventsOf(item->ID(), Event::Error);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].text.rfind(c.text, 0), 0u) << errors[0].text;
    }
}

TEST_F(EngineTest, FileThatCannotBeCreatedFailsWithAFileError) {
    TclDownLoadItem* item = addItem(20000, 1);
    item->setLocalFile((dir / "missing-folder" / "x.zoq").string());
    EXPECT_EQ(run(item).LastStatus, psFailed);
    const auto errors = eventsOf(item->ID(), Event::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, 0);
    EXPECT_EQ(statusesOf(item->ID()), (std::vector<int>{psProcess, psFailed}));
}

}  // namespace
}  // namespace kdltest
