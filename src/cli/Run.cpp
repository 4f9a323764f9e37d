/*
 * Takes a batch of video addresses through a core session, one video at a time, and turns the
 * session's events into reporter calls, archive lines and an exit code. A video goes from
 * nextVideo to the resolver, back through listed into download, and checkDone leads to nextVideo
 * again once its work has settled. stage_ tells late callbacks whether they still apply, and
 * failures_ gathers the lines that decide between exit codes 0 and 1 when the addresses run out.
 * Steps that must not run inside the event at hand are queued on ticker_, which is the progress
 * timer as well.
 */
#include "cli/Run.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cli/Reasons.h"
#include "core/Endpoints.h"
#include "core/JoinerCommand.h"
#include "core/Naming.h"
#include "core/Provenance.h"
#include "core/Remux.h"
#include "core/Session.h"
#include "core/Subtitles.h"

namespace cli {

namespace {

// Segments count from 1: the second address of cid 123 is kept under "123/2". download writes with
// this key and tasksChanged reads with the task's own number, so both must count alike.
QString segmentKey(const QString& cid, int segment) {
    return cid + u'/' + QString::number(segment);
}

}  // namespace

core::SessionSettings sessionSettings(const Options& options, const resolve::SiteSettings& site) {
    core::SessionSettings settings;
    settings.site = site;
    settings.maxTasks = options.tasks;
    // A negative pause means none was given and leaves the core's own defaults, which may differ
    // for videos and comments. 0 is a real value: try again at once.
    if (options.retryPauseMs >= 0) {
        settings.videoRetryPauseMs = options.retryPauseMs;
        settings.commentRetryPauseMs = options.retryPauseMs;
    }
    // retries counts only the tries after the first, so 2 retries make a tryCount of 3.
    settings.tryCount = options.retries + 1;
    settings.format = options.format;
    return settings;
}

// The reporter is kept by reference and has to outlive the run. All events are connected here,
// before start or download can cause one.
Run::Run(const Options& options, const resolve::SiteSettings& site, Reporter& reporter,
         std::function<QString()> joinerPath)
    : options_(options), reporter_(reporter), addresses_(options.addresses) {
    core::SessionSettings settings = sessionSettings(options_, site);
    settings.joinerPath = std::move(joinerPath);
    session_ = std::make_unique<core::Session>(settings);
    core::Session& session = *session_;
    session.setRateLimit(options_.rateLimit);

    // withAddress still names the video that failed, since address_ changes only in the nextVideo
    // call that is queued here.
    session.resolver().onStopped = [this] {
        const core::Resolver::StopReason& stop = session_->resolver().stopReason();
        const QString reason = withAddress(stopText(stop));
        reporter_.error(reason, stopCause(stop));
        failures_ << reason;
        // One video's failure does not stop the others.
        queueNextVideo();
    };
    session.resolver().onIdle = [this] { listed(); };
    session.uploaders().onListed = [this] { uploaderListed(); };
    // notListed uses the failure only before it returns, so handing on the address of the
    // callback's argument is enough.
    session.uploaders().onFailed = [this](const core::UploaderLookup::LookupFailure& failure) {
        notListed(&failure);
    };

    session.setAutoMerge(options_.merge);
    session.tasks().onChanged = [this] { tasksChanged(); };
    // Run is no QObject, so ticker_ stands in as the context object of the connections: they end
    // with it and the lambdas run in its thread.
    QObject::connect(&session, &core::Session::taskFinished, &ticker_,
                     [this](const core::Task& task) {
                         reporter_.taskDone(task.name, task.finalFile());
                         // A task with count 1 is a whole part. Three segments of one part end
                         // here three times without an archive line; joinEnded or partNotJoinable
                         // records that part.
                         if (task.count == 1) partComplete(task.cid);
                         checkDone();
                     });
    QObject::connect(&session, &core::Session::partNotJoinable, &ticker_,
                     [this](const core::SegmentedPart& part, core::NotJoinable why) {
                         // Every segment is saved; with joins off, or segments that are not FLV,
                         // that is the part.
                         if (why != core::NotJoinable::SegmentMissing) partComplete(part.cid);
                     });
    QObject::connect(
        &session, &core::Session::taskFailed, &ticker_, [this](const core::Task& task) {
            const QString reason = taskFailureText(task);
            reporter_.taskFailed(task.name, reason, taskCause(task));
            // The downloader's own words are told as a detail only when the reason does not quote
            // them already.
            if (!task.error.isEmpty() && !reason.contains(task.error))
                reporter_.note(
                    QStringLiteral("%1: the downloader said: %2").arg(task.name, task.error));
            failures_ << QStringLiteral("%1: %2").arg(task.name, reason);
            checkDone();
        });
    // Only a path comes with this event, so the name told is taken from the path. No archive line
    // is written here.
    QObject::connect(&session, &core::Session::segmentFound, &ticker_, [this](const QString& path) {
        reporter_.taskDone(kdl::fileNamePart(path), path);
    });
    QObject::connect(&session, &core::Session::otherFile, &ticker_,
                     [this](const QString& taken, const QString& file) {
                         reporter_.otherFile(kdl::fileNamePart(kdl::withoutExtension(file)), taken,
                                             file);
                     });
    QObject::connect(&session, &core::Session::joinStarted, &ticker_,
                     [this](const core::MergeList::Job& job) {
                         reporter_.mergeStarted(merge::outputPath(job.folder, job.base));
                     });
    QObject::connect(
        &session, &core::Session::joinEnded, &ticker_,
        [this](const core::MergeList::Job& job, core::MergeList::Outcome outcome) {
            // The path mergeStarted told, used again for a failure; a success names the file the
            // job really wrote.
            const QString file = merge::outputPath(job.folder, job.base);
            switch (outcome) {
                case core::MergeList::Outcome::Joined:
                    reporter_.merged(job.joined);
                    partComplete(job.cid);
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
        });
    QObject::connect(
        &session, &core::Session::remuxStarted, &ticker_,
        [this](const core::RemuxList::Job& job) { reporter_.remuxStarted(job.source); });
    QObject::connect(&session, &core::Session::remuxEnded, &ticker_,
                     [this](const core::RemuxList::Job& job, core::RemuxList::Outcome outcome) {
                         // The archive is not touched by a remux: parts are recorded once they are
                         // downloaded or joined. A failed remux still adds a failure line and so
                         // makes the run end with 1.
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
                     });
    QObject::connect(&session, &core::Session::commentsSaved, &ticker_,
                     [this](const QString& path) {
                         reporter_.commentSaved(path);
                         // The conversion runs to its end before checkDone, so a failure line it
                         // adds is there when the exit code is chosen.
                         if (options_.ass) convertComments(path);
                         checkDone();
                     });
    QObject::connect(
        &session, &core::Session::commentsFailed, &ticker_, [this](const core::CommentJob& job) {
            // Once the run is stopping, a comment file that fails is neither told nor counted; the
            // stop decides the exit code.
            if (stage_ == Stage::Stopping) return;
            const QString reason = commentFailureText(job);
            reporter_.commentFailed(job.name, reason, commentCause(job));
            const QString& said = job.failure.detail;
            if (!said.isEmpty() && !reason.contains(said))
                reporter_.note(QStringLiteral("%1: the downloader said: %2").arg(job.name, said));
            failures_ << QStringLiteral("%1: %2").arg(job.name, reason);
            checkDone();
        });
    session.comments().onChanged = [this] { checkDone(); };

    // Only the interval is set. download starts the timer and checkDone stops it, so no progress
    // is told while a page is being resolved.
    ticker_.setInterval(1000);
    QObject::connect(&ticker_, &QTimer::timeout, [this] { tick(); });
}

Run::~Run() {
    ticker_.stop();
    // The session goes first, by hand: ticker_ and the sets declared after session_ would
    // otherwise be destroyed before it, and a callback from its teardown would reach dead members.
    session_.reset();
}

// Replaces the set with the first tab-separated field of each line, so the address that
// partComplete writes after the cid is ignored. Empty lines and lines beginning with # are
// dropped, and a cid listed twice counts once. To have an effect it must be called before download
// looks at the parts.
void Run::setArchive(const QByteArray& text) {
    archived_.clear();
    for (const QByteArray& line : text.split('\n')) {
        const QByteArray cid = line.trimmed().split('\t').value(0).trimmed();
        if (!cid.isEmpty() && !cid.startsWith('#')) archived_.insert(QString::fromUtf8(cid));
    }
}

void Run::start() {
    // Built again only to quote its numbers; the session got its own in the constructor. When no
    // pause was given, this is how the default reaches the note.
    const core::SessionSettings settings = sessionSettings(options_, session_->site());
    // Dividing by a double keeps fractions: 1500 ms is told as 1.5 s.
    const auto seconds = [](int ms) { return QString::number(ms / 1000.0); };
    reporter_.note(
        QStringLiteral("saving into %1; %2 downloads at once, %3 connections each; a failed "
                       "transfer is tried %4 times, %5 s apart (comment files %6 s)")
            .arg(options_.folder)
            .arg(options_.tasks)
            .arg(options_.connections)
            .arg(settings.tryCount)
            .arg(seconds(settings.videoRetryPauseMs), seconds(settings.commentRetryPauseMs)));
    // Nothing is told inside start: the run's end must come from the event loop.
    QMetaObject::invokeMethod(
        &ticker_,
        [this] {
            // An interrupt that came after start returned has already finished the run; without
            // this check the look-up would still begin.
            if (stage_ != Stage::Idle) return;
            if (!options_.uploader.isEmpty()) {
                // Addresses given on the command line wait for the listing too: the uploader's
                // videos are appended behind them before the first nextVideo.
                stage_ = Stage::Listing;
                session_->uploaders().lookUp(options_.uploader, core::UploaderLookup::Order::Time);
                return;
            }
            nextVideo();
        },
        Qt::QueuedConnection);
}

// Only the uploader is lost: the addresses given are still worked through. With none given,
// nextVideo finds the list empty and finishes with 1.
void Run::notListed(const core::UploaderLookup::LookupFailure* failure) {
    const QString reason = QStringLiteral("the uploader %1 could not be listed: %2")
                               .arg(options_.uploader, lookupFailureText(failure));
    reporter_.error(reason, lookupCause(failure));
    failures_ << reason;
    queueNextVideo();
}

void Run::uploaderListed() {
    if (stage_ != Stage::Listing) return;
    // An answer that is no listing is not an uploader without videos.
    if (!session_->uploaders().listingRead()) return notListed(nullptr);
    const QList<core::UploaderVideo>& videos = session_->uploaders().videos();
    QString error;
    const auto chosen = options_.videos.pick(int(videos.size()), &error);
    if (!chosen) {
        // A choice that cannot be applied to the listing counts as wrong usage: the run ends with
        // 2 and takes none of the addresses, not even those given directly.
        reporter_.error(error);
        return finish(kExitUsage);
    }
    for (int index : *chosen)
        addresses_ << resolve::videoPageUrl(session_->site(), videos.at(index).aid);
    nextVideo();
}

void Run::queueNextVideo() {
    // Out of the event that ended the video: the resolver may be inside its own callback.
    QMetaObject::invokeMethod(
        &ticker_, [this] { nextVideo(); }, Qt::QueuedConnection);
}

void Run::nextVideo() {
    // Calls arrive through the event loop, so the run may have been stopped since this one was
    // queued.
    if (stage_ == Stage::Stopping || stage_ == Stage::Done) return;
    // Failures of every video share one list, so a single line from the first of ten videos makes
    // the batch end with 1.
    if (next_ >= addresses_.size()) {
        finish(failures_.isEmpty() ? kExitOk : kExitFailed);
        return;
    }
    stage_ = Stage::Resolving;
    // next_ moves on before the video is tried, so a video that fails is not taken again. With 3
    // addresses the fourth call finishes the run.
    address_ = addresses_.at(next_++);
    reporter_.request(QStringLiteral("page"), address_, {});
    session_->resolver().resolve(address_, options_.quality, options_.numbersAsNames);
}

QString Run::withAddress(const QString& text) const {
    // In a batch the address says which video a line is about.
    return addresses_.size() > 1 ? QStringLiteral("%1: %2").arg(address_, text) : text;
}

// Records a part at most once in a run: its cid enters archived_ before the write, and a later
// video of the batch with the same cid is skipped as archived. After a failed write archiveFailed_
// blocks further tries, so the error is told once although parts may still complete before the
// queued stop.
void Run::partComplete(const QString& cid) {
    if (archiveFailed_ || options_.archive.isEmpty() || cid.isEmpty() || archived_.contains(cid))
        return;
    archived_.insert(cid);
    // One line written whole at the end: a run that is killed leaves no half line. Not blocking:
    // a FIFO without a reader is a failure, not a wait.
    const QByteArray line = (cid + QLatin1Char('\t') + address_ + QLatin1Char('\n')).toUtf8();
    // The file is opened for each line and O_APPEND places the line at the current end, so lines
    // added meanwhile by another run are not overwritten.
    const int fd = ::open(QFile::encodeName(options_.archive).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        const ssize_t written = ::write(fd, line.constData(), std::size_t(line.size()));
        // A write that takes only some of the bytes sets no errno, so it is counted as a full
        // disk.
        if (written != line.size()) error = written < 0 ? errno : ENOSPC;
        // Some file systems report a failed write only at close. An error found earlier is kept,
        // being nearer to the cause.
        if (::close(fd) != 0 && error == 0) error = errno;
    }
    if (error == 0) return;
    // Parts that cannot be recorded would be fetched again by every later run: it ends here.
    archiveFailed_ = true;
    const QString reason = QStringLiteral("the archive %1 cannot be written: %2")
                               .arg(options_.archive, systemErrorText(error));
    reporter_.error(reason, QStringLiteral("write-failed"));
    failures_ << reason;
    // Out of the event at hand: a caller may still be adding the video's parts.
    QMetaObject::invokeMethod(
        &ticker_, [this] { stopForArchive(); }, Qt::QueuedConnection);
}

void Run::stopForArchive() {
    if (stage_ == Stage::Stopping || stage_ == Stage::Done) return;
    const Stage was = stage_;
    // Set before anything is stopped: nextVideo and checkDone do nothing in this stage, so events
    // caused by the stop cannot begin another video.
    stage_ = Stage::Stopping;
    // The call was queued, so the run may already be resolving the next video. No downloads need
    // winding down then and the run can finish at once.
    if (was != Stage::Working) {
        session_->resolver().abandon();
        session_->uploaders().stop();
        return finish(kExitFailed);
    }
    ticker_.stop();
    // A signal during the shutdown may finish the run first; finish ignores the second call.
    session_->shutdown(core::Session::Shutdown::Interrupt, [this] { finish(kExitFailed); });
}

void Run::listed() {
    if (stage_ != Stage::Resolving) return;
    const QList<core::PartRow>& rows = session_->resolver().rows();
    QList<ListedPart> parts;
    for (const core::PartRow& row : rows) {
        // The size before the append gives positions from 1. A row without play addresses is
        // listed with 0 segments.
        parts.append(
            {int(parts.size()) + 1, row.caption(), row.name, row.quality, int(row.urls.size())});
    }
    reporter_.listed(parts, options_.listOnly);
    if (rows.isEmpty()) {
        const QString reason = withAddress(QStringLiteral("the page lists no parts"));
        reporter_.error(reason, QStringLiteral("no-parts"));
        failures_ << reason;
        return queueNextVideo();
    }
    if (options_.listOnly) return queueNextVideo();

    QString error;
    const auto chosen = options_.parts.pick(int(rows.size()), &error);
    if (!chosen) {
        reporter_.error(error);
        // As with a wrong choice of videos, the whole run ends with 2 and the rest of the batch is
        // not tried.
        return finish(kExitUsage);
    }
    QList<core::PartRow> picked;
    for (int index : *chosen) picked.append(rows.at(index));
    // The count is that of the whole listing: with 2 parts chosen out of 12, 12 is handed on to
    // the comment options.
    download(picked, int(rows.size()));
}

// Sorts each chosen row: archived, already saved, saved but not yet remuxed, without a play
// address, or to be downloaded. Only archived rows lose their comments as well; the others go on
// to queueComments when comments are wanted.
void Run::download(const QList<core::PartRow>& picked, int rowCount) {
    core::TaskOptions taskOptions;
    taskOptions.folder = options_.folder;
    taskOptions.numbersAsNames = options_.numbersAsNames;
    taskOptions.addNumber = options_.addNumber;
    taskOptions.threads = options_.connections;

    QList<core::PartRow> unarchived;
    QList<core::PartRow> downloads;
    // What earlier runs saved here, read once: a part is there only when a file's attributes say
    // it is this part in this format, whatever its name; a file that merely has the name is
    // someone else's.
    const core::FolderFiles saved(options_.folder);
    const QString container = remux::endingOf(options_.format).mid(1);
    QList<std::pair<QString, core::PartIdentity>> remuxes;
    for (const core::PartRow& row : picked) {
        // Looked at before the force option, so forcing does not fetch an archived part again.
        if (!row.cid.isEmpty() && archived_.contains(row.cid)) {
            reporter_.skipped(row.name, options_.archive, QStringLiteral("in-archive"));
            continue;
        }
        // Its comments are looked at on their own: the video may be there without them.
        unarchived.append(row);
        if (!options_.force) {
            const core::TaskList::SavedPart there =
                core::TaskList::findSaved(row, saved, options_.merge, container);
            if (!there.files.isEmpty()) {
                reporter_.skipped(row.name, there.files.first(), QStringLiteral("already-there"));
                // A part saved by a run without an archive is recorded now, without a download.
                partComplete(row.cid);
                continue;
            }
            if (!there.flv.isEmpty()) {
                // The part's FLV is there but not its MP4/MKV (a remux was cut short): the remux
                // is made now, nothing is downloaded.
                reporter_.skipped(row.name, there.flv, QStringLiteral("already-there"));
                partComplete(row.cid);
                remuxes.append({there.flv, row.identity()});
                continue;
            }
        }
        // Tested after the saved files, so a part that is already here does not fail because its
        // play address could not be had.
        if (row.urls.isEmpty()) {
            const QString reason = playFailureText(row);
            // index counts from 0, so the first row is told as part 1. Name and reason go in with
            // one arg call, so a "%3" inside a name is not replaced by the reason.
            const QString line =
                QStringLiteral("part %1 (%2): %3").arg(row.index + 1).arg(row.name, reason);
            reporter_.taskFailed(row.name, reason, playCause(row));
            failures_ << line;
        } else {
            downloads.append(row);
            for (qsizetype i = 0; i < row.urls.size(); ++i)
                segmentUrls_.insert(segmentKey(row.cid, int(i) + 1), row.urls.at(i));
        }
    }

    // Set before the parts are added, because checkDone ignores calls made in any other stage.
    stage_ = Stage::Working;
    session_->tasks().setMaxRunning(options_.tasks);
    try {
        session_->addParts(downloads, taskOptions);
    } catch (const std::exception& e) {
        // An exception ends only the adding of parts: it becomes a failure line, and comments and
        // remuxes are still queued.
        reporter_.error(QString::fromStdString(e.what()));
        failures_ << QString::fromStdString(e.what());
    }
    if (options_.comments) queueComments(unarchived, rowCount, saved);
    // After the comments are queued: into MKV a part waits for its subtitles.
    for (const auto& [flv, identity] : remuxes) session_->keepSavedPart(flv, identity);
    ticker_.start();
    tasksChanged();
    // When every part was skipped or failed, no event may follow; this call is what then moves the
    // run on.
    checkDone();
}

void Run::queueComments(const QList<core::PartRow>& rows, int rowCount,
                        const core::FolderFiles& saved) {
    core::CommentOptions commentOptions;
    commentOptions.folder = options_.folder;
    commentOptions.addNumber = options_.addNumber;
    commentOptions.rowCount = rowCount;
    QList<core::PartRow> fetch;
    for (const core::PartRow& row : rows) {
        // Where a fresh fetch would be saved. It is only told to the reporter; the session gets
        // the options instead.
        const QString xml = core::CommentList::pathFor(row, commentOptions);
        if (!options_.force) {
            // Known by the part, not by the name: two parts of one title, or comments saved under
            // another numbering, are each found as their own.
            const QString savedXml = core::CommentList::savedFile(row, saved, false);
            // Also true when no subtitles are wanted, so a conversion runs only for comments whose
            // wanted subtitles are not there.
            const bool savedAss =
                !options_.ass || !core::CommentList::savedFile(row, saved, true).isEmpty();
            if (!savedXml.isEmpty()) {
                reporter_.skipped(kdl::fileNamePart(savedXml), savedXml,
                                  QStringLiteral("already-there"));
                // The comments are there without their subtitles: made from the file, not
                // fetched.
                if (!savedAss) convertComments(savedXml);
                continue;
            }
        }
        reporter_.request(kdl::fileNamePart(xml), resolve::commentUrl(session_->site(), row.cid),
                          xml);
        fetch.append(row);
    }
    if (!fetch.isEmpty()) session_->queueComments(fetch, commentOptions);
}

int Run::tasksLeft() const {
    return session_->tasks().remaining();
}

void Run::tasksChanged() {
    // Called for every progress event as well: only a task's first running report is told here;
    // its end comes as the session's own event.
    for (const core::Task& task : session_->tasks().tasks()) {
        // Ids are remembered for the whole batch, so a task running again under its id is not
        // announced twice. This relies on the session not giving one id to two tasks.
        if (task.state == core::TaskState::Running && !toldRunning_.contains(task.id)) {
            toldRunning_.insert(task.id);
            reporter_.taskStarted(task.name);
            const QString url = segmentUrls_.value(segmentKey(task.cid, task.segment));
            if (!url.isEmpty()) reporter_.request(task.name, url, task.tempFile);
        }
        // A task not told yet compares against a default fact. Kind None is ruled out first, and
        // any later fact that differs from the last one told is told again.
        if (task.resume.kind != core::ResumeFact::Kind::None &&
            toldResume_.value(task.id) != task.resume) {
            toldResume_.insert(task.id, task.resume);
            reporter_.taskResumed(task.name, task.resume);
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
    // Subtitles made from a comment document that broke off count as saved: the fault goes along
    // as a note and adds no failure line.
    reporter_.subtitlesSaved(assPath, done.result.fault);
}

void Run::tick() {
    session_->tasks().tick();
    QList<TaskProgress> running;
    for (const core::Task& task : session_->tasks().tasks()) {
        if (task.state == core::TaskState::Running)
            running.append({task.name, task.size, task.done, task.speed});
    }
    // Told with an empty list too, for instance while only a join is left.
    reporter_.progress(running);
}

// Many events ask, but checkQueued_ lets one look wait at a time: five tasks ending in the same
// event cause a single look.
void Run::checkDone() {
    if (stage_ != Stage::Working || checkQueued_) return;
    // Looked at once the event that asked has been handled whole (a part that is ready is queued
    // for its merge in the same event as its last segment's success).
    checkQueued_ = true;
    QMetaObject::invokeMethod(
        &ticker_,
        [this] {
            // Cleared before the early returns, so that a later event can queue a new look when
            // this one finds work left.
            checkQueued_ = false;
            if (stage_ != Stage::Working) return;
            // Failed tasks stay listed; everything else has left the list once it is done.
            for (const core::Task& task : session_->tasks().tasks())
                if (task.state != core::TaskState::Failed) return;
            if (!session_->settled()) return;
            // The timer rests while the next page is resolved; download starts it again.
            ticker_.stop();
            nextVideo();
        },
        Qt::QueuedConnection);
}

void Run::interrupt(int signal) {
    if (stage_ == Stage::Done) return;
    if (stage_ == Stage::Stopping) {
        // Asked again (or first after the archive failed): no more waiting.
        if (signal_ == 0) signal_ = signal;
        session_->endJoin();
        // The first signal decides the code: SIGINT (2) followed by SIGTERM (15) still ends with
        // 130.
        return finish(128 + signal_);
    }
    signal_ = signal;
    // Told before anything is stopped, so that it comes ahead of finished, which has to be the
    // last event.
    reporter_.stopping(signal);
    const Stage was = stage_;
    stage_ = Stage::Stopping;
    if (was != Stage::Working) {
        session_->resolver().abandon();
        session_->uploaders().stop();
        return finish(128 + signal_);
    }
    ticker_.stop();
    // The code is worked out when the shutdown ends; signal_ cannot change until then, as a later
    // signal replaces only a 0.
    session_->shutdown(core::Session::Shutdown::Interrupt, [this] { finish(128 + signal_); });
}

void Run::finish(int code) {
    // The first code wins. The end of a shutdown may still call in after a second signal has
    // finished the run, and must not report twice.
    if (stage_ == Stage::Done) return;
    stage_ = Stage::Done;
    ticker_.stop();
    reporter_.finished(code, failures_);
    if (onFinished) {
        // The reporter hears at once, but the caller only from the event loop, never from inside a
        // session callback. If the run is destroyed first, the queued call is dropped with
        // ticker_.
        QMetaObject::invokeMethod(
            &ticker_, [this, code] { onFinished(code); }, Qt::QueuedConnection);
    }
}

}  // namespace cli
