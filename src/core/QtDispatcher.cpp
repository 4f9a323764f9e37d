#include "core/QtDispatcher.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

namespace kdl {

QtDispatcher::QtDispatcher(QEventLoop::ProcessEventsFlags flags)
    : m_context(new QObject), m_flags(flags) {}

QtDispatcher::~QtDispatcher() {
    delete m_context;
}

void QtDispatcher::invokeBlocking(std::function<void()> fn) {
    if (isOwnerThread()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(
        m_context,
        [this, &fn] {
            fn();
            ran();
        },
        Qt::BlockingQueuedConnection);
}

void QtDispatcher::post(std::function<void()> fn) {
    QMetaObject::invokeMethod(
        m_context,
        [this, fn = std::move(fn)] {
            fn();
            ran();
        },
        Qt::QueuedConnection);
}

bool QtDispatcher::isOwnerThread() const {
    return QThread::currentThread() == m_context->thread();
}

void QtDispatcher::waitUntil(const std::function<bool()>& done) {
    if (isOwnerThread()) {
        // processEvents returns after each delivered event, so done() is checked again. A
        // condition changed on a worker thread without an event for this thread would leave the
        // wait asleep (seen once in nested waits): a short timer bounds each sleep.
        QTimer recheck;
        recheck.start(20);
        while (!done()) QCoreApplication::processEvents(m_flags | QEventLoop::WaitForMoreEvents);
        return;
    }
    std::unique_lock lock(m_mutex);
    for (;;) {
        const std::uint64_t seen = m_generation;
        lock.unlock();
        if (done()) return;
        lock.lock();
        m_cv.wait(lock, [&] { return m_generation != seen; });
    }
}

// After each event: waiters on other threads check their condition again.
void QtDispatcher::ran() {
    {
        std::lock_guard lock(m_mutex);
        ++m_generation;
    }
    m_cv.notify_all();
}

}  // namespace kdl
