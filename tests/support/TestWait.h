#ifndef TESTWAIT_H
#define TESTWAIT_H

#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

#include <functional>

namespace TestWait
{
/// Polls `condition` every `pauseMs` until it holds (true) or `ms` pass
/// (false): a wait of a test that fails the test when it runs out.
inline bool waitUntil(const std::function<bool()>& condition, int ms, int pauseMs = 20)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms)
            return false;
        QThread::msleep(ulong(pauseMs));
    }
    return true;
}
} // namespace TestWait

#endif // TESTWAIT_H
