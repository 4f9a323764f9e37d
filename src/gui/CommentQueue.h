#pragma once
// The comment tab: parse rows queued as comment downloads ("弹幕" XML), fetched into memory by the
// third downloader, inflated and saved into the save folder; the stop after the site's limit.
// Row i of lv4 belongs to item i of clMdloader3: every operation adds or removes both together.

#include <QObject>
#include <QString>

#include <map>
#include <memory>
#include <string>

#include "engine/DataStream.h"
#include "engine/DownloadTypes.h"
#include "engine/MultiDownLoader.h"
#include "core/QtDispatcher.h"
#include "core/SiteSettings.h"

class QAction;
class QCheckBox;
class QPushButton;
class QTimer;
class QTreeWidget;
class QWidget;

namespace common {
class Messages;
}

namespace comments {

// Columns of the comment queue lv4 and of the finished list lv5.
enum QueueColumn { qcNumber = 0, qcName, qcStatus };
enum FinishedColumn { fcName = 0, fcPath };

// Status texts of a comment row.
inline const QString kWaiting = QStringLiteral("等待");
inline const QString kFetching = QStringLiteral("正在下载");
inline const QString kDone = QStringLiteral("完成");
inline const QString kErrors = QStringLiteral("错误");
inline const QString kStopped = QStringLiteral("停止");
inline const QString kLimited = QStringLiteral("受限制");
inline const QString kFailed = QStringLiteral("未知错误");
inline const QString kNotSaved = QStringLiteral("转存失败");

// index + 1, padded with "0" to the width of count: (12, 2) → "03", (9, 2) → "3".
QString FormatRowNumber(int count, int index);

struct CommentWidgets {
    QWidget* window = nullptr;  // its caption reports a failed answer buffer; owns error boxes
    QTreeWidget* lv2 = nullptr;
    QCheckBox* chk1 = nullptr;
    QCheckBox* chk2 = nullptr;
    QTreeWidget* lv4 = nullptr;
    QTreeWidget* lv5 = nullptr;
    QTimer* tmr3 = nullptr;
    // Disabled while a stop waits for the downloader, so the wait cannot be re-entered.
    QPushButton* btn3 = nullptr;
    QPushButton* btn4 = nullptr;
    QPushButton* btn5 = nullptr;
    QAction* N9 = nullptr;
    QAction* XML1 = nullptr;
};

class CommentQueue : public QObject {
    Q_OBJECT

public:
    // saveFolder is read at each queueing; request is the shared header set given to every item.
    CommentQueue(const CommentWidgets& widgets, const QString& saveFolder,
                 kdl::TclHttpRequest* request, const resolve::SiteSettings& site,
                 common::Messages& messages, QObject* parent = nullptr);
    ~CommentQueue() override;

    void N9Click();
    void XML1Click();
    void btn4Click();
    void btn5Click();
    void btn3Click();
    void tmr3Timer();
    void N11Click();

    void clMdloader3StatusChanged(kdl::TclMultiDownLoader* Sender, kdl::TclDownLoadItem* Item,
                                  kdl::TclProcessStatus Status);
    void clMdloader3Error(kdl::TclMultiDownLoader* Sender, kdl::TclDownLoadItem* Item,
                          const std::string& Error, int ErrorCode);
    void clMdloader3ProcessCompleted(kdl::TclMultiDownLoader* Sender, kdl::TclDownLoadItem* Item);

    // Set when tmr3Timer has stopped everything after the site's limit; cleared by a start.
    bool StoppedAfterLimit = false;

private:
    void queueRows(bool selectedOnly);
    // Starts every item that is not running; running ones are left alone.
    void startIdleItems();
    void stopAndWait();
    void stopWaitingAndFetchingRows();
    void showStartError(const kdl::DownloaderError& error);

    CommentWidgets w_;
    const QString& saveFolder_;
    kdl::TclHttpRequest* request_;
    const resolve::SiteSettings& site_;
    common::Messages& messages_;
    kdl::QtDispatcher dispatcher_;
    // Answer buffers of the items that are fetching; the program owns them.
    std::map<const kdl::TclDownLoadItem*, std::unique_ptr<kdl::MemoryStream>> streams_;

public:
    // MaxStartedItems 10, TryCount 5, ReconnectAfter 2000 ms, TimeOut 5000 ms, the desktop agent.
    std::unique_ptr<kdl::TclMultiDownLoader> clMdloader3;
};

}  // namespace comments
