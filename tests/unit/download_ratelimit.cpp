// The process's rate limit: the token bucket's arithmetic on a made-up clock, and limited
// transfers against the stand-in site.

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "download_fixture.h"
#include "engine/RateLimit.h"

namespace kdltest {
namespace {

using namespace kdl;
using namespace std::chrono_literals;
using Clock = RateLimit::Clock;

const Clock::time_point t0 = Clock::time_point{} + 1000s;

TEST(RateLimit, WithoutALimitEverythingPasses) {
    RateLimit limit;
    EXPECT_EQ(limit.rate(), 0);
    EXPECT_TRUE(limit.take(int64{1} << 40, t0));
    EXPECT_TRUE(limit.take(int64{1} << 40, t0));
    EXPECT_EQ(limit.wait(t0), Clock::duration::zero());
}

TEST(RateLimit, DebtIsWaitedForAndTheBucketHoldsATenthOfASecond) {
    RateLimit limit;
    limit.setRate(1000, t0);
    EXPECT_DOUBLE_EQ(limit.level(t0), 100);  // a new limit starts full
    // A read may take more than the bucket holds; the next waits until the debt is paid off.
    EXPECT_TRUE(limit.take(100, t0));
    EXPECT_TRUE(limit.take(50, t0));
    EXPECT_DOUBLE_EQ(limit.level(t0), -50);
    EXPECT_FALSE(limit.take(1, t0));
    EXPECT_DOUBLE_EQ(limit.level(t0), -50);  // a refused read takes nothing
    // A paused reader sleeps until the bucket is half full, so its wake-up lets several through.
    EXPECT_EQ(limit.wait(t0), 100ms);
    EXPECT_EQ(limit.wait(t0 + 20ms), 80ms);
    EXPECT_FALSE(limit.take(1, t0 + 49ms));
    EXPECT_TRUE(limit.take(10, t0 + 50ms));  // out of debt: a reader that did not sleep goes on
    EXPECT_EQ(limit.wait(t0 + 50ms), 60ms);
    EXPECT_EQ(limit.wait(t0 + 110ms), Clock::duration::zero());
    // A quiet minute fills the bucket to a tenth of a second's worth, no more.
    EXPECT_DOUBLE_EQ(limit.level(t0 + 60s), 100);
    // A clock that seems to go back fills nothing.
    EXPECT_DOUBLE_EQ(limit.level(t0 + 10ms), -10);
}

TEST(RateLimit, ANewRateCountsFromNowAndKeepsTheDebt) {
    RateLimit limit;
    limit.setRate(1000, t0);
    ASSERT_TRUE(limit.take(1100, t0));
    EXPECT_EQ(limit.wait(t0), 1050ms);         // 1000 of debt, then half the bucket
    limit.setRate(4000, t0 + 200ms);           // 200 ms at 1000 B/s paid 200 of the 1000
    EXPECT_EQ(limit.wait(t0 + 200ms), 250ms);  // 800 + 200 at 4000 B/s
    limit.setRate(0, t0 + 200ms);              // no limit: at once
    EXPECT_EQ(limit.wait(t0 + 200ms), Clock::duration::zero());
    EXPECT_TRUE(limit.take(1 << 30, t0 + 200ms));
    limit.setRate(500, t0 + 300ms);  // limited again: the old debt is gone, the bucket full
    EXPECT_DOUBLE_EQ(limit.level(t0 + 300ms), 50);
    // A smaller bucket cuts what a larger one held.
    limit.setRate(100, t0 + 300ms);
    EXPECT_DOUBLE_EQ(limit.level(t0 + 300ms), 10);
}

// Readers that each read a piece whenever the bucket lets them, on the made-up clock: over a long
// run what they read together is the rate's worth, give or take the bucket and one piece each.
TEST(RateLimit, ReadersTogetherKeepToTheRate) {
    struct Case {
        int64 rate;
        int readers;
        int64 piece;
    };
    for (const Case c : {Case{1 << 20, 5, 64 << 10}, Case{100 << 20, 10, 256 << 10},
                         Case{10 << 10, 3, 16 << 10}, Case{1000, 1, 1}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " B/s, " << c.readers << " readers");
        RateLimit limit;
        limit.setRate(c.rate, t0);
        std::vector<Clock::time_point> next(size_t(c.readers), t0);
        std::vector<int64> got(size_t(c.readers), 0);
        const Clock::time_point end = t0 + 30s;
        for (;;) {
            // The reader that wakes first goes next; of readers woken together (threads race
            // then), the one that has read least.
            size_t r = 0;
            for (size_t i = 1; i < next.size(); ++i) {
                if (std::pair(next[i], got[i]) < std::pair(next[r], got[r])) r = i;
            }
            const Clock::time_point now = next[r];
            if (now >= end) break;
            if (limit.take(c.piece, now)) got[r] += c.piece;
            const auto wait = limit.wait(now);
            next[r] = now + std::max<Clock::duration>(wait, 1us);
        }
        int64 total = 0;
        for (int64 g : got) total += g;
        const double allowed = double(c.rate) * 30 + double(c.rate) / 10;
        EXPECT_LE(double(total), allowed + double(c.readers * c.piece));
        EXPECT_GE(double(total), double(c.rate) * 30 * 0.99);
        // Nobody is left out.
        for (int64 g : got) EXPECT_GT(g, 0);
    }
}

class LimitedTransfer : public EngineTest {
protected:
    void TearDown() override {
        setRateLimit(0);
        EngineTest::TearDown();
    }
};

TEST_F(LimitedTransfer, ConnectionsOfSeveralItemsShareTheLimitAndFilesAreExact) {
    const int64 rate = 4 << 20;
    setRateLimit(rate);
    const int64 a = 2 << 20, b = (2 << 20) + 12345;
    TclDownLoadItem* first = addItem(a, 3);
    TclDownLoadItem* second = addItem(b, 3);
    const auto start = std::chrono::steady_clock::now();
    first->Start();
    second->Start();
    loader->waitIdle();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_EQ(first->ResourceState().LastStatus, psSuccess);
    EXPECT_EQ(second->ResourceState().LastStatus, psSuccess);
    EXPECT_EQ(first->ResourceState().Items.size(), 2u);
    EXPECT_TRUE(sameBytes(readFile(first->LocalFile()), expected(a)));
    EXPECT_TRUE(sameBytes(readFile(second->LocalFile()), expected(b)));
    EXPECT_EQ(dataBytesOf(first->ID()) + dataBytesOf(second->ID()), a + b);
    // A lower bound only, which a slow machine cannot break: the bytes cannot have come faster
    // than the full bucket, the rate and one piece per connection allow.
    const double atMost = double(rate) / 10 + 4.0 * 128 * 1024;
    EXPECT_GE(seconds, (double(a + b) - atMost) / double(rate));
}

TEST_F(LimitedTransfer, WaitingForTheLimitIsNoTimeOut) {
    // 8 KiB/s against a 400 ms time-out: the pieces of 16 KiB leave waits of a second and more.
    setRateLimit(8 << 10);
    loader->setTimeOut(400);
    loader->setTryCount(1);
    const int64 size = 20 << 10;
    TclDownLoadItem* item = addItem(size, 1);
    const TclResourceStateList state = run(item);
    EXPECT_EQ(state.LastStatus, psSuccess);
    EXPECT_TRUE(eventsOf(item->ID(), Event::Error).empty());
    EXPECT_TRUE(sameBytes(readFile(item->LocalFile()), expected(size)));
}

// The first bytes have arrived and the bucket is deep in debt (a piece of 16 KiB at 1 KiB/s):
// the connection sleeps, and whatever wakes it must do so at once.
class Throttled : public LimitedTransfer {
protected:
    TclDownLoadItem* startThrottled(int64 size) {
        setRateLimit(1 << 10);
        TclDownLoadItem* item = addItem(size, 1);
        auto arrived = std::make_shared<std::promise<void>>();
        auto once = std::make_shared<std::atomic<bool>>(false);
        onData = [arrived, once](TclDownLoadItem*, const TclResourceStateList&) {
            if (!once->exchange(true)) arrived->set_value();
        };
        item->Start();
        arrived->get_future().wait();
        return item;
    }
};

TEST_F(Throttled, AStopEndsAWaitingConnectionAndTheItemResumesLater) {
    const int64 size = 256 << 10;
    TclDownLoadItem* item = startThrottled(size);
    // At 1 KiB/s the rest would take minutes: only the stop can end the item soon.
    item->Stop();
    loader->waitIdle(item);
    const TclResourceStateList stopped = item->ResourceState();
    EXPECT_EQ(stopped.LastStatus, psTerminated);
    EXPECT_LT(stopped.BytesProceed, size);
    EXPECT_TRUE(eventsOf(item->ID(), Event::Error).empty());

    // Without the limit the same item goes on from where it was and ends exact.
    onData = nullptr;
    setRateLimit(0);
    const TclResourceStateList done = run(item);
    EXPECT_EQ(done.LastStatus, psSuccess);
    EXPECT_TRUE(sameBytes(readFile(item->LocalFile()), expected(size)));
}

TEST_F(Throttled, LiftingTheLimitWakesWaitingConnections) {
    const int64 size = 512 << 10;
    TclDownLoadItem* item = startThrottled(size);
    setRateLimit(0);
    loader->waitIdle(item);
    EXPECT_EQ(item->ResourceState().LastStatus, psSuccess);
    EXPECT_TRUE(sameBytes(readFile(item->LocalFile()), expected(size)));
}

}  // namespace
}  // namespace kdltest
