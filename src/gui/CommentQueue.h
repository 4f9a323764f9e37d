#pragma once
// The comment tab: a view of the comment list (lv4 the queued jobs, lv5 the saved files) that
// forwards the buttons and popup commands to it. The jobs, their states and the stops live in
// core::CommentList; the rows are painted from it whenever it changes.

#include <QObject>
#include <QString>

#include <map>
#include <memory>

#include "core/CommentList.h"
#include "core/Downloader.h"
#include "core/Parts.h"
#include "core/SiteSettings.h"
#include "core/Subtitles.h"

class QAction;
class QCheckBox;
class QPushButton;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace common {
class Messages;
}
namespace core {
class Session;
}

namespace comments {

// Columns of the comment queue lv4 and of the finished list lv5.
enum QueueColumn { qcNumber = 0, qcName, qcStatus };
enum FinishedColumn { fcName = 0, fcPath, fcSubtitles };

// The status text a comment row shows for a job's state.
QString stateText(core::CommentState state);

// Status texts of a comment row.
inline const QString kWaiting = stateText(core::CommentState::Waiting);
inline const QString kFetching = stateText(core::CommentState::Fetching);
inline const QString kDone = stateText(core::CommentState::Done);
inline const QString kErrors = stateText(core::CommentState::Errors);
inline const QString kStopped = stateText(core::CommentState::Stopped);
inline const QString kLimited = stateText(core::CommentState::Limited);
inline const QString kFailed = stateText(core::CommentState::Failed);
inline const QString kNotSaved = stateText(core::CommentState::NotSaved);

struct CommentWidgets {
    QWidget* window = nullptr;  // owns error boxes
    QCheckBox* chk1 = nullptr;
    QCheckBox* chk2 = nullptr;
    QTreeWidget* lv4 = nullptr;
    QTreeWidget* lv5 = nullptr;
    QTimer* tmr3 = nullptr;
    // Disabled while a stop is being carried out.
    QPushButton* btn3 = nullptr;
    QPushButton* btn4 = nullptr;
    QPushButton* btn5 = nullptr;
    QAction* N9 = nullptr;
    QAction* XML1 = nullptr;
    QCheckBox* chk5 = nullptr;  // each saved file also as ASS subtitles
};

class CommentQueue : public QObject {
    Q_OBJECT

public:
    // parts: the parse rows to queue; saveFolder is read at each queueing. The session outlives
    // the queue.
    CommentQueue(const CommentWidgets& widgets, core::PartSource parts, const QString& saveFolder,
                 core::Session& session, common::Messages& messages, QObject* parent = nullptr);
    ~CommentQueue() override;

    void N9Click();
    void XML1Click();
    void btn4Click();
    void btn5Click();
    void btn3Click();
    void tmr3Timer();
    void N11Click();
    // Converts the selected finished files to ASS subtitles.
    void N12Click();

    core::CommentList& list() { return *list_; }
    const subtitles::Conversions& conversions() const { return subtitles_; }
    const core::CommentList& list() const { return *list_; }

private:
    void queueRows(bool selectedOnly);
    void paint();
    void showStartError(const core::DownloaderError& error);

    CommentWidgets w_;
    core::PartSource parts_;
    const QString& saveFolder_;
    common::Messages& messages_;
    core::Session& session_;
    core::CommentList* list_ = nullptr;
    // The row of each job in lv4.
    std::map<core::CommentId, QTreeWidgetItem*> rows_;
    bool paintedStopping_ = false;
    subtitles::Conversions subtitles_;

public:
    // MaxStartedItems 10, TryCount 5, ReconnectAfter 2000 ms, TimeOut 5000 ms, the desktop agent.
    core::Downloader* clMdloader3 = nullptr;
};

}  // namespace comments
