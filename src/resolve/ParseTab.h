#pragma once
// The parse tab: "解析" turns a video page address into rows of the parse list.

#include "resolve/PageCutting.h"
#include "resolve/SiteSettings.h"

#include <QObject>
#include <QString>
#include <functional>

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
    ParseTab(const ParseTabWidgets& widgets, kdl::HttpClient& clhtp1, const SiteSettings& site,
             common::Messages& messages, QObject* parent = nullptr);

    // The "解析" action; also run directly by other windows, even while btn1 is disabled.
    void btn1Click();
    // Synchronous GET through the page client, decoded as UTF-8; empty on any failure.
    QString FetchPage(const QString& address);
    void AddPageRows(const QString& text, const QString& title);
    void AddEpisodeRows(const QString& text, const QString& title);

    ResolveMode resolveMode() const { return ResolveMode_; }
    // The quality number of the last resolution.
    QString qualityNumber() const { return qn_; }

    // Queues the play-address requests once the rows are listed and numbered; btn1 and lv2 stay
    // disabled until those requests are done. Without one, the resolution ends with the rows
    // listed and both enabled again.
    void setPlayRequestQueue(std::function<void()> queue) { queuePlayRequests_ = std::move(queue); }

private:
    void appendRows(const QList<RowData>& rows);
    void stopWith(const QString& message);
    void setIdle(bool idle);

    ParseTabWidgets w_;
    kdl::HttpClient& clhtp1_;
    const SiteSettings& site_;
    common::Messages& messages_;
    ResolveMode ResolveMode_ = rmNone;
    QString qn_;
    std::function<void()> queuePlayRequests_;
};

}  // namespace resolve
