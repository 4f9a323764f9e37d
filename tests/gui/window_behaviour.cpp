// Start-up folders, the closing flag and the window's own small handlers.

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>

#include <memory>

#include "RecordingMessages.h"
#include "gui/Bl.h"
#include "gui/MergeQueue.h"
#include "gui/ParseTab.h"
#include "core/HttpClient.h"
#include "engine/MultiDownLoader.h"
#include "site/Catalogue.h"
#include "site/StandInSite.h"

class WindowBehaviourTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir folder;
    testsupport::RecordingMessages messages;

    // Serves the tests that do not depend on site settings; those that need a certain web host
    // build the window themselves. The recorder is a member, so it outlives the windows made here.
    std::unique_ptr<app::TForm1> makeForm(const QString& programFolder) {
        return std::make_unique<app::TForm1>(
            app::TForm1Setup{resolve::SiteSettings{}, programFolder, messages});
    }

private slots:
    void initTestCase() { QVERIFY(folder.isValid()); }
    // Runs before every test function and every data row, so a check for "no messages" judges the
    // current run alone.
    void init() { messages.messages.clear(); }

    void folders_data() {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("expected");
        const QString path = folder.path();
        QTest::newRow("with slash") << path + "/" << path + "/";
        QTest::newRow("without slash") << path << path + "/";
        // An empty folder name stands for the folder of the running executable. All three rows
        // expect exactly one trailing slash, whether or not the given name had it.
        QTest::newRow("executable's folder")
            << QString() << QCoreApplication::applicationDirPath() + "/";
    }

    // Started from another current folder: the joiner's files are placed and found in the
    // program folder, never in the current one.
    void folders() {
        QFETCH(QString, given);
        QFETCH(QString, expected);
        QTemporaryDir elsewhere;
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(elsewhere.path()));
        // The guard restores the current folder even when a failed check leaves the function
        // early. It is declared after elsewhere and so runs before that folder is deleted; the
        // process is never left in a folder that is being removed.
        const auto back = qScopeGuard([&] { QDir::setCurrent(before); });
        auto form = makeForm(given);
        QCOMPARE(form->ProgramFolder, expected);
        QCOMPARE(form->SaveFolder, expected);
        QCOMPARE(form->edt2->text(), expected);
        QVERIFY(!form->IsClosing);
        QVERIFY(QFileInfo(expected + "FlvBind.exe").isExecutable());
        QVERIFY(QFileInfo::exists(expected + "FLVLib.dll"));
        QVERIFY(form->chk3->isChecked());
        QVERIFY(messages.messages.isEmpty());
        // A file placed by a relative path would turn up here, in the folder that was current
        // while the window was built.
        QCOMPARE(QDir(elsewhere.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
                 QStringList());
    }

    // Every client of the window sends Accept and a Referer that follows the configured web host.
    void headerSetFollowsTheWebHost() {
        resolve::SiteSettings settings;
        settings.WebHost = QStringLiteral("https://www.kestrova.example");
        app::TForm1 form({settings, folder.path(), messages});
        // The comparison covers the whole ordered list, so an additional header, a missing one or
        // a changed order fails. The Referer is the web host as configured, with no slash added.
        const std::vector<std::pair<std::string, std::string>> expected{
            {"Accept", "*/*"}, {"Referer", "https://www.kestrova.example"}};
        QVERIFY(*form.clhtprqst1 == expected);
        const kdl::HeaderList pageHeaders{{"Accept", "*/*"},
                                          {"Referer", "https://www.kestrova.example"}};
        QCOMPARE(form.clhtp1->headers(), pageHeaders);
    }

    void rightClickSelectsAddress_data() {
        QTest::addColumn<Qt::MouseButton>("button");
        QTest::addColumn<bool>("selectsAll");
        QTest::newRow("right") << Qt::RightButton << true;
        QTest::newRow("left") << Qt::LeftButton << false;
        QTest::newRow("middle") << Qt::MiddleButton << false;
    }

    void rightClickSelectsAddress() {
        QFETCH(Qt::MouseButton, button);
        QFETCH(bool, selectsAll);
        auto form = makeForm(folder.path());
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        const QString address = QStringLiteral("https://www.kestrova.com/video/av170001/");
        form->edt1->setText(address);
        // Clears any selection left from setting the text, so what is selected after the click
        // comes from the click.
        form->edt1->deselect();
        QTest::mouseClick(form->edt1, button, Qt::NoModifier, QPoint(20, 10));
        QCOMPARE(form->edt1->selectedText(), selectsAll ? address : QString());
        // On platforms with a mouse selection, a middle click can paste into a line edit;
        // comparing the text catches that as well.
        QCOMPARE(form->edt1->text(), address);
    }

    void mergeRowArmsMergeTimer() {
        auto form = makeForm(folder.path());
        QVERIFY(!form->tmr2->isActive());
        form->lv2->addTopLevelItem(new QTreeWidgetItem(QStringList{"1", "a"}));
        form->lv1->addTopLevelItem(new QTreeWidgetItem(QStringList{"〓", "a"}));
        // Rows put straight into the two lists, even one marked 〓, do not arm the timer. The
        // arming comes from adding to the merge queue.
        QVERIFY(!form->tmr2->isActive());
        form->mergeQueue->add(core::SegmentedPart{"part", "/tmp/", 2, {}, {}, {}});
        QVERIFY(form->tmr2->isActive());
        QVERIFY(!form->tmr1->isActive());
        QVERIFY(!form->tmr3->isActive());
        // One shot: it fires once and stays off until the next row.
        QSignalSpy fired(form->tmr2, &QTimer::timeout);
        QVERIFY(fired.wait(30000));
        QVERIFY(!form->tmr2->isActive());
        form->mergeQueue->add(core::SegmentedPart{"next", "/tmp/", 2, {}, {}, {}});
        QVERIFY(form->tmr2->isActive());
    }

    // A row added while the timer counts down does not start the countdown again.
    void mergeRowKeepsTheRunningCountdown() {
        auto form = makeForm(folder.path());
        form->mergeQueue->add(core::SegmentedPart{"first", "/tmp/", 2, {}, {}, {}});
        QVERIFY(form->tmr2->isActive());
        // Waited out without handling events, so the one-shot cannot fire (and stop) before the
        // second row comes, however late this thread runs.
        QDeadlineTimer deadline(30000);
        while (form->tmr2->remainingTime() >= 700 && !deadline.hasExpired()) QThread::msleep(10);
        // An overdue timer counts as active until its event is handled, and remainingTime() then
        // gives 0, so this holds even if the thread slept past the full second.
        QVERIFY(form->tmr2->isActive());
        form->mergeQueue->add(core::SegmentedPart{"second", "/tmp/", 2, {}, {}, {}});
        QVERIFY(form->tmr2->isActive());
        // The countdown runs from 1000 and was let down below 700 first. Had the second row
        // restarted it, about 1000 would remain here.
        QVERIFY2(form->tmr2->remainingTime() < 700,
                 qPrintable(QString::number(form->tmr2->remainingTime())));
        form->tmr2->stop();
    }

    void closingSetsFlag() {
        auto form = makeForm(folder.path());
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QVERIFY(!form->IsClosing);
        // close() returns true when the window accepts the close event. With no download running
        // it must do so straight away, without a question.
        QVERIFY(form->close());
        QVERIFY(form->IsClosing);
        QVERIFY(!form->isVisible());
        QVERIFY(messages.messages.isEmpty());
    }

    // Closed while "解析" waits for its page: the page is given up at once, the window closes,
    // and the abandoned parse says nothing afterwards.
    void closeDuringPageFetch() {
        site::StandInSite site;
        QVERIFY(site.start());
        const std::string pagePath = "/video/av" + std::to_string(site::kAidThreeParts);
        site.stall(pagePath, 180000, 1);  // far beyond the page client's time-out
        resolve::SiteSettings settings;
        settings.WebHost = QString::fromStdString(site.webHost());
        auto form =
            std::make_unique<app::TForm1>(app::TForm1Setup{settings, folder.path(), messages});
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        form->edt1->setText(QString::fromStdString(site.webHost() + pagePath));
        bool closed = false;
        // The close is scheduled before the click because click() calls the button's handler
        // directly and may not return until the page is given up. With the form as context, the
        // timer is dropped if the form goes first.
        QTimer::singleShot(300, form.get(), [&] { closed = form->close(); });
        form->btn1->click();
        // The page is held for 180 seconds and this wait ends after 30, so a window that sat out
        // the answer before closing would fail here.
        QTRY_VERIFY_WITH_TIMEOUT(closed, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!form->clhtp1->isBusy(), 30000);
        QVERIFY(form->IsClosing);
        QVERIFY(!form->isVisible());
        QCOMPARE(form->lv2->topLevelItemCount(), 0);
        QVERIFY(messages.messages.isEmpty());
    }

    // The window's own close button: "否" keeps the window open and the download going; "是"
    // stops the download and closes.
    void closeAsksWhileDownloading() {
        site::StandInSite site;
        QVERIFY(site.start());
        const std::int64_t size = 1 << 20;
        // Held long enough that the download is still running whenever the close comes.
        site.stall(site::StandInSite::syntheticPath(size), 60000, 100);
        resolve::SiteSettings settings;
        settings.WebHost = QString::fromStdString(site.webHost());
        QTemporaryDir saveDir;
        auto form =
            std::make_unique<app::TForm1>(app::TForm1Setup{settings, folder.path(), messages});
        // Ends in a slash, as the window's own SaveFolder does in folders().
        form->SaveFolder = saveDir.path() + QLatin1Char('/');
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        const QString url =
            QString::fromStdString(site.webHost() + site::StandInSite::syntheticPath(size));
        core::PartRow part;
        part.number = "1";
        part.name = "big";
        part.cid = "0";
        part.urls = QStringList{url};
        part.quality = "1080P";
        // The part is handed to the list directly, so the download starts without any page being
        // fetched or parsed first.
        form->parseTab->showParts({part});
        form->N2->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(form->lv1->topLevelItemCount(), 1, 30000);
        QVERIFY(form->clMdloader1->IsBusy());

        messages.answers = {false};
        QVERIFY(!form->close());
        QVERIFY(form->isVisible());
        QVERIFY(!form->IsClosing);
        QVERIFY(form->clMdloader1->IsBusy());
        QCOMPARE(form->lv1->topLevelItemCount(), 1);
        // The recorder is not cleared between the two closes, so the totals 1 here and 2 below
        // show that each close asked exactly once.
        QCOMPARE(messages.texts(testsupport::RecordingMessages::Kind::Question).size(), 1);

        messages.answers = {true};
        // The download stops first; the window goes once it has.
        QVERIFY(!form->close());
        QTRY_VERIFY_WITH_TIMEOUT(!form->isVisible(), 30000);
        QVERIFY(form->IsClosing);
        QVERIFY(!form->clMdloader1->IsBusy());
        QCOMPARE(messages.texts(testsupport::RecordingMessages::Kind::Question).size(), 2);
        // Stopping must not leave the partly received file in the save folder.
        QCOMPARE(QDir(saveDir.path()).entryList(QDir::Files), QStringList());
    }
};

// qExec returns 0 when all tests passed and a nonzero value otherwise, which is handed on to the
// caller.
int runWindowBehaviourTests(int argc, char** argv) {
    WindowBehaviourTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "window_behaviour.moc"
