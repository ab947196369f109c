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

namespace
{
quint32 now()
{
    return quint32(QDateTime::currentSecsSinceEpoch());
}

const QString kJoins = QStringLiteral(
    " from deployment_libs_status"
    " left join deployment_libs_versions on (deployment_libs_status.lib_version_id = "
    "deployment_libs_versions.lib_version_id)"
    " left join deployment_libs on (deployment_libs_versions.lib_id = deployment_libs.lib_id)"
    " left join deployment_tasks_descriptors on (deployment_libs_versions.task_descriptor_id = "
    "deployment_tasks_descriptors.task_descriptor_id)"
    " left join deployment_packages on (deployment_tasks_descriptors.package_id = deployment_packages.package_id)");

const QString kFlatOrder = QStringLiteral(" order by deployment_libs_versions.creation_time DESC");

// One record per row of the executed query, in the database's order.
template <typename List>
List collect(KDbConnectionPtr conn, KSafeSqlQuery& query)
{
    query.execWithRetries(KD_LOG, 10);
    List list;
    while (query.next()) {
        KDeplLibStatus one;
        one.createFromQuery(conn, query);
        list.push_back(one);
    }
    return list;
}
} // namespace

KDeplLibStatus::KDeplLibStatus() : last_updated(now()) {}

QString KDeplLibStatus::completeSelect()
{
    return QStringLiteral("select deployment_libs.*, deployment_libs_versions.*, deployment_libs_status.*, "
                          "deployment_packages.*") +
           kJoins;
}

void KDeplLibStatus::createFromQuery(KDbConnectionPtr conn, KSafeSqlQuery& query)
{
    lib_status_id = column(query, "lib_status_id").toInt();
    status = column(query, "status").toByteArray();
    node_id = column(query, "node_id").toInt();
    last_message = column(query, "last_message").toString();
    last_updated = column(query, "last_updated").toUInt();
    install_path = column(query, "install_path").toString();
    version.lib_version_id = column(query, "lib_version_id").toInt();
    KDeplPackageEntry& package = version.descriptor.package_entry;
    package.name = column(query, "name").toString();
    package.version = column(query, "version").toString();
    package.package_descriptor = column(query, "package_descriptor").toString();
    version.name = package.name;
    version.version = package.version;
    lib_version_id = version.lib_version_id;
    if (conn)
        version.load(conn);
}

void KDeplLibStatus::doSave(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    version.doSave(conn);
    create(conn);
}

void KDeplLibStatus::create(KDbConnectionPtr conn)
{
    const int versionId = version.lib_version_id != -1 ? version.lib_version_id : lib_version_id;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("insert into deployment_libs_status (lib_status_id, lib_version_id, status, node_id, "
                                 "last_message, last_updated, install_path) values (NULL, :lib_version_id, :status, "
                                 ":node_id, :last_message, :last_updated, :install_path)"));
    query.bindValue(QStringLiteral(":lib_version_id"), versionId);
    query.bindValue(QStringLiteral(":status"), kdNotNull(kdUtf8UpToNul(status)));
    query.bindValue(QStringLiteral(":node_id"), node_id);
    query.bindValue(QStringLiteral(":last_message"), kdNotNull(last_message));
    query.bindValue(QStringLiteral(":last_updated"), now());
    query.bindValue(QStringLiteral(":install_path"), kdNotNull(install_path));
    query.execWithRetries(KD_LOG, 10);
    if (lib_status_id == -1)
        lib_status_id = query.lastInsertId().toInt();
}

void KDeplLibStatus::updateStatus(KDbConnectionPtr conn)
{
    if (lib_status_id == -1)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("update deployment_libs_status SET status=:status, last_message=:last_message, "
                                 "last_updated = :last_updated WHERE lib_status_id=:lib_status_id"));
    query.bindValue(QStringLiteral(":status"), kdNotNull(kdUtf8UpToNul(status)));
    query.bindValue(QStringLiteral(":last_message"), kdNotNull(last_message));
    query.bindValue(QStringLiteral(":last_updated"), now());
    query.bindValue(QStringLiteral(":lib_status_id"), lib_status_id);
    query.execWithRetries(KD_LOG, 10);
}

void KDeplLibStatus::updateInstallPath(KDbConnectionPtr conn)
{
    if (lib_status_id == -1)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(
        QStringLiteral("update deployment_libs_status SET install_path=:install_path WHERE lib_status_id=:lib_status_id"));
    query.bindValue(QStringLiteral(":install_path"), kdNotNull(install_path));
    query.bindValue(QStringLiteral(":lib_status_id"), lib_status_id);
    query.execWithRetries(KD_LOG, 10);
}

void KDeplLibStatus::doRemove(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    kDebug3(KD_LOG) << "Deleting library status" << lib_status_id;
    if (lib_status_id == -1)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("delete from deployment_libs_status where lib_status_id = :lib_status_id"));
    query.bindValue(QStringLiteral(":lib_status_id"), lib_status_id);
    query.exec();
}

void KDeplLibStatus::remove(KDbConnectionPtr conn)
{
    doRemove(conn);
    version.remove(conn);
}

KDeplLibStatus& KDeplLibStatus::resetIds(int nodeId)
{
    node_id = nodeId;
    lib_status_id = -1;
    lib_version_id = -1;
    version.lib_version_id = -1;
    version.lib.lib_id = -1;
    version.descriptor.task_descriptor_id = -1;
    version.descriptor.package_entry.package_id = -1;
    return *this;
}

bool KDeplLibStatus::loadFirst(KDbConnectionPtr conn, KSafeSqlQuery& query)
{
    query.execWithRetries(KD_LOG, 10);
    if (!query.next())
        return false;
    createFromQuery(conn, query);
    return true;
}

void KDeplLibStatus::loadByLibVersion(KDbConnectionPtr conn, int nodeId, int libVersionId)
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(completeSelect() + QStringLiteral(" where node_id=:node_id and deployment_libs_versions.lib_version_id "
                                                    "= :lib_version_id LIMIT 1"));
    query.bindValue(QStringLiteral(":node_id"), nodeId);
    query.bindValue(QStringLiteral(":lib_version_id"), libVersionId);
    loadFirst(conn, query);
}

void KDeplLibStatus::loadByNameAndVersion(KDbConnectionPtr conn, int nodeId, const QString& name,
                                          const QString& packageVersion)
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    const QString where = nodeId == -1
        ? QStringLiteral(" where name=:name and deployment_packages.version=:version LIMIT 1")
        : QStringLiteral(" where node_id=:node_id and name=:name and deployment_packages.version=:version LIMIT 1");
    query.prepare(completeSelect() + where);
    if (nodeId != -1)
        query.bindValue(QStringLiteral(":node_id"), nodeId);
    query.bindValue(QStringLiteral(":name"), name);
    query.bindValue(QStringLiteral(":version"), packageVersion);
    loadFirst(conn, query);
}

void KDeplLibStatus::loadDefaultVersion(KDbConnectionPtr conn, int nodeId, const QString& name)
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(completeSelect() +
                  QStringLiteral(" where node_id=:node_id and name=:name and deployment_libs_versions.is_default=1 LIMIT 1"));
    query.bindValue(QStringLiteral(":node_id"), nodeId);
    query.bindValue(QStringLiteral(":name"), name);
    loadFirst(conn, query);
}

QList<KDeplLibStatus> KDeplLibStatus::getAllByLibraryId(KDbConnectionPtr conn, int nodeId, int libId)
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(completeSelect() + QStringLiteral(" where node_id=:node_id and deployment_libs.lib_id=:lib_id"));
    query.bindValue(QStringLiteral(":node_id"), nodeId);
    query.bindValue(QStringLiteral(":lib_id"), libId);
    return collect<QList<KDeplLibStatus>>(conn, query);
}

QList<KDeplLibStatus> KDeplLibStatus::getAllByNodeId(KDbConnectionPtr conn, int nodeId)
{
    if (!conn)
        return {};
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(completeSelect() + QStringLiteral(" where node_id=:node_id"));
    query.bindValue(QStringLiteral(":node_id"), nodeId);
    return collect<QList<KDeplLibStatus>>(conn, query);
}

std::list<KDeplLibStatus> KDeplLibStatus::getByNodeId(KDbConnectionPtr conn, int nodeId)
{
    if (!conn)
        return {};
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("select deployment_libs_status.*, deployment_libs_versions.*, deployment_libs.*, "
                                 "deployment_packages.name, deployment_packages.version, "
                                 "deployment_packages.package_descriptor") +
                  kJoins + QStringLiteral(" where node_id=:node_id"));
    query.bindValue(QStringLiteral(":node_id"), nodeId);
    return collect<std::list<KDeplLibStatus>>(conn, query);
}

void KDeplLibStatus::loadFlatByName(const QSqlDatabase& db, int nodeId, const QString& name)
{
    KSafeSqlQuery query(db, true);
    const QString where = nodeId == -1 ? QStringLiteral(" where name=:name") : QStringLiteral(" where node_id=:node_id and name=:name");
    query.prepare(completeSelect() + where + kFlatOrder + QStringLiteral(" LIMIT 1"));
    if (nodeId != -1)
        query.bindValue(QStringLiteral(":node_id"), nodeId);
    query.bindValue(QStringLiteral(":name"), name);
    loadFirst(KDbConnectionPtr(), query);
}

void KDeplLibStatus::loadFlatByNameAndVersion(const QSqlDatabase& db, int nodeId, const QString& name,
                                              const QString& packageVersion)
{
    KSafeSqlQuery query(db, true);
    const QString where = nodeId == -1
        ? QStringLiteral(" where name=:name and deployment_packages.version=:version")
        : QStringLiteral(" where node_id=:node_id and name=:name and deployment_packages.version=:version");
    query.prepare(completeSelect() + where + kFlatOrder + QStringLiteral(" LIMIT 1"));
    if (nodeId != -1)
        query.bindValue(QStringLiteral(":node_id"), nodeId);
    query.bindValue(QStringLiteral(":name"), name);
    query.bindValue(QStringLiteral(":version"), packageVersion);
    loadFirst(KDbConnectionPtr(), query);
}

QList<KDeplLibStatus> KDeplLibStatus::getAllFlat(const QSqlDatabase& db, int nodeId)
{
    KSafeSqlQuery query(db, true);
    query.prepare(completeSelect() + (nodeId == -1 ? QString() : QStringLiteral(" where node_id=:node_id")) + kFlatOrder);
    if (nodeId != -1)
        query.bindValue(QStringLiteral(":node_id"), nodeId);
    return collect<QList<KDeplLibStatus>>(KDbConnectionPtr(), query);
}
