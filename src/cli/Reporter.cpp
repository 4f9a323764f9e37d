/*
 * Turns the events of a download run into output, either as lines for a person or as one JSON
 * object per line for a program. Callers reach the two implementations only through the factory
 * functions at the end, which hand back the Reporter interface; each event is one virtual call
 * that is formatted and written at once. The text side sends every line through its view, by
 * message for what went well and by warn for what did not, while the JSON side funnels everything
 * through emitEvent, which filters by verbosity. Failures pass both filters even when quiet. Both
 * sides share the two resume functions' reading of a ResumeFact, so prose and keyword come from
 * the same kind.
 */
#include "cli/Reporter.h"
#include "core/Naming.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace cli {

// Gives the sentence for a resume fact, or a null string for Kind::None. Only Resumed uses the
// numbers: done 500 and size 2000 give "resuming at 500 of 2000 bytes". Both callers test for None
// first, so that the empty text is never printed.
QString resumeText(const core::ResumeFact& fact) {
    using K = core::ResumeFact::Kind;
    // No default label, so a compiler that checks enum switches can point out a kind added later
    // but not handled here.
    switch (fact.kind) {
        case K::Resumed:
            return QStringLiteral("resuming at %1 of %2 bytes").arg(fact.done).arg(fact.size);
        case K::FileChanged:
            return QStringLiteral("starting over: the server's file changed");
        case K::OtherSize:
            return QStringLiteral("starting over: the server's file has another size");
        case K::RangesRefused:
            return QStringLiteral("starting over: the server no longer serves parts of the file");
        case K::RecordDamaged:
            return QStringLiteral("starting over: the control record is damaged");
        case K::RecordForeign:
            return QStringLiteral("starting over: the control record belongs to another file");
        case K::None:
            break;
    }
    return {};
}

// The machine-readable twin of resumeText, which must cover the same kinds. The words go out as
// the "cause" of a "starting-over" event, so changing one breaks programs that match on it; the
// "resumed" word is not reached from there, because that kind has an event of its own.
QString resumeKeyword(const core::ResumeFact& fact) {
    using K = core::ResumeFact::Kind;
    switch (fact.kind) {
        case K::Resumed:
            return QStringLiteral("resumed");
        case K::FileChanged:
            return QStringLiteral("file-changed");
        case K::OtherSize:
            return QStringLiteral("other-size");
        case K::RangesRefused:
            return QStringLiteral("ranges-refused");
        case K::RecordDamaged:
            return QStringLiteral("record-damaged");
        case K::RecordForeign:
            return QStringLiteral("record-foreign");
        case K::None:
            break;
    }
    return {};
}

namespace {

// Writes for a person. What went well goes through tell and is silenced by quiet; failures call
// view_.warn directly and are therefore shown at every verbosity.
class TextReporter final : public Reporter {
public:
    explicit TextReporter(const TextOutput& output)
        : view_(output.out, output.err, output.terminal, output.width),
          verbosity_(output.verbosity) {}

    void listed(const QList<ListedPart>& parts, bool asked) override {
        // A listing the user asked for is the result itself, so quiet does not suppress it.
        if (quiet() && !asked) return;
        for (const ListedPart& p : parts) {
            // The position is right-aligned to three columns and fills %1 first; the four strings
            // then fill %2 to %5 in a single pass, so a "%1" inside a part's name stays as it is.
            // Position 7 with no quality and one segment reads "  7  [number] name  -  1 segment".
            view_.message(
                QStringLiteral("%1  [%2] %3  %4  %5")
                    .arg(p.position, 3)
                    .arg(p.number, p.name, p.quality.isEmpty() ? QStringLiteral("-") : p.quality,
                         p.segments == 1 ? QStringLiteral("1 segment")
                                         : QStringLiteral("%1 segments").arg(p.segments)));
        }
    }
    void taskStarted(const QString& name) override {
        // The leading word is padded to nine columns, as in "saved    " and "joining  ", so that
        // the names below each other line up.
        tell(QStringLiteral("started  %1").arg(name));
    }
    void taskResumed(const QString& name, const core::ResumeFact& fact) override {
        if (fact.kind != core::ResumeFact::Kind::None)
            tell(QStringLiteral("%1: %2").arg(name, resumeText(fact)));
    }
    void progress(const QList<TaskProgress>& running) override {
        if (!quiet()) view_.draw(running);
    }
    void taskDone(const QString& name, const QString& file) override {
        // The view drops the task before its closing line is written, and does so when quiet too,
        // since tell alone looks at the verbosity.
        view_.forget(name);
        tell(QStringLiteral("saved    %1").arg(file));
    }
    void skipped(const QString& name, const QString& file, const QString& why) override {
        // Only the exact word "in-archive" selects the first wording, which names the task; any
        // other reason reads as "already there" and names the file.
        tell(why == QLatin1String("in-archive")
                 ? QStringLiteral("skipped  %1 (in the archive)").arg(name)
                 : QStringLiteral("skipped  %1 (already there)").arg(file));
    }
    // Only the file name parts are shown, without their directories; the task's name is left out.
    // The JSON event carries all three values in full.
    void otherFile(const QString&, const QString& taken, const QString& file) override {
        tell(QStringLiteral("%1 is another file: saving as %2")
                 .arg(kdl::fileNamePart(taken), kdl::fileNamePart(file)));
    }
    void taskFailed(const QString& name, const QString& reason, const QString&) override {
        view_.forget(name);
        view_.warn(QStringLiteral("failed   %1: %2").arg(name, reason));
    }
    void mergeStarted(const QString& file) override {
        tell(QStringLiteral("joining  %1").arg(file));
    }
    void merged(const QString& file) override { tell(QStringLiteral("joined   %1").arg(file)); }
    void mergeFailed(const QString& file, const QString& reason, const QString&) override {
        view_.warn(QStringLiteral("not joined %1: %2").arg(file, reason));
    }
    void remuxStarted(const QString& file) override {
        tell(QStringLiteral("remuxing %1").arg(file));
    }
    void remuxed(const QString& file) override { tell(QStringLiteral("remuxed  %1").arg(file)); }
    void remuxFailed(const QString& file, const QString& reason, const QString&) override {
        view_.warn(QStringLiteral("not remuxed %1: %2").arg(file, reason));
    }
    void commentSaved(const QString& file) override {
        tell(QStringLiteral("comments %1").arg(file));
    }
    void commentFailed(const QString& name, const QString& reason, const QString&) override {
        view_.warn(QStringLiteral("comments of %1 failed: %2").arg(name, reason));
    }
    void subtitlesSaved(const QString& file, const QString& note) override {
        // Saved, but lacking what the broken comment document lacked: a warning.
        if (note.isEmpty())
            tell(QStringLiteral("subtitles %1").arg(file));
        else
            view_.warn(QStringLiteral("subtitles %1 (incomplete: %2)").arg(file, note));
    }
    void subtitlesFailed(const QString& file, const QString& reason) override {
        view_.warn(QStringLiteral("subtitles %1 failed: %2").arg(file, reason));
    }
    void error(const QString& text, const QString&) override { view_.warn(text); }
    void request(const QString& what, const QString& url, const QString& file) override {
        if (verbosity_ != Verbosity::Verbose) return;
        // The strings must go in with one arg call. Addresses often hold escapes such as "%2F",
        // and in a chain of calls the "%2" of that escape would be taken for the lowest marker and
        // swallow the file name meant for %3.
        view_.warn(file.isEmpty() ? QStringLiteral("request  %1: %2").arg(what, url)
                                  : QStringLiteral("request  %1: %2 -> %3").arg(what, url, file));
    }
    void note(const QString& text) override {
        if (verbosity_ == Verbosity::Verbose) view_.warn(text);
    }
    void resized(int width) override { view_.resize(width); }
    // Shown even when quiet. The wording is the same for every signal, so the number goes unused
    // here; the JSON event reports it.
    void stopping(int signal) override {
        Q_UNUSED(signal);
        view_.warn(
            QStringLiteral("stopping: unfinished downloads keep their .zoq files; a "
                           "running join finishes (press Ctrl-C again to end it)"));
    }
    void finished(int exitCode, const QStringList& failures) override {
        // The progress display is cleared before the summary is written, whatever the verbosity.
        view_.clear();
        if (failures.isEmpty()) {
            // With an empty failure list and a nonzero exit code nothing is printed, so "done"
            // appears only for a run that really succeeded.
            if (exitCode == 0) tell(QStringLiteral("done"));
            return;
        }
        // The summary ignores quiet. Two failures give "2 failed:" followed by two lines, each
        // indented by two spaces.
        view_.warn(QStringLiteral("%1 failed:").arg(failures.size()));
        for (const QString& line : failures) view_.warn(QStringLiteral("  ") + line);
    }

private:
    // Only Quiet counts; Normal and Verbose behave alike wherever this is asked.
    bool quiet() const { return verbosity_ == Verbosity::Quiet; }
    // A line of what the run did: on standard output, not when quiet.
    void tell(const QString& line) {
        if (!quiet()) view_.message(line);
    }

    // Every line and every progress drawing of this class goes through this one view.
    ProgressView view_;
    Verbosity verbosity_;
};

// Writes for a program: each event is an object with an "event" key that tells its type, and the
// remaining keys depend on that type.
class JsonReporter final : public Reporter {
public:
    JsonReporter(QIODevice* out, Verbosity verbosity) : out_(out), verbosity_(verbosity) {}

    void listed(const QList<ListedPart>& parts, bool asked) override {
        for (const ListedPart& p : parts) {
            // Kind::Problem is used here for its effect on the filter, not because anything
            // failed: a listing that was asked for must come out under quiet as well.
            emitEvent(asked ? Kind::Problem : Kind::Result, {{"event", "part"},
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
    void taskResumed(const QString& name, const core::ResumeFact& fact) override {
        if (fact.kind == core::ResumeFact::Kind::None) return;
        // A resume and a fresh start are separate events: the first carries byte counts, the
        // second a keyword and a sentence.
        if (fact.kind == core::ResumeFact::Kind::Resumed) {
            // The counts go out as doubles, which hold whole numbers exactly up to 2^53, far above
            // the size of a real file.
            emitEvent({{"event", "resuming"},
                       {"name", name},
                       {"done", double(fact.done)},
                       {"size", double(fact.size)}});
        } else {
            emitEvent({{"event", "starting-over"},
                       {"name", name},
                       {"cause", resumeKeyword(fact)},
                       {"reason", resumeText(fact)}});
        }
    }
    // Emits one event per running task on each call, with no thinning out here, so the caller's
    // rate decides how much is written. These are results, so quiet drops them.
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
        // The reason is passed on as given, without the mapping to two wordings that the text side
        // does.
        emitEvent({{"event", "skipped"}, {"name", name}, {"file", file}, {"reason", why}});
    }
    void otherFile(const QString& name, const QString& taken, const QString& file) override {
        emitEvent({{"event", "renamed"}, {"name", name}, {"taken", taken}, {"file", file}});
    }
    void taskFailed(const QString& name, const QString& reason, const QString& cause) override {
        emitEvent(Kind::Problem,
                  withCause({{"event", "failed"}, {"name", name}, {"reason", reason}}, cause));
    }
    void mergeStarted(const QString& file) override {
        emitEvent({{"event", "joining"}, {"file", file}});
    }
    void merged(const QString& file) override { emitEvent({{"event", "joined"}, {"file", file}}); }
    void mergeFailed(const QString& file, const QString& reason, const QString& cause) override {
        emitEvent(Kind::Problem,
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
            Kind::Problem,
            withCause({{"event", "remux-failed"}, {"file", file}, {"reason", reason}}, cause));
    }
    void commentSaved(const QString& file) override {
        emitEvent({{"event", "comments"}, {"file", file}});
    }
    void commentFailed(const QString& name, const QString& reason, const QString& cause) override {
        emitEvent(
            Kind::Problem,
            withCause({{"event", "comments-failed"}, {"name", name}, {"reason", reason}}, cause));
    }
    void subtitlesSaved(const QString& file, const QString& note) override {
        // A note raises the event to a problem, so incomplete subtitles are reported under quiet
        // too. The "incomplete" key is present in both cases and is an empty string when nothing
        // was lacking.
        emitEvent(note.isEmpty() ? Kind::Result : Kind::Problem,
                  {{"event", "subtitles"}, {"file", file}, {"incomplete", note}});
    }
    void subtitlesFailed(const QString& file, const QString& reason) override {
        emitEvent(Kind::Problem,
                  {{"event", "subtitles-failed"}, {"file", file}, {"reason", reason}});
    }
    void error(const QString& text, const QString& cause) override {
        emitEvent(Kind::Problem, withCause({{"event", "error"}, {"message", text}}, cause));
    }
    void request(const QString& what, const QString& url, const QString& file) override {
        QJsonObject event{{"event", "request"}, {"name", what}, {"url", url}};
        // The key is left out when there is no file, so a reader has to test for its presence.
        if (!file.isEmpty()) event.insert(QStringLiteral("file"), file);
        emitEvent(Kind::Detail, event);
    }
    void note(const QString& text) override {
        emitEvent(Kind::Detail, {{"event", "note"}, {"message", text}});
    }
    void stopping(int signal) override {
        emitEvent(Kind::Problem, {{"event", "stopping"}, {"signal", signal}});
    }
    // Sent for every run, successful or not, and at every verbosity, unlike the text summary. With
    // no failures the "failures" key holds an empty array.
    void finished(int exitCode, const QStringList& failures) override {
        emitEvent(Kind::Problem, {{"event", "finished"},
                                  {"exit", exitCode},
                                  {"failures", QJsonArray::fromStringList(failures)}});
    }

private:
    // Takes the object by value and returns it, adding "cause" only when there is one; an unknown
    // cause is thus a missing key, not an empty string.
    static QJsonObject withCause(QJsonObject object, const QString& cause) {
        if (!cause.isEmpty()) object.insert(QStringLiteral("cause"), cause);
        return object;
    }
    // Problems are told whatever the verbosity, results unless quiet, details when verbose.
    enum class Kind { Problem, Result, Detail };

    // The shorthand for ordinary results: an event sent without a kind vanishes under quiet, so
    // failures have to name Kind::Problem.
    void emitEvent(const QJsonObject& object) { emitEvent(Kind::Result, object); }
    // The one place where JSON output is filtered. At Normal, for instance, "saved" passes and
    // "note" is dropped; at Quiet both are dropped and "failed" still passes.
    void emitEvent(Kind kind, const QJsonObject& object) {
        if (kind == Kind::Result && verbosity_ == Verbosity::Quiet) return;
        if (kind == Kind::Detail && verbosity_ != Verbosity::Verbose) return;
        // Compact form puts no line breaks between members, and JSON escapes those inside strings,
        // so the newline added here is a reliable separator. QJsonObject keeps its keys sorted, so
        // "cause" comes before "event" and readers must not rely on the order written above.
        out_->write(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
    }

    // Not owned: nothing here deletes it, so the device must outlive the reporter.
    QIODevice* out_;
    Verbosity verbosity_;
};

}  // namespace

std::unique_ptr<Reporter> makeTextReporter(const TextOutput& output) {
    return std::make_unique<TextReporter>(output);
}

// The short form for a single device: no separate error device is given, and the verbosity is
// fixed at Normal.
std::unique_ptr<Reporter> makeTextReporter(QIODevice* out, bool terminal, int width) {
    return makeTextReporter(TextOutput{out, nullptr, terminal, width, Verbosity::Normal});
}

// The device is borrowed, so the caller keeps it open for as long as the returned reporter is
// used.
std::unique_ptr<Reporter> makeJsonReporter(QIODevice* out, Verbosity verbosity) {
    return std::make_unique<JsonReporter>(out, verbosity);
}

}  // namespace cli
