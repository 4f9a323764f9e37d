// "限速" on the task tab: where it sits, its choices, and that a choice reaches the program's
// rate limit.

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "RecordingMessages.h"
#include "core/Session.h"
#include "engine/RateLimit.h"
#include "gui/Bl.h"

// Drives one shown main window through its rate-limit box and compares the outcome with
// kdl::rateLimit(). The slots share that window, and Qt Test runs them in declaration order, so
// each starts from the state the previous one left. placeAndChoices expects index 0 and a limit of
// 0, so it has to stay ahead of the slots that pick a rate. The limit outlives the window, which
// is why cleanupTestCase sets it back to 0.
class TaskRateLimitTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir folder;
    testsupport::RecordingMessages messages;
    std::unique_ptr<app::TForm1> form;

    std::unique_ptr<app::TForm1> newWindow() {
        return std::make_unique<app::TForm1>(
            app::TForm1Setup{resolve::SiteSettings{}, folder.path(), messages});
    }

private slots:
    void initTestCase() {
        QVERIFY(folder.isValid());
        form = newWindow();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        // The box counts as visible only while its tab page is the current one; the events
        // processed next let pending layout work settle before positions are compared.
        form->pgc1->setCurrentWidget(form->ts2);
        QCoreApplication::processEvents();
    }

    void cleanupTestCase() {
        form.reset();
        kdl::setRateLimit(0);
    }

    void placeAndChoices() {
        QCOMPARE(form->lbl9->text(), QStringLiteral("限速"));
        QCOMPARE(form->lbl9->parentWidget(), form->pnl5);
        QCOMPARE(form->cbb5->parentWidget(), form->pnl5);
        // Right of the strip's caption, label before box, both inside the strip.
        const int caption = form->pnl5->fontMetrics().horizontalAdvance(form->pnl5->text());
        // With a caption 60 pixels wide, the label has to start at 69 or further right.
        QVERIFY(caption + 8 < form->lbl9->x());
        QVERIFY(form->lbl9->geometry().right() < form->cbb5->x());
        QVERIFY(form->pnl5->rect().contains(form->cbb5->geometry()));
        QVERIFY(form->cbb5->isVisible());
        QStringList items;
        for (int i = 0; i < form->cbb5->count(); ++i) items << form->cbb5->itemText(i);
        QCOMPARE(items,
                 (QStringList{"不限", "64 KB/S", "128 KB/S", "256 KB/S", "512 KB/S", "1 MB/S",
                              "2 MB/S", "5 MB/S", "10 MB/S", "20 MB/S", "50 MB/S"}));
        QCOMPARE(form->cbb5->currentIndex(), 0);
        QCOMPARE(kdl::rateLimit(), 0);
    }

    void choiceReachesTheLimiter_data() {
        QTest::addColumn<QString>("choice");
        QTest::addColumn<qint64>("bytesPerSecond");
        // Units are binary: 64 KB/S is 65536 bytes per second.
        QTest::newRow("64 KB/S") << "64 KB/S" << qint64(64 * 1024);
        QTest::newRow("2 MB/S") << "2 MB/S" << qint64(2 * 1024 * 1024);
        QTest::newRow("50 MB/S") << "50 MB/S" << qint64(50 * 1024 * 1024);
        // Runs after 50 MB/S, so reaching 0 shows a set limit being lifted.
        QTest::newRow("不限") << "不限" << qint64(0);
    }
    void choiceReachesTheLimiter() {
        QFETCH(QString, choice);
        QFETCH(qint64, bytesPerSecond);
        // Chosen as a user does: from the open list, with the keyboard.
        form->cbb5->setFocus();
        form->cbb5->showPopup();
        const int index = form->cbb5->findText(choice);
        QVERIFY(index >= 0);
        // This only moves the highlight in the open list; the Return key that follows commits the
        // choice.
        form->cbb5->view()->setCurrentIndex(form->cbb5->model()->index(index, 0));
        QTest::keyClick(form->cbb5->view(), Qt::Key_Return);
        QCOMPARE(form->cbb5->currentIndex(), index);
        QCOMPARE(kdl::rateLimit(), bytesPerSecond);
        QCOMPARE(form->session->rateLimit(), bytesPerSecond);
    }

    // The limit is the process's: a new window starts without one, whatever was set before.
    void aNewWindowStartsUnlimited() {
        // A nonzero limit comes first, so the 0 checked below must come from creating the second
        // window.
        form->cbb5->setCurrentIndex(form->cbb5->findText("1 MB/S"));
        QCOMPARE(kdl::rateLimit(), qint64(1024 * 1024));
        auto other = newWindow();
        QCOMPARE(other->cbb5->currentIndex(), 0);
        QCOMPARE(kdl::rateLimit(), 0);
    }
};

int main(int argc, char** argv) {
    // Widgets need a live QApplication, so it is created before the test object and destroyed
    // after it.
    QApplication application(argc, argv);
    TaskRateLimitTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tasks_ratelimit.moc"
