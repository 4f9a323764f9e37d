// Drives the real windows against the stand-in site into the states the README pictures show,
// prints "READY" and waits to be ended. Run by scripts/screenshots-uploader under Xvfb.
//   uploader  the main window and, beside it, the uploader window with a listed uploader
//   donation  the donation dialog over the main window

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>
#include <cstring>

#include "gui/Bl.h"
#include "gui/Messages.h"
#include "gui/juanzhu.h"
#include "engine/MultiDownLoader.h"
#include "site/Catalogue.h"
#include "site/StandInSite.h"
#include "gui/upzhu.h"

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

void ready() {
    std::printf("READY\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const bool donation = argc > 1 && std::strcmp(argv[1], "donation") == 0;
    site::StandInSite standIn;
    if (!standIn.start()) return 1;
    resolve::SiteSettings settings;
    settings.WebHost = q(standIn.webHost());
    settings.ApiHost = q(standIn.apiHost());
    settings.InterfaceHost = q(standIn.interfaceHost());
    settings.SpaceHost = q(standIn.spaceHost());

    QApplication application(argc, argv);
    QTemporaryDir programDir;
    common::BoxMessages messages;
    app::TForm1 form1({settings, programDir.path(), messages});
    dialogs::TForm2 form2(&form1);
    uploader::TForm3 form3(form1.uploaderLinks(), &form1);
    form1.Form2 = &form2;
    form1.Form3 = &form3;
    form1.move(20, 20);
    form1.show();

    if (donation) {
        QTimer::singleShot(300, &form2, [] { ready(); });
        QTimer::singleShot(0, &form1, [&] { form1.lbl7Click(); });
        return application.exec();
    }

    QTimer::singleShot(0, &form1, [&] {
        form1.btn6Click();
        form3.edt1->setText(QString::number(site::kMidCatalogue));
        form3.btn1Click();
        auto* poll = new QTimer(&form3);
        QObject::connect(poll, &QTimer::timeout, &form3, [&, poll] {
            if (!form3.btn1->isEnabled() || form3.clMdloader1->Count() != 0) return;
            poll->stop();
            // Hand one video to the parse tab, as a user would, so both windows show content.
            for (int i = 0; i < form3.lv1->topLevelItemCount(); ++i) {
                if (form3.lv1->topLevelItem(i)->text(1) == QString::number(site::kAidThreeParts)) {
                    form3.lv1->setCurrentItem(form3.lv1->topLevelItem(i));
                    form3.lv1Click();
                    break;
                }
            }
            QTimer::singleShot(1500, &form3, [] { ready(); });
        });
        poll->start(50);
    });
    return application.exec();
}
