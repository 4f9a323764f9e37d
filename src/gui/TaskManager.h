#pragma once
// The video task list as the window shows it: lv1 is a view of the core's typed tasks (a row per
// task, keyed by its ID), repainted from their change flags; the popup menu, the double click
// and the boxes forward their commands by the IDs of the selected rows.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/Parts.h"
#include "core/TaskList.h"

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace common {
class Messages;
}
namespace core {
class Session;
struct ResumeFact;
}  // namespace core

namespace kdl {

class TclMultiDownLoader;

// The choices of cbb1, the most video downloads at once, in the box's order.
inline constexpr int kTaskMaximums[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 20};
// The maximum of a cbb1 index; the first choice for an index out of range.
int taskMaximumAt(int index);

// The tooltip of a task's row that runs again: what its start made of the bytes its file had
// ("从 N / M 字节处继续", or why it started over); empty when there were none.
QString resumeTip(const core::ResumeFact& fact);

// Columns of the task list: the state symbol and its sub-items.
enum TaskColumn { tcState = 0, tcName, tcSize, tcProgress, tcSpeed };

// State symbols of a task row.
inline const QString kWaiting = QStringLiteral("〓");
inline const QString kRunning = QStringLiteral("►");
inline const QString kPaused = QStringLiteral("‖");
inline const QString kFailed = QStringLiteral("×");

struct TaskWidgets {
    QWidget* window = nullptr;  // owner of the message boxes
    QCheckBox* chk1 = nullptr;
    QCheckBox* chk4 = nullptr;
    QTreeWidget* lv1 = nullptr;
    QComboBox* cbb1 = nullptr;
    QComboBox* cbb2 = nullptr;
    QComboBox* cbb3 = nullptr;
    QCheckBox* chk3 = nullptr;
    QLabel* lbl3 = nullptr;
    QLabel* DownSpeed = nullptr;
    QTimer* tmr1 = nullptr;
    // Popup menu items of lv2 (N1, N2) and lv1 (N3 … N8).
    QAction* N1 = nullptr;
    QAction* N2 = nullptr;
    QAction* N3 = nullptr;
    QAction* N4 = nullptr;
    QAction* N5 = nullptr;
    QAction* N6 = nullptr;
    QAction* N7 = nullptr;
    QAction* N8 = nullptr;
};

class TaskManager : public QObject {
    Q_OBJECT

public:
    // saveFolder is read at each command and ends with "/"; parts answers which parse rows the
    // download commands take. The session outlives the manager.
    TaskManager(const TaskWidgets& widgets, const QString& saveFolder, core::Session& session,
                common::Messages& messages, core::PartSource parts, QObject* parent = nullptr);
    ~TaskManager() override;

    // The engine behind the task list, for its settings.
    TclMultiDownLoader* clMdloader1 = nullptr;
    core::TaskList& tasks() { return *list_; }

    // Task creation.
    void N1Click();
    void N2Click();

    // Task list control.
    void N3Click();
    void N4Click();
    void N5Click();
    void N6Click();
    void N7Click();
    void N8Click();
    void lv1DblClick();
    void cbb1Change();
    void cbb2Change();
    void cbb3Change();
    void RestartWaiting();
    int RunningCount() const { return list_->runningCount(); }

    // The speed tick. A running task that received nothing since the tick before shows no
    // speed ("0 B/S" as the window words it) until bytes come again.
    void tmr1Timer();

    // Closing: asks while videos download; false when the user keeps them running.
    bool askToClose();

    // The settings new tasks get now: save folder, the naming boxes, connections, priority.
    core::TaskOptions taskOptions() const;

private:
    void addTasks(bool selectedOnly);
    std::vector<core::TaskId> selectedIds(bool bottomUp = false) const;
    // Runs a command; the downloader's refusal to start a busy item ends it in an error box.
    void command(const std::function<void()>& run);
    void repaint();
    void paintRow(QTreeWidgetItem* row, const core::Task& task);
    void markStalled();
    // The downloads have run out (every task left has failed): tells the desktop how many parts
    // arrived and how many failed, when the window is in the background.
    void noticeWhenDone();

    TaskWidgets w_;
    const QString& saveFolder_;
    core::Session& session_;
    common::Messages& messages_;
    core::PartSource parts_;
    core::TaskList* list_ = nullptr;
    std::unordered_map<core::TaskId, QTreeWidgetItem*> rows_;
    // Running tasks as the last speed tick saw them.
    struct Received {
        qint64 done = -1;  // bytes at the last tick; -1: not seen by a tick yet
        bool stalled = false;
    };
    std::unordered_map<core::TaskId, Received> received_;
    // Parts whose every segment was saved, and whether a task failed, since the last notice.
    int arrivedParts_ = 0;
    bool failedSinceNotice_ = false;
    bool noticePending_ = false;
};

}  // namespace kdl
