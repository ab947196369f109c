#ifndef TESTWAIT_H
#define TESTWAIT_H

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

#include <algorithm>
#include <functional>

namespace TestWait
{
/// Polls `condition` until it holds (true) or `ms` pass (false): a wait of a
/// test that fails the test when it runs out. The pause between checks starts
/// at 1 ms and doubles up to `pauseMs`: a quick condition is seen at once, and
/// a costly check (a log read, a query) does not take the machine from the
/// daemons it waits for.
inline bool waitUntil(const std::function<bool()>& condition, int ms, int pauseMs = 20)
{
    QElapsedTimer timer;
    timer.start();
    int pause = std::min(1, pauseMs);
    while (!condition()) {
        if (timer.elapsed() > ms)
            return false;
        QThread::msleep(ulong(std::max(pause, 0)));
        pause = std::min(pause * 2, pauseMs);
    }
    return true;
}

/// waitUntil for a test whose objects live on its own thread: their queued
/// signals and timers are served between the checks.
inline bool waitServingEvents(const std::function<bool()>& condition, int ms, int pauseMs = 20)
{
    return waitUntil(
        [&] {
            if (condition())
                return true;
            QCoreApplication::processEvents();
            return false;
        },
        ms, pauseMs);
}
} // namespace TestWait

#endif // TESTWAIT_H
