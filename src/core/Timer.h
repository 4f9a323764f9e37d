#pragma once
// A one-shot or repeating timer as the core sees it: a QTimer in the program, a hand-driven fake
// in tests, so that "a second later" happens when a test says so.

#include <functional>

namespace core {

class Timer {
public:
    virtual ~Timer() = default;
    // Starts, or restarts a running timer from now.
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;

    std::function<void()> onTimeout;
};

}  // namespace core
