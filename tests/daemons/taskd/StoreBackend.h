/*
 * Runs each store test on a database of its own, opened through JqDb and closed again afterwards.
 * SetUp() fills a StoreTestConfig from a fresh installation and, in the MariaDB build, from a
 * private server whose schema it creates first; only then does it register the configuration and
 * open the store. TearDown() closes the store before it withdraws the configuration. The helpers
 * create rows through the handler and read them back with plain SQL on the store's own connection,
 * except for a separate administration session on MySQL.
 */
#ifndef STOREBACKEND_H
#define STOREBACKEND_H

// The job database a store test runs on: jobqueue.db in a fresh installation
// tree, created by the installed script, or (built with KOVO_STORAGE_MARIADB)
// a schema of the private MariaDB server laid out as a cluster's installer
// does. The store is opened through its facade, as the daemon opens it.
#include "JqDBHandler.h"
#include "JqDb.h"
#include "JqStoreConfig.h"
#include "JqStoreHelpers.h"
#include "JqStoreLog.h"
#include "KDbConnection.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"
#include "ThrownText.h"

#include <QtCore/QCoreApplication>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <memory>

// GoogleTest finds this overload by the argument's type and uses it to show a QString as readable
// text in failure messages.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

// The getters read public fields at each call, so a test can change a value in place. What the
// store has already read changes only when it asks again.
class StoreTestConfig : public JqStoreConfig
{
public:
    int nodeId() const override { return node; }
    QString installDir() const override { return install; }
    QByteArray dataDir() const override { return data; }
    QString dbType() const override { return type; }
    QString dbHostName() const override { return host; }
    int dbPort() const override { return port; }
    QString dbUser() const override { return user; }
    QString dbPassword() const override { return password; }
    QString dbName() const override { return name; }
    QString sqliteJournalMode() const override { return journalMode; }
    int dbCacheSize() const override { return 2000; }
    bool useDbSharedLock() const override { return sharedLock; }
    QString defaultQueueName() const override { return QString(); }
    // Directives come from another configuration when a test sets one.
    int getNumValue(const QByteArray& name) const override
    {
        return directives ? directives->getNumValue(name) : JqStoreConfig::getNumValue(name);
    }
    bool getBoolValue(const QByteArray& name) const override
    {
        return directives ? directives->getBoolValue(name) : JqStoreConfig::getBoolValue(name);
    }

    // Not owned: the other configuration must live as long as it is set here. Null falls back to
    // the base class's values.
    const JqStoreConfig* directives = nullptr;
    int node = 1;
    QString install;
    QByteArray data;
    QString type = QStringLiteral("SQLITE");
    QString host;
    int port = 0;
    QString user;
    QString password;
    QString name;
    bool sharedLock = true;
    QString journalMode;
};

class StoreBackend : public ::testing::Test
{
protected:
#ifdef KOVO_STORAGE_MARIADB
    // A constant instead of a preprocessor switch around the code, so the branches for both
    // databases are compiled in either build.
    static constexpr bool isMySql = true;
#else
    static constexpr bool isMySql = false;
#endif

    static void SetUpTestSuite()
    {
        // QCoreApplication keeps references to argc and argv for its whole life, so they are
        // static. The application is created once, since a process may have only one, and it stays
        // for later suites.
        static int argc = 1;
        static char arg0[] = "taskdstore";
        static char* argv[] = {arg0, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }

    // An ASSERT that fails here ends SetUp() and skips the test's body, but TearDown() still runs,
    // so that must cope with a half-made fixture.
    void SetUp() override
    {
        // Set first, so that messages from opening the store are captured as well.
        JqStoreLog::stream = log.id();
        ASSERT_TRUE(install.isValid());
        config.install = install.root();
        config.data = QFile::encodeName(install.path(QStringLiteral("var")));
        if (isMySql) {
            server.reset(new TestMariaDb);
            ASSERT_TRUE(server->isAvailable()) << "the MariaDb fixture did not start";
            config.type = QStringLiteral("MYSQL");
            config.host = server->host();
            config.port = server->port();
            config.user = server->user();
            config.password = server->password();
            config.name = server->database();
            QString error;
            // The schema has to exist before the store opens. This session stays open, and later
            // calls of adminDatabase() return it.
            QSqlDatabase db = adminDatabase();
            ASSERT_TRUE(TestSqlScript::run(db, TestSqlScript::shippedScript(QStringLiteral("jobqueue_mysql_create_database.sql")), &error))
                << error.toStdString();
        }
        // Registered before init(), so that code asking for the current configuration during the
        // opening already finds this one.
        JqStoreConfig::setInstance(&config);
        ASSERT_TRUE(JqDb::init(&config)) << handler().lastError().toStdString();
        // The caches are process-wide: drop what an earlier test's database left.
        JqDb::doUpdateQueueCache(conn(), true);
    }

    void TearDown() override
    {
        // The store closes while its configuration is still registered.
        JqDb::close();
        // The next test's configuration may sit at this one's address.
        JqDb::reloadConfig(nullptr);
        JqStoreConfig::setInstance(nullptr);
        // SQLite runs never add this connection, hence the test. Qt wants no QSqlDatabase copy in
        // use when a connection is removed: the temporary in the first statement is gone by the
        // second, and a test must not keep a copy of its own.
        if (QSqlDatabase::contains(QStringLiteral("store_admin"))) {
            QSqlDatabase::database(QStringLiteral("store_admin")).close();
            QSqlDatabase::removeDatabase(QStringLiteral("store_admin"));
        }
        JqStoreLog::stream = KDebug::STDERR;
    }

    static JqDBHandler& handler() { return *JqDBHandler::instance(); }
    static KDbConnectionPtr conn() { return JqDb::getDbConnection(); }

    /// A MySQL session of the test's own, beside the store's connection.
    QSqlDatabase adminDatabase()
    {
        // For the MariaDB build only, as it reads the server, which is null otherwise. An open
        // session is reused; addDatabase() replaces a closed one of the same name.
        const QString name = QStringLiteral("store_admin");
        if (QSqlDatabase::contains(name)) {
            QSqlDatabase db = QSqlDatabase::database(name);
            if (db.isOpen())
                return db;
        }
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), name);
        db.setHostName(server->host());
        db.setPort(server->port());
        db.setUserName(server->user());
        db.setPassword(server->password());
        db.setDatabaseName(server->database());
        EXPECT_TRUE(db.open()) << db.lastError().text().toStdString();
        return db;
    }

    /// A statement on the store's own connection (SQLite allows one writer).
    bool exec(const QString& statement)
    {
        // A failing statement is reported here with its text and the database's error, and the
        // test goes on; callers that cannot continue check the result.
        QSqlQuery q(conn()->getDatabase());
        const bool ok = q.exec(statement);
        EXPECT_TRUE(ok) << statement.toStdString() << ": " << q.lastError().text().toStdString();
        return ok;
    }

    QList<QStringList> rows(const QString& select) { return TestSqlScript::rows(conn()->getDatabase(), select); }

    QString value(const QString& select)
    {
        // The first column of the first row. "<no row>" keeps an empty result apart from a row
        // that holds an empty text.
        const QList<QStringList> r = rows(select);
        return r.isEmpty() || r.first().isEmpty() ? QStringLiteral("<no row>") : r.first().first();
    }

    QString column(qint64 jobId, const QString& name)
    {
        // A column name cannot be a bound value, so it goes into the statement as it is and must
        // be a real column of jobqueue_job.
        return value(QStringLiteral("SELECT %1 FROM jobqueue_job WHERE id = %2").arg(name).arg(jobId));
    }

    // A job that does not exist reads as 0, since toInt() gives 0 for "<no row>".
    int status(qint64 jobId) { return column(jobId, QStringLiteral("status")).toInt(); }

    /// A local time `seconds` from now as the store writes times.
    static QString at(qint64 seconds) { return jqFormatDate(QDateTime::currentDateTime().addSecs(seconds)); }

    /// A job row through the statement layer: HTTP, queue 1, priority 1.
    qint64 job(int status = 0, qint64 predecessor = 0, int type = 0, int priority = 1, qint64 queue = 1,
               const QByteArray& name = QByteArray("job"))
    {
        // The defaults give a job with status 0 and no predecessor, so a test names only what it
        // varies.
        return handler().createJob(conn(), type, "/run.php", "a=1", priority, status, name, predecessor, false, 30,
                                   QByteArray(), 0, QDateTime(), queue, 0, QString(), QDateTime());
    }

    qint64 queue(const QString& queueName, int priority = 2, float maxWait = 10)
    {
        // Fields not set here keep the values JqQueueInfo starts with.
        JqQueueInfo info;
        info.name = queueName;
        info.queue_priority = priority;
        info.max_http_jobs = 5;
        info.max_wait_time = maxWait;
        info.http_connection_timeout = 30;
        info.http_job_timeout = 60;
        info.http_job_retry_count = 3;
        info.http_job_retry_timeout = 10;
        info.cli_job_timeout = 100;
        return handler().createQueue(conn(), info);
    }

    // Members are destroyed in reverse order: the server goes first, then the configuration and
    // the installation, and the log capture last.
    TestLogCapture log;
    TestInstallation install;
    StoreTestConfig config;
    // Stays null in the SQLite build.
    std::unique_ptr<TestMariaDb> server;
};

#endif // STOREBACKEND_H
