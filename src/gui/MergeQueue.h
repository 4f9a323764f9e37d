#pragma once
// The merge list lv3 as a view of the session's merge list: a row per job, repainted whenever the
// jobs change. tmr2, the pause between two merges, is the timer the session's merge list runs on.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include "core/JoinerCommand.h"
#include "core/MergeList.h"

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
    MergeQueue(const MergeWidgets& widgets, const QString& joinerFolder, core::MergeList& list,
               common::Messages& messages, QObject* parent = nullptr);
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

    MergeWidgets w_;
    const QString& joinerFolder_;
    common::Messages& messages_;
    core::MergeList* list_ = nullptr;
};

}  // namespace merge
