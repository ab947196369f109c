#ifndef KSTATEFULITERATIVETHREAD_H
#define KSTATEFULITERATIVETHREAD_H

#include "KThread.h"

#include <atomic>

class KException;

/// A thread with a fixed frame: preProcess once, processIteration until asked
/// to stop, postProcess once. A KException leaving the frame goes to
/// handleError and ends the thread (postProcess is then skipped).
class KStatefulIterativeThread : public KThread
{
public:
    enum State
    {
        NotRun = 0,
        Running = 1,
        Finished = 2
    };

    KStatefulIterativeThread();
    ~KStatefulIterativeThread() override;

    void run() override;
    int state() const { return _state; }

protected:
    virtual void processIteration() = 0;
    virtual void preProcess() {}
    virtual void postProcess() {}
    /// The base passes the error on out of run() as a plain KException.
    virtual void handleError(const KException& error);

    std::atomic<bool> _stop;
    std::atomic<qint32> _state;
};

#endif // KSTATEFULITERATIVETHREAD_H
