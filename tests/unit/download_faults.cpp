// Failed attempts, retries, take-overs, time-outs, stops and resumes.

#include <unistd.h>

#include "download_fixture.h"

namespace kdltest {
namespace {

using namespace kdl;

TEST_F(EngineTest, FaultsWithinTryCountStillGiveExactFile) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> arm;
        int threads;
    };
    loader->setTryCount(4);
    loader->setTimeOut(1000);
    const Case cases[] = {
        {"cut bodies", [](const std::string& p) { s_site->cutBodyAfter(p, 3000, 6); }, 5},
        {"5xx burst", [](const std::string& p) { s_site->failNext(p, 3, 503); }, 5},
        {"stall", [](const std::string& p) { s_site->stall(p, 20000, 1); }, 1},
        {"stalls", [](const std::string& p) { s_site->stall(p, 20000, 3); }, 3},
    };
    int64 size = 5 * 65536;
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
    const int64 size = 5 * 65536;
    loader->setTryCount(2);
    s_site->cutBodyAfter(path(size), 4096, 1000);
    TclDownLoadItem* item = addItem(size, 5);
    const TclResourceStateList failed = run(item);

    EXPECT_EQ(failed.LastStatus, psFailed);
    EXPECT_EQ(statusesOf(item->ID()), (std::vector<int>{psProcess, psFailed}));
    // Every connection gave up after two cut attempts, each keeping what it received.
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
    EXPECT_EQ(servedReaching(path(size), size - failed.BytesProceed), size - failed.BytesProceed);
    EXPECT_EQ(dataBytesOf(item->ID()), size - failed.BytesProceed);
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
    loader->setTimeOut(1000);
    // HEAD and GET alike are refused: the item fails in its first request, without a status
    // change. A stall only hits the transfer, which then fails with a status change.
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
        // Two attempts in all after the first request (or two first requests).
        EXPECT_EQ(s_site->requestCount(path(size)), c.code ? 2 : 3);
        const auto done = eventsOf(item->ID(), Event::Done);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].status, psFailed);
    }
}

TEST_F(EngineTest, ServerRefusingHeadIsAskedWithGet) {
    // The first request falls back to a GET's headers; the ranges follow as usual, and no
    // attempt is counted as failed (one attempt is all there is).
    loader->setTryCount(1);
    int64 size = 3 * 65536;
    for (const int status : {405, 501}) {
        SCOPED_TRACE(status);
        ++size;
        s_site->refuseHead(path(size), status);
        TclDownLoadItem* item = addItem(size, 3);
        const TclResourceStateList state = run(item);
        EXPECT_EQ(state.LastStatus, psSuccess);
        EXPECT_TRUE(sameBytes(readFile(item->LocalFile()), expected(size)));
        EXPECT_EQ(state.Items.size(), 3u);  // size and ranges came from the GET's headers
        EXPECT_TRUE(eventsOf(item->ID(), Event::Error).empty());
        EXPECT_EQ(s_site->requestCount(path(size)), 2 + 3);
    }
    // A GET that brings no headers either is a failed attempt like any other.
    ++size;
    loader->setTimeOut(1000);
    s_site->refuseHead(path(size));
    s_site->stall(path(size), 20000, 1);
    TclDownLoadItem* item = addItem(size, 1);
    EXPECT_EQ(run(item).LastStatus, psFailed);
    const auto errors = eventsOf(item->ID(), Event::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].text.find("Time-out"), std::string::npos) << errors[0].text;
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
    EXPECT_EQ(s_site->requestCount(path(size)), 4);  // first request, two ranges, the take-over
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
        const int64 want = change == Keep ? size - stopped.BytesProceed : size;
        EXPECT_EQ(servedReaching(path(size), want), want);
        EXPECT_EQ(done.BytesProceed, size);
    }
}

// Speed counts the bytes and seconds of the latest start only: a resumed item that already had
// most of its bytes shows the rate of the rest. Bounds, not a measurement: the rest is held back
// for a known time, so a speed over all bytes would exceed the first bound.
TEST_F(EngineTest, SpeedCountsFromTheLatestStart) {
    const int64 size = 4 << 20, first = 3 << 20;
    const int holdMs = 1500;
    loader->setTryCount(1);
    s_site->cutBodyAfter(path(size), first, 1);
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
        {"ranged connection", [](const std::string& p) { s_site->cutBodyAfter(p, 1000, 1); }, 2},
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
