#ifndef KDSTOPSIGNALSBLOCKED_H
#define KDSTOPSIGNALSBLOCKED_H

#include <signal.h>

/// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread for its scope.
/// Every thread started inside the scope inherits the blocked mask, so a stop
/// signal sent to the process always lands on the main thread, the one
/// thread that acts on it. Start worker threads only inside such a scope.
class KDStopSignalsBlocked
{
public:
    KDStopSignalsBlocked();
    ~KDStopSignalsBlocked();

    /// The signals this scope blocks.
    static sigset_t stopSignals();

private:
    KDStopSignalsBlocked(const KDStopSignalsBlocked&) = delete;
    KDStopSignalsBlocked& operator=(const KDStopSignalsBlocked&) = delete;

    sigset_t _previous;
};

#endif // KDSTOPSIGNALSBLOCKED_H
