/*
 * Prepares a monitor database, fills it through the processor chain and runs the request host
 * against it. open() has to succeed first, as it builds the connection data that write() hands to
 * the chain. On MariaDB it also registers the connection that admin() returns later; on SQLite the
 * first admin() call makes it. sql() and clusterIdOf() both go through that connection, while
 * run() gives the host only the configuration directory.
 */
#include "MonitorUITestDatabase.h"

#include "KMDatabase.h"
#include "KMDbConnector.h"
#include "KMDbInitData.h"
#include "KMEventProcessorAggregate.h"
#include "KMEventProcessorContext.h"
#include "KMEventProcessorDatabase.h"
#include "KMEventProcessorExecuteActions.h"
#include "KMEventProcessorIterateEvents.h"
#include "KMEventProcessorUnserialize.h"
#include "KMProcessorReloadConfigurationContext.h"
#include "KovoServerInfo.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"

#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

namespace
{
// Qt keeps connections by name for the whole process, so only one object of this class can be in
// use at a time.
const char* const AdminConnection = "monitor_ui_admin";
}

MonitorUITestDatabase::MonitorUITestDatabase(TestInstallation& install) : _install(install)
{
}

MonitorUITestDatabase::~MonitorUITestDatabase()
{
    // The connections end here in the body. `_server` is destroyed after it, so they close while
    // the private server still runs.
    KMDatabase::release();
    if (QSqlDatabase::contains(AdminConnection)) {
        QSqlDatabase::database(AdminConnection).close();
        QSqlDatabase::removeDatabase(AdminConnection);
    }
}

bool MonitorUITestDatabase::isMySql()
{
#ifdef KOVO_MONITOR_UI_MARIADB
    return true;
#else
    return false;
#endif
}

bool MonitorUITestDatabase::open(QString* error)
{
    if (isMySql()) {
        _server.reset(new TestMariaDb);
        if (!_server->isAvailable()) {
            *error = "the MariaDb fixture did not start";
            return false;
        }
        // Registered under the admin name, so admin() finds it and does not reach its SQLite
        // branch.
        QSqlDatabase db = QSqlDatabase::addDatabase("QMYSQL", AdminConnection);
        db.setHostName(_server->host());
        db.setPort(_server->port());
        db.setUserName(_server->user());
        db.setPassword(_server->password());
        db.setDatabaseName(_server->database());
        if (!db.open()) {
            *error = db.lastError().text();
            return false;
        }
        if (!TestSqlScript::run(db, TestSqlScript::shippedScript(QStringLiteral("monitor_mysql_create_database.sql")), error))
            return false;
        // run() sets kovo.conf_dir to this directory, which is how the request host learns of the
        // private server.
        _install.writeFile("etc/kovo_database.ini",
                           QString("kovo.database.type=MYSQL\nkovo.database.name=%1\nkovo.database.host_name=%2\n"
                                   "kovo.database.port=%3\nkovo.database.user=%4\nkovo.database.password=\"%5\"\n")
                               .arg(_server->database(), _server->host())
                               .arg(_server->port())
                               .arg(_server->user(), _server->password())
                               .toUtf8());
        _monitor.reset(new KMDbInitData("MYSQL", _server->database(), _server->host(), uint(_server->port()),
                                        _server->user(), _server->password(), QString(), QString()));
    } else {
        _monitor.reset(new KMDbInitData("SQLITE", QString(), QString(), 0, QString(), QString(),
                                        _install.path("var/db"), QString()));
    }
    // On MariaDB the deployment data name the same database as the monitor's; on SQLite the copy
    // gets a file name of its own.
    _deployment.reset(new KMDbInitData(*_monitor));
    if (!isMySql())
        _deployment->setDbName("deployment.db", "SQLITE");
    return true;
}

void MonitorUITestDatabase::write(const QList<KMEventsReport*>& reports)
{
    KMDbConnector::setRetryDelay(1);
    // Built from the last stage to the first, since each constructor takes its successor. Reports
    // enter at `head`, which is also the one stage that gets the configuration, startup and
    // shutdown calls from here.
    KMEventProcessorDatabase* database = new KMEventProcessorDatabase("7", new KMEventProcessorExecuteActions(nullptr));
    std::unique_ptr<KMProcessor> head(
        new KMEventProcessorUnserialize(new KMEventProcessorIterateEvents(new KMEventProcessorAggregate(database))));
    KMProcessorReloadConfigurationContext reload;
    reload.setAggConfiguration(100, 60, false, true, false);
    reload.setDatabaseConfiguration(_monitor.get(), 3);
    reload.setDeploymentDatabaseConfiguration(_deployment.get(), 3);
    reload.setFuncArgvalueMaxSize(4096);
    head->reloadConfiguration(&reload);
    KMEventProcessorContext start(KMEventProcessorContext::PT_NONE);
    head->startup(&start);
    for (KMEventsReport* report : reports) {
        KMEventProcessorContext context(KMEventProcessorContext::PT_EVENTS_REPORT);
        // The first stage unserializes, so a report has to go in as its serialized bytes. The
        // report objects stay the caller's; nothing here deletes them.
        context.setEventsReportBuffer(report->serialize());
        head->process(&context);
    }
    // Sent once after the whole list, not once per report, and before shutdown.
    KMEventProcessorContext finalize(KMEventProcessorContext::PT_FINALIZE_PROCESSING);
    head->process(&finalize);
    KMEventProcessorContext stop(KMEventProcessorContext::PT_NONE);
    head->shutdown(&stop);
}

QSqlDatabase MonitorUITestDatabase::admin()
{
    if (QSqlDatabase::contains(AdminConnection))
        return QSqlDatabase::database(AdminConnection);
    // SQLite creates a missing file on open, so a call made before write() can leave an empty
    // database file behind.
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", AdminConnection);
    db.setDatabaseName(KovoServerInfo::sqliteDbFile(_install.path("var/db"), QStringLiteral("monitor.db")));
    db.open();
    return db;
}

bool MonitorUITestDatabase::sql(const QByteArray& text, QString* error)
{
    QSqlQuery query(admin());
    if (query.exec(QString::fromUtf8(text)))
        return true;
    if (error)
        *error = query.lastError().text() + " in " + QString::fromUtf8(text);
    return false;
}

int MonitorUITestDatabase::clusterIdOf(const QByteArray& aggKey)
{
    QSqlQuery query(admin());
    query.exec("SELECT id FROM cluster_issues WHERE agg_key = '" + QString::fromLatin1(aggKey) + "'");
    // -1 stands for an unknown key and for a failed query alike, because next() is false in both
    // cases.
    return query.next() ? query.value(0).toInt() : -1;
}

TestKovoHost::Result MonitorUITestDatabase::run(const QJsonArray& script, const QStringList& extraOptions)
{
    return TestKovoHost::run(QJsonObject{{"script", script}},
                             QStringList{"-z", KOVO_MONITOR_UI_EXT, "--sapi", "apache2handler", "-d",
                                         "kovo.conf_dir=" + _install.path("etc"), "-d",
                                         "kovo_monitor_ui.log_verbosity=5"} +
                                 extraOptions);
}
