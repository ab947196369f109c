#ifndef KDEPLTASK_H
#define KDEPLTASK_H

#include "KDeplDatabaseEntry.h"
#include "KDeplTaskDescriptor.h"

#include <QtCore/QByteArray>

/// One row of deployment_tasks, the deployment daemon's work queue: one
/// node is asked to do one thing with what the task descriptor names. A
/// node's rows are taken one at a time, lowest task_id first.
class KDeplTask : public KDeplDatabaseEntry
{
public:
    /// Task types: the type column of deployment_tasks.
    /// The texts are stored in and compared with the deployment_* tables.
    static const QByteArray DEPLOY;
    static const QByteArray REDEPLOY;
    static const QByteArray REMOVE;
    static const QByteArray UPGRADE;
    static const QByteArray ROLLBACK;
    static const QByteArray DISABLE;
    static const QByteArray ENABLE;
    static const QByteArray RELOAD_CONFIG;
    static const QByteArray DELETE_APPLICATIONS_DATA;
    static const QByteArray DEFINE_APPLICATION;
    static const QByteArray UPDATE_DEFAULT_LIBRARY;
    static const QByteArray DOWNLOAD_FILE;
    static const QByteArray CANCEL_DOWNLOAD_FILE;
    static const QByteArray APPLICATION_DEFINED;
    static const QByteArray APPLICATION_UNDEFINED;
    static const QByteArray APPLICATION_ATTACH_VHOST;
    static const QByteArray APPLICATION_DETACH_VHOST;
    static const QByteArray START_MONITOR;
    static const QByteArray START_JOBQUEUE;
    static const QByteArray START_SESSD;
    static const QByteArray STOP_MONITOR;
    static const QByteArray STOP_JOBQUEUE;
    static const QByteArray STOP_SESSD;

    /// Fetches the node's task with the lowest task_id, with its descriptor
    /// and package entry; an empty queue leaves the record unchanged. Node
    /// id -1 throws.
    void load(KDbConnectionPtr conn) override { doLoad(conn); }
    /// Saves the descriptor first, then inserts the row (taking its id) or
    /// rewrites it; the execution count is never written here.
    void save(KDbConnectionPtr conn) override { doSave(conn); }
    /// Deletes the row, then the descriptor and its package where nothing
    /// else names them. Task id -1 throws.
    void remove(KDbConnectionPtr conn) override;
    /// Rewrites every column of the row, the execution count included.
    virtual void update(KDbConnectionPtr conn);
    /// Inserts the task row (the descriptor must be stored already) and
    /// takes its id when it had none.
    virtual void create(KDbConnectionPtr conn);

    /// Whether the node has a task row; false without a connection, node id
    /// -1 throws.
    static bool exists(KDbConnectionPtr conn, int nodeId);

    int task_id = -1;
    int group_id = -1;
    int node_id = -1;
    QByteArray type;
    KDeplTaskDescriptor task_descriptor;
    int audit_id = -1;
    int task_executions_count = 0;

protected:
    void doLoad(KDbConnectionPtr conn);
    void doSave(KDbConnectionPtr conn);
    void doRemove(KDbConnectionPtr conn);

private:
    void bindRow(KSafeSqlQuery& query) const;
    void insert(KDbConnectionPtr conn);
};

#endif // KDEPLTASK_H
