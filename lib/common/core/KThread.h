#ifndef KTHREAD_H
#define KTHREAD_H

#include "KEventHandler.h"
#include "KTraceElement.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <pthread.h>

class KMutex;

/// A POSIX thread running the virtual run() of a derived class, recorded by
/// thread id in a process-wide registry while it runs. KThread has no stop
/// flag: derived classes keep their own and check it in run().
class KThread : public KEventHandler
{
public:
    struct KThreadEntryPrivate
    {
        KThread* thread = nullptr;  ///< null for a thread registered from outside
        QList<KTraceElement> trace; ///< oldest first
    };

    explicit KThread(KEventDispatcher* dispatcher = nullptr);
    /// Unregisters the thread and cancels it when it was started and not joined.
    ~KThread() override;
    virtual void run();

    /// Creates the thread; throws "pthread_create() failed: %1".
    void start();
    /// Waits for the thread and unregisters it; afterwards the object cannot be
    /// started again. Throws "pthread_join(%2) failed: %1".
    void join();

    /// Records a thread not created here (such as the main thread).
    static void registerExternalThread(quint64 threadId);
    /// A copy of the calling thread's registry entry; throws when there is none.
    static KThreadEntryPrivate getCurrentThreadEntry();
    /// The backtrace of the calling thread, or of every registered thread.
    static QString getStackTrace(bool all);

protected:
    QString _name;

private:
    static void* entry(void* object);

    /// Owned cell with the POSIX thread id; 0 while not running, null once joined.
    pthread_t* _handle;
    static KMutex _stackTraceLock;
};

#endif // KTHREAD_H
