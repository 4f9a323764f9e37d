// kestrova-site: the stand-in site on its own, for trying the program or other tools by hand.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "StandInSite.h"

// Turns the command line into site options, starts the server and prints its example addresses,
// then sleeps until SIGINT or SIGTERM and stops the server. The exit status is 2 for a bad command
// line, 1 when the port cannot be bound and 0 after a signal.
int main(int argc, char** argv) {
    int port = 0;
    site::SiteOptions options;
    for (int i = 1; i < argc; ++i) {
        // An option given last, without a value, fails the i + 1 test and ends in the usage
        // branch; text that is not a number becomes port 0, a free port.
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc) {
            options.bytesPerSecond = std::atoll(argv[++i]);
        } else if (std::strcmp(argv[i], "--shape") == 0 && i + 1 < argc) {
            const char* name = argv[++i];
            bool known = false;
            for (site::AnswerShape shape : site::kAnswerShapes) {
                if (std::strcmp(name, site::shapeName(shape)) != 0) continue;
                options.shape = shape;
                known = true;
            }
            if (!known) {
                std::fprintf(stderr, "shapes: plain, shuffled, escaped, decorated\n");
                return 2;
            }
        } else {
            std::fprintf(stderr, "usage: %s [--port N] [--rate BYTES_PER_SECOND] [--shape NAME]\n",
                         argv[0]);
            return 2;
        }
    }
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocked before the server's threads exist, so only sigwait below receives them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    site::StandInSite server(options);
    if (!server.start(port)) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    for (const std::string& address : server.exampleAddresses())
        std::printf("%s\n", address.c_str());
    // Into a pipe or file stdout is fully buffered, so without this the addresses would stay
    // unseen while sigwait blocks.
    std::fflush(stdout);

    int received = 0;
    // Takes the pending signal instead of letting it kill the process, so stop() still runs.
    sigwait(&stopSignals, &received);
    server.stop();
    return 0;
}
