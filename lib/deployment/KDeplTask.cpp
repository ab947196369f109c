#include "KDeplTask.h"

#include "KDCommon.h"
#include "KDbConnection.h"
#include "KException.h"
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

void KDeplTask::bindRow(KSafeSqlQuery& query) const
{
    query.bindValue(QStringLiteral(":group_id"), group_id);
    query.bindValue(QStringLiteral(":node_id"), node_id);
    query.bindValue(QStringLiteral(":type"), kdNotNull(kdUtf8UpToNul(type)));
    query.bindValue(QStringLiteral(":task_descriptor_id"), task_descriptor.task_descriptor_id);
    query.bindValue(QStringLiteral(":audit_id"), audit_id);
}

void KDeplTask::doLoad(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    if (node_id == -1)
        throw KException("Invalid node ID (-1)");
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("select * from deployment_tasks WHERE node_id = :node_id ORDER BY task_id ASC LIMIT 1"));
    query.bindValue(QStringLiteral(":node_id"), node_id);
    query.execWithRetries(KD_LOG, 10);
    if (!query.next())
        return;
    task_descriptor.task_descriptor_id = column(query, "task_descriptor_id").toInt();
    task_id = column(query, "task_id").toInt();
    group_id = column(query, "group_id").toInt();
    type = column(query, "type").toByteArray();
    audit_id = column(query, "audit_id").toInt();
    task_executions_count = column(query, "task_executions_count").toInt();
    if (task_descriptor.task_descriptor_id != -1)
        task_descriptor.load(conn);
}

void KDeplTask::insert(KDbConnectionPtr conn)
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(
        QStringLiteral("insert into deployment_tasks (task_id, group_id, node_id, type, task_descriptor_id, "
                       "audit_id) values (NULL, :group_id, :node_id, :type, :task_descriptor_id, :audit_id)"));
    bindRow(query);
    query.execWithRetries(KD_LOG, 10);
    if (task_id == -1)
        task_id = query.lastInsertId().toInt();
}

void KDeplTask::doSave(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    task_descriptor.save(conn);
    if (task_id == -1) {
        insert(conn);
        return;
    }
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("update deployment_tasks SET group_id=:group_id, node_id=:node_id, type=:type, "
                                 "task_descriptor_id=:task_descriptor_id, audit_id=:audit_id WHERE task_id=:task_id"));
    bindRow(query);
    query.bindValue(QStringLiteral(":task_id"), task_id);
    query.execWithRetries(KD_LOG, 10);
}

void KDeplTask::create(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    insert(conn);
}

void KDeplTask::update(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral(
        "update deployment_tasks SET group_id=:group_id, node_id=:node_id, type=:type, "
        "task_descriptor_id=:task_descriptor_id, audit_id=:audit_id, task_executions_count=:task_executions_count "
        "WHERE task_id=:task_id"));
    bindRow(query);
    query.bindValue(QStringLiteral(":task_executions_count"), task_executions_count);
    query.bindValue(QStringLiteral(":task_id"), task_id);
    query.execWithRetries(KD_LOG, 10);
}

void KDeplTask::doRemove(KDbConnectionPtr conn)
{
    kDebug3(KD_LOG) << "KDeplTask::remove for task" << type << "with id" << task_id;
    if (!conn)
        return;
    if (task_id == -1)
        throw KException("KDeplTask::remove(): Attempting to delete KDeplTask entry with an invalid id (-1)");
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("delete from deployment_tasks where task_id=:task_id"));
    query.bindValue(QStringLiteral(":task_id"), task_id);
    query.execWithRetries(KD_LOG, 10);
    if (query.numRowsAffected() > 0)
        kDebug3(KD_LOG) << "KDeplTask::remove deleted task" << task_id;
}

void KDeplTask::remove(KDbConnectionPtr conn)
{
    doRemove(conn);
    task_descriptor.remove(conn);
}

bool KDeplTask::exists(KDbConnectionPtr conn, int nodeId)
{
    if (!conn)
        return false;
    if (nodeId == -1)
        throw KException("KDeplTask::exists: Invalid node ID (-1)");
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("select * from deployment_tasks WHERE node_id = :node_id LIMIT 1"));
    query.bindValue(QStringLiteral(":node_id"), nodeId);
    query.execWithRetries(KD_LOG, 10);
    return query.next();
}
