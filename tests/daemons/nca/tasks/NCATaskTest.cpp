// The node task queue on the node database: claiming rows, the dispatcher's
// gates and row bookkeeping, the rows of every task id (the application-list
// change against a running event daemon), broadcasts and replies. Built
// twice: on SQLite (a single server) and, with KOVO_TEST_MARIADB, on the
// cluster's MySQL schema, where three claimers also share one table.
#include "KEventHandler.h"
#include "KException.h"
#include "KJSONRoot.h"
#include "KMMapAllocator.h"
#include "NCAClusterDbFixture.h"
#include "NCAEventDispatcher.h"
#include "NCAGenericReplySender.h"
#include "NCALog.h"
#include "NCANodeRestartEvent.h"
#include "NCATask.h"
#include "NCATaskDispatchTable.h"
#include "NCATaskType.h"
#include "UIReplySender.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QSet>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <algorithm>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#ifdef KOVO_TEST_MARIADB
// The macro is expanded before TEST_F turns the fixture name into a string, so the MariaDB build
// registers the same tests as the suite NCATaskMariaDbTest and the results of the two builds can
// be told apart.
#define NCATaskTest NCATaskMariaDbTest
#else
#include "EventdProcess.h"
#include "KMEventsReporter.h"
#endif

namespace
{
// SetUp writes this into the daemon's configuration. Several expectations spell the value out as
// "3" in strings and SQL, so a change here has to be carried into them as well.
const int THIS_NODE = 3;

/// An operation that records its calls and does what the test tells it.
class StubHandler
{
public:
    // Without an action the stub reports success, which the dispatcher takes as "done". An action
    // that returns false stands for work that could not be carried out now.
    explicit StubHandler(std::function<bool(NCATask&, KDbConnection&)> action = nullptr) : _action(action) {}
    // The call is recorded before the action runs, so the counters are also right for an action
    // that throws. The audit id has to be taken here, during the run, because the dispatcher sets
    // it back to 0 once the task ends.
    bool run(NCATask& task, NCA&, KDbConnection& connection, int argument)
    {
        ++calls;
        lastArgument = argument;
        lastAuditId = NCAEventDispatcher::get()->_currentAuditId;
        return _action ? _action(task, connection) : true;
    }
    std::function<bool(NCATask&, KDbConnection&)> _action;
    int calls = 0;
    // -100 means "not called yet". Neither 0 nor -1 would do, as both are arguments that a task
    // can really get.
    int lastArgument = -100;
    int lastAuditId = -100;
};

/// Counts node-restart events on the main bus.
class RestartEventCounter : public KEventHandler
{
public:
    // Events are counted from the moment of construction, so a test has to make the counter before
    // it calls the code that may send one.
    RestartEventCounter() : KEventHandler(NCAEventDispatcher::get()) { connectEvent(9, this, &RestartEventCounter::on); }
    void on(NCANodeRestartEvent& event)
    {
        ++count;
        redeploy = event._appsRedeployInProgress;
    }
    int count = 0;
    bool redeploy = false;
};

// Tests follow one path: addRow queues a row, claim loads it into a task, and process runs
// whatever operation the dispatch table holds, often one put there by stub. The table and the
// dispatcher's current audit id are shared by the whole process, so SetUp and TearDown bring them
// back to a known state.
class NCATaskTest : public NCAClusterDbFixture
{
protected:
    void SetUp() override
    {
        NCAClusterDbFixture::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone. Without this check
        // the lines below would go on with a fixture that was set up halfway.
        if (HasFatalFailure())
            return;
        NCA::_config->_nodeId = THIS_NODE;
        NCAEventDispatcher::get()->_currentAuditId = 0;
    }
    void TearDown() override
    {
        // Task ids run from 0 to 81, and the loop goes one past both ends. Stubs and built
        // handlers sit in a static table, so an entry left behind would be run by a later test.
        for (int id = -1; id <= 82; ++id)
            NCATaskDispatchTable::remove(id);
        NCAClusterDbFixture::TearDown();
    }

    /// Queues a ready row the way the GUI does; returns its sequence.
    int addRow(int nodeId, int taskId, const QByteArray& extra = QByteArray(), int inProgress = 0, int owner = -1)
    {
        // The insert goes through a connection other than conn, which does the claiming, so the
        // row reaches the claimer from another session as it does in service.
        KDbConnectionPtr other = db->getTemporaryConnection();
        QSqlQuery q(other->getDatabase());
        q.prepare(QStringLiteral("INSERT INTO NCA_TASKS (NODE_ID, TASK_ID, EXTRA_DATA, AUDIT_ID, IN_PROGRESS, "
                                 "OWNER_NODE_ID) VALUES (?, ?, ?, ?, ?, ?)"));
        q.addBindValue(nodeId);
        q.addBindValue(taskId);
        q.addBindValue(extra);
        // The audit id is derived from the task id so that tests can predict it: task 20 gets 200
        // and task 21 gets 210.
        q.addBindValue(taskId * 10);
        q.addBindValue(inProgress);
        q.addBindValue(owner);
        // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and does not
        // compile in a function that returns an int.
        EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
        return q.lastInsertId().toInt();
    }
    // Makes a new task for every call and loads at most one row into it. When nothing could be
    // claimed the task is still returned, with _taskId at -1, so callers check that field and not
    // the pointer.
    std::unique_ptr<NCATask> claim(bool ownRowsOnly = false)
    {
        std::unique_ptr<NCATask> task(new NCATask(*NCA::_config, nca->_context));
        task->load(conn, ownRowsOnly);
        return task;
    }
    std::shared_ptr<StubHandler> stub(int taskId, std::function<bool(NCATask&, KDbConnection&)> action = nullptr)
    {
        // The handlers' own row of the id, with the stub's operation in place of theirs.
        if (!NCATaskDispatchTable::find(taskId))
            NCATaskDispatchTable::installBuiltHandlers();
        // The lambda put into the table holds a copy of this pointer. The stub therefore lives as
        // long as its entry does, even when a test ignores the returned handler.
        auto handler = std::make_shared<StubHandler>(action);
        // Just the operation is exchanged. Who erases the row, the fixed argument and the requeue
        // texts stay those of the real entry, so the dispatcher's treatment of the id is still
        // what gets tested.
        EXPECT_TRUE(NCATaskDispatchTable::replaceOperation(
            taskId, [handler](NCATask& task, NCA& daemon, KDbConnection& connection, int argument) {
                return handler->run(task, daemon, connection, argument);
            }));
        return handler;
    }
    // Counts ready and claimed rows of all nodes alike, so 0 means that the table is empty.
    int taskRows() { return rows(QStringLiteral("select count(*) from NCA_TASKS"))[0][0].toInt(); }
};

// The text is built from the task's fields alone, so most of this test sets them by hand and needs
// no row. The last part sends a password through the real queue, to check the log as well.
TEST_F(NCATaskTest, DisplayTextIsExactAndNeverShowsAPassword)
{
    NCATask task(*NCA::_config, NCAContext());
    task._sequence = 12;
    task._taskId = 78;
    task._nodeId = 3;
    task._extraData = "{}";
    EXPECT_EQ(task.toString(), QStringLiteral("Task Sequence: 12, Task Id 78, Node Id 3 : Void task,  Node ID:3 Extra Data:{}"));
    task._taskId = 7;
    // An id without a display name leaves its place empty, hence the two blanks before "Node ID".
    EXPECT_EQ(task.toString(), QStringLiteral("Task Sequence: 12, Task Id 7, Node Id 3 :  Node ID:3 Extra Data:{}"));

    // Join requests carry the cluster database's password; the rest of the text stays as it was.
    const struct
    {
        // Inputs with a NUL inside give their length, since a QByteArray made from a plain literal
        // would end at the NUL. For example {"":"a\0b"} is 10 bytes with the NUL counted as one.
        QByteArray extra;
        QString shown;
    } cases[] = {
        {R"({"host":"db1","password":"s3cr\"et","port":"3306"})", R"({"host":"db1","password":"******","port":"3306"})"},
        {"{\"join\": {\"password\" : \"s3cret\"}}", "{\"join\": {\"password\" : \"******\"}}"},
        {R"({"password":12345,"user":"u"})", R"({"password":"******","user":"u"})"},
        // Every member whose name holds "password" in any case, and all that its value holds.
        {R"({"passwords":"list"})", R"({"passwords":"******"})"},
        {R"({"Password":"s","db_password":1,"DB_PASSWORD_2":null,"pass":"p"})",
         R"({"Password":"******","db_password":"******","DB_PASSWORD_2":"******","pass":"p"})"},
        {R"({"password":{"x":1,"y":["a",{"z":false}]},"b":null})",
         R"({"password":{"x":"******","y":["******",{"z":"******"}]},"b":null})"},
        {R"({"passwords":["a","b"],"c":["d"]})", R"({"passwords":["******","******"],"c":["d"]})"},
        // Keys spelt with escapes, known or not, and every copy of a key given twice.
        {R"({"passw\u006frd":"s3cret","password":"x"})", R"({"passw\u006frd":"******","password":"******"})"},
        {R"([{"p":"\u0041","password":true}])", R"([{"p":"\u0041","password":"******"}])"},
        {R"({"pa\ssword":"secret"})", R"({"password":"******"})"},
        {R"({"a":{"password":"s"},"a":1})", R"({"a":{"password":"******"},"a":1})"},
        {R"({"a":[1],"a":1})", R"({"a":[1],"a":1})"},
        // Numbers without a leading digit are numbers to lenient readers.
        {R"({"password":.1})", R"({"password":"******"})"},
        {R"({"password":-.5,"n":.25,"m":-01.})", R"({"password":"******","n":0.25,"m":-1})"},
        // What strict JSON cannot hold raw is written as escapes, so the text stays JSON.
        {QByteArray("{\"\":\"a\0b\"}", 10), R"({"":"a\u0000b"})"},
        {"{\"\":\"\\\xA2\"}", R"({"":"\u00a2"})"},
        {"{\"\":\"\xA2\xC3\xBC\"}", "{\"\":\"\\ufffd\xC3\xBC\"}"},
        // Not JSON: every byte shown, password members masked all the same.
        {"not json", "not json"},
        {QByteArray("a\0b", 3), QString::fromUtf8("a\0b", 3)},
        {R"({"password":"s3cret")", R"({"password":"******")"},
        // Whatever lies between the name and the value, which lenient readers may take for blanks.
        {QByteArray("{\"password\":\0\"secret\"}", 22), QString::fromUtf8("{\"password\":\0\"******\"}", 22)},
        {"{\"Password\"\x01:\x01\x02\"secret\"}", "{\"Password\"\x01:\x01\x02\"******\"}"},
        {"{\"db_password\" \x7f: x\n12,\"a\":\"b\"}", "{\"db_password\" \x7f: x\n\"******\",\"a\":\"b\"}"},
        {"{\"a\":1,\"PASSWORD\":\x01true", "{\"a\":1,\"PASSWORD\":\x01\"******\""},
        {"{\"note\":\"no password here\"\x01}", "{\"note\":\"no password here\"\x01}"},
        // A broken value masked may leave JSON: shown as JSON then, all masked.
        {R"({"password":1.2.3,"b":{"password":{"x":1}}})", R"({"password":"******","b":{"password":{"x":"******"}}})"},
        {R"({"password":nUll})", R"({"password":nUll})"},
    };
    // Masking goes by the member's name: "db_password" contains "password" and is masked, "pass"
    // does not and is shown. An object or array under such a name keeps its shape, and the values
    // inside become asterisks, so {"x":1} is shown as {"x":"******"}.
    for (const auto& c : cases) {
        task._extraData = c.extra;
        EXPECT_EQ(task.toString(), QStringLiteral("Task Sequence: 12, Task Id 7, Node Id 3 :  Node ID:3 Extra Data:") + c.shown)
            << c.extra.toStdString();
    }

    // Through the queue: claimed, processed and erased, and the log never had the secret.
    addRow(THIS_NODE, nca::Connect, R"({"host":"db1","password":"s3cr\"et"})");
    // The stub deletes the row itself, so the claim, the processing and the erase all have had
    // their chance to log the task before the log is searched.
    stub(nca::Connect, [](NCATask& t, KDbConnection& c) {
        t.erase(KDbConnectionPtr(&c, false));
        return true;
    });
    auto claimed = claim();
    ASSERT_EQ(claimed->_taskId, int(nca::Connect));
    claimed->process(*nca, *conn.Get());
    EXPECT_TRUE(log().contains(QStringLiteral("\"password\":\"******\"")));
    // The search is for the part of the password before its escaped quote, so a leak is found
    // however that quote would have been written to the log.
    EXPECT_FALSE(log().contains(QStringLiteral("s3cr")));
}

TEST_F(NCATaskTest, ClaimTakesTheOldestReadyRowOnce)
{
    // Empty table: nothing claimed, nothing locked.
    auto none = claim();
    // A task id of -1 is how load says that no row was claimed.
    EXPECT_EQ(none->_taskId, -1);
    EXPECT_TRUE(log().contains(QStringLiteral("No tasks \n")));

    // Only other nodes' rows and claimed rows.
    addRow(THIS_NODE + 1, 78);
    // IN_PROGRESS is 1 and the owner is node 4, so the row is out of reach although it is
    // addressed to this node.
    addRow(THIS_NODE, 78, QByteArray(), 1, THIS_NODE + 1);
    EXPECT_EQ(claim()->_taskId, -1);
    EXPECT_TRUE(log().contains(QStringLiteral("No tasks are available")));

    // Node id -1 addresses a row to any node. This row is queued before the node's own one, so the
    // next claim shows that the own-rows flag outweighs the order of the queue.
    const int anyNode = addRow(-1, 20, "{\"a\":1}");
    const int own = addRow(THIS_NODE, 21);
    // Own rows only: the row for any node waits.
    auto first = claim(true);
    EXPECT_EQ(first->_sequence, own);
    EXPECT_EQ(claim(true)->_taskId, -1);
    // Without the flag it is claimed, with every column read.
    auto second = claim();
    EXPECT_EQ(second->_sequence, anyNode);
    EXPECT_EQ(second->_nodeId, -1);
    EXPECT_EQ(second->_taskId, 20);
    EXPECT_EQ(second->_extraData, QByteArray("{\"a\":1}"));
    EXPECT_EQ(second->_auditId, 200);
    // The field keeps the value read from the row before it was claimed. In the table the column
    // is already 1, as the query below shows.
    EXPECT_FALSE(second->_inProgress);
    // Loading a row also makes its audit id the dispatcher's current one, here 20 * 10, before
    // process is called.
    EXPECT_EQ(NCAEventDispatcher::get()->_currentAuditId, 200);
    EXPECT_EQ(claim()->_taskId, -1);
    // The owner condition leaves out the row claimed by node 4. Rows come back by sequence, and
    // min and max put the expected pair in the same order.
    EXPECT_EQ(rows(QStringLiteral("select NCA_TASKS_SEQUENCE, IN_PROGRESS, OWNER_NODE_ID from NCA_TASKS "
                                  "where IN_PROGRESS=1 and OWNER_NODE_ID=%1 order by 1")
                       .arg(THIS_NODE)),
              (QList<QStringList>{{QString::number(std::min(anyNode, own)), "1", "3"},
                                  {QString::number(std::max(anyNode, own)), "1", "3"}}));

    // A lower sequence of this node goes before a later row for any node.
    const int own2 = addRow(THIS_NODE, 22);
    addRow(-1, 23);
    // Both rows are ready and open to this node, and the lower sequence wins. Together with
    // claim(true) above this shows that an own row gets no preference unless the flag asks for it.
    EXPECT_EQ(claim()->_sequence, own2);
}

TEST_F(NCATaskTest, InsertEraseCleanupAndClock)
{
    NCATask task(*NCA::_config, NCAContext());
    // -1 marks a task that has no row yet; insert replaces it with the sequence of the new row.
    EXPECT_EQ(task._sequence, -1);
    EXPECT_EQ(task._nodeId, THIS_NODE);
    EXPECT_EQ(NCATask::_filesMap.value(QStringLiteral("functions")), install.path(QStringLiteral("etc/functions.txt")));
    try {
        // Erasing a task that was not loaded or inserted has to throw before any SQL runs, and the
        // message names the bad sequence.
        task.erase(conn);
        FAIL() << "erase without a row";
    } catch (const KException& e) {
        EXPECT_STREQ(e.what(), "Unable to delete task: Invalid task sequence ID (-1)");
    }
    task._taskId = 78;
    // Three bytes with a NUL in the middle. SQLite's length() stops at the first NUL of a text
    // value, so the 3 expected below shows that the data was bound as binary and stored whole.
    task._extraData = QByteArray("a\0b", 3);
    task.insert(conn);
    const int first = task._sequence;
    EXPECT_GT(first, 0);
    // A second insert of the same object adds another row and moves _sequence on to it. The object
    // then no longer refers to the first row, which is why one row is left after the erases below.
    task.insert(conn);
    EXPECT_GT(task._sequence, first);
    EXPECT_EQ(rows(QStringLiteral("select NODE_ID, TASK_ID, length(EXTRA_DATA), IN_PROGRESS from NCA_TASKS")),
              (QList<QStringList>{{"3", "78", "3", "0"}, {"3", "78", "3", "0"}}));
    task.erase(conn);
    // The row is already gone. That is logged but does not throw, so a handler may erase its row
    // even when the dispatcher erases it again afterwards.
    task.erase(conn);
    EXPECT_TRUE(log().contains(QStringLiteral("Did not delete task %1 as expected").arg(task._sequence)));
    EXPECT_EQ(taskRows(), 1);

    // Inserting into a missing table names the driver's error.
    sql(QStringLiteral("drop table NCA_TASKS"));
    try {
        task.insert(conn);
        FAIL() << "insert without table";
    } catch (const KException& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(QStringLiteral("Failed to insert new task: "))) << e.what();
    }

    const qint64 now = ::time(nullptr);
    const qint64 dbTime = NCATask::getDatabaseTime(*conn.Get());
    // The database clock is compared with the local one as Unix seconds. Five seconds leave room
    // for a slow run, while a time zone mistake would show up as 1800 or more.
    EXPECT_LE(std::llabs(dbTime - now), 5);
}

// The main loop builds a task every pass to probe for a row; the installation
// record (five ini files) is read only when a handler asks for it, and then
// as the files stand at that moment.
TEST_F(NCATaskTest, TheInstallationRecordIsReadWhenFirstAskedForAndThenKept)
{
    install.setGlobalDirective("kovo.user_webserver_port", "8111");
    NCATask task(*NCA::_config, NCAContext());
    // Changed after the task was built but before the record is asked for. A constructor that read
    // the files would give 8111 below, not 8222.
    install.setGlobalDirective("kovo.user_webserver_port", "8222");
    KovoServerInfo& info = task.serverInfo();
    EXPECT_EQ(info.getUserWebserverPort(), 8222) << "read when asked for, not when the task was built";
    EXPECT_EQ(info.getRoot(), NCA::_config->_installDir);
    install.setGlobalDirective("kovo.user_webserver_port", "8333");
    // The same object comes back, so a reference a handler took earlier stays valid and agrees
    // with later calls in the same task.
    EXPECT_EQ(&task.serverInfo(), &info);
    EXPECT_EQ(task.serverInfo().getUserWebserverPort(), 8222) << "one record for the task's life";
    NCATask next(*NCA::_config, NCAContext());
    EXPECT_EQ(next.serverInfo().getUserWebserverPort(), 8333) << "a new task reads the files again";
}

TEST_F(NCATaskTest, CleanupKeepsJoinsExportsToolbarClaimsAndTheRowsItIsToldAreHeld)
{
    // The map is sorted by its key, the sequence, so walking it gives the rows in the order of the
    // final query.
    QMap<int, int> kept;
    // This node's claims on these four ids survive the clean-up although they look just like the
    // claims that go.
    for (int id : {3, 47, 51, 59})
        kept.insert(addRow(THIS_NODE, id, QByteArray(), 1, THIS_NODE), id);
    kept.insert(addRow(7, 78, QByteArray(), 1, 7), 78);           // another node's claim
    kept.insert(addRow(THIS_NODE, 78), 78);                        // ready rows are never touched
    kept.insert(addRow(-1, 0), 0);
    addRow(THIS_NODE, 0, QByteArray(), 1, THIS_NODE);              // own claims go
    addRow(-1, 78, QByteArray(), 1, THIS_NODE);                    // claimed by this node
    addRow(THIS_NODE, 44, QByteArray(), 1, 7);                     // addressed to this node
    const int held = addRow(THIS_NODE, 61, QByteArray(), 1, THIS_NODE); // still to be run by the caller
    kept.insert(held, 61);
    // The three deleted rows are tasks 0, 78 and 44. A claim counts as this node's when it is the
    // owner or the addressee, so the row for node 3 that node 7 had claimed goes too. The held row
    // would have been the fourth.
    EXPECT_EQ(NCATask::cleanup(conn, *NCA::_config, {held}), 3);
    QList<QStringList> expected;
    for (auto it = kept.cbegin(); it != kept.cend(); ++it)
        expected << QStringList{QString::number(it.key()), QString::number(it.value())};
    EXPECT_EQ(rows(QStringLiteral("select NCA_TASKS_SEQUENCE, TASK_ID from NCA_TASKS order by 1")), expected);
    // A second run finds nothing more to delete, so the clean-up can be repeated without harm.
    EXPECT_EQ(NCATask::cleanup(conn, *NCA::_config, {held}), 0);
    EXPECT_EQ(NCATask::cleanup(conn, *NCA::_config), 1) << "no longer held, it is a claim like the others";
}

TEST_F(NCATaskTest, UnknownAndVoidTasksDropTheRow)
{
    // Six ids are gaps inside the valid range; 82 and -5 lie outside it. All are claimed like
    // normal rows, and the dispatcher has to drop them, or they would stay in the table as claimed
    // rows.
    for (int id : {30, 31, 36, 37, 41, 46, 82, -5}) {
        addRow(THIS_NODE, id);
        auto task = claim();
        ASSERT_EQ(task->_taskId, id);
        task->process(*nca, *conn.Get());
        EXPECT_TRUE(log().contains(QStringLiteral("Loaded an Unknown task : %1 \n").arg(id))) << id;
        EXPECT_EQ(taskRows(), 0) << id;
    }
    // A void task does nothing but is a known id: its row goes in the same way.
    addRow(THIS_NODE, nca::VoidTask);
    claim()->process(*nca, *conn.Get());
    EXPECT_EQ(taskRows(), 0);
}

// Every other id has work: its row says who erases it, what argument its
// operation gets and what is logged when it must run again.
TEST_F(NCATaskTest, EveryTaskIdHasTheRowOfItsTask)
{
    // Without this call the table would hold no entries. TearDown removes them again.
    NCATaskDispatchTable::installBuiltHandlers();
    const QSet<int> unknown{30, 31, 36, 37, 41, 46};
    // These two are carried out by the dispatcher itself, so a lookup finds no entry although the
    // ids are valid.
    const QSet<int> dispatchersOwn{nca::ReloadConfiguration, nca::VoidTask};
    // For these ids the dispatcher leaves the row alone and the operation has to delete it. A
    // handler that forgets to do so leaves a claimed row behind.
    const QSet<int> erasedByHandler{1, 3, 7, 13, 14, 51};
    // Ids that are not listed are expected to have 0. Several handlers are told by this number
    // which of several tasks they are running.
    const QMap<int, int> arguments{{3, 0}, {51, 1}, {4, 1},  {5, 1},  {10, 0}, {11, 0}, {12, 0}, {15, 0}, {16, 1},
                                   {17, 2}, {18, 3}, {19, 4}, {29, 5}, {73, 7}, {20, 1}, {56, 1}, {57, 0}};
    const struct
    {
        int taskId;
        const char* message;
        const char* error;
    } requeued[] = {
        {0, "Could not perform restart, requeuing the request", "Failed to re-queue restart request."},
        {1, "Could not perform shutdown, requeuing the request", "Failed to re-queue shutdown request."},
        {6, "Could not disable server, requeuing the request", "Failed to re-queue disable server request."},
    };
    // Starts and ends one past the valid ids, so an entry added outside the range is noticed too.
    for (int id = -1; id <= 82; ++id) {
        const NCATaskDispatchTable::Entry* entry = NCATaskDispatchTable::find(id);
        if (id < 0 || id > 81 || unknown.contains(id) || dispatchersOwn.contains(id)) {
            EXPECT_FALSE(entry) << id;
            continue;
        }
        ASSERT_TRUE(entry) << id;
        EXPECT_EQ(entry->taskId, id);
        EXPECT_TRUE(entry->run) << id;
        EXPECT_EQ(entry->rowEnd, erasedByHandler.contains(id) ? NCATaskDispatchTable::ErasedByHandler
                                                              : NCATaskDispatchTable::EraseAfter)
            << id;
        EXPECT_EQ(entry->argument, arguments.value(id, 0)) << id;
        // An id that is not in the list gives the end iterator. Its entry then has to have null
        // texts, so that a task which gains or loses its requeue texts fails the test.
        const auto* texts = std::find_if(std::begin(requeued), std::end(requeued),
                                         [id](const auto& r) { return r.taskId == id; });
        if (texts == std::end(requeued)) {
            EXPECT_EQ(entry->requeueMessage, nullptr) << id;
            EXPECT_EQ(entry->requeueError, nullptr) << id;
        } else {
            EXPECT_STREQ(entry->requeueMessage, texts->message) << id;
            EXPECT_STREQ(entry->requeueError, texts->error) << id;
        }
    }
}

// Without the event daemon's segment the application-list change is one
// DBG1 line; nothing fails, no segment is made, the row goes.
TEST_F(NCATaskTest, AnApplicationListChangeWithoutTheEventDaemonOnlyLogs)
{
    const QByteArray segmentFile = KMMapAllocator::pathForName("CollectorUptimeSHM");
    // A segment left over from elsewhere would let the stamping succeed, and the test would then
    // check nothing of the failing path.
    ASSERT_FALSE(QFile::exists(QFile::decodeName(segmentFile)));
    NCATaskDispatchTable::installBuiltHandlers();
    // The log is cumulative, so its length now is used below to look at the lines of this task
    // alone.
    const QString before = log();
    addRow(THIS_NODE, nca::AppsListUpdated);
    claim()->process(*nca, *conn.Get());
    EXPECT_EQ(taskRows(), 0);
    EXPECT_EQ(NCAEventDispatcher::get()->_currentAuditId, 0);
    EXPECT_FALSE(QFile::exists(QFile::decodeName(segmentFile)));
    const QStringList lines = log().mid(before.size()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QStringList logged = lines.filter(QStringLiteral("kdUpdateAppListChanged:"));
    ASSERT_EQ(logged.size(), 1) << log().toStdString();
    EXPECT_TRUE(logged[0].contains(QStringLiteral("DBG1] kdUpdateAppListChanged: "))) << logged[0].toStdString();
    EXPECT_GT(logged[0].section(QStringLiteral("kdUpdateAppListChanged: "), 1).trimmed().size(), 0)
        << "the allocator's error follows";
    // A missing event daemon is a normal state, so nothing at notice level or above may appear
    // among the new lines.
    for (const char* level : {"ERROR]", "WARNING]", "NOTICE]"})
        EXPECT_TRUE(lines.filter(QLatin1String(level)).isEmpty()) << level << log().toStdString();
    EXPECT_TRUE(lines.filter(QStringLiteral("successfully reset the monitor uptime")).isEmpty());
}

#ifndef KOVO_TEST_MARIADB
namespace
{
/// A monitor collector of the web server's workers, as far as the up-time
/// stamp goes: it attaches when made and counts the times it drops its history.
class UptimeWatcher : public KMEventsReporter
{
public:
    // The constructor attaches to the event daemon's segment, so the daemon has to be running
    // before a watcher is made.
    UptimeWatcher() : KMEventsReporter(KMonitorDefines::MONITOR_EXT, 0, 0) {}
    // Replaces the real deletion with a count, so the test sees when the base class decides to
    // drop the history.
    void deleteAllEvents() override { ++historyDrops; }
    int historyDrops = 0;
};

} // namespace

// The event daemon made the segment at start-up; the task stamps it, and a
// monitor collector attached to it sees the change and drops its history.
TEST_F(NCATaskTest, AnApplicationListChangeStampsTheRunningEventDaemonsSegment)
{
    EventdTest::EventdProcess eventd;
    QProcess* daemon = eventd.startReady();
    ASSERT_EQ(daemon->state(), QProcess::Running) << eventd.log().toStdString();
    // The stamp that the daemon wrote when it started. A value above 0 also shows that the segment
    // exists and can be read from here.
    const qint64 started = eventd.collectorStamp();
    ASSERT_GT(started, 0) << eventd.log().toStdString();

    UptimeWatcher collector;
    ASSERT_TRUE(collector.isOk());
    // A collector that has just attached agrees with the current stamp, so a restart reported
    // later must come from the task.
    EXPECT_FALSE(collector.isEventdRestarted());
    // The stamp is in seconds: the task's must differ from the start's.
    ASSERT_TRUE(TransportTest::waitUntil([&] { return QDateTime::currentSecsSinceEpoch() > started; }, 5000));

    NCATaskDispatchTable::installBuiltHandlers();
    addRow(THIS_NODE, nca::AppsListUpdated);
    claim()->process(*nca, *conn.Get());
    const qint64 stamp = eventd.collectorStamp();
    // Bounded on both sides: later than the start and not in the future, so the task wrote the
    // current time and not just some other number.
    EXPECT_GT(stamp, started);
    EXPECT_LE(stamp, QDateTime::currentSecsSinceEpoch());
    EXPECT_TRUE(collector.isEventdRestarted());
    // Dropping the history also takes over the new stamp. The collector then no longer sees a
    // restart, and one change costs the history once.
    collector.initializeReporting();
    EXPECT_EQ(collector.historyDrops, 1);
    EXPECT_FALSE(collector.isEventdRestarted());
    EXPECT_EQ(taskRows(), 0);
    EXPECT_EQ(NCAEventDispatcher::get()->_currentAuditId, 0);
    EXPECT_TRUE(log().contains(QStringLiteral("successfully reset the monitor uptime"))) << log().toStdString();
    EXPECT_FALSE(log().contains(QStringLiteral("kdUpdateAppListChanged:")));
    EXPECT_EQ(daemon->state(), QProcess::Running);
}
#endif

// Each case sets the node's state by hand, queues one task and checks whether its operation ran. A
// refused task is not kept for later: its row is deleted and one line is logged.
TEST_F(NCATaskTest, GatesOfADisabledOrLeavingNode)
{
    const struct
    {
        // The disabled flag and the status code are separate inputs. When both apply, the pending
        // removal decides: with status 19 even EnableServer is refused, and the message is the one
        // about removal.
        bool disabled;
        int status;
        int taskId;
        bool runs;
        const char* message;
    } cases[] = {
        {true, 0, nca::EnableServer, true, nullptr},
        {true, 0, nca::DisableServer, false, "Server is disabled. Ignoring task:"},
        {true, 0, nca::Disconnect, true, nullptr},
        {true, 19, nca::EnableServer, false, "Server is pending removal. Ignoring task:"},
        {true, 19, nca::Disconnect, true, nullptr},
        {false, 19, nca::ForceDisconnect, true, nullptr},
        // The clean-up after a forced removal leaves as the disconnect does.
        {true, 0, nca::CleanupForceDisconnect, true, nullptr},
        {false, 19, nca::CleanupForceDisconnect, true, nullptr},
        {false, 20, nca::CleanupForceDisconnect, false, "Server is pending disable. Ignoring task:"},
        {false, 19, nca::ClearBytefastCache, false, "Server is pending removal. Ignoring task:"},
        {false, 20, nca::ForceDisconnect, true, nullptr},
        {false, 20, nca::DisableServer, true, nullptr},
        {false, 20, nca::Disconnect, false, "Server is pending disable. Ignoring task:"},
        {false, 0, nca::ClearBytefastCache, true, nullptr},
    };
    for (const auto& c : cases) {
        nca->_disablingServer = c.disabled;
        nca->_nodeStatusCode = c.status;
        // The stub erases the row for every id, also where the dispatcher would do so afterwards.
        // The second erase finds no row and just logs that.
        auto handler = stub(c.taskId, [](NCATask& t, KDbConnection& conn) {
            // Rows left to their handlers are deleted by them.
            t.erase(KDbConnectionPtr(&conn, false));
            return true;
        });
        const int seq = addRow(THIS_NODE, c.taskId);
        auto task = claim();
        ASSERT_EQ(task->_sequence, seq);
        task->process(*nca, *conn.Get());
        EXPECT_EQ(handler->calls, c.runs ? 1 : 0) << c.taskId << " status " << c.status;
        if (c.message) {
            // The sequence is part of the text looked for, because the log still holds the
            // messages of earlier cases.
            EXPECT_TRUE(log().contains(QStringLiteral("%1 Task Sequence: %2,").arg(QLatin1String(c.message)).arg(seq)))
                << c.message;
        }
        EXPECT_EQ(taskRows(), 0) << c.taskId;
        // With the entry gone, the next stub call for this id installs the built handlers again
        // and starts from the real row.
        NCATaskDispatchTable::remove(c.taskId);
    }
}

// A task that returns false is queued again as a new row at the end and its old row goes, so it
// does not hold up the tasks behind it.
TEST_F(NCATaskTest, TasksThatCannotActNowGoToTheEndOfTheQueue)
{
    for (int id : {int(nca::RestartServer), int(nca::Disconnect), int(nca::DisableServer)}) {
        // The disconnect has to delete its row even when it fails, because its entry leaves that
        // to the handler. For the other two the dispatcher does it.
        stub(id, [id](NCATask& t, KDbConnection& c) {
            if (id == nca::Disconnect)
                t.erase(KDbConnectionPtr(&c, false));
            return false;
        });
        const int seq = addRow(THIS_NODE, id, "[2]");
        // This row is queued after the task under test. A requeued row with a higher sequence than
        // this one is therefore really at the end, and not the old row put back.
        const int later = addRow(-1, 78);
        nca->_nodeStatusCode = 0;
        auto task = claim();
        ASSERT_EQ(task->_sequence, seq);
        task->process(*nca, *conn.Get());
        const auto left = rows(QStringLiteral("select NCA_TASKS_SEQUENCE, NODE_ID, TASK_ID, EXTRA_DATA, IN_PROGRESS "
                                              "from NCA_TASKS where TASK_ID=%1")
                                   .arg(id));
        ASSERT_EQ(left.size(), 1) << id;
        EXPECT_GT(left[0][0].toInt(), later) << id;
        // The new row has the same node, id and extra data and is ready again, so the next attempt
        // runs with the same request.
        EXPECT_EQ(left[0].mid(1), (QStringList{"3", QString::number(id), "[2]", "0"})) << id;
        // A disable that returned false must leave the node's status alone; 15 is set after
        // success, as checked further down.
        EXPECT_EQ(nca->_nodeStatusCode, 0);
        sql(QStringLiteral("delete from NCA_TASKS"));
    }
    EXPECT_TRUE(log().contains(QStringLiteral("Could not perform restart, requeuing the request")));
    EXPECT_TRUE(log().contains(QStringLiteral("Could not perform shutdown, requeuing the request")));
    EXPECT_TRUE(log().contains(QStringLiteral("Could not disable server, requeuing the request")));

    // A disable that worked: the node is disabled, no new row.
    stub(nca::DisableServer);
    addRow(THIS_NODE, nca::DisableServer);
    claim()->process(*nca, *conn.Get());
    EXPECT_EQ(nca->_nodeStatusCode, 15);
    EXPECT_EQ(taskRows(), 0);

    // A re-queue that fails is logged and lost; the task ends normally.
    stub(nca::RestartServer, [](NCATask&, KDbConnection&) { return false; });
    // The disable above left the status at 15, so it is set back for the restart that follows.
    nca->_nodeStatusCode = 0;
    addRow(THIS_NODE, nca::RestartServer, "[3]");
    // Made after addRow, since the trigger refuses that insert as well. Claiming and deleting
    // still work, so the requeue is the one step that fails.
    sql(isSqlite() ? QStringLiteral("create trigger no_insert before insert on NCA_TASKS "
                                    "begin select raise(abort, 'queue closed'); end")
                   : QStringLiteral("create trigger no_insert before insert on NCA_TASKS for each row "
                                    "signal sqlstate '45000' set message_text = 'queue closed'"));
    claim()->process(*nca, *conn.Get());
    // The old row is erased although the new one was refused, so the restart request is gone from
    // the queue.
    EXPECT_EQ(taskRows(), 0);
    EXPECT_TRUE(log().contains(QStringLiteral("Failed to re-queue restart request. Failed to insert new task: ")))
        << log().toStdString();
    EXPECT_TRUE(log().contains(QStringLiteral("queue closed")));
}

TEST_F(NCATaskTest, RestartKindAndHandlerArguments)
{
    auto restart = stub(nca::RestartServer);
    const struct
    {
        // The kind is the first element of a JSON array and has to be a whole number: [2, "x"]
        // gives 2, while an object, a string element, 1.5 or empty data gives -1. The restart
        // still runs with -1, and it is left to the handler what that means.
        QByteArray extra;
        int kind;
        bool warns;
    } cases[] = {{"[3]", 3, false}, {"[2, \"x\"]", 2, false}, {"{\"kind\":3}", -1, true}, {"[\"3\"]", -1, true},
                 {"", -1, true},   {"[1.5]", -1, true}};
    for (const auto& c : cases) {
        addRow(THIS_NODE, nca::RestartServer, c.extra);
        claim()->process(*nca, *conn.Get());
        EXPECT_EQ(restart->lastArgument, c.kind) << c.extra.toStdString();
    }
    EXPECT_TRUE(log().contains(
        QStringLiteral("Wrong extra data passed to command 'RestartServer', expected Array, received: {\"kind\":3} .")));

    const struct
    {
        // Id 43 is listed twice because its argument depends on the row: 1 when it was addressed
        // to any node (-1), 0 when it was addressed to this one. The table's own argument for 43
        // is 0 in both cases.
        int taskId;
        int nodeId;
        int argument;
    } arguments[] = {{15, THIS_NODE, 0}, {19, THIS_NODE, 4}, {29, THIS_NODE, 5}, {73, THIS_NODE, 7}, {4, THIS_NODE, 1},
                     {10, THIS_NODE, 0}, {56, THIS_NODE, 1}, {57, THIS_NODE, 0}, {43, -1, 1},       {43, THIS_NODE, 0}};
    for (const auto& a : arguments) {
        auto handler = stub(a.taskId);
        addRow(a.nodeId, a.taskId);
        auto task = claim();
        task->process(*nca, *conn.Get());
        EXPECT_EQ(handler->lastArgument, a.argument) << a.taskId;
        // The audit id has to be visible while the operation runs and be back at 0 afterwards, or
        // later work would be booked under a finished task.
        EXPECT_EQ(handler->lastAuditId, a.taskId * 10) << a.taskId;
        EXPECT_EQ(NCAEventDispatcher::get()->_currentAuditId, 0);
        EXPECT_EQ(taskRows(), 0);
    }
}

TEST_F(NCATaskTest, AFailedHandlerLosesItsRowAndReachesTheCaller)
{
    // The return type is written out because a lambda that just throws would be deduced to return
    // void and would not fit the stub's signature.
    stub(nca::ClearBytefastCache, [](NCATask&, KDbConnection&) -> bool { throw KException("cache is on fire"); });
    addRow(THIS_NODE, nca::ClearBytefastCache);
    auto task = claim();
    EXPECT_EQ(NCAEventDispatcher::get()->_currentAuditId, 210);
    try {
        task->process(*nca, *conn.Get());
        FAIL() << "no exception";
    } catch (const KException& e) {
        EXPECT_STREQ(e.what(), "cache is on fire");
    }
    // The row and the audit id are cleaned up before the exception reaches the caller. A row that
    // stayed would be left as claimed, with no one to run it.
    EXPECT_EQ(taskRows(), 0);
    EXPECT_EQ(NCAEventDispatcher::get()->_currentAuditId, 0);

    // Adding a virtual host is the exception: logged, row erased as for success.
    stub(nca::AddNewVhost, [](NCATask&, KDbConnection&) -> bool { throw KException("bad vhost"); });
    addRow(THIS_NODE, nca::AddNewVhost);
    // No try block is needed here: if the exception got out of process, gtest would report the
    // test as failed.
    claim()->process(*nca, *conn.Get());
    EXPECT_TRUE(log().contains(QStringLiteral("Failed to add new vhost: bad vhost")));
    EXPECT_EQ(taskRows(), 0);
}

TEST_F(NCATaskTest, ReloadRestartsTheSchedulerWithTheNewConfiguration)
{
    addRow(THIS_NODE, nca::ReloadConfiguration);
    claim()->process(*nca, *conn.Get());
    // The order matters: the scheduler has to be paused before it is started again with the
    // reloaded settings. No stub is used, since the dispatcher handles this id itself.
    EXPECT_EQ(services.calls, (QStringList{"pauseScheduler", "startScheduler"}));
    EXPECT_TRUE(log().contains(QStringLiteral("Reloading configuration... done")));
    EXPECT_EQ(taskRows(), 0);
}

TEST_F(NCATaskTest, BroadcastWritesOneRowPerLiveMember)
{
    // Members 1-3 (this node is 3), 4 deleted, 5 disabled.
    for (int id = 1; id <= 5; ++id)
        sql(QStringLiteral("insert into NCA_NODES (NODE_ID, NODE_NAME, STATUS_CODE, IS_DELETED) values (%1, 'n%1', %2, %3)")
                .arg(id)
                .arg(id == 5 ? 15 : 0)
                .arg(id == 4 ? 1 : 0));
    NCATask task(*NCA::_config, NCAContext());
    task._nodeId = -1;
    // A broadcast takes both a row addressed to any node and a cluster. On SQLite there is a
    // single server, so the answer is no even for node -1.
    EXPECT_EQ(task.shouldBroadcastTask(conn), !isSqlite());
    task._nodeId = THIS_NODE;
    EXPECT_FALSE(task.shouldBroadcastTask(conn));

    const auto copies = [this]() {
        return rows(QStringLiteral("select NODE_ID, TASK_ID, EXTRA_DATA, IN_PROGRESS from NCA_TASKS order by NODE_ID"));
    };
    // With a null configuration the task's own one says which node is this one. The last argument
    // decides whether this node gets a copy too.
    task.broadcast(conn, 20, nullptr, "{\"x\":1}", false);
    if (isSqlite()) {
        task.broadcast(conn, 20, nullptr, "{}", true);
        EXPECT_EQ(taskRows(), 0);
        EXPECT_TRUE(log().contains(QStringLiteral("Kovo Server is in single server mode, broadcast is not needed")));
        return;
    }
    // Node 3 is left out as the sender and node 4 as deleted. The disabled node 5 gets its row all
    // the same.
    EXPECT_EQ(copies(), (QList<QStringList>{{"1", "20", "{\"x\":1}", "0"}, {"2", "20", "{\"x\":1}", "0"},
                                            {"5", "20", "{\"x\":1}", "0"}}));
    sql(QStringLiteral("delete from NCA_TASKS"));
    task.broadcast(conn, 26, nullptr, "{}", true);
    // With this node included the four rows are for nodes 1, 2, 3 and 5.
    EXPECT_EQ(taskRows(), 4);
    sql(QStringLiteral("delete from NCA_TASKS"));
    // Another configuration names another node as this one.
    NCAConfig other(*NCA::_config);
    // The configuration passed in decides who is left out: now node 1 gets no row and node 3 does,
    // although the task was built for node 3.
    other._nodeId = 1;
    task.broadcast(conn, 26, &other, "{}", false);
    EXPECT_EQ(rows(QStringLiteral("select NODE_ID from NCA_TASKS order by 1")),
              (QList<QStringList>{{"2"}, {"3"}, {"5"}}));
    sql(QStringLiteral("delete from NCA_TASKS"));
    // One row for one other member. With this set of nodes the test expects node 1 as the target.
    task.sendRequestToRandomServer(conn, 9, "{}");
    EXPECT_EQ(rows(QStringLiteral("select NODE_ID, TASK_ID from NCA_TASKS")), (QList<QStringList>{{"1", "9"}}));
}

TEST_F(NCATaskTest, ReplyGuardsWriteExactlyOneReply)
{
    // A handler holding a guard whose code it never set, and which throws.
    stub(nca::ExportConfiguration, [](NCATask& t, KDbConnection& c) -> bool {
        // The guard writes its reply when it goes out of scope, and that includes the unwinding
        // caused by the throw below. A requester thus gets an answer even when the handler fails.
        NCAGenericReplySender reply(&t, KDbConnectionPtr(&c, false));
        throw KException("export failed");
    });
    const int seq = addRow(THIS_NODE, nca::ExportConfiguration);
    auto task = claim();
    EXPECT_THROW(task->process(*nca, *conn.Get()), KException);
    auto replies = rows(QStringLiteral("select NCA_TASKS_SEQUENCE, TASK_ID, NODE_ID, REPLY_BODY from NCA_REPLIES"));
    ASSERT_EQ(replies.size(), 1);
    EXPECT_EQ(replies[0].mid(0, 3), (QStringList{QString::number(seq), "47", "3"}));
    KJSONRoot body(replies[0][3].toUtf8());
    // -2 is the code a guard reports when the handler set none, so a handler that was cut short is
    // not taken for a success.
    EXPECT_EQ(body.toElement().namedObject(QStringLiteral("success")).toInt(), -2);
    EXPECT_EQ(body.toElement().namedObject(QStringLiteral("message")).toString(), QString());
    EXPECT_EQ(taskRows(), 0);

    // The GUI guard reads the handler's variables when it ends.
    sql(QStringLiteral("delete from NCA_REPLIES"));
    stub(nca::GetPHPInfo, [](NCATask& t, KDbConnection& c) {
        int code = 0;
        QString message = QStringLiteral("pending");
        // The guard keeps pointers to both variables and reads them in its destructor. They have
        // to be declared before it: locals are destroyed in reverse order, so they still exist
        // when the reply is written.
        UIReplySender reply(&t, KDbConnectionPtr(&c, false), &code, &message);
        code = 1;
        message = QStringLiteral("done ü");
        return true;
    });
    addRow(THIS_NODE, nca::GetPHPInfo);
    claim()->process(*nca, *conn.Get());
    replies = rows(QStringLiteral("select REPLY_BODY from NCA_REPLIES"));
    ASSERT_EQ(replies.size(), 1);
    EXPECT_TRUE(replies[0][0].contains(QStringLiteral("\n"))) << "indented JSON";
    KJSONRoot ui(replies[0][0].toUtf8());
    EXPECT_EQ(ui.toElement().namedObject(QStringLiteral("success")).toInt(), 1);
    EXPECT_EQ(ui.toElement().namedObject(QStringLiteral("message")).toString(), QStringLiteral("done ü"));

    // A reply that cannot be written does not hide the handler's own failure.
    sql(QStringLiteral("drop table NCA_REPLIES"));
    stub(nca::ExportConfiguration, [](NCATask& t, KDbConnection& c) -> bool {
        NCAGenericReplySender reply(&t, KDbConnectionPtr(&c, false));
        throw KException("second failure");
    });
    addRow(THIS_NODE, nca::ExportConfiguration);
    try {
        claim()->process(*nca, *conn.Get());
        FAIL() << "no exception";
    } catch (const KException& e) {
        EXPECT_STREQ(e.what(), "second failure");
    }
}

TEST_F(NCATaskTest, NodeStatusRepairAndPathCleanUp)
{
    RestartEventCounter counter;
    NCAContext context;
    context.appsRedeployInProgress = true;
    // A message for this node is still stored, so the first repair has to leave the restart marker
    // alone and send no event. Once the row is deleted, the same call sends one.
    sql(QStringLiteral("insert into NCA_MESSAGES (NODE_ID, CONTEXT, MSG_KEY, DETAILS, TYPE) values (3, 2, 'PHP', '', 1)"));
    NCATask::fixNodeStatus(conn, *NCA::_config, context);
    EXPECT_EQ(counter.count, 0);
    EXPECT_FALSE(log().contains(QStringLiteral("Clearing restart required marker...")));
    sql(QStringLiteral("delete from NCA_MESSAGES"));
    NCATask::fixNodeStatus(conn, *NCA::_config, context);
    EXPECT_EQ(counter.count, 1);
    // The flag set in the context above travels with the event, so listeners learn that
    // applications are being redeployed.
    EXPECT_TRUE(counter.redeploy);

    // Outer blanks, quotes and a trailing slash are removed, so the first path ends as
    // /usr/local/lib. The root is the exception: "//" becomes "/" and not an empty string. A lone
    // quote leaves nothing.
    const struct
    {
        QString in;
        QString out;
    } paths[] = {{"  \"/usr/local/lib/\"  ", "/usr/local/lib"}, {"//", "/"}, {"/a/b", "/a/b"}, {"\"", ""},
                 {" /x/ ", "/x"}};
    for (const auto& p : paths) {
        QString text = p.in;
        NCATask::normalizePath(text);
        EXPECT_EQ(text, p.out) << p.in.toStdString();
    }
}

#ifdef KOVO_TEST_MARIADB
// Three threads act as nodes 1 to 3 and empty one table together. Each claimed sequence is noted
// before its row is erased, so a row that two of them claimed would appear twice in the list.
TEST_F(NCATaskTest, ThreeClaimersClaimEachRowExactlyOnce)
{
    // The first row belongs to a node that is not running, so the probe
    // always sees a single node's row and never takes the table lock while
    // the claimers select rows for any node (and some of their own). Without
    // the node index the probe reads in sequence order; with it, it would see
    // the lowest node id (-1) and lock, which hides the race.
    const int ROWS = 1000;
    sql(QStringLiteral("alter table NCA_TASKS drop index NCA_TASKS_NODE_ID_IDX"));
    {
        KDbConnectionPtr other = db->getTemporaryConnection();
        QSqlQuery q(other->getDatabase());
        // One transaction for all the inserts, which spares a commit for each of the 1001 rows.
        ASSERT_TRUE(q.exec(QStringLiteral("start transaction")));
        ASSERT_TRUE(q.exec(QStringLiteral("insert into NCA_TASKS (NODE_ID, TASK_ID) values (9, 78)")));
        // Every seventh row belongs to one node, in turn: i = 0 gives node 1, 7 gives node 2, 14
        // gives node 3 and 21 gives node 1 again. That makes 143 rows with an owner and 857 for
        // any node.
        for (int i = 0; i < ROWS; ++i)
            ASSERT_TRUE(q.exec(QStringLiteral("insert into NCA_TASKS (NODE_ID, TASK_ID) values (%1, 78)")
                                   .arg(i % 7 == 0 ? 1 + (i / 7) % 3 : -1)));
        ASSERT_TRUE(q.exec(QStringLiteral("commit")));
    }
    std::mutex mutex;
    QList<int> claimed;
    QStringList errors;
    auto claimer = [&](int nodeId) {
        try {
            // Every thread works with its own copy of the configuration and its own pool, because
            // a Qt database connection may be used only in the thread that opened it.
            NCAConfig config(*NCA::_config);
            config._nodeId = nodeId;
            NCADbInitData settings(config);
            KDb pool(&settings);
            KDbConnectionPtr connection = pool.getConnection();
            for (;;) {
                NCATask task(config, NCAContext());
                task.load(connection, false);
                // A claimer stops at the first load that brings nothing. Rows it gave up on too
                // early would have to be taken by the others, or the count at the end falls short.
                if (task._taskId == -1)
                    break;
                {
                    // The lock covers the shared list alone. Loading and erasing stay outside it,
                    // because holding it there would put the claimers in a queue and hide the race
                    // being tested.
                    std::lock_guard<std::mutex> lock(mutex);
                    claimed << task._sequence;
                }
                task.erase(connection);
            }
        } catch (const KException& e) {
            // An exception that left a thread function would end the whole program, so the text is
            // collected here and checked after the joins.
            std::lock_guard<std::mutex> lock(mutex);
            errors << QString::fromUtf8(e.what());
        }
    };
    std::thread a(claimer, 1), b(claimer, 2), c(claimer, 3);
    // All three threads use the locals above by reference, so they have to be joined before the
    // lists are read or go out of scope.
    a.join();
    b.join();
    c.join();
    EXPECT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(claimed.size(), ROWS);
    // The plain count could still be right with one row claimed twice and another one missed. The
    // set drops duplicates, so both sizes together show that each row was claimed once.
    EXPECT_EQ(QSet<int>(claimed.begin(), claimed.end()).size(), ROWS);
    // Node 9's row is the one left, still ready: no claimer took a row addressed to a node other
    // than its own.
    EXPECT_EQ(rows(QStringLiteral("select NODE_ID, IN_PROGRESS from NCA_TASKS")), (QList<QStringList>{{"9", "0"}}));
}
#endif
} // namespace
