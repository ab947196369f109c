#ifndef KOVODB_H
#define KOVODB_H

#include "KDebug.h"

#include <QtCore/QString>
#include <QtSql/QSqlDatabase>

class KovoServerInfo;

/// Opens a named connection to one of the product's databases: its SQLite
/// file on a single server, the one MySQL schema in a cluster. Runs no
/// creation scripts. The caller closes the connection and removes its name.
class KovoDB
{
public:
    enum DB_NAME
    {
        DEPLOYMENT = 0,
        MONITOR,
        JOBQUEUE,
        NCA,
        GEO,
        STATISTICS,
        GUI,
        CODE_TRACING,
        OXLEN,
        URL_SCOPE,
        JOBQUEUE_INSIGHTS,
        DATACACHE_STATISTICS,
        PAGECACHE_PURGE_RULES
    };

    static QString getSqliteDbFileName(DB_NAME dbName);
    /// The SQLite file get() opens for the database, empty when it opens the
    /// cluster's schema instead.
    static QString sqliteFile(DB_NAME dbName, const KovoServerInfo& info);
    /// Throws KException when the connection cannot be opened.
    static QSqlDatabase get(DB_NAME dbName, const QString& connectionName, const KovoServerInfo& info);
    /// Reads the installation's settings anew from kovoInstallDir.
    static QSqlDatabase get(DB_NAME dbName, const QString& connectionName, const QString& kovoInstallDir);
    /// Where a reason another user's store is not read goes (once for as
    /// long as it holds); the service's log unless set.
    static void setLogStream(KDebug::StreamId log);
    /// Logs at WARNING why the database `file` of another user's store could
    /// not be read, once for as long as the same reason holds; an empty
    /// reason (a read that went through) ends it. For a reader of such a
    /// store that goes another way than get() (the node agent's store reader).
    static void noteAnotherUsersStoreRead(const QString& file, const QString& reason);

private:
    KovoDB() = delete;
    /// Opens and reads the header of a database in another user's store,
    /// or throws as for an unreadable database.
    static void openAnotherUsersStore(QSqlDatabase& db, const QString& file);
};

#endif // KOVODB_H
