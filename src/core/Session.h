#pragma once
// The core assembled once. A session owns the downloaders of videos, play-address requests,
// comments and uploader listings with their settings, the header set every request carries, the
// page client, the timers, the resolver, the task, merge and comment lists and the uploader lookup;
// it hands a part whose segments have all been saved to its join itself, and it tells what happened
// as typed events. A front end (the window, the command line) shows the session's state, words its
// events and forwards commands; it assembles nothing of its own.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include "core/CommentList.h"
#include "core/Downloader.h"
#include "core/MergeList.h"
#include "core/Remux.h"
#include "core/Resolver.h"
#include "core/SiteSettings.h"
#include "core/TaskList.h"
#include "core/Timer.h"
#include "core/UploaderLookup.h"
#include "core/VideoBatch.h"

namespace kdl {
class HttpClient;
class QtDispatcher;
}  // namespace kdl

namespace core {

struct SessionSettings {
    resolve::SiteSettings site;
    // Video downloads at once (0: no limit); the task list's maximum.
    int maxTasks = 3;
    // The pause before a failed connection is tried again, for videos and for comments.
    int videoRetryPauseMs = 5000;
    int commentRetryPauseMs = 2000;
    // Tries of a failed transfer of a video segment or a comment file before it counts as failed.
    int tryCount = 5;
    EngineSettings playRequests = playRequestSettings();
    // Where the joiner is, asked at each join; empty: beside the program, else in the user's
    // data folder (merge::findJoiner).
    std::function<QString()> joinerPath;
    // What a complete FLV part is kept as: FLV as it is, or copied into MP4 or MKV.
    remux::Format format = remux::Format::Flv;
};

// What a front end or a test puts in place of the session's own; anything left empty the session
// makes itself.
struct SessionParts {
    std::unique_ptr<kdl::HttpClient> pages;
    std::unique_ptr<Downloader> videos;
    std::unique_ptr<Downloader> requests;
    std::unique_ptr<Downloader> comments;
    std::unique_ptr<Downloader> uploaderRequests;
    // The play-address requests of batches, beside those of the parse list.
    std::unique_ptr<Downloader> batchRequests;
    // The pause between two joins (one second) and the stop after the site's limit (half a
    // second); both one-shot.
    std::unique_ptr<Timer> mergeDelay;
    std::unique_ptr<Timer> limitTimer;
};

// The downloader settings every front end uses: videos and comments alike get five tries (unless
// told otherwise), a five-second time-out and the desktop agent.
EngineSettings videoEngineSettings(int maxTasks, int retryPauseMs, int tryCount = 5);
EngineSettings commentEngineSettings(int retryPauseMs, int tryCount = 5);

class Session : public QObject {
    Q_OBJECT

public:
    // How a shutdown treats what is under way.
    enum class Shutdown {
        // The program closes: unfinished downloads lose their temporary files, a running join is
        // ended (its segments stay), both comment lists are emptied.
        Close,
        // The user interrupted a run: everything stops the way a pause does, unfinished files
        // stay for a later run, and a running join is let finish (endJoin ends it).
        Interrupt,
    };

    explicit Session(const SessionSettings& settings, SessionParts parts = {});
    // Whatever still runs is ended without a word: the downloaders let go of their items before
    // the buffers the lists own go.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const resolve::SiteSettings& site() const { return settings_.site; }
    kdl::HttpClient& pages() { return *pages_; }
    // The header set of every item; task and comment options take it from here.
    const HeaderLines* headers() const { return headers_.get(); }
    Downloader& videos() { return *videos_; }
    Downloader& requests() { return *requests_; }
    Downloader& commentLoader() { return *commentLoader_; }
    Timer& mergeDelay() { return *mergeDelay_; }
    Timer& limitTimer() { return *limitTimer_; }

    Resolver& resolver() { return *resolver_; }
    const Resolver& resolver() const { return *resolver_; }
    TaskList& tasks() { return *tasks_; }
    const TaskList& tasks() const { return *tasks_; }
    MergeList& merges() { return *merges_; }
    const MergeList& merges() const { return *merges_; }
    // Complete FLV parts being put into the chosen container, one at a time.
    RemuxList& remuxes() { return *remuxes_; }
    const RemuxList& remuxes() const { return *remuxes_; }
    CommentList& comments() { return *commentList_; }
    const CommentList& comments() const { return *commentList_; }
    // An uploader's videos, listed for the uploader window and for batches.
    UploaderLookup& uploaders() { return *uploaders_; }
    Downloader& uploaderRequests() { return *uploaderRequests_; }
    // Videos resolved in turn and queued whole (the uploader window's selected videos); a
    // shutdown stops it.
    VideoBatch& batch() { return *batch_; }
    const VideoBatch& batch() const { return *batch_; }
    Downloader& batchRequests() { return *batchRequests_; }

    // Adds tasks for the parts with the session's header set.
    void addParts(const QList<PartRow>& parts, TaskOptions options);
    // Queues the parts' comments.
    bool queueComments(const QList<PartRow>& parts, const CommentOptions& options);
    // A complete FLV of the part that an earlier run saved (its attributes say so) is kept as the
    // session's format: queued for its remux, as a part just downloaded would be.
    void keepSavedPart(const QString& flv, const PartIdentity& part) { remuxPart(flv, part); }
    // Whether a part whose segments have all been saved goes to its join.
    void setAutoMerge(bool on) { tasks_->setAutoMerge(on); }
    // What parts completed from now on are kept as; a remux already queued keeps its own.
    void setFormat(remux::Format format) { settings_.format = format; }
    remux::Format format() const { return settings_.format; }
    // The download rate of the whole program in bytes per second, for every transfer of every
    // downloader together (0: no limit); running transfers follow within a fraction of a second.
    void setRateLimit(qint64 bytesPerSecond);
    qint64 rateLimit() const;

    // Stops everything as the mode says and runs whenDone once it is over (at once when nothing
    // had to be waited for). A shutdown asked again while one runs is ignored. Once whenDone
    // runs, none of the session's downloaders has a transfer running and no joiner or remux
    // runs unless the mode let it finish, so destroying the session waits for nothing.
    void shutdown(Shutdown how, std::function<void()> whenDone);
    // Ends a running join now (only the joiner this session started); its segments stay.
    void endJoin() { merges_->terminateJoiner(); }
    bool shuttingDown() const { return shutdown_ != Step::Open; }
    // Nothing is under way: no task waiting or running, no join, no remux, no comment download,
    // no batch looking up videos.
    bool settled() const;

signals:
    // ---- Typed events, as signals that any number of front ends connect to (on the session's
    // thread, delivered as they happen). Each says what happened; the front end words it.
    // A task's file was saved under its final name (just before the task leaves the list).
    void taskFinished(const core::Task& task);
    // A task failed; it stays in the list with its reason.
    void taskFailed(const core::Task& task);
    // A segment was found whole on disk when its part was added, and is not downloaded again.
    void segmentFound(const QString& path);
    // The name a download, a join or a remux would take is held by another file (taken, the path
    // of that file or of an unfinished one): it saves under the next free number (file) instead.
    void otherFile(const QString& taken, const QString& file);
    // A part whose segments were all saved was handed to its join.
    void joinQueued(const core::MergeList::Job& job);
    // A part whose segments were all saved does not go to a join, and why.
    void partNotJoinable(const core::SegmentedPart& part, core::NotJoinable why);
    void joinStarted(const core::MergeList::Job& job);
    // The join ended: joined (job.joined is the file), failed (job.failure), or ended by a close.
    void joinEnded(const core::MergeList::Job& job, core::MergeList::Outcome outcome);
    // A complete FLV part was queued for its remux, started, and ended: remuxed (job.written is
    // the new file and the FLV is gone), failed (job.failure; the FLV stays), or stopped by a
    // close (the FLV stays).
    void remuxQueued(const core::RemuxList::Job& job);
    void remuxStarted(const core::RemuxList::Job& job);
    void remuxEnded(const core::RemuxList::Job& job, core::RemuxList::Outcome outcome);
    void commentsSaved(const QString& path);
    // A comment job ended without its file (job.state and job.failure say why).
    void commentsFailed(const core::CommentJob& job);
    // A close has stopped the tasks: from now on nothing starts, and the files are being tidied.
    void closing();

private:
    enum class Step { Open, StoppingTasks, StoppingComments, WaitingForJoin, Done };

    void wireEvents();
    void closeAfterTasks();
    void finishShutdown();
    void endShutdown();
    // Queues a complete FLV part for its remux unless parts stay FLV. Into MKV, a part whose
    // comments are still on their way waits for them, so that their subtitles can go in.
    void remuxPart(const QString& flv, const PartIdentity& identity);
    bool commentsPending(const PartIdentity& part) const;
    // The parts held for their comments whose comments have now ended go to their remux.
    void releaseHeldParts();

    SessionSettings settings_;
    std::unique_ptr<kdl::QtDispatcher> dispatcher_;
    std::unique_ptr<HeaderLines> headers_;
    std::unique_ptr<kdl::HttpClient> pages_;
    std::unique_ptr<Downloader> videos_;
    std::unique_ptr<Downloader> requests_;
    std::unique_ptr<Downloader> commentLoader_;
    std::unique_ptr<Downloader> uploaderRequests_;
    std::unique_ptr<Timer> mergeDelay_;
    std::unique_ptr<Timer> limitTimer_;
    std::unique_ptr<Resolver> resolver_;
    std::unique_ptr<TaskList> tasks_;
    std::unique_ptr<MergeList> merges_;
    std::unique_ptr<RemuxList> remuxes_;
    std::unique_ptr<CommentList> commentList_;
    std::unique_ptr<UploaderLookup> uploaders_;
    std::unique_ptr<Downloader> batchRequests_;
    std::unique_ptr<VideoBatch> batch_;

    // Complete parts waiting for their comments before their remux into MKV.
    struct HeldPart {
        QString flv;
        PartIdentity identity;
    };
    QList<HeldPart> heldForComments_;
    Step shutdown_ = Step::Open;
    Shutdown how_ = Shutdown::Close;
    int interruptsPending_ = 0;
    std::function<void()> whenDone_;
};

}  // namespace core
