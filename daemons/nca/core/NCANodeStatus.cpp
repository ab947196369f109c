/*
 * Reads and rewrites rows of the cluster's node table and finds out the local host's name and
 * address. The status setters go through setStatus, which loads the node's row, changes it in
 * memory and hands it to update; update runs doUpdate inside a transaction. Rows come back through
 * the record constructor, which depends on the table's column order. An SQLite connection stands
 * for a single server, which changes the clock expression and the node count. The log stream is
 * the one piece of state shared by all records.
 */
#include "NCANodeStatus.h"

#include "KDbConnection.h"
#include "KDbTransaction.h"
#include "KException.h"
#include "KFileUtils.h"
#include "KSafeSqlQuery.h"
#include "KovoServerInfo.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkInterface>
#include <QtSql/QSqlRecord>

#include <unistd.h>

KDebug::StreamId NCANodeStatus::_LOG = KDebug::STDERR;

NCANodeStatus::NCANodeStatus() : _nodeId(0), _statusCode(0), _isDeleted(false), _serverFlags(0) {}

// Positions follow the column order that "select *" delivers: 0 id, 1 name, 2 join time, 3
// address, 4 status, 5 reason, 6 deleted mark, 7 last update, 8 flags. Reordering the table's
// columns would silently fill the wrong fields. The reason passes through a C string, so it ends
// at the first zero byte.
NCANodeStatus::NCANodeStatus(const QSqlRecord& record)
    : _nodeId(record.value(0).toInt()), _statusCode(record.value(4).toInt()),
      _reason(QString::fromUtf8(record.value(5).toByteArray().constData())), _lastUpdated(record.value(7).toDateTime()),
      _nodeName(record.value(1).toString()), _nodeIp(record.value(3).toByteArray()),
      _joinTime(record.value(2).toString()), _isDeleted(record.value(6).toInt() != 0),
      _serverFlags(record.value(8).toInt())
{
}

NCANodeStatus::~NCANodeStatus() = default;

bool NCANodeStatus::loadByNodeId(KDbConnectionPtr connection, int nodeId)
{
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.prepare(QStringLiteral("select * from NCA_NODES where NODE_ID=:NODE_ID"));
    query.bindValue(QStringLiteral(":NODE_ID"), nodeId);
    query.exec();
    if (!query.next())
        return false;
    *this = NCANodeStatus(query.record());
    return true;
}

void NCANodeStatus::update(KDbConnectionPtr connection)
{
    // Inside the caller's transaction the first failure is the caller's, its
    // transaction untouched: the caller retries its whole unit.
    KDbTransaction::run(connection.Get(), 10, [&] { doUpdate(connection); });
}

// REPLACE drops the old row and inserts a new one, so every column to be kept must be in the list;
// one left out would fall back to its default.
void NCANodeStatus::doUpdate(KDbConnectionPtr connection)
{
    // The database's own clock stamps LAST_UPDATED, so rows written by different nodes are
    // comparable. The record's _lastUpdated is not refreshed by the write.
    const QString clock = connection->isSQlite() ? QStringLiteral("(SELECT strftime('%s','now'))")
                                                 : QStringLiteral("(SELECT UNIX_TIMESTAMP())");
    // For id -1 the literal NULL takes the placeholder's place in the statement, which makes the
    // database generate the id.
    const QString id = _nodeId == -1 ? QStringLiteral("NULL") : QStringLiteral(":NODE_ID");
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.prepare(QStringLiteral("replace into NCA_NODES (NODE_ID, NODE_NAME, JTIME, NODE_IP, STATUS_CODE, "
                                 "REASON_STRING, IS_DELETED, LAST_UPDATED, SERVER_FLAGS) VALUES (%1, :NODE_NAME, "
                                 ":JTIME, :NODE_IP, :STATUS_CODE, :REASON_STRING, :IS_DELETED, %2, :SERVER_FLAGS)")
                      .arg(id, clock));
    // The placeholder exists only for a known id, so the binding must follow the same condition as
    // the text above.
    if (_nodeId != -1)
        query.bindValue(QStringLiteral(":NODE_ID"), _nodeId);
    // The stamp is seconds, a dot and milliseconds: second 1700000000 at 250 ms gives
    // "1700000000.250". It is kept in the record, so a repeated attempt writes the same join time.
    if (_joinTime.isEmpty()) {
        const QDateTime now = QDateTime::currentDateTime();
        _joinTime = QStringLiteral("%1.%2").arg(now.toSecsSinceEpoch()).arg(now.time().msec());
    }
    query.bindValue(QStringLiteral(":NODE_NAME"), _nodeName);
    query.bindValue(QStringLiteral(":JTIME"), _joinTime);
    // The counterpart of the toLocal8Bit in setStatus; both must use the same encoding.
    query.bindValue(QStringLiteral(":NODE_IP"), QString::fromLocal8Bit(_nodeIp));
    query.bindValue(QStringLiteral(":STATUS_CODE"), _statusCode);
    query.bindValue(QStringLiteral(":REASON_STRING"), _reason);
    query.bindValue(QStringLiteral(":IS_DELETED"), _isDeleted ? 1 : 0);
    query.bindValue(QStringLiteral(":SERVER_FLAGS"), _serverFlags);
    query.execWithRetries(_LOG, 10);
    // Taking over the generated id makes the next update replace this row instead of adding
    // another.
    if (_nodeId == -1)
        _nodeId = query.lastInsertId().toInt();
}

// Takes the row out of the table, unlike the deleted mark, which keeps it and only hides it from
// getAllNodes and getNodesCount.
void NCANodeStatus::remove(KDbConnectionPtr connection)
{
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.exec(QStringLiteral("delete from NCA_NODES where node_id = %1").arg(_nodeId));
}

// Loading first is what preserves the stored node name, deleted mark and server flags, since the
// write replaces the whole row. Address, join time, status and reason come from the arguments.
void NCANodeStatus::setStatus(KDbConnectionPtr connection, const NCANodeInfo& node, int code, const QString& reason)
{
    NCANodeStatus record;
    if (!record.loadByNodeId(connection, node.nodeId))
        record._nodeName = node.hostName;
    record._statusCode = code;
    // Needed for a missing row too: the record then still has id 0 from its default constructor.
    record._nodeId = node.nodeId;
    record._nodeIp = node.nodeIp.toLocal8Bit();
    record._joinTime = node.joinTime;
    record._reason = reason;
    record.update(connection);
}

void NCANodeStatus::updateStatusOK(KDbConnectionPtr connection, const NCANodeInfo& node)
{
    setStatus(connection, node, 0, QLatin1String(""));
}

void NCANodeStatus::updateRestartRequired(KDbConnectionPtr connection, const NCANodeInfo& node, const QString& reason)
{
    setStatus(connection, node, 3, reason);
}

void NCANodeStatus::updateStatusDisconnecting(KDbConnectionPtr connection, const NCANodeInfo& node)
{
    setStatus(connection, node, 12, QLatin1String(""));
}

// From code 14 on isDisabled() is true, though getAllActiveNodes still lists the node until code
// 15 is written.
void NCANodeStatus::updateStatusDisabling(KDbConnectionPtr connection, const NCANodeInfo& node)
{
    setStatus(connection, node, 14, QLatin1String(""));
}

void NCANodeStatus::updateStatusDisabled(KDbConnectionPtr connection, const NCANodeInfo& node)
{
    setStatus(connection, node, 15, QLatin1String(""));
}

void NCANodeStatus::updateStatusRestarting(KDbConnectionPtr connection, const NCANodeInfo& node)
{
    setStatus(connection, node, 16, QLatin1String(""));
}

void NCANodeStatus::updateStatusPendingShutdown(KDbConnectionPtr connection, const NCANodeInfo& node)
{
    setStatus(connection, node, 19, QLatin1String(""));
}

// Code 20 does not count as disabled in isDisabled(); only 14 and 15 do.
void NCANodeStatus::updateStatusPendingDisabled(KDbConnectionPtr connection, const NCANodeInfo& node)
{
    setStatus(connection, node, 20, QLatin1String(""));
}

// Filters in memory what getAllNodes returned, so rows marked deleted are already gone. Of nodes
// with status 0, 14 and 15, the first two remain.
std::list<NCANodeStatus> NCANodeStatus::getAllActiveNodes(KDbConnectionPtr connection)
{
    std::list<NCANodeStatus> nodes = getAllNodes(connection);
    nodes.remove_if([](const NCANodeStatus& node) { return node._statusCode == 15; });
    return nodes;
}

int NCANodeStatus::getNodesCount(KDbConnectionPtr connection)
{
    // Answered without a query, so the result is 1 even if the table holds no row.
    if (connection->isSQlite())
        return 1;
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.exec(QStringLiteral("select distinct(NODE_ID) from NCA_NODES where IS_DELETED = 0"));
    // Counts by stepping through the result. Disabled nodes are included, so the number can exceed
    // the size of getAllActiveNodes.
    int count = 0;
    while (query.next())
        ++count;
    KLOG(_LOG, KDebug::KDBG1) << "There are" << count << "nodes in the cluster";
    return count;
}

bool NCANodeStatus::checkForDebuggerMarker(const KovoServerInfo& info)
{
    // The operator's marker in the shared temporary directory: a file the
    // web server's group put there (or a link, a FIFO) turns nothing on.
    const int fd = KFileUtils::openRegularFile(
        QDir::toNativeSeparators(info.getTmp() + QStringLiteral("/kovo_debug_mode")), true);
    // Only the success of the opening matters; the descriptor is closed at once and nothing is
    // read.
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

std::list<NCANodeStatus> NCANodeStatus::getAllNodes(KDbConnectionPtr connection)
{
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.exec(QStringLiteral("select * from NCA_NODES where IS_DELETED = 0"));
    std::list<NCANodeStatus> nodes;
    while (query.next())
        nodes.emplace_back(query.record());
    return nodes;
}

QString NCANodeStatus::getBestNodeName()
{
    // The zeroed buffer and the length reduced by one keep the text terminated even if a long host
    // name is cut off.
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) != 0)
        return QString();
    return QString::fromLocal8Bit(name);
}

QString NCANodeStatus::getBestNodeIp()
{
    const QList<QHostAddress> addresses = QNetworkInterface::allAddresses();
    if (addresses.isEmpty())
        return QString();
    // IPv6 addresses other than loopback are passed over here as well, since a later IPv4 address
    // is preferred.
    for (const QHostAddress& address : addresses) {
        const QString text = address.toString();
        KLOG(_LOG, KDebug::KDBG1) << "Detecting local ip address..." << text;
        if (text == QLatin1String("127.0.0.1") || text == QLatin1String("::1"))
            continue;
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            return text;
    }
    // Reached when no IPv4 address besides loopback exists; the first entry is then returned even
    // if it is a loopback address.
    return addresses.first().toString();
}
