#include "core/TaskList.h"

#include <QFile>
#include <QFileInfo>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/Naming.h"
#include "core/Provenance.h"
#include "engine/ControlRecord.h"

namespace core {

namespace {

QString tempSuffix() {
    return QString::fromLatin1(kdl::kTempSuffix);
}

// Every change made inside a command or an event is announced once, when it is over, also when
// the command ends with an error.
class NotifyAtEnd {
public:
    explicit NotifyAtEnd(std::function<void()> notify) : notify_(std::move(notify)) {}
    ~NotifyAtEnd() { notify_(); }
    NotifyAtEnd(const NotifyAtEnd&) = delete;
    NotifyAtEnd& operator=(const NotifyAtEnd&) = delete;

private:
    std::function<void()> notify_;
};

// Every task that has begun holds its temporary file's lock open, and a long list holds many:
// the soft limit of open files (often 1024) is raised to the hard one, once.
void raiseOpenFileLimit() {
    static const bool raised = [] {
        struct rlimit limit;
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return false;
        limit.rlim_cur = limit.rlim_max;
        return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }();
    (void)raised;
}

}  // namespace

QString Task::finalFile() const {
    return tempFile.endsWith(tempSuffix()) ? tempFile.chopped(tempSuffix().size()) : tempFile;
}

TaskList::TaskList(Downloader& downloader) : downloader_(downloader) {
    raiseOpenFileLimit();
    downloader_.onBusyChanged = [this] { handleBusyChanged(); };
    downloader_.onStatus = [this](ItemId item, core::ItemStatus status) {
        handleStatus(item, status);
    };
    downloader_.onProgress = [this](ItemId item, const ItemProgress& progress) {
        handleProgress(item, progress);
    };
    downloader_.onError = [this](ItemId item, const std::string& text, int code) {
        handleError(item, text, code);
    };
    downloader_.onCompleted = [this](ItemId item) { handleCompleted(item); };
    downloader_.onResume = [this](ItemId item, const ResumeFact& fact) {
        handleResume(item, fact);
    };
}

TaskList::~TaskList() {
    // Items still stopping report to nobody.
    downloader_.onBusyChanged = nullptr;
    downloader_.onStatus = nullptr;
    downloader_.onProgress = nullptr;
    downloader_.onError = nullptr;
    downloader_.onCompleted = nullptr;
    downloader_.onResume = nullptr;
}

// ---- Lookups and bookkeeping

Task* TaskList::findTask(TaskId id) {
    for (Task& task : tasks_)
        if (task.id == id) return &task;
    return nullptr;
}

const Task* TaskList::find(TaskId id) const {
    for (const Task& task : tasks_)
        if (task.id == id) return &task;
    return nullptr;
}

ItemId TaskList::itemOf(TaskId id) const {
    for (std::size_t i = 0; i < tasks_.size(); ++i)
        if (tasks_[i].id == id) return items_[i];
    return 0;
}

Task* TaskList::taskOfItem(ItemId item) {
    const auto it = std::find(items_.begin(), items_.end(), item);
    return it == items_.end() ? nullptr : &tasks_[std::size_t(it - items_.begin())];
}

bool TaskList::isWaiting() const {
    return wait_ != Wait::None || !removing_.empty();
}

void TaskList::mark(Task& task, unsigned change) {
    if (task.changes == tcNone) dirty_.push_back(task.id);
    task.changes |= change;
    changed_ = true;
}

void TaskList::setState(Task& task, TaskState state) {
    if (task.state == state) return;
    task.state = state;
    mark(task, tcStateChanged);
}

std::vector<TaskId> TaskList::takeDirty() {
    std::vector<TaskId> out;
    out.swap(dirty_);
    return out;
}

void TaskList::clearChanges(TaskId id) {
    if (Task* task = findTask(id)) task->changes = tcNone;
}

bool TaskList::takeListChanged() {
    const bool was = listChanged_;
    listChanged_ = false;
    return was;
}

qint64 TaskList::tick() {
    const qint64 bytes = tickBytes_;
    tickBytes_ = 0;
    return bytes;
}

void TaskList::notify() {
    if (changed_) {
        changed_ = false;
        if (onChanged) onChanged();
    }
    // Told after the change that removed the part's last task, so that a view has let go of
    // that task's row before the part shows up elsewhere.
    while (!readyParts_.empty()) {
        const ReadyPart ready = std::move(readyParts_.front());
        readyParts_.erase(readyParts_.begin());
        if (ready.why) {
            if (onPartNotJoinable) onPartNotJoinable(ready.part, *ready.why);
        } else if (onPartReady) {
            onPartReady(ready.part);
        }
    }
}

void TaskList::remainingLine(const RemainingNote& note) {
    changed_ = true;
    if (onRemaining) onRemaining(note);
}

void TaskList::showRemaining() {
    remainingLine(tasks_.empty() ? RemainingNote{RemainingNote::Kind::Ended, 0}
                                 : RemainingNote{RemainingNote::Kind::Left, int(tasks_.size())});
}

// ---- Items

void TaskList::startTask(Task& task) {
    downloader_.start(itemOf(task.id));
}

void TaskList::stopTask(Task& task) {
    const ItemId item = itemOf(task.id);
    if (downloader_.isBusy(item)) stopping_.insert(task.id);
    downloader_.stop(item);
}

void TaskList::deleteTempFile(const Task& task) {
    // A task that never began has no file: a file of that name belongs to someone else (a twin
    // task that took the name first, or another run).
    const auto it = names_.find(task.id);
    if (it == names_.end()) return;
    // The downloader's control record goes with its file (first: without the file it means
    // nothing, while the file is still held).
    kdl::removeControlRecord(QFile::encodeName(it->second.path()).toStdString());
    it->second.removeFile();
    names_.erase(it);
}

void TaskList::removeTask(TaskId id, bool deleteTemp) {
    const auto it = std::find_if(tasks_.begin(), tasks_.end(),
                                 [id](const Task& task) { return task.id == id; });
    if (it == tasks_.end()) return;
    const std::size_t index = std::size_t(it - tasks_.begin());
    if (deleteTemp) deleteTempFile(*it);
    downloader_.remove(items_[index]);
    tasks_.erase(it);
    items_.erase(items_.begin() + std::ptrdiff_t(index));
    names_.erase(id);
    stopping_.erase(id);
    removing_.erase(id);
    listChanged_ = true;
    changed_ = true;
}

// ---- Creation

namespace {

// One base for all segments of a part: the merge finds them by it.
QString partBase(const PartRow& part, const TaskOptions& options) {
    QString longestExtension;
    for (const QString& address : part.urls) {
        const QString ext = kdl::extensionOf(address);
        if (kdl::utf8Bytes(ext) > kdl::utf8Bytes(longestExtension)) longestExtension = ext;
    }
    return kdl::baseName(part.number, part.name, options.numbersAsNames, options.addNumber,
                         kdl::taskSuffixBytes(int(part.urls.size()), longestExtension));
}

}  // namespace

TaskList::SavedPart TaskList::findSaved(const PartRow& part, const FolderFiles& folder,
                                        bool joined, const QString& container) {
    SavedPart saved;
    const int count = int(part.urls.size());
    if (count == 0) return saved;
    const PartIdentity identity = part.identity();
    const QString flvFormat = QStringLiteral("flv");
    bool allFlv = true;
    for (const QString& address : part.urls)
        allFlv = allFlv && kdl::extensionOf(address) == QStringLiteral(".flv");
    if (allFlv && (count == 1 || joined)) {
        const QString flv = count == 1
                                ? folder.find(FileKind::Download, identity.segmentOf(1, 1), flvFormat)
                                : folder.find(FileKind::Joined, identity, flvFormat);
        if (container == flvFormat) {
            if (!flv.isEmpty()) saved.files << flv;
            return saved;
        }
        const QString other = folder.find(FileKind::Remuxed, identity, container);
        if (!other.isEmpty())
            saved.files << other;
        else
            saved.flv = flv;
        return saved;
    }
    // Segments kept as they are: complete when every one is there.
    for (int i = 0; i < count; ++i) {
        const QString found = folder.find(FileKind::Download, identity.segmentOf(i + 1, count),
                                          kdl::extensionOf(part.urls[i]).mid(1));
        if (found.isEmpty()) return {};
        saved.files << found;
    }
    return saved;
}

void TaskList::addParts(const QList<PartRow>& parts, const TaskOptions& options) {
    // Once closing, a started task would leave its temporary file behind.
    if (closing_ || isWaiting()) return;
    NotifyAtEnd end([this] { notify(); });
    // The folder's own files are read once, and only when a part of several segments may find
    // some of them there.
    std::optional<FolderFiles> saved;
    for (const PartRow& part : parts) {
        if (part.urls.isEmpty()) continue;
        const int count = int(part.urls.size());
        const QString base = partBase(part, options);
        const int group = count > 1 ? ++lastGroup_ : 0;
        const PartIdentity identity = part.identity();
        if (group != 0 && !saved) saved.emplace(options.folder);
        for (int i = 0; i < count; ++i) {
            const QString& address = part.urls[i];
            const QString extension = kdl::extensionOf(address);
            const PartIdentity segment = identity.segmentOf(i + 1, count);
            if (group != 0) {
                // An earlier run saved this segment whole: it is joined as it is, not fetched
                // again. Only a file whose attributes name this part, this segment and its size
                // counts; a file that merely has the name is someone else's.
                const QString found =
                    saved->find(FileKind::Download, segment, extension.mid(1));
                if (!found.isEmpty()) {
                    groupDone_[group][i + 1] = found;
                    if (onFoundSaved) onFoundSaved(found);
                    continue;
                }
            }
            Task task;
            task.id = ++lastId_;
            task.segment = i + 1;
            task.count = count;
            task.group = group;
            task.base = base;
            task.cid = part.cid;
            task.part = segment;
            task.origin = originOf(address);
            task.name = kdl::displayName(base, count, i + 1);
            task.extension = extension;
            task.tempFile = options.folder + task.name + extension + tempSuffix();
            ItemSpec spec;
            spec.url = address.toStdString();
            spec.localFile = task.tempFile.toStdString();
            spec.threads = options.threads;
            spec.priority = options.priority;
            spec.headers = options.headers;
            const ItemId item = downloader_.add(spec);
            tasks_.push_back(task);
            items_.push_back(item);
            mark(tasks_.back(), tcAdded);
            listChanged_ = true;
            downloader_.start(item);
        }
        if (group != 0) partReadyIfComplete(group, base, options.folder, count, identity);
    }
}

// ---- Commands

void TaskList::restartWaiting() {
    if (closing_) return;
    NotifyAtEnd end([this] { notify(); });
    // Out of the queue first, then queued again in list order.
    for (std::size_t i = 0; i < tasks_.size(); ++i)
        if (tasks_[i].state == TaskState::Waiting && !downloader_.isBusy(items_[i]))
            downloader_.stop(items_[i]);
    for (std::size_t i = 0; i < tasks_.size(); ++i)
        if (tasks_[i].state == TaskState::Waiting && !downloader_.isBusy(items_[i]))
            downloader_.start(items_[i]);
}

void TaskList::start(const std::vector<TaskId>& ids) {
    if (closing_ || isWaiting() || ids.empty()) return;
    NotifyAtEnd end([this] { notify(); });
    for (Task& task : tasks_) {
        if (std::find(ids.begin(), ids.end(), task.id) == ids.end()) continue;
        if (task.state == TaskState::Running) continue;
        setState(task, TaskState::Waiting);
        startTask(task);
    }
    restartWaiting();
}

void TaskList::startAll() {
    if (closing_ || isWaiting() || tasks_.empty()) return;
    NotifyAtEnd end([this] { notify(); });
    for (Task& task : tasks_) {
        if (task.state == TaskState::Running) continue;
        setState(task, TaskState::Waiting);
        startTask(task);
    }
    restartWaiting();
}

void TaskList::pause(const std::vector<TaskId>& ids) {
    if (isWaiting()) return;
    NotifyAtEnd end([this] { notify(); });
    for (const TaskId id : ids) {
        Task* task = findTask(id);
        if (!task) continue;
        setState(*task, TaskState::Paused);
        stopTask(*task);
    }
}

void TaskList::pauseAll() {
    if (isWaiting() || tasks_.empty()) return;
    NotifyAtEnd end([this] { notify(); });
    if (downloader_.isBusy()) {
        wait_ = Wait::PausingAll;
        // Nothing is to wait again after this: a lowering under way has nothing left to restart.
        demoted_.clear();
        changed_ = true;
        stopEverything();
        return;
    }
    for (Task& task : tasks_)
        if (task.state == TaskState::Running || task.state == TaskState::Waiting)
            setState(task, TaskState::Paused);
}

void TaskList::remove(const std::vector<TaskId>& ids) {
    if (isWaiting() || ids.empty()) return;
    NotifyAtEnd end([this] { notify(); });
    for (const TaskId id : ids) {
        Task* task = findTask(id);
        if (!task) continue;
        if (downloader_.isBusy(itemOf(id))) {
            // Removed when its completion arrives.
            setState(*task, TaskState::Paused);
            stopTask(*task);
            removing_.insert(id);
            continue;
        }
        removeTask(id, true);
    }
    if (removing_.empty()) showRemaining();
}

void TaskList::clear() {
    if (isWaiting() || tasks_.empty()) return;
    NotifyAtEnd end([this] { notify(); });
    wait_ = Wait::Clearing;
    demoted_.clear();
    changed_ = true;
    if (downloader_.isBusy()) {
        stopEverything();
        return;
    }
    afterStop();
}

void TaskList::toggle(TaskId id) {
    if (isWaiting()) return;
    Task* task = findTask(id);
    if (!task) return;
    NotifyAtEnd end([this] { notify(); });
    if (task->state == TaskState::Running || task->state == TaskState::Waiting) {
        setState(*task, TaskState::Paused);
        stopTask(*task);
        return;
    }
    if (closing_) return;
    setState(*task, TaskState::Waiting);
    startTask(*task);
    restartWaiting();
}

void TaskList::setMaxRunning(int count) {
    if (maximumHeld() || count == downloader_.maxStarted()) return;
    NotifyAtEnd end([this] { notify(); });
    // The places taken are counted on the items, not by the running count: a task started a
    // moment ago holds one before its running report arrives, and waiting for the count would
    // then wait for some unrelated download to end. Tasks already being stopped give theirs up
    // by themselves.
    std::vector<std::size_t> holding;
    for (std::size_t i = 0; i < tasks_.size(); ++i)
        if (downloader_.isBusy(items_[i]) && !stopping_.count(tasks_[i].id)) holding.push_back(i);
    downloader_.setMaxStarted(count);
    if (!downloader_.isBusy()) return;
    if (count >= int(holding.size())) {
        restartWaiting();
        return;
    }
    for (std::size_t i = 0; i < tasks_.size(); ++i)
        if (tasks_[i].state == TaskState::Waiting && !downloader_.isBusy(items_[i]))
            downloader_.stop(items_[i]);
    // The lowest ones wait again; the waiting ones are queued once exactly those have stopped.
    for (auto it = holding.rbegin(); it != holding.rend() - count; ++it) {
        Task& task = tasks_[*it];
        setState(task, TaskState::Waiting);
        stopTask(task);
        demoted_.insert(task.id);
    }
    changed_ = true;
}

void TaskList::setThreads(int count) {
    for (std::size_t i = 0; i < tasks_.size(); ++i)
        if (!downloader_.isBusy(items_[i]) && !downloader_.hasPlan(items_[i]))
            downloader_.setThreads(items_[i], count);
}

void TaskList::setPriority(core::Priority priority) {
    for (std::size_t i = 0; i < tasks_.size(); ++i)
        if (!downloader_.isBusy(items_[i])) downloader_.setPriority(items_[i], priority);
}

// ---- Closing

void TaskList::stopAll(std::function<void()> whenStopped) {
    closing_ = true;
    if (!downloader_.isBusy()) {
        if (whenStopped) whenStopped();
        return;
    }
    whenStopped_ = std::move(whenStopped);
    stopEverything();
}

void TaskList::stopEverything() {
    for (std::size_t i = 0; i < tasks_.size(); ++i) {
        if (!downloader_.isBusy(items_[i])) continue;
        stopping_.insert(tasks_[i].id);
        stopAwaiting_.insert(items_[i]);
    }
    idleSeen_ = false;
    downloader_.stopAll();
}

void TaskList::afterStopWhenDone() {
    if ((wait_ != Wait::None || whenStopped_) && stopAwaiting_.empty() && idleSeen_) afterStop();
}

void TaskList::deleteUnfinishedFiles() {
    for (std::size_t i = 0; i < tasks_.size(); ++i)
        if (downloader_.lastStatus(items_[i]) != core::ItemStatus::Success) deleteTempFile(tasks_[i]);
}

// The downloader has become idle after a stop of everything: finish what waited for it.
void TaskList::afterStop() {
    if (wait_ == Wait::PausingAll) {
        wait_ = Wait::None;
        changed_ = true;
        for (Task& task : tasks_)
            if (task.state == TaskState::Running || task.state == TaskState::Waiting)
                setState(task, TaskState::Paused);
    } else if (wait_ == Wait::Clearing) {
        wait_ = Wait::None;
        for (const Task& task : tasks_) deleteTempFile(task);
        while (!tasks_.empty()) removeTask(tasks_.back().id, false);
        remainingLine({RemainingNote::Kind::Cleared, 0});
    }
    if (whenStopped_) {
        auto whenStopped = std::move(whenStopped_);
        whenStopped_ = nullptr;
        whenStopped();
    }
}

// ---- Events

void TaskList::handleBusyChanged() {
    NotifyAtEnd end([this] { notify(); });
    changed_ = true;
    tickBytes_ = 0;
    if (downloader_.isBusy()) {
        runningCount_ = 0;
        if (onBusyChanged) onBusyChanged(true);
        return;
    }
    if (onBusyChanged) onBusyChanged(false);
    showRemaining();
    idleSeen_ = true;
    afterStopWhenDone();
}

bool TaskList::reserveName(Task& task) {
    const QString folder = kdl::folderOf(task.tempFile);
    int error = 0;
    // Taken by creating the file exclusively: a file of that name, or of the final name, is never
    // written over, whether another task, another run or someone else made it. The final name is
    // given the same number.
    const QString wanted = kdl::displayName(task.base, task.count, task.segment);
    kdl::NameReservation name =
        kdl::reserveName(folder, wanted, task.extension + tempSuffix(), {task.extension}, true,
                         &error, provenanceOf(task, -1).claim());
    const ItemId item = itemOf(task.id);
    if (!name.valid()) {
        // The item must write nothing now: a folder for a file is refused without harm.
        downloader_.setLocalFile(item, folder.toStdString());
        fail(task, TaskFailure::NoFile, error);
        return false;
    }
    // Given again every time: a refused start left the item a file it cannot create.
    downloader_.setLocalFile(item, name.path().toStdString());
    const bool numbered = name.number() > 0;
    if (name.path() != task.tempFile) {
        task.tempFile = name.path();
        task.name = kdl::fileNamePart(name.stem());
        mark(task, tcNameChanged);
    }
    names_[task.id] = std::move(name);
    if (numbered && onOtherFile)
        onOtherFile(task, kdl::takenBy(folder, wanted, task.extension + tempSuffix(),
                                       task.extension));
    return true;
}

void TaskList::fail(Task& task, TaskFailure failure, int code) {
    task.failure = failure;
    task.failureCode = code;
    setState(task, TaskState::Failed);
    mark(task, tcStateChanged);
    if (onFailed) onFailed(task);
}

void TaskList::handleStatus(ItemId item, core::ItemStatus status) {
    if (status != core::ItemStatus::Running) return;
    NotifyAtEnd end([this] { notify(); });
    ++runningCount_;
    changed_ = true;
    Task* task = taskOfItem(item);
    if (!task) return;
    // A task that has begun keeps the name its file has; one whose final name was taken under it
    // starts over under a new one.
    if (task->failure == TaskFailure::NameTaken) deleteTempFile(*task);
    if (!names_.count(task->id) && !reserveName(*task)) return;
    task->failure = TaskFailure::None;
    // A new start tells anew what it made of the file's bytes.
    if (task->resume != ResumeFact{}) {
        task->resume = {};
        mark(*task, tcResumeChanged);
    }
    if (!stopping_.count(task->id)) setState(*task, TaskState::Running);
}

void TaskList::handleProgress(ItemId item, const ItemProgress& progress) {
    tickBytes_ += progress.delta;
    Task* task = taskOfItem(item);
    if (!task) return;
    NotifyAtEnd end([this] { notify(); });
    unsigned change = tcNone;
    if (!task->sizeKnown) {
        task->sizeKnown = true;
        task->size = progress.size;
        change |= tcSizeChanged;
    }
    if (task->done != progress.done) {
        task->done = progress.done;
        change |= tcProgressChanged;
    }
    if (task->speed != progress.speed) {
        task->speed = progress.speed;
        change |= tcSpeedChanged;
    }
    if (change != tcNone) mark(*task, change);
}

void TaskList::handleResume(ItemId item, const ResumeFact& fact) {
    Task* task = taskOfItem(item);
    if (!task) return;
    NotifyAtEnd end([this] { notify(); });
    task->resume = fact;
    mark(*task, tcResumeChanged);
}

void TaskList::handleError(ItemId item, const std::string& text, int code) {
    // The downloader's words for a file the task list refused to name add nothing.
    if (Task* task = taskOfItem(item); task && task->failure == TaskFailure::None) {
        task->error = QString::fromStdString(text);
        task->transfer = transferFailure(text, code);
    }
}

Provenance TaskList::provenanceOf(const Task& task, qint64 size) {
    return {FileKind::Download, task.part, task.extension.mid(1), task.origin, size};
}

void TaskList::markSaved(const Task& task) {
    const auto it = names_.find(task.id);
    if (it == names_.end() || !it->second.valid()) return;
    struct stat st;
    if (::fstat(it->second.fd(), &st) != 0) return;
    writeProvenance(it->second.fd(), provenanceOf(task, qint64(st.st_size)));
}

void TaskList::checkPartReady(const Task& task) {
    if (task.group == 0) return;
    groupDone_[task.group][task.segment] = task.finalFile();
    partReadyIfComplete(task.group, task.base, kdl::folderOf(task.tempFile), task.count,
                        task.part.whole());
}

void TaskList::partReadyIfComplete(int group, const QString& base, const QString& folder,
                                   int count, const PartIdentity& identity) {
    const auto found = groupDone_.find(group);
    if (found == groupDone_.end() || int(found->second.size()) < count) return;
    // The files this part's segments were saved as, whatever their names: a name taken by
    // someone else's file made a segment take a numbered one, and only the part's own files are
    // ever joined. Only FLV segments are joined.
    QStringList segments;
    for (const auto& [index, path] : found->second) segments << path;
    groupDone_.erase(found);
    const SegmentedPart part{base, folder, count, segments, identity.cid, identity};
    const auto decline = [&](NotJoinable why) { readyParts_.push_back({part, why}); };
    if (!autoMerge_) return decline(NotJoinable::MergeOff);
    for (const QString& path : segments)
        if (!path.endsWith(QStringLiteral(".flv"))) return decline(NotJoinable::NotFlv);
    // Deleted since they were saved: nothing to join.
    for (const QString& path : segments)
        if (!QFileInfo::exists(path)) return decline(NotJoinable::SegmentMissing);
    readyParts_.push_back({part, std::nullopt});
}

void TaskList::handleCompleted(ItemId item) {
    NotifyAtEnd end([this] { notify(); });
    changed_ = true;
    const bool lowering = !demoted_.empty();
    bool deleted = false;
    stopAwaiting_.erase(item);
    if (Task* task = taskOfItem(item)) {
        const TaskId id = task->id;
        stopping_.erase(id);
        demoted_.erase(id);
        deleted = removing_.count(id) != 0;
        const core::ItemStatus status = downloader_.lastStatus(item);
        // What the file is goes on it before it takes its final name: a saved file without it
        // would be unknown to the next run.
        if (status == core::ItemStatus::Success) markSaved(*task);
        if (status == core::ItemStatus::Success && !kdl::renameNoReplace(task->tempFile, task->finalFile())) {
            // Never saved over a file that appeared meanwhile, never reported as saved: the data
            // stays in the temporary file, which the task keeps.
            const int code = errno;
            removing_.erase(id);
            deleted = false;
            fail(*task, code == EEXIST ? TaskFailure::NameTaken : TaskFailure::NotRenamed, code);
        } else if (status == core::ItemStatus::Success) {
            // Its file is whole: a pause or delete that crossed the success has nothing to do.
            setState(*task, TaskState::Done);
            // Renamed before the name is let go, so that no other run takes the old name over.
            names_.erase(id);
            const Task done = *task;
            if (onSaved) onSaved(done);
            removeTask(id, false);
            checkPartReady(done);
        } else if (deleted) {
            removeTask(id, true);
        } else if ((status == core::ItemStatus::Failed || status == core::ItemStatus::Errors) &&
                   !(task->state == TaskState::Failed && task->failure == TaskFailure::NoFile)) {
            // A task whose file could not be made has failed and been told already, at its start.
            fail(*task,
                 task->failure == TaskFailure::None ? TaskFailure::Transfer : task->failure,
                 task->failureCode);
        }
    }
    --runningCount_;
    remainingLine({RemainingNote::Kind::Left, int(tasks_.size())});
    if (deleted && removing_.empty()) showRemaining();
    afterStopWhenDone();
    if (lowering && demoted_.empty()) restartWaiting();
}

}  // namespace core
