#pragma once
// The comment downloads ("弹幕" XML): parts queued as jobs, fetched into memory, inflated and
// saved whole into the save folder; the stop after the site's limit. Jobs are typed and keep their
// IDs whatever leaves the list; a view paints them when told that something changed.

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

#include "core/Downloader.h"
#include "core/Failure.h"
#include "core/Parts.h"
#include "core/Provenance.h"
#include "core/SiteSettings.h"
#include "core/Timer.h"

namespace comments {

// index + 1, padded with "0" to the width of count: (12, 2) → "03", (9, 2) → "3".
QString FormatRowNumber(int count, int index);

}  // namespace comments

namespace core {

enum class CommentState {
    Waiting,   // "等待"
    Fetching,  // "正在下载"
    Done,      // "完成": fetched, about to be saved
    Errors,    // "错误"
    Stopped,   // "停止"
    Limited,   // "受限制": the site refused with 412
    Failed,    // "未知错误"
    NotSaved,  // "转存失败"
};

using CommentId = long long;

struct CommentJob {
    CommentId id = 0;
    QString number;  // the "№" caption: its position when the list was last renumbered
    QString name;    // the file name, "03 Title.xml"; once saved, the name actually written
    QString cid;
    PartIdentity identity;  // the part whose comments these are
    QString path;  // the folder at queueing time + name
    CommentState state = CommentState::Waiting;
    // Why the job failed (Limited, Failed, Errors, NotSaved); cleared when it runs again.
    Failure failure{};
};

struct FinishedComment {
    QString name;
    QString path;
};

struct CommentOptions {
    QString folder;          // ends with "/"
    bool addNumber = false;  // put the part's number in front of the name
    int rowCount = 0;        // rows of the whole parse list: the width of a failed row's number
};

class CommentList {
public:
    // request: the header set every item is given (shared, not owned). The downloader and the
    // timer outlive the list, and the downloader ends its transfers before the list goes: they
    // write into the jobs' answer buffers.
    CommentList(Downloader& downloader, Timer& limitTimer, const resolve::SiteSettings& site,
                const HeaderLines* request = nullptr);
    ~CommentList();
    CommentList(const CommentList&) = delete;
    CommentList& operator=(const CommentList&) = delete;

    // Commands. The starts are refused (false) while a stop is being carried out.
    // Appends a job per row, renumbers every job, clears the limit stop and starts every job that
    // is not in the downloader yet.
    bool queueParts(const QList<PartRow>& rows, const CommentOptions& options);
    // Every job that is not in the downloader waits again and is started; the others go on.
    bool startAll();
    // Stops every job; once the downloader has let go of all of them, waiting and fetching jobs
    // become Stopped and whenStopped runs. A stop asked during a stop joins it.
    void stopAll(std::function<void()> whenStopped = {});
    // Stops everything, then empties the jobs and the finished list. Saved files stay.
    void clear(std::function<void()> whenCleared = {});
    void clearFinished();
    // Whether a refusal by the site stops everything a moment later.
    void setStopOnLimit(bool on) { stopOnLimit_ = on; }
    // What the limit timer does when it runs out.
    void stopAfterLimit();

    // The file a part's comments are saved as when the name is free: the options' folder, the
    // part's number and title as its video is named, ".xml". Its subtitles take the same stem with
    // ".ass".
    static QString pathFor(const PartRow& row, const CommentOptions& options);
    // The part's comment file (or, with subtitles, the subtitles made of it) saved in the folder
    // by an earlier run, whatever its name; empty when there is none. A rerun finds them there
    // instead of fetching again.
    static QString savedFile(const PartRow& row, const FolderFiles& folder, bool subtitles);

    // State: the jobs in list order.
    int count() const { return int(entries_.size()); }
    const CommentJob& job(int index) const;
    QList<CommentJob> jobs() const;
    const QList<FinishedComment>& finished() const { return finished_; }
    bool stopping() const { return stopping_; }
    // Some job is running or queued in the downloader.
    bool busy() const;
    // Set by the limit stop; cleared by a start.
    bool stoppedAfterLimit() const { return stoppedAfterLimit_; }

    // After every change of the jobs, the finished list or the stopping state.
    std::function<void()> onChanged;
    // After a comment file has been written whole, with the path it was written to.
    std::function<void(const QString& path)> onSaved;
    // A job has ended without its file: failed, refused, not saved, or stopped (its state and
    // failure say which). It stays in the list for another start.
    std::function<void(const CommentJob&)> onEnded;

private:
    struct Entry;

    void startIdle(bool markWaiting);
    void finishStopIfIdle();
    void onStatus(ItemId item, core::ItemStatus status);
    void onError(ItemId item, const std::string& text, int code);
    void onCompleted(ItemId item);
    Failure save(Entry& entry);
    Failure writeFile(CommentJob& job, const QByteArray& document);
    int indexOf(ItemId item) const;
    void changed();

    Downloader& downloader_;
    Timer& limitTimer_;
    const resolve::SiteSettings& site_;
    const HeaderLines* request_;

    std::vector<std::unique_ptr<Entry>> entries_;
    QList<FinishedComment> finished_;
    CommentId lastId_ = 0;
    bool stopOnLimit_ = true;
    bool stoppedAfterLimit_ = false;
    bool stopping_ = false;
    std::vector<std::function<void()>> whenStopped_;
};

}  // namespace core
