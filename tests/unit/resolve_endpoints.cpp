/*
 * Pins the exact text of the signatures, addresses, quality numbers, user agents and request
 * headers that the endpoint functions return. The results are compared with literals, so no
 * request is sent. Where a function takes SiteSettings, the tests pass a default-constructed
 * value, the one from otherSite(), or both, which shows that hosts and keys come from the
 * argument. The two digests checked alone by the first test appear again inside the play addresses
 * of the second.
 */
#include "core/Endpoints.h"

#include <gtest/gtest.h>

namespace {

using namespace resolve;

// The four hosts differ from each other, so an address built from the wrong host field fails its
// comparison. The digest expected for cid 987654 depends on AppSecret and has to be recomputed if
// that changes.
SiteSettings otherSite() {
    SiteSettings s;
    s.WebHost = QStringLiteral("https://w.example");
    s.ApiHost = QStringLiteral("https://a.example");
    s.InterfaceHost = QStringLiteral("https://i.example");
    s.SpaceHost = QStringLiteral("https://s.example");
    s.AppKey = QStringLiteral("0123456789abcdef");
    s.AppSecret = QStringLiteral("ffffffffffffffffffffffffffffffff");
    return s;
}

// Digests computed outside the program with md5sum over the parameter string and the secret.
TEST(Sign, MatchesIndependentDigests) {
    const SiteSettings builtIn;
    EXPECT_EQ(playSign(builtIn, "123", "64"), "17ba002358ea61208947e8cd50dd51bc");
    EXPECT_EQ(playSign(otherSite(), "987654", "16"), "9bfae50c227696e2e66e72bea6aa014d");
    // Hashed as UTF-8.
    EXPECT_EQ(signParams(QStringLiteral("标"), QStringLiteral("题")),
              "32c65d8d7431e76029678ec7bb73a5ab");
}

// Whole strings are compared, so the order of the query keys counts, and so does a key with no
// value such as keyword=.
TEST(Endpoints, AddressesKeepTheirKeyOrder) {
    const SiteSettings s = otherSite();
    const struct {
        QString built;
        const char* expected;
    } cases[] = {
        {videoPageUrl(s, "170001"), "https://w.example/video/av170001"},
        {legacyPlayUrl(s, "987654", "16"),
         "https://i.example/v2/playurl?appkey=0123456789abcdef&cid=987654&otype=json&qn=16"
         "&sign=9bfae50c227696e2e66e72bea6aa014d"},
        {legacyPlayUrl(SiteSettings{}, "123", "64"),
         "https://interface.kestrova.com/v2/playurl?appkey=5c4ffa22d34d13fe&cid=123&otype=json"
         "&qn=64&sign=17ba002358ea61208947e8cd50dd51bc"},
        {seriesPlayUrl(s, "55", "32"),
         "https://a.example/pgc/player/web/playurl?otype=json&cid=55&qn=32"},
        {commentUrl(s, "55"), "https://a.example/x/v1/dm/list.so?oid=55"},
        {relationStatUrl(s, "77"), "https://a.example/x/relation/stat?jsonp=jsonp&vmid=77"},
        {upStatUrl(s, "77"), "https://a.example/x/space/upstat?mid=77"},
        {accountInfoUrl(s, "77"), "https://a.example/x/space/acc/info?jsonp=jsonp&mid=77"},
        {searchListingUrl(s, "2", "click", "77"),
         "https://a.example/x/space/arc/search?pn=2&ps=100&order=click&keyword=&mid=77"},
        {submissionListingUrl(s, "3", "pubdate", "77"),
         "https://s.example/ajax/member/getSubmitVideos?pagesize=100&tid=0&page=3&keyword="
         "&order=pubdate&mid=77"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.built, QString::fromUtf8(c.expected));
}

// The index runs from the best quality down: 0 gives 80 and 3 gives 16.
TEST(Endpoints, QualityNumberFollowsTheBoxIndex) {
    const struct {
        int index;
        const char* qn;
    } cases[] = {{0, "80"}, {1, "64"}, {2, "32"}, {3, "16"}};
    for (const auto& c : cases)
        EXPECT_EQ(qualityNumber(c.index), QString::fromUtf8(c.qn)) << c.index;
}

TEST(Endpoints, AgentsAndHeaderSet) {
    EXPECT_EQ(mobileUserAgent(), "Mozilla/5.0 (iPhone; CPU iPhone OS 9_1 like Mac OS X)");
    EXPECT_EQ(desktopUserAgent(),
              "Mozilla/5.0 (Windows NT 6.1; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/70.0.3538.110 Safari/537.36");
    const auto headers = requestHeaders(otherSite());
    // Stops the test on a wrong size, because the lines below index both elements.
    ASSERT_EQ(headers.size(), 2);
    EXPECT_EQ(headers[0].first, "Accept");
    EXPECT_EQ(headers[0].second, "*/*");
    EXPECT_EQ(headers[1].first, "Referer");
    EXPECT_EQ(headers[1].second, "https://w.example");
    // With default settings the Referer is the built-in web host, so it follows WebHost here too.
    EXPECT_EQ(requestHeaders(SiteSettings{})[1].second, "https://www.kestrova.com");
}

}  // namespace
