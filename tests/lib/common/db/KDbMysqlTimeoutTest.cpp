// MySQL connections are bounded in time: a server that takes the connection
// and never answers fails the open instead of holding the caller for good,
// and a daemon asked to stop does not wait on a server that stopped
// answering in the middle of a query (built with KOVO_STORAGE_MARIADB: on
// the private MariaDB server, behind a relay that stalls).
#include "ForkedChild.h"
#include "KDb.h"
#include "KDbConnection.h"
#include "KDbMysqlWait.h"
#include "KDbTestInitData.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "KService.h"

#ifdef KOVO_STORAGE_MARIADB
#include "KDbMysqlClientWait.h"
#include "TestLogCapture.h"
#include "TestMariaDb.h"
#include "TestTcpProxy.h"
#include "TestWait.h"

#include <QtCore/QElapsedTimer>

#include <atomic>
#include <csignal>
#include <thread>
#include <unistd.h>
#else
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#endif

#include <gtest/gtest.h>

#include <cstdio>

namespace
{
#ifndef KOVO_STORAGE_MARIADB
TEST(KDbMysqlOptions, TimeOutsAreAddedForEachOneTheOptionsDoNotName)
{
    const QString defaults = QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=5;MYSQL_OPT_READ_TIMEOUT=120;"
                                            "MYSQL_OPT_WRITE_TIMEOUT=120");
    const struct
    {
        const char* configured;
        QString expected;
    } cases[] = {
        {"", defaults},
        {"MYSQL_OPT_RECONNECT=1", QStringLiteral("MYSQL_OPT_RECONNECT=1;") + defaults},
        // A read time-out alone leaves the handshake unbounded.
        {"MYSQL_OPT_READ_TIMEOUT=5",
         QStringLiteral("MYSQL_OPT_READ_TIMEOUT=5;MYSQL_OPT_CONNECT_TIMEOUT=5;MYSQL_OPT_WRITE_TIMEOUT=120")},
        {" MYSQL_OPT_CONNECT_TIMEOUT = 1 ; ;MYSQL_OPT_WRITE_TIMEOUT=0;",
         QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT = 1;MYSQL_OPT_WRITE_TIMEOUT=0;MYSQL_OPT_READ_TIMEOUT=120")},
        // The driver's names are exact: another spelling names nothing.
        {"mysql_opt_connect_timeout=1", QStringLiteral("mysql_opt_connect_timeout=1;") + defaults},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KDb::mysqlConnectOptions(QLatin1String(c.configured)), c.expected) << c.configured;
}

TEST(KDbMysqlTimeout, ServerThatNeverAnswersFailsTheOpenNamingItsSettings)
{
    // In a child: without a time-out the open never returns, and the child
    // is killed instead of the suite hanging.
    const ForkedChild::Result result = ForkedChild::run([] {
        QTcpServer silent;
        if (!silent.listen(QHostAddress::LocalHost)) {
            std::fprintf(stderr, "cannot listen\n");
            return 2;
        }
        KDbTestInitData data;
        data.dbType = QStringLiteral("MYSQL");
        data.hostName = QStringLiteral("127.0.0.1");
        data.port = silent.serverPort();
        data.dbName = QStringLiteral("kovo");
        data.userName = QStringLiteral("kovo");
        data.connectOptions = QStringLiteral("MYSQL_OPT_READ_TIMEOUT=5");
        KDb pool(&data);
        try {
            pool.getTemporaryConnection();
        } catch (const KException& e) {
            const QString text = QString::fromLatin1(e.what());
            const QString server = QStringLiteral("the MySQL server 127.0.0.1:%1 ").arg(silent.serverPort());
            if (text.contains(server) && text.contains(QLatin1String("etc/kovo_database.ini")))
                return 0;
            std::fprintf(stderr, "unexpected failure: %s\n", e.what());
            return 3;
        }
        std::fprintf(stderr, "opened a connection to a server that never answered\n");
        return 4;
    }, 60000);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
}

TEST(KDbMysqlOptions, AnOpeningDuringAStopWaitsAtMostTheStopsWaitForTheGreeting)
{
    const struct
    {
        const char* configured;
        const char* expected;
    } cases[] = {
        {"", "MYSQL_OPT_CONNECT_TIMEOUT=3"},
        {"MYSQL_OPT_CONNECT_TIMEOUT=5;MYSQL_OPT_READ_TIMEOUT=120",
         "MYSQL_OPT_READ_TIMEOUT=120;MYSQL_OPT_CONNECT_TIMEOUT=3"},
        // Shorter already: kept as written.
        {" MYSQL_OPT_CONNECT_TIMEOUT = 1 ;MYSQL_OPT_RECONNECT=1", "MYSQL_OPT_CONNECT_TIMEOUT = 1;MYSQL_OPT_RECONNECT=1"},
        // 0 waits for good, and a value that is no number is the driver's default.
        {"MYSQL_OPT_CONNECT_TIMEOUT=0", "MYSQL_OPT_CONNECT_TIMEOUT=3"},
        {"MYSQL_OPT_CONNECT_TIMEOUT=soon;;", "MYSQL_OPT_CONNECT_TIMEOUT=3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KDbMysqlWait::connectOptionsForStop(QLatin1String(c.configured)), QLatin1String(c.expected))
            << c.configured;
}
#else
/// The daemon a child process plays: the shell's signal handlers and the
/// client library's wait hook, as each daemon installs it; nothing run.
class StoppingDaemon : public KService
{
public:
    StoppingDaemon() : KService(nullptr, QStringLiteral("Stall Test"), 0, nullptr, true, true)
    {
        KDbMysqlClientWait::install();
    }
    int serviceMain(int, char**) override { return 0; }
};

using TestWait::waitUntil;

/// A daemon's pool on the private server behind a relay; a read time-out far
/// longer than any wait of these tests.
class KDbMysqlStall : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(server.isAvailable()) << "the MariaDb fixture did not start"; }
    KDbTestInitData settings(const TestTcpProxy& proxy) const
    {
        KDbTestInitData data;
        data.dbType = QStringLiteral("MYSQL");
        data.hostName = QStringLiteral("127.0.0.1");
        data.port = uint(proxy.port());
        data.dbName = server.database();
        data.userName = server.user();
        data.password = server.password();
        data.connectOptions = QStringLiteral("MYSQL_OPT_READ_TIMEOUT=600");
        return data;
    }
    /// SIGTERM to this process once a query met the stall.
    static std::thread stopOnceStalled(const TestTcpProxy& proxy)
    {
        return std::thread([&proxy] {
            if (waitUntil([&] { return proxy.isStalled(); }, 30000)) {
                ::usleep(300000);
                ::kill(::getpid(), SIGTERM);
            }
        });
    }
    /// Well below the read time-out, and above the stop's wait.
    static constexpr int EndsWithinMs = 60000;

    TestMariaDb server;
};

TEST_F(KDbMysqlStall, AStopEndsAQueryInFlightAndGivesTheServerUp)
{
    ForkedChild::runTest([this] {
        StoppingDaemon daemon;
        TestTcpProxy proxy("127.0.0.1", server.port());
        KDbTestInitData data = settings(proxy);
        KDb pool(&data);
        KDbConnectionPtr conn = pool.getTemporaryConnection();
        KSafeSqlQuery(conn->getDatabase(), true).exec(QStringLiteral("SELECT 1"));

        proxy.stallAtTheNextQuery();
        std::thread stopper = stopOnceStalled(proxy);
        const int connections = proxy.connections();
        QElapsedTimer waited;
        waited.start();
        QString failure;
        try {
            KSafeSqlQuery(conn->getDatabase(), true).exec(QStringLiteral("INSERT INTO t VALUES (1)"));
        } catch (const KException& e) {
            failure = QString::fromUtf8(e.what());
        }
        stopper.join();
        EXPECT_TRUE(proxy.isStalled());
        EXPECT_LT(waited.elapsed(), EndsWithinMs);
        EXPECT_TRUE(failure.contains(QLatin1String("Lost connection"))) << failure.toStdString();
        EXPECT_TRUE(KDbMysqlWait::givenUp());
        // The statement may have been stored: not run again on a new connection.
        EXPECT_EQ(proxy.connections(), connections);

        // Nothing waits on the server again: no opening, no statement.
        try {
            pool.getTemporaryConnection();
            ADD_FAILURE() << "a connection was opened to a server given up";
        } catch (const KException& e) {
            EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QLatin1String("the daemon is stopping"))) << e.what();
        }
        waited.restart();
        EXPECT_THROW(KSafeSqlQuery(conn->getDatabase(), true).exec(QStringLiteral("SELECT 2")), KException);
        EXPECT_LT(waited.elapsed(), KDbMysqlWait::StopWaitMs);
        EXPECT_EQ(proxy.connections(), connections);
        // Nor tried again where a failure that names a lock would be: here
        // the statement's own text does.
        TestLogCapture log;
        EXPECT_THROW(KSafeSqlQuery(conn->getDatabase(), true)
                         .execWithRetries(QStringLiteral("SELECT GET_LOCK('stall', 0)"), log.id(), 10),
                     KException);
        EXPECT_TRUE(log.linesWith(QStringLiteral("Performing retry number")).isEmpty()) << log.text().toStdString();
    });
}

TEST_F(KDbMysqlStall, ARetrysPauseEndsAtTheStopSignalAndOnceBegunDuringTheStopAtTheGivingUp)
{
    ForkedChild::runTest([this] {
        StoppingDaemon daemon;
        // Far beyond the child's time limit: a pause that is not cut short fails the test.
        const int Long = 600000;
        // A pause under way when the signal comes ends: the next attempt meets the stop's waits.
        std::thread signaller([] {
            ::usleep(1000000);
            ::kill(::getpid(), SIGTERM);
        });
        QElapsedTimer paused;
        paused.start();
        KDbMysqlWait::pauseBeforeRetry(Long);
        signaller.join();
        EXPECT_LT(paused.elapsed(), EndsWithinMs);

        // One begun during the stop lasts while the server answers: a loop
        // that goes on is no busy one.
        paused.restart();
        KDbMysqlWait::pauseBeforeRetry(300);
        EXPECT_GE(paused.elapsed(), 300);

        // It ends when a wait of another thread gives the server up.
        TestTcpProxy proxy("127.0.0.1", server.port());
        KDbTestInitData data = settings(proxy);
        KDb pool(&data);
        KDbConnectionPtr conn = pool.getTemporaryConnection();
        std::atomic<bool> ended{false};
        std::thread during([&] {
            KDbMysqlWait::pauseBeforeRetry(Long);
            ended = true;
        });
        proxy.stallAtTheNextQuery();
        EXPECT_THROW(KSafeSqlQuery(conn->getDatabase(), true).exec(QStringLiteral("SELECT 1")), KException);
        EXPECT_TRUE(proxy.isStalled());
        EXPECT_TRUE(KDbMysqlWait::givenUp());
        EXPECT_TRUE(waitUntil([&] { return bool(ended); }, EndsWithinMs));
        ended ? during.join() : during.detach();
    });
}

TEST_F(KDbMysqlStall, AStallInsideTheOpeningEndsAtTheStopToo)
{
    ForkedChild::runTest([this] {
        StoppingDaemon daemon;
        TestTcpProxy proxy("127.0.0.1", server.port());
        KDbTestInitData data = settings(proxy);
        KDb pool(&data);
        // The opening's own statements (the character set, the session's
        // mode) come after the greeting and the login.
        proxy.stallAtTheNextQuery();
        std::thread stopper = stopOnceStalled(proxy);
        QElapsedTimer waited;
        waited.start();
        bool failed = false;
        try {
            // The driver opens the connection all the same when its character
            // set got no answer: its first statement fails then.
            KDbConnectionPtr conn = pool.getTemporaryConnection();
            KSafeSqlQuery(conn->getDatabase(), true).exec(QStringLiteral("SELECT 1"));
        } catch (const KException&) {
            failed = true;
        }
        stopper.join();
        EXPECT_TRUE(failed);
        EXPECT_TRUE(proxy.isStalled());
        EXPECT_LT(waited.elapsed(), EndsWithinMs);
        EXPECT_TRUE(KDbMysqlWait::givenUp());
    });
}

TEST_F(KDbMysqlStall, WithoutAStopAStalledQueryWaitsOnForItsTimeOut)
{
    ForkedChild::runTest([this] {
        StoppingDaemon daemon;
        TestTcpProxy proxy("127.0.0.1", server.port());
        KDbTestInitData data = settings(proxy);
        KDb pool(&data);
        KDbConnectionPtr conn = pool.getTemporaryConnection();
        proxy.stallAtTheNextQuery();
        std::atomic<bool> ended{false};
        std::thread query([&] {
            try {
                KSafeSqlQuery(conn->getDatabase(), true).exec(QStringLiteral("SELECT 1"));
            } catch (const KException&) {
            }
            ended = true;
        });
        ASSERT_TRUE(waitUntil([&] { return proxy.isStalled(); }, 30000));
        ::usleep(useconds_t(KDbMysqlWait::StopWaitMs + 1000) * 1000);
        EXPECT_FALSE(ended);
        EXPECT_FALSE(KDbMysqlWait::givenUp());
        // The stop then ends it; the thread is joined only once it ended.
        ::kill(::getpid(), SIGTERM);
        EXPECT_TRUE(waitUntil([&] { return bool(ended); }, EndsWithinMs));
        if (ended)
            query.join();
        else
            query.detach();
    });
}
#endif
} // namespace
