#ifndef KDBMYSQLLOCK_H
#define KDBMYSQLLOCK_H

#include "KDbConnectionPtr.h"
#include "KDebug.h"

#include <QtCore/QString>

/// A named lock of the MySQL server, held by the database session of the
/// connection: one node of a cluster at a time does the guarded work. The
/// destructor gives the lock back however the scope is left. The name is
/// the caller's own fixed identifier, never outside input.
class KDbMysqlLock
{
public:
    KDbMysqlLock(KDbConnectionPtr connection, const QString& name, KDebug::StreamId log);
    virtual ~KDbMysqlLock();

    /// Waits up to `timeoutSeconds` for the lock; throws KException when it
    /// was not obtained.
    void lock(int timeoutSeconds);

private:
    KDbMysqlLock(const KDbMysqlLock&) = delete;
    KDbMysqlLock& operator=(const KDbMysqlLock&) = delete;

    KDbConnectionPtr _connection;
    QString _name;
    KDebug::StreamId _log;
};

#endif // KDBMYSQLLOCK_H
