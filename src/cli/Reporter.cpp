#include "cli/Reporter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace cli {

namespace {

class TextReporter final : public Reporter {
public:
    TextReporter(QIODevice* out, bool terminal, int width) : view_(out, terminal, width) {}

    void listed(const QList<ListedPart>& parts) override {
        for (const ListedPart& p : parts) {
            view_.message(
                QStringLiteral("%1  [%2] %3  %4  %5")
                    .arg(p.position, 3)
                    .arg(p.number, p.name, p.quality.isEmpty() ? QStringLiteral("-") : p.quality,
                         p.segments == 1 ? QStringLiteral("1 segment")
                                         : QStringLiteral("%1 segments").arg(p.segments)));
        }
    }
    void taskStarted(const QString& name) override {
        view_.message(QStringLiteral("started  %1").arg(name));
    }
    void progress(const QList<TaskProgress>& running) override { view_.draw(running); }
    void taskDone(const QString& name, const QString& file) override {
        view_.forget(name);
        view_.message(QStringLiteral("saved    %1").arg(file));
    }
    void skipped(const QString& name, const QString& file, const QString& why) override {
        view_.message(why == QLatin1String("in-archive")
                          ? QStringLiteral("skipped  %1 (in the archive)").arg(name)
                          : QStringLiteral("skipped  %1 (already there)").arg(file));
    }
    void taskFailed(const QString& name, const QString& reason, const QString&) override {
        view_.forget(name);
        view_.message(QStringLiteral("failed   %1: %2").arg(name, reason));
    }
    void mergeStarted(const QString& file) override {
        view_.message(QStringLiteral("joining  %1").arg(file));
    }
    void merged(const QString& file) override {
        view_.message(QStringLiteral("joined   %1").arg(file));
    }
    void mergeFailed(const QString& file, const QString& reason, const QString&) override {
        view_.message(QStringLiteral("not joined %1: %2").arg(file, reason));
    }
    void remuxStarted(const QString& file) override {
        view_.message(QStringLiteral("remuxing %1").arg(file));
    }
    void remuxed(const QString& file) override {
        view_.message(QStringLiteral("remuxed  %1").arg(file));
    }
    void remuxFailed(const QString& file, const QString& reason, const QString&) override {
        view_.message(QStringLiteral("not remuxed %1: %2").arg(file, reason));
    }
    void commentSaved(const QString& file) override {
        view_.message(QStringLiteral("comments %1").arg(file));
    }
    void commentFailed(const QString& name, const QString& reason, const QString&) override {
        view_.message(QStringLiteral("comments of %1 failed: %2").arg(name, reason));
    }
    void subtitlesSaved(const QString& file, const QString& note) override {
        view_.message(note.isEmpty()
                          ? QStringLiteral("subtitles %1").arg(file)
                          : QStringLiteral("subtitles %1 (incomplete: %2)").arg(file, note));
    }
    void subtitlesFailed(const QString& file, const QString& reason) override {
        view_.message(QStringLiteral("subtitles %1 failed: %2").arg(file, reason));
    }
    void error(const QString& text, const QString&) override { view_.message(text); }
    void stopping(int signal) override {
        Q_UNUSED(signal);
        view_.message(QStringLiteral("stopping: unfinished downloads keep their .zoq files; a "
                                     "running join finishes (press Ctrl-C again to end it)"));
    }
    void finished(int exitCode, const QStringList& failures) override {
        view_.clear();
        if (failures.isEmpty()) {
            if (exitCode == 0) view_.message(QStringLiteral("done"));
            return;
        }
        view_.message(QStringLiteral("%1 failed:").arg(failures.size()));
        for (const QString& line : failures) view_.message(QStringLiteral("  ") + line);
    }

private:
    ProgressView view_;
};

class JsonReporter final : public Reporter {
public:
    explicit JsonReporter(QIODevice* out) : out_(out) {}

    void listed(const QList<ListedPart>& parts) override {
        for (const ListedPart& p : parts) {
            emitEvent({{"event", "part"},
                       {"position", p.position},
                       {"number", p.number},
                       {"name", p.name},
                       {"quality", p.quality},
                       {"segments", p.segments}});
        }
    }
    void taskStarted(const QString& name) override {
        emitEvent({{"event", "started"}, {"name", name}});
    }
    void progress(const QList<TaskProgress>& running) override {
        for (const TaskProgress& t : running) {
            emitEvent({{"event", "progress"},
                       {"name", t.name},
                       {"size", double(t.size)},
                       {"done", double(t.done)},
                       {"speed", t.speed}});
        }
    }
    void taskDone(const QString& name, const QString& file) override {
        emitEvent({{"event", "saved"}, {"name", name}, {"file", file}});
    }
    void skipped(const QString& name, const QString& file, const QString& why) override {
        emitEvent({{"event", "skipped"}, {"name", name}, {"file", file}, {"reason", why}});
    }
    void taskFailed(const QString& name, const QString& reason, const QString& cause) override {
        emitEvent(withCause({{"event", "failed"}, {"name", name}, {"reason", reason}}, cause));
    }
    void mergeStarted(const QString& file) override {
        emitEvent({{"event", "joining"}, {"file", file}});
    }
    void merged(const QString& file) override { emitEvent({{"event", "joined"}, {"file", file}}); }
    void mergeFailed(const QString& file, const QString& reason, const QString& cause) override {
        emitEvent(
            withCause({{"event", "join-failed"}, {"file", file}, {"reason", reason}}, cause));
    }
    void remuxStarted(const QString& file) override {
        emitEvent({{"event", "remuxing"}, {"file", file}});
    }
    void remuxed(const QString& file) override {
        emitEvent({{"event", "remuxed"}, {"file", file}});
    }
    void remuxFailed(const QString& file, const QString& reason, const QString& cause) override {
        emitEvent(
            withCause({{"event", "remux-failed"}, {"file", file}, {"reason", reason}}, cause));
    }
    void commentSaved(const QString& file) override {
        emitEvent({{"event", "comments"}, {"file", file}});
    }
    void commentFailed(const QString& name, const QString& reason, const QString& cause) override {
        emitEvent(
            withCause({{"event", "comments-failed"}, {"name", name}, {"reason", reason}}, cause));
    }
    void subtitlesSaved(const QString& file, const QString& note) override {
        emitEvent({{"event", "subtitles"}, {"file", file}, {"incomplete", note}});
    }
    void subtitlesFailed(const QString& file, const QString& reason) override {
        emitEvent({{"event", "subtitles-failed"}, {"file", file}, {"reason", reason}});
    }
    void error(const QString& text, const QString& cause) override {
        emitEvent(withCause({{"event", "error"}, {"message", text}}, cause));
    }
    void stopping(int signal) override { emitEvent({{"event", "stopping"}, {"signal", signal}}); }
    void finished(int exitCode, const QStringList& failures) override {
        emitEvent({{"event", "finished"},
                   {"exit", exitCode},
                   {"failures", QJsonArray::fromStringList(failures)}});
    }

private:
    static QJsonObject withCause(QJsonObject object, const QString& cause) {
        if (!cause.isEmpty()) object.insert(QStringLiteral("cause"), cause);
        return object;
    }
    void emitEvent(const QJsonObject& object) {
        out_->write(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
    }

    QIODevice* out_;
};

}  // namespace

std::unique_ptr<Reporter> makeTextReporter(QIODevice* out, bool terminal, int width) {
    return std::make_unique<TextReporter>(out, terminal, width);
}

std::unique_ptr<Reporter> makeJsonReporter(QIODevice* out) {
    return std::make_unique<JsonReporter>(out);
}

}  // namespace cli
