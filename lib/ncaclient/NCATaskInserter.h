#ifndef NCATASKINSERTER_H
#define NCATASKINSERTER_H

#include "KDebug.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

class KDbConnectionPtr;
class KovoServerInfo;
class QSqlDatabase;

/// Queues one task for the node daemon: a row of NCA_TASKS, optionally waited
/// for until the daemon has taken it away. Any component may use it, inside or
/// outside the daemon; addTask serves processes without a connection of
/// their own.
class NCATaskInserter
{
public:
    explicit NCATaskInserter(KDebug::StreamId log);
    virtual ~NCATaskInserter();

    void setTaskType(int taskType) { _taskType = taskType; }
    int getTaskType() const { return _taskType; }
    void setNodeId(int nodeId) { _nodeId = nodeId; }
    int getNodeId() const { return _nodeId; }
    void setExtraData(const QByteArray& extraData) { _extraData = extraData; }
    const QByteArray& getExtraData() const { return _extraData; }
    /// After a wait: the row was still there when it ended (always after a
    /// wait of 0 seconds).
    bool isTimeoutOccured() const { return _timeoutOccured; }

    /// Writes the row through the handle's database and, with `wait`, waits
    /// up to `timeoutSecs` seconds for it to disappear. Throws KException.
    void insert(const KDbConnectionPtr& conn, bool wait, int timeoutSecs);
    /// The same on the node daemon's own SQLite file of this installation.
    void insert(bool wait, int timeoutSecs, const QString& kovoInstallDir);

    /// One task without waiting, on a temporary connection made from the
    /// installation's database settings; for processes with no connection.
    /// Throws KException.
    static void addTask(int taskType, bool anyNode, const KovoServerInfo& info, const QString& payload,
                        KDebug::StreamId log);

    /// The insert itself; the new row's sequence.
    int doInsert(QSqlDatabase db);
    /// Polls for the row's disappearance; sets isTimeoutOccured().
    void doWaitForCompletion(QSqlDatabase db, int timeoutSecs, int sequence);
    /// Milliseconds between the checks of a wait (a second; tests stretch it).
    static int s_checkIntervalMs;

private:
    QByteArray _extraData;
    int _taskType = 0;
    int _nodeId = -1;
    KDebug::StreamId _log;
    bool _timeoutOccured = false;
};

#endif // NCATASKINSERTER_H
