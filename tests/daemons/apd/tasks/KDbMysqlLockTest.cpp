// The cluster lock over the private MariaDB server: sessions exclude each
// other, the destructor gives the lock back in every case, and two nodes
// deciding on the default libraries at once deploy them only once.
#include "../RecordingOperations.h"
#include "KClusterDaemon.h"
#include "KDCommon.h"
#include "KDDeploymentManager.h"
#include "KDb.h"
#include "KDbConnection.h"
#include "KDbMysqlLock.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"
#include "ThrownText.h"

#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtSql/QSqlQuery>

#include <memory>

namespace
{
class KDbMysqlLockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(maria.isAvailable()) << "the MariaDb fixture did not start";
        logFile = install.path(QStringLiteral("var/log/lock.log"));
        KD_LOG = KDebug::registerStream("APD", QFile::encodeName(logFile).constData());
        KDebug::setDebugLevel(KD_LOG, 5);
    }
    /// A pool of this thread on the test's schema.
    std::unique_ptr<KDb> pool() const
    {
        std::unique_ptr<KDb> db(new KDb);
        EXPECT_TRUE(db->initMySQL(maria.host(), maria.user(), maria.password(), maria.database(), uint(maria.port()),
                                  QString()));
        return db;
    }
    QString log() const { return QString::fromUtf8(TestFiles::read(logFile)); }

    TestMariaDb maria;
    TestInstallation install;
    QString logFile;
};

const QString kName = QStringLiteral("KOVO_DEFAULT_LIBS");
} // namespace

TEST_F(KDbMysqlLockTest, OneSessionAtATimeAndTheDestructorAlwaysGivesItBack)
{
    std::unique_ptr<KDb> db = pool();
    KDbConnectionPtr first = db->getTemporaryConnection();
    KDbConnectionPtr second = db->getTemporaryConnection();
    {
        KDbMysqlLock held(first, kName, KD_LOG);
        held.lock(5);
        KDbMysqlLock waiting(second, kName, KD_LOG);
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(thrownText([&] { waiting.lock(1); }), QStringLiteral("Unable to obtain lock: %1. ").arg(kName));
        EXPECT_GE(timer.elapsed(), 900);
    }
    // Both objects are gone; the failed one released nothing it held, and no error was logged.
    EXPECT_FALSE(log().contains(QStringLiteral("Unable to release")));
    EXPECT_EQ(log().count(QStringLiteral("Unlocking KOVO_DEFAULT_LIBS")), 2);
    {
        KDbMysqlLock again(second, kName, KD_LOG);
        EXPECT_NO_THROW(again.lock(1));
        EXPECT_TRUE(log().contains(QStringLiteral("Received lock KOVO_DEFAULT_LIBS")));
    }
    // Never taken: still unlocked without complaint.
    { KDbMysqlLock unused(first, kName, KD_LOG); }
    EXPECT_EQ(log().count(QStringLiteral("Unlocking KOVO_DEFAULT_LIBS")), 4);
    EXPECT_FALSE(log().contains(QStringLiteral("Unable to release")));

    // Work that throws while holding the lock releases it on the way out.
    EXPECT_EQ(thrownText([&] {
                  KDbMysqlLock guard(first, kName, KD_LOG);
                  guard.lock(1);
                  KDbMysqlLock other(second, kName, KD_LOG);
                  throw KException("guarded work failed");
              }),
              QStringLiteral("guarded work failed"));
    KDbMysqlLock after(second, kName, KD_LOG);
    EXPECT_NO_THROW(after.lock(0));
}

TEST_F(KDbMysqlLockTest, TwoNodesDecidingAtOnceDeployTheDefaultLibrariesOnce)
{
    {
        std::unique_ptr<KDb> db = pool();
        KDbConnectionPtr connection = db->getTemporaryConnection();
        QSqlDatabase qdb = connection->getDatabase();
        QString error;
        ASSERT_TRUE(TestSqlScript::run(qdb, install.path(QStringLiteral("share/nca_mysql_create_schema.sql")), &error))
            << error.toStdString();
        QSqlQuery query(qdb);
        // Two live nodes with two PHP versions: each counts as the first
        // until a library version is in the shared tables.
        ASSERT_TRUE(query.exec(QStringLiteral("INSERT INTO NCA_NODES (NODE_ID, IS_DELETED) VALUES (1, 0), (2, 0)")))
            << query.lastError().text().toStdString();
        ASSERT_TRUE(query.exec(QStringLiteral("INSERT INTO NCA_NODES_PROFILE (NODE_ID, PHPVERSION) VALUES (1, '8.1'), "
                                              "(2, '8.2')")))
            << query.lastError().text().toStdString();
    }
    auto* ops = new RecordingOperations;
    ops->onDefaultLibraries = [](KDbConnectionPtr connection) {
        // Long enough for the other node to have made its own check, were it
        // not waiting on the lock.
        QThread::msleep(500);
        QSqlQuery query(connection->getDatabase());
        for (const char* statement :
             {"INSERT INTO deployment_packages (name, version) VALUES ('imaging', '1.0')",
              "INSERT INTO deployment_tasks_descriptors (package_id) SELECT MAX(package_id) FROM deployment_packages",
              "INSERT INTO deployment_libs (is_defined) VALUES (1)",
              "INSERT INTO deployment_libs_versions (lib_id, task_descriptor_id) SELECT (SELECT MAX(lib_id) FROM "
              "deployment_libs), MAX(task_descriptor_id) FROM deployment_tasks_descriptors"})
            EXPECT_TRUE(query.exec(QString::fromLatin1(statement))) << query.lastError().text().toStdString();
    };
    KDDeploymentManager::instance()->setOperations(std::unique_ptr<KDEngineOperations>(ops));

    const auto node = [this](int nodeId) {
        return QThread::create([this, nodeId] {
            std::unique_ptr<KDb> db = pool();
            KDbConnectionPtr connection = db->getTemporaryConnection();
            KClusterDaemon::deployClusterDefaultLibraries(connection, nodeId, false);
        });
    };
    std::unique_ptr<QThread> one(node(1));
    std::unique_ptr<QThread> two(node(2));
    one->start();
    two->start();
    ASSERT_TRUE(one->wait(60000));
    ASSERT_TRUE(two->wait(60000));
    EXPECT_EQ(ops->calls().count(QStringLiteral("deployDefaultLibraries")), 1) << log().toStdString();
    EXPECT_EQ(log().count(QStringLiteral("First node to join cluster - will deploy default libraries if needed")), 1);
    EXPECT_EQ(log().count(QStringLiteral("Not the first node to join cluster - will not deploy default libraries")), 1)
        << log().toStdString();
    EXPECT_EQ(log().count(QStringLiteral("There are 2 php versions in the cluster")), 1);
}

TEST(KDbMysqlLockSqlite, AServerWithoutNamedLocksRefusesTheLockAndTheReleaseIsOnlyLogged)
{
    TestInstallation install;
    const QString logFile = install.path(QStringLiteral("var/log/lock.log"));
    KD_LOG = KDebug::registerStream("APD", QFile::encodeName(logFile).constData());
    KDebug::setDebugLevel(KD_LOG, 1);
    KDb db;
    ASSERT_TRUE(db.initSqlite(install.path(QStringLiteral("var/db/x.db")), QString()));
    {
        KDbMysqlLock lock(db.getTemporaryConnection(), kName, KD_LOG);
        const QString text = thrownText([&] { lock.lock(1); });
        EXPECT_TRUE(text.startsWith(QStringLiteral("Unable to prepare query: KOVO_DEFAULT_LIBS. "))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("GET_LOCK"), Qt::CaseInsensitive)) << text.toStdString();
    }
    const QString log = QString::fromUtf8(TestFiles::read(logFile));
    EXPECT_TRUE(log.contains(QStringLiteral("Unable to release the lock: KOVO_DEFAULT_LIBS."))) << log.toStdString();
    // Below DBG2 the lock's own steps are not written.
    EXPECT_FALSE(log.contains(QStringLiteral("Unlocking")));
}
