#pragma once
// The video task list: parse rows become tasks (a row of lv1 and an item of clMdloader1 at the
// same index), the commands of the list's popup menu and boxes, and the downloader's events that
// keep the rows, the speed label and the remaining count up to date.

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "engine/DownloadTypes.h"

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

namespace kdl {

class QtDispatcher;
class TclDownLoadItem;
class TclMultiDownLoader;
struct TclResourceStateList;
struct TclResourceStateItem;

// Columns of the task list: the state symbol and its sub-items.
enum TaskColumn { tcState = 0, tcName, tcSize, tcProgress, tcSpeed };

// State symbols of a task row.
inline const QString kWaiting = QStringLiteral("〓");
inline const QString kRunning = QStringLiteral("►");
inline const QString kPaused = QStringLiteral("‖");
inline const QString kFailed = QStringLiteral("×");

struct TaskWidgets {
    QWidget* window = nullptr;  // owner of the message boxes
    QTreeWidget* lv2 = nullptr;
    QCheckBox* chk1 = nullptr;
    QCheckBox* chk4 = nullptr;
    QTreeWidget* lv1 = nullptr;
    QComboBox* cbb1 = nullptr;
    QComboBox* cbb2 = nullptr;
    QComboBox* cbb3 = nullptr;
    QCheckBox* chk3 = nullptr;
    QTreeWidget* lv3 = nullptr;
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
    // saveFolder is read at each command and ends with "/"; request is shared by every item.
    TaskManager(const TaskWidgets& widgets, const QString& saveFolder, TclHttpRequest* request,
                const std::string& userAgent, common::Messages& messages,
                QObject* parent = nullptr);
    ~TaskManager() override;

    // The video downloader.
    std::unique_ptr<TclMultiDownLoader> clMdloader1;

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
    int RunningCount() const { return RunningCount_; }

    // Downloader events and the speed tick.
    void clMdloader1StatusChanged(TclMultiDownLoader* Sender, TclDownLoadItem* Item,
                                  TclProcessStatus Status);
    void clMdloader1DataItemProceed(TclMultiDownLoader* Sender, TclDownLoadItem* Item,
                                    const TclResourceStateList& ResourceInfo,
                                    const TclResourceStateItem& AStateItem, const char* CurrentData,
                                    std::int64_t CurrentDataSize);
    void clMdloader1IsBusyChanged(TclMultiDownLoader* Sender);
    void clMdloader1ProcessCompleted(TclMultiDownLoader* Sender, TclDownLoadItem* Item);
    void tmr1Timer();

    // Closing: asks while videos download; false when the user keeps them running, otherwise
    // every task is stopped and waited for, and none is started again.
    bool stopForClose();
    // Deletes the temporary files of the tasks that have not succeeded.
    void deleteUnfinishedFiles();

private:
    class WaitScope;

    void addTasks(bool selectedOnly);
    void addTasksOfRow(const QTreeWidgetItem* row, const QString& saveFolder, int threads,
                       TclProcessPriority priority);
    QTreeWidgetItem* rowOf(const TclDownLoadItem* item) const;
    TclDownLoadItem* itemById(int id) const;
    void stopAllAndWait();
    void stopTask(TclDownLoadItem* item);
    void waitFor(TclDownLoadItem* item);
    void deleteTempFile(const TclDownLoadItem* item);
    void freeItem(TclDownLoadItem* item);
    void showRemaining();
    bool nameTaken(const QString& path, const TclDownLoadItem* self) const;
    void resolveNameCollision(TclDownLoadItem* item, QTreeWidgetItem* row) const;
    void checkMerge(const TclDownLoadItem* item);
    void showError(const std::exception& error);

    TaskWidgets w_;
    const QString& saveFolder_;
    TclHttpRequest* request_;
    common::Messages& messages_;
    std::unique_ptr<QtDispatcher> dispatcher_;
    int RunningCount_ = 0;
    std::int64_t TickBytes_ = 0;
    // A command is waiting for stopped tasks; other task commands are not taken meanwhile.
    bool waiting_ = false;
    // A lowered maximum waits for the tasks it sent back to wait (demoted_); the other task
    // commands are taken meanwhile.
    bool lowering_ = false;
    std::unordered_set<const TclDownLoadItem*> demoted_;
    // The window has agreed to close and its unfinished files are going: a wait that ends after
    // that must not start tasks again.
    bool closing_ = false;
    // Items that have begun a transfer in this run: their LocalFile is their own temporary file.
    std::unordered_set<const TclDownLoadItem*> begun_;
    // Busy items a command has stopped, until they complete: their running report may still be
    // on its way and must not mark them as running again.
    std::unordered_set<const TclDownLoadItem*> stopping_;
};

}  // namespace kdl
