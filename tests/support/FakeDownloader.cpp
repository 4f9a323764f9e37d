/*
 * Plays a downloader in memory: items become busy, wait or end only through calls, and no transfer
 * takes place. start makes an item busy, or queues it when the limit is reached; the test then
 * acts as the transfer with progress, write, error and finish, which invoke the callbacks
 * directly. finish frees a place and promote fills it from the queue. Commands such as start and
 * stop are also logged in `calls`, so a test can check what was asked and in which order.
 */
#include "FakeDownloader.h"

#include <algorithm>
#include <fstream>

namespace fakes {

core::ItemId FakeDownloader::add(const core::ItemSpec& spec) {
    // Ids only count up, so a removed item's id is not given out again.
    const core::ItemId id = ++lastId_;
    items_[id].spec = spec;
    calls.push_back("add " + std::to_string(id));
    return id;
}

int FakeDownloader::running() const {
    return int(std::count_if(items_.begin(), items_.end(),
                             [](const auto& entry) { return entry.second.busy; }));
}

void FakeDownloader::start(core::ItemId id) {
    calls.push_back("start " + std::to_string(id));
    FakeItem& item = items_.at(id);
    // A second start of a busy item throws, while one of a queued item is ignored. Both are
    // already in the log by then.
    if (item.busy) throw core::DownloaderError("Operation is in progress");
    if (item.queued) return;
    item.stopAsked = false;
    ++item.starts;
    // A limit of 0 means no limit. With a limit of 2 and two items busy, 2 < 2 fails and the third
    // waits.
    if (max_ == 0 || running() < max_) {
        item.busy = true;
        // Reported only on the change from idle to busy. The flag is set before the callback, so a
        // start made from inside it does not report again.
        if (!busyReported_) {
            busyReported_ = true;
            if (onBusyChanged) onBusyChanged();
        }
    } else {
        item.queued = true;
        queue_.push_back(id);
    }
}

void FakeDownloader::stop(core::ItemId id) {
    calls.push_back("stop " + std::to_string(id));
    auto it = items_.find(id);
    if (it == items_.end()) return;
    // A queued item leaves the queue at once and without a callback. A busy one is only marked and
    // stays busy until the test finishes it, as a real transfer takes time to stop.
    if (it->second.queued) {
        it->second.queued = false;
        queue_.erase(std::find(queue_.begin(), queue_.end(), id));
    } else if (it->second.busy) {
        it->second.stopAsked = true;
    }
}

void FakeDownloader::stopAll() {
    calls.push_back("stopAll");
    for (auto& [id, item] : items_) {
        if (item.queued) item.queued = false;
        if (item.busy) item.stopAsked = true;
    }
    queue_.clear();
}

void FakeDownloader::remove(core::ItemId id) {
    calls.push_back("remove " + std::to_string(id));
    auto it = items_.find(id);
    if (it == items_.end()) return;
    // Callers must wait for an item to end before removing it; breaking that order throws, while
    // an unknown id is ignored.
    if (it->second.busy) throw std::logic_error("a busy item was removed");
    if (it->second.queued) queue_.erase(std::find(queue_.begin(), queue_.end(), id));
    items_.erase(it);
}

bool FakeDownloader::isBusy() const {
    // Waiting items count here, but isBusy(id) is false for an item that is still queued.
    return running() > 0 || !queue_.empty();
}

bool FakeDownloader::isBusy(core::ItemId id) const {
    auto it = items_.find(id);
    return it != items_.end() && it->second.busy;
}

void FakeDownloader::setMaxStarted(int count) {
    // Only stores the limit; waiting items are looked at again on the next finish.
    calls.push_back("max " + std::to_string(count));
    max_ = count;
}

std::string FakeDownloader::localFile(core::ItemId id) const {
    auto it = items_.find(id);
    return it == items_.end() ? std::string() : it->second.spec.localFile;
}

void FakeDownloader::setLocalFile(core::ItemId id, const std::string& path) {
    items_.at(id).spec.localFile = path;
}

void FakeDownloader::setThreads(core::ItemId id, int count) {
    items_.at(id).spec.threads = count;
}

void FakeDownloader::setPriority(core::ItemId id, core::Priority priority) {
    items_.at(id).spec.priority = priority;
}

void FakeDownloader::setBody(core::ItemId id, core::MemoryBody* body) {
    items_.at(id).spec.body = body;
}

bool FakeDownloader::hasPlan(core::ItemId id) const {
    auto it = items_.find(id);
    return it != items_.end() && it->second.hasPlan;
}

core::ItemStatus FakeDownloader::lastStatus(core::ItemId id) const {
    auto it = items_.find(id);
    return it == items_.end() ? core::ItemStatus::Unknown : it->second.last;
}

void FakeDownloader::report(core::ItemId id) {
    if (onStatus) onStatus(id, core::ItemStatus::Running);
}

void FakeDownloader::progress(core::ItemId id, std::int64_t size, std::int64_t done,
                              std::int64_t delta, double speed) {
    // Set before the callback, so hasPlan(id) is already true inside it.
    items_.at(id).hasPlan = true;
    if (onProgress) onProgress(id, core::ItemProgress{size, done, speed, delta});
}

void FakeDownloader::error(core::ItemId id, const std::string& text, int code) {
    if (onError) onError(id, text, code);
}

void FakeDownloader::write(core::ItemId id, const std::string& bytes) {
    FakeItem& item = items_.at(id);
    // Bytes for a body are appended, whereas a file is replaced: writing "ab" and then "cd" leaves
    // "cd" in the file.
    if (item.spec.body) {
        item.spec.body->writeAt(item.spec.body->size(), bytes.data(), bytes.size());
        return;
    }
    std::ofstream out(item.spec.localFile, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

void FakeDownloader::finish(core::ItemId id, core::ItemStatus status) {
    FakeItem& item = items_.at(id);
    if (!item.busy) throw std::logic_error("finish of an item that is not busy");
    // The state is settled before any callback runs, and `item` is not used after the first one,
    // so a callback may start or remove this item.
    item.busy = false;
    item.stopAsked = false;
    item.last = status;
    if (status != core::ItemStatus::Unknown && onStatus) onStatus(id, status);
    // Must come before the idle check: with a limit of 1 and another item waiting, that item
    // becomes busy here and no idle change is reported.
    promote();
    if (running() == 0 && queue_.empty() && busyReported_) {
        busyReported_ = false;
        if (onBusyChanged) onBusyChanged();
    }
    if (onCompleted) onCompleted(id);
}

void FakeDownloader::finishStopped() {
    // Works on a copy of the ids, so items promoted by finish along the way are not visited.
    for (core::ItemId id : busyIds())
        if (items_.at(id).stopAsked) finish(id, core::ItemStatus::Stopped);
}

void FakeDownloader::promote() {
    while (!queue_.empty() && (max_ == 0 || running() < max_)) {
        const core::ItemId next = queue_.front();
        queue_.pop_front();
        FakeItem& item = items_.at(next);
        // `starts` is left alone, since start already counted this item when it was queued.
        item.queued = false;
        item.busy = true;
    }
}

std::vector<core::ItemId> FakeDownloader::ids() const {
    std::vector<core::ItemId> out;
    for (const auto& entry : items_) out.push_back(entry.first);
    return out;
}

std::vector<core::ItemId> FakeDownloader::busyIds() const {
    std::vector<core::ItemId> out;
    for (const auto& [id, item] : items_)
        if (item.busy) out.push_back(id);
    return out;
}

}  // namespace fakes
