// Disabling and enabling a node through the queue, with the status handler
// writing NCA_NODES, the deployment handler taking the node's deployment rows
// and applications away, the copies of the member tasks for the other
// members, and the stop tasks forwarded to the cluster. Built twice: on
// SQLite (a single server) and, with KOVO_TEST_MARIADB, on the cluster's
// MySQL schema.
#include "KEventHandler.h"
#include "NCAClusterDbFixture.h"
#include "NCADeploymentHandler.h"
#include "NCADisableServerEvent.h"
#include "NCAEnableServerEvent.h"
#include "NCAEventDispatcher.h"
#include "NCANetwork.h"
#include "NCANodeAddEvent.h"
#include "NCANodeRestartEvent.h"
#include "NCARestartManager.h"
#include "NCARestartTaskHandler.h"
#include "NCAServerStateTaskHandler.h"
#include "NCAStatusHandler.h"
#include "NCATask.h"
#include "NCATaskDispatchTable.h"
#include "TestEnvironment.h"
#include "TestFiles.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <unistd.h>

#ifdef KOVO_TEST_MARIADB
#define NCAServerStateTaskTest NCAServerStateTaskMariaDbTest
#endif

namespace
{
const int THIS_NODE = 3;
const QStringList kStandIns{"eventd.sh", "taskd.sh",       "apd.sh",          "sessd.sh",
                            "statsd.sh", "java_bridge.sh", "nginx_restarter", "php-fpm.sh"};

/// Records the events of a disable or enable with this node's status row as
/// each saw it; can refuse the shutdown slot on event 8.
class StateRecorder : public KEventHandler
{
public:
    explicit StateRecorder(std::function<QString()> status) : KEventHandler(NCAEventDispatcher::get()), _status(status)
    {
        connectEvent(8, this, &StateRecorder::onInitializing);
        connectEvent(10, this, &StateRecorder::onDisable);
        connectEvent(11, this, &StateRecorder::onDisable);
        connectEvent(12, this, &StateRecorder::onEnable);
        connectEvent(13, this, &StateRecorder::onEnable);
        connectEvent(46, this, &StateRecorder::onAdded);
        connectEvent(6, this, &StateRecorder::onRestart);
        connectEvent(9, this, &StateRecorder::onRestart);
    }
    ~StateRecorder() override
    {
        disconnectEvent(8, this, &StateRecorder::onInitializing);
        disconnectEvent(10, this, &StateRecorder::onDisable);
        disconnectEvent(11, this, &StateRecorder::onDisable);
        disconnectEvent(12, this, &StateRecorder::onEnable);
        disconnectEvent(13, this, &StateRecorder::onEnable);
        disconnectEvent(46, this, &StateRecorder::onAdded);
        disconnectEvent(6, this, &StateRecorder::onRestart);
        disconnectEvent(9, this, &StateRecorder::onRestart);
    }
    void onInitializing(NCAEvent& event)
    {
        seen << QStringLiteral("8 status %1").arg(_status());
        if (veto)
            event._stopProcessing = true;
    }
    void onDisable(NCADisableServerEvent& event)
    {
        seen << QStringLiteral("%1 %2 %3 status %4")
                    .arg(event._eventId)
                    .arg(event._nodeIp)
                    .arg(event._flag)
                    .arg(_status());
    }
    void onEnable(NCAEnableServerEvent& event)
    {
        seen << QStringLiteral("%1 %2 %3 status %4")
                    .arg(event._eventId)
                    .arg(event._nodeIp)
                    .arg(event._flag)
                    .arg(_status());
    }
    void onAdded(NCANodeAddEvent&) { seen << QStringLiteral("46"); }
    void onRestart(NCANodeRestartEvent& event)
    {
        seen << QStringLiteral("%1 %2").arg(event._eventId).arg(event._restartFlag);
    }

    QStringList seen;
    bool veto = false;

private:
    std::function<QString()> _status;
};

class NCAServerStateTaskTest : public NCAClusterDbFixture
{
protected:
    void SetUp() override
    {
        NCAClusterDbFixture::SetUp();
        if (HasFatalFailure())
            return;
        _tmpDir.reset(
            new TestEnvironmentVariable("KOVO_TMPDIR", QFile::encodeName(install.path(QStringLiteral("tmp")))));
        _installationUid.reset(new TestEnvironmentVariable("INSTALLATION_UID", QByteArray::number(::getpid())));
        for (const QString& name : kStandIns) {
            QFile::remove(install.path(QStringLiteral("bin/") + name));
            ASSERT_TRUE(QFile::link(QStringLiteral(CONTROL_STANDIN), install.path(QStringLiteral("bin/") + name)));
        }
        NCA::_config->_nodeId = THIS_NODE;
        NCA::_config->_nodeIp = QStringLiteral("10.0.0.3");
        // The daemon's own slot for event 8 takes the shutdown slot on a connection of its pool.
        nca->_db = db.get();
        NCARestartManager::get()->configure(install.root(), QStringLiteral("apache2"), QString());
        // Members 1-3 (this node is 3), 4 deleted, 5 disabled.
        for (int id = 1; id <= 5; ++id)
            sql(QStringLiteral("insert into NCA_NODES (NODE_ID, NODE_NAME, NODE_IP, STATUS_CODE, IS_DELETED) values "
                               "(%1, 'n%1', '10.0.0.%1', %2, %3)")
                    .arg(id)
                    .arg(id == 5 ? 15 : 0)
                    .arg(id == 4 ? 1 : 0));
        NCAServerStateTaskHandler::installAll();
        NCARestartTaskHandler::installAll();
        NCAEventDispatcher::get()->_currentAuditId = 0;
        statusHandler.reset(new NCAStatusHandler(NCAEventDispatcher::get()));
        recorder.reset(new StateRecorder([this] { return status(); }));
    }
    void TearDown() override
    {
        if (nca)
            nca->_db = nullptr;
        recorder.reset();
        statusHandler.reset();
        for (int id = -1; id <= 82; ++id)
            NCATaskDispatchTable::remove(id);
        NCANetwork::get().closeAllConnections();
        NCARestartManager::release();
        _tmpDir.reset();
        _installationUid.reset();
        NCAClusterDbFixture::TearDown();
    }

    // On the connection tasks run on, not a separate one, so the events' status
    // reads see what the running task has written.
    void sql(const QString& statement)
    {
        QSqlQuery q(conn->getDatabase());
        ASSERT_TRUE(q.exec(statement)) << q.lastError().text().toStdString() << " " << statement.toStdString();
    }
    QList<QStringList> rows(const QString& select)
    {
        QSqlQuery q(conn->getDatabase());
        EXPECT_TRUE(q.exec(select)) << q.lastError().text().toStdString();
        QList<QStringList> result;
        while (q.next()) {
            QStringList row;
            for (int i = 0; i < q.record().count(); ++i)
                row << q.value(i).toString();
            result << row;
        }
        return result;
    }
    QString status()
    {
        const QList<QStringList> r = rows(QStringLiteral("select STATUS_CODE from NCA_NODES where NODE_ID = 3"));
        return r.isEmpty() ? QStringLiteral("<none>") : r[0][0];
    }
    void queue(int taskId, int nodeId = THIS_NODE)
    {
        sql(QStringLiteral("INSERT INTO NCA_TASKS (NODE_ID, TASK_ID, EXTRA_DATA, AUDIT_ID, IN_PROGRESS, OWNER_NODE_ID) "
                           "VALUES (%1, %2, '', 0, 0, -1)")
                .arg(nodeId)
                .arg(taskId));
    }
    /// Claims this node's oldest row and runs it; the task id run.
    int runNext(bool ownRowsOnly = true)
    {
        NCATask task(*NCA::_config, nca->_context);
        task.load(conn, ownRowsOnly);
        if (task._taskId >= 0)
            task.process(*nca, *conn.Get());
        return task._taskId;
    }
    QList<QStringList> tasks()
    {
        return rows(QStringLiteral("select NODE_ID, TASK_ID, IN_PROGRESS from NCA_TASKS order by NCA_TASKS_SEQUENCE"));
    }
    QStringList calls() const
    {
        return QString::fromUtf8(install.readFile(QStringLiteral("bin/standin.log")))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    std::unique_ptr<NCAStatusHandler> statusHandler;
    std::unique_ptr<StateRecorder> recorder;
    std::unique_ptr<TestEnvironmentVariable> _tmpDir;
    std::unique_ptr<TestEnvironmentVariable> _installationUid;
};

TEST_F(NCAServerStateTaskTest, DisableTakesTheNodeOutOfServiceAndTellsTheMembers)
{
    queue(6);
    EXPECT_EQ(runNext(), 6);
    // The status handler, subscribed first, has written 14 and 15 by the time others see 10 and 11.
    EXPECT_EQ(recorder->seen, QStringList({"8 status 20", "10 10.0.0.3 1 status 14", "11 10.0.0.3 1 status 15"}));
    EXPECT_EQ(status(), QStringLiteral("15"));
    EXPECT_EQ(nca->_nodeStatusCode, 15);
    EXPECT_TRUE(services.calls.contains(QStringLiteral("pauseScheduler")));
    EXPECT_FALSE(services.calls.contains(QStringLiteral("startScheduler")));
    // Every other member that was not deleted drops this node.
    if (isSqlite())
        EXPECT_EQ(tasks(), QList<QStringList>());
    else
        EXPECT_EQ(tasks(), (QList<QStringList>{{"1", "8", "0"}, {"2", "8", "0"}, {"5", "8", "0"}}));
}

TEST_F(NCAServerStateTaskTest, VetoedDisableIsQueuedAgainAndOnlyItRunsUntilItSucceeds)
{
    recorder->veto = true;
    queue(6);
    EXPECT_EQ(runNext(), 6);
    EXPECT_EQ(recorder->seen, QStringList({"8 status 20"}));
    EXPECT_EQ(status(), QStringLiteral("20"));
    EXPECT_EQ(nca->_nodeStatusCode, 20);
    EXPECT_EQ(tasks(), (QList<QStringList>{{"3", "6", "0"}}));
    EXPECT_TRUE(log().contains(QStringLiteral("Could not disable server, requeuing the request")));

    // A restart queued meanwhile is dropped unrun while the disable waits.
    sql(QStringLiteral("delete from NCA_TASKS"));
    queue(16);
    queue(6);
    EXPECT_EQ(runNext(), 16);
    EXPECT_TRUE(calls().isEmpty());
    recorder->veto = false;
    recorder->seen.clear();
    EXPECT_EQ(runNext(), 6);
    EXPECT_EQ(recorder->seen.first(), QStringLiteral("8 status 20"));
    EXPECT_EQ(status(), QStringLiteral("15"));
    EXPECT_EQ(nca->_nodeStatusCode, 15);
}

TEST_F(NCAServerStateTaskTest, EnablePutsTheNodeBackAndRestartsIt)
{
    // Also on a node that is not disabled: the same steps.
    for (const int before : {15, 0}) {
        SCOPED_TRACE(before);
        sql(QStringLiteral("update NCA_NODES set STATUS_CODE = %1 where NODE_ID = 3").arg(before));
        sql(QStringLiteral("delete from NCA_TASKS"));
        recorder->seen.clear();
        services.calls.clear();
        queue(7);
        EXPECT_EQ(runNext(), 7);
        EXPECT_EQ(recorder->seen, QStringList({QStringLiteral("12 10.0.0.3 1 status %1").arg(before),
                                               QStringLiteral("13 10.0.0.3 1 status 0"), "46", "6 0", "9 0"}));
        EXPECT_EQ(status(), QStringLiteral("0"));
        EXPECT_EQ(services.calls, QStringList({"startScheduler"}));
        // The node restarted as after a disconnect.
        EXPECT_TRUE(calls().contains(QStringLiteral("taskd.sh start")));
        if (isSqlite())
            EXPECT_EQ(tasks(), QList<QStringList>());
        else
            EXPECT_EQ(tasks(), (QList<QStringList>{{"1", "9", "0"}, {"2", "9", "0"}, {"5", "9", "0"}}));
        QFile::remove(install.path(QStringLiteral("bin/standin.log")));
    }
}

TEST_F(NCAServerStateTaskTest, StopAddressedToEveryNodeIsForwardedOnceToEachMember)
{
    queue(33, -1);
    EXPECT_EQ(runNext(false), 33);
    EXPECT_EQ(calls(), QStringList({"taskd.sh stop"}));
    if (isSqlite()) {
        EXPECT_EQ(tasks(), QList<QStringList>());
        return;
    }
    EXPECT_EQ(tasks(), (QList<QStringList>{{"1", "33", "0"}, {"2", "33", "0"}, {"5", "33", "0"}}));
    // A copy carries its node's id: run there, it is not forwarded again.
    sql(QStringLiteral("update NCA_TASKS set NODE_ID = 3 where NODE_ID = 1"));
    EXPECT_EQ(runNext(), 33);
    EXPECT_EQ(calls(), QStringList({"taskd.sh stop", "taskd.sh stop"}));
    EXPECT_EQ(tasks(), (QList<QStringList>{{"2", "33", "0"}, {"5", "33", "0"}}));
}
TEST_F(NCAServerStateTaskTest, DisableAndEnableTakeTheNodesDeploymentRowsAndApplicationsAway)
{
    if (isSqlite()) {
        QString error;
        ASSERT_TRUE(TestSqlScript::runOnSqliteFile(
            deploymentDb(), install.path(QStringLiteral("share/deployment_sqlite_create_database.sql")), &error))
            << error.toStdString();
    }
    // Plugin "solo" is deployed on this node only, "shared" also on node 1;
    // application 10 on both.
    for (const char* statement : {
             "insert into deployment_packages (package_id, name, version) values (1, 'solo', '1.0'), (2, 'shared', "
             "'2.0'), (3, 'shop', '3.0')",
             "insert into deployment_package_data (package_id, data) values (1, 'solo-bytes'), (2, 'shared-bytes')",
             "insert into deployment_tasks_descriptors (task_descriptor_id, package_id) values (1, 1), (2, 2), (3, 3)",
             "insert into deployment_plugins (plugin_id, unique_plugin_id) values (1, 'solo'), (2, 'shared')",
             "insert into deployment_plugins_versions (plugin_version_id, plugin_id, task_descriptor_id) values "
             "(1, 1, 1), (2, 2, 2)",
             "insert into deployment_plugins_status (plugin_version_id, status, node_id) values (1, 'STAGED', 3), "
             "(2, 'STAGED', 3), (2, 'STAGED', 1)",
             "insert into deployment_apps (app_id, base_url) values (10, 'http://shop.example/')",
             "insert into deployment_apps_versions (app_version_id, app_id, task_descriptor_id) values (100, 10, 3)",
             "insert into deployment_app_status (app_version_id, status, node_id) values (100, 'ACTIVE', 3), "
             "(100, 'ACTIVE', 1)",
         })
        deploymentSql(QString::fromLatin1(statement));
    const QString apps = NCA::_config->_appsDir;
    TestFiles::write(apps + QStringLiteral("/http/shop.example/80/index.php"), "<?php");
    TestFiles::write(apps + QStringLiteral("/stray.txt"), "x");
    NCADeploymentHandler deployment(NCAEventDispatcher::get());
    const auto statusRows = [this](const char* table) {
        return deploymentRows(QStringLiteral("select node_id from %1 order by node_id").arg(QLatin1String(table)));
    };
    const auto count = [this](const char* table) {
        return deploymentRows(QStringLiteral("select count(*) from %1").arg(QLatin1String(table))).value(0).value(0);
    };

    queue(6);
    EXPECT_EQ(runNext(), 6);
    // This node's plugin rows go; "solo" with its version, plugin, descriptor,
    // package and bytes, "shared" only as this node's row.
    EXPECT_EQ(statusRows("deployment_plugins_status"), (QList<QStringList>{{"1"}}));
    EXPECT_EQ(deploymentRows(QStringLiteral("select plugin_version_id from deployment_plugins_versions")),
              (QList<QStringList>{{"2"}}));
    EXPECT_EQ(deploymentRows(QStringLiteral("select unique_plugin_id from deployment_plugins")),
              (QList<QStringList>{{"shared"}}));
    EXPECT_EQ(deploymentRows(QStringLiteral("select package_id from deployment_packages order by package_id")),
              (QList<QStringList>{{"2"}, {"3"}}));
    EXPECT_EQ(deploymentRows(QStringLiteral("select data from deployment_package_data")),
              (QList<QStringList>{{"shared-bytes"}}));
    // The applications stay until the node is enabled again.
    EXPECT_EQ(statusRows("deployment_app_status"), (QList<QStringList>{{"1"}, {"3"}}));
    EXPECT_TRUE(QFileInfo::exists(apps + QStringLiteral("/stray.txt")));

    deploymentSql(QStringLiteral(
        "insert into deployment_plugins_status (plugin_version_id, status, node_id) values (2, 'STAGED', 3)"));
    queue(7);
    EXPECT_EQ(runNext(), 7);
    EXPECT_EQ(statusRows("deployment_app_status"), (QList<QStringList>{{"1"}}));
    EXPECT_EQ(statusRows("deployment_plugins_status"), (QList<QStringList>{{"1"}}));
    // The application's version stays for the redeploy; the node's folder is
    // empty but for the default site.
    EXPECT_EQ(count("deployment_apps_versions"), QStringLiteral("1"));
    EXPECT_EQ(count("deployment_plugins_versions"), QStringLiteral("1"));
    EXPECT_EQ(QDir(apps).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"http"});
    EXPECT_EQ(QDir(apps + QStringLiteral("/http")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{"__default__"});
    EXPECT_TRUE(QFileInfo(apps + QStringLiteral("/http/__default__/0")).isDir());

    const QString text = log();
    const char* const lines[] = {
        "DBG2] Deleting deployed plugins..",
        "DBG3] KDeplPluginStatus::removeByNodeId with node id 3",
        "DBG3] Removing plugin solo",
        "DBG2] NCADeploymentHandler::onEnableServerStart: deleting db entries and local apps and plugins",
        "DBG3] KDeplAppStatus::removeByNodeId with node id 3",
        "DBG3] Removing app http://shop.example/",
        "DBG3] Removing plugin shared",
    };
    for (const char* line : lines)
        EXPECT_TRUE(text.contains(QLatin1String(line))) << line;
    EXPECT_FALSE(text.contains(QLatin1String("Uncaught exception"))) << text.toStdString();
    EXPECT_FALSE(QSqlDatabase::contains(QStringLiteral("nca_deployment_handler")));

    // A single server whose deployment daemon never made its database: no
    // empty one is made, and the folder is still emptied.
    if (!isSqlite())
        return;
    ASSERT_TRUE(QFile::remove(deploymentDb()));
    TestFiles::write(apps + QStringLiteral("/stray.txt"), "x");
    queue(7);
    EXPECT_EQ(runNext(), 7);
    EXPECT_FALSE(QFileInfo::exists(deploymentDb()));
    EXPECT_FALSE(QFileInfo::exists(apps + QStringLiteral("/stray.txt")));
    EXPECT_FALSE(log().contains(QLatin1String("Uncaught exception")));
}
} // namespace
