/*
 * Mirrors the core's task list in a tree widget and turns menu, box and timer events into calls on
 * that list or the session. Changes come back through callbacks and by way of command(), both
 * ending in repaint(), which first matches rows to tasks by ID and then paints cells from each
 * task's change flags. rows_ holds the row of each task, received_ what the speed timer last saw
 * of a running one; entries of both are dropped when a task leaves the list. Session signals count
 * arrived and failed parts, which one deferred check turns into a desktop notice.
 */
#include "gui/TaskManager.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include "core/EngineDownloader.h"
#include "core/Formatters.h"
#include "core/Session.h"
#include "engine/MultiDownLoader.h"
#include "gui/DesktopNotice.h"
#include "gui/FailureText.h"
#include "gui/Messages.h"
#include "gui/ProgressDelegate.h"

namespace kdl {

namespace {

// The task a row shows; a key, not state.
constexpr int kTaskIdRole = Qt::UserRole + 2;

// Done has no symbol: it leaves the switch and gives an empty string.
QString symbolOf(core::TaskState state) {
    switch (state) {
        case core::TaskState::Waiting:
            return kWaiting;
        case core::TaskState::Running:
            return kRunning;
        case core::TaskState::Paused:
            return kPaused;
        case core::TaskState::Failed:
            return kFailed;
        case core::TaskState::Done:
            break;
    }
    return QString();
}

// Repaints stay cheap: a cell is touched only when its text changes.
bool setCell(QTreeWidgetItem* row, int column, const QString& text) {
    if (row->text(column) == text) return false;
    row->setText(column, text);
    return true;
}

}  // namespace

// Index 9 gives 10, index 10 gives 15 and index 11 gives 20. An index of -1, which a combo box
// reports when nothing is chosen, gives 1, as does 12.
int taskMaximumAt(int index) {
    const int count = int(std::size(kTaskMaximums));
    return kTaskMaximums[index >= 0 && index < count ? index : 0];
}

TaskManager::TaskManager(const TaskWidgets& widgets, const QString& saveFolder,
                         core::Session& session, common::Messages& messages, core::PartSource parts,
                         QObject* parent)
    : QObject(parent),
      w_(widgets),
      saveFolder_(saveFolder),
      session_(session),
      messages_(messages),
      parts_(std::move(parts)),
      list_(&session.tasks()) {
    clMdloader1 = core::engineOf(session.videos());
    // toggled reports changes only, so the state the box starts with has to be handed over here.
    session_.setAutoMerge(w_.chk3->isChecked());
    // The list's callbacks are plain function slots, not signals: Qt does not disconnect them when
    // this object dies, so the destructor resets them.
    list_->onChanged = [this] { repaint(); };
    // The speed timer runs only while the list is busy. Clearing the label when it stops keeps the
    // last total from standing there with nothing under way.
    list_->onBusyChanged = [this](bool busy) {
        if (busy) {
            w_.tmr1->start();
            return;
        }
        w_.tmr1->stop();
        w_.DownSpeed->clear();
    };
    list_->onRemaining = [this](const core::RemainingNote& note) {
        switch (note.kind) {
            case core::RemainingNote::Kind::Cleared:
                w_.lbl3->clear();
                break;
            case core::RemainingNote::Kind::Left:
                w_.lbl3->setText(QStringLiteral("剩余：%1 个任务").arg(note.count));
                break;
            case core::RemainingNote::Kind::Ended:
                w_.lbl3->setText(QStringLiteral("下载结束！"));
                break;
        }
        // Looked at once the event is over: a part whose last segment this event saved is told
        // only at its end.
        if (noticePending_) return;
        // Several notes within one event lead to a single queued check. The flag falls before
        // noticeWhenDone() runs, so a later note can queue the next one; with this as context, a
        // call still queued when the manager dies is dropped.
        noticePending_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                noticePending_ = false;
                noticeWhenDone();
            },
            Qt::QueuedConnection);
    };
    // What the desktop notice counts: a part has arrived when its only segment was saved, or
    // when all of its segments were (whether or not they go to a join).
    connect(&session_, &core::Session::taskFinished, this, [this](const core::Task& task) {
        // A task with a group is one segment of a part and is not counted here; its part is
        // counted once, by joinQueued or partNotJoinable below.
        if (task.group == 0) ++arrivedParts_;
    });
    connect(&session_, &core::Session::joinQueued, this, [this] { ++arrivedParts_; });
    connect(&session_, &core::Session::partNotJoinable, this, [this] { ++arrivedParts_; });
    connect(&session_, &core::Session::taskFailed, this, [this] { failedSinceNotice_ = true; });

    // A view does not take ownership of its delegate, so lv1 is made its parent and deletes it.
    w_.lv1->setItemDelegateForColumn(tcProgress, new ProgressDelegate(w_.lv1));

    connect(w_.N1, &QAction::triggered, this, [this] { N1Click(); });
    connect(w_.N2, &QAction::triggered, this, [this] { N2Click(); });
    connect(w_.N3, &QAction::triggered, this, [this] { N3Click(); });
    connect(w_.N4, &QAction::triggered, this, [this] { N4Click(); });
    connect(w_.N5, &QAction::triggered, this, [this] { N5Click(); });
    connect(w_.N6, &QAction::triggered, this, [this] { N6Click(); });
    connect(w_.N7, &QAction::triggered, this, [this] { N7Click(); });
    connect(w_.N8, &QAction::triggered, this, [this] { N8Click(); });
    connect(w_.lv1, &QTreeWidget::itemDoubleClicked, this, [this] { lv1DblClick(); });
    // currentIndexChanged also fires when code sets the index, so from here on a box that is set
    // by the program forwards its value just as a user's choice does.
    connect(w_.cbb1, &QComboBox::currentIndexChanged, this, [this] { cbb1Change(); });
    connect(w_.cbb2, &QComboBox::currentIndexChanged, this, [this] { cbb2Change(); });
    connect(w_.cbb3, &QComboBox::currentIndexChanged, this, [this] { cbb3Change(); });
    connect(w_.chk3, &QCheckBox::toggled, this, [this](bool on) { session_.setAutoMerge(on); });
    connect(w_.tmr1, &QTimer::timeout, this, [this] { tmr1Timer(); });
}

// Only the callbacks of list_ are reset by hand. The session_ connections have this as their
// context, and QObject drops those itself.
TaskManager::~TaskManager() {
    // The window is going away while the session may still end transfers: they report to nobody.
    list_->onChanged = nullptr;
    list_->onBusyChanged = nullptr;
    list_->onRemaining = nullptr;
}

// ---- The view

QString resumeTip(const core::ResumeFact& fact) {
    using K = core::ResumeFact::Kind;
    switch (fact.kind) {
        case K::Resumed:
            return QStringLiteral("从 %1 / %2 字节处继续").arg(fact.done).arg(fact.size);
        case K::FileChanged:
            return QStringLiteral("服务器上的文件已变，重新下载");
        case K::OtherSize:
            return QStringLiteral("服务器上的文件大小已变，重新下载");
        case K::RangesRefused:
            return QStringLiteral("服务器不再支持断点续传，重新下载");
        case K::RecordDamaged:
        case K::RecordForeign:
            return QStringLiteral("续传记录无法使用，重新下载");
        // The empty text matters to paintRow(), which uses it to remove the tooltip an earlier
        // state left behind.
        case K::None:
            break;
    }
    return {};
}

// Reads the task's change flags but does not clear them; repaint() does that after the call. A
// cell whose flag is not set keeps its text, so a change that raises no flag would not be seen.
void TaskManager::paintRow(QTreeWidgetItem* row, const core::Task& task) {
    const unsigned changes = task.changes;
    const bool running = task.state == core::TaskState::Running;
    if (changes & (core::tcAdded | core::tcStateChanged | core::tcResumeChanged)) {
        // Every cell of a failed row says why; a task that runs again has no reason any more,
        // but says what its start made of the bytes its file had.
        QString reason = failureText(task);
        // A failure reason goes first; the resume tip is used only when there is none.
        if (reason.isEmpty()) reason = resumeTip(task.resume);
        // The columns of a row are given the same tooltip, so comparing the one at tcState is
        // enough to skip them together.
        if (row->toolTip(tcState) != reason)
            for (int c = 0; c < w_.lv1->columnCount(); ++c) row->setToolTip(c, reason);
    }
    if (changes & (core::tcAdded | core::tcStateChanged)) {
        setCell(row, tcState, symbolOf(task.state));
        // Only a transfer under way has a speed: a paused, failed or waiting row shows none, and
        // a new start measures its own.
        setCell(row, tcSpeed, QString());
        // Forgetting the entry makes the next tick begin at done = -1, so a task that has just
        // started again is not called stalled on its first tick.
        received_.erase(task.id);
    }
    if (changes & (core::tcAdded | core::tcNameChanged)) setCell(row, tcName, task.name);
    if ((changes & core::tcSizeChanged) && task.sizeKnown)
        setCell(row, tcSize, FormatSize(task.size));
    // Without a size from the server there is no share to show.
    if ((changes & core::tcProgressChanged) && task.size > 0) {
        // With 1 of 3 bytes done the cell reads "33.33%", while the delegate's role gets the
        // unrounded 33.333… The role is written only when the text changes, so steps below a
        // hundredth of a percent cost no repaint.
        const double percent = double(task.done) * 100.0 / double(task.size);
        if (setCell(row, tcProgress, QString::number(percent, 'f', 2) + QLatin1Char('%')))
            row->setData(tcProgress, kProgressRole, percent);
    }
    // A row that is not running has had its speed cell emptied above; a late speed change must not
    // fill it again.
    if (!running) return;
    // Bytes again after a stall bring the task's own speed back.
    bool wasStalled = false;
    if (changes & core::tcProgressChanged) {
        const auto seen = received_.find(task.id);
        // The swap reads the stalled mark and resets it in one step, so the next tick can mark the
        // task afresh.
        if (seen != received_.end()) std::swap(wasStalled, seen->second.stalled);
    }
    // markStalled() writes its zero straight into the cell and leaves task.speed alone. The list
    // may therefore report no speed change when bytes return, and wasStalled forces the cell to be
    // written.
    if ((changes & core::tcSpeedChanged) || wasStalled)
        setCell(row, tcSpeed, FormatSpeed(task.speed));
}

// Rows are removed and added before cells are painted, so that a new task already has its row when
// its ID comes up among the dirty ones.
void TaskManager::repaint() {
    if (list_->takeListChanged()) {
        for (auto it = rows_.begin(); it != rows_.end();) {
            if (list_->find(it->first)) {
                ++it;
                continue;
            }
            // Deleting the item also takes it out of lv1. Its map entry must go with it, or rows_
            // would keep a dangling pointer.
            delete it->second;
            received_.erase(it->first);
            it = rows_.erase(it);
        }
        // New tasks are always appended, so the rows keep the list's order.
        for (const core::Task& task : list_->tasks()) {
            if (rows_.count(task.id)) continue;
            // Filled before it is listed: a new row is not a change of its cells.
            auto* row = new QTreeWidgetItem(
                QStringList{symbolOf(task.state), task.name, QString(), QString(), QString()});
            // selectedIds() reads this value back, so commands find their tasks by ID and not by
            // row position.
            row->setData(tcState, kTaskIdRole, task.id);
            w_.lv1->addTopLevelItem(row);
            rows_[task.id] = row;
        }
    }
    // A dirty ID may belong to a task that has left the list, hence both lookups are checked. The
    // flags are cleared last because paintRow() still needs them.
    for (const core::TaskId id : list_->takeDirty()) {
        const core::Task* task = list_->find(id);
        const auto row = rows_.find(id);
        if (task && row != rows_.end()) paintRow(row->second, *task);
        list_->clearChanges(id);
    }
    const bool boxFree = !list_->maximumHeld();
    if (w_.cbb1->isEnabled() != boxFree) w_.cbb1->setEnabled(boxFree);
}

// Walks the rows instead of asking for the selected items, so the IDs come in list order, or in
// exact reverse with bottomUp, whatever order they were selected in.
std::vector<core::TaskId> TaskManager::selectedIds(bool bottomUp) const {
    std::vector<core::TaskId> ids;
    for (int i = 0; i < w_.lv1->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = w_.lv1->topLevelItem(i);
        if (row->isSelected()) ids.push_back(row->data(tcState, kTaskIdRole).toLongLong());
    }
    if (bottomUp) std::reverse(ids.begin(), ids.end());
    return ids;
}

void TaskManager::command(const std::function<void()>& run) {
    try {
        run();
    } catch (const core::DownloaderError& e) {
        // Painted before the error is shown, so the rows behind it already reflect whatever the
        // command did before it threw. The repaint at the end then serves both paths.
        repaint();
        messages_.error(w_.window, QString::fromUtf8(e.what()));
    }
    repaint();
}

// ---- Task creation

void TaskManager::N1Click() {
    addTasks(true);
}

void TaskManager::N2Click() {
    addTasks(false);
}

core::TaskOptions TaskManager::taskOptions() const {
    core::TaskOptions options;
    options.folder = saveFolder_;
    options.numbersAsNames = w_.chk4->isChecked();
    options.addNumber = w_.chk1->isChecked();
    // Box index 0 stands for one thread, index 3 for four; cbb2Change() uses the same rule and has
    // to stay in step.
    options.threads = w_.cbb2->currentIndex() + 1;
    // The index is cast as it is, so the order of the entries in cbb3 must match the values of
    // core::Priority.
    options.priority = core::Priority(w_.cbb3->currentIndex());
    return options;
}

void TaskManager::addTasks(bool selectedOnly) {
    // Without a part source both download commands do nothing.
    if (!parts_) return;
    const core::TaskOptions options = taskOptions();
    const QList<core::PartRow> parts = parts_(selectedOnly);
    command([&] { session_.addParts(parts, options); });
}

// ---- Task list control

void TaskManager::RestartWaiting() {
    command([this] { list_->restartWaiting(); });
}

void TaskManager::N3Click() {
    command([this] { list_->start(selectedIds()); });
}

void TaskManager::N4Click() {
    command([this] { list_->pause(selectedIds()); });
}

void TaskManager::N5Click() {
    command([this] { list_->startAll(); });
}

void TaskManager::N6Click() {
    command([this] { list_->pauseAll(); });
}

void TaskManager::N7Click() {
    // Removal gets the selected IDs from the last row up, unlike starting and pausing, which go
    // from the top.
    command([this] { list_->remove(selectedIds(true)); });
}

void TaskManager::N8Click() {
    command([this] { list_->clear(); });
}

void TaskManager::lv1DblClick() {
    const std::vector<core::TaskId> ids = selectedIds();
    // The topmost selected row is toggled; the double-clicked item itself is not passed on, and an
    // empty selection does nothing.
    if (ids.empty()) return;
    command([&] { list_->toggle(ids.front()); });
}

void TaskManager::cbb1Change() {
    const int n = taskMaximumAt(w_.cbb1->currentIndex());
    // Goes through command(), unlike the two boxes below, so a DownloaderError is reported and the
    // rows are painted at once.
    command([&] { list_->setMaxRunning(n); });
}

void TaskManager::cbb2Change() {
    list_->setThreads(w_.cbb2->currentIndex() + 1);
}

void TaskManager::cbb3Change() {
    list_->setPriority(core::Priority(w_.cbb3->currentIndex()));
}

// The order counts: tick() gives the total, repaint() writes the tasks' own speeds, and
// markStalled() comes last, as a repaint after it could write a reported speed over its zero.
void TaskManager::tmr1Timer() {
    w_.DownSpeed->setText(FormatSpeed(double(list_->tick())));
    repaint();
    markStalled();
}

void TaskManager::markStalled() {
    for (const core::Task& task : list_->tasks()) {
        if (task.state != core::TaskState::Running) continue;
        // Creates the entry on a task's first tick, with done = -1. Take a task at 500 bytes: the
        // first tick notes 500, a second one still at 500 marks it stalled and writes zero, and
        // further ones skip it. Once 800 is reported, paintRow() lifts the mark and the next tick
        // notes 800.
        Received& seen = received_[task.id];
        if (seen.done != task.done) {
            seen.done = task.done;
            continue;
        }
        if (seen.stalled) continue;
        seen.stalled = true;
        const auto row = rows_.find(task.id);
        if (row != rows_.end()) setCell(row->second, tcSpeed, FormatSpeed(0));
    }
}

// ---- The desktop notice

void TaskManager::noticeWhenDone() {
    if (arrivedParts_ == 0 && !failedSinceNotice_) return;
    if (session_.shuttingDown()) return;
    // A part counts once however many of its segments failed.
    std::set<std::pair<int, core::TaskId>> failedParts;
    for (const core::Task& task : list_->tasks()) {
        // Any task left in another state, a paused one too, holds the notice back. The counts stay
        // as they are, so the parts are still reported when the list does run out.
        if (task.state != core::TaskState::Failed) return;
        // Segments share the key {group, 0}, a task on its own has {0, id}. Three failed segments
        // of group 7 and a failed task 12 give {7, 0} and {0, 12}, so two parts.
        failedParts.insert(task.group != 0 ? std::pair<int, core::TaskId>{task.group, 0}
                                           : std::pair<int, core::TaskId>{0, task.id});
    }
    const int arrived = arrivedParts_;
    // Reset before the window is checked: what ended while the user had the window in front is not
    // announced again with a later batch.
    arrivedParts_ = 0;
    failedSinceNotice_ = false;
    if (w_.window->isActiveWindow()) return;
    common::notifyDesktop(QStringLiteral("下载结束"),
                          common::downloadsEndedText(arrived, int(failedParts.size())));
}

// ---- Closing

bool TaskManager::askToClose() {
    // The close deletes unfinished files: paused tasks that hold downloaded data would lose it
    // without a word, so they are asked about as running downloads are.
    const bool pausedWithData =
        std::any_of(list_->tasks().begin(), list_->tasks().end(), [](const core::Task& task) {
            // A paused task that has no bytes yet has nothing to lose and does not bring up the
            // question by itself.
            return task.state == core::TaskState::Paused && task.done > 0;
        });
    if (!session_.videos().isBusy() && !pausedWithData) return true;
    return messages_.question(w_.window, QStringLiteral("感谢使用"),
                              QStringLiteral("正在下载视频，真的要关闭吗？") +
                                  QStringLiteral("\r\n") +
                                  QStringLiteral("本工具不保存任何下载记录！！！"));
}

}  // namespace kdl
