/*
 * Limits how many cluster nodes restart at once by counting rows in a shared table. markRestarting
 * takes a named lock, counts the rows and adds the node's own if there is room; cleanStatus
 * deletes that row and so frees the place. A node that is admitted must be cleaned up afterwards,
 * or its row keeps counting against the limit.
 */
#include "NCARestartSemaphore.h"

#include "KDbConnection.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "NCADbLock.h"
#include "NCALog.h"

namespace
{
const int kRetries = 10;
}

const char* const NCARestartSemaphore::LOCK_NAME = "NCA_RESTART";

NCARestartSemaphore::NCARestartSemaphore() = default;
NCARestartSemaphore::~NCARestartSemaphore() = default;

bool NCARestartSemaphore::markRestarting(KDbConnectionPtr connection, int nodeId, int maxServers) const
{
    // A SQLite database means there are no other nodes to stagger, so no row is written and
    // cleanStatus has none to delete.
    if (connection->isSQlite()) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "NCARestartSemaphore::markRestarting is not needed while in single server mode";
        return true;
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "NCARestartSemaphore::markRestarting is called for nodeId:" << nodeId
                                 << "and with max-server-allowed:" << maxServers;
    try {
        // Without a lock two nodes counting at once could both be admitted.
        // A named lock, unlike LOCK TABLES, leaves the caller's transaction alone.
        NCADbLock admission(connection, QString::fromLatin1(LOCK_NAME));
        admission.lock(LOCK_TIMEOUT);

        KSafeSqlQuery count(connection->getDatabase(), true);
        count.execWithRetries(QStringLiteral("SELECT COUNT(*) FROM NCA_RESTART"), NCA_LOG, kRetries);
        const int restarting = count.next() ? count.value(0).toInt() : 0;
        KLOG(NCA_LOG, KDebug::KDBG1) << "NCARestartSemaphore::markRestarting: there are" << restarting
                                     << "servers that are currently being restarted";
        // With a maximum of 2 and one row listed, 1 < 2 admits the node and the table then holds
        // two; the next node finds 2 < 2 false and has to wait. A maximum of 0 admits nobody.
        if (restarting < maxServers) {
            KLOG(NCA_LOG, KDebug::KDBG1) << "NCARestartSemaphore::markRestarting: marking nodeId" << nodeId
                                         << "for restart";
            KSafeSqlQuery insert(connection->getDatabase(), true);
            // NULL leaves the first column to the database. REPLACE, unlike INSERT, overwrites a
            // row that collides on a unique key instead of failing.
            insert.prepare(QStringLiteral("REPLACE INTO NCA_RESTART VALUES (NULL, :NODE_ID)"));
            insert.bindValue(QStringLiteral(":NODE_ID"), nodeId);
            insert.execWithRetries(NCA_LOG, kRetries);
            KLOG(NCA_LOG, KDebug::KDBG1) << "Marking node ID:" << nodeId << "for restarting";
            return true;
        }
        KLOG(NCA_LOG, KDebug::KDBG1) << "NCARestartSemaphore::markRestarting: too many servers are being restarted"
                                     << restarting << "/" << maxServers << "restart is postponed";
        return false;
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Error occured while marking for restart." << e.what();
        return false;
    }
}

// Works without the admission lock: a delete only lowers the count, so a simultaneous admission
// can at worst be refused once more.
void NCARestartSemaphore::cleanStatus(KDbConnectionPtr connection, int nodeId) const
{
    if (connection->isSQlite())
        return;
    try {
        KSafeSqlQuery query(connection->getDatabase(), true);
        query.prepare(QStringLiteral("DELETE FROM NCA_RESTART WHERE NODE_ID=:NODE_ID"));
        query.bindValue(QStringLiteral(":NODE_ID"), nodeId);
        query.execWithRetries(NCA_LOG, kRetries);
        KLOG(NCA_LOG, KDebug::KDBG1) << "Clearing node ID:" << nodeId << "from NCA_RESTART table";
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "NCARestartSemaphore::cleanStatus():" << e.what();
    }
}
