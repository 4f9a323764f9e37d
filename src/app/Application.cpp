#include "app/Application.h"

#include <QApplication>
#include <QIcon>
#include <QLineEdit>
#include <QTimer>
#include <QTranslator>

#include "gui/Bl.h"
#include "gui/Messages.h"
#include "gui/juanzhu.h"
#include "gui/upzhu.h"

namespace app {

QTranslator* installQtTranslations(const QString& folder) {
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (translator->load(QStringLiteral("qtbase_zh_CN"), folder) &&
        QCoreApplication::installTranslator(translator))
        return translator;
    delete translator;
    return nullptr;
}

QIcon windowIcon() {
    QIcon own;
    for (const int size : {16, 24, 32, 48, 64, 128, 256})
        own.addFile(QStringLiteral(":/icons/kestrova-%1.png").arg(size), QSize(size, size));
    return QIcon::fromTheme(QStringLiteral("kestrova"), own);
}

int runApplication(int argc, char** argv, const resolve::SiteSettings& settings,
                   const QString& saveFolder, const Driver& driver) {
    // The program takes no arguments: Qt sees only the program's own name.
    int qtArgc = argc > 0 ? 1 : 0;
    char* qtArgv[] = {argc > 0 ? argv[0] : nullptr, nullptr};
    QApplication application(qtArgc, qtArgv);
    QApplication::setApplicationName(QStringLiteral("kestrova"));
    // The desktop matches the window to the menu entry by this name (on Wayland through the
    // application ID), and the icon shows in the title bar and the task switcher: the installed
    // theme icon when there is one, else the program's own copies of it.
    QGuiApplication::setDesktopFileName(QStringLiteral("com.kestrova.downloader"));
    QApplication::setWindowIcon(windowIcon());
    installQtTranslations();

    common::BoxMessages messages;
    TForm1 Form1({settings, QString(), messages});
    if (!saveFolder.isEmpty()) {
        Form1.SaveFolder = saveFolder;
        Form1.edt2->setText(saveFolder);
    }
    dialogs::TForm2 Form2(&Form1);
    uploader::TForm3 Form3(Form1.uploaderLinks(), &Form1);
    Form1.Form2 = &Form2;
    Form1.Form3 = &Form3;
    Form1.show();
    if (driver) QTimer::singleShot(0, &Form1, [&] { QCoreApplication::exit(driver(Form1)); });
    return application.exec();
}

}  // namespace app
