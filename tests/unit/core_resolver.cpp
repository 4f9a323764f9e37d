/*
 * Runs a core::Resolver against a test site that serves catalogue pages, while its play requests
 * land on a fake downloader that ends them when a test says so. A test resolves an address and
 * lets the event loop bring the page in. It then reads the rows, takes the request ids from the
 * fake and feeds answers back, in an order it picks. The resolver's callbacks write into counters
 * and vectors of the fixture, which the tests compare with the catalogue. The site is shared by
 * the whole suite, so faults and answer shape are reset before each test.
 */
#include "EventWait.h"
#include "FakeDownloader.h"
#include "core/Endpoints.h"
#include "core/HttpClient.h"
#include "core/PlayInfo.h"
#include "core/Resolver.h"
#include "site/Answers.h"
#include "site/Catalogue.h"
#include "site/StandInSite.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <functional>

namespace {

using State = core::Resolver::State;

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

using testsupport::waitFor;

// Googletest builds a new fixture for each test, so resolver, page client, downloader and recorded
// events start fresh; the static site alone lives on from test to test.
class ResolverTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        site_ = new site::StandInSite;
        ASSERT_TRUE(site_->start());
    }
    static void TearDownTestSuite() {
        delete site_;
        site_ = nullptr;
    }

    // Faults and shape are cleared first because the shared site still has what the test before
    // set, such as a stalled page or a shortened body. The hosts are filled in after resolver_ was
    // constructed with settings_, so the tests rely on these later writes reaching it.
    ResolverTest() {
        site_->clearFaults();
        site_->setShape(site::AnswerShape::Plain);
        settings_.WebHost = q(site_->webHost());
        settings_.ApiHost = q(site_->apiHost());
        settings_.InterfaceHost = q(site_->interfaceHost());
        settings_.SpaceHost = q(site_->spaceHost());
        resolver_.onStateChanged = [this](State state) { states_.push_back(state); };
        resolver_.onListed = [this] { ++listed_; };
        resolver_.onRowChanged = [this](int index) { changed_.push_back(index); };
        // The reason is read inside the callback, so it is the one in force at the moment of the
        // stop and a later resolution cannot change what was recorded.
        resolver_.onStopped = [this] {
            ++stopped_;
            reasons_.push_back(resolver_.stopReason());
        };
        resolver_.onIdle = [this] { ++idle_; };
    }

    // For 10003 this gives the web host followed by "/video/av10003".
    QString address(std::int64_t aid) const {
        return q(site_->webHost()) + QStringLiteral("/video/av%1").arg(aid);
    }
    // Resolves and waits until the page is in and read.
    void resolve(std::int64_t aid, int qualityIndex = 0, bool numbersOnly = false) {
        resolver_.resolve(address(aid), qualityIndex, numbersOnly);
        // A stop leaves Fetching just as a read page does, so callers check for themselves which
        // of the two happened. A failed ASSERT here returns from this helper only; the calling
        // test goes on.
        ASSERT_TRUE(waitFor([this] { return resolver_.state() != State::Fetching; }));
    }
    // The play answer the site gives the row's request, delivered on the fake.
    void answer(core::ItemId id, const std::string& cid, int qn) {
        // The body is written in the site's current shape, so a test that changes the shape does
        // so before it resolves and answers.
        std::string body = site::playInfo(cid, qn, "http://seg.example", site_->shape());
        // A series answer carries the same play data one level deeper, under "result". The mode is
        // the resolver's present one, not the one under which the id was requested, which matters
        // when an older request is answered late.
        if (resolver_.resolveMode() == resolve::rmEpisodeList)
            body = R"({"code":0,"message":"success","result":)" + body + "}";
        downloader_.report(id);
        downloader_.write(id, body);
        downloader_.finish(id, core::ItemStatus::Success);
    }
    // Leaves out items still queued behind the downloader's limit. The order of ids() is kept:
    // tests pair entry i with row i and take the last entry as the newest request.
    std::vector<core::ItemId> started() const {
        std::vector<core::ItemId> ids;
        for (core::ItemId id : downloader_.ids())
            if (downloader_.item(id).starts > 0) ids.push_back(id);
        return ids;
    }

    static site::StandInSite* site_;
    resolve::SiteSettings settings_;
    // Handed over by address; the tests check that every request's spec points at this very
    // object.
    core::HeaderLines headers_;
    kdl::HttpClient pages_;
    fakes::FakeDownloader downloader_;
    // Declared after the client, downloader, settings and headers it is given: members are built
    // in this order and destroyed in reverse, so the resolver goes before the things it works
    // with.
    core::Resolver resolver_{pages_, downloader_, settings_, &headers_};

    std::vector<State> states_;
    int listed_ = 0;
    int idle_ = 0;
    std::vector<int> changed_;
    int stopped_ = 0;
    std::vector<core::Resolver::StopReason> reasons_;
};

site::StandInSite* ResolverTest::site_ = nullptr;

// Every page of the catalogue in every shape the site writes, in both list shapes and with names
// or numbers: the rows, one signed or series request per row carrying the box's quality, and
// every answer completing its own row whatever order the answers come in.
TEST_F(ResolverTest, ListsAndCompletesEveryPageInEveryShape) {
    const std::int64_t aids[] = {site::kAidOnePart,     site::kAidThreeParts,
                                 site::kAidTwelveParts, site::kAidSeries,
                                 site::kAidEscapes,     site::kAidEmptyPartName,
                                 site::kAidQuotes,      site::kAidEpListBeforePages};
    for (site::AnswerShape shape : site::kAnswerShapes) {
        site_->setShape(shape);
        for (std::int64_t aid : aids) {
            for (bool numbersOnly : {false, true}) {
                SCOPED_TRACE(testing::Message() << site::shapeName(shape) << " av" << aid
                                                << (numbersOnly ? " numbers" : ""));
                const site::CatalogueEntry& entry = *site::findCatalogueEntry(aid);
                const auto expected = site::expectedRows(entry, numbersOnly);
                const int count = static_cast<int>(expected.size());
                const bool series = entry.shape == site::PageShape::Series;
                // One fixture serves all the combinations, so what the last one recorded is
                // dropped before the next is counted.
                listed_ = idle_ = 0;
                changed_.clear();
                downloader_.calls.clear();

                // Quality index 2 must show up as "32" in the play addresses checked below.
                resolve(aid, 2, numbersOnly);
                ASSERT_EQ(resolver_.state(), State::Requesting);
                EXPECT_EQ(listed_, 1);
                EXPECT_EQ(resolver_.resolveMode(),
                          series ? resolve::rmEpisodeList : resolve::rmPageList);
                const QList<core::PartRow>& rows = resolver_.rows();
                ASSERT_EQ(rows.size(), count);
                const std::vector<core::ItemId> ids = started();
                ASSERT_EQ(static_cast<int>(ids.size()), count);
                for (int i = 0; i < count; ++i) {
                    const core::PartRow& row = rows[i];
                    QString name = q(expected[i].name);
                    // The order of these two overrides matters. A page with a single row takes the
                    // page's title, unless that is empty, in place of the part's name; numbers,
                    // when asked for, win over both.
                    if (count == 1 && !entry.title.empty()) name = q(entry.title);
                    if (numbersOnly) name = resolve::rowCaption(i + 1, count);
                    EXPECT_EQ(row.index, i);
                    EXPECT_EQ(row.number, resolve::rowCaption(i + 1, count));
                    EXPECT_EQ(row.name, name);
                    EXPECT_EQ(row.cid, q(expected[i].cid));
                    EXPECT_TRUE(row.urls.isEmpty());
                    const fakes::FakeItem& item = downloader_.item(ids[i]);
                    // The expected address comes from the program's own helpers, so this checks
                    // which helper was used, the cid and the quality, not how the address is
                    // spelled.
                    const QString url = series ? resolve::seriesPlayUrl(settings_, row.cid, "32")
                                               : resolve::legacyPlayUrl(settings_, row.cid, "32");
                    EXPECT_EQ(q(item.spec.url), url);
                    EXPECT_EQ(item.spec.threads, 1);
                    EXPECT_EQ(item.spec.headers, &headers_);
                }

                // Answers go in from the last row to the first, for three rows 2, 1, 0. The
                // resolver must still be busy before each of them, so it may turn idle only after
                // the final one.
                for (int i = count - 1; i >= 0; --i) {
                    EXPECT_FALSE(resolver_.idle());
                    answer(ids[i], expected[i].cid, 32);
                }
                EXPECT_EQ(idle_, 1);
                EXPECT_TRUE(resolver_.idle());
                EXPECT_EQ(resolver_.requestsOnDownloader(), 0);
                EXPECT_TRUE(downloader_.ids().empty());
                for (int i = 0; i < count; ++i) {
                    site::CidInfo info;
                    ASSERT_TRUE(site::findCid(expected[i].cid, &info));
                    // The site may not have quality 32 for this cid. Addresses and label must
                    // follow the quality it chose from those it has, not the one asked for.
                    const int quality = site::chosenQuality(info.qualities, 32);
                    QStringList urls;
                    // Segments count from 1. A '|' in an address from the site is expected
                    // percent-encoded in the row.
                    for (int k = 1; k <= info.segments; ++k)
                        urls << q(site::segmentAddress("http://seg.example", expected[i].cid,
                                                       quality, k, shape))
                                    .replace('|', "%7C");
                    const core::PartRow& row = resolver_.rows()[i];
                    EXPECT_FALSE(row.failed);
                    EXPECT_EQ(row.caption(), row.number);
                    EXPECT_EQ(row.urls, urls);
                    EXPECT_EQ(row.quality, resolve::qualityLabel(QString::number(quality)));
                }
                EXPECT_EQ(static_cast<int>(changed_.size()), count);
            }
        }
    }
}

// One stop with its typed cause (with the page client's own for a page that did not come).
TEST_F(ResolverTest, StopsWithItsCause) {
    using Cause = core::Resolver::StopCause;
    using Kind = core::Failure::Kind;
    const QString web = q(site_->webHost());
    // The order of the cases matters, since mode carries over. The page with no list end is read
    // and leaves rmPageList; the unknown one answers 404, is not read and so keeps rmPageList; the
    // page without a list is read and sets rmNone, which the empty answer then keeps. The third
    // address differs from the site's own only by a capital letter and is still refused.
    const struct {
        QString address;
        bool fetched;
        resolve::ResolveMode mode;  // as left by the resolution before, unless the page is read
        Cause cause;
        core::Failure failure = {};
    } cases[] = {
        {QString(), false, resolve::rmNone, Cause::EmptyAddress},
        {"http://www.example.com/video/av10003", false, resolve::rmNone,
         Cause::NotSiteAddress},
        {QString(web).replace("kestrova", "Kestrova") + "/video/av10003",
         false, resolve::rmNone, Cause::NotSiteAddress},
        {address(site::kAidNoListEnd), true,
         resolve::rmPageList, Cause::NoParts},
        {address(site::kAidUnknown),
         true,
         resolve::rmPageList,
         Cause::PageNotFetched,
         {Kind::HttpStatus, 404, {}}},
        {address(site::kAidNoList), true, resolve::rmNone,
         Cause::NoVideoInfo},
        // A good answer that holds nothing.
        {address(site::kAidOnePart) + "?empty",
         true,
         resolve::rmNone,
         Cause::PageNotFetched,
         {Kind::Empty, 0, {}}},
    };
    // The query gives this case a path of its own, so the fault is set for that address and not
    // for the plain page.
    site_->shortenBody("/video/av" + std::to_string(site::kAidOnePart) + "?empty", 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address.toStdString());
        stopped_ = 0;
        reasons_.clear();
        states_.clear();
        idle_ = listed_ = 0;
        // Growth of the site's log tells whether a request really went out; a refused address must
        // not cause one.
        const auto logged = site_->requestLog().size();
        resolver_.resolve(c.address, 0, false);
        ASSERT_TRUE(waitFor([this] { return resolver_.idle(); }));
        EXPECT_EQ(stopped_, 1);
        ASSERT_EQ(reasons_.size(), 1u);
        EXPECT_EQ(reasons_[0].cause, c.cause);
        EXPECT_TRUE(reasons_[0].failure == c.failure) << int(reasons_[0].failure.kind);
        EXPECT_TRUE(resolver_.rows().isEmpty());
        EXPECT_EQ(listed_, 0);
        // A stop is told through onStopped alone; onIdle is kept for a resolution that ran to its
        // end.
        EXPECT_EQ(idle_, 0);
        EXPECT_TRUE(downloader_.ids().empty());
        EXPECT_EQ(site_->requestLog().size() > logged, c.fetched);
        EXPECT_EQ(resolver_.resolveMode(), c.mode);
        if (c.fetched) {
            EXPECT_EQ(states_.front(), State::Fetching);
            EXPECT_EQ(states_.back(), State::Idle);
        }
    }
}

// A newer resolution asked for while the older one's page is on its way: the older page is never
// read, and the newer one does not wait for it to arrive.
TEST_F(ResolverTest, NewerResolutionDuringThePageFetch) {
    const std::string slow = "/video/av" + std::to_string(site::kAidTwelveParts);
    site_->stall(slow, 10000, 1);
    // Called directly, because the fixture's resolve() would wait out the stalled page.
    resolver_.resolve(address(site::kAidTwelveParts), 0, false);
    EXPECT_EQ(resolver_.state(), State::Fetching);
    EXPECT_TRUE(pages_.isBusy());

    QElapsedTimer clock;
    clock.start();
    resolve(site::kAidThreeParts);
    // The limit lies below the 10000 given to stall(), so a resolution that waited for the older
    // page would exceed it.
    EXPECT_LT(clock.elapsed(), 8000);
    EXPECT_EQ(listed_, 1);
    ASSERT_EQ(resolver_.rows().size(), 3);
    EXPECT_EQ(downloader_.ids().size(), 3u);
    // Being replaced is not a stop: the older resolution ends without a reason being told.
    EXPECT_EQ(stopped_, 0);
}

// A newer resolution while the older one's requests still run: they are stopped and forgotten;
// an answer of theirs that comes in anyway (it crossed the stop) changes no newer row, and the
// newer resolution is done when its own answers are in, whatever the older ones do.
TEST_F(ResolverTest, NewerResolutionDuringThePlayRequests) {
    resolve(site::kAidThreeParts);
    const std::vector<core::ItemId> older = started();
    ASSERT_EQ(older.size(), 3u);
    const auto threeParts = site::expectedRows(*site::findCatalogueEntry(site::kAidThreeParts));
    downloader_.report(older[0]);

    resolve(site::kAidOnlyHd);
    for (core::ItemId id : older)
        EXPECT_NE(std::find(downloader_.calls.begin(), downloader_.calls.end(),
                            "stop " + std::to_string(id)),
                  downloader_.calls.end());
    ASSERT_EQ(resolver_.rows().size(), 1);
    const std::vector<core::ItemId> all = started();
    // The three stopped requests stay on the downloader until they end, so the new one is the
    // fourth.
    ASSERT_EQ(all.size(), 4u);
    const core::ItemId newer = all.back();

    // One older answer crossed the stop with success, the others end stopped.
    answer(older[0], threeParts[0].cid, 80);
    EXPECT_TRUE(changed_.empty());
    EXPECT_TRUE(resolver_.rows()[0].urls.isEmpty());

    const std::string cid = site::findCatalogueEntry(site::kAidOnlyHd)->parts.at(0).cid;
    answer(newer, cid, 80);
    EXPECT_TRUE(resolver_.idle());
    EXPECT_EQ(idle_, 1);
    EXPECT_EQ(changed_, std::vector<int>{0});
    EXPECT_EQ(resolver_.rows()[0].urls,
              QStringList{q(site::segmentAddress("http://seg.example", cid, 80, 1))});
    EXPECT_EQ(resolver_.rows()[0].quality, "1080P");
    // The late answer and the newer one have left; the two others are stopped but not yet ended.
    // The resolver is idle even so, because idle looks at the current resolution's requests only.
    EXPECT_EQ(resolver_.requestsOnDownloader(), 2);

    downloader_.finishStopped();
    EXPECT_EQ(changed_, std::vector<int>{0});
    EXPECT_EQ(idle_, 1);
    EXPECT_EQ(resolver_.requestsOnDownloader(), 0);
    EXPECT_TRUE(downloader_.ids().empty());
}

// Requests queued behind the downloader's limit leave with the older resolution without a
// completion of their own.
TEST_F(ResolverTest, QueuedRequestsOfAnOlderResolutionAreRemoved) {
    downloader_.setMaxStarted(2);
    resolve(site::kAidTwelveParts);
    // Twelve requests with two allowed to start leave ten queued.
    ASSERT_EQ(downloader_.queuedIds().size(), 10u);
    resolve(site::kAidOnePart);
    // The ten queued ones are gone at once. What remains is the two started ones, still stopping,
    // and the new request: 2 + 1 = 3.
    EXPECT_EQ(resolver_.requestsOnDownloader(), 3);
    downloader_.finishStopped();
    EXPECT_EQ(resolver_.requestsOnDownloader(), 1);
    EXPECT_EQ(downloader_.ids().size(), 1u);
}

// A failed request, an answer without an address and one without a whole segment list mark
// their own row; the others are completed and the resolution ends all the same.
TEST_F(ResolverTest, FailedPlayAnswersMarkTheirRow) {
    resolve(site::kAidThreeParts);
    const std::vector<core::ItemId> ids = started();
    ASSERT_EQ(ids.size(), 3u);
    const auto rows = site::expectedRows(*site::findCatalogueEntry(site::kAidThreeParts));

    downloader_.report(ids[0]);
    // A complete answer is written before the item fails, so the row shows that the item's status
    // decides, not a body that could be read.
    downloader_.write(ids[0], site::playInfo(rows[0].cid, 80, "http://seg.example"));
    downloader_.finish(ids[0], core::ItemStatus::Failed);
    downloader_.report(ids[1]);
    // The transfer itself succeeds here; the row fails because the body holds an error code and no
    // address.
    downloader_.write(ids[1], R"({"code":-404,"message":"nothing here"})");
    downloader_.finish(ids[1], core::ItemStatus::Success);
    answer(ids[2], rows[2].cid, 80);

    const QList<core::PartRow>& parsed = resolver_.rows();
    EXPECT_TRUE(parsed[0].failed);
    EXPECT_EQ(parsed[0].caption(), "×");
    EXPECT_TRUE(parsed[0].urls.isEmpty());
    EXPECT_TRUE(parsed[1].failed);
    EXPECT_FALSE(parsed[2].failed);
    EXPECT_EQ(parsed[2].caption(), "3");
    EXPECT_EQ(parsed[2].urls.size(), rows[2].segments);
    EXPECT_EQ(idle_, 1);
    EXPECT_TRUE(resolver_.idle());
}

// No bytes are written and the status is Errors rather than Failed. Each such end still counts
// towards completion, so after the third the resolver turns idle exactly once.
TEST_F(ResolverTest, EveryRequestFailedStillEnds) {
    resolve(site::kAidThreeParts);
    for (core::ItemId id : started()) downloader_.finish(id, core::ItemStatus::Errors);
    EXPECT_EQ(idle_, 1);
    for (const core::PartRow& row : resolver_.rows()) EXPECT_EQ(row.caption(), "×");
}

// A callback that starts another resolution (another window handing over an address) ends the
// one that called it there: it asks for nothing more.
TEST_F(ResolverTest, ResolutionStartedFromItsOwnCallback) {
    bool handedOver = false;
    // Replaces the fixture's callback, so it has to count listed_ itself. It also runs for the
    // resolution it starts, and the flag keeps that one from starting a third.
    resolver_.onListed = [&] {
        ++listed_;
        if (handedOver) return;
        handedOver = true;
        resolver_.resolve(address(site::kAidOnePart), 0, false);
    };
    resolve(site::kAidManyParts);
    ASSERT_TRUE(waitFor([this] { return listed_ == 2; }));
    EXPECT_EQ(resolver_.rows().size(), 1);
    // The one request belongs to the second resolution; the first, with its many parts, was
    // replaced before it asked for any.
    EXPECT_EQ(downloader_.ids().size(), 1u);
}

// Abandoning makes the resolver idle at once, while its requests are still stopping. Their later
// ends change no row, and onIdle is not called, since nothing was completed.
TEST_F(ResolverTest, AbandonDropsEverything) {
    resolve(site::kAidThreeParts);
    resolver_.abandon();
    EXPECT_TRUE(resolver_.idle());
    downloader_.finishStopped();
    EXPECT_TRUE(downloader_.ids().empty());
    EXPECT_TRUE(changed_.empty());
    EXPECT_EQ(idle_, 0);
}

}  // namespace

int main(int argc, char** argv) {
    // Waiting for pages needs Qt's event loop, so the application object exists before the first
    // test and outlives the last.
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
