// The node daemon's small periodic checks and their handlers, on a fresh
// installation's SQLite files: the toolbar access check, the Java bridge
// check against a listening and a closed port, the missing-database check,
// the maintenance thread with a stand-in interpreter that records its argv,
// the data-cache payload and GUI snapshot rows.
#include "KCheckJBStatus.h"
#include "KCheckReqbarTask.h"
#include "KDbConnection.h"
#include "KException.h"
#include "KMaintenanceThread.h"
#include "KNotificationEntry.h"
#include "NCAConfig.h"
#include "NCACreateSQliteDbActionTask.h"
#include "NCADaemonRestartEvent.h"
#include "NCADataCacheEntryDeletedPayload.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAGuiSnapshot.h"
#include "NCAJBHandler.h"
#include "NCALog.h"
#include "NCANotificationsHandler.h"
#include "NCASchedulerThread.h"
#include "TestFiles.h"
#include "TestEnvironment.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"
#include "TestSqlScript.h"
#include "TestWait.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QThread>
#include <QtNetwork/QTcpServer>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace
{
// The checks are run by hand in the test's own thread; the scheduler is never started and only
// lends them its configuration, connection and event dispatcher. What a check reports can then be
// seen in three places: the captured log, the notification handler's pending entries and the
// tables.
class NCAPeriodicChecksTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(install.isValid());
        QString error;
        // Runs the schema script on the same file that the scheduler's connection opens further
        // down, so the tables are there before the first check.
        ASSERT_TRUE(TestSqlScript::runOnSqliteFile(install.path(QStringLiteral("var/db/nca.db")),
                                                   install.path(QStringLiteral("share/nca_sqlite_create_schema.sql")),
                                                   &error))
            << error.toStdString();
        config.reset(new NCAConfig(install.path(QStringLiteral("etc/nca.ini"))));
        ASSERT_TRUE(config->loadINISettings());
        _oldLog = NCA_LOG;
        // The log stream is a global. It is redirected before the scheduler is made, so what the
        // scheduler logs is captured from its start.
        NCA_LOG = log.id();
        scheduler.reset(new NCASchedulerThread(*config));
        scheduler->config = *config;
        // A named connection leaves Qt's default connection alone.
        QSqlDatabase qdb = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("checks_test"));
        qdb.setDatabaseName(install.path(QStringLiteral("var/db/nca.db")));
        ASSERT_TRUE(qdb.open());
        scheduler->connection = KDbConnectionPtr(new KDbConnection(qdb), true);
        // Listens on the dispatcher that the checks use, so a notice raised by a check ends up in
        // this handler.
        notifications.reset(new NCANotificationsHandler(scheduler->eventDispatcher(), true));
    }
    void TearDown() override
    {
        // The handler is attached to the scheduler's dispatcher and has to go before the scheduler
        // does. The log stream is put back last, so lines written while these objects are
        // destroyed are still captured.
        notifications.reset();
        scheduler->connection = KDbConnectionPtr();
        scheduler.reset();
        NCA_LOG = _oldLog;
    }
    // Keeps duplicates, so a check that reported the same thing twice would show up as two
    // entries.
    QList<int> pendingTypes() const
    {
        QList<int> types;
        for (const KNotificationEntry& e : notifications->pendingEntries())
            types.append(e.getType());
        return types;
    }
    // Counts only this node's tasks without extra data; a task queued with some would be missing
    // from the result. It gives -1 when the query returns no row, which cannot be mistaken for a
    // count of 0.
    int taskRows(int taskId)
    {
        QSqlQuery q(scheduler->connection->getDatabase());
        EXPECT_TRUE(q.exec(QStringLiteral("SELECT COUNT(*) FROM NCA_TASKS WHERE TASK_ID=%1 AND NODE_ID=%2 AND "
                                              "(EXTRA_DATA IS NULL OR length(EXTRA_DATA)=0)")
                               .arg(taskId)
                               .arg(config->_nodeId)))
            << q.lastError().text().toStdString();
        return q.next() ? q.value(0).toInt() : -1;
    }

    // Declared first because the variable below takes its path from it when it is initialised.
    TestInstallation install;
    // Semaphore key files in the installation, which removes their semaphores.
    TestEnvironmentVariable tmpDir{"KOVO_TMPDIR", QFile::encodeName(install.path(QStringLiteral("tmp")))};
    TestLogCapture log;
    std::unique_ptr<NCAConfig> config;
    std::unique_ptr<NCASchedulerThread> scheduler;
    std::unique_ptr<NCANotificationsHandler> notifications;

private:
    KDebug::StreamId _oldLog;
};
} // namespace

TEST_F(NCAPeriodicChecksTest, ToolbarCheckQueuesOneTaskPerCycleAndSetsTheCleanupInterval)
{
    KCheckReqbarTask check;
    // No toolbar ini file: ten minutes.
    KMaintenanceThread::_reqbarCleanupInterval = 1;
    check.process(scheduler.get());
    EXPECT_EQ(KMaintenanceThread::_reqbarCleanupInterval, 600);
    EXPECT_EQ(taskRows(61), 1);

    // The setting is in minutes and the interval in seconds: 0 stays 0, and 3 further down gives
    // 180. A setting of 0 is therefore kept and not replaced by the 600 of a missing file.
    install.writeFile(QStringLiteral("etc/%1/oxlen.ini").arg(config->_iniScanDir), "oxlen.cleanup_frequency=0\n");
    check.process(scheduler.get());
    EXPECT_EQ(KMaintenanceThread::_reqbarCleanupInterval, 0);
    // The first task is still in the table, and another is added all the same: each pass queues
    // one without looking for an earlier one.
    EXPECT_EQ(taskRows(61), 2);

    install.writeFile(QStringLiteral("etc/%1/oxlen.ini").arg(config->_iniScanDir), "oxlen.cleanup_frequency=3\n");
    // Without its table the task cannot be stored. The error has to end inside process() as one
    // log line and must not reach the caller.
    QSqlQuery(scheduler->connection->getDatabase()).exec(QStringLiteral("DROP TABLE NCA_TASKS"));
    check.process(scheduler.get());
    // The insert failed; the interval was already taken.
    EXPECT_EQ(KMaintenanceThread::_reqbarCleanupInterval, 180);
    EXPECT_EQ(log.linesWith(QStringLiteral("Error occurred while checking Oxlen access tokens.")).size(), 1);
}

TEST_F(NCAPeriodicChecksTest, CommandLinePropertiesAreReadAsTheWatchdogWritesThem)
{
    const struct
    {
        const char* line;
        const char* expected;
    } cases[] = {
        {"java -Dkovo.javamw.port=10002 -jar bridge.jar", "10002"},
        {"java -Dkovo.javamw.port -jar bridge.jar", "dflt"},
        {"java -Dkovo.javamw.port=1=2 -jar x", "dflt"},
        {"java -jar bridge.jar", "dflt"},
        {"java  -Dkovo.javamw.port= 77", ""},
        {"-Dkovo.javamw.port=1 -Dkovo.javamw.port=2", "1"},
        {"java -DKOVO.javamw.port=5", "dflt"},
    };
    // A property counts only as name=value within one space-separated word. No "=" at all or a
    // second one, as in "=1=2", gives the default, while "= 77" gives an empty value because the
    // word ends at the space. The first of two equal names wins, and capitals matter.
    for (const auto& c : cases)
        EXPECT_EQ(KCheckJBStatus::doGetCommandLineProperty(QString::fromLatin1(c.line),
                                                           QStringLiteral("-Dkovo.javamw.port"), QStringLiteral("dflt")),
                  QString::fromLatin1(c.expected))
            << c.line;
}

TEST_F(NCAPeriodicChecksTest, JavaBridgeCheckReportsAClosedPortAndNothingForAListeningOneOrNoBridge)
{
    KCheckJBStatus check;
    // Not installed: one line, no probe.
    check.process(scheduler.get());
    EXPECT_EQ(log.linesWith(QStringLiteral("assuming JB is not installed")).size(), 1);
    EXPECT_TRUE(pendingTypes().isEmpty());

    QTcpServer listening;
    // The system picks a free port. The check can connect although nothing here accepts the
    // connection, because the system completes it for a listening socket.
    ASSERT_TRUE(listening.listen(QHostAddress::LocalHost));
    install.writeFile(QStringLiteral("etc/watchdog-jb.ini"),
                      QStringLiteral("kovo_wd.process.java_daemon=\"java -Dkovo.javamw.ip=127.0.0.1 "
                                     "-Dkovo.javamw.port=%1 -jar bridge.jar\"\n")
                          .arg(listening.serverPort())
                          .toUtf8());
    check.process(scheduler.get());
    EXPECT_TRUE(pendingTypes().isEmpty());

    // Read before closing, as a closed server no longer reports its port. The same number then
    // serves as a port where nothing is listening.
    const quint16 port = listening.serverPort();
    listening.close();
    install.writeFile(QStringLiteral("etc/watchdog-jb.ini"),
                      QStringLiteral("kovo_wd.process.java_daemon=\"java -Dkovo.javamw.port=%1 -jar bridge.jar\"\n")
                          .arg(port)
                          .toUtf8());
    check.process(scheduler.get());
    EXPECT_EQ(pendingTypes(), QList<int>{KNotificationEntry::TYPE_JB_OFFLINE});
    EXPECT_EQ(log.linesWith(QStringLiteral("JB is not responding")).size(), 1);
    // Both probes went to the loopback port the command line names.
    EXPECT_EQ(log.linesWith(QStringLiteral("Attempting to connect JB on  127.0.0.1 : %1").arg(port)).size(), 2)
        << log.text().toStdString();
}

TEST_F(NCAPeriodicChecksTest, JavaBridgeRestartDropsOnlyTheNodesBridgeMessages)
{
    QSqlQuery q(scheduler->connection->getDatabase());
    ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO NCA_MESSAGES (NODE_ID, CONTEXT, MSG_KEY, TYPE) VALUES (%1, 2, 'jb', 7)")
                           .arg(config->_nodeId)))
        << q.lastError().text().toStdString();
    // The two rows differ only in their key, so the handler must select by key; going by node,
    // context or type would delete both.
    ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO NCA_MESSAGES (NODE_ID, CONTEXT, MSG_KEY, TYPE) VALUES (%1, 2, 'apd', 7)")
                           .arg(config->_nodeId)));
    NCAEventDispatcher bus;
    NCAJBHandler handler(&bus);
    NCADaemonRestartEvent event(NCAEventId::JavaBridgeRestartEnded, config.get(), scheduler->connection.Get());
    bus.processEvent(event);
    bus.processEvent(event); // nothing left to delete
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT MSG_KEY FROM NCA_MESSAGES")));
    QStringList keys;
    while (q.next())
        keys.append(q.value(0).toString());
    EXPECT_EQ(keys, QStringList{QStringLiteral("apd")});
}

TEST_F(NCAPeriodicChecksTest, AMissingDatabaseIsCreatedAgainAndAFailureStopsThePass)
{
    // The three databases come with different scripts: the first has tables and fixtures, the
    // second only tables, and the third only a fixtures file without a statement in it. All of
    // them have to exist after one pass.
    install.writeFile(QStringLiteral("share/reqbar_sqlite_create_database.sql"),
                      "CREATE TABLE reqbar_tokens (token TEXT);\n");
    install.writeFile(QStringLiteral("share/reqbar_fixtures.sql"), "INSERT INTO reqbar_tokens VALUES ('a');\n");
    install.writeFile(QStringLiteral("share/urlscope_sqlite_create_database.sql"),
                      "CREATE TABLE urlscope (url TEXT);\n");
    install.writeFile(QStringLiteral("share/stats_sqlite_fixtures.sql"), "\n");
    const QString reqbar = install.path(QStringLiteral("var/db/reqbar.db"));
    const QString urlscope = install.path(QStringLiteral("var/db/urlscope.db"));
    const QString stats = install.path(QStringLiteral("var/db/statistics.db"));
    NCACreateSQliteDbActionTask check(&config->_serverInfo);
    check.process(scheduler.get());
    ASSERT_TRUE(QFileInfo::exists(reqbar)) << log.text().toStdString();
    ASSERT_TRUE(QFileInfo::exists(urlscope));
    ASSERT_TRUE(QFileInfo::exists(stats));
    // Kept to show that a later pass leaves existing files alone and makes only the missing one.
    const QDateTime reqbarTime = QFileInfo(reqbar).lastModified();
    const QDateTime statsTime = QFileInfo(stats).lastModified();

    // Puts some time between the passes, so that a file written again would show a different
    // modification time.
    QThread::msleep(20);
    ASSERT_TRUE(QFile::remove(urlscope));
    check.process(scheduler.get());
    ASSERT_TRUE(QFileInfo::exists(urlscope));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(urlscope).constData(), &st), 0);
    // The recreated file has to belong to the web server's user and group, whichever user runs the
    // check.
    EXPECT_EQ(st.st_uid, config->_serverInfo.getHttpdUid());
    EXPECT_EQ(st.st_gid, config->_serverInfo.getHttpdGid());
    EXPECT_EQ(QFileInfo(reqbar).lastModified(), reqbarTime);
    EXPECT_EQ(QFileInfo(stats).lastModified(), statsTime);
    EXPECT_TRUE(log.linesWith(QStringLiteral("NCACreateSQliteDbActionTask failed")).isEmpty());

    // The toolbar's file cannot be made: the later ones are not looked at.
    ASSERT_TRUE(QFile::remove(reqbar));
    ASSERT_TRUE(QFile::remove(urlscope));
    // The table can still be created, but the fixtures name one that does not exist, so the first
    // database fails halfway. The second file is missing as well at this point, and its absence
    // afterwards shows that the pass went no further.
    install.writeFile(QStringLiteral("share/reqbar_fixtures.sql"), "INSERT INTO no_such_table VALUES (1);\n");
    check.process(scheduler.get());
    EXPECT_EQ(log.linesWith(QStringLiteral("NCACreateSQliteDbActionTask failed. Reason=")).size(), 1)
        << log.text().toStdString();
    EXPECT_FALSE(QFileInfo::exists(urlscope));
}

TEST_F(NCAPeriodicChecksTest, MaintenanceThreadRunsTheGuiInterpreterWithTheExactArguments)
{
    const QString recorded = install.path(QStringLiteral("tmp/argv.txt"));
    install.writeFile(QStringLiteral("gui/lighttpd/sbin/php"),
                      QStringLiteral("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '%1'; done\n"
                                     "echo --- >> '%1'\nexit 3\n")
                          .arg(recorded)
                          .toUtf8());
    ASSERT_TRUE(QFile::setPermissions(install.path(QStringLiteral("gui/lighttpd/sbin/php")),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    KMaintenanceThread thread(*config);
    // The constructor sets the shared interval from the configuration, in minutes times 60. A test
    // that wants a short interval has to set it after constructing the thread.
    EXPECT_EQ(KMaintenanceThread::_reqbarCleanupInterval, config->_oxlenCleanupFrequency * 60);
    KMaintenanceThread::_reqbarCleanupInterval = 1;
    thread.start();
    TestWait::waitUntil([&] { return QFileInfo::exists(recorded); }, 10000, 50);
    thread.stop();
    // The file may exist before the script has finished writing it. Waiting for the thread to end
    // makes sure that the first run is complete before it is read.
    ASSERT_TRUE(thread.wait(10000));
    const QString root = QDir(config->_installDir).absolutePath();
    const QStringList lines = QString::fromUtf8(install.readFile(QStringLiteral("tmp/argv.txt"))).split('\n');
    ASSERT_GE(lines.size(), 6);
    // Five arguments and the closing mark. Later runs append to the same file, so only the first
    // six lines are compared. Note that "-d opcache.enable=0" is passed as one argument, space
    // included.
    EXPECT_EQ(lines.mid(0, 6), (QStringList{QStringLiteral("-c"), root + QStringLiteral("/gui/lighttpd/etc/php-fcgi.ini"),
                                            QStringLiteral("-d opcache.enable=0"),
                                            root + QStringLiteral("/share/scripts/ks_maintenance.php"),
                                            QStringLiteral("component=reqbar"), QStringLiteral("---")}));
    EXPECT_GE(log.linesWith(QStringLiteral("KMaintenanceThread action returned 3")).size(), 1) << log.text().toStdString();

    // A missing interpreter shows as -2; an interval of 0 runs nothing.
    ASSERT_TRUE(QFile::remove(install.path(QStringLiteral("gui/lighttpd/sbin/php"))));
    KMaintenanceThread missing(*config);
    // Set again because constructing the second thread has just overwritten it.
    KMaintenanceThread::_reqbarCleanupInterval = 1;
    missing.start();
    TestWait::waitUntil([&] { return !log.linesWith(QStringLiteral("action returned -2")).isEmpty(); }, 10000, 50);
    KMaintenanceThread::_reqbarCleanupInterval = 0;
    missing.stop();
    ASSERT_TRUE(missing.wait(10000));
    EXPECT_GE(log.linesWith(QStringLiteral("KMaintenanceThread action returned -2")).size(), 1);
}

TEST(NCADataCacheEntryDeletedPayloadTest, ReadsTheCacheAndKeysAndRefusesOtherForms)
{
    NCADataCacheEntryDeletedPayload p = NCADataCacheEntryDeletedPayload::fromString(
        QStringLiteral("{\"cache\":\"shm\",\"keys\":[]}"));
    EXPECT_EQ(p._cache, QStringLiteral("shm"));
    EXPECT_TRUE(p._keys.isEmpty());
    // A member the reader does not know is ignored, and the keys keep the order in which they
    // came.
    p = NCADataCacheEntryDeletedPayload::fromString(
        QStringLiteral("{\"cache\":\"disk\",\"keys\":[\"b\",\"a\"],\"other\":5}"));
    EXPECT_EQ(p._cache, QStringLiteral("disk"));
    EXPECT_EQ(p._keys, (QStringList{QStringLiteral("b"), QStringLiteral("a")}));
    // Both members are required, the cache as a string and the keys as an array of strings only.
    // An empty array was accepted above, but a missing one is an error, and so is a single number
    // among the keys.
    for (const char* bad : {"", "not json", "{\"keys\":[]}", "{\"cache\":\"shm\"}", "{\"cache\":1,\"keys\":[]}",
                            "{\"cache\":\"shm\",\"keys\":[1]}", "{\"cache\":\"shm\",\"keys\":\"a\"}"})
        EXPECT_THROW(NCADataCacheEntryDeletedPayload::fromString(QString::fromLatin1(bad)), KException) << bad;
}

TEST_F(NCAPeriodicChecksTest, GuiSnapshotsTakeTheGeneratedKeyAndKeepAnEmptyArchive)
{
    QSqlQuery q(scheduler->connection->getDatabase());
    ASSERT_TRUE(q.exec(QStringLiteral("CREATE TABLE GUI_SNAPSHOTS (ID INTEGER PRIMARY KEY AUTOINCREMENT, NAME TEXT, "
                                      "TYPE INTEGER, DATA BLOB, CREATION_TIME INTEGER)")));
    NCAGuiSnapshot snapshot;
    EXPECT_EQ(snapshot._id, 0);
    EXPECT_EQ(snapshot._type, -1);
    snapshot._name = QStringLiteral("before upgrade");
    snapshot._type = 2;
    snapshot._creationTime = 1700000000;
    // The archive has not been set at this point; the first row read back below shows how that is
    // stored.
    snapshot.update(scheduler->connection);
    const int first = snapshot._id;
    EXPECT_GT(first, 0);
    snapshot._data = QByteArray("PK\x03\x04", 4);
    snapshot.update(scheduler->connection);
    // A second update of the same object adds a row under a new key and does not change the first
    // one. That is why two rows are read back.
    EXPECT_GT(snapshot._id, first);
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT NAME, TYPE, DATA IS NULL, length(DATA), CREATION_TIME FROM GUI_SNAPSHOTS "
                                      "ORDER BY ID")));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(2).toInt(), 0); // an empty blob, not NULL
    EXPECT_EQ(q.value(3).toInt(), 0);
    EXPECT_EQ(q.value(4).toLongLong(), 1700000000);
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(3).toInt(), 4);

    ASSERT_TRUE(q.exec(QStringLiteral("DROP TABLE GUI_SNAPSHOTS")));
    // With the table gone the update must throw, and the object has to keep the key of its last
    // successful insert.
    const int kept = snapshot._id;
    EXPECT_THROW(snapshot.update(scheduler->connection), KException);
    EXPECT_EQ(snapshot._id, kept);
}
