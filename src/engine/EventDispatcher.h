#pragma once
// How the downloader's events reach the thread that owns the windows.

#include <functional>

namespace kdl {

class EventDispatcher {
public:
    virtual ~EventDispatcher() = default;
    // Runs fn on the owner thread and returns after it has run; inline when called there.
    virtual void invokeBlocking(std::function<void()> fn) = 0;
    // Queues fn for the owner thread and returns at once. Posts and blocking calls run in the
    // order they were made.
    virtual void post(std::function<void()> fn) = 0;
    virtual bool isOwnerThread() const = 0;
    // Returns when done() is true. On the owner thread events keep being delivered meanwhile;
    // elsewhere it is a plain wait. done() is checked again after every delivered event.
    virtual void waitUntil(const std::function<bool()>& done) = 0;
};

}  // namespace kdl
