#include "core/MergeList.h"

#include <utility>

#include "core/JoinerCommand.h"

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
    const bool joined = thread_ && thread_->outcome() == merge::GatFlv::Outcome::Joined;
    delete thread_;
    // A joined output has its final name; anything else under the work name is no join.
    if (joined)
        work_.release();
    else
        work_.removeFile();
}

MergeList::JobId MergeList::add(const SegmentedPart& part) {
    const QStringList segments =
        merge::segmentPaths(part.folder, part.base, part.count, part.segments);
    // The same files handed over again (a second download that found them saved) join once.
    for (const Job& j : jobs_)
        if (j.segments == segments) return j.id;
    Job job;
    job.id = ++lastId_;
    job.base = part.base;
    job.folder = part.folder;
    job.count = part.count;
    job.segments = segments;
    job.cid = part.cid;
    job.identity = part.identity;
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
    if (thread_ || closing_ || stopStarting_) return;
    for (qsizetype i = 0; i < jobs_.size(); ++i) {
        Job& j = jobs_[i];
        if (j.state != State::Waiting) continue;
        // The output is written under a name of its own first, taken now so that no other file,
        // of this run or another, is ever joined over.
        int error = 0;
        const Provenance provenance{FileKind::Joined, j.identity, QStringLiteral("flv"), {}, -1};
        work_ = kdl::reserveName(j.folder, j.base, QString::fromLatin1(merge::kJoinWorkEnding),
                                 {QStringLiteral(".flv")}, true, &error, provenance.claim());
        if (!work_.valid()) {
            Job ended = j;
            ended.failure = merge::JoinFailure{merge::JoinFailure::NoOutputName, error};
            jobs_.removeAt(i);
            changed();
            delay_.start();
            if (onFinished) onFinished(ended, Outcome::Failed);
            return;
        }
        if (work_.number() > 0 && onOtherFile)
            onOtherFile(kdl::takenBy(j.folder, j.base, QString::fromLatin1(merge::kJoinWorkEnding),
                                     QStringLiteral(".flv")),
                        work_.stem() + QStringLiteral(".flv"));
        j.state = State::Merging;
        runningId_ = j.id;
        const Job started = j;
        changed();
        const merge::GatFlv::Files files{j.segments, work_.path(), work_.stem(), work_.number(),
                                         provenance};
        thread_ = new merge::GatFlv(j.folder, j.base, j.count, files, joinerPath_(), closing_,
                                    [this](merge::GatFlv* sender) { threadEnded(sender); });
        if (onStarted) onStarted(started);
        return;
    }
}

void MergeList::threadEnded(merge::GatFlv* thread) {
    const Outcome outcome = outcomeOf(thread->outcome());
    thread_ = nullptr;
    if (outcome == Outcome::Joined)
        work_.release();
    else
        work_.removeFile();
    Job ended;
    for (qsizetype i = 0; i < jobs_.size(); ++i) {
        if (jobs_[i].id != runningId_) continue;
        jobs_[i].joined = thread->joinedFile();
        jobs_[i].failure = thread->failure();
        ended = jobs_[i];
        // Once closing, the list stays as it was; otherwise any end takes the job off.
        if (!closing_) jobs_.removeAt(i);
        break;
    }
    runningId_ = 0;
    if (!closing_) {
        changed();
        if (!stopStarting_) delay_.start();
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

void MergeList::stopStarting() {
    stopStarting_ = true;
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
