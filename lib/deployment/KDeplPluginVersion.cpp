#include "KDeplPluginVersion.h"

#include "KDCommon.h"
#include "KDbConnection.h"
#include "KSafeSqlQuery.h"

#include <limits>

namespace
{
// Times are stored as unsigned 32-bit seconds; a null time as the largest.
quint32 storedTime(const QDateTime& time)
{
    return time.isNull() ? std::numeric_limits<quint32>::max() : quint32(time.toSecsSinceEpoch());
}

QDateTime readTime(const QVariant& value)
{
    return QDateTime::fromSecsSinceEpoch(qint64(quint32(value.toLongLong())));
}
} // namespace

void KDeplPluginVersion::refreshSummary()
{
    name = descriptor.package_entry.name;
    version = descriptor.package_entry.version;
    task_descriptor_id = descriptor.task_descriptor_id;
}

void KDeplPluginVersion::create(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral(
        "insert into deployment_plugins_versions (plugin_id, task_descriptor_id, type_route, type_oxlen, type_ks_ui, "
        "creation_time, last_used) values (:plugin_id, :task_descriptor_id, :type_route, :type_oxlen, :type_ks_ui, "
        ":creation_time, :last_used)"));
    query.bindValue(QStringLiteral(":plugin_id"), plugin.plugin_id);
    query.bindValue(QStringLiteral(":task_descriptor_id"), descriptor.task_descriptor_id);
    query.bindValue(QStringLiteral(":type_route"), type_route);
    query.bindValue(QStringLiteral(":type_oxlen"), type_oxlen);
    query.bindValue(QStringLiteral(":type_ks_ui"), type_ks_ui);
    query.bindValue(QStringLiteral(":creation_time"), storedTime(creation_time));
    query.bindValue(QStringLiteral(":last_used"), storedTime(last_used));
    query.execWithRetries(KD_LOG, 10);
    plugin_version_id = query.lastInsertId().toLongLong();
}

void KDeplPluginVersion::save(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    plugin.save(conn);
    descriptor.save(conn);
    refreshSummary();
    create(conn);
}

void KDeplPluginVersion::remove(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("DELETE FROM deployment_plugins_versions WHERE plugin_version_id = :id1 and not exists "
                                 "(select 1 from deployment_plugins_status where "
                                 "deployment_plugins_status.plugin_version_id = :id2 )"));
    query.bindValue(QStringLiteral(":id1"), plugin_version_id);
    query.bindValue(QStringLiteral(":id2"), plugin_version_id);
    query.execWithRetries(KD_LOG, 10);
    descriptor.remove(conn);
    plugin.remove(conn);
}

void KDeplPluginVersion::createFromQuery(KSafeSqlQuery& query)
{
    if (plugin.plugin_id < 1) {
        plugin.createFromQuery(query);
        if (plugin.plugin_id < 1)
            return;
    }
    if (descriptor.task_descriptor_id < 1) {
        descriptor.createFromQuery(query);
        if (descriptor.task_descriptor_id < 1)
            return;
    }
    plugin_version_id = KDeplDatabaseEntry::column(query, "plugin_version_id").toInt();
    type_route = KDeplDatabaseEntry::column(query, "type_route").toBool();
    type_oxlen = KDeplDatabaseEntry::column(query, "type_oxlen").toBool();
    type_ks_ui = KDeplDatabaseEntry::column(query, "type_ks_ui").toBool();
    creation_time = readTime(KDeplDatabaseEntry::column(query, "creation_time"));
    last_used = readTime(KDeplDatabaseEntry::column(query, "last_used"));
    refreshSummary();
}

void KDeplPluginVersion::loadByName(KDbConnectionPtr conn, const QString& packageName)
{
    if (!conn)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("%1 %2 LIMIT 1")
                      .arg(getCompleteSqlQuery(), QStringLiteral("where deployment_packages.name=:plugin_name")));
    query.bindValue(QStringLiteral(":plugin_name"), packageName);
    query.execWithRetries(KD_LOG, 10);
    if (!query.next())
        return;
    plugin.createFromQuery(query);
    if (plugin.plugin_id < 1)
        return;
    createFromQuery(query);
}

QList<KDeplPluginVersion> KDeplPluginVersion::getAll(KDbConnectionPtr conn)
{
    if (!conn)
        return {};
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(getCompleteSqlQuery());
    query.execWithRetries(KD_LOG, 10);
    QList<KDeplPluginVersion> versions;
    while (query.next()) {
        KDeplPluginVersion one;
        one.createFromQuery(query);
        if (one.plugin_version_id > 0)
            versions << one;
    }
    return versions;
}
