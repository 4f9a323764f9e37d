// The Qt dispatcher: events on the thread that created it, and waiting there while they arrive.

#include <QCoreApplication>
#include <QThread>

#include "core/QtDispatcher.h"
#include "download_fixture.h"

namespace kdltest {
namespace {

using namespace kdl;

// Runs one loader on a Qt dispatcher through two transfers: one that completes, then one deleted
// while still busy. The handlers write to plain locals without a lock, which holds only while
// events arrive on the test's own thread.
TEST_F(EngineTest, QtDispatcherDeliversOnItsThreadAndWaitsWithoutBlockingEvents) {
    int argc = 1;
    char name[] = "test_download";
    char* argv[] = {name, nullptr};
    // Qt keeps references to argc and argv, so both must outlive app; app itself has to exist
    // before an event loop can run.
    QCoreApplication app(argc, argv);
    QtDispatcher qt;
    TclMultiDownLoader qtLoader(qt);
    qtLoader.setReconnectAfter(20);
    bool offThread = false;
    std::vector<int> statuses;
    std::vector<int> completed;
    int64 dataBytes = 0;
    qtLoader.OnStatusChanged = [&](auto*, TclDownLoadItem*, TclProcessStatus status) {
        // The |= makes this stick: one event on a wrong thread fails the check at the end,
        // whatever follows.
        offThread |= QThread::currentThread() != app.thread();
        statuses.push_back(status);
    };
    qtLoader.OnDataItemProceed = [&](auto*, TclDownLoadItem*, const auto&, const auto&, const char*,
                                     int64 size) {
        offThread |= QThread::currentThread() != app.thread();
        dataBytes += size;
    };
    qtLoader.OnProcessCompleted = [&](auto*, TclDownLoadItem* item) {
        offThread |= QThread::currentThread() != app.thread();
        completed.push_back(item->ResourceState().LastStatus);
    };

    const int64 size = 3 << 20;
    TclDownLoadItem* item = qtLoader.Add();
    item->setURL(url(size));
    item->setLocalFile((dir / "qt.zoq").string());
    item->Start();
    qtLoader.waitIdle(item);  // on the owner thread: a local loop delivers the events
    EXPECT_EQ(item->ResourceState().LastStatus, psSuccess);
    EXPECT_TRUE(sameBytes(readFile(item->LocalFile()), expected(size)));
    // Comparing the whole list also catches a repeated or reordered status.
    EXPECT_EQ(statuses, (std::vector<int>{psProcess, psSuccess}));
    EXPECT_EQ(completed, std::vector<int>{psSuccess});
    EXPECT_EQ(dataBytes, size);

    // Freeing a busy item here stops it and delivers its last events while waiting.
    s_site->stall(path(size + 1), 20000, 1);
    TclDownLoadItem* stalled = qtLoader.Add();
    // One byte more gives a path of its own, 3145729 instead of 3145728.
    stalled->setURL(url(size + 1));
    stalled->setLocalFile((dir / "stalled.zoq").string());
    stalled->setThreadCount(1);
    statuses.clear();
    completed.clear();
    qtLoader.OnStatusChanged = [&](auto*, TclDownLoadItem*, TclProcessStatus status) {
        statuses.push_back(status);
    };
    stalled->Start();
    // Without this wait, Delete could come before psProcess was reported, and the list expected
    // below would not be certain.
    qt.waitUntil([&] { return !statuses.empty(); });
    qtLoader.Delete(stalled);
    // The finished first item still counts.
    EXPECT_EQ(qtLoader.Count(), 1);
    EXPECT_EQ(statuses, (std::vector<int>{psProcess, psTerminated}));
    EXPECT_EQ(completed, std::vector<int>{psTerminated});
    EXPECT_FALSE(qtLoader.IsBusy());
    EXPECT_FALSE(offThread);
}

}  // namespace
}  // namespace kdltest
