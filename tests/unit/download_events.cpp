// Scheduling behind MaxStartedItems, the order of events, busy items, and freeing items while
// events are being delivered.

#include <set>

#include "download_fixture.h"

namespace kdltest {
namespace {

using namespace kdl;

TEST_F(EngineTest, QueueStartsInOrderAndRefillsBeforeReportingCompletion) {
    loader->setMaxStartedItems(3);
    std::vector<TclDownLoadItem*> items;
    for (int i = 0; i < 5; ++i) items.push_back(addItem(30000 + i, 2));
    // Items 1 and 2 hang until stopped, so places free one at a time: 0 ends, 3 takes its place,
    // 3 ends, 4 takes its place.
    s_site->stall(path(30001), 20000, 2);
    s_site->stall(path(30002), 20000, 2);
    std::vector<std::vector<bool>> busyAtCompletion, busyAtFinalStatus;
    std::vector<bool> loaderBusyAtCompletion;
    onStatus = [&](TclDownLoadItem*, TclProcessStatus status) {
        if (status == psProcess) return;
        std::vector<bool> busy;
        for (TclDownLoadItem* it : items) busy.push_back(it->IsBusy());
        busyAtFinalStatus.push_back(busy);
    };
    onDone = [&](TclDownLoadItem* item) {
        std::vector<bool> busy;
        for (TclDownLoadItem* it : items) busy.push_back(it->IsBusy());
        busyAtCompletion.push_back(busy);
        loaderBusyAtCompletion.push_back(loader->IsBusy());
        if (item == items[4]) {
            items[1]->Stop();
            items[2]->Stop();
        }
    };
    // On the owner thread no worker can report anything until this returns.
    onOwner([&] {
        for (TclDownLoadItem* item : items) item->Start();
        items[3]->Start();  // already waiting: stays in the queue once
        for (int i = 0; i < 5; ++i) EXPECT_EQ(items[i]->IsBusy(), i < 3) << i;
        EXPECT_TRUE(loader->IsBusy());
        EXPECT_THROW(items[0]->Start(), DownloaderError);
    });
    loader->waitIdle();
    EXPECT_FALSE(loader->IsBusy());

    std::vector<int> started, completed;
    for (const Event& e : log) {
        if (e.kind == Event::Status && e.status == psProcess) started.push_back(e.id);
        if (e.kind == Event::Done) completed.push_back(e.id);
    }
    ASSERT_EQ(started.size(), 5u);
    EXPECT_EQ(std::set<int>(started.begin(), started.begin() + 3), (std::set<int>{0, 1, 2}));
    EXPECT_EQ(started[3], 3);
    EXPECT_EQ(started[4], 4);
    ASSERT_EQ(completed.size(), 5u);
    EXPECT_EQ(std::vector<int>(completed.begin(), completed.begin() + 3),
              (std::vector<int>{0, 3, 4}));
    // The next waiting item is already running when a completion is reported.
    EXPECT_EQ(busyAtCompletion[0], (std::vector<bool>{false, true, true, true, false}));
    EXPECT_EQ(busyAtCompletion[1], (std::vector<bool>{false, true, true, false, true}));
    EXPECT_EQ(loaderBusyAtCompletion, (std::vector<bool>{true, true, true, true, false}));
    // No place stands idle: the event that reports an item's final status has already handed
    // its place to the next waiting item (the ending item is still busy in that handler).
    ASSERT_GE(busyAtFinalStatus.size(), 2u);
    EXPECT_EQ(busyAtFinalStatus[0], (std::vector<bool>{true, true, true, true, false}));
    EXPECT_EQ(busyAtFinalStatus[1], (std::vector<bool>{false, true, true, true, true}));

    // Busy turns true first and false once, just before the last completion.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log.front().kind, Event::Busy);
    EXPECT_EQ(log.front().status, 1);
    EXPECT_EQ(log[log.size() - 2].kind, Event::Busy);
    EXPECT_EQ(log[log.size() - 2].status, 0);
    EXPECT_EQ(log.back().kind, Event::Done);
    int busyEvents = 0;
    for (const Event& e : log) busyEvents += e.kind == Event::Busy;
    EXPECT_EQ(busyEvents, 2);

    // Per item: running, its data, its final status, then its completion.
    for (int i : {0, 3, 4}) {
        SCOPED_TRACE(i);
        std::vector<Event::Kind> kinds;
        for (const Event& e : log)
            if (e.id == i && (kinds.empty() || kinds.back() != e.kind)) kinds.push_back(e.kind);
        EXPECT_EQ(kinds, (std::vector<Event::Kind>{Event::Status, Event::Data, Event::Status,
                                                   Event::Done}));
        EXPECT_EQ(statusesOf(i), (std::vector<int>{psProcess, psSuccess}));
        EXPECT_EQ(dataBytesOf(i), 30000 + i);
        EXPECT_TRUE(sameBytes(readFile(items[i]->LocalFile()), expected(30000 + i)));
    }
    for (int i : {1, 2}) EXPECT_EQ(statusesOf(i), (std::vector<int>{psProcess, psTerminated}));
}

// Changing MaxStartedItems starts nothing by itself; 0 means no limit, so the next place that
// frees starts every waiting item. IDs go on counting after an item is freed.
TEST_F(EngineTest, ChangingTheLimitStartsNothingAndZeroMeansNoLimit) {
    loader->setMaxStartedItems(1);
    std::vector<TclDownLoadItem*> items;
    for (int i = 0; i < 4; ++i) {
        s_site->stall(path(81000 + i), 20000, 1);
        items.push_back(addItem(81000 + i, 1));
    }
    std::vector<bool> busyAtCompletion;
    onDone = [&](TclDownLoadItem* item) {
        if (item == items[0])
            busyAtCompletion = {items[1]->IsBusy(), items[2]->IsBusy(), items[3]->IsBusy()};
    };
    onOwner([&] {
        for (int i = 0; i < 3; ++i) items[i]->Start();
        loader->setMaxStartedItems(0);
        EXPECT_TRUE(items[0]->IsBusy());
        EXPECT_FALSE(items[1]->IsBusy());
        EXPECT_FALSE(items[2]->IsBusy());
        items[3]->Start();  // no limit now: starts at once, past the waiting ones
        EXPECT_TRUE(items[3]->IsBusy());
        // The first one's place frees: both waiting items start before that is reported.
        items[0]->Stop();
    });
    loader->waitIdle(items[0]);
    EXPECT_EQ(busyAtCompletion, (std::vector<bool>{true, true, true}));
    loader->Stop();
    loader->waitIdle();
    for (TclDownLoadItem* item : items)
        EXPECT_EQ(statusesOf(item->ID()), (std::vector<int>{psProcess, psTerminated}));

    loader->Delete(3);
    loader->Delete(0);
    EXPECT_EQ(items[1]->Index(), 0);
    EXPECT_EQ(loader->Add()->ID(), 4);
}

TEST_F(EngineTest, StartingABusyItemFailsAndStartAllCoversTheList) {
    TclDownLoadItem* item = addItem(20000, 1);
    onOwner([&] {
        item->Start();
        try {
            item->Start();
            ADD_FAILURE() << "no error for a busy item";
        } catch (const DownloaderError& e) {
            EXPECT_STREQ(e.what(), "Operation is in progress");
        }
    });
    loader->waitIdle();
    EXPECT_EQ(eventsOf(item->ID(), Event::Done).size(), 1u);

    // An idle item starts again; the downloader's Start takes every item of the list.
    addItem(20001, 1);
    log.clear();
    loader->Start();
    loader->waitIdle();
    for (int i = 0; i < loader->Count(); ++i) {
        ASSERT_EQ(eventsOf(loader->Item(i)->ID(), Event::Done).size(), 1u);
        EXPECT_EQ(loader->Item(i)->ResourceState().LastStatus, psSuccess);
    }
}

TEST_F(EngineTest, FreeingItemsFromHandlersAndFromOutside) {
    std::set<TclDownLoadItem*> live;
    auto remember = [&](TclDownLoadItem* item) { return *live.insert(item).first; };
    bool staleItemSeen = false;
    auto check = [&](TclDownLoadItem* item) { staleItemSeen |= !live.count(item); };
    onStatus = [&](TclDownLoadItem* item, TclProcessStatus) { check(item); };
    onData = [&](TclDownLoadItem* item, const TclResourceStateList&) { check(item); };

    // 1. A busy item frees itself from its own data event; a second one is freed from that
    //    handler too and waited for meanwhile.
    s_site->stall(path(2 << 20), 20000, 1);
    s_site->stall(path(3 << 20), 20000, 1);
    TclDownLoadItem* self = remember(addItem(2 << 20, 2));
    TclDownLoadItem* other = remember(addItem(3 << 20, 2));
    TclDownLoadItem* after = remember(addItem(40000, 1));
    const int otherId = other->ID();
    bool freed = false;
    onData = [&](TclDownLoadItem* item, const TclResourceStateList&) {
        check(item);
        // The wait below delivers further events, this item's own included: act once.
        if (item != self || freed) return;
        freed = true;
        loader->Delete(other);  // stalled: stopped and waited for, its events delivered
        live.erase(other);
        loader->Delete(self);
        live.erase(self);
    };
    onOwner([&] {
        other->Start();
        self->Start();
    });
    loader->waitIdle();
    onData = [&](TclDownLoadItem* item, const TclResourceStateList&) { check(item); };
    EXPECT_FALSE(staleItemSeen);
    ASSERT_EQ(loader->Count(), 1);
    EXPECT_EQ(loader->Item(0), after);
    EXPECT_EQ(after->Index(), 0);
    const auto otherDone = eventsOf(otherId, Event::Done);
    ASSERT_EQ(otherDone.size(), 1u);
    EXPECT_EQ(otherDone[0].status, psTerminated);

    // 2. Freeing a busy item from outside the owner thread waits for it.
    s_site->stall(path(40000), 20000, 1);
    after->Start();
    loader->Delete(0);
    live.erase(after);
    EXPECT_EQ(loader->Count(), 0);
    EXPECT_FALSE(loader->IsBusy());

    // 3. The completion handler frees its own item and empties the list while others run.
    s_site->clearFaults();
    loader->setMaxStartedItems(2);
    for (int i = 0; i < 4; ++i) remember(addItem(50000 + 1000 * i, 2));
    int completions = 0;
    onDone = [&](TclDownLoadItem* item) {
        check(item);
        if (completions++ > 0) return;  // completions of the others arrive while emptying
        loader->Delete(item);
        live.erase(item);
        loader->Clear();
        live.clear();
    };
    loader->Start();
    loader->waitIdle();
    EXPECT_FALSE(staleItemSeen);
    EXPECT_EQ(loader->Count(), 0);
    EXPECT_GE(completions, 1);
    EXPECT_EQ(loader->Add()->ID(), 0);  // emptied with ID reset
    EXPECT_EQ(loader->Add()->ID(), 1);
}

// Emptying the list while one item runs and others wait behind it: the running one is stopped
// and waited for, and the waiting ones leave with the list instead of taking its place.
TEST_F(EngineTest, EmptyingTheListStartsNoWaitingItem) {
    loader->setMaxStartedItems(1);
    s_site->stall(path(60000), 20000, 1);
    TclDownLoadItem* running = addItem(60000, 1);
    TclDownLoadItem* waiting1 = addItem(60001, 1);
    TclDownLoadItem* waiting2 = addItem(60002, 1);
    const int runningId = running->ID(), waitingIds[] = {waiting1->ID(), waiting2->ID()};
    const std::string waitingFiles[] = {waiting1->LocalFile(), waiting2->LocalFile()};
    onOwner([&] {
        running->Start();
        waiting1->Start();
        waiting2->Start();
    });
    ASSERT_TRUE(eventually([&] { return s_site->requestCount(path(60000)) == 1; }));

    loader->Clear();
    EXPECT_EQ(loader->Count(), 0);
    EXPECT_FALSE(loader->IsBusy());
    EXPECT_EQ(statusesOf(runningId), (std::vector<int>{psProcess, psTerminated}));
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(eventsOf(waitingIds[k], Event::Status).empty());
        EXPECT_TRUE(eventsOf(waitingIds[k], Event::Done).empty());
        EXPECT_EQ(s_site->requestCount(path(60001 + k)), 0);
        EXPECT_FALSE(std::filesystem::exists(waitingFiles[k]));
    }
    // Busy turned true once and false once.
    int busyEvents = 0;
    for (const Event& e : log) busyEvents += e.kind == Event::Busy;
    EXPECT_EQ(busyEvents, 2);
}

}  // namespace
}  // namespace kdltest
