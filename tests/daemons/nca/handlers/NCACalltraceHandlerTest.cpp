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

#include <sys/stat.h>
#include <unistd.h>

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
        exec(QStringLiteral("nca.db"), QStringLiteral("INSERT INTO NCA_KOVO_EXTENSIONS_DIRECTIVES (NAME, MEMORY_VALUE, "
                                                      "DISK_VALUE, EXTENSION) VALUES ('kovo_calltrace.dump_file', "
                                                      "'calltrace/dump', 'calltrace/dump', 'Calltrace')"));
        for (const auto& pair : {std::make_pair("calltrace.db", "create_monitor_tracing_db.sql"),
                                 std::make_pair("monitor.db", "create_monitor_db.sql")}) {
            QStringList statements =
                KovoDbSQliteInfo::splitSqlScript(install.readFile(QStringLiteral("share/") + pair.second));
            for (const char* id : {"42", "43"})
                statements << (QLatin1String(pair.first) == QLatin1String("calltrace.db")
                                   ? QStringLiteral("INSERT INTO trace_files (trace_id, filepath, final_url, "
                                                    "trace_size, reason, trace_time, app_id) VALUES ('%1', "
                                                    "'%2.%1', 'http://x/', 1, 1, 1, -1)")
                                   : QStringLiteral("INSERT INTO events (issue_id, request_id, script_id, event_type, "
                                                    "severity, agg_key, repeats, first_timestamp, last_timestamp, "
                                                    "tracer_event_num, tracer_dump_file, cluster_issue_id) VALUES "
                                                    "(1, 1, 1, 1, 1, 'k', 1, 1, 1, %1, '%2/%1', 1)"))
                                  .arg(QLatin1String(id), dumpBase);
            OtherUserSqliteWriter writer(store + QLatin1Char('/') + QLatin1String(pair.first), statements);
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
    EXPECT_EQ(column(QStringLiteral("eventd/calltrace.db"), QStringLiteral("SELECT trace_id FROM trace_files")),
              QStringList{QStringLiteral("43")});
    EXPECT_EQ(column(QStringLiteral("eventd/monitor.db"),
                     QStringLiteral("SELECT tracer_event_num || ' ' || ifnull(tracer_dump_file, '<null>') FROM events "
                                    "ORDER BY event_id")),
              (QStringList{QStringLiteral("-1 <null>"), QStringLiteral("43 %1/43").arg(dumpBase)}));
    EXPECT_EQ(owners(), (QStringList{QStringLiteral("calltrace.db 33"), QStringLiteral("monitor.db 33")}));
    EXPECT_EQ(log.linesWith(QStringLiteral("The store reader changed 1 rows of %1/calltrace.db").arg(store)).size(), 1)
        << log.text().toStdString();
    EXPECT_EQ(log.linesWith(QStringLiteral("The store reader changed 2 rows of %1/monitor.db").arg(store)).size(), 1)
        << log.text().toStdString();
}

TEST_F(NCACalltraceAnotherUsersStoreTest, APlantAtTheTraceDatabaseFailsTheDeletionAtOnce)
{
    const QString traces = store + QStringLiteral("/calltrace.db");
    ASSERT_TRUE(QFile::remove(traces));
    ASSERT_EQ(::mkfifo(QFile::encodeName(traces).constData(), 0666), 0);
    NCAEventDispatcher bus;
    NCACalltraceHandler handler(&bus);
    NCACalltraceEvent event(NCAEventId::DeleteCodeTraceDumps, *config, connection);
    event._traces = QStringList{QStringLiteral("42")};
    QElapsedTimer clock;
    clock.start();
    QString failure;
    try {
        handler.onDeleteCalltrace(event);
    } catch (const KException& e) {
        failure = QString::fromUtf8(e.what());
    }
    EXPECT_LT(clock.elapsed(), NCAStoreReader::LimitMs);
    EXPECT_EQ(failure, QStringLiteral(
                           "The code traces in %1 of another user's store could not be changed: %1 is not a plain file")
                           .arg(traces));
    EXPECT_EQ(column(QStringLiteral("eventd/monitor.db"), QStringLiteral("SELECT tracer_event_num FROM events")),
              (QStringList{QStringLiteral("42"), QStringLiteral("43")}));
}
