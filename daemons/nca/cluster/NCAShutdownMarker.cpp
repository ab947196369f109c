/*
 * Grants one cluster node at a time the right to go out of service, using a shared table as the
 * slot. markShutdown locks the tables, reads the holder, checks its heartbeat if it is another
 * node, and then either refuses or takes the slot over. clearMarker gives the slot back.
 */
#include "NCAShutdownMarker.h"

#include "KDbConnection.h"
#include "KSafeSqlQuery.h"
#include "NCALog.h"
#include "NCATableLocker.h"

namespace
{
const int kRetries = 10;
}

NCAShutdownMarker::NCAShutdownMarker(int nodeId, int keepAliveInterval)
    : _nodeId(nodeId), _window(livenessWindow(keepAliveInterval))
{
}

NCAShutdownMarker::~NCAShutdownMarker() = default;

int NCAShutdownMarker::livenessWindow(int keepAliveInterval)
{
    // An interval of 1 gives max(5, 3) = 5 seconds and 10 gives 30. Zero or a negative interval is
    // treated as 1, so the window never drops below 5.
    return qMax(5, 3 * qMax(keepAliveInterval, 1));
}

bool NCAShutdownMarker::markShutdown(KDbConnectionPtr connection) const
{
    if (connection->isSQlite())
        return true;
    // The write lock makes read, age test, delete and insert one step for all
    // claimants; the read lock holds back heartbeats until the claim is done.
    NCATableLocker locker(
        connection, NCATableLocker::TableList{qMakePair(QStringLiteral("NCA_SHUTDOWN"), QStringLiteral("WRITE")),
                                              qMakePair(QStringLiteral("NCA_TIMESTAMP"), QStringLiteral("READ"))});
    // MySQL lets a session that holds table locks use only the locked tables, so NCA_TIMESTAMP has
    // to be in the list although it is only read.
    locker.lock();

    KSafeSqlQuery query(connection->getDatabase(), true);
    query.execWithRetries(QStringLiteral("select ID, NODE_ID from NCA_SHUTDOWN"), NCA_LOG, kRetries);
    if (query.next()) {
        const int holder = query.value(1).toInt();
        // Claiming again is harmless: the row is already this node's, so nothing is written.
        if (holder == _nodeId)
            return true;
        KLOG(NCA_LOG, KDebug::KDBG1) << "Server identified by node-id '" << holder
                                     << "' is already shutting down - verifying that the server is still running";
        KSafeSqlQuery alive(connection->getDatabase(), true);
        // Ages are measured by the database server's clock. With a window of 5, a heartbeat
        // stamped 100 still counts at 105 and no longer at 106.
        alive.execWithRetries(QStringLiteral("SELECT NODE_ID AS NODE_ID FROM NCA_TIMESTAMP WHERE  LAST_UPDATED >= "
                                             "(UNIX_TIMESTAMP() - %1) AND NODE_ID=%2")
                                  .arg(_window)
                                  .arg(holder),
                              NCA_LOG, kRetries);
        if (alive.next()) {
            KLOG(NCA_LOG, KDebug::KDBG1) << "Server is still alive - shutdown is postponed";
            return false;
        }
        KSafeSqlQuery remove(connection->getDatabase(), true);
        // No node condition is needed: emptying the table before the insert keeps it at one row.
        remove.execWithRetries(QStringLiteral("delete from NCA_SHUTDOWN"), NCA_LOG, kRetries);
    }
    KSafeSqlQuery insert(connection->getDatabase(), true);
    insert.execWithRetries(QStringLiteral("INSERT INTO NCA_SHUTDOWN (ID, NODE_ID) VALUES (NULL, %1)").arg(_nodeId),
                           NCA_LOG, kRetries);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Marked server with node-id:" << _nodeId << "in NCA_SHUTDOWN table";
    return true;
}

void NCAShutdownMarker::clearMarker(KDbConnectionPtr connection)
{
    if (connection->isSQlite())
        return;
    NCATableLocker locker(connection, QStringLiteral("NCA_SHUTDOWN"));
    locker.lock();
    KSafeSqlQuery query(connection->getDatabase(), true);
    // If another node has taken over the slot meanwhile, this matches no row and the new holder
    // keeps it.
    query.prepare(QStringLiteral("delete from NCA_SHUTDOWN WHERE NODE_ID=:NODE_ID"));
    query.bindValue(QStringLiteral(":NODE_ID"), _nodeId);
    query.execWithRetries(NCA_LOG, kRetries);
}
