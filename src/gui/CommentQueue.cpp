/*
 * Connects the comment tab's widgets to the session's comment list. Commands go one way, from a
 * click to the list or the session; changes come back through the list's onChanged callback, which
 * runs paint. Painting compares the list with the rows already shown and touches only what
 * differs. Conversion to subtitles is tracked separately in subtitles_, so the handlers that
 * change it call paint themselves.
 */
#include "gui/CommentQueue.h"

#include <QAction>
#include <QCheckBox>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <initializer_list>

#include "core/Endpoints.h"
#include "core/Session.h"
#include "gui/Messages.h"

namespace comments {

namespace {

// paint runs on every change of the list, so unchanged cells are skipped to spare the view
// needless updates.
void setTextIfChanged(QTreeWidgetItem* row, int column, const QString& text) {
    if (row->text(column) != text) row->setText(column, text);
}

}  // namespace

QString stateText(core::CommentState state) {
    switch (state) {
        case core::CommentState::Waiting:
            return QStringLiteral("等待");
        case core::CommentState::Fetching:
            return QStringLiteral("正在下载");
        case core::CommentState::Done:
            return QStringLiteral("完成");
        case core::CommentState::Errors:
            return QStringLiteral("错误");
        case core::CommentState::Stopped:
            return QStringLiteral("停止");
        case core::CommentState::Limited:
            return QStringLiteral("受限制");
        case core::CommentState::Failed:
            return QStringLiteral("未知错误");
        case core::CommentState::NotSaved:
            return QStringLiteral("转存失败");
    }
    // Reached only by a value outside the enumerators above, which shows as an empty cell.
    return {};
}

CommentQueue::CommentQueue(const CommentWidgets& widgets, core::PartSource parts,
                           const QString& saveFolder, core::Session& session,
                           common::Messages& messages, QObject* parent)
    : QObject(parent),
      w_(widgets),
      parts_(std::move(parts)),
      saveFolder_(saveFolder),
      messages_(messages),
      session_(session),
      list_(&session.comments()),
      clMdloader3(&session.commentLoader()) {
    // toggled reports only later changes, so the box's present state is handed over first.
    list_->setStopOnLimit(w_.chk2->isChecked());
    connect(w_.chk2, &QCheckBox::toggled, this, [this](bool on) { list_->setStopOnLimit(on); });
    list_->onChanged = [this] { paint(); };
    connect(&session_, &core::Session::commentsSaved, this, [this](const QString& path) {
        // A file saved again replaces what an earlier conversion made of its predecessor.
        if (w_.chk5 && w_.chk5->isChecked())
            subtitles_.convert(path);
        else
            subtitles_.forget(path);
        paint();
    });
}

CommentQueue::~CommentQueue() {
    // QObject's destructor would cut these connections too, but only after this class's members
    // are gone.
    for (QObject* sender :
         std::initializer_list<QObject*>{w_.chk2, w_.btn3, w_.btn4, w_.btn5, w_.N9, w_.XML1})
        if (sender) QObject::disconnect(sender, nullptr, this, nullptr);
    // The session and its list outlive this object, and the callback captures this.
    list_->onChanged = nullptr;
}

void CommentQueue::N9Click() {
    queueRows(true);
}

void CommentQueue::XML1Click() {
    queueRows(false);
}

void CommentQueue::queueRows(bool selectedOnly) {
    const QList<core::PartRow> all = parts_(false);
    if (all.isEmpty()) return;
    // parts_(true) yields the selected rows and parts_(false) yields all of them.
    const QList<core::PartRow> rows = selectedOnly ? parts_(true) : all;
    try {
        // The count passed is that of all parse rows, even for a selection: 3 rows chosen out of
        // 20 are queued with 20. The folder and the box are read now, so later changes do not
        // affect this call.
        session_.queueComments(rows, {saveFolder_, w_.chk1->isChecked(), int(all.size())});
    } catch (const core::DownloaderError& error) {
        showStartError(error);
    }
}

void CommentQueue::btn4Click() {
    try {
        list_->startAll();
    } catch (const core::DownloaderError& error) {
        showStartError(error);
    }
}

void CommentQueue::btn5Click() {
    list_->stopAll();
}

void CommentQueue::btn3Click() {
    list_->clear();
}

void CommentQueue::tmr3Timer() {
    list_->stopAfterLimit();
}

void CommentQueue::N11Click() {
    list_->clearFinished();
}

void CommentQueue::N12Click() {
    const QList<core::FinishedComment>& finished = list_->finished();
    for (QTreeWidgetItem* row : w_.lv5->selectedItems()) {
        const int index = w_.lv5->indexOfTopLevelItem(row);
        // A row of lv5 and its entry in finished share the same index; the check skips a row that
        // has no entry.
        if (index >= 0 && index < finished.size()) subtitles_.convert(finished[index].path);
    }
    paint();
}

void CommentQueue::showStartError(const core::DownloaderError& error) {
    messages_.error(w_.window, QString::fromStdString(error.what()));
}

void CommentQueue::paint() {
    // Jobs are only appended or removed, so the rows that stay are already in the jobs' order.
    std::map<core::CommentId, QTreeWidgetItem*> rows;
    // Each job still in the list takes its row out of rows_, so what remains there belongs to
    // removed jobs. With rows for jobs 1, 2, 3 and a list of 1, 3, 4, row 2 is left over and job 4
    // gets a null row.
    for (int i = 0; i < list_->count(); ++i) {
        const core::CommentJob& job = list_->job(i);
        auto it = rows_.find(job.id);
        QTreeWidgetItem* row = nullptr;
        if (it != rows_.end()) {
            row = it->second;
            rows_.erase(it);
        }
        rows[job.id] = row;
    }
    // Deleting an item also removes it from its tree.
    for (const auto& gone : rows_) delete gone.second;
    rows_ = std::move(rows);
    for (int i = 0; i < list_->count(); ++i) {
        const core::CommentJob& job = list_->job(i);
        // A reference into the map, so a row created on the next line is stored for the following
        // paint.
        QTreeWidgetItem*& row = rows_[job.id];
        if (!row) row = new QTreeWidgetItem(w_.lv4);
        setTextIfChanged(row, qcNumber, job.number);
        setTextIfChanged(row, qcName, job.name);
        setTextIfChanged(row, qcStatus, stateText(job.state));
    }

    const QList<core::FinishedComment>& finished = list_->finished();
    // Fewer entries than rows means entries were removed, so all rows are rebuilt. Otherwise only
    // the missing tail is added: 5 rows and 7 entries create rows 5 and 6.
    if (w_.lv5->topLevelItemCount() > finished.size()) w_.lv5->clear();
    for (qsizetype i = w_.lv5->topLevelItemCount(); i < finished.size(); ++i) {
        auto* row = new QTreeWidgetItem(w_.lv5);
        row->setText(fcName, finished[i].name);
        row->setText(fcPath, finished[i].path);
    }
    // Covers old rows as well as new ones, because the conversion status of a file can change long
    // after its row was added.
    for (qsizetype i = 0; i < finished.size(); ++i) {
        QTreeWidgetItem* row = w_.lv5->topLevelItem(int(i));
        const subtitles::Status status = subtitles_.status(finished[i].path);
        setTextIfChanged(row, fcSubtitles, subtitles::stateText(status.state));
        if (row->toolTip(fcSubtitles) != status.detail) row->setToolTip(fcSubtitles, status.detail);
    }

    // The commands that would start, stop or empty the list again wait for a stop to be over.
    if (list_->stopping() != paintedStopping_) {
        // Remembers the state last shown, so the buttons and actions are switched only when a stop
        // begins or ends.
        paintedStopping_ = list_->stopping();
        for (QPushButton* button : {w_.btn3, w_.btn4, w_.btn5})
            if (button) button->setEnabled(!paintedStopping_);
        for (QAction* action : {w_.N9, w_.XML1})
            if (action) action->setEnabled(!paintedStopping_);
    }
}

}  // namespace comments
