// A deployment on a two-node cluster, with the real programs: two
// installations (each with its own node agent, deployment daemon and
// Apache) joined into one MariaDB schema made from the installation's
// shipped scripts, a package made by pkgtool, and the rows the GUI writes
// for a deployment at the default server's "/shop" on both nodes.
//
// As in the node cluster road, both installations lie at one path and each
// node's programs run in a mount namespace of the node's own.

#include "DeployClusterNode.h"
#include "GuiDatabase.h"
#include "MonitorNode.h"
#include "NodeAgent.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"
#include "TransportTestSupport.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <memory>

namespace
{
const int LongWaitMs = NodeAgent::LongWaitMs;
using TransportTest::waitUntil;

class DeployClusterRoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.isAvailable()) << "the MariaDb fixture did not start";
        ASSERT_TRUE(sharedDir.isValid() && QDir().mkpath(sharedDir.filePath(QStringLiteral("install"))));
        ASSERT_TRUE(witness.isValid());
        // The hooks run as the web server's user: they must reach the nodes'
        // PHP and the witness directory.
        QFile::setPermissions(sharedDir.path(), QFile::Permissions(0x7755));
        QFile::setPermissions(witness.path(), QFile::Permissions(0x7777));
        const QString name = QUuid::createUuid().toString();
        {
            QSqlDatabase db = server.addConnection(name);
            ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
            QString error;
            ASSERT_TRUE(TestSqlScript::runClusterSchema(db, &error)) << error.toStdString();
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }

    void TearDown() override
    {
        nodes[0].reset();
        nodes[1].reset();
    }

    /// Both nodes up on their own files, then joined, each with the deployment daemon its agent started.
    void startCluster()
    {
        const QString root = sharedDir.filePath(QStringLiteral("install"));
        const char* names[] = {"first", "second"};
        // One port for the default server of every node, each on its own address.
        const int port = TransportTest::freeLoopbackPort();
        for (int n = 0; n < 2; ++n) {
            nodes[n].reset(new DeployClusterNode(QStringLiteral("127.0.0.%1").arg(21 + n), port, root, names[n]));
            ASSERT_TRUE(nodes[n]->start()) << nodes[n]->error().toStdString();
        }
        for (auto& node : nodes) {
            ASSERT_TRUE(node->join(server, cluster)) << node->error().toStdString();
            ASSERT_TRUE(node->waitForApd()) << node->error().toStdString();
        }
    }

    /// A package as a developer makes it with pkgtool: a page, and a hook
    /// that notes on which node it ran and whether that node was the run-once one.
    QByteArray makePackage()
    {
        QTemporaryDir work;
        EXPECT_TRUE(work.isValid());
        const QString dir = work.filePath(QStringLiteral("shop"));
        QDir().mkpath(dir + QStringLiteral("/data"));
        QDir().mkpath(dir + QStringLiteral("/scripts"));
        auto write = [&](const QString& relative, const QByteArray& text) {
            QFile file(dir + QLatin1Char('/') + relative);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << relative.toStdString();
            file.write(text);
        };
        write(QStringLiteral("deployment.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<package version=\"2.0\" xmlns=\"http://www.kovo.example/server/deployment-descriptor/1.0\">\n"
              "  <type>application</type>\n  <name>shop</name>\n  <summary>shop</summary>\n"
              "  <description>shop</description>\n  <version><release>1.0</release></version>\n"
              "  <appdir>data</appdir>\n  <docroot>data</docroot>\n  <scriptsdir>scripts</scriptsdir>\n"
              "</package>\n");
        write(QStringLiteral("data/index.html"), "<html><body>the shop</body></html>\n");
        // The node names itself in a file of its own tree, at the one path
        // both nodes share.
        const QByteArray nodeFile = nodes[0]->installation().installedPath(QStringLiteral("web/node.txt")).toUtf8();
        const QByteArray record = witness.path().toUtf8() + "/post_activate-";
        write(QStringLiteral("scripts/post_activate.php"),
              "<?php\n$node = trim(file_get_contents('" + nodeFile +
                  "'));\n"
                  "file_put_contents('" +
                  record + "' . $node, getenv('KS_RUN_ONCE_NODE'));\n");
        QProcess pkgtool;
        pkgtool.setWorkingDirectory(work.path());
        pkgtool.start(QStringLiteral(PKGTOOL_BINARY), {QStringLiteral("pack"), QStringLiteral("shop")});
        EXPECT_TRUE(pkgtool.waitForFinished(LongWaitMs));
        EXPECT_EQ(pkgtool.exitCode(), 0) << pkgtool.readAllStandardError().toStdString();
        QFile archive(work.filePath(QStringLiteral("shop-1.0.kpk")));
        EXPECT_TRUE(archive.open(QIODevice::ReadOnly)) << pkgtool.readAllStandardOutput().toStdString();
        return archive.readAll();
    }

    /// What the GUI writes for a deployment on every node: the package and
    /// its bytes, the descriptor naming the run-once node, the application
    /// and its version, and per node a status row, the binding to the
    /// default server and a DEPLOY task. The application's id.
    int queueDeploy(const QByteArray& package, int runOnceNode)
    {
        const QString name = QUuid::createUuid().toString();
        int appId = -1;
        {
            QSqlDatabase db = server.addConnection(name);
            EXPECT_TRUE(db.open()) << db.lastError().text().toStdString();
            QSqlQuery q(db);
            auto run = [&](const QString& statement) {
                EXPECT_TRUE(q.exec(statement)) << statement.toStdString() << ": " << q.lastError().text().toStdString();
                return q.lastInsertId().toInt();
            };
            q.prepare(QStringLiteral("INSERT INTO deployment_packages (name, version, package_descriptor) VALUES "
                                     "('shop', '1.0', ?)"));
            q.addBindValue(QString::fromUtf8(descriptorOf(package)));
            EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
            const int packageId = q.lastInsertId().toInt();
            q.prepare(QStringLiteral("INSERT INTO deployment_package_data (package_id, data) VALUES (?, ?)"));
            q.addBindValue(packageId);
            q.addBindValue(package);
            EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
            const int descriptorId = run(QStringLiteral("INSERT INTO deployment_tasks_descriptors (package_id, base_url, "
                                                        "run_once_node_id, status) VALUES (%1, '%2', %3, 'ACTIVE')")
                                             .arg(packageId)
                                             .arg(baseUrl)
                                             .arg(runOnceNode));
            appId = run(QStringLiteral("INSERT INTO deployment_apps (base_url, user_app_name) VALUES ('%1', 'Shop')")
                            .arg(baseUrl));
            const int versionId = run(QStringLiteral("INSERT INTO deployment_apps_versions (app_id, task_descriptor_id, "
                                                     "creation_time, last_used) VALUES (%1, %2, 100, 0)")
                                          .arg(appId)
                                          .arg(descriptorId));
            // The default server, one row for the cluster's nodes.
            EXPECT_EQ(cluster.value(QStringLiteral("SELECT count(*) FROM NCA_VHOSTS WHERE IS_DEFAULT = 1")),
                      QStringLiteral("1"));
            const QString vhost = cluster.value(QStringLiteral("SELECT ID FROM NCA_VHOSTS WHERE IS_DEFAULT = 1"));
            for (auto& node : nodes) {
                run(QStringLiteral("INSERT INTO deployment_app_status (app_version_id, status, node_id) VALUES (%1, "
                                   "'WAITING_FOR_DEPLOY', %2)")
                        .arg(versionId)
                        .arg(node->clusterId()));
                run(QStringLiteral("INSERT INTO deployment_apps_vhosts_status (app_id, node_id, vhost_id, status) "
                                   "VALUES (%1, %2, %3, 'ATTACHED')")
                        .arg(appId)
                        .arg(node->clusterId())
                        .arg(vhost));
                run(QStringLiteral("INSERT INTO deployment_tasks (node_id, type, task_descriptor_id, audit_id) VALUES "
                                   "(%1, 'DEPLOY', %2, -1)")
                        .arg(node->clusterId())
                        .arg(descriptorId));
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        return appId;
    }

    /// The descriptor inside the archive, as the GUI reads it on upload.
    QByteArray descriptorOf(const QByteArray& package)
    {
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("p.zip")));
        file.open(QIODevice::WriteOnly);
        file.write(package);
        file.close();
        QProcess unzip;
        unzip.start(QStringLiteral("unzip"), {QStringLiteral("-p"), file.fileName(), QStringLiteral("deployment.xml")});
        EXPECT_TRUE(unzip.waitForFinished(LongWaitMs));
        return unzip.readAllStandardOutput();
    }

    QString statusOn(const DeployClusterNode& node, int appId) const
    {
        return cluster.value(QStringLiteral("SELECT S.status FROM deployment_app_status S JOIN deployment_apps_versions V "
                                            "ON V.app_version_id = S.app_version_id WHERE V.app_id = %1 AND S.node_id = %2")
                                 .arg(appId)
                                 .arg(node.clusterId()));
    }

    /// The rows of a select on an SQLite file of a node.
    static QList<QStringList> sqliteRows(const QString& file, const QString& select)
    {
        const QString name = QUuid::createUuid().toString();
        QList<QStringList> rows;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(file);
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
            if (db.open())
                rows = TestSqlScript::rows(db, select);
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        return rows;
    }

    QString dump() const
    {
        QString text;
        for (const auto& node : nodes)
            if (node)
                text += node->dump();
        for (const QStringList& row : cluster.rows(QStringLiteral("SELECT node_id, status, IFNULL(last_message, '') "
                                                                   "FROM deployment_app_status")))
            text += QStringLiteral("status row: ") + row.join(QStringLiteral(" | ")) + QLatin1Char('\n');
        for (const QStringList& row : cluster.rows(QStringLiteral("SELECT ID, NAME, PORT, IS_DEFAULT FROM NCA_VHOSTS")))
            text += QStringLiteral("vhost: ") + row.join(QStringLiteral(" | ")) + QLatin1Char('\n');
        for (const QStringList& row : cluster.rows(QStringLiteral("SELECT * FROM deployment_tasks")))
            text += QStringLiteral("task: ") + row.join(QStringLiteral(" | ")) + QLatin1Char('\n');
        return text;
    }

    TestMariaDb server;
    GuiDatabase cluster{server};
    /// Outlives the nodes: their namespaces mount on a directory in it.
    QTemporaryDir sharedDir{QDir::tempPath() + QStringLiteral("/kovo-deploy-cluster-XXXXXX")};
    /// Where the package's hook notes where it ran, outside both trees.
    QTemporaryDir witness;
    std::unique_ptr<DeployClusterNode> nodes[2];
    const QString baseUrl = QStringLiteral("http://<default-server>/shop");
};
} // namespace

TEST_F(DeployClusterRoad, ADeploymentReachesBothNodesRunsItsOnceOnlyWorkOnOneAndOutlivesTheOtherLeaving)
{
    startCluster();
    if (HasFatalFailure())
        return;
    DeployClusterNode& first = *nodes[0];
    DeployClusterNode& second = *nodes[1];
    const QByteArray package = makePackage();
    ASSERT_FALSE(package.isEmpty());
    const int appId = queueDeploy(package, first.clusterId());
    ASSERT_GT(appId, 0);

    // Each node's daemon takes its own task: the application is active on both.
    for (DeployClusterNode* node : {&first, &second})
        EXPECT_TRUE(waitUntil([&] { return statusOn(*node, appId) == QLatin1String("ACTIVE"); }, 3 * LongWaitMs))
            << node->name().toStdString() << ": " << statusOn(*node, appId).toStdString() << "\n"
            << dump().toStdString();
    EXPECT_TRUE(waitUntil(
        [&] { return cluster.value(QStringLiteral("SELECT count(*) FROM deployment_tasks")) == QLatin1String("0"); },
        LongWaitMs))
        << dump().toStdString();

    // The hook ran on both nodes, the once-only work on the run-once node alone.
    auto ran = [&](const DeployClusterNode& node) {
        QFile file(witness.filePath(QStringLiteral("post_activate-") + node.name()));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
    };
    EXPECT_EQ(ran(first), QByteArray("1"));
    EXPECT_EQ(ran(second), QByteArray("0"));

    // Each node's agent had its own Apache restarted for the new alias, and
    // both serve the page, each from its own tree.
    for (DeployClusterNode* node : {&first, &second}) {
        EXPECT_GT(node->webServerRestarts(), 0) << node->name().toStdString();
        EXPECT_TRUE(waitUntil([&] { return node->get(QStringLiteral("/shop/index.html")).contains("the shop"); },
                              LongWaitMs))
            << node->name().toStdString() << ": " << node->get(QStringLiteral("/shop/index.html")).toStdString()
            << "\n" << dump().toStdString();
    }

    // The second node leaves the cluster: the first keeps its application,
    // its rows and its page.
    ASSERT_TRUE(second.leave(cluster)) << second.error().toStdString();
    EXPECT_EQ(statusOn(first, appId), QStringLiteral("ACTIVE"));
    EXPECT_EQ(cluster.value(QStringLiteral("SELECT count(*) FROM deployment_app_status WHERE node_id = %1")
                                .arg(second.clusterId())),
              QStringLiteral("0"));
    EXPECT_EQ(cluster.value(QStringLiteral("SELECT count(*) FROM deployment_apps WHERE app_id = %1").arg(appId)),
              QStringLiteral("1"));
    EXPECT_TRUE(first.get(QStringLiteral("/shop/index.html")).contains("the shop")) << dump().toStdString();
    EXPECT_TRUE(first.agent().running());
    // The leaving node took its own copy along, onto its own file.
    EXPECT_EQ(sqliteRows(second.installation().path(QStringLiteral("var/db/deployment.db")),
                                  QStringLiteral("SELECT S.status FROM deployment_app_status S JOIN "
                                                 "deployment_apps_versions V ON V.app_version_id = S.app_version_id "
                                                 "JOIN deployment_apps A ON A.app_id = V.app_id WHERE A.base_url = '%1'")
                                      .arg(baseUrl)),
              (QList<QStringList>{{"ACTIVE"}}));
}
