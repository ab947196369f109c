#ifndef KONELOCKSEMAPHORE_H
#define KONELOCKSEMAPHORE_H

#include <QtCore/QString>

class KSemaphoreImpl;

/// A System V semaphore used as a lock between processes: one unit is taken
/// and given back at a time. Taken with undo semantics, so a process that
/// dies holding it does not block the others.
class KOneLockSemaphore
{
public:
    /// Takes ownership of the semaphore.
    explicit KOneLockSemaphore(KSemaphoreImpl* semImpl);
    virtual ~KOneLockSemaphore();

    /// Blocks until the unit is free.
    bool acquire();
    bool release();
    bool isOk() const;
    QString errorString() const;
    quint32 getMaxCount() const;
    /// Destroys the System V semaphore for every process.
    void remove();

private:
    KOneLockSemaphore(const KOneLockSemaphore&) = delete;
    KOneLockSemaphore& operator=(const KOneLockSemaphore&) = delete;

    KSemaphoreImpl* m_semImpl;
};

#endif // KONELOCKSEMAPHORE_H
