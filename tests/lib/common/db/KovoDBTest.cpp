// Opening the product's databases by id on a single server.
#include "KDbTestSupport.h"
#include "KDbStoreVfs.h"
#include "KException.h"
#include "KovoDB.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtSql/QSqlError>

#include <sys/stat.h>
#include <unistd.h>

#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

namespace
{
// As the node agent does at its start.
const bool s_storeReader = KDbStoreVfs::install();

void setDatabaseIni(const TestInstallation& inst, const QByteArray& lines)
{
    inst.writeFile(QStringLiteral("etc/kovo_database.ini"), "kovo.database.type=SQLITE\n" + lines);
}

QString journalMode(QSqlDatabase db)
{
    QSqlQuery q(db);
    return q.exec(QStringLiteral("PRAGMA journal_mode")) && q.next() ? q.value(0).toString() : QString();
}
} // namespace

TEST(KovoDB, FileNamesById)
{
    const struct
    {
        KovoDB::DB_NAME id;
        const char* file;
    } cases[] = {
        {KovoDB::DEPLOYMENT, "deployment.db"}, {KovoDB::MONITOR, "monitor.db"}, {KovoDB::JOBQUEUE, "jobqueue.db"},
        {KovoDB::NCA, "nca.db"}, {KovoDB::GEO, "geo.db"}, {KovoDB::STATISTICS, "statistics.db"},
        {KovoDB::GUI, "gui.db"}, {KovoDB::CODE_TRACING, "calltrace.db"}, {KovoDB::OXLEN, "reqbar.db"},
        {KovoDB::URL_SCOPE, "urlscope.db"}, {KovoDB::JOBQUEUE_INSIGHTS, "statistics.db"},
        {KovoDB::DATACACHE_STATISTICS, "datacache_statistics.db"}, {KovoDB::PAGECACHE_PURGE_RULES, "pagecache_purge.db"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KovoDB::getSqliteDbFileName(c.id), QString::fromLatin1(c.file));
    EXPECT_TRUE(KovoDB::getSqliteDbFileName(KovoDB::DB_NAME(13)).isEmpty());
}

TEST(KovoDB, OpensTheSqliteFileWithBusyTimeout)
{
    TestInstallation inst;
    setDatabaseIni(inst, "");
    {
        QSqlDatabase db = KovoDB::get(KovoDB::NCA, QStringLiteral("nca"), inst.root());
        EXPECT_TRUE(db.isOpen());
        EXPECT_EQ(db.databaseName(), inst.path(QStringLiteral("var/db/nca.db")));
        EXPECT_EQ(db.connectOptions(), QStringLiteral("QSQLITE_BUSY_TIMEOUT=60000"));
        EXPECT_EQ(journalMode(db), QStringLiteral("delete")); // no PRAGMA without a setting
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("nca"));
    {
        QSqlDatabase db = KovoDB::get(KovoDB::JOBQUEUE_INSIGHTS, QStringLiteral("ins"), inst.root());
        EXPECT_EQ(db.databaseName(), inst.path(QStringLiteral("var/db/statistics.db")));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("ins"));
}

TEST(KovoDB, ConfiguredOptionsAndJournalMode)
{
    TestInstallation inst;
    setDatabaseIni(inst, "kovo.database.connect_options=QSQLITE_BUSY_TIMEOUT=10\n"
                         "kovo.database.sqlite_journal_mode=WAL\n");
    {
        QSqlDatabase db = KovoDB::get(KovoDB::MONITOR, QStringLiteral("mon"), inst.root());
        EXPECT_EQ(db.connectOptions(), QStringLiteral("QSQLITE_BUSY_TIMEOUT=10"));
        EXPECT_EQ(journalMode(db), QStringLiteral("wal"));
        // A second call under the same name replaces the first connection.
        QSqlDatabase other = KovoDB::get(KovoDB::GUI, QStringLiteral("mon"), inst.root());
        EXPECT_EQ(QSqlDatabase::database(QStringLiteral("mon"), false).databaseName(), inst.path(QStringLiteral("var/db/gui.db")));
        other.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("mon"));
}

TEST(KovoDB, FailedSqliteOpenNamesTheFile)
{
    TestInstallation inst;
    setDatabaseIni(inst, "");
    ASSERT_TRUE(QDir(inst.path(QStringLiteral("var/db"))).removeRecursively());
    try {
        KovoDB::get(KovoDB::DEPLOYMENT, QStringLiteral("bad"), inst.root());
        FAIL();
    } catch (KException& e) {
        EXPECT_TRUE(QString::fromLatin1(e.what()).startsWith(QStringLiteral("Unable to connect to sqlite database at ")
                                                             + inst.path(QStringLiteral("var/db/deployment.db")) + QStringLiteral(". ")))
            << e.what();
    }
    EXPECT_TRUE(QSqlDatabase::contains(QStringLiteral("bad")));
    QSqlDatabase::removeDatabase(QStringLiteral("bad"));
}

// A daemon of a user of its own keeps its store in a folder of that user's,
// where the user may put a link at any name of the database: another user's
// process opens it to read only, and makes no journal, lock or shared-memory
// file beside it, so that nothing it writes goes where such a link leads.
// Here the daemon is stopped: its database in WAL mode has no write-ahead log
// left, which that process may not make, so the database counts as unreadable
// (KovoDBAnotherUsersStoreTest reads it beside a running writer).
TEST(KovoDB, AnotherUsersStoreIsReadWithNothingWrittenBesideIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the store to another user";
    TestInstallation inst;
    setDatabaseIni(inst, "kovo.database.sqlite_journal_mode=WAL\n");
    const QString store = inst.path(QStringLiteral("var/db/eventd"));
    ASSERT_TRUE(QDir().mkpath(store));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("make"));
        db.setDatabaseName(store + QStringLiteral("/monitor.db"));
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA journal_mode=WAL")));
        ASSERT_TRUE(q.exec(QStringLiteral("CREATE TABLE events (id INTEGER)")));
        ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO events VALUES (7)")));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("make"));
    // What the store's user planted: its shared-memory file a link to a file
    // of root's.
    const QString target = inst.path(QStringLiteral("etc/roots.file"));
    inst.writeFile(QStringLiteral("etc/roots.file"), "root's own\n");
    ::unlink(QFile::encodeName(store + QStringLiteral("/monitor.db-shm")).constData());
    ASSERT_TRUE(QFile::link(target, store + QStringLiteral("/monitor.db-shm")));
    for (const char* name : {"", "/monitor.db", "/monitor.db-shm"})
        ASSERT_EQ(::lchown(QFile::encodeName(store + QLatin1String(name)).constData(), 33, 33), 0) << name;
    TestLogCapture log;
    KovoDB::setLogStream(log.id());
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            QSqlDatabase db = KovoDB::get(KovoDB::MONITOR, QStringLiteral("read"), inst.root());
            db.close();
            ADD_FAILURE() << "read without its write-ahead log";
        } catch (const KException& e) {
            EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(
                QStringLiteral("Unable to connect to sqlite database at %1/monitor.db. ").arg(store)))
                << e.what();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("read"));
    }
    KovoDB::setLogStream(KDebug::STDERR);
    EXPECT_EQ(log.linesWith(QStringLiteral("%1/monitor.db-wal does not exist, and no file is made there").arg(store))
                  .size(),
              1)
        << log.text().toStdString();
    EXPECT_EQ(TestFiles::read(target), QByteArray("root's own\n"));
    EXPECT_FALSE(QFile::exists(store + QStringLiteral("/monitor.db-wal")));
    // Root's own store is opened as ever.
    for (const char* name : {"", "/monitor.db"})
        ASSERT_EQ(::chown(QFile::encodeName(store + QLatin1String(name)).constData(), 0, 0), 0) << name;
    ::unlink(QFile::encodeName(store + QStringLiteral("/monitor.db-shm")).constData());
    {
        QSqlDatabase db = KovoDB::get(KovoDB::MONITOR, QStringLiteral("own"), inst.root());
        QSqlQuery q(db);
        EXPECT_TRUE(q.exec(QStringLiteral("INSERT INTO events VALUES (8)"))) << q.lastError().text().toStdString();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("own"));
}

static ::testing::Environment* const s_app = ::testing::AddGlobalTestEnvironment(new KDbTestApp);
