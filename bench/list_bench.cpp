// list-bench: how long the downloader takes to let go of many queued items, emptied at once and
// stopped and freed one by one from the front (as a window closing drops its pending requests).
//   list-bench [items]     (default 1000000)

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "engine/MultiDownLoader.h"
#include "engine/ThreadDispatcher.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// n items, all but the first waiting in the queue; the first runs against a closed port.
void queueItems(kdl::TclMultiDownLoader& loader, int n) {
    for (int i = 0; i < n; ++i) {
        kdl::TclDownLoadItem* item = loader.Add();
        item->setURL("http://127.0.0.1:9/x");
        item->setLocalFile("/dev/null");
        item->Start();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
    kdl::ThreadDispatcher dispatcher;
    kdl::TclMultiDownLoader loader(dispatcher);
    loader.setMaxStartedItems(1);
    loader.setTryCount(1);
    dispatcher.invokeBlocking([&] {
        queueItems(loader, n);
        const auto start = Clock::now();
        loader.Clear(true);
        std::printf("empty the list of %d queued items: %.3f s\n", n, since(start));

        queueItems(loader, n);
        const auto again = Clock::now();
        loader.Stop();
        loader.waitIdle();
        while (loader.Count() > 0) loader.Delete(0);
        std::printf("stop and free %d queued items from the front: %.3f s\n", n, since(again));
    });
    return 0;
}
