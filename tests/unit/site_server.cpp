// The stand-in site over HTTP, through libcurl as the program talks to it: ranges and counters,
// signed play addresses, segments, comments and their limit, uploader listings, fault knobs.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "Answers.h"
#include "Catalogue.h"
#include "Comments.h"
#include "Flv.h"
#include "StandInSite.h"

namespace {

// Runs the site and talks to it through libcurl, checking status, headers and body together with
// the site's own counters. fetch turns one request into a Reply, which the two callbacks fill
// while the transfer runs. The SiteServer fixture starts a new site for each test, so counters,
// limits and faults do not carry over. Transfers that the site holds or stalls are fetched on a
// separate thread, because fetch blocks until the transfer ends, and their replies are read after
// the join.
struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
};

// libcurl may deliver one body in several calls, so the data is appended. Returning a count other
// than the one received would make libcurl abort the transfer.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* reply) {
    static_cast<Reply*>(reply)->body.append(data, size * count);
    return size * count;
}

// libcurl hands over one header line per call. The status line and the closing blank line hold no
// colon and are passed over. "Content-Length: 1500" is stored under "content-length" as "1500",
// with the line ending and outer spaces removed.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* reply) {
    std::string line(data, size * count);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // The cast to unsigned char matters: tolower is undefined for the negative values that a
        // plain char can hold.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of("\r\n ") + 1);
        // A repeated header overwrites the earlier one, so the last value is what a test sees.
        static_cast<Reply*>(reply)->headers[name] = value;
    }
    return size * count;
}

// Makes one blocking request on a handle of its own. A transport failure shows in code, while an
// HTTP error such as 404 leaves code at CURLE_OK and shows in status. Redirects are not followed,
// libcurl's default, so a test can look at the 301 itself. The range is written without a "bytes="
// prefix, for example "100-199", "199990-" or "-7".
Reply fetch(const std::string& url, const std::string& range = "", bool head = false) {
    Reply reply;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_NOBODY, head ? 1L : 0L);
    // Limits the whole transfer to 60 seconds, so a request that is never released ends with an
    // error instead of hanging the run.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    if (!range.empty()) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    reply.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_cleanup(curl);
    return reply;
}

// The bytes depend on the absolute offset, so synthetic(1000, 500) is what a range starting at
// 1000 must return. A count of 0 gives an empty string, which suits refused ranges.
std::string synthetic(std::int64_t from, std::int64_t count) {
    std::string s;
    for (std::int64_t i = 0; i < count; ++i)
        s.push_back(static_cast<char>(site::StandInSite::syntheticByte(from + i)));
    return s;
}

class SiteServer : public ::testing::Test {
protected:
    // A failed assertion here makes GoogleTest skip the test body, so no test runs against a site
    // that did not start.
    void SetUp() override { ASSERT_TRUE(site.start(0)); }

    // The signature is the MD5 of the exact parameter text followed by the secret, so the order of
    // the keys is part of what is signed. An empty secret argument stands for the site's own;
    // passing a different one yields an address that the site must refuse.
    std::string signedPlayUrl(const std::string& cid, int qn, const std::string& secret = "") {
        const std::string params = "appkey=" + site.options().appKey + "&cid=" + cid +
                                   "&otype=json&qn=" + std::to_string(qn);
        const std::string key = secret.empty() ? site.options().appSecret : secret;
        return site.interfaceHost() + "/v2/playurl?" + params +
               "&sign=" + site::md5Hex(params + key);
    }

    site::StandInSite site;
};

TEST_F(SiteServer, RangesAnswerTheRightBytesAndCountersAddUp) {
    const std::int64_t size = 200000;
    const std::string path = site::StandInSite::syntheticPath(size);
    const std::string url = site.webHost() + path;
    // first and count describe the bytes expected after clamping to the file. "150000-999999"
    // stops at byte 199999, so 200000 - 150000 = 50000 bytes; "-7" means the last seven, from
    // 199993. "200000-" begins just past the end and is refused.
    struct Case {
        std::string range;
        long status;
        std::int64_t first, count;
    } cases[] = {
        {"", 200, 0, size},
        {"100-199", 206, 100, 100},
        {"199990-", 206, 199990, 10},
        {"-7", 206, size - 7, 7},
        {"150000-999999", 206, 150000, 50000},
        {"200000-", 416, 0, 0},
    };
    std::int64_t expectedBytes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("range " + c.range);
        const Reply r = fetch(url, c.range);
        ASSERT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, synthetic(c.first, c.count));
        if (c.status == 206) {
            // The last position is inclusive, hence the - 1: 100 bytes from 100 end at 199.
            EXPECT_EQ(r.headers.at("content-range"), "bytes " + std::to_string(c.first) + "-" +
                                                         std::to_string(c.first + c.count - 1) +
                                                         "/" + std::to_string(size));
        }
        if (c.status == 416) {
            EXPECT_EQ(r.headers.at("content-range"), "bytes */200000");
        }
        expectedBytes += c.count;
    }
    // This HEAD counts as a request but adds no bytes, which the counters below rely on.
    const Reply head = fetch(url + "?probe=1", "", true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.at("content-length"), "200000");
    EXPECT_EQ(head.headers.at("accept-ranges"), "bytes");
    EXPECT_TRUE(head.body.empty());

    EXPECT_EQ(site.bytesServed(path), expectedBytes);
    // The extra one is the HEAD: a query does not separate it from the path's counters, though the
    // log keeps the full target.
    EXPECT_EQ(site.requestCount(path), static_cast<int>(std::size(cases)) + 1);
    EXPECT_EQ(site.requestLog().back(), path + "?probe=1");
    site.resetCounters();
    // Resetting clears the byte counts and the log together.
    EXPECT_EQ(site.bytesServed(path), 0);
    EXPECT_TRUE(site.requestLog().empty());
    // A malformed range is refused by the HTTP layer before the site sees it.
    EXPECT_EQ(fetch(url, "10-5").status, 416);
    // A shifted range is a different run of bytes.
    EXPECT_NE(synthetic(100, 64), synthetic(101, 64));
}

TEST_F(SiteServer, SignedPlayAddressesAreCheckedAndAnswered) {
    const auto& three = *site::findCatalogueEntry(site::kAidThreeParts);
    const std::string cid = three.parts[1].cid;  // three segments

    const Reply ok = fetch(signedPlayUrl(cid, 80));
    ASSERT_EQ(ok.status, 200);
    EXPECT_NE(ok.body.find("\"code\":0"), std::string::npos);
    EXPECT_NE(ok.body.find("\"quality\":80"), std::string::npos);
    // Out of array order: readers must use "order".
    const auto o2 = ok.body.find("\"order\":2"), o1 = ok.body.find("\"order\":1"),
               o3 = ok.body.find("\"order\":3");
    ASSERT_TRUE(o1 != std::string::npos && o2 != std::string::npos && o3 != std::string::npos);
    // The parts are deliberately listed as 2, 1, 3, so a reader that trusts array position would
    // join them wrongly.
    EXPECT_LT(o2, o1);
    EXPECT_LT(o1, o3);

    const std::string params =
        "appkey=" + site.options().appKey + "&cid=" + cid + "&otype=json&qn=80";
    // The first address is signed with another secret. The second shifts the right digest by one
    // character and adds a "0", which keeps its length. The third carries the digest of the usual
    // order over reordered keys, which shows that the text as sent is what gets checked.
    const std::string refused[] = {
        signedPlayUrl(cid, 80, "00000000000000000000000000000000"),
        site.interfaceHost() + "/v2/playurl?" + params +
            "&sign=" + site::md5Hex(params + site.options().appSecret).substr(1) + "0",
        // Same values, keys in another order.
        site.interfaceHost() + "/v2/playurl?cid=" + cid + "&appkey=" + site.options().appKey +
            "&otype=json&qn=80&sign=" + site::md5Hex(params + site.options().appSecret),
    };
    for (const auto& url : refused) {
        const Reply r = fetch(url);
        // The refusal is recognised by its JSON body; the HTTP status is not looked at.
        EXPECT_EQ(r.body, "{\"code\":-3,\"message\":\"invalid sign\"}") << url;
    }

    // The site answers the highest quality it has at or below the asked one.
    struct Quality {
        // kAidTwelveParts asked for 80 answers 64. When nothing lies at or below the request, a
        // higher quality is given instead: kAidOnlyHd asked for 16 answers 80.
        std::int64_t aid;
        int asked, answered;
    } qualities[] = {{site::kAidTwelveParts, 80, 64}, {site::kAidTwelveParts, 16, 16},
                     {site::kAidEscapes, 64, 32},     {site::kAidOnePart, 32, 32},
                     {site::kAidOnlyHd, 16, 80},      {site::kAidOddQuality, 80, 15}};
    for (const auto& q : qualities) {
        const std::string c = site::findCatalogueEntry(q.aid)->parts[0].cid;
        const Reply r = fetch(signedPlayUrl(c, q.asked));
        // The comma after the number keeps 16 from matching a longer value such as 160.
        EXPECT_NE(r.body.find("\"quality\":" + std::to_string(q.answered) + ","), std::string::npos)
            << q.aid << " asked " << q.asked << ": " << r.body;
    }
    const auto& missing = *site::findCatalogueEntry(site::kAidMissingPlay);
    // The missing address belongs to a single part: the first part of this video has one and the
    // second does not.
    EXPECT_NE(fetch(signedPlayUrl(missing.parts[0].cid, 80)).body.find("\"url\":\""),
              std::string::npos);
    EXPECT_EQ(fetch(signedPlayUrl(missing.parts[1].cid, 80)).body.find("\"url\":\""),
              std::string::npos);
}

TEST_F(SiteServer, SeriesAnswersAndSegmentsAreServed) {
    const auto& series = *site::findCatalogueEntry(site::kAidSeries);
    const std::string cid = series.parts[0].cid;
    // The loop and flvSegment(k, 3) below depend on this part having three segments.
    ASSERT_EQ(series.parts[0].segments, 3);
    const Reply r =
        fetch(site.apiHost() + "/pgc/player/web/playurl?otype=json&cid=" + cid + "&qn=80");
    EXPECT_EQ(r.body.rfind("{\"code\":0,\"message\":\"success\",\"result\":{", 0), 0u) << r.body;
    for (int k = 1; k <= 3; ++k) {
        // The answer carries the address JSON-escaped; after unescaping it is segmentUrl().
        std::string url = site.segmentUrl(cid, 80, k);
        std::string escaped = url;
        // Replaces the first "&" alone, so the address must hold exactly one; with none, replace
        // would throw.
        escaped.replace(escaped.find('&'), 1, "\\u0026");
        EXPECT_NE(r.body.find("\"url\":\"" + escaped + "\""), std::string::npos) << k;

        const Reply segment = fetch(url);
        EXPECT_EQ(segment.status, 200);
        EXPECT_EQ(segment.headers.at("accept-ranges"), "bytes");
        EXPECT_EQ(segment.body, site::flvSegment(k, 3)) << k;
        // Every segment has a path of its own, so after one fetch the counter equals the size of
        // that body.
        EXPECT_EQ(site.bytesServed(site::StandInSite::segmentPath(cid, 80, k)),
                  static_cast<std::int64_t>(segment.body.size()));
    }
    // One past the last segment is a missing file, not an empty one.
    EXPECT_EQ(fetch(site.segmentUrl(cid, 80, 4)).status, 404);
}

TEST_F(SiteServer, PagesAndUnknownAids) {
    const Reply page = fetch(site.webHost() + "/video/av" + std::to_string(site::kAidThreeParts));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, site::videoPage(*site::findCatalogueEntry(site::kAidThreeParts)));
    // The title of a generated video is computed from its aid, so the test can predict it for any
    // number in that range.
    const std::int64_t generated = site::kGeneratedAidBase + 250007;
    const Reply made = fetch(site.webHost() + "/video/av" + std::to_string(generated));
    EXPECT_NE(made.body.find(site::generatedTitle(generated)), std::string::npos);
    EXPECT_EQ(fetch(site.webHost() + "/video/av" + std::to_string(site::kAidUnknown)).status, 404);
    EXPECT_EQ(fetch(site.webHost() + "/nowhere").status, 404);
}

TEST_F(SiteServer, CommentsInflateAndAreRefusedAfterTheLimit) {
    const std::string cid = site::findCatalogueEntry(site::kAidOnePart)->parts[0].cid;
    const std::string url = site.apiHost() + "/x/v1/dm/list.so?oid=" + cid;
    site.setCommentLimit(2);
    // With a limit of 2 the third request is the first one refused, and refusals continue until
    // the limit is changed.
    const long expected[] = {200, 200, 412, 412};
    for (long status : expected) {
        const Reply r = fetch(url);
        ASSERT_EQ(r.status, status);
        if (status == 200) {
            EXPECT_EQ(r.body, site::commentBody(cid));
        }
    }
    // A negative limit lifts the restriction at once, even after requests have been refused.
    site.setCommentLimit(-1);
    EXPECT_EQ(fetch(url).status, 200);

    // The same limit set through the options at construction. This second site counts for itself:
    // its first request passes although the first site has already served this cid.
    site::SiteOptions limited;
    limited.commentLimit = 1;
    site::StandInSite other(limited);
    ASSERT_TRUE(other.start(0));
    const std::string otherUrl = other.apiHost() + "/x/v1/dm/list.so?oid=" + cid;
    EXPECT_EQ(fetch(otherUrl).status, 200);
    EXPECT_EQ(fetch(otherUrl).status, 412);
}

TEST_F(SiteServer, UploaderListingsPageAndFallBack) {
    // rows is what the asked page holds and count is the uploader's total. With 100 to a page, 250
    // videos leave 50 on page 3, 101 leave 1 on page 2, and 350 leave 50 on page 4.
    struct Case {
        std::int64_t mid;
        int page, rows, count;
    } cases[] = {{site::kMidNoVideos, 1, 0, 0},     {site::kMidHundred, 1, 100, 100},
                 {site::kMidHundredOne, 2, 1, 101}, {site::kMidTwoFifty, 3, 50, 250},
                 {site::kMidTwoFifty, 2, 100, 250}, {site::kMidFourPages, 4, 50, 350}};
    auto count = [](const std::string& text, const std::string& what) {
        int n = 0;
        for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    };
    for (const auto& c : cases) {
        const std::string m = std::to_string(c.mid), p = std::to_string(c.page);
        // The two listings take differently named parameters, pn and ps here, page and pagesize
        // below, and must agree on rows and total.
        const Reply search = fetch(site.apiHost() + "/x/space/arc/search?pn=" + p +
                                   "&ps=100&order=click&keyword=&mid=" + m);
        EXPECT_EQ(count(search.body, "\"aid\":"), c.rows) << m;
        EXPECT_NE(search.body.find("\"page\":{\"count\":" + std::to_string(c.count)),
                  std::string::npos)
            << m;
        const Reply older = fetch(site.spaceHost() + "/ajax/member/getSubmitVideos?pagesize=100" +
                                  "&tid=0&page=" + p + "&keyword=&order=pubdate&mid=" + m);
        EXPECT_EQ(count(older.body, "\"aid\":"), c.rows) << m;
        EXPECT_NE(older.body.find(",\"count\":" + std::to_string(c.count)), std::string::npos) << m;
    }
    const auto byClick = site::uploaderVideos(site::kMidTwoFifty, "click");
    const auto byDate = site::uploaderVideos(site::kMidTwoFifty, "pubdate");
    ASSERT_EQ(byClick.size(), 250u);
    // If both orders began with the same video, a listing that ignored its order parameter could
    // go unnoticed.
    EXPECT_NE(byClick.front().aid, byDate.front().aid);

    const std::string search = site.apiHost() + "/x/space/arc/search?pn=1&ps=100&order=click" +
                               "&keyword=&mid=" + std::to_string(site::kMidHundred);
    // The refusal lasts until clearFaults, unlike failNext, which runs out after its count.
    site.setSearchListingRefused(true);
    EXPECT_EQ(fetch(search).status, 412);
    site.clearFaults();
    EXPECT_EQ(fetch(search).status, 200);

    const Reply stat = fetch(site.apiHost() + "/x/relation/stat?jsonp=jsonp&vmid=" +
                             std::to_string(site::kMidCatalogue));
    EXPECT_NE(stat.body.find("\"following\":3,"), std::string::npos) << stat.body;
    // The closing brace marks the end of the number, so 250000 would not match.
    EXPECT_NE(stat.body.find("\"follower\":25000}"), std::string::npos) << stat.body;
}

// The knobs share one path, so each has to be used up or switched off before the next is tried.
TEST_F(SiteServer, FaultKnobs) {
    const std::string path = site::StandInSite::syntheticPath(100000);
    const std::string url = site.webHost() + path;

    site.failNext(path, 2, 503);
    EXPECT_EQ(fetch(url).status, 503);
    EXPECT_EQ(fetch(url).status, 503);
    // Two failures were ordered and used up, so the third request gets the full body.
    EXPECT_EQ(fetch(url).body, synthetic(0, 100000));

    // The full body fetched above is already counted; without this reset the byte check below
    // would not see 1000.
    site.resetCounters();
    site.cutBodyAfter(path, 1000);
    const Reply cut = fetch(url);
    // libcurl reports a partial file because the connection ends before the announced length has
    // arrived.
    EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(cut.body, synthetic(0, 1000));
    EXPECT_EQ(site.bytesServed(path), 1000);
    EXPECT_EQ(fetch(url).body.size(), 100000u);  // count 1: the next one is whole

    // Cut at the source: the transfer is whole, the answer is not.
    site.shortenBody(path, 1500);
    Reply shortened = fetch(url);
    EXPECT_EQ(shortened.code, CURLE_OK);
    // The announced length shrinks with the body, so libcurl has nothing to complain about; a
    // client must find the loss by other means.
    EXPECT_EQ(shortened.headers["content-length"], "1500");
    EXPECT_EQ(shortened.body, synthetic(0, 1500));
    // Open ranges end at the shortened size: from 1000 to 1499 is 500 bytes.
    EXPECT_EQ(fetch(url, "1000-").body, synthetic(1000, 500));
    site.shortenBody(path, -1);
    EXPECT_EQ(fetch(url).body.size(), 100000u);

    site.setNoRange(path);
    Reply whole = fetch(url, "500-599");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body.size(), 100000u);
    // operator[] gives an empty string for an absent header, so this passes both when the header
    // is missing and when it says something else.
    EXPECT_NE(whole.headers["accept-ranges"], "bytes");
    site.setNoRange(path, false);

    site.setNoContentLength(path);
    Reply chunked = fetch(url);
    // Uses count because the point is that the header is absent, not that its value is empty.
    EXPECT_EQ(chunked.headers.count("content-length"), 0u);
    EXPECT_EQ(chunked.headers["transfer-encoding"], "chunked");
    EXPECT_EQ(chunked.body, synthetic(0, 100000));
    site.setNoContentLength(path, false);

    site.redirect(path, site.webHost() + site::StandInSite::syntheticPath(10), 301);
    Reply moved = fetch(url);
    EXPECT_EQ(moved.status, 301);
    EXPECT_EQ(moved.headers["location"], site.webHost() + "/synthetic/10.bin");
    site.clearFaults();
    EXPECT_EQ(fetch(url).status, 200);

    // A knob keyed by a full target hits that target only, ahead of one keyed by its path.
    site.failNext(path, 5, 503);
    site.failNext(path + "?page=3", 1, 500);
    EXPECT_EQ(fetch(url + "?page=3").status, 500);
    // The knob for this target is used up but still stands in front of the path's, which has
    // failures left; hence 200 and not 503.
    EXPECT_EQ(fetch(url + "?page=3").status, 200);
    // No knob names this target, so the path's applies.
    EXPECT_EQ(fetch(url + "?page=2").status, 503);
}

// Stopping must break off a response that is still being held back, or the join would wait on the
// client's timeout.
TEST_F(SiteServer, StallEndsWhenTheServerStops) {
    const std::string path = site::StandInSite::syntheticPath(5000);
    site.stall(path, 600000);
    Reply stalled;
    std::thread client([&] { stalled = fetch(site.webHost() + path); });
    // Wait until the request has arrived, then stop while its body is held back.
    while (site.requestCount(path) == 0) std::this_thread::yield();
    // By now the request is counted but none of its body has left, so the stop falls inside the
    // stall.
    site.stop();
    client.join();
    EXPECT_NE(stalled.code, CURLE_OK);
    // The counters can still be read after the stop, and the body that was held back is not
    // counted as served.
    EXPECT_EQ(site.bytesServed(path), 0);
}

// Held GETs wait for release, however long; HEADs and other paths are not held, and after the
// release later GETs pass at once. Clearing the faults releases too.
TEST_F(SiteServer, HeldTransfersWaitForTheirRelease) {
    const std::string path = site::StandInSite::syntheticPath(5000);
    const std::string other = site::StandInSite::syntheticPath(5001);
    // The hold must be in place before the threads start, or their requests could pass straight
    // through.
    site.hold(path);
    EXPECT_EQ(fetch(site.webHost() + path, "", true).status, 200);
    EXPECT_EQ(fetch(site.webHost() + other).body.size(), 5001u);
    Reply first, second;
    // A full and a ranged GET on the same path are held together, and one release must free both.
    std::thread a([&] { first = fetch(site.webHost() + path); });
    std::thread b([&] { second = fetch(site.webHost() + path, "0-9"); });
    while (site.held(path) < 2) std::this_thread::yield();
    // Both requests are known to be held by now; the pause gives bytes that slip out too early
    // time to show in the counter.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(site.bytesServed(path), 0);
    site.release(path);
    a.join();
    b.join();
    EXPECT_EQ(first.body.size(), 5000u);
    EXPECT_EQ(second.body.size(), 10u);
    // The released requests no longer count as held, and the GET that follows must not be caught
    // by the old hold.
    EXPECT_EQ(site.held(path), 0);
    EXPECT_EQ(fetch(site.webHost() + path).body.size(), 5000u);

    // A released path can be held again.
    site.hold(path);
    Reply third;
    std::thread c([&] { third = fetch(site.webHost() + path); });
    while (site.held(path) < 1) std::this_thread::yield();
    // This has to wake the waiting request as well as forget the hold; otherwise c would not
    // finish before its timeout.
    site.clearFaults();
    c.join();
    EXPECT_EQ(third.body.size(), 5000u);

    // A key with a query holds that target only.
    const std::string target = path + "?one";
    site.hold(target);
    EXPECT_EQ(fetch(site.webHost() + path + "?two").body.size(), 5000u);
    Reply fourth;
    std::thread d([&] { fourth = fetch(site.webHost() + target); });
    while (site.held(target) < 1) std::this_thread::yield();
    // Held requests are counted under the key that caught them, so the bare path shows none
    // although the request is for that path.
    EXPECT_EQ(site.held(path), 0);
    site.release(target);
    d.join();
    EXPECT_EQ(fourth.body.size(), 5000u);
}

// A paced site sends the same bytes, ranges included, no faster than its rate.
TEST(SitePacing, FileBodiesKeepTheirBytesAndTakeTheirTime) {
    site::SiteOptions options;
    options.bytesPerSecond = 100000;
    site::StandInSite paced(options);
    ASSERT_TRUE(paced.start(0));
    const std::string url = paced.webHost() + site::StandInSite::syntheticPath(60000);

    // A steady clock cannot be moved by a change of system time. At this rate the body is worth
    // 0.6 s, and connecting can only add to that, so a lower bound is checked and no upper one
    // that a busy machine could break.
    const auto started = std::chrono::steady_clock::now();
    const Reply whole = fetch(url);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, synthetic(0, 60000));
    // 60 000 bytes at 100 000 per second: the last piece may not leave before 0.5 s.
    EXPECT_GE(took, std::chrono::milliseconds(500));

    // Pacing must not disturb the offsets: the range covers 50000 to 59999, both included, which
    // is 10000 bytes.
    const Reply part = fetch(url, "50000-59999");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, synthetic(50000, 10000));
}

}  // namespace
