// The toolbar store's stand-in: its database made from the shipped scripts,
// one request's data written once into the tables the toolbar reads, the
// query records, entries removed with their rows, and the selective access.
#include "ForkedChild.h"
#include "IBacktraceGenerator.h"
#include "KException.h"
#include "KPrivilegesDropper.h"
#include "KReqbar.h"
#include "KovoServerInfo.h"
#include "OxlenAccessManager.h"
#include "TestInstallation.h"
#include "TestWait.h"

#include <QtCore/QFile>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
// A separate connection to the store's database, used to check the outcome as another process
// would. It sees what the store has committed, not what is still inside a transaction.
class Store
{
public:
    // The object's address makes the connection name unique, so several can be open at once. The
    // "check_" prefix is what onStoreConnection() uses to pass over them.
    explicit Store(const QString& path) : _name(QStringLiteral("check_%1").arg(quintptr(this)))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), _name);
        db.setDatabaseName(path);
        db.open();
    }
    // Qt wants no query alive on a connection when it is removed. The queries of exec() and
    // value() end with those calls, so that holds here.
    ~Store() { QSqlDatabase::removeDatabase(_name); }
    bool exec(const QString& sql) const { return QSqlQuery(QSqlDatabase::database(_name)).exec(sql); }
    // Gives the first column of the first row. A failed query and an empty result both give an
    // invalid QVariant, which reads as 0 or as an empty string.
    QVariant value(const QString& sql) const
    {
        QSqlQuery q(QSqlDatabase::database(_name));
        return q.exec(sql) && q.next() ? q.value(0) : QVariant();
    }

private:
    QString _name;
};

// A minimal generator that counts its own deletion, so that a test can see who frees it and when.
// The counter must outlive the generator.
class Generator : public IBacktraceGenerator
{
public:
    Generator(int* deleted) : IBacktraceGenerator(10), _deleted(deleted) {}
    ~Generator() override { ++*_deleted; }
    QString generate() override { return QStringLiteral("[]"); }
    void currentFileLine(QByteArray& file, int& line) override
    {
        file = "/a.php";
        line = 1;
    }

private:
    int* _deleted;
};

/// A value read on the store's own connection, which holds its settings.
QVariant onStoreConnection(const KReqbar* store, const QString& sql)
{
    // Settings such as synchronous belong to a connection and not to the file, so a Store could
    // not show them. The store's connection is found by its database path among the open ones.
    for (const QString& name : QSqlDatabase::connectionNames()) {
        // The false keeps Qt from opening a closed connection just to look at it.
        QSqlDatabase db = QSqlDatabase::database(name, false);
        if (!name.startsWith(QLatin1String("check_")) && db.isOpen() && db.databaseName() == store->databasePath()) {
            QSqlQuery q(db);
            return q.exec(sql) && q.next() ? q.value(0) : QVariant();
        }
    }
    ADD_FAILURE() << "the store has no open connection";
    return QVariant();
}

// Turns a plain argument list into the va_list the store takes. The level 2 is PHP's E_WARNING,
// and the stored message is expected to begin with that name.
void addError(KReqbar* store, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    store->addPhpErrorWithArgs(2, QStringLiteral("/var/www/a.php"), 7, format, -1, args);
    va_end(args);
}

// One installation for the suite: the database scripts' directory is the
// process's first installation's.
class KReqbarTest : public ::testing::Test
{
protected:
    // Runs before the first fixture object is built, which the _install reference below relies on.
    static void SetUpTestSuite() { s_install = new TestInstallation; }
    static void TearDownTestSuite()
    {
        delete s_install;
        s_install = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(_install.isValid());
        QFile::remove(_install.path(QStringLiteral("var/db/reqbar.db")));
        // The instance is dropped so that initialize() starts with a new one. An old one would
        // still hold a connection to the file just removed.
        KReqbar::release();
        ASSERT_TRUE(KReqbar::instance()->initialize(KovoServerInfo(_install.root(), QString()), KDebug::STDERR, false, true));
    }
    // Runs after each test, so the store has let go of the database before the suite deletes the
    // installation.
    void TearDown() override { KReqbar::release(); }

    static TestInstallation* s_install;
    TestInstallation& _install = *s_install;
};
TestInstallation* KReqbarTest::s_install = nullptr;
} // namespace

TEST_F(KReqbarTest, InitializeCreatesTheDatabaseFromTheShippedScripts)
{
    const QString path = _install.path(QStringLiteral("var/db/reqbar.db"));
    EXPECT_EQ(KReqbar::instance()->databasePath(), path);
    Store db(path);
    EXPECT_EQ(db.value(QStringLiteral("select value from reqbar_properties where name = 'SCHEMA_VERSION'")).toString(),
              QStringLiteral("2019.0.0"));
    EXPECT_EQ(db.value(QStringLiteral("select count(*) from reqbar_user_agent")).toInt(), 12);
    EXPECT_EQ(db.value(QStringLiteral("select count(*) from reqbar_access_tokens")).toInt(), 0);
    EXPECT_TRUE(KReqbar::instance()->isAgentAllowed("Mozilla/5.0 (X11) Firefox/120.0"));
    EXPECT_FALSE(KReqbar::instance()->isAgentAllowed("curl/8.0"));
}

TEST_F(KReqbarTest, ARequestIsWrittenOnceWithItsQueriesErrorsAndExtensionRows)
{
    KReqbar* store = KReqbar::instance();
    store->reset();
    EXPECT_TRUE(store->isCollectionEnabled());
    EXPECT_TRUE(store->_barEnabled);
    store->setRequest(QStringLiteral("http://site/index.php?a=1"));
    store->setRequestMethod("POST");
    store->setRequestStatus(200);
    store->_pageId = "page-1";

    KReqbar::SqlQuery fresh;
    // A fresh record holds -2 rows and transaction -1, so one that was never filled in differs
    // from a statement that touched 0 rows.
    EXPECT_EQ(fresh.rowsAffected, -2);
    EXPECT_EQ(fresh.status, KReqbar::SqlQuery::QUERY_UNKNOWN);
    EXPECT_EQ(fresh.transactionId, -1);
    KReqbar::SqlQuery q;
    q.preparedStmt = QStringLiteral("select * from t where id = ?");
    // A query is recorded before it runs and completed afterwards. The id returned here is the
    // handle for that: fetch the record, fill it in, put it back.
    const int id = store->addRequestSqlQuery(q);
    // This is a copy. The changes below do not reach the store until replaceRequestSqlQuery() is
    // called.
    q = store->getRequestSqlQuery(id);
    q.resolvedStmt = QStringLiteral("select * from t where id = 3");
    q.status = KReqbar::SqlQuery::QUERY_SUCCESS;
    q.rowsAffected = 1;
    q.backtraceId = store->addBacktrace(QStringLiteral("[{\"function\":\"f\"}]"));
    EXPECT_TRUE(store->replaceRequestSqlQuery(id, q));
    // An unknown id is refused and adds nothing, which the count of 2 queries further down
    // confirms.
    EXPECT_FALSE(store->replaceRequestSqlQuery(id + 5, q));
    store->addRequestSqlQuery(q); // the same statement again: one statement row

    addError(store, "Undefined index: %s at %d", "name", 3);
    // A null format throws and leaves no entry behind. The log check below still finds the one
    // message, "Undefined index: name at 3".
    EXPECT_THROW(addError(store, nullptr), KException);
    store->addStorageEntry("ext", "rows", "0", "a:0:{}");
    store->addStorageEntry("other", "rows", "0", "b");
    // Drops the entries of "other" alone, so "ext" is the one namespace left in the user data.
    store->clearStorageEntriesForExtension("other");
    store->addExtensionsMetadata("ext", "m");
    store->addSerializedSuperGlobal("_GET", "a:1:{}", KReqbar::SAMPLE_START);
    KFunctionStats stats;
    stats._functionName = "run";
    stats._functionScope = "App";
    stats._calls = 2;
    // The statistics are keyed by scope and name together, here "App::run", so equal function
    // names in different classes stay apart.
    store->getFunctionsStats().insert(stats.getFullName(), stats);
    EXPECT_EQ(stats.getFullName(), QByteArray("App::run"));

    const int requestId = store->write();
    ASSERT_GT(requestId, 0);
    // A second write of the same request returns the id it already has and adds no rows.
    EXPECT_EQ(store->write(), requestId);
    EXPECT_EQ(store->getRequestId(), requestId);
    // The writing connection logs ahead and syncs at checkpoints (normal): a
    // power cut may take the last requests, never the file.
    EXPECT_EQ(onStoreConnection(store, QStringLiteral("pragma journal_mode")).toString(), QStringLiteral("wal"));
    EXPECT_EQ(onStoreConnection(store, QStringLiteral("pragma synchronous")).toInt(), 1);

    // Opened after the write, so what it reads has come from the database and not from the store's
    // memory.
    Store db(store->databasePath());
    EXPECT_EQ(db.value(QStringLiteral("select count(*) from reqbar_requests")).toInt(), 1);
    EXPECT_EQ(db.value(QStringLiteral("select method || ' ' || status_code || ' ' || page_id from reqbar_requests")).toString(),
              QStringLiteral("POST 200 page-1"));
    EXPECT_EQ(db.value(QStringLiteral("select url from reqbar_requests_urls")).toString(),
              QStringLiteral("http://site/index.php?a=1"));
    // The query was recorded twice with the same text, which gives two query rows pointing to one
    // shared statement row.
    EXPECT_EQ(db.value(QStringLiteral("select count(*) from reqbar_sql_queries")).toInt(), 2);
    EXPECT_EQ(db.value(QStringLiteral("select count(*) from reqbar_sql_statements")).toInt(), 1);
    EXPECT_EQ(db.value(QStringLiteral("select b.backtrace from reqbar_sql_queries q join reqbar_backtrace b on "
                                      "b.id = q.backtrace_id limit 1")).toString(),
              QStringLiteral("[{\"function\":\"f\"}]"));
    EXPECT_EQ(db.value(QStringLiteral("select type || ': ' || message from reqbar_log_entries")).toString(),
              QStringLiteral("E_WARNING: Undefined index: name at 3"));
    EXPECT_EQ(db.value(QStringLiteral("select group_concat(namespace) from reqbar_user_data")).toString(),
              QStringLiteral("ext"));
    EXPECT_EQ(db.value(QStringLiteral("select function_scope || '::' || function_name || ' ' || times_called "
                                      "from reqbar_functions_stats")).toString(),
              QStringLiteral("App::run 2"));
    EXPECT_EQ(db.value(QStringLiteral("select count(*) from reqbar_processing_breakdown")).toInt(), 1);

    // The next request of the same URL shares its URL row; removing the first leaves the second whole.
    store->reset();
    // The same URL as before, now in a new request. URL rows are shared, so their count has to
    // stay at 1.
    store->setRequest(QStringLiteral("http://site/index.php?a=1"));
    store->addPhpError(8, QStringLiteral("/b.php"), 1, QStringLiteral("n"), -1);
    const int second = store->write();
    EXPECT_EQ(db.value(QStringLiteral("select count(*) from reqbar_requests_urls")).toInt(), 1);
    store->removeEntries({requestId});
    // group_concat makes this check both number and identity: with two ids left the text would
    // hold a comma, and toInt() would give 0.
    EXPECT_EQ(db.value(QStringLiteral("select group_concat(id) from reqbar_requests")).toInt(), second);
    // Removing a request takes its own rows along. The queries and the backtrace belonged to the
    // first, while the one log entry left is the second's.
    EXPECT_EQ(db.value(QStringLiteral("select count(*) from reqbar_sql_queries")).toInt(), 0);
    EXPECT_EQ(db.value(QStringLiteral("select count(*) from reqbar_backtrace")).toInt(), 0);
    EXPECT_EQ(db.value(QStringLiteral("select count(*) from reqbar_log_entries")).toInt(), 1);
    // An empty list removes every request, not none. A caller with nothing to remove must not make
    // this call.
    store->removeEntries({});
    EXPECT_EQ(db.value(QStringLiteral("select count(*) from reqbar_requests")).toInt(), 0);
}

// Byte fields are stored as the text they read as: up to the first NUL, and
// with a byte that is no UTF-8 turned into the replacement character.
TEST_F(KReqbarTest, ByteFieldsAreStoredAsTheirText)
{
    KReqbar* store = KReqbar::instance();
    store->reset();
    store->setRequest(QStringLiteral("http://site/text.php"));
    // Pairs the bytes handed to the store with the hex of the text it must keep. The array with a
    // NUL is built with its length, 3, because a plain literal would already end at the NUL. A
    // null and an empty array both become empty text, not NULL.
    const struct {
        QByteArray bytes;
        const char* hex;
    } rows[] = {
        {"plain", "706C61696E"},
        {"caf\xC3\xA9", "636166C3A9"},
        {QByteArray("a\0b", 3), "61"},
        {"bad\xFF", "626164EFBFBD"},
        {QByteArray(), ""},
        {QByteArray(""), ""},
    };
    // One entry per row, in table order. The query below sorts by id to get that order back.
    for (const auto& row : rows)
        store->addStorageEntry("ext", "rows", row.bytes, "x");
    const int id = store->write();
    ASSERT_GT(id, 0);
    Store db(store->databasePath());
    QStringList stored;
    for (const auto& row : rows)
        stored << QString::fromLatin1(row.hex);
    // Each row shows as its hex and its storage class, for example 706C61696E:text. The expected
    // string is joined with ":text," and given a last ":text" to match, and an empty value leaves
    // just ":text".
    EXPECT_EQ(db.value(QStringLiteral("select group_concat(hex(row_index) || ':' || typeof(row_index), ',') from "
                                      "(select row_index from reqbar_user_data where request_id = %1 order by id)")
                           .arg(id))
                  .toString(),
              stored.join(QStringLiteral(":text,")) + QStringLiteral(":text"));
}

// The store keeps its statements and the user-agent dictionary between
// requests: what other connections change still reaches it.
TEST_F(KReqbarTest, ChangesOfOtherConnectionsReachTheKeptStatementsAndDictionary)
{
    KReqbar* store = KReqbar::instance();
    Store db(store->databasePath());
    // This first question makes the store load its dictionary without the entry. The checks that
    // follow then show that the kept copy is renewed.
    EXPECT_FALSE(store->isAgentAllowed("Probe/1.0"));
    ASSERT_TRUE(db.exec(QStringLiteral("insert into reqbar_user_agent (name, version, user_agent_string) "
                                       "values ('Probe', '1', 'Probe/')")));
    // The stored string "Probe/" matches the longer agent "Probe/1.0"; it does not have to be the
    // whole agent text.
    EXPECT_TRUE(store->isAgentAllowed("Probe/1.0")) << "a dictionary entry added by the GUI";
    ASSERT_TRUE(db.exec(QStringLiteral("delete from reqbar_user_agent where name = 'Probe'")));
    EXPECT_FALSE(store->isAgentAllowed("Probe/1.0"));
    ASSERT_TRUE(db.exec(QStringLiteral("delete from reqbar_user_agent")));
    EXPECT_TRUE(store->isAgentAllowed("Mozilla/5.0 Firefox/120.0")) << "an empty dictionary falls back to the built-in one";

    // Written values keep the storage classes the readers expect.
    store->reset();
    store->setRequest(QStringLiteral("/a"));
    store->_rawOutput = "<html></html>";
    store->addSerializedSuperGlobal("_GET", "a:0:{}", KReqbar::SAMPLE_START);
    const int first = store->write();
    ASSERT_GT(first, 0);
    // The two type names are joined without a separator: a blob hash followed by a text URL reads
    // as "blobtext".
    EXPECT_EQ(db.value(QStringLiteral("select typeof(url_hash) || typeof(url) from reqbar_requests_urls")).toString(),
              QStringLiteral("blobtext"));
    // In column order this reads text, integer, blob, null. The raw post data was not set for this
    // request and is stored as NULL, not as an empty blob.
    EXPECT_EQ(db.value(QStringLiteral("select typeof(page_id) || typeof(url_id) || typeof(raw_output) || "
                                      "typeof(http_raw_post_data) from reqbar_requests")).toString(),
              QStringLiteral("textintegerblobnull"));
    // The last part is the sample's own value and not a type: SAMPLE_START is stored as "start".
    EXPECT_EQ(db.value(QStringLiteral("select typeof(sg_name) || typeof(data) || sample_type "
                                      "from reqbar_superglobals_data")).toString(),
              QStringLiteral("textblobstart"));

    // A write that fails leaves nothing of its request; the next one writes whole.
    ASSERT_TRUE(db.exec(QStringLiteral("alter table reqbar_superglobals_data rename to sg_aside")));
    store->reset();
    store->setRequest(QStringLiteral("/b"));
    store->addSerializedSuperGlobal("_GET", "a:0:{}", KReqbar::SAMPLE_START);
    // The table for the sample is gone under its name, so the write fails part way and throws.
    EXPECT_THROW(store->write(), KException);
    EXPECT_EQ(db.value(QStringLiteral("select count(*) from reqbar_requests")).toInt(), 1);
    // The URL "/b" had no row before, so a count of 1 shows that its new row was rolled back
    // together with the request.
    EXPECT_EQ(db.value(QStringLiteral("select count(*) from reqbar_requests_urls")).toInt(), 1);
    ASSERT_TRUE(db.exec(QStringLiteral("alter table sg_aside rename to reqbar_superglobals_data")));
    // There is no reset() in between, so this writes the very request that failed. A failed write
    // keeps the collected data for another attempt.
    const int second = store->write();
    EXPECT_GT(second, first);
    EXPECT_EQ(db.value(QStringLiteral("select count(*) from reqbar_superglobals_data")).toInt(), 2);
    EXPECT_EQ(db.value(QStringLiteral("select group_concat(u.url) from reqbar_requests r join reqbar_requests_urls u "
                                      "on u.id = r.url_id order by r.id")).toString(),
              QStringLiteral("/a,/b"));
}

// What a PHP worker does in its own process: a store of its own on the
// installation's file, `count` requests of `url` written; the number written.
int writeRequests(const QString& root, const QString& url, int count)
{
    // A forked child inherits the parent's instance, if there is one. An SQLite connection must
    // not be carried across a fork, so the worker begins with a store of its own.
    KReqbar::release();
    KReqbar* store = KReqbar::instance();
    if (!store->initialize(KovoServerInfo(root, QString()), KDebug::STDERR, false, false))
        return 0;
    int written = 0;
    for (int i = 0; i < count; ++i) {
        store->reset();
        store->setRequest(url);
        store->addSerializedSuperGlobal("_GET", "a:0:{}", KReqbar::SAMPLE_START);
        // An exception costs this one request and the loop goes on. The caller notices because the
        // returned number falls short of count.
        try {
            if (store->write() > 0)
                ++written;
        } catch (const KException& e) {
            std::fprintf(stderr, "%s\n", e.what());
        }
    }
    // Ends the store, and with it the connection, before the worker reports its number.
    KReqbar::release();
    return written;
}

// Workers write at once, each request in a transaction of its own: every
// request of every worker is there for a reader that was open all along and
// for one that opens after the workers ended.
TEST_F(KReqbarTest, WorkersWritingAtOnceLoseNoRequest)
{
    const QString path = KReqbar::instance()->databasePath();
    // Released before the forks, so that no worker inherits the store's open connection.
    KReqbar::release();
    Store early(path);
    // The read makes this a connection that has already seen the empty table. The later count on
    // it has to show the workers' rows all the same.
    ASSERT_EQ(early.value(QStringLiteral("select count(*) from reqbar_requests")).toInt(), 0);
    const int workers = 4, requests = 40;
    QList<pid_t> pids;
    for (int w = 0; w < workers; ++w) {
        const QString root = _install.root();
        pids << ForkedChild::start([root, w] {
            // Each worker writes to a URL of its own, so the totals can be split by worker
            // afterwards. Anything short of 40 requests ends in exit code 1.
            const int written = writeRequests(root, QStringLiteral("/worker/%1").arg(w), requests);
            return written == requests ? 0 : 1;
        });
    }
    for (pid_t pid : pids)
        EXPECT_EQ(ForkedChild::wait(pid, 60000), 0);
    EXPECT_EQ(early.value(QStringLiteral("select count(*) from reqbar_requests")).toInt(), workers * requests);
    Store late(path);
    // Write-ahead mode is kept in the database file, so a new connection reports it without having
    // set it.
    EXPECT_EQ(late.value(QStringLiteral("pragma journal_mode")).toString(), QStringLiteral("wal"));
    // Grouping by URL gives one count per worker. A total of 160 alone would not show which worker
    // lost a request.
    EXPECT_EQ(late.value(QStringLiteral("select group_concat(n) from (select count(*) n from reqbar_requests r "
                                        "join reqbar_requests_urls u on u.id = r.url_id group by u.url)"))
                  .toString(),
              QStringLiteral("40,40,40,40"));
}

// A worker killed at any point of its writes (most of its time is spent
// inside a request's transaction) leaves a whole database, each request with
// all its rows or none, and the next worker writes on.
TEST_F(KReqbarTest, AWorkerKilledWhileWritingLeavesAWholeStore)
{
    const QString path = KReqbar::instance()->databasePath();
    KReqbar::release();
    Store reader(path);
    const QString root = _install.root();
    // Each round waits for one more request and sleeps one millisecond longer than the last, so
    // that the kill lands at different points of the work.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Requests of earlier rounds are still in the database, so progress is measured from the
        // count at the start of the round.
        const int before = reader.value(QStringLiteral("select count(*) from reqbar_requests")).toInt();
        const pid_t pid = ForkedChild::start([root] {
            // A million requests keep the child busy until it is killed. The 1 below is returned
            // only if it got through them.
            writeRequests(root, QStringLiteral("/killed"), 1000000);
            return 1;
        });
        // Killed once it has written a few requests (at most 30 s).
        const bool wrote = TestWait::waitUntil(
            [&] { return reader.value(QStringLiteral("select count(*) from reqbar_requests")).toInt() >= before + 5 + round; },
            30000, 10);
        ::usleep(1000 * round);
        ::kill(pid, SIGKILL);
        // 128 + 9 = 137 is how the wait reports a child ended by SIGKILL. Any other code means
        // that it ended in another way.
        EXPECT_EQ(ForkedChild::wait(pid, 10000), 128 + SIGKILL);
        // Checked after the wait, so that a round that never saw progress still collects its child
        // before the test stops.
        ASSERT_TRUE(wrote);

        // A new connection, as the next worker would open it. SQLite recovers the log left by the
        // dead process when the database is read.
        Store after(path);
        EXPECT_EQ(after.value(QStringLiteral("pragma integrity_check")).toString(), QStringLiteral("ok"));
        // Checked in both directions: here a request without its sample, below a sample without
        // its request. Either would mean that part of a transaction had stayed.
        EXPECT_EQ(after.value(QStringLiteral("select count(*) from reqbar_requests r where not exists (select 1 "
                                             "from reqbar_superglobals_data s where s.request_id = r.id)")).toInt(),
                  0) << "a request without its sample";
        EXPECT_EQ(after.value(QStringLiteral("select count(*) from reqbar_superglobals_data s where not exists "
                                             "(select 1 from reqbar_requests r where r.id = s.request_id)")).toInt(),
                  0) << "a sample without its request";
        // The dead worker's lock must not outlive it, or these two writes would fail.
        EXPECT_EQ(writeRequests(root, QStringLiteral("/after"), 2), 2);
    }
}

// The worker runs as the web server's user and the node agent as root:
// whichever opens the database first makes its log files, and the other
// still reads and writes them. Files root makes belong to the database's
// owner and carry its mode.
TEST_F(KReqbarTest, TheLogFilesServeTheWorkerAndRootWhoeverMakesThem)
{
    // Both the chown() calls and taking on another user's id need root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as the web server's user";
    const uid_t uid = 65534;
    const gid_t gid = 65534;
    const QString path = KReqbar::instance()->databasePath();
    KReqbar::release();
    // The web server's user reaches the database directory, and may make files in it.
    ASSERT_EQ(::chmod(QFile::encodeName(_install.root()).constData(), 0755), 0);
    const QByteArray dir = QFile::encodeName(_install.path(QStringLiteral("var/db")));
    const QByteArray file = QFile::encodeName(path);
    // SQLite creates the -wal and -shm files beside the database, so the worker needs write access
    // to the directory as well as to the file.
    ASSERT_EQ(::chown(dir.constData(), uid, gid), 0);
    ASSERT_EQ(::chown(file.constData(), uid, gid), 0);
    ASSERT_EQ(::chmod(file.constData(), 0660), 0);
    const QString root = _install.root();
    // The privileges are dropped in a forked child, so the test itself stays root. The dropper
    // lives until the writes are done, and the exit code says whether all 3 requests were stored.
    auto worker = [root, uid, gid](const QString& url) {
        return ForkedChild::wait(ForkedChild::start([root, uid, gid, url] {
                                     KPrivilegesDropper asWebServer(uid, gid);
                                     return writeRequests(root, url, 3) == 3 ? 0 : 1;
                                 }),
                                 60000);
    };
    // The files left by the first round are removed at the start of the second, so that the other
    // party gets to make them.
    for (const bool rootFirst : {true, false}) {
        SCOPED_TRACE(rootFirst ? "root opens first" : "the worker opens first");
        for (const char* suffix : {"-wal", "-shm"})
            QFile::remove(path + QLatin1String(suffix));
        // Each round has a URL of its own, which keeps its counts of 3 and 6 free of the other
        // round's requests.
        const QString url = rootFirst ? QStringLiteral("/root-first") : QStringLiteral("/worker-first");
        // Declared inside the loop, so root's connection is closed at the end of the round, before
        // the next one removes the log files.
        std::unique_ptr<Store> agent;
        if (rootFirst) {
            agent.reset(new Store(path));
            ASSERT_EQ(agent->value(QStringLiteral("pragma journal_mode = wal")).toString(), QStringLiteral("wal"));
            // Opening alone does not touch the log. Reading in write-ahead mode makes root's
            // connection create the two files before the worker comes.
            ASSERT_TRUE(agent->value(QStringLiteral("select count(*) from reqbar_requests")).isValid());
        }
        ASSERT_EQ(worker(url), 0);
        if (!agent)
            agent.reset(new Store(path));
        EXPECT_EQ(agent->value(QStringLiteral("select count(*) from reqbar_requests r join reqbar_requests_urls u "
                                              "on u.id = r.url_id where u.url = '%1'").arg(url))
                      .toInt(),
                  3);
        // Root's open reader keeps the files it made, or the worker's.
        for (const char* suffix : {"-wal", "-shm"}) {
            struct stat info;
            const QByteArray log = file + suffix;
            ASSERT_EQ(::stat(log.constData(), &info), 0) << suffix;
            // Whoever made the files, their owner, group and mode must be those set on the
            // database above. With root's own ownership the worker could not open them.
            EXPECT_EQ(info.st_uid, uid) << suffix;
            EXPECT_EQ(info.st_gid, gid) << suffix;
            EXPECT_EQ(info.st_mode & 0777, 0660u) << suffix;
        }
        // The worker writes again beside the open reader.
        EXPECT_EQ(worker(url), 0);
        EXPECT_EQ(agent->value(QStringLiteral("select count(*) from reqbar_requests r join reqbar_requests_urls u "
                                              "on u.id = r.url_id where u.url = '%1'").arg(url))
                      .toInt(),
                  6);
    }
}

// A worker whose database file has not changed since its last look skips
// the dictionary's data version: a change of another connection is still
// seen at the next request, with a rollback journal (the file's times move)
// and with a write-ahead log (they do not: the version is asked every time).
TEST_F(KReqbarTest, DictionaryChangesOfASettledFileAreSeenInEitherJournalMode)
{
    KReqbar* store = KReqbar::instance();
    Store db(store->databasePath());
    // Longer than the file times' step: the look after it may stand for the file.
    const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
    // The store is the same object in both passes, so what it kept from the first is still there
    // when the journal mode changes.
    for (const bool wal : {false, true}) {
        SCOPED_TRACE(wal ? "write-ahead log" : "rollback journal");
        if (wal) {
            // Switched through the checking connection. The mode is a property of the file, so the
            // store's connection has to follow it.
            ASSERT_EQ(db.value(QStringLiteral("pragma journal_mode = wal")).toString(), QStringLiteral("wal"));
        }
        settle();
        EXPECT_FALSE(store->isAgentAllowed("Probe/1.0"));
        // Asked twice on purpose: the first look after the pause takes note of the settled file,
        // and the second may then rely on that note.
        EXPECT_FALSE(store->isAgentAllowed("Probe/1.0")) << "the unchanged file";
        ASSERT_TRUE(db.exec(QStringLiteral("insert into reqbar_user_agent (name, version, user_agent_string) "
                                           "values ('Probe', '1', 'Probe/')")));
        EXPECT_TRUE(store->isAgentAllowed("Probe/1.0")) << "added right after a look";
        settle();
        EXPECT_TRUE(store->isAgentAllowed("Probe/1.0"));
        EXPECT_TRUE(store->isAgentAllowed("Probe/1.0"));
        ASSERT_TRUE(db.exec(QStringLiteral("delete from reqbar_user_agent where name = 'Probe'")));
        // The entry was found twice just before this, so a true here would be an answer from the
        // kept dictionary.
        EXPECT_FALSE(store->isAgentAllowed("Probe/1.0")) << "removed right after a look";
    }
    // A store file removed after a look leaves the built-in list.
    ASSERT_TRUE(db.exec(QStringLiteral("insert into reqbar_user_agent (name, version, user_agent_string) "
                                       "values ('Probe', '1', 'Probe/')")));
    // The entry is loaded and confirmed first, so the answer after the removal cannot come from a
    // dictionary that never held it.
    settle();
    EXPECT_TRUE(store->isAgentAllowed("Probe/1.0"));
    EXPECT_TRUE(store->isAgentAllowed("Probe/1.0"));
    // The store still has this file open, and on Unix an open file stays readable after its name
    // is gone. The store therefore has to notice that the path is missing.
    ASSERT_TRUE(QFile::remove(store->databasePath()));
    for (const char* suffix : {"-wal", "-shm"})
        QFile::remove(store->databasePath() + QLatin1String(suffix));
    EXPECT_FALSE(store->isAgentAllowed("Probe/1.0"));
    // The built-in list knows this agent but not the probe, so the two checks together show which
    // list is in use.
    EXPECT_TRUE(store->isAgentAllowed("Mozilla/5.0 Firefox/120.0"));
}

TEST_F(KReqbarTest, ExtensionIndexFilesAreTheVisibleFoldersOxlenFilesInNameOrder)
{
    const QString dir = _install.path(QStringLiteral("tmp/extensions"));
    // "b" is created before "a", so creation order would give a wrong list, and "B" shows how case
    // sorts.
    for (const char* folder : {"b", "a", ".hidden", "e", "B"})
        _install.writeFile(QStringLiteral("tmp/extensions/%1/oxlen.php").arg(QLatin1String(folder)), "<?php\n");
    // The folder stays but its index file is gone, so "e" must be left out.
    QFile::remove(_install.path(QStringLiteral("tmp/extensions/e/oxlen.php")));
    _install.writeFile(QStringLiteral("tmp/extensions/d"), "not a folder");
    _install.writeFile(QStringLiteral("tmp/elsewhere/oxlen.php"), "<?php\n");
    // "c" links to a folder outside the directory and is followed, but it is listed under the
    // link's own path. "f" points to nothing and is skipped.
    ASSERT_TRUE(QFile::link(_install.path(QStringLiteral("tmp/elsewhere")), dir + QStringLiteral("/c")));
    ASSERT_TRUE(QFile::link(_install.path(QStringLiteral("tmp/missing")), dir + QStringLiteral("/f")));
    QStringList expected;
    // Upper case sorts before lower case, so "B" comes ahead of "a".
    for (const char* folder : {"B", "a", "b", "c"})
        expected << dir + QLatin1Char('/') + QLatin1String(folder) + QStringLiteral("/oxlen.php");
    EXPECT_EQ(KReqbar::instance()->loadExtensionsIndexFiles(dir), expected);
    // A trailing slash must not turn into a double one in the returned paths.
    EXPECT_EQ(KReqbar::instance()->loadExtensionsIndexFiles(dir + QStringLiteral("/")), expected);
    EXPECT_TRUE(KReqbar::instance()->loadExtensionsIndexFiles(_install.path(QStringLiteral("tmp/none"))).isEmpty());
}

TEST_F(KReqbarTest, CleanupKeepsTheRequestsOfTheLatestUrls)
{
    KReqbar* store = KReqbar::instance();
    // Four requests over three URLs, with "/a" used again after "/b". This tells the latest use of
    // a URL from its first.
    for (const char* url : {"/a", "/b", "/a", "/c"}) {
        store->reset();
        store->setRequest(QString::fromLatin1(url));
        store->write();
    }
    // Keeps the two URLs used last, "/c" and "/a", with every request they have. The first "/a"
    // stays although it is older than the "/b" that goes.
    store->cleanupDb(2);
    Store db(store->databasePath());
    EXPECT_EQ(db.value(QStringLiteral("select group_concat(u.url) from reqbar_requests r join reqbar_requests_urls u "
                                      "on u.id = r.url_id order by r.id")).toString(),
              QStringLiteral("/a,/a,/c"));
    // With a failure recorded, the next cleanup throws instead of running.
    store->setCleanupFailure(QStringLiteral("locked"));
    EXPECT_THROW(store->cleanupDb(1), KException);
}

TEST_F(KReqbarTest, ANewBacktraceGeneratorReplacesAndDeletesTheOldOne)
{
    int deleted = 0;
    Generator* first = new Generator(&deleted);
    EXPECT_TRUE(first->hasFlag(IBacktraceGenerator::kBtCollectErrorsAndWarnings));
    first->enableFlag(IBacktraceGenerator::kBtCollectErrorsAndWarnings, false);
    EXPECT_FALSE(first->hasFlag(IBacktraceGenerator::kBtCollectErrorsAndWarnings));
    // Switching one flag off leaves the others as they were.
    EXPECT_TRUE(first->hasFlag(IBacktraceGenerator::kBtCollectSqlQueries));
    // The store takes ownership from here on, so the test deletes neither generator.
    KReqbar::instance()->setBacktraceGenerator(first);
    KReqbar::instance()->setBacktraceGenerator(new Generator(&deleted));
    EXPECT_EQ(deleted, 1);
    // Releasing the store deletes the generator it still holds. TearDown releases once more, so
    // release() has to work without an instance.
    KReqbar::release();
    EXPECT_EQ(deleted, 2);
}

TEST_F(KReqbarTest, SelectiveAccessFollowsTheTokenFile)
{
    // The ttl in the token file is a point in time in epoch seconds, not a duration. An hour ahead
    // keeps "dev" alive, while the 1 given to "old" expired in 1970.
    const qint64 future = QDateTime::currentSecsSinceEpoch() + 3600;
    _install.writeFile(QStringLiteral("var/oxlen_selective_access.json"),
                       QStringLiteral("[{\"name\":\"dev\",\"token\":\"t1\",\"run_actions\":1,\"inject\":0,"
                                      "\"allowed_hosts\":[\"10.0.0.1\"],\"base_url\":\"http://site/\",\"ttl\":%1},"
                                      "{\"name\":\"old\",\"token\":\"t2\",\"run_actions\":0,\"inject\":1,"
                                      "\"allowed_hosts\":[],\"base_url\":\"\",\"ttl\":1}]")
                           .arg(future)
                           .toUtf8());
    // The token file has to be loaded before requestInit() is called, since that call is checked
    // against these entries.
    OxlenAccessManager::reloadIfNeeded(_install.path(QStringLiteral("var/oxlen_selective_access.json")), KDebug::STDERR, 60);
    const KovoServerInfo info(_install.root(), QString());
    // One request and the answer it must get. The first row satisfies all conditions, and the
    // later ones each fail one of them.
    struct Case {
        const char* addr;
        const char* url;
        const char* token;
        bool allowed;
    } cases[] = {
        {"10.0.0.1", "http://site/x", "t1", true},
        {"10.0.0.2", "http://site/x", "t1", false}, // host not listed
        {"10.0.0.1", "http://other/x", "t1", false}, // outside the base URL
        {"10.0.0.1", "http://site/x", "t2", false},  // expired
        {"10.0.0.1", "http://site/x", "", false},
    };
    for (const Case& c : cases) {
        // The answer is kept in static state and replaced by each call, so the refusals after the
        // first row also show that nothing carries over.
        OxlenAccessManager::requestInit(info, c.addr, c.url, c.token, KDebug::STDERR);
        EXPECT_EQ(OxlenAccessManager::isAllowed(), c.allowed) << c.addr << " " << c.url << " " << c.token;
    }
    // The last row was refused, so the good request is made again to read the rights of "dev",
    // which are run_actions 1 and inject 0.
    OxlenAccessManager::requestInit(info, "10.0.0.1", "http://site/x", "t1", KDebug::STDERR);
    EXPECT_TRUE(OxlenAccessManager::_canRunActions);
    EXPECT_FALSE(OxlenAccessManager::isCanInject());
    // Static state would outlast this test, so the access is given up at the end.
    OxlenAccessManager::reset();
    EXPECT_FALSE(OxlenAccessManager::isAllowed());
}
