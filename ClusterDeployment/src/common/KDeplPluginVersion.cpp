#include "KDeplPluginVersion.h"

#include "KDCommon.h"
#include "KDbConnection.h"
#include "KSafeSqlQuery.h"

QList<KDeplPluginVersion> KDeplPluginVersion::getAll(KDbConnectionPtr conn)
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral(
        "select deployment_plugins_versions.plugin_version_id, deployment_plugins_versions.plugin_id, "
        "deployment_plugins_versions.task_descriptor_id, deployment_packages.name, deployment_packages.version, "
        "deployment_plugins_versions.type_route, deployment_plugins_versions.type_oxlen, "
        "deployment_plugins_versions.type_ks_ui, deployment_plugins_versions.creation_time, "
        "deployment_plugins_versions.last_used "
        "from deployment_plugins_versions "
        "left join deployment_tasks_descriptors on (deployment_tasks_descriptors.task_descriptor_id = "
        "deployment_plugins_versions.task_descriptor_id) "
        "left join deployment_packages on (deployment_packages.package_id = deployment_tasks_descriptors.package_id) "
        "where deployment_plugins_versions.plugin_id > 0"));
    query.execWithRetries(KD_LOG, 10);
    QList<KDeplPluginVersion> versions;
    while (query.next()) {
        KDeplPluginVersion version;
        version.plugin_version_id = query.value(0).toLongLong();
        version.plugin_id = query.value(1).toLongLong();
        version.task_descriptor_id = query.value(2).toInt();
        version.name = QString::fromUtf8(query.value(3).toByteArray().constData());
        version.version = query.value(4).toString();
        version.type_route = query.value(5).toBool();
        version.type_oxlen = query.value(6).toBool();
        version.type_ks_ui = query.value(7).toBool();
        version.creation_time = query.value(8).toLongLong();
        version.last_used = query.value(9).toLongLong();
        versions << version;
    }
    return versions;
}
