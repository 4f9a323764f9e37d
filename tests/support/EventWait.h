#pragma once
// Runs Qt's event loop until a condition holds, for tests whose answers come through it (the
// page client's, the stand-in site's). The limit only ends a test that would otherwise hang.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <functional>

namespace testsupport {

inline bool waitFor(const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 20000) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

}  // namespace testsupport
