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

#include "core/Endpoints.h"
#include "core/HttpClient.h"
#include "core/JoinerCommand.h"
#include "core/Naming.h"
#include "core/Parts.h"
#include "core/QtTimer.h"
#include "core/Session.h"
#include "engine/MultiDownLoader.h"
#include "gui/CellTips.h"
#include "gui/CommentQueue.h"
#include "gui/MergeQueue.h"
#include "gui/Messages.h"
#include "gui/MySelectFolder.h"
#include "gui/ParseTab.h"
#include "gui/TaskManager.h"
#include "gui/juanzhu.h"
#include "gui/upzhu.h"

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

    // The core, on the window's own timers: tmr2 spaces the joins, tmr3 is the stop after the
    // site's limit.
    core::SessionSettings sessionSettings;
    sessionSettings.site = m_settings;
    sessionSettings.maxTasks = kdl::taskMaximumAt(cbb1->currentIndex());
    sessionSettings.playRequests = setup.playRequests;
    sessionSettings.joinerPath = [this] { return JoinerFolder + merge::kJoinerExe; };
    core::SessionParts sessionParts;
    sessionParts.mergeDelay = std::make_unique<core::QtTimer>(tmr2);
    sessionParts.limitTimer = std::make_unique<core::QtTimer>(tmr3);
    session = std::make_unique<core::Session>(sessionSettings, std::move(sessionParts));
    clhtp1 = &session->pages();
    clhtprqst1 = session->headers();
    connect(session.get(), &core::Session::closing, this, [this] { IsClosing = true; });

    // Subsystems, each given the widgets it works on.
    parseTab = std::make_unique<resolve::ParseTab>(
        resolve::ParseTabWidgets{this, edt1, btn1, lv2, cbb4, chk4, edt3}, session->resolver(),
        session->requests(), m_messages);
    clMdloader2 = parseTab->clMdloader2;
    connect(btn1, &QPushButton::clicked, parseTab.get(), [this] { parseTab->btn1Click(); });
    // Enter after pasting an address parses it, as the button would; not while it is disabled.
    connect(edt1, &QLineEdit::returnPressed, parseTab.get(), [this] {
        if (btn1->isEnabled()) parseTab->btn1Click();
    });
    taskManager = std::make_unique<kdl::TaskManager>(
        kdl::TaskWidgets{this, chk1, chk4, lv1, cbb1, cbb2, cbb3, chk3, lbl3, DownSpeed, tmr1, N1,
                         N2, N3, N4, N5, N6, N7, N8},
        SaveFolder, *session, m_messages,
        [this](bool selectedOnly) { return parts(selectedOnly); });
    clMdloader1 = taskManager->clMdloader1;
    mergeQueue = std::make_unique<merge::MergeQueue>(merge::MergeWidgets{this, lv3, chk3, tmr2},
                                                     JoinerFolder, session->merges(), m_messages,
                                                     &session->remuxes());
    connect(session.get(), &core::Session::remuxEnded, mergeQueue.get(),
            [this](const core::RemuxList::Job& job, core::RemuxList::Outcome outcome) {
                mergeQueue->remuxEnded(job, outcome);
            });
    // "保存格式": parts completed from now on are kept in the chosen container.
    const std::pair<QAction*, remux::Format> formats[] = {
        {N14, remux::Format::Flv}, {N15, remux::Format::Mp4}, {N16, remux::Format::Mkv}};
    for (const auto& [action, format] : formats)
        connect(action, &QAction::triggered, this,
                [this, format = format] { session->setFormat(format); });
    // "限速": the download rate of the whole program; a new window starts without a limit.
    session->setRateLimit(cbb5->currentData().toLongLong());
    connect(cbb5, &QComboBox::currentIndexChanged, this,
            [this] { session->setRateLimit(cbb5->currentData().toLongLong()); });

    commentQueue = std::make_unique<comments::CommentQueue>(
        comments::CommentWidgets{this, chk1, chk2, lv4, lv5, tmr3, btn3, btn4, btn5, N9, XML1,
                                 chk5},
        [this](bool selectedOnly) { return parts(selectedOnly); }, SaveFolder, *session,
        m_messages);
    clMdloader3 = commentQueue->clMdloader3;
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
    // The fixed-size window cuts long names: a cut cell shows its full text as a tooltip.
    for (QTreeWidget* list : {lv1, lv2, lv3, lv4, lv5}) common::showCutText(list);

    FormCreate(setup.programFolder);

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect desktop = screen->availableGeometry();
        move(desktop.center() - rect().center());
    }
}

TForm1::~TForm1() {
    // The views go first (their connections to the session go with them); then the session ends
    // what still runs.
    commentQueue.reset();
    mergeQueue.reset();
    taskManager.reset();
    parseTab.reset();
    session.reset();
}

void TForm1::FormCreate(const QString& programFolder) {
    ProgramFolder = withTrailingSlash(
        programFolder.isEmpty() ? QCoreApplication::applicationDirPath() : programFolder);
    // An installed program's folder belongs to the system; saving there would fail every task.
    SaveFolder = writableFolder(ProgramFolder) ? ProgramFolder : userDownloadFolder();
    edt2->setText(SaveFolder);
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
    // The close is the session's shutdown, which ends on the downloaders' and the merge thread's
    // own events; a close asked again meanwhile is refused, and the shutdown's end closes the
    // window.
    if (m_close == CloseStep::Done) {
        CanClose = true;
        return;
    }
    CanClose = false;
    if (m_close != CloseStep::Open) return;
    // Videos downloading: ask first.
    if (!taskManager->askToClose()) return;
    m_close = CloseStep::ShuttingDown;
    m_closeInQuery = true;
    session->shutdown(core::Session::Shutdown::Close, [this] { closeFinished(); });
    m_closeInQuery = false;
    // Nothing had to be waited for: the window goes with this very close event.
    CanClose = m_close == CloseStep::Done;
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
    links.lookup = &session->uploaders();
    links.edt1 = edt1;
    links.parse = [this] { parseTab->btn1Click(); };
    links.batch = &session->batch();
    // The batch commands take the main window's settings at the time of the command, as its own
    // download commands do.
    links.batchOptions = [this] {
        core::VideoBatch::Options options;
        options.qualityIndex = cbb4->currentIndex();
        options.numbersOnly = chk4->isChecked();
        options.tasks = taskManager->taskOptions();
        options.comments.folder = SaveFolder;
        options.comments.addNumber = chk1->isChecked();
        return options;
    };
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
