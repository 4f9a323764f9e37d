#include "engine/MultiDownLoader.h"

#include <strings.h>
#include <algorithm>
#include <thread>

#include "engine/EngineCore.h"

namespace kdl {

void TclHttpRequest::setHeader(const std::string& name, const std::string& value) {
    for (auto& header : Headers) {
        if (strcasecmp(header.first.c_str(), name.c_str()) == 0) {
            header.second = value;
            return;
        }
    }
    Headers.emplace_back(name, value);
}

namespace {

// The user part of "scheme://user:password@host/...", empty when there is none.
std::string userPart(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return {};
    const auto begin = scheme + 3;
    const auto end = url.find_first_of("/?#", begin);
    const std::string authority = url.substr(begin, end == std::string::npos ? end : end - begin);
    const auto at = authority.rfind('@');
    if (at == std::string::npos) return {};
    return authority.substr(0, std::min(at, authority.find(':')));
}

template <typename Fn>
void callHandler(detail::ItemState& s, Fn&& fn) {
    ++s.inEvent;
    try {
        fn();
    } catch (...) {
        // A handler's exception must not unwind into a worker or the event loop.
    }
    --s.inEvent;
}

}  // namespace

namespace detail {

TclResourceStateList ItemState::snapshot() const {
    TclResourceStateList list;
    std::lock_guard lock(m);
    list.Items.reserve(ranges.size());
    for (const auto& r : ranges) {
        TclResourceStateItem entry;
        entry.ResourcePos = r->pos;
        entry.BytesToProceed = r->length;
        entry.BytesProceed = r->done.load(std::memory_order_relaxed);
        entry.Status = static_cast<TclProcessStatus>(r->status.load(std::memory_order_relaxed));
        list.BytesProceed += entry.BytesProceed;
        list.Items.push_back(entry);
    }
    list.ResourceSize = resourceSize;
    list.LastStatus = lastStatus;
    if (runStarted) {
        const double seconds = std::chrono::duration<double>(Clock::now() - runStart).count();
        if (seconds > 0) list.Speed = double(list.BytesProceed - bytesAtRunStart) / seconds;
    }
    return list;
}

void Run::requestStop() {
    stopping = true;
    wakeAll();
}

bool Run::pause(int ms, int token) {
    std::unique_lock lock(m);
    return !cv.wait_for(lock, std::chrono::milliseconds(ms),
                        [this, token] { return stopping.load() || mustYield(token); });
}

void Run::wakeAll() {
    std::lock_guard lock(m);
    for (CURLM* multi : multis) curl_multi_wakeup(multi);
    cv.notify_all();
}

void Run::requestRestart(TclResumeKind why) {
    {
        std::lock_guard lock(m);
        if (restart) return;
        restartWhy = why;
        restart = true;
    }
    wakeAll();
}

void LoaderCore::enqueue(const std::shared_ptr<ItemState>& s) {
    s->queued = true;
    s->queueTicket = ++nextTicket;
    queue.push_back({s, s->queueTicket});
    ++queuedCount;
}

void LoaderCore::dequeue(ItemState& s) {
    if (!s.queued) return;
    s.queued = false;
    --queuedCount;
    // Stale entries are dropped once they outnumber the live ones: amortised O(1) per leave.
    if (queue.size() > 2 * queuedCount + 64) {
        std::erase_if(queue, [](const QueueEntry& e) {
            return !e.item->queued || e.item->queueTicket != e.ticket;
        });
    }
}

std::shared_ptr<ItemState> LoaderCore::popQueued() {
    while (!queue.empty()) {
        QueueEntry e = std::move(queue.front());
        queue.pop_front();
        if (e.item->queued && e.item->queueTicket == e.ticket) {
            e.item->queued = false;
            --queuedCount;
            return e.item;
        }
    }
    return nullptr;
}

void LoaderCore::clearQueue() {
    for (auto& e : queue) e.item->queued = false;
    queue.clear();
    queuedCount = 0;
}

std::shared_ptr<Run> LoaderCore::beginRun(const std::shared_ptr<ItemState>& s) {
    auto run = std::make_shared<Run>();
    run->item = s;
    run->core = shared_from_this();
    s->run = run;
    s->busy = true;
    ++s->completionsPending;
    ++started;
    busy = true;
    return run;
}

void LoaderCore::launch(std::shared_ptr<Run> run) {
    {
        const ItemState& s = *run->item;
        std::lock_guard lock(s.m);
        claimReadShare(*run, s.stream ? 1 : s.threadCount);
    }
    ++workers;
    {
        std::lock_guard lock(m);
        ++threads;
    }
    std::thread([run = std::move(run)]() mutable {
        auto core = run->core;
        core->controllerMain(run);
        run.reset();
        // The last step: the downloader's destructor waits for it, so the dispatcher, which
        // must outlive the downloader, is not in use any more.
        std::lock_guard lock(core->m);
        --core->threads;
        core->threadsEnded.notify_all();
    }).detach();
}

void LoaderCore::start(const std::shared_ptr<ItemState>& s, bool now) {
    std::shared_ptr<Run> run;
    bool wasBusy;
    {
        std::lock_guard lock(m);
        if (s->busy) throw DownloaderError("Operation is in progress");
        wasBusy = busy;
        if (now || settings.maxStarted <= 0 || started < settings.maxStarted) {
            dequeue(*s);
            run = beginRun(s);
        } else if (!s->queued) {
            enqueue(s);
        }
    }
    if (!run) return;
    // Reported before the worker exists, so it precedes the item's own events.
    if (!wasBusy) raiseBusyChanged();
    launch(std::move(run));
}

void LoaderCore::stop(const std::shared_ptr<ItemState>& s) {
    std::lock_guard lock(m);
    dequeue(*s);
    if (s->run) s->run->requestStop();
}

void LoaderCore::raiseBusyChanged() {
    auto self = shared_from_this();
    dispatcher.invokeBlocking([self] {
        if (self->owner && self->owner->OnIsBusyChanged) {
            try {
                self->owner->OnIsBusyChanged(self->owner);
            } catch (...) {
            }
        }
    });
}

void LoaderCore::raiseError(ItemState& s, const std::string& text, int code) {
    dispatcher.invokeBlocking([this, &s, &text, code] {
        if (owner && s.item && owner->OnError)
            callHandler(s, [&] { owner->OnError(owner, s.item, text, code); });
    });
}

void LoaderCore::tellResume(const std::shared_ptr<ItemState>& item, TclResumeInfo info,
                            std::string note) {
    {
        std::lock_guard lock(item->m);
        item->resume = info;
        // A continued start keeps the words that told where its plan came from.
        if (!note.empty() || info.Kind != TclResumeKind::Resumed)
            item->resumeNote = std::move(note);
    }
    // Posted in turn with the data events: it reaches the handler before the data of the start.
    dispatcher.post([self = shared_from_this(), st = item, info] {
        TclMultiDownLoader* loader = self->owner;
        if (!loader || !st->item || !loader->OnResumeDecided) return;
        callHandler(*st, [&] { loader->OnResumeDecided(loader, st->item, info); });
    });
}

}  // namespace detail

// ---- TclDownLoadItem

TclDownLoadItem::TclDownLoadItem(TclMultiDownLoader* owner, int id)
    : m_owner(owner), d(std::make_shared<detail::ItemState>(id)) {
    d->item = this;
}

TclDownLoadItem::~TclDownLoadItem() = default;

std::string TclDownLoadItem::URL() const {
    std::lock_guard lock(d->m);
    return d->url;
}

void TclDownLoadItem::setURL(const std::string& url) {
    std::lock_guard lock(d->m);
    d->url = url;
    d->userName = userPart(url);
}

std::string TclDownLoadItem::LocalFile() const {
    std::lock_guard lock(d->m);
    return d->localFile;
}

void TclDownLoadItem::setLocalFile(const std::string& path) {
    std::lock_guard lock(d->m);
    d->localFile = path;
}

std::string TclDownLoadItem::UserName() const {
    std::lock_guard lock(d->m);
    return d->userName;
}

void TclDownLoadItem::setUserName(const std::string& name) {
    std::lock_guard lock(d->m);
    d->userName = name;
}

int TclDownLoadItem::ThreadCount() const {
    std::lock_guard lock(d->m);
    return d->threadCount;
}

void TclDownLoadItem::setThreadCount(int count) {
    if (count < 1 || count > 10) return;
    std::lock_guard lock(d->m);
    d->threadCount = count;
}

TclProcessPriority TclDownLoadItem::Priority() const {
    std::lock_guard lock(d->m);
    return d->priority;
}

void TclDownLoadItem::setPriority(TclProcessPriority priority) {
    std::lock_guard lock(d->m);
    d->priority = priority;
}

TclHttpRequest* TclDownLoadItem::HttpRequest() const {
    std::lock_guard lock(d->m);
    return d->request;
}

void TclDownLoadItem::setHttpRequest(TclHttpRequest* request) {
    std::lock_guard lock(d->m);
    d->request = request;
}

DataStream* TclDownLoadItem::DataStream() const {
    std::lock_guard lock(d->m);
    return d->stream;
}

void TclDownLoadItem::setDataStream(kdl::DataStream* stream) {
    std::lock_guard lock(d->m);
    d->stream = stream;
}

bool TclDownLoadItem::IsBusy() const {
    return d->busy;
}

TclResourceStateList TclDownLoadItem::ResourceState() const {
    return d->snapshot();
}

TclResumeInfo TclDownLoadItem::ResumeInfo() const {
    std::lock_guard lock(d->m);
    return d->resume;
}

std::string TclDownLoadItem::ResumeNote() const {
    std::lock_guard lock(d->m);
    return d->resumeNote;
}

int TclDownLoadItem::Index() const {
    auto& core = *m_owner->d;
    std::lock_guard lock(core.m);
    auto it = std::find(core.list.begin(), core.list.end(), this);
    return it == core.list.end() ? -1 : int(it - core.list.begin());
}

int TclDownLoadItem::ID() const {
    return d->id;
}

void TclDownLoadItem::Start(bool isAsynch) {
    m_owner->d->start(d, !isAsynch);
    if (!isAsynch) m_owner->waitIdle(this);
}

void TclDownLoadItem::Stop() {
    m_owner->d->stop(d);
}

// ---- TclMultiDownLoader

TclMultiDownLoader::TclMultiDownLoader(EventDispatcher& dispatcher)
    : d(std::make_shared<detail::LoaderCore>(dispatcher)) {
    d->owner = this;
}

TclMultiDownLoader::~TclMultiDownLoader() {
    auto finish = [this] {
        Stop();
        d->dispatcher.waitUntil([this] { return d->workers == 0; });
        {
            std::unique_lock lock(d->m);
            d->threadsEnded.wait(lock, [this] { return d->threads == 0; });
        }
        std::deque<TclDownLoadItem*> items;
        {
            std::lock_guard lock(d->m);
            items.swap(d->list);
        }
        for (TclDownLoadItem* item : items) {
            item->d->item = nullptr;
            delete item;
        }
        d->owner = nullptr;
    };
    if (d->dispatcher.isOwnerThread())
        finish();
    else
        d->dispatcher.invokeBlocking(finish);
}

#define KDL_SETTING(Type, Getter, Setter, field)  \
    Type TclMultiDownLoader::Getter() const {     \
        std::lock_guard lock(d->m);               \
        return d->settings.field;                 \
    }                                             \
    void TclMultiDownLoader::Setter(Type value) { \
        std::lock_guard lock(d->m);               \
        d->settings.field = value;                \
    }

KDL_SETTING(int, MaxStartedItems, setMaxStartedItems, maxStarted)
KDL_SETTING(int, TryCount, setTryCount, tryCount)
KDL_SETTING(int, ReconnectAfter, setReconnectAfter, reconnectAfter)
KDL_SETTING(int, TimeOut, setTimeOut, timeOut)
KDL_SETTING(int, BatchSize, setBatchSize, batchSize)
KDL_SETTING(int, HeaderTimeOut, setHeaderTimeOut, headerTimeOut)
KDL_SETTING(int, LowSpeedLimit, setLowSpeedLimit, lowSpeedLimit)
KDL_SETTING(int, LowSpeedTime, setLowSpeedTime, lowSpeedTime)
#undef KDL_SETTING

std::string TclMultiDownLoader::InternetAgent() const {
    std::lock_guard lock(d->m);
    return d->settings.agent;
}

void TclMultiDownLoader::setInternetAgent(const std::string& agent) {
    std::lock_guard lock(d->m);
    d->settings.agent = agent;
}

bool TclMultiDownLoader::IsBusy() const {
    std::lock_guard lock(d->m);
    return d->busy;
}

EventDispatcher& TclMultiDownLoader::Dispatcher() const {
    return d->dispatcher;
}

TclDownLoadItem* TclMultiDownLoader::Add() {
    std::lock_guard lock(d->m);
    auto* item = new TclDownLoadItem(this, d->nextId++);
    d->list.push_back(item);
    return item;
}

int TclMultiDownLoader::Count() const {
    std::lock_guard lock(d->m);
    return int(d->list.size());
}

TclDownLoadItem* TclMultiDownLoader::Item(int index) const {
    std::lock_guard lock(d->m);
    if (index < 0 || index >= int(d->list.size())) return nullptr;
    return d->list[static_cast<std::size_t>(index)];
}

void TclMultiDownLoader::Delete(int index) {
    if (TclDownLoadItem* item = Item(index)) Delete(item);
}

void TclMultiDownLoader::Delete(TclDownLoadItem* item) {
    if (!item || item->m_owner != this) return;
    if (!d->dispatcher.isOwnerThread()) {
        // Handlers use items on the owner thread, so they are freed there too.
        d->dispatcher.invokeBlocking([this, item] { Delete(item); });
        return;
    }
    auto s = item->d;
    if (s->deleting) return;
    s->deleting = true;
    d->stop(s);
    // Inside one of this item's own handlers its worker waits for us: free it without waiting;
    // the worker finishes on the shared state alone.
    if (s->inEvent == 0)
        d->dispatcher.waitUntil([&] { return !s->busy && s->completionsPending == 0; });
    {
        std::lock_guard lock(d->m);
        auto it = std::find(d->list.begin(), d->list.end(), item);
        if (it != d->list.end()) d->list.erase(it);
    }
    s->item = nullptr;
    delete item;
}

void TclMultiDownLoader::Clear(bool resetIds) {
    if (!d->dispatcher.isOwnerThread()) {
        d->dispatcher.invokeBlocking([this, resetIds] { Clear(resetIds); });
        return;
    }
    // Waiting items leave first: otherwise each running item freed below would hand its place
    // to one of them, which would start only to be stopped again.
    {
        std::lock_guard lock(d->m);
        d->clearQueue();
    }
    for (;;) {
        TclDownLoadItem* next = nullptr;
        {
            std::lock_guard lock(d->m);
            for (TclDownLoadItem* item : d->list) {
                if (!item->d->deleting) {
                    next = item;
                    break;
                }
            }
        }
        if (!next) break;
        Delete(next);
    }
    if (resetIds) {
        std::lock_guard lock(d->m);
        d->nextId = 0;
    }
}

void TclMultiDownLoader::Start() {
    for (int i = 0; i < Count(); ++i) {
        if (TclDownLoadItem* item = Item(i)) item->Start(true);
    }
}

void TclMultiDownLoader::Stop() {
    std::vector<std::shared_ptr<detail::ItemState>> states;
    {
        std::lock_guard lock(d->m);
        for (TclDownLoadItem* item : d->list) states.push_back(item->d);
    }
    for (auto& s : states) d->stop(s);
}

void TclMultiDownLoader::waitIdle(TclDownLoadItem* item) {
    if (item) {
        auto s = item->d;
        d->dispatcher.waitUntil([this, s] {
            std::lock_guard lock(d->m);
            return !s->busy && !s->queued && s->completionsPending == 0;
        });
        // Seen from another thread, the count falls while the completion handler still runs on
        // the owner thread: let that event end before returning.
        if (!d->dispatcher.isOwnerThread()) d->dispatcher.invokeBlocking([] {});
    } else {
        d->dispatcher.waitUntil([this] {
            std::lock_guard lock(d->m);
            return !d->busy && d->workers == 0;
        });
    }
}

}  // namespace kdl
