#include "KDeplLibVersion.h"

#include "KDCommon.h"
#include "KDbConnection.h"
#include "KSafeSqlQuery.h"

void KDeplLibVersion::refreshSummary()
{
    name = descriptor.package_entry.name;
    version = descriptor.package_entry.version;
    task_descriptor_id = descriptor.task_descriptor_id;
}

void KDeplLibVersion::createFromQuery(KDbConnectionPtr conn, KSafeSqlQuery& query)
{
    lib_version_id = column(query, "lib_version_id").toInt();
    lib.lib_id = column(query, "lib_id").toInt();
    descriptor.task_descriptor_id = column(query, "task_descriptor_id").toInt();
    creation_time = column(query, "creation_time").toUInt();
    is_default = column(query, "is_default").toInt() != 0;
    lib.doLoad(conn);
    descriptor.load(conn);
    refreshSummary();
}

void KDeplLibVersion::doLoad(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    if (lib_version_id == -1) {
        kDebugError(KD_LOG) << "KDeplLibVersion::doLoad: invalid library version id (-1)";
        return;
    }
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("select * from deployment_libs_versions where lib_version_id=:lib_version_id LIMIT 1"));
    query.bindValue(QStringLiteral(":lib_version_id"), lib_version_id);
    query.execWithRetries(KD_LOG, 10);
    if (query.next())
        createFromQuery(conn, query);
}

void KDeplLibVersion::loadByNameAndVersion(KDbConnectionPtr conn, const QString& packageName,
                                           const QString& packageVersion)
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral(
        "select deployment_libs_versions.* from deployment_libs_versions join deployment_tasks_descriptors on "
        "(deployment_libs_versions.task_descriptor_id = deployment_tasks_descriptors.task_descriptor_id) join "
        "deployment_packages on (deployment_packages.package_id = deployment_tasks_descriptors.package_id) where "
        "deployment_packages.name = :name and deployment_packages.version = :version limit 1"));
    query.bindValue(QStringLiteral(":name"), packageName);
    query.bindValue(QStringLiteral(":version"), packageVersion);
    query.execWithRetries(KD_LOG, 10);
    if (query.next())
        createFromQuery(conn, query);
}

QList<KDeplLibVersion> KDeplLibVersion::getAllInstalledLibs(KDbConnectionPtr conn)
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("select * from deployment_libs_versions"));
    query.execWithRetries(KD_LOG, 10);
    QList<KDeplLibVersion> versions;
    while (query.next()) {
        KDeplLibVersion one;
        one.createFromQuery(conn, query);
        versions << one;
    }
    return versions;
}

void KDeplLibVersion::doSave(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    descriptor.save(conn);
    lib.save(conn);
    refreshSummary();
    if (lib_version_id != -1)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral(
        "insert into deployment_libs_versions (lib_version_id, lib_id, task_descriptor_id, creation_time, is_default) "
        "values (NULL, :lib_id, :task_descriptor_id, :creation_time, :is_default)"));
    query.bindValue(QStringLiteral(":lib_id"), lib.lib_id);
    query.bindValue(QStringLiteral(":task_descriptor_id"), descriptor.task_descriptor_id);
    query.bindValue(QStringLiteral(":creation_time"), creation_time);
    query.bindValue(QStringLiteral(":is_default"), is_default ? 1 : 0);
    query.execWithRetries(KD_LOG, 10);
    lib_version_id = query.lastInsertId().toInt();
}

void KDeplLibVersion::doRemove(KDbConnectionPtr conn)
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("delete from deployment_libs_versions where lib_version_id=:lib_version_id and "
                                 "lib_version_id not in (select lib_version_id from deployment_libs_status)"));
    query.bindValue(QStringLiteral(":lib_version_id"), lib_version_id);
    query.exec();
}

void KDeplLibVersion::remove(KDbConnectionPtr conn)
{
    doRemove(conn);
    lib.remove(conn);
    descriptor.remove(conn);
}
