#ifndef KMYSQLDBLOCK_H
#define KMYSQLDBLOCK_H

#include "KDebug.h"

#include <QtCore/QString>
#include <QtSql/QSqlDatabase>

/// A MySQL named lock taken without waiting, released when the object goes.
/// On SQLite there is one node only: the lock counts as held at once.
class KMysqlDbLock
{
public:
    explicit KMysqlDbLock(KDebug::StreamId log);
    ~KMysqlDbLock();

    /// Tries the named lock on the connection once.
    void acquire(const QSqlDatabase& db, const QString& name);
    void release();

    bool isOk() const { return _held; }
    const QString& lastError() const { return _lastError; }

private:
    KMysqlDbLock(const KMysqlDbLock&) = delete;
    KMysqlDbLock& operator=(const KMysqlDbLock&) = delete;

    KDebug::StreamId _log;
    QSqlDatabase _db;
    QString _name;
    bool _held;
    bool _onServer;
    QString _lastError;
};

#endif // KMYSQLDBLOCK_H
