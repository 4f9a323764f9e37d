// The task list's commands: pause and resume, delete, clear, double-click, pause all, and the
// maximum number of tasks.

#include <QDeadlineTimer>
#include <QHash>
#include <QLabel>
#include <QLocale>
#include <QTest>
#include <QTimer>

#include <thread>

#include "core/Formatters.h"
#include "gui/ProgressDelegate.h"
#include "tasks_fixture.h"

using taskstest::fromStd;
using taskstest::kWait;
using taskstest::TaskWindow;

namespace {
const QString W = kdl::kWaiting;
const QString R = kdl::kRunning;
const QString P = kdl::kPaused;
const QString F = kdl::kFailed;
}  // namespace

class TaskControlTest : public QObject {
    Q_OBJECT

private:
    site::StandInSite site;
    std::unique_ptr<TaskWindow> w;

    static std::string path(std::int64_t size) { return site::StandInSite::syntheticPath(size); }
    QString url(std::int64_t size) const { return fromStd(site.webHost() + path(size)); }
    // One parse row per size, named "<n> t<n>", each a single synthetic resource.
    void addTasks(const QList<std::int64_t>& sizes) {
        for (int i = 0; i < sizes.size(); ++i) {
            const QString n = QString::number(i + 1);
            w->addParseRow(n, "t" + n, {url(sizes[i])});
        }
        w->form->N2->trigger();
    }
    // A task that received `bytes` and then sits in the long wait before its next attempt. The
    // cut falls in the first answer: below the 1 MiB its first request asks for.
    void holdAfter(std::int64_t size, std::int64_t bytes) {
        site.cutBodyAfter(path(size), bytes, 1);
    }

private slots:
    void initTestCase() { QVERIFY(site.start()); }
    void init() {
        site.clearFaults();
        site.resetCounters();
        w = std::make_unique<TaskWindow>(site);
        w->setThreads(1);
    }
    void cleanup() { w.reset(); }

    void stopAndResume_data() {
        QTest::addColumn<bool>("fails");
        QTest::newRow("paused, started again") << false;
        QTest::newRow("failed, double-clicked") << true;
    }
    // A paused or failed task started again continues from its bytes under the same name.
    void stopAndResume() {
        QFETCH(bool, fails);
        const std::int64_t size = 2 << 20, cut = 512 << 10;
        w->loader().setReconnectAfter(60000);
        if (fails) w->loader().setTryCount(1);
        holdAfter(size, cut);
        addTasks({size});
        QTRY_COMPARE_WITH_TIMEOUT(w->column(kdl::tcProgress), QStringList{"25.00%"}, kWait);
        QCOMPARE(w->column(kdl::tcSize), QStringList{"2.00MB"});
        QCOMPARE(
            w->form->lv1->topLevelItem(0)->data(kdl::tcProgress, kdl::kProgressRole).toDouble(),
            25.0);
        if (!fails) {
            w->selectOnly({0});
            w->form->N4->trigger();
            QCOMPARE(w->states(), QStringList{P});
        }
        QTRY_VERIFY_WITH_TIMEOUT(!w->loader().IsBusy(), kWait);
        QCOMPARE(w->states(), QStringList{fails ? F : P});
        QCOMPARE(w->form->lbl3->text(), QStringLiteral("剩余：1 个任务"));
        QCOMPARE(site.bytesServed(path(size)), cut);
        QVERIFY(QFile::exists(w->saved("1 t1.bin.zoq")));
        QVERIFY(w->messages.messages.isEmpty());  // a failure shows no box

        if (fails)
            w->doubleClick(0);
        else
            w->form->N3->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(w->form->lv1->topLevelItemCount(), 0, 20000);
        // The rest, and the 64 KiB before it that the start compares: the site gives no
        // validators.
        QCOMPARE(site.bytesServed(path(size)), size + (64 << 10));
        QCOMPARE(taskstest::readFile(w->saved("1 t1.bin")), taskstest::syntheticBytes(size));
        QCOMPARE(w->savedFiles(), QStringList{"1 t1.bin"});
    }

    void resumeKeepsNameAndSize() {
        const std::int64_t size = 3 << 19, cut = 512 << 10;
        w->loader().setReconnectAfter(60000);
        holdAfter(size, cut);
        addTasks({size});
        QTRY_COMPARE_WITH_TIMEOUT(w->column(kdl::tcSize), QStringList{"1.50MB"}, kWait);
        w->doubleClick(0);
        QTRY_VERIFY_WITH_TIMEOUT(!w->loader().IsBusy(), kWait);
        const QString sizeText = w->column(kdl::tcSize).value(0);
        holdAfter(size, cut);  // the resumed run also stops after as many bytes again
        w->doubleClick(0);
        // Of those, the first 64 KiB are the overlap the start compares, not new bytes.
        QTRY_COMPARE_WITH_TIMEOUT(w->column(kdl::tcProgress), QStringList{"62.50%"}, kWait);
        QCOMPARE(w->states(), QStringList{R});
        QCOMPARE(w->names(), QStringList{"1 t1"});
        QCOMPARE(w->column(kdl::tcSize), QStringList{sizeText});
        QVERIFY(!QFile::exists(w->saved("1 t1（1）.bin.zoq")));
    }

    // Deleting removes the row and its temporary file; a failed task keeps its file until then.
    // "全部清空" removes every temporary file and restarts the IDs.
    void deleteAndClear() {
        const std::int64_t a = 2 << 20, b = (2 << 20) + 1, c = (2 << 20) + 2;
        // a receives some bytes, then fails for good; b and c are held back until they are
        // paused.
        w->loader().setTryCount(1);
        w->loader().setTimeOut(120000);
        holdAfter(a, 1000);
        site.hold(path(b));
        site.hold(path(c));
        w->setMaxTasks("3");
        addTasks({a, b, c});
        QTRY_VERIFY_WITH_TIMEOUT(
            QFile::exists(w->saved("2 t2.bin.zoq")) && QFile::exists(w->saved("3 t3.bin.zoq")),
            kWait);
        w->selectOnly({1, 2});
        w->form->N4->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(site.bytesServed(path(a)), std::int64_t(1000), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(w->states(), (QStringList{F, P, P}), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(!w->loader().IsBusy(), kWait);
        QVERIFY(QFile::exists(w->saved("1 t1.bin.zoq")));

        w->selectOnly({0, 2});
        w->form->N7->trigger();
        QCOMPARE(w->names(), QStringList{"2 t2"});
        QCOMPARE(w->loader().Count(), 1);
        QCOMPARE(w->form->lbl3->text(), QStringLiteral("剩余：1 个任务"));
        QCOMPARE(w->savedFiles(), QStringList{"2 t2.bin.zoq"});

        w->form->N8->trigger();
        QCOMPARE(w->form->lv1->topLevelItemCount(), 0);
        QCOMPARE(w->loader().Count(), 0);
        QCOMPARE(w->form->lbl3->text(), QString());
        QCOMPARE(w->savedFiles(), QStringList());

        w->form->parseTab->showParts({});
        addTasks({4096, 4097});
        QCOMPARE(w->names(), (QStringList{"1 t1", "2 t2"}));
        QCOMPARE(w->loader().Count(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(w->form->lv1->topLevelItemCount(), 0, kWait);
        QCOMPARE(w->savedFiles(), (QStringList{"1 t1.bin", "2 t2.bin"}));
    }

    // Deleting a running task stops it first; deleting the last row ends with "下载结束！".
    void deleteRunningLastRow() {
        const std::int64_t size = 2 << 20;
        // Held until it is deleted, however long the test takes to get there.
        w->loader().setTimeOut(120000);
        site.hold(path(size));
        addTasks({size});
        QTRY_COMPARE_WITH_TIMEOUT(w->states(), QStringList{R}, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(w->saved("1 t1.bin.zoq")), kWait);
        w->selectOnly({0});
        w->form->N7->trigger();
        // Paused until its stop has completed, then gone.
        QCOMPARE(w->states(), QStringList{P});
        QTRY_VERIFY_WITH_TIMEOUT(!w->loader().IsBusy(), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(w->form->lv1->topLevelItemCount(), 0, kWait);
        QCOMPARE(w->loader().Count(), 0);
        QCOMPARE(w->form->lbl3->text(), QStringLiteral("下载结束！"));
        QCOMPARE(w->savedFiles(), QStringList());
    }

    // The same row queued twice: deleting the twin that never began must not delete the file
    // of the task that holds that name, which then resumes without fetching anything again.
    void deletingAnUnstartedTwinKeepsTheFile() {
        const std::int64_t size = 1 << 20, cut = 512 << 10;
        w->loader().setReconnectAfter(60000);
        holdAfter(size, cut);
        w->setMaxTasks("1");
        addTasks({size});
        w->form->N2->trigger();
        QCOMPARE(w->names(), (QStringList{"1 t1", "1 t1"}));
        // Received, not only sent: the site counts its bytes before the task has read the
        // headers that make its file.
        QTRY_COMPARE_WITH_TIMEOUT(w->column(kdl::tcProgress).value(0), QString("50.00%"), kWait);
        QCOMPARE(site.bytesServed(path(size)), cut);
        QCOMPARE(w->states(), (QStringList{R, W}));
        QVERIFY(QFile::exists(w->saved("1 t1.bin.zoq")));
        w->selectOnly({1});
        w->form->N7->trigger();
        QCOMPARE(w->names(), QStringList{"1 t1"});
        QVERIFY(QFile::exists(w->saved("1 t1.bin.zoq")));

        w->selectOnly({0});
        w->form->N4->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!w->loader().IsBusy(), kWait);
        w->form->N3->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(w->form->lv1->topLevelItemCount(), 0, 20000);
        // The rest, and the 64 KiB before it that the start compares: the site gives no
        // validators.
        QCOMPARE(site.bytesServed(path(size)), size + (64 << 10));
        QCOMPARE(taskstest::readFile(w->saved("1 t1.bin")), taskstest::syntheticBytes(size));
        QCOMPARE(w->savedFiles(), QStringList{"1 t1.bin"});
    }

    // Twins that start side by side: the second begins before the first has created its file,
    // and still takes the next free name instead of writing into the same file.
    void twinsStartedTogetherTakeTheirOwnFiles() {
        const std::int64_t size = (1 << 20) + 7;
        // Neither finishes before both are seen running.
        w->loader().setTimeOut(120000);
        site.hold(path(size));
        w->setMaxTasks("3");
        addTasks({size});
        w->form->N2->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(w->states(), (QStringList{R, R}), kWait);
        // Whichever of the two reported running first keeps the plain name.
        QStringList names = w->names();
        names.sort();
        QCOMPARE(names, (QStringList{"1 t1", "1 t1（1）"}));
        site.release(path(size));
        QTRY_COMPARE_WITH_TIMEOUT(w->form->lv1->topLevelItemCount(), 0, 20000);
        QCOMPARE(w->savedFiles(), (QStringList{"1 t1.bin", "1 t1（1）.bin"}));
        const QByteArray expected = taskstest::syntheticBytes(size);
        QCOMPARE(taskstest::readFile(w->saved("1 t1.bin")), expected);
        QCOMPARE(taskstest::readFile(w->saved("1 t1（1）.bin")), expected);
    }

    // While "删除" waits for a stopped task another one completes and leaves the list: the
    // command still removes exactly the tasks it was given, found again after the rows moved up.
    // Other commands are not taken during the wait.
    void deleteWhileAnotherCompletes() {
        const std::int64_t quick = 1 << 20, a = quick + 1, b = quick + 2, c = quick + 3;
        // The quick task's body is let go once the delete is under way; the others' not
        // before they are stopped.
        w->loader().setTimeOut(120000);
        for (const std::int64_t size : {quick, a, b, c}) site.hold(path(size));
        w->setMaxTasks("4");
        addTasks({quick, a, b, c});
        QTRY_VERIFY_WITH_TIMEOUT(
            QFile::exists(w->saved("1 t1.bin.zoq")) && QFile::exists(w->saved("2 t2.bin.zoq")) &&
                QFile::exists(w->saved("3 t3.bin.zoq")) && QFile::exists(w->saved("4 t4.bin.zoq")),
            kWait);
        QCOMPARE(w->states(), (QStringList{R, R, R, R}));

        w->selectOnly({1, 3});
        w->form->N7->trigger();
        site.release(path(quick));
        // While the delete waits for its stopped tasks, cbb1 is held and "全部清空" not taken;
        // the quick task completes meanwhile or just after and leaves.
        QVERIFY(!w->form->cbb1->isEnabled());
        w->form->N8->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!w->names().contains("1 t1"), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(w->names(), QStringList{"3 t3"}, kWait);
        QCOMPARE(w->states(), QStringList{R});
        QCOMPARE(w->loader().Count(), 1);
        QCOMPARE(fromStd(w->loader().Item(0)->URL()), url(b));
        QVERIFY(w->form->cbb1->isEnabled());
        QCOMPARE(w->savedFiles(), (QStringList{"1 t1.bin", "3 t3.bin.zoq"}));
    }

    // A task paused a moment ago is still stopping: starting it again is refused with the
    // downloader's error, the command stops at that row, and the next restart picks it up.
    void startWhileStillStopping() {
        using Kind = testsupport::RecordingMessages::Kind;
        const QStringList refused{QStringLiteral("Operation is in progress")};
        const QList<std::int64_t> sizes{1 << 20, (1 << 20) + 1, (1 << 20) + 2};
        // Held throughout: none may finish while the commands act on it.
        w->loader().setTimeOut(120000);
        for (const std::int64_t size : sizes) site.hold(path(size));
        addTasks(sizes);
        QTRY_COMPARE_WITH_TIMEOUT(w->states(), (QStringList{R, R, R}), kWait);

        w->selectOnly({0, 1, 2});
        w->form->N4->trigger();
        w->form->N3->trigger();
        QCOMPARE(w->messages.texts(Kind::Error), refused);
        QCOMPARE(w->states(), (QStringList{W, P, P}));
        QTRY_VERIFY_WITH_TIMEOUT(!w->loader().IsBusy(), kWait);
        QCOMPARE(w->states(), (QStringList{W, P, P}));

        // While nothing is busy a new maximum is only taken over: the waiting task stays idle.
        w->setMaxTasks("2");
        QCOMPARE(w->loader().MaxStartedItems(), 2);
        QVERIFY(!w->loader().IsBusy());

        w->selectOnly({2});
        w->form->N3->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(w->states(), (QStringList{R, P, R}), kWait);

        // "全部开始" stops at the same kind of row; "全部暂停" with nothing busy then only
        // changes the captions.
        w->selectOnly({0, 2});
        w->form->N4->trigger();
        w->form->N5->trigger();
        QCOMPARE(w->messages.texts(Kind::Error), refused + refused);
        QCOMPARE(w->states(), (QStringList{W, P, P}));
        QTRY_VERIFY_WITH_TIMEOUT(!w->loader().IsBusy(), kWait);
        w->form->N6->trigger();
        QCOMPARE(w->states(), (QStringList{P, P, P}));
        QVERIFY(!w->loader().IsBusy());
    }

    // "开始" leaves a running row alone and queues the waiting ones again in list order.
    void startQueuesInListOrder() {
        const std::int64_t held = 1 << 20;
        // Held until it is paused: no time-out and retry lets it finish on its own. Held rather
        // than stalled once: a late request of the same path left by an earlier test would use
        // up a single stall, and the task would then finish before its pause.
        w->loader().setTimeOut(120000);
        site.hold(path(held));
        w->setMaxTasks("1");
        addTasks({held, 4096, 4097});
        QTRY_COMPARE_WITH_TIMEOUT(w->states(), (QStringList{R, W, W}), kWait);
        w->selectOnly({1});
        w->form->N4->trigger();  // leaves the queue; started again it would join behind task 3
        w->selectOnly({0, 1, 2});
        w->form->N3->trigger();
        QCOMPARE(w->states(), (QStringList{R, W, W}));
        QVERIFY(w->messages.messages.isEmpty());

        QStringList startOrder;
        // A row's state cell also changes with its tooltip: a start is the symbol turning R.
        QHash<QTreeWidgetItem*, QString> shown;
        connect(w->form->lv1, &QTreeWidget::itemChanged, this,
                [&](QTreeWidgetItem* row, int column) {
                    if (column != kdl::tcState) return;
                    const QString state = row->text(column);
                    if (state == R && shown.value(row) != R) startOrder << row->text(kdl::tcName);
                    shown[row] = state;
                });
        w->selectOnly({0});
        w->form->N4->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(w->form->lv1->topLevelItemCount(), 1, 20000);
        QCOMPARE(startOrder, (QStringList{"2 t2", "3 t3"}));
        QCOMPARE(w->names(), QStringList{"1 t1"});
        QCOMPARE(w->states(), QStringList{P});
        QVERIFY(QFile::exists(w->saved("2 t2.bin")));
        QVERIFY(QFile::exists(w->saved("3 t3.bin")));
    }

    // Double-click pauses a running or waiting row and restarts a paused or failed one;
    // "全部暂停" pauses running and waiting rows and leaves failed ones.
    void doubleClickAndPauseAll() {
        const std::int64_t failing = 1 << 20, held = (1 << 20) + 1, queued = (1 << 20) + 2;
        w->loader().setReconnectAfter(100);
        w->loader().setTryCount(1);
        // held and queued only run while held back, so each state is seen before they finish;
        // the faults are cleared before the last start.
        w->loader().setTimeOut(120000);
        site.failNext(path(failing), 1, 500);
        site.hold(path(held));
        site.hold(path(queued));
        w->setMaxTasks("1");
        addTasks({failing, held, queued});
        QTRY_COMPARE_WITH_TIMEOUT(w->states(), (QStringList{F, R, W}), kWait);

        w->doubleClick(1);
        QCOMPARE(w->states().value(1), P);
        QTRY_COMPARE_WITH_TIMEOUT(w->states(), (QStringList{F, P, R}), kWait);

        // The failed task starts again; it waits behind the running one.
        w->doubleClick(0);
        QCOMPARE(w->states(), (QStringList{W, P, R}));
        site.failNext(path(failing), 1, 500);  // and fails again once its turn comes

        w->form->N6->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!w->loader().IsBusy(), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(w->states(), (QStringList{P, P, P}), kWait);

        w->doubleClick(0);
        QTRY_COMPARE_WITH_TIMEOUT(w->states(), (QStringList{F, P, P}), kWait);
        w->form->N6->trigger();
        QCOMPARE(w->states(), (QStringList{F, P, P}));

        site.clearFaults();
        w->form->N5->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(w->form->lv1->topLevelItemCount(), 0, 20000);
        QCOMPARE(w->savedFiles(), (QStringList{"1 t1.bin", "2 t2.bin", "3 t3.bin"}));
    }

    // A pause given while the task's running report is still on its way: the late report must
    // not show the stopped task as running, and "开始" starts it again.
    void pauseBeforeRunningReport_data() {
        QTest::addColumn<bool>("byDoubleClick");
        QTest::newRow("pause command") << false;
        QTest::newRow("double-click") << true;
    }
    void pauseBeforeRunningReport() {
        QFETCH(bool, byDoubleClick);
        addTasks({1 << 20});
        // Without handling events, so the report waits in the queue behind the pause.
        const kdl::TclDownLoadItem* item = w->loader().Item(0);
        QDeadlineTimer deadline(30000);
        while (item->ResourceState().LastStatus != kdl::psProcess && !deadline.hasExpired())
            std::this_thread::yield();
        QCOMPARE(item->ResourceState().LastStatus, kdl::psProcess);
        if (byDoubleClick) {
            w->doubleClick(0);
        } else {
            w->selectOnly({0});
            w->form->N4->trigger();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!w->loader().IsBusy(), kWait);
        QCOMPARE(w->states(), QStringList{P});

        w->form->N3->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(w->form->lv1->topLevelItemCount(), 0, 20000);
        QCOMPARE(w->savedFiles(), QStringList{"1 t1.bin"});
    }

    // Five running, the maximum lowered to 2: the three lowest wait again and resume in list
    // order. Raising the maximum starts waiting rows at once.
    void lowerAndRaiseMaximum() {
        QList<std::int64_t> sizes;
        // Every body is held until the test lets it go, so each later start follows the
        // completion the test chose and the order seen is the queue's, not the threads'.
        w->loader().setTimeOut(120000);
        for (int i = 0; i < 5; ++i) {
            sizes << (1 << 20) + i;
            site.hold(path(sizes.back()));
        }
        w->setMaxTasks("5");
        QCOMPARE(w->loader().MaxStartedItems(), 5);
        QStringList startOrder;
        // A row's state cell also changes with its tooltip: a start is the symbol turning R.
        QHash<QTreeWidgetItem*, QString> shown;
        connect(w->form->lv1, &QTreeWidget::itemChanged, this,
                [&](QTreeWidgetItem* row, int column) {
                    if (column != kdl::tcState) return;
                    const QString state = row->text(column);
                    if (state == R && shown.value(row) != R) startOrder << row->text(kdl::tcName);
                    shown[row] = state;
                });
        addTasks(sizes);
        QTRY_COMPARE_WITH_TIMEOUT(w->states(), (QStringList{R, R, R, R, R}), kWait);
        startOrder.clear();

        w->setMaxTasks("2");
        QVERIFY(!w->form->cbb1->isEnabled());  // while the change waits for the demoted tasks
        QCOMPARE(w->states(), (QStringList{R, R, W, W, W}));
        QCOMPARE(w->loader().MaxStartedItems(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(w->form->cbb1->isEnabled(), kWait);
        QVERIFY(w->form->taskManager->RunningCount() <= 2);
        QCOMPARE(w->states(), (QStringList{R, R, W, W, W}));
        QVERIFY(startOrder.isEmpty());
        // The demoted rows start again in list order as slots come free, one at a time (two
        // starts at once may report running in either order).
        site.release(path(sizes[0]));
        QTRY_COMPARE_WITH_TIMEOUT(startOrder, QStringList{"3 t3"}, kWait);
        site.release(path(sizes[1]));
        QTRY_COMPARE_WITH_TIMEOUT(startOrder, (QStringList{"3 t3", "4 t4"}), kWait);
        QCOMPARE(w->states(), (QStringList{R, R, W}));
        site.release(path(sizes[2]));
        QTRY_COMPARE_WITH_TIMEOUT(startOrder, (QStringList{"3 t3", "4 t4", "5 t5"}), kWait);
        site.release(path(sizes[3]));
        site.release(path(sizes[4]));
        QTRY_COMPARE_WITH_TIMEOUT(w->form->lv1->topLevelItemCount(), 0, kWait);
        QCOMPARE(w->savedFiles().size(), 5);
        for (int i = 0; i < 5; ++i) {
            const QString name = QStringLiteral("%1 t%1.bin").arg(i + 1);
            QCOMPARE(taskstest::readFile(w->saved(name)), taskstest::syntheticBytes(sizes[i]));
        }

        // Raised while one runs: the waiting rows start before the running one is done.
        w->form->parseTab->showParts({});
        const std::int64_t slow = 3 << 20;
        site.hold(path(slow));
        w->setMaxTasks("1");
        addTasks({slow, 4096, 4097});
        QTRY_COMPARE_WITH_TIMEOUT(w->states(), (QStringList{R, W, W}), kWait);
        w->setMaxTasks("3");
        QCOMPARE(w->loader().MaxStartedItems(), 3);
        QTRY_COMPARE_WITH_TIMEOUT(w->form->lv1->topLevelItemCount(), 1, kWait);
        QCOMPARE(fromStd(w->loader().Item(0)->URL()), url(slow));
        site.release(path(slow));
        QTRY_COMPARE_WITH_TIMEOUT(w->form->lv1->topLevelItemCount(), 0, kWait);
    }

    // The maximum is lowered just as another task completes: the count falls with that
    // completion before the demoted task has stopped, and the demoted task must still be queued
    // again once it has.
    void lowerWhileAnotherCompletes() {
        const std::int64_t quick = 1 << 20, held = quick + 1, demoted = quick + 2;
        // All three are held until the test lets them go: the quick one once all three have been
        // seen running, the demoted one once it has started again, the other one never.
        w->loader().setTimeOut(120000);
        for (const std::int64_t size : {quick, held, demoted}) site.hold(path(size));
        addTasks({quick, held, demoted});
        QTRY_COMPARE_WITH_TIMEOUT(w->states(), (QStringList{R, R, R}), kWait);
        site.release(path(quick));
        // Without handling events, so the quick task's completion is still to be delivered
        // when the maximum changes.
        kdl::TclDownLoadItem* first = w->loader().Item(0);
        QDeadlineTimer deadline(30000);
        while (first->ResourceState().LastStatus != kdl::psSuccess && !deadline.hasExpired())
            std::this_thread::yield();
        QCOMPARE(first->ResourceState().LastStatus, kdl::psSuccess);

        w->setMaxTasks("2");
        QCOMPARE(w->loader().MaxStartedItems(), 2);
        QCOMPARE(w->states(), (QStringList{R, R, W}));
        // Running again means a new start: the demotion left it waiting.
        QTRY_COMPARE_WITH_TIMEOUT(w->names(), (QStringList{"2 t2", "3 t3"}), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(w->states(), (QStringList{R, R}), kWait);
        site.release(path(demoted));
        QTRY_COMPARE_WITH_TIMEOUT(w->names(), QStringList{"2 t2"}, kWait);
        QCOMPARE(w->states(), QStringList{R});
        QCOMPARE(taskstest::readFile(w->saved("1 t1.bin")), taskstest::syntheticBytes(quick));
        QCOMPARE(taskstest::readFile(w->saved("3 t3.bin")), taskstest::syntheticBytes(demoted));
    }

    // The speed label shows, once a second, what all tasks received during that second: the
    // ticks add up to the bytes received, later ticks show nothing more, and the timer runs only
    // while the downloader is busy.
    void speedLabelCountsEachSecond() {
        const std::int64_t size = 2 << 20, cut = 900;
        w->loader().setReconnectAfter(60000);
        holdAfter(size, cut);
        QVERIFY(!w->form->tmr1->isActive());
        QStringList ticks;
        // Connected after the window's own handler, so the label is read once it is written.
        connect(w->form->tmr1, &QTimer::timeout, this,
                [&] { ticks << w->form->DownSpeed->text(); });
        addTasks({size});
        QTRY_VERIFY_WITH_TIMEOUT(w->form->tmr1->isActive(), kWait);
        const auto received = [&] {
            double sum = 0;
            for (const QString& text : ticks) {
                if (!text.endsWith(QStringLiteral(" B/S"))) return -1.0;
                sum += QLocale().toDouble(text.chopped(4));
            }
            return sum;
        };
        QTRY_COMPARE_WITH_TIMEOUT(site.bytesServed(path(size)), cut, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(received(), double(cut), kWait);
        const qsizetype seen = ticks.size();
        QTRY_VERIFY_WITH_TIMEOUT(ticks.size() >= seen + 2, kWait);
        QCOMPARE(received(), double(cut));
        QCOMPARE(ticks.last(), kdl::FormatSpeed(0));
        QVERIFY(w->loader().IsBusy());  // still waiting for its next attempt

        w->selectOnly({0});
        w->form->N4->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!w->loader().IsBusy(), kWait);
        QVERIFY(!w->form->tmr1->isActive());
        QCOMPARE(w->form->DownSpeed->text(), QString());
        QCOMPARE(w->form->lbl3->text(), QStringLiteral("剩余：1 个任务"));
    }

    // A running task that receives nothing shows "0 B/S" (the window's wording of no speed),
    // and so does the speed label; bytes again bring its own speed back, a stall after them
    // shows none again, and a paused row shows no speed at all.
    void stalledAndPausedRowsShowNoStaleSpeed() {
        const std::int64_t size = 2 << 20, cut = 512 << 10;
        const QString zero = kdl::FormatSpeed(0);
        w->loader().setReconnectAfter(60000);
        site.hold(path(size));
        holdAfter(size, cut);
        // Every text the speed cell takes, in order.
        QStringList shown;
        connect(w->form->lv1->model(), &QAbstractItemModel::dataChanged, this,
                [&](const QModelIndex& from, const QModelIndex& to) {
                    if (from.column() > kdl::tcSpeed || to.column() < kdl::tcSpeed) return;
                    const QString text = w->form->lv1->topLevelItem(0)->text(kdl::tcSpeed);
                    if (shown.isEmpty() || shown.last() != text) shown << text;
                });
        addTasks({size});
        QTRY_COMPARE_WITH_TIMEOUT(site.held(path(size)), 1, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(w->column(kdl::tcSpeed), QStringList{zero}, kWait);
        QCOMPARE(w->states(), QStringList{R});
        QTRY_COMPARE_WITH_TIMEOUT(w->form->DownSpeed->text(), zero, kWait);

        site.release(path(size));
        QTRY_COMPARE_WITH_TIMEOUT(w->column(kdl::tcProgress), QStringList{"25.00%"}, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(w->column(kdl::tcSpeed), QStringList{zero}, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(w->form->DownSpeed->text(), zero, kWait);
        QCOMPARE(w->states(), QStringList{R});
        const qsizetype back = shown.indexOf(zero) + 1;
        QVERIFY2(back > 0 && back < shown.size() - 1 && shown[back] != zero &&
                     shown[back].endsWith(QStringLiteral("B/S")) && shown.last() == zero,
                 qPrintable(shown.join(" | ")));

        w->selectOnly({0});
        w->form->N4->trigger();
        QCOMPARE(w->states(), QStringList{P});
        QCOMPARE(w->column(kdl::tcSpeed), QStringList{QString()});
        QTRY_VERIFY_WITH_TIMEOUT(!w->loader().IsBusy(), kWait);
        QCOMPARE(w->column(kdl::tcSpeed), QStringList{QString()});
        QCOMPARE(w->column(kdl::tcProgress), QStringList{"25.00%"});
    }

    // Closing with nothing busy asks nothing and deletes the temporary files of the failed and
    // the paused task; a finished file stays, and so does a file of the same name as a task
    // that never began (it was left by an earlier run, not written by that task).
    void closeDeletesUnfinishedFiles() {
        const std::int64_t failing = 1 << 20, paused = (1 << 20) + 1, never = (1 << 20) + 2;
        QVERIFY(taskstest::writeFile(w->saved("4 t4.bin.zoq"), "earlier run"));
        // One attempt only, and a time-out long enough that the held-back task does not fail.
        w->loader().setTryCount(1);
        w->loader().setTimeOut(120000);
        holdAfter(failing, 1000);
        site.hold(path(paused));
        w->setMaxTasks("3");
        addTasks({failing, 4096, paused, never});
        w->selectOnly({3});
        w->form->N4->trigger();  // leaves the queue before its turn
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(w->saved("3 t3.bin.zoq")), kWait);
        // Found by name: the finished task may have left the list already.
        w->selectOnly({int(w->names().indexOf("3 t3"))});
        w->form->N4->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(w->states(), (QStringList{F, P, P}), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(!w->loader().IsBusy(), kWait);
        QCOMPARE(w->names(), (QStringList{"1 t1", "3 t3", "4 t4"}));
        QVERIFY(QFile::exists(w->saved("1 t1.bin.zoq")));
        // The failed task's control record stays beside its data for a later start.
        QCOMPARE(w->savedFiles(), (QStringList{"1 t1.bin.zoq", "1 t1.bin.zoq.ctl", "2 t2.bin",
                                               "3 t3.bin.zoq", "4 t4.bin.zoq"}));

        bool canClose = false;
        w->form->FormCloseQuery(canClose);
        QVERIFY(canClose);
        QVERIFY(w->messages.messages.isEmpty());
        QCOMPARE(w->savedFiles(), (QStringList{"2 t2.bin", "4 t4.bin.zoq"}));
        QCOMPARE(taskstest::readFile(w->saved("4 t4.bin.zoq")), QByteArray("earlier run"));
    }

    // A paused task that holds downloaded data: the close asks as it does for running downloads;
    // "否" keeps the window and the data, "是" closes and tidies as before.
    void closeAsksWhilePausedTasksHoldData() {
        const std::int64_t size = 2 << 20, cut = 512 << 10;
        w->loader().setReconnectAfter(60000);
        holdAfter(size, cut);
        addTasks({size});
        QTRY_COMPARE_WITH_TIMEOUT(w->column(kdl::tcProgress), QStringList{"25.00%"}, kWait);
        w->selectOnly({0});
        w->form->N4->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!w->loader().IsBusy(), kWait);
        QCOMPARE(w->states(), QStringList{P});
        const QString partial = w->saved(w->names().value(0) + ".bin.zoq");
        QVERIFY(QFile::exists(partial));

        w->messages.answers = {false};
        bool canClose = true;
        w->form->FormCloseQuery(canClose);
        QVERIFY(!canClose);
        QCOMPARE(w->messages.texts(testsupport::RecordingMessages::Kind::Question).size(), 1);
        QVERIFY(QFile::exists(partial));

        w->messages.answers = {true};
        w->form->FormCloseQuery(canClose);
        QVERIFY(canClose);  // nothing runs: the close ends at once
        QCOMPARE(w->messages.texts(testsupport::RecordingMessages::Kind::Question).size(), 2);
        QVERIFY(!QFile::exists(partial));
    }

    // The window is closed while a lowered maximum waits for its demoted tasks: once the close
    // has stopped everything and deleted the unfinished files, the end of that wait must not
    // start the waiting tasks again and leave new temporary files behind.
    void closeWhileLoweringTheMaximum() {
        const QList<std::int64_t> sizes{(1 << 20) + 11, (1 << 20) + 12, (1 << 20) + 13};
        w->loader().setTimeOut(120000);
        for (const std::int64_t size : sizes) site.hold(path(size));
        w->setMaxTasks("3");
        addTasks(sizes);
        QTRY_COMPARE_WITH_TIMEOUT(w->states(), (QStringList{R, R, R}), kWait);

        bool closed = false;
        w->messages.answers = {true};
        w->setMaxTasks("1");
        QVERIFY(!w->form->cbb1->isEnabled());  // the lowering waits for the demoted tasks
        w->form->FormCloseQuery(closed);
        QTRY_VERIFY_WITH_TIMEOUT(w->form->closeDone(), kWait);
        QVERIFY(w->form->IsClosing);
        QVERIFY(!w->loader().IsBusy());
        QCOMPARE(w->savedFiles(), QStringList());
    }

    void lowerBeforeAStartIsReported_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("states");
        const QStringList all{"1 t1", "2 t2", "3 t3", "4 t4"};
        QTest::newRow("none") << QString() << all << QStringList{R, W, P, W};
        // The paused first task gives its place to the first of the demoted ones once stopped.
        QTest::newRow("暂停") << "pause" << all << QStringList{P, R, P, W};
        QTest::newRow("删除") << "delete" << QStringList{"1 t1", "2 t2", "4 t4"}
                              << QStringList{R, W, W};
        QTest::newRow("开始") << "start" << all << QStringList{R, W, W, W};
    }
    // The maximum goes down while a task started a moment ago has not yet reported running. That
    // task holds a place too: the change sends the lowest two back to wait and waits for them
    // alone, not until some unrelated download ends, and the commands given meanwhile are
    // carried out.
    void lowerBeforeAStartIsReported() {
        QFETCH(QString, command);
        QFETCH(QStringList, names);
        QFETCH(QStringList, states);
        const QList<std::int64_t> sizes{(1 << 20) + 21, (1 << 20) + 22, (1 << 20) + 23,
                                        (1 << 20) + 24};
        // Every body is held until the test ends, so no task finishes or gets further on its own.
        w->loader().setTimeOut(120000);
        for (const std::int64_t size : sizes) site.hold(path(size));
        w->setMaxTasks("4");
        addTasks(sizes.mid(0, 3));
        QTRY_COMPARE_WITH_TIMEOUT(w->states(), (QStringList{R, R, R}), kWait);
        // A paused row with a temporary file for "开始" and "删除" to act on. The file comes with
        // the first answer's headers, which may follow the running report.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(w->saved("3 t3.bin.zoq")), kWait);
        w->selectOnly({2});
        w->form->N4->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!w->loader().Item(2)->IsBusy(), kWait);
        QVERIFY(QFile::exists(w->saved("3 t3.bin.zoq")));

        w->form->parseTab->showParts({});
        w->addParseRow("4", "t4", {url(sizes[3])});
        w->form->N2->trigger();
        // No event has been handled since: its running report is still on its way.
        QVERIFY(w->loader().Item(3)->IsBusy());
        QCOMPARE(w->states(), (QStringList{R, R, P, W}));

        w->setMaxTasks("1");
        // Commands given while the lowering waits for its demoted tasks.
        QVERIFY(!w->form->cbb1->isEnabled());
        w->selectOnly({command == "pause" ? 0 : 2});
        if (command == "pause") w->form->N4->trigger();
        if (command == "delete") w->form->N7->trigger();
        if (command == "start") w->form->N3->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(w->form->cbb1->isEnabled(), kWait);
        QCOMPARE(w->names(), names);
        QTRY_COMPARE_WITH_TIMEOUT(w->states(), states, kWait);
        QCOMPARE(w->loader().MaxStartedItems(), 1);
        QVERIFY(w->form->cbb1->isEnabled());
        QVERIFY(w->messages.messages.isEmpty());
        // The first task was not waited for: it is still held.
        if (command != "pause") {
            QVERIFY(w->loader().Item(0)->IsBusy());
            QCOMPARE(w->form->taskManager->RunningCount(), 1);
        }
        QCOMPARE(QFile::exists(w->saved("3 t3.bin.zoq")), command != "delete");
    }

    // A new thread count reaches only tasks that have not begun a transfer.
    void threadCountForUnstartedTasks() {
        const std::int64_t size = 1 << 20;
        w->loader().setReconnectAfter(60000);
        holdAfter(size, 1000);
        w->setMaxTasks("1");
        addTasks({size, size + 1});
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(w->saved("1 t1.bin.zoq")), kWait);
        w->form->N6->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(w->states(), (QStringList{P, P}), kWait);
        QCOMPARE(w->loader().Count(), 2);
        w->setThreads(7);
        QCOMPARE(w->loader().Item(0)->ThreadCount(), 1);
        QCOMPARE(w->loader().Item(1)->ThreadCount(), 7);
        w->form->cbb3->setCurrentIndex(2);
        QCOMPARE(w->loader().Item(0)->Priority(), kdl::ppHigher);
    }
};

int runTaskControlTests(int argc, char** argv) {
    TaskControlTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tasks_control.moc"
