#ifndef KSEMAPHORE_H
#define KSEMAPHORE_H

#include "KDebug.h"

#include <QtCore/QString>

#include <sys/types.h>

class KSemaphoreImpl;

/// Owns a KSemaphoreImpl after checking the semaphore's name: letters,
/// digits, "_", "." and "-" only. The semaphore itself outlives the object.
class KSemaphore
{
public:
    /// Each constructor throws KException "KSemaphore: invalid semaphore name <name>"
    /// before touching any file when the name holds other characters.
    KSemaphore(quint32 count, const QString& name, KDebug::StreamId log);
    KSemaphore(quint32 count, const QString& name, mode_t mode, KDebug::StreamId log);
    KSemaphore(const QString& name, KDebug::StreamId log);
    ~KSemaphore();

    bool acquire(quint32 n);
    bool tryAcquire(quint32 n);
    bool release(quint32 n);
    quint32 getMaxCount() const;
    qint32 getCurrentCount() const;
    void remove();
    bool isOk() const;
    /// The wrapper's own text (set through setErrorString only).
    QString errorString() const { return _lastError; }
    void setErrorString(const QString& text) { _lastError = text; }
    /// Why the semaphore could not be opened or used (the underlying text).
    QString semaphoreError() const;

private:
    KSemaphore(const KSemaphore&) = delete;
    KSemaphore& operator=(const KSemaphore&) = delete;

    static void checkName(const QString& name);

    KSemaphoreImpl* m_semImpl;
    QString _lastError;
};

#endif // KSEMAPHORE_H
