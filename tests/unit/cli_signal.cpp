#include <QCoreApplication>
#include <QElapsedTimer>

#include <csignal>

#include <gtest/gtest.h>

#include "cli/StopSignal.h"

// The handler only wakes the loop; the callback runs there, once per signal, and the process
// lives on.
TEST(StopSignal, SignalsArriveOnTheLoopInOrder) {
    QList<int> seen;
    {
        cli::StopSignal stop;
        stop.onSignal = [&](int signo) { seen << signo; };
        ::raise(SIGINT);
        ::raise(SIGTERM);
        EXPECT_TRUE(seen.isEmpty());  // not inside the handler
        for (int i = 0; i < 1000 && seen.size() < 2; ++i) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        }
    }
    EXPECT_EQ(seen, (QList<int>{SIGINT, SIGTERM}));
    // The default action is back once the object is gone.
    struct sigaction action = {};
    sigaction(SIGINT, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_DFL);
}

// The stop and the resize signals live side by side, each reaching its own callback.
TEST(StopSignal, AResizeReachesItsOwnCallback) {
    QList<int> stops;
    QList<int> resizes;
    {
        cli::StopSignal stop;
        cli::ResizeSignal resize;
        stop.onSignal = [&](int signo) { stops << signo; };
        resize.onSignal = [&](int signo) { resizes << signo; };
        ::raise(SIGWINCH);
        ::raise(SIGINT);
        for (int i = 0; i < 1000 && (stops.isEmpty() || resizes.isEmpty()); ++i) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        }
    }
    EXPECT_EQ(stops, QList<int>{SIGINT});
    EXPECT_EQ(resizes, QList<int>{SIGWINCH});
    struct sigaction action = {};
    sigaction(SIGWINCH, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_DFL);
}
