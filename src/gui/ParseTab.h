#pragma once
// The parse tab: "解析" turns a video page address into rows of the parse list, then asks the
// second downloader for each row's play addresses and completes the rows from the answers.

#include "engine/DataStream.h"
#include "engine/DownloadTypes.h"
#include "engine/MultiDownLoader.h"
#include "core/QtDispatcher.h"
#include "core/PageCutting.h"
#include "core/SiteSettings.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <map>
#include <memory>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QWidget;

namespace common {
class Messages;
}
namespace kdl {
class HttpClient;
}

namespace resolve {

// Columns of the parse list: the row caption ("№") and its sub-items.
enum ParseColumn { pcNumber = 0, pcName, pcCid, pcUrl, pcQuality, pcCount };

struct ParseTabWidgets {
    QWidget* window = nullptr;  // owner of the message boxes
    QLineEdit* edt1 = nullptr;
    QPushButton* btn1 = nullptr;
    QTreeWidget* lv2 = nullptr;
    QComboBox* cbb4 = nullptr;
    QCheckBox* chk4 = nullptr;
    QLineEdit* edt3 = nullptr;
};

// Gives the page client its agent and header set.
void configurePageClient(kdl::HttpClient& client, const SiteSettings& site);

class ParseTab : public QObject {
    Q_OBJECT

public:
    // clhtprqst1: the shared header set given to every play-address request.
    ParseTab(const ParseTabWidgets& widgets, kdl::HttpClient& clhtp1, const SiteSettings& site,
             common::Messages& messages, kdl::TclHttpRequest* clhtprqst1 = nullptr,
             QObject* parent = nullptr);
    ~ParseTab() override;

    // The "解析" action; also run directly by other windows, even while btn1 is disabled.
    void btn1Click();
    // The window is closing: a resolution under way ends without another word, and a page
    // fetch in flight is given up instead of holding the program until its time-out.
    void abandon();
    // Synchronous GET through the page client, decoded as UTF-8; empty on any failure.
    QString FetchPage(const QString& address);
    void AddPageRows(const QString& text, const QString& title);
    void AddEpisodeRows(const QString& text, const QString& title);

    ResolveMode resolveMode() const { return ResolveMode_; }
    // The quality number of the last resolution.
    QString qualityNumber() const { return qn_; }

    void clMdloader2IsBusyChanged(kdl::TclMultiDownLoader* Sender);
    void clMdloader2StatusChanged(kdl::TclMultiDownLoader* Sender, kdl::TclDownLoadItem* Item,
                                  kdl::TclProcessStatus Status);
    void clMdloader2ProcessCompleted(kdl::TclMultiDownLoader* Sender, kdl::TclDownLoadItem* Item);

private:
    // False once a newer resolution has begun: the older one must not touch the list.
    bool current(int resolution) const { return resolution == resolution_; }
    bool appendRows(const QList<RowData>& rows, int resolution);
    void queuePlayRequests(int resolution);
    void stopWith(const QString& message);
    void setIdle(bool idle);

    ParseTabWidgets w_;
    kdl::HttpClient& clhtp1_;
    const SiteSettings& site_;
    common::Messages& messages_;
    kdl::TclHttpRequest* clhtprqst1_;
    ResolveMode ResolveMode_ = rmNone;
    QString qn_;
    // Counts resolutions; each request keeps the number of the one that queued it.
    int resolution_ = 0;
    // Nesting depth of btn1Click: the tab is not handed back while a resolution is being set up.
    int settingUp_ = 0;
    // Where the keyboard focus goes back to once the tab is idle again.
    QPointer<QWidget> focusBack_;
    kdl::QtDispatcher dispatcher_;
    struct Request {
        int resolution = 0;
        std::unique_ptr<kdl::MemoryStream> answer;
    };
    std::map<const kdl::TclDownLoadItem*, Request> requests_;

public:
    // Play-address requests into memory: MaxStartedItems 10, TryCount 5, ReconnectAfter 2000 ms,
    // TimeOut 5000 ms, one connection per item, the desktop agent.
    std::unique_ptr<kdl::TclMultiDownLoader> clMdloader2;
};

}  // namespace resolve
