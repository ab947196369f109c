#include "KDeplPlugin.h"

#include "KDCommon.h"
#include "KDbConnection.h"
#include "KSafeSqlQuery.h"

#include <QtCore/QDateTime>

QString KDeplPlugin::getCompleteSqlQuery()
{
    return QStringLiteral(
        "select deployment_plugins_versions.*, deployment_plugins.*, deployment_tasks_descriptors.*, "
        "deployment_packages.* from deployment_plugins_versions"
        " left join deployment_plugins on (deployment_plugins.plugin_id = deployment_plugins_versions.plugin_id)"
        " left join deployment_tasks_descriptors on (deployment_tasks_descriptors.task_descriptor_id = "
        "deployment_plugins_versions.task_descriptor_id)"
        " left join deployment_packages on (deployment_packages.package_id = deployment_tasks_descriptors.package_id)");
}

void KDeplPlugin::create(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    const QString unique =
        unique_plugin_id.isEmpty() ? QString::number(QDateTime::currentSecsSinceEpoch()) : unique_plugin_id;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("insert into deployment_plugins (unique_plugin_id) values (:unique_plugin_id)"));
    query.bindValue(QStringLiteral(":unique_plugin_id"), unique);
    query.execWithRetries(KD_LOG, 10);
    plugin_id = query.lastInsertId().toLongLong();
}

void KDeplPlugin::remove(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("DELETE FROM deployment_plugins WHERE plugin_id = :id and plugin_id not in (SELECT "
                                 "plugin_id from deployment_plugins_versions)"));
    query.bindValue(QStringLiteral(":id"), plugin_id);
    query.execWithRetries(KD_LOG, 10);
}

void KDeplPlugin::createFromQuery(KSafeSqlQuery& query)
{
    plugin_id = column(query, "plugin_id").toInt();
    unique_plugin_id = column(query, "unique_plugin_id").toString();
}

void KDeplPlugin::loadByName(KDbConnectionPtr conn, const QString& name)
{
    if (!conn)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("%1 %2 LIMIT 1")
                      .arg(getCompleteSqlQuery(), QStringLiteral("where deployment_packages.name=:plugin_name")));
    query.bindValue(QStringLiteral(":plugin_name"), name);
    query.execWithRetries(KD_LOG, 10);
    if (query.next())
        createFromQuery(query);
}
