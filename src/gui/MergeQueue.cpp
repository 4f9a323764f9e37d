/*
 * Keeps the rows of lv3 in step with a merge list and an optional remux list, neither of which it
 * owns. Both lists call repaint through onChanged; it removes rows whose job is gone, updates the
 * state of the others and adds rows for new jobs. Rows and jobs are matched by the job ID stored
 * in the row's data. Failed remuxes are copied into failedRemuxes_, so their rows stay after the
 * remux list has dropped the job.
 */
#include "gui/MergeQueue.h"

#include <QAbstractItemModel>
#include <QCheckBox>
#include <QFileInfo>
#include <QTimer>
#include <QTreeWidget>

#include "core/Naming.h"
#include "gui/Messages.h"

namespace merge {

namespace {

// The job a row shows; a remux row carries its job's ID in a role of its own.
constexpr int kJobRole = Qt::UserRole;
// A join's row has no value in this role and reads as 0, which repaint takes for "not a remux". A
// remux with the ID 0 would therefore be treated as a join.
constexpr int kRemuxRole = Qt::UserRole + 1;

core::MergeList::JobId jobOf(const QTreeWidgetItem* row) {
    return row->data(mcName, kJobRole).toInt();
}

core::RemuxList::JobId remuxOf(const QTreeWidgetItem* row) {
    return row->data(mcName, kRemuxRole).toInt();
}

QString remuxStateText(const core::RemuxList::Job& job, bool failed) {
    if (failed) return kRemuxFailed;
    return job.state == core::RemuxList::State::Remuxing ? kRemuxing : kMergeWaiting;
}

QString stateText(core::MergeList::State state) {
    return state == core::MergeList::State::Merging ? kMerging : kMergeWaiting;
}

void setTextIfChanged(QTreeWidgetItem* row, int column, const QString& text) {
    if (row->text(column) != text) row->setText(column, text);
}

}  // namespace

MergeQueue::MergeQueue(const MergeWidgets& widgets, const QString& joinerFolder,
                       core::MergeList& list, common::Messages& messages, core::RemuxList* remuxes,
                       QObject* parent)
    : QObject(parent),
      w_(widgets),
      joinerFolder_(joinerFolder),
      messages_(messages),
      list_(&list),
      remuxes_(remuxes) {
    // Each list has a single onChanged slot, so this replaces a listener set earlier.
    list_->onChanged = [this] { repaint(); };
    if (remuxes_) remuxes_->onChanged = [this] { repaint(); };
    connect(w_.chk3, &QCheckBox::clicked, this, [this] { chk3Click(); });
}

MergeQueue::~MergeQueue() {
    // The lists outlive the queue; a callback left behind would repaint through a destroyed
    // object.
    list_->onChanged = nullptr;
    if (remuxes_) remuxes_->onChanged = nullptr;
}

void MergeQueue::remuxEnded(const core::RemuxList::Job& job, core::RemuxList::Outcome outcome) {
    // Stored before the repaint: if the remux list no longer holds the job, this copy is what
    // keeps its row from being deleted.
    if (outcome == core::RemuxList::Outcome::Failed) failedRemuxes_.append(job);
    repaint();
}

core::MergeList::JobId MergeQueue::add(const core::SegmentedPart& part) {
    return list_->add(part);
}

void MergeQueue::tmr2Timer() {
    list_->timeout();
}

void MergeQueue::repaint() {
    QHash<core::MergeList::JobId, QTreeWidgetItem*> rows;
    QHash<core::RemuxList::JobId, QTreeWidgetItem*> remuxRows;
    const auto failedRemux = [this](core::RemuxList::JobId id) {
        for (const core::RemuxList::Job& job : failedRemuxes_)
            if (job.id == id) return true;
        return false;
    };
    // Runs backwards because taking a row out shifts the index of the rows after it.
    for (int i = w_.lv3->topLevelItemCount() - 1; i >= 0; --i) {
        QTreeWidgetItem* row = w_.lv3->topLevelItem(i);
        if (const core::RemuxList::JobId remux = remuxOf(row)) {
            // A remux row stays while its job is in the remux list or among the remembered
            // failures.
            if ((remuxes_ && remuxes_->job(remux)) || failedRemux(remux))
                remuxRows.insert(remux, row);
            else
                delete w_.lv3->takeTopLevelItem(i);
            continue;
        }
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
        // Name, folder and count were set when the row was made; the state is the one cell that is
        // refreshed.
        setTextIfChanged(row, mcState, stateText(job.state));
    }
    // The remuxes after the joins: the name without its ending, the folder, one file.
    QList<core::RemuxList::Job> shown = failedRemuxes_;
    // A job can be in both lists for a while, and then appears twice in shown.
    if (remuxes_) shown += remuxes_->jobs();
    for (const core::RemuxList::Job& job : shown) {
        // Looked up by ID, so both copies of such a job read as failed, whatever state the list's
        // copy still has.
        const bool failed = failedRemux(job.id);
        QTreeWidgetItem* row = remuxRows.value(job.id);
        if (!row) {
            row = new QTreeWidgetItem(QStringList{
                kdl::fileNamePart(kdl::withoutExtension(job.source)), kdl::folderOf(job.source),
                QStringLiteral("1"), remuxStateText(job, failed)});
            row->setData(mcName, kRemuxRole, job.id);
            row->setToolTip(mcName, job.source);
            w_.lv3->addTopLevelItem(row);
            // Registered at once, so a second copy of the same job finds this row instead of
            // adding another.
            remuxRows.insert(job.id, row);
            continue;
        }
        setTextIfChanged(row, mcState, remuxStateText(job, failed));
    }
}

void MergeQueue::chk3Click() {
    // Unticking needs no check; the joiner's files matter when merging is switched on.
    if (!w_.chk3->isChecked()) return;
    // Plain concatenation: the folder must already end with its separator. Both the program and
    // its library have to be there.
    if (QFileInfo(joinerFolder_ + kJoinerExe).isFile() &&
        QFileInfo(joinerFolder_ + kJoinerLib).isFile())
        return;
    // Unticked before the box opens. setChecked does not emit clicked, so this does not call the
    // handler again.
    w_.chk3->setChecked(false);
    messages_.information(
        w_.window, QStringLiteral("软件在启动时不能正常释放Flv合并程序，分段视频无法自动合并！"));
}

void MergeQueue::TerminateFlvBindProcesses() {
    list_->terminateJoiner();
}

}  // namespace merge
