#pragma once
// One run of kestrova-cli on the core: resolve the address, list its parts, download the chosen
// ones, join the parts of several segments, save their comments, and end with an exit code. Every
// wait is a callback of the core; nothing here loops.

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

#include "cli/Options.h"
#include "cli/Reporter.h"
#include "core/Downloader.h"
#include "core/Parts.h"
#include "core/SiteSettings.h"

namespace kdl {
class HttpClient;
class QtDispatcher;
struct TclHttpRequest;
}  // namespace kdl

namespace core {
class CommentList;
class MergeList;
class QtTimer;
class Resolver;
class TaskList;
}  // namespace core

namespace cli {

enum ExitCode { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

class Run {
public:
    // joinerPath: where FlvBind.exe is, asked at each merge.
    Run(const Options& options, const resolve::SiteSettings& site, Reporter& reporter,
        std::function<QString()> joinerPath);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Starts; onFinished(exit code) comes once, never inside this call.
    void start();
    // Skips the resolution: downloads these rows as if they had been listed and chosen (the task
    // benchmark feeds addresses of its own server this way).
    void download(const QList<core::PartRow>& chosen, int rowCount);
    // Tasks still in the list when the run finished (failed ones).
    int tasksLeft() const;

    // A signal: stops everything the way "全部暂停" does (unfinished files stay for a resume),
    // then finishes with 128 + signal. A second signal ends the joiner and finishes at once.
    void interrupt(int signal);

    std::function<void(int exitCode)> onFinished;

private:
    void listed();
    void tasksChanged();
    void commentsChanged();
    void convertComments(const QString& xmlPath);
    void tick();
    void checkDone();
    void finish(int code);

    Options options_;
    resolve::SiteSettings site_;
    Reporter& reporter_;
    std::function<QString()> joinerPath_;

    std::unique_ptr<kdl::QtDispatcher> dispatcher_;
    std::unique_ptr<kdl::TclHttpRequest> headers_;
    std::unique_ptr<kdl::HttpClient> pages_;
    std::unique_ptr<core::Downloader> videos_;
    std::unique_ptr<core::Downloader> requests_;
    std::unique_ptr<core::Downloader> commentLoader_;
    std::unique_ptr<core::QtTimer> mergeDelay_;
    std::unique_ptr<core::QtTimer> limitTimer_;
    std::unique_ptr<core::Resolver> resolver_;
    std::unique_ptr<core::TaskList> tasks_;
    std::unique_ptr<core::MergeList> merges_;
    std::unique_ptr<core::CommentList> comments_;
    QTimer ticker_;

    enum class Stage { Idle, Resolving, Working, Stopping, Done } stage_ = Stage::Idle;
    int signal_ = 0;
    bool checkQueued_ = false;
    int stopsPending_ = 0;
    QStringList failures_;

    // The state last told of each task, to tell only what changed.
    struct Told {
        int state = -1;
    };
    QHash<long long, Told> told_;
    int toldMerge_ = 0;
    QHash<long long, int> commentStates_;
};

}  // namespace cli
