#include "gui/Messages.h"
#include "core/HttpClient.h"
#include "engine/MultiDownLoader.h"
#include "core/Endpoints.h"
#include "core/Session.h"
#include "gui/ParseTab.h"
#include "core/PlayInfo.h"
#include "site/Catalogue.h"
#include "site/StandInSite.h"

#include <httplib.h>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

#include <fstream>
#include <memory>
#include <thread>

using resolve::ParseTab;

// Lets QTest::addColumn and QFETCH carry the shape in a QVariant. It specialises a Qt template, so
// it has to stay at global scope, outside the unnamed namespace below.
Q_DECLARE_METATYPE(site::AnswerShape)

namespace {

struct Shown {
    QWidget* parent;
    QString text;
};

// Keeps messages in a list instead of opening dialogs, which would block the test. Information and
// errors share the list, so its size counts both; questions are answered yes at once and leave no
// entry.
class RecordingMessages : public common::Messages {
public:
    void information(QWidget* parent, const QString& text) override {
        shown.append({parent, text});
    }
    void error(QWidget* parent, const QString& text) override { shown.append({parent, text}); }
    bool question(QWidget*, const QString&, const QString&) override { return true; }
    QList<Shown> shown;
};

// The parse tab's widgets, named as in the main window.
struct ParseWidgets {
    // The child widgets come from the member initialisers without a parent; adding them to the
    // layout makes window their parent, and window then deletes them. The list's order also sets
    // the tab chain, where edt2 must directly follow btn1 for focusStaysSensible() to mean
    // anything.
    ParseWidgets() {
        auto* layout = new QVBoxLayout(&window);
        for (QWidget* w : std::initializer_list<QWidget*>{edt1, btn1, edt2, cbb4, chk4, lv2, edt3})
            layout->addWidget(w);
        edt1->setObjectName("edt1");
        btn1->setObjectName("btn1");
        cbb4->setObjectName("cbb4");
        chk4->setObjectName("chk4");
        lv2->setObjectName("lv2");
        edt3->setObjectName("edt3");
        // The first item added becomes the current one, so a test that leaves the box alone asks
        // for 1080p, number 80. Index 2 is 480p, number 32.
        cbb4->addItems({"1080p", "720p", "480p", "360p"});
        lv2->setHeaderLabels({"№", "文件名称", "Cid", "URL", "清晰度", "视频个数"});
        edt3->setText("hint");
    }
    // The pointers stay valid only as long as this struct, so a tab built on them has to be
    // destroyed first. edt2 is left out: the tab is never told of it.
    resolve::ParseTabWidgets pointers() { return {&window, edt1, btn1, lv2, cbb4, chk4, edt3}; }

    QWidget window;
    QLineEdit* edt1 = new QLineEdit;
    QPushButton* btn1 = new QPushButton("解析");
    QLineEdit* edt2 = new QLineEdit;  // next in the tab chain, as the save folder line is
    QComboBox* cbb4 = new QComboBox;
    QCheckBox* chk4 = new QCheckBox("文件名用序号代替");
    QTreeWidget* lv2 = new QTreeWidget;
    QLineEdit* edt3 = new QLineEdit;
};

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

QStringList column(QTreeWidget* lv, int col) {
    QStringList texts;
    for (int i = 0; i < lv->topLevelItemCount(); ++i) texts << lv->topLevelItem(i)->text(col);
    return texts;
}

// What the stand-in site's play answer gives a row of this cid when qn is asked: URL, label and
// segment count, or an empty URL for a row marked "×".
struct Completed {
    QString url, quality, count;
};
// Works the answer out from the catalogue, not from the tab. The quality is the one the site picks
// for qn, which may differ from qn itself. A cid with three segments gives three addresses joined
// by two bars and the count "3"; an unknown cid gives three empty strings.
Completed expectedCompletion(const site::StandInSite& site, const std::string& cid, int qn) {
    site::CidInfo info;
    if (!site::findCid(cid, &info)) return {};
    const int quality = site::chosenQuality(info.qualities, qn);
    QStringList urls;
    // A "|" inside an address is written "%7C": the column splits at "|".
    for (int k = 1; k <= info.segments; ++k)
        urls << q(site.segmentUrl(cid, quality, k)).replace('|', "%7C");
    return {urls.join('|'), resolve::qualityLabel(QString::number(quality)),
            QString::number(info.segments)};
}

// A loopback server for what the stand-in site does not record: the headers of a page request.
class HeaderProbe {
public:
    HeaderProbe() {
        // Binding before the thread starts makes the port known to the test as soon as the
        // constructor returns.
        port = server.bind_to_any_port("127.0.0.1");
        // The page client keeps its connection; one request per connection lets stop() return.
        server.set_keep_alive_max_count(1);
        // The handler runs on the server's thread and stores the headers without a lock, so a test
        // should read them only after the answer has reached the tab, that is after awaitIdle().
        // The same goes for playHeaders.
        server.Get(R"(/video/av\d+)", [this](const httplib::Request& req, httplib::Response& res) {
            headers = req.headers;
            res.set_content(R"(<script>{"title":"Probe","pages":[{"cid":5,"part":"p"}]}</script>)",
                            "text/html");
        });
        server.Get("/v2/playurl", [this](const httplib::Request& req, httplib::Response& res) {
            playHeaders = req.headers;
            res.set_content(R"({"quality":16,"durl":[{"order":1,"url":"http://h/5.flv"}]})",
                            "application/json");
        });
        // The constructor waits until the server is really running, so neither a request nor the
        // stop() in the destructor can come before it listens.
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::yield();
    }
    // stop() makes listen_after_bind() return, which lets the thread end. Without the join,
    // destroying a thread that is still joinable would terminate the program.
    ~HeaderProbe() {
        server.stop();
        thread.join();
    }
    static std::string header(const httplib::Headers& from, const char* name) {
        const auto it = from.find(name);
        return it == from.end() ? "<none>" : it->second;
    }
    std::string header(const char* name) const { return header(headers, name); }
    httplib::Server server;
    httplib::Headers headers;
    httplib::Headers playHeaders;
    int port = 0;
    std::thread thread;
};

}  // namespace

class ParseTabTest : public QObject {
    Q_OBJECT

    // A session on the current settings_, and the tab on it.
    void makeTab() {
        // The tab works with the resolver and requests of the session, so it goes before the
        // session does. settings_ is copied into the new session: a test that changes a host must
        // call makeTab() again for the change to count.
        tab_.reset();
        session_.reset();
        core::SessionSettings settings;
        settings.site = settings_;
        session_ = std::make_unique<core::Session>(settings);
        tab_ = std::make_unique<ParseTab>(w_->pointers(), session_->resolver(),
                                          session_->requests(), *messages_);
    }

private slots:
    void initTestCase() {
        QVERIFY(site_.start());
        settings_.WebHost = q(site_.webHost());
        settings_.ApiHost = q(site_.apiHost());
        settings_.InterfaceHost = q(site_.interfaceHost());
        settings_.SpaceHost = q(site_.spaceHost());
    }
    // Widgets and messages must exist before makeTab(), which hands both to the tab. The site's
    // counters and request log are not reset here, so tests compare against values taken
    // beforehand instead of absolute numbers.
    void init() {
        site_.clearFaults();
        w_ = std::make_unique<ParseWidgets>();
        messages_ = std::make_unique<RecordingMessages>();
        makeTab();
    }
    // Takes things down from the top: the tab uses both the session and the widgets. messages_ can
    // stay, as init() replaces it when no tab refers to it any more.
    void cleanup() {
        tab_.reset();
        session_.reset();
        w_.reset();
    }

    void rowsOfEveryPage_data() {
        QTest::addColumn<qint64>("aid");
        QTest::addColumn<bool>("numbersOnly");
        QTest::addColumn<site::AnswerShape>("shape");
        const std::int64_t aids[] = {site::kAidOnePart,       site::kAidThreeParts,
                                     site::kAidTwelveParts,   site::kAidManyParts,
                                     site::kAidSeries,        site::kAidEscapes,
                                     site::kAidEmptyPartName, site::kAidEpListBeforePages,
                                     site::kAidQuotes};
        // Nine pages, each with the box off and on, make 18 rows for every shape. The shape,
        // number and suffix in the row name keep the names distinct.
        for (site::AnswerShape shape : site::kAnswerShapes)
            for (std::int64_t aid : aids)
                for (bool numbersOnly : {false, true})
                    QTest::addRow("%s av%lld%s", site::shapeName(shape),
                                  static_cast<long long>(aid), numbersOnly ? " numbers" : "")
                        << qint64(aid) << numbersOnly << shape;
    }
    // Every catalogue page, in every shape the site writes, gives the catalogue's rows,
    // numbered, with the hidden columns empty; every answer completes its row.
    void rowsOfEveryPage() {
        QFETCH(qint64, aid);
        QFETCH(bool, numbersOnly);
        QFETCH(site::AnswerShape, shape);
        site_.setShape(shape);
        // site_ is shared by all tests, and a failed QCOMPARE returns from the function at once.
        // The guard puts the plain shape back on that path too.
        const auto plain = qScopeGuard([this] { site_.setShape(site::AnswerShape::Plain); });
        const site::CatalogueEntry* entry = site::findCatalogueEntry(aid);
        QVERIFY(entry);
        const auto expected = site::expectedRows(*entry, numbersOnly);
        const int count = static_cast<int>(expected.size());

        w_->chk4->setChecked(numbersOnly);
        parse(aid);

        QCOMPARE(messages_->shown.size(), 0);
        QCOMPARE(w_->lv2->topLevelItemCount(), count);
        // The rows are listed; their play addresses are still being asked for.
        QVERIFY(!w_->btn1->isEnabled());
        QVERIFY(!w_->lv2->isEnabled());
        QCOMPARE(tab_->resolveMode(), entry->shape == site::PageShape::Series
                                          ? resolve::rmEpisodeList
                                          : resolve::rmPageList);
        for (int i = 0; i < count; ++i) {
            const QTreeWidgetItem* row = w_->lv2->topLevelItem(i);
            const QString caption = resolve::rowCaption(i + 1, count);
            QString name = q(expected[i].name);
            // A page with a single row is named after the page title when there is one, otherwise
            // after its part. The box is applied last and wins over both: the name is then just
            // the number, such as "1".
            if (count == 1 && !entry->title.empty()) name = q(entry->title);
            if (numbersOnly) name = caption;
            QCOMPARE(row->text(resolve::pcNumber), caption);
            QCOMPARE(row->text(resolve::pcName), name);
            QCOMPARE(row->text(resolve::pcCid), q(expected[i].cid));
            for (int col : {resolve::pcUrl, resolve::pcQuality, resolve::pcCount})
                QVERIFY(row->text(col).isEmpty());
        }

        // Every answer completes its own row, whatever order they arrive in.
        awaitIdle();
        for (int i = 0; i < count; ++i) {
            const QTreeWidgetItem* row = w_->lv2->topLevelItem(i);
            // The box is at its first entry in this test, hence 80. Some catalogue cids may have
            // no answer to give; for those the row must show "×" in place of its number and leave
            // the other three columns empty.
            const Completed want = expectedCompletion(site_, expected[i].cid, 80);
            QCOMPARE(row->text(resolve::pcNumber),
                     want.url.isEmpty() ? QString("×") : resolve::rowCaption(i + 1, count));
            QCOMPARE(row->text(resolve::pcUrl), want.url);
            QCOMPARE(row->text(resolve::pcQuality), want.quality);
            QCOMPARE(row->text(resolve::pcCount), want.count);
        }
        QCOMPARE(tab_->resolver().requestsOnDownloader(), 0);
    }

    // The numbering and naming rules, spelled out on known pages.
    void numberingAndNames() {
        // The width of the number follows the row count: 12 rows give "01" to "12", 3 rows "1" to
        // "3", 120 rows "001" to "120". Each parse here starts without waiting for the play
        // answers of the one before.
        parse(site::kAidTwelveParts);
        QCOMPARE(
            column(w_->lv2, resolve::pcNumber),
            QStringList({"01", "02", "03", "04", "05", "06", "07", "08", "09", "10", "11", "12"}));

        parse(site::kAidThreeParts);
        QCOMPARE(column(w_->lv2, resolve::pcNumber), QStringList({"1", "2", "3"}));

        parse(site::kAidManyParts);
        const QStringList many = column(w_->lv2, resolve::pcNumber);
        QCOMPARE(many.size(), 120);
        QCOMPARE(many.first(), QString("001"));
        QCOMPARE(many.last(), QString("120"));

        parse(site::kAidOnePart);
        const site::CatalogueEntry* one = site::findCatalogueEntry(site::kAidOnePart);
        // Makes sure the page can tell the two rules apart: if part name and title were equal, the
        // next check would pass whichever one the tab used.
        QVERIFY(one->parts.at(0).name != one->title);
        QCOMPARE(column(w_->lv2, resolve::pcName), QStringList({q(one->title)}));

        // Section 1 episodes only with the box checked.
        const site::CatalogueEntry* series = site::findCatalogueEntry(site::kAidSeries);
        parse(site::kAidSeries);
        // Counted before the box is checked. It has to be smaller than the full part count, or the
        // second parse could not show that the box adds episodes.
        const int sectionZero = w_->lv2->topLevelItemCount();
        QVERIFY(sectionZero < static_cast<int>(series->parts.size()));
        w_->chk4->setChecked(true);
        parse(site::kAidSeries);
        QCOMPARE(w_->lv2->topLevelItemCount(), static_cast<int>(series->parts.size()));
        QCOMPARE(column(w_->lv2, resolve::pcName), column(w_->lv2, resolve::pcNumber));
    }

    void failures_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("message");
        // Tells whether the site should see a request at all. The first three addresses are turned
        // down before anything is sent; the others are found wanting only after the page was asked
        // for.
        QTest::addColumn<bool>("fetched");
        const QString web = q(site_.webHost());
        QTest::newRow("empty") << QString() << "视频地址不能为空！" << false;
        QTest::newRow("other site") << "http://www.example.com/video/av10003"
                                    << "播放地址可能不正确！" << false;
        QTest::newRow("case matters")
            << QString(web).replace("kestrova", "Kestrova") + "/video/av10003"
            << "播放地址可能不正确！" << false;
        QTest::newRow("not found") << web + "/video/av" + QString::number(site::kAidUnknown)
                                   << "暂时无法获取数据！" << true;
        QTest::newRow("neither list") << web + "/video/av" + QString::number(site::kAidNoList)
                                      << "未能获取视频信息！" << true;
        QTest::newRow("list never closed")
            << web + "/video/av" + QString::number(site::kAidNoListEnd)
            << "取不到任何信息，可能网站已经改版，您可以稍候再试试！" << true;
    }
    // One message each; the list is left empty and the tab idle.
    void failures() {
        QFETCH(QString, address);
        QFETCH(QString, message);
        QFETCH(bool, fetched);
        // A leftover row, so that the empty list checked below proves that a failed run clears it.
        w_->lv2->addTopLevelItem(new QTreeWidgetItem({"1", "old row", "1"}));
        const auto before = site_.requestLog().size();

        w_->edt1->setText(address);
        tab_->btn1Click();
        awaitIdle();

        QCOMPARE(messages_->shown.size(), 1);
        QCOMPARE(messages_->shown[0].text, message);
        QCOMPARE(messages_->shown[0].parent, &w_->window);
        QCOMPARE(w_->lv2->topLevelItemCount(), 0);
        QVERIFY(w_->btn1->isEnabled());
        QVERIFY(w_->lv2->isEnabled());
        QVERIFY(w_->edt3->isHidden());
        // The log keeps growing over all tests, so only its growth since the click counts: it must
        // be longer exactly when the address was good enough to fetch.
        QCOMPARE(site_.requestLog().size() > before, fetched);
    }

    // Given up while its page is still on its way (the window is closing): the fetch ends
    // rather than running to its time-out, and nothing more is said or listed.
    void abandonedWhileFetching() {
        const std::string pagePath = "/video/av" + std::to_string(site::kAidThreeParts);
        site_.hold(pagePath);
        // Longer than the 60 seconds waited below, so a fetch that ends within that wait was ended
        // by abandon() and not by its time-out.
        session_->pages().setTimeout(std::chrono::minutes(2));
        const auto restore = qScopeGuard([this] { session_->pages().setTimeout(std::chrono::minutes(1)); });
        const int pageRequests = site_.requestCount(pagePath);
        const int playRequests = site_.requestCount("/v2/playurl");
        w_->edt1->setText(q(site_.webHost() + pagePath));
        tab_->btn1Click();
        QVERIFY(session_->pages().isBusy());
        QVERIFY(QTest::qWaitFor([&] { return site_.held(pagePath) == 1; }, 30000));
        tab_->abandon();
        QVERIFY(w_->btn1->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!session_->pages().isBusy(), 60000);
        QCOMPARE(site_.held(pagePath), 1);  // ended by the client, not by an answer
        // Gives events still queued a chance to run, so that a late message or row would show up
        // in the checks that follow.
        QTest::qWait(100);
        QVERIFY(messages_->shown.isEmpty());
        QCOMPARE(w_->lv2->topLevelItemCount(), 0);
        QCOMPARE(site_.requestCount(pagePath), pageRequests + 1);
        QCOMPARE(site_.requestCount("/v2/playurl"), playRequests);
    }

    // The page list is parsed first so that a mode is set; the second check then shows that it was
    // cleared and is not merely the starting value.
    void neitherListLeavesNoMode() {
        parse(site::kAidThreeParts);
        QCOMPARE(tab_->resolveMode(), resolve::rmPageList);
        parse(site::kAidNoList);
        QCOMPARE(tab_->resolveMode(), resolve::rmNone);
    }

    void refusedPageAnswers() {
        // Only the next request for this page fails, with status 412. As that is enough for the
        // message, the tab does not repeat a page request by itself, unlike play requests.
        site_.failNext("/video/av" + std::to_string(site::kAidThreeParts), 1, 412);
        parse(site::kAidThreeParts);
        QCOMPARE(messages_->shown.size(), 1);
        QCOMPARE(messages_->shown[0].text, QString("暂时无法获取数据！"));
        // The next try gets the page.
        parse(site::kAidThreeParts);
        QCOMPARE(w_->lv2->topLevelItemCount(), 3);
    }

    void hintLineHiddenByTheFirstParse() {
        // The window is never shown in this test, so isVisible() would be false from the start;
        // isHidden() reports only an explicit hide.
        QVERIFY(!w_->edt3->isHidden());
        parse(site::kAidThreeParts);
        QVERIFY(w_->edt3->isHidden());
        parse(site::kAidOnePart);
        QVERIFY(w_->edt3->isHidden());
    }

    // One request per numbered row, with the box's quality, in row order; an early stop queues
    // nothing.
    void playRequestsQueuedAfterTheRows() {
        w_->cbb4->setCurrentIndex(2);
        parse(site::kAidThreeParts);
        QCOMPARE(column(w_->lv2, resolve::pcNumber), QStringList({"1", "2", "3"}));
        QVERIFY(!w_->btn1->isEnabled());
        QCOMPARE(tab_->qualityNumber(), QString("32"));
        QCOMPARE(tab_->resolver().requestsOnDownloader(), 3);
        const auto logged = site_.requestLog().size();
        awaitIdle();
        QStringList asked, expected;
        // The log spans all tests, so the search starts at the size noted above. It holds request
        // targets without the host, which is why the expected addresses are cut down to path and
        // query. Both lists are sorted because the requests run side by side, and repeats are
        // kept, so a row asked for twice would fail.
        const auto log = site_.requestLog();
        for (auto it = log.begin() + logged; it != log.end(); ++it)
            if (it->rfind("/v2/playurl", 0) == 0) asked << q(*it);
        for (int i = 0; i < 3; ++i) {
            const QUrl url(resolve::legacyPlayUrl(
                settings_, w_->lv2->topLevelItem(i)->text(resolve::pcCid), "32"));
            expected << url.path() + "?" + url.query();
        }
        asked.sort();
        expected.sort();
        QCOMPARE(asked, expected);

        const int played = site_.requestCount("/v2/playurl");
        parse(site::kAidNoList);
        QVERIFY(w_->btn1->isEnabled());
        QCOMPARE(tab_->resolver().requestsOnDownloader(), 0);
        QCOMPARE(site_.requestCount("/v2/playurl"), played);
    }

    // Another window runs the action directly while btn1 is disabled.
    void runsWhileTheButtonIsDisabled() {
        // Holding the answers keeps the first twelve requests unfinished, so the second parse
        // truly starts on top of a running one. They are released only after the new rows are
        // listed.
        site_.hold("/v2/playurl");
        parse(site::kAidTwelveParts);
        QVERIFY(!w_->btn1->isEnabled());
        QVERIFY(tab_->resolver().requestsOnDownloader() > 0);
        parse(site::kAidThreeParts);
        QCOMPARE(w_->lv2->topLevelItemCount(), 3);
        site_.release("/v2/playurl");
        awaitIdle();
        for (int i = 0; i < 3; ++i)
            QVERIFY(!w_->lv2->topLevelItem(i)->text(resolve::pcUrl).isEmpty());
    }

    // Another window starts a resolution while a long list is being shown: the earlier one
    // stops where it is and asks for nothing; only the newer rows are listed and completed.
    void newerResolutionWhileListing() {
        QObject watch;
        bool started = false;
        connect(w_->lv2->model(), &QAbstractItemModel::rowsInserted, &watch, [&] {
            // started is set before the nested parse, whose own rows fire this signal again;
            // without it the lambda would start itself over and over. Waiting for 50 of the 120
            // rows puts the interruption in the middle of the listing.
            if (started || w_->lv2->topLevelItemCount() < 50) return;
            started = true;
            parse(site::kAidThreeParts);
        });
        const auto logged = site_.requestLog().size();
        parse(site::kAidManyParts);
        QVERIFY(started);
        awaitIdle();

        const auto expected = site::expectedRows(*site::findCatalogueEntry(site::kAidThreeParts));
        QStringList cids;
        for (const auto& row : expected) cids << q(row.cid);
        QCOMPARE(column(w_->lv2, resolve::pcNumber), QStringList({"1", "2", "3"}));
        QCOMPARE(column(w_->lv2, resolve::pcCid), cids);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(w_->lv2->topLevelItem(i)->text(resolve::pcUrl),
                     expectedCompletion(site_, expected[i].cid, 80).url);
        QCOMPARE(messages_->shown.size(), 0);
        const auto log = site_.requestLog();
        for (auto it = log.begin() + logged; it != log.end(); ++it) {
            // A cid outside the newer page would mean that the interrupted listing had still
            // queued requests for its own rows.
            if (it->rfind("/v2/playurl", 0) != 0) continue;
            const QString cid = QUrlQuery(QUrl(q(*it))).queryItemValue("cid");
            QVERIFY2(cids.contains(cid), it->c_str());
        }
    }

    void downloaderSettings() {
        const core::EngineSettings loader = core::playRequestSettings();
        QCOMPARE(loader.maxStarted, 10);
        // Five tries have four pauses between them, so a row that keeps failing spends about 4 ×
        // 2000 ms = 8 s on pauses alone. Raising these values eats into the 30 seconds awaitIdle()
        // allows.
        QCOMPARE(loader.tryCount, 5);
        QCOMPARE(loader.reconnectAfterMs, 2000);
        QCOMPARE(loader.timeOutMs, 5000);
        QCOMPARE(loader.batchSize, 8192);
        QCOMPARE(loader.agent, std::string(resolve::desktopUserAgent()));
    }

    // Focus held by the button stays off the other line edits while it is disabled, and comes
    // back to it when the tab is handed back.
    void focusStaysSensible() {
        // Focus is only reported for an active window, so this test has to show one.
        w_->window.show();
        w_->window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w_->window));
        w_->edt2->setText("/some/folder/");
        w_->btn1->setFocus();
        QCOMPARE(QApplication::focusWidget(), w_->btn1);
        parse(site::kAidThreeParts);
        QVERIFY(!w_->btn1->isEnabled());
        QCOMPARE(QApplication::focusWidget(), w_->edt1);
        // A line edit selects its whole text when focus reaches it through the tab chain. Without
        // a selection, focus did not pass through edt2 when Qt moved it off the disabled button.
        QVERIFY(!w_->edt2->hasSelectedText());
        awaitIdle();
        QCOMPARE(QApplication::focusWidget(), w_->btn1);
        QVERIFY(!w_->edt2->hasSelectedText());
    }

    void playRequestsSendTheDesktopAgentAndHeaderSet() {
        HeaderProbe probe;
        const QString probeHost = QString("http://www.kestrova.localhost:%1").arg(probe.port);
        // Only play requests follow this host, and the session has already copied the old one,
        // hence the makeTab(). The setting is put back before the checks, since a failing check
        // would return early and leave the probe's port to later tests.
        settings_.InterfaceHost = probeHost;
        makeTab();
        w_->edt1->setText(probeHost + "/video/av1");
        tab_->btn1Click();
        awaitIdle();
        settings_.InterfaceHost = q(site_.interfaceHost());
        QCOMPARE(column(w_->lv2, resolve::pcUrl), QStringList({"http://h/5.flv"}));
        QCOMPARE(column(w_->lv2, resolve::pcQuality), QStringList({"360P"}));
        QCOMPARE(HeaderProbe::header(probe.playHeaders, "User-Agent"),
                 std::string(resolve::desktopUserAgent()));
        for (const auto& [name, value] : *session_->headers())
            QCOMPARE(HeaderProbe::header(probe.playHeaders, name.c_str()), value);
    }

    void sendsTheMobileAgentAcceptAndReferer() {
        HeaderProbe probe;
        // Only the page comes from the probe here. The session keeps its hosts, so the play
        // request still goes to site_, and the expected Referer is the configured web host, not
        // the host the page was fetched from.
        w_->edt1->setText(QString("http://www.kestrova.localhost:%1/video/av1").arg(probe.port));
        tab_->btn1Click();
        awaitIdle();
        QCOMPARE(messages_->shown.size(), 0);
        // The page has one part, "p", so its row takes the title "Probe" instead.
        QCOMPARE(column(w_->lv2, resolve::pcName), QStringList({"Probe"}));
        QCOMPARE(probe.header("User-Agent"), std::string(resolve::mobileUserAgent()));
        QCOMPARE(probe.header("Accept"), std::string("*/*"));
        QCOMPARE(probe.header("Referer"), site_.webHost());
    }

    void followsRedirectsToWebAddressesOnly() {
        const std::string moved = "/video/av" + std::to_string(site::kAidOnePart);
        site_.redirect(moved, "/video/av" + std::to_string(site::kAidThreeParts));
        parse(site::kAidOnePart);
        QCOMPARE(w_->lv2->topLevelItemCount(), 3);

        QTemporaryDir dir;
        const QString file = dir.filePath("page.html");
        // The file holds a well-formed page with one part: had the redirect been followed, a row
        // would appear. The unnamed stream closes at the end of the statement, so the text is on
        // disk before the parse.
        std::ofstream(file.toStdString()) << R"({"title":"local","pages":[{"cid":1,"part":"x"}]})";
        site_.redirect(moved, "file://" + file.toStdString());
        parse(site::kAidOnePart);
        QCOMPARE(w_->lv2->topLevelItemCount(), 0);
        QCOMPARE(messages_->shown.size(), 1);
        QCOMPARE(messages_->shown[0].text, QString("暂时无法获取数据！"));
    }

private:
    // Waits for both signs, as the button and the resolver are separate states. A failed QVERIFY
    // returns only from this helper: the calling test goes on to its next line with the failure
    // already recorded.
    void awaitIdle() {
        // Checked every few milliseconds: most pages are done in a few dozen.
        QVERIFY(QTest::qWaitFor(
            [this] { return w_->btn1->isEnabled() && tab_->resolver().idle(); }, 30000));
        QVERIFY(w_->lv2->isEnabled());
    }
    // Runs the action directly and not through btn1->click(), which does nothing on a disabled
    // button; several tests parse again while it is disabled. Earlier messages are dropped first,
    // so a test sees only those of its latest parse.
    void parse(std::int64_t aid) {
        messages_->shown.clear();
        w_->edt1->setText(q(site_.webHost()) + "/video/av" + QString::number(aid));
        tab_->btn1Click();
        awaitPage();
    }
    // The page arrives through the event loop. Returns as the rows are shown (before any play
    // answer can come in: the requests are asked right after) or the resolution has stopped.
    void awaitPage() {
        QEventLoop loop;
        // quit() only marks the loop to end. exec() returns after the handler that inserted the
        // row has finished, so rows added later in that same handler are there as well.
        const auto shown = connect(w_->lv2->model(), &QAbstractItemModel::rowsInserted, &loop,
                                   &QEventLoop::quit);
        QTimer poll;
        // Covers resolutions that end without a row, such as a refused page, where the signal
        // above never comes.
        connect(&poll, &QTimer::timeout, &loop, [&] {
            if (tab_->resolver().state() != core::Resolver::State::Fetching) loop.quit();
        });
        poll.start(10);
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        // An address turned down at once has already left Fetching, so there is nothing to wait
        // for. Entering the loop then would only add a delay until the next poll.
        if (tab_->resolver().state() == core::Resolver::State::Fetching) loop.exec();
        disconnect(shown);
        QVERIFY(tab_->resolver().state() != core::Resolver::State::Fetching);
    }

    // Members are destroyed in reverse order, so the site outlives everything that may still talk
    // to it and the tab goes first. Keep the tab last and the site first when adding members.
    site::StandInSite site_;
    resolve::SiteSettings settings_;
    std::unique_ptr<core::Session> session_;
    std::unique_ptr<ParseWidgets> w_;
    std::unique_ptr<RecordingMessages> messages_;
    std::unique_ptr<ParseTab> tab_;
};

QTEST_MAIN(ParseTabTest)
#include "parse_tab.moc"
