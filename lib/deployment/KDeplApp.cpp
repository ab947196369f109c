#include "KDeplApp.h"

#include "KDCommon.h"
#include "KDbConnection.h"
#include "KDeplAppStatus.h"
#include "KException.h"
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
// The de-duplicating reader of the vhost id lists: first occurrence order.
QList<qlonglong> distinctIds(KSafeSqlQuery& query)
{
    QList<qlonglong> ids;
    while (query.next()) {
        const qlonglong id = query.value(0).toLongLong();
        if (!ids.contains(id))
            ids << id;
    }
    return ids;
}

const QString kStatusJoin = QStringLiteral(
    "inner join deployment_apps_versions on deployment_apps_versions.app_id = deployment_apps.app_id "
    "inner join deployment_app_status on deployment_app_status.app_version_id = "
    "deployment_apps_versions.app_version_id ");
// On a node and not a candidate for integration (bound to :status).
const QString kActiveCondition =
    QStringLiteral("where deployment_app_status.node_id <> -1 and deployment_app_status.status <> :status");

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
    query.prepare(QStringLiteral("select distinct deployment_apps.app_id, deployment_apps.base_url, "
                                 "deployment_apps.user_app_name from deployment_apps ") +
                  kStatusJoin + kActiveCondition);
    query.bindValue(QStringLiteral(":status"), QString::fromLatin1(KDeplAppStatus::INTEGRATION_CANDIDATE.constData()));
    query.execWithRetries(KD_LOG, 10);

    QList<KDeplApp> apps;
    while (query.next()) {
        KDeplApp app;
        app.app_id = query.value(0).toInt();
        app.base_url = query.value(1).toString();
        app.user_app_name = kdUtf8UpToNul(query.value(2).toByteArray());
        if (port != 0 && port != 80)
            app.base_url.replace(KD_DEFAULT_SERVER + QLatin1Char('/'),
                                 QStringLiteral("%1:%2/").arg(KD_DEFAULT_SERVER).arg(port), Qt::CaseSensitive);
        apps.append(app);
    }
    kDebug2(KD_LOG) << "KDeplApp::getAllInstalledApps found" << apps.size() << "apps";
    return apps;
}

QStringList KDeplApp::getActiveBaseUrls(KDbConnectionPtr conn)
{
    kDebug3(KD_LOG) << "KDeplApp::getActiveBaseUrls called";
    QStringList urls;
    if (conn) {
        KSafeSqlQuery query(conn->getDatabase(), true);
        query.prepare(QStringLiteral("select distinct deployment_apps.base_url from deployment_apps ") + kStatusJoin +
                      kActiveCondition);
        query.bindValue(QStringLiteral(":status"), QString::fromLatin1(KDeplAppStatus::INTEGRATION_CANDIDATE.constData()));
        query.execWithRetries(KD_LOG, 10);
        while (query.next()) {
            urls << query.value(0).toString();
            kDebug3(KD_LOG) << "KDeplApp::getActiveBaseUrls found" << urls.last();
        }
    }
    kDebug3(KD_LOG) << "KDeplApp::getActiveBaseUrls found" << urls.size() << "apps";
    return urls;
}

QStringList KDeplApp::getDeployedBaseUrls(KDbConnectionPtr conn)
{
    kDebug3(KD_LOG) << "KDeplApp::getDeployedBaseUrls called";
    QStringList urls;
    if (conn) {
        KSafeSqlQuery query(conn->getDatabase(), true);
        query.prepare(QStringLiteral(
            "select distinct deployment_apps.base_url from deployment_apps "
            "left join deployment_apps_versions on deployment_apps_versions.app_id = deployment_apps.app_id "
            "inner join deployment_app_status on deployment_app_status.app_version_id = "
            "deployment_apps_versions.app_version_id "
            "where deployment_app_status.node_id <> -1 and deployment_apps.is_defined = 0"));
        query.execWithRetries(KD_LOG, 10);
        while (query.next()) {
            urls << query.value(0).toString();
            kDebug3(KD_LOG) << "KDeplApp::getDeployedBaseUrls found" << urls.last();
        }
    }
    kDebug3(KD_LOG) << "KDeplApp::getDeployedBaseUrls found" << urls.size() << "apps";
    return urls;
}

QStringList KDeplApp::getAllBaseUrls(KDbConnectionPtr conn)
{
    kDebug3(KD_LOG) << "KDeplApp::getAllBaseUrls called";
    QStringList urls;
    if (conn) {
        KSafeSqlQuery query(conn->getDatabase(), true);
        query.prepare(QStringLiteral("select base_url from deployment_apps"));
        query.execWithRetries(KD_LOG, 10);
        while (query.next()) {
            urls << query.value(0).toString();
            kDebug2(KD_LOG) << "KDeplApp::getAllBaseUrls found" << urls.last();
        }
    }
    kDebug2(KD_LOG) << "KDeplApp::getAllBaseUrls found" << urls.size() << "apps";
    return urls;
}

QList<qlonglong> KDeplApp::getVhostsIds(KDbConnectionPtr conn) const
{
    if (!conn)
        return QList<qlonglong>();
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("select distinct vhost_id from deployment_apps_vhosts_status where app_id = :app_id"));
    query.bindValue(QStringLiteral(":app_id"), app_id);
    query.execWithRetries(KD_LOG, 10);
    return distinctIds(query);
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
        // As text: SQLite keeps bytes as a blob, which no text in a SQL condition equals.
        insert.bindValue(QStringLiteral(":status"), QString::fromLatin1(VHOST_STATUS_ATTACHED));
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
    if (!conn)
        return QList<qlonglong>();
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral(
        "select distinct deployment_apps_vhosts_status.vhost_id from deployment_apps_vhosts_status "
        "inner join deployment_apps_versions on deployment_apps_versions.app_id = deployment_apps_vhosts_status.app_id "
        "inner join deployment_app_status on deployment_app_status.app_version_id = "
        "deployment_apps_versions.app_version_id"));
    query.execWithRetries(KD_LOG, 10);
    return distinctIds(query);
}

void KDeplApp::updateVhostStatus(KDbConnectionPtr conn, int appId, int vhostId, int nodeId, const QByteArray& status,
                                 const QString& lastMessage) const
{
    if (!conn)
        return;
    const qint64 now = qint64(::time(nullptr));
    auto bind = [&](KSafeSqlQuery& query) {
        query.bindValue(QStringLiteral(":app_id"), appId);
        query.bindValue(QStringLiteral(":node_id"), nodeId);
        query.bindValue(QStringLiteral(":vhost_id"), vhostId);
        query.bindValue(QStringLiteral(":status"), kdNotNull(kdUtf8UpToNul(status)));
        query.bindValue(QStringLiteral(":last_updated"), now);
        query.bindValue(QStringLiteral(":last_message"), kdNotNull(lastMessage));
    };
    KSafeSqlQuery query(conn->getDatabase(), true);
    if (!conn->isSQlite()) {
        // A placeholder used twice is bound at both places by its one name.
        query.prepare(QStringLiteral(
            "INSERT INTO deployment_apps_vhosts_status (app_id, node_id, vhost_id, status, last_updated, last_message) "
            "VALUES (:app_id, :node_id, :vhost_id, :status, :last_updated, :last_message) ON DUPLICATE KEY UPDATE "
            "status=:status, last_updated=:last_updated, last_message=:last_message"));
        bind(query);
        query.execWithRetries(KD_LOG, 10);
        return;
    }
    query.prepare(QStringLiteral(
        "INSERT OR IGNORE INTO deployment_apps_vhosts_status (app_id, node_id, vhost_id, status, last_updated, "
        "last_message) VALUES (:app_id, :node_id, :vhost_id, :status, :last_updated, :last_message)"));
    bind(query);
    query.execWithRetries(KD_LOG, 10);
    if (query.numRowsAffected() > 0)
        return;
    KSafeSqlQuery update(conn->getDatabase(), true);
    update.prepare(QStringLiteral(
        "UPDATE deployment_apps_vhosts_status SET status=:status, last_message=:last_message, "
        "last_updated=:last_updated where app_id=:app_id and node_id=:node_id and vhost_id=:vhost_id"));
    bind(update);
    update.execWithRetries(KD_LOG, 10);
}

void KDeplApp::removeVhostStatus(KDbConnectionPtr conn, int appId, int vhostId, int nodeId) const
{
    if (!conn)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("delete from deployment_apps_vhosts_status where app_id=:app_id and "
                                 "vhost_id=:vhost_id and node_id=:node_id"));
    query.bindValue(QStringLiteral(":app_id"), appId);
    query.bindValue(QStringLiteral(":vhost_id"), vhostId);
    query.bindValue(QStringLiteral(":node_id"), nodeId);
    query.execWithRetries(KD_LOG, 10);
}

void KDeplApp::createFromQuery(KSafeSqlQuery& query)
{
    app_id = column(query, "app_id").toInt();
    user_app_name = kdUtf8UpToNul(column(query, "user_app_name").toByteArray());
    base_url = column(query, "base_url").toString();
    is_defined = column(query, "is_defined").toBool();
}

bool KDeplApp::loadFirst(KDbConnectionPtr conn, const QString& statement, const char* placeholder, const QVariant& value)
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(statement);
    query.bindValue(QLatin1String(placeholder), value);
    query.execWithRetries(KD_LOG, 10);
    if (!query.next())
        return false;
    createFromQuery(query);
    return true;
}

void KDeplApp::doLoad(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    if (!base_url.isEmpty()) {
        loadFirst(conn, QStringLiteral("select * from deployment_apps where base_url=:base_url LIMIT 1"), ":base_url",
                  base_url);
        return;
    }
    if (app_id == -1)
        throw KException("KDeplApp::doLoad no id provided");
    loadFirst(conn, QStringLiteral("select * from deployment_apps where app_id=:app_id LIMIT 1"), ":app_id", app_id);
}

void KDeplApp::doLoadById(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    if (app_id == -1)
        throw KException("KDeplApp::doLoadById(): Invalid ID (-1)");
    loadFirst(conn, QStringLiteral("select * from deployment_apps where app_id=:app_id"), ":app_id", app_id);
}

void KDeplApp::doSave(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    const bool insert = app_id == -1;
    if (insert) {
        query.prepare(QStringLiteral("insert into deployment_apps (app_id, base_url, user_app_name, is_defined) values "
                                     "(NULL, :base_url, :user_app_name, :is_defined)"));
    } else {
        query.prepare(QStringLiteral("update deployment_apps SET base_url=:base_url, user_app_name=:user_app_name, "
                                     "is_defined=:is_defined WHERE app_id=:app_id"));
        query.bindValue(QStringLiteral(":app_id"), app_id);
    }
    query.bindValue(QStringLiteral(":base_url"), kdNotNull(base_url));
    query.bindValue(QStringLiteral(":user_app_name"), kdNotNull(user_app_name));
    query.bindValue(QStringLiteral(":is_defined"), is_defined ? 1 : 0);
    query.execWithRetries(KD_LOG, 10);
    if (insert)
        app_id = query.lastInsertId().toInt();
}

void KDeplApp::doRemove(KDbConnectionPtr conn)
{
    if (!conn || app_id == -1)
        return;
    for (const char* table : {"deployment_apps", "deployment_apps_vhosts_status"}) {
        KSafeSqlQuery query(conn->getDatabase(), true);
        query.prepare(QStringLiteral("delete from %1 where app_id=:app_id1 and not exists (select app_id from "
                                     "deployment_apps_versions where deployment_apps_versions.app_id = :app_id2)")
                          .arg(QLatin1String(table)));
        query.bindValue(QStringLiteral(":app_id1"), app_id);
        query.bindValue(QStringLiteral(":app_id2"), app_id);
        query.exec();
    }
}

QString KDeplApp::getSelectQueryForCreateObject()
{
    return QStringLiteral("deployment_apps.*");
}

KDeplApp KDeplApp::getByBaseUrl(KDbConnectionPtr conn, const QString& baseUrl)
{
    KDeplApp app;
    if (conn)
        app.loadFirst(conn, QStringLiteral("select * from deployment_apps where base_url=:base_url"), ":base_url",
                      baseUrl);
    return app;
}
