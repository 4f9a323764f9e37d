#pragma once
// What a run tells its user: readable lines (with progress bars on a terminal) or one JSON object
// per line for scripts.
//
// Readable lines go where wget and yt-dlp put them: the listing, the bars and what was saved or
// skipped on standard output; failures, warnings and the details of --verbose on standard error.
// JSON events are one stream on standard output, failures and errors included (a program reads
// one ordered stream); nothing of the run is written to standard error then.

#include <QIODevice>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

#include "cli/Options.h"
#include "cli/Progress.h"
#include "core/Downloader.h"

namespace cli {

struct ListedPart {
    int position = 0;  // from 1, as --parts counts
    QString number;    // the caption ("1", "01", "×" when its play address failed)
    QString name;
    QString quality;
    int segments = 0;
};

class Reporter {
public:
    virtual ~Reporter() = default;

    // asked: the listing is what the run is for (--list), told even when quiet.
    virtual void listed(const QList<ListedPart>& parts, bool asked = false) = 0;
    virtual void taskStarted(const QString& name) = 0;
    // What a start made of the bytes the task's file already had: continued them, or started
    // over and why. Told once the downloader knows, after taskStarted.
    virtual void taskResumed(const QString& name, const core::ResumeFact& fact) = 0;
    // The running tasks, once a second.
    virtual void progress(const QList<TaskProgress>& running) = 0;
    virtual void taskDone(const QString& name, const QString& file) = 0;
    // A part not downloaded: why is "already-there" (file is its file) or "in-archive" (file is
    // the archive).
    virtual void skipped(const QString& name, const QString& file, const QString& why) = 0;
    // The file a part's download would take is another file (taken: its path), so it is saved
    // under the next free name (file).
    virtual void otherFile(const QString& name, const QString& taken, const QString& file) = 0;
    // cause: a stable keyword for programs reading the output ("http-status", "timed-out", …);
    // reason: the words for people.
    virtual void taskFailed(const QString& name, const QString& reason,
                            const QString& cause = {}) = 0;
    virtual void mergeStarted(const QString& file) = 0;
    virtual void merged(const QString& file) = 0;
    virtual void mergeFailed(const QString& file, const QString& reason,
                             const QString& cause = {}) = 0;
    // A complete part is being put into MP4 or MKV (file: the FLV), has been (file: the new one,
    // the FLV is gone), or could not be (the FLV stays).
    virtual void remuxStarted(const QString& file) = 0;
    virtual void remuxed(const QString& file) = 0;
    virtual void remuxFailed(const QString& file, const QString& reason,
                             const QString& cause = {}) = 0;
    virtual void commentSaved(const QString& file) = 0;
    virtual void commentFailed(const QString& name, const QString& reason,
                               const QString& cause = {}) = 0;
    // note: what the subtitles lack when the comment document broke off; empty when whole.
    virtual void subtitlesSaved(const QString& file, const QString& note) = 0;
    virtual void subtitlesFailed(const QString& file, const QString& reason) = 0;
    // The run could not go on (the page could not be read, a wrong --parts).
    virtual void error(const QString& text, const QString& cause = {}) = 0;
    // Told with --verbose only: a request about to be made (what: the part, segment or comment
    // file; file: where its answer goes, empty for one kept in memory), and any other detail.
    virtual void request(const QString& what, const QString& url, const QString& file) = 0;
    virtual void note(const QString& text) = 0;
    // The terminal has a new width.
    virtual void resized(int width) { Q_UNUSED(width); }
    virtual void stopping(int signal) = 0;
    // The last event: the exit code and each failure's line.
    virtual void finished(int exitCode, const QStringList& failures) = 0;
};

struct TextOutput {
    QIODevice* out = nullptr;  // results and bars
    QIODevice* err = nullptr;  // failures, warnings, details; null: out
    bool terminal = false;     // out is a terminal: bars redrawn in place; else plain lines only
    int width = 80;
    Verbosity verbosity = Verbosity::Normal;
};

// "resuming at N of M bytes", "starting over: the server's file changed", …
QString resumeText(const core::ResumeFact& fact);
// A stable keyword for how a start began: "resumed", "file-changed", "other-size", …
QString resumeKeyword(const core::ResumeFact& fact);

std::unique_ptr<Reporter> makeTextReporter(const TextOutput& output);
// Everything on `out`, at the normal verbosity.
std::unique_ptr<Reporter> makeTextReporter(QIODevice* out, bool terminal, int width = 80);
std::unique_ptr<Reporter> makeJsonReporter(QIODevice* out, Verbosity verbosity = Verbosity::Normal);

}  // namespace cli
