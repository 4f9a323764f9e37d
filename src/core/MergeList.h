#pragma once
// The parts waiting to be joined and the one being joined: one joiner at a time, the next one
// started about a second after the previous one ended, so that a burst of finished parts never
// runs several joiners side by side.

#include <QList>
#include <QString>

#include <atomic>
#include <functional>

#include "core/GatThread.h"
#include "core/Naming.h"
#include "core/Parts.h"
#include "core/Timer.h"

namespace core {

class MergeList {
public:
    enum class State { Waiting, Merging };
    // Closed: the merge was ended by the close; its segments stay. Once closing, jobs stay
    // listed as they were, whatever the outcome.
    enum class Outcome { Joined, Failed, NotStarted, Closed };
    using JobId = int;

    struct Job {
        JobId id = 0;
        QString base;
        QString folder;
        int count = 0;
        QStringList segments;  // the files joined, in order
        QString cid;           // the part's content ID, when known
        PartIdentity identity; // the part as a whole
        State state = State::Waiting;
        QString joined;        // once joined: the file written, numbered if the name was taken
        merge::JoinFailure failure;  // once failed: why
    };

    // joinerPath is asked at each start, so a joiner placed later is found. delay is the
    // one-shot pause before the next merge; its interval is the caller's.
    MergeList(Timer& delay, std::function<QString()> joinerPath);
    // A merge still running is ended: its joiner killed, its segments kept.
    ~MergeList();
    MergeList(const MergeList&) = delete;
    MergeList& operator=(const MergeList&) = delete;

    // Queues a part; the countdown starts unless it already runs (a burst must not push the next
    // merge back).
    JobId add(const SegmentedPart& part);
    const QList<Job>& jobs() const { return jobs_; }
    const Job* job(JobId id) const;
    bool isMerging() const { return thread_ != nullptr; }
    // The running merge's thread, or none.
    merge::GatFlv* thread() const { return thread_; }

    // What the timer does: starts the first waiting job unless one runs or the list is closing.
    void timeout();
    // No further merge starts; the running one ends without touching its segments.
    void setClosing();
    // No further merge starts; the running one is let finish.
    void stopStarting();
    bool isClosing() const { return closing_.load(); }
    // Kills the running merge's joiner (only the process this list started).
    void terminateJoiner();
    // Runs whenIdle once no merge thread runs: at once when none does, else after its end.
    void whenIdle(std::function<void()> callback);

    // A job's join has begun.
    std::function<void(const Job&)> onStarted;
    // A job has ended; unless closing, it has already left the list when this runs.
    std::function<void(const Job&, Outcome)> onFinished;
    // The jobs or their states changed.
    std::function<void()> onChanged;
    // The joined file's name is held by another file (taken): it is written as file instead.
    std::function<void(const QString& taken, const QString& file)> onOtherFile;

private:
    void threadEnded(merge::GatFlv* thread);
    void changed() {
        if (onChanged) onChanged();
    }

    Timer& delay_;
    std::function<QString()> joinerPath_;
    QList<Job> jobs_;
    JobId lastId_ = 0;
    JobId runningId_ = 0;
    merge::GatFlv* thread_ = nullptr;
    // The running join's output name, held until its thread has ended.
    kdl::NameReservation work_;
    std::atomic<bool> closing_{false};
    bool stopStarting_ = false;
    QList<std::function<void()>> idleCallbacks_;
};

}  // namespace core
