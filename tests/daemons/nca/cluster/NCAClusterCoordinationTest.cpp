// The cluster's coordination over the shared database: the named server lock,
// the single shutdown slot and the bounded number of simultaneous restarts.
// Built twice: on SQLite (a single server, where everything is granted) and,
// with KOVO_TEST_MARIADB, on MariaDB with one connection per "node".
#include "KException.h"
#include "NCAClusterDbFixture.h"
#include "NCADbLock.h"
#include "NCALog.h"
#include "NCARestartSemaphore.h"
#include "NCAShutdownMarker.h"
#include "ThrownText.h"

#include <QtCore/QThread>

#include <atomic>
#include <thread>
#include <vector>

#ifdef KOVO_TEST_MARIADB
#define NCAClusterCoordinationTest NCAClusterCoordinationMariaDbTest
#endif

namespace
{
class NCAClusterCoordinationTest : public NCAClusterDbFixture
{
protected:
    /// A second node's own connection to the same database.
    KDbConnectionPtr otherNode()
    {
        KDbConnectionPtr other = db->getConnection();
        EXPECT_NE(other.Get(), conn.Get());
        return other;
    }
    void heartbeat(int nodeId, int secondsAgo)
    {
        sql(QStringLiteral("REPLACE INTO NCA_TIMESTAMP (NODE_ID, LAST_UPDATED) VALUES (%1, %2 - %3)")
                .arg(nodeId)
                .arg(nowSql())
                .arg(secondsAgo));
    }
    QList<QStringList> holders() { return rows(QStringLiteral("select NODE_ID from NCA_SHUTDOWN")); }
    QList<QStringList> restarting() { return rows(QStringLiteral("select NODE_ID from NCA_RESTART order by NODE_ID")); }
};

#ifdef KOVO_TEST_MARIADB

TEST_F(NCAClusterCoordinationTest, TheNamedLockExcludesASecondSessionUntilTheHolderGoes)
{
    KDbConnectionPtr second = otherNode();
    {
        NCADbLock first(conn, QStringLiteral("kovo.test.lock"));
        first.lock(0);
        NCADbLock other(second, QStringLiteral("kovo.test.lock"));
        EXPECT_EQ(thrownText([&] { other.lock(0); }), QStringLiteral("Unable to obatain lock: kovo.test.lock. "));
        // The same connection asking again holds it already.
        NCADbLock again(conn, QStringLiteral("kovo.test.lock"));
        EXPECT_NO_THROW(again.lock(0));
    }
    NCADbLock other(second, QStringLiteral("kovo.test.lock"));
    EXPECT_NO_THROW(other.lock(0));
    // A name with a quote is bound, not pasted into the statement.
    NCADbLock quoted(conn, QStringLiteral("it's"));
    EXPECT_NO_THROW(quoted.lock(0));
    EXPECT_TRUE(log().contains(QStringLiteral("Unable to release server lock")) == false);
}

TEST_F(NCAClusterCoordinationTest, OnlyOneNodeHoldsTheShutdownSlotWhileTheHolderIsAlive)
{
    KDbConnectionPtr node2 = otherNode();
    heartbeat(1, 0);
    heartbeat(2, 0);
    EXPECT_TRUE(NCAShutdownMarker(1).markShutdown(conn));
    EXPECT_EQ(holders(), (QList<QStringList>{{"1"}}));
    // The holder claiming again keeps its row.
    const auto before = rows(QStringLiteral("select ID, NODE_ID from NCA_SHUTDOWN"));
    EXPECT_TRUE(NCAShutdownMarker(1).markShutdown(conn));
    EXPECT_EQ(rows(QStringLiteral("select ID, NODE_ID from NCA_SHUTDOWN")), before);

    // A heartbeat up to 5 s old counts as alive.
    heartbeat(1, 4);
    EXPECT_FALSE(NCAShutdownMarker(2).markShutdown(node2));
    EXPECT_EQ(holders(), (QList<QStringList>{{"1"}}));
    EXPECT_TRUE(log().contains(QStringLiteral("Server is still alive - shutdown is postponed")));

    // More than 5 s: the slot is taken over.
    heartbeat(1, 7);
    EXPECT_TRUE(NCAShutdownMarker(2).markShutdown(node2));
    EXPECT_EQ(holders(), (QList<QStringList>{{"2"}}));

    // The old holder's release (event 72, or its next start) leaves the new holder's marker.
    NCAShutdownMarker(1).clearMarker(conn);
    EXPECT_EQ(holders(), (QList<QStringList>{{"2"}}));
    NCAShutdownMarker(2).clearMarker(node2);
    EXPECT_TRUE(holders().isEmpty());

    // A holder without any heartbeat row is gone.
    sql(QStringLiteral("INSERT INTO NCA_SHUTDOWN (ID, NODE_ID) VALUES (NULL, 9)"));
    EXPECT_TRUE(NCAShutdownMarker(1).markShutdown(conn));
    EXPECT_EQ(holders(), (QList<QStringList>{{"1"}}));
}

TEST_F(NCAClusterCoordinationTest, ASlowHeartbeatWidensTheLivenessWindow)
{
    EXPECT_EQ(NCAShutdownMarker::livenessWindow(1), 5);
    EXPECT_EQ(NCAShutdownMarker::livenessWindow(0), 5);
    EXPECT_EQ(NCAShutdownMarker::livenessWindow(4), 12);
    // With a 4 s heartbeat a 7 s old stamp is one missed beat, not a dead node.
    heartbeat(1, 7);
    sql(QStringLiteral("INSERT INTO NCA_SHUTDOWN (ID, NODE_ID) VALUES (NULL, 1)"));
    EXPECT_FALSE(NCAShutdownMarker(2, 4).markShutdown(otherNode()));
    EXPECT_EQ(holders(), (QList<QStringList>{{"1"}}));
}

TEST_F(NCAClusterCoordinationTest, TheClaimHoldsBackHeartbeatsOfOtherSessions)
{
    // The claim's table locks are gone when it returns: another session can
    // stamp its heartbeat and claim right after.
    EXPECT_TRUE(NCAShutdownMarker(1).markShutdown(conn));
    KDbConnectionPtr node2 = otherNode();
    QSqlQuery stamp(node2->getDatabase());
    EXPECT_TRUE(stamp.exec(QStringLiteral("REPLACE INTO NCA_TIMESTAMP VALUES (2, UNIX_TIMESTAMP())")));
    EXPECT_EQ(rows(QStringLiteral("select NODE_ID from NCA_TIMESTAMP")), (QList<QStringList>{{"2"}}));
}

TEST_F(NCAClusterCoordinationTest, TheRestartSemaphoreAdmitsAtMostTheMaximum)
{
    const NCARestartSemaphore semaphore;
    EXPECT_TRUE(semaphore.markRestarting(conn, 1, 2));
    EXPECT_TRUE(semaphore.markRestarting(otherNode(), 2, 2));
    EXPECT_FALSE(semaphore.markRestarting(conn, 3, 2));
    EXPECT_TRUE(log().contains(QStringLiteral(
        "NCARestartSemaphore::markRestarting: too many servers are being restarted 2 / 2 restart is postponed")));
    EXPECT_EQ(restarting(), (QList<QStringList>{{"1"}, {"2"}}));
    // A listed node asking again does not take a second place.
    semaphore.cleanStatus(conn, 2);
    EXPECT_TRUE(semaphore.markRestarting(conn, 1, 2));
    EXPECT_EQ(restarting(), (QList<QStringList>{{"1"}}));
    EXPECT_TRUE(semaphore.markRestarting(conn, 3, 2));
    EXPECT_EQ(restarting(), (QList<QStringList>{{"1"}, {"3"}}));
    // A maximum of 0 refuses everyone.
    EXPECT_FALSE(semaphore.markRestarting(conn, 4, 0));
    semaphore.cleanStatus(conn, 1);
    semaphore.cleanStatus(conn, 3);
    EXPECT_TRUE(restarting().isEmpty());
}

TEST_F(NCAClusterCoordinationTest, NodesCountingAtTheSameMomentAreNotAllAdmitted)
{
    // Eight nodes, each on its own connection and thread, ask at once for
    // one place: exactly one gets it.
    const QString ini = install.path(QStringLiteral("etc/nca.ini"));
    std::atomic<int> admitted{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> nodes;
    for (int node = 1; node <= 8; ++node) {
        nodes.emplace_back([&, node] {
            NCADbInitData settings(*NCA::_config);
            KDb pool(&settings);
            KDbConnectionPtr own = pool.getConnection();
            ++ready;
            while (ready < 8)
                std::this_thread::yield();
            if (NCARestartSemaphore().markRestarting(own, node, 1))
                ++admitted;
        });
    }
    for (auto& node : nodes)
        node.join();
    EXPECT_EQ(admitted, 1);
    EXPECT_EQ(restarting().size(), 1);
}

TEST_F(NCAClusterCoordinationTest, AdmissionErrorsRefuseTheRestart)
{
    sql(QStringLiteral("DROP TABLE NCA_RESTART"));
    EXPECT_FALSE(NCARestartSemaphore().markRestarting(conn, 1, 3));
    EXPECT_TRUE(log().contains(QStringLiteral("Error occured while marking for restart.")));
    NCARestartSemaphore().cleanStatus(conn, 1);
    EXPECT_TRUE(log().contains(QStringLiteral("NCARestartSemaphore::cleanStatus():")));
}

#else

TEST_F(NCAClusterCoordinationTest, ASingleServerIsGrantedEverythingWithoutTouchingTheDatabase)
{
    sql(QStringLiteral("DROP TABLE NCA_SHUTDOWN"));
    sql(QStringLiteral("DROP TABLE NCA_RESTART"));
    EXPECT_TRUE(NCAShutdownMarker(0).markShutdown(conn));
    EXPECT_NO_THROW(NCAShutdownMarker(0).clearMarker(conn));
    EXPECT_TRUE(NCARestartSemaphore().markRestarting(conn, 0, 0));
    EXPECT_NO_THROW(NCARestartSemaphore().cleanStatus(conn, 0));
    EXPECT_TRUE(log().contains(
        QStringLiteral("NCARestartSemaphore::markRestarting is not needed while in single server mode")));
    EXPECT_FALSE(log().contains(QStringLiteral("ERROR")));
}

TEST_F(NCAClusterCoordinationTest, TheNamedLockFailsOnSqlite)
{
    {
        NCADbLock lock(conn, QStringLiteral("x"));
        EXPECT_THROW(lock.lock(0), KException);
    }
    EXPECT_EQ(log().count(QStringLiteral("Unable to release server lock x .")), 1);
}

#endif
} // namespace
