#include "app/Application.h"

#include <QApplication>
#include <QLineEdit>

#include "app/Bl.h"
#include "common/Messages.h"
#include "dialogs/juanzhu.h"
#include "uploader/upzhu.h"

namespace app {

int runApplication(int argc, char** argv, const resolve::SiteSettings& settings,
                   const QString& saveFolder) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kestrova"));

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
    return application.exec();
}

}  // namespace app
