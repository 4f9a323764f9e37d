#pragma once
// Signals as events of the event loop: the handler only writes the signal's number into a pipe,
// and a socket notifier reads it on the loop's thread, where stopping or redrawing is safe.

#include <QObject>
#include <QSocketNotifier>

#include <csignal>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

namespace cli {

class SignalNotifier {
public:
    // One object at a time per signal: the handler writes into this object's pipe. The signals'
    // default actions are back once it is gone.
    explicit SignalNotifier(std::initializer_list<int> numbers);
    ~SignalNotifier();
    SignalNotifier(const SignalNotifier&) = delete;
    SignalNotifier& operator=(const SignalNotifier&) = delete;

    // Called on the loop's thread with the signal's number, once per signal received.
    std::function<void(int)> onSignal;

    // Readable while a signal waits to be told: a wait outside the loop (a read before the run)
    // polls it beside its own descriptor to hear a stop.
    int pendingFd() const { return fds_[0]; }
    // The next signal waiting, taken instead of being told; 0 for none.
    int take();

private:
    void readPipe();

    std::vector<int> numbers_;
    int fds_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
};

// SIGINT and SIGTERM: the user stops the run.
class StopSignal : public SignalNotifier {
public:
    StopSignal() : SignalNotifier({SIGINT, SIGTERM}) {}
};

// SIGWINCH: the terminal has a new size.
class ResizeSignal : public SignalNotifier {
public:
    ResizeSignal() : SignalNotifier({SIGWINCH}) {}
};

}  // namespace cli
