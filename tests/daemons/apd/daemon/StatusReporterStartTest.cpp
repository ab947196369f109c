// The node status reporter of a daemon whose cluster database is away when
// it starts: it runs all the same, keeps trying on its cycle, and writes the
// node's row once the private MariaDB server answers again.
#include "TestTcpProxy.h"
#include "DaemonFixture.h"
#include "KStatusReporter.h"
#include "TestMariaDb.h"
#include "TestWait.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

#include <functional>

namespace
{
const int WaitMs = 60000;

bool waitUntil(const std::function<bool()>& condition)
{
    return TestWait::waitUntil(condition, WaitMs);
}

class StatusReporterStartTest : public DaemonFixture
{
protected:
    void beforeInit() override
    {
        ASSERT_TRUE(maria.isAvailable()) << "the MariaDb fixture did not start";
        QSqlDatabase db = maria.addConnection(QStringLiteral("status-start"));
        ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
        QString error;
        ASSERT_TRUE(TestSqlScript::run(
            db, TestSqlScript::shippedScript(QStringLiteral("deployment_mysql_create_database.sql")), &error))
            << error.toStdString();
        db.close();
        // The server is away when the daemon starts.
        proxy.cut();
        setDatabasePort(proxy.port());
        // A failed pass is tried again after one second, not a minute.
        KStatusReporter::statusRefreshSeconds = 1;
    }
    void TearDown() override
    {
        DaemonFixture::TearDown();
        KStatusReporter::statusRefreshSeconds = 60;
        QSqlDatabase::removeDatabase(QStringLiteral("status-start"));
    }
    /// The installation's database: the private server's schema at `port`.
    void setDatabasePort(quint16 port)
    {
        install.writeFile(QStringLiteral("etc/kovo_database.ini"),
                          QStringLiteral("kovo.database.type=MYSQL\nkovo.database.host_name=127.0.0.1\n"
                                         "kovo.database.port=%1\nkovo.database.name=%2\nkovo.database.user=%3\n"
                                         "kovo.database.password=%4\n")
                              .arg(QString::number(port), maria.database(), maria.user(), maria.password())
                              .toUtf8());
    }
    /// The status of each row of deployment_nodes_status on the server itself.
    QStringList statusRows()
    {
        QStringList values;
        QSqlDatabase db = QSqlDatabase::database(QStringLiteral("status-start"));
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(QStringLiteral("SELECT status FROM deployment_nodes_status")))
                while (query.next())
                    values << query.value(0).toString();
        }
        return values;
    }

    TestMariaDb maria;
    TestTcpProxy proxy{"127.0.0.1", maria.port()};
};
} // namespace

TEST_F(StatusReporterStartTest, ADatabaseAwayAtTheStartIsWaitedOutAndTheNodesRowWrittenOnceItIsBack)
{
    ASSERT_EQ(daemon->config()->getDbType(), QStringLiteral("QMYSQL"));
    daemon->startStatusReporter();
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Cannot write the node's status yet"))) << apdLog().toStdString();
    // It keeps trying on its cycle while the server stays away.
    EXPECT_TRUE(waitUntil([&] { return apdLog().count(QStringLiteral("KStatusReporter::run")) >= 2; }))
        << apdLog().toStdString();
    EXPECT_TRUE(statusRows().isEmpty());

    proxy.restore();
    EXPECT_TRUE(waitUntil([&] { return statusRows() == QStringList{QStringLiteral("DAEMON_STATUS_OK")}; }))
        << apdLog().toStdString();

    // A running worker: it ends with the daemon and takes the row with it.
    daemon->stopWorkers();
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Status reporter exiting"))) << apdLog().toStdString();
    EXPECT_TRUE(statusRows().isEmpty());
}

TEST_F(StatusReporterStartTest, AReloadOntoANewDatabaseIsTakenWhileTheOldOneStaysAway)
{
    daemon->startStatusReporter();
    EXPECT_TRUE(apdLog().contains(QStringLiteral("Cannot write the node's status yet"))) << apdLog().toStdString();

    // The operator moves the node to a database that answers; the old one
    // never comes back. No row was written there, so none is removed.
    setDatabasePort(maria.port());
    daemon->doReloadConfiguration();
    ASSERT_EQ(daemon->config()->getDbPort(), maria.port());
    EXPECT_NO_THROW(daemon->loopHooks().configReloaded(*daemon->config()));
    EXPECT_EQ(statusRows(), QStringList{QStringLiteral("DAEMON_STATUS_OK")}) << apdLog().toStdString();
    EXPECT_FALSE(apdLog().contains(QStringLiteral("Removing daemon status"))) << apdLog().toStdString();

    // The reporter works on the new database from now on: at its end it
    // removes the row there.
    daemon->stopWorkers();
    EXPECT_TRUE(statusRows().isEmpty()) << apdLog().toStdString();
}
