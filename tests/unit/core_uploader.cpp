// The uploader lookup of the core: page 1 from the stand-in site in-process through the page
// client, the statistics and further pages on the scripted downloader, answered in the order each
// test chooses.

#include "EventWait.h"
#include "FakeDownloader.h"
#include "core/Endpoints.h"
#include "core/HttpClient.h"
#include "core/UploaderLookup.h"
#include "site/Answers.h"
#include "site/Catalogue.h"
#include "site/StandInSite.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <algorithm>
#include <functional>

namespace {

using core::UploaderLookup;
using core::UploaderVideo;
using Kind = UploaderLookup::RequestKind;
using State = UploaderLookup::State;
using Order = UploaderLookup::Order;
using Cause = UploaderLookup::FailureCause;
using uploader::ListingShape;

// The site helpers speak std::string and the lookup QString. fromStdString reads UTF-8, so Chinese
// titles and names survive the conversion and can be compared directly.
QString q(const std::string& s) {
    return QString::fromStdString(s);
}

using testsupport::waitFor;

// The videos the site lists on the given pages of an uploader, as the lookup should hold them.
QList<UploaderVideo> siteVideos(std::int64_t mid, const std::string& order,
                                std::initializer_list<int> pages) {
    // The site gives the whole list in the asked order. Below, it is cut into slices of 100, the
    // page size, and each video gets its page and its place on that page, counted from 0.
    const std::vector<site::ListedVideo> all = site::uploaderVideos(mid, order);
    QList<UploaderVideo> videos;
    // Pages are appended in the order given. The upper bound is cut to the list size, so for 101
    // videos page 2 takes only index 100, at place 0, and a page past the end adds nothing.
    for (int page : pages)
        for (std::size_t i = std::size_t(page - 1) * 100;
             i < std::min(all.size(), std::size_t(page) * 100); ++i)
            videos.append({QString::number(all[i].aid), q(all[i].title), page,
                           int(i - std::size_t(page - 1) * 100)});
    return videos;
}

// These words go into the event log, so the expected lists in the tests must use exactly the same
// ones. Without a default branch, compilers that check enum switches can point out a kind added
// later.
const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Relation:
            return "relation";
        case Kind::UpStat:
            return "upstat";
        case Kind::Account:
            return "account";
        case Kind::ListingPage:
            return "page";
    }
    // Reached only by a value outside the four kinds; the return keeps the function defined for
    // it.
    return "?";
}

// Drives one lookup and logs its callbacks. Page 1 travels through pages_ to the running site,
// while the statistics and further pages wait in downloader_ until a test answers them by ID. The
// framework builds a new fixture for each test, so the lookup, downloader and logs start fresh;
// only site_ is shared by the suite.
class UploaderLookupTest : public testing::Test {
protected:
    // The site is started once for all tests of the suite. Whatever a test changes on it stays
    // until something resets it, which is why the constructor does so.
    static void SetUpTestSuite() {
        site_ = new site::StandInSite;
        ASSERT_TRUE(site_->start());
    }
    static void TearDownTestSuite() {
        delete site_;
        site_ = nullptr;
    }

    // Undoes what an earlier test left on the shared site, then fills in the hosts and connects
    // the callbacks. lookup_ has already been constructed with settings_ at this point, so the
    // tests need it to see the hosts assigned here when it builds its addresses.
    UploaderLookupTest() {
        site_->clearFaults();
        site_->resetCounters();
        settings_.WebHost = q(site_->webHost());
        settings_.ApiHost = q(site_->apiHost());
        settings_.InterfaceHost = q(site_->interfaceHost());
        settings_.SpaceHost = q(site_->spaceHost());
        // The state's number is the index into the names, so the array has to keep the order of
        // the State values, starting with Idle at 0.
        lookup_.onStateChanged = [this](State state) {
            const char* names[] = {"Idle", "FirstPage", "FurtherPages", "Stopping"};
            events_ << QStringLiteral("state %1").arg(names[int(state)]);
        };
        lookup_.onCleared = [this] { events_ << QStringLiteral("cleared"); };
        lookup_.onStatistics = [this](Kind kind) {
            events_ << QStringLiteral("statistics %1").arg(kindName(kind));
        };
        // Logs the index of the first new video and the list size at the time of the call, so the
        // list must have grown before the callback. "videos 100-350" means that indexes 100 to 349
        // are new.
        lookup_.onVideosAdded = [this](int first) {
            events_ << QStringLiteral("videos %1-%2").arg(first).arg(lookup_.videos().size());
        };
        lookup_.onListed = [this] { events_ << QStringLiteral("listed"); };
        // Reports the end of a lookup without a list. The full failure is kept beside the short
        // log entry, so a test can check both the order of events and the cause.
        lookup_.onFailed = [this](const UploaderLookup::LookupFailure& failure) {
            failures_.push_back(failure);
            events_ << QStringLiteral("failed");
        };
        // Reports one failed downloader request, which does not make the lookup itself fail: a
        // page or statistic can be missing while failures_ stays empty.
        lookup_.onRequestFailed = [this](const UploaderLookup::Request& request,
                                         const core::Failure& failure) {
            requestFailures_.push_back({request, failure});
            events_ << QStringLiteral("request failed %1 %2")
                           .arg(kindName(request.kind))
                           .arg(request.page);
        };
    }

    // Looks the uploader up and waits until page 1 is in and handled.
    void lookUp(std::int64_t mid, Order order = Order::Popularity) {
        // Waits for the state to leave FirstPage, not for Idle: a lookup with further pages stays
        // in FurtherPages until the test answers them, so waiting for Idle would time out. A
        // failed assertion here returns from this helper only; the calling test runs on.
        lookup_.lookUp(QString::number(mid), order);
        ASSERT_TRUE(waitFor([this] { return lookup_.state() != State::FirstPage; }));
    }
    // Returns copies in the order of requests(). A request that has ended is no longer in that
    // list, so a test that needs its ID later must take it beforehand.
    std::vector<UploaderLookup::Request> requestsOf(Kind kind) const {
        std::vector<UploaderLookup::Request> found;
        for (const UploaderLookup::Request& request : lookup_.requests())
            if (request.kind == kind) found.push_back(request);
        return found;
    }
    // Takes the first match, as a lookup asks each statistic once. 0 means that no such request is
    // outstanding, and answer() and failRequest() reject it.
    core::ItemId statisticsId(Kind kind) const {
        const auto found = requestsOf(kind);
        return found.empty() ? 0 : found.front().id;
    }
    // Finds further pages only. Page 1 goes through the page client and has no downloader request,
    // so asking for it gives 0.
    core::ItemId pageId(int page) const {
        for (const UploaderLookup::Request& request : requestsOf(Kind::ListingPage))
            if (request.page == page) return request.id;
        return 0;
    }
    // Plays one successful download from report to end. The body has to be written before
    // finish(), because the lookup reads the answer and may end as a whole inside that last call.
    void answer(core::ItemId id, const std::string& body) {
        ASSERT_NE(id, 0);
        downloader_.report(id);
        downloader_.write(id, body);
        downloader_.finish(id, core::ItemStatus::Success);
    }
    // The error is given before the failed end, so the lookup has text and status at hand when the
    // request finishes. For 404, the reported failure carries code 404 and the text "HTTP 404".
    void failRequest(core::ItemId id, int status) {
        ASSERT_NE(id, 0);
        downloader_.report(id);
        downloader_.error(id, "HTTP " + std::to_string(status), status);
        downloader_.finish(id, core::ItemStatus::Failed);
    }
    // Needs all three statistics outstanding; one already answered has ID 0 and trips the
    // assertion in answer(). The order here is also the order of the logged statistics events.
    void answerStatistics(std::int64_t mid) {
        answer(statisticsId(Kind::Relation), site::relationStat(mid));
        answer(statisticsId(Kind::UpStat), site::upStat(mid));
        answer(statisticsId(Kind::Account), site::accountInfo(mid));
    }
    // The default "click" is the site's key for Order::Popularity; a lookup by time needs
    // "pubdate" instead.
    std::string searchPage(std::int64_t mid, int page, const std::string& order = "click") {
        return site::searchListing(mid, page, order);
    }

    // Shared by all tests of the suite, unlike the members below, which are new for each test.
    static site::StandInSite* site_;
    resolve::SiteSettings settings_;
    // The lookup gets the address of this object and passes it on in each statistics request, so
    // it must live as long as the lookup and its requests.
    core::HeaderLines headers_;
    kdl::HttpClient pages_;
    fakes::FakeDownloader downloader_;
    // Declared after the client, downloader, settings and headers it is given, so it is
    // constructed after them and destroyed before them. Moving it above them would hand it objects
    // that do not exist yet.
    UploaderLookup lookup_{pages_, downloader_, settings_, &headers_};

    // One log for all callbacks, so a test can compare the order between different kinds of events
    // and not only their number.
    QStringList events_;
    std::vector<UploaderLookup::LookupFailure> failures_;
    std::vector<std::pair<UploaderLookup::Request, core::Failure>> requestFailures_;
};

site::StandInSite* UploaderLookupTest::site_ = nullptr;

// One page: the three statistics go first (in this order, one connection each, the shared
// headers, no local file), page 1 lists the videos and ends the lookup, and the statistics fill
// in afterwards as numbers.
TEST_F(UploaderLookupTest, ListsOnePageAndReadsTheStatistics) {
    const std::int64_t mid = site::kMidCatalogue;
    const QString id = QString::number(mid);
    lookUp(mid);

    // Page 1 is finished here, yet the three statistics are still outstanding: they do not hold
    // back the end of a lookup that has only one page.
    const QList<UploaderLookup::Request> requests = lookup_.requests();
    ASSERT_EQ(requests.size(), 3);
    const std::pair<Kind, QString> expected[] = {
        {Kind::Relation, resolve::relationStatUrl(settings_, id)},
        {Kind::UpStat, resolve::upStatUrl(settings_, id)},
        {Kind::Account, resolve::accountInfoUrl(settings_, id)},
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i].kind, expected[i].first);
        EXPECT_EQ(requests[i].url, expected[i].second);
        // Looks at what reached the downloader, as opposed to what the lookup says it asked.
        const fakes::FakeItem& item = downloader_.item(requests[i].id);
        EXPECT_EQ(q(item.spec.url), expected[i].second);
        EXPECT_EQ(item.spec.threads, 1);
        // Compares addresses: the request must point to the shared headers themselves, not to a
        // copy with equal content.
        EXPECT_EQ(item.spec.headers, &headers_);
        EXPECT_TRUE(item.spec.localFile.empty());
        EXPECT_EQ(item.starts, 1);
    }
    EXPECT_EQ(lookup_.videos(), siteVideos(mid, "click", {1}));
    EXPECT_FALSE(lookup_.videos().isEmpty());
    EXPECT_EQ(lookup_.shape(), ListingShape::Search);
    EXPECT_EQ(lookup_.pagesAsked(), 1);
    EXPECT_FALSE(lookup_.pagesPending());
    // The order matters to listeners: the videos are in the list before the state turns Idle, and
    // "listed" comes last, so its handler finds a complete list and an idle lookup.
    EXPECT_EQ(events_, (QStringList{"cleared", "state FirstPage",
                                    QStringLiteral("videos 0-%1").arg(lookup_.videos().size()),
                                    "state Idle", "listed"}));

    events_.clear();
    answerStatistics(mid);
    EXPECT_EQ(events_,
              (QStringList{"statistics relation", "statistics upstat", "statistics account"}));
    const site::UploaderInfo& up = *site::findUploader(mid);
    const core::UploaderStatistics& statistics = lookup_.statistics();
    // Stops the test if a statistic is empty, since the lines below dereference all three.
    ASSERT_TRUE(statistics.relation && statistics.upStat && statistics.name);
    EXPECT_EQ(statistics.relation->following, up.following);
    EXPECT_EQ(statistics.relation->follower, up.follower);
    EXPECT_EQ(statistics.upStat->views, up.views);
    EXPECT_EQ(statistics.upStat->likes, up.likes);
    EXPECT_EQ(*statistics.name, q(up.name));
    EXPECT_TRUE(downloader_.ids().empty());  // each request released at its end
    EXPECT_TRUE(failures_.empty());
}

// Statistics answers in the forms a JSON writer may give them, and those that cannot be read:
// the member stays empty, the others are read all the same.
TEST_F(UploaderLookupTest, StatisticsAnswerVariants) {
    // One row is one answer to one kind of request. When read is false, the expected numbers are 0
    // and the text is empty, matching the defaults of the local values in the loop.
    struct Case {
        const char* name;
        Kind kind;
        std::string body;
        int failStatus;  // 0: answered with body
        bool read;
        qint32 first, second;  // following/follower, views/likes
        QString text;          // the name
    };
    // A statistic is read whole or not at all: with following 1 and follower 2147483648, one above
    // the largest qint32, following is dropped too. Views count only from the archive object, so
    // view 9 under article and 4 under archive gives 4, and a view directly under data does not
    // count.
    const Case cases[] = {
        {"relation",
         Kind::Relation,
         R"({"code":0,"data":{"following":3,"follower":25000}})",
         0,
         true,
         3,
         25000,
         {}},
        {"relation, keys reordered and extra",
         Kind::Relation,
         R"({"data":{"black":0,"follower":7,"mid":1,"following":2,"x":{"y":[1,2]}},"ttl":1})",
         0,
         true,
         2,
         7,
         {}},
        {"relation, counts as text",
         Kind::Relation,
         R"({"data":{"following":"12","follower":"34"}})",
         0,
         true,
         12,
         34,
         {}},
        {"relation, spaces and newlines",
         Kind::Relation,
         "{ \"data\" :\n { \"following\" : 1 ,\r\n \"follower\" : 2 } }",
         0,
         true,
         1,
         2,
         {}},
        {"relation, beyond 32 bits",
         Kind::Relation,
         R"({"data":{"following":1,"follower":2147483648}})",
         0,
         false,
         0,
         0,
         {}},
        {"relation, fraction",
         Kind::Relation,
         R"({"data":{"following":1.5,"follower":2}})",
         0,
         false,
         0,
         0,
         {}},
        {"relation, member missing",
         Kind::Relation,
         R"({"data":{"following":1}})",
         0,
         false,
         0,
         0,
         {}},
        {"relation, failed request", Kind::Relation, "", 404, false, 0, 0, {}},
        {"upstat",
         Kind::UpStat,
         R"({"data":{"archive":{"view":1234567},"likes":12000}})",
         0,
         true,
         1234567,
         12000,
         {}},
        {"upstat, likes first, other views",
         Kind::UpStat,
         R"({"data":{"likes":5,"article":{"view":9},"archive":{"view":4}}})",
         0,
         true,
         4,
         5,
         {}},
        {"upstat, view not in archive",
         Kind::UpStat,
         R"({"data":{"view":4,"likes":5}})",
         0,
         false,
         0,
         0,
         {}},
        {"account", Kind::Account, R"({"data":{"name":"目录君"}})", 0, true, 0, 0,
         QStringLiteral("目录君")},
        {"account, escapes", Kind::Account,
         R"({"data":{"sex":"\u4fdd\u5bc6","name":"\u76ee\u5f55 \"A\\B\/C\"","level":5}})", 0, true,
         0, 0, QStringLiteral("目录 \"A\\B/C\"")},
        {"account, error answer",
         Kind::Account,
         R"({"code":-404,"message":"no such user"})",
         0,
         false,
         0,
         0,
         {}},
        {"account, not JSON", Kind::Account, "<html>busy</html>", 0, false, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases run on one fixture, so the logs of the previous case are cleared before the
        // next lookup.
        events_.clear();
        requestFailures_.clear();
        // This uploader has exactly 100 videos, so page 1 ends the lookup and the three statistics
        // are the only downloader requests left.
        lookUp(site::kMidHundred);
        const core::ItemId id = statisticsId(c.kind);
        if (c.failStatus)
            failRequest(id, c.failStatus);
        else
            answer(id, c.body);
        // What the lookup holds for the kind: whether it was read, and its values.
        const core::UploaderStatistics& statistics = lookup_.statistics();
        // Stays false, with zero values, unless the member for this kind is filled; an unread
        // answer therefore compares equal to its row.
        bool read = false;
        qint32 first = 0, second = 0;
        QString text;
        if (c.kind == Kind::Relation && statistics.relation) {
            read = true;
            first = statistics.relation->following;
            second = statistics.relation->follower;
        } else if (c.kind == Kind::UpStat && statistics.upStat) {
            read = true;
            first = statistics.upStat->views;
            second = statistics.upStat->likes;
        } else if (c.kind == Kind::Account && statistics.name) {
            read = true;
            text = *statistics.name;
        }
        EXPECT_EQ(read, c.read);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(second, c.second);
        EXPECT_EQ(text, c.text);
        // The statistics event must come exactly when the answer was read. An unreadable or failed
        // answer raises none.
        EXPECT_EQ(events_.contains(QStringLiteral("statistics %1").arg(kindName(c.kind))), c.read);
        // An answer that arrived but could not be read is not a failed request: only the 404 case
        // adds an entry here.
        EXPECT_EQ(requestFailures_.size(), c.failStatus ? 1u : 0u);
        if (c.failStatus) {
            EXPECT_EQ(requestFailures_[0].first.kind, c.kind);
            EXPECT_EQ(requestFailures_[0].second,
                      (core::Failure{core::Failure::Kind::HttpStatus, c.failStatus,
                                     q("HTTP " + std::to_string(c.failStatus))}));
        }
        // The other two were not touched.
        for (Kind other : {Kind::Relation, Kind::UpStat, Kind::Account}) {
            // An ID other than 0 shows that the request is still outstanding, so one answer
            // neither ended nor replaced the others.
            if (other != c.kind) {
                EXPECT_NE(statisticsId(other), 0);
            }
        }
        // Ends the two statistics left over, so that the next case starts with an empty
        // downloader. stopAll() only asks for the stop; the ends arrive with finishStopped().
        downloader_.stopAll();
        downloader_.finishStopped();
    }
}

// A further page answer in the forms a JSON writer may give it: the rows up to the first element
// that cannot be read, with their page and place.
TEST_F(UploaderLookupTest, ListingPageVariants) {
    // The expected rows name the title first and the aid second, the reverse of UploaderVideo; the
    // loop below swaps them.
    struct Case {
        const char* name;
        std::string body;
        QList<QPair<QString, QString>> rows;  // title, aid
    };
    // Wraps the given elements in an answer of the search listing's shape, so a case shows only
    // the part that varies.
    auto search = [](const std::string& list) {
        return R"({"code":0,"data":{"list":{"tlist":{},"vlist":[)" + list +
               R"(]},"page":{"count":101}}})";
    };
    // Rows before an unreadable element are kept and later ones dropped, even good ones: after the
    // bare 3, aid 13 is lost. An answer in the submission shape gives no rows, because page 1 came
    // from the search listing. The cut at 40 characters falls inside the key "vlist", before the
    // first row.
    const Case cases[] = {
        {"plain",
         search(R"({"title":"甲","aid":11},{"title":"乙","aid":12})"),
         {{"甲", "11"}, {"乙", "12"}}},
        {"aid first, extra members",
         search(R"({"aid":11,"play":5,"pic":{"u":"x"},"title":"甲","created":1})"),
         {{"甲", "11"}}},
        {"escapes",
         search(R"({"title":"\u7532 \"q\" a\\b\/c\n","aid":11})"),
         {{QStringLiteral("甲 \"q\" a\\b/c\n"), "11"}}},
        {"aid as text", search(R"({"title":"甲","aid":"11"})"), {{"甲", "11"}}},
        {"data members reordered",
         R"({"data":{"page":{"count":101,"pn":2},"list":{"vlist":[{"title":"甲","aid":11}]}}})",
         {{"甲", "11"}}},
        {"stops at an element that is not an object",
         search(R"({"title":"甲","aid":11},3,{"title":"丙","aid":13})"),
         {{"甲", "11"}}},
        {"stops at an element without title",
         search(R"({"title":"甲","aid":11},{"aid":12})"),
         {{"甲", "11"}}},
        {"empty list", search(""), {}},
        {"submission shape", R"({"data":{"vlist":[{"title":"甲","aid":11}],"count":101}})", {}},
        {"not JSON", "<html>busy</html>", {}},
        {"cut short", search(R"({"title":"甲","aid":11})").substr(0, 40), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With 101 videos the lookup needs exactly one further page, whose answer each case
        // replaces with its own body.
        lookUp(site::kMidHundredOne);
        ASSERT_EQ(lookup_.videos().size(), 100);
        ASSERT_EQ(lookup_.state(), State::FurtherPages);
        // The statistics are answered first so that page 2 is the last request outstanding. Its
        // answer then ends the lookup inside the call, and the state can be checked at once, even
        // for a body with no readable row.
        answerStatistics(site::kMidHundredOne);
        answer(pageId(2), c.body);
        EXPECT_EQ(lookup_.state(), State::Idle);
        // Page 1 must stay as it was whatever page 2 holds. The new rows follow it with page 2 and
        // places from 0.
        QList<UploaderVideo> expected = siteVideos(site::kMidHundredOne, "click", {1});
        for (int i = 0; i < c.rows.size(); ++i)
            expected.append({c.rows[i].second, c.rows[i].first, 2, i});
        EXPECT_EQ(lookup_.videos(), expected);
    }
}

// The count on page 1 decides the further pages: none up to 100, then one per 100, never more
// than the limit, from the listing that gave page 1 and in the lookup's order.
TEST_F(UploaderLookupTest, FurtherPagesFollowTheCount) {
    // pages counts page 1 too, so the downloader is expected to hold one page request fewer.
    struct Case {
        const char* name;
        std::int64_t mid;
        std::int64_t stated;  // 0: the true count
        bool searchRefused;
        Order order;
        int pages;
    };
    // The page count is the video count divided by 100 and rounded up: 100 gives 1, 101 gives 2,
    // 250 gives 3. A stated 150000 would be 1500 pages and is cut to the limit. The last row
    // states the largest 32-bit count, where adding 99 to round up would no longer fit into 32
    // bits.
    const Case cases[] = {
        {"0 videos", site::kMidNoVideos, 0, false, Order::Popularity, 1},
        {"100 videos", site::kMidHundred, 0, false, Order::Popularity, 1},
        {"101 videos", site::kMidHundredOne, 0, false, Order::Popularity, 2},
        {"250 by time", site::kMidTwoFifty, 0, false, Order::Time, 3},
        {"250, search refused", site::kMidTwoFifty, 0, true, Order::Time, 3},
        {"1500 pages stated", site::kMidHundredOne, 150000, false, Order::Popularity,
         uploader::kMaxListingPages},
        {"largest count, submission listing", site::kMidHundredOne, 2147483647, true,
         Order::Popularity, uploader::kMaxListingPages},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both settings are written in each case, including 0 and false, because the site keeps
        // those of the previous case.
        site_->stateVideoCount(c.stated);
        site_->setSearchListingRefused(c.searchRefused);
        site_->resetCounters();
        lookUp(c.mid, c.order);
        const QString id = QString::number(c.mid);
        const QString key =
            c.order == Order::Time ? QStringLiteral("pubdate") : QStringLiteral("click");
        EXPECT_EQ(lookup_.shape(),
                  c.searchRefused ? ListingShape::Submission : ListingShape::Search);
        // Only page 1 reaches the site; further pages stop at the scripted downloader. So the
        // submission listing is counted once after a refusal, however many pages follow.
        EXPECT_EQ(site_->requestCount(site::StandInSite::kSubmissionListingPath),
                  c.searchRefused ? 1 : 0);
        EXPECT_EQ(lookup_.pagesAsked(), c.pages);
        EXPECT_EQ(lookup_.state(), c.pages > 1 ? State::FurtherPages : State::Idle);
        const auto pages = requestsOf(Kind::ListingPage);
        // Must hold before the loop, which takes the request at index i to be page i + 2.
        ASSERT_EQ(int(pages.size()), c.pages - 1);
        for (int i = 0; i < int(pages.size()); ++i) {
            const QString number = QString::number(i + 2);
            EXPECT_EQ(pages[i].page, i + 2);
            EXPECT_EQ(q(downloader_.item(pages[i].id).spec.url),
                      c.searchRefused ? resolve::submissionListingUrl(settings_, number, key, id)
                                      : resolve::searchListingUrl(settings_, number, key, id));
        }
        const std::string order = key.toStdString();
        // Further pages are asked but not answered, so the list still holds page 1 alone.
        EXPECT_EQ(lookup_.videos(), siteVideos(c.mid, order, {1}));
        downloader_.stopAll();
        downloader_.finishStopped();
        // Stopped by hand, out of the lookup's sight: the lookup ends with page 1.
        EXPECT_EQ(lookup_.state(), State::Idle);
    }
    EXPECT_TRUE(failures_.empty());
}

// Pages complete 4, 2, 3, the statistics last: the list grows only when the last request of the
// lookup has ended, in page order.
TEST_F(UploaderLookupTest, PagesAssembledInPageOrder) {
    const std::int64_t mid = site::kMidFourPages;
    lookUp(mid);
    ASSERT_EQ(lookup_.pagesAsked(), 4);
    // Drops the events of page 1, so that the log shows only what the answers below cause.
    events_.clear();
    for (int page : {4, 2, 3}) answer(pageId(page), searchPage(mid, page));
    // All pages are in, but the three statistics are not. In a lookup with further pages they
    // count as outstanding too, so nothing is added or logged yet.
    EXPECT_EQ(lookup_.state(), State::FurtherPages);
    EXPECT_EQ(lookup_.videos(), siteVideos(mid, "click", {1}));
    EXPECT_TRUE(events_.isEmpty());
    answer(statisticsId(Kind::Relation), site::relationStat(mid));
    answer(statisticsId(Kind::Account), site::accountInfo(mid));
    EXPECT_EQ(lookup_.state(), State::FurtherPages);
    answer(statisticsId(Kind::UpStat), site::upStat(mid));
    // Pages 2 to 4 hold 100, 100 and 50 videos and arrive as one addition, from index 100 to a
    // size of 350. The last statistic is reported before the videos it releases.
    EXPECT_EQ(events_,
              (QStringList{"statistics relation", "statistics account", "statistics upstat",
                           "videos 100-350", "state Idle", "listed"}));
    EXPECT_EQ(lookup_.videos(), siteVideos(mid, "click", {1, 2, 3, 4}));
    EXPECT_EQ(lookup_.videos().size(), 350);
    EXPECT_FALSE(lookup_.pagesPending());
    EXPECT_TRUE(lookup_.requests().isEmpty());
}

// Page 1 refused by the search listing is asked of the submission listing, and every further
// page follows it there; read in that shape.
TEST_F(UploaderLookupTest, RefusedSearchListingFallsBackToSubmissionListing) {
    const std::int64_t mid = site::kMidTwoFifty;
    // Has to be set before the lookup, since page 1 is requested as soon as it starts.
    site_->setSearchListingRefused(true);
    lookUp(mid, Order::Time);
    // One request to each listing: the refused one is not tried again before the lookup turns to
    // the other.
    EXPECT_EQ(site_->requestCount(site::StandInSite::kSearchListingPath), 1);
    EXPECT_EQ(site_->requestCount(site::StandInSite::kSubmissionListingPath), 1);
    EXPECT_EQ(lookup_.shape(), ListingShape::Submission);
    answerStatistics(mid);
    // Answered out of order, and in "pubdate" order because the lookup asked for Order::Time. Page
    // 2 comes last and ends the lookup.
    answer(pageId(3), site::submissionListing(mid, 3, "pubdate"));
    answer(pageId(2), site::submissionListing(mid, 2, "pubdate"));
    EXPECT_EQ(lookup_.state(), State::Idle);
    EXPECT_EQ(lookup_.videos(), siteVideos(mid, "pubdate", {1, 2, 3}));
    EXPECT_TRUE(failures_.empty());
}

// Page 1 that does not come ends the lookup with its cause; the statistics asked before it go on.
TEST_F(UploaderLookupTest, FirstPageFailures) {
    // submissionRequests tells whether the fallback was tried: 1 when the search listing refused,
    // 0 when it failed in another way.
    struct Case {
        const char* name;
        bool bothRefused;
        Cause cause;
        core::Failure::Kind kind;
        int status;
        int submissionRequests;
    };
    // A refusal, seen here as status 412, sends page 1 on to the submission listing, so the cause
    // is Refused only after both have refused. Status 503 is no refusal: the lookup ends at once
    // with FirstPageFailed and the second listing is not asked.
    const Case cases[] = {
        {"both listings refused", true, Cause::Refused, core::Failure::Kind::HttpStatus, 412, 1},
        {"search listing fails otherwise", false, Cause::FirstPageFailed,
         core::Failure::Kind::HttpStatus, 503, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the refusals of the first case, which would otherwise still be in force in the
        // second.
        site_->clearFaults();
        site_->resetCounters();
        if (c.bothRefused) {
            site_->setSearchListingRefused(true);
            site_->setSubmissionListingRefused(true);
        } else {
            site_->failNext(site::StandInSite::kSearchListingPath, 1, c.status);
        }
        events_.clear();
        failures_.clear();
        lookUp(site::kMidTwoFifty);
        ASSERT_EQ(failures_.size(), 1u);
        EXPECT_EQ(failures_[0].cause, c.cause);
        EXPECT_EQ(failures_[0].failure.kind, c.kind);
        EXPECT_EQ(failures_[0].failure.code, c.status);
        // The state is Idle before the failure is told, so a handler of the failure finds the
        // lookup ended. There is no "videos" or "listed" event.
        EXPECT_EQ(events_, (QStringList{"cleared", "state FirstPage", "state Idle", "failed"}));
        EXPECT_TRUE(lookup_.videos().isEmpty());
        EXPECT_EQ(site_->requestCount(site::StandInSite::kSubmissionListingPath),
                  c.submissionRequests);
        // The lookup is already Idle, but its statistics are still outstanding, and their answers
        // are accepted and stored.
        answerStatistics(site::kMidTwoFifty);
        ASSERT_TRUE(lookup_.statistics().name.has_value());
        EXPECT_EQ(*lookup_.statistics().name, q(site::findUploader(site::kMidTwoFifty)->name));
        EXPECT_EQ(lookup_.state(), State::Idle);
    }
}

// A failed further page adds no videos and is told as a typed failure; the rest is listed.
TEST_F(UploaderLookupTest, FailedPageAddsNothing) {
    const std::int64_t mid = site::kMidTwoFifty;
    lookUp(mid);
    answerStatistics(mid);
    // Page 3 fails while page 2 is still outstanding, so the failure alone does not end the
    // lookup. Page 2 does, leaving 200 of the 250 videos.
    failRequest(pageId(3), 500);
    answer(pageId(2), searchPage(mid, 2));
    EXPECT_EQ(lookup_.state(), State::Idle);
    EXPECT_EQ(lookup_.videos(), siteVideos(mid, "click", {1, 2}));
    // The missing page appears among the request failures only; failures_ stays empty because the
    // lookup did end with a list.
    ASSERT_EQ(requestFailures_.size(), 1u);
    EXPECT_EQ(requestFailures_[0].first.page, 3);
    EXPECT_EQ(requestFailures_[0].second.kind, core::Failure::Kind::HttpStatus);
    EXPECT_EQ(requestFailures_[0].second.code, 500);
    EXPECT_TRUE(failures_.empty());
}

// Answers of an earlier lookup that come after the next one began change nothing: its
// statistics, its further pages (stopped), its page 1 (cancelled).
TEST_F(UploaderLookupTest, LateAnswersOfAnEarlierLookupAreIgnored) {
    lookUp(site::kMidTwoFifty);
    const int earlier = lookup_.lookupNumber();
    // The IDs are taken now, because after the next lookUp() requests() no longer leads to those
    // of this lookup.
    const core::ItemId account = statisticsId(Kind::Account);
    const core::ItemId page2 = pageId(2), page3 = pageId(3);
    // Page 2 is in but not yet listed, as other requests are outstanding. The next lookup must
    // discard it and not add it to its own list.
    answer(page2, searchPage(site::kMidTwoFifty, 2));

    lookUp(site::kMidCatalogue);
    EXPECT_EQ(lookup_.lookupNumber(), earlier + 1);
    EXPECT_EQ(lookup_.state(), State::Idle);
    // The earlier pages were stopped; the earlier statistics still run.
    EXPECT_TRUE(downloader_.item(page3).stopAsked);
    EXPECT_FALSE(downloader_.item(account).stopAsked);
    events_.clear();
    // The old request can still be answered by its ID, but the lookup must not take the name: it
    // belongs to another uploader.
    answer(account, site::accountInfo(site::kMidTwoFifty));
    // Ends with Success although a stop was asked, as a download may complete before the stop
    // takes effect. Even then it must cause no event.
    downloader_.finish(page3, core::ItemStatus::Success);
    EXPECT_TRUE(events_.isEmpty());
    EXPECT_FALSE(lookup_.statistics().name.has_value());
    answer(statisticsId(Kind::Account), site::accountInfo(site::kMidCatalogue));
    EXPECT_EQ(*lookup_.statistics().name, q(site::findUploader(site::kMidCatalogue)->name));
    EXPECT_EQ(lookup_.videos(), siteVideos(site::kMidCatalogue, "click", {1}));

    // Page 1 of an earlier lookup held at the site, released after the next lookup is listed.
    const std::string heldPage =
        resolve::searchListingUrl(settings_, QStringLiteral("1"), QStringLiteral("click"),
                                  QString::number(site::kMidHundred))
            .mid(settings_.ApiHost.size())
            .toStdString();
    // Set before the lookup starts, or the site could answer page 1 at once.
    site_->hold(heldPage);
    // Calls the lookup directly: the fixture's lookUp() waits for page 1 to be over, which cannot
    // happen while the site holds it.
    lookup_.lookUp(QString::number(site::kMidHundred), Order::Popularity);
    // Makes sure that the request has reached the site, so that the next lookup really replaces
    // one under way.
    ASSERT_TRUE(waitFor([&] { return site_->held(heldPage) == 1; }));
    lookUp(site::kMidHundredOne);
    site_->release(heldPage);
    ASSERT_TRUE(waitFor([&] { return site_->held(heldPage) == 0; }));
    EXPECT_EQ(lookup_.videos(), siteVideos(site::kMidHundredOne, "click", {1}));
    EXPECT_EQ(lookup_.state(), State::FurtherPages);
    EXPECT_TRUE(failures_.empty());
}

// A stop in the further pages: requests waiting in the queue go at once, running ones end as
// events; the last of them lists the pages that came and runs the continuation once.
TEST_F(UploaderLookupTest, StopDuringFurtherPages) {
    // A count of 1500 gives 15 pages, so 14 further pages and 3 statistics make 17 requests: 10
    // run and 7 wait. Once page 2 is answered, page 9 starts and 6 are left waiting.
    downloader_.setMaxStarted(10);
    site_->stateVideoCount(1500);
    lookUp(site::kMidHundredOne);
    ASSERT_EQ(lookup_.pagesAsked(), 15);
    ASSERT_EQ(downloader_.busyIds().size(), 10u);
    ASSERT_EQ(downloader_.queuedIds().size(), 7u);
    answer(pageId(2), searchPage(site::kMidHundredOne, 2));
    ASSERT_EQ(downloader_.queuedIds().size(), 6u);  // page 9 took the place
    events_.clear();

    // A counter and not a flag, so that a continuation run twice would show.
    int stopped = 0;
    lookup_.stop([&] { ++stopped; });
    EXPECT_EQ(lookup_.state(), State::Stopping);
    EXPECT_EQ(stopped, 0);
    EXPECT_EQ(downloader_.ids().size(), 10u);  // the queued ones released at once
    // Of the 16 requests left after page 2, the 6 waiting ones are gone at once. The 10 running
    // ones stay until the downloader reports their end, and the continuation waits for them.
    EXPECT_EQ(lookup_.requests().size(), 10);
    lookup_.lookUp(QString::number(site::kMidHundred), Order::Popularity);  // refused meanwhile
    // The uploader is still the one being stopped, so the call above did not start a lookup or
    // replace the ID.
    EXPECT_EQ(lookup_.mid(), QString::number(site::kMidHundredOne));
    downloader_.finishStopped();
    EXPECT_EQ(stopped, 1);
    // Page 2 came before the stop and is kept. The stated count is 1500, but the uploader has only
    // 101 videos, so the page adds a single one, at index 100.
    EXPECT_EQ(events_, (QStringList{"state Stopping", "videos 100-101", "state Idle", "listed"}));
    EXPECT_EQ(lookup_.videos(), siteVideos(site::kMidHundredOne, "click", {1, 2}));
    EXPECT_TRUE(downloader_.ids().empty());
    // Requests ended by a stop are not reported as failures.
    EXPECT_TRUE(requestFailures_.empty());
}

// A stop while page 1 is on its way: page 1 is given up, the statistics end, no list.
TEST_F(UploaderLookupTest, StopDuringFirstPage) {
    // The site names a held request by path and query, so the host is cut from the front of the
    // full address. The rest must match the lookup's own request exactly, or nothing would be
    // held.
    const std::string heldPage =
        resolve::searchListingUrl(settings_, QStringLiteral("1"), QStringLiteral("click"),
                                  QString::number(site::kMidHundred))
            .mid(settings_.ApiHost.size())
            .toStdString();
    site_->hold(heldPage);
    lookup_.lookUp(QString::number(site::kMidHundred), Order::Popularity);
    ASSERT_TRUE(waitFor([&] { return site_->held(heldPage) == 1; }));
    int stopped = 0;
    lookup_.stop([&] { ++stopped; });
    // Page 1 is given up at once, but the three statistics are still running, so the state stays
    // Stopping until the downloader ends them.
    EXPECT_EQ(lookup_.state(), State::Stopping);
    downloader_.finishStopped();
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(lookup_.state(), State::Idle);
    EXPECT_FALSE(events_.contains(QStringLiteral("listed")));
    EXPECT_TRUE(lookup_.videos().isEmpty());
    // The answer now let go belongs to the lookup that was stopped. It has to leave the site
    // before the page is asked again below, as the same address would be held otherwise.
    site_->release(heldPage);
    ASSERT_TRUE(waitFor([&] { return site_->held(heldPage) == 0; }));
    // The page client is free again: the next lookup runs.
    lookUp(site::kMidHundred);
    EXPECT_EQ(lookup_.videos().size(), 100);
}

// Nothing outstanding: the stop is over inside the call. After shutdown no lookup starts.
TEST_F(UploaderLookupTest, StopWhenIdleAndShutdown) {
    int stopped = 0;
    // The continuation runs before stop() returns, so a caller must be ready for it inside the
    // call.
    lookup_.stop([&] { ++stopped; });
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(lookup_.state(), State::Idle);

    lookUp(site::kMidHundred);
    int done = 0;
    lookup_.shutdown([&] { ++done; });
    // The lookup is Idle after page 1, yet its three statistics are outstanding, and shutdown
    // waits for them. Idle alone does not mean that nothing is running.
    EXPECT_EQ(done, 0);
    downloader_.finishStopped();
    EXPECT_EQ(done, 1);
    events_.clear();
    lookup_.lookUp(QString::number(site::kMidHundred), Order::Popularity);
    // Not even "cleared" is logged: after a shutdown, lookUp() returns without touching the list
    // or the state.
    EXPECT_TRUE(events_.isEmpty());
    EXPECT_TRUE(downloader_.ids().empty());
}

// No ID: the earlier list and statistics are cleared, nothing is asked.
TEST_F(UploaderLookupTest, EmptyIdAsksNothing) {
    lookUp(site::kMidHundred);
    // Ends all three requests, so that an empty downloader after the next call proves that nothing
    // new was asked.
    answerStatistics(site::kMidHundred);
    ASSERT_TRUE(lookup_.statistics().name.has_value());
    events_.clear();
    site_->resetCounters();
    lookup_.lookUp(QString(), Order::Popularity);
    // No state event appears between the two: without an ID the lookup does not leave Idle, and
    // the failure is told inside the call. The fixture's waiting lookUp() is therefore not needed
    // here.
    EXPECT_EQ(events_, (QStringList{"cleared", "failed"}));
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_EQ(failures_[0].cause, Cause::EmptyId);
    EXPECT_TRUE(lookup_.videos().isEmpty());
    EXPECT_FALSE(lookup_.statistics().name || lookup_.statistics().relation ||
                 lookup_.statistics().upStat);
    EXPECT_TRUE(downloader_.ids().empty());
    // The log was emptied by resetCounters() after the first lookup, so an entry here could come
    // only from the call with the empty ID.
    EXPECT_TRUE(site_->requestLog().empty());
}

}  // namespace

int main(int argc, char** argv) {
    // Qt's event loop needs the application object, so it is created before the tests and outlives
    // them. The shared site is deleted within RUN_ALL_TESTS(), while the application still exists.
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
