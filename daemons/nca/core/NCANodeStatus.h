#ifndef NCANODESTATUS_H
#define NCANODESTATUS_H

#include "KDbConnectionPtr.h"
#include "KDebug.h"
#include "NCANodeInfo.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <list>

class KovoServerInfo;
class QSqlRecord;

/// One row of NCA_NODES, the cluster's node table: a node's id, name,
/// address, join time, status and deleted mark.
class NCANodeStatus
{
public:
    /// Node id 0, status 0, empty texts, not deleted, no flags.
    NCANodeStatus();
    /// From one result row, by column position.
    explicit NCANodeStatus(const QSqlRecord& record);
    NCANodeStatus(const NCANodeStatus&) = default;
    NCANodeStatus& operator=(const NCANodeStatus&) = default;
    virtual ~NCANodeStatus();

    /// Fills the record from the node's row; false (record unchanged) when
    /// there is none. Throws KException when the query fails.
    virtual bool loadByNodeId(KDbConnectionPtr connection, int nodeId);
    /// Replaces the node's row. Node id -1 lets the database assign one, which
    /// the record then takes; an empty join time is stamped first. In a
    /// transaction of its own, up to 10 attempts a second apart; inside the
    /// caller's transaction once, a failure thrown with that transaction
    /// left as it was, for the caller to retry as a whole.
    virtual void update(KDbConnectionPtr connection);
    /// Deletes the node's row, once, inside whatever transaction the caller holds.
    virtual void remove(KDbConnectionPtr connection);

    bool isDisabled() const { return _statusCode == 14 || _statusCode == 15; }

    /// Status setters: each rewrites the identity's row with one status code
    /// (a missing row is created under the identity's host name).
    static void updateStatusOK(KDbConnectionPtr connection, const NCANodeInfo& node);
    /// The reason is stored as given; a null text becomes SQL NULL.
    static void updateRestartRequired(KDbConnectionPtr connection, const NCANodeInfo& node, const QString& reason);
    static void updateStatusDisconnecting(KDbConnectionPtr connection, const NCANodeInfo& node);
    static void updateStatusDisabling(KDbConnectionPtr connection, const NCANodeInfo& node);
    static void updateStatusDisabled(KDbConnectionPtr connection, const NCANodeInfo& node);
    static void updateStatusRestarting(KDbConnectionPtr connection, const NCANodeInfo& node);
    static void updateStatusPendingShutdown(KDbConnectionPtr connection, const NCANodeInfo& node);
    static void updateStatusPendingDisabled(KDbConnectionPtr connection, const NCANodeInfo& node);

    /// The rows not marked deleted, in the database's order.
    static std::list<NCANodeStatus> getAllNodes(KDbConnectionPtr connection);
    /// getAllNodes without the disabled ones (status 15; 14 still counts).
    static std::list<NCANodeStatus> getAllActiveNodes(KDbConnectionPtr connection);
    /// Distinct node ids not marked deleted; 1 on a single server, unasked.
    static int getNodesCount(KDbConnectionPtr connection);
    /// Whether the debug-mode marker file lies in the installation's temporary directory.
    static bool checkForDebuggerMarker(const KovoServerInfo& info);
    /// The local host name.
    static QString getBestNodeName();
    /// The first IPv4 address of the host that is not 127.0.0.1; else the
    /// first address; empty when the host has none.
    static QString getBestNodeIp();

    int nodeId() const { return _nodeId; }
    void setNodeId(int id) { _nodeId = id; }
    int statusCode() const { return _statusCode; }
    void setStatusCode(int code) { _statusCode = code; }
    const QString& reason() const { return _reason; }
    void setReason(const QString& reason) { _reason = reason; }
    const QDateTime& lastUpdated() const { return _lastUpdated; }
    const QString& nodeName() const { return _nodeName; }
    void setNodeName(const QString& name) { _nodeName = name; }
    const QByteArray& nodeIp() const { return _nodeIp; }
    void setNodeIp(const QByteArray& ip) { _nodeIp = ip; }
    const QString& joinTime() const { return _joinTime; }
    void setJoinTime(const QString& joinTime) { _joinTime = joinTime; }
    bool isDeleted() const { return _isDeleted; }
    void setDeleted(bool deleted) { _isDeleted = deleted; }
    int serverFlags() const { return _serverFlags; }
    void setServerFlags(int flags) { _serverFlags = flags; }

    /// The node-status code's log stream: standard error until the daemon's
    /// configuration registers its log.
    static KDebug::StreamId _LOG;

private:
    void doUpdate(KDbConnectionPtr connection);
    static void setStatus(KDbConnectionPtr connection, const NCANodeInfo& node, int code, const QString& reason);

    int _nodeId;
    int _statusCode;
    QString _reason;
    QDateTime _lastUpdated;
    QString _nodeName;
    QByteArray _nodeIp;
    QString _joinTime;
    bool _isDeleted;
    int _serverFlags;
};

#endif // NCANODESTATUS_H
