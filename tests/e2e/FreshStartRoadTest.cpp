// A fresh installation's first start as an operator makes it: laid out by the
// install step, taskd and apd started through their control scripts before
// the node agent (which starts eventd), one request through the installed
// request host with the monitor and the tracer, then everything stopped. No
// daemon or extension may log an ERROR or a WARNING: start order and files
// that are optional on a fresh node (the GUI's database) are no faults.
// And the scenario format's recipe for a trace dump, run as it is written.

#include "MonitorNode.h"
#include "NodeAgent.h"
#include "TestFiles.h"
#include "TransportTestSupport.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>

namespace
{
const int LongWaitMs = NodeAgent::LongWaitMs;
using TransportTest::waitUntil;

TEST(FreshStartRoad, TheFirstStartLogsNoErrorAndNoWarning)
{
    MonitorNode node;
    ASSERT_TRUE(node.isValid()) << node.error().toStdString();
    ASSERT_TRUE(NodeAgent::installPhp(node));
    // The scheduler's first pass comes after a second instead of half a
    // minute; its GUI calls are logged at DBG1.
    node.setDirectives(QStringLiteral("etc/nca.ini"), {{"kovo_server_daemon.blueprint_check_interval", "1"},
                                                       {"kovo_server_daemon.log_verbosity_level", "3"}});
    // Each daemon's first work is done by the time its start is confirmed
    // below, whichever comes first.
    ASSERT_EQ(node.execute(node.installedPath(QStringLiteral("bin/taskd.sh")), {QStringLiteral("start")}), 0);
    ASSERT_EQ(node.execute(node.installedPath(QStringLiteral("bin/apd.sh")), {QStringLiteral("start")}), 0);
    struct Stop
    {
        const MonitorNode& node;
        ~Stop()
        {
            for (const char* daemon : {"apd", "taskd"})
                node.execute(node.installedPath(QStringLiteral("bin/%1.sh").arg(QLatin1String(daemon))),
                             {QStringLiteral("stop")});
        }
    } stop{node};

    NodeAgent agent(node);
    ASSERT_TRUE(agent.start());
    ASSERT_TRUE(agent.waitUntilUp()) << agent.log().toStdString();
    ASSERT_TRUE(waitUntil([&] { return agent.eventdPid() > 0; }, LongWaitMs)) << agent.log().toStdString();
    ASSERT_TRUE(TransportTest::waitUntilAccepting(node.eventsSocket(), [] { return true; }, LongWaitMs));
    // The scheduler's pass found the statistics daemon (outside this
    // project) offline; without a GUI its notification waits in the table.
    ASSERT_TRUE(agent.waitForLog(QStringLiteral("No GUI database: notification of type"))) << agent.log().toStdString();
    ASSERT_TRUE(waitUntil(
        [&] {
            return node.readFile(QStringLiteral("var/log/apd.log")).contains("Starting up") &&
                   node.readFile(QStringLiteral("var/log/taskd.log")).contains("Job Queue daemon started");
        },
        LongWaitMs));

    // A worker's request with the monitor and the tracer, a dump asked for.
    const TestKovoHost::Result r = node.runWorkers(QJsonArray{QJsonObject{
        {"uri", "/shop/index.php?dump_data=1"},
        {"headers", QJsonObject{{"Host", "shop.example"}}},
        {"file", "/var/www/html/shop/index.php"},
        {"script", QJsonArray{QJsonObject{{"call", "greet"}, {"args", QJsonArray{1}}, {"body", QJsonArray{QJsonObject{{"return", "hi"}}}}}}},
    }});
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    ASSERT_EQ(QDir(node.path(QStringLiteral("var/calltrace"))).entryList(QDir::Files).size(), 1)
        << node.readFile(QStringLiteral("var/log/code_tracing.log")).constData();

    EXPECT_EQ(agent.terminate(), 0);
    EXPECT_EQ(agent.eventdControl(QStringLiteral("stop")), 0);

    const QRegularExpression level(QStringLiteral(" (ERROR|WARNING)\\] "));
    const QStringList logs = QDir(node.path(QStringLiteral("var/log"))).entryList({QStringLiteral("*.log")}, QDir::Files);
    EXPECT_TRUE(logs.contains(QStringLiteral("nca.log")) && logs.contains(QStringLiteral("apd.log")) &&
                logs.contains(QStringLiteral("taskd.log")) && logs.contains(QStringLiteral("eventd.log")) &&
                logs.contains(QStringLiteral("code_tracing.log")))
        << logs.join(' ').toStdString();
    for (const QString& file : logs) {
        for (const QString& line :
             QString::fromUtf8(node.readFile(QStringLiteral("var/log/") + file)).split(QLatin1Char('\n'))) {
            EXPECT_FALSE(level.match(line).hasMatch()) << file.toStdString() << ": " << line.toStdString();
        }
    }
}

/// The shell block under a heading of a Markdown file, or empty.
QString shellBlockUnder(const QByteArray& markdown, const QByteArray& heading)
{
    const int at = markdown.indexOf("\n" + heading + "\n");
    const int open = at < 0 ? -1 : markdown.indexOf("\n```sh\n", at);
    const int close = open < 0 ? -1 : markdown.indexOf("\n```\n", open + 7);
    return close < 0 ? QString() : QString::fromUtf8(markdown.mid(open + 7, close + 1 - (open + 7)));
}

TEST(FreshStartRoad, TheTraceDumpRecipeOfTheScenarioFormatGivesADumpTrxPrints)
{
    const QString recipe = shellBlockUnder(TestFiles::read(QStringLiteral(KOVO_SOURCE_DIR "/engine/host/SCENARIOS.md")),
                                           "## A trace dump for trx");
    ASSERT_TRUE(recipe.contains(QStringLiteral("bin/trx"))) << recipe.toStdString();
    MonitorNode node;
    ASSERT_TRUE(node.isValid()) << node.error().toStdString();
    // The recipe's ./install is the node's installation; its mktemp goes
    // beside it, so that the node takes it along when it goes.
    QProcess shell;
    shell.setWorkingDirectory(node.path(QStringLiteral("..")));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), node.path(QStringLiteral("..")));
    shell.setProcessEnvironment(environment);
    shell.setProcessChannelMode(QProcess::MergedChannels);
    shell.start(QStringLiteral("bash"), {QStringLiteral("-euo"), QStringLiteral("pipefail"), QStringLiteral("-c"), recipe});
    ASSERT_TRUE(shell.waitForFinished(LongWaitMs)) << "the recipe did not end";
    const QString output = QString::fromUtf8(shell.readAll());
    EXPECT_EQ(shell.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.startsWith(QStringLiteral("REQUEST /shop/index.php?dump_data=1 url /shop/index.php?dump_data=1 "
                                                 "host shop.example ")))
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("greet(\"bob\")"))) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("\nDump reason: 2\n"))) << output.toStdString();
    EXPECT_EQ(QDir(node.path(QStringLiteral("var/calltrace"))).entryList(QDir::Files).size(), 1);
}
} // namespace
