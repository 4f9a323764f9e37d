#pragma once
// Shared set-up of the engine tests: one stand-in site per test program, a temporary folder and a
// downloader per test, and a log of every event as the owner thread saw it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "StandInSite.h"
#include "engine/MultiDownLoader.h"
#include "engine/ThreadDispatcher.h"

namespace kdltest {

using kdl::int64;

struct Event {
    enum Kind { Busy, Status, Data, Error, Done, Resume } kind;
    int id = -1;
    int status = 0;  // Status: the reported one; Busy: IsBusy(); Done: LastStatus; Resume: kind
    int64 size = 0;  // Data: bytes reported; Resume: the bytes kept
    std::string text = {};
    int code = 0;
};

// The bytes of a synthetic resource.
inline std::string expected(int64 size) {
    std::string bytes(size_t(size), '\0');
    for (int64 i = 0; i < size; ++i) bytes[size_t(i)] = char(site::StandInSite::syntheticByte(i));
    return bytes;
}

// Compares bytes without printing them: the first differing offset is what helps.
inline ::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size()
                                         << ", first difference at offset " << at;
}

class EngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_site = new site::StandInSite;
        ASSERT_TRUE(s_site->start());
    }
    static void TearDownTestSuite() {
        delete s_site;
        s_site = nullptr;
    }

    void SetUp() override {
        s_site->clearFaults();
        s_site->resetCounters();
        std::string pattern = (std::filesystem::temp_directory_path() / "kdl-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        newLoader();
    }

    // A fresh downloader with the test's handlers. The old one is freed first, and with it the
    // server connections it kept open: a test server of its own can then stop at once.
    void newLoader() {
        loader.reset();
        loader = std::make_unique<kdl::TclMultiDownLoader>(dispatcher);
        loader->setMaxStartedItems(10);
        loader->setTryCount(3);
        loader->setReconnectAfter(20);
        // Long enough that a loaded machine never times out by accident: stalls meant to hang
        // until a stop do hang, and tests that want a time-out set a shorter one themselves.
        loader->setTimeOut(15000);
        loader->setInternetAgent("engine-test");
        loader->OnIsBusyChanged = [this](kdl::TclMultiDownLoader* l) {
            log.push_back({Event::Busy, -1, l->IsBusy()});
            if (onBusy) onBusy();
        };
        loader->OnStatusChanged = [this](auto*, kdl::TclDownLoadItem* item, auto status) {
            log.push_back({Event::Status, item->ID(), status});
            if (onStatus) onStatus(item, status);
        };
        loader->OnDataItemProceed = [this](auto*, kdl::TclDownLoadItem* item, const auto& list,
                                           const auto&, const char*, int64 size) {
            log.push_back({Event::Data, item->ID(), list.LastStatus, size});
            if (onData) onData(item, list);
        };
        loader->OnError = [this](auto*, kdl::TclDownLoadItem* item, const std::string& text,
                                 int code) {
            log.push_back({Event::Error, item->ID(), 0, 0, text, code});
        };
        loader->OnResumeDecided = [this](auto*, kdl::TclDownLoadItem* item,
                                         const kdl::TclResumeInfo& info) {
            log.push_back({Event::Resume, item->ID(), int(info.Kind), info.Done});
        };
        loader->OnProcessCompleted = [this](auto*, kdl::TclDownLoadItem* item) {
            log.push_back({Event::Done, item->ID(), item->ResourceState().LastStatus});
            if (onDone) onDone(item);
        };
    }

    void TearDown() override {
        loader.reset();
        std::filesystem::remove_all(dir);
    }

    static std::string url(int64 size) {
        return s_site->webHost() + site::StandInSite::syntheticPath(size);
    }
    static std::string path(int64 size) { return site::StandInSite::syntheticPath(size); }

    static std::string readFile(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    kdl::TclDownLoadItem* addItem(int64 size, int threads = 5, const std::string& name = "") {
        kdl::TclDownLoadItem* item = loader->Add();
        item->setURL(url(size));
        item->setLocalFile(
            (dir / (name.empty() ? std::to_string(size) + ".bin.zoq" : name)).string());
        item->setThreadCount(threads);
        return item;
    }

    // Starts the item and waits until its completion has been delivered.
    kdl::TclResourceStateList run(kdl::TclDownLoadItem* item) {
        item->Start();
        loader->waitIdle(item);
        return item->ResourceState();
    }

    // For states the site shows only in its counters: polls until pred() holds or a generous
    // deadline passes, and returns pred().
    static bool eventually(const std::function<bool()>& pred) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!pred() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return pred();
    }

    // The site counts a piece after handing it to the socket, so its count may trail what the
    // client has already received by one piece. Returns the count once it reaches `want` (or the
    // deadline passed).
    static int64 servedReaching(const std::string& resource, int64 want) {
        eventually([&] { return s_site->bytesServed(resource) >= want; });
        return s_site->bytesServed(resource);
    }

    // Runs fn on the owner thread, where handlers run.
    void onOwner(const std::function<void()>& fn) { dispatcher.invokeBlocking(fn); }

    std::vector<Event> eventsOf(int id, Event::Kind kind) const {
        std::vector<Event> out;
        for (const Event& e : log)
            if (e.id == id && e.kind == kind) out.push_back(e);
        return out;
    }
    std::vector<int> statusesOf(int id) const {
        std::vector<int> out;
        for (const Event& e : eventsOf(id, Event::Status)) out.push_back(e.status);
        return out;
    }
    int64 dataBytesOf(int id) const {
        int64 sum = 0;
        for (const Event& e : eventsOf(id, Event::Data)) sum += e.size;
        return sum;
    }

    static inline site::StandInSite* s_site = nullptr;
    std::filesystem::path dir;
    // Declared before the downloader: it must outlive it.
    kdl::ThreadDispatcher dispatcher;
    std::unique_ptr<kdl::TclMultiDownLoader> loader;
    std::vector<Event> log;  // written on the owner thread only
    std::function<void()> onBusy;
    std::function<void(kdl::TclDownLoadItem*, kdl::TclProcessStatus)> onStatus;
    std::function<void(kdl::TclDownLoadItem*, const kdl::TclResourceStateList&)> onData;
    std::function<void(kdl::TclDownLoadItem*)> onDone;
};

}  // namespace kdltest
