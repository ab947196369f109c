// Message-centre notifications of the deployment engine on the node's own
// nca.db: one row per type with repeats counted, nothing in command-line
// mode, and a broken message centre that never fails the caller. Built again
// with KOVO_TEST_MARIADB for a cluster, where the entry goes through the
// caller's connection to the shared schema.
#include "../ApdConfigFixture.h"
#include "KDNotifier.h"
#include "KDb.h"
#include "KDbConnection.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"

#include <QtSql/QSqlDatabase>

namespace
{
// Posts notifications and reads the stored rows back to see what was written and where. SetUp()
// gives the node a message-centre database with its schema, and notifications() reads it on a
// connection of its own, apart from the one the notifier uses. The build switch selects either the
// cluster test or the single-node ones, never both in one binary. A null connection is passed on a
// single node, while the cluster test passes the shared one.
class KDNotifierTest : public ApdConfigFixture
{
protected:
    void SetUp() override
    {
        ApdConfigFixture::SetUp();
        // A failed ASSERT in the base SetUp() only returns from that function, so the failure has
        // to be asked for here before its results are used.
        if (HasFatalFailure())
            return;
        // The node id set here is the 3 that ends each expected row.
        config = loadConfig(QByteArray(), "kovo.node_id=3");
        QString error;
        ASSERT_TRUE(TestSqlScript::runOnSqliteFile(ncaDb(), install.path(QStringLiteral("share/nca_sqlite_create_schema.sql")),
                                                   &error))
            << error.toStdString();
    }
    QString ncaDb() const { return install.path(QStringLiteral("var/db/nca.db")); }
    QList<QStringList> notifications() const
    {
        // The handle lives in an inner block because Qt wants no QSqlDatabase left on a connection
        // when removeDatabase() is called. Removing it each time also lets the next call use the
        // name "probe" again.
        QList<QStringList> result;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("probe"));
            db.setDatabaseName(ncaDb());
            if (db.open())
                result = TestSqlScript::rows(db, QStringLiteral("select TYPE, SEVERITY, REPEATS, NODE_ID from "
                                                                "NCA_NOTIFICATIONS order by ID"));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("probe"));
        return result;
    }

    KDConfig config{QString()};
};
} // namespace

#ifdef KOVO_TEST_MARIADB
TEST_F(KDNotifierTest, InAClusterTheEntryGoesThroughTheCallersConnection)
{
    TestMariaDb maria;
    ASSERT_TRUE(maria.isAvailable()) << "the MariaDb fixture did not start";
    KDb cluster;
    ASSERT_TRUE(cluster.initMySQL(maria.host(), maria.user(), maria.password(), maria.database(), uint(maria.port()),
                                  QString()));
    KDbConnectionPtr connection = cluster.getConnection();
    QSqlDatabase handle = connection->getDatabase();
    QString error;
    ASSERT_TRUE(TestSqlScript::run(handle, install.path(QStringLiteral("share/nca_mysql_create_schema.sql")), &error))
        << error.toStdString();
    const KDNotifier notifier(config, false);
    notifier.notify(connection, 10, 2);
    notifier.notify(connection, 10, 2);
    // Two calls leave one row with REPEATS 1: the column counts the calls after the first, not all
    // of them.
    EXPECT_EQ(TestSqlScript::rows(handle, QStringLiteral("select TYPE, SEVERITY, REPEATS, NODE_ID from NCA_NOTIFICATIONS")),
              (QList<QStringList>{{"10", "2", "1", "3"}}));
    // The node's own nca.db stays empty.
    EXPECT_TRUE(notifications().isEmpty());
}
#else
TEST_F(KDNotifierTest, AFailedTaskPostsOneEntryPerTypeAndRepeatsAreCounted)
{
    const KDNotifier notifier(config, false);
    notifier.notify(KDbConnectionPtr(), 9, 2);
    notifier.notify(KDbConnectionPtr(), 9, 2);
    notifier.notify(KDbConnectionPtr(), 12, 1);
    // Type 9 was posted twice and has one repeat, type 12 once and has none. The log is not merged
    // that way, so it holds a line for each of the two calls of type 9.
    EXPECT_EQ(notifications(), (QList<QStringList>{{"9", "2", "1", "3"}, {"12", "1", "0", "3"}}));
    EXPECT_EQ(log.linesWith(QStringLiteral("DBG1] Adding NCA notification message of type: 9 and severity of 2")).size(),
              2);
}

TEST_F(KDNotifierTest, CommandLineModeOnlyLogs)
{
    KDNotifier(config, true).notify(KDbConnectionPtr(), 40, 2);
    EXPECT_TRUE(notifications().isEmpty());
    EXPECT_EQ(log.linesWith(QStringLiteral("CLI mode: Not notifying nca.db")).size(), 1);
}

TEST_F(KDNotifierTest, AMessageCentreThatCannotBeWrittenIsLoggedAndNeverThrows)
{
    // With the table gone the database still opens, so the failure comes from the write itself.
    ASSERT_TRUE(TestSqlScript::execOnSqliteFile(ncaDb(), QStringLiteral("DROP TABLE NCA_NOTIFICATIONS")));
    EXPECT_NO_THROW(KDNotifier(config, false).notify(KDbConnectionPtr(), 13, 2));
    EXPECT_EQ(log.linesWith(QStringLiteral("WARNING] Error while adding NCA notification message.")).size(), 1);
}
#endif
