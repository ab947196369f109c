// The cluster lock over the private MariaDB server: sessions exclude each
// other, the destructor gives the lock back in every case, and two nodes
// deciding on the default libraries at once deploy them only once.
#include "../../../lib/deployment/ZipFixture.h"

#include "KClusterDaemon.h"
#include "KDConfig.h"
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

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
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
    // A default library package on disk: the first node to decide records
    // it in the shared tables, which makes the other no longer the first.
    KDConfig config(install.path(QStringLiteral("etc/apd.ini")));
    ASSERT_NO_THROW(config.loadINISettings());
    // The configuration opens the daemon's own log; this test reads its own.
    KD_LOG = KDebug::registerStream("APD", QFile::encodeName(logFile).constData());
    KDebug::setDebugLevel(KD_LOG, 5);
    ASSERT_TRUE(QDir().mkpath(config.getAppsDir()));
    KDDeploymentManager* manager = KDDeploymentManager::instance();
    manager->initialize(&config);
    const QString kpk = manager->getDefaultLibrariesKps().first();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(kpk).absolutePath()));
    ASSERT_TRUE(ZipFixture::write(
        kpk, {{QStringLiteral("deployment.xml"),
               QByteArrayLiteral("<?xml version=\"1.0\"?><package version=\"2.0\"><type>library</type><name>imaging"
                                 "</name><version><release>1.0</release></version></package>")}}));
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
    const bool finished = one->wait(60000) && two->wait(60000);
    manager->initialize(nullptr);
    ASSERT_TRUE(finished);
    EXPECT_TRUE(log().contains(QStringLiteral("Deploying new library imaging 1.0"))) << log().toStdString();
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
