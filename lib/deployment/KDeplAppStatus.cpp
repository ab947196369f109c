#include "KDeplAppStatus.h"

#include "KDCommon.h"
#include "KException.h"
#include "KDbConnection.h"
#include "KSafeSqlQuery.h"

#include <QtCore/QDateTime>
#include <QtCore/QFileInfo>

const QByteArray KDeplAppStatus::UPLOADING("UPLOADING");
const QByteArray KDeplAppStatus::UPLOADING_ERROR("UPLOADING_ERROR");
const QByteArray KDeplAppStatus::STAGING("STAGING");
const QByteArray KDeplAppStatus::STAGING_ERROR("STAGING_ERROR");
const QByteArray KDeplAppStatus::ACTIVATING("ACTIVATING");
const QByteArray KDeplAppStatus::ACTIVE("ACTIVE");
const QByteArray KDeplAppStatus::ACTIVATING_ERROR("ACTIVATING_ERROR");
const QByteArray KDeplAppStatus::DEACTIVATING("DEACTIVATING");
const QByteArray KDeplAppStatus::DEACTIVATING_ERROR("DEACTIVATING_ERROR");
const QByteArray KDeplAppStatus::UNSTAGING("UNSTAGING");
const QByteArray KDeplAppStatus::UNSTAGING_ERROR("UNSTAGING_ERROR");
const QByteArray KDeplAppStatus::WAITING_FOR_DEPLOY("WAITING_FOR_DEPLOY");
const QByteArray KDeplAppStatus::WAITING_FOR_REMOVE("WAITING_FOR_REMOVE");
const QByteArray KDeplAppStatus::WAITING_FOR_REDEPLOY("WAITING_FOR_REDEPLOY");
const QByteArray KDeplAppStatus::WAITING_FOR_UPGRADE("WAITING_FOR_UPGRADE");
const QByteArray KDeplAppStatus::WAITING_FOR_ROLLBACK("WAITING_FOR_ROLLBACK");
const QByteArray KDeplAppStatus::INTEGRATION_CANDIDATE("INTEGRATION_CANDIDATE");
const QByteArray KDeplAppStatus::HEALTH_OK("HEALTH_OK");
const QByteArray KDeplAppStatus::HEALTH_ERROR("HEALTH_ERROR");
const QByteArray KDeplAppStatus::HEALTH_UNKNOWN("HEALTH_UNKNOWN");

namespace
{
const char* const kGrouped = " group by deployment_apps.app_id";

quint32 now()
{
    return quint32(QDateTime::currentSecsSinceEpoch());
}
} // namespace

KDeplAppStatus::KDeplAppStatus() : last_updated(QDateTime::currentSecsSinceEpoch())
{
}

QString KDeplAppStatus::getCompleteSqlQuery()
{
    return QStringLiteral(
        "select deployment_app_status.*, deployment_apps_versions.*, deployment_apps.*, "
        "deployment_tasks_descriptors.*, deployment_packages.* from deployment_app_status"
        " left join deployment_apps_versions on (deployment_app_status.app_version_id = "
        "deployment_apps_versions.app_version_id)"
        " left join deployment_apps on (deployment_apps.app_id = deployment_apps_versions.app_id)"
        " left join deployment_apps_vhosts_status on (deployment_apps.app_id = deployment_apps_vhosts_status.app_id)"
        " left join deployment_tasks_descriptors on (deployment_tasks_descriptors.task_descriptor_id = "
        "deployment_apps_versions.task_descriptor_id)"
        " left join deployment_packages on (deployment_packages.package_id = deployment_tasks_descriptors.package_id)");
}

void KDeplAppStatus::createFromQuery(KSafeSqlQuery& query)
{
    app_status_id = column(query, "app_status_id").toInt();
    status = column(query, "status").toByteArray();
    node_id = column(query, "node_id").toInt();
    last_message = column(query, "last_message").toString();
    last_updated = column(query, "last_updated").toLongLong();
    health_message = column(query, "health_message").toString();
    health_status = column(query, "health_status").toByteArray();
    install_path = column(query, "install_path").toString();
    next_status = column(query, "next_status").toInt();
    version.createFromQuery(query);
}

void KDeplAppStatus::execStatement(KSafeSqlQuery& query, const QString& statement, const QVariantMap& values)
{
    query.prepare(statement);
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        query.bindValue(it.key(), it.value());
    query.execWithRetries(KD_LOG, 10);
}

bool KDeplAppStatus::loadWhere(KDbConnectionPtr conn, const QString& where, const QVariantMap& values)
{
    if (!conn)
        return false;
    KSafeSqlQuery query(conn->getDatabase(), true);
    execStatement(query, getCompleteSqlQuery() + where, values);
    if (!query.next())
        return false;
    createFromQuery(query);
    return true;
}

QList<KDeplAppStatus> KDeplAppStatus::listWhere(KDbConnectionPtr conn, const QString& where, const QVariantMap& values)
{
    QList<KDeplAppStatus> rows;
    if (!conn)
        return rows;
    KSafeSqlQuery query(conn->getDatabase(), true);
    execStatement(query, getCompleteSqlQuery() + where, values);
    while (query.next()) {
        KDeplAppStatus row;
        row.createFromQuery(query);
        rows << row;
    }
    return rows;
}

void KDeplAppStatus::loadByNextStatus(KDbConnectionPtr conn, int statusId)
{
    loadWhere(conn, QStringLiteral(" where deployment_app_status.next_status = :next_status") + QLatin1String(kGrouped),
              {{QStringLiteral(":next_status"), statusId}});
}

KDeplAppStatus KDeplAppStatus::getPreviousStatus(KDbConnectionPtr conn, int statusId)
{
    KDeplAppStatus previous;
    previous.loadByNextStatus(conn, statusId);
    return previous;
}

void KDeplAppStatus::loadByAppId(KDbConnectionPtr conn, int nodeId, int appId)
{
    loadWhere(conn,
              QStringLiteral(" where deployment_app_status.node_id = :node_id and deployment_apps.app_id = :app_id and "
                             "deployment_app_status.next_status = -1") +
                  QLatin1String(kGrouped),
              {{QStringLiteral(":node_id"), nodeId}, {QStringLiteral(":app_id"), appId}});
}

void KDeplAppStatus::loadByBaseUrl(KDbConnectionPtr conn, int nodeId, const QString& baseUrl)
{
    loadWhere(conn,
              QStringLiteral(" where deployment_app_status.node_id = :node_id and deployment_apps.base_url = :base_url "
                             "and deployment_app_status.next_status = -1") +
                  QLatin1String(kGrouped),
              {{QStringLiteral(":node_id"), nodeId}, {QStringLiteral(":base_url"), baseUrl}});
}

void KDeplAppStatus::loadByBaseUrl(KDbConnectionPtr conn, const QString& baseUrl)
{
    loadWhere(conn,
              QStringLiteral(" where deployment_apps.base_url = :base_url and deployment_app_status.next_status = -1") +
                  QLatin1String(kGrouped) + QStringLiteral(" limit 1"),
              {{QStringLiteral(":base_url"), baseUrl}});
}

void KDeplAppStatus::loadByAppVersion(KDbConnectionPtr conn, int nodeId, int versionId)
{
    loadWhere(conn,
              QStringLiteral(" where deployment_app_status.node_id = :node_id and "
                             "deployment_apps_versions.app_version_id = :app_version_id") +
                  QLatin1String(kGrouped),
              {{QStringLiteral(":node_id"), nodeId}, {QStringLiteral(":app_version_id"), versionId}});
}

QList<KDeplAppStatus> KDeplAppStatus::getByBaseUrl(KDbConnectionPtr conn, int nodeId, const QString& baseUrl)
{
    return listWhere(conn,
                     QStringLiteral(" where deployment_app_status.node_id = :node_id and deployment_apps.base_url = "
                                    ":base_url group by deployment_apps.app_id, deployment_apps_versions.app_version_id"),
                     {{QStringLiteral(":node_id"), nodeId}, {QStringLiteral(":base_url"), baseUrl}});
}

QList<KDeplAppStatus> KDeplAppStatus::getAllByNodeId(KDbConnectionPtr conn, int nodeId)
{
    return listWhere(conn, QStringLiteral(" where deployment_app_status.node_id = :node_id"),
                     {{QStringLiteral(":node_id"), nodeId}});
}

QList<KDeplAppStatus> KDeplAppStatus::getByNodeId(KDbConnectionPtr conn, int nodeId)
{
    return listWhere(conn,
                     QStringLiteral(" where deployment_app_status.node_id = :node_id and "
                                    "deployment_app_status.next_status = -1") +
                         QLatin1String(kGrouped),
                     {{QStringLiteral(":node_id"), nodeId}});
}

QList<KDeplAppStatus> KDeplAppStatus::getAll(KDbConnectionPtr conn)
{
    return listWhere(conn, QLatin1String(kGrouped), {});
}

void KDeplAppStatus::doLoad(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    if (version.app.base_url.isEmpty())
        throw KException("KDeplAppStatus::load(): Empty base url provided");
    QString where = QStringLiteral("where deployment_app_status.app_version_id = :app_version_id and "
                                   "deployment_app_status.next_status = -1");
    QVariantMap values{{QStringLiteral(":app_version_id"), version.app_version_id}};
    if (node_id != -1) {
        where += QStringLiteral(" and deployment_app_status.node_id = :node_id");
        values.insert(QStringLiteral(":node_id"), node_id);
    }
    KSafeSqlQuery query(conn->getDatabase(), true);
    execStatement(query, QStringLiteral("%1 %2  group by deployment_apps.app_id LIMIT 1").arg(getCompleteSqlQuery(), where),
                  values);
    if (query.next())
        createFromQuery(query);
}

void KDeplAppStatus::bindColumns(KSafeSqlQuery& query) const
{
    query.bindValue(QStringLiteral(":app_version_id"), version.app_version_id);
    query.bindValue(QStringLiteral(":status"), kdNotNull(kdUtf8UpToNul(status)));
    query.bindValue(QStringLiteral(":node_id"), node_id);
    query.bindValue(QStringLiteral(":last_message"), kdNotNull(last_message));
    query.bindValue(QStringLiteral(":last_updated"), now());
    query.bindValue(QStringLiteral(":health_status"), kdNotNull(kdUtf8UpToNul(health_status)));
    query.bindValue(QStringLiteral(":health_message"), kdNotNull(health_message));
    query.bindValue(QStringLiteral(":install_path"), kdNotNull(install_path));
    query.bindValue(QStringLiteral(":next_status"), next_status);
}

void KDeplAppStatus::insert(KDbConnectionPtr conn, bool takeId)
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral(
        "insert into deployment_app_status (app_status_id, app_version_id, status, node_id, last_message, "
        "last_updated, health_status, health_message, install_path, next_status) values (NULL, :app_version_id, "
        ":status, :node_id, :last_message, :last_updated, :health_status, :health_message, :install_path, "
        ":next_status)"));
    bindColumns(query);
    query.execWithRetries(KD_LOG, 10);
    if (takeId)
        app_status_id = query.lastInsertId().toInt();
}

void KDeplAppStatus::update(KDbConnectionPtr conn)
{
    if (!conn || app_status_id == -1)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral(
        "update deployment_app_status SET app_version_id=:app_version_id, status=:status, node_id=:node_id, "
        "last_message=:last_message, last_updated=:last_updated, health_status=:health_status, "
        "health_message=:health_message, install_path=:install_path, next_status=:next_status WHERE "
        "app_status_id=:app_status_id"));
    bindColumns(query);
    query.bindValue(QStringLiteral(":app_status_id"), app_status_id);
    query.execWithRetries(KD_LOG, 10);
}

void KDeplAppStatus::doSave(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    version.save(conn);
    if (app_status_id == -1)
        insert(conn, true);
    else
        update(conn);
}

void KDeplAppStatus::create(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    insert(conn, false);
}

void KDeplAppStatus::updateStatus(KDbConnectionPtr conn)
{
    if (!conn || app_status_id == -1)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("update deployment_app_status SET status=:status, last_message=:last_message, "
                                 "last_updated=:last_updated WHERE app_status_id=:app_status_id"));
    // As text like every other writer: SQLite keeps bytes as a blob, which
    // no text in a SQL condition equals.
    query.bindValue(QStringLiteral(":status"), kdNotNull(kdUtf8UpToNul(status)));
    query.bindValue(QStringLiteral(":last_message"), kdNotNull(last_message));
    query.bindValue(QStringLiteral(":last_updated"), now());
    query.bindValue(QStringLiteral(":app_status_id"), app_status_id);
    query.execWithRetries(KD_LOG, 10);
}

void KDeplAppStatus::updateHealthStatus(KDbConnectionPtr conn)
{
    if (!conn || app_status_id == -1)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("update deployment_app_status SET health_status=:health_status, "
                                 "health_message=:health_message WHERE app_status_id=:app_status_id"));
    query.bindValue(QStringLiteral(":health_status"), kdNotNull(kdUtf8UpToNul(health_status)));
    query.bindValue(QStringLiteral(":health_message"), kdNotNull(health_message));
    query.bindValue(QStringLiteral(":app_status_id"), app_status_id);
    query.execWithRetries(KD_LOG, 10);
}

void KDeplAppStatus::updateInstallPath(KDbConnectionPtr conn)
{
    if (!conn || app_status_id == -1)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(
        QStringLiteral("update deployment_app_status SET install_path=:install_path WHERE app_status_id=:app_status_id"));
    query.bindValue(QStringLiteral(":install_path"), kdNotNull(install_path));
    query.bindValue(QStringLiteral(":app_status_id"), app_status_id);
    query.execWithRetries(KD_LOG, 10);
}

void KDeplAppStatus::updateNextStatus(KDbConnectionPtr conn)
{
    if (!conn || app_status_id == -1)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(
        QStringLiteral("update deployment_app_status SET next_status=:next_status WHERE app_status_id=:app_status_id"));
    query.bindValue(QStringLiteral(":next_status"), next_status);
    query.bindValue(QStringLiteral(":app_status_id"), app_status_id);
    query.exec();
}

void KDeplAppStatus::doRemove(KDbConnectionPtr conn)
{
    kDebug3(KD_LOG) << "Deleting application status" << app_status_id;
    if (!conn || app_status_id == -1)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("delete from deployment_app_status where app_status_id = :app_status_id"));
    query.bindValue(QStringLiteral(":app_status_id"), app_status_id);
    query.exec();
    if (query.numRowsAffected() == 1)
        kDebug3(KD_LOG) << "KDeplAppStatus::doRemove deleted id" << app_status_id;
}

void KDeplAppStatus::remove(KDbConnectionPtr conn)
{
    doRemove(conn);
    version.remove(conn);
}

void KDeplAppStatus::erase(KDbConnectionPtr conn)
{
    doRemove(conn);
}

void KDeplAppStatus::removeByBaseUrl(KDbConnectionPtr conn, int nodeId, const QString& baseUrl)
{
    kDebug3(KD_LOG) << "KDeplAppStatus::removeByBaseUrl with node id" << nodeId << "and base url" << baseUrl;
    for (KDeplAppStatus& row : getByBaseUrl(conn, nodeId, baseUrl)) {
        kDebug3(KD_LOG) << "Removing version" << row.version.descriptor.package_entry.version << "of the app";
        row.remove(conn);
    }
}

void KDeplAppStatus::eraseByNodeId(KDbConnectionPtr conn, int nodeId)
{
    kDebug3(KD_LOG) << "KDeplAppStatus::removeByNodeId with node id" << nodeId;
    for (KDeplAppStatus& row : getAllByNodeId(conn, nodeId)) {
        kDebug3(KD_LOG) << "Removing app" << row.version.app.base_url;
        row.erase(conn);
    }
}

void KDeplAppStatus::resetIds(int nodeId)
{
    node_id = nodeId;
    app_status_id = -1;
    version.app_version_id = -1;
    version.app.app_id = -1;
    version.descriptor.task_descriptor_id = -1;
    version.descriptor.package_entry.package_id = -1;
}

QString KDeplAppStatus::getSymLinkIfExists() const
{
    const QString link = kdGetSymLinkForAppStatus(*this);
    // exists() follows a link: a link whose target is gone does not count.
    return QFileInfo::exists(link) ? link : QString();
}
