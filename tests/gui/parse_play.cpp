// Play-address requests of the main window's parse tab against the stand-in site.

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <algorithm>
#include <memory>

#include "RecordingMessages.h"
#include "gui/Bl.h"
#include "engine/MultiDownLoader.h"
#include "gui/ParseTab.h"
#include "site/Catalogue.h"
#include "site/Flv.h"
#include "site/StandInSite.h"

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

const char kPlayPath[] = "/v2/playurl";

// The main window on a temporary program folder, pointed at the site.
struct Window {
    // reconnectAfterMs: the pause between a play request's attempts, when not the window's own.
    Window(const site::StandInSite& site, const QString& appSecret = {},
           int reconnectAfterMs = 0) {
        resolve::SiteSettings settings;
        settings.WebHost = q(site.webHost());
        settings.ApiHost = q(site.apiHost());
        settings.InterfaceHost = q(site.interfaceHost());
        settings.SpaceHost = q(site.spaceHost());
        if (!appSecret.isEmpty()) settings.AppSecret = appSecret;
        app::TForm1Setup setup{settings, programDir.path(), messages};
        if (reconnectAfterMs > 0) setup.playRequests.reconnectAfterMs = reconnectAfterMs;
        form = std::make_unique<app::TForm1>(setup);
        form->SaveFolder = saveDir.path() + QLatin1Char('/');
        form->show();
    }
    // From the button, or run directly as the uploader window does (also while it is disabled).
    void parse(std::int64_t aid, bool direct = false) {
        form->edt1->setText(form->settings().WebHost + QStringLiteral("/video/av%1").arg(aid));
        if (direct)
            form->parseTab->btn1Click();
        else
            form->btn1->click();
    }
    bool idle() const {
        return form->btn1->isEnabled() && form->lv2->isEnabled() && form->parseTab->resolver().idle();
    }
    QStringList column(int c) const {
        QStringList texts;
        for (int i = 0; i < form->lv2->topLevelItemCount(); ++i)
            texts << form->lv2->topLevelItem(i)->text(c);
        return texts;
    }

    QTemporaryDir programDir;
    QTemporaryDir saveDir;
    testsupport::RecordingMessages messages;
    std::unique_ptr<app::TForm1> form;
};

// The three-part page's parts, their segment addresses at a quality joined with "|".
QStringList joinedSegments(const site::StandInSite& site, int quality) {
    QStringList rows;
    for (const site::ExpectedRow& row :
         site::expectedRows(*site::findCatalogueEntry(site::kAidThreeParts))) {
        QStringList urls;
        // A "|" inside an address is written "%7C": the column splits at "|".
        for (int k = 1; k <= row.segments; ++k)
            urls << q(site.segmentUrl(row.cid, quality, k)).replace('|', "%7C");
        rows << urls.join(QLatin1Char('|'));
    }
    return rows;
}

// The request target of a signed play-address request, sign worked out here from the secret.
std::string signedTarget(const std::string& cid, const std::string& qn) {
    const std::string params =
        "appkey=" + site::SiteOptions{}.appKey + "&cid=" + cid + "&otype=json&qn=" + qn;
    const QByteArray sign = QCryptographicHash::hash(
        QByteArray::fromStdString(params + site::SiteOptions{}.appSecret), QCryptographicHash::Md5);
    return std::string(kPlayPath) + "?" + params + "&sign=" + sign.toHex().toStdString();
}

// The play-address targets the site has seen, each once (an item may ask twice: headers first),
// sorted: the requests run side by side.
std::vector<std::string> playTargets(const site::StandInSite& site) {
    std::vector<std::string> seen;
    for (const std::string& target : site.requestLog())
        if (target.rfind(kPlayPath, 0) == 0) seen.push_back(target);
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    return seen;
}

const int kTimeout = 30000;

}  // namespace

class ParsePlayTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(site_.start()); }
    void init() {
        site_.clearFaults();
        site_.resetCounters();
    }

    void qualities_data() {
        QTest::addColumn<int>("boxIndex");
        QTest::addColumn<QString>("qn");
        QTest::addColumn<QString>("label");
        QTest::newRow("1080p") << 0 << "80"
                               << "1080P";
        QTest::newRow("480p") << 2 << "32"
                              << "480P";
    }
    // Three signed requests in row order with the box's quality; each answer completes its row.
    void qualities() {
        QFETCH(int, boxIndex);
        QFETCH(QString, qn);
        QFETCH(QString, label);
        Window w(site_);
        w.form->cbb4->setCurrentIndex(boxIndex);
        w.parse(site::kAidThreeParts);
        QTRY_VERIFY_WITH_TIMEOUT(w.idle(), kTimeout);

        std::vector<std::string> expected;
        for (const site::ExpectedRow& row :
             site::expectedRows(*site::findCatalogueEntry(site::kAidThreeParts)))
            expected.push_back(signedTarget(row.cid, qn.toStdString()));
        std::sort(expected.begin(), expected.end());
        QCOMPARE(playTargets(site_), expected);

        QCOMPARE(w.column(resolve::pcNumber), QStringList({"1", "2", "3"}));
        QCOMPARE(w.column(resolve::pcUrl), joinedSegments(site_, qn.toInt()));
        QCOMPARE(w.column(resolve::pcQuality), QStringList({label, label, label}));
        QCOMPARE(w.column(resolve::pcCount), QStringList({"1", "3", "2"}));
        QCOMPARE(w.form->parseTab->resolver().requestsOnDownloader(), 0);
        QVERIFY(w.messages.messages.isEmpty());
    }

    void labelShowsWhatTheSiteChose_data() {
        QTest::addColumn<qint64>("aid");
        QTest::addColumn<int>("boxIndex");
        QTest::addColumn<QString>("qn");
        QTest::addColumn<int>("answered");
        QTest::addColumn<QString>("label");
        QTest::newRow("360p asked, only 1080p there")
            << qint64(site::kAidOnlyHd) << 3 << "16" << 80 << "1080P";
        QTest::newRow("a quality without a label")
            << qint64(site::kAidOddQuality) << 0 << "80" << 15 << "";
    }
    // The label tells the quality the site answered, not the one asked for; an unknown number
    // still fills the row.
    void labelShowsWhatTheSiteChose() {
        QFETCH(qint64, aid);
        QFETCH(int, boxIndex);
        QFETCH(QString, qn);
        QFETCH(int, answered);
        QFETCH(QString, label);
        Window w(site_);
        w.form->cbb4->setCurrentIndex(boxIndex);
        w.parse(aid);
        QTRY_VERIFY_WITH_TIMEOUT(w.idle(), kTimeout);
        const std::string cid = site::findCatalogueEntry(aid)->parts.at(0).cid;
        QCOMPARE(playTargets(site_), std::vector<std::string>{signedTarget(cid, qn.toStdString())});
        QCOMPARE(w.column(resolve::pcNumber), QStringList({"1"}));
        QCOMPARE(w.column(resolve::pcUrl), QStringList({q(site_.segmentUrl(cid, answered, 1))}));
        QCOMPARE(w.column(resolve::pcQuality), QStringList({label}));
        QCOMPARE(w.column(resolve::pcCount), QStringList({"1"}));
    }

    // A request that fails after all its attempts marks its own row only.
    void failedRequestMarksItsRow() {
        // The attempts are what counts here, not the pause between them.
        Window w(site_, {}, 50);
        const site::CatalogueEntry& page = *site::findCatalogueEntry(site::kAidThreeParts);
        site_.failNext(signedTarget(page.parts.at(1).cid, "80"), 1000, 503);
        w.parse(site::kAidThreeParts);
        QTRY_VERIFY_WITH_TIMEOUT(w.idle(), kTimeout);

        const QStringList joined = joinedSegments(site_, 80);
        QCOMPARE(w.column(resolve::pcNumber), QStringList({"1", "×", "3"}));
        QCOMPARE(w.column(resolve::pcUrl), QStringList({joined[0], "", joined[2]}));
        QCOMPARE(w.column(resolve::pcCount), QStringList({"1", "", "2"}));
        QVERIFY(site_.requestCount(kPlayPath) >= 2 + core::playRequestSettings().tryCount);
    }

    // Answers cut off in the middle are asked for again; each row gets its whole answer.
    void cutAnswersAreAskedAgain() {
        Window w(site_, {}, 50);
        site_.cutBodyAfter(kPlayPath, 20, 3);
        w.parse(site::kAidThreeParts);
        QTRY_VERIFY_WITH_TIMEOUT(w.idle(), kTimeout);
        // One request for each answer, and the three cut ones once more.
        QCOMPARE(site_.requestCount(kPlayPath), 6);
        QCOMPARE(w.column(resolve::pcNumber), QStringList({"1", "2", "3"}));
        QCOMPARE(w.column(resolve::pcUrl), joinedSegments(site_, 80));
        QCOMPARE(w.column(resolve::pcCount), QStringList({"1", "3", "2"}));
    }

    // The site's error answer (no address in it) marks the row too.
    void answerWithoutAddressMarksItsRow() {
        Window w(site_);
        w.parse(site::kAidMissingPlay);
        QTRY_VERIFY_WITH_TIMEOUT(w.idle(), kTimeout);
        QCOMPARE(w.column(resolve::pcNumber), QStringList({"1", "×"}));
        QVERIFY(!w.column(resolve::pcUrl).at(0).isEmpty());
        QVERIFY(w.column(resolve::pcUrl).at(1).isEmpty());
    }

    // A wrong secret gets every request refused: the tab is handed back all the same.
    void everyRowFailed() {
        Window w(site_, QStringLiteral("not-the-secret"));
        w.parse(site::kAidThreeParts);
        QVERIFY(!w.form->btn1->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(w.idle(), kTimeout);
        QCOMPARE(w.column(resolve::pcNumber), QStringList({"×", "×", "×"}));
        QCOMPARE(w.column(resolve::pcUrl), QStringList({"", "", ""}));
        QVERIFY(w.messages.messages.isEmpty());
    }

    // A new resolution stops the requests of the one before; none of their answers (nor their
    // being stopped) reaches the new rows.
    void newerResolutionDiscardsEarlierAnswers() {
        Window w(site_);
        site_.hold(kPlayPath);
        w.parse(site::kAidThreeParts);
        QTRY_VERIFY_WITH_TIMEOUT(site_.held(kPlayPath) == 3, kTimeout);
        QVERIFY(!w.form->parseTab->resolver().idle());

        w.parse(site::kAidOnlyHd, true);
        // The earlier answers are let go too, should anything still wait for them.
        site_.release(kPlayPath);
        QTRY_VERIFY_WITH_TIMEOUT(w.idle(), kTimeout);
        const site::CatalogueEntry& hd = *site::findCatalogueEntry(site::kAidOnlyHd);
        QCOMPARE(w.column(resolve::pcNumber), QStringList({"1"}));
        QCOMPARE(w.column(resolve::pcCid), QStringList({q(hd.parts.at(0).cid)}));
        QCOMPARE(w.column(resolve::pcUrl),
                 QStringList({q(site_.segmentUrl(hd.parts.at(0).cid, 80, 1))}));
        QCOMPARE(w.column(resolve::pcQuality), QStringList({"1080P"}));
        QCOMPARE(w.column(resolve::pcCount), QStringList({"1"}));
        QCOMPARE(w.form->parseTab->resolver().requestsOnDownloader(), 0);
    }

    // Signed segment addresses holding "|" keep each row's segment count, and every segment
    // downloads from the address the answer gave (the site refuses any other signature).
    void addressesHoldingABarDownload() {
        site_.setShape(site::AnswerShape::Decorated);
        const auto plain = qScopeGuard([this] { site_.setShape(site::AnswerShape::Plain); });
        Window w(site_);
        w.form->chk3->setChecked(false);
        w.parse(site::kAidThreeParts);
        QTRY_VERIFY_WITH_TIMEOUT(w.idle(), kTimeout);
        QCOMPARE(w.column(resolve::pcCount), QStringList({"1", "3", "2"}));
        QCOMPARE(w.column(resolve::pcUrl), joinedSegments(site_, 80));

        w.form->N2->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!w.form->clMdloader1->IsBusy(), kTimeout);
        QCOMPARE(w.form->lv1->topLevelItemCount(), 0);
        const site::CatalogueEntry& page = *site::findCatalogueEntry(site::kAidThreeParts);
        QStringList expected;
        for (std::size_t i = 0; i < page.parts.size(); ++i) {
            const site::PartInfo& part = page.parts[i];
            const QString base = QString::number(i + 1) + ' ' + q(part.name);
            for (int k = 1; k <= part.segments; ++k) {
                const QString name =
                    part.segments == 1 ? base
                                       : base + QStringLiteral(" %1-%2").arg(part.segments).arg(k);
                expected << name + ".flv";
                QFile file(w.saveDir.filePath(name + ".flv"));
                QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
                QVERIFY(file.readAll() ==
                        QByteArray::fromStdString(site::flvSegment(k, part.segments)));
            }
        }
        expected.sort();
        QCOMPARE(QDir(w.saveDir.path()).entryList(QDir::Files, QDir::Name), expected);
    }

    // Requests still running when the window goes end without touching it.
    void closingWithRequestsRunning() {
        auto w = std::make_unique<Window>(site_);
        site_.hold(kPlayPath);
        w->parse(site::kAidThreeParts);
        QTRY_VERIFY_WITH_TIMEOUT(site_.held(kPlayPath) == 3, kTimeout);
        w.reset();
    }

private:
    site::StandInSite site_;
};

QTEST_MAIN(ParsePlayTest)
#include "parse_play.moc"
