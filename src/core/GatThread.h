#pragma once
// One merge: a thread that runs the joiner on a part's segments as its own child process, waits
// for it, and deletes the segments only after the joiner has reported success.

#include "core/Provenance.h"
#include <QString>
#include <QStringList>
#include <QThread>

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>

namespace merge {

// Why a merge did not join, for whoever tells the user.
struct JoinFailure {
    enum Kind {
        None,
        NotStarted,    // the joiner could not be started; code: errno
        JoinerExit,    // the joiner ended with exit code `code`
        DiskFull,      // the joiner could not write its output: the disk is full
        JoinerSignal,  // the joiner was ended by signal `code`
        Incomplete,    // exit 0, but its work file stayed or its output is missing
        NoOutputName,  // no name could be taken for the output; code: errno
        NotRenamed,    // the joined file could not take its final name; code: errno
    };
    Kind kind = None;
    int code = 0;
};

class GatFlv : public QThread {
    Q_OBJECT

public:
    enum class Outcome { Running, Joined, Failed, NotStarted, Closed };

    // The files of one merge: the segments in order, the file the joiner writes (already created,
    // held by the caller), and the final name it is given after a clean exit: finalStem + ".flv",
    // or, should that be taken meanwhile, base's next free number after `number`.
    struct Files {
        QStringList segments;
        QString work;
        QString finalStem;
        int number = 0;
        // Written on the joined file before it takes its final name (its size added then).
        core::Provenance provenance;
    };

    // Starts at once. aOnTerminate runs on the creating thread after Execute has returned; the
    // object deletes itself after that. isClosing must outlive the thread.
    GatFlv(const QString& sFtmpath, const QString& sFileName, int _FCount, const Files& files,
           const QString& joiner, const std::atomic<bool>& isClosing,
           std::function<void(GatFlv*)> aOnTerminate, QObject* parent = nullptr);
    // Ends the joiner and waits for the thread: nothing is deleted then.
    ~GatFlv() override;

    // Kills the joiner this thread started, if it still runs; any thread may call it.
    void terminateJoiner();
    // How the merge ended; Running until Execute has returned.
    Outcome outcome() const { return outcome_.load(); }
    // Read once Execute has returned: why it failed, and the joined file's name.
    JoinFailure failure() const { return failure_; }
    QString joinedFile() const { return joined_; }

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

    void fail(JoinFailure::Kind kind, int code);
    // The work file renamed to the first free final name; false with failure_ set.
    bool takeFinalName();
    // What a failed or ended join wrote goes; the segments stay.
    void removeWork();

    const Files files_;
    const QString joiner_;
    JoinFailure failure_;
    QString joined_;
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
