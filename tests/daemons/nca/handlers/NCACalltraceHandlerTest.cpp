// Deleting code traces on a single server: the trace rows in calltrace.db,
// the monitor events' references in monitor.db and the dump files with their
// ".amf" and ".db" companions, only beside the dump base; a trace whose row
// is already gone (in a cluster another node deleted the shared row) still
// loses this node's files.
#include "NCACalltraceHandler.h"

#include "DaemonBinaries.h"
#include "KDbConnection.h"
#include "KException.h"
#include "KovoDbSQliteInfo.h"
#include "NCACalltraceEvent.h"
#include "NCAConfig.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCALog.h"
#include "NCAStoreReader.h"
#include "OtherUserSqliteWriter.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"
#include "TestSqlScript.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <csignal>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace
{
class NCACalltraceHandlerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(install.isValid());
        QString error;
        for (const auto& pair : {std::make_pair("nca.db", "nca_sqlite_create_schema.sql"),
                                 std::make_pair("calltrace.db", "create_monitor_tracing_db.sql"),
                                 std::make_pair("monitor.db", "create_monitor_db.sql")})
            ASSERT_TRUE(TestSqlScript::runOnSqliteFile(install.path(QStringLiteral("var/db/") + pair.first),
                                                       install.path(QStringLiteral("share/") + pair.second), &error))
                << error.toStdString();
        config.reset(new NCAConfig(install.path(QStringLiteral("etc/nca.ini"))));
        ASSERT_TRUE(config->loadINISettings());
        _oldLog = NCA_LOG;
        NCA_LOG = log.id();
        QSqlDatabase qdb = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("ct_test"));
        qdb.setDatabaseName(install.path(QStringLiteral("var/db/nca.db")));
        ASSERT_TRUE(qdb.open());
        connection = KDbConnectionPtr(new KDbConnection(qdb), true);
        dumpBase = QDir(config->_dataDir).filePath(QStringLiteral("calltrace/dump"));
    }
    void TearDown() override
    {
        connection = KDbConnectionPtr();
        NCA_LOG = _oldLog;
    }
    void exec(const QString& db, const QString& statement)
    {
        QSqlDatabase d = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("ct_exec"));
        d.setDatabaseName(install.path(QStringLiteral("var/db/") + db));
        ASSERT_TRUE(d.open());
        QSqlQuery q(d);
        EXPECT_TRUE(q.exec(statement)) << q.lastError().text().toStdString() << statement.toStdString();
        q.clear();
        d.close();
        d = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("ct_exec"));
    }
    QStringList column(const QString& db, const QString& select)
    {
        QStringList values;
        {
            QSqlDatabase d = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("ct_read"));
            d.setDatabaseName(install.path(QStringLiteral("var/db/") + db));
            EXPECT_TRUE(d.open());
            QSqlQuery q(d);
            EXPECT_TRUE(q.exec(select)) << q.lastError().text().toStdString();
            while (q.next())
                values.append(q.value(0).isNull() ? QStringLiteral("<null>") : q.value(0).toString());
        }
        QSqlDatabase::removeDatabase(QStringLiteral("ct_read"));
        return values;
    }
    void addTrace(const QString& id, bool withFiles)
    {
        exec(QStringLiteral("calltrace.db"),
             QStringLiteral("INSERT INTO trace_files (trace_id, filepath, final_url, trace_size, reason, trace_time, "
                            "app_id) VALUES ('%1', '%2.%1', 'http://x/', 1, 1, 1, -1)")
                 .arg(id, dumpBase));
        exec(QStringLiteral("monitor.db"),
             QStringLiteral("INSERT INTO events (issue_id, request_id, script_id, event_type, severity, agg_key, repeats, "
                            "first_timestamp, last_timestamp, tracer_event_num, tracer_dump_file, cluster_issue_id) "
                            "VALUES (1, 1, 1, 1, 1, 'k', 1, 1, 1, %1, '%2/%1', 1)")
                 .arg(id, dumpBase));
        if (withFiles)
            for (const char* suffix : {"", ".amf", ".db"})
                TestFiles::write(dumpBase + QLatin1Char('.') + id + QLatin1String(suffix), "trace");
    }
    /// The database `name` ("calltrace.db" or "monitor.db") as its script
    /// makes it, holding the traces 42 and 43.
    QStringList tracesIn(const char* name) const
    {
        const bool traces = QLatin1String(name) == QLatin1String("calltrace.db");
        QStringList statements = KovoDbSQliteInfo::splitSqlScript(install.readFile(
            QStringLiteral("share/") +
            QLatin1String(traces ? "create_monitor_tracing_db.sql" : "create_monitor_db.sql")));
        for (const char* id : {"42", "43"})
            statements << (traces ? QStringLiteral("INSERT INTO trace_files (trace_id, filepath, final_url, "
                                                   "trace_size, reason, trace_time, app_id) VALUES ('%1', "
                                                   "'%2.%1', 'http://x/', 1, 1, 1, -1)")
                                  : QStringLiteral("INSERT INTO events (issue_id, request_id, script_id, event_type, "
                                                   "severity, agg_key, repeats, first_timestamp, last_timestamp, "
                                                   "tracer_event_num, tracer_dump_file, cluster_issue_id) VALUES "
                                                   "(1, 1, 1, 1, 1, 'k', 1, 1, 1, %1, '%2/%1', 1)"))
                              .arg(QLatin1String(id), dumpBase);
        return statements;
    }
    /// The rows of tracesIn's databases in `folder` of var/db ("" or
    /// "eventd/") once trace 42 is deleted: 43's alone are as they were.
    void expectTrace42Gone(const QString& folder)
    {
        EXPECT_EQ(column(folder + QStringLiteral("calltrace.db"), QStringLiteral("SELECT trace_id FROM trace_files")),
                  QStringList{QStringLiteral("43")});
        EXPECT_EQ(column(folder + QStringLiteral("monitor.db"),
                         QStringLiteral("SELECT tracer_event_num || ' ' || ifnull(tracer_dump_file, '<null>') FROM "
                                        "events ORDER BY event_id")),
                  (QStringList{QStringLiteral("-1 <null>"), QStringLiteral("43 %1/43").arg(dumpBase)}));
    }
    /// The dump directive in the blueprint.
    void dumpDirective()
    {
        exec(QStringLiteral("nca.db"), QStringLiteral("INSERT INTO NCA_KOVO_EXTENSIONS_DIRECTIVES (NAME, MEMORY_VALUE, "
                                                      "DISK_VALUE, EXTENSION) VALUES ('kovo_calltrace.dump_file', "
                                                      "'calltrace/dump', 'calltrace/dump', 'Calltrace')"));
    }
    /// The handler's failure on the traces, empty when it went through.
    QString failureDeleting(const QStringList& ids)
    {
        NCAEventDispatcher bus;
        NCACalltraceHandler handler(&bus);
        NCACalltraceEvent event(NCAEventId::DeleteCodeTraceDumps, *config, connection);
        event._traces = ids;
        try {
            handler.onDeleteCalltrace(event);
        } catch (const KException& e) {
            return QString::fromUtf8(e.what());
        }
        return QString();
    }
    void deleteTraces(const QStringList& ids)
    {
        NCAEventDispatcher bus;
        NCACalltraceHandler handler(&bus);
        NCACalltraceEvent event(NCAEventId::DeleteCodeTraceDumps, *config, connection);
        event._traces = ids;
        bus.processEvent(event);
    }

    TestInstallation install;
    TestLogCapture log;
    std::unique_ptr<NCAConfig> config;
    KDbConnectionPtr connection;
    QString dumpBase;

private:
    KDebug::StreamId _oldLog;
};
} // namespace

TEST_F(NCACalltraceHandlerTest, RemovesRowsReferencesAndTheDumpFilesWithTheirCompanions)
{
    exec(QStringLiteral("nca.db"), QStringLiteral("INSERT INTO NCA_KOVO_EXTENSIONS_DIRECTIVES (NAME, MEMORY_VALUE, "
                                                  "DISK_VALUE, EXTENSION) VALUES ('kovo_calltrace.dump_file', "
                                                  "'calltrace/dump', 'calltrace/dump', 'Calltrace')"));
    addTrace(QStringLiteral("42"), true);
    addTrace(QStringLiteral("43"), false); // a trace whose files are already gone
    addTrace(QStringLiteral("44"), true);  // kept
    // Its row already deleted, as by another node of a cluster.
    for (const char* suffix : {"", ".amf", ".db"})
        TestFiles::write(dumpBase + QStringLiteral(".45") + QLatin1String(suffix), "trace");
    // What an id with a path in it would name.
    const QString outside = QDir(config->_dataDir).filePath(QStringLiteral("calltrace/x"));
    TestFiles::write(outside, "other");

    deleteTraces({QStringLiteral("42"), QStringLiteral("43"), QStringLiteral("45"), QStringLiteral("../../x")});
    EXPECT_EQ(column(QStringLiteral("calltrace.db"), QStringLiteral("SELECT trace_id FROM trace_files")),
              QStringList{QStringLiteral("44")});
    EXPECT_EQ(column(QStringLiteral("monitor.db"),
                     QStringLiteral("SELECT tracer_event_num || ' ' || ifnull(tracer_dump_file, '<null>') FROM events "
                                    "ORDER BY event_id")),
              (QStringList{QStringLiteral("-1 <null>"), QStringLiteral("-1 <null>"),
                           QStringLiteral("44 %1/44").arg(dumpBase)}));
    for (const char* suffix : {"", ".amf", ".db"}) {
        EXPECT_FALSE(QFileInfo::exists(dumpBase + QStringLiteral(".42") + QLatin1String(suffix))) << suffix;
        EXPECT_FALSE(QFileInfo::exists(dumpBase + QStringLiteral(".45") + QLatin1String(suffix))) << suffix;
        EXPECT_TRUE(QFileInfo::exists(dumpBase + QStringLiteral(".44") + QLatin1String(suffix))) << suffix;
    }
    EXPECT_TRUE(QFileInfo::exists(outside));

    // An empty list changes nothing.
    deleteTraces({});
    EXPECT_EQ(column(QStringLiteral("calltrace.db"), QStringLiteral("SELECT trace_id FROM trace_files")).size(), 1);
}

TEST_F(NCACalltraceHandlerTest, WithoutTheDumpDirectiveNothingIsTouched)
{
    addTrace(QStringLiteral("42"), true);
    NCAEventDispatcher bus;
    NCACalltraceHandler handler(&bus);
    NCACalltraceEvent event(NCAEventId::DeleteCodeTraceDumps, *config, connection);
    event._traces = QStringList{QStringLiteral("42")};
    try {
        handler.onDeleteCalltrace(event);
        ADD_FAILURE() << "no exception";
    } catch (const KException& e) {
        EXPECT_STREQ(e.what(), "Could not load directive kovo_calltrace.dump_file from the database");
    }
    EXPECT_EQ(column(QStringLiteral("calltrace.db"), QStringLiteral("SELECT trace_id FROM trace_files")),
              QStringList{QStringLiteral("42")});
    EXPECT_TRUE(QFileInfo::exists(dumpBase + QStringLiteral(".42.db")));
}

// The event daemon's store of the web server's user (root runs the agent):
// the rows change through the store reader, as that user, so that no file of
// root's is made there; what that user put at the trace database's name
// fails the deletion at once, with its reason, and nothing else is changed.
class NCACalltraceAnotherUsersStoreTest : public NCACalltraceHandlerTest
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to give the store to another user";
        NCACalltraceHandlerTest::SetUp();
        if (HasFatalFailure())
            return;
        KovoDbSQliteInfo::get(install.root()).setKovoInstallDir(install.root());
        ASSERT_EQ(::chmod(QFile::encodeName(install.root()).constData(), 0755), 0);
        ASSERT_TRUE(QDir().mkpath(store));
        ASSERT_EQ(::chown(QFile::encodeName(store).constData(), OtherUserSqliteWriter::WebServerUser,
                          OtherUserSqliteWriter::WebServerUser),
                  0);
        ASSERT_TRUE(QFile::link(daemonBinary("storeread"), install.path(QStringLiteral("bin/storeread"))));
        dumpDirective();
        for (const char* name : {"calltrace.db", "monitor.db"}) {
            OtherUserSqliteWriter writer(store + QLatin1Char('/') + QLatin1String(name), tracesIn(name));
            ASSERT_TRUE(writer.ready());
            ASSERT_EQ(writer.release(), 0);
        }
    }
    /// Every entry of the store: its name and owner.
    QStringList owners() const
    {
        QStringList entries;
        for (const QString& name :
             QDir(store).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
            struct stat info;
            if (::lstat(QFile::encodeName(store + QLatin1Char('/') + name).constData(), &info) == 0)
                entries << QStringLiteral("%1 %2").arg(name).arg(info.st_uid);
        }
        return entries;
    }

    const QString store = install.path(QStringLiteral("var/db/eventd"));
};

TEST_F(NCACalltraceAnotherUsersStoreTest, TheRowsChangeAsThatUserThroughTheStoreReader)
{
    deleteTraces({QStringLiteral("42")});
    expectTrace42Gone(QStringLiteral("eventd/"));
    EXPECT_EQ(owners(), (QStringList{QStringLiteral("calltrace.db 33"), QStringLiteral("monitor.db 33")}));
    // The member writes no line of its own.
    EXPECT_EQ(log.text(), QString());
}

TEST_F(NCACalltraceAnotherUsersStoreTest, APlantAtTheTraceDatabaseFailsTheDeletionAtOnce)
{
    const QString traces = store + QStringLiteral("/calltrace.db");
    ASSERT_TRUE(QFile::remove(traces));
    ASSERT_EQ(::mkfifo(QFile::encodeName(traces).constData(), 0666), 0);
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(failureDeleting({QStringLiteral("42")}),
              QStringLiteral("The code traces in %1 could not be changed through the store reader: %1 is not a "
                             "plain file")
                  .arg(traces));
    EXPECT_LT(clock.elapsed(), NCAStoreReader::LimitMs);
    EXPECT_EQ(column(QStringLiteral("eventd/monitor.db"), QStringLiteral("SELECT tracer_event_num FROM events")),
              (QStringList{QStringLiteral("42"), QStringLiteral("43")}));
    EXPECT_EQ(log.text(), QString());
}

// A trigger of that user's on the events that never ends: the reader's limit
// stops it, and the deletion fails at that first attempt (another one would
// only be stopped again), with the trace rows deleted before it and every
// dump file kept.
TEST_F(NCACalltraceAnotherUsersStoreTest, ANeverEndingTriggerFailsTheDeletionAtTheReadersLimitAndOnlyThere)
{
    const QString monitorDb = store + QStringLiteral("/monitor.db");
    ASSERT_TRUE(QFile::remove(monitorDb));
    OtherUserSqliteWriter writer(
        monitorDb, tracesIn("monitor.db") +
                       QStringList{QStringLiteral("CREATE VIEW forever AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                                                  "SELECT x + 1 FROM c) SELECT x FROM c"),
                                   QStringLiteral("CREATE TRIGGER held BEFORE UPDATE ON events BEGIN SELECT count(*) "
                                                  "FROM forever; END")});
    ASSERT_TRUE(writer.ready());
    ASSERT_EQ(writer.release(), 0);
    for (const char* suffix : {"", ".amf", ".db"})
        TestFiles::write(dumpBase + QStringLiteral(".42") + QLatin1String(suffix), "trace");
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(failureDeleting({QStringLiteral("42")}),
              QStringLiteral("The code traces in %1 could not be changed through the store reader: stopped after 4 s, "
                             "the reader's limit")
                  .arg(monitorDb));
    // One attempt: the limit and what a loaded machine adds, not five.
    EXPECT_LT(clock.elapsed(), NCAStoreReader::LimitMs + 2000);
    EXPECT_EQ(column(QStringLiteral("eventd/calltrace.db"), QStringLiteral("SELECT trace_id FROM trace_files")),
              QStringList{QStringLiteral("43")});
    EXPECT_TRUE(QFileInfo::exists(dumpBase + QStringLiteral(".42.amf")));
    EXPECT_EQ(log.text(), QString());
}

// That user's process holds the trace database locked past the reader's wait
// for it: the deletion tries again a second later, as it does in the agent,
// and goes through once the lock is gone.
TEST_F(NCACalltraceAnotherUsersStoreTest, ALockHeldPastTheReadersWaitIsWaitedOutBySecondAttempts)
{
    const int heldMs = 4500;
    OtherUserSqliteWriter holder(store + QStringLiteral("/calltrace.db"), {QStringLiteral("BEGIN EXCLUSIVE")},
                                 [heldMs](const OtherUserSqliteWriter::Side& side) {
                                     ::usleep(useconds_t(heldMs) * 1000);
                                     return side.exec(QStringLiteral("COMMIT")) ? 0 : 95;
                                 });
    ASSERT_TRUE(holder.ready());
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(failureDeleting({QStringLiteral("42")}), QString());
    EXPECT_GE(clock.elapsed(), heldMs - 500);
    EXPECT_EQ(holder.release(), 0);
    EXPECT_EQ(column(QStringLiteral("eventd/calltrace.db"), QStringLiteral("SELECT trace_id FROM trace_files")),
              QStringList{QStringLiteral("43")});
    EXPECT_EQ(log.text(), QString());
}

// A stop asked while that user's process holds the trace database locked:
// the attempt under way is the last, so that the agent still stops in its
// time (five attempts would hold the stop for about twenty seconds).
TEST_F(NCACalltraceAnotherUsersStoreTest, AStopAskedWhileTheLockIsHeldEndsTheAttempts)
{
    OtherUserSqliteWriter holder(store + QStringLiteral("/calltrace.db"), {QStringLiteral("BEGIN EXCLUSIVE")});
    ASSERT_TRUE(holder.ready());
    ForkedChild::runTest([&] {
        // As a daemon's threads block it: the stop is asked, and seen pending.
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, nullptr), 0);
        std::thread signaller([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            ::kill(::getpid(), SIGTERM);
        });
        QElapsedTimer clock;
        clock.start();
        const QString failure = failureDeleting({QStringLiteral("42")});
        signaller.join();
        EXPECT_EQ(failure, QStringLiteral("The code traces in %1/calltrace.db could not be changed through the store "
                                          "reader: database is locked")
                               .arg(store));
        EXPECT_LT(clock.elapsed(), NCAStoreReader::LimitMs + 2000);
    });
    EXPECT_EQ(holder.release(), 0);
    EXPECT_EQ(column(QStringLiteral("eventd/calltrace.db"), QStringLiteral("SELECT trace_id FROM trace_files")),
              (QStringList{QStringLiteral("42"), QStringLiteral("43")}));
}

// Root's own databases in var/db that the web server's group may write, as
// the event daemon of the installation's owner makes them: changed through
// the store reader as the web server's user, with that user's group alone.
// In a rollback journal that user cannot make a journal file in root's
// var/db: the change keeps its journal in memory. In WAL mode, while the daemon holds
// the database (its write-ahead log and shared memory there, with the
// database's owner and mode), the rows change and no file of that user's is
// left.
class NCACalltraceWebServerGroupTest : public NCACalltraceHandlerTest
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to give the databases the web server's group";
        // As the install step names the web server's user (www-data).
        const QByteArray web = QByteArray::number(OtherUserSqliteWriter::WebServerUser);
        install.setGlobalDirective("kovo.httpd_uid", web);
        install.setGlobalDirective("kovo.httpd_gid", web);
        NCACalltraceHandlerTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(config->_serverInfo.getHttpdUid(), unsigned(OtherUserSqliteWriter::WebServerUser));
        ASSERT_EQ(::chmod(QFile::encodeName(install.root()).constData(), 0755), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(install.path(QStringLiteral("var/db"))).constData(), 0755), 0);
        ASSERT_TRUE(QFile::link(daemonBinary("storeread"), install.path(QStringLiteral("bin/storeread"))));
        dumpDirective();
        for (const char* name : {"calltrace.db", "monitor.db"}) {
            const QString file = install.path(QStringLiteral("var/db/") + QLatin1String(name));
            ASSERT_TRUE(QFile::remove(file));
            QString error;
            for (const QString& statement : tracesIn(name))
                ASSERT_TRUE(TestSqlScript::execOnSqliteFile(file, statement, &error)) << error.toStdString();
            const QByteArray native = QFile::encodeName(file);
            ASSERT_EQ(::chown(native.constData(), 0, gid_t(config->_serverInfo.getHttpdGid())), 0);
            ASSERT_EQ(::chmod(native.constData(), 0660), 0);
        }
    }
    /// Every name in var/db that is not root's.
    QStringList othersFiles() const
    {
        QStringList names;
        const QString db = install.path(QStringLiteral("var/db"));
        for (const QString& name :
             QDir(db).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
            struct stat info;
            if (::lstat(QFile::encodeName(db + QLatin1Char('/') + name).constData(), &info) == 0 && info.st_uid != 0)
                names << name;
        }
        return names;
    }
};

TEST_F(NCACalltraceWebServerGroupTest, InARollbackJournalTheDeletionKeepsItsJournalInMemory)
{
    EXPECT_EQ(failureDeleting({QStringLiteral("42")}), QString());
    expectTrace42Gone(QString());
    EXPECT_EQ(othersFiles(), QStringList());
    EXPECT_EQ(log.text(), QString());
}

TEST_F(NCACalltraceWebServerGroupTest, InWalModeHeldByItsDaemonTheRowsChangeAsTheWebServersUser)
{
    // The daemon's connections, root's, as the event daemon holds them.
    std::vector<sqlite3*> held;
    for (const char* name : {"calltrace.db", "monitor.db"}) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(install.path(QStringLiteral("var/db/") + QLatin1String(name))), &db),
                  SQLITE_OK);
        held.push_back(db);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; SELECT count(*) FROM sqlite_master", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
    }
    const QString failure = failureDeleting({QStringLiteral("42")});
    EXPECT_EQ(failure, QString()) << failure.toStdString();
    expectTrace42Gone(QString());
    EXPECT_EQ(othersFiles(), QStringList());
    EXPECT_EQ(log.text(), QString());
    for (sqlite3* db : held)
        sqlite3_close(db);
}
