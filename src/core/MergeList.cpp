#include "core/MergeList.h"

#include <utility>

#include "core/GatThread.h"

namespace core {

namespace {

MergeList::Outcome outcomeOf(merge::GatFlv::Outcome outcome) {
    switch (outcome) {
        case merge::GatFlv::Outcome::Joined:
            return MergeList::Outcome::Joined;
        case merge::GatFlv::Outcome::NotStarted:
            return MergeList::Outcome::NotStarted;
        case merge::GatFlv::Outcome::Closed:
            return MergeList::Outcome::Closed;
        case merge::GatFlv::Outcome::Failed:
        case merge::GatFlv::Outcome::Running:
            break;
    }
    return MergeList::Outcome::Failed;
}

}  // namespace

MergeList::MergeList(Timer& delay, std::function<QString()> joinerPath)
    : delay_(delay), joinerPath_(std::move(joinerPath)) {
    delay_.onTimeout = [this] { timeout(); };
}

MergeList::~MergeList() {
    delay_.onTimeout = nullptr;
    closing_ = true;
    // Its destructor ends the joiner and waits; the queued end handler goes with the object.
    delete thread_;
}

MergeList::JobId MergeList::add(const SegmentedPart& part) {
    Job job;
    job.id = ++lastId_;
    job.base = part.base;
    job.folder = part.folder;
    job.count = part.count;
    jobs_.append(job);
    changed();
    if (!delay_.isActive()) delay_.start();
    return job.id;
}

const MergeList::Job* MergeList::job(JobId id) const {
    for (const Job& j : jobs_)
        if (j.id == id) return &j;
    return nullptr;
}

void MergeList::timeout() {
    delay_.stop();
    if (thread_ || closing_) return;
    for (Job& j : jobs_) {
        if (j.state != State::Waiting) continue;
        j.state = State::Merging;
        runningId_ = j.id;
        changed();
        thread_ = new merge::GatFlv(j.folder, j.base, j.count, joinerPath_(), closing_,
                                    [this](merge::GatFlv* sender) { threadEnded(sender); });
        return;
    }
}

void MergeList::threadEnded(merge::GatFlv* thread) {
    const Outcome outcome = outcomeOf(thread->outcome());
    thread_ = nullptr;
    Job ended;
    for (qsizetype i = 0; i < jobs_.size(); ++i) {
        if (jobs_[i].id != runningId_) continue;
        ended = jobs_[i];
        // Once closing, the list stays as it was; otherwise any end takes the job off.
        if (!closing_) jobs_.removeAt(i);
        break;
    }
    runningId_ = 0;
    if (!closing_) {
        changed();
        delay_.start();
    }
    if (onFinished) onFinished(ended, outcome);
    // Last, and from a copy: a callback may end the list's owner.
    const QList<std::function<void()>> callbacks = std::exchange(idleCallbacks_, {});
    for (const auto& callback : callbacks) callback();
}

void MergeList::setClosing() {
    closing_ = true;
    delay_.stop();
}

void MergeList::terminateJoiner() {
    if (thread_) thread_->terminateJoiner();
}

void MergeList::whenIdle(std::function<void()> callback) {
    if (!callback) return;
    if (!thread_) {
        callback();
        return;
    }
    idleCallbacks_.append(std::move(callback));
}

}  // namespace core
