// The donation dialog: its picture and line, shown modally over the main window by "捐助".

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QSet>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "RecordingMessages.h"
#include "gui/Bl.h"
#include "gui/juanzhu.h"

// The first test examines the dialog on its own; the second wires it into a main window and clicks
// the label that opens it.
class DialogsDonationTest : public QObject {
    Q_OBJECT

private slots:
    void layout() {
        dialogs::TForm2 form;
        QCOMPARE(form.windowTitle(), QStringLiteral("ღ捐助（感谢您的支持）"));
        QCOMPARE(form.size(), QSize(450, 300));
        // Equal minimum and maximum sizes mean the user cannot resize the dialog, so the fixed
        // geometries below hold.
        QCOMPARE(form.minimumSize(), form.maximumSize());
        QCOMPARE(form.img1->geometry(), QRect(0, 0, 450, 271));
        QCOMPARE(form.lbl1->geometry(), QRect(10, 279, 432, 13));
        QCOMPARE(form.lbl1->text(),
                 QStringLiteral(
                     "捐助是自愿的，表示对本工具的支持；在捐助前需要知道软件可能不会一直更新。"));

        // The picture is there, at its natural size, and is a picture rather than a plain fill.
        const QImage picture = form.img1->pixmap().toImage();
        QCOMPARE(picture.size(), QSize(450, 271));
        QSet<QRgb> colours;
        // Every ninth pixel is enough: 50 columns by 31 rows give 1550 samples, of which more than
        // 50 must differ in colour.
        for (int y = 0; y < picture.height(); y += 9)
            for (int x = 0; x < picture.width(); x += 9) colours.insert(picture.pixel(x, y));
        QVERIFY2(colours.size() > 50, qPrintable(QString::number(colours.size())));
    }

    void donateLabelShowsDialogModally() {
        QTemporaryDir programDir;
        testsupport::RecordingMessages messages;
        app::TForm1 form1({{}, programDir.path(), messages});
        // form1 is the parent, yet form2 lives on the stack. Declared later, it is destroyed first
        // and leaves its parent's child list, so form1 does not delete it again.
        dialogs::TForm2 form2(&form1);
        form1.Form2 = &form2;
        form1.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form1));
        form1.pgc1->setCurrentIndex(1);
        const QString saveFolder = form1.SaveFolder;

        bool shownModal = false;
        QPoint centreOffset;
        // Queued before the click because a modal dialog blocks inside mouseClick. The timer fires
        // in the dialog's own event loop, notes what is shown and closes it, which lets the click
        // return.
        QTimer::singleShot(0, &form2, [&] {
            shownModal = form2.isVisible() && QApplication::activeModalWidget() == &form2;
            centreOffset = form2.frameGeometry().center() - form1.frameGeometry().center();
            form2.close();
        });
        QTest::mouseClick(form1.lbl7, Qt::LeftButton);
        QVERIFY(shownModal);
        // Two pixels of slack absorb the rounding of integer centres.
        QVERIFY2(centreOffset.manhattanLength() <= 2,
                 qPrintable(QStringLiteral("%1,%2").arg(centreOffset.x()).arg(centreOffset.y())));
        QVERIFY(!form2.isVisible());
        QCOMPARE(form1.pgc1->currentIndex(), 1);
        QCOMPARE(form1.SaveFolder, saveFolder);
        QCOMPARE(form1.edt2->text(), saveFolder);
        QVERIFY(messages.messages.isEmpty());

        // Other buttons do nothing.
        bool opened = false;
        // Should the right button open the dialog after all, this closes it, so the test fails
        // instead of hanging.
        QTimer::singleShot(0, &form2, [&] {
            opened = form2.isVisible();
            form2.close();
        });
        QTest::mouseClick(form1.lbl7, Qt::RightButton);
        QVERIFY(!form2.isVisible());
        // Runs the pending timer now, while the locals it captures by reference still exist.
        QCoreApplication::processEvents();
        QVERIFY(!opened);
    }
};

int runDialogsDonationTests(int argc, char** argv) {
    DialogsDonationTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "dialogs_donation.moc"
