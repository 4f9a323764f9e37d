#pragma once
// The multi-item downloader: a list of items, each fetched over up to ten ranged connections into
// a file pre-sized at its full size (or into a caller's stream), a first-in first-out queue behind
// MaxStartedItems, and events delivered one at a time on the owner thread of a dispatcher.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/DataStream.h"
#include "engine/DownloadTypes.h"
#include "engine/EventDispatcher.h"

namespace kdl {

class TclMultiDownLoader;

namespace detail {
struct ItemState;
struct LoaderCore;
}  // namespace detail

class TclDownLoadItem {
public:
    TclDownLoadItem(const TclDownLoadItem&) = delete;
    TclDownLoadItem& operator=(const TclDownLoadItem&) = delete;

    std::string URL() const;
    // Also sets UserName to the user part of the address (empty when it has none).
    void setURL(const std::string& url);
    std::string LocalFile() const;
    void setLocalFile(const std::string& path);
    // Kept for the caller; never sent.
    std::string UserName() const;
    void setUserName(const std::string& name);
    int ThreadCount() const;
    void setThreadCount(int count);  // values outside 1..10 are ignored
    TclProcessPriority Priority() const;
    void setPriority(TclProcessPriority priority);
    TclHttpRequest* HttpRequest() const;
    void setHttpRequest(TclHttpRequest* request);  // shared, not owned; may be null
    kdl::DataStream* DataStream() const;
    void setDataStream(kdl::DataStream* stream);  // not owned; null = write LocalFile

    bool IsBusy() const;
    TclResourceStateList ResourceState() const;
    // What the latest start made of the bytes the file had (a control record beside LocalFile,
    // ControlRecord.h, or the ranges of an earlier start), as a fact: the same as the latest
    // OnResumeDecided told. None until a start decides.
    TclResumeInfo ResumeInfo() const;
    // The same in the downloader's own words, with the details: empty when there was nothing to
    // continue, "continuing from the control record: …", or why the file started over
    // ("damaged control record: …; starting over").
    std::string ResumeNote() const;
    int Index() const;  // -1 once the item has left the list
    int ID() const;
    TclMultiDownLoader* Owner() const { return m_owner; }

    // Asynchronous start (queued behind MaxStartedItems). isAsynch false starts at once and
    // returns when the item has completed. Throws DownloaderError when the item is busy.
    void Start(bool isAsynch = true);
    // Leaves the queue or asks the connections to end; returns at once.
    void Stop();

private:
    friend class TclMultiDownLoader;
    friend struct detail::LoaderCore;
    TclDownLoadItem(TclMultiDownLoader* owner, int id);
    ~TclDownLoadItem();

    TclMultiDownLoader* m_owner;
    std::shared_ptr<detail::ItemState> d;
};

class TclMultiDownLoader {
public:
    explicit TclMultiDownLoader(EventDispatcher& dispatcher);
    // Stops every item and waits for them (events are still delivered meanwhile).
    ~TclMultiDownLoader();
    TclMultiDownLoader(const TclMultiDownLoader&) = delete;
    TclMultiDownLoader& operator=(const TclMultiDownLoader&) = delete;

    int MaxStartedItems() const;
    void setMaxStartedItems(int count);  // 0 = no limit
    int TryCount() const;
    void setTryCount(int count);  // attempts per connection, counting the first
    int ReconnectAfter() const;
    void setReconnectAfter(int ms);
    int TimeOut() const;
    void setTimeOut(int ms);  // per network step: connecting, and no data for that long
    // The most an answer's header may take to arrive whole, from its request on: a server that
    // sends a header line now and then is not left to keep a connection forever.
    int HeaderTimeOut() const;
    void setHeaderTimeOut(int ms);
    // A transfer that receives fewer than LowSpeedLimit bytes a second over LowSpeedTime ms
    // (time held back by the rate limit not counted) fails as too slow.
    int LowSpeedLimit() const;
    void setLowSpeedLimit(int bytesPerSecond);  // 0: no such limit
    int LowSpeedTime() const;
    void setLowSpeedTime(int ms);
    int BatchSize() const;
    void setBatchSize(int bytes);
    std::string InternetAgent() const;
    void setInternetAgent(const std::string& agent);

    bool IsBusy() const;
    EventDispatcher& Dispatcher() const;

    TclDownLoadItem* Add();
    int Count() const;
    TclDownLoadItem* Item(int index) const;
    // Frees the item; a busy one is stopped and waited for first, events still being delivered.
    void Delete(int index);
    void Delete(TclDownLoadItem* item);
    void Clear(bool resetIds = true);

    // Every item in list order, as their own Start/Stop would.
    void Start();
    void Stop();

    // Returns when the item (or, with null, the whole downloader) is idle and its completion has
    // been delivered. On the owner thread events keep arriving meanwhile.
    void waitIdle(TclDownLoadItem* item = nullptr);

    std::function<void(TclMultiDownLoader*)> OnIsBusyChanged;
    std::function<void(TclMultiDownLoader*, TclDownLoadItem*, TclProcessStatus)> OnStatusChanged;
    // Blocks are coalesced per item: size is the byte count since the previous event, and data
    // is null (the blocks are already in the file or stream).
    std::function<void(TclMultiDownLoader*, TclDownLoadItem*, const TclResourceStateList&,
                       const TclResourceStateItem&, const char* data, int64 size)>
        OnDataItemProceed;
    // errorCode: the HTTP status for answers of 400 or more, otherwise 0.
    std::function<void(TclMultiDownLoader*, TclDownLoadItem*, const std::string& error,
                       int errorCode)>
        OnError;
    std::function<void(TclMultiDownLoader*, TclDownLoadItem*)> OnProcessCompleted;
    // What a start made of the bytes the file already had, once it knows: after its first
    // answer (or before its first request when the control record cannot be used), before the
    // data of the start. A start that continued and then finds the server's file changed tells
    // again. Delivered like data events, without holding the transfer.
    std::function<void(TclMultiDownLoader*, TclDownLoadItem*, const TclResumeInfo&)>
        OnResumeDecided;

private:
    friend class TclDownLoadItem;
    friend struct detail::LoaderCore;
    std::shared_ptr<detail::LoaderCore> d;
};

}  // namespace kdl
