// Lookups against the stand-in site: further page requests and their tags, the fallback to the
// submission listing, the statistics lines, the messages, and handing a video to the parse tab.

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSet>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "core/Endpoints.h"
#include "gui/ParseTab.h"
#include "site/Catalogue.h"
#include "site/StandInSite.h"
#include "uploader_fixture.h"

using testsupport::RecordingMessages;
using uploadertest::q;
using uploadertest::Windows;

namespace {

constexpr int kLookupTimeout = 20000;

QStringList messageTexts(const RecordingMessages& messages) {
    return messages.texts(RecordingMessages::Kind::Information);
}

// The distinct request targets (path and query) the site saw on one path; a retried request counts
// once.
QSet<QString> targetsOn(const site::StandInSite& site, const std::string& path) {
    QSet<QString> targets;
    for (const std::string& target : site.requestLog())
        if (target.compare(0, path.size() + 1, path + "?") == 0) targets.insert(q(target));
    return targets;
}

// An address without its host: the target the site sees.
QString targetOf(const QString& url, const QString& host) {
    return url.mid(host.size());
}

}  // namespace

class UploaderLookupTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(site_.start());
        settings_.WebHost = q(site_.webHost());
        settings_.ApiHost = q(site_.apiHost());
        settings_.InterfaceHost = q(site_.interfaceHost());
        settings_.SpaceHost = q(site_.spaceHost());
    }
    void init() {
        site_.clearFaults();
        site_.resetCounters();
        w_ = std::make_unique<Windows>(settings_);
    }
    void cleanup() { w_.reset(); }

    // Page 1 comes through the page client; every further page is one request of the window,
    // tagged with its page number minus 2, from the same listing.
    void furtherPages_data() {
        QTest::addColumn<qint64>("mid");
        QTest::addColumn<int>("order");
        QTest::addColumn<bool>("searchRefused");
        QTest::addColumn<int>("pages");
        QTest::newRow("0 videos") << qint64(site::kMidNoVideos) << 0 << false << 1;
        QTest::newRow("100 videos") << qint64(site::kMidHundred) << 0 << false << 1;
        QTest::newRow("101 videos") << qint64(site::kMidHundredOne) << 0 << false << 2;
        QTest::newRow("250 videos") << qint64(site::kMidTwoFifty) << 0 << false << 3;
        QTest::newRow("250 by time") << qint64(site::kMidTwoFifty) << 1 << false << 3;
        QTest::newRow("250, search refused") << qint64(site::kMidTwoFifty) << 1 << true << 3;
    }
    void furtherPages() {
        QFETCH(qint64, mid);
        QFETCH(int, order);
        QFETCH(bool, searchRefused);
        QFETCH(int, pages);
        site_.setSearchListingRefused(searchRefused);
        const QString id = QString::number(mid);
        const QString key = order == 1 ? QStringLiteral("pubdate") : QStringLiteral("click");
        auto pageUrl = [&](int page) {
            return searchRefused
                       ? resolve::submissionListingUrl(settings_, QString::number(page), key, id)
                       : resolve::searchListingUrl(settings_, QString::number(page), key, id);
        };

        w_->go(id, order);
        // Right after "Go" the further pages are queued and none has completed yet.
        QStringList expectedTags, queuedTags;
        QStringList expectedUrls, queuedUrls;
        for (int page = 2; page <= pages; ++page) {
            expectedTags << QString::number(page - 2);
            expectedUrls << pageUrl(page);
        }
        // The lookup names the requests; their items on the downloader are in the same order.
        const QList<core::UploaderLookup::Request> requests = w_->form3->lookup().requests();
        QCOMPARE(w_->form3->clMdloader1->Count(), int(requests.size()));
        for (int i = 0; i < w_->form3->clMdloader1->Count(); ++i) {
            kdl::TclDownLoadItem* item = w_->form3->clMdloader1->Item(i);
            QVERIFY(item->HttpRequest() && item->HttpRequest()->Headers == *w_->form1->clhtprqst1);
            QCOMPARE(item->ThreadCount(), 1);
            QCOMPARE(q(item->URL()), requests[i].url);
            // The answers go into memory: no file is named.
            QVERIFY(item->LocalFile().empty());
            if (requests[i].kind != core::UploaderLookup::RequestKind::ListingPage) continue;
            queuedTags << Windows::tagOf(requests[i]);
            queuedUrls << q(item->URL());
        }
        QCOMPARE(queuedTags, expectedTags);
        QCOMPARE(queuedUrls, expectedUrls);
        QCOMPARE(w_->form3->btn1->isEnabled(), pages == 1);

        QTRY_VERIFY_WITH_TIMEOUT(w_->settled(), kLookupTimeout);
        QVERIFY(w_->form3->lv1->isEnabled());
        QVERIFY(!w_->form3->lookup().pagesPending());
        QStringList titles, aids;
        for (const site::ListedVideo& video : site::uploaderVideos(mid, key.toStdString())) {
            titles << q(video.title);
            aids << QString::number(video.aid);
        }
        QCOMPARE(w_->column(0), titles);
        QCOMPARE(w_->column(1), aids);
        QCOMPARE(w_->form3->lbl2->text(), QStringLiteral("共:%1 个视频/专辑").arg(titles.size()));

        // Page 1 of the search listing, then every page of the listing that answered it.
        QSet<QString> search{targetOf(
            resolve::searchListingUrl(settings_, QStringLiteral("1"), key, id), settings_.ApiHost)};
        QSet<QString> submission;
        for (int page = 1; page <= pages; ++page) {
            const QString number = QString::number(page);
            if (searchRefused)
                submission << targetOf(resolve::submissionListingUrl(settings_, number, key, id),
                                       settings_.SpaceHost);
            else
                search << targetOf(resolve::searchListingUrl(settings_, number, key, id),
                                   settings_.ApiHost);
        }
        QCOMPARE(targetsOn(site_, site::StandInSite::kSearchListingPath), search);
        QCOMPARE(targetsOn(site_, site::StandInSite::kSubmissionListingPath), submission);
        QVERIFY(messageTexts(w_->messages).isEmpty());
    }

    void statedCountBeyondTheLimit_data() {
        QTest::addColumn<qint64>("stated");
        QTest::addColumn<bool>("searchRefused");
        QTest::newRow("1500 pages") << qint64(150000) << false;
        QTest::newRow("largest count") << qint64(2147483647) << false;
        QTest::newRow("largest count, submission listing") << qint64(2147483647) << true;
    }
    // The video count is the answer's word: beyond the limit no more pages are asked for than
    // the limit allows, and the lookup ends with the videos those pages list.
    void statedCountBeyondTheLimit() {
        QFETCH(qint64, stated);
        QFETCH(bool, searchRefused);
        site_.stateVideoCount(stated);
        site_.setSearchListingRefused(searchRefused);
        const QString id = QString::number(site::kMidHundredOne);
        w_->go(id);
        QStringList tags;
        for (const QString& tag : w_->tags())
            if (tag.toInt() >= 0) tags << tag;
        // Pages that have answered already left the list (the server counts them all below);
        // the last one is still queued behind the ten running ones.
        QVERIFY(!tags.isEmpty());
        QVERIFY(tags.size() <= uploader::kMaxListingPages - 1);
        QCOMPARE(tags.last(), QString::number(uploader::kMaxListingPages - 2));

        QVERIFY(uploadertest::waitFor([this] { return w_->settled(); }, 120000));
        QCOMPARE(w_->form3->lv1->topLevelItemCount(), 101);
        const std::string path = searchRefused ? site::StandInSite::kSubmissionListingPath
                                               : site::StandInSite::kSearchListingPath;
        QCOMPARE(targetsOn(site_, path).size(), uploader::kMaxListingPages);
        QVERIFY(messageTexts(w_->messages).isEmpty());
    }

    void refusedOrFailedFirstPage_data() {
        QTest::addColumn<bool>("submissionRefused");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("submissionRequests");
        QTest::newRow("both listings refused")
            << true << QStringLiteral("受限制，请稍候再试！") << 1;
        QTest::newRow("search listing fails otherwise")
            << false << QStringLiteral("暂时无法获取Up主视频！") << 0;
    }
    void refusedOrFailedFirstPage() {
        QFETCH(bool, submissionRefused);
        QFETCH(QString, message);
        QFETCH(int, submissionRequests);
        if (submissionRefused) {
            site_.setSearchListingRefused(true);
            site_.setSubmissionListingRefused(true);
        } else {
            site_.failNext(site::StandInSite::kSearchListingPath, 1, 503);
        }
        w_->go(QString::number(site::kMidTwoFifty));
        QCOMPARE(messageTexts(w_->messages), QStringList{message});
        QVERIFY(w_->form3->btn1->isEnabled());
        QVERIFY(w_->form3->lv1->isEnabled());
        QCOMPARE(w_->form3->lv1->topLevelItemCount(), 0);
        QCOMPARE(w_->form3->lbl2->text(), QString());
        QCOMPARE(site_.requestCount(site::StandInSite::kSubmissionListingPath), submissionRequests);
        // The statistics requests go on and still fill their lines.
        QTRY_COMPARE_WITH_TIMEOUT(w_->form3->lbl5->text(), QStringLiteral("发布：二百五十"),
                                  kLookupTimeout);
        QTRY_COMPARE_WITH_TIMEOUT(w_->form3->clMdloader1->Count(), 0, kLookupTimeout);
        QCOMPARE(w_->form3->lbl3->text(), QStringLiteral("关注数:250 粉丝数:1.2W"));
    }

    void statistics_data() {
        QTest::addColumn<qint64>("mid");
        QTest::addColumn<QString>("follow");
        QTest::addColumn<QString>("plays");
        QTest::addColumn<QString>("name");
        QTest::newRow("plain and W counts") << qint64(site::kMidHundred) << "关注数:12 粉丝数:9999"
                                            << "播放数:1.0W 获赞数:10.0W"
                                            << "发布：百视频";
        QTest::newRow("catalogue uploader") << qint64(site::kMidCatalogue) << "关注数:3 粉丝数:2.5W"
                                            << "播放数:123.5W 获赞数:1.2W"
                                            << "发布：目录君";
        QTest::newRow("follower count beyond 32 bits") << qint64(site::kMidHugeCount) << ""
                                                       << "播放数:42 获赞数:4242"
                                                       << "发布：大数";
        QTest::newRow("unknown uploader") << qint64(555555) << ""
                                          << ""
                                          << "";
    }
    void statistics() {
        QFETCH(qint64, mid);
        QFETCH(QString, follow);
        QFETCH(QString, plays);
        QFETCH(QString, name);
        w_->go(QString::number(mid));
        QTRY_VERIFY_WITH_TIMEOUT(w_->settled(), kLookupTimeout);
        QCOMPARE(w_->form3->lbl3->text(), follow);
        QCOMPARE(w_->form3->lbl4->text(), plays);
        QCOMPARE(w_->form3->lbl5->text(), name);
        const QString id = QString::number(mid);
        QCOMPARE(
            targetsOn(site_, "/x/relation/stat"),
            QSet<QString>{targetOf(resolve::relationStatUrl(settings_, id), settings_.ApiHost)});
        QCOMPARE(targetsOn(site_, "/x/space/upstat"),
                 QSet<QString>{targetOf(resolve::upStatUrl(settings_, id), settings_.ApiHost)});
        QCOMPARE(
            targetsOn(site_, "/x/space/acc/info"),
            QSet<QString>{targetOf(resolve::accountInfoUrl(settings_, id), settings_.ApiHost)});
    }

    // The first uploader's account answer is held back until the second lookup is over: it
    // belongs to another uploader and must not replace the second one's line.
    void lateStatisticsOfAnEarlierLookup() {
        const QString first = QString::number(site::kMidHundred);
        const std::string firstAccount =
            targetOf(resolve::accountInfoUrl(settings_, first), settings_.ApiHost).toStdString();
        site_.hold(firstAccount);
        // Held, it answers only when released: a time-out would ask again.
        w_->form3->clMdloader1->setTimeOut(120000);
        w_->go(first);
        QVERIFY(w_->form3->btn1->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(site_.held(firstAccount), 1, kLookupTimeout);
        w_->go(QString::number(site::kMidCatalogue));
        QTRY_COMPARE_WITH_TIMEOUT(w_->form3->lbl5->text(), QStringLiteral("发布：目录君"),
                                  kLookupTimeout);
        // Only the held request is left.
        QTRY_COMPARE_WITH_TIMEOUT(w_->form3->clMdloader1->Count(), 1, kLookupTimeout);
        QCOMPARE(site_.held(firstAccount), 1);
        site_.release(firstAccount);
        QTRY_COMPARE_WITH_TIMEOUT(w_->form3->clMdloader1->Count(), 0, kLookupTimeout);
        QCOMPARE(site_.requestCount("/x/space/acc/info"), 2);  // both were answered
        QCOMPARE(w_->form3->lbl5->text(), QStringLiteral("发布：目录君"));
        QCOMPARE(w_->form3->lbl3->text(), QStringLiteral("关注数:3 粉丝数:2.5W"));
        QCOMPARE(w_->form3->lbl4->text(), QStringLiteral("播放数:123.5W 获赞数:1.2W"));
    }

    // Both windows destroyed right after "Go", before any event: the requests left starting
    // read nothing of them when their starts are handled, and new windows look up as usual.
    void windowsDestroyedRightAfterGo() {
        const QString id = QString::number(site::kMidTwoFifty);
        w_->form3->edt1->setText(id);
        w_->form3->btn1Click();
        QVERIFY(w_->form3->clMdloader1->IsBusy());
        w_.reset();

        w_ = std::make_unique<Windows>(settings_);
        w_->go(id);
        QVERIFY(uploadertest::waitFor(
            [this] { return w_->settled() && !w_->form3->lbl5->text().isEmpty(); },
            kLookupTimeout));
        QCOMPARE(w_->form3->lv1->topLevelItemCount(), 250);
        QCOMPARE(w_->form3->lbl5->text(), QStringLiteral("发布：二百五十"));
        QVERIFY(messageTexts(w_->messages).isEmpty());
    }

    void emptyIdClearsThenWarns() {
        w_->go(QString::number(site::kMidHundred));
        QTRY_VERIFY_WITH_TIMEOUT(w_->settled() && !w_->form3->lbl5->text().isEmpty(),
                                 kLookupTimeout);
        QCOMPARE(w_->form3->lv1->topLevelItemCount(), 100);
        site_.resetCounters();

        w_->go(QString());
        QCOMPARE(messageTexts(w_->messages), QStringList{QStringLiteral("Up主ID不能为空！")});
        QCOMPARE(w_->form3->lv1->topLevelItemCount(), 0);
        for (QLabel* line : {w_->form3->lbl2, w_->form3->lbl3, w_->form3->lbl4, w_->form3->lbl5})
            QCOMPARE(line->text(), QString());
        QVERIFY(w_->form3->btn1->isEnabled());
        QCOMPARE(w_->form3->clMdloader1->Count(), 0);
        QVERIFY(site_.requestLog().empty());
    }

    // A click on a row hands the video's page to the main window and runs its parse, again on
    // every click; the uploader window stays as it was.
    void clickHandsVideoToParse() {
        w_->go(QString::number(site::kMidCatalogue));
        QTRY_VERIFY_WITH_TIMEOUT(w_->settled(), kLookupTimeout);
        const int row = w_->column(1).indexOf(QString::number(site::kAidThreeParts));
        QVERIFY(row >= 0);
        QTreeWidget* lv1 = w_->form3->lv1;
        w_->form3->show();
        const QString address =
            settings_.WebHost + QStringLiteral("/video/av%1").arg(site::kAidThreeParts);
        const std::string pagePath = "/video/av" + std::to_string(site::kAidThreeParts);
        QStringList names;
        for (const site::ExpectedRow& expected :
             site::expectedRows(*site::findCatalogueEntry(site::kAidThreeParts)))
            names << q(expected.name);

        for (int click = 1; click <= 2; ++click) {
            w_->form1->edt1->setText(QStringLiteral("something else"));
            w_->form1->lv2->clear();
            QTest::mouseClick(lv1->viewport(), Qt::LeftButton, {},
                              lv1->visualItemRect(lv1->topLevelItem(row)).center());
            QCOMPARE(w_->form1->edt1->text(), address);
            // The page comes through the event loop.
            QTRY_VERIFY_WITH_TIMEOUT(w_->form1->lv2->topLevelItemCount() > 0, kLookupTimeout);
            QCOMPARE(site_.requestCount(pagePath), click);
            QStringList listed;
            for (int i = 0; i < w_->form1->lv2->topLevelItemCount(); ++i)
                listed << w_->form1->lv2->topLevelItem(i)->text(resolve::pcName);
            QCOMPARE(listed, names);
        }
        QCOMPARE(lv1->currentItem(), lv1->topLevelItem(row));
        QVERIFY(w_->form3->isVisible());
    }

    void parseHandedOverWhileRowsAreListed_data() {
        QTest::addColumn<bool>("emptyAddress");
        QTest::addColumn<QString>("message");
        QTest::newRow("address of another host") << false << QStringLiteral("播放地址可能不正确！");
        QTest::newRow("empty address") << true << QStringLiteral("视频地址不能为空！");
    }
    // While "解析" lists the rows of a page, the uploader window hands over a video whose address
    // the parse refuses at once: the earlier resolution gives way, and the tab ends usable.
    void parseHandedOverWhileRowsAreListed() {
        QFETCH(bool, emptyAddress);
        QFETCH(QString, message);
        // An uploader window whose video addresses lack the site's name.
        resolve::SiteSettings foreign = settings_;
        foreign.WebHost = QStringLiteral("http://127.0.0.1:1");
        uploader::MainWindowLinks links = w_->form1->uploaderLinks();
        links.settings = &foreign;
        uploader::TForm3 form3(links, w_->form1.get());
        form3.edt1->setText(QString::number(site::kMidCatalogue));
        form3.btn1Click();
        QTRY_VERIFY_WITH_TIMEOUT(form3.btn1->isEnabled() && form3.clMdloader1->Count() == 0,
                                 kLookupTimeout);
        QVERIFY(form3.lv1->topLevelItemCount() > 0);
        form3.lv1->setCurrentItem(form3.lv1->topLevelItem(0));

        bool handedOver = false;
        QTreeWidget* lv2 = w_->form1->lv2;
        // Both lambdas hold references to this function's locals: they go with `form3`, also
        // when a failed check returns early.
        connect(lv2->model(), &QAbstractItemModel::rowsInserted, &form3, [&] {
            if (handedOver) return;
            handedOver = true;
            // The listing processes messages after each row: the hand-over comes in there.
            QTimer::singleShot(0, &form3, [&] {
                if (emptyAddress) {
                    w_->form1->edt1->clear();
                    links.parse();
                } else {
                    form3.lv1Click();
                }
            });
        });
        w_->form1->edt1->setText(settings_.WebHost + QStringLiteral("/video/av") +
                                 QString::number(site::kAidTwelveParts));
        w_->form1->btn1->click();
        QTRY_VERIFY_WITH_TIMEOUT(handedOver && !w_->messages.messages.isEmpty(), kLookupTimeout);
        QCOMPARE(messageTexts(w_->messages), QStringList{message});
        QTRY_VERIFY_WITH_TIMEOUT(w_->form1->btn1->isEnabled() && lv2->isEnabled(), kLookupTimeout);
        QCOMPARE(lv2->topLevelItemCount(), 0);
        QVERIFY(w_->form1->parseTab->resolver().idle());
    }

    void clickWithoutSelectionDoesNothing() {
        w_->go(QString::number(site::kMidHundred));
        QTRY_VERIFY_WITH_TIMEOUT(w_->settled(), kLookupTimeout);
        w_->form1->edt1->setText(QStringLiteral("kept"));
        w_->form3->lv1->clearSelection();
        w_->form3->lv1Click();
        QCOMPARE(w_->form1->edt1->text(), QStringLiteral("kept"));
        w_->form3->lv1->clear();
        w_->form3->lv1Click();
        QCOMPARE(w_->form1->edt1->text(), QStringLiteral("kept"));
        for (const std::string& target : site_.requestLog())
            QVERIFY2(target.rfind("/video/av", 0) != 0, target.c_str());
    }

    void copyName() {
        w_->go(QString::number(site::kMidHundredOne));
        QTRY_VERIFY_WITH_TIMEOUT(w_->settled(), kLookupTimeout);
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->setText(QStringLiteral("before"));
        w_->form3->lv1->clearSelection();
        w_->form3->N1Click();
        QCOMPARE(clipboard->text(), QStringLiteral("before"));

        QTreeWidgetItem* last = w_->form3->lv1->topLevelItem(100);
        w_->form3->lv1->setCurrentItem(last);
        w_->form3->N1->trigger();
        QCOMPARE(clipboard->text(), last->text(0));
        QVERIFY(!last->text(0).isEmpty());
    }

    // "Up主" places the window right of the main window, tops aligned, and shows it again with
    // its content after it was closed.
    void opensBesideMainWindow() {
        w_->form1->move(40, 30);
        w_->form1->show();
        QVERIFY(QTest::qWaitForWindowExposed(w_->form1.get()));
        w_->form1->btn6->click();
        QVERIFY(w_->form3->isVisible());
        const QRect outer = w_->form1->frameGeometry();
        QCOMPARE(w_->form3->pos(), QPoint(outer.left() + outer.width() + 10, outer.top()));
        QVERIFY(w_->form1->isVisible());
        QVERIFY(!w_->form3->isModal());

        w_->go(QString::number(site::kMidHundred), 1);
        QTRY_VERIFY_WITH_TIMEOUT(w_->settled() && !w_->form3->lbl5->text().isEmpty(),
                                 kLookupTimeout);
        w_->form3->edt1->setText(QString::number(site::kMidHundred));
        QVERIFY(w_->form3->close());
        QVERIFY(!w_->form3->isVisible());
        w_->form1->move(60, 50);
        w_->form1->btn6->click();
        QVERIFY(w_->form3->isVisible());
        QCOMPARE(w_->form3->pos(),
                 QPoint(w_->form1->frameGeometry().right() + 11, w_->form1->frameGeometry().top()));
        QCOMPARE(w_->form3->lv1->topLevelItemCount(), 100);
        QCOMPARE(w_->form3->rg1ItemIndex(), 1);
        QCOMPARE(w_->form3->lbl5->text(), QStringLiteral("发布：百视频"));
    }

private:
    site::StandInSite site_;
    resolve::SiteSettings settings_;
    std::unique_ptr<Windows> w_;
};

int runUploaderLookupTests(int argc, char** argv) {
    UploaderLookupTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "uploader_lookup.moc"
