/*
 * Wraps one operation in a transaction on the shared connection. The constructor either joins an
 * open transaction, leaving active false so that the other methods end nothing, or begins its own
 * after choosing how a durable commit reaches the disk. commit(), rollback() or the destructor
 * ends it and puts the synchronous level back.
 */
#include "DBTransactedConnection.h"

#include "JqDb.h"
#include "JqStoreLog.h"
#include "JqWalSync.h"
#include "KDbConnection.h"
#include "KException.h"

#include <QtSql/QSqlQuery>

DBTransactedConnection::DBTransactedConnection(bool durable) : active(false)
{
    KDbConnectionPtr conn = JqDb::getDbConnection();
    if (!conn)
        throw KException("The job database is not connected");
    // Joined: the open transaction is the outer one's.
    if (conn->isInTransaction())
        return;
    if (durable && conn->isSQlite()) {
        // A log the store syncs itself needs no other level; a rollback
        // journal syncs at its commit, at a level SQLite takes only outside
        // a transaction.
        if (JqWalSync::isInstalled(conn->getDatabase())) {
            syncsLog = true;
        } else {
            QSqlQuery(conn->getDatabase()).exec(QStringLiteral("pragma synchronous = full;"));
            synced = true;
        }
    }
    try {
        conn->beginTransaction();
    } catch (KException&) {
        // The destructor does not run when the constructor throws, so the level is put back here.
        endSyncedCommit();
        throw;
    }
    active = true;
}

DBTransactedConnection::~DBTransactedConnection()
{
    if (!active)
        return;
    active = false;
    try {
        KDbConnectionPtr conn = JqDb::getDbConnection();
        if (conn) {
            conn->commit();
            afterCommit(conn);
        }
    } catch (KException& e) {
        // Logged only: an exception leaving a destructor would end the process.
        kDebugError(JqStoreLog::stream) << e.what();
    }
    endSyncedCommit();
}

void DBTransactedConnection::commit()
{
    if (!active)
        return;
    KDbConnectionPtr conn = JqDb::getDbConnection();
    if (!conn)
        throw KException("The job database is not connected");
    // When this throws, active is still true, so rollback() can end the transaction. Once it is
    // false, the destructor does nothing more.
    conn->commit();
    active = false;
    endSyncedCommit();
    afterCommit(conn);
}

void DBTransactedConnection::afterCommit(KDbConnectionPtr conn)
{
    if (syncsLog) {
        syncsLog = false;
        // Synced at once only when deferSync() does not take the sync over.
        if (!JqWalSync::deferSync(conn->getDatabase()))
            JqWalSync::syncCommitted(conn->getDatabase());
    }
    if (conn->isSQlite())
        JqWalSync::checkpointIfDue(conn->getDatabase());
}

void DBTransactedConnection::endSyncedCommit()
{
    if (!synced)
        return;
    synced = false;
    KDbConnectionPtr conn = JqDb::getDbConnection();
    if (conn)
        QSqlQuery(conn->getDatabase()).exec(QStringLiteral("pragma synchronous = off;"));
}

void DBTransactedConnection::rollback()
{
    KDbConnectionPtr conn = JqDb::getDbConnection();
    // A joined transaction is the outer one's to end.
    if (conn && active)
        conn->rollback();
    active = false;
    syncsLog = false;
    endSyncedCommit();
}
