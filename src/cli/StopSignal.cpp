#include "cli/StopSignal.h"

#include <fcntl.h>
#include <unistd.h>
#include <csignal>

namespace cli {

namespace {

volatile sig_atomic_t g_writeFd = -1;

void onSignalArrived(int signo) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    if (g_writeFd >= 0) {
        // A full pipe means signals are already waiting to be read: dropping this one is fine.
        [[maybe_unused]] ssize_t n = ::write(g_writeFd, &byte, 1);
    }
    errno = saved;
}

void install(void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

StopSignal::StopSignal() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    g_writeFd = fds_[1];
    notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readPipe(); });
    install(onSignalArrived);
}

StopSignal::~StopSignal() {
    install(SIG_DFL);
    g_writeFd = -1;
    notifier_.reset();
    for (int fd : fds_) {
        if (fd >= 0) ::close(fd);
    }
}

void StopSignal::readPipe() {
    unsigned char byte = 0;
    while (::read(fds_[0], &byte, 1) == 1) {
        if (onSignal) onSignal(int(byte));
    }
}

}  // namespace cli
