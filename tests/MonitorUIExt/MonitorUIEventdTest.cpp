// The issues module in the request host against the real event daemon of the
// same installation: the daemon's state as the module sees it, commands that
// change the daemon's tables, and the GUI's own events stored by the daemon.

#include "EventdProcess.h"
#include "KMNetworkClient.h"
#include "TestKovoHost.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

using namespace EventdTest;

namespace
{
typedef TestKovoHost::Result HostRun;

const char* const s_rules = R"([{"app-id":-1,"rules":[
 {"rule-id":1,"rule-name":"GUI custom","rule-parent-id":-1,"app-id":-1,"rule-type":"custom","enabled":true,"description":"","severity":0,"rule-url":"","rule-creator":"gui","conditions":[],"actions":[]}
]}])";

QJsonObject call(const char* name, const QJsonArray& args = QJsonArray())
{
    return QJsonObject{{"call", name}, {"args", args}, {"use_result", true}};
}

QString dump(const HostRun& r)
{
    return QString::fromUtf8(QJsonDocument(r.output).toJson(QJsonDocument::Compact)).left(6000)
        + QString::fromUtf8(r.stderrText.right(3000));
}

class MonitorUIEventd : public ::testing::Test
{
protected:
    void SetUp() override { _eventd._install.writeFile(QStringLiteral("etc/monitor_rules.json"), s_rules); }

    /// One host process running the calls as one request.
    HostRun run(const QJsonArray& calls)
    {
        const QStringList options{"-z", KOVO_MONITOR_UI_EXT, "--sapi", "apache2handler",
                                  "-d", "kovo.conf_dir=" + _eventd.path("etc"),
                                  "-d", "kovo_monitor_ui.log_verbosity=5"};
        HostRun r = TestKovoHost::run(QJsonArray{QJsonObject{{"script", calls}}}, options);
        EXPECT_EQ(r.exitCode, 0) << dump(r).toStdString();
        return r;
    }
    QJsonValue result(const char* function)
    {
        return run({call(function)}).returnsOf(function).at(0);
    }
    QString moduleLog() const
    {
        return QString::fromUtf8(_eventd._install.readFile(QStringLiteral("var/log/monitor_ui.log")));
    }

    EventdProcess _eventd;
};
} // namespace

TEST_F(MonitorUIEventd, NodeRunningFollowsTheDaemon)
{
    EXPECT_EQ(result("kovo_monitor_is_node_running"), QJsonValue(false)) << "not started yet";
    QProcess* process = _eventd.startReady();
    EXPECT_EQ(result("kovo_monitor_is_node_running"), QJsonValue(true)) << moduleLog().right(3000).toStdString();
    EXPECT_EQ(result("kovo_monitor_reload_configuration"), QJsonValue(true));
    EXPECT_TRUE(_eventd.waitForLog(QStringLiteral("Reload configuration is now taking place")));
    EXPECT_EQ(EventdProcess::stop(process, SIGTERM), 0);
    EXPECT_EQ(result("kovo_monitor_is_node_running"), QJsonValue(false)) << "stopped";
    EXPECT_TRUE(moduleLog().contains(QStringLiteral("Failed to send 'CT_NO_OP' (heartbeat) command: ")));
}

TEST_F(MonitorUIEventd, DeleteAllEventsEmptiesTheDaemonsTables)
{
    _eventd.startReady();
    KMNetworkClient sender(_eventd.eventsSocket());
    sender.send(reportWithKeys({keyOf(1), keyOf(2)}));
    ASSERT_TRUE(waitUntil([&] { return _eventd.countRows(QStringLiteral("issues")) == 2; }, LongWaitMs))
        << _eventd.log().toStdString();

    EXPECT_EQ(result("kovo_monitor_delete_all_events"), QJsonValue(true)) << moduleLog().right(3000).toStdString();
    for (const char* table : {"events", "issues", "cluster_issues", "requests"})
        EXPECT_EQ(_eventd.countRows(QString::fromLatin1(table)), 0) << table;

    // The daemon goes on storing afterwards: its cache was emptied with the tables.
    sender.send(reportWithKey(keyOf(1)));
    EXPECT_TRUE(waitUntil([&] { return _eventd.countRows(QStringLiteral("issues")) == 1; }, LongWaitMs))
        << _eventd.log().toStdString();
}

TEST_F(MonitorUIEventd, AGuiEventThatARuleMatchesIsStoredByTheDaemon)
{
    _eventd.startReady();
    const HostRun r = run({call("kovo_monitor_ui_report_event", {0, "from the GUI"}),
                           call("kovo_monitor_ui_report_event", {13, "no rule for this type"})});
    const QJsonArray results = r.returnsOf("kovo_monitor_ui_report_event");
    EXPECT_EQ(results.at(0), QJsonValue(true)) << dump(r).toStdString();
    EXPECT_EQ(results.at(1), QJsonValue(true));
    ASSERT_TRUE(waitUntil([&] { return _eventd.countRows(QStringLiteral("events")) == 1; }, LongWaitMs))
        << _eventd.log().toStdString() << moduleLog().right(3000).toStdString();
    EXPECT_EQ(_eventd.column(QStringLiteral("SELECT rule_name || '|' || event_type FROM issues")),
              QStringList{QStringLiteral("GUI custom|0")});
    // Only the matched event was sent: nothing else arrives later.
    EXPECT_EQ(_eventd.countRows(QStringLiteral("issues")), 1);
    EXPECT_FALSE(_eventd.log().contains(QStringLiteral("Dropped an events report")));
}
