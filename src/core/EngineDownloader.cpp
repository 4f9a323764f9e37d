// The engine behind the core's downloader interface.

#include <QString>

#include <unordered_map>
#include <vector>

#include "core/EngineDownloader.h"

#include <cstring>

#include "core/Endpoints.h"
#include "engine/DataStream.h"
#include "engine/MultiDownLoader.h"

namespace core {

std::int64_t MemoryBody::size() const {
    std::lock_guard lock(mutex_);
    return std::int64_t(data_.size());
}

// A negative size is refused before the lock is taken, and the old content stays. Otherwise
// assign() overwrites the whole body, so nothing of an earlier transfer remains: after reset(4) it
// is four zero bytes, whatever it held before.
bool MemoryBody::reset(std::int64_t size) {
    if (size < 0) return false;
    std::lock_guard lock(mutex_);
    data_.assign(size_t(size), '\0');
    return true;
}

bool MemoryBody::writeAt(std::int64_t pos, const char* data, std::size_t size) {
    if (pos < 0) return false;
    std::lock_guard lock(mutex_);
    // Connections may write in any order, so a block can reach past the present end: with 10 bytes
    // held, 4 bytes at position 8 grow the body to 12, and a gap before a block is filled with
    // zeros. Growing can move the buffer, which is why the copy has to happen under the same lock.
    if (size_t(pos) + size > data_.size()) data_.resize(size_t(pos) + size);
    std::memcpy(data_.data() + pos, data, size);
    return true;
}

std::string MemoryBody::data() const {
    std::lock_guard lock(mutex_);
    return data_;
}

void MemoryBody::clear() {
    std::lock_guard lock(mutex_);
    data_.clear();
}

namespace {

ItemStatus statusOf(kdl::TclProcessStatus status) {
    switch (status) {
        case kdl::psSuccess: return ItemStatus::Success;
        case kdl::psFailed: return ItemStatus::Failed;
        case kdl::psErrors: return ItemStatus::Errors;
        case kdl::psProcess: return ItemStatus::Running;
        case kdl::psTerminated: return ItemStatus::Stopped;
        case kdl::psUnknown: break;
    }
    return ItemStatus::Unknown;
}

ResumeFact::Kind resumeKindOf(kdl::TclResumeKind kind) {
    using K = ResumeFact::Kind;
    switch (kind) {
        case kdl::TclResumeKind::Resumed: return K::Resumed;
        case kdl::TclResumeKind::FileChanged: return K::FileChanged;
        case kdl::TclResumeKind::OtherSize: return K::OtherSize;
        case kdl::TclResumeKind::RangesRefused: return K::RangesRefused;
        case kdl::TclResumeKind::RecordDamaged: return K::RecordDamaged;
        case kdl::TclResumeKind::RecordForeign: return K::RecordForeign;
        case kdl::TclResumeKind::None: break;
    }
    return K::None;
}

kdl::TclProcessPriority enginePriority(Priority priority) {
    switch (priority) {
        case Priority::Lower: return kdl::ppLower;
        case Priority::Higher: return kdl::ppHigher;
        case Priority::Normal: break;
    }
    return kdl::ppNormal;
}

// The engine's stream over a core body.
class BodyStream final : public kdl::DataStream {
public:
    explicit BodyStream(MemoryBody& body) : body_(body) {}
    kdl::int64 size() const override { return body_.size(); }
    bool reset(kdl::int64 size) override { return body_.reset(size); }
    bool writeAt(kdl::int64 pos, const char* data, std::size_t size) override {
        return body_.writeAt(pos, data, size);
    }
private:
    // Not owned. The body does the locking, so the stream adds none, but the body must live as
    // long as the engine may still use this stream.
    MemoryBody& body_;
};

// Commands turn an ID into the engine's item through items_, events turn the item back into its ID
// through ids_; add() and remove() change both maps together. An unknown ID is no error: commands
// on it do nothing, and queries give false, an empty string or Unknown.
class EngineDownloader final : public Downloader {
public:
    EngineDownloader(kdl::EventDispatcher& dispatcher, const EngineSettings& settings)
        : engine_(dispatcher) {
        engine_.setMaxStartedItems(settings.maxStarted);
        engine_.setTryCount(settings.tryCount);
        engine_.setReconnectAfter(settings.reconnectAfterMs);
        engine_.setTimeOut(settings.timeOutMs);
        engine_.setBatchSize(settings.batchSize);
        engine_.setInternetAgent(settings.agent);
        // The handlers look at the public callbacks at the time of each event, so the owner can
        // set them after construction; an event whose callback is empty is dropped.
        engine_.OnIsBusyChanged = [this](kdl::TclMultiDownLoader*) {
            if (onBusyChanged) onBusyChanged();
        };
        engine_.OnStatusChanged = [this](kdl::TclMultiDownLoader*, kdl::TclDownLoadItem* item,
                                         kdl::TclProcessStatus status) {
            if (onStatus) onStatus(idOf(item), statusOf(status));
        };
        engine_.OnDataItemProceed = [this](kdl::TclMultiDownLoader*, kdl::TclDownLoadItem* item,
                                           const kdl::TclResourceStateList& info,
                                           const kdl::TclResourceStateItem&, const char*,
                                           kdl::int64 size) {
            // The values are positional, in the order of ItemProgress: with 1000 bytes in all, 400
            // done and 100 just arrived, it passes {1000, 400, speed, 100}.
            if (onProgress)
                onProgress(idOf(item),
                           ItemProgress{info.ResourceSize, info.BytesProceed, info.Speed, size});
        };
        engine_.OnError = [this](kdl::TclMultiDownLoader*, kdl::TclDownLoadItem* item,
                                 const std::string& error, int code) {
            if (onError) onError(idOf(item), error, code);
        };
        engine_.OnProcessCompleted = [this](kdl::TclMultiDownLoader*, kdl::TclDownLoadItem* item) {
            if (onCompleted) onCompleted(idOf(item));
        };
        engine_.OnResumeDecided = [this](kdl::TclMultiDownLoader*, kdl::TclDownLoadItem* item,
                                         const kdl::TclResumeInfo& info) {
            if (onResume)
                onResume(idOf(item), ResumeFact{resumeKindOf(info.Kind), info.Done, info.Size});
        };
    }

    // Members are destroyed in reverse order of declaration, so ids_ and items_ are gone before
    // engine_. A handler still set while the engine winds up would look up its item in a destroyed
    // map, so the handlers are cleared here, while the maps still exist.
    ~EngineDownloader() override {
        // The engine stops and waits for its items as it goes; nobody hears of it any more.
        engine_.OnIsBusyChanged = nullptr;
        engine_.OnStatusChanged = nullptr;
        engine_.OnDataItemProceed = nullptr;
        engine_.OnError = nullptr;
        engine_.OnProcessCompleted = nullptr;
        engine_.OnResumeDecided = nullptr;
    }

    ItemId add(const ItemSpec& spec) override {
        kdl::TclDownLoadItem* item = engine_.Add();
        item->setURL(spec.url);
        item->setLocalFile(spec.localFile);
        item->setThreadCount(spec.threads);
        item->setPriority(enginePriority(spec.priority));
        item->setHttpRequest(requestFor(spec.headers));
        // Counts up from 1 and is never turned back, so an ID kept after remove() finds nothing
        // instead of a newer item, and 0 stays free to mean no item.
        const ItemId id = ++lastId_;
        items_[id] = item;
        ids_[item] = id;
        // Comes last because setBody() finds the item by its ID and would return without effect
        // before the maps hold it.
        setBody(id, spec.body);
        return id;
    }

    void start(ItemId id) override {
        kdl::TclDownLoadItem* item = find(id);
        if (!item) return;
        try {
            item->Start(true);
        } catch (const kdl::DownloaderError& error) {
            // Only the engine's own error type is translated, so that callers can catch a core
            // type; other exceptions pass through unchanged.
            throw DownloaderError(error.what());
        }
    }
    void stop(ItemId id) override {
        if (kdl::TclDownLoadItem* item = find(id)) item->Stop();
    }
    void stopAll() override { engine_.Stop(); }
    void remove(ItemId id) override {
        kdl::TclDownLoadItem* item = find(id);
        if (!item) return;
        items_.erase(id);
        ids_.erase(item);
        engine_.Delete(item);
        // Follows the Delete(), as the item may hold a pointer to one of these streams until it is
        // gone.
        bodies_.erase(id);
    }

    bool isBusy() const override { return engine_.IsBusy(); }
    bool isBusy(ItemId id) const override {
        const kdl::TclDownLoadItem* item = find(id);
        return item && item->IsBusy();
    }
    bool exists(ItemId id) const override { return find(id) != nullptr; }

    int maxStarted() const override { return engine_.MaxStartedItems(); }
    void setMaxStarted(int count) override { engine_.setMaxStartedItems(count); }

    std::string localFile(ItemId id) const override {
        const kdl::TclDownLoadItem* item = find(id);
        return item ? item->LocalFile() : std::string();
    }
    void setLocalFile(ItemId id, const std::string& path) override {
        if (kdl::TclDownLoadItem* item = find(id)) item->setLocalFile(path);
    }
    void setThreads(ItemId id, int count) override {
        if (kdl::TclDownLoadItem* item = find(id)) item->setThreadCount(count);
    }
    void setPriority(ItemId id, Priority priority) override {
        if (kdl::TclDownLoadItem* item = find(id)) item->setPriority(enginePriority(priority));
    }
    void setBody(ItemId id, MemoryBody* body) override {
        kdl::TclDownLoadItem* item = find(id);
        if (!item) return;
        if (!body) {
            item->setDataStream(nullptr);
            return;
        }
        // A start in progress keeps the stream it began with: every stream the item had stays
        // until the item leaves.
        auto& streams = bodies_[id];
        // Each stream is allocated on its own, so its address holds when the vector grows: the
        // engine may still be using the first while a second is added.
        streams.push_back(std::make_unique<BodyStream>(*body));
        item->setDataStream(streams.back().get());
    }
    bool hasPlan(ItemId id) const override {
        const kdl::TclDownLoadItem* item = find(id);
        return item && !item->ResourceState().Items.empty();
    }
    ItemStatus lastStatus(ItemId id) const override {
        const kdl::TclDownLoadItem* item = find(id);
        return item ? statusOf(item->ResourceState().LastStatus) : ItemStatus::Unknown;
    }

    kdl::TclMultiDownLoader& engine() { return engine_; }

private:
    kdl::TclDownLoadItem* find(ItemId id) const {
        const auto it = items_.find(id);
        return it == items_.end() ? nullptr : it->second;
    }
    ItemId idOf(const kdl::TclDownLoadItem* item) const {
        const auto it = ids_.find(item);
        // An item outside the map is reported as 0, which add() does not hand out.
        return it == ids_.end() ? 0 : it->second;
    }

    // One engine header set for each core one: the program's header lines never change once
    // its items exist, so they are copied once.
    kdl::TclHttpRequest* requestFor(const HeaderLines* headers) {
        if (!headers) return nullptr;
        // Keyed by the address of the list, not by its lines: two lists with equal lines get a set
        // each, and items that point at the same list share one. Another list must therefore not
        // take over that address while this object lives, as it would be given the first one's
        // copy.
        auto& request = requests_[headers];
        if (!request) {
            request = std::make_unique<kdl::TclHttpRequest>();
            request->Headers = *headers;
        }
        return request.get();
    }

    // Declared before the engine, so that they outlive its items.
    std::unordered_map<const HeaderLines*, std::unique_ptr<kdl::TclHttpRequest>> requests_;
    std::unordered_map<ItemId, std::vector<std::unique_ptr<BodyStream>>> bodies_;
    kdl::TclMultiDownLoader engine_;
    ItemId lastId_ = 0;
    std::unordered_map<ItemId, kdl::TclDownLoadItem*> items_;
    std::unordered_map<const kdl::TclDownLoadItem*, ItemId> ids_;
};

}  // namespace

std::unique_ptr<Downloader> makeEngineDownloader(kdl::EventDispatcher& dispatcher,
                                                 const EngineSettings& settings) {
    return std::make_unique<EngineDownloader>(dispatcher, settings);
}

kdl::TclMultiDownLoader* engineOf(Downloader& downloader) {
    auto* engine = dynamic_cast<EngineDownloader*>(&downloader);
    return engine ? &engine->engine() : nullptr;
}

EngineSettings siteEngineSettings(int maxStarted, int tryCount, int retryPauseMs) {
    EngineSettings settings;
    settings.maxStarted = maxStarted;
    settings.tryCount = tryCount;
    settings.reconnectAfterMs = retryPauseMs;
    settings.timeOutMs = 5000;
    settings.batchSize = 8192;
    settings.agent = resolve::desktopUserAgent().toStdString();
    return settings;
}

Failure transferFailure(const std::string& text, int code) {
    using Kind = Failure::Kind;
    const QString detail = QString::fromStdString(text);
    // An HTTP status decides before the words are looked at: 404 gives HttpStatus whatever the
    // text says, while 0 goes on to the words. There the first match wins, so the order of the
    // tests counts.
    if (code >= 400) return {Kind::HttpStatus, code, detail};
    const auto has = [&](const char* words) {
        return detail.contains(QLatin1String(words), Qt::CaseInsensitive);
    };
    // The engine's own messages, then libcurl's (CURLOPT_ERRORBUFFER or curl_easy_strerror).
    if (detail.startsWith(QLatin1String("Too slow"))) return {Kind::TooSlow, 0, detail};
    // The duration is not read out of the text, so code 0 says that the time allowed is not known:
    // "Connection timed out after 5000 milliseconds" gives TimedOut with 0.
    if (has("Time-out") || has("timed out")) return {Kind::TimedOut, 0, detail};
    if (has("Cannot write the data") || has("Cannot open file") || has("Cannot finish file"))
        return {Kind::WriteFailed, 0, detail};
    if (has("Connection refused")) return {Kind::ConnectionRefused, 0, detail};
    // The code handed on is the engine's limit, not the code that came in, as TooLarge carries the
    // limit in bytes.
    if (has("too large to be held in memory"))
        return {Kind::TooLarge, kdl::kMaxInMemoryBody, detail};
    if (has("Could not resolve host") || has("Couldn't resolve host"))
        return {Kind::HostNotFound, 0, detail};
    // "certificate" is a broad word, so it is tested late: a text that also names a time-out or an
    // unknown host keeps that more exact cause.
    if (has("certificate") || has("SSL peer")) return {Kind::TlsVerification, 0, detail};
    return {Kind::Network, 0, detail};
}

}  // namespace core
