/*
 * Builds the text bodies the site answers with: HTML video pages around a JSON state, play-address
 * objects, uploader statistics and video listings. A body starts as key and value pairs whose
 * values are already JSON text; decorate() may surround them with extra members, object() joins
 * them, and shaped() escapes the finished text. Video pages and play answers pass through these
 * steps, while statistics and listings are joined directly and have no shape. The data comes from
 * the catalogue lookups, and nothing is kept between calls.
 */
#include "Answers.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "Flv.h"

namespace site {

namespace {

std::string num(std::int64_t v) {
    return std::to_string(v);
}

const char kPageHead[] =
    "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width\"><title>Kestrova 视频</title>"
    "<link rel=\"stylesheet\" href=\"/static/player.css\"></head><body><div id=\"app\"></div>"
    "<script>window.__INITIAL_STATE__=";
// Nothing after the state may hold a closing "}]": one page checks a list that never closes.
const char kPageTail[] =
    ";(function(){var s=document.currentScript;s.parentNode.removeChild(s);}());</script>"
    "<script src=\"/static/player.js\" defer></script></body></html>\n";

// One JSON object's members: key as written between its quotes, and the value's JSON text.
using Members = std::vector<std::pair<std::string, std::string>>;

// Adds quotes but escapes nothing, so the text must already be valid inside a JSON string, as
// rawName and rawTitle are. Decoded text has to go through jsonString() instead.
std::string quoted(const std::string& raw) {
    return "\"" + raw + "\"";
}

// The shuffled shape writes the keys reversed and rotated by `seed`, so that neighbouring
// entries differ from each other as well as from the usual order.
std::string object(Members members, AnswerShape shape, std::size_t seed = 0) {
    // With fewer than two members there is no other order, and the size check also keeps the
    // modulo below from dividing by zero.
    if (shape == AnswerShape::Shuffled && members.size() > 1) {
        // Members a, b, c with seed 1 become c, b, a and then b, a, c; with seed 2 they become a,
        // c, b.
        std::reverse(members.begin(), members.end());
        std::rotate(members.begin(),
                    members.begin() + static_cast<std::ptrdiff_t>(seed % members.size()),
                    members.end());
    }
    std::string s = "{";
    for (const auto& [key, value] : members) {
        // The text already holds the opening brace, so a length above 1 means a member was written
        // and a comma is due.
        if (s.size() > 1) s += ",";
        s += quoted(key) + ":" + value;
    }
    return s + "}";
}

// Members the decorated shape puts around the real ones.
void decorate(Members& members, AnswerShape shape, Members front, const Members& back) {
    if (shape != AnswerShape::Decorated) return;
    // The real members keep their usual order between the two groups. front is a by-value copy, so
    // it can grow here without touching the caller's list, such as the shared title decoys.
    front.insert(front.end(), members.begin(), members.end());
    front.insert(front.end(), back.begin(), back.end());
    members = std::move(front);
}

// The escaped shape: every non-ASCII character as \uXXXX (a surrogate pair above U+FFFF) and
// every "/" as "\/"; escapes already in the text are kept as they are.
std::string escapedJson(const std::string& json) {
    std::string out;
    char buf[16];
    // Appends one UTF-16 unit as a backslash, "u" and four lowercase hex digits.
    auto unit = [&](unsigned u) {
        std::snprintf(buf, sizeof buf, "\\u%04x", u);
        out += buf;
    };
    for (std::size_t i = 0; i < json.size();) {
        const auto c = static_cast<unsigned char>(json[i]);
        // Copies the backslash together with the character after it. Taken alone, the slash of an
        // existing "\/" would be escaped a second time, and the second half of "\\" would be read
        // as the start of a new escape.
        if (c == '\\' && i + 1 < json.size()) {
            out.append(json, i, 2);
            i += 2;
        } else if (c == '/') {
            out += "\\/";
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            // The lead byte gives the sequence length: F0 and up is 4 bytes, E0 and up is 3,
            // anything else here is 2. This relies on the input being well-formed UTF-8.
            const int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            // Keeps the payload bits of the lead byte: the mask is 0x1F for 2 bytes, 0x0F for 3
            // and 0x07 for 4. The loop then adds six bits per following byte and stops at the end
            // of the text.
            char32_t code = c & (0x3F >> (length - 1));
            for (int k = 1; k < length && i + k < json.size(); ++k)
                code = code << 6 | (static_cast<unsigned char>(json[i + k]) & 0x3F);
            i += length;
            // Bytes F0 9F 8E AC give 0x1F3AC. Less 0x10000 that is 0xF3AC, whose upper bits 0x3C
            // give d83c and whose low ten bits 0x3AC give dfac.
            if (code >= 0x10000) {
                code -= 0x10000;
                unit(0xD800 + (code >> 10));
                unit(0xDC00 + (code & 0x3FF));
            } else {
                unit(code);
            }
        }
    }
    return out;
}

// Runs on complete JSON text, because escaping applies to keys and values alike; the other shapes
// are already settled while the objects are built.
std::string shaped(const std::string& json, AnswerShape shape) {
    return shape == AnswerShape::Escaped ? escapedJson(json) : json;
}

// Writes one entry of the "pages" list. The cid goes in as a bare number and the part name as raw
// JSON text. The decoys repeat the real keys inside a nested object and inside an escaped string,
// where a plain text search would find them first or last.
std::string pageEntry(const PartInfo& p, int page, AnswerShape shape) {
    Members m = {
        {"cid", p.cid},          {"page", num(page)},
        {"from", "\"vupload\""}, {"part", quoted(p.rawName)},
        {"duration", "8"},       {"vid", "\"\""},
        {"weblink", "\"\""},     {"dimension", "{\"width\":320,\"height\":240,\"rotate\":0}"}};
    decorate(m, shape,
             {{"meta", "{\"cid\":0,\"part\":\"诱饵\",\"page\":9}"},
              {"first_cid", "0"},
              {"part_name", "\"诱饵\""},
              {"note", "\"C:\\\\\""}},
             {{"subpart", "\"诱饵\""},
              {"cid_str", "\"0\""},
              {"share", "\"\\\"cid\\\":0,\\\"part\\\":\\\"诱饵\\\"\""}});
    // The page number is the seed, so neighbours rotate differently: shuffled page 1 starts with
    // "weblink" and page 2 with "vid".
    return object(std::move(m), shape, static_cast<std::size_t>(page));
}

// Returns the key and the list together. With closed false the final bracket is left off, which
// makes the result usable only as the very end of a state.
std::string pagesList(const CatalogueEntry& e, bool closed, AnswerShape shape) {
    std::string s = "\"pages\":[";
    for (std::size_t i = 0; i < e.parts.size(); ++i) {
        if (i) s += ",";
        s += pageEntry(e.parts[i], static_cast<int>(i) + 1, shape);
    }
    if (closed) s += "]";
    return s;
}

// Writes one entry of an "epList". The long title comes from rawName, and id serves both as the
// episode's id and as the shuffle seed.
std::string episodeEntry(std::int64_t aid, const PartInfo& p, int id, AnswerShape shape) {
    Members m = {{"aid", num(aid)},
                 {"badge", "\"\""},
                 {"cid", p.cid},
                 {"cover", "\"\""},
                 {"id", num(id)},
                 {"titleFormat", quoted(p.titleFormat)},
                 {"longTitle", quoted(p.rawName)},
                 {"duration", "8080"},
                 {"sectionType", num(p.sectionType)},
                 {"status", "2"}};
    decorate(m, shape,
             {{"badge_info",
               "{\"cid\":0,\"sectionType\":1,\"longTitle\":\"诱饵\",\"titleFormat\":\"诱饵\"}"},
              {"long_title", "\"诱饵\""},
              {"titleFormatLong", "\"诱饵\""},
              {"sectionTypeName", "\"诱饵\""}},
             {{"section_type", "1"},
              {"cidList", "[0,1]"},
              {"share_copy", "\"\\\"longTitle\\\":\\\"诱饵\\\",\\\"sectionType\\\":1\""}});
    return object(std::move(m), shape, static_cast<std::size_t>(id));
}

// Decoys in front of a real title: names holding "title", and a title-like text escaped.
const Members kTitleDecoys = {{"subtitle", "\"诱饵\""},
                              {"share_title", "\"诱饵\""},
                              {"x\\\"title", "\"诱饵\""},
                              {"summary", "\"\\\"title\\\":\\\"诱饵\\\"\""}};

// Builds the state of every page that is not a series. The page shape decides where the part list
// stands, or whether there is one.
std::string uploadState(const CatalogueEntry& e, AnswerShape shape) {
    Members video = {
        {"aid", num(e.aid)},
        {"videos", num(static_cast<std::int64_t>(e.parts.size()))},
        {"tid", "17"},
        {"copyright", "1"},
        {"title", quoted(e.rawTitle)},
        {"pubdate", "1546300800"},
        {"desc", "\"\""},
        {"owner", "{\"mid\":" + num(kMidCatalogue) + ",\"name\":\"目录君\",\"face\":\"\"}"},
        {"stat",
         "{\"aid\":" + num(e.aid) + ",\"view\":1024,\"danmaku\":64,\"reply\":8,\"favorite\":16}"}};
    // Decorating comes before "pages" is added, so in the decorated shape the list still follows
    // all the other video members.
    decorate(video, shape, kTitleDecoys, {});
    std::string head;
    switch (e.shape) {
        case PageShape::EpListBeforePages: {
            // This episode belongs to no catalogue part: its cid is 10006901, while the real parts
            // are 10006001 and 10006002. A row with it shows that the wrong list was read.
            PartInfo decoy;
            decoy.cid = num(e.aid * 1000 + 901);
            decoy.titleFormat = "第1话";
            decoy.rawName = "不该出现";
            // Kept outside the video object, so shuffling that object's keys cannot move this list
            // behind "pages".
            head = "\"epList\":[" + episodeEntry(e.aid, decoy, 1, shape) + "],";
            // pagesList() returns the key as well; dropping the 8 characters of "pages": with
            // their quotes and colon leaves the bracketed list as the value.
            video.emplace_back("pages", pagesList(e, true, shape).substr(8));
            break;
        }
        case PageShape::NoListEnd: {
            // The list stands last and nothing that could close it follows.
            const std::string rest = object(std::move(video), shape);
            // Cuts the closing brace off the video object and appends the open list by hand. Going
            // through object() would let the shuffled shape move the list away from the end and
            // would add a brace after it.
            return "{\"aid\":" + num(e.aid) + ",\"videoData\":" + rest.substr(0, rest.size() - 1) +
                   "," + pagesList(e, false, shape);
        }
        case PageShape::NoList:
            break;
        default:
            video.emplace_back("pages", pagesList(e, true, shape).substr(8));
            break;
    }
    return "{" + head + "\"aid\":" + num(e.aid) +
           ",\"videoData\":" + object(std::move(video), shape) +
           ",\"upData\":{\"mid\":" + num(kMidCatalogue) + ",\"name\":\"目录君\"},\"related\":[]}";
}

// Builds a series state, where the rows come from "epList" and the title from "mediaInfo".
std::string seriesState(const CatalogueEntry& e, AnswerShape shape) {
    Members media = {{"id", num(e.aid)},
                     {"ssType", "1"},
                     {"title", quoted(e.rawTitle)},
                     {"evaluate", "\"\""},
                     {"rating", "{\"score\":9.6,\"count\":128}"}};
    decorate(media, shape, kTitleDecoys, {});
    std::string s = "{\"mediaInfo\":" + object(std::move(media), shape) + ",\"epList\":[";
    for (std::size_t i = 0; i < e.parts.size(); ++i) {
        if (i) s += ",";
        // Episode ids count up from 300, so the first one matches the id given in "epInfo" below.
        s += episodeEntry(e.aid, e.parts[i], 300 + static_cast<int>(i), shape);
    }
    s += "],\"epInfo\":{\"id\":300},\"sections\":[],\"ssId\":" + num(e.aid) + "}";
    return s;
}

// Wraps JSON text in the success envelope; data is inserted unchanged and must be a complete
// value.
std::string dataAnswer(const std::string& data) {
    return "{\"code\":0,\"message\":\"0\",\"ttl\":1,\"data\":" + data + "}";
}

const char kUnknownMid[] = "{\"code\":-404,\"message\":\"no such user\",\"ttl\":1}";

// Writes one listing page of up to 100 videos, and sets count to the uploader's total rather than
// to the number on this page. An unknown mid gives an empty list and a count of 0.
std::string vlist(std::int64_t mid, int page, const std::string& order, std::int64_t* count) {
    const auto all = uploaderVideos(mid, order);
    *count = static_cast<std::int64_t>(all.size());
    const UploaderInfo* up = findUploader(mid);
    std::string s = "[";
    // Page 2 of 101 videos starts at index 100 and holds one entry. A page below 1 starts at the
    // end, which gives an empty list, as does a page past the last.
    const std::size_t from = page >= 1 ? static_cast<std::size_t>(page - 1) * 100 : all.size();
    for (std::size_t i = from; i < all.size() && i < from + 100; ++i) {
        const auto& v = all[i];
        if (i != from) s += ",";
        // Titles and names are decoded text here, so they pass through jsonString(), unlike the
        // raw names on video pages.
        s += "{\"comment\":" + num(v.play % 97) + ",\"typeid\":17,\"play\":" + num(v.play) +
             ",\"pic\":\"\",\"subtitle\":\"\",\"description\":\"\",\"copyright\":\"1\","
             "\"title\":" +
             jsonString(v.title) + ",\"review\":0,\"author\":" + jsonString(up ? up->name : "") +
             ",\"mid\":" + num(mid) + ",\"created\":" + num(v.created) +
             ",\"length\":\"00:08\",\"video_review\":" + num(v.play % 13) +
             ",\"aid\":" + num(v.aid) + ",\"hide_click\":false}";
    }
    return s + "]";
}

}  // namespace

std::string md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A failed digest yields an empty string, which a caller can tell from a real result of 32 hex
    // digits.
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr)) return {};
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

// Escapes quotes, backslashes and control characters, and copies UTF-8 bytes as they are. Slashes
// and non-ASCII characters are left for escapedJson().
std::string jsonString(const std::string& text) {
    std::string s = "\"";
    // The unsigned type matters: as a negative char, a UTF-8 byte would pass the test for values
    // below 0x20 and be written as a control character.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            s += '\\';
            s += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            s += buf;
        } else {
            s += static_cast<char>(c);
        }
    }
    return s + "\"";
}

const char* shapeName(AnswerShape shape) {
    switch (shape) {
        case AnswerShape::Plain:
            return "plain";
        case AnswerShape::Shuffled:
            return "shuffled";
        case AnswerShape::Escaped:
            return "escaped";
        case AnswerShape::Decorated:
            return "decorated";
    }
    // Reached only for a value that is none of the enumerators.
    return "?";
}

// Only the state is escaped. The surrounding HTML is the same in every shape, so its title stays
// UTF-8 and its closing tags keep their slashes.
std::string videoPage(const CatalogueEntry& e, AnswerShape shape) {
    const std::string state =
        e.shape == PageShape::Series ? seriesState(e, shape) : uploadState(e, shape);
    return kPageHead + shaped(state, shape) + kPageTail;
}

// Returns the plain address, without JSON escaping; playInfo() adds that when it embeds the text.
std::string segmentAddress(const std::string& segmentBase, const std::string& cid, int quality,
                           int k, AnswerShape shape) {
    std::string address =
        segmentBase + "/flv/" + cid + "-" + num(quality) + "-" + num(k) + ".flv?e=x&v=1";
    if (shape == AnswerShape::Decorated) address += "&sig=" + cid + "|" + num(k);
    return address;
}

// Looks up the cid, picks a quality, lists one "durl" entry per segment and wraps them in the
// answer object.
std::string playInfo(const std::string& cid, int qn, const std::string& segmentBase,
                     AnswerShape shape) {
    CidInfo info;
    if (!findCid(cid, &info)) return {};
    // The answer states the quality really chosen, which can differ from qn: a video with only 80
    // answers 80 to a request for 16.
    const int quality = chosenQuality(info.qualities, qn);
    const int n = info.segments;
    std::string accept;
    for (int q : info.qualities) accept += (accept.empty() ? "" : ",") + num(q);
    // Multi-segment answers list their segments out of order: readers must sort by "order".
    std::vector<int> orders;
    for (int k = 1; k <= n; ++k) orders.push_back(k);
    // Three segments are listed as 2, 1, 3, while each entry keeps its true number in "order".
    if (n >= 2) std::swap(orders[0], orders[1]);
    std::string durl = "[";
    for (std::size_t i = 0; i < orders.size(); ++i) {
        const int k = orders[i];
        std::string url = jsonString(segmentAddress(segmentBase, cid, quality, k, shape));
        // Must follow jsonString(), which would double the backslash of the escape. Only the first
        // "&" is replaced, so the decorated address carries its second one literally. The address
        // holds "&v=1", so there is one to find.
        url.replace(url.find('&'), 1, "\\u0026");
        // The length is an integer share of the total: three segments get 2693 each, adding up to
        // 8079 rather than 8080. The size is measured on the segment that flvSegment() builds for
        // the same k and n.
        Members segment = {{"order", num(k)},
                           {"length", num(8080 / n)},
                           {"size", num(static_cast<std::int64_t>(flvSegment(k, n).size()))},
                           {"ahead", "\"\""},
                           {"vhead", "\"\""},
                           {"url", url},
                           {"backup_url", "null"}};
        // The hint counts against the real order: with three segments, segment 1 gets 3.
        decorate(segment, shape, {{"order_hint", num(n + 1 - k)}, {"url_expires", "1546300800"}},
                 {{"backup_urls", "[\"http://backup.invalid/x.flv\"]"}});
        if (i) durl += ",";
        durl += object(std::move(segment), shape, i);
    }
    durl += "]";
    Members answer = {
        {"from", "\"local\""},  {"result", "\"suee\""},      {"quality", num(quality)},
        {"format", "\"flv\""},  {"timelength", "8080"},      {"accept_quality", "[" + accept + "]"},
        {"video_codecid", "7"}, {"seek_param", "\"start\""}, {"durl", durl}};
    decorate(answer, shape, {{"quality_text", "\"高清\""}, {"durl_count", num(n)}},
             {{"accept_description", "[\"高清 1080P\",\"清晰 480P\"]"},
              {"support_formats", "[{\"quality\":16,\"format\":\"flv360\"}]"}});
    return shaped(object(std::move(answer), shape), shape);
}

// As in the other two statistics answers, an unknown mid gets the -404 object, which has no "data"
// member.
std::string relationStat(std::int64_t mid) {
    const UploaderInfo* up = findUploader(mid);
    if (!up) return kUnknownMid;
    return dataAnswer("{\"mid\":" + num(mid) + ",\"following\":" + num(up->following) +
                      ",\"whisper\":0,\"black\":0,\"follower\":" + num(up->follower) + "}");
}

std::string upStat(std::int64_t mid) {
    const UploaderInfo* up = findUploader(mid);
    if (!up) return kUnknownMid;
    return dataAnswer("{\"archive\":{\"view\":" + num(up->views) +
                      "},\"article\":{\"view\":0},\"likes\":" + num(up->likes) + "}");
}

std::string accountInfo(std::int64_t mid) {
    const UploaderInfo* up = findUploader(mid);
    if (!up) return kUnknownMid;
    return dataAnswer("{\"mid\":" + num(mid) + ",\"name\":" + jsonString(up->name) +
                      ",\"sex\":\"保密\",\"face\":\"\",\"sign\":\"\",\"level\":5}");
}

std::string searchListing(std::int64_t mid, int page, const std::string& order,
                          std::int64_t statedCount) {
    std::int64_t count = 0;
    const std::string list = vlist(mid, page, order, &count);
    // Replaces only the stated total; the list still holds the real videos, so the two can
    // disagree on purpose.
    if (statedCount > 0) count = statedCount;
    return dataAnswer("{\"list\":{\"tlist\":{},\"vlist\":" + list + "},\"page\":{\"count\":" +
                      num(count) + ",\"pn\":" + num(page) + ",\"ps\":100}}");
}

std::string submissionListing(std::int64_t mid, int page, const std::string& order,
                              std::int64_t statedCount) {
    std::int64_t count = 0;
    const std::string list = vlist(mid, page, order, &count);
    if (statedCount > 0) count = statedCount;
    // The page count is rounded up from the count as stated: 100 gives 1, 101 gives 2 and 0 gives
    // 0. A statedCount therefore changes it too.
    return "{\"status\":true,\"data\":{\"tlist\":{},\"vlist\":" + list +
           ",\"count\":" + num(count) + ",\"pages\":" + num((count + 99) / 100) + "}}";
}

}  // namespace site
