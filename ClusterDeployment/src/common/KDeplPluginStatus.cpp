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

void KDeplPluginStatus::loadByPluginVersion(KDbConnectionPtr conn, int nodeId, qint64 pluginVersionId)
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("select plugin_status_id, plugin_version_id, status, node_id, install_path, "
                                 "last_message, last_updated, next_status from deployment_plugins_status where "
                                 "deployment_plugins_status.node_id = :node_id AND "
                                 "deployment_plugins_status.plugin_version_id = :plugin_version_id"));
    query.bindValue(QStringLiteral(":node_id"), nodeId);
    query.bindValue(QStringLiteral(":plugin_version_id"), pluginVersionId);
    query.execWithRetries(KD_LOG, 10);
    if (!query.next())
        return;
    plugin_status_id = query.value(0).toInt();
    version.plugin_version_id = query.value(1).toLongLong();
    status = query.value(2).toByteArray();
    node_id = query.value(3).toInt();
    install_path = query.value(4).toString();
    last_message = query.value(5).toString();
    last_updated = query.value(6).toLongLong();
    next_status = query.value(7).toInt();
}

void KDeplPluginStatus::create(KDbConnectionPtr conn)
{
    last_updated = QDateTime::currentSecsSinceEpoch();
    const QByteArray word = status.isEmpty() ? WAITING_FOR_DEPLOY : status;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("insert into deployment_plugins_status (plugin_version_id, status, node_id, "
                                 "install_path, last_message, last_updated, next_status) values (:plugin_version_id, "
                                 ":status, :node_id, :install_path, :last_message, :last_updated, :next_status)"));
    query.bindValue(QStringLiteral(":plugin_version_id"), version.plugin_version_id);
    query.bindValue(QStringLiteral(":status"), QString::fromLatin1(word.constData()));
    query.bindValue(QStringLiteral(":node_id"), node_id);
    query.bindValue(QStringLiteral(":install_path"), install_path);
    query.bindValue(QStringLiteral(":last_message"), last_message);
    query.bindValue(QStringLiteral(":last_updated"), last_updated);
    query.bindValue(QStringLiteral(":next_status"), next_status);
    query.execWithRetries(KD_LOG, 10);
    plugin_status_id = query.lastInsertId().toInt();
}
