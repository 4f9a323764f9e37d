#pragma once
// SIGINT and SIGTERM as an event of the event loop: the handler only writes the signal's number
// into a pipe, and a socket notifier reads it on the loop's thread, where stopping is safe.

#include <QObject>
#include <QSocketNotifier>

#include <functional>
#include <memory>

namespace cli {

class StopSignal {
public:
    // One at a time per process: the handlers write into this object's pipe.
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Called on the loop's thread with the signal's number, once per signal received.
    std::function<void(int)> onSignal;

private:
    void readPipe();

    int fds_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace cli
