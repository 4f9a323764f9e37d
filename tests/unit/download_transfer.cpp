// Whole transfers: range plans, byte-exact files, streams, refused addresses, item properties.

#include <httplib.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

#include "engine/DataStream.h"
#include "download_fixture.h"

namespace kdltest {
namespace {

using namespace kdl;

struct SizeCase {
    int64 size;
    int threads;
};

class ByteExact : public EngineTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ByteExact, FileMatchesAndRangesFollowTheDivisionRule) {
    const auto [size, threads] = GetParam();
    TclDownLoadItem* item = addItem(size, threads);
    const TclResourceStateList state = run(item);

    EXPECT_EQ(state.LastStatus, psSuccess);
    EXPECT_TRUE(sameBytes(readFile(item->LocalFile()), expected(size)));
    EXPECT_EQ(state.ResourceSize, size);
    EXPECT_EQ(state.BytesProceed, size);

    // One connection per full smallest range at most, at least one.
    const int n = int(std::clamp<int64>(std::min<int64>(threads, size / kSmallestRange), 1, 10));
    ASSERT_EQ(int(state.Items.size()), n);
    for (int k = 0; k < n; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(state.Items[k].ResourcePos, k * (size / n));
        EXPECT_EQ(state.Items[k].BytesToProceed, k == n - 1 ? size - k * (size / n) : size / n);
        EXPECT_EQ(state.Items[k].BytesProceed, state.Items[k].BytesToProceed);
        EXPECT_EQ(state.Items[k].Status, psSuccess);
    }
    // One request per connection; the first one asks for one smallest range, so its connection
    // asks once more when the first range is longer. Nothing is fetched twice.
    const int64 firstLength = n == 1 ? size : size / n;
    EXPECT_EQ(s_site->requestCount(path(size)), n + (firstLength > kSmallestRange ? 1 : 0));
    EXPECT_EQ(servedReaching(path(size), size), size);
    EXPECT_EQ(dataBytesOf(item->ID()), size);
    EXPECT_EQ(statusesOf(item->ID()), (std::vector<int>{psProcess, psSuccess}));
}

std::vector<SizeCase> sizeCases() {
    std::vector<SizeCase> cases;
    const int64 mib = kSmallestRange, block = kWriteBlock;
    // Around the smallest range and around a gathered block.
    for (int64 size : {int64(0), int64(1), block - 1, block, block + 1, mib - 1, mib, mib + 1,
                       5 * mib - 1, 5 * mib, 5 * mib + 1, 2 * mib + 3 * block + 7})
        for (int threads : {1, 5, 10}) cases.push_back({size, threads});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Sizes, ByteExact, ::testing::ValuesIn(sizeCases()), [](const auto& param) {
    return "size" + std::to_string(param.param.size) + "_x" + std::to_string(param.param.threads);
});

TEST_F(EngineTest, ServerWithoutRangeOrLengthUsesOneConnection) {
    struct Case {
        bool noRange, noLength;
    };
    const int64 size = 300000;
    for (const Case c : {Case{true, false}, Case{false, true}}) {
        SCOPED_TRACE(c.noRange ? "no range" : "no length");
        s_site->clearFaults();
        s_site->resetCounters();
        s_site->setNoRange(path(size), c.noRange);
        s_site->setNoContentLength(path(size), c.noLength);
        TclDownLoadItem* item = addItem(size, 5, c.noRange ? "a.zoq" : "b.zoq");
        const TclResourceStateList state = run(item);
        EXPECT_EQ(state.LastStatus, psSuccess);
        EXPECT_TRUE(sameBytes(readFile(item->LocalFile()), expected(size)));
        ASSERT_EQ(state.Items.size(), 1u);
        EXPECT_EQ(state.ResourceSize, c.noLength ? 0 : size);
        EXPECT_EQ(state.BytesProceed, size);
        EXPECT_EQ(s_site->requestCount(path(size)), 1);
    }
}

TEST_F(EngineTest, StreamTakesTheBodyAndNoFileIsWritten) {
    const int64 size = 5 * 65536 + 7;
    MemoryStream stream;
    TclDownLoadItem* item = addItem(size, 5);
    item->setDataStream(&stream);
    EXPECT_EQ(run(item).LastStatus, psSuccess);
    EXPECT_TRUE(sameBytes(stream.data(), expected(size)));
    EXPECT_FALSE(std::filesystem::exists(item->LocalFile()));
    // An in-memory body is never divided: one plain GET.
    EXPECT_EQ(s_site->requestCount(path(size)), 1);
}

TEST_F(EngineTest, FileSetWhileRunningIsTheFileWritten) {
    const int64 size = 100000;
    MemoryStream stream;
    struct Case {
        bool useStream;
    };
    for (const Case c : {Case{false}, Case{true}}) {
        SCOPED_TRACE(c.useStream ? "stream" : "file");
        TclDownLoadItem* item = addItem(size, 3, c.useStream ? "s.zoq" : "f.zoq");
        const std::string first = item->LocalFile();
        const std::string second = first + ".other";
        onStatus = [&](TclDownLoadItem* it, TclProcessStatus status) {
            if (status != psProcess) return;
            if (c.useStream)
                it->setDataStream(&stream);
            else
                it->setLocalFile(second);
        };
        EXPECT_EQ(run(item).LastStatus, psSuccess);
        EXPECT_FALSE(std::filesystem::exists(first));
        if (c.useStream) {
            EXPECT_TRUE(sameBytes(stream.data(), expected(size)));
            EXPECT_FALSE(std::filesystem::exists(second));
        } else {
            EXPECT_TRUE(sameBytes(readFile(second), expected(size)));
        }
    }
}

TEST_F(EngineTest, OnlyHttpAddressesAreFetched) {
    const std::string passwd = s_site->webHost() + "/to-file";
    s_site->redirect("/to-file", "file:///etc/passwd");
    const std::string toHttp = s_site->webHost() + "/to-http";
    s_site->redirect("/to-http", url(20000));
    struct Case {
        std::string url;
        TclProcessStatus status;
    };
    const Case cases[] = {{"file:///etc/passwd", psFailed},
                          {"ftp://127.0.0.1:9/x.bin", psFailed},
                          {"gopher://127.0.0.1:9/x", psFailed},
                          {passwd, psFailed},
                          {toHttp, psSuccess}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        TclDownLoadItem* item = loader->Add();
        item->setURL(c.url);
        item->setLocalFile((dir / std::to_string(item->ID())).string());
        const TclResourceStateList state = run(item);
        EXPECT_EQ(state.LastStatus, c.status);
        if (c.status == psFailed) {
            // Failing in the first request: no status change, one error, no file.
            EXPECT_EQ(statusesOf(item->ID()), std::vector<int>{psProcess});
            ASSERT_EQ(eventsOf(item->ID(), Event::Error).size(), 1u);
            EXPECT_EQ(eventsOf(item->ID(), Event::Error)[0].code, 0);
            EXPECT_FALSE(std::filesystem::exists(item->LocalFile()));
        } else {
            EXPECT_TRUE(sameBytes(readFile(item->LocalFile()), expected(20000)));
        }
        ASSERT_EQ(eventsOf(item->ID(), Event::Done).size(), 1u);
        EXPECT_EQ(eventsOf(item->ID(), Event::Done)[0].status, c.status);
    }
}

TEST_F(EngineTest, ItemProperties) {
    TclDownLoadItem* item = loader->Add();
    EXPECT_EQ(item->ThreadCount(), 5);
    EXPECT_EQ(item->Priority(), ppNormal);
    EXPECT_EQ(item->DataStream(), nullptr);
    EXPECT_EQ(item->HttpRequest(), nullptr);
    EXPECT_FALSE(item->IsBusy());
    EXPECT_TRUE(item->ResourceState().Items.empty());

    struct UrlCase {
        const char* url;
        const char* user;
    };
    for (const UrlCase c :
         {UrlCase{"http://ann:secret@h.localhost/v.flv", "ann"},
          UrlCase{"https://bob@h.localhost:8080/a@b", "bob"},
          UrlCase{"http://h.localhost/v.flv?u=x@y", ""}, UrlCase{"not an address", ""}}) {
        SCOPED_TRACE(c.url);
        item->setUserName("2|3 Title");
        item->setURL(c.url);
        EXPECT_EQ(item->URL(), c.url);
        EXPECT_EQ(item->UserName(), c.user);
    }
    item->setUserName("2|3 Title");
    EXPECT_EQ(item->UserName(), "2|3 Title");

    for (const int count : {0, 11, -1, 3, 1, 10, 100}) {
        const int before = item->ThreadCount();
        item->setThreadCount(count);
        EXPECT_EQ(item->ThreadCount(), count >= 1 && count <= 10 ? count : before) << count;
    }
}

// A server of our own shows what goes over the wire, and can claim ranges it then ignores.
class WireServer {
public:
    WireServer(int64 size, bool ignoreRange) : m_size(size) {
        m_server.Get("/r.bin", [this, ignoreRange](const httplib::Request& req,
                                                   httplib::Response& res) {
            // The range is answered here; httplib must not cut the body a second time.
            const_cast<httplib::Request&>(req).ranges.clear();
            {
                std::lock_guard lock(m_mutex);
                m_seen.push_back({req.method, req.get_header_value("User-Agent"),
                                  req.get_header_value("Accept"), req.get_header_value("Referer"),
                                  req.get_header_value("Range"), req.remote_port});
            }
            res.set_header("Accept-Ranges", "bytes");
            const std::string body = expected(m_size);
            long long first = 0, last = m_size - 1;
            if (!ignoreRange && req.has_header("Range") &&
                sscanf(req.get_header_value("Range").c_str(), "bytes=%lld-%lld", &first, &last) >=
                    1) {
                // A range beyond the end ends at the end, as servers answer it.
                last = std::min<long long>(last, m_size - 1);
                res.status = 206;
                res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                    std::to_string(last) + "/" +
                                                    std::to_string(m_size));
            }
            res.set_content(body.substr(size_t(first), size_t(last - first + 1)),
                            "application/octet-stream");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~WireServer() {
        m_server.stop();
        m_thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/r.bin"; }
    struct Seen {
        std::string method, agent, accept, referer, range;
        int clientPort;  // one per connection
    };
    std::vector<Seen> seen() const {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    int64 m_size;
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<Seen> m_seen;
};

// The first request asks for one smallest range from the start; the plan it makes asks each
// range exactly once, and the first connection goes on with the rest of its range. A file
// smaller than two smallest ranges takes one connection whatever is asked; a server that
// answers the first request with the whole body (200) leaves the file to that request.
TEST_F(EngineTest, RequestsCarryAgentHeadersAndRanges) {
    const int64 big = 4 * kSmallestRange + 100;
    const std::string firstAsk = "bytes=0-" + std::to_string(kSmallestRange - 1);
    struct Case {
        const char* name;
        int64 size;
        bool ignoreRange;
        std::vector<std::string> ranges;  // in the order asked: the first one, then sorted
    };
    const Case cases[] = {
        {"ranges served",
         big,
         false,
         {firstAsk, "bytes=1048576-1048600", "bytes=1048601-2097201", "bytes=2097202-3145802",
          "bytes=3145803-4194403"}},
        {"ranges ignored", big, true, {firstAsk}},
        {"small file", 100000, false, {firstAsk}},
        {"just under two smallest ranges",
         2 * kSmallestRange - 1,
         false,
         {firstAsk, "bytes=1048576-2097150"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WireServer server(c.size, c.ignoreRange);
        TclHttpRequest request;
        request.setHeader("Accept", "text/html");
        request.setHeader("accept", "*/*");
        request.setHeader("Referer", "https://www.kestrova.localhost");
        ASSERT_EQ(request.Headers.size(), 2u);
        TclDownLoadItem* item = loader->Add();
        item->setURL(server.url());
        item->setLocalFile((dir / c.name).string());
        item->setThreadCount(4);
        item->setHttpRequest(&request);
        const TclResourceStateList state = run(item);
        EXPECT_EQ(state.LastStatus, psSuccess);
        // A server that sends whole bodies for ranges still gives the right bytes everywhere.
        EXPECT_TRUE(sameBytes(readFile(item->LocalFile()), expected(c.size)));
        EXPECT_EQ(state.Items.size(), c.size == big && !c.ignoreRange ? 4u : 1u);

        const auto seen = server.seen();
        std::vector<std::string> ranges;
        for (const auto& s : seen) {
            EXPECT_EQ(s.method, "GET");
            EXPECT_EQ(s.agent, "engine-test");
            EXPECT_EQ(s.accept, "*/*");
            EXPECT_EQ(s.referer, "https://www.kestrova.localhost");
            ranges.push_back(s.range);
        }
        ASSERT_FALSE(ranges.empty());
        std::sort(ranges.begin() + 1, ranges.end());
        EXPECT_EQ(ranges, c.ranges);
        newLoader();  // lets go of the connections to this server before it stops
    }
}

// A connection that ends stays open for what comes next: the first request's connection asks
// for the rest of its range, and the next item of the same server goes on over it too.
TEST_F(EngineTest, ConnectionsStayOpenForTheNextRequest) {
    const int64 size = 2 * kSmallestRange - 1;  // one range, asked in two requests
    WireServer server(size, false);
    for (int k = 0; k < 2; ++k) {
        TclDownLoadItem* item = loader->Add();
        item->setURL(server.url());
        item->setLocalFile((dir / std::to_string(k)).string());
        item->setThreadCount(1);
        EXPECT_EQ(run(item).LastStatus, psSuccess);
        EXPECT_TRUE(sameBytes(readFile(item->LocalFile()), expected(size)));
    }
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 4u);
    for (const auto& s : seen) EXPECT_EQ(s.clientPort, seen[0].clientPort) << s.range;
    newLoader();
}

// A connection that stands still keeps the file waiting only until the others have ended their
// ranges: one of them takes what it has not received yet but the smallest range, at a page
// boundary, and the slow one ends where that part begins. Each byte is counted and written once.
TEST_F(EngineTest, AConnectionThatEndsEarlyTakesTheRestOfASlowRange) {
    const int64 size = 16 * kSmallestRange, quarter = size / 4, slowFrom = quarter;
    s_site->holdAfter(path(size), 64 << 10, slowFrom);
    TclDownLoadItem* item = addItem(size, 4);
    item->Start();
    ASSERT_TRUE(eventually([&] {
        const TclResourceStateList state = item->ResourceState();
        return state.Items.size() == 5 &&
               state.Items[4].BytesProceed == state.Items[4].BytesToProceed;
    }));
    s_site->release(path(size));
    loader->waitIdle(item);

    const TclResourceStateList state = item->ResourceState();
    EXPECT_EQ(state.LastStatus, psSuccess);
    EXPECT_TRUE(sameBytes(readFile(item->LocalFile()), expected(size)));
    ASSERT_EQ(state.Items.size(), 5u);
    const TclResourceStateItem slow = state.Items[1], tail = state.Items[4];
    EXPECT_EQ(slow.ResourcePos, slowFrom);
    EXPECT_EQ(tail.ResourcePos, slow.ResourcePos + slow.BytesToProceed);
    EXPECT_EQ(tail.ResourcePos + tail.BytesToProceed, slowFrom + quarter);
    EXPECT_EQ(tail.ResourcePos % 4096, 0);
    // The slow connection keeps the smallest range beyond what it was granted: a block.
    EXPECT_GE(slow.BytesToProceed, (64 << 10) + kSmallestRange);
    EXPECT_LE(slow.BytesToProceed, (64 << 10) + kWriteBlock + kSmallestRange + 4096);
    EXPECT_GE(tail.BytesToProceed, kSmallestRange);
    for (const TclResourceStateItem& r : state.Items) {
        EXPECT_EQ(r.BytesProceed, r.BytesToProceed);
        EXPECT_EQ(r.Status, psSuccess);
    }
    EXPECT_EQ(state.BytesProceed, size);
    EXPECT_EQ(dataBytesOf(item->ID()), size);
    EXPECT_EQ(statusesOf(item->ID()), (std::vector<int>{psProcess, psSuccess}));
}

// Threads of this process whose nice value is `nice`.
int threadsWithNice(int nice) {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        errno = 0;
        const int value = getpriority(PRIO_PROCESS, id_t(std::atoi(entry->d_name)));
        if (errno == 0 && value == nice) ++count;
    }
    closedir(tasks);
    return count;
}

TEST_F(EngineTest, PriorityIsAppliedToTheItemsThreads) {
    const int base = getpriority(PRIO_PROCESS, 0);
    struct Case {
        TclProcessPriority priority;
        int nice;
        bool applied;
    };
    // Raising needs rights; without them the item runs at normal priority all the same.
    const Case cases[] = {{ppLower, base + 5, true},
                          {ppNormal, base + 5, false},
                          {ppHigher, base - 5, geteuid() == 0}};
    int64 size = 2 << 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.priority);
        ++size;
        // The item thread of the previous case may still be ending after its completion was
        // reported; counting must not see it.
        ASSERT_TRUE(eventually([&] { return threadsWithNice(c.nice) == 0; }));
        // Both connections hang, so the item's threads are all alive until it is stopped.
        s_site->stall(path(size), 20000, 2);
        TclDownLoadItem* item = addItem(size, 2);
        item->setPriority(c.priority);
        item->Start();
        // Both ranged requests arrived: every thread of the item has set its priority.
        ASSERT_TRUE(eventually([&] { return s_site->requestCount(path(size)) == 2; }));
        const int seen = threadsWithNice(c.nice);
        item->Stop();
        loader->waitIdle(item);
        EXPECT_EQ(item->ResourceState().LastStatus, psTerminated);
        // The item's own thread and its two connections.
        EXPECT_EQ(seen, c.applied ? 3 : 0);
    }
}

}  // namespace
}  // namespace kdltest
