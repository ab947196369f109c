#include "KDeplPluginStatus.h"

#include "KDCommon.h"
#include "KDbConnection.h"
#include "KSafeSqlQuery.h"

#include <QtCore/QDateTime>

const QByteArray KDeplPluginStatus::UPLOADING("UPLOADING");
const QByteArray KDeplPluginStatus::UPLOADING_ERROR("UPLOADING_ERROR");
const QByteArray KDeplPluginStatus::STAGING("STAGING");
const QByteArray KDeplPluginStatus::STAGING_ERROR("STAGING_ERROR");
const QByteArray KDeplPluginStatus::STAGED("STAGED");
const QByteArray KDeplPluginStatus::UNSTAGED("UNSTAGED");
const QByteArray KDeplPluginStatus::UNSTAGING("UNSTAGING");
const QByteArray KDeplPluginStatus::UNSTAGING_ERROR("UNSTAGING_ERROR");
const QByteArray KDeplPluginStatus::WAITING_FOR_DEPLOY("WAITING_FOR_DEPLOY");
const QByteArray KDeplPluginStatus::WAITING_FOR_REMOVE("WAITING_FOR_REMOVE");
const QByteArray KDeplPluginStatus::WAITING_FOR_REDEPLOY("WAITING_FOR_REDEPLOY");
const QByteArray KDeplPluginStatus::WAITING_FOR_UPGRADE("WAITING_FOR_UPGRADE");
const QByteArray KDeplPluginStatus::DISABLED("DISABLED");

QString KDeplPluginStatus::getCompleteSqlQuery()
{
    return QStringLiteral(
        "select deployment_plugins_status.plugin_status_id, deployment_plugins_status.plugin_version_id, "
        "deployment_plugins_status.status as plugin_status, deployment_plugins_status.node_id, "
        "deployment_plugins_status.install_path, deployment_plugins_status.last_message, "
        "deployment_plugins_status.last_updated, deployment_plugins_status.next_status, "
        "deployment_plugins_versions.*, deployment_plugins.*, deployment_tasks_descriptors.*, deployment_packages.* "
        "from deployment_plugins_status"
        " left join deployment_plugins_versions on (deployment_plugins_status.plugin_version_id = "
        "deployment_plugins_versions.plugin_version_id)"
        " left join deployment_plugins on (deployment_plugins.plugin_id = deployment_plugins_versions.plugin_id)"
        " left join deployment_tasks_descriptors on (deployment_tasks_descriptors.task_descriptor_id = "
        "deployment_plugins_versions.task_descriptor_id)"
        " left join deployment_packages on (deployment_packages.package_id = deployment_tasks_descriptors.package_id)");
}

void KDeplPluginStatus::create(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    if (last_updated == 0)
        last_updated = QDateTime::currentSecsSinceEpoch();
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("insert into deployment_plugins_status (plugin_version_id, status, node_id, "
                                 "install_path, last_message, last_updated, next_status) values (:plugin_version_id, "
                                 ":status, :node_id, :install_path, :last_message, :last_updated, :next_status)"));
    query.bindValue(QStringLiteral(":plugin_version_id"), version.plugin_version_id);
    // Bytes in the record, text in the column: both databases then compare
    // the word as the readers' SQL conditions write it.
    query.bindValue(QStringLiteral(":status"), kdUtf8UpToNul(status.isEmpty() ? WAITING_FOR_DEPLOY : status));
    query.bindValue(QStringLiteral(":node_id"), node_id);
    query.bindValue(QStringLiteral(":install_path"), kdNotNull(install_path));
    query.bindValue(QStringLiteral(":last_message"), kdNotNull(last_message));
    query.bindValue(QStringLiteral(":last_updated"), last_updated);
    query.bindValue(QStringLiteral(":next_status"), next_status);
    query.execWithRetries(KD_LOG, 10);
    plugin_status_id = query.lastInsertId().toInt();
}

void KDeplPluginStatus::save(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    version.save(conn);
    create(conn);
}

void KDeplPluginStatus::updateStatus(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("UPDATE deployment_plugins_status set last_message=:last_message, status=:status where "
                                 "plugin_status_id = :plugin_status_id"));
    query.bindValue(QStringLiteral(":last_message"), kdNotNull(last_message));
    query.bindValue(QStringLiteral(":status"), kdNotNull(kdUtf8UpToNul(status)));
    query.bindValue(QStringLiteral(":plugin_status_id"), plugin_status_id);
    query.execWithRetries(KD_LOG, 10);
}

void KDeplPluginStatus::updateInstallPath(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral(
        "UPDATE deployment_plugins_status set install_path=:install_path where plugin_status_id = :plugin_status_id"));
    query.bindValue(QStringLiteral(":install_path"), kdNotNull(install_path));
    query.bindValue(QStringLiteral(":plugin_status_id"), plugin_status_id);
    query.execWithRetries(KD_LOG, 10);
}

void KDeplPluginStatus::updateNextStatus(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral(
        "UPDATE deployment_plugins_status set next_status=:next_status where plugin_status_id = :plugin_status_id"));
    query.bindValue(QStringLiteral(":next_status"), next_status);
    query.bindValue(QStringLiteral(":plugin_status_id"), plugin_status_id);
    query.execWithRetries(KD_LOG, 10);
}

void KDeplPluginStatus::remove(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("DELETE FROM deployment_plugins_status WHERE plugin_status_id = :id"));
    query.bindValue(QStringLiteral(":id"), plugin_status_id);
    query.execWithRetries(KD_LOG, 10);
    version.remove(conn);
}

void KDeplPluginStatus::createFromQuery(KSafeSqlQuery& query)
{
    plugin_status_id = column(query, "plugin_status_id").toInt();
    status = column(query, "plugin_status").toByteArray();
    node_id = column(query, "node_id").toInt();
    last_message = column(query, "last_message").toString();
    last_updated = column(query, "last_updated").toLongLong();
    install_path = column(query, "install_path").toString();
    next_status = column(query, "next_status").toInt();
    version.createFromQuery(query);
}

void KDeplPluginStatus::loadOne(KSafeSqlQuery& query)
{
    query.execWithRetries(KD_LOG, 10);
    if (!query.next())
        return;
    version.createFromQuery(query);
    if (version.plugin_version_id < 1)
        return;
    createFromQuery(query);
}

void KDeplPluginStatus::loadByName(KDbConnectionPtr conn, int nodeId, const QString& name)
{
    if (!conn)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("%1 %2 LIMIT 1")
                      .arg(getCompleteSqlQuery(), QStringLiteral("where deployment_packages.name=:plugin_name AND "
                                                                 "node_id = :node_id AND next_status = -1")));
    query.bindValue(QStringLiteral(":plugin_name"), name);
    query.bindValue(QStringLiteral(":node_id"), nodeId);
    loadOne(query);
}

void KDeplPluginStatus::loadByNextStatus(KDbConnectionPtr conn, long long pluginStatusId)
{
    if (!conn)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("%1 %2 LIMIT 1").arg(getCompleteSqlQuery(), QStringLiteral("where next_status = :next_status")));
    query.bindValue(QStringLiteral(":next_status"), pluginStatusId);
    loadOne(query);
}

void KDeplPluginStatus::loadByPluginVersion(KDbConnectionPtr conn, int nodeId, long long pluginVersionId)
{
    if (!conn)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("%1 %2 LIMIT 1")
                      .arg(getCompleteSqlQuery(),
                           QStringLiteral("where deployment_plugins_status.node_id = :node_id AND "
                                          "deployment_plugins_versions.plugin_version_id = :plugin_version_id")));
    query.bindValue(QStringLiteral(":node_id"), nodeId);
    query.bindValue(QStringLiteral(":plugin_version_id"), pluginVersionId);
    loadOne(query);
}

std::list<KDeplPluginStatus> KDeplPluginStatus::list(KSafeSqlQuery& query)
{
    query.execWithRetries(KD_LOG, 10);
    std::list<KDeplPluginStatus> rows;
    while (query.next()) {
        KDeplPluginStatus one;
        one.createFromQuery(query);
        rows.push_back(one);
    }
    return rows;
}

std::list<KDeplPluginStatus> KDeplPluginStatus::getByName(KDbConnectionPtr conn, int nodeId, const QString& name)
{
    if (!conn)
        return {};
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(getCompleteSqlQuery() +
                  QStringLiteral(" where deployment_plugins_status.node_id = :node_id and deployment_packages.name = :name"));
    query.bindValue(QStringLiteral(":node_id"), nodeId);
    query.bindValue(QStringLiteral(":name"), name);
    return list(query);
}

std::list<KDeplPluginStatus> KDeplPluginStatus::getByNodeId(KDbConnectionPtr conn, int nodeId)
{
    if (!conn)
        return {};
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(getCompleteSqlQuery() + QStringLiteral(" where deployment_plugins_status.node_id = :node_id"));
    query.bindValue(QStringLiteral(":node_id"), nodeId);
    return list(query);
}

void KDeplPluginStatus::removeByName(KDbConnectionPtr conn, int nodeId, const QString& name)
{
    if (!conn)
        return;
    kDebug3(KD_LOG) << "KDeplPluginStatus::removeByName with node id" << nodeId << "and name" << name;
    for (KDeplPluginStatus& row : getByName(conn, nodeId, name)) {
        kDebug3(KD_LOG) << "Removing version" << row.version.descriptor.package_entry.version << "of the plugin";
        row.remove(conn);
    }
}

void KDeplPluginStatus::removeByNodeId(KDbConnectionPtr conn, int nodeId)
{
    if (!conn)
        return;
    kDebug3(KD_LOG) << "KDeplPluginStatus::removeByNodeId with node id" << nodeId;
    for (KDeplPluginStatus& row : getByNodeId(conn, nodeId)) {
        kDebug3(KD_LOG) << "Removing plugin" << row.version.descriptor.package_entry.name;
        row.remove(conn);
    }
}
