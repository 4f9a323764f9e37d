/*
 * Runs an HTTP server on the loopback address that answers like a video site and can be told to
 * misbehave. A request passes through handle(), which counts it and gives early answers such as
 * redirects and failures, then route(), which finds the body, then serve(), which settles ranges
 * and validators and streams the body in pieces. Fault settings, holds and counters share one
 * mutex, and a condition variable wakes waiting answers on release or stop. stop() raises a flag
 * before it joins any thread, because waiting answers would otherwise block it. A second,
 * hand-written listener sends headers or body bytes very slowly.
 */
#include "StandInSite.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "Answers.h"
#include "Catalogue.h"
#include "Comments.h"
#include "Flv.h"

namespace site {

namespace {

// Checked against the size in the path, before varyLength() adds its extra.
constexpr std::int64_t kMaxSynthetic = std::int64_t{4} << 30;
// The largest piece handed to one write, and so the limit of the per-thread buffer.
constexpr std::size_t kChunk = 256 * 1024;

const char kJson[] = "application/json; charset=utf-8";

// Misbehaviour set for one path or full target. Where 0 is a meaningful setting, -1 means off. The
// fail, cut and stall counts are used up by requests; the other settings last until changed or
// cleared.
struct Faults {
    int failCount = 0;
    int failStatus = 0;
    std::int64_t cutAfter = -1;
    int cutCount = 0;
    int stallMs = 0;
    int stallCount = 0;
    bool noRange = false;
    bool noContentLength = false;
    int headStatus = 0;
    std::int64_t headLength = -1;
    // Added to the size of synthetic files from the second GET on; getsSeen tells the first from
    // the rest.
    std::int64_t varyBy = 0;
    int getsSeen = 0;
    std::int64_t statedLength = -1;
    std::int64_t shortenTo = -1;
    std::int64_t padding = 0;
    std::string redirectTo;
    int redirectStatus = 0;
    // With -1 or 0 a held GET waits before its first byte; the hold itself is switched on in
    // Impl::holding.
    std::int64_t holdAfter = -1;
    std::int64_t holdFrom = -1;  // only GETs whose range starts here are held; -1: all
    int version = 0;
    int validators = 0;
    bool ifRangeIgnored = false;
    bool rangesOnce = false;  // Range is served to the first GET only
    int rangedGets = 0;       // GETs with a Range seen while rangesOnce is on
    int trickleMs = 0;        // GETs go to the trickling listener
    bool trickleBody = false;
};

// A body the site can serve in pieces: its size and a way to fill any slice of it.
struct Resource {
    std::int64_t size = 0;
    std::function<void(std::int64_t offset, char* out, std::size_t length)> fill;
    std::string contentType;
    bool isFile = false;  // files announce Accept-Ranges
};

Resource fromText(std::string text, const std::string& type) {
    // The text is shared because the fill function is copied into the answer's callbacks and runs
    // after this function, and even the handler, has returned. The copies use one text.
    auto shared = std::make_shared<const std::string>(std::move(text));
    Resource r;
    r.size = static_cast<std::int64_t>(shared->size());
    r.fill = [shared](std::int64_t offset, char* out, std::size_t length) {
        std::copy_n(shared->data() + offset, length, out);
    };
    r.contentType = type;
    return r;
}

// One mixed 64-bit word per 8 synthetic bytes: cheap, and any shift of a range shows.
std::uint64_t syntheticWord(std::int64_t index) {
    std::uint64_t x = static_cast<std::uint64_t>(index) + 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

bool allDigits(const std::string& s, std::size_t maxLength = 15) {
    // At most 15 digits, so std::stoll cannot overflow and sums with these values stay far inside
    // 64 bits.
    return !s.empty() && s.size() <= maxLength &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::int64_t toInt(const std::string& s, std::int64_t fallback = -1) {
    // Signs, spaces, an empty string or too many digits give the fallback rather than an
    // exception.
    return allDigits(s) ? std::stoll(s) : fallback;
}

// "bytes=a-b", "bytes=a-" or "bytes=-n"; false when it is not one satisfiable range.
bool parseRange(const std::string& header, std::int64_t size, std::int64_t* first,
                std::int64_t* last) {
    // For a size of 1000, "bytes=-200" gives 800 to 999, "bytes=900-5000" is trimmed to 900 to
    // 999, and "bytes=1000-" is refused because it starts past the end. A list of ranges is
    // refused too.
    const std::string prefix = "bytes=";
    if (header.compare(0, prefix.size(), prefix) != 0) return false;
    const std::string rangeText = header.substr(prefix.size());
    const auto dash = rangeText.find('-');
    if (dash == std::string::npos || rangeText.find(',') != std::string::npos) return false;
    const std::string a = rangeText.substr(0, dash), b = rangeText.substr(dash + 1);
    if (a.empty()) {
        // Text that is not a number arrives as -1, so one test refuses both that and "bytes=-0".
        const std::int64_t n = toInt(b);
        if (n <= 0 || size == 0) return false;
        *first = std::max<std::int64_t>(0, size - n);
        *last = size - 1;
        return true;
    }
    *first = toInt(a);
    *last = b.empty() ? size - 1 : toInt(b);
    // Tested before the end is trimmed, so a reversed range such as "bytes=5-2" is refused; -1
    // from toInt() marks a bound that is not a number.
    if (*first < 0 || *last < 0 || *first > *last || *first >= size) return false;
    *last = std::min(*last, size - 1);
    return true;
}

}  // namespace

// State shared by the public methods, the server's pool threads and the trickling threads. The
// settings and counters declared after the mutex are read and changed with it held. The mutex is
// not recursive, so a method that locks must not be called by one that already holds it.
struct StandInSite::Impl {
    SiteOptions options;
    // Atomic because it is read while answers are built without the lock, and setShape() may run
    // at the same time.
    std::atomic<AnswerShape> shape{AnswerShape::Plain};
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;

    mutable std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    // Keyed by whatever string hold() was given; release() leaves the entry there with false.
    std::map<std::string, bool> holding;  // paths or targets whose GETs wait for release()
    std::map<std::string, int> waiting;   // GETs held now, per path
    std::uint64_t counterGeneration = 0;  // raised by resetCounters() or target
    std::map<std::string, Faults> faults;
    std::map<std::string, std::int64_t> bytes;
    std::map<std::string, int> requests;
    std::vector<std::string> log;
    int commentLimit = -1;
    int commentsAnswered = 0;
    bool searchRefused = false;
    bool submissionRefused = false;
    std::int64_t statedVideoCount = 0;

    // A listener of our own for answers httplib cannot give: header lines (or body bytes) sent
    // one at a time, far apart.
    int trickleSocket = -1;
    int tricklePort = 0;
    std::thread trickleAcceptor;
    std::vector<std::thread> trickling;  // guarded by lock
    int trickleListener();
    void trickleOne(int fd);
    void stopTrickling();

    // Knobs set for a full target (path and query) win over those set for its path.
    Faults* faultsFor(const httplib::Request& req) {
        // The caller must hold the lock, and the pointer is good only until the faults are
        // cleared. The two levels are not merged: an entry for "/a?x=1" hides all the settings
        // made for "/a".
        auto it = faults.find(req.target);
        if (it == faults.end()) it = faults.find(req.path);
        return it == faults.end() ? nullptr : &it->second;
    }

    std::string host(const char* name) const {
        return "http://" + std::string(name) + ".kestrova.localhost:" + std::to_string(port);
    }

    void handle(const httplib::Request& req, httplib::Response& res);
    bool route(const httplib::Request& req, Resource* out);
    void serve(const httplib::Request& req, httplib::Response& res, const std::string& path,
               Resource resource);
    bool waitForStall(int milliseconds);
    bool waitForRelease(const std::string& path);
    // Returns the counters' generation the bytes went into: a piece taken back after a failed
    // write is taken back only from the counters it was added to, not from ones reset since.
    std::uint64_t countBytes(const std::string& path, std::int64_t n) {
        std::lock_guard guard(lock);
        bytes[path] += n;
        return counterGeneration;
    }
    void uncountBytes(const std::string& path, std::int64_t n, std::uint64_t generation) {
        std::lock_guard guard(lock);
        if (generation == counterGeneration) bytes[path] -= n;
    }
};

void StandInSite::Impl::handle(const httplib::Request& req, httplib::Response& res) {
    // Range is answered here, with our own knobs; httplib must not apply it a second time.
    const_cast<httplib::Request&>(req).ranges.clear();
    const std::string& path = req.path;
    {
        std::lock_guard guard(lock);
        // Done before any fault is applied, so refused and failed requests count as well. Counts
        // go by path and the log by full target: "/v2/playurl?cid=1" is counted under
        // "/v2/playurl".
        ++requests[path];
        log.push_back(req.target);
        if (Faults* found = faultsFor(req)) {
            Faults& f = *found;
            // The order of these checks is the order of precedence. A redirect returns first, so
            // it does not use up failures queued by failNext().
            if (!f.redirectTo.empty()) {
                res.status = f.redirectStatus;
                res.set_header("Location", f.redirectTo);
                return;
            }
            if (f.trickleMs > 0 && req.method == "GET") {
                // The address carries the settings to the other listener: 200 ms with a slow body
                // becomes "/200/body". trickleListener() relies on the lock being held here.
                res.status = 307;
                res.set_header("Location", "http://127.0.0.1:" + std::to_string(trickleListener()) +
                                               "/" + std::to_string(f.trickleMs) +
                                               (f.trickleBody ? "/body" : "/headers"));
                return;
            }
            // A HEAD uses up a failure just as a GET does.
            if (f.failCount > 0) {
                --f.failCount;
                res.status = f.failStatus;
                res.set_content("failure on request\n", "text/plain");
                return;
            }
            if (f.headStatus && req.method == "HEAD") {
                res.status = f.headStatus;
                res.set_header("Allow", "GET");
                return;
            }
            // Answered without looking for the resource, so the stated length need not match what
            // a GET delivers.
            if (f.headLength >= 0 && req.method == "HEAD") {
                res.set_header("Accept-Ranges", "bytes");
                res.set_header("Content-Length", std::to_string(f.headLength));
                return;
            }
        }
        bool refused = false;
        if (path == kCommentPath && commentLimit >= 0) {
            // Refused requests are not added to the count. With a limit of 2, two requests are
            // answered and later ones get 412 until setCommentLimit() starts the count again.
            refused = commentsAnswered >= commentLimit;
            if (!refused) ++commentsAnswered;
        }
        if ((path == kSearchListingPath && searchRefused) ||
            (path == kSubmissionListingPath && submissionRefused))
            refused = true;
        if (refused) {
            res.status = 412;
            res.set_content("{\"code\":-412,\"message\":\"request was banned\"}", kJson);
            return;
        }
    }
    // The lock has been let go by now, and must be: route() and serve() take it themselves.
    Resource resource;
    if (!route(req, &resource)) {
        res.status = 404;
        res.set_content("not found\n", "text/plain");
        return;
    }
    serve(req, res, path, std::move(resource));
}

bool StandInSite::Impl::route(const httplib::Request& req, Resource* out) {
    const std::string& path = req.path;
    // With varyBy at 100, the first GET of a 1000-byte synthetic file sees 1000 bytes and later
    // ones 1100. A HEAD neither sees the change nor moves the count.
    std::int64_t variation = 0;
    if (req.method == "GET") {
        std::lock_guard guard(lock);
        if (Faults* f = faultsFor(req); f && f->varyBy != 0)
            variation = f->getsSeen++ > 0 ? f->varyBy : 0;
    }
    auto param = [&](const char* key) { return req.get_param_value(key); };

    if (path.rfind("/video/av", 0) == 0) {
        // The number starts after the 9 characters of "/video/av"; anything but digits is looked
        // up as -1.
        const CatalogueEntry* entry = findCatalogueEntry(toInt(path.substr(9)));
        if (!entry) return false;
        *out = fromText(videoPage(*entry, shape), "text/html; charset=utf-8");
        return true;
    }
    if (path == "/v2/playurl") {
        // The sign covers the query before "&sign=" exactly as sent, keys in their fixed order.
        const auto q = req.target.find('?');
        const std::string query = q == std::string::npos ? "" : req.target.substr(q + 1);
        // Rebuilt from the decoded values and compared with the raw query below. A missing, extra,
        // reordered or percent-escaped parameter therefore gives "invalid sign", even when the
        // hash fits the values.
        const std::string signed_ =
            "appkey=" + param("appkey") + "&cid=" + param("cid") + "&otype=json&qn=" + param("qn");
        const std::string sign = param("sign");
        std::string answer;
        if (param("appkey") != options.appKey) {
            answer = "{\"code\":-1,\"message\":\"invalid appkey\"}";
        } else if (query != signed_ + "&sign=" + sign ||
                   sign != md5Hex(signed_ + options.appSecret)) {
            answer = "{\"code\":-3,\"message\":\"invalid sign\"}";
        } else {
            // A found video gives a JSON object, and the status fields are put in right after its
            // opening brace: {"a":1} becomes {"code":0,"message":"","a":1}.
            answer =
                playInfo(param("cid"), static_cast<int>(toInt(param("qn"), 0)), host("www"), shape);
            if (answer.empty())
                answer = "{\"code\":-404,\"message\":\"no such video\"}";
            else
                answer.insert(1, "\"code\":0,\"message\":\"\",");
        }
        *out = fromText(answer, kJson);
        return true;
    }
    // Takes no signature, and nests the same play information under "result" instead of mixing the
    // status fields into it.
    if (path == "/pgc/player/web/playurl") {
        const std::string info =
            playInfo(param("cid"), static_cast<int>(toInt(param("qn"), 0)), host("www"), shape);
        *out =
            fromText(info.empty() ? "{\"code\":-404,\"message\":\"no such episode\"}"
                                  : "{\"code\":0,\"message\":\"success\",\"result\":" + info + "}",
                     kJson);
        return true;
    }
    // "/flv/" and ".flv" take 9 characters, so a longer path leaves a name that is not empty.
    if (path.rfind("/flv/", 0) == 0 && path.size() > 9 && path.ends_with(".flv")) {
        // /flv/<cid>-<quality>-<k>.flv
        const std::string name = path.substr(5, path.size() - 9);
        // For "/flv/77-80-2.flv" the first dash ends the cid 77, the last one starts k = 2, and 80
        // lies between them. The quality must be digits but does not change the content. A name
        // with a single dash is refused.
        const auto d1 = name.find('-'), d2 = name.rfind('-');
        if (d1 == std::string::npos || d1 == d2) return false;
        CidInfo info;
        if (!findCid(name.substr(0, d1), &info) || !allDigits(name.substr(d1 + 1, d2 - d1 - 1)))
            return false;
        // A sig is optional, but one that is sent must be the cid and k joined by a bar, "77|2" in
        // the example above.
        if (req.has_param("sig") && param("sig") != name.substr(0, d1) + "|" + name.substr(d2 + 1))
            return false;
        // A k that is not a number becomes 0, for which flvSegment() gives an empty string, and so
        // the answer is 404.
        const std::string segment =
            flvSegment(static_cast<int>(toInt(name.substr(d2 + 1), 0)), info.segments);
        if (segment.empty()) return false;
        *out = fromText(segment, "video/x-flv");
        out->isFile = true;
        return true;
    }
    if (path.rfind("/synthetic/", 0) == 0 && path.ends_with(".bin")) {
        // The prefix has 11 characters and the suffix 4, so what remains is the size: 1000 in
        // "/synthetic/1000.bin".
        std::int64_t size = toInt(path.substr(11, path.size() - 15));
        if (size < 0 || size > kMaxSynthetic) return false;
        // Keeps a negative variation from taking the size below zero.
        size = std::max<std::int64_t>(0, size + variation);
        out->size = size;
        // Fills single bytes up to a multiple of 8, then whole words, then the rest. Offset 5 with
        // length 20 gives 3 bytes, two words and 1 byte. A slice thus holds the same bytes
        // wherever the range starts.
        out->fill = [](std::int64_t offset, char* data, std::size_t length) {
            std::size_t i = 0;
            for (; i < length && ((offset + static_cast<std::int64_t>(i)) & 7) != 0; ++i)
                data[i] = static_cast<char>(syntheticByte(offset + static_cast<std::int64_t>(i)));
            // Whole words in little-endian byte order, the order syntheticByte() reads them in.
            for (; i + 8 <= length; i += 8) {
                std::uint64_t word = syntheticWord((offset + static_cast<std::int64_t>(i)) >> 3);
                for (int b = 0; b < 8; ++b, word >>= 8) data[i + b] = static_cast<char>(word);
            }
            for (; i < length; ++i)
                data[i] = static_cast<char>(syntheticByte(offset + static_cast<std::int64_t>(i)));
        };
        out->contentType = "application/octet-stream";
        out->isFile = true;
        return true;
    }
    if (path == kCommentPath) {
        // commentXml() puts the cid into the document unescaped, so nothing but digits is let
        // through.
        if (!allDigits(param("oid"))) return false;
        *out = fromText(commentBody(param("oid")), "text/xml");
        return true;
    }
    const std::int64_t mid = toInt(param(path == "/x/relation/stat" ? "vmid" : "mid"));
    const std::string order = param("order");
    std::int64_t statedCount = 0;
    {
        // Copied under the lock so that the listing can be built without holding it.
        std::lock_guard guard(lock);
        statedCount = statedVideoCount;
    }
    std::string answer;
    if (path == "/x/relation/stat")
        answer = relationStat(mid);
    else if (path == "/x/space/upstat")
        answer = upStat(mid);
    else if (path == "/x/space/acc/info")
        answer = accountInfo(mid);
    else if (path == kSearchListingPath)
        answer = searchListing(mid, static_cast<int>(toInt(param("pn"), 1)), order, statedCount);
    else if (path == kSubmissionListingPath)
        answer =
            submissionListing(mid, static_cast<int>(toInt(param("page"), 1)), order, statedCount);
    else
        return false;
    *out = fromText(answer, kJson);
    return true;
}

bool StandInSite::Impl::waitForRelease(const std::string& path) {
    std::unique_lock guard(lock);
    ++waiting[path];
    // A missing entry reads as false, so clearFaults(), which empties the map, ends the wait just
    // as release() does. At stop the result is false, and the caller then drops the connection.
    wake.wait(guard, [&] { return stopping || !holding[path]; });
    --waiting[path];
    return !stopping;
}

bool StandInSite::Impl::waitForStall(int milliseconds) {
    std::unique_lock guard(lock);
    // The full time passes unless the site stops; being woken by a release just resumes the wait.
    // Pacing and trickling use this too, so that a long delay cannot hold up stop().
    wake.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return stopping; });
    return !stopping;
}

void StandInSite::Impl::serve(const httplib::Request& req, httplib::Response& res,
                              const std::string& path, Resource resource) {
    Faults f;
    bool rangeRefused = false;
    {
        std::lock_guard guard(lock);
        if (Faults* found = faultsFor(req)) {
            // Copied before the counts go down, so this answer still sees its own share: a
            // cutCount of 1 is 1 in f and 0 for the next GET.
            f = *found;
            // Cuts and stalls are meant for transfers: a HEAD does not use them up.
            if (req.method == "GET") {
                if (found->cutCount > 0) --found->cutCount;
                if (found->stallCount > 0) --found->stallCount;
                // The first GET with a Range gets its part; later ones are sent the whole file
                // with status 200.
                if (found->rangesOnce && req.has_header("Range"))
                    rangeRefused = found->rangedGets++ > 0;
            }
        }
    }
    const bool isGet = req.method == "GET";
    // Shortening comes before padding, and ranges are checked against the result: 1000 bytes
    // shortened to 300 and padded by 50 give 350, the last 50 of them spaces.
    if (isGet && f.shortenTo >= 0) resource.size = std::min(resource.size, f.shortenTo);
    if (isGet && f.padding > 0) {
        const std::int64_t own = resource.size;
        resource.fill = [fill = resource.fill, own](std::int64_t offset, char* out,
                                                    std::size_t length) {
            // How much of this slice lies in the real body. With own = 1000, offset 990 and length
            // 20, the inner fill writes 10 bytes and 10 spaces follow; a slice wholly in the
            // padding gives 0.
            const std::size_t from =
                std::size_t(std::clamp<std::int64_t>(own - offset, 0, std::int64_t(length)));
            if (from > 0) fill(offset, out, from);
            std::memset(out + from, ' ', length - from);
        };
        resource.size += f.padding;
    }
    const std::int64_t cutAfter = isGet && f.cutCount > 0 ? f.cutAfter : -1;
    const int stallMs = isGet && f.stallCount > 0 ? f.stallMs : 0;
    // Held under its full target or its path, as the other knobs; released under the same key.
    std::string heldAs;
    if (isGet) {
        std::lock_guard guard(lock);
        if (const auto it = holding.find(req.target); it != holding.end() && it->second)
            heldAs = req.target;
        else if (holding[path])
            heldAs = path;
    }
    // Pacing is for files alone; pages and JSON answers go out at full speed, and 0 means no
    // pacing.
    const std::int64_t rate = isGet && resource.isFile ? options.bytesPerSecond : 0;
    const std::string etag = "\"v" + std::to_string(f.version) + "\"";
    char date[64];
    // The version becomes hours and minutes, so version 125 reads 02:05. Versions 1440 apart share
    // a date.
    std::snprintf(date, sizeof date, "Thu, 01 Jan 2026 %02d:%02d:00 GMT", f.version / 60 % 24,
                  f.version % 60);
    if (f.validators & kETag) res.set_header("ETag", etag);
    if (f.validators & kLastModified) res.set_header("Last-Modified", date);
    // If-Range: the part only while the validator names this version, else the whole file.
    if (req.has_header("If-Range") && !f.ifRangeIgnored) {
        // An entity tag starts with a quote, anything else is taken as a date. A validator that
        // the path does not currently announce never matches, so the whole file is sent.
        const std::string asked = req.get_header_value("If-Range");
        const bool current = asked.rfind("\"", 0) == 0
                                 ? (f.validators & kETag) && asked == etag
                                 : (f.validators & kLastModified) && asked == date;
        if (!current) rangeRefused = true;
    }
    if (f.version != 0 && resource.fill) {
        // Changes the bytes between versions while leaving the size alone. Just the low byte of
        // the version counts, so 1 and 257 give equal bodies. This wraps the fill function last,
        // so padding is altered as well.
        const auto mask = static_cast<char>(f.version & 0xff);
        resource.fill = [fill = resource.fill, mask](std::int64_t offset, char* out,
                                                     std::size_t length) {
            fill(offset, out, length);
            for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>(out[i] ^ mask);
        };
    }

    std::int64_t first = 0, length = resource.size;
    const std::int64_t stated = isGet ? f.statedLength : -1;
    if (stated >= 0) {
        // A lie about the length: no ranges, and the connection ends after the true body.
    } else if (f.noRange) {
        res.set_header("Accept-Ranges", "none");
    } else {
        if (resource.isFile) res.set_header("Accept-Ranges", "bytes");
        // A Range that is not honoured is ignored, not refused: first and length keep their
        // whole-file values and the status stays 200.
        if (req.has_header("Range") && !f.noContentLength && !rangeRefused) {
            std::int64_t last = 0;
            if (!parseRange(req.get_header_value("Range"), resource.size, &first, &last)) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(resource.size));
                return;
            }
            // Both ends are included, so 100 to 199 is 100 bytes.
            length = last - first + 1;
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                std::to_string(last) + "/" +
                                                std::to_string(resource.size));
        }
    }

    // Compared with the resolved start, so holdFrom 0 also holds a GET without a Range.
    const bool held = !heldAs.empty() && (f.holdFrom < 0 || first == f.holdFrom);
    // Where a held GET waits: before its body, or after the bytes holdAfter lets through.
    const std::int64_t holdAt = !held ? -1 : std::max<std::int64_t>(f.holdAfter, 0);

    // What one answer must remember between calls of writeNext. It is shared because the callbacks
    // holding it are copied; sent counts bytes of this answer, not offsets in the file.
    struct Progress {
        std::int64_t sent = 0;
        bool stalled = false;
        bool waited = false;  // the hold is over
        std::chrono::steady_clock::time_point paceStart;
    };
    auto progress = std::make_shared<Progress>();
    // Writes the next piece at `offset` of this answer; false closes the connection.
    auto writeNext = [this, path, resource, first, length, cutAfter, stallMs, holdAt, heldAs, rate,
                      progress](std::int64_t offset, httplib::DataSink& sink) {
        // Marked as waited before waiting, so a later piece does not stop here again. Since this
        // comes before the stall, a hold at 0 is over before the stall begins.
        if (holdAt >= 0 && !progress->waited && progress->sent >= holdAt) {
            progress->waited = true;
            if (!waitForRelease(heldAs)) return false;
        }
        if (stallMs > 0 && !progress->stalled) {
            progress->stalled = true;
            if (!waitForStall(stallMs)) return false;
        }
        std::int64_t n = std::min<std::int64_t>(length - offset, kChunk);
        // Ends the piece exactly at the hold: for a hold after 300000 bytes an unpaced answer
        // sends 262144, then 37856, and then waits.
        if (holdAt >= 0 && !progress->waited) n = std::min(n, holdAt - progress->sent);
        if (rate > 0) {
            // Small pieces, each sent when the bytes before it have had their time.
            n = std::min<std::int64_t>(n, std::max<std::int64_t>(rate / 10, 1024));
            const auto now = std::chrono::steady_clock::now();
            // The clock starts with the first piece, so time spent in an earlier hold or stall
            // does not count as time to catch up.
            if (progress->sent == 0) progress->paceStart = now;
            const auto due =
                progress->paceStart + std::chrono::microseconds(progress->sent * 1000000 / rate);
            // Rounded up, so a piece is not sent early. At 1000000 bytes per second pieces are
            // 100000 bytes, and the one after 300000 is due at 0.3 s.
            const auto ahead = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
            if (ahead > 0 && !waitForStall(static_cast<int>(ahead))) return false;
        }
        // Limits the piece so that no byte beyond the cut goes out; a cut at 0 leaves nothing to
        // send.
        if (cutAfter >= 0) n = std::min(n, cutAfter - progress->sent);
        // Also reached when the stated length is larger than the body: once the real bytes are
        // sent, the connection closes.
        if (n <= 0) return false;
        // Kept by the pool thread, so that following pieces reuse its memory.
        thread_local std::vector<char> buffer;
        buffer.resize(static_cast<std::size_t>(n));
        // The server's offset is relative to this answer; first turns it into a place in the
        // resource.
        resource.fill(first + offset, buffer.data(), buffer.size());
        // Counted before the write, so a client that has the bytes never sees an older count.
        const std::uint64_t generation = countBytes(path, n);
        if (!sink.is_writable() || !sink.write(buffer.data(), buffer.size())) {
            uncountBytes(path, n, generation);
            return false;
        }
        progress->sent += n;
        // Closes right after the last byte allowed. A cut at or beyond the end leaves a normal,
        // complete answer.
        if (cutAfter >= 0 && progress->sent >= cutAfter && progress->sent < length) return false;
        // Lets a long transfer end between two pieces when the site stops.
        std::lock_guard guard(lock);
        return !stopping;
    };

    // The server is told the stated length, while writeNext still stops at the true one.
    if (stated >= 0) {
        res.set_content_provider(
            static_cast<std::size_t>(stated), resource.contentType,
            [writeNext](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                return writeNext(static_cast<std::int64_t>(offset), sink);
            });
    } else if (f.noContentLength) {
        res.set_chunked_content_provider(
            resource.contentType, [writeNext, length](std::size_t offset, httplib::DataSink& sink) {
                // Chunked data has no length to run out, so its end must be announced; writeNext
                // would report a failure here.
                if (static_cast<std::int64_t>(offset) >= length) {
                    sink.done();
                    return true;
                }
                return writeNext(static_cast<std::int64_t>(offset), sink);
            });
    } else if (length == 0) {
        // An empty body has no piece to write, and writeNext would treat that as a reason to close
        // the connection.
        res.set_content("", resource.contentType);
    } else {
        res.set_content_provider(
            static_cast<std::size_t>(length), resource.contentType,
            [writeNext](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                return writeNext(static_cast<std::int64_t>(offset), sink);
            });
    }
}

// Port of the trickling listener, started on first use.
int StandInSite::Impl::trickleListener() {
    // Called with the lock held.
    if (trickleSocket >= 0) return tricklePort;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left at 0 so that the system picks a free one, which getsockname() then reads
    // back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) ::close(fd);
        // Nothing has been stored at this point, so the next call tries again.
        return 0;
    }
    trickleSocket = fd;
    tricklePort = ntohs(address.sin_port);
    // The thread has its own copy of the descriptor, because stopTrickling() resets trickleSocket
    // while this loop may still be waiting.
    trickleAcceptor = std::thread([this, fd] {
        for (;;) {
            const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                // These two concern a single call or connection; any other error, such as the one
                // after shutdown(), ends the thread.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;  // shut down
            }
            std::lock_guard guard(lock);
            // A client that arrives while the site stops gets no thread, since it would have to be
            // joined at once.
            if (stopping) {
                ::close(client);
                continue;
            }
            trickling.emplace_back([this, client] { trickleOne(client); });
        }
    });
    return tricklePort;
}

// Reads the request line ("GET /<ms>/<headers|body> ..."), then sends a header line every <ms>
// (never ending the header), or a complete header and then one body byte every <ms>, until the
// client leaves or the site stops.
void StandInSite::Impl::trickleOne(int fd) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, std::size_t(n));
    }
    // Used when the request line does not match. The kind then stays empty, which means slow
    // headers. The width 15 leaves room for the closing zero in kind.
    int ms = 1000;
    char kind[16] = {};
    std::sscanf(request.c_str(), "GET /%d/%15[a-z]", &ms, kind);
    const bool body = std::string(kind) == "body";
    const auto send = [fd](const std::string& text) {
        // A short send counts as a failure. MSG_NOSIGNAL makes a client that has left show up as
        // an error instead of a signal that would end the process.
        return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
    };
    bool ok = send("HTTP/1.1 200 OK\r\n");
    if (ok && body)
        ok = send("Content-Length: 1000000\r\nContent-Type: application/octet-stream\r\n\r\n");
    for (int line = 0; ok; ++line) {
        // False once the site is stopping, which is how these endless answers come to an end.
        if (!waitForStall(std::max(ms, 1))) break;
        ok = body ? send("x") : send("X-Wait-" + std::to_string(line) + ": a moment\r\n");
    }
    ::close(fd);
}

// Expects stopping to be set already, or the joins at the end would wait for clients to leave by
// themselves.
void StandInSite::Impl::stopTrickling() {
    int fd = -1;
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(lock);
        fd = trickleSocket;
        trickleSocket = -1;
    }
    // Wakes the blocked accept. The descriptor is closed only after the join, so its number cannot
    // be reused while the acceptor still holds it.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (trickleAcceptor.joinable()) trickleAcceptor.join();
    if (fd >= 0) ::close(fd);
    {
        std::lock_guard guard(lock);
        // The acceptor has ended, so no more threads can be added. They are joined without the
        // lock because waitForStall() needs it to finish.
        threads.swap(trickling);
    }
    for (std::thread& t : threads) t.join();
}

StandInSite::StandInSite(SiteOptions options) : d(std::make_unique<Impl>()) {
    d->options = std::move(options);
    d->shape = d->options.shape;
    d->commentLimit = d->options.commentLimit;
}

StandInSite::~StandInSite() {
    stop();
}

// Stops a running server first, so it can be called again; faults and counters are kept. After a
// false result no server is stored, and stop() has nothing to do.
bool StandInSite::start(int port) {
    stop();
    {
        std::lock_guard guard(d->lock);
        d->stopping = false;
    }
    auto server = std::make_unique<httplib::Server>();
    // Tests run many connections at once; httplib's default pool is sized by the core count.
    server->new_task_queue = [] { return new httplib::ThreadPool(64); };
    server->set_keep_alive_max_count(1000);
    // An idle kept-alive connection holds stop() for this long.
    server->set_keep_alive_timeout(1);
    server->Get(
        ".*", [this](const httplib::Request& req, httplib::Response& res) { d->handle(req, res); });
    // httplib listens with a backlog of 5: of ten connections opened at once some are dropped,
    // and the client's TCP tries them again only a second later. The queue is made longer once
    // the socket listens.
    int listening = -1;
    // Default options are still applied; the hook is there to learn the socket's descriptor.
    server->set_socket_options([&listening](int sock) {
        httplib::default_socket_options(sock);
        listening = sock;
    });
    int bound = port;
    if (port == 0) {
        bound = server->bind_to_any_port("127.0.0.1");
        if (bound <= 0) return false;
    } else if (!server->bind_to_port("127.0.0.1", port)) {
        return false;
    }
    if (listening >= 0) ::listen(listening, 256);
    // The hook above refers to a local variable, so it must be replaced before this function
    // returns.
    server->set_socket_options(httplib::default_socket_options);
    d->port = bound;
    d->server = std::move(server);
    // Uses the bare pointer; stop() joins this thread before it destroys the server.
    d->thread = std::thread([s = d->server.get()] { s->listen_after_bind(); });
    return true;
}

void StandInSite::stop() {
    if (!d->server) return;
    {
        std::lock_guard guard(d->lock);
        // Set under the lock, so that an answer cannot test the flag, miss the change and then
        // sleep through the notification.
        d->stopping = true;
    }
    d->wake.notify_all();
    // The trickling listener goes last: a handler still running could open it, and the server has
    // no handlers left once it is joined and destroyed.
    d->server->stop();
    if (d->thread.joinable()) d->thread.join();
    d->server.reset();
    d->stopTrickling();
}

int StandInSite::port() const {
    // Keeps its last value after stop(), and is 0 before the first successful start.
    return d->port;
}
std::string StandInSite::webHost() const {
    return d->host("www");
}
std::string StandInSite::apiHost() const {
    return d->host("api");
}
std::string StandInSite::interfaceHost() const {
    return d->host("interface");
}
std::string StandInSite::spaceHost() const {
    return d->host("space");
}
const SiteOptions& StandInSite::options() const {
    return d->options;
}

std::vector<std::string> StandInSite::exampleAddresses() const {
    std::vector<std::string> out;
    for (std::int64_t aid :
         {kAidOnePart, kAidThreeParts, kAidTwelveParts, kAidSeries, kAidEscapes, kAidManyParts})
        out.push_back(webHost() + "/video/av" + std::to_string(aid));
    return out;
}

std::string StandInSite::segmentPath(const std::string& cid, int quality, int k) {
    // The form that route() takes apart again.
    return "/flv/" + cid + "-" + std::to_string(quality) + "-" + std::to_string(k) + ".flv";
}

void StandInSite::setShape(AnswerShape shape) {
    d->shape = shape;
}

AnswerShape StandInSite::shape() const {
    return d->shape;
}

std::string StandInSite::segmentUrl(const std::string& cid, int quality, int k) const {
    return segmentAddress(webHost(), cid, quality, k, d->shape);
}

std::string StandInSite::syntheticPath(std::int64_t size) {
    return "/synthetic/" + std::to_string(size) + ".bin";
}

unsigned char StandInSite::syntheticByte(std::int64_t offset) {
    // Offset 10 is byte 2 of word 1: the word is shifted right by 16 bits and its low byte is
    // kept.
    return static_cast<unsigned char>(syntheticWord(offset >> 3) >> (8 * (offset & 7)));
}

void StandInSite::failNext(const std::string& path, int count, int status) {
    std::lock_guard guard(d->lock);
    d->faults[path].failCount = count;
    d->faults[path].failStatus = status;
}

// The bytes are counted from the start of an answer. A range from 500 cut after 100 bytes ends
// with byte 599 of the file.
void StandInSite::cutBodyAfter(const std::string& path, std::int64_t bytes, int count) {
    std::lock_guard guard(d->lock);
    d->faults[path].cutAfter = bytes;
    d->faults[path].cutCount = count;
}

void StandInSite::shortenBody(const std::string& path, std::int64_t bytes) {
    std::lock_guard guard(d->lock);
    d->faults[path].shortenTo = bytes;
}

void StandInSite::stall(const std::string& path, int milliseconds, int count) {
    std::lock_guard guard(d->lock);
    d->faults[path].stallMs = milliseconds;
    d->faults[path].stallCount = count;
}

// A point set earlier with holdAfter() stays in force.
void StandInSite::hold(const std::string& path) {
    std::lock_guard guard(d->lock);
    d->holding[path] = true;
}

void StandInSite::holdAfter(const std::string& path, std::int64_t bytes, std::int64_t rangeFrom) {
    std::lock_guard guard(d->lock);
    d->holding[path] = true;
    d->faults[path].holdAfter = bytes;
    d->faults[path].holdFrom = rangeFrom;
}

void StandInSite::setVersion(const std::string& path, int version, int validators) {
    std::lock_guard guard(d->lock);
    d->faults[path].version = version;
    d->faults[path].validators = validators;
}

void StandInSite::release(const std::string& path) {
    {
        std::lock_guard guard(d->lock);
        d->holding[path] = false;
    }
    // Wakes the answers held under other keys too; they find their own entry still set and go on
    // waiting.
    d->wake.notify_all();
}

// Ask with the same string that was given to hold(). A GET is counted once it has reached its
// waiting point, so after a holdAfter() the bytes before that point have already been written.
int StandInSite::held(const std::string& path) const {
    std::lock_guard guard(d->lock);
    auto it = d->waiting.find(path);
    return it == d->waiting.end() ? 0 : it->second;
}

void StandInSite::setNoRange(const std::string& path, bool on) {
    std::lock_guard guard(d->lock);
    d->faults[path].noRange = on;
}

void StandInSite::refuseHead(const std::string& path, int status) {
    std::lock_guard guard(d->lock);
    d->faults[path].headStatus = status;
}

void StandInSite::lieInHead(const std::string& path, std::int64_t length) {
    std::lock_guard guard(d->lock);
    d->faults[path].headLength = length;
}

void StandInSite::varyLength(const std::string& path, std::int64_t extra) {
    std::lock_guard guard(d->lock);
    d->faults[path].varyBy = extra;
    // Starts the count again, so the next GET gets the plain length.
    d->faults[path].getsSeen = 0;
}

void StandInSite::padBody(const std::string& path, std::int64_t bytes) {
    std::lock_guard guard(d->lock);
    d->faults[path].padding = bytes;
}

void StandInSite::stateLength(const std::string& path, std::int64_t length) {
    std::lock_guard guard(d->lock);
    d->faults[path].statedLength = length;
}

void StandInSite::setNoContentLength(const std::string& path, bool on) {
    std::lock_guard guard(d->lock);
    d->faults[path].noContentLength = on;
}

// Applies to HEAD as well as GET, until an empty location turns it off.
void StandInSite::redirect(const std::string& path, const std::string& location, int status) {
    std::lock_guard guard(d->lock);
    d->faults[path].redirectTo = location;
    d->faults[path].redirectStatus = status;
}

void StandInSite::setCommentLimit(int requests) {
    std::lock_guard guard(d->lock);
    d->commentLimit = requests;
    // The new limit counts from this call; a negative one lifts it.
    d->commentsAnswered = 0;
}

void StandInSite::setSearchListingRefused(bool on) {
    std::lock_guard guard(d->lock);
    d->searchRefused = on;
}

void StandInSite::setSubmissionListingRefused(bool on) {
    std::lock_guard guard(d->lock);
    d->submissionRefused = on;
}

void StandInSite::stateVideoCount(std::int64_t count) {
    std::lock_guard guard(d->lock);
    d->statedVideoCount = count;
}

void StandInSite::ignoreIfRange(const std::string& path, bool on) {
    std::lock_guard guard(d->lock);
    d->faults[path].ifRangeIgnored = on;
}

void StandInSite::serveRangesOnce(const std::string& path, bool on) {
    std::lock_guard guard(d->lock);
    d->faults[path].rangesOnce = on;
    // The next GET with a Range is served its part again.
    d->faults[path].rangedGets = 0;
}

void StandInSite::trickle(const std::string& path, int milliseconds, bool body) {
    std::lock_guard guard(d->lock);
    d->faults[path].trickleMs = milliseconds;
    d->faults[path].trickleBody = body;
}

// Waiting answers are let go, because their hold entries are gone. The comment limit, the shape
// and the counters are kept, and an answer already being sent goes on with its own copy of the
// faults.
void StandInSite::clearFaults() {
    {
        std::lock_guard guard(d->lock);
        d->faults.clear();
        d->holding.clear();
        d->searchRefused = d->submissionRefused = false;
        d->statedVideoCount = 0;
    }
    d->wake.notify_all();
}

// Counted by path alone, so a string with a query gives 0. It includes a piece whose write is
// still in progress.
std::int64_t StandInSite::bytesServed(const std::string& path) const {
    std::lock_guard guard(d->lock);
    auto it = d->bytes.find(path);
    return it == d->bytes.end() ? 0 : it->second;
}

int StandInSite::requestCount(const std::string& path) const {
    std::lock_guard guard(d->lock);
    auto it = d->requests.find(path);
    return it == d->requests.end() ? 0 : it->second;
}

std::vector<std::string> StandInSite::requestLog() const {
    std::lock_guard guard(d->lock);
    return d->log;
}

void StandInSite::resetCounters() {
    std::lock_guard guard(d->lock);
    // Pieces counted before this call can then no longer be subtracted from the new totals. The
    // counts of held answers stay, since those are still waiting.
    ++d->counterGeneration;
    d->bytes.clear();
    d->requests.clear();
    d->log.clear();
}

}  // namespace site
