#ifndef NCATABLELOCKER_H
#define NCATABLELOCKER_H

#include "KDbConnectionPtr.h"

#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>

/// Scoped MySQL table locks for a read-then-write sequence on tables the
/// cluster's nodes share: lock() sends one LOCK TABLES, the destructor one
/// UNLOCK TABLES. On SQLite, whose files only this node uses, it does nothing.
/// UNLOCK TABLES frees every table lock of the connection, so one connection
/// holds one guard at a time.
class NCATableLocker
{
public:
    typedef QList<QPair<QString, QString>> TableList;

    /// One table, mode "WRITE".
    NCATableLocker(KDbConnectionPtr connection, const QString& table);
    /// (table, "WRITE" or "READ") pairs, locked in this order.
    NCATableLocker(KDbConnectionPtr connection, const TableList& tables);
    /// Releases the locks when held; a failed release is logged, never thrown.
    virtual ~NCATableLocker();

    /// Takes the locks; throws KException when the server refuses them.
    void lock();
    bool isLocked() const { return _locked; }

private:
    NCATableLocker(const NCATableLocker&) = delete;
    NCATableLocker& operator=(const NCATableLocker&) = delete;

    KDbConnectionPtr _connection;
    bool _locked;
    TableList _tables;
};

#endif // NCATABLELOCKER_H
