#include "cli/Run.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <cstring>

#include "cli/Reasons.h"
#include "core/CommentList.h"
#include "core/Endpoints.h"
#include "core/HttpClient.h"
#include "core/JoinerCommand.h"
#include "core/Naming.h"
#include "core/MergeList.h"
#include "core/QtDispatcher.h"
#include "core/QtTimer.h"
#include "core/Resolver.h"
#include "core/Subtitles.h"
#include "core/TaskList.h"
#include "engine/MultiDownLoader.h"

namespace cli {

namespace {

// The same settings as the window's downloaders of videos and of comments.
core::EngineSettings engineSettings(int maxStarted, int reconnectAfterMs) {
    core::EngineSettings settings;
    settings.maxStarted = maxStarted;
    settings.tryCount = 5;
    settings.reconnectAfterMs = reconnectAfterMs;
    settings.timeOutMs = 5000;
    settings.batchSize = 8192;
    settings.agent = resolve::desktopUserAgent().toStdString();
    return settings;
}

QString systemError(int code) {
    return QString::fromLocal8Bit(std::strerror(code));
}

QString taskFailure(const core::Task& task) {
    switch (task.failure) {
        case core::TaskFailure::NoFile:
            return QStringLiteral("no file can be created in the folder: %1")
                .arg(systemError(task.failureCode));
        case core::TaskFailure::NameTaken:
            return QStringLiteral("%1 appeared during the download; the data stays in %2")
                .arg(task.finalFile(), task.tempFile);
        case core::TaskFailure::NotRenamed:
            return QStringLiteral("%1 cannot be renamed to its final name: %2")
                .arg(task.tempFile, systemError(task.failureCode));
        case core::TaskFailure::None:
        case core::TaskFailure::Transfer:
            break;
    }
    return task.error.isEmpty() ? QStringLiteral("download failed") : task.error;
}

QString joinFailure(const merge::JoinFailure& failure) {
    switch (failure.kind) {
        case merge::JoinFailure::NotStarted:
            return QStringLiteral("the joiner could not be started: %1")
                .arg(systemError(failure.code));
        case merge::JoinFailure::JoinerExit:
            return QStringLiteral("the joiner failed (exit code %1); segments kept")
                .arg(failure.code);
        case merge::JoinFailure::JoinerSignal:
            return QStringLiteral("the joiner was ended by signal %1; segments kept")
                .arg(failure.code);
        case merge::JoinFailure::Incomplete:
            return QStringLiteral("the joiner left no complete file; segments kept");
        case merge::JoinFailure::NoOutputName:
            return QStringLiteral("no file can be created for the join: %1; segments kept")
                .arg(systemError(failure.code));
        case merge::JoinFailure::NotRenamed:
            return QStringLiteral("the joined file cannot take its name: %1; segments kept")
                .arg(systemError(failure.code));
        case merge::JoinFailure::None:
            break;
    }
    return QStringLiteral("the joiner failed; segments kept");
}

bool commentEnded(core::CommentState state) {
    return state != core::CommentState::Waiting && state != core::CommentState::Fetching &&
           state != core::CommentState::Done;
}

}  // namespace

Run::Run(const Options& options, const resolve::SiteSettings& site, Reporter& reporter,
         std::function<QString()> joinerPath)
    : options_(options), site_(site), reporter_(reporter), joinerPath_(std::move(joinerPath)) {
    dispatcher_ = std::make_unique<kdl::QtDispatcher>();
    headers_ = std::make_unique<kdl::TclHttpRequest>();
    for (const auto& [name, value] : resolve::requestHeaders(site_))
        headers_->setHeader(name.toStdString(), value.toStdString());
    pages_ = std::make_unique<kdl::HttpClient>();
    resolve::configurePageClient(*pages_, site_);

    const auto retryPause = [this](int windowsMs) {
        return options_.retryPauseMs >= 0 ? options_.retryPauseMs : windowsMs;
    };
    videos_ =
        core::makeEngineDownloader(*dispatcher_, engineSettings(options_.tasks, retryPause(5000)));
    requests_ = core::makeEngineDownloader(*dispatcher_, core::playRequestSettings());
    commentLoader_ = core::makeEngineDownloader(*dispatcher_, engineSettings(10, retryPause(2000)));
    mergeDelay_ = std::make_unique<core::QtTimer>(nullptr, 1000, true);
    limitTimer_ = std::make_unique<core::QtTimer>(nullptr, 500, true);

    resolver_ = std::make_unique<core::Resolver>(*pages_, *requests_, site_, headers_.get());
    tasks_ = std::make_unique<core::TaskList>(*videos_);
    merges_ = std::make_unique<core::MergeList>(*mergeDelay_, joinerPath_);
    comments_ =
        std::make_unique<core::CommentList>(*commentLoader_, *limitTimer_, site_, headers_.get());

    resolver_->onStopped = [this](const QString&) {
        // The window's message names no cause; the typed reason does.
        const QString reason = stopText(resolver_->stopReason());
        reporter_.error(reason);
        failures_ << reason;
        finish(kExitFailed);
    };
    resolver_->onIdle = [this] { listed(); };

    tasks_->setAutoMerge(options_.merge);
    tasks_->onChanged = [this] { tasksChanged(); };
    tasks_->onPartReady = [this](const core::SegmentedPart& part) { merges_->add(part); };
    tasks_->onSaved = [this](const core::Task& task) {
        reporter_.taskDone(task.name, task.finalFile());
        told_.remove(task.id);
        checkDone();
    };
    tasks_->onFoundSaved = [this](const QString& path) {
        reporter_.taskDone(kdl::fileNamePart(path), path);
    };
    merges_->onChanged = [this] {
        for (const auto& job : merges_->jobs()) {
            if (job.state == core::MergeList::State::Merging && job.id != toldMerge_) {
                toldMerge_ = job.id;
                reporter_.mergeStarted(merge::outputPath(job.folder, job.base));
            }
        }
    };
    merges_->onFinished = [this](const core::MergeList::Job& job,
                                 core::MergeList::Outcome outcome) {
        const QString file = merge::outputPath(job.folder, job.base);
        switch (outcome) {
            case core::MergeList::Outcome::Joined:
                reporter_.merged(job.joined);
                break;
            case core::MergeList::Outcome::Closed:
                break;  // ended by a second signal: the segments stay for another go
            case core::MergeList::Outcome::NotStarted:
            case core::MergeList::Outcome::Failed: {
                const QString reason = joinFailure(job.failure);
                reporter_.mergeFailed(file, reason);
                failures_ << QStringLiteral("%1: %2").arg(file, reason);
                break;
            }
        }
        checkDone();
    };
    comments_->onChanged = [this] { commentsChanged(); };
    comments_->onSaved = [this](const QString& path) {
        reporter_.commentSaved(path);
        if (options_.ass) convertComments(path);
    };

    ticker_.setInterval(1000);
    QObject::connect(&ticker_, &QTimer::timeout, [this] { tick(); });
}

Run::~Run() {
    ticker_.stop();
    // The lists let go of their downloaders first; the downloaders end their transfers before the
    // buffers of the resolver and the comment list go.
    tasks_.reset();
    videos_.reset();
    commentLoader_.reset();
    comments_.reset();
    requests_.reset();
    resolver_.reset();
    merges_.reset();
}

void Run::start() {
    stage_ = Stage::Resolving;
    // The resolver tells an early stop inside the call; the run's end must not come inside start.
    QMetaObject::invokeMethod(
        &ticker_,
        [this] {
            if (stage_ == Stage::Resolving)
                resolver_->resolve(options_.address, options_.quality, options_.numbersAsNames);
        },
        Qt::QueuedConnection);
}

void Run::listed() {
    if (stage_ != Stage::Resolving) return;
    const QList<core::PartRow>& rows = resolver_->rows();
    QList<ListedPart> parts;
    for (const core::PartRow& row : rows) {
        parts.append(
            {int(parts.size()) + 1, row.caption(), row.name, row.quality, int(row.urls.size())});
    }
    reporter_.listed(parts);
    if (rows.isEmpty()) {
        reporter_.error(QStringLiteral("the page lists no parts"));
        failures_ << QStringLiteral("the page lists no parts");
        return finish(kExitFailed);
    }
    if (options_.listOnly) return finish(kExitOk);

    QString error;
    const auto chosen = options_.parts.pick(int(rows.size()), &error);
    if (!chosen) {
        reporter_.error(error);
        return finish(kExitUsage);
    }
    QList<core::PartRow> picked;
    for (int index : *chosen) picked.append(rows.at(index));
    download(picked, int(rows.size()));
}

void Run::download(const QList<core::PartRow>& chosen, int rowCount) {
    QList<core::PartRow> downloads;
    for (const core::PartRow& row : chosen) {
        if (row.urls.isEmpty()) {
            const QString line =
                QStringLiteral("part %1 (%2): no play address").arg(row.index + 1).arg(row.name);
            reporter_.taskFailed(row.name, QStringLiteral("no play address"));
            failures_ << line;
        } else {
            downloads.append(row);
        }
    }

    stage_ = Stage::Working;
    tasks_->setMaxRunning(options_.tasks);
    core::TaskOptions taskOptions;
    taskOptions.folder = options_.folder;
    taskOptions.numbersAsNames = options_.numbersAsNames;
    taskOptions.addNumber = options_.addNumber;
    taskOptions.threads = options_.connections;
    taskOptions.request = headers_.get();
    try {
        tasks_->addParts(downloads, taskOptions);
    } catch (const std::exception& e) {
        reporter_.error(QString::fromStdString(e.what()));
        failures_ << QString::fromStdString(e.what());
    }
    if (options_.comments) {
        core::CommentOptions commentOptions;
        commentOptions.folder = options_.folder;
        commentOptions.addNumber = options_.addNumber;
        commentOptions.rowCount = rowCount;
        comments_->queueParts(chosen, commentOptions);
    }
    ticker_.start();
    tasksChanged();
    checkDone();
}

int Run::tasksLeft() const {
    return tasks_->remaining();
}

void Run::tasksChanged() {
    // Called for every progress event as well: only what the user is told is looked at here.
    bool moved = false;
    for (const core::Task& task : tasks_->tasks()) {
        const int state = int(task.state);
        Told& told = told_[task.id];
        if (told.state == state) continue;
        told.state = state;
        moved = true;
        if (task.state == core::TaskState::Running) {
            reporter_.taskStarted(task.name);
        } else if (task.state == core::TaskState::Failed) {
            const QString reason = taskFailure(task);
            reporter_.taskFailed(task.name, reason);
            failures_ << QStringLiteral("%1: %2").arg(task.name, reason);
        }
    }
    if (moved) checkDone();
}

void Run::commentsChanged() {
    for (const core::CommentJob& job : comments_->jobs()) {
        const int state = int(job.state);
        const auto told = commentStates_.constFind(job.id);
        if (told != commentStates_.constEnd() && *told == state) continue;
        commentStates_[job.id] = state;
        if (commentEnded(job.state) && stage_ != Stage::Stopping) {
            const QString reason = commentFailureText(job);
            reporter_.commentFailed(job.name, reason);
            failures_ << QStringLiteral("%1: %2").arg(job.name, reason);
        }
    }
    checkDone();
}

void Run::convertComments(const QString& xmlPath) {
    const QString assPath = subtitles::assPathFor(xmlPath);
    const subtitles::FileConversion done =
        subtitles::convertFile(xmlPath, assPath, subtitles::Options());
    if (!done.written) {
        reporter_.subtitlesFailed(assPath, done.error);
        failures_ << QStringLiteral("%1: %2").arg(assPath, done.error);
        return;
    }
    reporter_.subtitlesSaved(assPath, done.result.fault);
}

void Run::tick() {
    const qint64 bytes = tasks_->tick();
    Q_UNUSED(bytes);
    QList<TaskProgress> running;
    for (const core::Task& task : tasks_->tasks()) {
        if (task.state == core::TaskState::Running)
            running.append({task.name, task.size, task.done, task.speed});
    }
    reporter_.progress(running);
}

void Run::checkDone() {
    if (stage_ != Stage::Working || checkQueued_) return;
    // Looked at once the event that asked has been handled whole (a part that is ready is queued
    // for its merge in the same event as its last segment's success).
    checkQueued_ = true;
    QMetaObject::invokeMethod(
        &ticker_,
        [this] {
            checkQueued_ = false;
            if (stage_ != Stage::Working) return;
            for (const core::Task& task : tasks_->tasks()) {
                if (task.state != core::TaskState::Failed) return;
            }
            if (merges_->isMerging() || !merges_->jobs().isEmpty()) return;
            if (comments_->busy()) return;
            finish(failures_.isEmpty() ? kExitOk : kExitFailed);
        },
        Qt::QueuedConnection);
}

void Run::interrupt(int signal) {
    if (stage_ == Stage::Done) return;
    if (stage_ == Stage::Stopping) {
        // Asked again: no more waiting.
        merges_->terminateJoiner();
        return finish(128 + signal_);
    }
    signal_ = signal;
    reporter_.stopping(signal);
    const Stage was = stage_;
    stage_ = Stage::Stopping;
    if (was != Stage::Working) {
        resolver_->abandon();
        return finish(128 + signal_);
    }
    ticker_.stop();
    stopsPending_ = 3;
    auto stopped = [this] {
        if (--stopsPending_ == 0) finish(128 + signal_);
    };
    // A join under way is let finish: ended now it would have to start over next time. A second
    // signal ends it.
    merges_->stopStarting();
    tasks_->stopAll(stopped);
    comments_->stopAll(stopped);
    merges_->whenIdle(stopped);
}

void Run::finish(int code) {
    if (stage_ == Stage::Done) return;
    stage_ = Stage::Done;
    ticker_.stop();
    reporter_.finished(code, failures_);
    if (onFinished) {
        QMetaObject::invokeMethod(
            &ticker_, [this, code] { onFinished(code); }, Qt::QueuedConnection);
    }
}

}  // namespace cli
