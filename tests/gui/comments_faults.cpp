#include <QAction>
#include <QCheckBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "comments_fixture.h"

using namespace commentstest;
using comments::kFailed;
using comments::kFetching;
using comments::kLimited;
using comments::kNotSaved;
using comments::kStopped;
using comments::kWaiting;

namespace {

constexpr int kSlow = 30000;  // ms: generous on a loaded machine; QTRY returns as soon as it holds

QStringList cidsFrom(int first, int count) {
    QStringList cids;
    for (int i = 0; i < count; ++i) cids << QString::number(first + i);
    return cids;
}

}  // namespace

class CommentFaultTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(site_.start()); }
    void cleanup() {
        site_.clearFaults();
        site_.setCommentLimit(-1);
        site_.resetCounters();
    }

    // The site refuses once it has answered enough; the transfers that got through are held, so
    // they are still running when the refusal stops everything.
    void limitStopsEverythingOnce() {
        CommentWindow w(apiHost());
        const QStringList cids = cidsFrom(8001, 12);
        w.addNumberedRows(cids);
        QSignalSpy stops(w.form->tmr3, &QTimer::timeout);
        // The held transfers wait for the stop however long it takes: its half second (kept by
        // the layout test) only slows this one.
        w.form->tmr3->setInterval(20);
        startLimitedRun(w);

        w.form->XML1->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(w.settled(), kSlow);
        QCOMPARE(stops.count(), 1);
        QVERIFY(w.queue().list().stoppedAfterLimit());
        const QStringList statuses = w.statuses();
        QCOMPARE(statuses.size(), 12);
        QVERIFY2(statuses.contains(kLimited) && statuses.contains(kStopped),
                 qPrintable(statuses.join(',')));
        QCOMPARE(statuses.count(kLimited) + statuses.count(kStopped), 12);
        QCOMPARE(w.finished(), 0);
        QVERIFY(w.savedFiles().isEmpty());

        QVERIFY(!w.form->tmr3->isActive());

        // "全部开始下载" clears the stop and fetches the rest.
        site_.clearFaults();
        site_.setCommentLimit(-1);
        w.form->btn4->click();
        QVERIFY(!w.queue().list().stoppedAfterLimit());
        QCOMPARE(w.statuses(), QStringList(12, kWaiting));
        QTRY_COMPARE_WITH_TIMEOUT(w.form->lv4->topLevelItemCount(), 0, kSlow);
        QCOMPARE(w.finished(), 12);
        for (int i = 0; i < 12; ++i)
            QCOMPARE(readFile(w.form->SaveFolder + QStringLiteral("%1 Clip %2.xml")
                                                       .arg(comments::FormatRowNumber(12, i))
                                                       .arg(i + 1)),
                     QByteArray::fromStdString(site::commentXml(cids[i].toStdString())));
        QCOMPARE(stops.count(), 1);
        QVERIFY(w.messages.messages.isEmpty());
    }

    void limitWithoutStopLetsTheOthersFinish() {
        CommentWindow w(apiHost());
        w.addNumberedRows(cidsFrom(8101, 12));
        w.form->chk2->setChecked(false);
        QSignalSpy stops(w.form->tmr3, &QTimer::timeout);
        startLimitedRun(w);

        w.form->XML1->trigger();
        // Refused rows while the answers that got through are held: a stop would be under way.
        QTRY_VERIFY_WITH_TIMEOUT(
            w.statuses().contains(kLimited) && site_.held(site::StandInSite::kCommentPath) > 0,
            kSlow);
        QVERIFY(!w.form->tmr3->isActive());
        QCOMPARE(stops.count(), 0);
        site_.release(site::StandInSite::kCommentPath);
        QTRY_VERIFY_WITH_TIMEOUT(
            w.settled() && w.form->lv4->topLevelItemCount() + w.finished() == 12, kSlow);
        QCOMPARE(stops.count(), 0);
        QVERIFY(!w.form->tmr3->isActive());
        QVERIFY(!w.queue().list().stoppedAfterLimit());
        QVERIFY(w.finished() >= 1);
        QVERIFY(w.form->lv4->topLevelItemCount() >= 1);
        QCOMPARE(w.statuses(), QStringList(w.form->lv4->topLevelItemCount(), kLimited));
        QCOMPARE(w.savedFiles().size(), w.finished());
    }

    // Every way a row can end without a file, then "全部停止下载": only waiting and fetching rows
    // change.
    void stopAllLeavesFinishedRowsAlone() {
        AnswerServer server;
        CommentWindow w(server.host());
        w.form->chk2->setChecked(false);
        w.loader().setMaxStartedItems(1);  // one at a time: the rows end in list order
        w.addNumberedRows({"refuse", "gone", "zlib", "empty", "plain", "gone", "hold", "hold"});

        w.form->XML1->trigger();
        // The next row starts before the previous row's completion is handled: wait for both.
        QTRY_COMPARE_WITH_TIMEOUT(w.statuses(),
                                  (QStringList{kLimited, kFailed, kNotSaved, kNotSaved, kNotSaved,
                                               kFailed, kFetching, kWaiting}),
                                  kSlow);
        QCOMPARE(w.finished(), 0);
        QVERIFY(w.savedFiles().isEmpty());
        QCOMPARE(w.loader().Count(), 8);

        w.form->btn5->click();
        QTRY_VERIFY_WITH_TIMEOUT(w.settled(), kSlow);
        QVERIFY(!w.loader().IsBusy());
        QCOMPARE(w.statuses(), (QStringList{kLimited, kFailed, kNotSaved, kNotSaved, kNotSaved,
                                            kFailed, kStopped, kStopped}));
        QVERIFY(!w.queue().list().stoppedAfterLimit());
        QCOMPARE(w.finished(), 0);
        QVERIFY(w.savedFiles().isEmpty());
        QVERIFY(w.messages.messages.isEmpty());
        QVERIFY(w.form->btn5->isEnabled());
    }

    // While others fetch, "全部开始下载" restarts only the rows that neither wait nor fetch.
    void startAllWhileBusyRestartsOnlyEndedRows() {
        AnswerServer server;
        CommentWindow w(server.host());
        w.addNumberedRows({"gone", "hold", "hold"});
        // The held answers are not given up on and asked again while the test works.
        w.loader().setTimeOut(60000);
        w.form->XML1->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(w.statuses(), (QStringList{kFailed, kFetching, kFetching}),
                                  kSlow);
        // The row shows the error before its item has completed.
        QTRY_VERIFY_WITH_TIMEOUT(!w.loader().Item(0)->IsBusy(), kSlow);
        const int goneRequests = server.requests("gone");

        w.form->btn4->click();
        QCOMPARE(w.statuses(), (QStringList{kWaiting, kFetching, kFetching}));
        QVERIFY(w.messages.messages.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(
            server.requests("gone") > goneRequests && w.statuses().value(0) == kFailed, kSlow);
        QCOMPARE(server.requests("hold"), 2);  // one request each, not asked again

        server.release();
        QTRY_VERIFY_WITH_TIMEOUT(w.settled() && w.finished() == 2, kSlow);
        QCOMPARE(w.statuses(), QStringList{kFailed});
        QCOMPARE(readFile(w.form->SaveFolder + "2 Clip 2.xml"),
                 QByteArray::fromStdString(site::commentXml("hold")));
        QVERIFY(w.messages.messages.isEmpty());
    }

    // The commands are disabled for the length of a stop, and the site's limit stop running
    // out meanwhile joins it.
    void commandsWaitForAStop() {
        AnswerServer server;
        CommentWindow w(server.host());
        w.addNumberedRows({"hold", "hold"});
        w.form->XML1->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(w.statuses(), QStringList(2, kFetching), kSlow);

        w.form->btn5->click();
        QCOMPARE(w.commandsEnabled(), QList<bool>(5, false));
        w.queue().tmr3Timer();
        QCOMPARE(w.commandsEnabled(), QList<bool>(5, false));
        QTRY_COMPARE_WITH_TIMEOUT(w.statuses(), QStringList(2, kStopped), kSlow);
        // A row shows its stop when its item reports it; the commands come back with the last
        // completion, which may follow a moment later.
        QTRY_COMPARE_WITH_TIMEOUT(w.commandsEnabled(), QList<bool>(5, true), kSlow);
        QVERIFY(!w.loader().IsBusy());
        QVERIFY(w.queue().list().stoppedAfterLimit());
        QVERIFY(w.messages.messages.isEmpty());
    }

    // The folder went away after queueing: nothing is lost, the rows wait for another start, and
    // that start fetches each answer whole again (a file in the way stays: the comments take the
    // next number).
    void missingFolderKeepsRowsForAnotherStart() {
        CommentWindow w(apiHost());
        const QString folder = w.saveDir.filePath(QStringLiteral("sub"));
        QVERIFY(QDir().mkpath(folder));
        w.form->SaveFolder = folder + QLatin1Char('/');
        const QStringList cids = cidsFrom(9001, 3);
        w.addNumberedRows(cids);

        w.form->XML1->trigger();
        // A folder chosen after queueing is for later comments only.
        w.form->SaveFolder = w.saveDir.path() + QLatin1Char('/');
        QVERIFY(QDir(folder).removeRecursively());
        QTRY_VERIFY_WITH_TIMEOUT(w.settled(), kSlow);
        QCOMPARE(w.statuses(), QStringList(3, kNotSaved));
        QCOMPARE(w.finished(), 0);
        QCOMPARE(w.loader().Count(), 3);
        const int requestsBefore = site_.requestCount(site::StandInSite::kCommentPath);

        QVERIFY(QDir().mkpath(folder));
        QFile inTheWay(folder + QStringLiteral("/1 Clip 1.xml"));
        QVERIFY(inTheWay.open(QIODevice::WriteOnly));
        inTheWay.write(QByteArray(100000, 'z'));
        inTheWay.close();
        w.form->btn4->click();
        QCOMPARE(w.statuses(), QStringList(3, kWaiting));
        QTRY_COMPARE_WITH_TIMEOUT(w.form->lv4->topLevelItemCount(), 0, kSlow);
        QCOMPARE(w.finished(), 3);
        QVERIFY(site_.requestCount(site::StandInSite::kCommentPath) > requestsBefore);
        QCOMPARE(readFile(folder + QStringLiteral("/1 Clip 1.xml")), QByteArray(100000, 'z'));
        const QStringList written{QStringLiteral("1 Clip 1（1）.xml"), "2 Clip 2.xml",
                                  "3 Clip 3.xml"};
        for (int i = 0; i < 3; ++i)
            QCOMPARE(readFile(folder + QLatin1Char('/') + written[i]),
                     QByteArray::fromStdString(site::commentXml(cids[i].toStdString())));
    }

private:
    // Seven answers before every further one is refused; the transfers that got through are
    // held until the test releases them, and are not cut short by the time-out.
    void startLimitedRun(CommentWindow& w) {
        w.loader().setTimeOut(60000);
        site_.setCommentLimit(7);  // of 12 comment answers: some get through, the rest are refused
        site_.hold(site::StandInSite::kCommentPath);
    }
    QString apiHost() const { return fromStd(site_.apiHost()); }

    site::StandInSite site_;
};

int runCommentFaultTests(int argc, char** argv) {
    CommentFaultTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "comments_faults.moc"
