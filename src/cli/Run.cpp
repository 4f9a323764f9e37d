#include "cli/Run.h"

#include <QCoreApplication>
#include <QMetaObject>


#include "cli/Reasons.h"
#include "core/JoinerCommand.h"
#include "core/Naming.h"
#include "core/Session.h"
#include "core/Subtitles.h"

namespace cli {

Run::Run(const Options& options, const resolve::SiteSettings& site, Reporter& reporter,
         std::function<QString()> joinerPath)
    : options_(options), reporter_(reporter) {
    core::SessionSettings settings;
    settings.site = site;
    settings.maxTasks = options_.tasks;
    if (options_.retryPauseMs >= 0) {
        settings.videoRetryPauseMs = options_.retryPauseMs;
        settings.commentRetryPauseMs = options_.retryPauseMs;
    }
    settings.joinerPath = std::move(joinerPath);
    settings.format = options_.format;
    session_ = std::make_unique<core::Session>(settings);
    core::Session& session = *session_;

    session.resolver().onStopped = [this] {
        const core::Resolver::StopReason& stop = session_->resolver().stopReason();
        const QString reason = stopText(stop);
        reporter_.error(reason, stopCause(stop));
        failures_ << reason;
        finish(kExitFailed);
    };
    session.resolver().onIdle = [this] { listed(); };

    session.setAutoMerge(options_.merge);
    session.tasks().onChanged = [this] { tasksChanged(); };
    session.onTaskFinished = [this](const core::Task& task) {
        reporter_.taskDone(task.name, task.finalFile());
        checkDone();
    };
    session.onTaskFailed = [this](const core::Task& task) {
        const QString reason = taskFailureText(task);
        reporter_.taskFailed(task.name, reason, taskCause(task));
        failures_ << QStringLiteral("%1: %2").arg(task.name, reason);
        checkDone();
    };
    session.onSegmentFound = [this](const QString& path) {
        reporter_.taskDone(kdl::fileNamePart(path), path);
    };
    session.onJoinStarted = [this](const core::MergeList::Job& job) {
        reporter_.mergeStarted(merge::outputPath(job.folder, job.base));
    };
    session.onJoinEnded = [this](const core::MergeList::Job& job,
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
                const QString reason = joinFailureText(job.failure);
                reporter_.mergeFailed(file, reason, joinCause(job.failure));
                failures_ << QStringLiteral("%1: %2").arg(file, reason);
                break;
            }
        }
        checkDone();
    };
    session.onRemuxStarted = [this](const core::RemuxList::Job& job) {
        reporter_.remuxStarted(job.source);
    };
    session.onRemuxEnded = [this](const core::RemuxList::Job& job,
                                  core::RemuxList::Outcome outcome) {
        switch (outcome) {
            case core::RemuxList::Outcome::Remuxed:
                reporter_.remuxed(job.written);
                break;
            case core::RemuxList::Outcome::Closed:
                break;  // stopped by a close: the FLV stays, nothing failed
            case core::RemuxList::Outcome::Failed: {
                const QString reason = remuxFailureText(job.failure);
                reporter_.remuxFailed(job.source, reason, remuxCause(job.failure));
                failures_ << QStringLiteral("%1: %2").arg(job.source, reason);
                break;
            }
        }
        checkDone();
    };
    session.onCommentsSaved = [this](const QString& path) {
        reporter_.commentSaved(path);
        if (options_.ass) convertComments(path);
        checkDone();
    };
    session.onCommentsFailed = [this](const core::CommentJob& job) {
        if (stage_ == Stage::Stopping) return;
        const QString reason = commentFailureText(job);
        reporter_.commentFailed(job.name, reason, commentCause(job));
        failures_ << QStringLiteral("%1: %2").arg(job.name, reason);
        checkDone();
    };
    session.comments().onChanged = [this] { checkDone(); };

    ticker_.setInterval(1000);
    QObject::connect(&ticker_, &QTimer::timeout, [this] { tick(); });
}

Run::~Run() {
    ticker_.stop();
    session_.reset();
}

void Run::start() {
    stage_ = Stage::Resolving;
    // The resolver tells an early stop inside the call; the run's end must not come inside start.
    QMetaObject::invokeMethod(
        &ticker_,
        [this] {
            if (stage_ == Stage::Resolving)
                session_->resolver().resolve(options_.address, options_.quality,
                                             options_.numbersAsNames);
        },
        Qt::QueuedConnection);
}

void Run::listed() {
    if (stage_ != Stage::Resolving) return;
    const QList<core::PartRow>& rows = session_->resolver().rows();
    QList<ListedPart> parts;
    for (const core::PartRow& row : rows) {
        parts.append(
            {int(parts.size()) + 1, row.caption(), row.name, row.quality, int(row.urls.size())});
    }
    reporter_.listed(parts);
    if (rows.isEmpty()) {
        reporter_.error(QStringLiteral("the page lists no parts"), QStringLiteral("no-parts"));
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
            reporter_.taskFailed(row.name, QStringLiteral("no play address"),
                                 QStringLiteral("no-address"));
            failures_ << line;
        } else {
            downloads.append(row);
        }
    }

    stage_ = Stage::Working;
    session_->tasks().setMaxRunning(options_.tasks);
    core::TaskOptions taskOptions;
    taskOptions.folder = options_.folder;
    taskOptions.numbersAsNames = options_.numbersAsNames;
    taskOptions.addNumber = options_.addNumber;
    taskOptions.threads = options_.connections;
    try {
        session_->addParts(downloads, taskOptions);
    } catch (const std::exception& e) {
        reporter_.error(QString::fromStdString(e.what()));
        failures_ << QString::fromStdString(e.what());
    }
    if (options_.comments) {
        core::CommentOptions commentOptions;
        commentOptions.folder = options_.folder;
        commentOptions.addNumber = options_.addNumber;
        commentOptions.rowCount = rowCount;
        session_->queueComments(chosen, commentOptions);
    }
    ticker_.start();
    tasksChanged();
    checkDone();
}

int Run::tasksLeft() const {
    return session_->tasks().remaining();
}

void Run::tasksChanged() {
    // Called for every progress event as well: only a task's first running report is told here;
    // its end comes as the session's own event.
    for (const core::Task& task : session_->tasks().tasks()) {
        if (task.state == core::TaskState::Running && !toldRunning_.contains(task.id)) {
            toldRunning_.insert(task.id);
            reporter_.taskStarted(task.name);
        }
    }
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
    session_->tasks().tick();
    QList<TaskProgress> running;
    for (const core::Task& task : session_->tasks().tasks()) {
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
            // Failed tasks stay listed; everything else has left the list once it is done.
            for (const core::Task& task : session_->tasks().tasks())
                if (task.state != core::TaskState::Failed) return;
            if (!session_->settled()) return;
            finish(failures_.isEmpty() ? kExitOk : kExitFailed);
        },
        Qt::QueuedConnection);
}

void Run::interrupt(int signal) {
    if (stage_ == Stage::Done) return;
    if (stage_ == Stage::Stopping) {
        // Asked again: no more waiting.
        session_->endJoin();
        return finish(128 + signal_);
    }
    signal_ = signal;
    reporter_.stopping(signal);
    const Stage was = stage_;
    stage_ = Stage::Stopping;
    if (was != Stage::Working) {
        session_->resolver().abandon();
        return finish(128 + signal_);
    }
    ticker_.stop();
    session_->shutdown(core::Session::Shutdown::Interrupt, [this] { finish(128 + signal_); });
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
