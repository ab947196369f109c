// The inspection-toolbar tasks against the toolbar library's stand-in:
// switching the toolbar off in the blueprint and its ini file, trimming the
// URL-tracking data, and the list of valid access tokens the PHP workers
// read. Built twice: on SQLite (a single server, tokens in reqbar.db) and,
// with KOVO_TEST_MARIADB, on the cluster's MySQL schema. On SQLite, as root,
// a reqbar.db of the web server's user is read and trimmed through the
// store reader, with the same outcome as the agent's own reads and what that
// user put there costing the task one read of the reader's limit.
#include "DaemonBinaries.h"
#include "KEventHandler.h"
#include "KovoDbSQliteInfo.h"
#include "KReqbar.h"
#include "NCAClusterDbFixture.h"
#include "NCADirectiveModifiedEvent.h"
#include "NCADirectives.h"
#include "NCAEventDispatcher.h"
#include "NCAReqbarTaskHandler.h"
#include "NCAStoreReader.h"
#include "NCARestartManager.h"
#include "NCATask.h"
#include "NCATaskDispatchTable.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#ifdef KOVO_TEST_MARIADB
// Queues toolbar tasks on a three-node setup and follows each through the ini file, the blueprint
// tables, the access file, the node status and the events the handlers send. The test reaches the
// token table through its own connection, apart from the one the agent opens. A recorder turns
// dispatched events into strings, so a test can compare what was sent and in which order. The
// derived fixture hands the SQLite store to another user and compares the store reader's results
// with those of the agent's direct access. Singletons such as the toolbar library and the restart
// manager carry state between tests, so SetUp resets them and TearDown releases them.
#define NCAReqbarTaskTest NCAReqbarTaskMariaDbTest
#endif

namespace
{
// The node that runs the tasks. copies() names the two others, 1 and 2.
const int THIS_NODE = 3;

// Keeps events as text in the order they arrive. A changed directive is recorded with its details,
// the two outcomes of a trim by number alone: 97 when it worked, 98 when it failed.
class ToolbarEventRecorder : public KEventHandler
{
public:
    ToolbarEventRecorder() : KEventHandler(NCAEventDispatcher::get())
    {
        connectEvent(16, this, &ToolbarEventRecorder::onWritten);
        connectEvent(97, this, &ToolbarEventRecorder::onEvent);
        connectEvent(98, this, &ToolbarEventRecorder::onEvent);
    }
    ~ToolbarEventRecorder() override
    {
        // Each connection made in the constructor needs its counterpart here, as the dispatcher
        // outlives the recorder.
        disconnectEvent(16, this, &ToolbarEventRecorder::onWritten);
        disconnectEvent(97, this, &ToolbarEventRecorder::onEvent);
        disconnectEvent(98, this, &ToolbarEventRecorder::onEvent);
    }
    void onWritten(NCADirectiveModifiedEvent& event)
    {
        // The file name without its path keeps the expected text free of the temporary directory,
        // as in "16 oxlen.enable toolbar_test.ini 1 0". Passing the four values in one arg() call
        // means a percent sign inside a value is not taken for a placeholder.
        seen << QStringLiteral("16 %1 %2 %3 %4")
                    .arg(event._name, QFileInfo(event._iniFile).fileName(), event._oldValue, event._newValue);
    }
    void onEvent(NCAEvent& event) { seen << QString::number(event._eventId); }

    QStringList seen;
};
} // namespace

class NCAReqbarTaskTest : public NCAClusterDbFixture
{
protected:
    void SetUp() override
    {
        NCAClusterDbFixture::SetUp();
        if (HasFatalFailure())
            return;
        NCA::_config->_nodeId = THIS_NODE;
        for (int id = 1; id <= 3; ++id)
            sql(QStringLiteral("insert into NCA_NODES (NODE_ID, NODE_NAME, NODE_IP, STATUS_CODE) values "
                               "(%1, 'n%1', '10.0.0.%1', 0)")
                    .arg(id));
        NCAReqbarTaskHandler::installAll();
        // Starts from a known state, so the 2 expected after disabling the toolbar can only come
        // from the task.
        NCARestartManager::get()->setState(0);
        // The simulated failure is kept in a singleton; an empty text turns it off.
        KReqbar::instance()->setCleanupFailure(QString());
        // Created after the setup steps, so events they might send are not in the list.
        recorder.reset(new ToolbarEventRecorder);
        // The connection is named "test_reqbar" because the agent uses "reqbar" for its own, and a
        // test checks that the agent's name is gone after the task.
        tokens = isSqlite() ? QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("test_reqbar"))
                            : QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), QStringLiteral("test_reqbar"));
        if (isSqlite()) {
            // SQLite creates the database file when it opens it, but not the directory.
            QDir().mkpath(install.path(QStringLiteral("var/db")));
            tokens.setDatabaseName(install.path(QStringLiteral("var/db/reqbar.db")));
        } else {
            // On the cluster the tokens lie in the same MySQL database as the agent's tables, so
            // there is no separate file.
            tokens.setHostName(maria->host());
            tokens.setPort(maria->port());
            tokens.setUserName(maria->user());
            tokens.setPassword(maria->password());
            tokens.setDatabaseName(maria->database());
        }
        ASSERT_TRUE(tokens.open());
        tokenSql(QStringLiteral("create table reqbar_access_tokens (id integer primary key, name text, "
                                "token varchar(255), run_actions integer not null default 0, inject integer not null "
                                "default 0, allowed_hosts text, base_url text, ttl integer)"));
    }
    void TearDown() override
    {
        // The recorder goes first, while the dispatcher it has to disconnect from is still in
        // place.
        recorder.reset();
        // TearDown also runs when SetUp stopped early or skipped the test, so the connection may
        // never have been opened.
        if (tokens.isOpen())
            tokens.close();
        // Qt expects that no QSqlDatabase object still refers to a connection when it is removed;
        // assigning an empty one lets go of the last handle held here.
        tokens = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("test_reqbar"));
        for (int id = -1; id <= 82; ++id)
            NCATaskDispatchTable::remove(id);
        KReqbar::release();
        NCARestartManager::release();
        NCAClusterDbFixture::TearDown();
    }

    void tokenSql(const QString& statement)
    {
        QSqlQuery q(tokens);
        // The ASSERT leaves only this helper. The test is marked as failed but goes on with its
        // next statement.
        ASSERT_TRUE(q.exec(statement)) << q.lastError().text().toStdString();
    }
    // `ttl` is the moment of expiry in seconds since the epoch, not a duration. The space in the
    // host list is deliberate: the access file must hold the two addresses without it.
    void addToken(int id, const QString& name, qint64 ttl)
    {
        tokenSql(
            QStringLiteral("insert into reqbar_access_tokens (id, name, token, inject, allowed_hosts, base_url, ttl) "
                           "values (%1, '%2', 't%1', 1, '10.0.0.1, 10.0.0.2', 'http://a/', %3)")
                .arg(id)
                .arg(name)
                .arg(ttl));
    }
    /// A directive row of the blueprint, written as the blueprint writes it.
    void blueprint(const QString& name, const QString& value, const QString& extension, const QString& iniFile)
    {
        NCADirectives row;
        row.name = name;
        // The disk and the memory value start out equal, as for a directive PHP has loaded
        // unchanged.
        row.diskValue = value;
        row.memoryValue = value;
        // The extension decides the table the row lands in: an empty one leads to
        // NCA_PHP_EXTENSIONS_DIRECTIVES, "Kovo Reqbar" to NCA_KOVO_EXTENSIONS_DIRECTIVES. The
        // tests query those tables directly.
        row.extension = extension;
        row.iniFile = iniFile;
        row.update(conn);
    }
    void run(int taskId, int nodeId)
    {
        NCATask task(*NCA::_config, nca->_context);
        task._taskId = taskId;
        task._nodeId = nodeId;
        task._auditId = 0;
        task.insert(conn);
        NCATask claimed(*NCA::_config, nca->_context);
        claimed.load(conn, false);
        // Stops before processing if load() picked another row, for example a copy left over from
        // an earlier step. An exception from process() is not caught here and fails the test.
        ASSERT_EQ(claimed._taskId, taskId);
        claimed.process(*nca, *conn.Get());
    }
    QList<QStringList> queued()
    {
        // Rows without extra data hold NULL, which coalesce() turns into the empty string that
        // copies() lists.
        return rows(
            QStringLiteral("select NODE_ID, TASK_ID, coalesce(EXTRA_DATA, '') from NCA_TASKS order by NODE_ID"));
    }
    QList<QStringList> copies(int taskId)
    {
        // A single server has no other members, so a task for the whole cluster leaves the queue
        // empty there. On the cluster node 3 is absent from the list, having run the task itself.
        if (isSqlite())
            return {};
        return {{"1", QString::number(taskId), ""}, {"2", QString::number(taskId), ""}};
    }
    QString accessFile() const
    {
        return QDir(NCA::_config->_confDir).filePath(QStringLiteral("oxlen_selective_access.json"));
    }
    QByteArray readAccessFile() const
    {
        QFile file(accessFile());
        // The marker keeps an absent file apart from an empty one in a failed comparison.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    QString status(int node)
    {
        // Indexes without a check, so `node` must be one of the three SetUp inserted.
        return rows(QStringLiteral("select STATUS_CODE from NCA_NODES where NODE_ID = %1").arg(node))[0][0];
    }

    // The test's own view of the token table. On SQLite it stays open on the file for the whole
    // test, next to the connections of the agent.
    QSqlDatabase tokens;
    std::unique_ptr<ToolbarEventRecorder> recorder;
};

TEST_F(NCAReqbarTaskTest, TheAccessFileListsTheTokensStillValidInTheirOrder)
{
    // Read once, so the expiry times and the expected `ttl` are computed from the same second.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    addToken(1, QStringLiteral("first"), now + 3600);
    addToken(2, QStringLiteral("expired"), now - 5);
    addToken(3, QStringLiteral("third"), now + 60);
    // An empty file with an unusual mode has to exist beforehand; otherwise there would be no mode
    // for the new file to take over.
    QFile(accessFile()).open(QIODevice::WriteOnly);
    ::chmod(QFile::encodeName(accessFile()).constData(), 0640);

    run(61, -1);

    const QByteArray text = readAccessFile();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << text.toStdString();
    ASSERT_TRUE(document.isArray());
    const QJsonArray list = document.array();
    // Of the three tokens the one that ended five seconds ago is left out, and the list is indexed
    // below, hence the ASSERT.
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].toObject()[QStringLiteral("name")].toString(), QStringLiteral("first"));
    EXPECT_EQ(list[1].toObject()[QStringLiteral("name")].toString(), QStringLiteral("third"));
    // JSON numbers are doubles, which hold a time in seconds exactly, so a plain comparison is
    // enough.
    EXPECT_EQ(list[1].toObject()[QStringLiteral("ttl")].toDouble(), double(now + 60));
    EXPECT_EQ(list[0].toObject()[QStringLiteral("allowed_hosts")].toArray(),
              QJsonArray({QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2")}));
    // Formatted, replaced through a new file that kept the mode.
    EXPECT_TRUE(text.contains("\n\t"));
    EXPECT_FALSE(QFileInfo::exists(accessFile() + QStringLiteral(".tmp")));
    // Qt reports the owner's bits twice, as owner and as user. The mask 0x0777 drops the owner
    // set, which leaves 0x0640 for the mode 0640.
    EXPECT_EQ(QFileInfo(accessFile()).permissions() & 0x0777, QFile::ReadUser | QFile::WriteUser | QFile::ReadGroup);
    // The logged number counts the tokens read, including the expired one that is not written.
    EXPECT_TRUE(log().contains(QStringLiteral("Access tokens: 3")));
    EXPECT_EQ(queued(), copies(61));
    // The single server's named connection is gone again.
    EXPECT_FALSE(QSqlDatabase::contains(QStringLiteral("reqbar")));

    // Every token expired: an empty list.
    sql(QStringLiteral("delete from NCA_TASKS"));
    // All rows now end one second before `now`, so the run has tokens to read but none to list.
    tokenSql(QStringLiteral("update reqbar_access_tokens set ttl = %1").arg(now - 1));
    run(61, THIS_NODE);
    EXPECT_EQ(QJsonDocument::fromJson(readAccessFile()).array(), QJsonArray());
    EXPECT_EQ(queued(), QList<QStringList>());
}

TEST_F(NCAReqbarTaskTest, AnAccessFileThatAlreadyHoldsTheListIsLeftAsItIs)
{
    // The inode number tells a rewritten file from an untouched one even when the content is the
    // same. 0 stands for a file that could not be examined.
    const auto inode = [this] {
        struct stat info;
        return ::stat(QFile::encodeName(accessFile()).constData(), &info) == 0 ? info.st_ino : ino_t(0);
    };
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    addToken(1, QStringLiteral("first"), now + 3600);
    run(61, THIS_NODE);
    const QByteArray first = readAccessFile();
    const ino_t written = inode();
    // Without this a missing file would give 0 both times and pass as unchanged.
    ASSERT_NE(written, ino_t(0));

    // The same list again: the file is not replaced.
    sql(QStringLiteral("delete from NCA_TASKS"));
    run(61, THIS_NODE);
    EXPECT_EQ(inode(), written);
    EXPECT_EQ(readAccessFile(), first);

    // Another list, or a file that holds something else, is written.
    sql(QStringLiteral("delete from NCA_TASKS"));
    addToken(2, QStringLiteral("second"), now + 3600);
    run(61, THIS_NODE);
    // The new file is created while the old one still exists, so the two cannot share an inode
    // number.
    EXPECT_NE(inode(), written);
    EXPECT_EQ(QJsonDocument::fromJson(readAccessFile()).array().size(), 2);
    const QByteArray second = readAccessFile();
    QFile edited(accessFile());
    ASSERT_TRUE(edited.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The altered name is as long as the original, so a comparison of sizes alone would take the
    // file for current.
    edited.write(QByteArray(second).replace("second", "secund"));
    edited.close();
    sql(QStringLiteral("delete from NCA_TASKS"));
    run(61, THIS_NODE);
    // The task restores the exact bytes, since the tokens have not changed since `second` was
    // read.
    EXPECT_EQ(readAccessFile(), second);
}

TEST_F(NCAReqbarTaskTest, AnAccessFileThatCannotBeWrittenOrTokensThatCannotBeReadAreLogged)
{
    // A directory where the file goes: the rename fails, the copies still go.
    QDir().mkpath(accessFile());
    addToken(1, QStringLiteral("first"), QDateTime::currentSecsSinceEpoch() + 3600);
    run(61, -1);
    // The message names the final path, although the data goes through a temporary file first.
    EXPECT_TRUE(log().contains(QStringLiteral("Failed to open file: %1 for write.").arg(accessFile())))
        << log().toStdString();
    EXPECT_TRUE(QFileInfo(accessFile()).isDir());
    // The temporary file must be removed when it cannot take its place.
    EXPECT_FALSE(QFileInfo::exists(accessFile() + QStringLiteral(".tmp")));
    // Failing to write here says nothing about the other members, so they are still told.
    EXPECT_EQ(queued(), copies(61));
    // Clears the path, so the next step can put a regular file there.
    QDir(accessFile()).removeRecursively();

    // No token table: the old file stays as it was, nothing is copied.
    sql(QStringLiteral("delete from NCA_TASKS"));
    QFile old(accessFile());
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("[\"old\"]");
    old.close();
    // Now the reading fails. An unreadable table must not be treated as an empty one, which would
    // replace the file with an empty list and withdraw valid tokens.
    tokenSql(QStringLiteral("drop table reqbar_access_tokens"));
    run(61, -1);
    EXPECT_TRUE(log().contains(QStringLiteral("Error occured while writing Oxlen access file.")));
    EXPECT_EQ(readAccessFile(), QByteArray("[\"old\"]"));
    // Unlike the failed write above, a failed read ends the task before the copies are queued.
    EXPECT_EQ(queued(), QList<QStringList>());
}

TEST_F(NCAReqbarTaskTest, DisablingTheToolbarRewritesItsIniLineAndMarksTheNodeForRestart)
{
    const QString ini = install.path(QStringLiteral("etc/toolbar_test.ini"));
    // The comments, the section and a second directive are there to show that the rewrite touches
    // one line and keeps the rest.
    install.writeFile(QStringLiteral("etc/toolbar_test.ini"),
                      "; the toolbar\n[toolbar]\noxlen.enable=1\n; keep it\noxlen.collect=1\n");
    blueprint(QStringLiteral("oxlen.enable"), QStringLiteral("1"), QString(), ini);

    run(59, -1);

    const QByteArray written = install.readFile(QStringLiteral("etc/toolbar_test.ini"));
    EXPECT_TRUE(written.contains("; the toolbar\n")) << written.toStdString();
    EXPECT_TRUE(written.contains("; keep it\n"));
    EXPECT_TRUE(written.contains("oxlen.enable=0"));
    EXPECT_TRUE(written.contains("oxlen.collect=1"));
    // The blueprint must follow the file; if one kept the old value, they would disagree about the
    // toolbar.
    EXPECT_EQ(rows(QStringLiteral("select DISK_VALUE from NCA_PHP_EXTENSIONS_DIRECTIVES where NAME = 'oxlen.enable'")),
              QList<QStringList>({{"0"}}));
    EXPECT_EQ(recorder->seen, QStringList({QStringLiteral("16 oxlen.enable toolbar_test.ini 1 0")}));
    // Status 3 is the one the log calls STATUS_RESTART_REQUIRED. Node 1 keeps 0 until it processes
    // its own copy.
    EXPECT_EQ(status(THIS_NODE), QStringLiteral("3"));
    EXPECT_EQ(status(1), QStringLiteral("0"));
    // The restart manager holds the same need for a restart in memory, apart from the status
    // column.
    EXPECT_EQ(NCARestartManager::get()->state(), 2);
    EXPECT_TRUE(log().contains(QStringLiteral("Node status updated to STATUS_RESTART_REQUIRED")));
    EXPECT_EQ(queued(), copies(59));

    // The copy on a member changes that member only.
    sql(QStringLiteral("delete from NCA_TASKS"));
    recorder->seen.clear();
    run(59, THIS_NODE);
    // The value was already 0, and the event is still sent, with 0 as both the old and the new
    // value.
    EXPECT_EQ(recorder->seen, QStringList({QStringLiteral("16 oxlen.enable toolbar_test.ini 0 0")}));
    EXPECT_EQ(queued(), QList<QStringList>());
}

TEST_F(NCAReqbarTaskTest, DisablingAToolbarTheBlueprintDoesNotKnowChangesNothing)
{
    // The ini file has the directive, but no blueprint row is made for it. The task looks in the
    // database first and stops there.
    install.writeFile(QStringLiteral("etc/toolbar_test.ini"), "oxlen.enable=1\n");
    run(59, -1);
    EXPECT_TRUE(log().contains(QStringLiteral(
        "Error occured while disabling Reqbar: Could not locate directive 'oxlen.enable' in the database")));
    EXPECT_EQ(install.readFile(QStringLiteral("etc/toolbar_test.ini")), QByteArray("oxlen.enable=1\n"));
    EXPECT_EQ(status(THIS_NODE), QStringLiteral("0"));
    EXPECT_EQ(NCARestartManager::get()->state(), 0);
    EXPECT_EQ(recorder->seen, QStringList());
    // The task was addressed to the whole cluster, yet a failure on this node queues no copies for
    // the others.
    EXPECT_EQ(queued(), QList<QStringList>());
}

TEST_F(NCAReqbarTaskTest, TrimmingKeepsTheConfiguredNumberOfUrls)
{
    const QString ini = install.path(QStringLiteral("etc/toolbar_test.ini"));
    install.writeFile(QStringLiteral("etc/toolbar_test.ini"), "oxlen.cleanup_keep_urls=250\n");
    blueprint(QStringLiteral("oxlen.cleanup_keep_urls"), QStringLiteral("250"), QStringLiteral("Kovo Reqbar"), ini);
    // Addressed to node -1, and still nothing is queued at the end: trimming is left to the node
    // that got the task.
    run(60, -1);
    sql(QStringLiteral(
        "update NCA_KOVO_EXTENSIONS_DIRECTIVES set DISK_VALUE = 'many' where NAME = 'oxlen.cleanup_keep_urls'"));
    run(60, THIS_NODE);
    EXPECT_EQ(KReqbar::instance()->cleanups(), QList<unsigned>({250u, 0u}));
    EXPECT_TRUE(log().contains(QStringLiteral("Will cleanup url tracking db with 250 urls to keep")));
    EXPECT_EQ(recorder->seen, QStringList({QStringLiteral("97"), QStringLiteral("97")}));
    // Not copied to the other members.
    EXPECT_EQ(queued(), QList<QStringList>());

    recorder->seen.clear();
    KReqbar::instance()->setCleanupFailure(QStringLiteral("store locked"));
    run(60, THIS_NODE);
    EXPECT_TRUE(log().contains(QStringLiteral("KReqbar::cleanupDb store locked")));
    EXPECT_EQ(recorder->seen, QStringList({QStringLiteral("98")}));
}

#ifndef KOVO_TEST_MARIADB
// The toolbar's store as the agent gives it to the web server's user
// (reqbar.db of that user in root's var/db): the tasks go through the store
// reader, as that user.
class NCAReqbarWebServerTest : public NCAReqbarTaskTest
{
protected:
    // An ordinary user without root's rights. The store file will belong to it, while the
    // directory around it stays root's.
    static const uid_t kWeb = 33;

    void SetUp() override
    {
        // Handing a file to another user takes root. The skip leaves SetUp at once, and TearDown
        // still runs, with nothing opened.
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to give the store to the web server's user";
        // Both directives must be set before the base SetUp, which loads the configuration; the
        // check on getHttpdUid() confirms they were read.
        install.setGlobalDirective("kovo.httpd_uid", QByteArray::number(kWeb));
        install.setGlobalDirective("kovo.httpd_gid", QByteArray::number(kWeb));
        NCAReqbarTaskTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(NCA::_config->_serverInfo.getHttpdUid(), unsigned(kWeb));
        ASSERT_TRUE(QFile::link(daemonBinary("storeread"), install.path(QStringLiteral("bin/storeread"))));
        // The other user has to pass through the installation's root to reach the store. 0755 on
        // var/db lets it in as well but not create files there, the condition the rollback-journal
        // test needs.
        ASSERT_EQ(::chmod(QFile::encodeName(install.root()).constData(), 0755), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(install.path(QStringLiteral("var/db"))).constData(), 0755), 0);
        KovoDbSQliteInfo::get(install.root()).setKovoInstallDir(install.root());
        // Ties the library to this installation's reqbar.db; the next check makes sure that it is
        // the file the tests prepare and inspect.
        KReqbar::instance()->initialize(NCA::_config->_serverInfo, NCA_LOG, false, false);
        ASSERT_EQ(KReqbar::instance()->databasePath(), reqbarDb);
        QString error;
        // The script supplies the request tables. The base SetUp has already put the token table
        // into the same file.
        ASSERT_TRUE(TestSqlScript::runOnSqliteFile(
            reqbarDb, install.path(QStringLiteral("share/reqbar_sqlite_create_database.sql")), &error))
            << error.toStdString();
    }
    void TearDown() override
    {
        // These are raw handles with no owner to close them. They are closed before the base class
        // takes down the installation their file lies in.
        for (sqlite3* db : held)
            sqlite3_close(db);
        NCAReqbarTaskTest::TearDown();
    }

    void giveToTheWebServer()
    {
        // Changes the database file alone. From here on the tasks have to go through the store
        // reader.
        ASSERT_EQ(::chown(QFile::encodeName(reqbarDb).constData(), kWeb, kWeb), 0);
    }
    /// A connection of root's that holds the store in WAL mode, as the
    /// workers keep it: its write-ahead log and shared memory there.
    void holdInWalMode()
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(reqbarDb).constData(), &db), SQLITE_OK);
        // Stored before the statements run, so TearDown closes the handle even if they fail.
        held.push_back(db);
        // The SELECT makes SQLite really open the log and shared-memory files. The connection has
        // to stay open, because the last one to close would remove them. Call this after
        // giveToTheWebServer(): SQLite running as root gives both files the owner the database has
        // at that time.
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; SELECT count(*) FROM reqbar_requests", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
    }
    /// Requests of six URLs, three of one URL, each with rows in the tables
    /// that keep a request's data, the backtraces they name, and one
    /// backtrace no row names.
    void fillRequests()
    {
        // Row 999 is named by no request, so a trim that tidies up backtraces has to remove it.
        QStringList statements{QStringLiteral("insert into reqbar_backtrace (id, backtrace) values (999, 'orphan')")};
        int request = 0;
        for (int url = 1; url <= 6; ++url) {
            statements << QStringLiteral("insert into reqbar_requests_urls (id, url_hash, url) values (%1, 'h%1', "
                                         "'http://a/%1')")
                              .arg(url);
            // URL 2 gets three requests, the others one each. The numbers run on: URL 1 has
            // request 1, URL 2 has 2 to 4, and URLs 3 to 6 have 5, 6, 7 and 8.
            for (int n = 0; n < (url == 2 ? 3 : 1); ++n) {
                ++request;
                // The request number serves as the backtrace ID too, so after a trim the lists of
                // the tables can be compared with each other.
                statements
                    << QStringLiteral("insert into reqbar_requests (id, page_id, url_id, method) values (%1, 'p%1', "
                                      "%2, 'GET')")
                           .arg(request)
                           .arg(url)
                    << QStringLiteral("insert into reqbar_backtrace (id, backtrace) values (%1, 'b%1')").arg(request)
                    << QStringLiteral("insert into reqbar_sql_queries (request_id, backtrace_id) values (%1, %1)")
                           .arg(request)
                    << QStringLiteral("insert into reqbar_log_entries (request_id, backtrace_id, sequence_id) values "
                                      "(%1, %1, 1)")
                           .arg(request)
                    << QStringLiteral("insert into reqbar_processing_breakdown (request_id) values (%1)").arg(request)
                    << QStringLiteral("insert into reqbar_monitor_events (request_id, agg_key) values (%1, 'k')")
                           .arg(request)
                    << QStringLiteral("insert into reqbar_user_data (request_id, namespace, data_type, row_index, "
                                      "serialized_data) values (%1, 'n', 't', 'r', 'd')")
                           .arg(request);
            }
        }
        QString error;
        for (const QString& statement : statements)
            ASSERT_TRUE(TestSqlScript::execOnSqliteFile(reqbarDb, statement, &error)) << error.toStdString();
    }
    /// What the store keeps of the requests, table by table.
    QStringList kept() const
    {
        QStringList tables;
        // The order matters: first() is used for the requests. The inner select sorts the IDs
        // before they are joined, so two stores with the same rows give the same text.
        for (const char* select :
             {"select group_concat(id) from (select id from reqbar_requests order by id)",
              "select group_concat(id) from (select id from reqbar_backtrace order by id)",
              "select group_concat(request_id) from (select request_id from reqbar_sql_queries order by 1)",
              "select group_concat(request_id) from (select request_id from reqbar_log_entries order by 1)",
              "select group_concat(request_id) from (select request_id from reqbar_processing_breakdown order by 1)",
              "select group_concat(request_id) from (select request_id from reqbar_monitor_events order by 1)",
              "select group_concat(request_id) from (select request_id from reqbar_user_data order by 1)"}) {
            const QList<QStringList> rows = TestSqlScript::rowsOfSqliteFile(reqbarDb, QLatin1String(select));
            // A table without rows yields an empty string, so the list keeps its seven places.
            tables << (rows.isEmpty() ? QString() : rows.first().value(0));
        }
        return tables;
    }
    void keepUrls(const char* value)
    {
        const QString ini = install.path(QStringLiteral("etc/toolbar_test.ini"));
        // The ini file and the blueprint row get the same value, as if the node had read the
        // directive from that file.
        install.writeFile(QStringLiteral("etc/toolbar_test.ini"), QByteArray("oxlen.cleanup_keep_urls=") + value);
        blueprint(QStringLiteral("oxlen.cleanup_keep_urls"), QLatin1String(value), QStringLiteral("Kovo Reqbar"),
                  ini);
    }
    // Counts the log lines marked as errors, so a test notices an extra message and not just the
    // absence of an expected one. The count grows over a whole test.
    int errors() const { return log().count(QStringLiteral(" ERROR]")); }

    // The initializer uses `install`, which belongs to a base class and so already exists at this
    // point.
    const QString reqbarDb = install.path(QStringLiteral("var/db/reqbar.db"));
    std::vector<sqlite3*> held;
};

// The same tokens in the agent's own store and in that user's: the same file.
TEST_F(NCAReqbarWebServerTest, TheTokensOfThatUsersStoreGiveTheFileTheAgentsOwnGive)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    addToken(1, QStringLiteral("first"), now + 3600);
    addToken(2, QStringLiteral("expired"), now - 5);
    // Values that could come out differently on the two ways: a non-ASCII letter, quotation marks,
    // an empty host list, a NULL address and a run_actions value other than 0 or 1.
    tokenSql(QStringLiteral("insert into reqbar_access_tokens (id, name, token, run_actions, inject, allowed_hosts, "
                            "base_url, ttl) values (3, 'caf\u00e9 \"q\"', 't3', 7, 0, '', NULL, %1)")
                 .arg(now + 60));
    // The store still belongs to root here, so the agent reads it directly and its file becomes
    // the reference.
    run(61, THIS_NODE);
    const QByteArray agents = readAccessFile();
    // With the file gone, the second run has to write it anew; otherwise it could pass by leaving
    // the first result in place.
    ASSERT_TRUE(QFile::remove(accessFile()));
    ASSERT_EQ(QJsonDocument::fromJson(agents).array().size(), 2) << agents.toStdString();

    giveToTheWebServer();
    // Confirms that the change of owner really switches to the reader. Without this the test could
    // compare the direct way with itself.
    ASSERT_TRUE(NCAStoreReader::readsThrough(reqbarDb, install.root(),
                                             NCAStoreReader::webServerOf(NCA::_config->_serverInfo)));
    sql(QStringLiteral("delete from NCA_TASKS"));
    run(61, THIS_NODE);
    // Compares bytes, so the order, the formatting and the escaping must agree too, not just the
    // parsed values.
    EXPECT_EQ(readAccessFile(), agents);
    EXPECT_TRUE(log().contains(QStringLiteral("Access tokens: 3"))) << log().toStdString();
    EXPECT_EQ(errors(), 0) << log().toStdString();
    EXPECT_FALSE(QSqlDatabase::contains(QStringLiteral("reqbar")));
}

// What that user can put there: a view of the tokens that never ends, a
// trigger on the requests' removal that never ends. Each task fails in its
// usual way (the file left as it was; event 98) at the reader's limit, in
// one line.
TEST_F(NCAReqbarWebServerTest, ANeverEndingViewOrTriggerCostsTheTaskOneReadOfTheLimitAndALine)
{
    // The trigger fires for a deleted request, so there must be requests a trim would remove.
    fillRequests();
    // The recursive part counts 1, 2, 3 and so on without end, and `x < 0` matches none of them,
    // so a reader waits without getting a first row. The order counts: the table has to go before
    // a view can take its name, and `forever` has to exist for the trigger.
    for (const char* statement :
         {"drop table reqbar_access_tokens",
          "create view reqbar_access_tokens as with recursive c(x) as (select 1 union all select x + 1 from c) select "
          "x as id, 'n' as name, 't' as token, 0 as run_actions, 0 as inject, '' as allowed_hosts, '' as base_url, "
          "x as ttl from c where x < 0",
          "create view forever as with recursive c(x) as (select 1 union all select x + 1 from c) select x from c",
          "create trigger held before delete on reqbar_requests begin select count(*) from forever; end"})
        tokenSql(QLatin1String(statement));
    giveToTheWebServer();
    // Held open as the workers would hold it, so the time limit is tested on a store that is in
    // use.
    holdInWalMode();
    QFile old(accessFile());
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("[\"old\"]");
    old.close();

    QElapsedTimer clock;
    clock.start();
    run(61, THIS_NODE);
    // At the 4 s the log message names, the bound is about 6 s: room for one read and some
    // overhead, but not for a second attempt, which would take 8 s.
    EXPECT_LT(clock.elapsed(), NCAStoreReader::LimitMs + 2000);
    // A read that was cut off counts as failed, so the old list stays in force.
    EXPECT_EQ(readAccessFile(), QByteArray("[\"old\"]"));
    EXPECT_EQ(log().count(QStringLiteral("Error occured while writing Oxlen access file. Cannot read the toolbar "
                                         "access tokens of %1: stopped after 4 s, the reader's limit")
                              .arg(reqbarDb)),
              1)
        << log().toStdString();
    // One line for the whole failure; the reader and the task must not both report it.
    EXPECT_EQ(errors(), 1) << log().toStdString();

    // Two URLs to keep out of six, so the trim has requests to delete and runs into the trigger.
    keepUrls("2");
    clock.restart();
    run(60, THIS_NODE);
    EXPECT_LT(clock.elapsed(), NCAStoreReader::LimitMs + 2000);
    EXPECT_EQ(recorder->seen, QStringList({QStringLiteral("98")}));
    EXPECT_EQ(log().count(QStringLiteral("KReqbar::cleanupDb Cannot trim the toolbar database %1: stopped after 4 s, "
                                         "the reader's limit")
                              .arg(reqbarDb)),
              1)
        << log().toStdString();
    // The log was not emptied in between: one line from the token task and one from the trim.
    EXPECT_EQ(errors(), 2) << log().toStdString();
    // All eight requests are still there, so the interrupted trim left no partial removal behind.
    EXPECT_EQ(kept().first(), QStringLiteral("1,2,3,4,5,6,7,8"));
}

// Trimmed as that user, the store keeps what the agent's own trim keeps:
// the requests of the URLs seen last with their rows, the backtraces those
// rows name, in a rollback journal (its journal in memory: that user cannot
// make one in root's var/db) as in WAL mode.
TEST_F(NCAReqbarWebServerTest, TrimmedAsThatUserTheStoreKeepsWhatTheAgentsOwnTrimKeeps)
{
    fillRequests();
    keepUrls("2");
    run(60, THIS_NODE);
    const QStringList agents = kept();
    // Keeping two URLs leaves URLs 5 and 6, whose requests are 7 and 8. The list of this direct
    // trim is what the two later trims are compared with.
    EXPECT_EQ(agents.first(), QStringLiteral("7,8")) << agents.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(KReqbar::instance()->cleanups(), QList<unsigned>({2u}));

    // The same store anew, the agent's own connection to the old one closed.
    KReqbar::release();
    // The side files must go along with the database, since a leftover log or journal would be
    // matched to the new file of the same name. The fixture's `tokens` connection still refers to
    // the removed file, so tokenSql() no longer reaches the store from here on.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        ::unlink(QFile::encodeName(reqbarDb + QLatin1String(suffix)).constData());
    KReqbar::instance()->initialize(NCA::_config->_serverInfo, NCA_LOG, false, false);
    QString error;
    ASSERT_TRUE(TestSqlScript::runOnSqliteFile(
        reqbarDb, install.path(QStringLiteral("share/reqbar_sqlite_create_database.sql")), &error))
        << error.toStdString();
    // Filled with the same rows and numbers as before, so the results can be compared directly.
    fillRequests();
    // Comes after the tables are made and filled, as the last step before the task runs as the
    // other user.
    giveToTheWebServer();
    recorder->seen.clear();
    run(60, THIS_NODE);
    EXPECT_EQ(recorder->seen, QStringList({QStringLiteral("97")})) << log().toStdString();
    // Covers all seven tables, so rows left without their request, or a backtrace kept too long,
    // would show as a difference.
    EXPECT_EQ(kept(), agents);

    // Again in WAL mode, held by another process.
    KReqbar::release();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        ::unlink(QFile::encodeName(reqbarDb + QLatin1String(suffix)).constData());
    KReqbar::instance()->initialize(NCA::_config->_serverInfo, NCA_LOG, false, false);
    ASSERT_TRUE(TestSqlScript::runOnSqliteFile(
        reqbarDb, install.path(QStringLiteral("share/reqbar_sqlite_create_database.sql")), &error))
        << error.toStdString();
    fillRequests();
    giveToTheWebServer();
    // Opened after the change of owner, so that the other user can write to the log and
    // shared-memory files as well.
    holdInWalMode();
    recorder->seen.clear();
    run(60, THIS_NODE);
    EXPECT_EQ(recorder->seen, QStringList({QStringLiteral("97")}));
    EXPECT_EQ(kept(), agents);
    // The agent's own store was not asked.
    EXPECT_EQ(KReqbar::instance()->cleanups(), QList<unsigned>());
}
#endif
