#include "engine/RateLimit.h"

#include <algorithm>
#include <cmath>

namespace kdl {

namespace {

// The bucket holds a tenth of a second's worth: enough to keep a connection reading between its
// wake-ups, too little for a visible burst after a quiet moment.
double capacity(int64 rate) {
    return double(rate) / 10.0;
}

double seconds(RateLimit::Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

double RateLimit::levelLocked(Clock::time_point now) const {
    const double filled = m_level + double(m_rate.load()) * std::max(0.0, seconds(now - m_at));
    return std::min(filled, capacity(m_rate.load()));
}

void RateLimit::setRate(int64 bytesPerSecond, Clock::time_point now) {
    const int64 rate = std::max<int64>(bytesPerSecond, 0);
    std::lock_guard lock(m_lock);
    if (rate == 0) {
        m_level = 0;
    } else if (m_rate.load() == 0) {
        m_level = capacity(rate);
    } else {
        // What the old rate filled up to now stays, debt included, within the new size.
        m_level = std::min(levelLocked(now), capacity(rate));
    }
    m_at = now;
    m_rate.store(rate);
}

int64 RateLimit::rate() const {
    return m_rate.load(std::memory_order_relaxed);
}

bool RateLimit::take(int64 bytes, Clock::time_point now) {
    if (rate() == 0) return true;
    std::lock_guard lock(m_lock);
    if (m_rate == 0) return true;
    const double level = levelLocked(now);
    if (level < 0) return false;
    m_level = level - double(bytes);
    m_at = now;
    return true;
}

RateLimit::Clock::duration RateLimit::wait(Clock::time_point now) const {
    if (rate() == 0) return Clock::duration::zero();
    std::lock_guard lock(m_lock);
    if (m_rate == 0) return Clock::duration::zero();
    const double missing = capacity(m_rate.load()) / 2 - levelLocked(now);
    if (missing <= 0) return Clock::duration::zero();
    // Rounded up, so that the wait ends with the bucket there, not just below.
    const auto ns = std::ceil(missing / double(m_rate.load()) * 1e9);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(int64(ns)));
}

double RateLimit::level(Clock::time_point now) const {
    std::lock_guard lock(m_lock);
    return m_rate == 0 ? 0.0 : levelLocked(now);
}

RateLimit& processRateLimit() {
    static RateLimit limit;
    return limit;
}

void setRateLimit(int64 bytesPerSecond) {
    processRateLimit().setRate(bytesPerSecond, RateLimit::Clock::now());
}

int64 rateLimit() {
    return processRateLimit().rate();
}

}  // namespace kdl
