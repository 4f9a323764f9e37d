#pragma once
// A dispatcher whose owner is a plain event-loop thread of its own (no Qt); used by tests and
// command-line tools.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/EventDispatcher.h"

namespace kdl {

class ThreadDispatcher final : public EventDispatcher {
public:
    ThreadDispatcher();
    // Runs what is still queued, then ends the thread.
    ~ThreadDispatcher() override;
    ThreadDispatcher(const ThreadDispatcher&) = delete;
    ThreadDispatcher& operator=(const ThreadDispatcher&) = delete;

    void invokeBlocking(std::function<void()> fn) override;
    void post(std::function<void()> fn) override;
    bool isOwnerThread() const override;
    void waitUntil(const std::function<bool()>& done) override;

    // Owner thread only: runs one queued event if there is one.
    bool processEvents();

private:
    void run();
    void ran(std::unique_lock<std::mutex>& lock);
    std::function<void()> takeNext(std::unique_lock<std::mutex>& lock, bool wait);

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_queue;
    std::uint64_t m_generation = 0;
    bool m_quit = false;
    std::thread m_thread;
};

}  // namespace kdl
