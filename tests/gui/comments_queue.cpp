#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "comments_fixture.h"
#include "core/Endpoints.h"
#include "core/Naming.h"
#include "gui/ParseTab.h"

using namespace commentstest;
using comments::kFailed;
using comments::kFetching;
using comments::kWaiting;

namespace {

constexpr int kSlow = 30000;  // ms: generous on a loaded machine; QTRY returns as soon as it holds

}  // namespace

// Windows are local to the test functions, so each is gone before cleanup() runs. Q_OBJECT in a
// .cpp file needs the moc include at the end.
class CommentQueueTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(site_.start()); }
    // Runs after every test function and data row. Without it a held comment path would stall the
    // next test, and the exact request count in queueingMoreWhileFetching would include requests
    // of earlier tests.
    void cleanup() {
        site_.clearFaults();
        site_.setCommentLimit(-1);
        site_.resetCounters();
    }

    void queueAllNamesAndSavesEveryPart_data() {
        QTest::addColumn<bool>("addNumber");
        QTest::newRow("numbers added") << true;
        QTest::newRow("titles only") << false;
    }
    void queueAllNamesAndSavesEveryPart() {
        QFETCH(bool, addNumber);
        CommentWindow w(apiHost());
        const site::CatalogueEntry* entry = site::findCatalogueEntry(site::kAidTwelveParts);
        QVERIFY(entry);
        const auto parts = site::expectedRows(*entry);
        QCOMPARE(int(parts.size()), 12);
        QList<ParseRow> rows;
        for (int i = 0; i < 12; ++i) {
            const QString title = fromStd(parts[i].name);
            // The expected names below use these titles verbatim, which only works while the
            // catalogue holds none of the characters that are dropped from file names.
            for (const QChar forbidden : QStringLiteral("\\/:*?\"<>|"))
                QVERIFY2(!title.contains(forbidden), qPrintable(title));
            rows.append({QStringLiteral("%1").arg(i + 1, 2, 10, QLatin1Char('0')), title,
                         fromStd(parts[i].cid)});
        }
        // addParseRows marks a row with this caption as failed and numbers it by its position, so
        // the third row must still be queued, as "03" in the file name.
        rows[2].caption = QStringLiteral("×");  // its play address failed
        rows[4].title = QStringLiteral("a/b:c|d?*\"<>\\e");
        w.addParseRows(rows);
        w.form->chk1->setChecked(addNumber);

        w.form->XML1->trigger();

        QStringList expected;
        for (int i = 0; i < 12; ++i) {
            const QString title = i == 4 ? QStringLiteral("abcde") : rows[i].title;
            expected
                << (addNumber
                        ? QStringLiteral("%1 %2.xml").arg(i + 1, 2, 10, QLatin1Char('0')).arg(title)
                        : title + QStringLiteral(".xml"));
        }
        // From here to the first QTRY the test does not go back to the event loop, so the rows are
        // still seen as they were queued, all waiting.
        QCOMPARE(w.names(), expected);
        // The queue's own numbers are not padded, unlike the "01" in the file names.
        QCOMPARE(w.numbers(),
                 (QStringList{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}));
        QCOMPARE(w.statuses(), QStringList(12, kWaiting));
        QCOMPARE(w.loader().Count(), 12);
        // Item i of the downloader belongs to row i of the list. This has to be checked before any
        // row finishes, because finished items leave the downloader.
        for (int i = 0; i < 12; ++i) {
            kdl::TclDownLoadItem* item = w.loader().Item(i);
            QCOMPARE(fromStd(item->LocalFile()), w.form->SaveFolder + expected[i]);
            QCOMPARE(fromStd(item->URL()), resolve::commentUrl(w.form->settings(), rows[i].cid));
            QCOMPARE(item->ThreadCount(), 1);
            // The pointer is tested first, so an item without a request fails the check instead of
            // crashing the test.
            QVERIFY(item->HttpRequest() && item->HttpRequest()->Headers == *w.form->clhtprqst1);
        }

        QTRY_COMPARE_WITH_TIMEOUT(w.form->lv4->topLevelItemCount(), 0, kSlow);
        QCOMPARE(w.finished(), 12);
        QCOMPARE(w.loader().Count(), 0);
        QStringList finishedNames;
        for (int i = 0; i < w.finished(); ++i) {
            const QTreeWidgetItem* row = w.form->lv5->topLevelItem(i);
            const QString name = row->text(comments::fcName);
            finishedNames << name;
            const QString path = row->text(comments::fcPath);
            QCOMPARE(path, w.form->SaveFolder + name);
            // Several fetches run at once, so rows may finish in another order than they were
            // queued. The name leads back to the part, which works only while expected is still in
            // part order; it is sorted after this loop.
            const int part = int(expected.indexOf(name));
            QVERIFY2(part >= 0, qPrintable(name));
            QCOMPARE(readFile(path), QByteArray::fromStdString(site::commentXml(parts[part].cid)));
        }
        finishedNames.sort();
        expected.sort();
        QCOMPARE(finishedNames, expected);
        QCOMPARE(w.savedFiles(), expected);
        QVERIFY(w.messages.messages.isEmpty());
    }

    // A long title is cut to fit Linux's name limit, with room for the temporary file of the
    // save, and alike for the part's videos; control characters are dropped. Every file is saved.
    void longTitlesAndControlCharacters() {
        CommentWindow w(apiHost());
        const auto parts = site::expectedRows(*site::findCatalogueEntry(site::kAidTwelveParts));
        // U+4E2D takes three bytes in UTF-8, so this title alone is 300 bytes. The next one mixes
        // one-byte and three-byte characters, 5 bytes repeated 90 times, or 450 bytes.
        const QString cjk(100, QChar(0x4E2D));
        const QList<ParseRow> rows{
            {QStringLiteral("01"), cjk, fromStd(parts[0].cid)},
            {QStringLiteral("02"), QStringLiteral("ab中").repeated(90), fromStd(parts[1].cid)},
            {QStringLiteral("03"), QStringLiteral("a") + QChar(0) + QStringLiteral("b\tc"),
             fromStd(parts[2].cid)},
        };
        w.addParseRows(rows);
        w.form->chk1->setChecked(true);
        w.form->XML1->trigger();
        // The expected names come from the shared naming function, so this compares the queue with
        // that function. The literal "03 abc.xml" and the byte limit below check the function's
        // own result.
        QStringList expected;
        for (const ParseRow& row : rows)
            expected << kdl::baseName(row.caption, row.title, false, true) + QStringLiteral(".xml");
        QCOMPARE(expected.last(), QStringLiteral("03 abc.xml"));
        QCOMPARE(w.names(), expected);
        QTRY_COMPARE_WITH_TIMEOUT(w.finished(), 3, kSlow);
        expected.sort();
        QCOMPARE(w.savedFiles(), expected);
        // The limit counts bytes, not characters: "01 " and ".xml" take 7 of the 255, so at most
        // 82 of the 100 three-byte characters could fit.
        for (const QString& name : expected) QVERIFY(name.toUtf8().size() <= 255);
        QVERIFY(w.messages.messages.isEmpty());
    }

    // Rows that failed keep their numbers and their items until the next queueing renumbers.
    void gapsStayUntilTheNextQueueing() {
        CommentWindow w(apiHost());
        QStringList cids;
        for (int i = 0; i < 6; ++i) cids << QString::number(5001 + i);
        cids[1] = QStringLiteral("x1");  // the site knows no such cid
        cids[4] = QStringLiteral("x4");
        w.addNumberedRows(cids);

        w.form->XML1->trigger();
        // Two of the six cids fail, so four files are the most that can finish; settled() makes
        // sure the other two have ended as well.
        QTRY_VERIFY_WITH_TIMEOUT(w.settled() && w.finished() == 4, kSlow);
        QCOMPARE(w.numbers(), (QStringList{"2", "5"}));
        QCOMPARE(w.names(), (QStringList{"2 Clip 2.xml", "5 Clip 5.xml"}));
        QCOMPARE(w.statuses(), (QStringList{kFailed, kFailed}));
        QCOMPARE(w.loader().Count(), 2);
        // Items leave the downloader along with their rows, so index 0 is now the row numbered 2
        // and index 1 the row numbered 5.
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(fromStd(w.loader().Item(i)->LocalFile()), w.form->SaveFolder + w.names()[i]);
            QVERIFY(fromStd(w.loader().Item(i)->URL()).endsWith(i == 0 ? "x1" : "x4"));
        }

        // Nothing selected: nothing is added, yet the rows are renumbered and the rows that
        // ended are fetched again.
        const int requestsBefore = site_.requestCount(site::StandInSite::kCommentPath);
        w.form->lv2->clearSelection();
        w.form->N9->trigger();
        // Only the list numbers close up, from 2 and 5 to 1 and 2. The file names keep the numbers
        // they were queued with.
        QCOMPARE(w.numbers(), (QStringList{"1", "2"}));
        QCOMPARE(w.names(), (QStringList{"2 Clip 2.xml", "5 Clip 5.xml"}));
        // The rows end as failed again, so their status alone would not prove a new fetch; the
        // request count does. It is a lower bound because a missing answer is retried.
        QTRY_VERIFY_WITH_TIMEOUT(
            w.settled() &&
                site_.requestCount(site::StandInSite::kCommentPath) >= requestsBefore + 2,
            kSlow);
        QCOMPARE(w.statuses(), (QStringList{kFailed, kFailed}));
        QCOMPARE(w.finished(), 4);

        // Parse row 2 is cid 5003, already saved in the first run. Queueing it again takes the
        // finished count from 4 to 5, while its list number 3 is simply the next free one.
        w.selectParseRows({2});
        w.form->N9->trigger();
        QCOMPARE(w.numbers(), (QStringList{"1", "2", "3"}));
        QCOMPARE(w.names().last(), QStringLiteral("3 Clip 3.xml"));
        QTRY_VERIFY_WITH_TIMEOUT(w.settled() && w.finished() == 5, kSlow);
        QCOMPARE(w.numbers(), (QStringList{"1", "2"}));
        QCOMPARE(w.names(), (QStringList{"2 Clip 2.xml", "5 Clip 5.xml"}));
        QCOMPARE(readFile(w.form->SaveFolder + "3 Clip 3.xml"),
                 QByteArray::fromStdString(site::commentXml("5003")));
    }

    // Items still fetching are neither restarted nor reported: the new rows just join in.
    void queueingMoreWhileFetching() {
        CommentWindow w(apiHost());
        w.addNumberedRows({"6001", "6002", "6003"});
        // Held until all three are seen fetching, and not given up on meanwhile.
        w.loader().setTimeOut(60000);
        site_.hold(site::StandInSite::kCommentPath);

        w.form->XML1->trigger();
        // The site holding three requests shows that they have all arrived; the rows may show the
        // fetch slightly later, hence the second wait.
        QTRY_VERIFY_WITH_TIMEOUT(site_.held(site::StandInSite::kCommentPath) == 3, kSlow);
        QTRY_COMPARE_WITH_TIMEOUT(w.statuses(), QStringList(3, kFetching), kSlow);
        for (int i = 0; i < 3; ++i) QVERIFY(w.loader().Item(i)->IsBusy());

        w.selectParseRows({0, 2});
        w.form->N9->trigger();
        QVERIFY(w.messages.messages.isEmpty());
        QCOMPARE(w.numbers(), (QStringList{"1", "2", "3", "4", "5"}));
        QCOMPARE(w.statuses(), (QStringList{kFetching, kFetching, kFetching, kWaiting, kWaiting}));
        // While queued, both copies of a part carry the same file name. They are told apart only
        // when saved.
        QCOMPARE(w.names()[3], w.names()[0]);
        QCOMPARE(w.names()[4], w.names()[2]);

        site_.release(site::StandInSite::kCommentPath);
        QTRY_COMPARE_WITH_TIMEOUT(w.form->lv4->topLevelItemCount(), 0, kSlow);
        QCOMPARE(w.finished(), 5);
        QVERIFY(w.messages.messages.isEmpty());
        // One request per item: nothing was fetched twice.
        QCOMPARE(site_.requestCount(site::StandInSite::kCommentPath), 5);
        // A part queued twice keeps both files: the one saved second takes the next number.
        QCOMPARE(w.savedFiles(), (QStringList{"1 Clip 1.xml", "1 Clip 1（1）.xml", "2 Clip 2.xml",
                                              "3 Clip 3.xml", "3 Clip 3（1）.xml"}));
        QStringList shown;
        for (int i = 0; i < w.finished(); ++i) {
            const QTreeWidgetItem* row = w.form->lv5->topLevelItem(i);
            shown << row->text(comments::fcName);
            QCOMPARE(row->text(comments::fcPath), w.form->SaveFolder + row->text(comments::fcName));
        }
        shown.sort();
        // The finished list must show the name actually written, with its added number, and not
        // the name the row was queued under.
        QCOMPARE(shown, w.savedFiles());
        for (const char* name : {"3 Clip 3.xml", "3 Clip 3（1）.xml"})
            QCOMPARE(readFile(w.form->SaveFolder + name),
                     QByteArray::fromStdString(site::commentXml("6003")));
    }

    void clearingListsDeletesNoFile() {
        CommentWindow w(apiHost());
        w.addNumberedRows({"7001", "x", "7003"});
        w.form->XML1->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(w.settled() && w.finished() == 2, kSlow);
        const QStringList saved = w.savedFiles();
        QCOMPARE(saved.size(), 2);
        const QByteArray first = readFile(w.form->SaveFolder + saved[0]);

        // N11 empties only the finished list: the failed row and its item stay.
        w.form->N11->trigger();
        QCOMPARE(w.finished(), 0);
        QCOMPARE(w.statuses(), QStringList{kFailed});
        QCOMPARE(w.loader().Count(), 1);
        QCOMPARE(w.savedFiles(), saved);

        // Held until the lists are emptied, however long the test takes to get there.
        w.loader().setTimeOut(60000);
        site_.hold(site::StandInSite::kCommentPath);
        w.form->XML1->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(w.statuses().contains(kFetching), kSlow);
        w.form->btn3->click();
        // The lists empty once the fetches have stopped; the commands wait for that.
        QCOMPARE(w.commandsEnabled(), QList<bool>(5, false));
        QTRY_COMPARE_WITH_TIMEOUT(w.form->lv4->topLevelItemCount(), 0, kSlow);
        QCOMPARE(w.finished(), 0);
        QCOMPARE(w.loader().Count(), 0);
        QVERIFY(!w.loader().IsBusy());
        // Compared without waiting: the commands must already be enabled again when the lists are
        // seen empty.
        QCOMPARE(w.commandsEnabled(), QList<bool>(5, true));
        QCOMPARE(w.savedFiles(), saved);
        // The stopped fetch was queued under the same name as this saved file, which must still
        // have its old content.
        QCOMPARE(readFile(w.form->SaveFolder + saved[0]), first);

        // The site is still holding comment answers, so the close request meets running fetches.
        w.form->XML1->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(w.statuses().contains(kFetching), kSlow);
        bool canClose = false;
        w.form->FormCloseQuery(canClose);
        // The fetches stop first; the window goes once they have.
        QTRY_VERIFY_WITH_TIMEOUT(w.form->closeDone(), kSlow);
        QCOMPARE(w.form->lv4->topLevelItemCount(), 0);
        QCOMPARE(w.finished(), 0);
        QCOMPARE(w.loader().Count(), 0);
        QVERIFY(!w.loader().IsBusy());
        QCOMPARE(w.savedFiles(), saved);
    }

    // Rows as the parse action lists them: the comments found by each row's cid.
    void commentsOfParsedParts() {
        CommentWindow w(siteSettings(site_));
        const site::CatalogueEntry* entry = site::findCatalogueEntry(site::kAidThreeParts);
        QVERIFY(entry);
        w.form->edt1->setText(
            resolve::videoPageUrl(w.form->settings(), QString::number(entry->aid)));
        w.form->parseTab->btn1Click();
        QTRY_COMPARE_WITH_TIMEOUT(w.form->lv2->topLevelItemCount(), int(entry->parts.size()),
                                  kSlow);

        w.form->XML1->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(w.settled() && w.form->lv4->topLevelItemCount() == 0, kSlow);
        QCOMPARE(w.finished(), int(entry->parts.size()));
        // The finishing order is not fixed, so the contents are collected and each part's XML is
        // looked for among them.
        QList<QByteArray> saved;
        for (int i = 0; i < w.finished(); ++i)
            saved << readFile(w.form->lv5->topLevelItem(i)->text(comments::fcPath));
        for (const site::PartInfo& part : entry->parts)
            QVERIFY2(saved.contains(QByteArray::fromStdString(site::commentXml(part.cid))),
                     part.cid.c_str());
    }

    // Ten at a time, one connection each, five attempts two seconds apart, five-second time-out.
    void commentDownloaderSettings() {
        // The form is built directly because CommentWindow shortens the reconnect delay to 5 ms,
        // which would hide the 2000 checked here. The folder and messages are declared first so
        // that they outlive the form.
        QTemporaryDir programDir;
        testsupport::RecordingMessages messages;
        app::TForm1 form({commentSettings(apiHost()), programDir.path(), messages});
        const kdl::TclMultiDownLoader& loader = *core::engineOf(*form.clMdloader3);
        QCOMPARE(loader.MaxStartedItems(), 10);
        QCOMPARE(loader.TryCount(), 5);
        QCOMPARE(loader.ReconnectAfter(), 2000);
        QCOMPARE(loader.TimeOut(), 5000);
        QCOMPARE(loader.InternetAgent(), resolve::desktopUserAgent().toStdString());
    }

    // Comment requests carry the desktop agent, Accept and the web host as Referer.
    void commentRequestsSendTheDesktopAgentAndHeaderSet() {
        // This server is used because it records request headers. It is declared before the
        // window, so it outlives it.
        AnswerServer server;
        resolve::SiteSettings settings = commentSettings(server.host());
        // Only the Referer is expected to show this host; the comment request itself goes to the
        // API host.
        settings.WebHost = QStringLiteral("https://www.kestrova.example");
        CommentWindow w(settings);
        w.addNumberedRows({"6101"});
        w.form->XML1->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(w.settled() && w.finished() == 1, kSlow);
        QCOMPARE(server.header("6101", "User-Agent"), resolve::desktopUserAgent().toStdString());
        QCOMPARE(server.header("6101", "Accept"), std::string("*/*"));
        QCOMPARE(server.header("6101", "Referer"), std::string("https://www.kestrova.example"));
        QCOMPARE(readFile(w.form->SaveFolder + "1 Clip 1.xml"),
                 QByteArray::fromStdString(site::commentXml("6101")));
    }

private:
    QString apiHost() const { return fromStd(site_.apiHost()); }

    site::StandInSite site_;
};

// qExec returns non-zero when tests fail, and the shared main adds these results up for its exit
// code.
int runCommentQueueTests(int argc, char** argv) {
    CommentQueueTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "comments_queue.moc"
