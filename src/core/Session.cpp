#include "core/Session.h"

#include "core/EngineDownloader.h"

#include <algorithm>
#include <utility>

#include "core/Endpoints.h"
#include "core/HttpClient.h"
#include "core/JoinerCommand.h"
#include "core/Naming.h"
#include "core/QtDispatcher.h"
#include "core/QtTimer.h"
#include "engine/MultiDownLoader.h"
#include "engine/RateLimit.h"

namespace core {

EngineSettings videoEngineSettings(int maxTasks, int retryPauseMs, int tryCount) {
    return siteEngineSettings(maxTasks, tryCount, retryPauseMs);
}

EngineSettings commentEngineSettings(int retryPauseMs, int tryCount) {
    // Ten comment files at once: they are small, and the site's limit stops them anyway.
    return siteEngineSettings(10, tryCount, retryPauseMs);
}

Session::Session(const SessionSettings& settings, SessionParts parts)
    : settings_(settings), dispatcher_(std::make_unique<kdl::QtDispatcher>()) {
    if (!settings_.joinerPath) settings_.joinerPath = [] { return merge::findJoiner(); };

    headers_ = std::make_unique<HeaderLines>();
    for (const auto& [name, value] : resolve::requestHeaders(settings_.site))
        headers_->emplace_back(name.toStdString(), value.toStdString());

    pages_ = std::move(parts.pages);
    if (!pages_) {
        pages_ = std::make_unique<kdl::HttpClient>();
        resolve::configurePageClient(*pages_, settings_.site);
    }
    videos_ =
        parts.videos
            ? std::move(parts.videos)
            : makeEngineDownloader(
                  *dispatcher_, videoEngineSettings(settings_.maxTasks, settings_.videoRetryPauseMs,
                                                    settings_.tryCount));
    requests_ = parts.requests ? std::move(parts.requests)
                               : makeEngineDownloader(*dispatcher_, settings_.playRequests);
    commentLoader_ = parts.comments
                         ? std::move(parts.comments)
                         : makeEngineDownloader(*dispatcher_,
                                                commentEngineSettings(settings_.commentRetryPauseMs,
                                                                      settings_.tryCount));
    uploaderRequests_ = parts.uploaderRequests
                            ? std::move(parts.uploaderRequests)
                            : makeEngineDownloader(*dispatcher_, uploaderRequestSettings());
    batchRequests_ = parts.batchRequests
                         ? std::move(parts.batchRequests)
                         : makeEngineDownloader(*dispatcher_, settings_.playRequests);
    mergeDelay_ = parts.mergeDelay ? std::move(parts.mergeDelay)
                                   : std::make_unique<QtTimer>(nullptr, 1000, true);
    limitTimer_ = parts.limitTimer ? std::move(parts.limitTimer)
                                   : std::make_unique<QtTimer>(nullptr, 500, true);

    resolver_ = std::make_unique<Resolver>(*pages_, *requests_, settings_.site, headers_.get());
    tasks_ = std::make_unique<TaskList>(*videos_);
    tasks_->setMaxRunning(settings_.maxTasks);
    merges_ = std::make_unique<MergeList>(*mergeDelay_, settings_.joinerPath);
    remuxes_ = std::make_unique<RemuxList>();
    commentList_ = std::make_unique<CommentList>(*commentLoader_, *limitTimer_, settings_.site,
                                                 headers_.get());
    uploaders_ = std::make_unique<UploaderLookup>(*pages_, *uploaderRequests_, settings_.site,
                                                  headers_.get());
    batch_ = std::make_unique<VideoBatch>(*this, *batchRequests_);
    wireEvents();
}

Session::~Session() {
    // Nobody hears of what ends now.
    tasks_->onPartReady = nullptr;
    tasks_->onPartNotJoinable = nullptr;
    tasks_->onSaved = nullptr;
    tasks_->onFailed = nullptr;
    tasks_->onFoundSaved = nullptr;
    tasks_->onOtherFile = nullptr;
    tasks_->onChanged = nullptr;
    tasks_->onBusyChanged = nullptr;
    tasks_->onRemaining = nullptr;
    merges_->onStarted = nullptr;
    merges_->onFinished = nullptr;
    merges_->onChanged = nullptr;
    merges_->onOtherFile = nullptr;
    remuxes_->onOtherFile = nullptr;
    remuxes_->onStarted = nullptr;
    remuxes_->onFinished = nullptr;
    remuxes_->onChanged = nullptr;
    commentList_->onSaved = nullptr;
    commentList_->onEnded = nullptr;
    commentList_->onChanged = nullptr;
    resolver_->abandon();
    batch_->onFinished = nullptr;
    batch_->stop();
    // No first listing page arriving while the downloaders end may ask anything of them.
    uploaders_->shutdown({});
    uploaderRequests_->onStatus = nullptr;
    uploaderRequests_->onError = nullptr;
    uploaderRequests_->onCompleted = nullptr;
    // The lists let go of their downloaders first; the downloaders end their transfers before
    // the buffers of the resolver and the comment list go.
    tasks_.reset();
    videos_.reset();
    commentLoader_.reset();
    commentList_.reset();
    requests_.reset();
    resolver_.reset();
    // The lookup's requests write into its buffers: the downloader goes first.
    uploaderRequests_.reset();
    uploaders_.reset();
    // The batch's requests write into its resolver's buffers: the downloader goes first.
    batchRequests_.reset();
    batch_.reset();
    merges_.reset();
    // A remux still running is stopped here; its FLV stays.
    remuxes_.reset();
}

void Session::wireEvents() {
    // The way of a finished part goes down here: the task list reports it ready, the merge list
    // takes it; no front end carries it.
    tasks_->onPartReady = [this](const SegmentedPart& part) {
        const MergeList::JobId id = merges_->add(part);
        if (const MergeList::Job* job = merges_->job(id)) emit joinQueued(*job);
    };
    tasks_->onPartNotJoinable = [this](const SegmentedPart& part, NotJoinable why) {
        emit partNotJoinable(part, why);
    };
    tasks_->onSaved = [this](const Task& task) {
        emit taskFinished(task);
        // A one-segment part is complete once saved; the segments of longer parts wait for their
        // join.
        if (task.count == 1 &&
            task.extension.compare(QStringLiteral(".flv"), Qt::CaseInsensitive) == 0)
            remuxPart(task.finalFile(), task.part.whole());
    };
    tasks_->onFailed = [this](const Task& task) { emit taskFailed(task); };
    tasks_->onFoundSaved = [this](const QString& path) { emit segmentFound(path); };
    tasks_->onOtherFile = [this](const Task& task, const QString& occupied) {
        emit otherFile(occupied, task.finalFile());
    };
    merges_->onOtherFile = [this](const QString& taken, const QString& file) {
        emit otherFile(taken, file);
    };
    remuxes_->onOtherFile = [this](const QString& taken, const QString& file) {
        emit otherFile(taken, file);
    };
    merges_->onStarted = [this](const MergeList::Job& job) { emit joinStarted(job); };
    merges_->onFinished = [this](const MergeList::Job& job, MergeList::Outcome outcome) {
        emit joinEnded(job, outcome);
        // After the join's end is told, so that the remux is told after it; within the same event,
        // so that nobody sees the session settled between.
        if (outcome == MergeList::Outcome::Joined && shutdown_ == Step::Open)
            remuxPart(job.joined, job.identity);
    };
    remuxes_->onStarted = [this](const RemuxList::Job& job) { emit remuxStarted(job); };
    remuxes_->onFinished = [this](const RemuxList::Job& job, RemuxList::Outcome outcome) {
        emit remuxEnded(job, outcome);
    };
    commentList_->onSaved = [this](const QString& path) {
        // The front end makes the subtitles from the comments here, before a part held for them
        // goes on.
        emit commentsSaved(path);
        releaseHeldParts();
    };
    commentList_->onEnded = [this](const CommentJob& job) {
        // Jobs a shutdown stops have not failed.
        if (shutdown_ != Step::Open) return;
        emit commentsFailed(job);
        releaseHeldParts();
    };
}

void Session::addParts(const QList<PartRow>& parts, TaskOptions options) {
    options.headers = headers_.get();
    tasks_->addParts(parts, options);
}

bool Session::commentsPending(const PartIdentity& part) const {
    // The part's own comments, whatever name they will be saved under.
    for (const CommentJob& job : commentList_->jobs())
        if ((job.state == CommentState::Waiting || job.state == CommentState::Fetching ||
             job.state == CommentState::Done) &&
            job.identity.video == part.video && job.identity.cid == part.cid)
            return true;
    return false;
}

void Session::releaseHeldParts() {
    const QList<HeldPart> held = std::exchange(heldForComments_, {});
    for (const HeldPart& part : held) remuxPart(part.flv, part.identity);
}

void Session::remuxPart(const QString& flv, const PartIdentity& identity) {
    if (settings_.format == remux::Format::Flv || shutdown_ != Step::Open) return;
    if (settings_.format == remux::Format::Mkv && commentsPending(identity)) {
        const bool held = std::any_of(heldForComments_.begin(), heldForComments_.end(),
                                      [&](const HeldPart& part) { return part.flv == flv; });
        if (!held) heldForComments_.append({flv, identity});
        return;
    }
    const RemuxList::JobId id = remuxes_->add(flv, settings_.format, identity);
    if (const RemuxList::Job* job = remuxes_->job(id)) emit remuxQueued(*job);
}

bool Session::queueComments(const QList<PartRow>& parts, const CommentOptions& options) {
    return commentList_->queueParts(parts, options);
}

bool Session::settled() const {
    for (const Task& task : tasks_->tasks())
        if (task.state == TaskState::Waiting || task.state == TaskState::Running) return false;
    return !merges_->isMerging() && merges_->jobs().isEmpty() && !remuxes_->isRemuxing() &&
           remuxes_->jobs().isEmpty() && heldForComments_.isEmpty() && !commentList_->busy() &&
           !batch_->running();
}

void Session::shutdown(Shutdown how, std::function<void()> whenDone) {
    if (shutdown_ != Step::Open) return;
    how_ = how;
    whenDone_ = std::move(whenDone);
    shutdown_ = Step::StoppingTasks;
    // No video of a batch is looked up or queued from now on.
    batch_->stop();
    if (how == Shutdown::Interrupt) {
        // A join under way is let finish: ended now it would have to start over next time.
        merges_->stopStarting();
        // A remux under way is let finish too; the ones queued stay FLV.
        remuxes_->stopStarting();
        resolver_->abandon();
        interruptsPending_ = 4;
        const auto stopped = [this] {
            if (--interruptsPending_ == 0) finishShutdown();
        };
        tasks_->stopAll(stopped);
        commentList_->stopAll(stopped);
        merges_->whenIdle(stopped);
        remuxes_->whenIdle(stopped);
        return;
    }
    // The tasks first: their files are tidied only once nothing writes into them.
    tasks_->stopAll([this] { closeAfterTasks(); });
}

void Session::closeAfterTasks() {
    shutdown_ = Step::StoppingComments;
    resolver_->abandon();
    merges_->setClosing();
    // Our own joiner only; another program's process is not ours to end.
    merges_->terminateJoiner();
    // A remux stops between two packets; its FLV stays.
    remuxes_->setClosing();
    emit closing();
    // Unfinished download files go; finished ones stay.
    tasks_->deleteUnfinishedFiles();
    // The comment downloads stop and both comment lists empty; saved files stay.
    commentList_->clear([this] {
        shutdown_ = Step::WaitingForJoin;
        // The merge thread ends on its own now that the joiner is gone.
        merges_->whenIdle([this] { remuxes_->whenIdle([this] { finishShutdown(); }); });
    });
}

void Session::finishShutdown() {
    // Play-address requests dropped on their way (the parse list's and the batch's) and an
    // uploader lookup under way end too, so that no downloader of the session has anything
    // running once the shutdown is over.
    resolver_->whenSettled(
        [this] { batch_->whenSettled([this] { uploaders_->stop([this] { endShutdown(); }); }); });
}

void Session::endShutdown() {
    if (shutdown_ == Step::Done) return;
    shutdown_ = Step::Done;
    if (auto whenDone = std::move(whenDone_)) {
        whenDone_ = nullptr;
        whenDone();
    }
}

// The limit belongs to the process, not to one session: every downloader draws from it.
void Session::setRateLimit(qint64 bytesPerSecond) {
    kdl::setRateLimit(std::max<qint64>(bytesPerSecond, 0));
}

qint64 Session::rateLimit() const {
    return kdl::rateLimit();
}

}  // namespace core
