// The node agent program as a user runs it, on a fresh SQLite installation
// or, built with KOVO_TEST_MARIADB, as a cluster node on the private MariaDB.
#include "DaemonStandin.h"
#include "TestEnvironment.h"
#include "TestInstallation.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"
#include "TestFiles.h"
#include "TestPhpServer.h"
#include "TestTcpProxy.h"
#include "TestWait.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QThread>
#include <QtNetwork/QTcpServer>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>

#ifdef KOVO_TEST_MARIADB
#define NCAProgramTest NCAProgramMariaDbTest
#endif

namespace
{
class NCAProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(install.isValid());
        QByteArray ini = install.readFile(QStringLiteral("etc/nca.ini"));
        ini.replace("kovo_server_daemon.log_verbosity_level=2", "kovo_server_daemon.log_verbosity_level=5");
        install.writeFile(QStringLiteral("etc/nca.ini"), ini);
    }
    void TearDown() override
    {
        if (nca.state() != QProcess::NotRunning) {
            nca.kill();
            nca.waitForFinished(5000);
        }
        // The agent starts the event daemon; it outlives the agent by design.
        const QString control = install.path(QStringLiteral("bin/eventd.sh"));
        if (QFileInfo::exists(control))
            QProcess::execute(control, {QStringLiteral("stop")});
    }

    QByteArray log() const { return install.readFile(QStringLiteral("var/log/nca.log")); }

    bool waitForLog(const QByteArray& text, int timeoutMs = 30000) const
    {
        return TestWait::waitUntil([&] { return log().contains(text); }, timeoutMs, 100);
    }

    void start(const QStringList& extra = {})
    {
        nca.start(QStringLiteral(NCA_PROGRAM),
                  QStringList{install.path(QStringLiteral("etc/nca.ini")), QStringLiteral("-e")} + extra);
        ASSERT_TRUE(nca.waitForStarted());
    }

#ifdef KOVO_TEST_MARIADB
    /// The installation's database is the fixture's schema, reached at `port`.
    void useCluster(const TestMariaDb& maria, int port)
    {
        QSqlDatabase db = open(maria);
        QString error;
        ASSERT_TRUE(TestSqlScript::run(db, install.path(QStringLiteral("share/nca_mysql_create_schema.sql")), &error))
            << error.toStdString();
        db.close();
        install.writeFile(QStringLiteral("etc/kovo_database.ini"),
                          QStringLiteral("kovo.database.type=MYSQL\nkovo.database.host_name=127.0.0.1\n"
                                         "kovo.database.port=%1\nkovo.database.name=%2\nkovo.database.user=%3\n"
                                         "kovo.database.password=%4\n")
                              .arg(port)
                              .arg(maria.database(), maria.user(), maria.password())
                              .toUtf8());
    }
    QSqlDatabase open(const TestMariaDb& maria)
    {
        QSqlDatabase db = QSqlDatabase::contains(QStringLiteral("cluster"))
                              ? QSqlDatabase::database(QStringLiteral("cluster"), false)
                              : QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), QStringLiteral("cluster"));
        db.setHostName(maria.host());
        db.setPort(maria.port());
        db.setUserName(maria.user());
        db.setPassword(maria.password());
        db.setDatabaseName(maria.database());
        EXPECT_TRUE(db.open());
        return db;
    }
    QList<QStringList> clusterRows(const TestMariaDb& maria, const QString& select)
    {
        QSqlDatabase db = open(maria);
        QList<QStringList> rows = TestSqlScript::rows(db, select);
        db.close();
        return rows;
    }
#endif

    TestInstallation install;
    // Semaphore key files in the installation, which removes their semaphores.
    TestEnvironmentVariable tmpDir{"KOVO_TMPDIR", QFile::encodeName(install.path(QStringLiteral("tmp")))};
    QProcess nca;
};

#ifndef KOVO_TEST_MARIADB

TEST_F(NCAProgramTest, ASecondAgentOfTheInstallationIsRefusedBeforeItPolls)
{
    start();
    ASSERT_TRUE(waitForLog("This Kovo Server instance is now working in Single Server Mode")) << log().toStdString();
    const QByteArray pid = QByteArray::number(nca.processId());
    const QString pidFile = install.path(QStringLiteral("tmp/nca.pid"));
    TestWait::waitUntil([&] { return TestFiles::read(pidFile).trimmed() == pid; }, 30000, 50);
    ASSERT_EQ(TestFiles::read(pidFile).trimmed(), pid);
    const int startups = log().count("NCA is starting up with PID:");

    QProcess second;
    second.start(QStringLiteral(NCA_PROGRAM), {install.path(QStringLiteral("etc/nca.ini")), QStringLiteral("-e")});
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitCode(), 1);
    const QByteArray err = second.readAllStandardError();
    EXPECT_TRUE(err.contains("nca is already running (pid " + pid + ")")) << err.constData();
    EXPECT_EQ(TestFiles::read(pidFile).trimmed(), pid);
    EXPECT_EQ(log().count("NCA is starting up with PID:"), startups);
    EXPECT_EQ(nca.state(), QProcess::Running);
}

TEST_F(NCAProgramTest, ComesUpPollsRunsATaskAndShutsDownOnSigterm)
{
    start();
    ASSERT_TRUE(waitForLog("This Kovo Server instance is now working in Single Server Mode")) << log().toStdString();
    const QByteArray startup = log();
    // The start-up lines come in their order.
    const char* const lines[] = {"NCA is starting up with PID:", "Checking for DB up and running...",
                                 "Checking for DB up and running...done", "Creating SQLITE database...",
                                 "Creating SQLITE database...done", "Clearing any entry from NCA_SHUTDOWN owned by this node-id: 0",
                                 "Updating server debug mode flag", "Kovo Server Daemon completed initialization"};
    int at = 0;
    for (const char* line : lines) {
        const int found = startup.indexOf(line, at);
        ASSERT_GE(found, 0) << line;
        at = found;
    }

    // Before the first pass: the vhost table is filled from the web server's
    // configuration; a single server keeps its applications' attachments.
    EXPECT_TRUE(waitForLog("FixAppsVhostsAttachements begin")) << log().toStdString();
    EXPECT_TRUE(log().contains("Popuplating NCA_VHOSTS table..."));
    EXPECT_FALSE(log().contains("FixAppsVhostsAttachements end"));
    // Then the maintenance thread starts; the stop below waits for it.
    EXPECT_TRUE(waitForLog("Starting KMaintenanceThread")) << log().toStdString();

    const QString dbFile = install.path(QStringLiteral("var/db/nca.db"));
    struct stat st;
    ASSERT_EQ(0, ::stat(QFile::encodeName(dbFile).constData(), &st));
    EXPECT_EQ(0660u, st.st_mode & 0777u);

    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("program"));
        db.setDatabaseName(dbFile);
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("select DISK_VALUE, DAEMON from NCA_KOVO_DAEMONS_DIRECTIVES "
                                          "where NAME='kovo_server_daemon.keep_alive_interval'")));
        ASSERT_TRUE(q.next());
        EXPECT_EQ(QStringLiteral("1"), q.value(0).toString());
        EXPECT_EQ(QStringLiteral("nca"), q.value(1).toString());
        ASSERT_TRUE(q.exec(QStringLiteral("select count(*) from NCA_NODES_PROFILE where NODE_ID=0")));
        ASSERT_TRUE(q.next());
        EXPECT_EQ(1, q.value(0).toInt());
        ASSERT_TRUE(q.exec(QStringLiteral("select count(*) from NCA_MONITOR_RULES")));
        ASSERT_TRUE(q.next());
        EXPECT_GT(q.value(0).toInt(), 0);
        // A task as the GUI inserts it: a reload, for any node.
        ASSERT_TRUE(q.exec(QStringLiteral("insert into NCA_TASKS (NODE_ID, TASK_ID, EXTRA_DATA) values (-1, 42, '')")));
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("program"));
    // The scheduler's first check queues a task of its own, so the sequence
    // number of this one is not known.
    EXPECT_TRUE(waitForLog(", Task Id 42, Node Id -1 : Reload configuration command,  Node ID:-1 Extra Data: from the "
                           "database"))
        << log().toStdString();
    EXPECT_TRUE(log().contains("Processing: Task Sequence: ")) << log().toStdString();

    // A changed directive of eventd.ini is picked up by the next pass.
    QByteArray eventdIni = install.readFile(QStringLiteral("etc/eventd.ini"));
    QThread::sleep(1);
    install.writeFile(QStringLiteral("etc/eventd.ini"), eventdIni + "\nkovo_monitor.gui_host_name=gui.example\n");
    EXPECT_TRUE(waitForLog("Directive kovo_monitor.gui_host_name changed to gui.example")) << log().toStdString();

    nca.terminate();
    ASSERT_TRUE(nca.waitForFinished(30000));
    EXPECT_EQ(QProcess::NormalExit, nca.exitStatus());
    EXPECT_EQ(0, nca.exitCode());
    const QByteArray shutdown = log();
    const int down = shutdown.indexOf("Shutting down... ");
    ASSERT_GE(down, 0);
    const int cleaned = shutdown.indexOf("Cleaning up NCA_TASKS before shutting down. Deleted 0 tasks", down);
    ASSERT_GE(cleaned, 0);
    EXPECT_GE(shutdown.indexOf("Shutting down...completed", cleaned), 0);
}

TEST_F(NCAProgramTest, ACodeTraceDeletedByTaskLosesItsRowsReferencesAndFiles)
{
    // The tracing and monitor databases of a single server, with one trace.
    const QString dumpBase = install.path(QStringLiteral("var/calltrace/dump"));
    QString error;
    for (const auto& pair : {std::make_pair("calltrace.db", "create_monitor_tracing_db.sql"),
                             std::make_pair("monitor.db", "create_monitor_db.sql")})
        ASSERT_TRUE(TestSqlScript::runOnSqliteFile(install.path(QStringLiteral("var/db/") + pair.first),
                                                   install.path(QStringLiteral("share/") + pair.second), &error))
            << error.toStdString();
    ASSERT_TRUE(TestSqlScript::execOnSqliteFile(
        install.path(QStringLiteral("var/db/calltrace.db")),
        QStringLiteral(
            "INSERT INTO trace_files (trace_id, filepath, final_url, trace_size, reason, trace_time, app_id) "
            "VALUES ('42', '%1.42', 'http://x/', 1, 1, 1, -1)")
            .arg(dumpBase),
        &error))
        << error.toStdString();
    ASSERT_TRUE(TestSqlScript::execOnSqliteFile(
        install.path(QStringLiteral("var/db/monitor.db")),
        QStringLiteral("INSERT INTO events (issue_id, request_id, script_id, event_type, severity, agg_key, repeats, "
                       "first_timestamp, last_timestamp, tracer_event_num, tracer_dump_file, cluster_issue_id) "
                       "VALUES (1, 1, 1, 1, 1, 'k', 1, 1, 1, 42, '%1/42', 1)")
            .arg(dumpBase),
        &error))
        << error.toStdString();
    for (const char* suffix : {"", ".amf", ".db"})
        install.writeFile(QStringLiteral("var/calltrace/dump.42") + QLatin1String(suffix), "trace");

    start();
    ASSERT_TRUE(waitForLog("This Kovo Server instance is now working in Single Server Mode")) << log().toStdString();
    const QString ncaDb = install.path(QStringLiteral("var/db/nca.db"));
    // The tracing extension's dump directive, as the blueprint holds it.
    ASSERT_TRUE(TestSqlScript::execOnSqliteFile(
        ncaDb,
        QStringLiteral("INSERT INTO NCA_KOVO_EXTENSIONS_DIRECTIVES (NAME, MEMORY_VALUE, DISK_VALUE, EXTENSION) SELECT "
                       "'kovo_calltrace.dump_file', 'calltrace/dump', 'calltrace/dump', 'Calltrace' WHERE NOT EXISTS "
                       "(SELECT 1 FROM NCA_KOVO_EXTENSIONS_DIRECTIVES WHERE NAME = 'kovo_calltrace.dump_file')"),
        &error))
        << error.toStdString();
    // The GUI deletes the trace.
    ASSERT_TRUE(TestSqlScript::execOnSqliteFile(
        ncaDb, QStringLiteral("insert into NCA_TASKS (NODE_ID, TASK_ID, EXTRA_DATA) values (0, 58, '[\"42\"]')"),
        &error))
        << error.toStdString();
    // The files go last, one after the other: wait for the last of them.
    TestWait::waitUntil(
        [&] {
            for (const char* suffix : {"", ".amf", ".db"})
                if (QFileInfo::exists(install.path(QStringLiteral("var/calltrace/dump.42") + QLatin1String(suffix))))
                    return false;
            return true;
        },
        30000, 100);
    for (const char* suffix : {"", ".amf", ".db"})
        EXPECT_FALSE(QFileInfo::exists(install.path(QStringLiteral("var/calltrace/dump.42") + QLatin1String(suffix))))
            << suffix << "\n"
            << log().toStdString();
    EXPECT_EQ(TestSqlScript::rowsOfSqliteFile(install.path(QStringLiteral("var/db/calltrace.db")),
                                              QStringLiteral("select count(*) from trace_files")),
              (QList<QStringList>{{QStringLiteral("0")}}));
    EXPECT_EQ(TestSqlScript::rowsOfSqliteFile(install.path(QStringLiteral("var/db/monitor.db")),
                                              QStringLiteral("select tracer_event_num || ' ' || "
                                                             "ifnull(tracer_dump_file, 'NULL') from events")),
              (QList<QStringList>{{QStringLiteral("-1 NULL")}}));
}

TEST_F(NCAProgramTest, UpgradeOnlyRunsTheUpgradeAndGoesDown)
{
    start({QStringLiteral(" --upgrade ")});
    ASSERT_TRUE(nca.waitForFinished(30000));
    EXPECT_EQ(0, nca.exitCode());
    const QByteArray text = log();
    EXPECT_TRUE(text.contains("NCA upgrade completed")) << text.toStdString();
    EXPECT_TRUE(text.contains("Going down"));
    EXPECT_FALSE(text.contains("Starting up"));
    EXPECT_FALSE(text.contains("NCA is starting up with PID:"));
}

TEST_F(NCAProgramTest, TheInstallStepsPhpGivesTheAgentItsExtensionMap)
{
    // The install step lays out the machine's PHP after the tree.
    QString error;
    ASSERT_TRUE(install.runInstallScript(QStringLiteral("KovoInstallPhp.cmake"), &error)) << error.toStdString();
    EXPECT_EQ(QFileInfo(install.path(QStringLiteral("php/active"))).symLinkTarget(),
              QFileInfo(install.path(QStringLiteral("php/8.2"))).absoluteFilePath());
    EXPECT_TRUE(QFileInfo(install.path(QStringLiteral("php/8.2/bin/php"))).isExecutable());
    EXPECT_TRUE(install.readFile(QStringLiteral("php/8.2/share/kovo_extensions_map.json")).startsWith('{'));
    EXPECT_TRUE(install.readFile(QStringLiteral("php/8.2/etc/php.ini")).startsWith("[PHP]"));

    // The agent comes up on it, with the internal web server in place, and
    // builds its blueprint from the map without an error about either.
    TestPhpServer web;
    ASSERT_TRUE(web.isReady());
    TestFiles::setIniDirectives(install.path(QStringLiteral("etc/KovoGlobalDirectives.ini")),
                                {{"kovo.user_webserver_port", QByteArray::number(web.port())}});
    start();
    ASSERT_TRUE(waitForLog("This Kovo Server instance is now working in Single Server Mode")) << log().toStdString();
    const QByteArray text = log();
    EXPECT_TRUE(text.contains("Creating blueprint...done")) << text.toStdString();
    for (const QByteArray& line : text.split('\n')) {
        if (line.contains(" ERROR]")) {
            EXPECT_FALSE(line.contains("PHP") || line.contains("kovo_extensions_map")) << line.toStdString();
        }
    }
}

TEST_F(NCAProgramTest, AStopWhileStartUpWaitsForTheWebServerEndsTheStartUp)
{
    // PHP in place but its internal web server down: the start-up waits for it.
    QString error;
    ASSERT_TRUE(install.runInstallScript(QStringLiteral("KovoInstallPhp.cmake"), &error)) << error.toStdString();
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    TestFiles::setIniDirectives(install.path(QStringLiteral("etc/KovoGlobalDirectives.ini")),
                                {{"kovo.user_webserver_port", QByteArray::number(port)}});
    start();
    ASSERT_TRUE(waitForLog("Waiting for webserver (seems to be down)...")) << log().toStdString();

    QElapsedTimer stopping;
    stopping.start();
    nca.terminate();
    ASSERT_TRUE(nca.waitForFinished(60000)) << log().toStdString();
    EXPECT_LT(stopping.elapsed(), 10000);
    EXPECT_EQ(QProcess::NormalExit, nca.exitStatus());
    EXPECT_EQ(0, nca.exitCode());
    // Nothing of the daemon's work begins after the stop: no main loop and no
    // event daemon left behind.
    const QByteArray text = log();
    EXPECT_FALSE(text.contains("Starting up")) << text.toStdString();
    EXPECT_FALSE(text.contains("Kovo Server Daemon completed initialization")) << text.toStdString();
    EXPECT_FALSE(QFileInfo::exists(install.path(QStringLiteral("tmp/Eventd.pid"))));
    EXPECT_FALSE(QFileInfo::exists(install.path(QStringLiteral("var/log/eventd.log"))));
}

// The event daemon may run as the web server's user only where it is declared
// for that user. Where it is not, a process of that user (which
// kovo.httpd_uid names for the request monitor) that passes for it (its name,
// a locked pid file of its own at the daemon's name) is no daemon of this
// node, whatever it runs: the file is a leftover, and the agent starts the
// event daemon, root's, over it; the plant is never signalled.
TEST_F(NCAProgramTest, APlantAtTheEventDaemonsPidFileKeepsNoEventDaemonFromStarting)
{
    const passwd* web = ::getpwnam("www-data");
    if (::geteuid() != 0 || !web)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    ASSERT_EQ(::chmod(QFile::encodeName(install.root()).constData(), 0755), 0);
    const QString tmp = install.path(QStringLiteral("tmp"));
    ASSERT_EQ(::chown(QFile::encodeName(tmp).constData(), 0, web->pw_gid), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(tmp).constData(), 01770), 0);
    install.setGlobalDirective("kovo.httpd_uid", QByteArray::number(web->pw_uid));
    install.setGlobalDirective("kovo.httpd_gid", QByteArray::number(web->pw_gid));
    ASSERT_TRUE(QFile::link(QStringLiteral(EVENTD_PROGRAM), install.path(QStringLiteral("bin/eventd"))));
    const QString helper = tmp + QStringLiteral("/helper");
    ASSERT_TRUE(DaemonStandin::install(helper));
    const QString pidFile = tmp + QStringLiteral("/Eventd.pid");
    DaemonStandin plant({helper, "Eventd", web->pw_uid, web->pw_gid, "eventd", pidFile, {}});
    ASSERT_TRUE(plant.ready());
    const QByteArray plantPid = QByteArray::number(plant.pid());
    ASSERT_EQ(TestFiles::read(pidFile), plantPid);

    start();
    const auto ownerOf = [](const QString& path) {
        struct stat info;
        return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_uid : uid_t(-1);
    };
    EXPECT_TRUE(TestWait::waitUntil(
        [&] {
            const qint64 pid = TestFiles::read(pidFile).trimmed().toLongLong();
            return ownerOf(pidFile) == 0 && pid > 0 && pid != plant.pid() && !TestFiles::processHasEnded(pid);
        },
        90000))
        << log().toStdString();
    EXPECT_FALSE(TestFiles::processHasEnded(plant.pid()));
    EXPECT_TRUE(plant.stop());
}

TEST_F(NCAProgramTest, WithoutItsIniOrWithABrokenOneTheProgramEndsWithStatusOne)
{
    QProcess bare;
    bare.start(QStringLiteral(NCA_PROGRAM), {QStringLiteral("-e")});
    ASSERT_TRUE(bare.waitForFinished(10000));
    EXPECT_EQ(1, bare.exitCode());
    EXPECT_TRUE(bare.readAllStandardError().contains("Usage:"));

    // A global directives file that cannot be read fails the first load.
    ::chmod(QFile::encodeName(install.path(QStringLiteral("etc/KovoGlobalDirectives.ini"))).constData(), 0);
    QFile::remove(install.path(QStringLiteral("etc/KovoGlobalDirectives.ini")));
    start();
    ASSERT_TRUE(nca.waitForFinished(30000));
    EXPECT_EQ(1, nca.exitCode());
}
#else

TEST_F(NCAProgramTest, AClusterNodeRegistersItselfAndPlacesItsJoinAndRestartTasks)
{
    TestMariaDb maria;
    ASSERT_TRUE(maria.isAvailable()) << "the MariaDb fixture did not start";
    useCluster(maria, maria.port());
    start();
    ASSERT_TRUE(waitForLog("This Kovo Server instance is now part of a Cluster")) << log().toStdString();

    // A new NCA_NODES row; its id reaches both ini files.
    const QList<QStringList> nodes = clusterRows(maria, QStringLiteral("select NODE_ID, NODE_NAME from NCA_NODES"));
    ASSERT_EQ(nodes.size(), 1);
    const QString nodeId = nodes.at(0).at(0);
    EXPECT_GT(nodeId.toInt(), 0);
    EXPECT_TRUE(install.readFile(QStringLiteral("etc/KovoGlobalDirectives.ini"))
                    .contains(QStringLiteral("kovo.node_id=%1").arg(nodeId).toUtf8()));
    EXPECT_TRUE(install.readFile(QStringLiteral("etc/nca.ini"))
                    .contains(QStringLiteral("kovo_server_daemon.cluster_node_id=%1@").arg(nodeId).toUtf8()));

    // The first pass places the join task and a restart task for this node, once.
    EXPECT_TRUE(waitForLog("Auto joining cluster...")) << log().toStdString();
    EXPECT_TRUE(waitForLog(QStringLiteral("Task Id 3, Node Id %1").arg(nodeId).toUtf8())) << log().toStdString();
    EXPECT_TRUE(waitForLog(QStringLiteral("Task Id 0, Node Id %1").arg(nodeId).toUtf8())) << log().toStdString();
    EXPECT_EQ(log().count("Auto joining cluster..."), 1);
    // The first start wrote nothing from the cluster and so restarted nothing
    // itself; the join's re-initialisation did, and restarts for the join.
    EXPECT_TRUE(waitForLog("Restarting Kovo Server for join cluster...")) << log().toStdString();
    {
        const QByteArray text = log();
        const int joining = text.indexOf(QStringLiteral("Task Id 3, Node Id %1 : Join cluster").arg(nodeId).toUtf8());
        const int synchronized = text.indexOf("Synchronizing server setup to disk...");
        EXPECT_GT(joining, 0);
        EXPECT_GT(synchronized, joining);
        EXPECT_GT(text.indexOf("Restarting Kovo Server for join cluster...", synchronized), synchronized);
    }
    // The placed restart asks the cluster for a place (event 7) and gives it
    // back at its end (event 9); the join's own restart took none.
    EXPECT_TRUE(waitForLog(QStringLiteral("marking nodeId %1 for restart").arg(nodeId).toUtf8()))
        << log().toStdString();
    QElapsedTimer restarting;
    restarting.start();
    while (restarting.elapsed() < 60000 &&
           (log().count("Deleting global messages from NCA_MESSAGES table") < 2 ||
            !clusterRows(maria, QStringLiteral("select NODE_ID from NCA_RESTART")).isEmpty()))
        QThread::msleep(200);
    EXPECT_GE(log().count("Deleting global messages from NCA_MESSAGES table"), 2) << log().toStdString();
    EXPECT_TRUE(clusterRows(maria, QStringLiteral("select NODE_ID from NCA_RESTART")).isEmpty()) << log().toStdString();
    // The member's first start checked the cluster's plugins; the join's
    // re-initialisation ran the redeployment stage, and with nothing left for
    // the deployment daemon an idle pass ended it and started the checks.
    EXPECT_TRUE(log().contains("Checking if plugins need to be redeployed according to the cluster"));
    EXPECT_TRUE(waitForLog("Starting scheduler after redeploy apps stage")) << log().toStdString();
    {
        const QByteArray text = log();
        const int stage = text.indexOf("Shutting down scheduler for redeploy apps stage");
        EXPECT_GT(stage, text.indexOf(QStringLiteral("Task Id 3, Node Id %1 : Join cluster").arg(nodeId).toUtf8()));
        EXPECT_GT(text.indexOf("Starting scheduler after redeploy apps stage"), stage);
    }
    EXPECT_NE(clusterRows(maria, QStringLiteral("select STATUS_CODE from NCA_NODES where NODE_ID = %1").arg(nodeId)),
              (QList<QStringList>{{"18"}}));
    // The join's tasks complete without the deployment daemon's file.
    EXPECT_FALSE(log().contains("Cannot complete join cluster tasks")) << log().toStdString();
    // The placed restart is a full one, in the form the restart task reads.
    EXPECT_FALSE(log().contains("Wrong extra data")) << log().toStdString();
    // A cluster node re-attaches its applications once, before its first pass.
    EXPECT_EQ(log().count("FixAppsVhostsAttachements end"), 1);
    // The join's password never reaches the log.
    EXPECT_FALSE(log().contains(maria.password().toUtf8() + "\""));

    nca.terminate();
    ASSERT_TRUE(nca.waitForFinished(60000));
    EXPECT_EQ(0, nca.exitCode());
    EXPECT_TRUE(log().contains("Shutting down...completed"));
}

TEST_F(NCAProgramTest, ADatabaseOutageIsWaitedOut)
{
    TestMariaDb maria;
    ASSERT_TRUE(maria.isAvailable()) << "the MariaDb fixture did not start";
    TestTcpProxy proxy("127.0.0.1", maria.port());
    useCluster(maria, proxy.port());
    start();
    ASSERT_TRUE(waitForLog("Kovo Server Daemon completed initialization")) << log().toStdString();
    ASSERT_TRUE(waitForLog("Processing IDLE events...done")) << log().toStdString();

    proxy.cut();
    EXPECT_TRUE(waitForLog("Lost connection to database")) << log().toStdString();
    QThread::sleep(2);
    EXPECT_EQ(nca.state(), QProcess::Running);
    const int before = log().count("Processing IDLE events...done");
    proxy.restore();
    EXPECT_TRUE(waitForLog("Reconnected to the database!")) << log().toStdString();
    // Passes resume.
    TestWait::waitUntil([&] { return log().count("Processing IDLE events...done") > before; }, 30000, 100);
    EXPECT_GT(log().count("Processing IDLE events...done"), before);

    nca.terminate();
    ASSERT_TRUE(nca.waitForFinished(60000));
    EXPECT_EQ(0, nca.exitCode());
}

#endif
} // namespace
