#ifndef KMUTEX_H
#define KMUTEX_H

#include "KPrintable.h"

#include <pthread.h>

/// A recursive in-process mutex whose failures are thrown as KException.
/// Usable with std::lock_guard / std::unique_lock.
class KMutex : public KPrintable
{
public:
    KMutex();
    QString toString() const override;
    /// Never throws: a failure to destroy the mutex (e.g. it is still held)
    /// is logged on standard error unless setIgnoreErrorsInDtor(true).
    ~KMutex() override;

    void lock();
    void unlock();

    static void setIgnoreErrorsInDtor(bool ignore);
    /// Symbolic name of a thread-library error code, or its decimal number.
    static QString getErrorStr(int code);

private:
    KMutex(const KMutex&) = delete;
    KMutex& operator=(const KMutex&) = delete;

    pthread_mutex_t _mutex;
    static bool _ignoreErrorsInDtor;
};

#endif // KMUTEX_H
