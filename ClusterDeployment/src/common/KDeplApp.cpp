#include "KDeplApp.h"

#include "KDCommon.h"
#include "KDbConnection.h"
#include "KDeplAppStatus.h"
#include "KSafeSqlQuery.h"

#include <QtCore/QStringList>

#include <ctime>

const QByteArray KDeplApp::VHOST_STATUS_WAITING_ATTACH("WAITING_ATTACH");
const QByteArray KDeplApp::VHOST_STATUS_WAITING_DETACH("WAITING_DETACH");
const QByteArray KDeplApp::VHOST_STATUS_ATTACHING("ATTACHING");
const QByteArray KDeplApp::VHOST_STATUS_DETACHING("DETACHING");
const QByteArray KDeplApp::VHOST_STATUS_ATTACH_ERROR("ATTACH_ERROR");
const QByteArray KDeplApp::VHOST_STATUS_DETACH_ERROR("DETACH_ERROR");
const QByteArray KDeplApp::VHOST_STATUS_ATTACHED("ATTACHED");

namespace
{
const QString kDefaultServer = QStringLiteral("<default-server>");

// The port of the web server's default virtual host: 0 when there is no
// such host, 80 when its name carries no single port.
int defaultServerPort(const QSqlDatabase& db)
{
    KSafeSqlQuery query(db, true);
    query.prepare(QStringLiteral("select distinct name from deployment_vhosts where name like '%default-server%'"));
    query.execWithRetries(KD_LOG, 10);
    if (!query.next())
        return 0;
    const QStringList parts = query.value(0).toString().split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (parts.size() != 2)
        return 80;
    return parts.at(1).toInt();
}

QString fromUtf8UpToNul(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes.constData());
}
} // namespace

QList<KDeplApp> KDeplApp::getAllInstalledApps(KDbConnectionPtr conn, bool withDefaultServerPort)
{
    if (!conn) {
        kDebug3(KD_LOG) << "KDeplApp::getAllInstalledApps called";
        kDebug2(KD_LOG) << "KDeplApp::getAllInstalledApps found" << 0 << "apps";
        return QList<KDeplApp>();
    }
    return getAllInstalledApps(conn->getDatabase(), withDefaultServerPort);
}

QList<KDeplApp> KDeplApp::getAllInstalledApps(QSqlDatabase db, bool withDefaultServerPort)
{
    kDebug3(KD_LOG) << "KDeplApp::getAllInstalledApps called";
    const int port = withDefaultServerPort ? defaultServerPort(db) : 0;

    KSafeSqlQuery query(db, true);
    query.prepare(QStringLiteral(
        "select distinct deployment_apps.app_id, deployment_apps.base_url, deployment_apps.user_app_name "
        "from deployment_apps "
        "inner join deployment_apps_versions on deployment_apps_versions.app_id = deployment_apps.app_id "
        "inner join deployment_app_status on deployment_app_status.app_version_id = "
        "deployment_apps_versions.app_version_id "
        "where deployment_app_status.node_id <> -1 and deployment_app_status.status <> :status"));
    query.bindValue(QStringLiteral(":status"), QString::fromLatin1(KDeplAppStatus::INTEGRATION_CANDIDATE.constData()));
    query.execWithRetries(KD_LOG, 10);

    QList<KDeplApp> apps;
    while (query.next()) {
        KDeplApp app;
        app.app_id = query.value(0).toInt();
        app.base_url = query.value(1).toString();
        app.user_app_name = fromUtf8UpToNul(query.value(2).toByteArray());
        if (port != 0 && port != 80)
            app.base_url.replace(kDefaultServer + QLatin1Char('/'),
                                 QStringLiteral("%1:%2/").arg(kDefaultServer).arg(port), Qt::CaseSensitive);
        apps.append(app);
    }
    kDebug2(KD_LOG) << "KDeplApp::getAllInstalledApps found" << apps.size() << "apps";
    return apps;
}

QStringList KDeplApp::getActiveBaseUrls(KDbConnectionPtr conn)
{
    kDebug3(KD_LOG) << "KDeplApp::getActiveBaseUrls called";
    QStringList urls;
    if (!conn)
        return urls;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral(
        "select distinct deployment_apps.base_url from deployment_apps "
        "inner join deployment_apps_versions on deployment_apps_versions.app_id = deployment_apps.app_id "
        "inner join deployment_app_status on deployment_app_status.app_version_id = "
        "deployment_apps_versions.app_version_id "
        "where deployment_app_status.node_id <> -1 and deployment_app_status.status <> :status"));
    query.bindValue(QStringLiteral(":status"), QString::fromLatin1(KDeplAppStatus::INTEGRATION_CANDIDATE.constData()));
    query.execWithRetries(KD_LOG, 10);
    while (query.next())
        urls << query.value(0).toString();
    kDebug3(KD_LOG) << "KDeplApp::getActiveBaseUrls found" << urls.size();
    return urls;
}

QList<qlonglong> KDeplApp::getVhostsIds(KDbConnectionPtr conn) const
{
    QList<qlonglong> ids;
    if (!conn)
        return ids;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("select distinct vhost_id from deployment_apps_vhosts_status where app_id = :app_id"));
    query.bindValue(QStringLiteral(":app_id"), app_id);
    query.execWithRetries(KD_LOG, 10);
    while (query.next()) {
        const qlonglong id = query.value(0).toLongLong();
        if (!ids.contains(id))
            ids << id;
    }
    return ids;
}

void KDeplApp::updateVhostsIds(KDbConnectionPtr conn, const QList<qlonglong>& vhostIds, int nodeId) const
{
    if (!conn || vhostIds.isEmpty() || app_id == -1)
        return;
    KSafeSqlQuery remove(conn->getDatabase(), true);
    remove.prepare(
        QStringLiteral("delete from deployment_apps_vhosts_status where app_id=:app_id and node_id=:node_id"));
    remove.bindValue(QStringLiteral(":app_id"), app_id);
    remove.bindValue(QStringLiteral(":node_id"), nodeId);
    remove.exec();

    QList<qlonglong> distinct;
    for (qlonglong id : vhostIds) {
        if (!distinct.contains(id))
            distinct << id;
    }
    KSafeSqlQuery insert(conn->getDatabase(), true);
    insert.prepare(QStringLiteral("insert into deployment_apps_vhosts_status (app_id, vhost_id, status, last_message, "
                                  "last_updated, node_id) values  (:app_id, :vhost_id, :status, :last_message, "
                                  ":last_updated, :node_id)"));
    for (qlonglong id : distinct) {
        insert.bindValue(QStringLiteral(":app_id"), app_id);
        insert.bindValue(QStringLiteral(":vhost_id"), id);
        insert.bindValue(QStringLiteral(":status"), VHOST_STATUS_ATTACHED);
        insert.bindValue(QStringLiteral(":last_message"), QStringLiteral(""));
        insert.bindValue(QStringLiteral(":last_updated"), qint64(::time(nullptr)));
        insert.bindValue(QStringLiteral(":node_id"), nodeId);
        insert.execWithRetries(KD_LOG, 10);
    }
}

void KDeplApp::updateApplicationPool(KDbConnectionPtr conn) const
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("UPDATE deployment_apps SET application_pool=:application_pool where app_id=:app_id"));
    query.bindValue(QStringLiteral(":application_pool"), application_pool.isNull() ? QStringLiteral("") : application_pool);
    query.bindValue(QStringLiteral(":app_id"), app_id);
    query.execWithRetries(KD_LOG, 10);
}

QList<qlonglong> KDeplApp::getVhostIdsWithApps(KDbConnectionPtr conn)
{
    QList<qlonglong> ids;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.execWithRetries(QStringLiteral("select distinct vhost_id from deployment_apps_vhosts_status"), KD_LOG, 10);
    while (query.next())
        ids << query.value(0).toLongLong();
    return ids;
}
