#pragma once
// The core's timer on a QTimer, which may be one the window already owns (tmr1, tmr2, tmr3) so
// that its interval and its name stay where the window set them.

#include <QObject>
#include <QTimer>

#include "core/Timer.h"

namespace core {

class QtTimer final : public Timer {
public:
    // Uses timer (not owned) or, when null, a timer of its own with the given interval.
    explicit QtTimer(QTimer* timer = nullptr, int intervalMs = 1000, bool singleShot = false)
        : timer_(timer ? timer : &own_) {
        if (!timer) {
            own_.setInterval(intervalMs);
            own_.setSingleShot(singleShot);
        }
        connection_ = QObject::connect(timer_, &QTimer::timeout, [this] {
            if (onTimeout) onTimeout();
        });
    }
    ~QtTimer() override { QObject::disconnect(connection_); }
    QtTimer(const QtTimer&) = delete;
    QtTimer& operator=(const QtTimer&) = delete;

    void start() override { timer_->start(); }
    void stop() override { timer_->stop(); }
    bool isActive() const override { return timer_->isActive(); }

private:
    QTimer own_;
    QTimer* timer_;
    QMetaObject::Connection connection_;
};

}  // namespace core
