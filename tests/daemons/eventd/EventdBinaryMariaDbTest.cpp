#include "DatabasePort.h"
#include "EventdProcess.h"
#include "KMNetworkClient.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"

#include <QtSql/QSqlError>

#include <atomic>
#include <thread>
#include <vector>

using namespace EventdTest;

namespace
{
class EventdOnMariaDb : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.isAvailable()) << "the MariaDb fixture did not start";
        // The cluster schema as the installer lays it out.
        QSqlDatabase db = admin();
        QString error;
        ASSERT_TRUE(TestSqlScript::run(db, TestSqlScript::shippedScript(QStringLiteral("monitor_mysql_create_database.sql")),
                                       &error))
            << error.toStdString();
        port.reset(new DatabasePort(quint16(server.port())));
        eventd.setDirectives(QStringLiteral("etc/kovo_database.ini"),
                             {{"kovo.database.type", "MYSQL"},
                              {"kovo.database.name", server.database().toUtf8()},
                              {"kovo.database.host_name", "127.0.0.1"},
                              {"kovo.database.port", QByteArray::number(port->port())},
                              {"kovo.database.user", server.user().toUtf8()},
                              {"kovo.database.password", server.password().toUtf8()}});
    }
    void TearDown() override
    {
        if (QSqlDatabase::contains(QStringLiteral("eventd_admin"))) {
            QSqlDatabase::database(QStringLiteral("eventd_admin")).close();
            QSqlDatabase::removeDatabase(QStringLiteral("eventd_admin"));
        }
    }

    QSqlDatabase admin()
    {
        const QString name = QStringLiteral("eventd_admin");
        if (QSqlDatabase::contains(name))
            return QSqlDatabase::database(name);
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), name);
        db.setHostName(server.host());
        db.setPort(server.port());
        db.setUserName(server.user());
        db.setPassword(server.password());
        db.setDatabaseName(server.database());
        EXPECT_TRUE(db.open()) << db.lastError().text().toStdString();
        return db;
    }
    int events()
    {
        QSqlQuery query(admin());
        return query.exec(QStringLiteral("SELECT COUNT(*) FROM events")) && query.next() ? query.value(0).toInt() : -1;
    }
    int connectFailures() { return eventd.log().count(QStringLiteral("Unable to connect")); }

    TestMariaDb server;
    std::unique_ptr<DatabasePort> port;
    EventdProcess eventd;
    // A short wait between attempts instead of a minute.
    const QMap<QString, QString> shortRetry{{QStringLiteral("KOVO_EVENTD_DB_RETRY_DELAY"), QStringLiteral("1")}};
};
} // namespace

TEST_F(EventdOnMariaDb, WaitsForAStoppedServerAndReconnectsAfterAReload)
{
    // The server is down at start: the daemon tries again and again, its
    // sockets stay closed meanwhile.
    QProcess* process = eventd.start(shortRetry);
    ASSERT_TRUE(waitUntil([&] { return connectFailures() >= 2; }, LongWaitMs)) << eventd.log().toStdString();
    EXPECT_EQ(process->state(), QProcess::Running);
    EXPECT_FALSE(QFile::exists(eventd.commandsSocket()));

    // Back up: the daemon starts and stores reports in the cluster schema.
    port->forward();
    ASSERT_TRUE(eventd.waitUntilReady()) << eventd.log().toStdString();
    KMNetworkClient sender(eventd.eventsSocket());
    sender.send(reportWithKey(keyOf(1)));
    ASSERT_TRUE(waitUntil([&] { return events() == 1; }, LongWaitMs)) << eventd.log().toStdString();

    // Down again: after a reload the next batch reconnects first, waits for
    // the server, and its report is stored once the server is back.
    port->refuse();
    EXPECT_EQ(eventd.command(KMCommand::CT_RELOAD_CONFIGURATION), Reply);
    const int failures = connectFailures();
    sender.send(reportWithKey(keyOf(2)));
    EXPECT_TRUE(eventd.waitForLog(QStringLiteral("Reconnecting to database due to reload configuration (due to event)")));
    ASSERT_TRUE(waitUntil([&] { return connectFailures() >= failures + 2; }, LongWaitMs)) << eventd.log().toStdString();
    port->forward();
    ASSERT_TRUE(waitUntil([&] { return events() == 2; }, LongWaitMs)) << eventd.log().toStdString();

    EXPECT_EQ(EventdProcess::stop(process, SIGTERM), 0);
}

TEST_F(EventdOnMariaDb, AStopEndsTheWaitForAnUnreachableServer)
{
    // At start-up: nothing was accepted yet, the daemon ends at once.
    QProcess* process = eventd.start(shortRetry);
    ASSERT_TRUE(waitUntil([&] { return connectFailures() >= 2; }, LongWaitMs)) << eventd.log().toStdString();
    EXPECT_EQ(EventdProcess::stop(process, SIGTERM), 0);
    EXPECT_EQ(process->state(), QProcess::NotRunning) << "the stop waited for the server";
    EXPECT_TRUE(eventd.log().contains(QStringLiteral("Stopped before the start-up had finished")));

    // After a reload with the server gone: the consumer waiting to reconnect
    // gives up, and the daemon stops.
    port->forward();
    process = eventd.start(shortRetry);
    ASSERT_TRUE(eventd.waitUntilReady()) << eventd.log().toStdString();
    port->refuse();
    EXPECT_EQ(eventd.command(KMCommand::CT_RELOAD_CONFIGURATION), Reply);
    const int failures = connectFailures();
    KMNetworkClient sender(eventd.eventsSocket());
    sender.send(reportWithKey(keyOf(1)));
    ASSERT_TRUE(waitUntil([&] { return connectFailures() >= failures + 2; }, LongWaitMs)) << eventd.log().toStdString();
    EXPECT_EQ(EventdProcess::stop(process, SIGTERM), 0);
    EXPECT_EQ(process->state(), QProcess::NotRunning) << "the stop waited for the server";
}

TEST_F(EventdOnMariaDb, AnOutageWithinTheQueuesBudgetLosesNothing)
{
    port->forward();
    QProcess* process = eventd.startReady(shortRetry);
    KMNetworkClient sender(eventd.eventsSocket());
    QStringList keys;
    const auto sendKeys = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            sender.send(reportWithKey(keyOf(i)));
            keys << QString::fromLatin1(keyOf(i));
        }
    };
    sendKeys(0, 100);
    ASSERT_TRUE(waitUntil([&] { return events() == 100; }, LongWaitMs)) << eventd.log().toStdString();

    // The server goes away (its connections cut): the reports wait, and the
    // consumer tries the connection again at every retry.
    port->refuse();
    sendKeys(100, 400);
    ASSERT_TRUE(eventd.waitForLog(QStringLiteral("the reports wait for it"), 2)) << eventd.log().toStdString();
    EXPECT_EQ(events(), 100);

    // Back: every report is stored, in the order sent, none dropped or lost.
    port->forward();
    ASSERT_TRUE(waitUntil([&] { return events() == 400; }, LongWaitMs)) << eventd.log().toStdString();
    QStringList stored;
    QSqlQuery query(admin());
    ASSERT_TRUE(query.exec(QStringLiteral("SELECT agg_key FROM events ORDER BY event_id")));
    while (query.next())
        stored << query.value(0).toString();
    EXPECT_EQ(stored, keys);
    const QString log = eventd.log();
    for (const char* loss : {"Failed to Begin Transaction", "Write Event to DB Failed", "Event lost by the rollback", "Dropped"}) {
        EXPECT_FALSE(log.contains(QLatin1String(loss))) << loss;
    }
    EXPECT_EQ(EventdProcess::stop(process, SIGTERM), 0);
}
