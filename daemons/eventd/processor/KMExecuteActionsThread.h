#ifndef KMEXECUTEACTIONSTHREAD_H
#define KMEXECUTEACTIONSTHREAD_H

#include "KMQueue.h"
#include "KThread.h"

#include <QtCore/QAtomicInt>

class KMEventAction;

/// Runs queued rule actions one after the other, so that a slow mail or HTTP
/// call never holds up the storage of events. Each queued action is a
/// prepared copy that the thread owns: it executes and deletes it.
class KMExecuteActionsThread : public KThread
{
public:
    KMExecuteActionsThread();
    /// Stops and joins a running thread; deletes what is still queued.
    ~KMExecuteActionsThread() override;

    /// Takes ownership of the action.
    void push(KMEventAction* action);
    /// Starts the thread (once).
    void startThread();
    /// Asks the thread to end after the action it runs, and waits for it.
    void stop();
    bool isRunning() const { return _running.loadAcquire() != 0; }

protected:
    void run() override;

private:
    KMQueue<KMEventAction*> _queue;
    QAtomicInt _stopRequested;
    QAtomicInt _running;
    bool _started;
};

#endif // KMEXECUTEACTIONSTHREAD_H
