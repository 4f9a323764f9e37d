#include "gui/Bl.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>
#include <QTreeWidget>

#include "gui/CommentQueue.h"
#include "gui/Messages.h"
#include "gui/MySelectFolder.h"
#include "gui/juanzhu.h"
#include "core/HttpClient.h"
#include "engine/MultiDownLoader.h"
#include "gui/TaskManager.h"
#include "core/Naming.h"
#include "core/Parts.h"
#include "core/JoinerCommand.h"
#include "gui/MergeQueue.h"
#include "core/Endpoints.h"
#include "gui/ParseTab.h"
#include "gui/upzhu.h"
#include "core/QtDispatcher.h"
#include "core/UploaderLookup.h"

namespace app {

namespace {

QString withTrailingSlash(const QString& folder) {
    return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

bool writableFolder(const QString& folder) {
    const QFileInfo info(folder);
    return info.isDir() && info.isWritable();
}

// Both joiner files in one folder, since the program loads its library from its own folder.
// Present files are never replaced.
bool placeJoiner(const QString& folder) {
    const bool exePlaced =
        merge::placeFile(QStringLiteral(":/FLVEXE"), folder + merge::kJoinerExe, true);
    const bool libPlaced =
        merge::placeFile(QStringLiteral(":/FLVDLL"), folder + merge::kJoinerLib, false);
    return exePlaced && libPlaced;
}

// $XDG_DATA_HOME/kestrova/, made when missing; empty when it cannot be made.
QString userDataFolder() {
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty()) return {};
    const QString folder = withTrailingSlash(base) + QStringLiteral("kestrova/");
    return QDir().mkpath(folder) ? folder : QString();
}

// The user's download folder, made when missing; the home folder when there is none.
QString userDownloadFolder() {
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (!downloads.isEmpty() && QDir().mkpath(downloads)) return withTrailingSlash(downloads);
    return withTrailingSlash(QDir::homePath());
}

// Tahoma where it exists; the CJK font covers the Chinese captions either way.
QFont windowFont() {
    QFont font;
    font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("WenQuanYi Micro Hei")});
    font.setPointSize(8);
    return font;
}

}  // namespace

// The downloader goes before the lookup: requests still running write into the lookup's buffers.
// The lookup is shut down first, so that no page 1 arriving while the downloader ends (its end
// handles events) asks anything of a downloader that is going.
struct TForm1::UploaderParts {
    UploaderParts(kdl::HttpClient& pages, const resolve::SiteSettings& site,
                  kdl::TclHttpRequest* headers)
        : requests(core::makeEngineDownloader(dispatcher, core::uploaderRequestSettings())),
          lookup(std::make_unique<core::UploaderLookup>(pages, *requests, site, headers)) {}
    ~UploaderParts() {
        lookup->shutdown({});
        requests->onStatus = nullptr;
        requests->onError = nullptr;
        requests->onCompleted = nullptr;
        requests.reset();
        lookup.reset();
    }
    kdl::QtDispatcher dispatcher;
    std::unique_ptr<core::Downloader> requests;
    std::unique_ptr<core::UploaderLookup> lookup;
};

TForm1::TForm1(const TForm1Setup& setup, QWidget* parent)
    : QWidget(parent), m_settings(setup.settings), m_messages(setup.messages) {
    setObjectName(QStringLiteral("Form1"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Kestrova视频下载工具 v3.0"));
    setFont(windowFont());
    setFixedSize(594, 452);

    buildWindow();

    for (const auto& [name, value] : resolve::requestHeaders(m_settings))
        clhtprqst1.setHeader(name.toStdString(), value.toStdString());

    // Subsystems, each given the widgets it works on.
    clhtp1 = std::make_unique<kdl::HttpClient>();
    m_uploader = std::make_unique<UploaderParts>(*clhtp1, m_settings, &clhtprqst1);
    parseTab = std::make_unique<resolve::ParseTab>(
        resolve::ParseTabWidgets{this, edt1, btn1, lv2, cbb4, chk4, edt3}, *clhtp1, m_settings,
        m_messages, &clhtprqst1, setup.playRequests);
    clMdloader2 = parseTab->clMdloader2.get();
    connect(btn1, &QPushButton::clicked, parseTab.get(), [this] { parseTab->btn1Click(); });
    taskManager = std::make_unique<kdl::TaskManager>(
        kdl::TaskWidgets{this, chk1, chk4, lv1, cbb1, cbb2, cbb3, chk3, lbl3, DownSpeed, tmr1, N1,
                         N2, N3, N4, N5, N6, N7, N8},
        SaveFolder, &clhtprqst1, resolve::desktopUserAgent().toStdString(), m_messages,
        [this](bool selectedOnly) { return parts(selectedOnly); });
    clMdloader1 = taskManager->clMdloader1;
    mergeQueue = std::make_unique<merge::MergeQueue>(merge::MergeWidgets{this, lv3, chk3, tmr2},
                                                     JoinerFolder, m_messages);
    taskManager->onPartReady = [this](const core::SegmentedPart& part) { mergeQueue->add(part); };

    commentQueue = std::make_unique<comments::CommentQueue>(
        comments::CommentWidgets{this, chk1, chk2, lv4, lv5, tmr3, btn3, btn4, btn5, N9, XML1,
                                 chk5},
        [this](bool selectedOnly) { return parts(selectedOnly); }, SaveFolder,
        &clhtprqst1, m_settings, m_messages);
    clMdloader3 = commentQueue->clMdloader3.get();
    comments::CommentQueue* cq = commentQueue.get();
    connect(N9, &QAction::triggered, cq, [cq] { cq->N9Click(); });
    connect(XML1, &QAction::triggered, cq, [cq] { cq->XML1Click(); });
    connect(btn4, &QPushButton::clicked, cq, [cq] { cq->btn4Click(); });
    connect(btn5, &QPushButton::clicked, cq, [cq] { cq->btn5Click(); });
    connect(btn3, &QPushButton::clicked, cq, [cq] { cq->btn3Click(); });
    connect(N11, &QAction::triggered, cq, [cq] { cq->N11Click(); });
    connect(N12, &QAction::triggered, cq, [cq] { cq->N12Click(); });

    connect(btn2, &QPushButton::clicked, this, [this] { btn2Click(); });
    connect(btn6, &QPushButton::clicked, this, [this] { btn6Click(); });
    lbl7->installEventFilter(this);

    FormCreate(setup.programFolder);

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect desktop = screen->availableGeometry();
        move(desktop.center() - rect().center());
    }
}

TForm1::~TForm1() = default;

void TForm1::FormCreate(const QString& programFolder) {
    ProgramFolder = withTrailingSlash(
        programFolder.isEmpty() ? QCoreApplication::applicationDirPath() : programFolder);
    // An installed program's folder belongs to the system; saving there would fail every task.
    SaveFolder = writableFolder(ProgramFolder) ? ProgramFolder : userDownloadFolder();
    edt2->setText(SaveFolder);
    taskManager->tasks().setMaxRunning(cbb1->currentText().toInt());
    JoinerFolder = ProgramFolder;
    if (placeJoiner(ProgramFolder)) return;
    // A package brings the joiner along; a copy without it, in a folder the user cannot write,
    // still merges with the files placed in the user's own data folder.
    if (!writableFolder(ProgramFolder)) {
        const QString dataFolder = userDataFolder();
        if (!dataFolder.isEmpty() && placeJoiner(dataFolder)) {
            JoinerFolder = dataFolder;
            return;
        }
    }
    chk3->setChecked(false);
    m_messages.information(this,
                           QStringLiteral("Flv合并程序释放失败，下载的分段视频将无法自动合并！"));
}

void TForm1::FormCloseQuery(bool& CanClose) {
    // The close is a sequence of steps that end on the downloaders' and the merge thread's own
    // events; a close asked again meanwhile is refused, and the last step closes the window.
    if (m_close == CloseStep::Done) {
        CanClose = true;
        return;
    }
    CanClose = false;
    if (m_close != CloseStep::Open) return;
    // Videos downloading: ask first.
    if (!taskManager->askToClose()) return;
    m_close = CloseStep::StoppingTasks;
    m_closeInQuery = true;
    taskManager->stopForClose([this] { closeAfterTasks(); });
    m_closeInQuery = false;
    // Nothing had to be waited for: the window goes with this very close event.
    CanClose = m_close == CloseStep::Done;
}

void TForm1::closeAfterTasks() {
    m_close = CloseStep::StoppingComments;
    IsClosing = true;
    parseTab->abandon();
    mergeQueue->list().setClosing();
    // Our own joiner only; another program's process is not ours to end.
    TerminateFlvBindProcesses();
    // Unfinished download files go; finished ones stay.
    taskManager->deleteUnfinishedFiles();
    // Stop the comment downloads and empty both comment lists; saved files stay.
    commentQueue->list().clear([this] {
        m_close = CloseStep::WaitingForMerge;
        // The merge thread ends on its own now that the joiner is gone.
        mergeQueue->list().whenIdle([this] { closeFinished(); });
    });
}

void TForm1::closeFinished() {
    m_close = CloseStep::Done;
    // Inside the close event that began it, that event's answer closes the window.
    if (!m_closeInQuery) close();
}

void TForm1::closeEvent(QCloseEvent* event) {
    bool CanClose = true;
    FormCloseQuery(CanClose);
    if (CanClose)
        event->accept();
    else
        event->ignore();
}

void TForm1::edt1MouseDown(Qt::MouseButton Button) {
    if (Button == Qt::RightButton) edt1->selectAll();
}

void TForm1::TerminateFlvBindProcesses() {
    mergeQueue->TerminateFlvBindProcesses();
}

void TForm1::btn2Click() {
    dialogs::btn2Click(this, SaveFolder, edt2);
}

void TForm1::btn6Click() {
    if (Form3) Form3->showBeside(this);
}

void TForm1::lbl7Click() {
    if (Form2) Form2->exec();
}

QList<core::PartRow> TForm1::parts(bool selectedOnly) const {
    return parseTab->parts(selectedOnly);
}

uploader::MainWindowLinks TForm1::uploaderLinks() {
    uploader::MainWindowLinks links;
    links.settings = &m_settings;
    links.messages = &m_messages;
    links.lookup = m_uploader->lookup.get();
    links.edt1 = edt1;
    links.parse = [this] { parseTab->btn1Click(); };
    return links;
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (watched == lbl7 && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
        lbl7Click();
    if (watched == edt1 && event->type() == QEvent::MouseButtonPress)
        edt1MouseDown(static_cast<QMouseEvent*>(event)->button());
    return QWidget::eventFilter(watched, event);
}

}  // namespace app
