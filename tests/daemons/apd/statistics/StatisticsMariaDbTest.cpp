// Both writers on a cluster's shared MariaDB schema, with two nodes writing
// the same statistics and the same URLs.
#include "../daemon/MariaDbIni.h"
#include "ApmRecords.h"
#include "KApmDbWriter.h"
#include "KDb.h"
#include "KDbConnection.h"
#include "KStatisticsDbWriter.h"
#include "KStatsDbInitData.h"
#include "StatisticsInstall.h"

#include <gtest/gtest.h>

#include <QtCore/QCryptographicHash>

namespace
{

class StatisticsMariaDbTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(maria.isAvailable()) << "the MariaDb fixture did not start";
        node1.reset(new StatisticsInstall(1, mariaDbIni(maria)));
        node2.reset(new StatisticsInstall(2, mariaDbIni(maria)));
        db.reset(new TestDb(maria.host(), maria.port(), maria.database(), maria.user(), maria.password()));
        QSqlDatabase handle = db->db();
        QString error;
        for (const char* script :
             {"share/statistics_mysql_create_database.sql", "share/urlscope_mysql_create_database.sql"})
            ASSERT_TRUE(TestSqlScript::run(handle, node1->install.path(QLatin1String(script)), &error))
                << error.toStdString();
    }

    TestMariaDb maria;
    std::unique_ptr<StatisticsInstall> node1;
    std::unique_ptr<StatisticsInstall> node2;
    std::unique_ptr<TestDb> db;
};

TEST_F(StatisticsMariaDbTest, EachNodeMergesIntoItsOwnStatisticsRows)
{
    for (StatisticsInstall* node : {node1.get(), node2.get()}) {
        KDQueue<QByteArray> queue;
        KStatisticsDbWriter writer(*node->config, &queue);
        writer.setSleeper([](int) {});
        KStatsDbInitData settings(*node->config);
        ASSERT_EQ(settings.getDbType(), QStringLiteral("QMYSQL"));
        KDb pool(&settings);
        for (double counter : {3.0, 4.0}) {
            KStatisticsRecordList list(600);
            KStatisticsRecord record = statsRecord(KStatisticsRecord::Bytefast_CacheHits, counter);
            record.nodeId = node->config->getNodeId();
            record.fromTime = 600;
            list.records << record;
            ASSERT_TRUE(writer.doProcessEntries(pool.getConnection(), {list.toByteArray()}));
        }
        writer.refreshOsDictionary(pool.getConnection());
    }
    EXPECT_EQ(db->rows(QStringLiteral("select node_id, counter_value, samples, from_time, until_time from "
                                      "stats_weekly order by node_id")),
              (QList<QStringList>{{"1", "7", "2", "0", "3600"}, {"2", "7", "2", "0", "3600"}}));
    EXPECT_FALSE(KStatisticsDbWriter::getOsDictionary().isEmpty());
}

TEST_F(StatisticsMariaDbTest, TwoNodesShareTheDictionaryAndKeepTheirOwnRows)
{
    for (StatisticsInstall* node : {node1.get(), node2.get()}) {
        node->writeKurlscp(apmList({apmRecord("/shop", false, 7260, 3, {100, 300}, {oxlenRef(5, 7261, 1)}),
                                    apmRecord("APM_OTHER_REQUEST_KEY", false, 7260, 3, {80})}));
        KApmDbWriter writer(*node->config);
        writer.setClock([] { return qint64(7400); });
        writer.setSleeper([](int) {});
        writer.runPass();
        // A late file of the same slot updates the node's row in place.
        node->writeKurlscp(apmList({apmRecord("/shop", false, 7260, 3, {200})}));
        writer.runPass();
    }
    EXPECT_EQ(db->rows(QStringLiteral("select id, resource_string, app_id, resource_type from "
                                      "urlscope_resources_dictionary order by id")),
              (QList<QStringList>{{"1", "APM_OTHER_REQUEST_KEY", "-1", "0"}, {"2", "/shop", "3", "1"}}));
    EXPECT_EQ(db->rows(QStringLiteral("select resource_id, node_id, samples, avg_time, max_time from "
                                      "urlscope_requests_daily order by resource_id, node_id")),
              (QList<QStringList>{{"1", "1", "1", "80", "80"},
                                  {"1", "2", "1", "80", "80"},
                                  {"2", "1", "3", "200", "300"},
                                  {"2", "2", "3", "200", "300"}}));
    EXPECT_EQ(db->value(QStringLiteral("select count(*) from urlscope_requests_monthly")), QStringLiteral("4"));
    EXPECT_EQ(db->value(QStringLiteral("select count(*) from urlscope_oxlen_requests")), QStringLiteral("1"));
}

TEST_F(StatisticsMariaDbTest, AnEntryAnotherNodeCreatesAtTheSameMomentIsFound)
{
    KApmDbWriter writer(*node2->config);
    KDbConnectionPtr conn = writer.openConnection();
    ASSERT_TRUE(conn);
    conn->beginTransaction();
    // This node's transaction has looked at the dictionary before the other node's entry is committed.
    EXPECT_EQ(writer.getOrCreateResourceId(conn, "APM_OTHER_REQUEST_KEY", false, -1, QByteArray()), 1);
    db->exec(QStringLiteral("insert into urlscope_resources_dictionary (resource_hash, resource_string, "
                            "resource_string_example, app_id, resource_type) values (unhex('%1'), '/race', '', 3, 1)")
                 .arg(QString::fromLatin1(QCryptographicHash::hash("/race", QCryptographicHash::Sha1).toHex())));
    const QString id = db->value(QStringLiteral("select id from urlscope_resources_dictionary where resource_string = "
                                                "'/race'"));
    EXPECT_EQ(QString::number(writer.getOrCreateResourceId(conn, "/race", false, 3, "/race?x")), id);
    conn->commit();
    EXPECT_EQ(db->value(QStringLiteral("select count(*) from urlscope_resources_dictionary")), QStringLiteral("2"));
}

} // namespace
