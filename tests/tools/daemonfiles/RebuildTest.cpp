// A database taken back from another user made anew: the installation's
// schema with the old file's rows of its tables, typed as they were, a
// column it lacks at its default, its AUTOINCREMENT counters kept, what else
// it held named and left in it alone; the rows of a write-ahead log and of a
// hot journal's rollback read by the reader; no database, a lock, a row that
// does not fit, each said; a schema script with a transaction of its own;
// no writer's commit between the read and the exchange; a reader of a user
// with no entry in no group of the file's; nothing changed before put(), all
// taken back by undo(). (Rewritten from the whole copy's tests: the log's rows, no
// database, a lock held and a hot journal are the cases they had.)
#include "ForkedChild.h"
#include "Rebuild.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using namespace DaemonFiles;

/// The installation's schema of the job store, in this test: two tables,
/// one with a fixture row, an index.
const char* const kSchema = "CREATE TABLE IF NOT EXISTS jobs (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,"
                            " payload BLOB, weight REAL, added TEXT DEFAULT 'fresh');\n"
                            "CREATE INDEX IF NOT EXISTS jobs_name ON jobs (name);\n"
                            "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT);\n"
                            "-- the schema's own first row; ignored: a comment\n"
                            "INSERT INTO settings VALUES ('version', '1');\n";

class RebuildTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_install.isValid());
        ASSERT_TRUE(QDir().mkpath(path("share")));
        ASSERT_TRUE(QDir().mkpath(path("var/db")));
        TestFiles::write(path("share/jobqueue_sqlite_create_database.sql"), kSchema);
        Trusted trusted;
        trusted.owner = ::geteuid();
        QByteArray problem;
        ASSERT_EQ(Folder::open(QFile::encodeName(path("var/db")), trusted, &_dir, &problem), Folder::Opened)
            << problem.constData();
    }

    QString path(const char* relative) const { return _install.filePath(QLatin1String(relative)); }
    QByteArray db(const char* suffix = "") const { return QFile::encodeName(path("var/db/jobqueue.db")) + suffix; }

    static bool exec(const QByteArray& file, const QByteArray& sql)
    {
        sqlite3* db = nullptr;
        const bool done = sqlite3_open(file.constData(), &db) == SQLITE_OK &&
                          sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
        if (!done)
            ADD_FAILURE() << sql.constData() << ": " << sqlite3_errmsg(db);
        sqlite3_close(db);
        return done;
    }
    /// Each row of `sql` on `file` as one line, its values as SQLite quotes them.
    static QByteArray rows(const QByteArray& file, const char* sql)
    {
        sqlite3* db = nullptr;
        QByteArray text;
        if (sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            return "cannot open";
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
            text = QByteArray("error: ") + sqlite3_errmsg(db);
        while (statement && sqlite3_step(statement) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(statement); ++c)
                text += (c ? "|" : "") + QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(statement, c)));
            text += '\n';
        }
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return text;
    }

    /// The old file as the take-back looks at it, with its journals.
    Rebuild::Old old() const
    {
        Rebuild::Old old;
        old.folder = &_dir;
        old.name = "jobqueue.db";
        old.at = "jobqueue.db";
        ::lstat(db().constData(), &old.status);
        for (const char* suffix : {"-journal", "-wal", "-shm"}) {
            struct stat status;
            if (::lstat(db(suffix).constData(), &status) == 0)
                old.journals.emplace_back(suffix, status);
        }
        return old;
    }
    std::unique_ptr<Rebuild> rebuild() const
    {
        Rebuild::Setting setting;
        setting.install = QFile::encodeName(_install.path());
        setting.program = DAEMONFILES_BINARY;
        return std::make_unique<Rebuild>(old(), _dir, KovoDbFiles::Form{::geteuid(), ::getegid(), 0640}, setting);
    }
    /// The names in var/db.
    QStringList names() const
    {
        return QDir(path("var/db")).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    QTemporaryDir _install;
    Folder _dir;
};

TEST_F(RebuildTest, TheNewFileHasTheSchemasTablesWithTheOldRowsAndNothingElse)
{
    // An older form of the schema (no `added`, settings without its key),
    // rows of every type, a gap in the ids, and what else that user made.
    ASSERT_TRUE(exec(db(), "CREATE TABLE jobs (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, payload BLOB,"
                           " weight REAL, spare TEXT);"
                           "CREATE TABLE settings (key TEXT, value TEXT);"
                           "INSERT INTO settings VALUES ('version', '0'), ('mode', NULL);"
                           "INSERT INTO jobs (id, name, payload, weight) VALUES (1, 'a', x'00ff10', 0.5), "
                           "(2, 'b' || char(0) || 'c', NULL, -1e300), (7, 'big', zeroblob(300000), 3);"
                           "INSERT INTO jobs (name) VALUES ('gone'); DELETE FROM jobs WHERE name = 'gone';"
                           "CREATE TABLE notes (x); INSERT INTO notes VALUES ('kept aside');"
                           "CREATE INDEX notes_x ON notes (x);"
                           "CREATE VIEW loop AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                           "SELECT x FROM c;"
                           "CREATE TRIGGER spy AFTER INSERT ON jobs BEGIN INSERT INTO notes VALUES (new.name); END;"));
    const auto taken = rebuild();
    ASSERT_EQ(taken->prepare(), Rebuild::Built) << taken->why().constData();
    EXPECT_EQ(taken->leftInOld(),
              (QList<QByteArray>{"table 'notes'", "index 'notes_x'", "view 'loop'", "trigger 'spy'"}));
    // Nothing changed yet: the old file is at its name.
    EXPECT_EQ(rows(db(), "SELECT count(*) FROM notes"), "1\n");

    MovedAside aside(_dir);
    QByteArray problem;
    ASSERT_TRUE(taken->put(aside, &problem)) << problem.constData();
    ASSERT_TRUE(taken->finish(aside, &problem)) << problem.constData();
    EXPECT_EQ(rows(db(), "SELECT id, name, hex(payload), typeof(payload), weight, added FROM jobs ORDER BY id"),
              "1|a|00FF10|blob|0.5|fresh\n"
              "2|b||null|-1.0e+300|fresh\n"
              "7|big|" + QByteArray(600000, '0') + "|blob|3.0|fresh\n");
    EXPECT_EQ(rows(db(), "SELECT hex(name), typeof(weight) FROM jobs WHERE id = 2"), "620063|real\n");
    EXPECT_EQ(rows(db(), "SELECT key, quote(value) FROM settings ORDER BY key"), "mode|NULL\nversion|'0'\n");
    EXPECT_EQ(rows(db(), "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite%' ORDER BY name"),
              "table|jobs\nindex|jobs_name\ntable|settings\n");
    // The id a removed job had is never given again.
    EXPECT_EQ(rows(db(), "SELECT seq FROM sqlite_sequence WHERE name = 'jobs'"), "8\n");
    struct stat status;
    ASSERT_EQ(::lstat(db().constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    // The old file whole in the folder aside, and nothing else left.
    ASSERT_TRUE(aside.isMade());
    EXPECT_EQ(rows(aside.path() + "/jobqueue.db", "SELECT count(*) FROM notes"), "1\n");
    EXPECT_EQ(names(), QStringList{QFile::decodeName(aside.path().mid(aside.path().lastIndexOf('/') + 1))}
                           << QStringLiteral("jobqueue.db"));
}

// What the old file's writer left beside it is read: a write-ahead log's
// rows no checkpoint wrote yet (the writer ended without one), the rows a
// hot journal's rollback gives back, and a one-byte journal, which SQLite
// takes for no transaction at all.
TEST_F(RebuildTest, TheOldFilesLogAndHotJournalAreReadAsSQLiteReadsThem)
{
    const auto fill = [&](const char* mode) {
        return QByteArray("PRAGMA journal_mode=") + mode +
               "; CREATE TABLE jobs (id INTEGER PRIMARY KEY, name TEXT NOT NULL, payload BLOB, weight REAL);"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
               "INSERT INTO jobs (name, payload) SELECT 'j' || i, randomblob(600) FROM n";
    };
    {
        SCOPED_TRACE("a write-ahead log");
        const pid_t writer = ForkedChild::start([&]() {
            sqlite3* db = nullptr;
            if (sqlite3_open(this->db().constData(), &db) != SQLITE_OK ||
                sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr) != SQLITE_OK ||
                sqlite3_exec(db, fill("WAL").constData(), nullptr, nullptr, nullptr) != SQLITE_OK)
                return 1;
            ::_exit(0);
        });
        ASSERT_EQ(ForkedChild::wait(writer, 60000), 0);
        ASSERT_GT(QFileInfo(QFile::decodeName(db("-wal"))).size(), 0);
        const auto taken = rebuild();
        ASSERT_EQ(taken->prepare(), Rebuild::Built) << taken->why().constData();
        MovedAside aside(_dir);
        QByteArray problem;
        ASSERT_TRUE(taken->put(aside, &problem) && taken->finish(aside, &problem)) << problem.constData();
        EXPECT_EQ(rows(db(), "SELECT count(*) FROM jobs"), "500\n");
        EXPECT_FALSE(QFileInfo::exists(QFile::decodeName(db("-wal"))));
        QDir(QFile::decodeName(aside.path())).removeRecursively();
        QFile::remove(QFile::decodeName(db()));
    }
    {
        SCOPED_TRACE("a hot journal");
        // A writer that died in its transaction.
        const pid_t writer = ForkedChild::start([&]() {
            sqlite3* db = nullptr;
            if (sqlite3_open(this->db().constData(), &db) != SQLITE_OK ||
                sqlite3_exec(db, (fill("DELETE") + "; PRAGMA cache_size=1; BEGIN; UPDATE jobs SET name = 'lost'").constData(),
                             nullptr, nullptr, nullptr) != SQLITE_OK)
                return 1;
            ::_exit(0);
        });
        ASSERT_EQ(ForkedChild::wait(writer, 60000), 0);
        ASSERT_GT(QFileInfo(QFile::decodeName(db("-journal"))).size(), 0);
        const auto taken = rebuild();
        ASSERT_EQ(taken->prepare(), Rebuild::Built) << taken->why().constData();
        MovedAside aside(_dir);
        QByteArray problem;
        ASSERT_TRUE(taken->put(aside, &problem) && taken->finish(aside, &problem)) << problem.constData();
        EXPECT_EQ(rows(db(), "SELECT count(*), sum(name = 'lost') FROM jobs"), "500|0\n");
        EXPECT_FALSE(QFileInfo::exists(QFile::decodeName(db("-journal"))));
        QDir(QFile::decodeName(aside.path())).removeRecursively();
    }
    {
        SCOPED_TRACE("a journal of one byte");
        TestFiles::write(QFile::decodeName(db("-journal")), "x");
        const auto taken = rebuild();
        ASSERT_EQ(taken->prepare(), Rebuild::Built) << taken->why().constData();
        MovedAside aside(_dir);
        QByteArray problem;
        ASSERT_TRUE(taken->put(aside, &problem) && taken->finish(aside, &problem)) << problem.constData();
        EXPECT_EQ(rows(db(), "SELECT count(*) FROM jobs"), "500\n");
        EXPECT_EQ(TestFiles::read(QFile::decodeName(aside.path() + "/jobqueue.db-journal")), QByteArray("x"));
    }
}

// What keeps a database from being made anew is said, and nothing of the
// old file changes: garbage is no database; a lock another process holds, a
// row that does not fit the schema, each refuses with what to do.
TEST_F(RebuildTest, WhatKeepsItFromBeingMadeAnewIsSaidAndChangesNothing)
{
    const struct
    {
        const char* what;
        std::function<void()> make;
        Rebuild::Outcome outcome;
        QByteArray why;
    } cases[] = {
        {"garbage", [&] { TestFiles::write(QFile::decodeName(db()), "\x01\x02"); }, Rebuild::NoDatabase,
         "it is not a database"},
        {"a row the schema's key refuses",
         [&] { exec(db(), "CREATE TABLE settings (key TEXT, value TEXT); INSERT INTO settings VALUES ('a', 1), ('a', 2)"); },
         Rebuild::Refused,
         "a row of its table 'settings' does not fit the installation's schema (UNIQUE constraint failed: "
         "settings.key): mend it, or move it out of "},
        {"a page that is not one",
         [&] {
             exec(db(), "CREATE TABLE jobs (id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                        "INSERT INTO jobs (name) SELECT 'j' || i FROM n");
             QFile file(QFile::decodeName(db()));
             file.open(QIODevice::ReadWrite);
             file.seek(4096 * 2);
             file.write(QByteArray(4096, '\xff'));
         },
         Rebuild::Refused, "its rows cannot be read (it is damaged: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(QFile::decodeName(db()));
        c.make();
        const QByteArray before = TestFiles::read(QFile::decodeName(db()));
        const auto taken = rebuild();
        EXPECT_EQ(taken->prepare(), c.outcome);
        EXPECT_TRUE(taken->why().startsWith(c.why)) << taken->why().constData();
        EXPECT_EQ(TestFiles::read(QFile::decodeName(db())), before);
        EXPECT_EQ(names(), QStringList{QStringLiteral("jobqueue.db")});
    }

    // Another process in a write transaction, for as long as it likes.
    QFile::remove(QFile::decodeName(db()));
    ASSERT_TRUE(exec(db(), "CREATE TABLE jobs (id INTEGER PRIMARY KEY, name TEXT NOT NULL)"));
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(db().constData(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE; INSERT INTO jobs (name) VALUES ('held')", nullptr, nullptr, nullptr),
              SQLITE_OK);
    QElapsedTimer timer;
    timer.start();
    const auto taken = rebuild();
    EXPECT_EQ(taken->prepare(), Rebuild::Refused);
    EXPECT_LT(timer.elapsed(), 10000);
    EXPECT_TRUE(taken->why().startsWith("another process holds a lock on it")) << taken->why().constData();
    sqlite3_close(holder);
    EXPECT_EQ(names(), QStringList{QStringLiteral("jobqueue.db")});
}

// A schema table that the old file has as a view is no table of rows: the
// view is not read, only named, and the table starts empty.
TEST_F(RebuildTest, AViewAtATablesNameIsNamedAndNotRead)
{
    ASSERT_TRUE(exec(db(), "CREATE VIEW jobs AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                           "SELECT x AS id, x AS name, x AS payload, x AS weight FROM c"));
    const auto taken = rebuild();
    ASSERT_EQ(taken->prepare(), Rebuild::Built) << taken->why().constData();
    EXPECT_EQ(taken->leftInOld(), QList<QByteArray>{"view 'jobs'"});
    MovedAside aside(_dir);
    QByteArray problem;
    ASSERT_TRUE(taken->put(aside, &problem) && taken->finish(aside, &problem)) << problem.constData();
    EXPECT_EQ(rows(db(), "SELECT count(*) FROM jobs"), "0\n");
    // The schema's own first row, the old file having no such table.
    EXPECT_EQ(rows(db(), "SELECT key, value FROM settings"), "version|1\n");
}

// A schema script with a transaction of its own (as the toolbar's fixtures
// have one) is made as the daemons make it, statement by statement.
TEST_F(RebuildTest, AScriptWithATransactionOfItsOwnIsMadeAsTheDaemonsMakeIt)
{
    TestFiles::write(path("share/jobqueue_sqlite_create_database.sql"), QByteArray("BEGIN;\n") + kSchema + "COMMIT;\n");
    ASSERT_TRUE(exec(db(), "CREATE TABLE jobs (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL);"
                           "INSERT INTO jobs (name) VALUES ('kept')"));
    const auto taken = rebuild();
    ASSERT_EQ(taken->prepare(), Rebuild::Built) << taken->why().constData();
    MovedAside aside(_dir);
    QByteArray problem;
    ASSERT_TRUE(taken->put(aside, &problem) && taken->finish(aside, &problem)) << problem.constData();
    EXPECT_EQ(rows(db(), "SELECT name, added FROM jobs"), "kept|fresh\n");
    EXPECT_EQ(rows(db(), "SELECT key, value FROM settings"), "version|1\n");
}

// Between the read and the exchange no commit lands in the old file, where
// it would be lost: its reader holds its write lock on the file itself, so a
// writer that opens the database's own name waits, also for a write-ahead
// log's database that nobody had open (no shared-memory file beside it to
// share the lock through); and nothing of that writer's is left beside the
// new file.
TEST_F(RebuildTest, NoCommitLandsInTheOldFileBetweenItsReadAndTheExchange)
{
    for (const char* mode : {"DELETE", "WAL"}) {
        SCOPED_TRACE(mode);
        QFile::remove(QFile::decodeName(db()));
        ASSERT_TRUE(exec(db(), QByteArray("PRAGMA journal_mode=") + mode +
                                   "; CREATE TABLE jobs (id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
                                   "INSERT INTO jobs (name) VALUES ('read')"));
        const auto taken = rebuild();
        ASSERT_EQ(taken->prepare(), Rebuild::Built) << taken->why().constData();
        sqlite3* writer = nullptr;
        ASSERT_EQ(sqlite3_open(db().constData(), &writer), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(writer, "INSERT INTO jobs (name) VALUES ('between')", nullptr, nullptr, nullptr),
                  SQLITE_BUSY);
        sqlite3_close(writer);
        MovedAside aside(_dir);
        QByteArray problem;
        ASSERT_TRUE(taken->put(aside, &problem) && taken->finish(aside, &problem)) << problem.constData();
        EXPECT_EQ(rows(db(), "PRAGMA integrity_check"), "ok\n");
        EXPECT_EQ(rows(db(), "SELECT group_concat(name) FROM jobs"), "read\n");
        EXPECT_EQ(rows(aside.path() + "/jobqueue.db", "SELECT group_concat(name) FROM jobs"), "read\n");
        EXPECT_EQ(names(), QStringList{QFile::decodeName(aside.path().mid(aside.path().lastIndexOf('/') + 1))}
                               << QStringLiteral("jobqueue.db"));
        QDir(QFile::decodeName(aside.path())).removeRecursively();
    }
}

// The reader of a file whose user has no entry in the user database runs
// with the group nobody has, never the file's (which a recipe that gave the
// files away left the installation's), and no other group.
TEST_F(RebuildTest, AUserWithNoEntryIsReadWithNoGroupOfTheFiles)
{
    const uid_t unknown = 4040404;
    const gid_t installations = 4040;
    if (::geteuid() != 0 || ::getpwuid(unknown))
        GTEST_SKIP() << "as root only, with uid " << unknown << " in no user database";
    ASSERT_TRUE(exec(db(), "CREATE TABLE jobs (id INTEGER PRIMARY KEY, name TEXT NOT NULL); "
                           "INSERT INTO jobs (name) VALUES ('kept')"));
    // That user reaches var/db, as a daemon's user does.
    ASSERT_EQ(::chmod(QFile::encodeName(_install.path()).constData(), 0755), 0);
    ASSERT_EQ(::chown(db().constData(), unknown, installations), 0);
    const auto taken = rebuild();
    ASSERT_EQ(taken->prepare(), Rebuild::Built) << taken->why().constData();
    const QByteArray status = TestFiles::read(QStringLiteral("/proc/%1/status").arg(taken->reader()));
    const auto line = [&](const char* key) {
        const int at = status.indexOf(QByteArray("\n") + key + ':');
        return (at < 0 ? QByteArray("none") : status.mid(at + 2 + int(qstrlen(key))).split('\n').value(0).simplified())
            .toStdString();
    };
    EXPECT_EQ(line("Uid"), "4040404 4040404 4040404 4040404");
    EXPECT_EQ(line("Gid"), "65534 65534 65534 65534");
    EXPECT_EQ(line("Groups"), "");
    MovedAside aside(_dir);
    QByteArray problem;
    ASSERT_TRUE(taken->put(aside, &problem) && taken->finish(aside, &problem)) << problem.constData();
    EXPECT_EQ(rows(db(), "SELECT name FROM jobs"), "kept\n");
}

// put() then undo(): the old file and its journals back at their names, the
// new file gone with cancel().
TEST_F(RebuildTest, UndoPutsTheOldFileAndItsJournalsBack)
{
    ASSERT_TRUE(exec(db(), "CREATE TABLE jobs (id INTEGER PRIMARY KEY, name TEXT NOT NULL); "
                           "INSERT INTO jobs (name) VALUES ('kept')"));
    TestFiles::write(QFile::decodeName(db("-journal")), QByteArray());
    struct stat before;
    ASSERT_EQ(::lstat(db().constData(), &before), 0);
    const auto taken = rebuild();
    ASSERT_EQ(taken->prepare(), Rebuild::Built) << taken->why().constData();
    MovedAside aside(_dir);
    QByteArray problem;
    ASSERT_TRUE(taken->put(aside, &problem)) << problem.constData();
    struct stat now;
    ASSERT_EQ(::lstat(db().constData(), &now), 0);
    EXPECT_NE(now.st_ino, before.st_ino);
    EXPECT_FALSE(QFileInfo::exists(QFile::decodeName(db("-journal"))));
    taken->undo(aside);
    taken->cancel();
    ASSERT_EQ(::lstat(db().constData(), &now), 0);
    EXPECT_EQ(now.st_ino, before.st_ino);
    EXPECT_TRUE(QFileInfo::exists(QFile::decodeName(db("-journal"))));
    QStringList left = names();
    left.removeAll(QFile::decodeName(aside.path().mid(aside.path().lastIndexOf('/') + 1)));
    EXPECT_EQ(left, (QStringList{QStringLiteral("jobqueue.db"), QStringLiteral("jobqueue.db-journal")}));
}
} // namespace
