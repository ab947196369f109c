#include "KMExecuteActionsThread.h"

#include "KMEventAction.h"
#include "MonitorLog.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>

#include <memory>

KMExecuteActionsThread::KMExecuteActionsThread() : _stopRequested(0), _running(0), _started(false)
{
    _name = QStringLiteral("KMExecuteActionsThread");
}

KMExecuteActionsThread::~KMExecuteActionsThread()
{
    stop();
    for (KMEventAction* action : _queue.drain())
        delete action;
}

void KMExecuteActionsThread::push(KMEventAction* action)
{
    _queue.push(action);
}

void KMExecuteActionsThread::startThread()
{
    if (_started || _stopRequested.loadAcquire() != 0)
        return;
    start();
    _started = true;
}

void KMExecuteActionsThread::stop()
{
    _stopRequested.storeRelease(1);
    _queue.wake();
    if (_started) {
        _started = false;
        join();
    }
}

void KMExecuteActionsThread::run()
{
    _running.storeRelease(1);
    // Gives this thread an event dispatcher for the whole run: the HTTP
    // client of the actions waits for its replies and time-outs in Qt
    // event loops and timers.
    std::unique_ptr<QEventLoop> dispatcher;
    if (QCoreApplication::instance())
        dispatcher.reset(new QEventLoop);
    kDebug1(MON_LOG) << "KMExecuteActionsThread is Up";
    while (_stopRequested.loadAcquire() == 0) {
        KMEventAction* action = nullptr;
        if (!_queue.takeOne(action))
            continue;
        kDebug3(MON_LOG) << "KMExecuteActionsThread-> Found actions to perform";
        // The action reports its own failures.
        action->execute();
        delete action;
    }
    _running.storeRelease(0);
}
