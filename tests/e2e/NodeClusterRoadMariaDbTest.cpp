// Two nodes, each an installation with its own node agent and event daemon,
// join one schema of the MariaDB server as the GUI joins them: a join task
// written into each node's own database. Then one node leaves again and goes
// on alone on its SQLite file.

#include "GuiDatabase.h"
#include "MonitorNode.h"
#include "NodeAgent.h"
#include "TestInstallation.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"
#include "TransportTestSupport.h"

#include <gtest/gtest.h>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QUuid>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>

#include <memory>

namespace
{
const int LongWaitMs = NodeAgent::LongWaitMs;
using TransportTest::waitUntil;

class NodeClusterRoad : public ::testing::Test
{
protected:
    struct Node
    {
        explicit Node(const QString& address) : address(address) {}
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
            // The GUI's own tables, which the GUI creates in the cluster's schema.
            ASSERT_TRUE(TestSqlScript::run(db, TestSqlScript::supportFile(QStringLiteral("gui/gui_mysql.sql")), &error))
                << error.toStdString();
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }

    /// Lays out both installations and brings their agents up on SQLite.
    void startNodes()
    {
        nodes[0].reset(new Node(QStringLiteral("127.0.0.11")));
        nodes[1].reset(new Node(QStringLiteral("127.0.0.12")));
        for (auto& node : nodes) {
            ASSERT_TRUE(node->installation.isValid()) << node->installation.error().toStdString();
            ASSERT_TRUE(NodeAgent::installPhp(node->installation));
            // The node's GUI keeps its own database, which a join copies into the cluster.
            QString error;
            ASSERT_TRUE(TestSqlScript::runOnSqliteFile(node->installation.path(QStringLiteral("var/db/gui.db")),
                                                       TestSqlScript::supportFile(QStringLiteral("gui/gui_sqlite.sql")),
                                                       &error))
                << error.toStdString();
            node->installation.setDirectives(QStringLiteral("etc/nca.ini"),
                                             {{"kovo_server_daemon.log_verbosity_level", "5"}});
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

    TestMariaDb server;
    GuiDatabase cluster{server};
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
    GTEST_SKIP() << "the daemon's disconnect slot (event 8: claim the shutdown marker) is not wired yet";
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
    // The join restarts the node's daemons by SIGHUP, on which a daemon ends
    // for its supervisor; on a node without one the agent's daemon checks
    // start it again.
    GTEST_SKIP() << "the scheduler's daemon checks are not built yet (drift-checks)";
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
    for (Node* node : {&first, &second}) {
        EXPECT_TRUE(
            waitUntil([&] { return node->agent->eventdPid() > 0 && node->agent->eventdStatus() == 0; }, LongWaitMs))
            << node->agent->log().toStdString() << node->installation.eventdLog().toStdString();
    }
    EXPECT_NE(first.agent->eventdPid(), before[0]);
    EXPECT_NE(second.agent->eventdPid(), before[1]);
    EXPECT_NE(first.agent->eventdPid(), second.agent->eventdPid());
}

TEST_F(NodeClusterRoad, ADirectiveSavedOnOneNodeReachesBothNodesPhpIni)
{
    GTEST_SKIP() << "the directive tasks (save and apply the blueprint) are not built yet";
    startNodes();
    if (HasFatalFailure())
        return;
    Node& first = *nodes[0];
    Node& second = *nodes[1];
    join(first);
    join(second);
    if (HasFatalFailure())
        return;
    ASSERT_GT(
        cluster.insertTask(first.clusterId, 2,
                           R"({"phpVersions": ["8.2"], "directives": [{"name": "memory_limit", "value": "256M"}]})"),
        0)
        << cluster.error().toStdString();
    for (Node* node : {&first, &second}) {
        EXPECT_TRUE(waitUntil(
            [&] {
                QProcess php;
                php.start(node->installation.path(QStringLiteral("php/active/bin/php")),
                          {QStringLiteral("-n"), QStringLiteral("-c"),
                           node->installation.path(QStringLiteral("php/active/etc/php.ini")), QStringLiteral("-r"),
                           QStringLiteral("echo ini_get('memory_limit');")});
                php.waitForFinished(LongWaitMs);
                return php.readAllStandardOutput() == "256M";
            },
            LongWaitMs))
            << node->agent->log().toStdString();
    }
}

TEST_F(NodeClusterRoad, AVirtualHostCreatedOnOneNodeAppearsOnTheOther)
{
    GTEST_SKIP() << "the virtual-host tasks are not built yet (vhost-tasks)";
    startNodes();
    if (HasFatalFailure())
        return;
    Node& first = *nodes[0];
    Node& second = *nodes[1];
    join(first);
    join(second);
    if (HasFatalFailure())
        return;
    ASSERT_GT(
        cluster.insertTask(first.clusterId, 43, R"({"name": "shop.example", "port": 80, "docroot": "/var/www/shop"})"),
        0)
        << cluster.error().toStdString();
    EXPECT_TRUE(waitUntil(
        [&] {
            return cluster.value(QStringLiteral("SELECT count(*) FROM NCA_VHOSTS_NODES N JOIN NCA_VHOSTS V ON "
                                                "V.ID = N.VHOST_ID WHERE V.NAME = 'shop.example' AND N.NODE_ID = %1")
                                     .arg(second.clusterId)) == QLatin1String("1");
        },
        LongWaitMs))
        << second.agent->log().toStdString();
}
