#include "KDStopSignalsBlocked.h"

#include <pthread.h>

sigset_t KDStopSignalsBlocked::stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

KDStopSignalsBlocked::KDStopSignalsBlocked()
{
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, &_previous);
}

KDStopSignalsBlocked::~KDStopSignalsBlocked()
{
    pthread_sigmask(SIG_SETMASK, &_previous, nullptr);
}
