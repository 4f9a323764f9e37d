#pragma once
// A downloader driven by the test: commands are recorded and change the fake's state at once,
// events are delivered only when the test asks, in the order it chooses. Like the engine, an item
// started while there is room is busy at once (its running report comes later; the busy change of
// the downloader is reported inside that start), one started without room waits in a first-in
// first-out queue (starting it again does nothing), a stopped queued item leaves the queue without
// a completion, and the last item to end reports the busy change before its completion.

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/Downloader.h"
#include "core/Timer.h"

namespace fakes {

struct FakeItem {
    core::ItemSpec spec;
    bool busy = false;
    bool queued = false;
    bool stopAsked = false;
    bool hasPlan = false;
    core::ItemStatus last = core::ItemStatus::Unknown;
    int starts = 0;
};

class FakeDownloader final : public core::Downloader {
public:
    // ---- The interface
    core::ItemId add(const core::ItemSpec& spec) override;
    void start(core::ItemId id) override;
    void stop(core::ItemId id) override;
    void stopAll() override;
    void remove(core::ItemId id) override;
    bool isBusy() const override;
    bool isBusy(core::ItemId id) const override;
    bool exists(core::ItemId id) const override { return items_.count(id) != 0; }
    int maxStarted() const override { return max_; }
    void setMaxStarted(int count) override;
    std::string localFile(core::ItemId id) const override;
    void setLocalFile(core::ItemId id, const std::string& path) override;
    void setThreads(core::ItemId id, int count) override;
    void setPriority(core::ItemId id, core::Priority priority) override;
    void setBody(core::ItemId id, core::MemoryBody* body) override;
    bool hasPlan(core::ItemId id) const override;
    core::ItemStatus lastStatus(core::ItemId id) const override;

    // ---- The test's side
    // Delivers the running report (Running) of a busy item.
    void report(core::ItemId id);
    // Delivers a progress event; the item keeps a plan from then on.
    void progress(core::ItemId id, std::int64_t size, std::int64_t done, std::int64_t delta,
                  double speed = 0);
    void error(core::ItemId id, const std::string& text, int code);
    // Writes bytes to the item's stream, or to its local file when it has none.
    void write(core::ItemId id, const std::string& bytes);
    // Ends a busy item: status event (unless Unknown), the next queued item takes the place, the
    // busy change when the downloader became idle, then the completion.
    void finish(core::ItemId id, core::ItemStatus status);
    // Ends every busy item whose stop was asked, as Stopped.
    void finishStopped();

    const FakeItem& item(core::ItemId id) const { return items_.at(id); }
    std::vector<core::ItemId> ids() const;
    std::vector<core::ItemId> busyIds() const;
    std::vector<core::ItemId> queuedIds() const { return {queue_.begin(), queue_.end()}; }
    // Every call of the interface, as "start 3", "stop 3", "remove 3", "max 2", ….
    std::vector<std::string> calls;

private:
    int running() const;
    void promote();

    std::map<core::ItemId, FakeItem> items_;
    std::deque<core::ItemId> queue_;
    core::ItemId lastId_ = 0;
    int max_ = 0;
    bool busyReported_ = false;
};

class FakeTimer final : public core::Timer {
public:
    void start() override {
        active = true;
        ++starts;
    }
    void stop() override { active = false; }
    bool isActive() const override { return active; }
    // What the time running out does: a one-shot timer stops first.
    void fire(bool singleShot = false) {
        if (singleShot) active = false;
        if (onTimeout) onTimeout();
    }
    bool active = false;
    int starts = 0;
};

}  // namespace fakes
