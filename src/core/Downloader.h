#pragma once
// What the core needs of a downloader, as an interface: the engine behind it in the program, a
// scripted fake in tests, so that the order of events (a stop crossing a running report, a
// completion arriving during a command) can be chosen instead of hoped for.
//
// Items are named by IDs that are never reused, whatever is deleted or cleared. Events arrive one
// at a time on the thread that owns the downloader. The order is the engine's: the busy change of
// a start that makes the downloader busy is reported inside that start(), before the item's own
// events; an item ends with its final status, then the busy change when it was the last one
// (after the next queued item has taken its place), then its completion. No other event is
// delivered inside a call.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/Failure.h"

namespace core {

using ItemId = long long;

// Where an item stands, as its status events tell: Running when a start has begun, then one of
// Success (the file or body is complete), Failed or Errors (gave up), Stopped (a stop ended it).
enum class ItemStatus { Unknown, Success, Failed, Errors, Running, Stopped };

// The scheduling priority of the threads that move an item's data.
enum class Priority { Lower, Normal, Higher };

// Header lines sent with every request of the items that point at them, in order.
using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// A start refused because the item is still busy.
class DownloaderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Takes an item's body in memory instead of a file. Written by several connections at once,
// each at its own position.
class MemoryBody {
public:
    std::int64_t size() const;
    // Drops the content and makes the body `size` zero bytes long (before a fresh transfer).
    bool reset(std::int64_t size);
    bool writeAt(std::int64_t pos, const char* data, std::size_t size);
    std::string data() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::string data_;
};

struct ItemSpec {
    std::string url;
    std::string localFile;
    int threads = 1;
    Priority priority = Priority::Normal;
    const HeaderLines* headers = nullptr;  // not owned; read when the item is added
    MemoryBody* body = nullptr;            // not owned; null = write localFile
};

// What a start made of the bytes its file already had, as a fact: continued them, or started the
// file over, and why.
struct ResumeFact {
    enum class Kind {
        None,           // nothing to continue
        Resumed,        // continued at done of size bytes
        FileChanged,    // started over: the server's file changed
        OtherSize,      // started over: the server's file has another size
        RangesRefused,  // started over: the server no longer serves parts of the file
        RecordDamaged,  // started over: the control record could not be read
        RecordForeign,  // started over: the record belongs to another address or file
    };
    Kind kind = Kind::None;
    std::int64_t done = 0;
    std::int64_t size = 0;
    bool operator==(const ResumeFact&) const = default;
};

struct ItemProgress {
    std::int64_t size = 0;   // 0 when the server gave no size
    std::int64_t done = 0;   // over all ranges, including bytes from before a pause
    double speed = 0;        // bytes per second
    std::int64_t delta = 0;  // bytes since the previous progress event of this item
};

class Downloader {
public:
    virtual ~Downloader() = default;

    virtual ItemId add(const ItemSpec& spec) = 0;
    // Queued behind the maximum (a start of an item already queued does nothing); throws
    // DownloaderError when the item is busy.
    virtual void start(ItemId id) = 0;
    // Leaves the queue or asks the connections to end; the completion follows for a busy item.
    virtual void stop(ItemId id) = 0;
    virtual void stopAll() = 0;
    // Only for an idle item: a busy one must be stopped and its completion awaited first.
    virtual void remove(ItemId id) = 0;

    virtual bool isBusy() const = 0;
    virtual bool isBusy(ItemId id) const = 0;
    virtual bool exists(ItemId id) const = 0;

    virtual int maxStarted() const = 0;
    virtual void setMaxStarted(int count) = 0;  // 0 = no limit

    virtual std::string localFile(ItemId id) const = 0;
    virtual void setLocalFile(ItemId id, const std::string& path) = 0;
    virtual void setThreads(ItemId id, int count) = 0;
    virtual void setPriority(ItemId id, Priority priority) = 0;
    virtual void setBody(ItemId id, MemoryBody* body) = 0;
    // True once the item has a kept plan of ranges (it would resume rather than start over).
    virtual bool hasPlan(ItemId id) const = 0;
    virtual ItemStatus lastStatus(ItemId id) const = 0;

    // Set by the owner before the first command.
    std::function<void()> onBusyChanged;
    std::function<void(ItemId, ItemStatus)> onStatus;
    std::function<void(ItemId, const ItemProgress&)> onProgress;
    // code: the HTTP status for answers of 400 or more, otherwise 0.
    std::function<void(ItemId, const std::string& error, int code)> onError;
    std::function<void(ItemId)> onCompleted;
    // Once a start knows what it made of the file's earlier bytes, before the start's data; a
    // start that continued and then finds the file changed tells again.
    std::function<void(ItemId, const ResumeFact&)> onResume;
};

struct EngineSettings {
    int maxStarted = 0;
    int tryCount = 5;
    int reconnectAfterMs = 5000;
    int timeOutMs = 5000;
    int batchSize = 8192;
    std::string agent;
};

// The settings every downloader of the program shares, with its own maximum, tries and pause
// between tries: a five-second time-out, 8 KiB batches and the desktop agent.
EngineSettings siteEngineSettings(int maxStarted, int tryCount, int retryPauseMs);

// The typed cause of a downloader's error event: code is the HTTP status for answers of 400 or
// more; otherwise the downloader's own words say what went wrong (time-out, refused connection,
// unknown host, certificate, a file that cannot be written). text becomes the detail.
Failure transferFailure(const std::string& text, int code);

// The engine behind the interface is made in core/EngineDownloader.h, the one core header that
// speaks the engine's own types.

}  // namespace core
