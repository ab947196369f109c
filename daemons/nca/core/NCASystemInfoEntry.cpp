/*
 * Writes a node's system information with a NULL id, so the database numbers the row.
 */
#include "NCASystemInfoEntry.h"

#include "KDbConnection.h"
#include "KSafeSqlQuery.h"
#include "NCALog.h"

// The id and node id start defined (0) rather than indeterminate.
NCASystemInfoEntry::NCASystemInfoEntry() : _id(0), _nodeId(0) {}

NCASystemInfoEntry::~NCASystemInfoEntry() = default;

void NCASystemInfoEntry::update(KDbConnectionPtr connection)
{
    // SQLite spells the statement INSERT OR REPLACE, the cluster's database REPLACE; the rest is
    // common to both.
    const QString head = connection->isSQlite() ? QStringLiteral("INSERT OR REPLACE ") : QStringLiteral("REPLACE ");
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.prepare(QStringLiteral("%1 INTO NCA_SYSINFO (ID, NODE_ID, SYS_INFO) VALUES (NULL, :NODE_ID, :SYS_INFO)").arg(head));
    query.bindValue(QStringLiteral(":NODE_ID"), _nodeId);
    query.bindValue(QStringLiteral(":SYS_INFO"), _sysInfo);
    // The generated id is not read back, so _id says nothing about the row written.
    query.execWithRetries(NCA_LOG, 10);
}
