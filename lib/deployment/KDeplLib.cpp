#include "KDeplLib.h"

#include "KDCommon.h"
#include "KDbConnection.h"
#include "KException.h"
#include "KSafeSqlQuery.h"

void KDeplLib::doLoad(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    if (lib_id == -1)
        throw KException("KDeplLib::doLoad no id provided");
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("select * from deployment_libs where lib_id=:lib_id LIMIT 1"));
    query.bindValue(QStringLiteral(":lib_id"), lib_id);
    query.execWithRetries(KD_LOG, 10);
    if (!query.next())
        return;
    lib_id = column(query, "lib_id").toInt();
    is_defined = column(query, "is_defined").toBool();
}

void KDeplLib::doLoadById(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    if (lib_id == -1)
        throw KException("KDeplLib::doLoadById no id provided");
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("select * from deployment_libs where lib_id=:lib_id"));
    query.bindValue(QStringLiteral(":lib_id"), lib_id);
    query.execWithRetries(KD_LOG, 10);
    if (query.next())
        lib_id = column(query, "lib_id").toInt();
}

void KDeplLib::doSave(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    const bool insert = lib_id == -1;
    if (insert) {
        query.prepare(QStringLiteral("insert into deployment_libs (lib_id, is_defined) values (NULL, :is_defined)"));
    } else {
        query.prepare(QStringLiteral("update deployment_libs SET is_defined=:is_defined WHERE lib_id=:lib_id"));
        query.bindValue(QStringLiteral(":lib_id"), lib_id);
    }
    query.bindValue(QStringLiteral(":is_defined"), is_defined ? 1 : 0);
    query.execWithRetries(KD_LOG, 10);
    if (insert)
        lib_id = query.lastInsertId().toInt();
}

void KDeplLib::doRemove(KDbConnectionPtr conn)
{
    if (!conn || lib_id == -1)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("delete from deployment_libs where lib_id = :lib_id and lib_id not in (select "
                                 "lib_id from deployment_libs_versions)"));
    query.bindValue(QStringLiteral(":lib_id"), lib_id);
    query.exec();
}

void KDeplLib::loadJoined(KDbConnectionPtr conn, const QString& statement, const QString& name, const int* nodeId)
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(statement);
    query.bindValue(QStringLiteral(":name"), name);
    if (nodeId)
        query.bindValue(QStringLiteral(":node_id"), *nodeId);
    query.execWithRetries(KD_LOG, 10);
    if (!query.next())
        return;
    lib_id = column(query, "lib_id").toInt();
    is_defined = column(query, "is_defined").toBool();
}

namespace
{
const QString kByName = QStringLiteral(
    " from deployment_libs_versions"
    " join deployment_libs on (deployment_libs.lib_id = deployment_libs_versions.lib_id)"
    " join deployment_tasks_descriptors on (deployment_libs_versions.task_descriptor_id = "
    "deployment_tasks_descriptors.task_descriptor_id)"
    " join deployment_packages on (deployment_packages.package_id = deployment_tasks_descriptors.package_id)");
} // namespace

void KDeplLib::loadByName(KDbConnectionPtr conn, const QString& name)
{
    loadJoined(conn,
               QStringLiteral("select deployment_libs.*, deployment_libs_versions.*") + kByName +
                   QStringLiteral(" where deployment_packages.name = :name limit 1"),
               name, nullptr);
}

void KDeplLib::loadByNameAndNodeId(KDbConnectionPtr conn, const QString& name, int nodeId)
{
    loadJoined(conn,
               QStringLiteral("select deployment_libs.*, deployment_libs_versions.*, deployment_libs_status.*") + kByName +
                   QStringLiteral(" join deployment_libs_status on (deployment_libs_status.lib_version_id = "
                                  "deployment_libs_versions.lib_version_id) where deployment_packages.name = :name "
                                  "and deployment_libs_status.node_id = :node_id limit 1"),
               name, &nodeId);
}
