// kdl-fetch: downloads URLs through the downloader engine, for measuring it against other tools.
//   kdl-fetch [-n connections] [-j items-at-once] [-o folder] [-r bytes-per-second] [-q] URL...
// Each URL is saved in the folder under the last part of its path. Exit status 0 when all succeed.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/MultiDownLoader.h"
#include "engine/RateLimit.h"
#include "engine/ThreadDispatcher.h"

namespace {

std::string baseName(const std::string& url) {
    std::string path = url.substr(0, url.find_first_of("?#"));
    const auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.empty() ? "index" : name;
}

// The returned 2 becomes main's exit status, apart from the 1 that a failed download gives.
int usage() {
    std::fprintf(stderr,
                 "usage: kdl-fetch [-n connections] [-j items-at-once] [-o folder] "
                 "[-r bytes-per-second] [-q] URL...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int connections = 5, atOnce = 3;
    std::string folder = ".";
    bool quiet = false;
    int opt;
    long long rate = 0;  // the process's rate limit; 0: none
    while ((opt = getopt(argc, argv, "n:j:o:r:q")) != -1) {
        switch (opt) {
            case 'n':
                connections = std::atoi(optarg);
                break;
            case 'j':
                atOnce = std::atoi(optarg);
                break;
            case 'o':
                folder = optarg;
                break;
            case 'r':
                rate = std::atoll(optarg);
                break;
            case 'q':
                quiet = true;
                break;
            default:
                return usage();
        }
    }
    if (optind >= argc) return usage();

    kdl::setRateLimit(rate);
    // The loader is built on the dispatcher, so the dispatcher is declared first and destroyed
    // after it.
    kdl::ThreadDispatcher dispatcher;
    kdl::TclMultiDownLoader loader(dispatcher);
    loader.setMaxStartedItems(atOnce);
    loader.setTryCount(5);
    loader.setReconnectAfter(1000);
    loader.setInternetAgent("kdl-fetch");
    int failures = 0;
    // Errors are only printed here. An item that reports one but still ends in psSuccess is not
    // counted as a failure.
    loader.OnError = [&](kdl::TclMultiDownLoader*, kdl::TclDownLoadItem* item,
                         const std::string& error, int code) {
        std::fprintf(stderr, "%s: %s (%d)\n", item->URL().c_str(), error.c_str(), code);
    };
    loader.OnProcessCompleted = [&](kdl::TclMultiDownLoader*, kdl::TclDownLoadItem* item) {
        const kdl::TclResourceStateList state = item->ResourceState();
        if (state.LastStatus != kdl::psSuccess) ++failures;
        if (!quiet)
            std::printf("%s: status %d, %lld bytes, %zu ranges, %.1f MB/s\n",
                        item->LocalFile().c_str(), int(state.LastStatus),
                        static_cast<long long>(state.BytesProceed), state.Items.size(),
                        state.Speed / 1e6);
    };

    const auto begin = std::chrono::steady_clock::now();
    for (int i = optind; i < argc; ++i) {
        kdl::TclDownLoadItem* item = loader.Add();
        item->setURL(argv[i]);
        item->setLocalFile(folder + "/" + baseName(argv[i]));
        // The count is set per item: with the defaults, 3 items of 5 connections ask for up to 15
        // together.
        item->setThreadCount(connections);
    }
    loader.Start();
    loader.waitIdle();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (!quiet) std::printf("%d item(s) in %.3f s, %d failed\n", argc - optind, seconds, failures);
    return failures == 0 ? 0 : 1;
}
