#include "KDeplTask.h"

#include "KDCommon.h"
#include "KDbConnection.h"
#include "KSafeSqlQuery.h"

const QByteArray KDeplTask::DEPLOY("DEPLOY");
const QByteArray KDeplTask::REDEPLOY("REDEPLOY");
const QByteArray KDeplTask::REMOVE("REMOVE");
const QByteArray KDeplTask::UPGRADE("UPGRADE");
const QByteArray KDeplTask::ROLLBACK("ROLLBACK");
const QByteArray KDeplTask::DISABLE("DISABLE");
const QByteArray KDeplTask::ENABLE("ENABLE");
const QByteArray KDeplTask::RELOAD_CONFIG("RELOAD_CONFIGURATION");
const QByteArray KDeplTask::DELETE_APPLICATIONS_DATA("DELETE_APPLICATIONS_DATA");
const QByteArray KDeplTask::DEFINE_APPLICATION("DEFINE_APPLICATION");
const QByteArray KDeplTask::UPDATE_DEFAULT_LIBRARY("UPDATE_DEFAULT_LIBRARY");
const QByteArray KDeplTask::DOWNLOAD_FILE("DOWNLOAD_FILE");
const QByteArray KDeplTask::CANCEL_DOWNLOAD_FILE("CANCEL_DOWNLOAD_FILE");
const QByteArray KDeplTask::APPLICATION_DEFINED("APPLICATION_DEFINED");
const QByteArray KDeplTask::APPLICATION_UNDEFINED("APPLICATION_UNDEFINED");
const QByteArray KDeplTask::APPLICATION_ATTACH_VHOST("APPLICATION_ATTACH_VHOST");
const QByteArray KDeplTask::APPLICATION_DETACH_VHOST("APPLICATION_DETACH_VHOST");
const QByteArray KDeplTask::START_MONITOR("START_MONITOR");
const QByteArray KDeplTask::START_JOBQUEUE("START_JOBQUEUE");
const QByteArray KDeplTask::START_SESSD("START_SESSD");
const QByteArray KDeplTask::STOP_MONITOR("STOP_MONITOR");
const QByteArray KDeplTask::STOP_JOBQUEUE("STOP_JOBQUEUE");
const QByteArray KDeplTask::STOP_SESSD("STOP_SESSD");

void KDeplTask::create(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(
        QStringLiteral("insert into deployment_tasks (task_id, group_id, node_id, type, task_descriptor_id, "
                       "audit_id) values (NULL, :group_id, :node_id, :type, :task_descriptor_id, :audit_id)"));
    query.bindValue(QStringLiteral(":group_id"), group_id);
    query.bindValue(QStringLiteral(":node_id"), node_id);
    query.bindValue(QStringLiteral(":type"), QString::fromLatin1(type.constData()));
    query.bindValue(QStringLiteral(":task_descriptor_id"), task_descriptor_id);
    query.bindValue(QStringLiteral(":audit_id"), audit_id);
    query.execWithRetries(KD_LOG, 10);
    if (task_id == -1)
        task_id = query.lastInsertId().toInt();
}
