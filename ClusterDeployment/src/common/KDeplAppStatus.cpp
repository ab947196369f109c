#include "KDeplAppStatus.h"

#include "KDCommon.h"
#include "KDbConnection.h"
#include "KSafeSqlQuery.h"

#include <QtCore/QDateTime>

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

void KDeplAppStatus::load(KDbConnectionPtr conn, const QString& where, const QVariantMap& values)
{
    if (!conn)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(
        QStringLiteral("select deployment_app_status.app_status_id, deployment_app_status.app_version_id, "
                       "deployment_app_status.status, deployment_app_status.node_id, "
                       "deployment_app_status.install_path, deployment_app_status.last_message, "
                       "deployment_app_status.last_updated, deployment_app_status.health_status, "
                       "deployment_app_status.health_message, deployment_app_status.next_status "
                       "from deployment_app_status "
                       "left join deployment_apps_versions on (deployment_apps_versions.app_version_id = "
                       "deployment_app_status.app_version_id) "
                       "left join deployment_apps on (deployment_apps.app_id = deployment_apps_versions.app_id) "
                       "where ") +
        where + QStringLiteral(" limit 1"));
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        query.bindValue(it.key(), it.value());
    query.execWithRetries(KD_LOG, 10);
    if (!query.next())
        return;
    app_status_id = query.value(0).toInt();
    app_version_id = query.value(1).toInt();
    status = query.value(2).toByteArray();
    node_id = query.value(3).toInt();
    install_path = query.value(4).toString();
    last_message = query.value(5).toString();
    last_updated = query.value(6).toLongLong();
    health_status = query.value(7).toByteArray();
    health_message = query.value(8).toString();
    next_status = query.value(9).toInt();
}

void KDeplAppStatus::loadByAppVersion(KDbConnectionPtr conn, int nodeId, int versionId)
{
    load(conn,
         QStringLiteral("deployment_app_status.node_id = :node_id and deployment_apps_versions.app_version_id = "
                        ":app_version_id"),
         {{QStringLiteral(":node_id"), nodeId}, {QStringLiteral(":app_version_id"), versionId}});
}

void KDeplAppStatus::loadByBaseUrl(KDbConnectionPtr conn, const QString& baseUrl)
{
    load(conn, QStringLiteral("deployment_apps.base_url = :base_url and deployment_app_status.next_status = -1"),
         {{QStringLiteral(":base_url"), baseUrl}});
}

void KDeplAppStatus::erase(KDbConnectionPtr conn)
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

void KDeplAppStatus::create(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    last_updated = QDateTime::currentSecsSinceEpoch();
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral(
        "insert into deployment_app_status (app_status_id, app_version_id, status, node_id, last_message, "
        "last_updated, health_status, health_message, install_path, next_status) values (NULL, :app_version_id, "
        ":status, :node_id, :last_message, :last_updated, :health_status, :health_message, :install_path, "
        ":next_status)"));
    query.bindValue(QStringLiteral(":app_version_id"), app_version_id);
    query.bindValue(QStringLiteral(":status"), QString::fromLatin1(status.constData()));
    query.bindValue(QStringLiteral(":node_id"), node_id);
    query.bindValue(QStringLiteral(":last_message"), last_message);
    query.bindValue(QStringLiteral(":last_updated"), last_updated);
    query.bindValue(QStringLiteral(":health_status"), QString::fromLatin1(health_status.constData()));
    query.bindValue(QStringLiteral(":health_message"), health_message);
    query.bindValue(QStringLiteral(":install_path"), install_path);
    query.bindValue(QStringLiteral(":next_status"), next_status);
    query.execWithRetries(KD_LOG, 10);
    app_status_id = query.lastInsertId().toInt();
}
