#include "KStatefulIterativeThread.h"

#include "KException.h"

KStatefulIterativeThread::KStatefulIterativeThread() : KThread(nullptr), _stop(false), _state(NotRun) {}

KStatefulIterativeThread::~KStatefulIterativeThread() = default;

void KStatefulIterativeThread::run()
{
    _state = Running;
    try {
        preProcess();
        while (!_stop)
            processIteration();
        postProcess();
    } catch (const KException& error) {
        handleError(error);
        return;
    }
    _state = Finished;
}

void KStatefulIterativeThread::handleError(const KException& error)
{
    throw KException(error);
}
