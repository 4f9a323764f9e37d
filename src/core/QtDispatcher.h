#pragma once
// Delivers the downloader's events on the thread that creates this object (the window thread).

#include <QEventLoop>
#include <QObject>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "engine/EventDispatcher.h"

namespace kdl {

class QtDispatcher final : public EventDispatcher {
public:
    // flags: what the local loop of waitUntil() processes.
    explicit QtDispatcher(QEventLoop::ProcessEventsFlags flags = QEventLoop::AllEvents);
    ~QtDispatcher() override;

    void invokeBlocking(std::function<void()> fn) override;
    void post(std::function<void()> fn) override;
    bool isOwnerThread() const override;
    void waitUntil(const std::function<bool()>& done) override;

private:
    void ran();

    QObject* m_context;
    QEventLoop::ProcessEventsFlags m_flags;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::uint64_t m_generation = 0;
};

}  // namespace kdl
