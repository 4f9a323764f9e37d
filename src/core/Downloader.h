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

#include <functional>
#include <memory>
#include <string>

#include "core/Failure.h"
#include "engine/DataStream.h"
#include "engine/DownloadTypes.h"

namespace kdl {
class EventDispatcher;
class TclMultiDownLoader;
}  // namespace kdl

namespace core {

using ItemId = long long;

struct ItemSpec {
    std::string url;
    std::string localFile;
    int threads = 1;
    kdl::TclProcessPriority priority = kdl::ppNormal;
    kdl::TclHttpRequest* request = nullptr;  // shared, not owned
    kdl::DataStream* stream = nullptr;       // not owned; null = write localFile
};

struct ItemProgress {
    kdl::int64 size = 0;   // 0 when the server gave no size
    kdl::int64 done = 0;   // over all ranges, including bytes from before a pause
    double speed = 0;      // bytes per second
    kdl::int64 delta = 0;  // bytes since the previous progress event of this item
};

class Downloader {
public:
    virtual ~Downloader() = default;

    virtual ItemId add(const ItemSpec& spec) = 0;
    // Queued behind the maximum (a start of an item already queued does nothing); throws
    // kdl::DownloaderError when the item is busy.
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
    virtual void setPriority(ItemId id, kdl::TclProcessPriority priority) = 0;
    virtual void setStream(ItemId id, kdl::DataStream* stream) = 0;
    // True once the item has a kept plan of ranges (it would resume rather than start over).
    virtual bool hasPlan(ItemId id) const = 0;
    virtual kdl::TclProcessStatus lastStatus(ItemId id) const = 0;

    // Set by the owner before the first command.
    std::function<void()> onBusyChanged;
    std::function<void(ItemId, kdl::TclProcessStatus)> onStatus;
    std::function<void(ItemId, const ItemProgress&)> onProgress;
    // code: the HTTP status for answers of 400 or more, otherwise 0.
    std::function<void(ItemId, const std::string& error, int code)> onError;
    std::function<void(ItemId)> onCompleted;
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

// The engine behind the interface. Its events are delivered on the dispatcher's owner thread.
std::unique_ptr<Downloader> makeEngineDownloader(kdl::EventDispatcher& dispatcher,
                                                 const EngineSettings& settings);
// The typed cause of a downloader's error event: code is the HTTP status for answers of 400 or
// more; otherwise the engine's own words say what went wrong (time-out, refused connection,
// unknown host, certificate, a file that cannot be written). text becomes the detail.
Failure transferFailure(const std::string& text, int code);

// The engine behind a downloader that makeEngineDownloader made (its settings can be changed
// there); null for any other downloader.
kdl::TclMultiDownLoader* engineOf(Downloader& downloader);

}  // namespace core
