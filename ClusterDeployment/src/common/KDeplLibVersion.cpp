#include "KDeplLibVersion.h"

#include "KDCommon.h"
#include "KDbConnection.h"
#include "KSafeSqlQuery.h"

QList<KDeplLibVersion> KDeplLibVersion::getAllInstalledLibs(KDbConnectionPtr conn)
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral(
        "select deployment_libs_versions.lib_version_id, deployment_libs_versions.lib_id, "
        "deployment_libs_versions.task_descriptor_id, deployment_libs_versions.creation_time, "
        "deployment_libs_versions.is_default, deployment_packages.name, deployment_packages.version "
        "from deployment_libs_versions "
        "left join deployment_tasks_descriptors on (deployment_tasks_descriptors.task_descriptor_id = "
        "deployment_libs_versions.task_descriptor_id) "
        "left join deployment_packages on (deployment_packages.package_id = deployment_tasks_descriptors.package_id)"));
    query.execWithRetries(KD_LOG, 10);
    QList<KDeplLibVersion> versions;
    while (query.next()) {
        KDeplLibVersion version;
        version.lib_version_id = query.value(0).toInt();
        version.lib_id = query.value(1).toInt();
        version.task_descriptor_id = query.value(2).toInt();
        version.creation_time = query.value(3).toLongLong();
        version.is_default = query.value(4).toInt() != 0;
        version.name = QString::fromUtf8(query.value(5).toByteArray().constData());
        version.version = query.value(6).toString();
        versions << version;
    }
    return versions;
}
