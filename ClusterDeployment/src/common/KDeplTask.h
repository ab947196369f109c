#ifndef KDEPLTASK_H
#define KDEPLTASK_H

#include "KDbConnectionPtr.h"

#include <QtCore/QByteArray>

/// Task types: the type column of deployment_tasks.
/// The texts are stored in and compared with the deployment_* tables.
class KDeplTask
{
public:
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

    /// Inserts the task row (the descriptor must be stored already) and
    /// takes its id when it had none.
    void create(KDbConnectionPtr conn);

    int task_id = -1;
    int group_id = -1;
    int node_id = -1;
    QByteArray type;
    int task_descriptor_id = -1;
    int audit_id = -1;
    int task_executions_count = 0;
};

#endif // KDEPLTASK_H
