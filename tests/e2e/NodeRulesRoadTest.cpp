// A single server's node agent beside its monitor: a rule the GUI changes in
// the node's database and hands to the running agent as a task reaches the
// next monitored request and the event daemon the agent started.

#include "MonitorNode.h"
#include "TestFiles.h"
#include "TestPhpServer.h"
#include "TransportTestSupport.h"

#include <gtest/gtest.h>

#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

namespace
{
const int LongWaitMs = MonitorNode::LongWaitMs;

/// The node agent program on the node's installation, as its control script
/// runs it; stopped, with the event daemon it started, when the test ends.
class RunningAgent
{
public:
    explicit RunningAgent(const MonitorNode& node) : _node(node)
    {
        // The installation's PHP is the machine's: the agent reads its
        // extensions and directives from the internal web server at start.
        node.setDirectives(QStringLiteral("etc/KovoGlobalDirectives.ini"),
                           {{"kovo.user_webserver_port", QByteArray::number(_web.port())}});
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KOVO_TMPDIR"), node.tmp());
        _process.setProcessEnvironment(env);
        _process.setProcessChannelMode(QProcess::ForwardedChannels);
        _process.start(node.path(QStringLiteral("bin/nca")),
                       {node.path(QStringLiteral("etc/nca.ini")), QStringLiteral("-e")});
    }
    ~RunningAgent()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.terminate();
            if (!_process.waitForFinished(LongWaitMs)) {
                _process.kill();
                _process.waitForFinished(LongWaitMs);
            }
        }
        // The agent starts the event daemon; it outlives the agent by design.
        QProcess stop;
        stop.setProcessEnvironment(_process.processEnvironment());
        stop.start(_node.path(QStringLiteral("bin/eventd.sh")), {QStringLiteral("stop")});
        stop.waitForFinished(LongWaitMs);
    }
    bool running() const { return _process.state() != QProcess::NotRunning; }
    QString log() const { return QString::fromUtf8(_node.readFile(QStringLiteral("var/log/nca.log"))); }
    bool waitForLog(const QString& text) const
    {
        return TransportTest::waitUntil([&] { return log().contains(text) || !running(); }, LongWaitMs) &&
               log().contains(text);
    }

private:
    const MonitorNode& _node;
    TestPhpServer _web;
    QProcess _process;
};

/// Runs statements on the node's nca.db as the GUI writes it; the number of
/// rows the last one changed.
int execOnNodeDb(const MonitorNode& node, const QStringList& statements)
{
    int changed = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("gui"));
        db.setDatabaseName(node.path(QStringLiteral("var/db/nca.db")));
        EXPECT_TRUE(db.open());
        QSqlQuery query(db);
        for (const QString& statement : statements) {
            EXPECT_TRUE(query.exec(statement)) << statement.toStdString() << ": "
                                               << query.lastError().text().toStdString();
            changed = query.numRowsAffected();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("gui"));
    return changed;
}

/// A cart page that warns, then throws an exception nobody catches.
QJsonObject cartRequest()
{
    return QJsonObject{
        {"worker", 1},
        {"uri", "/shop/cart.php"},
        {"headers", QJsonObject{{"Host", "shop.example"}}},
        {"file", "/var/www/html/shop/cart.php"},
        {"script",
         QJsonArray{
             QJsonObject{{"error", "E_WARNING"}, {"message", "Undefined variable: items"}, {"line", 30}},
             QJsonObject{{"throw", "CartException"}, {"message", "empty cart"}, {"line", 31}},
         }},
    };
}
} // namespace

TEST(NodeRulesRoad, ARuleChangedThroughTheTaskQueueReachesTheMonitorAndTheEventDaemon)
{
    MonitorNode node;
    ASSERT_TRUE(node.isValid()) << node.error().toStdString();
    node.setDirectives(QStringLiteral("etc/nca.ini"), {{"kovo_server_daemon.log_verbosity_level", "5"}});
    RunningAgent agent(node);
    ASSERT_TRUE(agent.waitForLog(QStringLiteral("This Kovo Server instance is now working in Single Server Mode")))
        << agent.log().toStdString();
    ASSERT_TRUE(TransportTest::waitUntilAccepting(node.eventsSocket(), [] { return true; }, LongWaitMs))
        << "the agent did not start the event daemon\n"
        << agent.log().toStdString();

    // The installed rules report the fatal kinds of PHP error only: the
    // uncaught exception becomes an issue, the warning does not.
    TestKovoHost::Result run = node.runWorkers({cartRequest()});
    ASSERT_EQ(run.exitCode, 0) << hostDump(run);
    const auto issueLines = [&] { return node.sqliteColumn(QStringLiteral("SELECT line FROM issues ORDER BY line")); };
    ASSERT_TRUE(TransportTest::waitUntil([&] { return !issueLines().isEmpty(); }, LongWaitMs))
        << node.eventdLog().toStdString();
    EXPECT_EQ(issueLines(), QStringList{"31"});

    // The operator adds warnings to the PHP error rule and renames it; the GUI
    // stores the rule and queues the rules task for every node.
    ASSERT_EQ(execOnNodeDb(node, {QStringLiteral("UPDATE NCA_MONITOR_RULES SET NAME = 'PHP Errors and Warnings' "
                                                 "WHERE NAME = 'PHP Error' AND APP_ID = -1")}),
              1);
    ASSERT_EQ(execOnNodeDb(node, {QStringLiteral("UPDATE NCA_MONITOR_RULE_CONDITIONS SET OPERAND = '4439' "
                                                 "WHERE ATTRIBUTE = 'error-type' AND OPERAND = '4437'")}),
              1);
    execOnNodeDb(node, {QStringLiteral("INSERT INTO NCA_TASKS (NODE_ID, TASK_ID, EXTRA_DATA) VALUES (-1, 20, '')")});
    ASSERT_TRUE(TransportTest::waitUntil(
        [&] { return node.readFile(QStringLiteral("etc/monitor_rules.json")).contains("PHP Errors and Warnings"); },
        LongWaitMs))
        << agent.log().toStdString();
    EXPECT_TRUE(node.readFile(QStringLiteral("etc/monitor_rules.json")).contains("4439"));

    // The next request's warning is an issue under the renamed rule; the
    // exception's issue is the one already stored.
    run = node.runWorkers({cartRequest()});
    ASSERT_EQ(run.exitCode, 0) << hostDump(run);
    ASSERT_TRUE(TransportTest::waitUntil([&] { return issueLines().size() == 2; }, LongWaitMs))
        << node.eventdLog().toStdString();
    EXPECT_EQ(issueLines(), (QStringList{"30", "31"}));
    EXPECT_EQ(node.sqliteColumn(QStringLiteral("SELECT rule_name FROM issues WHERE line = 30")),
              QStringList{"PHP Errors and Warnings"});
    EXPECT_TRUE(agent.running()) << agent.log().toStdString();
}
