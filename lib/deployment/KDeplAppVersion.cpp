#include "KDeplAppVersion.h"

#include "KDCommon.h"
#include "KDbConnection.h"
#include "KSafeSqlQuery.h"


#include <ctime>

QString KDeplAppVersion::getQueryForCreateObject()
{
    return QStringLiteral(
        "SELECT deployment_apps_versions.*, deployment_apps.*, deployment_tasks_descriptors.*, deployment_packages.* "
        "FROM deployment_apps_versions"
        " LEFT JOIN deployment_apps ON (deployment_apps.app_id = deployment_apps_versions.app_id)"
        " LEFT JOIN deployment_tasks_descriptors ON (deployment_apps_versions.task_descriptor_id = "
        "deployment_tasks_descriptors.task_descriptor_id)"
        " LEFT JOIN deployment_packages ON (deployment_tasks_descriptors.package_id = deployment_packages.package_id)");
}

void KDeplAppVersion::createFromQuery(KSafeSqlQuery& query)
{
    app_version_id = column(query, "app_version_id").toInt();
    health_check_path = column(query, "health_check_path").toString();
    last_used = column(query, "last_used").toLongLong();
    creation_time = column(query, "creation_time").toLongLong();
    is_stable = column(query, "is_stable").toInt() == 1;
    // The version's own app_id and task_descriptor_id come first in the
    // select list, so the embedded records read those.
    app.createFromQuery(query);
    descriptor.createFromQuery(query);
}

bool KDeplAppVersion::loadWhere(KDbConnectionPtr conn, const QString& where, const QString& baseUrl)
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(getQueryForCreateObject() + where);
    query.bindValue(QStringLiteral(":base_url"), baseUrl);
    query.execWithRetries(KD_LOG, 10);
    if (!query.next())
        return false;
    createFromQuery(query);
    return true;
}

void KDeplAppVersion::doLoad(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    if (app_version_id == -1) {
        kDebugError(KD_LOG) << "DeplAppVersion::doLoad: bad id provided";
        return;
    }
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(getQueryForCreateObject() + QStringLiteral("  where app_version_id=:app_version_id LIMIT 1"));
    query.bindValue(QStringLiteral(":app_version_id"), app_version_id);
    query.execWithRetries(KD_LOG, 10);
    if (query.next())
        createFromQuery(query);
}

void KDeplAppVersion::loadActiveVersionByBaseUrl(KDbConnectionPtr conn, const QString& baseUrl)
{
    if (!conn)
        return;
    loadWhere(conn,
              QStringLiteral(" where deployment_apps.app_id=deployment_apps_versions.app_id and deployment_apps.base_url "
                             "= :base_url ORDER BY deployment_apps_versions.app_version_id DESC LIMIT 1"),
              baseUrl);
}

void KDeplAppVersion::loadPreviousVersionByBaseUrl(KDbConnectionPtr conn, const QString& baseUrl)
{
    if (!conn)
        return;
    loadWhere(conn,
              QStringLiteral(" where deployment_apps.app_id=deployment_apps_versions.app_id and deployment_apps.base_url "
                             "= :base_url ORDER BY deployment_apps_versions.app_version_id ASC LIMIT 1"),
              baseUrl);
}

void KDeplAppVersion::loadLastUsedVersion(KDbConnectionPtr conn, const QString& baseUrl)
{
    if (!conn)
        return;
    loadWhere(conn,
              QStringLiteral(" where deployment_apps.base_url = :base_url ORDER BY deployment_apps_versions.last_used "
                             "DESC LIMIT 1"),
              baseUrl);
}

void KDeplAppVersion::loadStableVersion(KDbConnectionPtr conn, const QString& baseUrl)
{
    KDeplAppVersion found;
    if (conn &&
        found.loadWhere(conn,
                        QStringLiteral(" where deployment_apps.base_url = :base_url AND is_stable = 1 ORDER BY "
                                       "deployment_apps_versions.creation_time DESC LIMIT 1"),
                        baseUrl))
        kDebug2(KD_LOG) << "KDeplAppVersion::loadStableVersion" << found.app.base_url << "found version"
                        << found.descriptor.package_entry.version;
    *this = found;
}

QList<KDeplAppVersion> KDeplAppVersion::getAll(KDbConnectionPtr conn)
{
    QList<KDeplAppVersion> versions;
    if (!conn)
        return versions;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(getQueryForCreateObject());
    query.execWithRetries(KD_LOG, 10);
    while (query.next()) {
        KDeplAppVersion version;
        version.createFromQuery(query);
        kDebug2(KD_LOG) << "KDeplAppVersion::getAll" << "found" << version.app.base_url << "version"
                        << version.descriptor.package_entry.version;
        versions << version;
    }
    return versions;
}

QList<int> KDeplAppVersion::getNodesList(KDbConnectionPtr conn, long long appVersionId)
{
    QList<int> nodes;
    if (!conn)
        return nodes;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("select GROUP_CONCAT(deployment_app_status.node_id) from deployment_app_status where "
                                 "app_version_id=:app_version_id"));
    query.bindValue(QStringLiteral(":app_version_id"), qlonglong(appVersionId));
    query.execWithRetries(KD_LOG, 10);
    if (!query.next())
        return nodes;
    for (const QString& part : query.value(0).toString().split(QLatin1Char(','), Qt::SkipEmptyParts))
        nodes << part.toInt();
    return nodes;
}

void KDeplAppVersion::doSave(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    descriptor.save(conn);
    app.save(conn);
    if (app_version_id != -1)
        return;
    const qint64 now = qint64(::time(nullptr));
    if (last_used < 1)
        last_used = now;
    if (creation_time < 1)
        creation_time = now;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral(
        "insert into deployment_apps_versions (app_version_id, app_id, task_descriptor_id, health_check_path, "
        "last_used, creation_time, is_stable) values (NULL, :app_id, :task_descriptor_id, :health_check_path, "
        ":last_used, :creation_time, :is_stable)"));
    query.bindValue(QStringLiteral(":app_id"), app.app_id);
    query.bindValue(QStringLiteral(":task_descriptor_id"), descriptor.task_descriptor_id);
    query.bindValue(QStringLiteral(":health_check_path"), kdNotNull(health_check_path));
    query.bindValue(QStringLiteral(":last_used"), quint32(last_used));
    query.bindValue(QStringLiteral(":creation_time"), quint32(creation_time));
    query.bindValue(QStringLiteral(":is_stable"), is_stable ? 1 : 0);
    query.execWithRetries(KD_LOG, 10);
    app_version_id = query.lastInsertId().toInt();
}

void KDeplAppVersion::updateIsStable(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(
        QStringLiteral("update deployment_apps_versions SET is_stable=:is_stable where app_version_id=:app_version_id"));
    query.bindValue(QStringLiteral(":is_stable"), is_stable ? 1 : 0);
    query.bindValue(QStringLiteral(":app_version_id"), app_version_id);
    query.execWithRetries(KD_LOG, 10);
}

void KDeplAppVersion::doRemove(KDbConnectionPtr conn)
{
    kDebug2(KD_LOG) << "Deleting app version id" << app_version_id;
    if (!conn)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("delete from deployment_apps_versions where app_version_id=:app_version_id and "
                                 "app_version_id not in (select app_version_id from deployment_app_status)"));
    query.bindValue(QStringLiteral(":app_version_id"), app_version_id);
    query.exec();
}

void KDeplAppVersion::remove(KDbConnectionPtr conn)
{
    doRemove(conn);
    app.remove(conn);
    descriptor.remove(conn);
}
