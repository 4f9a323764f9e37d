// From parse rows to finished files: names, labels, merge rows, numbered names, closing.

#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include "core/Provenance.h"
#include "gui/CellTips.h"
#include "gui/ProgressDelegate.h"
#include "site/Flv.h"
#include "tasks_fixture.h"

using taskstest::fromStd;
using taskstest::kWait;
using taskstest::TaskWindow;

class TaskFlowTest : public QObject {
    Q_OBJECT

private:
    site::StandInSite site;
    const site::CatalogueEntry* threeParts = nullptr;
    std::unique_ptr<TaskWindow> w;

    QString segmentUrl(const site::PartInfo& part, int k) const {
        return fromStd(site.segmentUrl(part.cid, threeParts->qualities.front(), k));
    }
    QStringList partUrls(const site::PartInfo& part) const {
        QStringList urls;
        for (int k = 1; k <= part.segments; ++k) urls << segmentUrl(part, k);
        return urls;
    }
    void addThreeParts() {
        for (size_t i = 0; i < threeParts->parts.size(); ++i) {
            const site::PartInfo& part = threeParts->parts[i];
            w->addParseRow(QString::number(i + 1), fromStd(part.name), partUrls(part));
        }
    }
    // What the site serves for a segment. (Not the bytes it sent: a fresh start's first
    // connection hangs up at the end of its range, after the server may have sent more.)
    static QByteArray segmentContent(const site::PartInfo& part, int k) {
        return QByteArray::fromStdString(site::flvSegment(k, part.segments));
    }
    QString syntheticUrl(std::int64_t size) const {
        return fromStd(site.webHost() + site::StandInSite::syntheticPath(size));
    }

private slots:
    void initTestCase() {
        QVERIFY(site.start());
        threeParts = site::findCatalogueEntry(site::kAidThreeParts);
        QVERIFY(threeParts);
        QCOMPARE(threeParts->parts.size(), size_t(3));
        QCOMPARE(threeParts->parts[1].segments, 3);
        QCOMPARE(threeParts->parts[2].segments, 2);
    }
    void init() {
        site.clearFaults();
        site.resetCounters();
        w = std::make_unique<TaskWindow>(site);
    }
    void cleanup() { w.reset(); }

    void downloadAll_data() {
        QTest::addColumn<bool>("autoMerge");
        QTest::addColumn<bool>("numbersAsNames");
        QTest::newRow("merge on") << true << false;
        QTest::newRow("merge off") << false << false;
        QTest::newRow("numbers as names") << true << true;
    }
    // One part after another (one task at a time) so the moment of each merge row is known.
    void downloadAll() {
        QFETCH(bool, autoMerge);
        QFETCH(bool, numbersAsNames);
        w->form->chk3->setChecked(autoMerge);
        w->form->chk4->setChecked(numbersAsNames);
        w->setMaxTasks(QStringLiteral("1"));
        addThreeParts();
        QStringList bases;
        for (size_t i = 0; i < 3; ++i) {
            const QString number = QString::number(i + 1);
            bases << (numbersAsNames ? number : number + ' ' + fromStd(threeParts->parts[i].name));
        }
        // The rows left in the task list each time a merge row appears.
        QList<int> rowsAtMergeRow;
        connect(w->form->lv3->model(), &QAbstractItemModel::rowsInserted, this,
                [&] { rowsAtMergeRow << w->form->lv1->topLevelItemCount(); });

        w->form->N2->trigger();
        const QStringList expectedNames{bases[0],          bases[1] + " 3-1", bases[1] + " 3-2",
                                        bases[1] + " 3-3", bases[2] + " 2-1", bases[2] + " 2-2"};
        QCOMPARE(w->names(), expectedNames);
        QCOMPARE(w->loader().Count(), 6);
        // A part's segments are found by their typed group; the item's user name carries nothing.
        const std::vector<core::Task>& tasks = w->form->taskManager->tasks().tasks();
        for (int i = 0; i < 6; ++i) QCOMPARE(w->loader().Item(i)->UserName(), std::string());
        QCOMPARE(tasks[0].group, 0);
        QCOMPARE(tasks[1].count, 3);
        QCOMPARE(tasks[1].base, bases[1]);
        QCOMPARE(tasks[3].group, tasks[1].group);
        QCOMPARE(tasks[4].count, 2);
        QCOMPARE(tasks[4].base, bases[2]);
        QVERIFY(tasks[4].group != tasks[1].group);

        QTRY_COMPARE_WITH_TIMEOUT(w->form->lv1->topLevelItemCount(), 0, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!w->loader().IsBusy(), kWait);
        QCOMPARE(w->form->lbl3->text(), QStringLiteral("剩余：0 个任务"));
        QCOMPARE(w->form->DownSpeed->text(), QString());
        QStringList expectedFiles;
        for (const QString& name : expectedNames) expectedFiles << name + ".flv";
        expectedFiles.sort();
        QCOMPARE(w->savedFiles(), expectedFiles);
        // Every file holds exactly what the site sent for its segment.
        int file = 0;
        for (size_t i = 0; i < 3; ++i) {
            for (int k = 1; k <= threeParts->parts[i].segments; ++k, ++file) {
                const QByteArray bytes =
                    taskstest::readFile(w->saved(expectedNames[file] + ".flv"));
                QVERIFY(bytes.startsWith("FLV"));
                QVERIFY(bytes == segmentContent(threeParts->parts[i], k));
            }
        }

        if (!autoMerge) {
            QCOMPARE(w->form->lv3->topLevelItemCount(), 0);
            return;
        }
        // The second part's row came with its third segment (the third part's two tasks still
        // listed), the third part's with its second; the single-segment part has none.
        QCOMPARE(rowsAtMergeRow, (QList<int>{2, 0}));
        QCOMPARE(w->form->lv3->topLevelItemCount(), 2);
        const QString folder = w->form->SaveFolder;
        const QStringList rows[] = {{bases[1], folder, "3", "等待"},
                                    {bases[2], folder, "2", "等待"}};
        for (int r = 0; r < 2; ++r) {
            const QTreeWidgetItem* row = w->form->lv3->topLevelItem(r);
            for (int c = 0; c < 4; ++c) QCOMPARE(row->text(c), rows[r][c]);
        }
    }

    // The list only counts down: N1 takes the selected rows, a second press adds them again.
    void selectedRowsAndRepeats() {
        w->setMaxTasks(QStringLiteral("1"));
        w->form->N2->trigger();
        w->form->N1->trigger();
        QCOMPARE(w->form->lv1->topLevelItemCount(), 0);
        addThreeParts();
        w->addParseRow("4", "no address", {});
        w->form->N1->trigger();
        QCOMPARE(w->form->lv1->topLevelItemCount(), 0);
        w->form->lv2->topLevelItem(2)->setSelected(true);
        w->form->lv2->topLevelItem(3)->setSelected(true);
        w->form->N1->trigger();
        w->form->N1->trigger();
        const QString base = "3 " + fromStd(threeParts->parts[2].name);
        QCOMPARE(w->names(),
                 (QStringList{base + " 2-1", base + " 2-2", base + " 2-1", base + " 2-2"}));
        QTRY_COMPARE_WITH_TIMEOUT(w->form->lv1->topLevelItemCount(), 0, 30000);
        // The twins found their names taken and numbered themselves.
        QStringList files{base + " 2-1.flv", base + " 2-2.flv", base + " 2-1（1）.flv",
                          base + " 2-2（1）.flv"};
        files.sort();
        QCOMPARE(w->savedFiles(), files);
    }

    // A title is text, not a format: "%1" in it stays in the names and the merge check.
    void percentSignsInTitle() {
        const site::PartInfo& part = threeParts->parts[2];
        const QString title = QStringLiteral("100%1 a%2");
        w->addParseRow("3", title, partUrls(part));
        w->form->N2->trigger();
        const QString base = "3 " + title;
        QCOMPARE(w->names(), (QStringList{base + " 2-1", base + " 2-2"}));
        QTRY_COMPARE_WITH_TIMEOUT(w->form->lv1->topLevelItemCount(), 0, 20000);
        QCOMPARE(w->savedFiles(), (QStringList{base + " 2-1.flv", base + " 2-2.flv"}));
        QCOMPARE(w->form->lv3->topLevelItemCount(), 1);
        QCOMPARE(w->form->lv3->topLevelItem(0)->text(0), base);
        QCOMPARE(w->form->lv3->topLevelItem(0)->text(2), QStringLiteral("2"));
    }

    // A title made only of forbidden characters, without the number: the file is named "_", not
    // by its extension alone, which would make a hidden file.
    void titleOfForbiddenCharactersOnly() {
        w->form->chk1->setChecked(false);
        const site::PartInfo& part = threeParts->parts[0];
        w->addParseRow("1", QStringLiteral("\\/:*?\"<>|"), partUrls(part));
        w->form->N2->trigger();
        QCOMPARE(w->names(), QStringList{"_"});
        QCOMPARE(fromStd(w->loader().Item(0)->LocalFile()), w->saved("_.flv.zoq"));
        QTRY_COMPARE_WITH_TIMEOUT(w->form->lv1->topLevelItemCount(), 0, 20000);
        QVERIFY(taskstest::readFile(w->saved("_.flv")) == segmentContent(part, 1));
        QCOMPARE(w->savedFiles(), QStringList{"_.flv"});
    }

    void longTitlesFitTheNameLimit_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<int>("segments");
        const QString cjk(100, QChar(0x4E2D));
        QTest::newRow("CJK, one address") << cjk << 1;
        QTest::newRow("80 CJK, ten segments") << cjk.left(80) << 10;
        QTest::newRow("ASCII and CJK") << QStringLiteral("第1话 part ").repeated(30) << 2;
    }
    // Every file keeps within Linux's 255 bytes a name: a long title is cut so that the segment
    // names, and the numbered names of a second download of the same part, still fit.
    void longTitlesFitTheNameLimit() {
        QFETCH(QString, title);
        QFETCH(int, segments);
        const site::PartInfo& part = threeParts->parts[0];
        // The same segment at every address: only the names matter here.
        w->addParseRow("1", title, QStringList(segments, segmentUrl(part, 1)));
        for (int run = 0; run < 2; ++run) {
            w->form->N2->trigger();
            QTRY_COMPARE_WITH_TIMEOUT(w->form->lv1->topLevelItemCount(), 0, kWait);
        }
        QVERIFY(w->messages.messages.isEmpty());
        const QStringList files = w->savedFiles();
        // A second download of a part of several segments finds the first one's segments saved
        // and fetches nothing; a part of one address is saved again under a numbered name.
        QCOMPARE(files.size(), segments > 1 ? segments : 2);
        for (const QString& file : files) {
            QVERIFY2(file.endsWith(QStringLiteral(".flv")), qPrintable(file));
            QVERIFY(file.toUtf8().size() <= 255);
            QVERIFY(taskstest::readFile(w->saved(file)) == segmentContent(part, 1));
        }
        if (segments > 1) {
            // The first run's segments are found under the shortened base and merged.
            QVERIFY(w->form->lv3->topLevelItemCount() > 0);
            const QString base = w->form->lv3->topLevelItem(0)->text(0);
            QVERIFY(("1 " + title).startsWith(base));
            QCOMPARE(w->form->lv3->topLevelItem(0)->text(2), QString::number(segments));
        }
    }

    // A control character in a title is dropped: a NUL used to end the path early, so the check
    // for an existing file looked at another name than the one written, and an unrelated file
    // of the shorter name was overwritten.
    void controlCharactersInTitle() {
        const site::PartInfo& part = threeParts->parts[0];
        QVERIFY(taskstest::writeFile(w->saved("1 a"), "unrelated"));
        w->addParseRow("1", QStringLiteral("a") + QChar(0) + QStringLiteral("b\t\n"),
                       partUrls(part));
        w->form->N2->trigger();
        QCOMPARE(w->names(), QStringList{"1 ab"});
        QTRY_COMPARE_WITH_TIMEOUT(w->form->lv1->topLevelItemCount(), 0, kWait);
        QCOMPARE(taskstest::readFile(w->saved("1 a")), QByteArray("unrelated"));
        QCOMPARE(w->savedFiles(), (QStringList{"1 a", "1 ab.flv"}));
        QVERIFY(taskstest::readFile(w->saved("1 ab.flv")) == segmentContent(part, 1));
    }

    // Earlier files are never replaced: the next free number is taken, and a file that appears
    // at the final name during the transfer keeps its content too.
    void existingFilesAreKept() {
        const site::PartInfo& part = threeParts->parts[0];
        const QString base = "1 " + fromStd(part.name);
        QVERIFY(taskstest::writeFile(w->saved(base + ".flv"), "old"));
        QStringList shownNames;
        connect(w->form->lv1, &QTreeWidget::itemChanged, this,
                [&](QTreeWidgetItem* row, int column) {
                    if (column == kdl::tcName) shownNames << row->text(column);
                });
        w->addParseRow("1", fromStd(part.name), partUrls(part));
        for (int run = 0; run < 2; ++run) {
            w->form->N2->trigger();
            QTRY_COMPARE_WITH_TIMEOUT(w->form->lv1->topLevelItemCount(), 0, 20000);
        }
        QCOMPARE(shownNames, (QStringList{base + "（1）", base + "（2）"}));
        QCOMPARE(taskstest::readFile(w->saved(base + ".flv")), QByteArray("old"));
        const QByteArray first = taskstest::readFile(w->saved(base + "（1）.flv"));
        QVERIFY(first.startsWith("FLV"));
        QCOMPARE(taskstest::readFile(w->saved(base + "（2）.flv")), first);

        // Someone writes the final name while the body is held back: the rename leaves it be, and
        // the task fails rather than pass for saved.
        const std::string path =
            site::StandInSite::segmentPath(part.cid, threeParts->qualities.front(), 1);
        // Held until the late file is written.
        w->loader().setTimeOut(120000);
        site.hold(path);
        w->form->N2->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(w->states(), QStringList{kdl::kRunning}, kWait);
        QCOMPARE(w->names(), QStringList{base + "（3）"});
        QVERIFY(taskstest::writeFile(w->saved(base + "（3）.flv"), "late"));
        site.release(path);
        QTRY_COMPARE_WITH_TIMEOUT(w->states(), QStringList{kdl::kFailed}, 20000);
        QCOMPARE(taskstest::readFile(w->saved(base + "（3）.flv")), QByteArray("late"));
        QCOMPARE(taskstest::readFile(w->saved(base + "（3）.flv.zoq")), first);
    }

    // A temporary file left by a run that has ended is taken over when its attributes claim it
    // for this part: the download continues in it rather than leave it beside a numbered twin.
    // One that is not claimed for the part is someone else's, and stays as it was.
    void leftoverTemporaryFileIsTakenOver() {
        const site::PartInfo& part = threeParts->parts[0];
        const QString base = "1 " + fromStd(part.name);
        const bool cases[] = {true, false};
        for (const bool ours : cases) {
            for (const QString& name : w->savedFiles()) QFile::remove(w->saved(name));
            w->form->parseTab->showParts({});
            const QString leftover = w->saved(base + ".flv.zoq");
            QVERIFY(taskstest::writeFile(leftover, "partial"));
            if (ours) {
                // The claim the row's task makes (addParseRow's content ID and quality).
                const core::Provenance work{core::FileKind::Download,
                                            {QString(), "0", "1080p", 1, 1}, "flv", {}, -1};
                QCOMPARE(core::writeProvenance(leftover, work), 0);
            }
            w->addParseRow("1", fromStd(part.name), partUrls(part));
            w->form->N2->trigger();
            QTRY_COMPARE_WITH_TIMEOUT(w->form->lv1->topLevelItemCount(), 0, 20000);
            const QString made = ours ? base + ".flv" : base + "（1）.flv";
            QStringList expected{made};
            if (!ours) expected.prepend(base + ".flv.zoq");
            QCOMPARE(w->savedFiles(), expected);
            QVERIFY(taskstest::readFile(w->saved(made)) == segmentContent(part, 1));
            if (!ours) QCOMPARE(taskstest::readFile(leftover), QByteArray("partial"));
        }
    }

    void otherExtensionIsNotMerged() {
        w->form->chk3->setChecked(true);
        w->addParseRow("1", "t", {syntheticUrl(5000), syntheticUrl(5001)});
        w->form->N2->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(w->form->lv1->topLevelItemCount(), 0, 20000);
        QCOMPARE(w->savedFiles(), (QStringList{"1 t 2-1.bin", "1 t 2-2.bin"}));
        QCOMPARE(w->form->lv3->topLevelItemCount(), 0);
    }

    // A server that gives no size: the size column shows "0" and no share is shown (there is
    // nothing to divide by); the task still ends with the whole body after a restart.
    void unknownSize() {
        const std::int64_t size = 1 << 20;
        const std::string path = site::StandInSite::syntheticPath(size);
        site.setNoContentLength(path);
        site.cutBodyAfter(path, 100000, 1);
        w->loader().setReconnectAfter(60000);
        w->addParseRow("1", "t", {syntheticUrl(size)});
        w->form->N2->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(w->column(kdl::tcSize), QStringList{"0"}, kWait);
        QCOMPARE(w->column(kdl::tcProgress), QStringList{QString()});
        QVERIFY(!w->column(kdl::tcSpeed).value(0).isEmpty());

        w->form->lv1->topLevelItem(0)->setSelected(true);
        w->form->N4->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!w->loader().IsBusy(), kWait);
        w->form->N3->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(w->form->lv1->topLevelItemCount(), 0, 20000);
        QCOMPARE(taskstest::readFile(w->saved("1 t.bin")), taskstest::syntheticBytes(size));
    }

    // A save folder that has gone away: the task fails without a message and completes when
    // started again once the folder is back.
    void missingSaveFolder() {
        w->form->SaveFolder = w->saved("gone/");
        w->addParseRow("1", "t", {syntheticUrl(5000)});
        w->form->N2->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(w->states(), QStringList{kdl::kFailed}, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(!w->loader().IsBusy(), kWait);
        QVERIFY(w->messages.messages.isEmpty());

        QVERIFY(QDir().mkpath(w->saved("gone")));
        w->form->lv1->topLevelItem(0)->setSelected(true);
        w->form->N3->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(w->form->lv1->topLevelItemCount(), 0, 20000);
        QCOMPARE(taskstest::readFile(w->saved("gone/1 t.bin")), taskstest::syntheticBytes(5000));
    }

    void failedRowTellsWhy_data() {
        QTest::addColumn<bool>("server");
        QTest::newRow("HTTP status") << true;
        QTest::newRow("save folder gone") << false;
    }

    // A failed task's reason is the tooltip of every cell of its row; a long name cut in its
    // column shows in full above it; the reason goes once the task runs again.
    void failedRowTellsWhy() {
        QFETCH(bool, server);
        const std::int64_t size = 5000;
        const std::string path = site::StandInSite::syntheticPath(size);
        const QString title = QStringLiteral("第二部分") + QString(50, QChar(0x957F)) + "12";
        w->loader().setTryCount(1);
        if (server)
            site.failNext(path, 100, 404);
        else
            w->form->SaveFolder = w->saved("gone/");
        w->addParseRow("1", title, {syntheticUrl(size)});
        w->form->N2->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(w->states(), QStringList{kdl::kFailed}, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(!w->loader().IsBusy(), kWait);
        QTreeWidgetItem* row = w->form->lv1->topLevelItem(0);
        const QString reason = row->toolTip(kdl::tcState);
        const QString expected =
            server ? QStringLiteral("服务器返回错误 HTTP 404\n")
                   : QStringLiteral("无法在保存文件夹中创建文件：保存文件夹不存在（errno 2）");
        if (server)
            QVERIFY2(reason.startsWith(expected), qPrintable(reason));
        else
            QCOMPARE(reason, expected);
        for (int c = kdl::tcName; c <= kdl::tcSpeed; ++c) QCOMPARE(row->toolTip(c), reason);
        QCOMPARE(w->column(kdl::tcSpeed), QStringList{QString()});
        const QString name = "1 " + title;
        QCOMPARE(w->names(), QStringList{name});
        const QModelIndex nameCell = w->form->lv1->model()->index(0, kdl::tcName);
        QCOMPARE(common::cellTip(w->form->lv1, nameCell), name + "\n" + reason);
        const QModelIndex stateCell = w->form->lv1->model()->index(0, kdl::tcState);
        QCOMPARE(common::cellTip(w->form->lv1, stateCell), reason);

        // Started again, held before its body: running, and no reason any more.
        site.clearFaults();
        site.hold(path);
        QVERIFY(QDir().mkpath(w->saved("gone")));
        w->doubleClick(0);
        QTRY_COMPARE_WITH_TIMEOUT(w->states(), QStringList{kdl::kRunning}, kWait);
        for (int c = kdl::tcState; c <= kdl::tcSpeed; ++c) QCOMPARE(row->toolTip(c), QString());
        QCOMPARE(common::cellTip(w->form->lv1, nameCell), name);
        site.release(path);
        QTRY_COMPARE_WITH_TIMEOUT(w->form->lv1->topLevelItemCount(), 0, kWait);
    }

    void resumedRowTellsHow_data() {
        QTest::addColumn<bool>("changed");
        QTest::newRow("same file") << false;
        QTest::newRow("file changed") << true;
    }

    // A paused task started again says in its row's tooltip where it goes on, or that the
    // server's file changed and it starts over (the site gives no validators: the overlap tells).
    void resumedRowTellsHow() {
        QFETCH(bool, changed);
        const std::int64_t size = 3 << 20, held = 200000;
        const std::string path = site::StandInSite::syntheticPath(size);
        site.holdAfter(path, held);
        w->addParseRow("1", "t", {syntheticUrl(size)});
        w->form->N2->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(w->states(), QStringList{kdl::kRunning}, kWait);
        kdl::TclDownLoadItem* item = w->loader().Item(w->loader().Count() - 1);
        QTRY_VERIFY_WITH_TIMEOUT(item->ResourceState().BytesProceed >= held, kWait);
        w->doubleClick(0);
        QTRY_COMPARE_WITH_TIMEOUT(w->states(), QStringList{kdl::kPaused}, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(!w->loader().IsBusy(), kWait);
        const std::int64_t kept = item->ResourceState().BytesProceed;
        QTreeWidgetItem* row = w->form->lv1->topLevelItem(0);
        QCOMPARE(row->toolTip(kdl::tcState), QString());

        site.release(path);
        QTRY_COMPARE_WITH_TIMEOUT(site.held(path), 0, kWait);
        site.clearFaults();
        if (changed) site.setVersion(path, 9, 0);
        // Held past the overlap the start compares: it has told by then.
        site.holdAfter(path, (64 << 10) + 1000);
        w->doubleClick(0);
        const QString told = changed ? QStringLiteral("服务器上的文件已变，重新下载")
                                     : QStringLiteral("从 %1 / %2 字节处继续").arg(kept).arg(size);
        QTRY_COMPARE_WITH_TIMEOUT(row->toolTip(kdl::tcState), told, kWait);
        for (int c = kdl::tcName; c <= kdl::tcSpeed; ++c) QCOMPARE(row->toolTip(c), told);
        site.release(path);
        QTRY_COMPARE_WITH_TIMEOUT(w->form->lv1->topLevelItemCount(), 0, kWait);
        QByteArray want = taskstest::syntheticBytes(size);
        if (changed)
            for (char& b : want) b = char(b ^ 9);
        QVERIFY(taskstest::readFile(w->saved("1 t.bin")) == want);
    }

    void closeWhileDownloading() {
        // One finished task, one held back by a long stall.
        const site::PartInfo& part = threeParts->parts[0];
        w->addParseRow("1", fromStd(part.name), partUrls(part));
        w->form->N2->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(w->form->lv1->topLevelItemCount(), 0, 20000);
        const std::int64_t size = 3 << 20;
        // Held until the close, however long the test takes to get there.
        w->loader().setTimeOut(120000);
        site.stall(site::StandInSite::syntheticPath(size), 120000, 1);
        w->form->parseTab->showParts({});
        w->addParseRow("2", "big", {syntheticUrl(size)});
        w->form->N2->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(w->states(), QStringList{kdl::kRunning}, kWait);
        const QString temp = w->saved("2 big.bin.zoq");
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(temp), kWait);

        w->messages.answers = {false, true};
        bool canClose = true;
        w->form->FormCloseQuery(canClose);
        QVERIFY(!canClose);
        QVERIFY(!w->form->IsClosing);
        QVERIFY(w->loader().IsBusy());
        QCOMPARE(w->states(), QStringList{kdl::kRunning});
        using Kind = testsupport::RecordingMessages::Kind;
        QCOMPARE(w->messages.messages.size(), 1);
        QCOMPARE(w->messages.messages[0].kind, Kind::Question);
        QCOMPARE(w->messages.messages[0].caption, QStringLiteral("感谢使用"));
        QCOMPARE(w->messages.messages[0].text,
                 QStringLiteral("正在下载视频，真的要关闭吗？\r\n本工具不保存任何下载记录！！！"));

        canClose = true;
        w->form->FormCloseQuery(canClose);
        // The download stops first; the window goes once it has.
        QVERIFY(!canClose);
        QTRY_VERIFY_WITH_TIMEOUT(w->form->closeDone(), kWait);
        QVERIFY(w->form->IsClosing);
        QVERIFY(!w->loader().IsBusy());
        QVERIFY(!QFile::exists(temp));
        QCOMPARE(w->savedFiles(), QStringList{"1 " + fromStd(part.name) + ".flv"});
    }

    // A second close asked for while the first one still waits for the downloads to stop is
    // refused without a question: it must not ask again, and its "否" must not stand against the
    // "是" already given.
    void closeAskedAgainDuringItsWait() {
        const std::int64_t size = 3 << 20;
        w->loader().setTimeOut(120000);
        site.stall(site::StandInSite::syntheticPath(size), 120000, 1);
        w->addParseRow("1", "big", {syntheticUrl(size)});
        w->form->N2->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(w->states(), QStringList{kdl::kRunning}, kWait);
        const QString temp = w->saved("1 big.bin.zoq");
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(temp), kWait);

        w->messages.answers = {true, false};
        bool canClose = true;
        w->form->FormCloseQuery(canClose);
        QVERIFY(!canClose);
        // The stop's events have not been handled yet: the download is still busy.
        QVERIFY(w->loader().IsBusy());
        bool innerCanClose = true;
        w->form->FormCloseQuery(innerCanClose);
        QVERIFY(!innerCanClose);
        QTRY_VERIFY_WITH_TIMEOUT(w->form->closeDone(), kWait);
        QVERIFY(w->form->IsClosing);
        QCOMPARE(w->messages.messages.size(), 1);
        QVERIFY(!w->loader().IsBusy());
        QVERIFY(!QFile::exists(temp));
    }

    void closeWhenIdleAsksNothing() {
        bool canClose = false;
        w->form->FormCloseQuery(canClose);
        QVERIFY(canClose);
        QVERIFY(w->messages.messages.isEmpty());
    }

    // The bar behind the progress text covers the share the text gives, and only that.
    void progressBarBehindText() {
        QTreeWidget list;
        list.setHeaderLabels({"a"});
        list.setColumnWidth(0, 200);
        list.setItemDelegateForColumn(0, new kdl::ProgressDelegate(&list));
        auto* row = new QTreeWidgetItem(QStringList{QString()});
        list.addTopLevelItem(row);
        row->setData(0, kdl::kProgressRole, 40.0);
        list.resize(240, 80);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        const QRect cell = list.visualItemRect(row);
        const QImage image = list.viewport()->grab().toImage();
        const QColor inside = image.pixelColor(cell.left() + cell.width() / 5, cell.center().y());
        const QColor outside =
            image.pixelColor(cell.left() + cell.width() * 3 / 5, cell.center().y());
        QVERIFY2(inside != outside, qPrintable(inside.name() + " " + outside.name()));
        QCOMPARE(outside, list.viewport()->palette().color(QPalette::Base));
    }
};

int runTaskFlowTests(int argc, char** argv) {
    TaskFlowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tasks_flow.moc"
