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
#include <thread>

#include "download/EngineCore.h"

namespace kdl::detail {

namespace {

// Bigger than a block: fewer callbacks and writes per byte. Events still sum to exact totals.
constexpr long kReadBuffer = 256 * 1024;
// At most about fifty progress deliveries a second per item.
constexpr std::int64_t kDataEventSpacingNs = 20'000'000;

// A plain integer, so the time of the last delivery fits in an atomic that workers and the
// dispatcher share without a lock.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Several controllers may start at the same moment. call_once makes the late ones wait until
// libcurl's global set-up has finished, which has to come before any handle is created.
void initCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// Relative to the process (its main thread), not to the calling thread: threads inherit the
// value of their creator, which may be another item's worker.
void applyPriority(TclProcessPriority priority) {
    // Nice values run backwards: with the process at 0, ppLower asks for 5 and ppHigher for -5.
    const int delta = priority == ppLower ? 5 : priority == ppHigher ? -5 : 0;
    // getpriority can return -1 as a real value, so a cleared errno is what tells a failure from a
    // result.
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

// Header text from libcurl has a length but no closing zero, so the size is tested before any
// character is compared.
bool startsWithNoCase(const char* text, size_t size, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return size >= n && strncasecmp(text, prefix, n) == 0;
}

// Cuts leading blanks and the line end of a header. Both loops stop at b == e, so blank text gives
// an empty string.
std::string trimmed(const char* text, size_t size) {
    size_t b = 0, e = size;
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == '\r' || text[e - 1] == '\n' || text[e - 1] == ' ')) --e;
    return std::string(text + b, e - b);
}

// Retry is a fault another attempt may cure, Fatal one it cannot. From perform(), Done says just
// that the transfer ended without a fault to report; fetch() still has to check how far the range
// got.
enum class Outcome { Done, Stopped, Retry, Fatal };

struct AttemptResult {
    // Retry is the default, so perform() sets an outcome just for the cases that should not be
    // tried again.
    Outcome outcome = Outcome::Retry;
    std::string error;
    int code = 0;
};

// One easy handle in its own multi handle, so a stop can wake the wait at once and the idle
// time-out is measured in milliseconds.
class Connection {
public:
    // The multi handle is listed in the run for as long as this object lives, which lets another
    // thread wake a wait in curl_multi_poll. The list is shared by all connections of the run,
    // hence the lock.
    Connection(Run& run) : m_run(run) {
        m_easy = curl_easy_init();
        m_multi = curl_multi_init();
        std::lock_guard lock(run.m);
        run.multis.push_back(m_multi);
    }
    // The handle leaves the list before it is freed; the other way round, a stop could wake a
    // handle that no longer exists.
    ~Connection() {
        {
            std::lock_guard lock(m_run.m);
            auto& v = m_run.multis;
            v.erase(std::find(v.begin(), v.end(), m_multi));
        }
        if (m_headers) curl_slist_free_all(m_headers);
        curl_multi_cleanup(m_multi);
        curl_easy_cleanup(m_easy);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The constructor does not report a failed handle, so callers test this before the first
    // request.
    bool valid() const { return m_easy && m_multi; }

    // Settings common to the first request and the ranged ones.
    void prepare() {
        const Settings& st = m_run.settings;
        // Reset clears the options of the previous request, such as NOBODY or an old range, but
        // keeps open connections for reuse. Every option needed has to be set again below.
        curl_easy_reset(m_easy);
        curl_easy_setopt(m_easy, CURLOPT_URL, m_run.url.c_str());
        // Addresses come from the network: nothing but http(s), redirects included.
        curl_easy_setopt(m_easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(m_easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(m_easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(m_easy, CURLOPT_MAXREDIRS, 15L);
        // Without this libcurl may use signals for time-outs, which does not work in a program
        // with many threads.
        curl_easy_setopt(m_easy, CURLOPT_NOSIGNAL, 1L);
        // Keeps the body of an error page (status 400 and up) away from onData, which would write
        // it into the target as file data.
        curl_easy_setopt(m_easy, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(m_easy, CURLOPT_CONNECTTIMEOUT_MS, long(st.timeOut));
        curl_easy_setopt(m_easy, CURLOPT_BUFFERSIZE, std::max<long>(kReadBuffer, st.batchSize));
        curl_easy_setopt(m_easy, CURLOPT_ERRORBUFFER, m_errorBuffer);
        if (!st.agent.empty()) curl_easy_setopt(m_easy, CURLOPT_USERAGENT, st.agent.c_str());
        // Built once and kept over later calls: libcurl does not copy the list, so it must live
        // until the handle is done with it. The destructor frees it.
        if (!m_headers) {
            for (const auto& h : m_run.headers) m_headers = curl_slist_append(m_headers, h.c_str());
        }
        if (m_headers) curl_easy_setopt(m_easy, CURLOPT_HTTPHEADER, m_headers);
        curl_easy_setopt(m_easy, CURLOPT_HEADERFUNCTION, &Connection::onHeader);
        curl_easy_setopt(m_easy, CURLOPT_HEADERDATA, this);
        m_errorBuffer[0] = 0;
    }

    // The first request: headers only.
    AttemptResult probe(int64& size, bool& resumable) {
        prepare();
        curl_easy_setopt(m_easy, CURLOPT_NOBODY, 1L);
        AttemptResult r = perform();
        // Some servers refuse HEAD. A GET tells the same in its headers; its body is given up at
        // the first byte, which ends the transfer as a write stopped on purpose.
        if (r.code == 405 || r.code == 501) {
            // HTTPGET also switches NOBODY off again, so the second request does ask for a body.
            curl_easy_setopt(m_easy, CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, &Connection::refuseBody);
            r = perform();
        }
        if (r.outcome != Outcome::Done) return r;
        // The length stays -1 when the server names none. Ranges need both a known length and
        // "Accept-Ranges: bytes"; with either missing the plan falls back to one connection.
        curl_off_t length = -1;
        curl_easy_getinfo(m_easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        size = length;
        resumable = length >= 0 && m_acceptRanges;
        return r;
    }

    // Fetches the unread rest of range r; Done only when the range is complete.
    AttemptResult fetch(Range& range, int index) {
        m_range = &range;
        m_index = index;
        // Counts from the bytes already written, so a retry or a take-over continues where the
        // last attempt stopped.
        const int64 from = range.pos + range.done.load();
        prepare();
        curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, &Connection::onData);
        curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, this);
        char rangeText[64];
        // The end of an HTTP range is inclusive: pos 0, length 100 and 40 bytes done ask for
        // "40-99". Without range support the whole body is requested and write() skips the part
        // already present.
        if (m_run.resumable && !range.open) {
            snprintf(rangeText, sizeof rangeText, "%lld-%lld", static_cast<long long>(from),
                     static_cast<long long>(range.pos + range.length - 1));
            curl_easy_setopt(m_easy, CURLOPT_RANGE, rangeText);
        }
        m_from = from;
        m_writeStarted = false;
        m_fileError = 0;
        m_badRange = false;
        AttemptResult r = perform();
        // Must come first: a write refused because of a disk error looks to perform() just like
        // one stopped on purpose, and would pass as Done. Trying again would not help, so it is
        // fatal.
        if (m_fileError) {
            r.outcome = Outcome::Fatal;
            r.error = std::string("Cannot write the data: ") + std::strerror(m_fileError);
            r.code = 0;
            return r;
        }
        // The byte count decides before the outcome does. A range that got its last byte is
        // finished even if a stop or a network fault came right after.
        if (range.complete()) return {Outcome::Done, {}, 0};
        if (r.outcome == Outcome::Stopped || r.outcome == Outcome::Fatal) return r;
        if (m_badRange) return {Outcome::Retry, "The server answered another range", 0};
        // With no known length, the end of the body is the sole sign of completion.
        if (range.open && r.outcome == Outcome::Done) return r;
        if (r.outcome == Outcome::Done)
            return {Outcome::Retry, "The connection closed before all data arrived", 0};
        return r;
    }

private:
    AttemptResult perform() {
        // The idle limit is measured from the last header or data block, not from the start, so a
        // slow but steady transfer never runs into it. A limit of 0 or less becomes 1 ms.
        const int timeOut = std::max(1, m_run.settings.timeOut);
        // Cleared before each request, so an answer without these headers cannot inherit them from
        // the one before.
        m_acceptRanges = false;
        m_contentRangeStart = -1;
        m_lastProgress = Clock::now();
        curl_multi_add_handle(m_multi, m_easy);
        AttemptResult r;
        bool timedOut = false, stopped = false;
        for (;;) {
            int running = 0;
            curl_multi_perform(m_multi, &running);
            if (!running) break;
            if (m_run.stopping) {
                stopped = true;
                break;
            }
            const auto idle =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_lastProgress)
                    .count();
            if (idle >= timeOut) {
                timedOut = true;
                break;
            }
            // Bytes held back by the spacing of data events must not wait for the next block:
            // a stalled or slow connection still shows its progress.
            const bool held = m_run.item->pendingBytes.load(std::memory_order_relaxed) > 0;
            if (held) m_run.core->flushData(m_run.item, false);
            // The wait never passes the time-out: with a limit of 30000 ms and 29500 ms idle it
            // lasts at most 500. While bytes are held back it is cut to 25 ms, a little over the
            // event spacing, so the next round can deliver them.
            curl_multi_poll(m_multi, nullptr, 0,
                            int(std::min<long>(timeOut - idle, held ? 25 : 1000)), nullptr);
        }
        m_run.core->flushData(m_run.item, true);
        CURLcode code = CURLE_OK;
        int left = 0;
        // The result has to be read before the easy handle is removed, because removal drops its
        // messages from the queue.
        while (CURLMsg* msg = curl_multi_info_read(m_multi, &left)) {
            if (msg->msg == CURLMSG_DONE) code = msg->data.result;
        }
        curl_multi_remove_handle(m_multi, m_easy);
        long status = 0;
        curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
        // The order matters. After a stop or time-out the transfer was cut short and has no result
        // of its own, so those flags go first. The HTTP status goes before the libcurl code
        // because FAILONERROR turns it into a general error, while probe() needs the number to
        // recognise 405 and 501.
        if (stopped) {
            r.outcome = Outcome::Stopped;
        } else if (timedOut) {
            r.error = "Time-out: no answer for " + std::to_string(timeOut) + " ms";
        } else if (status >= 400) {
            r.error = "HTTP error " + std::to_string(status);
            r.code = int(status);
        } else if (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT) {
            // The same address would be refused again, so no further attempt is made.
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

    // Taking 0 bytes makes libcurl end the transfer with CURLE_WRITE_ERROR, which perform() counts
    // as Done.
    static size_t refuseBody(char*, size_t, size_t, void*) { return 0; }

    // libcurl calls this once per header line; the unit size is 1, so the third argument alone is
    // the byte count. Any header counts as progress for the idle limit.
    static size_t onHeader(char* text, size_t, size_t size, void* self) {
        auto* c = static_cast<Connection*>(self);
        c->m_lastProgress = Clock::now();
        if (startsWithNoCase(text, size, "HTTP/")) {
            // A new answer (after a redirect) replaces what the previous one said.
            c->m_acceptRanges = false;
            c->m_contentRangeStart = -1;
        } else if (startsWithNoCase(text, size, "accept-ranges:")) {
            c->m_acceptRanges = trimmed(text + 14, size - 14).find("bytes") != std::string::npos;
        } else if (startsWithNoCase(text, size, "content-range:")) {
            const std::string value = trimmed(text + 14, size - 14);
            long long start = -1;
            if (sscanf(value.c_str(), "bytes %lld-", &start) == 1) c->m_contentRangeStart = start;
        }
        return size;
    }

    static size_t onData(char* data, size_t, size_t size, void* self) {
        auto* c = static_cast<Connection*>(self);
        return c->write(data, size);
    }

    // Stores one block at its place in the target and advances the range. Returning less than size
    // ends the transfer; fetch() then tells from m_fileError, m_badRange and the byte count which
    // reason it was.
    size_t write(const char* data, size_t size) {
        Range& range = *m_range;
        m_lastProgress = Clock::now();
        // The status is known by the first block of body, so whether to skip is decided once per
        // attempt.
        if (!m_writeStarted) {
            m_writeStarted = true;
            long status = 0;
            curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
            // A full body (200) is skipped up to where this range continues; a partial one must
            // start exactly there.
            if (status == 206) {
                if (m_contentRangeStart != m_from) {
                    m_badRange = true;
                    return 0;
                }
                m_skip = 0;
            } else {
                m_skip = m_from;
            }
        }
        size_t offset = 0;
        // With 40 bytes already present and blocks of 30, the first block is dropped whole, the
        // second loses 10 bytes, and 20 are written at offset 40.
        if (m_skip > 0) {
            const int64 n = std::min<int64>(m_skip, int64(size));
            m_skip -= n;
            offset = size_t(n);
            if (offset == size) return size;
        }
        const int64 done = range.done.load(std::memory_order_relaxed);
        int64 n = int64(size - offset);
        bool full = false;
        // Clips the block at the end of the range, or it would run into the next range's bytes.
        // With length 100, 90 done and a block of 20, n becomes 10 and full is set; a block of
        // exactly 10 leaves full unset.
        if (!range.open && done + n >= range.length) {
            full = done + n > range.length;
            n = range.length - done;
        }
        const int64 pos = range.pos + done;
        const char* p = data + offset;
        if (m_run.stream) {
            if (!m_run.stream->writeAt(pos, p, size_t(n))) {
                // The stream reports just success or failure, so a general I/O error stands in for
                // the cause.
                m_fileError = EIO;
                return 0;
            }
        } else {
            int64 written = 0;
            std::lock_guard lock(m_run.writeLock);
            while (written < n) {
                // pwrite takes its own offset, so connections sharing the descriptor do not move
                // each other's position. It may write less than asked, hence the loop; EINTR means
                // nothing was written and the call is repeated.
                const ssize_t w = pwrite(m_run.fd, p + written, size_t(n - written), pos + written);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    m_fileError = errno;
                    return 0;
                }
                written += w;
            }
        }
        // Advanced after the whole block is stored. If a write fails midway, the count still
        // points before the block and a later attempt writes it again.
        range.done.store(done + n, std::memory_order_relaxed);
        m_run.core->noteData(m_run, m_index, n);
        // More than the range asked for: stop here, the range is complete.
        return full ? 0 : size;
    }

    Run& m_run;
    CURL* m_easy = nullptr;
    CURLM* m_multi = nullptr;
    curl_slist* m_headers = nullptr;
    // libcurl writes here during a transfer, so the buffer has to live as long as the handle.
    char m_errorBuffer[CURL_ERROR_SIZE] = {};
    Clock::time_point m_lastProgress;
    bool m_acceptRanges = false;
    int64 m_contentRangeStart = -1;
    Range* m_range = nullptr;
    int m_index = 0;
    // Absolute offset in the target where this attempt continues; a 206 answer must start here.
    int64 m_from = 0;
    // Bytes of a full body still to be dropped before the range's own data begins.
    int64 m_skip = 0;
    bool m_writeStarted = false;
    bool m_badRange = false;
    int m_fileError = 0;
};

// Works on one range with up to TryCount attempts; true when it completed.
bool workRange(Run& run, Connection& conn, Range& range, int index) {
    range.status = psProcess;
    // At least one attempt is made. With a count of 3 there are two pauses, and the third failure
    // is final. A take-over calls this again and so starts with a fresh count.
    const int tries = std::max(1, run.settings.tryCount);
    for (int attempt = 1;; ++attempt) {
        if (run.stopping) {
            range.status = psTerminated;
            return false;
        }
        AttemptResult r = conn.fetch(range, index);
        if (r.outcome == Outcome::Done) {
            range.status = psSuccess;
            return true;
        }
        if (r.outcome == Outcome::Stopped) {
            range.status = psTerminated;
            return false;
        }
        // Earlier errors stay silent; just the one that ends the attempts is raised. psFailed also
        // offers the range to connections that finish later.
        if (r.outcome == Outcome::Fatal || attempt >= tries) {
            range.status = psFailed;
            run.core->raiseError(*run.item, r.error, r.code);
            return false;
        }
        // A pause cut short by a stop returns false, which ends the range as terminated, not
        // failed.
        if (!run.pause(run.settings.reconnectAfter)) {
            range.status = psTerminated;
            return false;
        }
    }
}

// Thread body of one connection. It works its own range, then any failed range it finds, through
// the same handle. A failure ends the thread, so take-overs cannot go on for ever: each failed
// range costs one connection.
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
    while (range && workRange(run, conn, *range, index)) {
        // Finished normally: take over a range whose own connection gave up.
        range = nullptr;
        if (run.stopping) break;
        ItemState& s = *run.item;
        // Search and claim happen under one lock. Setting psProcess before it is released keeps
        // two finishing connections from taking the same range and writing it twice.
        std::lock_guard lock(s.m);
        for (size_t i = 0; i < s.ranges.size(); ++i) {
            if (s.ranges[i]->status == psFailed) {
                range = s.ranges[i].get();
                index = int(i);
                range->status = psProcess;
                break;
            }
        }
    }
}

// A missing file, a folder or any other size gives false, which makes the controller plan from the
// start.
bool targetHasSize(const Run& run, int64 size) {
    if (run.stream) return run.stream->size() == size;
    struct stat st;
    return stat(run.localFile.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size;
}

}  // namespace

// Called by the connection threads after each stored block. The bytes are always added, but a
// delivery is posted just when none is in flight and the spacing has passed; otherwise they wait
// for a later block or for flushData().
void LoaderCore::noteData(Run& run, int rangeIndex, int64 bytes) {
    ItemState& s = *run.item;
    s.lastRange.store(rangeIndex, std::memory_order_relaxed);
    s.pendingBytes.fetch_add(bytes);
    if (s.postPending.load(std::memory_order_relaxed)) return;
    const std::int64_t now = nowNs();
    if (now - s.lastDeliveryNs.load(std::memory_order_relaxed) < kDataEventSpacingNs) return;
    postData(run.item);
}

// force skips the spacing, not the check for a delivery in flight: that one will take the waiting
// bytes itself.
void LoaderCore::flushData(const std::shared_ptr<ItemState>& item, bool force) {
    if (item->pendingBytes.load() == 0 || item->postPending.load()) return;
    if (!force &&
        nowNs() - item->lastDeliveryNs.load(std::memory_order_relaxed) < kDataEventSpacingNs)
        return;
    postData(item);
}

void LoaderCore::postData(const std::shared_ptr<ItemState>& item) {
    // Several connections may get here together; exchange lets exactly one of them post.
    if (item->postPending.exchange(true)) return;
    // One delivery per item in flight; it takes whatever has been summed by then.
    dispatcher.post([self = shared_from_this(), st = item] {
        // The flag is cleared before the sum is taken. In the other order, bytes added between the
        // two steps would see a delivery still in flight, post none, and stay behind.
        st->lastDeliveryNs.store(nowNs(), std::memory_order_relaxed);
        st->postPending = false;
        const int64 size = st->pendingBytes.exchange(0);
        TclMultiDownLoader* loader = self->owner;
        // Checked at delivery time, because the loader or the item may have gone while this waited
        // in the queue.
        if (size == 0 || !loader || !st->item || !loader->OnDataItemProceed) return;
        const TclResourceStateList list = st->snapshot();
        const size_t index = size_t(st->lastRange.load(std::memory_order_relaxed));
        // The range index was stored separately from the snapshot, so it is checked against the
        // list; an index outside it gives an empty entry.
        const TclResourceStateItem range =
            index < list.Items.size() ? list.Items[index] : TclResourceStateItem{};
        ++st->inEvent;
        // An exception from a handler stops here, so inEvent is always counted down again and the
        // dispatcher goes on.
        try {
            loader->OnDataItemProceed(loader, st->item, list, range, nullptr, size);
        } catch (...) {
        }
        --st->inEvent;
    });
}

// Runs one start from end to end: status event, first request, range plan, target, connections,
// verdict. Each return goes through finish(), which frees the item's slot and starts waiting
// items; leaving without it would keep the loader busy.
void LoaderCore::controllerMain(const std::shared_ptr<Run>& runPtr) {
    initCurl();
    Run& run = *runPtr;
    ItemState& s = *run.item;
    {
        std::lock_guard lock(s.m);
        s.lastStatus = psProcess;
    }
    // Blocking, because the lambda refers to locals of this thread and the code below needs the
    // values it fills in.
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
        // The run works on its own copy, so its threads read the settings without a lock and later
        // changes do not reach a start under way.
        std::lock_guard lock(m);
        run.settings = settings;
    });
    applyPriority(run.priority);

    // The first request: size and whether ranges are served.
    int64 size = -1;
    bool resumable = false;
    {
        Connection conn(run);
        const int tries = std::max(1, run.settings.tryCount);
        for (int attempt = 1;; ++attempt) {
            if (run.stopping) return finish(run, psTerminated, true);
            AttemptResult r = conn.valid() ? conn.probe(size, resumable)
                                           : AttemptResult{Outcome::Fatal, "Cannot connect", 0};
            if (r.outcome == Outcome::Done) break;
            if (r.outcome == Outcome::Stopped) return finish(run, psTerminated, true);
            if (r.outcome == Outcome::Fatal || attempt >= tries) {
                raiseError(s, r.error, r.code);
                // The error event has been raised already; false leaves out the separate status
                // event for this case.
                return finish(run, psFailed, false);
            }
            if (!run.pause(run.settings.reconnectAfter)) return finish(run, psTerminated, true);
        }
    }
    run.size = size;
    run.resumable = resumable;

    // The range plan: kept from the previous start when the target still has the full size.
    std::vector<std::pair<Range*, int>> todo;
    bool keep;
    {
        std::lock_guard lock(s.m);
        // Old progress counts just when the server still reports the same known length and the
        // target has it too. Otherwise the counts in the ranges would describe bytes that are not
        // there, and everything is planned anew.
        keep = !s.ranges.empty() && s.sizeKnown && size >= 0 && size == s.resourceSize &&
               targetHasSize(run, size);
        if (!keep) {
            s.ranges.clear();
            int n = 1;
            if (size >= 0 && resumable) {
                // Each range should hold at least one block. Size 1000, block 300 and 5 threads
                // give min(5, 3) = 3 ranges; the clamp keeps the number between 1 and 10, also for
                // files smaller than a block.
                const int64 perBlock = size / std::max(1, run.settings.batchSize);
                n = int(std::clamp<int64>(std::min<int64>(run.threadCount, perBlock), 1, 10));
            }
            for (int k = 0; k < n; ++k) {
                auto r = std::make_unique<Range>();
                if (size >= 0) {
                    // The last range takes the remainder: 1000 bytes in 3 ranges gives starts 0,
                    // 333 and 666 with lengths 333, 333 and 334.
                    r->pos = k * (size / n);
                    r->length = k == n - 1 ? size - r->pos : size / n;
                } else {
                    r->open = true;
                }
                s.ranges.push_back(std::move(r));
            }
            s.resourceSize = size >= 0 ? size : 0;
            s.sizeKnown = size >= 0;
        }
        int64 total = 0;
        for (size_t i = 0; i < s.ranges.size(); ++i) {
            Range& r = *s.ranges[i];
            total += r.done;
            if (r.complete()) {
                r.status = psSuccess;
            } else {
                // Also wipes a psFailed left by an earlier start. With it, a connection that
                // finishes early could claim this range while its own thread is about to work on
                // it.
                r.status = psUnknown;
                // The pointer stays valid because the ranges are held by unique_ptr and the list
                // is not changed again during this run.
                todo.emplace_back(&r, int(i));
            }
        }
        // The bytes present before this run are recorded with its start time, so they can be told
        // apart from what it fetches.
        s.runStarted = true;
        s.runStart = Clock::now();
        s.bytesAtRunStart = total;
    }

    // The target exists at its full size before any data.
    std::string fileError;
    if (run.stream) {
        if (!keep && !run.stream->reset(size >= 0 ? size : 0))
            fileError = "Cannot prepare the stream";
    } else {
        // Kept progress must not be truncated. Without O_CREAT the open fails if the file has
        // vanished since its size was checked, instead of making an empty one that passes for
        // partly filled.
        const int flags = keep ? O_RDWR | O_CLOEXEC : O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
        run.fd = ::open(run.localFile.c_str(), flags, 0644);
        if (run.fd < 0 || (!keep && size > 0 && ftruncate(run.fd, size) != 0))
            fileError = "Cannot create file " + run.localFile + ": " + std::strerror(errno);
    }
    if (!fileError.empty()) {
        if (run.fd >= 0) ::close(run.fd);
        run.fd = -1;
        {
            std::lock_guard lock(s.m);
            // No connection will run for these ranges, so their status is settled here; complete
            // ones keep psSuccess.
            for (auto& r : s.ranges)
                if (!r->complete()) r->status = psFailed;
        }
        raiseError(s, fileError, 0);
        return finish(run, psFailed, true);
    }

    std::vector<std::thread> threads;
    // One thread per unfinished range. If all were complete already there are none, and the code
    // goes straight to the verdict.
    threads.reserve(todo.size());
    for (auto [range, index] : todo)
        threads.emplace_back(connectionMain, std::ref(run), range, index);
    // The descriptor and the range states are shared with these threads, so neither closing nor
    // judging may start before the last one has ended. A failed range may also still be taken over
    // until then.
    for (auto& t : threads) t.join();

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
        // The strongest state wins: one terminated and one failed range give psTerminated, so a
        // stop by the user is not reported as a failure.
        status = terminated ? psTerminated : failed ? psFailed : errors ? psErrors : psSuccess;
        // A last check on the byte counts. Open ranges are left out, as they have no length to
        // compare with.
        if (status == psSuccess && incomplete) status = psFailed;
    }
    if (run.fd >= 0) {
        // Some filesystems report a failed write first at close, so success is withdrawn if it
        // fails. A run that has already failed or stopped keeps its status.
        const bool closed = ::close(run.fd) == 0;
        run.fd = -1;
        if (!closed && status == psSuccess) {
            raiseError(s, "Cannot finish file " + run.localFile + ": " + std::strerror(errno), 0);
            status = psFailed;
        }
    }
    finish(run, status, true);
}

// Ends a run in a fixed order: remaining bytes, final status, slot given back, waiting items
// started, completion event.
void LoaderCore::finish(Run& run, TclProcessStatus status, bool reportStatus) {
    ItemState& s = *run.item;
    {
        std::lock_guard lock(s.m);
        s.lastStatus = status;
    }
    // Bytes held back by the spacing of data events are delivered before the final status, so
    // handlers' totals are exact when they see it.
    flushData(run.item, true);
    if (reportStatus) raiseStatus(s, status);
    // The bookkeeping happens on the owner thread, in turn with the events, so what handlers
    // read (IsBusy) always agrees with the events they have seen.
    dispatcher.invokeBlocking([this, st = run.item] {
        // New runs are collected under the lock and launched after it is released; the busy and
        // completion events are raised outside it too, as their handlers may call back into the
        // loader.
        std::vector<std::shared_ptr<Run>> next;
        bool becameIdle = false;
        {
            std::lock_guard lock(m);
            st->run.reset();
            st->busy = false;
            --started;
            // The next waiting item starts before this one's completion is reported.
            while (!queue.empty() && (settings.maxStarted <= 0 || started < settings.maxStarted)) {
                auto waiting = queue.front();
                queue.pop_front();
                waiting->queued = false;
                next.push_back(beginRun(waiting));
            }
            // Tested after the queue has been served, so passing from one item straight to the
            // next raises no idle event.
            if (started == 0) {
                busy = false;
                becameIdle = true;
            }
        }
        for (auto& r : next) launch(std::move(r));
        if (becameIdle) raiseBusyChanged();
        // The handler may free the item: only the shared state is used from here on.
        --st->completionsPending;
        // Tested again because the busy handler above may have freed the loader or the item.
        if (owner && st->item && owner->OnProcessCompleted) {
            ++st->inEvent;
            try {
                owner->OnProcessCompleted(owner, st->item);
            } catch (...) {
            }
            --st->inEvent;
        }
        // Counted down last, so the worker still counts as active while the completion handler
        // runs.
        --workers;
    });
}

}  // namespace kdl::detail
