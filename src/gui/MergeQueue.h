#pragma once
// The merge list lv3 as a view of the session's merge and remux lists: a row per job, repainted
// whenever the jobs change. tmr2, the pause between two merges, is the timer the session's merge
// list runs on. A part being put into MP4 or MKV shows as "转换中"; one whose remux failed stays
// listed as "转换失败" (its FLV kept) until the list is repainted after the program restarts.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include "core/JoinerCommand.h"
#include "core/MergeList.h"
#include "core/Remux.h"

class QCheckBox;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace common {
class Messages;
}

namespace merge {

// Columns of the merge list.
enum MergeColumn { mcName = 0, mcPath, mcCount, mcState };

inline const QString kMergeWaiting = QStringLiteral("等待");
inline const QString kMerging = QStringLiteral("正在合并");
inline const QString kRemuxing = QStringLiteral("转换中");
inline const QString kRemuxFailed = QStringLiteral("转换失败");

// The joiner's two files in the program folder.
inline const QString kJoinerExe = QLatin1String(kJoinerProgram);
inline const QString kJoinerLib = QLatin1String(kJoinerLibrary);

struct MergeWidgets {
    QWidget* window = nullptr;  // owns the message boxes
    QTreeWidget* lv3 = nullptr;
    QCheckBox* chk3 = nullptr;
    QTimer* tmr2 = nullptr;
};

class MergeQueue : public QObject {
    Q_OBJECT

public:
    // joinerFolder is read at each click; the list outlives the queue.
    // remuxes: the session's remux list, shown below the joins; none: joins only.
    MergeQueue(const MergeWidgets& widgets, const QString& joinerFolder, core::MergeList& list,
               common::Messages& messages, core::RemuxList* remuxes = nullptr,
               QObject* parent = nullptr);
    ~MergeQueue() override;

    // A part whose segments are all on disk.
    core::MergeList::JobId add(const core::SegmentedPart& part);
    core::MergeList& list() { return *list_; }
    bool isMerging() const { return list_->isMerging(); }

    void tmr2Timer();
    void chk3Click();
    // Ends the joiner of the running merge. Only a process this program started is touched.
    void TerminateFlvBindProcesses();
    // A remux has ended: a failed one stays listed with its state.
    void remuxEnded(const core::RemuxList::Job& job, core::RemuxList::Outcome outcome);

private:
    void repaint();

    MergeWidgets w_;
    const QString& joinerFolder_;
    common::Messages& messages_;
    core::MergeList* list_ = nullptr;
    core::RemuxList* remuxes_ = nullptr;
    // Remuxes that failed, by job, still shown.
    QList<core::RemuxList::Job> failedRemuxes_;
};

}  // namespace merge
