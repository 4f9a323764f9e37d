#pragma once
// What a run tells its user: readable lines (with progress bars on a terminal) or one JSON object
// per line for scripts.

#include <QIODevice>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

#include "cli/Progress.h"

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

    virtual void listed(const QList<ListedPart>& parts) = 0;
    virtual void taskStarted(const QString& name) = 0;
    // The running tasks, once a second.
    virtual void progress(const QList<TaskProgress>& running) = 0;
    virtual void taskDone(const QString& name, const QString& file) = 0;
    // A part not downloaded: why is "already-there" (file is its file) or "in-archive" (file is
    // the archive).
    virtual void skipped(const QString& name, const QString& file, const QString& why) = 0;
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
    virtual void stopping(int signal) = 0;
    // The last event: the exit code and each failure's line.
    virtual void finished(int exitCode, const QStringList& failures) = 0;
};

// terminal: bars redrawn in place; otherwise plain lines only.
std::unique_ptr<Reporter> makeTextReporter(QIODevice* out, bool terminal, int width = 80);
std::unique_ptr<Reporter> makeJsonReporter(QIODevice* out);

}  // namespace cli
