#pragma once
// Many videos queued in one command: each video page is resolved in turn on a resolver of the
// batch's own, so that the parse list's rows and requests stay as they are, and every part of it
// goes to the task list (as the command for all parts queues them) or to the comment list. The
// batch tells its progress (videos looked up, of how many) and each video that failed, as typed
// values; the front end words them. It can be stopped at any time; a session's shutdown stops it.

#include <QList>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>

#include "core/CommentList.h"
#include "core/Downloader.h"
#include "core/Resolver.h"
#include "core/TaskList.h"

namespace core {

class Session;

class VideoBatch {
public:
    // What each video's parts become.
    enum class Kind {
        Videos,    // download tasks, every part with a play address
        Comments,  // comment files, every part (no play address needed)
    };

    // The front end's settings at the time of the command; each video keeps those it was added
    // with.
    struct Options {
        int qualityIndex = 0;      // the quality box's index: 0 = 1080p … 3 = 360p
        bool numbersOnly = false;  // parts are named by their number alone
        TaskOptions tasks;         // for videos: folder, naming, connections, priority
        // For comments: folder and number prefix. The width of a number is each video's own.
        CommentOptions comments;
    };

    enum class FailureCause {
        // The page gave no parts; stop says why (not fetched, no list, nothing readable, …).
        NotResolved,
        // Some parts (or all) got no play address; the others were queued. Videos only.
        NoPlayAddress,
        // The list took nothing: it is stopping or closing, or the downloader refused (failure
        // holds its words).
        NotQueued,
    };
    struct VideoFailure {
        int position = 0;  // the video's place in the batch, from 0
        QString address;
        FailureCause cause = FailureCause::NotResolved;
        Resolver::StopReason stop;  // NotResolved
        int partsWithout = 0;       // NoPlayAddress: parts without a play address …
        int parts = 0;              // … of this many
        QString detail;             // NotQueued: the downloader's words, when it gave some
    };

    // requests: the downloader of the batch's own play-address requests; it outlives the batch's
    // resolver only until the session tears both down (the downloader goes first).
    VideoBatch(Session& session, Downloader& requests);
    ~VideoBatch();
    VideoBatch(const VideoBatch&) = delete;
    VideoBatch& operator=(const VideoBatch&) = delete;

    // Appends video page addresses; a batch under way takes them after the ones it has. A batch
    // that had ended begins anew (its counts and failures start from nothing). Nothing is fetched
    // inside this call when a video is under way already.
    void add(const QStringList& addresses, Kind kind, const Options& options);
    // Ends the batch: the video under way is dropped (its requests stopped), the rest is not
    // looked up. What was queued stays queued. Nothing happens when no batch runs.
    void stop();

    bool running() const { return running_; }
    // Videos looked up (queued or failed) and all videos of the batch.
    int done() const { return done_; }
    int total() const { return total_; }
    // The last batch was ended by stop() before its last video.
    bool stopped() const { return stopped_; }
    const QList<VideoFailure>& failures() const { return failures_; }
    // The resolver of the video under way (its rows are not the parse list's).
    const Resolver& resolver() const { return *resolver_; }
    // Runs done once no play-address request of the batch is left on its downloader.
    void whenSettled(std::function<void()> done) { resolver_->whenSettled(std::move(done)); }

    // The counts changed: videos were added, or one was looked up.
    std::function<void()> onProgress;
    // A video failed, before the progress that counts it.
    std::function<void(const VideoFailure&)> onFailed;
    // The batch ended: every video looked up, or stop() (stopped() tells which).
    std::function<void()> onFinished;

private:
    struct Entry {
        QString address;
        Kind kind = Kind::Videos;
        Options options;
    };

    // Starts the next video; loops instead of recursing when a resolution ends inside resolve().
    void next();
    void startEntry();
    void listed();
    void resolved();
    void notResolved();
    void videoDone();
    void fail(VideoFailure failure);
    void queueParts(const QList<PartRow>& rows);

    Session& session_;
    std::unique_ptr<Resolver> resolver_;
    std::deque<Entry> pending_;
    Entry current_;
    bool busy_ = false;  // a video is being resolved
    bool running_ = false;
    bool stopped_ = false;
    int position_ = -1;
    int done_ = 0;
    int total_ = 0;
    QList<VideoFailure> failures_;
    bool advancing_ = false;
    bool again_ = false;
};

}  // namespace core
