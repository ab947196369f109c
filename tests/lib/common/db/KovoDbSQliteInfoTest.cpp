// The product's SQLite database files: paths, opening, creation from scripts.
#include "KDbTestSupport.h"
#include "KException.h"
#include "KovoDbSQliteInfo.h"
#include "TestInstallation.h"

#include <QtCore/QDir>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// The scripts directory is fixed by the first instance of the process, so
// every test of this program works in one installation.
const TestInstallation& install()
{
    // Built on the first call and kept until the program exits, so the directory and the scripts
    // written to it outlive the single test.
    static TestInstallation inst;
    return inst;
}

// The first call settles the root for the whole process: a later get() with another path returns
// this same object. Tests that need another root build an ExposedInfo instead.
KovoDbSQliteInfo& info()
{
    return KovoDbSQliteInfo::get(install().root());
}

// Opens protected members to the tests. An object built directly keeps the root it is given,
// unlike one asked of get(), so a test can point it at a directory that does not exist.
class ExposedInfo : public KovoDbSQliteInfo
{
public:
    using KovoDbSQliteInfo::KovoDbSQliteInfo;
    using KovoDbSQliteInfo::createDb;
    using KovoDbSQliteInfo::sqlFileToSqlCommands;
    QStringList creationScriptsOf(DAEMON_TYPE type) const { return sqlCreationFiles(type); }
};

// Lists plain files only: a directory in var/db does not count, while a -wal file left beside a
// database shows up as an extra entry. The tests for leftovers rely on both.
QStringList dbDirEntries()
{
    return QDir(install().path(QStringLiteral("var/db"))).entryList(QDir::Files | QDir::NoDotAndDotDot);
}

// Gives the first column of each row as text. A failing query comes back as one "error: ..."
// entry, so the comparison in the test fails and prints the SQL error instead of an empty list.
QStringList column(QSqlDatabase db, const QString& sql)
{
    QStringList out;
    QSqlQuery q(db);
    if (!q.exec(sql))
        return {QStringLiteral("error: ") + q.lastError().text()};
    while (q.next())
        out << q.value(0).toString();
    return out;
}

QStringList readRows(KovoDbSQliteInfo::DAEMON_TYPE type, const QString& sql)
{
    QStringList out;
    {
        // The name "reader" is used again on every call, so the connection must be closed before
        // the function returns.
        QSqlDatabase db = info().connection(type, QStringLiteral("reader"));
        out = column(db, sql);
        info().close(db);
    }
    return out;
}

class KovoDbFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The installation is shared by all tests, so databases of the previous test must go
        // first. Scripts in share/ stay, which is why a test writes or removes the ones it depends
        // on.
        for (const QString& f : dbDirEntries())
            QFile::remove(install().path(QStringLiteral("var/db/") + f));
        // The log stream is a static setting of the class. TearDown has to put STDERR back,
        // because the captured stream belongs to this fixture object and ends with it.
        KovoDbSQliteInfo::setLogStream(log.id());
    }
    void TearDown() override { KovoDbSQliteInfo::setLogStream(KDebug::STDERR); }
    void script(const QString& name, const QByteArray& text) { install().writeFile(QStringLiteral("share/") + name, text); }
    TestLogCapture log;
};
} // namespace

TEST_F(KovoDbFiles, PathsAndTheProcessWideInstance)
{
    EXPECT_EQ(info().dbFileName(KovoDbSQliteInfo::NCA), install().root() + QStringLiteral("/var/db/nca.db"));
    EXPECT_EQ(info().dbFileName(KovoDbSQliteInfo::APM), install().root() + QStringLiteral("/var/db/urlscope.db"));
    EXPECT_EQ(&KovoDbSQliteInfo::get(QStringLiteral("/elsewhere")), &info());
    EXPECT_EQ(KovoDbSQliteInfo::get(QStringLiteral("/elsewhere")).getKovoInstallDir(), install().root());

    // The root is joined as given: "/opt/x/" plus "/var/db/nca.db" keeps both slashes.
    ExposedInfo other(QStringLiteral("/opt/x/"));
    EXPECT_EQ(other.dbFileName(KovoDbSQliteInfo::NCA), QStringLiteral("/opt/x//var/db/nca.db"));
    // Covers both ends of the range: the end marker itself, a value above it and a negative one.
    // Each must throw rather than yield some path.
    for (int bad : {int(KovoDbSQliteInfo::LAST_DAEMON), 42, -1}) {
        try {
            other.dbFileName(KovoDbSQliteInfo::DAEMON_TYPE(bad));
            FAIL() << bad;
        } catch (KException& e) {
            EXPECT_STREQ(e.what(), "KovoDbSQliteInfo::dbFileName: Invalid database type");
        }
    }
    EXPECT_THROW(info().createDbIfNotExists(KovoDbSQliteInfo::LAST_DAEMON, 0, 0), KException);
}

TEST_F(KovoDbFiles, CreatesMissingOrEmptyFileFromItsScriptsInOrder)
{
    // The order matters here: the fixtures insert into props, which exists only after this first
    // script has run.
    script(QStringLiteral("reqbar_sqlite_create_database.sql"),
           "CREATE TABLE props (k TEXT PRIMARY KEY, v TEXT);\n"
           "INSERT INTO props VALUES ('schema', '1');\n");
    // This script brings its own BEGIN and COMMIT. SQLite refuses a BEGIN inside an open
    // transaction, so creation must not wrap the scripts in one; the empty log checked below would
    // show the error.
    script(QStringLiteral("reqbar_fixtures.sql"), "BEGIN;\nINSERT INTO props VALUES ('seed', 'yes');\nCOMMIT;\n");
    // Root may give a file to any ids, so foreign ones prove that the owner is really changed.
    // Another user can only ask for its own.
    const uid_t uid = ::geteuid() == 0 ? 1234 : ::geteuid();
    const gid_t gid = ::geteuid() == 0 ? 5678 : ::getegid();
    const QString path = info().dbFileName(KovoDbSQliteInfo::REQBAR);

    info().createDbIfNotExists(KovoDbSQliteInfo::REQBAR, uid, gid);
    EXPECT_EQ(dbDirEntries(), QStringList{QStringLiteral("reqbar.db")});
    EXPECT_EQ(readRows(KovoDbSQliteInfo::REQBAR, QStringLiteral("SELECT k FROM props ORDER BY rowid")),
              QStringList({QStringLiteral("schema"), QStringLiteral("seed")}));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    // The mask drops the file type bits. Under a umask of 022 a file created with 0660 would end
    // as 0640, so the exact mode has to be set explicitly.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_TRUE(log.text().isEmpty()) << log.text().toStdString();

    // A file with content is left alone.
    {
        QSqlDatabase db = info().connection(KovoDbSQliteInfo::REQBAR, QStringLiteral("w"));
        QSqlQuery(db).exec(QStringLiteral("INSERT INTO props VALUES ('mine', 'x')"));
        info().close(db);
    }
    // Three rows are schema, seed and mine. A rebuild would bring the count back to 2.
    info().createDbIfNotExists(KovoDbSQliteInfo::REQBAR, uid, gid);
    EXPECT_EQ(readRows(KovoDbSQliteInfo::REQBAR, QStringLiteral("SELECT COUNT(*) FROM props")), QStringList{QStringLiteral("3")});

    // A file removed while its write-ahead log holds pages: the new file is
    // built without them (SQLite reads a log it finds beside a database).
    {
        QSqlDatabase db = info().connection(KovoDbSQliteInfo::REQBAR, QStringLiteral("w"));
        QSqlQuery(db).exec(QStringLiteral("pragma journal_mode = wal"));
        // With automatic checkpoints off, the inserted row stays in the -wal file and is not moved
        // into the database.
        QSqlQuery(db).exec(QStringLiteral("pragma wal_autocheckpoint = 0"));
        QSqlQuery(db).exec(QStringLiteral("INSERT INTO props VALUES ('logged', 'x')"));
        QFile::remove(path + QStringLiteral(".kept"));
        // The copy has to be taken before close(): SQLite checkpoints and deletes the log when the
        // last connection to a database closes.
        ASSERT_TRUE(QFile::copy(path + QStringLiteral("-wal"), path + QStringLiteral(".kept")));
        info().close(db);
    }
    ASSERT_TRUE(QFile::remove(path));
    // Puts the old log back under the name SQLite looks for, now with no database beside it.
    ASSERT_TRUE(QFile::rename(path + QStringLiteral(".kept"), path + QStringLiteral("-wal")));
    info().createDbIfNotExists(KovoDbSQliteInfo::REQBAR, uid, gid);
    // Neither 'mine' nor 'logged' comes back: the two rows are those of the scripts. The directory
    // check that follows shows that the old log is gone as well.
    EXPECT_EQ(readRows(KovoDbSQliteInfo::REQBAR, QStringLiteral("SELECT k FROM props ORDER BY rowid")),
              QStringList({QStringLiteral("schema"), QStringLiteral("seed")}));
    EXPECT_EQ(dbDirEntries(), QStringList{QStringLiteral("reqbar.db")});

    // An empty file counts as missing and is built again.
    ASSERT_TRUE(QFile::remove(path));
    // A file of zero bytes, such as an interrupted creation could leave. The count of 2 afterwards
    // shows that the scripts ran on it.
    install().writeFile(QStringLiteral("var/db/reqbar.db"), QByteArray());
    info().createDbIfNotExists(KovoDbSQliteInfo::REQBAR, uid, gid);
    EXPECT_EQ(readRows(KovoDbSQliteInfo::REQBAR, QStringLiteral("SELECT COUNT(*) FROM props")), QStringList{QStringLiteral("2")});
    EXPECT_EQ(dbDirEntries(), QStringList{QStringLiteral("reqbar.db")});
}

TEST_F(KovoDbFiles, NodeDatabaseRunsItsFiveScriptsInTableOrder)
{
    const QStringList names = {
        QStringLiteral("nca_sqlite_create_schema.sql"), QStringLiteral("create_pagecache_rules_db.sql"),
        QStringLiteral("create_monitor_rules_db.sql"), QStringLiteral("create_monitor_rules_fixtures.sql"),
        QStringLiteral("sqlite_create_message_center_db.sql")};
    // Only the first script creates the table, and each script adds its own name. The growing id
    // records the order of the runs, so a script run too early fails for want of the table and one
    // run out of turn changes the list.
    script(names[0], "CREATE TABLE script_order (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT);\n"
                     "INSERT INTO script_order (name) VALUES ('" + names[0].toUtf8() + "');\n");
    for (int i = 1; i < names.size(); ++i)
        script(names[i], "INSERT INTO script_order (name) VALUES ('" + names[i].toUtf8() + "');\n");
    info().createDbIfNotExists(KovoDbSQliteInfo::NCA, ::geteuid(), ::getegid());
    EXPECT_EQ(readRows(KovoDbSQliteInfo::NCA, QStringLiteral("SELECT name FROM script_order ORDER BY id")), names);
}

// The bad statement stands between two good ones, so work is already done when it fails. A
// half-built file must not stay: the next createDbIfNotExists would find content in it and leave
// it alone.
TEST_F(KovoDbFiles, FailingScriptLeavesNoFileBehind)
{
    script(QStringLiteral("urlscope_sqlite_create_database.sql"),
           "CREATE TABLE a (v INTEGER);\nINSERT INTO missing_table VALUES (1);\nCREATE TABLE b (v INTEGER);\n");
    try {
        info().createDbIfNotExists(KovoDbSQliteInfo::APM, ::geteuid(), ::getegid());
        FAIL() << "a failing statement must fail the creation";
    } catch (KException& e) {
        const QString text = QString::fromLatin1(e.what());
        EXPECT_TRUE(text.startsWith(QStringLiteral("Unable to create DB file at ") + info().dbFileName(KovoDbSQliteInfo::APM)))
            << e.what();
        // The exception carries the database's own error text, so the caller learns which table
        // was missing and not just which file failed.
        EXPECT_TRUE(text.contains(QStringLiteral("missing_table"))) << e.what();
    }
    EXPECT_TRUE(dbDirEntries().isEmpty()) << dbDirEntries().join(QLatin1Char(' ')).toStdString();
    // The failure is also logged with the statement itself, which the exception's checks do not
    // cover.
    EXPECT_TRUE(log.text().contains(QStringLiteral(
        "KovoDbSQliteInfo::executeSqlCommands failed to execute query ' INSERT INTO missing_table VALUES (1) ' Error=")))
        << log.text().toStdString();
}

TEST_F(KovoDbFiles, MissingScriptNamesBothMessages)
{
    // Another test may have copied the shipped script here, so it is removed to make sure that
    // opening it fails.
    QFile::remove(install().path(QStringLiteral("share/create_monitor_tracing_db.sql")));
    try {
        info().createDbIfNotExists(KovoDbSQliteInfo::CODE_TRACING, ::geteuid(), ::getegid());
        FAIL();
    } catch (KException& e) {
        const QString text = QString::fromLatin1(e.what());
        // The message starts with the database path and ends with the script path. Only the two
        // ends are compared, which leaves the text between them free.
        const QString tmpPrefix = QStringLiteral("Unable to create DB file at ") + info().dbFileName(KovoDbSQliteInfo::CODE_TRACING);
        EXPECT_TRUE(text.startsWith(tmpPrefix)) << e.what();
        EXPECT_TRUE(text.endsWith(QStringLiteral(". Error=Unable to open sql file at ")
                                  + install().root() + QStringLiteral("/share/create_monitor_tracing_db.sql")))
            << e.what();
    }
    EXPECT_TRUE(dbDirEntries().isEmpty());
}

TEST_F(KovoDbFiles, FailedMoveIntoPlaceLeavesNoTemporaryFile)
{
    // A directory with content in the way: the rename cannot replace it.
    const QString target = install().path(QStringLiteral("var/db/blocked.db"));
    ASSERT_TRUE(QDir().mkpath(target + QStringLiteral("/inside")));
    ExposedInfo exposed(install().root());
    try {
        // With an empty script list nothing can fail before the move, so the exception can only
        // come from the rename.
        exposed.createDb(target, {}, ::geteuid(), ::getegid());
        FAIL();
    } catch (KException& e) {
        // The source name begins with the target path; whatever follows it is left open by
        // checking just the start and the end of the message.
        EXPECT_TRUE(QString::fromLatin1(e.what()).startsWith(QStringLiteral("Unable to rename DB file from ") + target)) << e.what();
        EXPECT_TRUE(QString::fromLatin1(e.what()).endsWith(QStringLiteral(" to ") + target)) << e.what();
    }
    EXPECT_TRUE(dbDirEntries().isEmpty()) << dbDirEntries().join(QLatin1Char(' ')).toStdString();
    // SetUp removes only files, so this directory would otherwise stay in var/db for the tests
    // that follow.
    QDir(target).removeRecursively();
}

TEST_F(KovoDbFiles, GeoHasNoScriptsAndGetsAnEmptyDatabase)
{
    // A type without scripts is no error: its file is still created.
    info().createDbIfNotExists(KovoDbSQliteInfo::GEO, ::geteuid(), ::getegid());
    EXPECT_EQ(dbDirEntries(), QStringList{QStringLiteral("geo.db")});
}

TEST_F(KovoDbFiles, CommandListsAndTransactions)
{
    QSqlDatabase db = info().connection(KovoDbSQliteInfo::STATISTICS, QStringLiteral("cmds"));
    QSqlQuery(db).exec(QStringLiteral("CREATE TABLE t (v INTEGER)"));

    // With true the list is one transaction: the failure of the second statement takes back the
    // first, so the table stays empty. The error is logged once and, unlike in a creation, does
    // not throw.
    info().executeSqlCommands(db, {QStringLiteral("INSERT INTO t VALUES (1)"), QStringLiteral("INSERT INTO nope VALUES (2)"),
                                   QStringLiteral("INSERT INTO t VALUES (3)")}, true);
    EXPECT_EQ(column(db, QStringLiteral("SELECT COUNT(*) FROM t")), QStringList{QStringLiteral("0")});
    EXPECT_EQ(log.text().count(QStringLiteral("failed to execute query")), 1);

    // With false each statement stands alone: 1 and 3 are stored although the one between them
    // fails. The blank lines inside the third do it no harm.
    info().executeSqlCommands(db, {QStringLiteral("INSERT INTO t VALUES (1)"), QStringLiteral("INSERT INTO nope VALUES (2)"),
                                   QStringLiteral("INSERT INTO t\n\n   VALUES (3)")}, false);
    EXPECT_EQ(column(db, QStringLiteral("SELECT v FROM t ORDER BY v")), QStringList({QStringLiteral("1"), QStringLiteral("3")}));

    info().executeSqlCommands(db, {}, true);
    // SQLite refuses a ROLLBACK when no transaction is open, so false is the proof that none was
    // left behind.
    EXPECT_FALSE(db.rollback()); // the empty list's transaction was committed
    info().close(db);
    // close() also takes the name out of Qt's list of connections, so it can be used again for
    // another database.
    EXPECT_FALSE(QSqlDatabase::contains(QStringLiteral("cmds")));
}

TEST_F(KovoDbFiles, ScriptSplittingDropsCommentsAndKnowsNoOtherSql)
{
    ExposedInfo exposed(install().root());
    script(QStringLiteral("split.sql"), "CREATE TABLE x (v TEXT);\nINSERT INTO x VALUES ('a');\n");
    // The old entry must be gone afterwards: the function replaces the list and does not append to
    // it.
    QStringList commands = {QStringLiteral("stale")};
    exposed.sqlFileToSqlCommands(install().path(QStringLiteral("share/split.sql")), commands);
    // The separators and the line breaks around the statements are dropped, and the newline after
    // the last ';' makes no empty command.
    EXPECT_EQ(commands, QStringList({QStringLiteral("CREATE TABLE x (v TEXT)"), QStringLiteral("INSERT INTO x VALUES ('a')")}));
    // The length is passed because a plain C string would end at the zero byte. The script's text
    // ends there too: A and B are found, C is not.
    script(QStringLiteral("nul.sql"), QByteArray("A;B\0;C", 6));
    exposed.sqlFileToSqlCommands(install().path(QStringLiteral("share/nul.sql")), commands);
    EXPECT_EQ(commands, QStringList({QStringLiteral("A"), QStringLiteral("B")}));
    // Semicolons inside comments cut nothing; a quoted one still does.
    script(QStringLiteral("semi.sql"), "/* a; b */ CREATE TABLE z (v TEXT);\n-- c; d\nINSERT INTO z VALUES ('e;f');");
    exposed.sqlFileToSqlCommands(install().path(QStringLiteral("share/semi.sql")), commands);
    // Two statements give three commands: the ';' inside 'e;f' cuts the INSERT in two. A script
    // with a quoted semicolon therefore cannot be run through this splitter.
    EXPECT_EQ(commands, QStringList({QStringLiteral("CREATE TABLE z (v TEXT)"), QStringLiteral("INSERT INTO z VALUES ('e"),
                                     QStringLiteral("f')")}));

    // A line comment in front of a statement no longer swallows the statement.
    script(QStringLiteral("comment.sql"), "-- the table\nCREATE TABLE y (v TEXT);\n");
    QSqlDatabase db = info().connection(KovoDbSQliteInfo::DATACACHE_STATISTICS, QStringLiteral("c"));
    info().executeSqlFile(db, install().path(QStringLiteral("share/comment.sql")));
    // A count of 0 means that the table exists and is empty; a missing table would give an "error:
    // " entry.
    EXPECT_EQ(column(db, QStringLiteral("SELECT COUNT(*) FROM y")), QStringList({QStringLiteral("0")}));
    EXPECT_THROW(info().executeSqlFile(db, install().path(QStringLiteral("share/none.sql"))), KException);
    info().close(db);
}

TEST_F(KovoDbFiles, OpeningConnections)
{
    // Without a file the result is an invalid handle, and nothing is left behind: no connection
    // name and no new file.
    QSqlDatabase missing = info().connectionIfExists(KovoDbSQliteInfo::EVENTD, QStringLiteral("m"));
    EXPECT_FALSE(missing.isValid());
    EXPECT_FALSE(QSqlDatabase::contains(QStringLiteral("m")));
    EXPECT_TRUE(dbDirEntries().isEmpty());

    install().writeFile(QStringLiteral("var/db/monitor.db"), QByteArray());
    // Existence is enough here: a file of zero bytes is opened, though createDbIfNotExists treats
    // it as missing.
    QSqlDatabase empty = info().connectionIfExists(KovoDbSQliteInfo::EVENTD, QStringLiteral("m"));
    EXPECT_TRUE(empty.isOpen());
    // The timeout is in milliseconds: a statement that meets a lock waits up to 60 seconds before
    // it fails.
    EXPECT_EQ(empty.connectOptions(), QStringLiteral("QSQLITE_BUSY_TIMEOUT=60000"));
    info().close(empty);

    QSqlDatabase first = info().connection(KovoDbSQliteInfo::TASKD, QStringLiteral("same"));
    // Drops the handle but leaves the name registered, so the next call meets a name already taken
    // and has to replace the connection.
    first = QSqlDatabase();
    QSqlDatabase second = info().connection(KovoDbSQliteInfo::APD, QStringLiteral("same"));
    // The false asks Qt for the connection without opening it. Its file must now be the one of the
    // second type.
    EXPECT_EQ(QSqlDatabase::database(QStringLiteral("same"), false).databaseName(), info().dbFileName(KovoDbSQliteInfo::APD));
    info().close(second);

    // SQLite creates a missing file but not a missing directory, so the open fails.
    ExposedInfo broken(install().root() + QStringLiteral("/no/such/dir"));
    try {
        broken.connection(KovoDbSQliteInfo::GUI, QStringLiteral("b"));
        FAIL();
    } catch (KException& e) {
        EXPECT_TRUE(QString::fromLatin1(e.what()).startsWith(QStringLiteral("Unable to connect to sqlite database: ")
                                                             + broken.dbFileName(KovoDbSQliteInfo::GUI) + QStringLiteral(". ")))
            << e.what();
    }
    // After a failed open the name stays registered and the caller has no handle to close, so it
    // is removed by name.
    EXPECT_TRUE(QSqlDatabase::contains(QStringLiteral("b")));
    QSqlDatabase::removeDatabase(QStringLiteral("b"));
}

TEST_F(KovoDbFiles, ShippedScriptsBuildTheirDatabasesCleanly)
{
    // Scripts under dist/share are split at ';' and run one statement at a
    // time: each must run without an error on a fresh file.
    ExposedInfo exposed(install().root());
    const QDir shipped(TestInstallation::sourceDir() + QStringLiteral("/dist/share"));
    for (int type = KovoDbSQliteInfo::APD; type < KovoDbSQliteInfo::LAST_DAEMON; ++type) {
        const auto daemon = KovoDbSQliteInfo::DAEMON_TYPE(type);
        const QStringList scripts = exposed.creationScriptsOf(daemon);
        // A type is skipped when it has no scripts, as GEO, or when one of them is not in
        // dist/share; a partial set could not build the database.
        bool complete = !scripts.isEmpty();
        for (const QString& path : scripts)
            complete = complete && shipped.exists(QFileInfo(path).fileName());
        if (!complete)
            continue;
        for (const QString& path : scripts) {
            // QFile::copy does not overwrite, and earlier tests may have left their own script
            // under the same name.
            QFile::remove(path);
            ASSERT_TRUE(QFile::copy(shipped.filePath(QFileInfo(path).fileName()), path));
        }
        EXPECT_NO_THROW(info().createDbIfNotExists(daemon, ::geteuid(), ::getegid())) << type;
        EXPECT_TRUE(QFile::exists(info().dbFileName(daemon))) << type;
    }
    // Checked once for all types: a statement that failed in any of the creations would have left
    // a line here.
    EXPECT_TRUE(log.text().isEmpty()) << log.text().toStdString();
}

// Runs during static initialization, before the tests start. GoogleTest takes ownership of the
// object, so nothing here deletes it.
static ::testing::Environment* const s_app = ::testing::AddGlobalTestEnvironment(new KDbTestApp);
