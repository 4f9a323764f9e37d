#include "gui/MergeQueue.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QTimer>
#include <QTreeWidget>

#include "gui/Messages.h"
#include "core/GatThread.h"

namespace merge {

MergeQueue::MergeQueue(const MergeWidgets& widgets, const QString& joinerFolder,
                       const std::atomic<bool>& isClosing, common::Messages& messages,
                       QObject* parent)
    : QObject(parent),
      w_(widgets),
      joinerFolder_(joinerFolder),
      isClosing_(isClosing),
      messages_(messages) {
    connect(w_.tmr2, &QTimer::timeout, this, [this] { tmr2Timer(); });
    connect(w_.chk3, &QCheckBox::clicked, this, [this] { chk3Click(); });
}

MergeQueue::~MergeQueue() {
    delete MergeThread;
}

void MergeQueue::tmr2Timer() {
    w_.tmr2->stop();
    if (w_.lv3->topLevelItemCount() == 0 || MergeThread || isClosing_) return;
    for (int i = 0; i < w_.lv3->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = w_.lv3->topLevelItem(i);
        if (row->text(mcState) != kMergeWaiting) continue;
        row->setText(mcState, kMerging);
        bool ok = false;
        const QString countText = row->text(mcCount);
        const int count = countText.toInt(&ok);
        if (!ok) {
            messages_.error(w_.window,
                            QStringLiteral("'%1' is not a valid integer value").arg(countText));
            return;
        }
        MergeThread = new GatFlv(
            row->text(mcPath), row->text(mcName), count, joinerFolder_ + kJoinerExe, isClosing_,
            [this](GatFlv* sender) { GatFlvTerminate(sender); }, this);
        return;
    }
}

void MergeQueue::GatFlvTerminate(GatFlv*) {
    if (isClosing_) {
        MergeThread = nullptr;
        return;
    }
    for (int i = w_.lv3->topLevelItemCount() - 1; i >= 0; --i) {
        if (w_.lv3->topLevelItem(i)->text(mcState) == kMerging) {
            delete w_.lv3->takeTopLevelItem(i);
            break;
        }
    }
    TerminateFlvBindProcesses();
    MergeThread = nullptr;
    w_.tmr2->start();
}

void MergeQueue::chk3Click() {
    if (!w_.chk3->isChecked()) return;
    if (QFileInfo(joinerFolder_ + kJoinerExe).isFile() &&
        QFileInfo(joinerFolder_ + kJoinerLib).isFile())
        return;
    w_.chk3->setChecked(false);
    messages_.information(
        w_.window, QStringLiteral("软件在启动时不能正常释放Flv合并程序，分段视频无法自动合并！"));
}

void MergeQueue::TerminateFlvBindProcesses() {
    if (MergeThread) MergeThread->terminateJoiner();
}

}  // namespace merge
