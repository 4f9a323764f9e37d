/*
 * Sets up the fixed-size main window and answers a few of its events. The constructor lays out the
 * frame first, has the widgets built, and settles the program and save folders after that, because
 * this step writes into a text field. Closing passes through a query that raises IsClosing before
 * the event is accepted. Mouse presses on edt1 come in through the event filter.
 */
#include "app/Bl.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>

#include "common/Messages.h"

namespace app {

namespace {

QString withTrailingSlash(const QString& folder) {
    return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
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

    // Subsystems, each given the widgets it works on.

    FormCreate(setup.programFolder);

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect desktop = screen->availableGeometry();
        // rect() starts at 0,0, so its centre is the distance from the window's corner to its
        // middle; the subtraction puts both centres together.
        move(desktop.center() - rect().center());
    }
}

TForm1::~TForm1() = default;

void TForm1::FormCreate(const QString& programFolder) {
    // An empty folder falls back to the one that holds the executable. "/opt/k" becomes "/opt/k/".
    ProgramFolder = withTrailingSlash(
        programFolder.isEmpty() ? QCoreApplication::applicationDirPath() : programFolder);
    SaveFolder = ProgramFolder;
    edt2->setText(SaveFolder);
}

void TForm1::FormCloseQuery(bool& CanClose) {
    CanClose = true;
    IsClosing = true;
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

void TForm1::lv3Insert() {
    // Starting a running QTimer begins its interval anew, so several inserts in a row push the
    // timeout back.
    tmr2->start();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (watched == edt1 && event->type() == QEvent::MouseButtonPress)
        edt1MouseDown(static_cast<QMouseEvent*>(event)->button());
    // The press is only observed: the base class lets it through, so edt1 still handles it.
    return QWidget::eventFilter(watched, event);
}

}  // namespace app
