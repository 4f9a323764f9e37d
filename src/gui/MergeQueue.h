#pragma once
// The merge list lv3 as a view of the core's merge list: a row per job, repainted whenever the
// jobs change; tmr2 is the pause between two merges.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include "core/MergeList.h"
#include "core/QtTimer.h"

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

// The joiner's two files in the program folder.
inline const QString kJoinerExe = QStringLiteral("FlvBind.exe");
inline const QString kJoinerLib = QStringLiteral("FLVLib.dll");

struct MergeWidgets {
    QWidget* window = nullptr;  // owns the message boxes
    QTreeWidget* lv3 = nullptr;
    QCheckBox* chk3 = nullptr;
    QTimer* tmr2 = nullptr;
};

class MergeQueue : public QObject {
    Q_OBJECT

public:
    // joinerFolder is read at each merge and click.
    MergeQueue(const MergeWidgets& widgets, const QString& joinerFolder, common::Messages& messages,
               QObject* parent = nullptr);
    // A merge still running is ended: its joiner killed, its segments kept.
    ~MergeQueue() override;

    // A part whose segments are all on disk.
    core::MergeList::JobId add(const core::SegmentedPart& part);
    core::MergeList& list() { return *list_; }
    bool isMerging() const { return list_->isMerging(); }

    void tmr2Timer();
    void chk3Click();
    // Ends the joiner of the running merge. Only a process this program started is touched.
    void TerminateFlvBindProcesses();

private:
    void repaint();
    // A waiting row put into lv3 by hand becomes a job in its place.
    void adoptRows(int first, int last);

    MergeWidgets w_;
    const QString& joinerFolder_;
    common::Messages& messages_;
    core::QtTimer delay_;
    std::unique_ptr<core::MergeList> list_;
    bool adopting_ = false;
};

}  // namespace merge
