#pragma once
// The merge list lv3: its rows are merged one at a time, top waiting row first, each by a GatFlv
// thread; tmr2 starts the next one about a second after the previous one has ended.

#include <QObject>
#include <QString>

#include <atomic>

class QCheckBox;
class QTimer;
class QTreeWidget;
class QWidget;

namespace common {
class Messages;
}

namespace merge {

class GatFlv;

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
    // joinerFolder is read at each merge and click; isClosing is the window's closing flag.
    MergeQueue(const MergeWidgets& widgets, const QString& joinerFolder,
               const std::atomic<bool>& isClosing, common::Messages& messages,
               QObject* parent = nullptr);
    // A merge still running is ended: its joiner killed, its segments kept.
    ~MergeQueue() override;

    void tmr2Timer();
    void GatFlvTerminate(GatFlv* Sender);
    void chk3Click();
    // Ends the joiner of the running merge. Only a process this program started is touched.
    void TerminateFlvBindProcesses();

    // The running merge, or none.
    GatFlv* MergeThread = nullptr;

private:
    MergeWidgets w_;
    const QString& joinerFolder_;
    const std::atomic<bool>& isClosing_;
    common::Messages& messages_;
};

}  // namespace merge
