// The video downloader's events: running status, received blocks, busy changes, completions, and
// the speed tick.

#include <QCheckBox>
#include <QFileInfo>
#include <QLabel>
#include <QTimer>
#include <QTreeWidget>

#include "core/Formatters.h"
#include "engine/MultiDownLoader.h"
#include "core/Naming.h"
#include "gui/ProgressDelegate.h"
#include "gui/TaskManager.h"

namespace kdl {

namespace {

// Repaints stay cheap: a cell is touched only when its text changes.
bool setCell(QTreeWidgetItem* row, int column, const QString& text) {
    // The result tells the caller whether the text changed; the progress column uses it to update
    // its bar along with the text.
    if (row->text(column) == text) return false;
    row->setText(column, text);
    return true;
}

}  // namespace

bool TaskManager::nameTaken(const QString& path, const TclDownLoadItem* self) const {
    if (QFileInfo::exists(path)) return true;
    // A twin task that began a moment ago may not have created its file yet.
    const std::string wanted = path.toStdString();
    // Compares the paths of the tasks already begun. The task itself is skipped, or its own path
    // would count as taken.
    for (const TclDownLoadItem* other : begun_) {
        if (other != self && other->LocalFile() == wanted) return true;
    }
    return false;
}

void TaskManager::resolveNameCollision(TclDownLoadItem* item, QTreeWidgetItem* row) const {
    const QString local = QString::fromStdString(item->LocalFile());
    // The local file is the final name plus kTempSuffix; taking off one ending gives the final
    // name, and a second one below gives the base for numbering.
    const QString target = withoutExtension(local);
    // Both names must be free: the temporary file the task writes and the final file it is renamed
    // to.
    if (!nameTaken(local, item) && !QFileInfo::exists(target)) return;
    const QString base = withoutExtension(target);
    const QString ext = fileExtension(target);
    const QString temp = QLatin1String(kTempSuffix);
    int n = 1;
    // Counts up from 1 until the temporary and the final name are free for the same number: with 1
    // and 2 taken, the task gets 3.
    while (nameTaken(numberedName(base, n, ext) + temp, item) ||
           QFileInfo::exists(numberedName(base, n, ext)))
        ++n;
    // The task gets the full temporary path, while the row shows the numbered name without folder
    // and ending.
    item->setLocalFile((numberedName(base, n, ext) + temp).toStdString());
    if (row) row->setText(tcName, fileNamePart(numberedName(base, n, QString())));
}

void TaskManager::clMdloader1StatusChanged(TclMultiDownLoader*, TclDownLoadItem* Item,
                                           TclProcessStatus Status) {
    // Other status changes are ignored here; the end of a task is handled in
    // clMdloader1ProcessCompleted.
    if (Status != psProcess) return;
    ++RunningCount_;
    QTreeWidgetItem* row = rowOf(Item);
    // A task that is being stopped keeps the state text it has.
    if (row && !stopping_.count(Item)) row->setText(tcState, kRunning);
    // A resuming task keeps the name its file already has.
    if (Item->ResourceState().Items.empty()) resolveNameCollision(Item, row);
    // From now on nameTaken sees this task's path even before its file exists.
    begun_.insert(Item);
}

void TaskManager::clMdloader1DataItemProceed(TclMultiDownLoader*, TclDownLoadItem* Item,
                                             const TclResourceStateList& ResourceInfo,
                                             const TclResourceStateItem&, const char*,
                                             std::int64_t CurrentDataSize) {
    // Counted before the row is looked up, so a task without a row still adds to the total speed.
    TickBytes_ += CurrentDataSize;
    QTreeWidgetItem* row = rowOf(Item);
    if (!row) return;
    // Written while the cell is still empty, so normally with the first block.
    if (row->text(tcSize).isEmpty()) row->setText(tcSize, FormatSize(ResourceInfo.ResourceSize));
    // Without a size from the server there is no share to show.
    if (ResourceInfo.ResourceSize > 0) {
        const double percent =
            double(ResourceInfo.BytesProceed) * 100.0 / double(ResourceInfo.ResourceSize);
        // 1 of 3 bytes shows as "33.33%". The bar gets the unrounded value, but just when the two
        // shown decimals change.
        if (setCell(row, tcProgress, QString::number(percent, 'f', 2) + QLatin1Char('%')))
            row->setData(tcProgress, kProgressRole, percent);
    }
    setCell(row, tcSpeed, FormatSpeed(ResourceInfo.Speed));
}

void TaskManager::clMdloader1IsBusyChanged(TclMultiDownLoader* Sender) {
    if (Sender->IsBusy()) {
        // A new run starts from zero, so nothing left from the previous one enters the counts.
        RunningCount_ = 0;
        TickBytes_ = 0;
        w_.tmr1->start();
        return;
    }
    // Stopped before the label is cleared; a timer left running would fill it again at its next
    // tick.
    w_.tmr1->stop();
    TickBytes_ = 0;
    w_.DownSpeed->clear();
    showRemaining();
}

void TaskManager::clMdloader1ProcessCompleted(TclMultiDownLoader*, TclDownLoadItem* Item) {
    // Dropped for each outcome, before the item may be freed.
    stopping_.erase(Item);
    const TclProcessStatus status = Item->ResourceState().LastStatus;
    if (status == psSuccess) {
        // Deleting a row also takes it out of its tree, so the remaining count below no longer
        // includes it.
        delete rowOf(Item);
        const QString local = QString::fromStdString(Item->LocalFile());
        // sizeof counts the terminating zero of the suffix, hence the minus one. The rename comes
        // before checkMerge, which looks for the final names.
        renameNoReplace(local, local.chopped(int(sizeof(kTempSuffix) - 1)));
        checkMerge(Item);
        // Last, because the rename and checkMerge still read the item.
        freeItem(Item);
    } else if (status == psFailed || status == psErrors) {
        // A failed task keeps its row and its item; another status leaves the row as it is.
        if (QTreeWidgetItem* row = rowOf(Item)) row->setText(tcState, kFailed);
    }
    // Counts the rows still in the list, failed tasks included.
    w_.lbl3->setText(QStringLiteral("剩余：%1 个任务").arg(w_.lv1->topLevelItemCount()));
    --RunningCount_;
}

void TaskManager::checkMerge(const TclDownLoadItem* item) {
    if (!w_.chk3->isChecked()) return;
    int count = 0;
    QString base;
    // Tasks whose user name has no segment tag are not part of a set and end here.
    if (!parseSegmentTag(QString::fromStdString(item->UserName()), &count, &base)) return;
    const QString folder = folderOf(QString::fromStdString(item->LocalFile()));
    // Runs after each finished segment, in whatever order they arrive: with 1 and 3 of 3 on disk
    // it returns at i = 2, and the row is added once the set is complete.
    for (int i = 1; i <= count; ++i) {
        if (!QFileInfo::exists(folder + segmentName(base, count, i) + QStringLiteral(".flv")))
            return;
    }
    w_.lv3->addTopLevelItem(new QTreeWidgetItem(
        QStringList{base, folder, QString::number(count), QStringLiteral("等待")}));
}

void TaskManager::tmr1Timer() {
    // The bytes since the last tick are shown undivided, so the figure is a rate per second as
    // long as tmr1 fires once a second.
    w_.DownSpeed->setText(FormatSpeed(double(TickBytes_)));
    // Emptied so that the next tick counts just its own bytes.
    TickBytes_ = 0;
}

}  // namespace kdl
