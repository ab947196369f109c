// The monitoring and tracing tasks run through the queue on a single
// server's SQLite databases: the rules file read back by the monitor's
// loader, the URL-statistics rules and their marker, the up-time stamp in a
// real shared-memory file, the code-trace batches and the message centre.
#include "KDb.h"
#include "KDbConnection.h"
#include "KEventHandler.h"
#include "KException.h"
#include "KMEventRule.h"
#include "KMEventRules.h"
#include "KMEventRulesSetMgr.h"
#include "KMMapAllocator.h"
#include "NCACalltraceEvent.h"
#include "NCADbInitData.h"
#include "NCAEventDispatcher.h"
#include "NCAMonitorRulesUpdatedEvent.h"
#include "NCAMonitorTaskHandler.h"
#include "NCATask.h"
#include "NCATaskDispatchTable.h"
#include "NCATaskType.h"
#include "NCATestDaemon.h"
#include "TestEnvironment.h"
#include "TestSqlScript.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <cstdlib>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// The expected rows and files are read from the source tree, not from the test installation, so a
// task cannot overwrite them.
QString dataFile(const QString& name)
{
    return TestInstallation::sourceDir() + QStringLiteral("/tests/daemons/nca/data/") + name;
}

// A file that cannot be opened reads as empty, just like an empty one. Where a test compares with
// content read earlier, it therefore first asserts that this content is not empty.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// Records the events the tasks raise on the main bus.
class EventRecorder : public KEventHandler
{
public:
    EventRecorder() : KEventHandler(NCAEventDispatcher::get())
    {
        connectEvent(47, this, &EventRecorder::onRules);
        connectEvent(95, this, &EventRecorder::onTraces);
        connectEvent(96, this, &EventRecorder::onTracesDeleted);
    }
    // The bus is shared between tests, so each connection made in the constructor is undone here
    // with the same id and method.
    ~EventRecorder() override
    {
        disconnectEvent(47, this, &EventRecorder::onRules);
        disconnectEvent(95, this, &EventRecorder::onTraces);
        disconnectEvent(96, this, &EventRecorder::onTracesDeleted);
    }
    void onRules(NCAMonitorRulesUpdatedEvent&) { seen << QStringLiteral("47"); }
    // Each trace event adds to both lists: seen keeps its place among the other events, batches
    // keeps its ids. Clear both before a new run, or the old batches are counted again.
    void onTraces(NCACalltraceEvent& event)
    {
        seen << QStringLiteral("95");
        batches << event._traces;
    }
    void onTracesDeleted(NCAEvent&) { seen << QStringLiteral("96"); }

    QStringList seen;
    QList<QStringList> batches;
};

// Gives each test a single server with fresh node, deployment and URL-statistics databases, the
// monitor handlers in the dispatch table and a recorder on the bus. Tests queue a row with
// runTask() and then look at the files, the tables, the log and the recorded events.
class NCAMonitorTaskTest : public NCADaemonFixture
{
protected:
    void SetUp() override
    {
        NCADaemonFixture::SetUp();
        if (HasFatalFailure())
            return;
        QString error;
        // The schemas must be in place before the KDb below is opened on them, because the tasks
        // expect their tables to exist.
        ASSERT_TRUE(TestSqlScript::runOnSqliteFile(install.path(QStringLiteral("var/db/nca.db")),
                                                   install.path(QStringLiteral("share/nca_sqlite_create_schema.sql")),
                                                   &error))
            << error.toStdString();
        ASSERT_TRUE(TestSqlScript::runOnSqliteFile(
            install.path(QStringLiteral("var/db/deployment.db")),
            install.path(QStringLiteral("share/deployment_sqlite_create_database.sql")), &error))
            << error.toStdString();
        // The statistics extension owns this table; the tasks only add and remove rows.
        QSqlDatabase apm = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("test-apm"));
        apm.setDatabaseName(install.path(QStringLiteral("var/db/urlscope.db")));
        ASSERT_TRUE(apm.open());
        ASSERT_TRUE(QSqlQuery(apm).exec(QStringLiteral(
            "create table apm_url_rules (id integer primary key autoincrement, url text, status text, type text, "
            "creation_time integer)")));
        // Qt wants no handle left on a connection when it is removed, so the database is closed
        // and the local copy emptied before removeDatabase().
        apm.close();
        apm = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("test-apm"));

        loadConfig();
        // The node id is set before the database settings are made from the configuration. It is
        // the same 3 that runTask() puts into its rows by default.
        NCA::_config->_nodeId = 3;
        NCADbInitData settings(*NCA::_config);
        db.reset(new KDb(&settings));
        conn = db->getConnection();
        ASSERT_TRUE(conn);
        // Fills the process-wide dispatch table; TearDown takes the same handlers out again.
        NCAMonitorTaskHandler::installAll();
        recorder.reset(new EventRecorder);
    }
    void TearDown() override
    {
        recorder.reset();
        // The table outlives the test, so a handler left in it would be visible to whichever test
        // runs next.
        for (int id : {20, 58, 62, 63, 64, 71})
            NCATaskDispatchTable::remove(id);
        // The connection is given up before the KDb that handed it out is destroyed.
        conn = KDbConnectionPtr();
        db.reset();
        NCADaemonFixture::TearDown();
    }

    // Reads through a connection of its own, so it sees only what has been committed to the file,
    // not what is still open on conn. Every value comes back as text, and a NULL as an empty
    // string.
    QList<QStringList> rows(const QString& file, const QString& select)
    {
        QList<QStringList> result;
        {
            // The inner block ends the life of the query and the handle before the connection is
            // removed by name; without it Qt would warn that the connection is still in use.
            QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("test-read"));
            other.setDatabaseName(install.path(QStringLiteral("var/db/") + file));
            EXPECT_TRUE(other.open());
            QSqlQuery q(other);
            EXPECT_TRUE(q.exec(select)) << q.lastError().text().toStdString();
            while (q.next()) {
                QStringList row;
                for (int i = 0; i < q.record().count(); ++i)
                    row << q.value(i).toString();
                result << row;
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("test-read"));
        return result;
    }
    QList<QStringList> apmRules()
    {
        return rows(QStringLiteral("urlscope.db"),
                    QStringLiteral("select id, url, status, type, creation_time from apm_url_rules order by id"));
    }

    /// Queues a row as the GUI does and runs it through the dispatcher.
    void runTask(int taskId, const QByteArray& extra, int nodeId = 3)
    {
        // An exception from the handler passes through this method, which is what the EXPECT_THROW
        // checks rely on. A failed ASSERT, in contrast, only leaves this method, and the calling
        // test goes on.
        QSqlQuery q(conn->getDatabase());
        q.prepare(QStringLiteral("INSERT INTO NCA_TASKS (NODE_ID, TASK_ID, EXTRA_DATA, AUDIT_ID, IN_PROGRESS, "
                                 "OWNER_NODE_ID) VALUES (?, ?, ?, 0, 0, -1)"));
        q.addBindValue(nodeId);
        q.addBindValue(taskId);
        q.addBindValue(extra);
        ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
        NCATask task(*NCA::_config, nca->_context);
        // The load takes its row from the queue, not by the id just inserted. The check below
        // catches a row left over from an earlier task being run in its place.
        task.load(conn, false);
        ASSERT_EQ(task._taskId, taskId);
        task.process(*nca, *conn.Get());
    }
    int taskRows()
    {
        return rows(QStringLiteral("nca.db"), QStringLiteral("select count(*) from NCA_TASKS"))[0][0].toInt();
    }
    QString rulesFile() const { return NCA::_config->_confDir + QStringLiteral("/monitor_rules.json"); }
    // Built from the configuration at each call, so a test that changes _tempDir also moves the
    // path it looks at.
    QString marker() const { return NCA::_config->_tempDir + QStringLiteral("/apm_update"); }

    std::unique_ptr<KDb> db;
    KDbConnectionPtr conn;
    std::unique_ptr<EventRecorder> recorder;
};

TEST_F(NCAMonitorTaskTest, RulesTaskWritesTheFileTheMonitorReadsAndRaisesTheEventOnce)
{
    QString error;
    QSqlDatabase nodeDb = conn->getDatabase();
    ASSERT_TRUE(TestSqlScript::run(nodeDb, dataFile(QStringLiteral("monitor_rules_rows.sql")), &error))
        << error.toStdString();
    ASSERT_TRUE(TestSqlScript::runOnSqliteFile(install.path(QStringLiteral("var/db/deployment.db")),
                                               dataFile(QStringLiteral("deployment_rows.sql")), &error))
        << error.toStdString();
    // A node without a rules file yet gets one.
    QFile::remove(rulesFile());

    runTask(20, QByteArray());
    // The file is compared byte for byte, so a change in the order of keys or in the spacing fails
    // here too, even where the JSON means the same.
    EXPECT_EQ(readAll(rulesFile()), readAll(dataFile(QStringLiteral("monitor_rules.json"))));
    EXPECT_EQ(recorder->seen, QStringList({QStringLiteral("47")}));
    EXPECT_EQ(taskRows(), 0);

    KMEventRulesSetMgr* rules = KMEventRulesSetMgr::get();
    // Loading the file with the monitor's own loader shows that the reader accepts it, which the
    // byte comparison alone cannot. The rules arrive in three sets, under -1, 10 and 20.
    rules->loadRulesFromFile(QFile::encodeName(rulesFile()), true);
    EXPECT_EQ(rules->rulesSet().getMap().keys(), QList<qint32>({-1, 10, 20}));

    // A rule removed in the GUI is gone from the next file.
    QSqlQuery(nodeDb).exec(QStringLiteral("delete from NCA_MONITOR_RULES where APP_ID = 20"));
    // The row is already deleted but the file still has the rule: it changes only when the task
    // runs. This also keeps the next check from passing on a text that was never there.
    ASSERT_TRUE(readAll(rulesFile()).contains("Blog custom"));
    runTask(20, QByteArray());
    const QByteArray second = readAll(rulesFile());
    EXPECT_FALSE(second.contains("Blog custom"));
    EXPECT_TRUE(second.contains("Slow request"));
    EXPECT_EQ(recorder->seen.size(), 2);

    // The export without the event, as the deployment restart and the enable use it.
    NCATask task(*NCA::_config, nca->_context);
    // Called directly, without a queue row. The count of events stays at 2, so raising the event
    // belongs to the task and not to the export.
    NCAMonitorTaskHandler::exportMonitorRules(task, *conn.Get());
    EXPECT_EQ(recorder->seen.size(), 2);
}

// A fresh node's rule tables hold the default rule set; the first rules task
// must hand the monitor the same rules the installation ships, or a node
// stops reporting what it reported before the GUI touched any rule.
TEST_F(NCAMonitorTaskTest, DefaultRulesExportAsTheRulesTheInstallationShips)
{
    // Turns a rules file into sorted text, one line per rule, so that two files can be compared
    // whatever the order of their rules and conditions. Only the id, type, name, enabled flag,
    // severity and conditions take part; the application a rule stands under and its other keys do
    // not.
    const auto ruleSet = [](const QByteArray& file) {
        QStringList rules;
        for (const QJsonValue& app : QJsonDocument::fromJson(file).array()) {
            for (const QJsonValue& value : app.toObject().value(QStringLiteral("rules")).toArray()) {
                const QJsonObject rule = value.toObject();
                QStringList conditions;
                for (const QJsonValue& condition : rule.value(QStringLiteral("conditions")).toArray())
                    conditions << condition.toObject().value(QStringLiteral("attribute")).toString() + QLatin1Char(' ') +
                                      condition.toObject().value(QStringLiteral("operation")).toString() +
                                      QLatin1Char(' ') + condition.toObject().value(QStringLiteral("operand")).toString();
                // A trigger's condition row also carries its rule's id, so the
                // export lists it twice: the same test, the same rule.
                conditions.removeDuplicates();
                conditions.sort();
                // A rule becomes, for example, "7 type name enabled=1 severity=0 [attribute
                // operation operand]", with several conditions joined by commas.
                rules << QStringLiteral("%1 %2 %3 enabled=%4 severity=%5 [%6]")
                             .arg(rule.value(QStringLiteral("rule-id")).toInt())
                             .arg(rule.value(QStringLiteral("rule-type")).toString(),
                                  rule.value(QStringLiteral("rule-name")).toString())
                             .arg(rule.value(QStringLiteral("enabled")).toBool())
                             .arg(rule.value(QStringLiteral("severity")).toInt())
                             .arg(conditions.join(QStringLiteral(", ")));
            }
        }
        rules.sort();
        return rules.join(QLatin1Char('\n')).toStdString();
    };
    // Must be read before the task runs, because the task writes to this same path. Read later,
    // the export would be compared with itself.
    const std::string shipped = ruleSet(readAll(rulesFile()));
    ASSERT_FALSE(shipped.empty());
    QString error;
    QSqlDatabase nodeDb = conn->getDatabase();
    // Fills the rule tables with the default set, as on a fresh node; SetUp only creates the
    // tables.
    ASSERT_TRUE(TestSqlScript::run(nodeDb, install.path(QStringLiteral("share/create_monitor_rules_fixtures.sql")),
                                   &error))
        << error.toStdString();

    runTask(20, QByteArray());
    EXPECT_EQ(ruleSet(readAll(rulesFile())), shipped);
}

TEST_F(NCAMonitorTaskTest, RulesTaskThatCannotReadTheRulesRaisesNoEventAndKeepsTheFile)
{
    // A first good run gives the file a known content that the failing run must leave alone.
    runTask(20, QByteArray());
    const QByteArray before = readAll(rulesFile());
    ASSERT_FALSE(before.isEmpty()) << "with nothing installed the file holds the global object";
    // Without the table the rules cannot be read at all, which differs from an empty table: that
    // one gives a valid file, as the first run showed.
    ASSERT_TRUE(QSqlQuery(conn->getDatabase()).exec(QStringLiteral("drop table NCA_MONITOR_RULES")));
    recorder->seen.clear();
    EXPECT_THROW(runTask(20, QByteArray()), KException);
    EXPECT_TRUE(recorder->seen.isEmpty());
    EXPECT_EQ(readAll(rulesFile()), before);
    // The row is gone although the task threw, so a failing task does not stay in the queue to be
    // run again.
    EXPECT_EQ(taskRows(), 0);
}

TEST_F(NCAMonitorTaskTest, ApmRuleTasksChangeTheRulesAndTouchTheMarker)
{
    const qint64 start = QDateTime::currentSecsSinceEpoch();
    // The quotes in this URL would end an SQL string if the text were pasted into the statement;
    // it must come back unchanged.
    runTask(62, R"({"ruleUrl": "http://shop.example/cart?x='1'"})");
    runTask(62, R"({"ruleUrl": "/a"})");
    runTask(62, R"({"ruleUrl": "/b"})");
    runTask(62, R"({"ruleUrl": "/c"})");
    QList<QStringList> stored = apmRules();
    ASSERT_EQ(stored.size(), 4);
    EXPECT_EQ(stored[0].mid(1, 3), QStringList({QStringLiteral("http://shop.example/cart?x='1'"),
                                                QStringLiteral("enabled"), QStringLiteral("exact")}));
    // The creation time is not known exactly, so it has to lie between the second noted before the
    // first task and the present one.
    EXPECT_GE(stored[0][4].toLongLong(), start);
    EXPECT_LE(stored[0][4].toLongLong(), QDateTime::currentSecsSinceEpoch());
    EXPECT_TRUE(QFileInfo::exists(marker()));

    // Three ids as text with blanks and as a number; the fourth rule stays.
    QFile::remove(marker());
    // In a fresh table the ids are 1, 2 and 3, so the extra data reads {"ruleIds": [" 1 ", "2",
    // 3]}. All three forms must work, and /c with id 4 is left.
    runTask(
        63,
        QStringLiteral(R"({"ruleIds": [" %1 ", "%2", %3]})").arg(stored[0][0], stored[1][0], stored[2][0]).toUtf8());
    EXPECT_EQ(apmRules().size(), 1);
    EXPECT_EQ(apmRules()[0][1], QStringLiteral("/c"));
    EXPECT_TRUE(QFileInfo::exists(marker()));

    // An empty list deletes nothing and still tells the extension to reload.
    QFile::remove(marker());
    runTask(63, R"({"ruleIds": []})");
    EXPECT_EQ(apmRules().size(), 1);
    EXPECT_TRUE(QFileInfo::exists(marker()));
    EXPECT_TRUE(log().contains(QStringLiteral("Deleting APM rules")));
}

TEST_F(NCAMonitorTaskTest, ApmRuleTasksWithBadDataFailAndLeaveTheMarkerAlone)
{
    struct Case
    {
        int taskId;
        QByteArray extra;
    };
    // In order: no JSON, an object without ruleUrl, ruleIds as text instead of a list, a list
    // instead of an object, and no data at all. None may store a rule or create the marker, since
    // the marker makes the extension reload.
    for (const Case& c : {Case{62, "not json"}, Case{62, R"({"url": "/a"})"}, Case{63, R"({"ruleIds": "1"})"},
                          Case{63, "[1, 2]"}, Case{62, ""}}) {
        EXPECT_THROW(runTask(c.taskId, c.extra), KException) << c.extra.constData();
        EXPECT_FALSE(QFileInfo::exists(marker())) << c.extra.constData();
    }
    EXPECT_TRUE(apmRules().isEmpty());
    EXPECT_EQ(taskRows(), 0);

    // A marker that cannot be written is logged; the rule is stored all the same.
    NCA::_config->_tempDir = install.path(QStringLiteral("no/such/dir"));
    // Runs without an exception: by the time the marker fails the rule is already stored, and it
    // stays.
    runTask(62, R"({"ruleUrl": "/kept"})");
    EXPECT_EQ(apmRules().size(), 1);
    EXPECT_TRUE(
        log().contains(QStringLiteral("Unable to open %1/apm_update for writing.").arg(NCA::_config->_tempDir)));
}

TEST_F(NCAMonitorTaskTest, TheMarkerIsTheAgentsOwnFileNeverALinkPutAtItsName)
{
    // The temporary directory is shared with the web server's group.
    QTemporaryDir outside;
    // The link's target lies outside the installation and has a known content, so a write that
    // followed the link would show up in it.
    const QString precious = TestFiles::write(outside.filePath(QStringLiteral("precious")), "keep me");
    ASSERT_TRUE(QFile::link(precious, marker()));
    runTask(62, R"({"ruleUrl": "/linked"})");
    EXPECT_EQ(TestFiles::read(precious), QByteArray("keep me"));
    // An intact target is not enough: the marker must also exist as a plain file in place of the
    // link, or the extension would have nothing to notice.
    EXPECT_FALSE(QFileInfo(marker()).isSymLink());
    EXPECT_TRUE(QFileInfo(marker()).isFile());
}

TEST_F(NCAMonitorTaskTest, ResetMonitorCacheStampsTheSharedUptime)
{
    const QByteArray dir = QFile::encodeName(install.path(QStringLiteral("tmp")));
    // The old value is kept because the environment belongs to the whole process and later tests
    // read it too.
    const QByteArray oldDir = qgetenv("KOVO_TMPDIR");
    // The segment's path depends on this directory, so it is set before the task or the allocator
    // looks for the file.
    qputenv("KOVO_TMPDIR", dir);

    // Before the event daemon made the segment, the task only logs.
    runTask(64, QByteArray());
    EXPECT_TRUE(log().contains(QStringLiteral("doResetMonitorCache:")));
    EXPECT_EQ(taskRows(), 0);

    KMMapAllocator segment;
    // The test plays the event daemon here: it makes the segment with room for one 64-bit time,
    // which the task then finds by name.
    ASSERT_TRUE(segment.create("CollectorUptimeSHM", sizeof(qint64))) << segment.errorString().toStdString();
    qint64* stamp = static_cast<qint64*>(segment.offsetToPtr(0, sizeof(qint64)));
    ASSERT_TRUE(stamp);
    *stamp = 1000;
    const qint64 start = QDateTime::currentSecsSinceEpoch();
    runTask(64, QByteArray());
    // The stamp was set to 1000 beforehand, far below the present time, so a value from start
    // onwards can only come from the task.
    EXPECT_GE(*stamp, start);
    EXPECT_LE(*stamp, QDateTime::currentSecsSinceEpoch());
    EXPECT_TRUE(log().contains(QStringLiteral("successfully reset the monitor uptime")));

    segment.close();
    ::unlink(KMMapAllocator::pathForName("CollectorUptimeSHM").constData());
    // Restored last, since the path for the unlink above is still built from the test's directory.
    // A null value means the variable was not set, so it is removed again and not set to an empty
    // text.
    if (oldDir.isNull())
        qunsetenv("KOVO_TMPDIR");
    else
        qputenv("KOVO_TMPDIR", oldDir);
}

TEST_F(NCAMonitorTaskTest, ResetMonitorCacheTrustsTheSegmentOfTheWebServersGroup)
{
    // Only root may give a file to a group the process is not in, so the test is skipped for
    // ordinary users.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file another group needs root";
    const struct group* webServer = ::getgrnam("www-data");
    // With group 0 or the process's own group the segment would be accepted without the setting,
    // and the test would show nothing about the web server's group.
    if (!webServer || webServer->gr_gid == 0 || webServer->gr_gid == ::getegid())
        GTEST_SKIP() << "needs a group www-data other than the process's own";
    const gid_t gid = webServer->gr_gid;
    const TestEnvironmentVariable tmpDir("KOVO_TMPDIR", QFile::encodeName(install.path(QStringLiteral("tmp"))));

    // The installation names the web server's group; the event daemon made
    // the segment with it, so that the web server's workers can read it.
    TestFiles::setIniDirectives(install.path(QStringLiteral("etc/KovoGlobalDirectives.ini")),
                                {{"kovo.httpd_gid", QByteArray::number(gid)}});
    // The directive was written after SetUp had loaded the configuration, so it has to be loaded
    // again; the node id is then set once more, as in SetUp.
    loadConfig();
    NCA::_config->_nodeId = 3;
    KMMapAllocator segment;
    // The group must be set before create(), which makes the file.
    segment.setSharedGroup(gid);
    ASSERT_TRUE(segment.create("CollectorUptimeSHM", sizeof(qint64))) << segment.errorString().toStdString();
    qint64* stamp = static_cast<qint64*>(segment.offsetToPtr(0, sizeof(qint64)));
    ASSERT_TRUE(stamp);
    struct stat st;
    ASSERT_EQ(::stat(KMMapAllocator::pathForName("CollectorUptimeSHM").constData(), &st), 0);
    // Makes sure the file really has the web server's group. Otherwise the acceptance below would
    // not be about that group.
    ASSERT_EQ(st.st_gid, gid);
    *stamp = 1000;

    const qint64 start = QDateTime::currentSecsSinceEpoch();
    runTask(64, QByteArray());
    EXPECT_GE(*stamp, start);
    // Has to be checked before the second run, because the log keeps growing and that run writes
    // this very message.
    EXPECT_FALSE(log().contains(QStringLiteral("may be changed by other users"))) << log().toStdString();

    // Any other group still makes the segment untrusted.
    ASSERT_EQ(::chown(KMMapAllocator::pathForName("CollectorUptimeSHM").constData(), uid_t(-1), gid + 1), 0);
    *stamp = 1000;
    runTask(64, QByteArray());
    // The refused task neither stamps the segment nor throws; the old 1000 and the log line are
    // the only signs.
    EXPECT_EQ(*stamp, 1000);
    EXPECT_TRUE(log().contains(QStringLiteral("doResetMonitorCache: Shared memory file may be changed by other users")));

    segment.close();
    ::unlink(KMMapAllocator::pathForName("CollectorUptimeSHM").constData());
}

// Gives a JSON list of distinct ids, each made from its index: traceIds(2) is
// ["0-trace_0","1-trace_7"]. The order can therefore be checked by looking at the first and last
// id.
QByteArray traceIds(int count, int from = 0)
{
    QStringList ids;
    for (int i = from; i < from + count; ++i)
        ids << QStringLiteral("\"%1-trace_%2\"").arg(i).arg(i * 7);
    return QStringLiteral("[%1]").arg(ids.join(QLatin1Char(','))).toUtf8();
}

TEST_F(NCAMonitorTaskTest, DeleteCalltraceHandsTheIdsOverInBatches)
{
    struct Case
    {
        int ids;
        QList<int> batches;
    };
    // The first id goes out alone and the rest in groups of at most 500. So 1001 ids give 1 + 500
    // + 500, one more id opens a fourth batch, and 2 ids already need two.
    for (const Case& c : {Case{1001, {1, 500, 500}}, Case{1002, {1, 500, 500, 1}}, Case{2, {1, 1}}, Case{1, {1}}}) {
        recorder->seen.clear();
        recorder->batches.clear();
        runTask(58, traceIds(c.ids), -1);
        QList<int> sizes;
        QStringList all;
        for (const QStringList& batch : recorder->batches) {
            sizes << batch.size();
            // Joining the batches again shows that no id is lost or added at a boundary, which the
            // sizes alone would not prove.
            all << batch;
        }
        EXPECT_EQ(sizes, c.batches) << c.ids;
        // Fatal, because first() and last() below need a list that is not empty.
        ASSERT_EQ(all.size(), c.ids);
        EXPECT_EQ(all.first(), QStringLiteral("0-trace_0"));
        EXPECT_EQ(all.last(), QStringLiteral("%1-trace_%2").arg(c.ids - 1).arg((c.ids - 1) * 7));
        // Event 96 comes once, after the last batch, so a listener can take it as the end of the
        // whole list and not of one batch.
        EXPECT_EQ(recorder->seen.last(), QStringLiteral("96"));
        EXPECT_EQ(recorder->seen.count(QStringLiteral("96")), 1);
        // A single server has no member to forward the row to.
        EXPECT_EQ(taskRows(), 0);
    }
    EXPECT_TRUE(log().contains(QStringLiteral("Will delete the following calltrace IDs: (0-trace_0)")));

    recorder->seen.clear();
    runTask(58, "[]", -1);
    // An empty list raises nothing, not even event 96. This differs from a list whose ids are all
    // refused, which still ends with 96.
    EXPECT_TRUE(recorder->seen.isEmpty());
}

TEST_F(NCAMonitorTaskTest, DeleteCalltraceHandsOverOnlyTraceIds)
{
    // Of the eight entries only a1 and b_2-c pass. Path parts, slashes, blanks, the empty text and
    // the number 17 are dropped one by one without failing the task. The two left over still
    // follow the pattern of one id first and then the rest.
    runTask(58, R"(["../../etc/passwd", "a1", "", "x/y", "b_2-c", 17, "..", "c 3"])");
    EXPECT_EQ(recorder->batches, QList<QStringList>({{QStringLiteral("a1")}, {QStringLiteral("b_2-c")}}));
    EXPECT_EQ(recorder->seen.last(), QStringLiteral("96"));
    EXPECT_TRUE(log().contains(QStringLiteral("Ignoring a calltrace id that is not a trace id: ../../etc/passwd")));

    recorder->seen.clear();
    recorder->batches.clear();
    runTask(58, R"(["../only"])");
    EXPECT_TRUE(recorder->batches.isEmpty());
    EXPECT_EQ(recorder->seen, QStringList({QStringLiteral("96")}));

    EXPECT_THROW(runTask(58, "not json"), KException);
    // Valid JSON is not enough: the ids must be the top-level list, and an object around them is
    // refused like broken text.
    EXPECT_THROW(runTask(58, R"({"ids": []})"), KException);
    EXPECT_EQ(taskRows(), 0);
}

TEST_F(NCAMonitorTaskTest, CalltraceWriteErrorBecomesAMessageCentreEntry)
{
    const QByteArray text = "Failed to write dump /var/dumps/x.amf: No space left on device";
    // The extra data of this task is plain text, not JSON, and has to reach the entry unchanged.
    runTask(71, text);
    const QList<QStringList> entries = rows(
        QStringLiteral("nca.db"), QStringLiteral("select TYPE, SEVERITY, NODE_ID, EXTRA_DATA from NCA_NOTIFICATIONS"));
    // Fatal, since the next check reads the first entry. It also shows that one error gives one
    // entry.
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0],
              QStringList({QStringLiteral("57"), QStringLiteral("2"), QStringLiteral("3"), QString::fromUtf8(text)}));
    EXPECT_EQ(taskRows(), 0);
}
} // namespace

namespace
{
// Needs no daemon or database: it only looks at the table's entries and runs none of the handlers.
TEST(NCATaskDispatchTableBuiltIn, RestartStateAndMonitorTasksHaveTheirHandlers)
{
    NCATaskDispatchTable::installBuiltHandlers();
    for (int id : {0, 6, 7, 15, 16, 17, 18, 19, 20, 29, 32, 33, 34, 35, 38, 58, 62, 63, 64, 65, 71, 73}) {
        const NCATaskDispatchTable::Entry* entry = NCATaskDispatchTable::find(id);
        // Fatal, because the entry is used on the next line; the id is printed to show which
        // handler is absent.
        ASSERT_TRUE(entry) << id;
        EXPECT_TRUE(entry->run) << id;
    }
    // The rows the handlers enter: only 0, 1 and 6 are queued again, and the
    // join, leave and enable tasks delete their own rows.
    QList<int> requeued;
    QList<int> ownRows;
    // The range is wider than the ids in use, and gaps are skipped. The two lists are thus
    // complete for it: a new handler that requeues or erases its own row must be added to the
    // expected values.
    for (int id = -1; id <= 82; ++id) {
        const NCATaskDispatchTable::Entry* entry = NCATaskDispatchTable::find(id);
        if (!entry)
            continue;
        EXPECT_EQ(entry->taskId, id);
        if (entry->requeueMessage)
            requeued << id;
        if (entry->rowEnd == NCATaskDispatchTable::ErasedByHandler)
            ownRows << id;
    }
    // The extra parentheses are needed because the macro would otherwise split its arguments at
    // the commas inside the braces.
    EXPECT_EQ(requeued, (QList<int>{0, 1, 6}));
    EXPECT_EQ(ownRows, (QList<int>{1, 3, 7, 13, 14, 51}));
    EXPECT_FALSE(NCATaskDispatchTable::find(nca::VoidTask));
    EXPECT_FALSE(NCATaskDispatchTable::find(nca::ReloadConfiguration));
    // Empties the process-wide table again, so that later tests see only the handlers they install
    // themselves.
    for (int id = -1; id <= 82; ++id)
        NCATaskDispatchTable::remove(id);
}
} // namespace
