#pragma once
// The download rate of the whole process: one token bucket that every connection of every
// downloader draws from before it reads more of an answer.
//
// A connection may read while the bucket is not in debt; what it read is then taken, and the
// bucket may go below zero by that much. A connection that finds the bucket in debt pauses and
// sleeps (without spinning: the engine pauses the transfer and sleeps until the time wait()
// gives, or until a stop wakes it) until the bucket is half full again, so that each wake-up lets
// several pieces through instead of one. The bucket holds at most a tenth of a second's worth, so
// a quiet moment does not turn into a burst afterwards. The clock is passed in, so the arithmetic
// can be followed with a made-up clock.

#include <atomic>
#include <chrono>
#include <mutex>

#include "engine/DownloadTypes.h"

namespace kdl {

class RateLimit {
public:
    using Clock = std::chrono::steady_clock;

    // 0 (or less): no limit. A new rate counts from now; the bucket starts full, debt is kept.
    void setRate(int64 bytesPerSecond, Clock::time_point now);
    int64 rate() const;

    // Whether reading may go on now; when it may, `bytes` (what was read) are taken.
    bool take(int64 bytes, Clock::time_point now);
    // How long a reader that found the bucket in debt sleeps: until the bucket is half full; zero
    // when it is (or when there is no limit).
    Clock::duration wait(Clock::time_point now) const;
    // The bucket's contents (negative: debt), for tests.
    double level(Clock::time_point now) const;

private:
    // The bucket's contents at `now`; the caller holds m_lock.
    double levelLocked(Clock::time_point now) const;

    mutable std::mutex m_lock;
    // Written under m_lock; also read without it, as a quick "no limit" answer.
    std::atomic<int64> m_rate{0};
    double m_level = 0;
    Clock::time_point m_at{};  // when m_level was right
};

// The process's own limit, shared by every downloader.
RateLimit& processRateLimit();
// Sets the process's limit in bytes per second (0: none); running transfers follow within a
// fraction of a second.
void setRateLimit(int64 bytesPerSecond);
int64 rateLimit();

}  // namespace kdl
