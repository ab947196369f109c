#ifndef NCADBLOCK_H
#define NCADBLOCK_H

#include "KDbConnectionPtr.h"

#include <QtCore/QString>

/// A named mutex across every client of the cluster's MySQL server: the
/// server's named lock, held by one connection from a successful lock() until
/// the object goes (or the connection closes). On SQLite lock() always fails.
class NCADbLock
{
public:
    NCADbLock(KDbConnectionPtr connection, const QString& name);
    /// Releases the named lock; never throws.
    virtual ~NCADbLock();

    /// Waits up to `timeout` seconds for the lock; throws KException when it
    /// was not obtained.
    void lock(int timeout);

private:
    NCADbLock(const NCADbLock&) = delete;
    NCADbLock& operator=(const NCADbLock&) = delete;

    KDbConnectionPtr _connection;
    QString _name;
};

#endif // NCADBLOCK_H
