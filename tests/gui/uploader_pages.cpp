// Further listing pages against a scripted server: assembled in page order whatever order they
// complete in, a failed page adding nothing, and closing the window in the middle of a lookup.

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "uploader_fixture.h"

using uploadertest::ScriptedListing;
using uploadertest::Windows;

namespace {

constexpr int kTimeout = 30000;

}  // namespace

class UploaderPagesTest : public QObject {
    Q_OBJECT

private slots:
    void assembledInPageOrder_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<QList<int>>("releaseOrder");
        QTest::addColumn<QList<int>>("failing");
        QTest::addColumn<QList<int>>("listedPages");
        QTest::addColumn<bool>("statisticsLast");
        QTest::newRow("pages complete 4, 2, 3")
            << 350 << QList<int>{4, 2, 3} << QList<int>{} << QList<int>{1, 2, 3, 4} << false;
        QTest::newRow("pages complete 3, 2")
            << 250 << QList<int>{3, 2} << QList<int>{} << QList<int>{1, 2, 3} << false;
        QTest::newRow("page 3 of 250 fails")
            << 250 << QList<int>{2} << QList<int>{3} << QList<int>{1, 2} << false;
        QTest::newRow("statistics complete after the pages")
            << 250 << QList<int>{3, 2} << QList<int>{} << QList<int>{1, 2, 3} << true;
    }
    void assembledInPageOrder() {
        QFETCH(int, count);
        QFETCH(QList<int>, releaseOrder);
        QFETCH(QList<int>, failing);
        QFETCH(QList<int>, listedPages);
        QFETCH(bool, statisticsLast);
        std::set<int> held(releaseOrder.begin(), releaseOrder.end());
        if (statisticsLast) held.insert(ScriptedListing::kStatistics);
        ScriptedListing server(count, held, {failing.begin(), failing.end()});
        resolve::SiteSettings settings;
        settings.ApiHost = settings.SpaceHost = server.host();
        Windows w(settings);
        // Held pages answer only when released: a time-out would ask again (and the held request
        // would count twice at the server) when the test runs slowly.
        w.form3->clMdloader1->setTimeOut(120000);
        // A failing page is tried again without the window's pause: the order is the point here.
        w.form3->clMdloader1->setReconnectAfter(10);
        w.go(QStringLiteral("424242"));
        QCOMPARE(w.column(0), server.titles(1));

        QTRY_COMPARE_WITH_TIMEOUT(server.waiting(),
                                  int(releaseOrder.size()) + (statisticsLast ? 3 : 0), kTimeout);
        for (int page : releaseOrder) {
            QVERIFY(!w.form3->btn1->isEnabled());
            QVERIFY(!w.form3->lv1->isEnabled());
            server.release(page);
            // Released pages complete one by one; each leaves the window's list.
            QTRY_VERIFY_WITH_TIMEOUT(!w.tags().contains(QString::number(page - 2)), kTimeout);
        }
        if (statisticsLast) {
            // Every page is in, but the lookup ends only with the last request of the window.
            QCOMPARE(w.tags(), (QStringList{"-1", "-2", "-3"}));
            QVERIFY(!w.form3->btn1->isEnabled());
            QCOMPARE(w.column(0), server.titles(1));
            server.release(ScriptedListing::kStatistics);
        }
        QTRY_VERIFY_WITH_TIMEOUT(w.settled(), kTimeout);
        QStringList titles, aids;
        for (int page : listedPages) {
            titles << server.titles(page);
            aids << server.aids(page);
        }
        QCOMPARE(w.column(0), titles);
        QCOMPARE(w.column(1), aids);
        QCOMPARE(w.form3->lbl2->text(), QStringLiteral("共:%1 个视频/专辑").arg(titles.size()));
        QVERIFY(w.form3->lv1->isEnabled());
        QVERIFY(w.messages.messages.isEmpty());
    }

    // A window destroyed while its requests run waits in no event loop of its own (an event
    // queued before stays queued), and the requests' ends reach nothing of it afterwards.
    void destroyedDuringLookup() {
        ScriptedListing server(500, {2, 3, 4, 5}, {});
        resolve::SiteSettings settings;
        settings.ApiHost = settings.SpaceHost = server.host();
        Windows w(settings);
        w.form3->clMdloader1->setTimeOut(120000);
        w.form3->show();
        w.go(QStringLiteral("424242"));
        QTRY_COMPARE_WITH_TIMEOUT(server.waiting(), 4, kTimeout);
        QVERIFY(w.form3->clMdloader1->IsBusy());

        bool destroying = true;
        bool ran = false;
        bool ranInside = false;
        QTimer::singleShot(0, [&] {
            ran = true;
            ranInside = destroying;
        });
        w.form1->Form3 = nullptr;
        w.form3.reset();
        destroying = false;
        QVERIFY(!ranInside);
        QTRY_VERIFY_WITH_TIMEOUT(ran, kTimeout);
        for (int page = 2; page <= 5; ++page) server.release(page);
        QTRY_COMPARE_WITH_TIMEOUT(server.waiting(), 0, kTimeout);
        QVERIFY(w.messages.messages.isEmpty());
    }

    // A close while only the statistics of a one-page listing run holds the lookup off until
    // they have ended, then gives it back as it was: usable.
    void closeWhileStatisticsRun() {
        ScriptedListing server(50, {ScriptedListing::kStatistics}, {});
        resolve::SiteSettings settings;
        settings.ApiHost = settings.SpaceHost = server.host();
        Windows w(settings);
        w.form3->clMdloader1->setTimeOut(120000);
        w.form3->show();
        w.go(QStringLiteral("424242"));
        QTRY_COMPARE_WITH_TIMEOUT(server.waiting(), 3, kTimeout);
        QVERIFY(w.form3->btn1->isEnabled());
        QCOMPARE(w.form3->lv1->topLevelItemCount(), 50);

        QVERIFY(w.form3->close());
        QVERIFY(!w.form3->btn1->isEnabled());
        QVERIFY(!w.form3->lv1->isEnabled());
        // Shown again meanwhile, it still takes no new lookup.
        w.form1->btn6->click();
        QVERIFY(w.form3->isVisible());
        QVERIFY(!w.form3->btn1->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(w.settled(), kTimeout);
        QVERIFY(w.form3->lv1->isEnabled());
        QCOMPARE(w.form3->lv1->topLevelItemCount(), 50);
        QVERIFY(w.form3->lbl3->text().isEmpty());
        server.release(ScriptedListing::kStatistics);
    }

    // Closing stops every request, also those still queued behind the ten running ones; the
    // lookup ends with the pages received so far, and the window is usable when shown again.
    void closeDuringLookup_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("releasedFirst");
        QTest::addColumn<int>("rows");
        QTest::newRow("all requests started") << 500 << 0 << 100;
        QTest::newRow("requests still queued") << 1200 << 0 << 100;
        QTest::newRow("one page in before the close") << 1200 << 2 << 200;
    }
    void closeDuringLookup() {
        QFETCH(int, count);
        QFETCH(int, releasedFirst);
        QFETCH(int, rows);
        const int pages = (count + 99) / 100;
        std::set<int> held;
        for (int page = 2; page <= pages; ++page) held.insert(page);
        ScriptedListing server(count, held, {});
        resolve::SiteSettings settings;
        settings.ApiHost = settings.SpaceHost = server.host();
        Windows w(settings);
        // Held pages answer only when released: a time-out would ask again (and the held request
        // would count twice at the server) when the test runs slowly.
        w.form3->clMdloader1->setTimeOut(120000);
        w.form3->show();
        w.go(QStringLiteral("424242"));
        // At most ten requests run at once; the statistics answer at once and make room.
        const int running = std::min(pages - 1, 10);
        QTRY_COMPARE_WITH_TIMEOUT(server.waiting(), running, kTimeout);
        // The statistics items leave the list when their completion is handled, which may come
        // after the page requests reached the server.
        QTRY_COMPARE_WITH_TIMEOUT(w.form3->clMdloader1->Count(), pages - 1, kTimeout);
        // A click in the list while the lookup runs selects nothing and hands nothing over.
        QTreeWidget* lv1 = w.form3->lv1;
        QVERIFY(!lv1->isEnabled());
        w.form1->edt1->setText(QStringLiteral("kept"));
        QTest::mouseClick(lv1->viewport(), Qt::LeftButton, {},
                          lv1->visualItemRect(lv1->topLevelItem(1)).center());
        QVERIFY(lv1->selectedItems().isEmpty());
        QCOMPARE(w.form1->edt1->text(), QStringLiteral("kept"));
        if (releasedFirst) {
            server.release(releasedFirst);
            QTRY_VERIFY_WITH_TIMEOUT(!w.tags().contains(QString::number(releasedFirst - 2)),
                                     kTimeout);
        }

        QVERIFY(w.form3->close());
        QVERIFY(!w.form3->isVisible());
        // The stopped requests complete as events; the lookup stays held off until the last.
        QVERIFY(w.form3->clMdloader1->IsBusy());
        QVERIFY(!w.form3->btn1->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!w.form3->clMdloader1->IsBusy() && w.form3->btn1->isEnabled(),
                                 kTimeout);
        QCOMPARE(w.form3->clMdloader1->Count(), 0);
        QCOMPARE(w.form3->lv1->topLevelItemCount(), rows);
        QCOMPARE(w.form3->lbl2->text(), QStringLiteral("共:%1 个视频/专辑").arg(rows));
        QVERIFY(w.form3->btn1->isEnabled());
        QVERIFY(w.form3->lv1->isEnabled());
        QVERIFY(!w.form3->lookup().pagesPending());
    }
};

int runUploaderPagesTests(int argc, char** argv) {
    UploaderPagesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "uploader_pages.moc"
