// The job store's facade on a real database: opening, the jobs lock, the
// queue cache, the job life cycle with its cascades and rollback, retry
// records, selection, rules and queues, heartbeats, statistics and lists.
#include "JobsLocker.h"
#include "JqWalSync.h"
#include "StoreBackend.h"
#include "SyncCountingVfs.h"
#include "TestWait.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QMutexLocker>
#include <QtCore/QProcess>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace
{
class JqDbTest : public StoreBackend
{
protected:
    long create(JqJob::Status status = JqJob::STATUS_PENDING, long predecessor = 0,
                JqJob::Type type = JqJob::TYPE_HTTP)
    {
        return JqDb::createJob(type, "/job.php", "a=1", JqJob::PRIORITY_NORMAL, status, "job", predecessor, false, 30,
                               0, 0, QByteArray(), QByteArray(), 0, QString(), 0, QString(), 0);
    }

    int retryRows(qint64 id)
    {
        return value(QStringLiteral("SELECT COUNT(*) FROM jobqueue_job_retries WHERE job_id = %1").arg(id)).toInt();
    }
};
} // namespace

TEST_F(JqDbTest, OpensOnceAndClosesOnce)
{
    const int before = log.linesWith(QStringLiteral("JqDb already initialized")).size();
    EXPECT_TRUE(JqDb::init(&config));
    EXPECT_EQ(log.linesWith(QStringLiteral("JqDb already initialized")).size(), before + 1);
    JqDb::close();
    JqDb::close();
    EXPECT_EQ(log.linesWith(QStringLiteral("Disconnecting from DB")).size(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("JqDb already disconnected")).size(), 1);
    // Any operation opens it again.
    EXPECT_EQ(JqDb::getJobStatus(create()), 0);
    if (isMySql)
        return;
    QFile::remove(install.path(QStringLiteral("share/jobqueue_sqlite_create_database.sql")));
    JqDb::close();
    EXPECT_TRUE(thrownText([&] { JqDb::init(&config); })
                    .startsWith(QStringLiteral("Cannot open sqlite schema file at %1/share/jobqueue_sqlite_create_database.sql. ")
                                    .arg(install.root())));
}

// The daemon's way down can end the process by exit() with the store open (a
// close that could not take the database mutex, a thread that opened it again
// after the close): a handler closes it at exit. In a fresh process, where the
// store is the first to make Qt build some of its registries, that handler
// runs after they are gone.
TEST_F(JqDbTest, AProcessThatEndsWithTheStoreOpenClosesItAndExitsWithItsCode)
{
    // The other process's connection is then the last, which copies the log
    // into the file and deletes it as it closes.
    JqDb::close();
    QProcess process;
    process.start(QStringLiteral(STORE_EXIT_PROCESS),
                  {config.type, config.install, QFile::decodeName(config.data), config.host,
                   QString::number(config.port), config.user, config.password, config.name});
    ASSERT_TRUE(process.waitForFinished(60000)) << "the process did not end within 60 s";
    const QByteArray errors = process.readAllStandardError();
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << errors.toStdString();
    EXPECT_EQ(process.exitCode(), 3) << errors.toStdString();
    const long id = process.readAllStandardOutput().trimmed().toLong();
    ASSERT_GT(id, 0) << errors.toStdString();
    if (!isMySql) {
        EXPECT_FALSE(QFile::exists(install.path(QStringLiteral("var/db/jobqueue.db-wal"))));
    }
    EXPECT_EQ(JqDb::getJobStatus(id), int(JqJob::STATUS_PENDING));
}

TEST_F(JqDbTest, AnOldSqliteSchemaIsUpgradedAtTheFirstOpening)
{
    if (isMySql)
        GTEST_SKIP() << "only SQLite files of version 1.0.0 exist";
    exec(QStringLiteral("UPDATE version SET version = '1.0.0'"));
    exec(QStringLiteral("CREATE TABLE job (id INTEGER PRIMARY KEY, queue_id INTEGER)"));
    exec(QStringLiteral("CREATE TABLE schedule (id INTEGER PRIMARY KEY, queue_id INTEGER)"));
    exec(QStringLiteral("CREATE TABLE queue (id INTEGER PRIMARY KEY)"));
    exec(QStringLiteral("INSERT INTO job (queue_id) VALUES (0)"));
    JqDb::close();
    // Another configuration object: the schema is checked again.
    StoreTestConfig other = config;
    JqStoreConfig::setInstance(&other);
    ASSERT_TRUE(JqDb::init(&other));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM pragma_table_info('job') WHERE name = 'timeout'")), QStringLiteral("1"));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM pragma_table_info('queue') WHERE name = 'status'")), QStringLiteral("1"));
    // No default queue configured: the rows keep their queue rather than taking -1.
    EXPECT_EQ(value(QStringLiteral("SELECT queue_id FROM job")), QStringLiteral("0"));
    EXPECT_EQ(value(QStringLiteral("SELECT version FROM version")), QStringLiteral("1.0.0"));
    JqDb::close();
    JqStoreConfig::setInstance(&config);
}

// A rollback journal lets any reader of the file hold up the daemon's job
// writes until the reader ends; write-ahead logging does not.
TEST_F(JqDbTest, TheJobFileWritesAheadUnlessAJournalModeIsConfigured)
{
    if (isMySql)
        GTEST_SKIP() << "journal modes are SQLite's";
    EXPECT_EQ(value(QStringLiteral("PRAGMA journal_mode")), QStringLiteral("wal"));
    {
        QSqlDatabase reader = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("store_reader"));
        reader.setDatabaseName(install.path(QStringLiteral("var/db/jobqueue.db")));
        ASSERT_TRUE(reader.open());
        QSqlQuery read(reader);
        ASSERT_TRUE(read.exec(QStringLiteral("BEGIN")));
        ASSERT_TRUE(read.exec(QStringLiteral("SELECT COUNT(*) FROM jobqueue_job")) && read.next());
        const int before = read.value(0).toInt();
        // Stored and committed while the reader's transaction stays open.
        const long id = create();
        EXPECT_GT(id, 0);
        EXPECT_EQ(status(id), 0);
        ASSERT_TRUE(read.exec(QStringLiteral("COMMIT")));
        ASSERT_TRUE(read.exec(QStringLiteral("SELECT COUNT(*) FROM jobqueue_job")) && read.next());
        EXPECT_EQ(read.value(0).toInt(), before + 1);
        read.finish();
        reader.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("store_reader"));

    // A configured mode is the file's.
    JqDb::close();
    config.journalMode = QStringLiteral("DELETE");
    ASSERT_TRUE(JqDb::init(&config));
    EXPECT_EQ(value(QStringLiteral("PRAGMA journal_mode")), QStringLiteral("delete"));
    EXPECT_GT(create(), 0);
}

// A creation's client waits for the sync of every page it wrote: a new file
// takes small pages; a file made with another page size keeps it and its jobs.
TEST_F(JqDbTest, ANewJobFileTakesSmallPagesAndAnOlderFileKeepsItsOwn)
{
    if (isMySql)
        GTEST_SKIP() << "page sizes are SQLite's";
    EXPECT_EQ(value(QStringLiteral("PRAGMA page_size")), QStringLiteral("1024"));

    JqDb::close();
    const QString path = install.path(QStringLiteral("var/db/jobqueue.db"));
    for (const QString& file : {path, path + QStringLiteral("-wal"), path + QStringLiteral("-shm")})
        QFile::remove(file);
    {
        QSqlDatabase old = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("old_file"));
        old.setDatabaseName(path);
        ASSERT_TRUE(old.open());
        QSqlQuery(old).exec(QStringLiteral("PRAGMA page_size = 4096"));
        QSqlQuery(old).exec(QStringLiteral("PRAGMA journal_mode = wal"));
        QString error;
        ASSERT_TRUE(TestSqlScript::run(old, TestSqlScript::shippedScript(QStringLiteral("jobqueue_sqlite_create_database.sql")),
                                       &error))
            << qPrintable(error);
        ASSERT_TRUE(QSqlQuery(old).exec(QStringLiteral("INSERT INTO jobqueue_job (id, name) VALUES (77, 'old')")));
        old.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("old_file"));
    ASSERT_TRUE(JqDb::init(&config));
    EXPECT_EQ(value(QStringLiteral("PRAGMA page_size")), QStringLiteral("4096"));
    EXPECT_EQ(value(QStringLiteral("SELECT name FROM jobqueue_job WHERE id = 77")), QStringLiteral("old"));
    EXPECT_GT(create(), 77);
}

// A job a client is told is stored survives a crash of the machine: the
// submission's commit waits for the disk, though the connection does not sync
// its other writes (a start or a completion is taken up again at the next
// start). A submission that fails leaves no transaction open.
TEST_F(JqDbTest, AnAcknowledgedJobIsOnDiskBeforeItsIdIsGiven)
{
    if (isMySql)
        GTEST_SKIP() << "a MySQL commit is as durable as the server makes it";
    for (const QString& mode : {QString(), QStringLiteral("DELETE")}) {
        JqDb::close();
        config.journalMode = mode;
        {
            SyncCountingVfs vfs("jobqueue.db");
            ASSERT_TRUE(JqDb::init(&config)) << handler().lastError().toStdString();
            int syncs = vfs.syncs();
            const long id = create();
            ASSERT_GT(id, 0);
            EXPECT_GT(vfs.syncs(), syncs) << "journal mode " << mode.toStdString() << ": the submission did not sync";
            syncs = vfs.syncs();
            JqDb::startJob(id, 1);
            EXPECT_EQ(vfs.syncs(), syncs) << "a start waited for the disk";
            EXPECT_EQ(value(QStringLiteral("PRAGMA synchronous")), QStringLiteral("0"));

            EXPECT_THROW(JqDb::createJob(JqJob::TYPE_HTTP, "/x", "", JqJob::PRIORITY_LOW, JqJob::STATUS_PENDING, "x", 0,
                                         false, 30, 0, 0, QByteArray(), QByteArray(), 0, QStringLiteral("no such queue"),
                                         0, QString(), 0),
                         KException);
            EXPECT_FALSE(conn()->isInTransaction());
            EXPECT_EQ(value(QStringLiteral("PRAGMA synchronous")), QStringLiteral("0"));
            // The files go before the file system does.
            JqDb::close();
        }
    }
    config.journalMode.clear();
    ASSERT_TRUE(JqDb::init(&config));
}

// Creations that arrive together share one commit (on SQLite one sync for
// all); each job still fails alone and leaves nothing of itself, and no id is
// set before the commit that stores it.
TEST_F(JqDbTest, JobsCreatedTogetherShareOneCommitAndFailAlone)
{
    const auto job = [](const QByteArray& name, const QString& queueName = QString(), qint64 queueId = 0,
                        const QByteArray& schedule = QByteArray()) {
        JqDb::NewJob one;
        one.script = "/" + name + ".php";
        one.name = name;
        one.status = schedule.isEmpty() ? JqJob::STATUS_PENDING : JqJob::STATUS_SCHEDULED;
        one.schedule = schedule;
        one.scheduleTime = schedule.isEmpty() ? 0 : QDateTime::currentSecsSinceEpoch() + 3600;
        one.queueName = queueName;
        one.queueId = queueId;
        return one;
    };
    const struct {
        JqDb::NewJob job;
        QString error; ///< empty: created
    } cases[] = {
        {job("first"), QString()},
        {job("unknown", QStringLiteral("nope")), QStringLiteral("No such queue - nope")},
        {job("ruled", QString(), 0, "M 5"), QString()},
        {job("missing", QString(), 77), QStringLiteral("The queue does not exist")},
        {job("last"), QString()},
    };
    QVector<JqDb::NewJob> jobs;
    for (const auto& c : cases)
        jobs.append(c.job);
    const int rules = value(QStringLiteral("SELECT COUNT(*) FROM jobqueue_schedule")).toInt();
    const int added = value(QStringLiteral("SELECT total_added_jobs FROM jobqueue_queue_stats WHERE queue_id = 1")).toInt();
    int syncs = 0;
    {
        SyncCountingVfs vfs("jobqueue.db");
        // Opened again, so that the connection's files go through the counter.
        JqDb::close();
        ASSERT_TRUE(JqDb::init(&config));
        const int before = vfs.syncs();
        JqDb::createJobs(jobs);
        syncs = vfs.syncs() - before;
        // The files go before the file system does.
        JqDb::close();
    }
    ASSERT_TRUE(JqDb::init(&config));
    for (int i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(jobs[i].error, cases[i].error) << jobs[i].name.constData();
        if (!cases[i].error.isEmpty()) {
            EXPECT_EQ(jobs[i].id, 0) << jobs[i].name.constData();
            continue;
        }
        ASSERT_GT(jobs[i].id, 0) << jobs[i].name.constData();
        EXPECT_EQ(column(jobs[i].id, QStringLiteral("name")), QString::fromLatin1(jobs[i].name));
    }
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM jobqueue_job")), QStringLiteral("3"));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM jobqueue_schedule")).toInt(), rules + 1);
    EXPECT_EQ(value(QStringLiteral("SELECT total_added_jobs FROM jobqueue_queue_stats WHERE queue_id = 1")).toInt(),
              added + 3);
    if (!isMySql) {
        EXPECT_EQ(syncs, 1) << "one commit, one sync of the log for the three jobs";
    }
    if (isMySql)
        return;

    // A job whose row cannot be written, after its rule was: it fails alone,
    // with neither row left, and the others are stored all the same.
    exec(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON jobqueue_job WHEN NEW.name = 'poison' "
                        "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));
    QVector<JqDb::NewJob> more{job("before"), job("poison", QString(), 0, "M 5"), job("after")};
    JqDb::createJobs(more);
    EXPECT_GT(more[0].id, 0);
    EXPECT_EQ(more[1].id, 0);
    EXPECT_TRUE(more[1].error.contains(QStringLiteral("refused by the test"))) << more[1].error.toStdString();
    EXPECT_GT(more[2].id, 0);
    EXPECT_EQ(column(more[2].id, QStringLiteral("name")), QStringLiteral("after"));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM jobqueue_job")), QStringLiteral("5"));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM jobqueue_schedule")).toInt(), rules + 1);
    EXPECT_FALSE(conn()->isInTransaction());

    // The commit holds but the log's sync fails: the jobs are stored, how
    // durably is not known, and each gets the error, as a single job does;
    // none is stored a second time by a job-by-job retry.
    {
        SyncCountingVfs log("jobqueue.db-wal");
        JqDb::close();
        ASSERT_TRUE(JqDb::init(&config));
        log.failSyncs(true);
        QVector<JqDb::NewJob> unsynced{job("unsynced 1"), job("unsynced 2"), job("unsynced 3")};
        JqDb::createJobs(unsynced);
        for (const JqDb::NewJob& created : unsynced) {
            EXPECT_EQ(created.id, 0) << created.name.constData();
            EXPECT_TRUE(created.error.contains(QStringLiteral("Cannot sync the job database")))
                << created.error.toStdString();
        }
        log.failSyncs(false);
        JqDb::close();
    }
    ASSERT_TRUE(JqDb::init(&config));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM jobqueue_job WHERE name LIKE 'unsynced %'")),
              QStringLiteral("3"));
}

// Creations committed inside a deferral leave their sync to the caller: the
// commit does not wait for the disk, one later sync on the log's thread
// covers every commit made before it and reports its outcome to each waiter;
// the first commit after an opening still syncs at once (it syncs the log's
// folder too), and a store closed before the sync refuses it.
TEST_F(JqDbTest, ADeferredSyncCoversTheCommitsBeforeItAndReportsItsOutcome)
{
    if (isMySql)
        GTEST_SKIP() << "the log is SQLite's";
    const auto job = [](const QByteArray& name) {
        JqDb::NewJob one;
        one.script = "/" + name + ".php";
        one.name = name;
        one.status = JqJob::STATUS_PENDING;
        return one;
    };
    // The outcome of a handed-over sync; "TIMEOUT" when none came.
    const auto outcome = [](const JqWalSync::Deferral& deferral) {
        auto done = std::make_shared<std::promise<QString>>();
        std::future<QString> result = done->get_future();
        JqWalSync::syncLater(deferral, [done](const QString& error) { done->set_value(error); });
        return result.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? result.get()
                                                                                         : QStringLiteral("TIMEOUT");
    };
    // The connection's files go before the file system that counts them.
    {
        SyncCountingVfs log("jobqueue.db-wal");
        JqDb::close();
        ASSERT_TRUE(JqDb::init(&config));
        {
            JqWalSync::Deferral first;
            QVector<JqDb::NewJob> one{job("first after opening")};
            JqDb::createJobs(one);
            EXPECT_GT(one[0].id, 0);
            EXPECT_FALSE(first.owed()) << "the first commit after an opening syncs at once";
            EXPECT_EQ(log.syncs(), 1);
        }
        {
            JqWalSync::Deferral deferral;
            QVector<JqDb::NewJob> batch{job("deferred 1"), job("deferred 2")};
            JqDb::createJobs(batch);
            QVector<JqDb::NewJob> alone{job("deferred 3")};
            JqDb::createJobs(alone);
            EXPECT_TRUE(deferral.owed());
            EXPECT_EQ(log.syncs(), 1) << "no commit waited for the disk";
            EXPECT_GT(batch[0].id, 0);
            EXPECT_GT(alone[0].id, batch[1].id);
            EXPECT_EQ(outcome(deferral), QString());
            EXPECT_EQ(log.syncs(), 2) << "one sync for the three jobs";
        }
        {
            JqWalSync::Deferral deferral;
            QVector<JqDb::NewJob> batch{job("unsynced 1"), job("unsynced 2")};
            JqDb::createJobs(batch);
            log.failSyncs(true);
            EXPECT_TRUE(outcome(deferral).startsWith(QStringLiteral("Cannot sync the job database: ")));
            log.failSyncs(false);
            EXPECT_GT(batch[1].id, 0) << "committed: the caller must not store them again";
        }
        {
            JqWalSync::Deferral deferral;
            QVector<JqDb::NewJob> batch{job("closed before its sync")};
            JqDb::createJobs(batch);
            JqDb::close();
            EXPECT_EQ(outcome(deferral),
                      QStringLiteral("Cannot sync the job database: the database was closed before its log was synced"));
        }
        // Outside a deferral every creation syncs in its commit again.
        ASSERT_TRUE(JqDb::init(&config));
        const int before = log.syncs();
        EXPECT_GT(create(), 0);
        EXPECT_GT(create(), 0);
        EXPECT_EQ(log.syncs(), before + 2);
        JqDb::close();
    }
    ASSERT_TRUE(JqDb::init(&config));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM jobqueue_job WHERE name LIKE '%deferred%' OR "
                                   "name LIKE 'unsynced %' OR name LIKE '%sync'")),
              QStringLiteral("6"));
}

// The log goes into the database file only with both synced, whichever
// commit makes it long enough, so that it never starts again over pages the
// file may not hold after a power cut (the connection itself does not sync).
TEST_F(JqDbTest, TheLogIsCopiedIntoTheFileOnlyWithBothSynced)
{
    if (isMySql)
        GTEST_SKIP() << "the log is SQLite's";
    QList<long> ids;
    for (int i = 0; i < 60; ++i)
        ids << create();
    SyncCountingVfs file("jobqueue.db", true);
    JqDb::close();
    ASSERT_TRUE(JqDb::init(&config));
    // Writes that do not wait for the disk, a thousand pages of log and more.
    for (int round = 0; round < 4; ++round) {
        for (long id : ids) {
            JqDb::startJob(id, 1);
            JqDb::restartJob(id, false);
        }
    }
    EXPECT_GT(file.syncs(), 0) << "the log was copied into the file, unsynced";
    EXPECT_EQ(value(QStringLiteral("PRAGMA synchronous")), QStringLiteral("0"));
    JqDb::close();
}

TEST_F(JqDbTest, JobsLockerTakesTheClusterLockOnlyOnMySql)
{
    const QString probe = isMySql ? QStringLiteral("SELECT GET_LOCK('%1.jobqueue.job',0)").arg(server->database()) : QString();
    {
        JqDb::JobsLocker locker;
        EXPECT_TRUE(locker.isLocked());
        if (isMySql) {
            EXPECT_EQ(TestSqlScript::rows(adminDatabase(), probe).value(0).value(0), QStringLiteral("0"));
            locker.release();
            EXPECT_EQ(TestSqlScript::rows(adminDatabase(), probe).value(0).value(0), QStringLiteral("1"));
            TestSqlScript::rows(adminDatabase(), QStringLiteral("SELECT RELEASE_LOCK('%1.jobqueue.job')").arg(server->database()));
        }
        // The database mutex stays held: the store's own operations still run (it is recursive).
        EXPECT_EQ(JqDb::getJobStatus(create()), 0);
    }
    EXPECT_EQ(log.linesWith(QStringLiteral("Locking jobs execution list")).size(), isMySql ? 1 : 0);
    EXPECT_EQ(log.linesWith(QStringLiteral("Unlocking jobs execution list")).size(), isMySql ? 1 : 0);

    config.sharedLock = false;
    {
        JqDb::JobsLocker locker;
        EXPECT_TRUE(locker.isLocked());
    }
    EXPECT_EQ(log.linesWith(QStringLiteral("Will not acquire lock due to settings")).size(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("Locking jobs execution list")).size(), isMySql ? 1 : 0);
}

TEST_F(JqDbTest, CreatingJobsChecksTheQueueAndLinksRulesAndPredecessors)
{
    const long plain = create();
    EXPECT_EQ(column(plain, QStringLiteral("queue_id")), QStringLiteral("1"));
    EXPECT_EQ(thrownText([] {
                  JqDb::createJob(JqJob::TYPE_HTTP, "/x", "", JqJob::PRIORITY_LOW, JqJob::STATUS_PENDING, "x", 0, false,
                                  0, 0, 0, QByteArray(), QByteArray(), 0, QStringLiteral("nope"), 0, QString(), 0);
              }),
              QStringLiteral("No such queue - nope"));
    EXPECT_EQ(thrownText([] {
                  JqDb::createJob(JqJob::TYPE_HTTP, "/x", "", JqJob::PRIORITY_LOW, JqJob::STATUS_PENDING, "x", 0, false,
                                  0, 0, 0, QByteArray(), QByteArray(), 0, QString(), 77, QString(), 0);
              }),
              QStringLiteral("The queue does not exist"));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM jobqueue_job")), QStringLiteral("1"));

    // A queue created behind the cache's back is found by name.
    const qint64 fresh = queue(QStringLiteral("fresh"));
    const long inFresh = JqDb::createJob(JqJob::TYPE_HTTP, "/x", "", JqJob::PRIORITY_LOW, JqJob::STATUS_PENDING, "x", 0,
                                         false, 0, 0, 0, QByteArray(), QByteArray(), 0, QStringLiteral("fresh"), 0, QString(), 0);
    EXPECT_EQ(column(inFresh, QStringLiteral("queue_id")), QString::number(fresh));
    EXPECT_EQ(log.linesWith(QStringLiteral("Detected a change in the queues list")).size(), 1);

    // A schedule text creates the rule; an existing rule id is reused; no text, no rule.
    const qint64 due = QDateTime::currentSecsSinceEpoch() + 3600;
    const long first = JqDb::createJob(JqJob::TYPE_HTTP, "/cron", "", JqJob::PRIORITY_HIGH, JqJob::STATUS_SCHEDULED,
                                       "cron", 0, false, 0, 0, due, "0 * * * *", QByteArray(), 0, QString(), 0, QString(), 0);
    const QString rule = column(first, QStringLiteral("schedule_id"));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM jobqueue_schedule")), QStringLiteral("1"));
    EXPECT_EQ(value(QStringLiteral("SELECT id FROM jobqueue_schedule")), rule);
    const long reused = JqDb::createJob(JqJob::TYPE_HTTP, "/cron", "", JqJob::PRIORITY_HIGH, JqJob::STATUS_SCHEDULED,
                                        "cron", 0, false, 0, 7, due, "0 * * * *", QByteArray(), 0, QString(), 0, QString(), 0);
    EXPECT_EQ(column(reused, QStringLiteral("schedule_id")), QStringLiteral("7"));
    const long noRule = JqDb::createJob(JqJob::TYPE_HTTP, "/cron", "", JqJob::PRIORITY_HIGH, JqJob::STATUS_PENDING,
                                        "cron", 0, false, 0, 7, 0, QByteArray(), QByteArray(), 0, QString(), 0, QString(), 0);
    EXPECT_EQ(column(noRule, QStringLiteral("schedule_id")), QStringLiteral("0"));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM jobqueue_schedule")), QStringLiteral("1"));

    const long child = create(JqJob::STATUS_WAITING_PREDECESSOR, plain);
    create(JqJob::STATUS_WAITING_PREDECESSOR, plain);
    EXPECT_EQ(column(plain, QStringLiteral("has_successors")), QStringLiteral("1"));
    EXPECT_EQ(column(child, QStringLiteral("has_successors")), QStringLiteral("0"));
    EXPECT_EQ(log.linesWith(QStringLiteral("Updating job %1 to have successors").arg(plain)).size(), 2);
}

TEST_F(JqDbTest, CompletionReleasesOrFailsSuccessors)
{
    // a <- b <- c <- d, and a <- e
    const long a = create(JqJob::STATUS_RUNNING);
    const long b = create(JqJob::STATUS_WAITING_PREDECESSOR, a);
    const long c = create(JqJob::STATUS_WAITING_PREDECESSOR, b);
    const long d = create(JqJob::STATUS_WAITING_PREDECESSOR, c);
    const long e = create(JqJob::STATUS_WAITING_PREDECESSOR, a);
    EXPECT_TRUE(JqDb::completeJob(a, JqJob::STATUS_OK, "done", nullptr, 0, true));
    EXPECT_EQ(column(a, QStringLiteral("error")), QStringLiteral(""));
    EXPECT_EQ(status(b), 0);
    EXPECT_EQ(status(e), 0);
    EXPECT_EQ(status(c), 1);

    JqDb::startJob(b, 1);
    EXPECT_TRUE(JqDb::completeJob(b, JqJob::STATUS_TIMEOUT, "", "late", 4, true));
    EXPECT_EQ(column(b, QStringLiteral("error")), QStringLiteral("late"));
    EXPECT_EQ(status(c), 15);
    EXPECT_EQ(status(d), 15);
    EXPECT_NE(column(d, QStringLiteral("end_time")), QStringLiteral("NULL"));

    // An idle restart puts the whole chain below back to waiting.
    JqDb::restartJob(b, false);
    EXPECT_EQ(status(b), 0);
    EXPECT_EQ(status(c), 1);
    EXPECT_EQ(status(d), 1);
    EXPECT_EQ(column(d, QStringLiteral("end_time")), QStringLiteral("NULL"));
}

TEST_F(JqDbTest, AFailingStatementRollsTheWholeOperationBack)
{
    const long a = create(JqJob::STATUS_RUNNING);
    const long b = create(JqJob::STATUS_WAITING_PREDECESSOR, a);
    exec(QStringLiteral("DROP TABLE jobqueue_job_retries"));
    EXPECT_FALSE(thrownText([&] { JqDb::completeJob(a, JqJob::STATUS_OK, "out", "", 0, true); }).isNull());
    EXPECT_EQ(status(a), 2);
    EXPECT_EQ(column(a, QStringLiteral("output")), QStringLiteral("NULL"));
    EXPECT_EQ(status(b), 1);
    // And the connection is usable afterwards.
    EXPECT_TRUE(JqDb::removeJob(b, false));
}

TEST_F(JqDbTest, RemoveAbortSuspendRestartAndRecover)
{
    const long a = create(JqJob::STATUS_RUNNING);
    const long b = create(JqJob::STATUS_WAITING_PREDECESSOR, a);
    EXPECT_TRUE(JqDb::removeJob(a, true));
    EXPECT_EQ(status(b), 15);
    EXPECT_FALSE(JqDb::removeJob(a, true));
    const long scheduled = create(JqJob::STATUS_SCHEDULED);
    EXPECT_TRUE(JqDb::removeJob(scheduled, false));

    const long http = create(JqJob::STATUS_RUNNING);
    EXPECT_FALSE(JqDb::abortJob(http, QStringLiteral("stop")));
    EXPECT_EQ(log.linesWith(QStringLiteral("Could not abort job %1").arg(http)).size(), 1);
    const long cli = create(JqJob::STATUS_RUNNING, 0, JqJob::TYPE_CLI);
    const long afterCli = create(JqJob::STATUS_WAITING_PREDECESSOR, cli);
    EXPECT_TRUE(JqDb::abortJob(cli, QStringLiteral("stop")));
    EXPECT_EQ(status(afterCli), 15);

    // Suspension opens a retry row; the in-progress restart stamps it and keeps successors.
    const long retried = create(JqJob::STATUS_RUNNING);
    const long waiting = create(JqJob::STATUS_WAITING_PREDECESSOR, retried);
    JqDb::suspendJob(retried);
    EXPECT_EQ(status(retried), 10);
    EXPECT_EQ(retryRows(retried), 1);
    JqDb::restartJob(retried, true);
    EXPECT_EQ(status(retried), 0);
    EXPECT_EQ(value(QStringLiteral("SELECT schedule_time IS NOT NULL FROM jobqueue_job_retries WHERE job_id = %1").arg(retried)), QStringLiteral("1"));
    EXPECT_EQ(status(waiting), 1);
    // The idle restart deletes the retry rows.
    JqDb::restartJob(retried, false);
    EXPECT_EQ(retryRows(retried), 0);

    const long mine = create(JqJob::STATUS_RUNNING), theirs = create(JqJob::STATUS_RUNNING);
    exec(QStringLiteral("UPDATE jobqueue_job SET node_id = 3 WHERE id = %1").arg(mine));
    exec(QStringLiteral("UPDATE jobqueue_job SET node_id = 4 WHERE id = %1").arg(theirs));
    JqDb::recoverJobs(3);
    EXPECT_EQ(status(mine), 0);
    EXPECT_EQ(status(theirs), 2);

    JqDb::setJobProgress(theirs, 70, QStringLiteral("most"));
    JqJob job;
    JqDb::getJob(theirs, job);
    EXPECT_EQ(job.progress, 70);
}

TEST_F(JqDbTest, RetryRowsCountTheRetries)
{
    const long id = create(JqJob::STATUS_RUNNING);
    EXPECT_TRUE(JqDb::getRetriesCountForJobs({id}).isEmpty());
    EXPECT_TRUE(JqDb::getRetriesCountForJobs({}).isEmpty());
    // First failure, retried twice after a pause.
    JqDb::addFirstJobRetry(id, JqJob::STATUS_BACKEND_NOT_RESPONDING);
    for (int retry = 1; retry <= 2; ++retry) {
        JqDb::suspendJob(id);
        JqDb::restartJob(id, true);
        JqDb::startJob(id, 1);
        JqDb::startJobRetry(id);
        if (retry == 1)
            JqDb::completeJobRetry(id, JqJob::STATUS_BACKEND_NOT_RESPONDING);
    }
    JqDb::completeJob(id, JqJob::STATUS_OK, "", "", 0, true);
    EXPECT_EQ(JqDb::getRetriesCountForJobs({id}), (QMap<qint64, int>{{id, 2}}));
    EXPECT_EQ(rows(QStringLiteral("SELECT status FROM jobqueue_job_retries WHERE job_id = %1 ORDER BY id").arg(id)),
              (QList<QStringList>{{QStringLiteral("11")}, {QStringLiteral("11")}, {QStringLiteral("4")}}));
    JqDb::startJobsRetry({id});
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM jobqueue_job_retries WHERE end_time IS NULL")), QStringLiteral("0"));
}

// Ends stored together share one commit that does not wait for the disk, and
// each is stored as a single end is (output, error text, successors). A batch
// whose write fails leaves nothing of itself: its caller stores each end alone
// and must find every job still running, neither completed nor lost.
TEST_F(JqDbTest, EndsStoredTogetherShareOneCommitAndAFailedBatchLeavesNothing)
{
    const auto running = [this] {
        const long id = create(JqJob::STATUS_PENDING);
        JqDb::startJobs({qint64(id)}, {{1, 1}});
        EXPECT_EQ(status(id), int(JqJob::STATUS_RUNNING));
        return id;
    };
    const long ok = running();
    const long failed = running();
    const long plain = running();
    const long afterOk = create(JqJob::STATUS_WAITING_PREDECESSOR, ok);
    const long afterFailed = create(JqJob::STATUS_WAITING_PREDECESSOR, failed);
    const QVector<JqDb::JobEnd> ends{{ok, JqJob::STATUS_OK, "out", ""},
                                     {failed, JqJob::STATUS_RUNTIME_FAILURE, QByteArray(), "broken"},
                                     {plain, JqJob::STATUS_COMPLETED, QByteArray(), ""}};
    if (isMySql) {
        // There each end keeps its own commit: the caller is told to store them alone.
        EXPECT_FALSE(JqDb::completeJobs(ends));
        EXPECT_EQ(status(ok), int(JqJob::STATUS_RUNNING));
        return;
    }
    int syncs = 0;
    {
        SyncCountingVfs vfs("jobqueue.db");
        JqDb::close();
        ASSERT_TRUE(JqDb::init(&config));
        const int before = vfs.syncs();
        EXPECT_TRUE(JqDb::completeJobs(ends));
        syncs = vfs.syncs() - before;
        JqDb::close();
    }
    ASSERT_TRUE(JqDb::init(&config));
    EXPECT_EQ(syncs, 0) << "an end needs no sync";
    EXPECT_EQ(status(ok), int(JqJob::STATUS_OK));
    EXPECT_EQ(column(ok, QStringLiteral("output")), QStringLiteral("out"));
    EXPECT_EQ(status(failed), int(JqJob::STATUS_RUNTIME_FAILURE));
    EXPECT_EQ(column(failed, QStringLiteral("error")), QStringLiteral("broken"));
    EXPECT_EQ(status(plain), int(JqJob::STATUS_COMPLETED));
    EXPECT_EQ(value(QStringLiteral("SELECT error IS NULL FROM jobqueue_job WHERE id = %1").arg(plain)),
              QStringLiteral("0"));
    EXPECT_EQ(status(afterOk), int(JqJob::STATUS_PENDING));
    EXPECT_EQ(status(afterFailed), int(JqJob::STATUS_PREDECESSOR_FAILED));
    EXPECT_FALSE(JqDb::completeJobs({ends.first()})) << "a single end is stored alone";

    const long first = running();
    const long poison = running();
    const long last = running();
    exec(QStringLiteral("CREATE TRIGGER refuse BEFORE UPDATE OF status ON jobqueue_job WHEN NEW.id = %1 "
                        "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END")
             .arg(poison));
    const QVector<JqDb::JobEnd> batch{{first, JqJob::STATUS_OK, QByteArray(), ""},
                                      {poison, JqJob::STATUS_OK, QByteArray(), ""},
                                      {last, JqJob::STATUS_OK, QByteArray(), ""}};
    EXPECT_THROW(JqDb::completeJobs(batch), KException);
    for (const long id : {first, poison, last})
        EXPECT_EQ(status(id), int(JqJob::STATUS_RUNNING)) << id;
    EXPECT_FALSE(conn()->isInTransaction());
    // Alone, the others are stored and the refused one fails by itself.
    EXPECT_TRUE(JqDb::completeJob(first, JqJob::STATUS_OK, QByteArray(), "", 0, true));
    EXPECT_THROW(JqDb::completeJob(poison, JqJob::STATUS_OK, QByteArray(), "", 0, true), KException);
    EXPECT_TRUE(JqDb::completeJob(last, JqJob::STATUS_OK, QByteArray(), "", 0, true));
    EXPECT_EQ(status(first), int(JqJob::STATUS_OK));
    EXPECT_EQ(status(poison), int(JqJob::STATUS_RUNNING));
    EXPECT_EQ(status(last), int(JqJob::STATUS_OK));
}

TEST_F(JqDbTest, SelectionWalksTheRoundsQueues)
{
    const qint64 a = queue(QStringLiteral("A"), 2, 1), b = queue(QStringLiteral("B"), 2, 1);
    JqDb::doUpdateQueueCache(conn(), true);
    QList<long> starvingA, starvingB;
    for (int i = 0; i < 3; ++i)
        starvingA << JqDb::createJob(JqJob::TYPE_HTTPS, "/a", "", JqJob::PRIORITY_LOW, JqJob::STATUS_PENDING, "a", 0,
                                     false, 0, 0, 0, QByteArray(), QByteArray(), 0, QString(), a, QString(), 0);
    for (int i = 0; i < 5; ++i)
        starvingB << JqDb::createJob(JqJob::TYPE_HTTPS, "/b", "", JqJob::PRIORITY_LOW, JqJob::STATUS_PENDING, "b", 0,
                                     false, 0, 0, 0, QByteArray(), QByteArray(), 0, QString(), b, QString(), 0);
    exec(QStringLiteral("UPDATE jobqueue_job SET creation_time = '%1'").arg(at(-120)));
    JqExecutionList round;
    JqExecutionList::Item itemA;
    itemA.id = a;
    itemA.free = 3;
    JqExecutionList::Item itemB;
    itemB.id = b;
    itemB.free = 5;
    round.push_back(itemA);
    round.push_back(itemB);

    QList<JqJob> jobs;
    EXPECT_FALSE(JqDb::getStarvedJobs(jobs, 0, round));
    EXPECT_TRUE(JqDb::getStarvedJobs(jobs, 4, round));
    EXPECT_EQ(jobs.size(), 4);
    jobs.clear();
    EXPECT_TRUE(JqDb::getStarvedJobsQt(jobs, 4, round));
    EXPECT_EQ(jobs.size(), 8);

    // The Qt form asks only for what the list still lacks.
    jobs.clear();
    EXPECT_EQ(JqDb::getJobsToStart(a, jobs, 0), 0);
    EXPECT_EQ(JqDb::getJobsToStart(a, jobs, 2), 2);
    EXPECT_EQ(JqDb::getJobsToStartQt(b, jobs, 3), 1);
    EXPECT_EQ(JqDb::getJobsToStartQt(b, jobs, 3), 0);

    // Due scheduled jobs: released one by one; the wait to the next on the
    // database clock, later by as much as this took (a loaded machine).
    QElapsedTimer taken;
    taken.start();
    const qint64 due = JqDb::createJob(JqJob::TYPE_HTTP, "/d", "", JqJob::PRIORITY_LOW, JqJob::STATUS_SCHEDULED, "d", 0,
                                       false, 0, 0, QDateTime::currentSecsSinceEpoch() - 30, QByteArray(), QByteArray(),
                                       0, QString(), 0, QString(), 0);
    jobs.clear();
    EXPECT_TRUE(JqDb::getScheduledJobs(jobs));
    ASSERT_EQ(jobs.size(), 1);
    const long wait = JqDb::getNextScheuleJobWait();
    EXPECT_LE(wait, -29);
    EXPECT_GE(wait, -31 - taken.elapsed() / 1000);
    EXPECT_TRUE(JqDb::triggerScheduledJob(due));
    EXPECT_TRUE(JqDb::triggerScheduledJob(due));
    EXPECT_EQ(status(due), 0);
    EXPECT_EQ(JqDb::getNextScheuleJobWait(), 60);
    jobs.clear();
    EXPECT_FALSE(JqDb::getScheduledJobs(jobs));

    JqDb::startJob(starvingA.first(), a);
    EXPECT_EQ(JqDb::getRunningJobsCount(1).value(a), (QPair<quint64, quint64>(1, 1)));

    // 150 due jobs: a release step takes the 100 due first. Their times
    // from one reading of the clock, which the first is compared with.
    const QDateTime now = QDateTime::currentDateTime();
    QStringList values;
    for (int i = 0; i < 150; ++i)
        values << QStringLiteral("(0, 9, 2, 'due', 1, '%1')").arg(jqFormatDate(now.addSecs(-1000 + i)));
    exec(QStringLiteral("INSERT INTO jobqueue_job (type, status, priority, name, queue_id, schedule_time) VALUES ")
         + values.join(QLatin1Char(',')));
    jobs.clear();
    EXPECT_TRUE(JqDb::getScheduledJobs(jobs));
    ASSERT_EQ(jobs.size(), 100);
    EXPECT_EQ(jqFormatDate(jobs.first().scheduleTime), jqFormatDate(now.addSecs(-1000)));
    EXPECT_LT(jobs.last().scheduleTime, now.addSecs(-1000 + 100));
}

TEST_F(JqDbTest, RulesAndQueues)
{
    const qint64 in = QDateTime::currentSecsSinceEpoch() + 86400;
    const long waiting = JqDb::createJob(JqJob::TYPE_HTTP, "/cron", "", JqJob::PRIORITY_HIGH, JqJob::STATUS_SCHEDULED,
                                         "cron", 0, false, 0, 0, in, "0 * * * *", QByteArray(), 0, QString(), 0, QString(), 0);
    const long rule = column(waiting, QStringLiteral("schedule_id")).toLong();

    EXPECT_TRUE(JqDb::runNowSchedulingRule(rule));
    QList<JqJob> due;
    EXPECT_TRUE(JqDb::getScheduledJobs(due));

    EXPECT_TRUE(JqDb::suspendSchedulingRule(rule));
    EXPECT_EQ(status(waiting), 8);
    EXPECT_FALSE(JqDb::suspendSchedulingRule(rule));
    EXPECT_TRUE(JqDb::resumeSchedulingRule(rule));
    EXPECT_FALSE(JqDb::resumeSchedulingRule(rule));

    const long next = JqDb::createJob(JqJob::TYPE_HTTP, "/cron", "", JqJob::PRIORITY_HIGH, JqJob::STATUS_SCHEDULED,
                                      "cron", 0, false, 0, rule, in, "0 * * * *", QByteArray(), 0, QString(), 0, QString(), 0);
    EXPECT_FALSE(JqDb::updateSchedulingRule(rule, QByteArray(), QByteArray(), QByteArray(), QByteArray(), 0, 0, -1, QString()));
    EXPECT_EQ(status(next), 9);
    EXPECT_TRUE(JqDb::updateSchedulingRule(rule, QByteArray(), QByteArray(), "renamed", QByteArray(), 0, 0, 3, QString()));
    EXPECT_EQ(status(next), 8);
    JqRule read;
    JqDb::getSchedulingRule(rule, read);
    EXPECT_EQ(read.name, QByteArray("renamed"));
    EXPECT_EQ(read.priority, 3);
    EXPECT_EQ(value(QStringLiteral("SELECT priority FROM jobqueue_schedule WHERE id = %1").arg(rule)), QStringLiteral("0"));

    EXPECT_TRUE(JqDb::deleteSchedulingRule(rule));
    EXPECT_FALSE(JqDb::deleteSchedulingRule(rule));
    QList<JqRule> rules;
    JqDb::getSchedulingRules(rules);
    EXPECT_TRUE(rules.isEmpty());

    // Queues: suspend and resume by name through the cache, delete by name, revive.
    JqQueueInfo info;
    info.name = QStringLiteral("mail");
    info.max_http_jobs = 3;
    info.http_job_timeout = 77;
    const qint64 mail = JqDb::createQueue(info);
    JqDb::suspend(QStringLiteral("mail"));
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM jobqueue_queue WHERE id = %1").arg(mail)), QStringLiteral("0"));
    EXPECT_FALSE(JqDb::isSuspended(QStringLiteral("mail")));
    JqDb::resume(QStringLiteral("mail"));
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM jobqueue_queue WHERE id = %1").arg(mail)), QStringLiteral("1"));
    JqDb::suspend(QStringLiteral("unknown"));
    JqDb::deleteQueue(QStringLiteral("mail"));
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM jobqueue_queue WHERE id = %1").arg(mail)), QStringLiteral("2"));
    EXPECT_EQ(thrownText([] { JqDb::deleteQueue(QStringLiteral("unknown")); }), QStringLiteral("Failed to query QUEUE from DB."));
    JqDb::doUpdateQueueCache(conn(), true);
    EXPECT_FALSE(JqDb::getActiveQueues().contains(mail));
    EXPECT_EQ(thrownText([&] {
                  JqDb::createJob(JqJob::TYPE_HTTP, "/x", "", JqJob::PRIORITY_LOW, JqJob::STATUS_PENDING, "x", 0, false,
                                  0, 0, 0, QByteArray(), QByteArray(), 0, QString(), mail, QString(), 0);
              }),
              QStringLiteral("The queue does not exist"));
    info.max_http_jobs = 9;
    info.http_job_timeout = 1;
    EXPECT_EQ(JqDb::createQueue(info), mail);
    EXPECT_EQ(rows(QStringLiteral("SELECT status, max_http_jobs, http_job_timeout FROM jobqueue_queue WHERE id = %1").arg(mail)).value(0),
              TestSqlScript::row({"1", "9", "77"}));
}

TEST_F(JqDbTest, StatisticsSnapshotUnderKeyOne)
{
    QMap<qint64, JqQueueStats> stats;
    JqDb::getStatistics(stats);
    ASSERT_EQ(stats.keys(), (QList<qint64>{1}));
    EXPECT_EQ(stats.value(1).totalAdded, 0);
    EXPECT_EQ(stats.value(1).averageRun, 0);

    const long waitJob = create();
    JqDb::startJob(waitJob, 1);
    exec(QStringLiteral("UPDATE jobqueue_job SET creation_time = '2030-01-01 10:00:00', start_time = '2030-01-01 10:00:20', "
                        "end_time = '2030-01-01 10:01:00' WHERE id = %1").arg(waitJob));
    create(JqJob::STATUS_RUNTIME_FAILURE);
    create(JqJob::STATUS_ABORTED);
    create(JqJob::STATUS_SUSPENDED);
    JqDb::removeJob(create(JqJob::STATUS_OK), false);
    create(JqJob::STATUS_SCHEDULED);
    stats.clear();
    JqDb::getStatistics(stats);
    const JqQueueStats s = stats.value(1);
    EXPECT_EQ(s.totalAdded, 6);
    EXPECT_EQ(s.totalServed, 1);
    EXPECT_EQ(s.running, 1);
    EXPECT_EQ(s.failed, 2);
    EXPECT_EQ(s.ok, 0);
    EXPECT_EQ(s.scheduled, 1);
    EXPECT_EQ(s.pending, 0);
    EXPECT_EQ(s.averageWait, 20);
    EXPECT_EQ(s.averageRun, 40);
}

TEST_F(JqDbTest, HeartbeatsListsAndApplications)
{
    if (isMySql) {
        JqDb::updateNodeStatus(4);
        JqDb::updateNodeStatus(4);
        EXPECT_EQ(JqDb::getNodesStatus().size(), 1);
        JqDb::deleteNodeStatus(4);
        EXPECT_TRUE(JqDb::getNodesStatus().isEmpty());
    } else {
        EXPECT_EQ(thrownText([] { JqDb::getNodesStatus(); }), QStringLiteral("No such query: get_nodes_status"));
    }
    const long a = create();
    const long b = create(JqJob::STATUS_WAITING_PREDECESSOR, a);
    create(JqJob::STATUS_WAITING_PREDECESSOR, b);
    QList<JqJob> jobs;
    JqDb::getDependentJobs(a, jobs);
    ASSERT_EQ(jobs.size(), 1);
    EXPECT_EQ(jobs.first().id, b);

    jobs.clear();
    int total = 0;
    JqDb::getJobsList({}, {}, QByteArray(), QByteArray(), 31, 15, 131071, -1, QByteArray(), QByteArray(), QByteArray(),
                      QByteArray(), QByteArray(), JqJob::SORT_BY_ID, JqJob::SORT_DESC, 0, 2, jobs, total);
    EXPECT_EQ(total, 3);
    ASSERT_EQ(jobs.size(), 2);
    EXPECT_GT(jobs.first().id, jobs.last().id);

    exec(QStringLiteral("INSERT INTO jobqueue_application (name) VALUES ('shop')"));
    QStringList names;
    JqDb::getApplications(names);
    EXPECT_TRUE(names.contains(QStringLiteral("shop")));
    exec(QStringLiteral("DELETE FROM jobqueue_application"));
    JqDb::getApplications(names);
    EXPECT_TRUE(names.contains(QStringLiteral("shop")));
}

namespace
{
std::atomic<bool> s_creationBegun{false};
}

// The scheduler's and the executions' threads copy the store's connection
// handle (its count is a plain int) and close the store, all under the
// database mutex: a creation on the event loop's thread must not touch the
// handle before it holds the mutex, or a close on another thread frees the
// connection under it.
TEST_F(JqDbTest, ACreationTouchesTheSharedConnectionOnlyUnderTheDatabaseMutex)
{
    // The first job of an application is reported before the creation waits
    // for anything: the moment the creation has begun.
    s_creationBegun = false;
    JqDb::setFirstJobReporter([](int, const QDateTime&) { s_creationBegun = true; });
    static int application = 90417; // reported once a process
    ++application;
    QVector<JqDb::NewJob> jobs(2);
    for (JqDb::NewJob& job : jobs) {
        job.script = "/together.php";
        job.applicationId = application;
    }
    int handles = 0;
    KDbConnection* shared = nullptr;
    std::unique_ptr<std::thread> creator;
    {
        QMutexLocker held(JqDb::dbMutex());
        shared = JqDb::getDbConnection().Get();
        ASSERT_TRUE(shared);
        handles = shared->getRefCount().GetRefCount();
        creator.reset(new std::thread([&jobs] { JqDb::createJobs(jobs); }));
        EXPECT_TRUE(TestWait::waitUntil([] { return bool(s_creationBegun); }, 10000, 1));
        // A handle taken now would be taken without the mutex.
        const bool touched =
            TestWait::waitUntil([&] { return shared->getRefCount().GetRefCount() != handles; }, 300, 1);
        EXPECT_FALSE(touched) << "a handle on the shared connection was taken outside the database mutex";
    }
    creator->join();
    JqDb::setFirstJobReporter(nullptr);
    for (const JqDb::NewJob& job : jobs)
        EXPECT_GT(job.id, 0) << job.error.toStdString();
    QMutexLocker held(JqDb::dbMutex());
    EXPECT_EQ(JqDb::getDbConnection()->getRefCount().GetRefCount(), handles + 1) << "the creation's handles all went";
}
