#include "gui/TaskManager.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QScopeGuard>
#include <QTimer>
#include <QTreeWidget>

#include "gui/Messages.h"
#include "engine/MultiDownLoader.h"
#include "core/Naming.h"
#include "gui/ProgressDelegate.h"
#include "core/QtDispatcher.h"

#include <algorithm>
#include <vector>

namespace kdl {

namespace {

QString fromStd(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

// Marks a stop-and-wait in progress and keeps cbb1 from being changed meanwhile.
class TaskManager::WaitScope {
public:
    explicit WaitScope(TaskManager& owner)
        : owner_(owner), wasWaiting_(owner.waiting_), boxEnabled_(owner.w_.cbb1->isEnabled()) {
        owner_.waiting_ = true;
        owner_.w_.cbb1->setEnabled(false);
    }
    ~WaitScope() {
        owner_.waiting_ = wasWaiting_;
        owner_.w_.cbb1->setEnabled(boxEnabled_);
    }
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;

private:
    TaskManager& owner_;
    bool wasWaiting_;
    bool boxEnabled_;
};

TaskManager::TaskManager(const TaskWidgets& widgets, const QString& saveFolder,
                         TclHttpRequest* request, const std::string& userAgent,
                         common::Messages& messages, QObject* parent)
    : QObject(parent),
      w_(widgets),
      saveFolder_(saveFolder),
      request_(request),
      messages_(messages),
      dispatcher_(std::make_unique<QtDispatcher>()) {
    clMdloader1 = std::make_unique<TclMultiDownLoader>(*dispatcher_);
    clMdloader1->setTryCount(5);
    clMdloader1->setReconnectAfter(5000);
    clMdloader1->setTimeOut(5000);
    clMdloader1->setBatchSize(8192);
    clMdloader1->setInternetAgent(userAgent);
    clMdloader1->OnIsBusyChanged = [this](TclMultiDownLoader* sender) {
        clMdloader1IsBusyChanged(sender);
    };
    clMdloader1->OnStatusChanged = [this](TclMultiDownLoader* sender, TclDownLoadItem* item,
                                          TclProcessStatus status) {
        clMdloader1StatusChanged(sender, item, status);
    };
    clMdloader1->OnDataItemProceed =
        [this](TclMultiDownLoader* sender, TclDownLoadItem* item, const TclResourceStateList& info,
               const TclResourceStateItem& state, const char* data,
               int64 size) { clMdloader1DataItemProceed(sender, item, info, state, data, size); };
    clMdloader1->OnProcessCompleted = [this](TclMultiDownLoader* sender, TclDownLoadItem* item) {
        clMdloader1ProcessCompleted(sender, item);
    };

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
    connect(w_.cbb1, &QComboBox::currentIndexChanged, this, [this] { cbb1Change(); });
    connect(w_.cbb2, &QComboBox::currentIndexChanged, this, [this] { cbb2Change(); });
    connect(w_.cbb3, &QComboBox::currentIndexChanged, this, [this] { cbb3Change(); });
    connect(w_.tmr1, &QTimer::timeout, this, [this] { tmr1Timer(); });
}

TaskManager::~TaskManager() {
    // The window is going away: stopped items report to nobody.
    clMdloader1->OnIsBusyChanged = nullptr;
    clMdloader1->OnStatusChanged = nullptr;
    clMdloader1->OnDataItemProceed = nullptr;
    clMdloader1->OnProcessCompleted = nullptr;
    clMdloader1.reset();
    dispatcher_.reset();
}

// ---- Task creation

void TaskManager::N1Click() {
    addTasks(true);
}

void TaskManager::N2Click() {
    addTasks(false);
}

void TaskManager::addTasks(bool selectedOnly) {
    // Once the window is closing, a started task would leave its temporary file behind.
    if (waiting_ || closing_ || w_.lv2->topLevelItemCount() == 0) return;
    if (selectedOnly && w_.lv2->selectedItems().isEmpty()) return;
    const QString folder = saveFolder_;
    const int threads = w_.cbb2->currentIndex() + 1;
    const auto priority = TclProcessPriority(w_.cbb3->currentIndex());
    try {
        for (int i = 0; i < w_.lv2->topLevelItemCount(); ++i) {
            const QTreeWidgetItem* row = w_.lv2->topLevelItem(i);
            if (selectedOnly && !row->isSelected()) continue;
            if (row->text(3).isEmpty()) continue;
            addTasksOfRow(row, folder, threads, priority);
        }
    } catch (const DownloaderError& e) {
        showError(e);
    }
}

void TaskManager::addTasksOfRow(const QTreeWidgetItem* row, const QString& folder, int threads,
                                TclProcessPriority priority) {
    const QStringList addresses = splitAddresses(row->text(3));
    const int count = int(addresses.size());
    // One base for all segments of the part: the merge finds them by it.
    QString longestExtension;
    for (const QString& address : addresses) {
        const QString ext = extensionOf(address);
        if (utf8Bytes(ext) > utf8Bytes(longestExtension)) longestExtension = ext;
    }
    const QString base = baseName(row->text(0), row->text(1), w_.chk4->isChecked(),
                                  w_.chk1->isChecked(), taskSuffixBytes(count, longestExtension));
    for (int i = 0; i < count; ++i) {
        const QString& address = addresses[i];
        const QString name = displayName(base, count, i + 1);
        w_.lv1->addTopLevelItem(
            new QTreeWidgetItem(QStringList{kWaiting, name, QString(), QString(), QString()}));
        TclDownLoadItem* item = clMdloader1->Add();
        item->setLocalFile(
            (folder + name + extensionOf(address) + QLatin1String(kTempSuffix)).toStdString());
        item->setThreadCount(threads);
        item->setPriority(priority);
        item->setURL(address.toStdString());
        // After the address: setting it resets UserName.
        if (count > 1) item->setUserName(segmentTag(count, base).toStdString());
        item->setHttpRequest(request_);
        item->Start(true);
    }
}

// ---- Helpers

QTreeWidgetItem* TaskManager::rowOf(const TclDownLoadItem* item) const {
    return item ? w_.lv1->topLevelItem(item->Index()) : nullptr;
}

TclDownLoadItem* TaskManager::itemById(int id) const {
    for (int i = 0; i < clMdloader1->Count(); ++i) {
        TclDownLoadItem* item = clMdloader1->Item(i);
        if (item && item->ID() == id) return item;
    }
    return nullptr;
}

void TaskManager::stopAllAndWait() {
    WaitScope scope(*this);
    clMdloader1->Stop();
    clMdloader1->waitIdle();
}

void TaskManager::stopTask(TclDownLoadItem* item) {
    if (item->IsBusy()) stopping_.insert(item);
    item->Stop();
}

void TaskManager::waitFor(TclDownLoadItem* item) {
    WaitScope scope(*this);
    clMdloader1->waitIdle(item);
}

void TaskManager::deleteTempFile(const TclDownLoadItem* item) {
    // A task that never began has not written its LocalFile: a file of that name belongs to
    // someone else (a twin task that took the name first, or an earlier run).
    if (!begun_.count(item)) return;
    const QString path = fromStd(item->LocalFile());
    if (QFileInfo::exists(path)) QFile::remove(path);
}

void TaskManager::freeItem(TclDownLoadItem* item) {
    begun_.erase(item);
    stopping_.erase(item);
    demoted_.erase(item);
    clMdloader1->Delete(item);
}

void TaskManager::showRemaining() {
    const int rows = w_.lv1->topLevelItemCount();
    w_.lbl3->setText(rows > 0 ? QStringLiteral("剩余：%1 个任务").arg(rows)
                              : QStringLiteral("下载结束！"));
}

void TaskManager::showError(const std::exception& error) {
    messages_.error(w_.window, QString::fromUtf8(error.what()));
}

// ---- Task list control

void TaskManager::RestartWaiting() {
    if (closing_) return;
    const int rows = w_.lv1->topLevelItemCount();
    // Take the waiting tasks out of the queue, then queue them again in list order.
    for (int i = 0; i < rows; ++i) {
        TclDownLoadItem* item = clMdloader1->Item(i);
        if (item && w_.lv1->topLevelItem(i)->text(tcState) == kWaiting && !item->IsBusy())
            item->Stop();
    }
    for (int i = 0; i < rows; ++i) {
        TclDownLoadItem* item = clMdloader1->Item(i);
        if (item && w_.lv1->topLevelItem(i)->text(tcState) == kWaiting && !item->IsBusy())
            item->Start(true);
    }
}

void TaskManager::N3Click() {
    if (waiting_ || closing_ || w_.lv1->selectedItems().isEmpty()) return;
    try {
        for (int i = 0; i < w_.lv1->topLevelItemCount(); ++i) {
            QTreeWidgetItem* row = w_.lv1->topLevelItem(i);
            if (!row->isSelected() || row->text(tcState) == kRunning) continue;
            row->setText(tcState, kWaiting);
            clMdloader1->Item(i)->Start(true);
        }
        RestartWaiting();
    } catch (const DownloaderError& e) {
        showError(e);
    }
}

void TaskManager::N4Click() {
    if (waiting_ || w_.lv1->selectedItems().isEmpty()) return;
    for (int i = 0; i < w_.lv1->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = w_.lv1->topLevelItem(i);
        if (!row->isSelected()) continue;
        row->setText(tcState, kPaused);
        stopTask(clMdloader1->Item(i));
    }
}

void TaskManager::N5Click() {
    if (waiting_ || closing_ || w_.lv1->topLevelItemCount() == 0) return;
    try {
        for (int i = 0; i < w_.lv1->topLevelItemCount(); ++i) {
            QTreeWidgetItem* row = w_.lv1->topLevelItem(i);
            if (row->text(tcState) == kRunning) continue;
            row->setText(tcState, kWaiting);
            clMdloader1->Item(i)->Start(true);
        }
        RestartWaiting();
    } catch (const DownloaderError& e) {
        showError(e);
    }
}

void TaskManager::N6Click() {
    if (waiting_ || w_.lv1->topLevelItemCount() == 0) return;
    if (clMdloader1->IsBusy()) stopAllAndWait();
    for (int i = 0; i < w_.lv1->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = w_.lv1->topLevelItem(i);
        const QString state = row->text(tcState);
        if (state == kRunning || state == kWaiting) row->setText(tcState, kPaused);
    }
}

void TaskManager::N7Click() {
    if (waiting_ || w_.lv1->selectedItems().isEmpty()) return;
    // Tasks are held by ID: others may complete and leave the list while this one is waited for.
    std::vector<int> ids;
    for (int i = w_.lv1->topLevelItemCount() - 1; i >= 0; --i) {
        if (w_.lv1->topLevelItem(i)->isSelected()) ids.push_back(clMdloader1->Item(i)->ID());
    }
    for (const int id : ids) {
        TclDownLoadItem* item = itemById(id);
        while (item && item->IsBusy()) {
            if (QTreeWidgetItem* row = rowOf(item)) row->setText(tcState, kPaused);
            item->Stop();
            waitFor(item);
            item = itemById(id);
        }
        if (!item) continue;
        delete rowOf(item);
        deleteTempFile(item);
        freeItem(item);
    }
    showRemaining();
}

void TaskManager::N8Click() {
    if (waiting_ || w_.lv1->topLevelItemCount() == 0) return;
    if (clMdloader1->IsBusy()) stopAllAndWait();
    for (int i = 0; i < clMdloader1->Count(); ++i) deleteTempFile(clMdloader1->Item(i));
    begun_.clear();
    stopping_.clear();
    demoted_.clear();
    clMdloader1->Clear(true);
    w_.lv1->clear();
    w_.lbl3->clear();
}

void TaskManager::lv1DblClick() {
    if (waiting_ || w_.lv1->topLevelItemCount() == 0) return;
    int index = -1;
    for (int i = 0; i < w_.lv1->topLevelItemCount() && index < 0; ++i) {
        if (w_.lv1->topLevelItem(i)->isSelected()) index = i;
    }
    if (index < 0) return;
    QTreeWidgetItem* row = w_.lv1->topLevelItem(index);
    TclDownLoadItem* item = clMdloader1->Item(index);
    const QString state = row->text(tcState);
    if (state == kRunning || state == kWaiting) {
        row->setText(tcState, kPaused);
        stopTask(item);
        return;
    }
    if (closing_) return;
    try {
        row->setText(tcState, kWaiting);
        item->Start(true);
        RestartWaiting();
    } catch (const DownloaderError& e) {
        showError(e);
    }
}

void TaskManager::cbb1Change() {
    if (waiting_ || lowering_) return;
    w_.cbb1->setEnabled(false);
    const int n = w_.cbb1->currentText().toInt();
    try {
        if (n != clMdloader1->MaxStartedItems()) {
            // The places taken are counted on the items, not by RunningCount: a task started a
            // moment ago holds one before its running report arrives, and waiting for the count
            // would then wait for some unrelated download to end. Tasks already being stopped
            // give theirs up by themselves.
            std::vector<TclDownLoadItem*> holding;
            for (int i = 0; i < clMdloader1->Count(); ++i) {
                TclDownLoadItem* item = clMdloader1->Item(i);
                if (item->IsBusy() && !stopping_.count(item)) holding.push_back(item);
            }
            clMdloader1->setMaxStartedItems(n);
            if (!clMdloader1->IsBusy()) {
                // Only the maximum changes.
            } else if (n >= int(holding.size())) {
                RestartWaiting();
            } else {
                for (int i = 0; i < w_.lv1->topLevelItemCount(); ++i) {
                    TclDownLoadItem* item = clMdloader1->Item(i);
                    if (w_.lv1->topLevelItem(i)->text(tcState) == kWaiting && !item->IsBusy())
                        item->Stop();
                }
                // The lowest ones wait again.
                for (auto it = holding.rbegin(); it != holding.rend() - n; ++it) {
                    if (QTreeWidgetItem* row = rowOf(*it)) row->setText(tcState, kWaiting);
                    stopTask(*it);
                    demoted_.insert(*it);
                }
                // Until they have stopped the task commands stay usable: they act on the rows
                // as they are then, and the maximum is already in force for what they start.
                lowering_ = true;
                const auto done = qScopeGuard([this] { lowering_ = false; });
                dispatcher_->waitUntil([this] {
                    return std::none_of(demoted_.begin(), demoted_.end(),
                                        [](const TclDownLoadItem* item) { return item->IsBusy(); });
                });
                demoted_.clear();
                RestartWaiting();
            }
        }
    } catch (const DownloaderError& e) {
        showError(e);
    }
    // Also after an error: a box left disabled could never be changed again.
    w_.cbb1->setEnabled(true);
}

void TaskManager::cbb2Change() {
    for (int i = 0; i < clMdloader1->Count(); ++i) {
        TclDownLoadItem* item = clMdloader1->Item(i);
        if (!item->IsBusy() && item->ResourceState().Items.empty())
            item->setThreadCount(w_.cbb2->currentIndex() + 1);
    }
}

void TaskManager::cbb3Change() {
    for (int i = 0; i < clMdloader1->Count(); ++i) {
        TclDownLoadItem* item = clMdloader1->Item(i);
        if (!item->IsBusy()) item->setPriority(TclProcessPriority(w_.cbb3->currentIndex()));
    }
}

// ---- Closing

bool TaskManager::stopForClose() {
    if (clMdloader1->IsBusy()) {
        if (!messages_.question(w_.window, QStringLiteral("感谢使用"),
                                QStringLiteral("正在下载视频，真的要关闭吗？") +
                                    QStringLiteral("\r\n") +
                                    QStringLiteral("本工具不保存任何下载记录！！！")))
            return false;
        stopAllAndWait();
    }
    closing_ = true;
    return true;
}

void TaskManager::deleteUnfinishedFiles() {
    if (w_.lv1->topLevelItemCount() == 0) return;
    for (int i = 0; i < clMdloader1->Count(); ++i) {
        const TclDownLoadItem* item = clMdloader1->Item(i);
        if (item->ResourceState().LastStatus != psSuccess) deleteTempFile(item);
    }
}

}  // namespace kdl
