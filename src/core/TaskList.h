#pragma once
// The video task list: parse rows become tasks, one per segment address, each over an item of a
// downloader. The state of every task lives here, typed; a window or another front end shows it
// and forwards the user's commands by task ID. Waits for stopped tasks are states that the
// downloader's completions move on, never loops.

#include <QList>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core/Downloader.h"
#include "core/Failure.h"
#include "core/Naming.h"
#include "core/Parts.h"
#include "core/Provenance.h"

namespace core {

using TaskId = long long;

enum class TaskState { Waiting, Running, Paused, Failed, Done };

// What changed of a task since the view last looked.
enum TaskChange : unsigned {
    tcNone = 0,
    tcAdded = 1u << 0,
    tcStateChanged = 1u << 1,
    tcNameChanged = 1u << 2,
    tcSizeChanged = 1u << 3,
    tcProgressChanged = 1u << 4,
    tcSpeedChanged = 1u << 5,
    tcResumeChanged = 1u << 6,
};

// The count line under the task list, as a fact: the window words it.
struct RemainingNote {
    enum class Kind {
        Cleared,  // the list was emptied by a clear
        Left,     // count tasks are still in the list
        Ended,    // the downloads ended with the list empty
    };
    Kind kind = Kind::Cleared;
    int count = 0;
    bool operator==(const RemainingNote&) const = default;
};

// Why a part whose segments have all been saved does not go to its join.
enum class NotJoinable {
    MergeOff,        // automatic joining is off
    NotFlv,          // a segment is not an FLV file: only FLV segments are joined
    SegmentMissing,  // a saved segment has been deleted since
};

struct TaskOptions {
    QString folder;               // ends with "/"; taken once per command
    bool numbersAsNames = false;  // the name is the part's number alone
    bool addNumber = true;        // the part's number goes before the title
    int threads = 5;
    core::Priority priority = core::Priority::Normal;
    const HeaderLines* headers = nullptr;  // shared, not owned
};

// Why a task failed, beyond what the downloader said.
enum class TaskFailure {
    None,
    Transfer,   // the download itself failed: error holds the downloader's text
    NoFile,     // no temporary file could be created in the folder; code: errno
    NameTaken,  // a file of the final name appeared during the download; the data stays in the
                // temporary file
    NotRenamed, // the finished file could not take its final name; code: errno
};

struct Task {
    TaskId id = 0;
    int segment = 1;   // from 1
    int count = 1;     // segments of its part
    int group = 0;     // the part group of a multi-segment part; 0 for a single-segment one
    QString base;      // the name every segment of the part shares
    QString cid;       // the part's content ID
    PartIdentity part; // the part and this segment of it: what its files are known by
    QString origin;    // the address without its query, recorded on the file
    QString name;      // as shown: the display name, or its numbered form after a collision
    QString extension; // taken from the address, may be empty
    QString tempFile;  // the file being written, ending in ".zoq"
    TaskState state = TaskState::Waiting;
    bool sizeKnown = false;  // the size is taken from the first data and kept across pauses
    qint64 size = 0;
    qint64 done = 0;
    double speed = 0;
    QString error;  // the downloader's last error text
    Failure transfer;  // the cause of that error, typed
    ResumeFact resume;  // what the latest start made of the file's earlier bytes
    TaskFailure failure = TaskFailure::None;
    int failureCode = 0;  // errno for the file failures
    unsigned changes = tcNone;

    // The final file: the temporary one without ".zoq".
    QString finalFile() const;
};

class TaskList {
public:
    explicit TaskList(Downloader& downloader);
    ~TaskList();
    TaskList(const TaskList&) = delete;
    TaskList& operator=(const TaskList&) = delete;

    // ---- Commands. Those that start items throw core::DownloaderError when an item is still
    // busy (stopping a moment ago); the tasks before it have been handled then, those after it
    // not, and the restart of the waiting ones is not done.
    void addParts(const QList<PartRow>& parts, const TaskOptions& options);
    void start(const std::vector<TaskId>& ids);
    void startAll();
    void pause(const std::vector<TaskId>& ids);
    // Stops everything; running and waiting tasks become paused once the last has stopped.
    void pauseAll();
    // A busy task is paused and removed once its completion has arrived.
    void remove(const std::vector<TaskId>& ids);
    // Stops everything, then deletes the temporary files and empties the list.
    void clear();
    // The double click: pauses a running or waiting task, starts a paused or failed one.
    void toggle(TaskId id);
    // Lowering below the tasks holding a place sends the lowest of them back to wait; the
    // waiting ones are queued again once exactly those have stopped.
    void setMaxRunning(int count);
    // For tasks that have not begun a transfer / that are not busy; new tasks take them anyway
    // from their options.
    void setThreads(int count);
    void setPriority(core::Priority priority);
    // Takes the waiting tasks out of the queue and queues them again in list order.
    void restartWaiting();
    void setAutoMerge(bool on) { autoMerge_ = on; }

    // Closing: nothing starts any more; whenStopped runs once every task has stopped (at once
    // when none runs).
    void stopAll(std::function<void()> whenStopped);
    // The temporary files of the tasks that have not succeeded, of those that began only.
    void deleteUnfinishedFiles();

    // What an earlier run saved of a part in a folder, known by the files' attributes whatever
    // their names: the part complete in the container asked for ("flv", "mp4", "mkv"), or else
    // its complete FLV, still to be put into that container.
    struct SavedPart {
        QStringList files;  // complete: its one file, or its segments when they are not joined
        QString flv;        // the complete FLV of a part asked for in another container
    };
    // joined: parts of several FLV segments end as one joined file.
    static SavedPart findSaved(const PartRow& part, const FolderFiles& folder, bool joined,
                               const QString& container);

    // ---- State
    const std::vector<Task>& tasks() const { return tasks_; }
    const Task* find(TaskId id) const;
    int remaining() const { return int(tasks_.size()); }
    // Tasks that have reported running and not completed since the downloader last turned busy.
    int runningCount() const { return runningCount_; }
    bool isClosing() const { return closing_; }
    // A stop-all, clear or delete is waiting for stopped tasks: other commands are not taken.
    bool isWaiting() const;
    // The maximum cannot be changed now (a wait, or a lowering still under way).
    bool maximumHeld() const { return isWaiting() || !demoted_.empty(); }
    ItemId itemOf(TaskId id) const;

    // The view's side of the change flags: the IDs of tasks changed since the last call (their
    // flags are kept until clearChanges), and whether tasks were added or removed.
    std::vector<TaskId> takeDirty();
    void clearChanges(TaskId id);
    bool takeListChanged();

    // Bytes received since the last tick (the one-second speed line).
    qint64 tick();

    // ---- Events for the front end
    std::function<void()> onChanged;  // after every command or event that changed something
    std::function<void(bool busy)> onBusyChanged;
    std::function<void(const RemainingNote&)> onRemaining;
    // A part whose segments have all been saved, for its join. Told at the end of the event that
    // saved the last one, after onChanged.
    std::function<void(const SegmentedPart&)> onPartReady;
    // A part whose segments have all been saved that is not handed to its join, and why.
    std::function<void(const SegmentedPart&, NotJoinable)> onPartNotJoinable;
    // A task has failed; its failure, failureCode and error say why. It stays in the list.
    std::function<void(const Task&)> onFailed;
    // A task's file has been saved under its final name (just before the task leaves the list).
    std::function<void(const Task&)> onSaved;
    // A segment found whole in the folder when its part was added: an earlier run saved it (its
    // attributes say so, whatever its name), and it is joined without being downloaded again.
    std::function<void(const QString& path)> onFoundSaved;
    // The task's name was held by another file (occupied: the path of that file), so it saves
    // under the next free number (the task's name now).
    std::function<void(const Task&, const QString& occupied)> onOtherFile;

private:
    enum class Wait { None, PausingAll, Clearing };

    Task* findTask(TaskId id);
    Task* taskOfItem(ItemId item);
    void mark(Task& task, unsigned change);
    void setState(Task& task, TaskState state);
    void startTask(Task& task);
    void stopTask(Task& task);
    void removeTask(TaskId id, bool deleteTemp);
    void deleteTempFile(const Task& task);
    // Takes the task's temporary name; false, with the task failed, when the folder refuses.
    bool reserveName(Task& task);
    void fail(Task& task, TaskFailure failure, int code);
    void checkPartReady(const Task& task);
    void partReadyIfComplete(int group, const QString& base, const QString& folder, int count,
                             const PartIdentity& identity);
    static Provenance provenanceOf(const Task& task, qint64 size);
    // Writes the task's attributes with its size on its temporary file, before the rename.
    void markSaved(const Task& task);
    void showRemaining();
    void remainingLine(const RemainingNote& note);
    void stopEverything();
    void afterStop();
    void afterStopWhenDone();
    void notify();

    void handleBusyChanged();
    void handleStatus(ItemId item, core::ItemStatus status);
    void handleProgress(ItemId item, const ItemProgress& progress);
    void handleError(ItemId item, const std::string& text, int code);
    void handleCompleted(ItemId item);
    void handleResume(ItemId item, const ResumeFact& fact);

    Downloader& downloader_;
    std::vector<Task> tasks_;
    std::vector<ItemId> items_;  // the item of tasks_[i]
    TaskId lastId_ = 0;
    int lastGroup_ = 0;
    // The files of each part group's segments saved so far, by segment number.
    std::map<int, std::map<int, QString>> groupDone_;
    // The temporary file names held by tasks that have begun.
    std::map<TaskId, kdl::NameReservation> names_;
    // Parts complete in the event under way, told once its changes have been.
    struct ReadyPart {
        SegmentedPart part;
        std::optional<NotJoinable> why;  // none: ready for its join
    };
    std::vector<ReadyPart> readyParts_;
    bool autoMerge_ = true;
    int runningCount_ = 0;
    qint64 tickBytes_ = 0;
    Wait wait_ = Wait::None;
    // Busy tasks a delete waits for.
    std::set<TaskId> removing_;
    // Tasks a lowered maximum sent back to wait, until they have stopped.
    std::set<TaskId> demoted_;
    // Busy tasks a command has stopped, until they complete: their running report may still be
    // on its way and must not mark them running again.
    std::set<TaskId> stopping_;
    bool closing_ = false;
    std::function<void()> whenStopped_;
    // A stop of everything ends when both have arrived, in whichever order the downloader gives
    // them: the completions of the items busy at the stop, and the idle notice.
    std::set<ItemId> stopAwaiting_;
    bool idleSeen_ = true;
    std::vector<TaskId> dirty_;
    bool listChanged_ = false;
    bool changed_ = false;
};

}  // namespace core
