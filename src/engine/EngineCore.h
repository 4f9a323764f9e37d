#pragma once
// Internal state shared by the downloader, its items and their worker threads. Workers hold the
// state through shared pointers, so an item or the downloader object may be freed while a worker
// still finishes; pointers back to the public objects are read only on the owner thread.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/ControlRecord.h"
#include "engine/MultiDownLoader.h"

namespace kdl::detail {

using Clock = std::chrono::steady_clock;

struct Range {
    int64 pos = 0;
    // Shortened only by a split, under cutLock, and never below granted.
    std::atomic<int64> length{0};
    bool open = false;  // size unknown: the range ends with the body
    std::atomic<int64> done{0};
    std::atomic<int> status{psUnknown};
    // The bytes from pos on that the range's connection may receive without asking again. A
    // split cuts the range beyond them, so its connection never holds a byte past the cut; it
    // asks again, a gathering block ahead, only when its bytes reach the grant.
    std::mutex cutLock;
    int64 granted = 0;  // guarded by cutLock
    // A connection works on the range or did (guarded by the item's lock): a kept plan may have
    // more ranges than connections, and the others wait for a connection that ends its own.
    bool assigned = false;
    // When its connection began on it, and the bytes it had then: its pace since.
    std::atomic<std::int64_t> workSinceNs{0};
    std::atomic<int64> doneAtWork{0};
    // Continued without validators: the next request of the range asks again for the last bytes
    // before done and compares them with the file before it writes anything.
    std::atomic<bool> checkOverlap{false};

    bool complete() const {
        return !open &&
               done.load(std::memory_order_relaxed) >= length.load(std::memory_order_relaxed);
    }
};

struct Settings {
    int maxStarted = 5;
    int tryCount = 5;
    int reconnectAfter = 5000;
    int timeOut = 5000;
    int batchSize = 8192;
    int headerTimeOut = 30000;
    int lowSpeedLimit = 100;
    int lowSpeedTime = 30000;
    std::string agent;
};

struct Run;

struct ItemState {
    explicit ItemState(int itemId) : id(itemId) {}

    const int id;
    mutable std::mutex m;  // properties and the range list
    std::string url, localFile, userName;
    int threadCount = 5;
    TclProcessPriority priority = ppNormal;
    TclHttpRequest* request = nullptr;
    DataStream* stream = nullptr;

    std::vector<std::unique_ptr<Range>> ranges;
    int64 resourceSize = 0;
    bool sizeKnown = false;
    // The validators of the answer the ranges were planned on; a kept plan goes on only against
    // answers that give the same ones.
    std::string etag, lastModified;
    // What the latest start made of the bytes the file had; the note in words, empty when there
    // were none.
    TclResumeInfo resume;
    std::string resumeNote;
    TclProcessStatus lastStatus = psUnknown;
    bool runStarted = false;
    Clock::time_point runStart;
    int64 bytesAtRunStart = 0;

    // Guarded by the loader's mutex.
    std::shared_ptr<Run> run;
    bool queued = false;
    std::uint64_t queueTicket = 0;  // which entry of the queue is the live one
    std::atomic<bool> busy{false};
    std::atomic<int> completionsPending{0};

    // Owner thread only.
    TclDownLoadItem* item = nullptr;
    int inEvent = 0;
    bool deleting = false;

    // Coalesced data events: bytes not yet reported, and whether a delivery is queued.
    std::atomic<int64> pendingBytes{0};
    std::atomic<bool> postPending{false};
    std::atomic<int> lastRange{0};
    // When the last data delivery ran (steady clock, ns): deliveries are spaced so that a fast
    // transfer costs the workers a wake-up of the window thread only a few dozen times a second.
    std::atomic<std::int64_t> lastDeliveryNs{0};

    TclResourceStateList snapshot() const;
};

struct LoaderCore;

// One start of one item.
struct Run {
    std::shared_ptr<ItemState> item;
    std::shared_ptr<LoaderCore> core;
    std::atomic<bool> stopping{false};

    // Taken on the owner thread right after the psProcess handler returned.
    std::string url, localFile;
    DataStream* stream = nullptr;
    std::vector<std::string> headers;
    int threadCount = 5;
    TclProcessPriority priority = ppNormal;
    Settings settings;

    int fd = -1;
    // Writers of one file take turns here: the kernel's own per-file lock spins instead.
    std::mutex writeLock;
    // Fixed by the first answer (in-memory items: by each attempt's answer).
    int64 size = -1;
    bool resumable = false;
    // The validators of the answer the plan was made on (set before the other connections start).
    std::string etag, lastModified;

    // The first request is the first connection's own GET; its answer's headers fix the plan,
    // and only then do the other connections start.
    bool keep = false;                  // continuing a kept range plan
    std::atomic<bool> accepted{false};  // an answer was taken: failures now show as a status
    std::atomic<bool> restart{false};   // the plan no longer fits the resource
    TclResumeKind restartWhy = TclResumeKind::None;  // guarded by m
    // Continuing without validators, the start tells that it resumed once its first connection
    // has found the server's bytes where the file's last ones are.
    std::atomic<bool> resumeUntold{false};
    int64 resumedBytes = 0;                      // set before the connections start
    bool planned = false;                        // guarded by m
    bool firstEnded = false;                     // guarded by m
    std::vector<std::pair<Range*, int>> others;  // guarded by m until planned

    std::mutex m;  // multis and waits between attempts
    std::condition_variable cv;
    // A ranged request answered with the whole file (200) on a later connection: that answer is
    // kept and carries the rest of the file alone. The token of its connection; 0 while none.
    std::atomic<int> single{0};
    std::atomic<int> nextToken{0};
    int live = 0;  // connections at work, guarded by m
    bool mustYield(int token) const {
        const int owner = single.load();
        return owner != 0 && owner != token;
    }
    // Ranges whose connection stopped working on them, guarded by m: connections waiting for a
    // range worth splitting look again at once, and leave when nothing is left under way.
    std::uint64_t rangeEnds = 0;
    std::vector<CURLM*> multis;

    // The control record beside the file, kept while a file of known size that serves ranges
    // downloads: the fixed part is set once the plan is made, the ranges are read when written.
    std::atomic<bool> recording{false};
    ControlRecord record;                       // set before recording turns true, then read only
    std::mutex recordLock;                      // one writer at a time
    std::atomic<std::int64_t> nextRecordNs{0};  // not before this (steady clock, ns)
    int64 recordedBytes = -1;  // guarded by recordLock: what the record on disk claims

    // Its claim on the budget of receive buffers: the connections it may open.
    int readShare = 0;
    ~Run();

    void requestStop();
    // Ends the start's transfers, and starts the file over with why as the told reason.
    void requestRestart(TclResumeKind why);
    // Wakes the connections' waits.
    void wakeAll();
    // Sleeps ms unless stopped first or the connection must leave; false then.
    bool pause(int ms, int token);
};

// Counts a start with the connections it may open against the receive buffers' budget, until the
// start ends (Transfer.cpp).
void claimReadShare(Run& run, int connections);

// A libcurl transfer handle and the multi handle that drives it. The multi handle keeps the
// connections the transfers made; kept idle, the pair brings its open connection to the next
// transfer of the same server.
struct CurlHandles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
};

struct LoaderCore : std::enable_shared_from_this<LoaderCore> {
    explicit LoaderCore(EventDispatcher& events) : dispatcher(events) {}
    ~LoaderCore();

    EventDispatcher& dispatcher;
    TclMultiDownLoader* owner = nullptr;  // owner thread; null once the downloader is gone

    mutable std::mutex m;
    Settings settings;
    // Items leave mostly from the front (freed in list order): a deque keeps that O(1).
    std::deque<TclDownLoadItem*> list;
    // Entries of items that left the queue stay behind, stale, until they reach the front or a
    // compaction drops them, so that leaving is O(1).
    struct QueueEntry {
        std::shared_ptr<ItemState> item;
        std::uint64_t ticket;
    };
    std::deque<QueueEntry> queue;
    size_t queuedCount = 0;
    std::uint64_t nextTicket = 0;
    int started = 0;
    bool busy = false;
    int nextId = 0;
    std::atomic<int> workers{0};  // runs whose completion has not been delivered yet
    int threads = 0;              // worker threads not yet ended
    std::condition_variable threadsEnded;

    // The queue, under m.
    void enqueue(const std::shared_ptr<ItemState>& s);
    void dequeue(ItemState& s);
    std::shared_ptr<ItemState> popQueued();
    void clearQueue();

    void start(const std::shared_ptr<ItemState>& s, bool now);
    void stop(const std::shared_ptr<ItemState>& s);
    // Marks the item started; the caller holds m and launches the run after unlocking.
    std::shared_ptr<Run> beginRun(const std::shared_ptr<ItemState>& s);
    void launch(std::shared_ptr<Run> run);

    // Handles of ended connections, most recent last, for the connections that start next: a
    // connection that ends leaves its server connection open for the next range or item of the
    // same server (keep-alive) instead of closing it. Each pair is used by one thread at a time.
    std::mutex handlesLock;
    std::vector<CurlHandles> idleHandles;
    CurlHandles takeHandles();
    void keepHandles(CurlHandles handles);

    // Worker side (Transfer.cpp).
    void controllerMain(const std::shared_ptr<Run>& run);
    void finish(Run& run, TclProcessStatus status, bool reportStatus);
    void noteData(Run& run, int rangeIndex, int64 bytes);
    // Writes the control record when it is due (at most about once a second and only when the
    // file has more bytes than it claims); with force at once, waiting for a writer under way.
    void keepRecord(Run& run, bool force);
    // Queues one delivery of the bytes summed so far.
    void postData(const std::shared_ptr<ItemState>& item);
    // Delivers held-back bytes: at once with force, otherwise once the spacing has passed.
    void flushData(const std::shared_ptr<ItemState>& item, bool force);

    // Events, raised from workers (or inline on the owner thread).
    void raiseBusyChanged();
    // Owner thread: runs OnStatusChanged for the item (owner and handler checked by the caller).
    void callStatusHandler(ItemState& s, TclProcessStatus status);
    void raiseError(ItemState& s, const std::string& text, int code);
    // Keeps what the start made of the file's bytes and tells it (posted, as data events are).
    void tellResume(const std::shared_ptr<ItemState>& item, TclResumeInfo info, std::string note);
};

}  // namespace kdl::detail
