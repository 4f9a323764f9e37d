// The worker side of one item's start: the first request, the range plan, the connections with
// their retries and take-overs, and the final events.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "engine/DataStream.h"
#include "engine/EngineCore.h"
#include "engine/RateLimit.h"

namespace kdl::detail {

namespace {

// libcurl's receive buffer per connection. Large reads are what makes a byte cheap: every read
// is a system call and a wait on the socket, so a connection that reads 1 MiB at a time costs
// about a fifth less per byte on loopback than one that reads 128 KiB (bench/download.sh). Every
// connection holds its buffer, though, so the connections of the items under way share a budget:
// one file of five connections reads in 1 MiB pieces, ten files of five in 128 KiB pieces (with
// half-size gathering blocks), and the memory stays within about 25 MB either way. An item counts
// with all the connections it may open from the moment it is started, before its first request: a
// buffer is chosen when a request starts and kept to its end, so items started together must not
// take shares meant for all.
constexpr long kReadBufferMax = 1024 * 1024;
constexpr long kReadBufferMin = 128 * 1024;
constexpr long kReadBudget = 6 * 1024 * 1024;
// The connections the items under way in every downloader of the process may hold.
std::atomic<int> g_connections{0};

// Ended connections kept open for the next ones: enough for a few items of ten connections, few
// enough that their buffers stay small.
constexpr size_t kIdleHandles = 16;
// How long gathered bytes may wait for their block to fill before they are written anyway.
constexpr long kGatherHoldMs = 200;
// At most about fifty progress deliveries a second per item.
constexpr std::int64_t kDataEventSpacingNs = 20'000'000;

// The receive buffer for a request starting now: the connection's share of the budget, in whole
// 16 KiB pieces (libcurl hands data on in pieces of that size). Under a rate limit a connection
// reads in smaller pieces, each a small share of a second's worth, so that the connections take
// turns evenly instead of in bursts.
long readBuffer() {
    const long share = kReadBudget / std::max(1, g_connections.load(std::memory_order_relaxed));
    const long size = std::clamp(share / (16 * 1024) * (16 * 1024), kReadBufferMin, kReadBufferMax);
    const int64 rate = rateLimit();
    if (rate <= 0) return size;
    return long(std::clamp<int64>(rate / 32, 16 * 1024, size));
}

// A new gathering block's size: a whole block while the connections' share of the budget is at
// least that, half of one when more connections share it.
int64 gatherBlock() {
    const long share = kReadBudget / std::max(1, g_connections.load(std::memory_order_relaxed));
    return share >= kWriteBlock ? kWriteBlock : kWriteBlock / 2;
}

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

void initCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// Relative to the process (its main thread), not to the calling thread: threads inherit the
// value of their creator, which may be another item's worker.
void applyPriority(TclProcessPriority priority) {
    const int delta = priority == ppLower ? 5 : priority == ppHigher ? -5 : 0;
    errno = 0;
    const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    if (errno != 0) return;
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, tid);
    if (errno == 0 && current == base + delta) return;
    // Raising needs rights; without them the thread simply keeps its priority.
    setpriority(PRIO_PROCESS, tid, base + delta);
}

bool startsWithNoCase(const char* text, size_t size, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return size >= n && strncasecmp(text, prefix, n) == 0;
}

std::string trimmed(const char* text, size_t size) {
    size_t b = 0, e = size;
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == '\r' || text[e - 1] == '\n' || text[e - 1] == ' ')) --e;
    return std::string(text + b, e - b);
}

// The control record is written at most this often while bytes arrive.
constexpr std::int64_t kRecordSpacingNs = 1'000'000'000;

// Turns the control record on for this start, which has its plan; the caller holds the item's
// lock. recorded: what the record already on disk claims, so that it is not written again as it is.
void startRecording(Run& run, int64 recorded) {
    const ItemState& s = *run.item;
    run.record.path = addressPath(run.url);
    run.record.file = fileNameOf(run.localFile);
    run.record.size = s.resourceSize;
    run.record.etag = s.etag;
    run.record.lastModified = s.lastModified;
    run.record.ranges.clear();
    // No writer runs before recording is on; its store publishes these.
    run.recordedBytes = recorded;
    run.nextRecordNs = 0;
    run.recording = true;
}

// Yield: another connection of the start carries the rest of the file alone.
enum class Outcome { Done, More, Stopped, Retry, Fatal, Restart, Yield };

// Continuing a range of a server that gives no validators, the request asks again for up to
// this many bytes before the range's resume point: bytes that differ from the file's show that
// the server's file changed, and the file starts over instead of mixing two versions.
constexpr int64 kOverlap = 64 * 1024;

struct AttemptResult {
    Outcome outcome = Outcome::Retry;
    std::string error;
    int code = 0;
};

// A connection's gathering block. Taken from the heap, which hands the same pages to the next
// connection: a block mapped afresh for each connection costs a page fault for every 4 KiB, and
// with a file a connection that is most of the cost of a small file. Not cleared: every byte is
// written before it is read.
class GatherBlock {
public:
    char* data() const { return m_data.get(); }
    int64 size() const { return m_size; }
    bool allocate(int64 size) {
        m_data.reset(new (std::nothrow) char[size_t(size)]);
        m_size = m_data ? size : 0;
        return m_data != nullptr;
    }
    void release() {
        m_data.reset();
        m_size = 0;
    }

private:
    std::unique_ptr<char[]> m_data;
    int64 m_size = 0;
};

// One easy handle in its own multi handle, so a stop can wake the wait at once and the idle
// time-out is measured in milliseconds.
class Connection {
public:
    Connection(Run& run) : m_run(run), m_token(++run.nextToken) {
        const CurlHandles handles = run.core->takeHandles();
        m_easy = handles.easy;
        m_multi = handles.multi;
        std::lock_guard lock(run.m);
        run.multis.push_back(m_multi);
        ++run.live;
    }
    ~Connection() {
        {
            std::lock_guard lock(m_run.m);
            auto& v = m_run.multis;
            v.erase(std::find(v.begin(), v.end(), m_multi));
            --m_run.live;
        }
        m_run.cv.notify_all();
        // The handle points at this object and its header lists: they end here.
        if (m_easy) curl_easy_reset(m_easy);
        if (m_headers) curl_slist_free_all(m_headers);
        if (m_ifRangeHeaders) curl_slist_free_all(m_ifRangeHeaders);
        m_run.core->keepHandles({m_easy, m_multi});
    }
    int token() const { return m_token; }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool valid() const { return m_easy && m_multi; }

    // Waiting for work, the connection holds no block: a later one is sized for that moment.
    void rest() { m_block.release(); }

    // Settings common to the first request and the ranged ones.
    void prepare() {
        const Settings& st = m_run.settings;
        curl_easy_reset(m_easy);
        curl_easy_setopt(m_easy, CURLOPT_URL, m_run.url.c_str());
        // Addresses come from the network: nothing but http(s), redirects included.
        curl_easy_setopt(m_easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(m_easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(m_easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(m_easy, CURLOPT_MAXREDIRS, 15L);
        curl_easy_setopt(m_easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_easy, CURLOPT_CONNECTTIMEOUT_MS, long(st.timeOut));
        curl_easy_setopt(m_easy, CURLOPT_BUFFERSIZE, std::max<long>(readBuffer(), st.batchSize));
        curl_easy_setopt(m_easy, CURLOPT_ERRORBUFFER, m_errorBuffer);
        if (!st.agent.empty()) curl_easy_setopt(m_easy, CURLOPT_USERAGENT, st.agent.c_str());
        if (!m_headers) {
            for (const auto& h : m_run.headers) m_headers = curl_slist_append(m_headers, h.c_str());
        }
        if (m_headers) curl_easy_setopt(m_easy, CURLOPT_HTTPHEADER, m_headers);
        curl_easy_setopt(m_easy, CURLOPT_HEADERFUNCTION, &Connection::onHeader);
        curl_easy_setopt(m_easy, CURLOPT_HEADERDATA, this);
        m_errorBuffer[0] = 0;
    }

    // Fetches the unread rest of a range; Done only when the range is complete, More when the
    // request got all it asked for and the range goes on (the bounded first request). Until an
    // answer has fixed the plan this is the item's first request: a GET of the first
    // kSmallestRange bytes of a file, which may be divided, or of the rest of a kept range. An
    // in-memory item is one plain GET per attempt, and each attempt's answer alone gives its size.
    AttemptResult fetch(Range& range, int index) {
        m_range = &range;
        m_index = index;
        m_granted = 0;
        const bool stream = m_run.stream != nullptr;
        int64 from = stream ? range.pos : range.pos + range.done.load();
        m_verify = 0;
        m_verified = 0;
        if (!stream && range.checkOverlap) {
            m_verify = std::min(kOverlap, range.done.load());
            if (m_verify == 0) range.checkOverlap = false;
            from -= m_verify;
        }
        prepare();
        // The item's first request asks for one smallest range at most, and when several items
        // start at once the first ones would take shares meant for all: it reads in the smallest
        // pieces, and the plan's requests in the pieces their share allows.
        if (!m_run.accepted)
            curl_easy_setopt(
                m_easy, CURLOPT_BUFFERSIZE,
                std::max<long>(std::min(readBuffer(), kReadBufferMin), m_run.settings.batchSize));
        curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, &Connection::onData);
        curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, this);
        char rangeText[64];
        m_askEnd = -1;
        if (!stream && (!m_run.accepted || m_run.resumable)) {
            if (!m_run.accepted && !m_run.keep)
                m_askEnd = from + kSmallestRange;
            else if (!range.open)
                m_askEnd = range.pos + range.length;
            if (m_askEnd < 0)
                snprintf(rangeText, sizeof rangeText, "%lld-", static_cast<long long>(from));
            else
                snprintf(rangeText, sizeof rangeText, "%lld-%lld", static_cast<long long>(from),
                         static_cast<long long>(m_askEnd - 1));
            curl_easy_setopt(m_easy, CURLOPT_RANGE, rangeText);
            // The part only if the file is still the version the plan was made on; otherwise
            // the whole new file.
            const std::string validator = ifRangeValidator();
            if (!validator.empty()) {
                if (!m_ifRangeHeaders) {
                    for (const auto& h : m_run.headers)
                        m_ifRangeHeaders = curl_slist_append(m_ifRangeHeaders, h.c_str());
                    m_ifRangeHeaders =
                        curl_slist_append(m_ifRangeHeaders, ("If-Range: " + validator).c_str());
                }
                if (m_ifRangeHeaders)
                    curl_easy_setopt(m_easy, CURLOPT_HTTPHEADER, m_ifRangeHeaders);
            }
        }
        m_from = from;
        m_accepted = false;
        m_partial = false;
        m_skip = 0;
        m_fileError = 0;
        m_failure.clear();
        m_fatal = false;
        m_yield = false;
        m_stopped = false;
        m_whole = false;
        AttemptResult r = perform();
        if (m_run.restart) return {Outcome::Restart, {}, 0};
        if (r.outcome == Outcome::Stopped) return r;
        if (m_yield) return {Outcome::Yield, {}, 0};
        if (m_fileError) {
            r.outcome = Outcome::Fatal;
            r.error = std::string("Cannot write the data: ") + std::strerror(m_fileError);
            r.code = 0;
            return r;
        }
        if (!m_failure.empty()) return {m_fatal ? Outcome::Fatal : Outcome::Retry, m_failure, 0};
        if (r.outcome == Outcome::Fatal) return r;
        if (m_whole) {
            if (allComplete()) return {Outcome::Done, {}, 0};
            if (r.code || !r.error.empty()) return r;
            return {Outcome::Retry, "The connection closed before all data arrived", 0};
        }
        if (m_accepted && range.complete()) return {Outcome::Done, {}, 0};
        if (r.code) return r;
        if (r.outcome == Outcome::Done && m_accepted && m_partial && m_askEnd >= 0 &&
            range.pos + range.done.load() >= m_askEnd)
            return {Outcome::More, {}, 0};
        if (m_accepted && range.open && r.outcome == Outcome::Done) return r;
        if (r.outcome == Outcome::Done) {
            if (!m_accepted) return {Outcome::Retry, "The server sent no usable answer", 0};
            return {Outcome::Retry, "The connection closed before all data arrived", 0};
        }
        return r;
    }

private:
    AttemptResult perform() {
        const Settings& st = m_run.settings;
        const int timeOut = std::max(1, st.timeOut);
        const long headerTimeOut = std::max(1, st.headerTimeOut);
        resetAnswer();
        m_lastProgress = Clock::now();
        const Clock::time_point requested = m_lastProgress;
        m_headerDone = false;
        m_windowStart = m_lastProgress;
        m_windowBytes = 0;
        m_throttled = false;
        curl_multi_add_handle(m_multi, m_easy);
        AttemptResult r;
        bool timedOut = false, stopped = false, tooSlow = false;
        const auto since = [](Clock::time_point t) {
            return long(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
        };
        for (;;) {
            int running = 0;
            curl_multi_perform(m_multi, &running);
            if (!running) break;
            if (m_run.stopping) {
                stopped = true;
                break;
            }
            // Another connection carries the rest, or the file starts over: nothing more here.
            if (m_run.restart) break;
            if (m_run.mustYield(m_token)) {
                m_yield = true;
                break;
            }
            // Held back by the rate limit, the transfer sleeps until its turn; the server is not
            // late meanwhile, so the idle clock starts again when it goes on.
            const long throttle = m_throttled ? throttleWait() : -1;
            if (throttle == 0) continue;
            const long idle = since(m_lastProgress);
            if (throttle < 0 && idle >= timeOut) {
                timedOut = true;
                break;
            }
            // Each header line or byte counts as progress, so a server that keeps sending a
            // little is not idle: it is given a time for the whole header and a lowest pace.
            if (!m_headerDone && since(requested) >= headerTimeOut) {
                tooSlow = true;
                break;
            }
            if (m_throttled) {
                m_windowStart = Clock::now();
                m_windowBytes = 0;
            }
            const long window = since(m_windowStart);
            if (st.lowSpeedLimit > 0 && window >= st.lowSpeedTime) {
                if (m_windowBytes * 1000 < int64(st.lowSpeedLimit) * window) {
                    tooSlow = true;
                    break;
                }
                m_windowStart = Clock::now();
                m_windowBytes = 0;
            }
            // A slow connection fills its block slowly: what it gathered goes to the file after
            // a short while all the same, so its progress shows.
            long wait = throttle > 0 ? throttle : std::min<long>(timeOut - idle, 1000);
            if (!m_headerDone) wait = std::min(wait, headerTimeOut - since(requested));
            if (st.lowSpeedLimit > 0) wait = std::min(wait, st.lowSpeedTime - since(m_windowStart));
            if (m_gathered > 0) {
                const long age = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          Clock::now() - m_gatherStart)
                                          .count());
                if (age >= kGatherHoldMs) {
                    if (!writeGathered()) break;
                } else {
                    wait = std::min<long>(wait, kGatherHoldMs - age);
                }
            }
            // Bytes held back by the spacing of data events must not wait for the next block:
            // a stalled or slow connection still shows its progress.
            const bool held = m_run.item->pendingBytes.load(std::memory_order_relaxed) > 0;
            if (held) {
                m_run.core->flushData(m_run.item, false);
                wait = std::min<long>(wait, 25);
            }
            // The record catches up with bytes written just after its last update, also while
            // the connection waits.
            m_run.core->keepRecord(m_run, false);
            curl_multi_poll(m_multi, nullptr, 0, int(std::max<long>(wait, 1)), nullptr);
        }
        // Whatever ended the attempt, the bytes gathered so far are the resource's own bytes
        // at their place: they go to the file and count. When that write fails they are
        // dropped and not counted, so the range continues from before them.
        writeGathered();
        m_run.core->flushData(m_run.item, true);
        CURLcode code = CURLE_OK;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m_multi, &left)) {
            if (msg->msg == CURLMSG_DONE) code = msg->data.result;
        }
        curl_multi_remove_handle(m_multi, m_easy);
        long status = 0;
        curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
        if (stopped || m_stopped) {
            r.outcome = Outcome::Stopped;
        } else if (timedOut) {
            r.error = "Time-out: no answer for " + std::to_string(timeOut) + " ms";
        } else if (tooSlow) {
            r.error = !m_headerDone
                          ? "Too slow: no complete answer header within " +
                                std::to_string(headerTimeOut) + " ms"
                          : "Too slow: less than " + std::to_string(st.lowSpeedLimit) +
                                " bytes a second for " + std::to_string(st.lowSpeedTime) + " ms";
        } else if (status >= 400) {
            r.error = "HTTP error " + std::to_string(status);
            r.code = int(status);
        } else if (!m_failure.empty() || m_fileError || m_run.restart || m_yield) {
            // Ended on purpose by a callback; fetch() reports why.
        } else if (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT) {
            r.outcome = Outcome::Fatal;
            r.error = std::string("Address refused: ") +
                      (m_errorBuffer[0] ? m_errorBuffer : curl_easy_strerror(code));
        } else if (code != CURLE_OK && code != CURLE_WRITE_ERROR) {
            r.error = m_errorBuffer[0] ? m_errorBuffer : curl_easy_strerror(code);
        } else {
            // A write stopped on purpose is judged by the caller from the range itself.
            r.outcome = Outcome::Done;
        }
        return r;
    }

    // Paused by the rate limit: the milliseconds to sleep before looking again (at most a fifth of
    // a second, so that a changed limit shows soon), or 0 once the transfer goes on.
    long throttleWait() {
        const auto wait = processRateLimit().wait(Clock::now());
        if (wait <= Clock::duration::zero()) {
            m_throttled = false;
            m_lastProgress = Clock::now();
            // The data libcurl kept comes to write() again, which may pause once more.
            curl_easy_pause(m_easy, CURLPAUSE_CONT);
            return 0;
        }
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        return long(std::clamp<decltype(ms)>(ms, 1, 200));
    }

    void resetAnswer() {
        m_contentLength = -1;
        m_rangeStart = -1;
        m_rangeTotal = -1;
        m_etag.clear();
        m_lastModified.clear();
    }

    static size_t onHeader(char* text, size_t, size_t size, void* self) {
        auto* c = static_cast<Connection*>(self);
        c->m_lastProgress = Clock::now();
        c->m_windowBytes += int64(size);
        if (startsWithNoCase(text, size, "HTTP/")) {
            // A new answer (after a redirect) replaces what the previous one said.
            c->resetAnswer();
        } else if (startsWithNoCase(text, size, "content-length:")) {
            long long length = -1;
            if (sscanf(trimmed(text + 15, size - 15).c_str(), "%lld", &length) == 1 && length >= 0)
                c->m_contentLength = length;
        } else if (startsWithNoCase(text, size, "content-range:")) {
            const std::string value = trimmed(text + 14, size - 14);
            long long start = -1, last = -1, total = -1;
            if (sscanf(value.c_str(), "bytes %lld-%lld/%lld", &start, &last, &total) >= 2) {
                c->m_rangeStart = start;
                c->m_rangeTotal = total;
            } else if (sscanf(value.c_str(), "bytes */%lld", &total) == 1) {
                c->m_rangeTotal = total;
            }
        } else if (startsWithNoCase(text, size, "etag:")) {
            c->m_etag = trimmed(text + 5, size - 5);
        } else if (startsWithNoCase(text, size, "last-modified:")) {
            c->m_lastModified = trimmed(text + 14, size - 14);
        } else if (trimmed(text, size).empty()) {
            if (!c->accept()) return 0;
        }
        return size;
    }

    // The headers of an answer are complete: take it, or end the transfer.
    bool accept() {
        long status = 0;
        curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
        // An interim answer or a redirect: another answer follows.
        if (status < 200 || (status >= 300 && status < 400)) return true;
        m_headerDone = true;
        const bool partial = status == 206;
        int64 stated = partial ? m_rangeTotal : m_contentLength;
        // An empty file cannot serve "bytes=0-": the refusal tells its size.
        const bool emptyResource = status == 416 && m_rangeTotal == 0 && m_from == 0 &&
                                   !m_run.stream && !m_run.accepted && !m_run.keep;
        if (status >= 400 && !emptyResource && !(status == 416 && m_run.keep && !m_run.accepted))
            return false;  // perform() reports the status
        if (emptyResource) stated = 0;
        if (partial && m_rangeStart != m_from) return fail("The server answered another range");
        if (status == 416 && m_run.keep && !m_run.accepted) {
            // A kept range beyond the resource's end: it is shorter now.
            m_run.requestRestart(TclResumeKind::OtherSize);
            return false;
        }
        if (m_run.stream) return planStream(stated);
        if (!m_run.accepted) return planFile(partial && !emptyResource, stated);
        // Later answers must describe the resource the plan was made for.
        if (m_run.size >= 0 && stated != m_run.size)
            return fail("The server's answer states another size: " + std::to_string(stated) +
                        " bytes instead of " + std::to_string(m_run.size));
        if (!sameVersion(m_run.etag, m_run.lastModified))
            return fail("The server's answer is of another version of the resource");
        // A part asked for, the whole file answered (a server that serves parts on its first
        // connection only): this answer brings every byte, so it alone goes on, and the other
        // connections, which would each fetch the file from its start, end.
        if (!partial && m_run.resumable) return takeWhole();
        m_accepted = true;
        m_partial = partial;
        m_skip = partial ? 0 : m_from;
        return true;
    }

    // Makes this connection's whole-file answer the one that fetches the rest of the file, once
    // the other connections have left; false when another one's answer is that already.
    bool takeWhole() {
        int none = 0;
        if (!m_run.single.compare_exchange_strong(none, m_token) && none != m_token) {
            m_yield = true;
            return false;
        }
        m_run.wakeAll();
        {
            std::unique_lock lock(m_run.m);
            m_run.cv.wait(lock, [this] { return m_run.live <= 1 || m_run.stopping.load(); });
        }
        if (m_run.stopping) {
            m_stopped = true;
            return false;
        }
        // The ranges are this connection's alone now.
        m_order.clear();
        {
            std::lock_guard lock(m_run.item->m);
            const auto& ranges = m_run.item->ranges;
            for (size_t i = 0; i < ranges.size(); ++i)
                m_order.emplace_back(ranges[i].get(), int(i));
        }
        std::sort(m_order.begin(), m_order.end(),
                  [](const auto& a, const auto& b) { return a.first->pos < b.first->pos; });
        m_whole = true;
        m_wholePos = 0;
        m_verify = 0;
        m_skip = 0;
        m_accepted = true;
        m_partial = false;
        m_lastProgress = m_windowStart = Clock::now();
        m_windowBytes = 0;
        return true;
    }

    bool allComplete() const {
        for (const auto& [range, index] : m_order)
            if (!range->complete()) return false;
        return true;
    }

    // The validator a ranged request sends as If-Range: the strong ETag of the plan, else its
    // Last-Modified (a weak ETag cannot stand there); empty when the plan has neither.
    std::string ifRangeValidator() const {
        std::string etag, lastModified;
        if (m_run.accepted) {
            etag = m_run.etag;
            lastModified = m_run.lastModified;
        } else if (m_run.keep) {
            std::lock_guard lock(m_run.item->m);
            etag = m_run.item->etag;
            lastModified = m_run.item->lastModified;
        }
        if (!etag.empty() && etag.rfind("W/", 0) != 0) return etag;
        return lastModified;
    }

    // The answer's validators are those of the plan: each one the plan has, the answer has too.
    bool sameVersion(const std::string& etag, const std::string& lastModified) const {
        return (etag.empty() || m_etag == etag) &&
               (lastModified.empty() || m_lastModified == lastModified);
    }

    bool fail(std::string text, bool fatal = false) {
        m_failure = std::move(text);
        m_fatal = fatal;
        return false;
    }

    static std::string tooLarge(int64 size) {
        return "The answer is too large to be held in memory: " + std::to_string(size) +
               " bytes, the limit is " + std::to_string(kMaxInMemoryBody) + " bytes";
    }

    // Each attempt of an in-memory item starts from nothing, sized by its own answer.
    bool planStream(int64 stated) {
        if (stated > kMaxInMemoryBody) return fail(tooLarge(stated), true);
        if (!m_run.stream->reset(0)) return fail("Cannot prepare the stream", true);
        ItemState& s = *m_run.item;
        {
            std::lock_guard lock(s.m);
            m_range->done.store(0);
            m_range->open = stated < 0;
            m_range->length = std::max<int64>(stated, 0);
            s.resourceSize = std::max<int64>(stated, 0);
            s.sizeKnown = stated >= 0;
        }
        m_run.size = stated;
        m_run.resumable = false;
        m_accepted = true;
        m_skip = 0;
        publish({});
        return true;
    }

    // The first answer of a file item: its size and range support make the plan; the file
    // exists at its full size before the first byte is written.
    bool planFile(bool partial, int64 stated) {
        if (m_run.keep) {
            // A kept plan goes on only against a resource of the same size and version that
            // serves ranges: bytes of two versions never meet in one file.
            std::string etag, lastModified;
            {
                std::lock_guard lock(m_run.item->m);
                etag = m_run.item->etag;
                lastModified = m_run.item->lastModified;
            }
            const bool validators = !etag.empty() || !lastModified.empty();
            if (!partial || stated != m_run.size || !sameVersion(etag, lastModified)) {
                // With validators, a whole answer to If-Range or a part with others says that
                // the file changed; a whole answer of the same size without them, that parts are
                // no longer served.
                m_run.requestRestart(
                    validators && !sameVersion(etag, lastModified) ? TclResumeKind::FileChanged
                    : stated >= 0 && stated != m_run.size          ? TclResumeKind::OtherSize
                                                                   : TclResumeKind::RangesRefused);
                return false;
            }
            m_run.etag = etag;
            m_run.lastModified = lastModified;
            m_run.resumable = true;
            m_accepted = true;
            m_partial = true;
            // The validators vouch for the kept bytes; without them the overlap of each range
            // does, before its first new byte.
            if (validators) tellResumed();
            std::vector<std::pair<Range*, int>> others;
            {
                std::lock_guard lock(m_run.m);
                others = m_run.others;
            }
            publish(std::move(others));
            return true;
        }
        const int64 size = stated;
        const bool resumable = partial && size >= 0;
        int n = 1;
        if (resumable) {
            const int64 perRange = size / kSmallestRange;
            n = int(std::clamp<int64>(std::min<int64>(m_run.threadCount, perRange), 1, 10));
        }
        // The first request is over: a file that cannot be made ends the item with a status.
        m_run.accepted = true;
        // A record left by an earlier plan would claim bytes of the file about to be emptied.
        removeControlRecord(m_run.localFile);
        const int fd =
            ::open(m_run.localFile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || (size > 0 && ftruncate(fd, size) != 0)) {
            const std::string why = std::strerror(errno);
            if (fd >= 0) ::close(fd);
            return fail("Cannot create file " + m_run.localFile + ": " + why, true);
        }
        m_run.fd = fd;
        std::vector<std::pair<Range*, int>> others;
        ItemState& s = *m_run.item;
        {
            std::lock_guard lock(s.m);
            Range& first = *m_range;
            first.open = size < 0;
            first.length = size < 0 ? 0 : n == 1 ? size : size / n;
            for (int k = 1; k < n; ++k) {
                auto r = std::make_unique<Range>();
                r->pos = k * (size / n);
                r->length = k == n - 1 ? size - r->pos : size / n;
                r->assigned = true;
                others.emplace_back(r.get(), k);
                s.ranges.push_back(std::move(r));
            }
            s.resourceSize = std::max<int64>(size, 0);
            s.sizeKnown = size >= 0;
            s.etag = m_etag;
            s.lastModified = m_lastModified;
            if (resumable && size > 0) startRecording(m_run, 0);
        }
        m_run.etag = m_etag;
        m_run.lastModified = m_lastModified;
        m_run.size = size;
        m_run.resumable = resumable;
        m_accepted = true;
        m_partial = partial;
        m_skip = 0;
        publish(std::move(others));
        return true;
    }

    // Lets the controller start the other connections.
    void publish(std::vector<std::pair<Range*, int>> others) {
        m_run.accepted = true;
        std::lock_guard lock(m_run.m);
        if (m_run.planned) return;
        m_run.others = std::move(others);
        m_run.planned = true;
        m_run.cv.notify_all();
    }

    static size_t onData(char* data, size_t, size_t size, void* self) {
        auto* c = static_cast<Connection*>(self);
        return c->write(data, size);
    }

    size_t write(const char* data, size_t size) {
        Range& range = *m_range;
        m_lastProgress = Clock::now();
        m_windowBytes += int64(size);
        // A body without an answer taken (a redirect without a target, for one) is not data.
        if (!m_accepted) {
            m_failure = "The server sent no usable answer";
            return 0;
        }
        // The process's rate limit is in debt: libcurl keeps the data and the transfer pauses
        // until perform() lets it go on.
        if (rateLimit() > 0 && !processRateLimit().take(int64(size), Clock::now())) {
            m_throttled = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        size_t offset = 0;
        if (m_verify > 0) {
            const int64 n = std::min<int64>(m_verify, int64(size));
            if (!sameAsFile(m_from + m_verified, data, n)) {
                m_run.requestRestart(TclResumeKind::FileChanged);
                return 0;
            }
            m_verify -= n;
            m_verified += n;
            offset = size_t(n);
            if (m_verify == 0) range.checkOverlap = false;
            if (offset == size) return size;
        }
        if (m_whole) return writeWhole(data + offset, int64(size - offset)) ? size : 0;
        if (m_skip > 0) {
            const int64 n = std::min<int64>(m_skip, int64(size - offset));
            m_skip -= n;
            offset += size_t(n);
            if (offset == size) return size;
        }
        if (!m_run.stream) tellResumed();
        // Received so far: what is in the file and what waits in the block behind it.
        const int64 have = range.done.load(std::memory_order_relaxed) + m_gathered;
        int64 n = int64(size - offset);
        bool full = false, last = false;
        // Past the grant the range's length is read again, where a split may have shortened it.
        if (!range.open && have + n >= m_granted) {
            const int64 length = grant(range, have + n);
            if (have + n >= length) {
                full = have + n > length;
                n = std::max<int64>(length - have, 0);
                last = true;
            }
        }
        const char* p = data + offset;
        if (!m_run.stream) {
            if (!gather(p, n)) return 0;
            // The range's last byte is here: it is complete once it is in the file.
            if (last && !writeGathered()) return 0;
            // More than the range asked for: stop here, the range is complete.
            return full ? 0 : size;
        }
        {
            // Memory takes small pieces as cheaply as large ones.
            const int64 pos = range.pos + have;
            if (pos + n > kMaxInMemoryBody) {
                fail(tooLarge(pos + n), true);
                return 0;
            }
            if (!m_run.stream->writeAt(pos, p, size_t(n))) {
                m_fileError = EIO;
                return 0;
            }
            range.done.store(have + n, std::memory_order_relaxed);
            m_run.core->noteData(m_run, m_index, n);
            return full ? 0 : size;
        }
    }

    // Adds bytes to the gathering block, writing it whenever it fills.
    bool gather(const char* p, int64 n) {
        while (n > 0) {
            if (!m_block.data() && !m_block.allocate(gatherBlock())) {
                m_fileError = ENOMEM;
                return false;
            }
            if (m_gathered == 0) m_gatherStart = Clock::now();
            const int64 take = std::min(n, m_block.size() - m_gathered);
            std::memcpy(m_block.data() + m_gathered, p, size_t(take));
            m_gathered += take;
            p += take;
            n -= take;
            if (m_gathered == m_block.size() && !writeGathered()) return false;
        }
        return true;
    }

    // The whole file's body, from its first byte: each range takes the bytes it lacks, in turn.
    bool writeWhole(const char* p, int64 n) {
        while (n > 0) {
            Range* r = m_range;
            if (m_wholePos < r->pos || m_wholePos >= r->pos + r->length.load()) {
                if (!writeGathered()) return false;
                if (r->complete()) r->status = psSuccess;
                r = nullptr;
                for (const auto& [range, index] : m_order) {
                    if (m_wholePos >= range->pos &&
                        m_wholePos < range->pos + range->length.load()) {
                        r = range;
                        m_range = range;
                        m_index = index;
                        break;
                    }
                }
                if (!r) return false;  // beyond the file's end
            }
            const int64 have = r->pos + r->done.load() + m_gathered;
            if (m_wholePos < have) {
                const int64 skip = std::min(n, have - m_wholePos);
                p += skip;
                n -= skip;
                m_wholePos += skip;
                continue;
            }
            tellResumed();
            r->status = psProcess;
            const int64 take = std::min(n, r->pos + r->length.load() - m_wholePos);
            if (!gather(p, take)) return false;
            p += take;
            n -= take;
            m_wholePos += take;
            if (m_wholePos == r->pos + r->length.load()) {
                if (!writeGathered()) return false;
                r->status = psSuccess;
            }
        }
        return true;
    }

    // The bytes the file holds at pos are these.
    bool sameAsFile(int64 pos, const char* data, int64 n) {
        m_compare.resize(size_t(n));
        int64 got = 0;
        while (got < n) {
            const ssize_t r =
                pread(m_run.fd, m_compare.data() + got, size_t(n - got), off_t(pos + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;  // what cannot be read cannot vouch for the file
            got += r;
        }
        return std::memcmp(m_compare.data(), data, size_t(n)) == 0;
    }

    // The first new byte of a continued start: it has found the file's bytes still good.
    void tellResumed() {
        if (!m_run.resumeUntold.load(std::memory_order_relaxed) ||
            !m_run.resumeUntold.exchange(false))
            return;
        m_run.core->tellResume(m_run.item, {TclResumeKind::Resumed, m_run.resumedBytes, m_run.size},
                               {});
    }

    // Lets this connection receive the range's bytes up to `need` and a gathering block beyond,
    // within the range; returns the range's length as it is now.
    int64 grant(Range& range, int64 need) {
        std::lock_guard lock(range.cutLock);
        const int64 length = range.length.load(std::memory_order_relaxed);
        range.granted = std::max(range.granted, std::min(length, need + kWriteBlock));
        m_granted = range.granted;
        return length;
    }

    // Writes the gathered block at its place and counts it; false (and nothing counted) when
    // the write fails.
    bool writeGathered() {
        if (m_gathered == 0) return true;
        Range& range = *m_range;
        const int64 done = range.done.load(std::memory_order_relaxed);
        const int64 pos = range.pos + done;
        const int64 n = m_gathered;
        m_gathered = 0;
        const char* p = m_block.data();
        int64 written = 0;
        {
            std::lock_guard lock(m_run.writeLock);
            while (written < n) {
                const ssize_t w =
                    pwrite(m_run.fd, p + written, size_t(n - written), off_t(pos + written));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    m_fileError = errno;
                    return false;
                }
                written += w;
            }
        }
        // Released after the write: whoever reads the count (the control record) finds the bytes
        // in the file.
        range.done.store(done + n, std::memory_order_release);
        // The record first: bytes a handler has seen are claimed by the record when it is due.
        m_run.core->keepRecord(m_run, false);
        m_run.core->noteData(m_run, m_index, n);
        return true;
    }

    Run& m_run;
    const int m_token;  // tells this connection from the others of the start
    curl_slist* m_ifRangeHeaders = nullptr;
    bool m_headerDone = false;  // the current answer's header is complete
    // The lowest pace is measured over windows of LowSpeedTime: bytes since the window began.
    Clock::time_point m_windowStart;
    int64 m_windowBytes = 0;
    // Overlap before the resume point still to compare, and compared so far.
    int64 m_verify = 0;
    int64 m_verified = 0;
    std::vector<char> m_compare;
    bool m_yield = false;    // another connection carries the rest
    bool m_stopped = false;  // stopped inside a callback
    // This connection's whole-file answer carries the rest: the ranges in file order, and the
    // position in the body.
    bool m_whole = false;
    std::vector<std::pair<Range*, int>> m_order;
    int64 m_wholePos = 0;
    CURL* m_easy = nullptr;
    CURLM* m_multi = nullptr;
    curl_slist* m_headers = nullptr;
    char m_errorBuffer[CURL_ERROR_SIZE] = {};
    Clock::time_point m_lastProgress;
    // What the current answer's headers say; -1 when not said.
    int64 m_contentLength = -1;
    int64 m_rangeStart = -1;
    int64 m_rangeTotal = -1;
    std::string m_etag, m_lastModified;
    Range* m_range = nullptr;
    int m_index = 0;
    int64 m_from = 0;
    int64 m_askEnd = -1;  // end of the span this request asked for; -1: to the end
    int64 m_granted = 0;  // what the range granted this connection, as it last asked
    int64 m_skip = 0;
    bool m_partial = false;  // this attempt's answer is a 206
    // The block being gathered: m_gathered bytes that belong right after the range's done bytes.
    GatherBlock m_block;
    int64 m_gathered = 0;
    Clock::time_point m_gatherStart;
    bool m_accepted = false;  // this attempt's answer was taken; its body is the range's data
    std::string m_failure;    // why a callback ended the attempt
    bool m_fatal = false;
    int m_fileError = 0;
    bool m_throttled = false;  // paused by the rate limit
};

// Leaves the range to whichever connection carries the file on: unassigned, so that it can take
// the range should its own answer end early.
void leaveRange(Run& run, Range& range) {
    std::lock_guard lock(run.item->m);
    range.assigned = false;
    if (!range.complete()) range.status = psUnknown;
}

// Works on one range with up to TryCount attempts; true when it completed.
bool workRange(Run& run, Connection& conn, Range& range, int index) {
    range.status = psProcess;
    range.doneAtWork = range.done.load();
    range.workSinceNs = nowNs();
    const int tries = std::max(1, run.settings.tryCount);
    for (int attempt = 1;; ++attempt) {
        if (run.stopping) {
            range.status = psTerminated;
            return false;
        }
        if (run.mustYield(conn.token())) {
            leaveRange(run, range);
            return false;
        }
        AttemptResult r = conn.fetch(range, index);
        if (r.outcome == Outcome::Yield) {
            leaveRange(run, range);
            return false;
        }
        if (r.outcome == Outcome::Done) {
            range.status = psSuccess;
            return true;
        }
        if (r.outcome == Outcome::More) {
            // Not a failed attempt: the same connection asks for the rest at once.
            --attempt;
            continue;
        }
        if (r.outcome == Outcome::Stopped) {
            range.status = psTerminated;
            return false;
        }
        if (r.outcome == Outcome::Restart) {
            range.status = psUnknown;
            return false;
        }
        if (r.outcome == Outcome::Fatal || attempt >= tries) {
            range.status = psFailed;
            run.core->raiseError(*run.item, r.error, r.code);
            return false;
        }
        if (!run.pause(run.settings.reconnectAfter, conn.token())) {
            if (run.stopping)
                range.status = psTerminated;
            else
                leaveRange(run, range);
            return false;
        }
    }
}

// Shortens the range and adds the rest of it as a new range; the caller holds the item's lock and
// the range's cutLock. Of what the range has not granted yet, its own connection keeps a share
// that it would end in about the time the taker needs for the rest, at the paces they had so far
// (bytes per nanosecond; half each when the taker's is unknown), and at least the smallest range
// either. Null when either part would be shorter than that or the file has as many ranges as it
// may have.
Range* splitRange(ItemState& s, Range& range, double pace, double takerPace) {
    const int64 length = range.length.load(std::memory_order_relaxed);
    const int64 rest = length - range.granted;
    if (rest < 2 * kSmallestRange || int(s.ranges.size()) >= kMaxRanges) return nullptr;
    int64 keep = rest / 2;
    if (takerPace > 0) keep = int64(double(rest) * pace / (pace + takerPace));
    keep = std::clamp(keep, kSmallestRange, rest - kSmallestRange);
    // At a page boundary of the file, so that the two connections never write into one page.
    constexpr int64 kPage = 4096;
    int64 cut = (range.pos + range.granted + keep) / kPage * kPage - range.pos;
    if (cut - range.granted < kSmallestRange) cut += kPage;
    if (cut - range.granted < kSmallestRange || length - cut < kSmallestRange)
        cut = range.granted + keep;
    auto tail = std::make_unique<Range>();
    tail->pos = range.pos + cut;
    tail->length = length - cut;
    tail->status = psProcess;
    tail->assigned = true;
    range.length.store(cut, std::memory_order_relaxed);
    s.ranges.push_back(std::move(tail));
    return s.ranges.back().get();
}

// A range is split only when its connection, at its pace so far, would still need this long:
// a split costs a request and, on the range's own connection, the bytes already on their way past
// the cut, which pays only against a wait of some seconds.
constexpr std::int64_t kSplitWorthNs = 2'000'000'000;
// Its pace is judged only after its connection has been at it this long.
constexpr std::int64_t kPaceAfterNs = 500'000'000;
// How often a connection without work looks again for a range worth splitting.
constexpr int kSplitLookMs = 250;

struct NextWork {
    Range* range = nullptr;
    int index = 0;
    bool wait = false;  // none now, but a range under way may become worth splitting
};

// The work of a connection that ended its range: a range no connection has started (a kept plan
// may have more ranges than connections), then a range whose own connection gave up, then the
// rest of the range that would take longest to end at its connection's pace, so that a slow
// connection does not keep the file waiting while the others stand idle. takerPace: the asking
// connection's pace on the range it ended (bytes per nanosecond), 0 when unknown.
NextWork nextRange(Run& run, double takerPace) {
    ItemState& s = *run.item;
    std::lock_guard lock(s.m);
    for (size_t i = 0; i < s.ranges.size(); ++i) {
        Range& r = *s.ranges[i];
        if (!r.assigned && !r.complete()) {
            r.assigned = true;
            r.status = psProcess;
            return {&r, int(i)};
        }
    }
    for (size_t i = 0; i < s.ranges.size(); ++i) {
        Range& r = *s.ranges[i];
        if (r.status == psFailed) {
            r.status = psProcess;
            return {&r, int(i)};
        }
    }
    // Only ranges a server serves can be split, and only while their connection works on them.
    if (!run.resumable || run.stream || int(s.ranges.size()) >= kMaxRanges) return {};
    const std::int64_t now = nowNs();
    // An even share of the rate limit among the connections under way (bytes per nanosecond).
    const double fairShare =
        double(rateLimit()) / 1e9 / std::max(1, g_connections.load(std::memory_order_relaxed));
    Range* slowest = nullptr;
    double slowestLeft = 0, slowestPace = 0;
    bool wait = false;
    for (const auto& r : s.ranges) {
        if (r->open || r->status != psProcess) continue;
        int64 rest = 0;
        {
            std::lock_guard cut(r->cutLock);
            rest = r->length.load(std::memory_order_relaxed) - r->granted;
        }
        if (rest < 2 * kSmallestRange) continue;
        const std::int64_t working = now - r->workSinceNs.load();
        if (working < kPaceAfterNs) {
            wait = true;
            continue;
        }
        const int64 got = r->done.load(std::memory_order_relaxed) - r->doneAtWork.load();
        // Nanoseconds it would still need; a connection that got nothing yet needs forever.
        const double left = got > 0 ? double(rest) * double(working) / double(got) : 1e30;
        const double pace = double(got) / double(working);
        // Under the process's rate limit the limit sets the paces and the total: a split gains
        // nothing unless the server holds the connection below half an even share of the limit.
        const bool heldByLimit = fairShare > 0 && pace >= fairShare / 2;
        if (left < double(kSplitWorthNs) || heldByLimit) {
            wait = true;  // it may slow down
            continue;
        }
        if (left > slowestLeft) {
            slowest = r.get();
            slowestLeft = left;
            slowestPace = pace;
        }
    }
    if (!slowest) return {nullptr, 0, wait};
    std::lock_guard cut(slowest->cutLock);
    Range* tail = splitRange(s, *slowest, slowestPace, takerPace);
    if (!tail) return {nullptr, 0, wait};
    return {tail, int(s.ranges.size()) - 1};
}

void connectionMain(Run& run, Range* first, int firstIndex) {
    applyPriority(run.priority);
    Connection conn(run);
    if (!conn.valid()) {
        first->status = psFailed;
        run.core->raiseError(*run.item, "Cannot create a connection", 0);
        return;
    }
    Range* range = first;
    int index = firstIndex;
    for (;;) {
        const bool done = workRange(run, conn, *range, index);
        {
            std::lock_guard lock(run.m);
            ++run.rangeEnds;
        }
        run.cv.notify_all();
        if (!done) return;
        const std::int64_t took = nowNs() - range->workSinceNs.load();
        const int64 got = range->done.load() - range->doneAtWork.load();
        const double pace = took > 0 && got > 0 ? double(got) / double(took) : 0;
        range = nullptr;
        while (!run.stopping && !run.mustYield(conn.token())) {
            std::uint64_t seen = 0;
            {
                std::lock_guard lock(run.m);
                seen = run.rangeEnds;
            }
            const NextWork next = nextRange(run, pace);
            if (next.range) {
                range = next.range;
                index = next.index;
                break;
            }
            if (!next.wait) break;
            conn.rest();
            std::unique_lock lock(run.m);
            run.cv.wait_for(lock, std::chrono::milliseconds(kSplitLookMs), [&] {
                return run.stopping || run.rangeEnds != seen || run.mustYield(conn.token());
            });
        }
        if (!range) return;
    }
}

std::string restartNote(TclResumeKind why) {
    switch (why) {
        case TclResumeKind::FileChanged:
            return "the server's file changed; starting over";
        case TclResumeKind::OtherSize:
            return "the server's file has another size; starting over";
        case TclResumeKind::RangesRefused:
            return "the server no longer serves parts of the file; starting over";
        default:
            break;
    }
    return "the server's answer does not fit the kept ranges; starting over";
}

bool targetHasSize(const Run& run, int64 size) {
    if (run.stream) return run.stream->size() == size;
    struct stat st;
    return stat(run.localFile.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size;
}

// An item without a plan of its own takes the plan of the control record beside its file, when
// the record is readable and belongs to this address and this file, and the file still has the
// recorded size. What came of it stays in the item's note.
void takeControlRecord(Run& run) {
    ItemState& s = *run.item;
    {
        std::lock_guard lock(s.m);
        if (!s.ranges.empty()) return;
    }
    std::string why;
    const std::optional<ControlRecord> record = readControlRecord(run.localFile, &why);
    std::string note;
    TclResumeKind kind = TclResumeKind::RecordForeign;
    if (!record) {
        if (why.empty()) return;  // none there
        note = why;
        kind = TclResumeKind::RecordDamaged;
    } else if (record->path != addressPath(run.url)) {
        note = "the control record belongs to another address (" + record->path + ")";
    } else if (record->file != fileNameOf(run.localFile)) {
        note = "the control record belongs to another file (" + record->file + ")";
    } else if (!targetHasSize(run, record->size)) {
        note = "the file no longer has the size its control record gives";
    }
    if (!note.empty()) {
        run.core->tellResume(run.item, {kind, 0, 0}, note + "; starting over");
        return;
    }
    std::lock_guard lock(s.m);
    int64 done = 0;
    for (const ControlRange& r : record->ranges) {
        auto range = std::make_unique<Range>();
        range->pos = r.pos;
        range->length = r.length;
        range->done = r.done;
        done += r.done;
        s.ranges.push_back(std::move(range));
    }
    s.resourceSize = record->size;
    s.sizeKnown = true;
    s.etag = record->etag;
    s.lastModified = record->lastModified;
    s.resumeNote = "continuing from the control record: " + std::to_string(done) + " of " +
                   std::to_string(record->size) + " bytes";
}

}  // namespace

void claimReadShare(Run& run, int connections) {
    run.readShare = std::clamp(connections, 1, 10);
    g_connections.fetch_add(run.readShare, std::memory_order_relaxed);
}

Run::~Run() {
    g_connections.fetch_sub(readShare, std::memory_order_relaxed);
}

void LoaderCore::keepRecord(Run& run, bool force) {
    if (!run.recording) return;
    const std::int64_t now = nowNs();
    if (!force && now < run.nextRecordNs.load(std::memory_order_relaxed)) return;
    std::unique_lock lock(run.recordLock, std::defer_lock);
    if (force)
        lock.lock();
    else if (!lock.try_lock())
        return;  // another connection writes it now
    ControlRecord record = run.record;
    int64 total = 0;
    {
        std::lock_guard itemLock(run.item->m);
        for (const auto& r : run.item->ranges) {
            // Acquired: the bytes counted are in the file.
            const int64 done = r->done.load(std::memory_order_acquire);
            record.ranges.push_back({r->pos, r->length, done});
            total += done;
        }
    }
    // A split range's new part is listed last in the item, but the record lists the ranges
    // in their order in the file.
    std::sort(record.ranges.begin(), record.ranges.end(),
              [](const ControlRange& a, const ControlRange& b) { return a.pos < b.pos; });
    // Nothing new: the next bytes are recorded as soon as they are in the file, so that a kill
    // just after a (re)start keeps them; only then does the spacing begin.
    if (total == run.recordedBytes) return;
    run.nextRecordNs.store(now + kRecordSpacingNs, std::memory_order_relaxed);
    // A record that cannot be written costs only the resume: the download goes on.
    if (writeControlRecord(run.localFile, record)) run.recordedBytes = total;
}

LoaderCore::~LoaderCore() {
    for (const CurlHandles& h : idleHandles) {
        curl_multi_cleanup(h.multi);
        curl_easy_cleanup(h.easy);
    }
}

CurlHandles LoaderCore::takeHandles() {
    {
        std::lock_guard lock(handlesLock);
        if (!idleHandles.empty()) {
            const CurlHandles h = idleHandles.back();
            idleHandles.pop_back();
            return h;
        }
    }
    return {curl_easy_init(), curl_multi_init()};
}

void LoaderCore::keepHandles(CurlHandles handles) {
    if (handles.easy && handles.multi) {
        std::lock_guard lock(handlesLock);
        if (idleHandles.size() < kIdleHandles) {
            idleHandles.push_back(handles);
            return;
        }
    }
    if (handles.multi) curl_multi_cleanup(handles.multi);
    if (handles.easy) curl_easy_cleanup(handles.easy);
}

void LoaderCore::noteData(Run& run, int rangeIndex, int64 bytes) {
    ItemState& s = *run.item;
    s.lastRange.store(rangeIndex, std::memory_order_relaxed);
    s.pendingBytes.fetch_add(bytes);
    if (s.postPending.load(std::memory_order_relaxed)) return;
    const std::int64_t now = nowNs();
    if (now - s.lastDeliveryNs.load(std::memory_order_relaxed) < kDataEventSpacingNs) return;
    postData(run.item);
}

void LoaderCore::flushData(const std::shared_ptr<ItemState>& item, bool force) {
    if (item->pendingBytes.load() == 0 || item->postPending.load()) return;
    if (!force &&
        nowNs() - item->lastDeliveryNs.load(std::memory_order_relaxed) < kDataEventSpacingNs)
        return;
    postData(item);
}

void LoaderCore::postData(const std::shared_ptr<ItemState>& item) {
    if (item->postPending.exchange(true)) return;
    // One delivery per item in flight; it takes whatever has been summed by then.
    dispatcher.post([self = shared_from_this(), st = item] {
        st->lastDeliveryNs.store(nowNs(), std::memory_order_relaxed);
        st->postPending = false;
        const int64 size = st->pendingBytes.exchange(0);
        TclMultiDownLoader* loader = self->owner;
        if (size == 0 || !loader || !st->item || !loader->OnDataItemProceed) return;
        const TclResourceStateList states = st->snapshot();
        const size_t index = size_t(st->lastRange.load(std::memory_order_relaxed));
        const TclResourceStateItem range =
            index < states.Items.size() ? states.Items[index] : TclResourceStateItem{};
        ++st->inEvent;
        try {
            loader->OnDataItemProceed(loader, st->item, states, range, nullptr, size);
        } catch (...) {
        }
        --st->inEvent;
    });
}

void LoaderCore::controllerMain(const std::shared_ptr<Run>& runPtr) {
    initCurl();
    Run& run = *runPtr;
    ItemState& s = *run.item;
    {
        std::lock_guard lock(s.m);
        s.lastStatus = psProcess;
    }
    dispatcher.invokeBlocking([this, &run, &s] {
        if (owner && s.item && owner->OnStatusChanged) {
            ++s.inEvent;
            try {
                owner->OnStatusChanged(owner, s.item, psProcess);
            } catch (...) {
            }
            --s.inEvent;
        }
        // Taken after the handler: it may still change the file or set a stream for this start.
        {
            std::lock_guard lock(s.m);
            run.url = s.url;
            run.localFile = s.localFile;
            run.stream = s.stream;
            run.threadCount = s.threadCount;
            run.priority = s.priority;
            if (s.request) {
                for (const auto& [name, value] : s.request->Headers)
                    run.headers.push_back(name + ": " + value);
            }
        }
        std::lock_guard lock(m);
        run.settings = settings;
    });
    applyPriority(run.priority);
    {
        std::lock_guard lock(s.m);
        s.resume = {};
        s.resumeNote.clear();
    }
    if (!run.stream) takeControlRecord(run);

    for (;;) {
        // A kept plan goes on when the target still has the full size it was made for.
        std::pair<Range*, int> first{nullptr, 0};
        {
            std::lock_guard lock(s.m);
            run.keep = !run.stream && !s.ranges.empty() && s.sizeKnown &&
                       targetHasSize(run, s.resourceSize);
            run.restart = false;
            if (run.keep) {
                run.size = s.resourceSize;
                int64 recorded = 0;
                for (auto& r : s.ranges) recorded += r->done;
                startRecording(run, recorded);
                run.resumedBytes = recorded;
                run.resumeUntold = true;
                const bool validators = !s.etag.empty() || !s.lastModified.empty();
                // No connection of this start holds a byte yet. As many connections start as
                // the item asks for; ranges beyond them wait for a connection that ends its own.
                const size_t connections = size_t(std::clamp(run.threadCount, 1, 10));
                std::vector<std::pair<Range*, int>> todo;
                for (size_t i = 0; i < s.ranges.size(); ++i) {
                    Range& r = *s.ranges[i];
                    r.granted = r.done;
                    r.assigned = false;
                    r.checkOverlap = !validators && r.done > 0 && !r.complete();
                    if (r.complete()) {
                        r.status = psSuccess;
                    } else {
                        r.status = psUnknown;
                        if (todo.size() < connections) {
                            r.assigned = true;
                            todo.emplace_back(&r, int(i));
                        }
                    }
                }
                if (!todo.empty()) {
                    first = todo.front();
                    std::lock_guard runLock(run.m);
                    run.others.assign(todo.begin() + 1, todo.end());
                }
            } else {
                s.ranges.clear();
                s.ranges.push_back(std::make_unique<Range>());
                s.ranges[0]->open = true;
                s.ranges[0]->assigned = true;
                s.resourceSize = 0;
                s.sizeKnown = false;
                s.etag.clear();
                s.lastModified.clear();
                first = {s.ranges[0].get(), 0};
            }
            int64 total = 0;
            for (auto& r : s.ranges) total += r->done;
            s.runStarted = true;
            s.runStart = Clock::now();
            s.bytesAtRunStart = total;
        }
        if (run.keep) {
            run.fd = ::open(run.localFile.c_str(), O_RDWR | O_CLOEXEC);
            if (run.fd < 0) {
                raiseError(s, "Cannot open file " + run.localFile + ": " + std::strerror(errno), 0);
                return finish(run, psFailed, true);
            }
            if (!first.first) {  // nothing left to fetch
                run.accepted = true;
                if (run.resumeUntold.exchange(false))
                    tellResume(run.item, {TclResumeKind::Resumed, run.resumedBytes, run.size}, {});
                break;
            }
        }

        std::vector<std::thread> connections;
        connections.emplace_back([&run, first] {
            connectionMain(run, first.first, first.second);
            std::lock_guard lock(run.m);
            run.firstEnded = true;
            run.cv.notify_all();
        });
        std::vector<std::pair<Range*, int>> others;
        {
            std::unique_lock lock(run.m);
            run.cv.wait(lock, [&run] { return run.planned || run.firstEnded; });
            if (run.planned) others = run.others;
        }
        for (auto [range, index] : others)
            connections.emplace_back(connectionMain, std::ref(run), range, index);
        for (auto& t : connections) t.join();
        {
            std::lock_guard lock(run.m);
            run.planned = run.firstEnded = false;
            run.others.clear();
        }
        if (!run.restart || run.stopping) break;
        // The resource changed since the plan was made: start over. Its record goes first: it
        // speaks of another version.
        run.recording = false;
        removeControlRecord(run.localFile);
        if (run.fd >= 0) ::close(run.fd);
        run.fd = -1;
        TclResumeKind why;
        {
            std::lock_guard lock(run.m);
            why = run.restartWhy;
            run.restartWhy = TclResumeKind::None;
        }
        // The new plan is made by a first request of its own.
        run.accepted = false;
        run.resumeUntold = false;
        run.single = 0;
        run.size = -1;
        run.resumable = false;
        run.etag.clear();
        run.lastModified.clear();
        {
            std::lock_guard lock(s.m);
            s.ranges.clear();
            s.sizeKnown = false;
        }
        tellResume(run.item, {why, 0, 0}, restartNote(why));
    }

    if (!run.accepted) {
        // No answer was taken: the item ended in its first request.
        if (run.fd >= 0) ::close(run.fd);
        run.fd = -1;
        const bool stopped = run.stopping || run.restart;
        return finish(run, stopped ? psTerminated : psFailed, stopped);
    }

    TclProcessStatus status = psSuccess;
    {
        std::lock_guard lock(s.m);
        bool terminated = false, failed = false, errors = false, incomplete = false;
        for (auto& r : s.ranges) {
            const int st = r->status;
            terminated |= st == psTerminated;
            failed |= st == psFailed;
            errors |= st == psErrors;
            incomplete |= !r->open && !r->complete();
        }
        status = terminated ? psTerminated : failed ? psFailed : errors ? psErrors : psSuccess;
        if (status == psSuccess && incomplete) status = psFailed;
    }
    if (run.fd >= 0) {
        const bool closed = ::close(run.fd) == 0;
        run.fd = -1;
        if (!closed && status == psSuccess) {
            raiseError(s, "Cannot finish file " + run.localFile + ": " + std::strerror(errno), 0);
            status = psFailed;
        }
    }
    // A complete file needs no record: it goes before the success is told, so it never outlives
    // the file's rename. Otherwise the record says what the file holds now.
    // (An in-memory item's LocalFile is only a tag: nothing beside it is ours.)
    if (status == psSuccess && !run.stream)
        removeControlRecord(run.localFile);
    else
        keepRecord(run, true);
    finish(run, status, true);
}

void LoaderCore::finish(Run& run, TclProcessStatus status, bool reportStatus) {
    ItemState& s = *run.item;
    {
        std::lock_guard lock(s.m);
        s.lastStatus = status;
    }
    // Bytes held back by the spacing of data events are delivered before the final status, so
    // handlers' totals are exact when they see it.
    flushData(run.item, true);
    // One event on the owner thread ends the item: its place goes to the next waiting item
    // first, so no place stands idle while the final status and the completion are handled;
    // then the final status, the busy change and the completion, in that order. The bookkeeping
    // happens there, in turn with the events, so what handlers read (IsBusy) always agrees with
    // the events they have seen.
    dispatcher.invokeBlocking([this, st = run.item, status, reportStatus] {
        std::vector<std::shared_ptr<Run>> next;
        {
            std::lock_guard lock(m);
            --started;
            while (settings.maxStarted <= 0 || started < settings.maxStarted) {
                auto waiting = popQueued();
                if (!waiting) break;
                next.push_back(beginRun(waiting));
            }
        }
        for (auto& r : next) launch(std::move(r));
        // The item is still busy in its final status handler, as its connections just ended.
        if (reportStatus && owner && st->item && owner->OnStatusChanged)
            callStatusHandler(*st, status);
        bool becameIdle = false;
        {
            std::lock_guard lock(m);
            st->run.reset();
            st->busy = false;
            if (started == 0 && busy) {
                busy = false;
                becameIdle = true;
            }
        }
        if (becameIdle) raiseBusyChanged();
        // The handler may free the item: only the shared state is used from here on.
        --st->completionsPending;
        if (owner && st->item && owner->OnProcessCompleted) {
            ++st->inEvent;
            try {
                owner->OnProcessCompleted(owner, st->item);
            } catch (...) {
            }
            --st->inEvent;
        }
        --workers;
    });
}

void LoaderCore::callStatusHandler(ItemState& s, TclProcessStatus status) {
    ++s.inEvent;
    try {
        owner->OnStatusChanged(owner, s.item, status);
    } catch (...) {
    }
    --s.inEvent;
}

}  // namespace kdl::detail
