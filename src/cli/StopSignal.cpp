#include "cli/StopSignal.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

namespace cli {

namespace {

// The pipe each signal is written into, by signal number, plus one: 0 (as every entry starts)
// for none.
constexpr int kSignals = 65;
volatile sig_atomic_t g_writeFd[kSignals];

void onSignalArrived(int signo) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    const int fd = signo > 0 && signo < kSignals ? int(g_writeFd[signo]) - 1 : -1;
    if (fd >= 0) {
        // A full pipe means signals are already waiting to be read: dropping this one is fine.
        [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

void install(int signo, void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signo, &action, nullptr);
}

}  // namespace

SignalNotifier::SignalNotifier(std::initializer_list<int> numbers) : numbers_(numbers) {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readPipe(); });
    for (int signo : numbers_) {
        if (signo <= 0 || signo >= kSignals) continue;
        g_writeFd[signo] = fds_[1] + 1;
        install(signo, onSignalArrived);
    }
}

SignalNotifier::~SignalNotifier() {
    for (int signo : numbers_) {
        if (signo <= 0 || signo >= kSignals) continue;
        install(signo, SIG_DFL);
        g_writeFd[signo] = 0;
    }
    notifier_.reset();
    for (int fd : fds_) {
        if (fd >= 0) ::close(fd);
    }
}

int SignalNotifier::take() {
    unsigned char byte = 0;
    return fds_[0] >= 0 && ::read(fds_[0], &byte, 1) == 1 ? int(byte) : 0;
}

void SignalNotifier::readPipe() {
    unsigned char byte = 0;
    while (::read(fds_[0], &byte, 1) == 1) {
        if (onSignal) onSignal(int(byte));
    }
}

}  // namespace cli
