// Two nodes, each an installation with its own node agent and event daemon,
// join one schema of the MariaDB server as the GUI joins them: a join task
// written into each node's own database. Then one node leaves again and goes
// on alone on its SQLite file.
//
// As on real cluster nodes, both installations lie at one path: each node's
// programs run in a mount namespace of the node's where its own tree is
// mounted on the shared root, and the test reads each node's files through
// the node's own directory.

#include "GuiDatabase.h"
#include "MonitorNode.h"
#include "NodeAgent.h"
#include "TestInstallation.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"
#include "TransportTestSupport.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>

#include <memory>

#include <unistd.h>

namespace
{
const int LongWaitMs = NodeAgent::LongWaitMs;
using TransportTest::waitUntil;

int freePort()
{
    return TransportTest::freeLoopbackPort();
}

class NodeClusterRoad : public ::testing::Test
{
protected:
    struct Node
    {
        Node(const QString& address, const QString& root) : installation(0, root), address(address) {}
        MonitorNode installation;
        std::unique_ptr<NodeAgent> agent;
        QString address;
        int clusterId = -1;
    };

    void SetUp() override
    {
        ASSERT_TRUE(server.isAvailable()) << "the MariaDb fixture did not start";
        // The cluster schema as the cluster's installer lays it out.
        const QString name = QUuid::createUuid().toString();
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), name);
            db.setHostName(server.host());
            db.setPort(server.port());
            db.setUserName(server.user());
            db.setPassword(server.password());
            db.setDatabaseName(server.database());
            ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
            QString error;
            ASSERT_TRUE(TestSqlScript::run(
                db, TestInstallation::sourceDir() + QStringLiteral("/dist/share/nca_mysql_create_schema.sql"), &error))
                << error.toStdString();
            // The GUI's own tables, as the shipped script makes them for the GUI.
            ASSERT_TRUE(TestSqlScript::run(
                db, TestInstallation::sourceDir() + QStringLiteral("/dist/share/gui_mysql_create_database.sql"), &error))
                << error.toStdString();
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }

    /// Lays out both installations and brings their agents up on SQLite.
    void startNodes()
    {
        ASSERT_TRUE(sharedDir.isValid() && QDir().mkpath(sharedRoot()));
        nodes[0].reset(new Node(QStringLiteral("127.0.0.11"), sharedRoot()));
        nodes[1].reset(new Node(QStringLiteral("127.0.0.12"), sharedRoot()));
        for (auto& node : nodes) {
            ASSERT_TRUE(node->installation.isValid()) << node->installation.error().toStdString();
            ASSERT_TRUE(NodeAgent::installPhp(node->installation));
            // The node's GUI keeps its own database, which a join copies into the cluster.
            QString error;
            ASSERT_TRUE(TestSqlScript::runOnSqliteFile(node->installation.path(QStringLiteral("var/db/gui.db")),
                                                       TestSqlScript::supportFile(QStringLiteral("gui/gui_sqlite.sql")),
                                                       &error))
                << error.toStdString();
            // The node's Apache: the real one on a configuration of its own that
            // includes the installation's sites.d; the machine's is never touched.
            // Its files name the installation as the node's programs see it.
            const QByteArray web = node->installation.installedPath(QStringLiteral("web")).toUtf8();
            const QByteArray sited = node->installation.installedPath(QStringLiteral("etc/sites.d")).toUtf8();
            QDir().mkpath(node->installation.path(QStringLiteral("etc/sites.d")));
            node->installation.writeFile(QStringLiteral("web/conf/apache2.conf"),
                                         "ServerRoot " + web +
                                             "\nLoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so\n"
                                             "ServerName localhost\nPidFile " +
                                             web + "/apache.pid\nErrorLog " + web +
                                             "/error.log\n"
                                             "Listen 127.0.0.1:" +
                                             QByteArray::number(freePort()) + "\nIncludeOptional " + sited +
                                             "/*.conf\n");
            node->installation.writeFile(QStringLiteral("web/conf/envvars"),
                                         "export APACHE_RUN_DIR=" + web + "\nexport APACHE_LOCK_DIR=" + web +
                                             "\nexport APACHE_LOG_DIR=" + web + "\nexport APACHE_PID_FILE=" + web +
                                             "/apache.pid\n");
            node->installation.writeFile(QStringLiteral("web/apachectl"),
                                         "#!/bin/sh\nAPACHE_CONFDIR='" + web +
                                             "/conf' exec /usr/sbin/apache2ctl \"$@\"\n");
            QFile::setPermissions(node->installation.path(QStringLiteral("web/apachectl")),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            node->installation.setDirectives(QStringLiteral("etc/nca.ini"),
                                             {{"kovo_server_daemon.log_verbosity_level", "5"},
                                              // The daemon checks every second, not every 30.
                                              {"kovo_server_daemon.blueprint_check_interval", "1"},
                                              {"kovo_server_daemon.webserver_config_file", web + "/conf/apache2.conf"},
                                              {"kovo_server_daemon.webserver.apache.ctl", web + "/apachectl"}});
            node->agent.reset(new NodeAgent(node->installation));
            ASSERT_TRUE(node->agent->start());
            ASSERT_TRUE(node->agent->waitUntilUp()) << node->agent->log().toStdString();
            ASSERT_TRUE(waitUntil([&] { return node->agent->eventdPid() > 0; }, LongWaitMs))
                << node->agent->log().toStdString();
        }
    }

    /// What the GUI's join form sends for a node.
    QByteArray joinPayload(const Node& node) const
    {
        return QJsonDocument(QJsonObject{{"database_host", server.host()},
                                         {"database_port", QString::number(server.port())},
                                         {"database_name", server.database()},
                                         {"user", server.user()},
                                         {"password", server.password()},
                                         {"node_ip", node.address},
                                         {"node_name", QStringLiteral("node-") + node.address},
                                         {"username", "admin"},
                                         {"remoteAddr", "127.0.0.1"},
                                         {"baseUrl", "http://127.0.0.1/join"},
                                         {"creationTime", 1700000000}})
            .toJson(QJsonDocument::Compact);
    }

    /// Joins the node through a task in its own database; its id in the cluster.
    void join(Node& node)
    {
        const GuiDatabase local(node.installation);
        ASSERT_GT(local.insertTask(0, 3, joinPayload(node)), 0) << local.error().toStdString();
        ASSERT_TRUE(node.agent->waitForLog(QStringLiteral("This Kovo Server instance is now part of a Cluster")))
            << node.agent->log().toStdString();
        ASSERT_TRUE(waitUntil(
            [&] {
                return !cluster
                            .value(
                                QStringLiteral("SELECT NODE_ID FROM NCA_NODES WHERE NODE_IP = '%1'").arg(node.address))
                            .isEmpty();
            },
            LongWaitMs));
        node.clusterId =
            cluster.value(QStringLiteral("SELECT NODE_ID FROM NCA_NODES WHERE NODE_IP = '%1'").arg(node.address))
                .toInt();
    }

    qint64 heartbeat(const GuiDatabase& db, int nodeId) const
    {
        return db.value(QStringLiteral("SELECT LAST_UPDATED FROM NCA_TIMESTAMP WHERE NODE_ID = %1").arg(nodeId))
            .toLongLong();
    }

    bool beats(const GuiDatabase& db, int nodeId) const
    {
        const qint64 first = heartbeat(db, nodeId);
        return waitUntil([&] { return heartbeat(db, nodeId) > first; }, LongWaitMs);
    }

    QString databaseType(const Node& node) const
    {
        for (const QByteArray& line : node.installation.readFile(QStringLiteral("etc/kovo_database.ini")).split('\n'))
            if (line.startsWith("kovo.database.type="))
                return QString::fromUtf8(line.mid(int(qstrlen("kovo.database.type=")))).trimmed();
        return QString();
    }

    void TearDown() override
    {
        for (auto& node : nodes) {
            if (!node)
                continue;
            // The agent's restarts start daemons of the node (taskd on a leave)
            // that outlive it: whatever still runs from the installation ends here.
            if (node->agent) {
                node->agent->terminate();
                node->agent->eventdControl(QStringLiteral("stop"));
                node->agent->endProcessesOfInstallation();
                node->agent.reset();
            }
            // A restart of the node may have started its Apache.
            node->installation.execute(node->installation.installedPath(QStringLiteral("web/apachectl")),
                                       {QStringLiteral("-k"), QStringLiteral("stop")});
        }
        // The node ends whatever still runs in its namespace, and the namespace with it.
        nodes[0].reset();
        nodes[1].reset();
    }

    /// The one path both installations lie at, as their programs see it.
    QString sharedRoot() const { return sharedDir.filePath(QStringLiteral("install")); }

    /// The value of a directive as the real PHP reads it from an ini file.
    static QString phpReads(const MonitorNode& node, const QString& iniFile, const QString& directive)
    {
        QProcess php;
        php.start(node.path(QStringLiteral("php/8.2/bin/php")),
                  {QStringLiteral("-n"), QStringLiteral("-c"), iniFile, QStringLiteral("-r"),
                   QStringLiteral("echo ini_get('%1');").arg(directive)});
        php.waitForFinished(LongWaitMs);
        return QString::fromUtf8(php.readAllStandardOutput());
    }

    TestMariaDb server;
    GuiDatabase cluster{server};
    /// Outlives the nodes: their namespaces mount on a directory in it.
    QTemporaryDir sharedDir{QDir::tempPath() + QStringLiteral("/kovo-cluster-XXXXXX")};
    std::unique_ptr<Node> nodes[2];
};
} // namespace

TEST_F(NodeClusterRoad, TwoNodesJoinOneSchemaAndOneLeavesAndGoesOnAlone)
{
    startNodes();
    if (HasFatalFailure())
        return;
    Node& first = *nodes[0];
    Node& second = *nodes[1];
    // Each node runs an event daemon of its own.
    EXPECT_NE(first.agent->eventdPid(), second.agent->eventdPid());
    EXPECT_TRUE(waitUntil([&] { return first.agent->eventdStatus() == 0; }, LongWaitMs));
    EXPECT_TRUE(waitUntil([&] { return second.agent->eventdStatus() == 0; }, LongWaitMs));
    join(first);
    join(second);
    if (HasFatalFailure())
        return;

    // Both are members, under ids of their own, each beating its heart.
    EXPECT_NE(first.clusterId, second.clusterId);
    EXPECT_GT(first.clusterId, 0);
    EXPECT_GT(second.clusterId, 0);
    EXPECT_EQ(cluster.value(QStringLiteral("SELECT count(*) FROM NCA_NODES")), QStringLiteral("2"));
    EXPECT_TRUE(beats(cluster, first.clusterId));
    EXPECT_TRUE(beats(cluster, second.clusterId));
    EXPECT_EQ(databaseType(first), QStringLiteral("MYSQL"));
    EXPECT_EQ(databaseType(second), QStringLiteral("MYSQL"));
    // The GUI takes the second node out of the cluster.
    ASSERT_GT(cluster.insertTask(second.clusterId, 1), 0) << cluster.error().toStdString();
    ASSERT_TRUE(waitUntil([&] { return databaseType(second) == QLatin1String("SQLITE"); }, LongWaitMs))
        << second.agent->log().toStdString();
    ASSERT_TRUE(waitUntil(
        [&] {
            return cluster.value(
                       QStringLiteral("SELECT count(*) FROM NCA_NODES WHERE NODE_ID = %1").arg(second.clusterId)) ==
                   QLatin1String("0");
        },
        LongWaitMs));
    EXPECT_EQ(cluster.value(QStringLiteral("SELECT count(*) FROM NCA_NODES")), QStringLiteral("1"));
    EXPECT_TRUE(beats(cluster, first.clusterId));

    // Alone again, on its own file: it beats its heart there and takes tasks.
    const GuiDatabase local(second.installation);
    EXPECT_TRUE(beats(local, 0)) << second.agent->log().toStdString();
    const qint64 reload = local.insertTask(0, 42);
    ASSERT_GT(reload, 0) << local.error().toStdString();
    EXPECT_TRUE(second.agent->waitForLog(QStringLiteral("Processing: Task Sequence: %1, Task Id 42").arg(reload)))
        << second.agent->log().toStdString();
    EXPECT_TRUE(waitUntil(
        [&] {
            return local.value(
                       QStringLiteral("SELECT count(*) FROM NCA_TASKS WHERE NCA_TASKS_SEQUENCE = %1").arg(reload)) ==
                   QLatin1String("0");
        },
        LongWaitMs));
    EXPECT_TRUE(first.agent->running());
    EXPECT_TRUE(second.agent->running());
    EXPECT_EQ(first.agent->terminate(), 0);
    EXPECT_EQ(second.agent->terminate(), 0);
}

TEST_F(NodeClusterRoad, TheShutdownMarkerAdmitsOneLeavingNodeAtATime)
{
    startNodes();
    if (HasFatalFailure())
        return;
    Node& first = *nodes[0];
    Node& second = *nodes[1];
    join(first);
    join(second);
    if (HasFatalFailure())
        return;

    // The first node is on its way out and alive: the second waits.
    ASSERT_TRUE(cluster.exec(QStringLiteral("INSERT INTO NCA_SHUTDOWN (NODE_ID) VALUES (%1)").arg(first.clusterId)))
        << cluster.error().toStdString();
    ASSERT_GT(cluster.insertTask(second.clusterId, 1), 0) << cluster.error().toStdString();
    ASSERT_TRUE(second.agent->waitForLog(QStringLiteral("shutdown is postponed"))) << second.agent->log().toStdString();
    EXPECT_EQ(databaseType(second), QStringLiteral("MYSQL"));
    EXPECT_EQ(cluster.value(QStringLiteral("SELECT count(*) FROM NCA_NODES WHERE NODE_ID = %1").arg(second.clusterId)),
              QStringLiteral("1"));

    // Once the first is through, the second's queued request goes ahead.
    ASSERT_TRUE(cluster.exec(QStringLiteral("DELETE FROM NCA_SHUTDOWN WHERE NODE_ID = %1").arg(first.clusterId)));
    EXPECT_TRUE(waitUntil([&] { return databaseType(second) == QLatin1String("SQLITE"); }, LongWaitMs))
        << second.agent->log().toStdString();
    EXPECT_EQ(databaseType(first), QStringLiteral("MYSQL"));
    EXPECT_EQ(cluster.value(QStringLiteral("SELECT count(*) FROM NCA_SHUTDOWN")), QStringLiteral("0"));
}

TEST_F(NodeClusterRoad, EachNodesEventDaemonRunsAgainAfterTheJoinsRestart)
{
    // The join restarts the node's daemons. The event daemon runs under no
    // supervisor: its control script stops it and starts it again, so each
    // node has a new one that answers, and no offline message is left.
    startNodes();
    if (HasFatalFailure())
        return;
    Node& first = *nodes[0];
    Node& second = *nodes[1];
    const qint64 before[] = {first.agent->eventdPid(), second.agent->eventdPid()};
    join(first);
    join(second);
    if (HasFatalFailure())
        return;
    for (int n = 0; n < 2; ++n) {
        Node& node = *nodes[n];
        EXPECT_TRUE(waitUntil(
            [&] {
                const qint64 pid = node.agent->eventdPid();
                return pid > 0 && pid != before[n] && node.agent->eventdStatus() == 0;
            },
            2 * LongWaitMs))
            << node.agent->log().toStdString() << node.installation.eventdLog().toStdString();
        EXPECT_FALSE(node.agent->log().contains(QStringLiteral("SIGHUP")));
    }
    EXPECT_NE(first.agent->eventdPid(), second.agent->eventdPid());
    EXPECT_EQ(cluster.value(QStringLiteral("SELECT count(*) FROM NCA_MESSAGES WHERE MSG_KEY = 'eventd'")),
              QStringLiteral("0"));
}

TEST_F(NodeClusterRoad, ADirectiveSavedOnOneNodeReachesBothNodesPhpIniEachReadBackByTheRealPhp)
{
    // The blueprint names each ini file by its path, the same on every node:
    // one row for the nodes' php.ini, which the save changes and the other
    // node's forwarded apply writes into its own file.
    startNodes();
    if (HasFatalFailure())
        return;
    Node& first = *nodes[0];
    Node& second = *nodes[1];
    join(first);
    join(second);
    if (HasFatalFailure())
        return;
    const QString phpIni = first.installation.installedPath(QStringLiteral("php/8.2/etc/php.ini"));
    EXPECT_EQ(cluster.value(QStringLiteral("SELECT count(DISTINCT INI_FILE) FROM NCA_PHP_EXTENSIONS_DIRECTIVES "
                                           "WHERE NAME = 'memory_limit'")),
              QStringLiteral("1"));
    EXPECT_EQ(cluster.value(QStringLiteral("SELECT INI_FILE FROM NCA_PHP_EXTENSIONS_DIRECTIVES WHERE NAME = "
                                           "'memory_limit'")),
              phpIni);
    const int appliesBefore = second.agent->log().count(QStringLiteral("Flush Directives,"));
    ASSERT_GT(
        cluster.insertTask(first.clusterId, 2,
                           R"({"phpVersions": ["8.2"], "directives": [{"name": "memory_limit", "value": "256M"}]})"),
        0)
        << cluster.error().toStdString();
    EXPECT_TRUE(waitUntil(
        [&] {
            return cluster.value(QStringLiteral("SELECT DISK_VALUE FROM NCA_PHP_EXTENSIONS_DIRECTIVES WHERE NAME = "
                                                "'memory_limit' AND INI_FILE = '%1'")
                                     .arg(phpIni)) == QLatin1String("256M");
        },
        LongWaitMs))
        << first.agent->log().toStdString();
    // Each node's own php.ini, read by the real PHP: the saving node wrote
    // it, the other took the forwarded apply.
    for (Node* node : {&first, &second}) {
        const QString file = node->installation.path(QStringLiteral("php/8.2/etc/php.ini"));
        EXPECT_TRUE(waitUntil(
            [&] { return phpReads(node->installation, file, QStringLiteral("memory_limit")) == QLatin1String("256M"); },
            LongWaitMs))
            << node->installation.readFile(QStringLiteral("php/8.2/etc/php.ini")).toStdString()
            << node->agent->log().toStdString();
        // The rest of the file is as the installer left it (the command line
        // itself forces max_execution_time, so the file is read).
        const QByteArray text = node->installation.readFile(QStringLiteral("php/8.2/etc/php.ini"));
        EXPECT_TRUE(text.contains("max_execution_time=30") && text.contains("display_errors=Off"))
            << text.toStdString();
    }
    EXPECT_GT(second.agent->log().count(QStringLiteral("Flush Directives,")), appliesBefore);
    EXPECT_TRUE(waitUntil(
        [&] {
            return cluster.value(QStringLiteral("SELECT count(*) FROM NCA_TASKS WHERE NODE_ID = %1 AND TASK_ID = 12")
                                     .arg(second.clusterId)) == QLatin1String("0");
        },
        LongWaitMs));
}

TEST_F(NodeClusterRoad, AVirtualHostCreatedOnOneNodeAppearsOnTheOther)
{
    startNodes();
    if (HasFatalFailure())
        return;
    Node& first = *nodes[0];
    Node& second = *nodes[1];
    join(first);
    join(second);
    if (HasFatalFailure())
        return;
    // The GUI's new-host form, for whichever node takes it: the host, its
    // port and the template the node writes it from.
    const int port = freePort();
    const QJsonArray hosts{QJsonObject{{"name", "shop.example"},
                                       {"port", port},
                                       {"template", "<VirtualHost 127.0.0.1:${port}>\n    ServerName ${vhost}\n"
                                                    "    DocumentRoot \"${docroot}\"\n</VirtualHost>\n"}}};
    const qint64 sequence = cluster.insertTask(-1, 43, QJsonDocument(hosts).toJson(QJsonDocument::Compact));
    ASSERT_GT(sequence, 0) << cluster.error().toStdString();
    // The real configuration test passed: the GUI reads success in the reply.
    EXPECT_TRUE(waitUntil(
        [&] {
            return QJsonDocument::fromJson(
                       cluster
                           .value(QStringLiteral("SELECT REPLY_BODY FROM NCA_REPLIES WHERE NCA_TASKS_SEQUENCE = %1")
                                      .arg(sequence))
                           .toUtf8())
                       .object()
                       .value(QStringLiteral("success"))
                       .toInt(-1) == 1;
        },
        LongWaitMs))
        << first.agent->log().toStdString() << second.agent->log().toStdString();
    const QString file = QStringLiteral("etc/sites.d/vhost_http_shop.example_%1.conf").arg(port);
    EXPECT_EQ(cluster.value(QStringLiteral("SELECT CONFIG_FILE FROM NCA_VHOSTS WHERE NAME = 'shop.example'")),
              first.installation.installedPath(file));
    // Both members serve it: the originating node and the one that wrote it
    // from the shared row, each into its own sites.d.
    for (Node* node : {&first, &second}) {
        EXPECT_TRUE(waitUntil([&] { return node->installation.readFile(file).contains("ServerName shop.example"); },
                              LongWaitMs))
            << node->agent->log().toStdString();
        EXPECT_TRUE(waitUntil(
            [&] {
                return cluster.value(QStringLiteral("SELECT count(*) FROM NCA_VHOSTS_NODES N JOIN NCA_VHOSTS V ON "
                                                    "V.ID = N.VHOST_ID WHERE V.NAME = 'shop.example' AND "
                                                    "N.NODE_ID = %1")
                                         .arg(node->clusterId)) == QLatin1String("1");
            },
            LongWaitMs))
            << node->agent->log().toStdString();
    }
    EXPECT_EQ(cluster.value(QStringLiteral("SELECT count(*) FROM NCA_VHOSTS WHERE NAME = 'shop.example'")),
              QStringLiteral("1"));
    // Each node's Apache takes its configuration with the host in it.
    for (Node* node : {&first, &second})
        EXPECT_EQ(node->installation.execute(node->installation.installedPath(QStringLiteral("web/apachectl")),
                                             {QStringLiteral("-t")}),
                  0);
}
