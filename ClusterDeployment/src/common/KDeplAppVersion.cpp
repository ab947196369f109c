#include "KDeplAppVersion.h"

#include "KDCommon.h"
#include "KDbConnection.h"
#include "KSafeSqlQuery.h"

#include <QtSql/QSqlRecord>

void KDeplAppVersion::loadStableVersion(KDbConnectionPtr conn, const QString& baseUrl)
{
    *this = KDeplAppVersion();
    if (!conn)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral(
        "select deployment_apps_versions.app_version_id, deployment_apps_versions.task_descriptor_id, "
        "deployment_apps_versions.creation_time, deployment_apps_versions.last_used, "
        "deployment_apps_versions.is_stable, deployment_apps.app_id, deployment_apps.base_url, "
        "deployment_apps.user_app_name, deployment_apps.is_defined, deployment_packages.version "
        "from deployment_apps_versions "
        "left join deployment_apps on (deployment_apps.app_id = deployment_apps_versions.app_id) "
        "left join deployment_tasks_descriptors on (deployment_tasks_descriptors.task_descriptor_id = "
        "deployment_apps_versions.task_descriptor_id) "
        "left join deployment_packages on (deployment_packages.package_id = deployment_tasks_descriptors.package_id) "
        "where deployment_apps.base_url = :base_url AND is_stable = 1 "
        "ORDER BY deployment_apps_versions.creation_time DESC LIMIT 1"));
    query.bindValue(QStringLiteral(":base_url"), baseUrl);
    query.execWithRetries(KD_LOG, 10);
    if (!query.next())
        return;
    app_version_id = query.value(0).toInt();
    task_descriptor_id = query.value(1).toInt();
    creation_time = query.value(2).toLongLong();
    last_used = query.value(3).toLongLong();
    is_stable = query.value(4).toInt() != 0;
    app.app_id = query.value(5).toInt();
    app.base_url = query.value(6).toString();
    app.user_app_name = QString::fromUtf8(query.value(7).toByteArray().constData());
    app.is_defined = query.value(8).toInt() != 0;
    package_version = query.value(9).toString();
    kDebug2(KD_LOG) << "KDeplAppVersion::loadStableVersion" << app.base_url << "found version" << package_version;
}
