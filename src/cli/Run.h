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
#include "core/UploaderLookup.h"

namespace core {
class FolderFiles;
class Session;
struct SessionSettings;
}  // namespace core

namespace cli {

enum ExitCode { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

// What the command line asks of the core: downloads at once, the tries of a failed transfer and
// the pause between them.
core::SessionSettings sessionSettings(const Options& options, const resolve::SiteSettings& site);

class Run {
public:
    // joinerPath: where FlvBind.exe is, asked at each merge; empty: where the program finds it.
    Run(const Options& options, const resolve::SiteSettings& site, Reporter& reporter,
        std::function<QString()> joinerPath = {});
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // What the archive holds (read by the caller, within its bound): its parts are skipped.
    void setArchive(const QByteArray& text);
    // Starts; onFinished(exit code) comes once, never inside this call.
    void start();
    // Skips the resolution: downloads these rows as if they had been listed and chosen (the task
    // benchmark feeds addresses of its own server this way).
    void download(const QList<core::PartRow>& picked, int rowCount);
    // Tasks still in the list when the run finished (failed ones).
    int tasksLeft() const;

    // A signal: stops everything the way "全部暂停" does (unfinished files stay for a resume),
    // then finishes with 128 + signal. A second signal ends the joiner and finishes at once.
    void interrupt(int signal);

    std::function<void(int exitCode)> onFinished;

private:
    void uploaderListed();
    // The uploader's videos cannot be had; null: page 1 of the listing could not be read.
    void notListed(const core::UploaderLookup::LookupFailure* failure);
    void nextVideo();
    void queueNextVideo();
    QString withAddress(const QString& text) const;
    // A part has all its files: recorded in the archive when there is one.
    void partComplete(const QString& cid);
    // The archive cannot be written: the run stops as after a signal, and fails.
    void stopForArchive();
    void listed();
    void tasksChanged();
    void convertComments(const QString& xmlPath);
    // Queues the comments of the rows, but for those whose files are already there (saved: the
    // folder's own files, read once for the videos and their comments).
    void queueComments(const QList<core::PartRow>& rows, int rowCount,
                       const core::FolderFiles& saved);
    void tick();
    void checkDone();
    void finish(int code);

    Options options_;
    Reporter& reporter_;
    // The videos of the batch: the addresses given, then the uploader's; the next to take.
    QStringList addresses_;
    qsizetype next_ = 0;
    QString address_;  // the video under way
    QSet<QString> archived_;
    std::unique_ptr<core::Session> session_;
    QTimer ticker_;

    enum class Stage { Idle, Listing, Resolving, Working, Stopping, Done } stage_ = Stage::Idle;
    int signal_ = 0;
    bool archiveFailed_ = false;
    bool checkQueued_ = false;
    QStringList failures_;

    // Tasks already told as running, to tell each start once.
    QSet<long long> toldRunning_;
    // What was told of each task's start: a new fact is told once.
    QHash<long long, core::ResumeFact> toldResume_;
    // The address of each segment by part and segment number, for --verbose.
    QHash<QString, QString> segmentUrls_;
};

}  // namespace cli
