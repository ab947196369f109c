#include "KDeplTaskDescriptor.h"

#include "KDCommon.h"
#include "KDbConnection.h"
#include "KException.h"
#include "KSafeSqlQuery.h"

#include <QtCore/QDateTime>

const QByteArray KDeplTaskDescriptor::ACTIVE("ACTIVE");
const QByteArray KDeplTaskDescriptor::PENDING("PENDING");

namespace
{
const QString kUpdate = QStringLiteral(
    "update deployment_tasks_descriptors SET base_url=:base_url, user_params=:user_params, kovo_params=:kovo_params, "
    "package_id=:package_id, run_once_node_id=:run_once_node_id, status=:status WHERE "
    "task_descriptor_id=:task_descriptor_id");

} // namespace

KDeplTaskDescriptor::KDeplTaskDescriptor(const KDeplTaskDescriptor& other) : KDeplDatabaseEntry(other)
{
    *this = other;
}

KDeplTaskDescriptor& KDeplTaskDescriptor::operator=(const KDeplTaskDescriptor& other)
{
    if (this == &other)
        return *this;
    task_descriptor_id = other.task_descriptor_id;
    base_url = other.base_url;
    user_params = other.user_params;
    kovo_params = other.kovo_params;
    package_entry = other.package_entry;
    creation_time = other.creation_time;
    run_once_node_id = other.run_once_node_id;
    status = other.status;
    return *this;
}

void KDeplTaskDescriptor::bindRow(KSafeSqlQuery& query) const
{
    // serialize() throws for a parameter it could not store faithfully,
    // before anything is written.
    query.bindValue(QStringLiteral(":base_url"), kdNotNull(base_url));
    query.bindValue(QStringLiteral(":user_params"), kdNotNull(user_params.serialize()));
    query.bindValue(QStringLiteral(":kovo_params"), kdNotNull(kovo_params.serialize()));
    query.bindValue(QStringLiteral(":package_id"), package_entry.package_id);
    query.bindValue(QStringLiteral(":run_once_node_id"), run_once_node_id);
    query.bindValue(QStringLiteral(":status"), kdNotNull(kdUtf8UpToNul(status)));
}

void KDeplTaskDescriptor::readRow(KSafeSqlQuery& query)
{
    package_entry.package_id = column(query, "package_id").toInt();
    base_url = column(query, "base_url").toString();
    user_params = KDPackageParameters::fromSerialized(column(query, "user_params").toString());
    kovo_params = KDPackageParameters::fromSerialized(column(query, "kovo_params").toString());
    run_once_node_id = column(query, "run_once_node_id").toInt();
    // The schema keeps whole seconds as an integer.
    creation_time = column(query, "creation_time").toUInt();
    status = column(query, "status").toByteArray();
}

void KDeplTaskDescriptor::doSave(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    package_entry.save(conn);
    KSafeSqlQuery query(conn->getDatabase(), true);
    const bool insert = task_descriptor_id == -1;
    if (insert) {
        query.prepare(QStringLiteral(
            "insert into deployment_tasks_descriptors (task_descriptor_id, base_url, user_params, kovo_params, "
            "package_id,  creation_time, run_once_node_id, status) values (NULL, :base_url, :user_params, "
            ":kovo_params, :package_id, :creation_time, :run_once_node_id, :status)"));
        query.bindValue(QStringLiteral(":creation_time"), quint32(QDateTime::currentSecsSinceEpoch()));
    } else {
        query.prepare(kUpdate);
        query.bindValue(QStringLiteral(":task_descriptor_id"), task_descriptor_id);
    }
    bindRow(query);
    query.execWithRetries(KD_LOG, 10);
    if (insert)
        task_descriptor_id = query.lastInsertId().toInt();
}

void KDeplTaskDescriptor::update(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(kUpdate);
    query.bindValue(QStringLiteral(":task_descriptor_id"), task_descriptor_id);
    bindRow(query);
    query.execWithRetries(KD_LOG, 10);
}

void KDeplTaskDescriptor::updateKovoParams(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral(
        "update deployment_tasks_descriptors SET kovo_params=:kovo_params WHERE task_descriptor_id=:task_descriptor_id"));
    query.bindValue(QStringLiteral(":kovo_params"), kdNotNull(kovo_params.serialize()));
    query.bindValue(QStringLiteral(":task_descriptor_id"), task_descriptor_id);
    query.execWithRetries(KD_LOG, 10);
}

void KDeplTaskDescriptor::doLoad(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    if (task_descriptor_id == -1)
        throw KException("Invalid TaskDescriptor id (-1)");
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("select * from deployment_tasks_descriptors where task_descriptor_id=:task_descriptor_id"));
    query.bindValue(QStringLiteral(":task_descriptor_id"), task_descriptor_id);
    query.execWithRetries(KD_LOG, 10);
    if (!query.next()) {
        kDebugError(KD_LOG) << QStringLiteral("No TaskDescriptor found for id %1").arg(task_descriptor_id);
        return;
    }
    readRow(query);
    if (package_entry.package_id != -1)
        package_entry.load(conn);
}

void KDeplTaskDescriptor::createFromQuery(KSafeSqlQuery& query)
{
    readRow(query);
    task_descriptor_id = int(column(query, "task_descriptor_id").toLongLong());
    package_entry.createFromQuery(query);
}

void KDeplTaskDescriptor::doRemove(KDbConnectionPtr conn)
{
    kDebug3(KD_LOG) << "KDeplTaskDescriptor::doRemove for id" << task_descriptor_id;
    if (!conn || task_descriptor_id == -1)
        return;
    const QString guard = QStringLiteral("\n\t\t\t\t\t\t and not exists (select task_descriptor_id from %1 where "
                                         "%1.task_descriptor_id = deployment_tasks_descriptors.task_descriptor_id)");
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("delete from deployment_tasks_descriptors where task_descriptor_id = :task_descriptor_id") +
                  guard.arg(QLatin1String("deployment_tasks")) + guard.arg(QLatin1String("deployment_apps_versions")) +
                  guard.arg(QLatin1String("deployment_plugins_versions")) +
                  guard.arg(QLatin1String("deployment_libs_versions")));
    query.bindValue(QStringLiteral(":task_descriptor_id"), task_descriptor_id);
    query.exec();
    if (query.numRowsAffected() == 1)
        kDebug3(KD_LOG) << "KDeplTaskDescriptor::doRemove deleted id" << task_descriptor_id;
}

void KDeplTaskDescriptor::remove(KDbConnectionPtr conn)
{
    doRemove(conn);
    package_entry.remove(conn);
}

bool KDeplTaskDescriptor::getIgnoreFailures() const
{
    return kovo_params.getValue(QStringLiteral("ignoreFailures")) == QLatin1String("1");
}

QString KDeplTaskDescriptor::getUserAppName() const
{
    const QString name = kovo_params.getValue(QStringLiteral("userApplicationName"));
    return name.isEmpty() ? package_entry.name : name;
}

QStringList KDeplTaskDescriptor::getAllBaseUrls(KDbConnectionPtr conn)
{
    kDebug3(KD_LOG) << "KDeplTaskDescriptor::getAllBaseUrls called";
    QStringList urls;
    if (!conn)
        return urls;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("select distinct base_url from deployment_tasks_descriptors"));
    query.execWithRetries(KD_LOG, 10);
    while (query.next()) {
        const QString url = query.value(0).toString();
        kDebug2(KD_LOG) << "KDeplTaskDescriptor::getAllBaseUrls found" << url;
        urls << url;
    }
    return urls;
}
