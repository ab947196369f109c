// The restart and stop tasks run through the queue against the restart
// manager with stand-in control scripts (recording their calls), the restart
// agent's real semaphore, the status handler writing NCA_NODES, and the
// events the audit and message handlers listen to.
#include "TestEnvironment.h"
#include "KDb.h"
#include "KDbConnection.h"
#include "KEventHandler.h"
#include "KSemaphore.h"
#include "NCADaemonRestartEvent.h"
#include "NCADbInitData.h"
#include "NCAEventDispatcher.h"
#include "NCAMonitorRulesUpdatedEvent.h"
#include "NCANetwork.h"
#include "NCANodeRestartEvent.h"
#include "NCARestartManager.h"
#include "NCARestartTaskHandler.h"
#include "NCASchedulerThread.h"
#include "NCAStatusHandler.h"
#include "NCATask.h"
#include "NCATaskDispatchTable.h"
#include "NCATestDaemon.h"
#include "TestSqlScript.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <ctime>
#include <unistd.h>

namespace
{
const int THIS_NODE = 3;
const QStringList kStandIns{"eventd.sh", "taskd.sh",       "apd.sh",          "sessd.sh",
                            "statsd.sh", "java_bridge.sh", "nginx_restarter", "php-fpm.sh"};

/// Records the restart events in order, with the node's status row as the
/// event saw it; can refuse the restart on event 7.
class RestartRecorder : public KEventHandler
{
public:
    explicit RestartRecorder(std::function<QString()> status)
        : KEventHandler(NCAEventDispatcher::get()), _status(status)
    {
        for (int id : {6, 7, 9})
            connectEvent(id, this, &RestartRecorder::onNode);
        for (int id = 28; id <= 43; ++id)
            connectEvent(id, this, &RestartRecorder::onDaemon);
        connectEvent(47, this, &RestartRecorder::onRules);
    }
    ~RestartRecorder() override
    {
        for (int id : {6, 7, 9})
            disconnectEvent(id, this, &RestartRecorder::onNode);
        for (int id = 28; id <= 43; ++id)
            disconnectEvent(id, this, &RestartRecorder::onDaemon);
        disconnectEvent(47, this, &RestartRecorder::onRules);
    }
    void onNode(NCANodeRestartEvent& event)
    {
        seen << QStringLiteral("%1%2 status %3").arg(event._eventId).arg(event._restartFlag ? "+" : "-").arg(_status());
        if (event._eventId == 7 && veto)
            event._stopProcessing = true;
    }
    void onDaemon(NCADaemonRestartEvent& event) { seen << QString::number(event._eventId); }
    void onRules(NCAMonitorRulesUpdatedEvent&) { seen << QStringLiteral("47"); }

    QStringList seen;
    bool veto = false;

private:
    std::function<QString()> _status;
};

class NCARestartTaskTest : public NCADaemonFixture
{
protected:
    void SetUp() override
    {
        NCADaemonFixture::SetUp();
        if (HasFatalFailure())
            return;
        _tmpDir.reset(
            new TestEnvironmentVariable("KOVO_TMPDIR", QFile::encodeName(install.path(QStringLiteral("tmp")))));
        _installationUid.reset(new TestEnvironmentVariable("INSTALLATION_UID", QByteArray::number(::getpid())));
        for (const QString& name : kStandIns) {
            QFile::remove(install.path(QStringLiteral("bin/") + name));
            ASSERT_TRUE(QFile::link(QStringLiteral(CONTROL_STANDIN), install.path(QStringLiteral("bin/") + name)));
        }
        QString error;
        ASSERT_TRUE(TestSqlScript::runOnSqliteFile(install.path(QStringLiteral("var/db/nca.db")),
                                                   install.path(QStringLiteral("share/nca_sqlite_create_schema.sql")),
                                                   &error))
            << error.toStdString();
        loadConfig();
        NCA::_config->_nodeId = THIS_NODE;
        NCARestartManager::get()->configure(install.root(), QStringLiteral("apache2"), QString());
        NCADbInitData settings(*NCA::_config);
        db.reset(new KDb(&settings));
        conn = db->getConnection();
        ASSERT_TRUE(conn);
        sql(QStringLiteral("insert into NCA_NODES (NODE_ID, NODE_NAME, NODE_IP, STATUS_CODE) values (3, 'n3', "
                           "'10.0.0.3', 5)"));
        NCARestartTaskHandler::installAll();
        NCAEventDispatcher::get()->_currentAuditId = 0;
        recorder.reset(new RestartRecorder([this] { return status(); }));
        NCASchedulerThread::_daemonsRestarted = false;
        NCASchedulerThread::setServerStartupTime(0);
    }
    void TearDown() override
    {
        statusHandler.reset();
        recorder.reset();
        for (int id = -1; id <= 82; ++id)
            NCATaskDispatchTable::remove(id);
        conn = KDbConnectionPtr();
        db.reset();
        NCANetwork::get().closeAllConnections();
        NCARestartManager::release();
        _tmpDir.reset();
        _installationUid.reset();
        NCADaemonFixture::TearDown();
    }

    void sql(const QString& statement)
    {
        QSqlQuery q(conn->getDatabase());
        ASSERT_TRUE(q.exec(statement)) << q.lastError().text().toStdString() << " " << statement.toStdString();
    }
    QString value(const QString& select)
    {
        QSqlQuery q(conn->getDatabase());
        EXPECT_TRUE(q.exec(select)) << q.lastError().text().toStdString();
        return q.next() ? q.value(0).toString() : QStringLiteral("<none>");
    }
    QString status() { return value(QStringLiteral("select STATUS_CODE from NCA_NODES where NODE_ID = 3")); }
    int count(const QString& table) { return value(QStringLiteral("select count(*) from ") + table).toInt(); }
    void addMessage(int nodeId, const QString& key, int type)
    {
        sql(QStringLiteral("insert into NCA_MESSAGES (NODE_ID, CONTEXT, MSG_KEY, TYPE) values (%1, 2, '%2', %3)")
                .arg(nodeId)
                .arg(key)
                .arg(type));
    }
    void runTask(int taskId, const QByteArray& extra = QByteArray(), int nodeId = THIS_NODE)
    {
        QSqlQuery q(conn->getDatabase());
        q.prepare(QStringLiteral("INSERT INTO NCA_TASKS (NODE_ID, TASK_ID, EXTRA_DATA, AUDIT_ID, IN_PROGRESS, "
                                 "OWNER_NODE_ID) VALUES (?, ?, ?, 0, 0, -1)"));
        q.addBindValue(nodeId);
        q.addBindValue(taskId);
        q.addBindValue(extra);
        ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
        NCATask task(*NCA::_config, nca->_context);
        task.load(conn, false);
        ASSERT_EQ(task._taskId, taskId);
        task.process(*nca, *conn.Get());
    }
    QStringList calls() const
    {
        return QString::fromUtf8(install.readFile(QStringLiteral("bin/standin.log")))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    void clear()
    {
        QFile::remove(install.path(QStringLiteral("bin/standin.log")));
        recorder->seen.clear();
        NCASchedulerThread::_daemonsRestarted = false;
        NCASchedulerThread::setServerStartupTime(0);
    }

    std::unique_ptr<KDb> db;
    KDbConnectionPtr conn;
    std::unique_ptr<RestartRecorder> recorder;
    std::unique_ptr<NCAStatusHandler> statusHandler;
    std::unique_ptr<TestEnvironmentVariable> _tmpDir;
    std::unique_ptr<TestEnvironmentVariable> _installationUid;
};

/// The restart agent's semaphore as the agent makes it; removed at the end.
class RestartAgentSemaphore
{
public:
    RestartAgentSemaphore() : _semaphore(0, QStringLiteral("RestartAgentSem"), KDebug::STDERR) {}
    ~RestartAgentSemaphore() { _semaphore.remove(); }
    int value() const { return _semaphore.getCurrentCount(); }

private:
    KSemaphore _semaphore;
};

TEST_F(NCARestartTaskTest, RestartTaskRunsTheRestartOfItsKindBetweenTheStatusEvents)
{
    RestartAgentSemaphore agent;
    statusHandler.reset(new NCAStatusHandler(NCAEventDispatcher::get()));
    const QStringList stops{"statsd.sh stop", "eventd.sh stop", "taskd.sh stop", "java_bridge.sh stop"};
    const QStringList starts{"java_bridge.sh start", "taskd.sh start", "eventd.sh start", "statsd.sh start"};
    const struct
    {
        QByteArray extra;
        QStringList calls;
        QStringList daemonEvents;
        bool daemonsRestarted;
    } cases[] = {
        {"[0]",
         stops + QStringList{"apd.sh stop", "sessd.sh stop", "sessd.sh start", "apd.sh start"} + starts,
         {},
         true},
        // A node without daemon messages restarts PHP only (with the web server).
        {"[1]", {}, {"42", "43", "28", "29"}, false},
        {"[2]",
         {"statsd.sh stop", "statsd.sh start", "eventd.sh stop", "eventd.sh start", "taskd.sh stop", "taskd.sh start",
          "java_bridge.sh stop", "java_bridge.sh start"},
         {},
         true},
        {"[3]", stops + starts, {}, true},
        // Unknown kinds and unreadable payloads are full restarts.
        {"[9]",
         stops + QStringList{"apd.sh stop", "sessd.sh stop", "sessd.sh start", "apd.sh start"} + starts,
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra.constData());
        clear();
        addMessage(-1, QStringLiteral("PHP"), 3);
        addMessage(7, QStringLiteral("PHP"), 3);
        const time_t before = std::time(nullptr);
        if (c.extra == "[3]")
            NCARestartManager::_webserverType = NCARestartManager::Nginx;
        else
            NCARestartManager::_webserverType = NCARestartManager::Apache;
        NCARestartManager::get()->configure(install.root(), QStringLiteral("apache2"), QString());
        const int posted = agent.value();
        runTask(0, c.extra);

        QStringList expected{"7+ status 5", "6+ status 5"};
        expected << c.daemonEvents << QStringLiteral("9+ status 16");
        EXPECT_EQ(recorder->seen, expected);
        EXPECT_EQ(status(), QStringLiteral("0"));
        EXPECT_EQ(calls(), c.calls) << calls().join(QLatin1Char('|')).toStdString();
        // The web server (and PHP with it) is restarted by the agent.
        EXPECT_EQ(agent.value() - posted, 1);
        EXPECT_EQ(NCASchedulerThread::_daemonsRestarted.load(), c.daemonsRestarted);
        EXPECT_GE(NCASchedulerThread::serverStartupTime(), before);
        // The messages of every node and of this one are gone, others' stay.
        EXPECT_EQ(value(QStringLiteral("select group_concat(NODE_ID) from NCA_MESSAGES")), QStringLiteral("7"));
        sql(QStringLiteral("delete from NCA_MESSAGES"));
        sql(QStringLiteral("update NCA_NODES set STATUS_CODE = 5"));
        EXPECT_EQ(count(QStringLiteral("NCA_TASKS")), 0);
    }
}

TEST_F(NCARestartTaskTest, SelectiveRestartRestartsTheComponentsTheMessagesName)
{
    RestartAgentSemaphore agent;
    addMessage(THIS_NODE, QStringLiteral("taskd"), 8);
    addMessage(THIS_NODE, QStringLiteral("PHP"), 8);
    runTask(0, "[1]");
    EXPECT_EQ(recorder->seen.mid(2, 6), QStringList({"34", "35", "42", "43", "28", "29"}));
    EXPECT_EQ(calls(), QStringList({"taskd.sh stop", "taskd.sh start"}));
    EXPECT_EQ(count(QStringLiteral("NCA_MESSAGES")), 0);
}

TEST_F(NCARestartTaskTest, RefusedRestartGoesBackIntoTheQueueUntouched)
{
    statusHandler.reset(new NCAStatusHandler(NCAEventDispatcher::get()));
    recorder->veto = true;
    addMessage(THIS_NODE, QStringLiteral("PHP"), 3);
    runTask(0, "[0]");
    EXPECT_EQ(recorder->seen, QStringList({"7+ status 5"}));
    EXPECT_EQ(calls(), QStringList());
    EXPECT_EQ(status(), QStringLiteral("5"));
    EXPECT_EQ(count(QStringLiteral("NCA_MESSAGES")), 1);
    EXPECT_EQ(value(QStringLiteral("select TASK_ID || ' ' || EXTRA_DATA || ' ' || IN_PROGRESS from NCA_TASKS")),
              QStringLiteral("0 [0] 0"));
    EXPECT_TRUE(log().contains(QStringLiteral("Could not perform restart, requeuing the request")));
}

TEST_F(NCARestartTaskTest, DaemonsOwnRestartIsNeitherAskedNorFollowedByTheStatusWrite)
{
    RestartAgentSemaphore agent;
    // Without the status handler only the task's own step writes status 0.
    NCARestartTaskHandler::restartServer(conn, *NCA::_config, 3, false, nca->_context);
    EXPECT_EQ(recorder->seen, QStringList({"6- status 5", "9- status 5"}));
    EXPECT_EQ(status(), QStringLiteral("5"));
    EXPECT_TRUE(log().contains(QStringLiteral("Restarting Kovo Server...")));

    // While all applications are redeployed the queued restart leaves the status too.
    clear();
    nca->_context.appsRedeployInProgress = true;
    runTask(0, "[3]");
    EXPECT_EQ(recorder->seen, QStringList({"7+ status 5", "6+ status 5", "9+ status 5"}));
    EXPECT_EQ(status(), QStringLiteral("5"));

    clear();
    nca->_context.appsRedeployInProgress = false;
    runTask(0, "[3]");
    EXPECT_EQ(status(), QStringLiteral("0"));
}

TEST_F(NCARestartTaskTest, ComponentRestartsRaiseTheirEventPairs)
{
    RestartAgentSemaphore agent;
    const struct
    {
        int taskId;
        QStringList events;
        QStringList calls;
        bool restarted;
    } cases[] = {
        {15, {"28", "29"}, {}, false},
        {16, {"30", "31"}, {"eventd.sh stop", "eventd.sh start"}, true},
        {17, {"32", "33"}, {"sessd.sh stop", "sessd.sh start"}, true},
        {18, {"34", "35"}, {"taskd.sh stop", "taskd.sh start"}, true},
        {19, {"36", "37"}, {"apd.sh stop", "apd.sh start"}, true},
        {29, {"38", "39"}, {"java_bridge.sh stop", "java_bridge.sh start"}, true},
        {73, {"40", "41"}, {"statsd.sh stop", "statsd.sh start"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.taskId);
        clear();
        runTask(c.taskId);
        EXPECT_EQ(recorder->seen, c.events);
        EXPECT_EQ(calls(), c.calls);
        EXPECT_EQ(NCASchedulerThread::_daemonsRestarted.load(), c.restarted);
        EXPECT_EQ(count(QStringLiteral("NCA_TASKS")), 0);
    }

    // The web server under the Apache module: PHP goes with it, no event.
    clear();
    NCARestartManager::_webserverType = NCARestartManager::Apache;
    NCARestartManager::get()->initSapi(QStringLiteral("apache"));
    NCATask task(*NCA::_config, nca->_context);
    const int posted = agent.value();
    NCARestartTaskHandler::doRestartDaemon(task, NCARestartTaskHandler::WebServer, *conn.Get());
    EXPECT_EQ(recorder->seen, QStringList());
    EXPECT_EQ(agent.value() - posted, 1);
    // Under FPM the web server's restart is PHP's.
    NCARestartManager::get()->initSapi(QStringLiteral("nginx"));
    NCARestartTaskHandler::doRestartDaemon(task, NCARestartTaskHandler::WebServer, *conn.Get());
    EXPECT_EQ(recorder->seen, QStringList({"28", "29"}));

    clear();
    NCARestartTaskHandler::doRestartDaemon(task, 8, *conn.Get());
    EXPECT_TRUE(recorder->seen.isEmpty());
    EXPECT_TRUE(calls().isEmpty());
    EXPECT_TRUE(log().contains(QStringLiteral("Unknown restart type 8")));
}

TEST_F(NCARestartTaskTest, StopTasksRunTheirStopCommand)
{
    const struct
    {
        int taskId;
        const char* call;
    } cases[] = {{32, "apd.sh stop"}, {33, "taskd.sh stop"}, {34, "eventd.sh stop"}, {35, "sessd.sh stop"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.taskId);
        clear();
        // Addressed to every node: a single server has no member to forward it to.
        runTask(c.taskId, QByteArray(), -1);
        EXPECT_EQ(calls(), QStringList({QLatin1String(c.call)}));
        EXPECT_EQ(count(QStringLiteral("NCA_TASKS")), 0);
        EXPECT_TRUE(recorder->seen.isEmpty());
    }
}

TEST_F(NCARestartTaskTest, WebServerTasksExportTheRulesAndClearTheMessages)
{
    RestartAgentSemaphore agent;
    statusHandler.reset(new NCAStatusHandler(NCAEventDispatcher::get()));
    QFile::remove(NCA::_config->_confDir + QStringLiteral("/monitor_rules.json"));
    addMessage(THIS_NODE, QStringLiteral("PHP"), 8);
    addMessage(THIS_NODE, QStringLiteral("taskd"), 8);
    addMessage(-1, QStringLiteral("PHP"), 8);
    runTask(38);
    // Rules written without event 47; the node still has a message, so no event 9.
    EXPECT_TRUE(QFileInfo::exists(NCA::_config->_confDir + QStringLiteral("/monitor_rules.json")));
    EXPECT_EQ(recorder->seen, QStringList({"28", "29"}));
    EXPECT_EQ(value(QStringLiteral("select group_concat(NODE_ID || MSG_KEY) from NCA_MESSAGES")),
              QStringLiteral("3taskd,-1PHP"));

    // With the last message gone, the status repair raises event 9.
    clear();
    sql(QStringLiteral("delete from NCA_MESSAGES where MSG_KEY = 'taskd'"));
    addMessage(THIS_NODE, QStringLiteral("PHP"), 8);
    runTask(38);
    EXPECT_EQ(recorder->seen, QStringList({"28", "29", "9- status 5"}));
    EXPECT_EQ(status(), QStringLiteral("0"));

    // Stop and start: events 6 and 9 without the flag, every message of the node gone.
    clear();
    addMessage(THIS_NODE, QStringLiteral("PHP"), 8);
    addMessage(7, QStringLiteral("PHP"), 8);
    sql(QStringLiteral("update NCA_NODES set STATUS_CODE = 5"));
    runTask(65);
    EXPECT_EQ(recorder->seen, QStringList({"6- status 5", "9- status 16"}));
    EXPECT_EQ(status(), QStringLiteral("0"));
    EXPECT_EQ(value(QStringLiteral("select group_concat(NODE_ID) from NCA_MESSAGES")), QStringLiteral("7"));
    EXPECT_GT(NCASchedulerThread::serverStartupTime(), 0);
    EXPECT_FALSE(NCASchedulerThread::_daemonsRestarted.load());
    EXPECT_TRUE(log().contains(QStringLiteral("Stopping and starting webserver...done")));
}
} // namespace
