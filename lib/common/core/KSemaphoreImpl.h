#ifndef KSEMAPHOREIMPL_H
#define KSEMAPHOREIMPL_H

#include "KDebug.h"

#include <QtCore/QString>

#include <sys/types.h>

/// A counting semaphore shared between processes: one System V semaphore
/// found through the key file KGlobals::makeSemFilePath(name). The first
/// process creates it and sets its value; the others attach. Units are taken
/// with SEM_UNDO, so the kernel gives back what a dead process held.
/// Constructors never throw: check isOk() and errorString().
class KSemaphoreImpl
{
public:
    KSemaphoreImpl(quint32 count, const QString& name, KDebug::StreamId log);
    KSemaphoreImpl(quint32 count, const QString& name, mode_t mode, KDebug::StreamId log);
    /// Attaches to an existing semaphore only; creates and sets nothing.
    KSemaphoreImpl(const QString& name, KDebug::StreamId log);
    /// Frees the object only: the semaphore and its files stay.
    virtual ~KSemaphoreImpl();
    virtual QString errorString() const;

    /// Takes n units, waiting while none is free.
    bool acquire(quint32 n);
    /// Takes n units without waiting.
    bool tryAcquire(quint32 n);
    /// Gives n units back (at most 32767 in one call).
    bool release(quint32 n);
    /// Destroys the System V semaphore and deletes the key file and id file.
    void remove();
    quint32 getMaxCount() const { return m_initialCount; }
    /// The value as the kernel reports it; -1 on failure.
    qint32 getCurrentCount() const;
    bool isOk() const { return m_isOk; }
    void setErrorString(const QString& text) { _lastError = text; }

private:
    KSemaphoreImpl(const KSemaphoreImpl&) = delete;
    KSemaphoreImpl& operator=(const KSemaphoreImpl&) = delete;

    void init(const QString& name, mode_t mode, bool attachOnly);
    void writeIdFile() const;
    bool take(quint32 n, bool wait);

    int m_semid;
    bool m_isOk;
    quint32 m_initialCount;
    KDebug::StreamId _LOG;
    QString _filepath;
    QString _lastError;
};

#endif // KSEMAPHOREIMPL_H
