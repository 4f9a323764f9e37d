#pragma once
// The uploader window: shows an uploader lookup of the core (the statistics lines and the list
// of the uploader's videos) and forwards "Go" and the close to it; a click on a video hands it to
// the main window's parse tab, and the videos selected with Ctrl and Shift go to the session's
// batch, which queues all their parts (or their comments) with the main window's settings.

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

#include "core/Answers.h"
#include "core/UploaderLookup.h"
#include "core/VideoBatch.h"

class QAction;
class QButtonGroup;
class QCloseEvent;
class QFontMetrics;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace common {
class Messages;
}
namespace kdl {
class TclMultiDownLoader;
}
namespace resolve {
struct SiteSettings;
}

namespace uploader {

// What the window borrows from the main window; all of it outlives the window.
struct MainWindowLinks {
    const resolve::SiteSettings* settings = nullptr;
    common::Messages* messages = nullptr;
    core::UploaderLookup* lookup = nullptr;  // what the window shows and drives
    QLineEdit* edt1 = nullptr;               // the main window's video address field
    std::function<void()> parse;             // the main window's "解析"
    core::VideoBatch* batch = nullptr;       // the selected videos queued whole
    // The main window's settings for them: quality, naming boxes, save folder, connections.
    std::function<core::VideoBatch::Options()> batchOptions;
};

// Below 10000 the plain number, else tenths of ten thousands with the locale's decimal separator
// and "W" (12345 → "1.2W").
QString FormatCount(qint32 count);

// The window over an uploader lookup of the core: it shows the lookup's state, statistics and
// videos, and forwards "Go" and the close to it.
class TForm3 : public QWidget {
    Q_OBJECT

public:
    explicit TForm3(const MainWindowLinks& links, QWidget* parent = nullptr);
    ~TForm3() override;

    // The main window's "Up主": right of the main window, tops aligned, modeless, in front.
    void showBeside(QWidget* mainWindow);

    void btn1Click();
    void edt1MouseDown(Qt::MouseButton Button);
    void FormClose();
    void lv1Click();
    void N1Click();
    // "下载选中的视频" and "下载选中视频的弹幕（XML）": the selected videos, in list order, go to
    // the batch.
    void N2Click();
    void N3Click();

    // Appends a row per video of the answer, up to the first element that cannot be read.
    void AddVideoRows(const QString& answer, ListingShape shape);

    // The first listing page of the lookup is still on its way.
    bool fetchingFirstPage() const {
        return m_lookup.state() == core::UploaderLookup::State::FirstPage;
    }
    core::UploaderLookup& lookup() const { return m_lookup; }

    // The count line for a label of that width: "共:N 个视频/专辑" once a lookup has listed its
    // videos, followed by the batch's progress ("n/m") while a batch looks up its videos; when
    // the whole does not fit, "共:N n/m".
    QString countLine(const QFontMetrics& metrics, int width) const;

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
    QAction* N2 = nullptr;
    QAction* N3 = nullptr;

    // The engine behind the lookup's downloader (null when it runs on another downloader).
    kdl::TclMultiDownLoader* clMdloader1 = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildWindow();
    void attach();
    void paintState(core::UploaderLookup::State state);
    void paintStatistics(core::UploaderLookup::RequestKind kind);
    void appendRows(const QList<core::UploaderVideo>& videos);
    void showFailure(const core::UploaderLookup::LookupFailure& failure);
    void writeCountLine();
    // The video of the selected row (the current row when it is selected, as after a plain
    // click); null when no row is selected.
    const core::UploaderVideo* selectedVideo() const;
    void queueSelected(core::VideoBatch::Kind kind);
    // The rows of a video the batch could not queue show why, in red and as their tooltip.
    void markFailure(const core::VideoBatch::VideoFailure& failure);
    QString pageAddress(const core::UploaderVideo& video) const;

    MainWindowLinks m_links;
    core::UploaderLookup& m_lookup;
    QButtonGroup* m_rg1Items = nullptr;
    // The videos of lv1's rows, row for row.
    QList<core::UploaderVideo> m_videos;
    // The lookup has listed its videos: the count line counts them.
    bool m_listed = false;
    // The row a left press went down on: its release on the same row is a click.
    QTreeWidgetItem* m_pressed = nullptr;
};

}  // namespace uploader
