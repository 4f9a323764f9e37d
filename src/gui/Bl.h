#pragma once
// The main window: three tabs holding the parse list, the task and merge lists and the comment
// lists. The widgets keep their designer names; each subsystem (parse tab, task manager, merge
// queue, comment queue) is an object owned here that receives the widgets it works on.

#include <QString>
#include <QWidget>

#include <memory>

#include "core/Parts.h"
#include "core/Resolver.h"
#include "core/SiteSettings.h"

class QAction;
class QCheckBox;
class QCloseEvent;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTabWidget;
class QTimer;
class QTreeWidget;

namespace common {
class Messages;
}
namespace comments {
class CommentQueue;
}
namespace core {
class Downloader;
class Session;
}
namespace dialogs {
class TForm2;
}
namespace uploader {
class TForm3;
struct MainWindowLinks;
}  // namespace uploader
namespace kdl {
class HttpClient;
class TaskManager;
class TclMultiDownLoader;
}  // namespace kdl
namespace merge {
class MergeQueue;
}
namespace resolve {
class ParseTab;
}

namespace app {

struct TForm1Setup {
    resolve::SiteSettings settings;
    // Empty: the folder of the running executable.
    QString programFolder;
    common::Messages& messages;
    // How the play-address requests run.
    core::EngineSettings playRequests = core::playRequestSettings();
};

class TForm1 : public QWidget {
    Q_OBJECT

public:
    explicit TForm1(const TForm1Setup& setup, QWidget* parent = nullptr);
    ~TForm1() override;

    void FormCloseQuery(bool& CanClose);
    // The close has carried out every step; the window goes (or has gone).
    bool closeDone() const { return m_close == CloseStep::Done; }
    void closeFinished();
    void edt1MouseDown(Qt::MouseButton Button);
    void TerminateFlvBindProcesses();
    void btn2Click();
    void btn6Click();
    void lbl7Click();

    // The parse list's parts (the selected ones only, or all), from the resolver's rows.
    QList<core::PartRow> parts(bool selectedOnly) const;

    // What the uploader window borrows from this window.
    uploader::MainWindowLinks uploaderLinks();
    // The two secondary windows, created after this one and attached by the application.
    dialogs::TForm2* Form2 = nullptr;
    uploader::TForm3* Form3 = nullptr;

    const resolve::SiteSettings& settings() const { return m_settings; }
    common::Messages& messages() const { return m_messages; }

    QString ProgramFolder;
    QString SaveFolder;
    // Where the joiner's files were found or placed: the program folder, or the user's data folder
    // when the program folder belongs to the system and lacks them.
    QString JoinerFolder;
    // The close has stopped the downloads: nothing starts again.
    bool IsClosing = false;

    QTabWidget* pgc1 = nullptr;

    // Parse tab.
    QWidget* ts1 = nullptr;
    QFrame* pnl2 = nullptr;
    QLabel* lbl1 = nullptr;
    QLineEdit* edt1 = nullptr;
    QPushButton* btn1 = nullptr;
    QLabel* lbl2 = nullptr;
    QLineEdit* edt2 = nullptr;
    QPushButton* btn2 = nullptr;
    QPushButton* btn6 = nullptr;
    QGroupBox* grp1 = nullptr;
    QComboBox* cbb4 = nullptr;
    QCheckBox* chk1 = nullptr;
    QCheckBox* chk4 = nullptr;
    QTreeWidget* lv2 = nullptr;
    QLineEdit* edt3 = nullptr;

    // Task tab.
    QWidget* ts2 = nullptr;
    QFrame* pnl1 = nullptr;
    QLabel* lbl4 = nullptr;
    QComboBox* cbb1 = nullptr;
    QLabel* lbl5 = nullptr;
    QComboBox* cbb2 = nullptr;
    QCheckBox* chk3 = nullptr;
    QLabel* lbl6 = nullptr;
    QComboBox* cbb3 = nullptr;
    QTreeWidget* lv1 = nullptr;
    QFrame* pnl4 = nullptr;
    QLabel* pnl5 = nullptr;
    // "限速" and its choices, in the strip's free right part: the panel above the list has no
    // room left beside its controls.
    QLabel* lbl9 = nullptr;
    QComboBox* cbb5 = nullptr;
    QTreeWidget* lv3 = nullptr;

    // Comment tab.
    QWidget* ts3 = nullptr;
    QFrame* pnl9 = nullptr;
    QPushButton* btn4 = nullptr;
    QPushButton* btn5 = nullptr;
    QPushButton* btn3 = nullptr;
    QCheckBox* chk2 = nullptr;
    QLabel* lbl8 = nullptr;
    QTreeWidget* lv4 = nullptr;
    QFrame* pnl7 = nullptr;
    QLabel* pnl10 = nullptr;
    QCheckBox* chk5 = nullptr;  // each saved comment file also as ASS subtitles
    QTreeWidget* lv5 = nullptr;

    // Over the tab strip.
    QFrame* pnl3 = nullptr;
    QLabel* lbl3 = nullptr;
    QLabel* DownSpeed = nullptr;
    QFrame* pnl8 = nullptr;
    QLabel* lbl7 = nullptr;

    QMenu* pm1 = nullptr;
    QAction* N1 = nullptr;
    QAction* N2 = nullptr;
    QAction* N9 = nullptr;
    QAction* XML1 = nullptr;
    QMenu* pm2 = nullptr;
    QAction* N3 = nullptr;
    QAction* N4 = nullptr;
    QAction* N5 = nullptr;
    QAction* N6 = nullptr;
    QAction* N7 = nullptr;
    QAction* N8 = nullptr;
    // "保存格式": what complete parts are kept as. The task tab's panel has no room left beside
    // its controls, so the choice is a submenu of lv1's menu: FLV (the default), MP4, MKV.
    QMenu* pm4 = nullptr;
    QAction* N13 = nullptr;
    QAction* N14 = nullptr;
    QAction* N15 = nullptr;
    QAction* N16 = nullptr;
    QMenu* pm3 = nullptr;
    QAction* N11 = nullptr;
    QAction* N12 = nullptr;

    QTimer* tmr1 = nullptr;
    QTimer* tmr2 = nullptr;
    QTimer* tmr3 = nullptr;

    // The core: downloaders, lists, timers and the hand-over of finished parts to their joins.
    // Declared before the views so that it outlives them.
    std::unique_ptr<core::Session> session;
    // The session's page client, shared with the uploader window.
    kdl::HttpClient* clhtp1 = nullptr;
    // The session's header set, sent with every request of every client.
    const core::HeaderLines* clhtprqst1 = nullptr;

    // Subsystems.
    std::unique_ptr<resolve::ParseTab> parseTab;
    // The play-address requests; owned by the parse tab.
    core::Downloader* clMdloader2 = nullptr;
    // The video tasks; clMdloader1 is its downloader.
    std::unique_ptr<kdl::TaskManager> taskManager;
    kdl::TclMultiDownLoader* clMdloader1 = nullptr;
    // The merge list lv3 and its merge thread.
    std::unique_ptr<merge::MergeQueue> mergeQueue;
    // The comment downloads; clMdloader3 is its downloader.
    std::unique_ptr<comments::CommentQueue> commentQueue;
    core::Downloader* clMdloader3 = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FormCreate(const QString& programFolder);

    // Bl_layout.cpp
    void buildWindow();
    void buildParseTab();
    void buildTaskTab();
    void buildCommentTab();
    void buildTabStripPanels();
    void buildMenus();
    void buildTimers();

    const resolve::SiteSettings m_settings;
    common::Messages& m_messages;
    // Where the close stands: the session's shutdown is under way until it reports its end.
    enum class CloseStep { Open, ShuttingDown, Done };
    CloseStep m_close = CloseStep::Open;
    // The close's steps are running inside the close event that began them.
    bool m_closeInQuery = false;
};

}  // namespace app
