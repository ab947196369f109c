/*
 * Maps rows of NCA_VHOSTS_NODES, which hold the state of one virtual host on one node, to objects
 * and back. Every statement goes through run(), which prepares, binds and executes it with
 * retries; the loading methods then build objects from the records by column position. The static
 * methods act on the table alone, so objects already loaded keep their old values. Several
 * statements carry a status condition in their WHERE clause, which lets a pending restart or a
 * recorded creation error outlive a routine update or delete.
 */
#include "NCAVhostsNode.h"

#include "KDbConnection.h"
#include "KSafeSqlQuery.h"

#include <QtSql/QSqlRecord>

#include <initializer_list>
#include <utility>

namespace
{
const int kRetries = 10;

typedef std::initializer_list<std::pair<const char*, QVariant>> Values;

// Values are bound by name and not pasted into the SQL, so a status message may contain quotes.
// Each name must match a placeholder of the statement, colon included. The list is used up before
// the call returns; it must not be stored, since its elements are temporaries of the caller.
KSafeSqlQuery run(KDbConnectionPtr conn, const char* statement, Values values, KDebug::StreamId log)
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QString::fromLatin1(statement));
    for (const auto& value : values)
        query.bindValue(QString::fromLatin1(value.first), value.second);
    query.execWithRetries(log, kRetries);
    return query;
}

// Reads from the query's current position to its end; a result without rows gives an empty list.
QList<NCAVhostsNode> readAll(KSafeSqlQuery& query)
{
    QList<NCAVhostsNode> result;
    while (query.next())
        result << NCAVhostsNode(query.record());
    return result;
}
} // namespace

// An id of -1 marks an object that has not been stored or loaded. The node id starts at 0, not -1.
NCAVhostsNode::NCAVhostsNode(KDebug::StreamId logStream)
    : log(logStream), id(-1), vhostId(-1), nodeId(0), status(VHOST_OK)
{
}

// Reads by position, so the table's columns must stay in the order ID, VHOST_ID, NODE_ID, STATUS,
// STATUS_MESSAGE that "select *" returns. The status number is cast without a range check, and a
// NULL message becomes an empty string. Loaded objects log to STDERR, not to the stream given to
// the query.
NCAVhostsNode::NCAVhostsNode(const QSqlRecord& row)
    : log(KDebug::STDERR), id(row.value(0).toInt()), vhostId(row.value(1).toInt()), nodeId(row.value(2).toInt()),
      status(Status(row.value(3).toInt())), statusMessage(row.value(4).toString())
{
}

NCAVhostsNode::~NCAVhostsNode() = default;

// REPLACE deletes a row that collides on a unique key and inserts a new one, so the stored row
// gets a fresh ID and an ID remembered from before no longer matches. ID is passed as NULL to let
// the database assign it.
void NCAVhostsNode::insert(KDbConnectionPtr conn)
{
    KSafeSqlQuery query = run(conn,
                              "REPLACE INTO NCA_VHOSTS_NODES (ID, VHOST_ID, NODE_ID, STATUS, STATUS_MESSAGE) VALUES "
                              "(NULL, :VHOST_ID, :NODE_ID, :STATUS, :STATUS_MESSAGE)",
                              {{":VHOST_ID", vhostId}, {":NODE_ID", nodeId}, {":STATUS", int(status)},
                               {":STATUS_MESSAGE", statusMessage}},
                              log);
    id = query.lastInsertId().toInt();
}

// Unlike insert(), leaves a colliding row with its status and message as they were. SQLite has its
// own syntax for this; in the other branch the assignment ID=ID turns the collision into an update
// that changes nothing.
void NCAVhostsNode::insertOrIgnore(KDbConnectionPtr conn)
{
    const char* statement = conn->isSQlite()
                                ? "INSERT OR IGNORE INTO NCA_VHOSTS_NODES (ID, VHOST_ID, NODE_ID, STATUS, "
                                  "STATUS_MESSAGE) VALUES (NULL, :VHOST_ID, :NODE_ID, :STATUS, :STATUS_MESSAGE)"
                                : "INSERT INTO NCA_VHOSTS_NODES (ID, VHOST_ID, NODE_ID, STATUS, STATUS_MESSAGE) VALUES "
                                  "(NULL, :VHOST_ID, :NODE_ID, :STATUS, :STATUS_MESSAGE) ON DUPLICATE KEY UPDATE ID=ID";
    KSafeSqlQuery query = run(conn, statement,
                              {{":VHOST_ID", vhostId}, {":NODE_ID", nodeId}, {":STATUS", int(status)},
                               {":STATUS_MESSAGE", statusMessage}},
                              log);
    id = query.lastInsertId().toInt();
}

// Writes to the row whose ID this object holds. The object's own status and statusMessage are not
// changed, so print() afterwards still shows the old ones.
void NCAVhostsNode::updateStatus(KDbConnectionPtr conn, Status newStatus, const QString& message)
{
    updateStatus(conn, id, newStatus, message, log);
}

void NCAVhostsNode::print(KDebug::debug_level_t level) const
{
    KDebug::create(log, level) << "NCAVhostsNode:";
    KDebug::create(log, level) << "    ID              : " << id;
    KDebug::create(log, level) << "    VHOST_ID        : " << vhostId;
    KDebug::create(log, level) << "    NODE_ID         : " << nodeId;
    KDebug::create(log, level) << "    STATUS          : " << int(status);
    KDebug::create(log, level) << "    STATUS_MESSAGE  : " << statusMessage;
}

// Both ids must match, so the host's rows for other nodes stay.
void NCAVhostsNode::deleteByVhostId(KDbConnectionPtr conn, int vhostId, int nodeId, KDebug::StreamId log)
{
    run(conn, "delete from NCA_VHOSTS_NODES where VHOST_ID=:VHOST_ID AND NODE_ID=:NODE_ID",
        {{":VHOST_ID", vhostId}, {":NODE_ID", nodeId}}, log);
}

// Spares a VHOST_CREATE_ERROR row, so the text that explains the failure is still there
// afterwards. A row with any other status goes, as with deleteByVhostId().
void NCAVhostsNode::deleteByVhostIdIfNotCreateError(KDbConnectionPtr conn, int vhostId, int nodeId,
                                                    KDebug::StreamId log)
{
    run(conn, "delete from NCA_VHOSTS_NODES where VHOST_ID=:VHOST_ID AND NODE_ID=:NODE_ID AND STATUS != :STATUS",
        {{":VHOST_ID", vhostId}, {":NODE_ID", nodeId}, {":STATUS", int(VHOST_CREATE_ERROR)}}, log);
}

// Replaces the message along with the status; an ID that matches no row changes nothing.
void NCAVhostsNode::updateStatus(KDbConnectionPtr conn, int id, Status status, const QString& message,
                                 KDebug::StreamId log)
{
    run(conn, "update NCA_VHOSTS_NODES set STATUS=:STATUS, STATUS_MESSAGE=:STATUS_MESSAGE WHERE ID=:ID",
        {{":STATUS", int(status)}, {":STATUS_MESSAGE", message}, {":ID", id}}, log);
}

void NCAVhostsNode::updateStatus(KDbConnectionPtr conn, int vhostId, int nodeId, Status status,
                                 const QString& message, KDebug::StreamId log)
{
    run(conn,
        "update NCA_VHOSTS_NODES set STATUS=:STATUS, STATUS_MESSAGE=:STATUS_MESSAGE WHERE VHOST_ID=:VHOST_ID AND "
        "NODE_ID=:NODE_ID",
        {{":STATUS", int(status)}, {":STATUS_MESSAGE", message}, {":VHOST_ID", vhostId}, {":NODE_ID", nodeId}}, log);
}

// A row in VHOST_PENDING_RESTART keeps both its status and its message. It leaves that state
// through clearPendingRestartStatus() or one of the unconditional updateStatus() methods.
void NCAVhostsNode::updateStatusIfNotPendingRestart(KDbConnectionPtr conn, int vhostId, int nodeId, Status status,
                                                    const QString& message, KDebug::StreamId log)
{
    run(conn,
        "update NCA_VHOSTS_NODES set STATUS=:STATUS, STATUS_MESSAGE=:STATUS_MESSAGE WHERE VHOST_ID=:VHOST_ID AND "
        "NODE_ID=:NODE_ID AND STATUS != :PENDING_RESTART_STATUS",
        {{":STATUS", int(status)},
         {":STATUS_MESSAGE", message},
         {":VHOST_ID", vhostId},
         {":NODE_ID", nodeId},
         {":PENDING_RESTART_STATUS", int(VHOST_PENDING_RESTART)}},
        log);
}

// Moves pending rows to VHOST_OK and clears their message: the null string variant is bound as SQL
// NULL. Rows in another state, such as VHOST_CREATE_ERROR, are not touched.
void NCAVhostsNode::clearPendingRestartStatus(KDbConnectionPtr conn, int nodeId, KDebug::StreamId log)
{
    // Only this node's restart has ended: other nodes' hosts still wait for theirs.
    run(conn,
        "update NCA_VHOSTS_NODES set STATUS=:STATUS, STATUS_MESSAGE=:STATUS_MESSAGE where STATUS=:STATUS_RESTART AND "
        "NODE_ID=:NODE_ID",
        {{":STATUS", int(VHOST_OK)},
         {":STATUS_MESSAGE", QVariant(QVariant::String)},
         {":STATUS_RESTART", int(VHOST_PENDING_RESTART)},
         {":NODE_ID", nodeId}},
        log);
}

// Without a matching row the result is a fresh object with id -1, vhostId -1 and status VHOST_OK.
// Test the id to see whether something was found, because the status alone looks like a healthy
// host.
NCAVhostsNode NCAVhostsNode::loadByVhostIdAndNodeId(KDbConnectionPtr conn, int vhostId, int nodeId,
                                                    KDebug::StreamId log)
{
    KSafeSqlQuery query =
        run(conn, "select * from NCA_VHOSTS_NODES where NODE_ID=:NODE_ID and VHOST_ID=:VHOST_ID LIMIT 1",
            {{":NODE_ID", nodeId}, {":VHOST_ID", vhostId}}, log);
    if (query.next())
        return NCAVhostsNode(query.record());
    return NCAVhostsNode(log);
}

// Drops the node's rows for all hosts, whatever their status, creation errors and pending restarts
// included.
void NCAVhostsNode::deleteAll(KDbConnectionPtr conn, int nodeId, KDebug::StreamId log)
{
    run(conn, "delete from NCA_VHOSTS_NODES where NODE_ID=:NODE_ID", {{":NODE_ID", nodeId}}, log);
}

QList<NCAVhostsNode> NCAVhostsNode::getAllByNodeId(KDbConnectionPtr conn, int nodeId, KDebug::StreamId log)
{
    KSafeSqlQuery query = run(conn, "select * from NCA_VHOSTS_NODES where NODE_ID=:NODE_ID", {{":NODE_ID", nodeId}}, log);
    return readAll(query);
}

QList<NCAVhostsNode> NCAVhostsNode::getAllByVhostId(KDbConnectionPtr conn, int vhostId, KDebug::StreamId log)
{
    KSafeSqlQuery query =
        run(conn, "select * from NCA_VHOSTS_NODES where VHOST_ID=:VHOST_ID", {{":VHOST_ID", vhostId}}, log);
    return readAll(query);
}
