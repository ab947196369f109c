#ifndef NCAVHOSTSNODE_H
#define NCAVHOSTSNODE_H

#include "KDbConnectionPtr.h"
#include "KDebug.h"

#include <QtCore/QList>
#include <QtCore/QString>

class QSqlRecord;

/// One row of NCA_VHOSTS_NODES: a node's state of one virtual host, with the
/// static operations over the table. At most one row per (VHOST_ID, NODE_ID).
class NCAVhostsNode
{
public:
    enum Status
    {
        VHOST_OK = 0,
        VHOST_PENDING_RESTART = 2,
        VHOST_MODIFIED = 3,
        VHOST_WRONG_OWNER = 4,
        VHOST_CREATE_ERROR = 5,
        VHOST_STOPPED = 6
    };

    explicit NCAVhostsNode(KDebug::StreamId log);
    /// A row of "select *", read by column position.
    explicit NCAVhostsNode(const QSqlRecord& row);
    virtual ~NCAVhostsNode();

    /// Writes the pair's row, replacing one that is there.
    void insert(KDbConnectionPtr conn);
    /// Writes the pair's row unless one is there.
    void insertOrIgnore(KDbConnectionPtr conn);
    /// Sets status and message of this record's row (by id); the record's own fields stay.
    void updateStatus(KDbConnectionPtr conn, Status status, const QString& message);
    void print(KDebug::debug_level_t level) const;

    static void deleteByVhostId(KDbConnectionPtr conn, int vhostId, int nodeId, KDebug::StreamId log);
    static void deleteByVhostIdIfNotCreateError(KDbConnectionPtr conn, int vhostId, int nodeId, KDebug::StreamId log);
    static void updateStatus(KDbConnectionPtr conn, int id, Status status, const QString& message,
                             KDebug::StreamId log);
    static void updateStatus(KDbConnectionPtr conn, int vhostId, int nodeId, Status status, const QString& message,
                             KDebug::StreamId log);
    static void updateStatusIfNotPendingRestart(KDbConnectionPtr conn, int vhostId, int nodeId, Status status,
                                                const QString& message, KDebug::StreamId log);
    /// Sets the node's pending-restart rows back to OK, with a NULL message.
    static void clearPendingRestartStatus(KDbConnectionPtr conn, int nodeId, KDebug::StreamId log);
    /// The pair's row, or an empty record (id -1) on `log` when there is none.
    static NCAVhostsNode loadByVhostIdAndNodeId(KDbConnectionPtr conn, int vhostId, int nodeId, KDebug::StreamId log);
    static void deleteAll(KDbConnectionPtr conn, int nodeId, KDebug::StreamId log);
    static QList<NCAVhostsNode> getAllByNodeId(KDbConnectionPtr conn, int nodeId, KDebug::StreamId log);
    static QList<NCAVhostsNode> getAllByVhostId(KDbConnectionPtr conn, int vhostId, KDebug::StreamId log);

    KDebug::StreamId log;
    int id;
    int vhostId;
    int nodeId;
    Status status;
    QString statusMessage;
};

#endif // NCAVHOSTSNODE_H
