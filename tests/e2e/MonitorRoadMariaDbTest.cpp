// A cluster of two nodes from end to end: each node has its own installation,
// node id and event daemon, and both write into one schema of the MariaDB
// server; the issues module on either node lists one issue per aggregation
// key with the repeats of both nodes merged.

#include "MonitorNode.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"
#include "TransportTestSupport.h"

#include <gtest/gtest.h>

#include <QtCore/QJsonObject>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

namespace
{
const int LongWaitMs = MonitorNode::LongWaitMs;

// One request that gives rise to two issues: the curl_exec call scripted to last 1200 ms inside
// stock(), and the StockException thrown at the top level of the script. Only the worker number
// varies between calls; URI, files and lines stay the same, so the events of all workers on both
// nodes fall under the same two aggregation keys.
QJsonObject failingRequest(int worker)
{
    return QJsonObject{
        {"worker", worker},
        {"uri", "/shop/cart.php"},
        {"headers", QJsonObject{{"Host", "shop.example"}}},
        {"file", "/var/www/html/shop/cart.php"},
        {"returns", QJsonObject{{"curl_exec", QJsonObject{{"return", "ok"}, {"$duration_ms", 1200}}}}},
        {"script",
         QJsonArray{
             QJsonObject{{"call", "stock"},
                         {"file", "/var/www/html/shop/stock.php"},
                         {"def_line", 5},
                         {"body", QJsonArray{hostCall("curl_init", {"https://stock.example/"}),
                                             hostCall("curl_exec", {1})}}},
             QJsonObject{{"throw", "StockException"}, {"message", "no stock"}, {"line", 20}},
         }},
    };
}

// Owns the database server and one named administrator connection to it. The nodes are locals of
// the test body, so they are gone before TearDown() closes that connection and before the server
// itself is destroyed.
class MonitorCluster : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body, so no node starts without a
        // server or a schema.
        ASSERT_TRUE(_server.isAvailable()) << "the MariaDb fixture did not start";
        // The cluster schema as the cluster's installer lays it out.
        QString error;
        QSqlDatabase db = admin();
        ASSERT_TRUE(TestSqlScript::run(db, TestSqlScript::shippedScript(QStringLiteral("monitor_mysql_create_database.sql")),
                                       &error))
            << error.toStdString();
    }
    void TearDown() override
    {
        // The connection is missing when SetUp() failed before its first admin() call. Qt wants no
        // QSqlDatabase handle alive when a connection is removed, which is why the handle used for
        // closing is only a temporary.
        if (QSqlDatabase::contains(QStringLiteral("cluster_admin"))) {
            QSqlDatabase::database(QStringLiteral("cluster_admin")).close();
            QSqlDatabase::removeDatabase(QStringLiteral("cluster_admin"));
        }
    }

    // Opens the connection on the first call and finds it again by its name later. A failed open
    // is recorded as a non-fatal failure and the handle is still returned, so queries on it then
    // fail.
    QSqlDatabase admin()
    {
        if (QSqlDatabase::contains(QStringLiteral("cluster_admin")))
            return QSqlDatabase::database(QStringLiteral("cluster_admin"));
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), QStringLiteral("cluster_admin"));
        db.setHostName(_server.host());
        db.setPort(_server.port());
        db.setUserName(_server.user());
        db.setPassword(_server.password());
        db.setDatabaseName(_server.database());
        EXPECT_TRUE(db.open()) << db.lastError().text().toStdString();
        return db;
    }
    // Returns the first column of the result as text, one entry per row. A failed query gives an
    // empty list, just like a result without rows; compared with a non-empty expectation it counts
    // as a mismatch, and inside a wait it leads to another poll.
    QStringList column(const QString& select)
    {
        QStringList values;
        QSqlQuery query(admin());
        if (query.exec(select))
            while (query.next())
                values << query.value(0).toString();
        return values;
    }

    TestMariaDb _server;
};
} // namespace

TEST_F(MonitorCluster, BothNodesRepeatsMergeIntoOneIssuePerKey)
{
    MonitorNode first(1), second(2);
    for (MonitorNode* node : {&first, &second}) {
        ASSERT_TRUE(node->isValid()) << node->error().toStdString();
        // Comes before the daemon's start, so that both daemons start with the shared schema
        // configured.
        node->useClusterDatabase(_server);
        ASSERT_TRUE(node->startEventd()) << node->eventdLog().toStdString();
    }

    // Two workers on the first node, one on the second.
    const TestKovoHost::Result onFirst = first.runWorkers({failingRequest(1), failingRequest(2)}, true);
    ASSERT_EQ(onFirst.exitCode, 0) << hostDump(onFirst);
    const TestKovoHost::Result onSecond = second.runWorkers({failingRequest(1)}, true);
    ASSERT_EQ(onSecond.exitCode, 0) << hostDump(onSecond);

    // Each node stores its own rows of the two issues.
    ASSERT_TRUE(TransportTest::waitUntil(
        [&] { return column(QStringLiteral("SELECT COUNT(*) FROM issues")) == QStringList{"4"}; }, LongWaitMs))
        << first.eventdLog().toStdString() << second.eventdLog().toStdString();
    // Two keys on two nodes make the four rows awaited above; the two workers of the first node
    // share theirs. The count alone would not show that both nodes contributed.
    EXPECT_EQ(column(QStringLiteral("SELECT DISTINCT node_id FROM issues ORDER BY node_id")), (QStringList{"1", "2"}));
    // The cluster table holds one row per key, whichever node reported it.
    EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM cluster_issues")), QStringList{"2"});

    // Stopping writes the repeats each daemon still held.
    EXPECT_EQ(first.stopEventd(), 0) << first.eventdLog().toStdString();
    // Both daemons have to be down before either GUI lists: the counts are final then, and the two
    // listings can be compared as a whole.
    EXPECT_EQ(second.stopEventd(), 0) << second.eventdLog().toStdString();

    QJsonObject listed[2];
    int index = 0;
    for (MonitorNode* node : {&first, &second}) {
        SCOPED_TRACE(index + 1);
        const TestKovoHost::Result gui = node->runGui(
            {hostCall("kovo_monitor_get_issues", {QJsonObject{}, QJsonArray{0, 50}, QJsonArray{0, true}}),
             hostCall("kovo_monitor_get_issues_count")});
        ASSERT_EQ(gui.exitCode, 0) << hostDump(gui);
        EXPECT_EQ(hostResult(gui, "kovo_monitor_get_issues_count").toInt(), 2) << hostDump(gui);
        listed[index++] = hostResult(gui, "kovo_monitor_get_issues").toObject();
    }
    EXPECT_EQ(listed[0], listed[1]) << "either node lists the same issues";
    ASSERT_EQ(listed[0].size(), 2);
    QStringList functions;
    // The entries come in the order of the object's keys, not of the function names, hence the
    // sort before the final comparison.
    for (const QJsonValue& value : listed[0]) {
        const QJsonObject issue = value.toObject();
        functions << issue.value("9").toString();
        EXPECT_EQ(issue.value("12").toInt(), 3) << "two repeats on node 1 and one on node 2\n"
                                                << first.eventdLog().toStdString() << second.eventdLog().toStdString();
        // Ties the listing to the merged table: the listed id has to be that of the cluster_issues
        // row with the same aggregation key.
        EXPECT_EQ(column(QStringLiteral("SELECT agg_key FROM cluster_issues WHERE id = ") +
                         QString::number(issue.value("0").toInt())),
                  QStringList{issue.value("2").toString()});
    }
    functions.sort();
    EXPECT_EQ(functions, (QStringList{"curl_exec", "main"}));
}
