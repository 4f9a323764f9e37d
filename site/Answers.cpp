#include "Answers.h"

#include <openssl/evp.h>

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

std::string pageEntry(const PartInfo& p, int page) {
    return "{\"cid\":" + p.cid + ",\"page\":" + num(page) + ",\"from\":\"vupload\",\"part\":\"" +
           p.rawName +
           "\",\"duration\":8,\"vid\":\"\",\"weblink\":\"\","
           "\"dimension\":{\"width\":320,\"height\":240,\"rotate\":0}}";
}

std::string pagesList(const CatalogueEntry& e, bool closed) {
    std::string s = "\"pages\":[";
    for (std::size_t i = 0; i < e.parts.size(); ++i) {
        if (i) s += ",";
        s += pageEntry(e.parts[i], static_cast<int>(i) + 1);
    }
    if (closed) s += "]";
    return s;
}

std::string episodeEntry(std::int64_t aid, const PartInfo& p, int id) {
    return "{\"aid\":" + num(aid) + ",\"badge\":\"\",\"cid\":" + p.cid +
           ",\"cover\":\"\",\"id\":" + num(id) + ",\"titleFormat\":\"" + p.titleFormat +
           "\",\"longTitle\":\"" + p.rawName +
           "\",\"duration\":8080,\"sectionType\":" + num(p.sectionType) + ",\"status\":2}";
}

std::string uploadState(const CatalogueEntry& e) {
    std::string s = "{\"aid\":" + num(e.aid) + ",\"videoData\":{\"aid\":" + num(e.aid) +
                    ",\"videos\":" + num(static_cast<std::int64_t>(e.parts.size())) +
                    ",\"tid\":17,\"copyright\":1,\"title\":\"" + e.rawTitle +
                    "\",\"pubdate\":1546300800,\"desc\":\"\","
                    "\"owner\":{\"mid\":" +
                    num(kMidCatalogue) + ",\"name\":\"目录君\",\"face\":\"\"},";
    switch (e.shape) {
        case PageShape::EpListBeforePages: {
            PartInfo decoy;
            decoy.cid = num(e.aid * 1000 + 901);
            decoy.titleFormat = "第1话";
            decoy.rawName = "不该出现";
            s = "{\"epList\":[" + episodeEntry(e.aid, decoy, 1) + "]," + s.substr(1);
            s += pagesList(e, true);
            break;
        }
        case PageShape::NoListEnd:
            s += pagesList(e, false);
            return s;  // nothing that could close the list follows
        case PageShape::NoList:
            s += "\"stat\":{\"view\":0,\"danmaku\":0}";
            break;
        default:
            s += pagesList(e, true);
            break;
    }
    s += ",\"stat\":{\"aid\":" + num(e.aid) +
         ",\"view\":1024,\"danmaku\":64,\"reply\":8,\"favorite\":16}},"
         "\"upData\":{\"mid\":" +
         num(kMidCatalogue) + ",\"name\":\"目录君\"},\"related\":[]}";
    return s;
}

std::string seriesState(const CatalogueEntry& e) {
    std::string s = "{\"mediaInfo\":{\"id\":" + num(e.aid) + ",\"ssType\":1,\"title\":\"" +
                    e.rawTitle +
                    "\",\"evaluate\":\"\",\"rating\":{\"score\":9.6,\"count\":128}},"
                    "\"epList\":[";
    for (std::size_t i = 0; i < e.parts.size(); ++i) {
        if (i) s += ",";
        s += episodeEntry(e.aid, e.parts[i], 300 + static_cast<int>(i));
    }
    s += "],\"epInfo\":{\"id\":300},\"sections\":[],\"ssId\":" + num(e.aid) + "}";
    return s;
}

std::string dataAnswer(const std::string& data) {
    return "{\"code\":0,\"message\":\"0\",\"ttl\":1,\"data\":" + data + "}";
}

const char kUnknownMid[] = "{\"code\":-404,\"message\":\"no such user\",\"ttl\":1}";

std::string vlist(std::int64_t mid, int page, const std::string& order, std::int64_t* count) {
    const auto all = uploaderVideos(mid, order);
    *count = static_cast<std::int64_t>(all.size());
    const UploaderInfo* up = findUploader(mid);
    std::string s = "[";
    const std::size_t from = page >= 1 ? static_cast<std::size_t>(page - 1) * 100 : all.size();
    for (std::size_t i = from; i < all.size() && i < from + 100; ++i) {
        const auto& v = all[i];
        if (i != from) s += ",";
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
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr)) return {};
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

std::string jsonString(const std::string& text) {
    std::string s = "\"";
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

std::string videoPage(const CatalogueEntry& e) {
    const std::string state = e.shape == PageShape::Series ? seriesState(e) : uploadState(e);
    return kPageHead + state + kPageTail;
}

std::string playInfo(const std::string& cid, int qn, const std::string& segmentBase) {
    CidInfo info;
    if (!findCid(cid, &info)) return {};
    const int quality = chosenQuality(info.qualities, qn);
    const int n = info.segments;
    std::string accept;
    for (int q : info.qualities) accept += (accept.empty() ? "" : ",") + num(q);
    std::string s = "{\"from\":\"local\",\"result\":\"suee\",\"quality\":" + num(quality) +
                    ",\"format\":\"flv\",\"timelength\":8080,\"accept_quality\":[" + accept +
                    "],\"video_codecid\":7,\"seek_param\":\"start\",\"durl\":[";
    // Multi-segment answers list their segments out of order: readers must sort by "order".
    std::vector<int> orders;
    for (int k = 1; k <= n; ++k) orders.push_back(k);
    if (n >= 2) std::swap(orders[0], orders[1]);
    for (std::size_t i = 0; i < orders.size(); ++i) {
        const int k = orders[i];
        if (i) s += ",";
        const std::string url =
            segmentBase + "/flv/" + cid + "-" + num(quality) + "-" + num(k) + ".flv?e=x\\u0026v=1";
        s += "{\"order\":" + num(k) + ",\"length\":" + num(8080 / n) +
             ",\"size\":" + num(static_cast<std::int64_t>(flvSegment(k, n).size())) +
             ",\"ahead\":\"\",\"vhead\":\"\",\"url\":\"" + url + "\",\"backup_url\":null}";
    }
    return s + "]}";
}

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
    if (statedCount > 0) count = statedCount;
    return dataAnswer("{\"list\":{\"tlist\":{},\"vlist\":" + list + "},\"page\":{\"count\":" +
                      num(count) + ",\"pn\":" + num(page) + ",\"ps\":100}}");
}

std::string submissionListing(std::int64_t mid, int page, const std::string& order,
                              std::int64_t statedCount) {
    std::int64_t count = 0;
    const std::string list = vlist(mid, page, order, &count);
    if (statedCount > 0) count = statedCount;
    return "{\"status\":true,\"data\":{\"tlist\":{},\"vlist\":" + list +
           ",\"count\":" + num(count) + ",\"pages\":" + num((count + 99) / 100) + "}}";
}

}  // namespace site
