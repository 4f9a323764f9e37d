#include "gui/MergeQueue.h"

#include <QAbstractItemModel>
#include <QCheckBox>
#include <QFileInfo>
#include <QTimer>
#include <QTreeWidget>

#include "gui/Messages.h"

namespace merge {

namespace {

// The job a row shows.
constexpr int kJobRole = Qt::UserRole;

core::MergeList::JobId jobOf(const QTreeWidgetItem* row) {
    return row->data(mcName, kJobRole).toInt();
}

QString stateText(core::MergeList::State state) {
    return state == core::MergeList::State::Merging ? kMerging : kMergeWaiting;
}

void setTextIfChanged(QTreeWidgetItem* row, int column, const QString& text) {
    if (row->text(column) != text) row->setText(column, text);
}

}  // namespace

MergeQueue::MergeQueue(const MergeWidgets& widgets, const QString& joinerFolder,
                       core::MergeList& list, common::Messages& messages, QObject* parent)
    : QObject(parent),
      w_(widgets),
      joinerFolder_(joinerFolder),
      messages_(messages),
      list_(&list) {
    list_->onChanged = [this] { repaint(); };
    connect(w_.chk3, &QCheckBox::clicked, this, [this] { chk3Click(); });
}

MergeQueue::~MergeQueue() {
    list_->onChanged = nullptr;
}

core::MergeList::JobId MergeQueue::add(const core::SegmentedPart& part) {
    return list_->add(part);
}

void MergeQueue::tmr2Timer() {
    list_->timeout();
}

void MergeQueue::repaint() {
    QHash<core::MergeList::JobId, QTreeWidgetItem*> rows;
    for (int i = w_.lv3->topLevelItemCount() - 1; i >= 0; --i) {
        QTreeWidgetItem* row = w_.lv3->topLevelItem(i);
        const core::MergeList::JobId id = jobOf(row);
        if (list_->job(id))
            rows.insert(id, row);
        else
            delete w_.lv3->takeTopLevelItem(i);
    }
    for (const core::MergeList::Job& job : list_->jobs()) {
        QTreeWidgetItem* row = rows.value(job.id);
        if (!row) {
            row = new QTreeWidgetItem(QStringList{job.base, job.folder, QString::number(job.count),
                                                  stateText(job.state)});
            row->setData(mcName, kJobRole, job.id);
            w_.lv3->addTopLevelItem(row);
            continue;
        }
        setTextIfChanged(row, mcState, stateText(job.state));
    }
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
    list_->terminateJoiner();
}

}  // namespace merge
