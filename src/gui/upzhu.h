#pragma once
// The uploader window: looks an uploader up by space ID, shows the statistics lines and lists
// all the uploader's videos; a click on one hands it to the main window's parse tab.

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <unordered_map>

#include "engine/DownloadTypes.h"
#include "core/Answers.h"

class QAction;
class QButtonGroup;
class QCloseEvent;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTreeWidget;

namespace common {
class Messages;
}
namespace kdl {
class HttpClient;
class MemoryStream;
class QtDispatcher;
class TclDownLoadItem;
class TclMultiDownLoader;
}  // namespace kdl
namespace resolve {
struct SiteSettings;
}

namespace uploader {

// What the window borrows from the main window; all of it outlives the window.
struct MainWindowLinks {
    const resolve::SiteSettings* settings = nullptr;
    common::Messages* messages = nullptr;
    kdl::HttpClient* clhtp1 = nullptr;
    kdl::TclHttpRequest* clhtprqst1 = nullptr;
    QLineEdit* edt1 = nullptr;    // the main window's video address field
    std::function<void()> parse;  // the main window's "解析"
};

// Below 10000 the plain number, else tenths of ten thousands with the locale's decimal separator
// and "W" (12345 → "1.2W").
QString FormatCount(qint32 count);
// Listing pages of 100 needed for videoCount videos (101 → 2); exact up to the largest count.
int pageCount(int videoCount);
// The most listing pages a lookup asks for, the first included. The count comes from the
// answer as given; a real uploader's listing stays far below 1000 pages (100,000 videos), while
// a count near the 32-bit limit would queue 21 million requests.
inline constexpr int kMaxListingPages = 1000;

class TForm3 : public QWidget {
    Q_OBJECT

public:
    explicit TForm3(const MainWindowLinks& links, QWidget* parent = nullptr);
    ~TForm3() override;

    // The main window's "Up主": right of the main window, tops aligned, modeless, in front.
    void showBeside(QWidget* mainWindow);

    void btn1Click();
    void clMdloader1StatusChanged(kdl::TclMultiDownLoader* Sender, kdl::TclDownLoadItem* Item,
                                  kdl::TclProcessStatus Status);
    void clMdloader1ProcessCompleted(kdl::TclMultiDownLoader* Sender, kdl::TclDownLoadItem* Item);
    void edt1MouseDown(Qt::MouseButton Button);
    void FormClose();
    void lv1Click();
    void N1Click();

    // Appends a row per video of the answer, up to the first element that cannot be read.
    void AddVideoRows(const QString& answer, ListingShape shape);

    // The first listing page of the lookup is still on its way.
    bool fetchingFirstPage() const { return m_firstPage != 0; }

    // The sort choice: 0 "热度", 1 "时间".
    int rg1ItemIndex() const;
    void setRg1ItemIndex(int index);

    QFrame* pnl1 = nullptr;
    QLabel* lbl1 = nullptr;
    QLineEdit* edt1 = nullptr;
    QPushButton* btn1 = nullptr;
    QGroupBox* rg1 = nullptr;
    QLabel* lbl2 = nullptr;
    QLabel* lbl3 = nullptr;
    QLabel* lbl4 = nullptr;
    QLabel* lbl5 = nullptr;
    QTreeWidget* lv1 = nullptr;
    QMenu* pm1 = nullptr;
    QAction* N1 = nullptr;

    std::unique_ptr<kdl::TclMultiDownLoader> clMdloader1;

    // Answers of the further listing pages: entry k is page k + 2; empty when it failed.
    QStringList PageAnswers;
    bool PagesPending = false;
    ListingShape Shape = ListingShape::Search;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildWindow();
    void setLookupIdle(bool idle);
    void queueRequest(const QString& url, int tag);
    void readStatistics(int tag, const QString& text);
    void assemblePages();
    void writeCountLine();
    QString listingUrl(int page) const;
    // The first listing page comes through the page client, the further ones through clMdloader1.
    void askFirstPage();
    void firstPageArrived(const QString& answer, int status);
    // The close's second half, once the last stopped request has completed.
    void finishClose();

    MainWindowLinks m_links;
    QButtonGroup* m_rg1Items = nullptr;
    std::unique_ptr<kdl::QtDispatcher> m_dispatcher;
    // Answer streams of the running requests, freed at their completion.
    std::unordered_map<kdl::TclDownLoadItem*, std::unique_ptr<kdl::MemoryStream>> m_streams;
    // The lookup each request belongs to: statistics that come in after the next "Go" are of
    // another uploader and are not shown.
    int m_lookup = 0;
    std::unordered_map<kdl::TclDownLoadItem*, int> m_lookupOf;
    // The uploader and sort order of the lookup, and its first listing page while on its way.
    QString m_mid;
    QString m_order;
    quint64 m_firstPage = 0;
    // The close has stopped the requests and waits for their completions; the lookup is held
    // off meanwhile and given back as it was.
    bool m_closeStopping = false;
    bool m_idleBeforeClose = true;
    bool m_loopEnded = false;
};

}  // namespace uploader
