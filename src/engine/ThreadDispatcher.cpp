#include "engine/ThreadDispatcher.h"

#include <memory>

namespace kdl {

ThreadDispatcher::ThreadDispatcher() : m_thread([this] { run(); }) {}

ThreadDispatcher::~ThreadDispatcher() {
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    m_cv.notify_all();
    m_thread.join();
}

void ThreadDispatcher::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        std::function<void()> fn = takeNext(lock, true);
        if (!fn) return;
        lock.unlock();
        fn();
        ran(lock);
    }
}

std::function<void()> ThreadDispatcher::takeNext(std::unique_lock<std::mutex>& lock, bool wait) {
    if (wait) m_cv.wait(lock, [this] { return m_quit || !m_queue.empty(); });
    if (m_queue.empty()) return {};
    std::function<void()> fn = std::move(m_queue.front());
    m_queue.pop_front();
    return fn;
}

void ThreadDispatcher::invokeBlocking(std::function<void()> fn) {
    if (isOwnerThread()) {
        fn();
        return;
    }
    auto done = std::make_shared<bool>(false);
    std::unique_lock lock(m_mutex);
    m_queue.push_back([fn = std::move(fn), done, this] {
        fn();
        std::lock_guard inner(m_mutex);
        *done = true;
    });
    m_cv.notify_all();
    m_cv.wait(lock, [&] { return *done; });
}

void ThreadDispatcher::post(std::function<void()> fn) {
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(fn));
    }
    m_cv.notify_all();
}

bool ThreadDispatcher::isOwnerThread() const {
    return std::this_thread::get_id() == m_thread.get_id();
}

bool ThreadDispatcher::processEvents() {
    std::unique_lock lock(m_mutex);
    std::function<void()> fn = takeNext(lock, false);
    if (!fn) return false;
    lock.unlock();
    fn();
    ran(lock);
    return true;
}

void ThreadDispatcher::waitUntil(const std::function<bool()>& done) {
    std::unique_lock lock(m_mutex);
    for (;;) {
        const std::uint64_t seen = m_generation;
        lock.unlock();
        if (done()) return;
        lock.lock();
        if (isOwnerThread()) {
            // Keep delivering events while waiting, or the workers we wait for could not finish.
            if (!m_queue.empty()) {
                std::function<void()> fn = takeNext(lock, false);
                lock.unlock();
                fn();
                ran(lock);
                continue;
            }
            m_cv.wait(lock, [&] { return m_generation != seen || !m_queue.empty(); });
        } else {
            m_cv.wait(lock, [&] { return m_generation != seen; });
        }
    }
}

// After each event: waiters check their condition again.
void ThreadDispatcher::ran(std::unique_lock<std::mutex>& lock) {
    lock.lock();
    ++m_generation;
    m_cv.notify_all();
}

}  // namespace kdl
