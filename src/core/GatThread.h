#pragma once
// One merge: a thread that runs the joiner on a part's segments as its own child process, waits
// for it, and deletes the segments only after the joiner has reported success.

#include <QString>
#include <QThread>

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>

namespace merge {

class GatFlv : public QThread {
    Q_OBJECT

public:
    enum class Outcome { Running, Joined, Failed, NotStarted, Closed };

    // Starts at once. aOnTerminate runs on the creating thread after Execute has returned; the
    // object deletes itself after that. isClosing must outlive the thread.
    GatFlv(const QString& sFtmpath, const QString& sFileName, int _FCount, const QString& joiner,
           const std::atomic<bool>& isClosing, std::function<void(GatFlv*)> aOnTerminate,
           QObject* parent = nullptr);
    // Ends the joiner and waits for the thread: nothing is deleted then.
    ~GatFlv() override;

    // Kills the joiner this thread started, if it still runs; any thread may call it.
    void terminateJoiner();
    // How the merge ended; Running until Execute has returned.
    Outcome outcome() const { return outcome_.load(); }

    const QString Ftmpath;
    const QString FFileName;
    const int FCount;

protected:
    void run() override { Execute(); }

private:
    void Execute();
    bool stopAsked() const { return isClosing_.load() || abort_.load(); }
    // Polls the child; true once it has been reaped, with its wait status in *status.
    bool reaped(int* status);

    const QString joiner_;
    const std::atomic<bool>& isClosing_;
    std::atomic<bool> abort_{false};
    std::atomic<Outcome> outcome_{Outcome::Running};
    // The child's pid while it may still be signalled; 0 once reaped, so a recycled pid is never
    // hit. Guarded by mutex_.
    std::mutex mutex_;
    pid_t child_ = 0;
    // terminateJoiner() was called; it also ends a joiner whose pid was not yet recorded.
    bool killAsked_ = false;
};

}  // namespace merge
