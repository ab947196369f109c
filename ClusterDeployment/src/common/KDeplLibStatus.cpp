#include "KDeplLibStatus.h"

#include "KDCommon.h"
#include "KDbConnection.h"
#include "KSafeSqlQuery.h"

#include <QtCore/QDateTime>

const QByteArray KDeplLibStatus::UPLOADING("UPLOADING");
const QByteArray KDeplLibStatus::UPLOADING_ERROR("UPLOADING_ERROR");
const QByteArray KDeplLibStatus::STAGING("STAGING");
const QByteArray KDeplLibStatus::STAGING_ERROR("STAGING_ERROR");
const QByteArray KDeplLibStatus::STAGED("STAGED");
const QByteArray KDeplLibStatus::ACTIVE("ACTIVE");
const QByteArray KDeplLibStatus::UNSTAGING("UNSTAGING");
const QByteArray KDeplLibStatus::UNSTAGING_ERROR("UNSTAGING_ERROR");
const QByteArray KDeplLibStatus::WAITING_FOR_DEPLOY("WAITING_FOR_DEPLOY");
const QByteArray KDeplLibStatus::WAITING_FOR_REMOVE("WAITING_FOR_REMOVE");
const QByteArray KDeplLibStatus::WAITING_FOR_REDEPLOY("WAITING_FOR_REDEPLOY");
const QByteArray KDeplLibStatus::INTEGRATION_CANDIDATE("INTEGRATION_CANDIDATE");

void KDeplLibStatus::loadByLibVersion(KDbConnectionPtr conn, int nodeId, int libVersionId)
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("select lib_status_id, lib_version_id, status, node_id, install_path, last_message, "
                                 "last_updated from deployment_libs_status where node_id=:node_id and "
                                 "lib_version_id = :lib_version_id LIMIT 1"));
    query.bindValue(QStringLiteral(":node_id"), nodeId);
    query.bindValue(QStringLiteral(":lib_version_id"), libVersionId);
    query.execWithRetries(KD_LOG, 10);
    if (!query.next())
        return;
    lib_status_id = query.value(0).toInt();
    lib_version_id = query.value(1).toInt();
    status = query.value(2).toByteArray();
    node_id = query.value(3).toInt();
    install_path = query.value(4).toString();
    last_message = query.value(5).toString();
    last_updated = query.value(6).toLongLong();
}

void KDeplLibStatus::create(KDbConnectionPtr conn)
{
    last_updated = QDateTime::currentSecsSinceEpoch();
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("insert into deployment_libs_status (lib_status_id, lib_version_id, status, node_id, "
                                 "last_message, last_updated, install_path) values (NULL, :lib_version_id, :status, "
                                 ":node_id, :last_message, :last_updated, :install_path)"));
    query.bindValue(QStringLiteral(":lib_version_id"), lib_version_id);
    query.bindValue(QStringLiteral(":status"), QString::fromLatin1(status.constData()));
    query.bindValue(QStringLiteral(":node_id"), node_id);
    query.bindValue(QStringLiteral(":last_message"), last_message);
    query.bindValue(QStringLiteral(":last_updated"), last_updated);
    query.bindValue(QStringLiteral(":install_path"), install_path);
    query.execWithRetries(KD_LOG, 10);
    lib_status_id = query.lastInsertId().toInt();
}
