#include "EventdProcess.h"
#include "KMEventProcessorAggregate.h"
#include "KMEventProcessorApplyRules.h"
#include "KMEventProcessorContext.h"
#include "KMEventProcessorFinalizeEvent.h"
#include "KMEventProcessorSend.h"
#include "KMEventProcessorSerialize.h"
#include "KMEventRulesSetMgr.h"
#include "KMNetworkClient.h"
#include "KMProcessorReloadConfigurationContext.h"
#include "KNamedPipeClient.h"
#include "KStatisticsRecordList.h"
#include "NCAIpcProtocol.h"
#include "TestFiles.h"

#include <QtCore/QDir>
#include <QtCore/QtEndian>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <algorithm>
#include <functional>
#include <sys/mount.h>
#include <unistd.h>

using namespace EventdTest;

TEST(EventdBinary, StoresReportsAnswersCommandsAndStopsInOrder)
{
    EventdProcess eventd;
    QProcess* process = eventd.startReady();
    const qint64 started = eventd.collectorStamp();
    EXPECT_GT(started, 0);
    // A fresh installation names no web-server group: the daemon says so and runs.
    EXPECT_TRUE(eventd.log().contains(QStringLiteral("kovo.httpd_gid is not set")));

    // Reports reach monitor.db; one whose key is no aggregation key is dropped.
    KMNetworkClient sender(eventd.eventsSocket());
    sender.send(reportWithKey(keyOf(1)));
    sender.send(reportWithKey("x' OR 1=1 --"));
    sender.send(reportWithKey(keyOf(2)));
    ASSERT_TRUE(waitUntil([&] { return eventd.countRows(QStringLiteral("events")) == 2; }, LongWaitMs))
        << eventd.log().toStdString();
    EXPECT_TRUE(eventd.waitForLog(QStringLiteral("Dropped an events report with an invalid aggregation key")));
    const QStringList ids = eventd.column(QStringLiteral("SELECT id FROM issues ORDER BY agg_key = '%1' DESC")
                                              .arg(QString::fromLatin1(keyOf(1))));
    ASSERT_EQ(ids.size(), 2);
    const auto statuses = [&] { return eventd.column(QStringLiteral("SELECT status FROM issues ORDER BY id")); };

    // Every command is answered "reply", known or not, after it was carried out.
    struct Case
    {
        KMCommand::COMMAND_TYPES_t type;
        QVariantMap data;
        const char* logged;
        std::function<bool()> done;
    };
    const QList<Case> cases{
        {KMCommand::CT_NO_OP, {}, nullptr, nullptr},
        {KMCommand::CT_NONE, {}, "Unknown command-type: 0", nullptr},
        {KMCommand::CT_LAST, {}, "Unknown command-type: 10", nullptr},
        {KMCommand::CT_CHANGE_ISSUE_STATUS, {{"agg-key", keyOf(1)}, {"status", 1}}, nullptr,
         [&] { return statuses().contains(QStringLiteral("1")); }},
        {KMCommand::CT_CHANGE_ISSUES_STATUS,
         {{"agg-keys", QVariantList{keyOf(1), keyOf(2)}}, {"status", 4}}, nullptr,
         [&] { return statuses() == QStringList{QStringLiteral("4"), QStringLiteral("4")}; }},
        {KMCommand::CT_DELETE_ISSUE_FROM_CACHE, {{"issue-id", ids[0].toInt()}, {"agg-key", keyOf(1)}}, nullptr,
         [&] { return eventd.countRows(QStringLiteral("issues")) == 2; }},
        {KMCommand::CT_DELETE_MULTIPLE_ISSUE_FROM_CACHE,
         {{"agg-keys", KMCommandSerialization::packAggKeys({keyOf(1), keyOf(2)})}},
         "Node's uptime flag was updated to NOW", nullptr},
        {KMCommand::CT_DELETE_ISSUE, {{"issue-id", ids[0].toInt()}, {"agg-key", keyOf(1)}}, nullptr,
         [&] { return eventd.countRows(QStringLiteral("issues")) == 1; }},
        {KMCommand::CT_DELETE_ISSUES, {{"issue-ids", QVariantList{ids[1].toInt()}}, {"agg-keys", QVariantList{keyOf(2)}}},
         nullptr, [&] { return eventd.countRows(QStringLiteral("issues")) == 0; }},
        {KMCommand::CT_RELOAD_CONFIGURATION, {}, "Reload configuration is now taking place", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        EXPECT_EQ(eventd.command(c.type, c.data), Reply);
        if (c.logged) {
            EXPECT_TRUE(eventd.waitForLog(QString::fromLatin1(c.logged))) << c.logged;
        }
        if (c.done) {
            EXPECT_TRUE(c.done());
        }
    }
    EXPECT_EQ(eventd.raw("\x01"), Reply); // too short for a type

    // Deleting all events empties the tables and tells the reporters the collector starts afresh.
    sender.send(reportWithKey(keyOf(3)));
    ASSERT_TRUE(waitUntil([&] { return eventd.countRows(QStringLiteral("events")) == 1; }, LongWaitMs));
    KMMapAllocator segment;
    ASSERT_TRUE(segment.attach("CollectorUptimeSHM"));
    qint64* stamp = static_cast<qint64*>(segment.offsetToPtr(0, sizeof(qint64)));
    *stamp = 12345;
    EXPECT_EQ(eventd.command(KMCommand::CT_DELETE_ALL_EVENTS), Reply);
    EXPECT_EQ(eventd.countRows(QStringLiteral("events")), 0);
    EXPECT_EQ(eventd.countRows(QStringLiteral("issues")), 0);
    EXPECT_GE(*stamp, started);

    // The status channel answers the node agent.
    NCAIpcProtocol nca(KDebug::DEVNULL);
    ASSERT_TRUE(nca.connect(QStringLiteral("nca_eventd")));
    ASSERT_TRUE(nca.sendCommand(nca::CommandType(0)));
    const NCADaemonStatus status = nca.readResponse(10);
    EXPECT_EQ(status.statusCode, 0);
    EXPECT_EQ(status.customStatusCode, 0);
    EXPECT_EQ(status.customStatusString, QString());
    // Values as written in eventd.ini, not descriptor defaults; a name asked twice comes once.
    const NCAIpcProtocol::DirectiveValues_t values = nca.getDirectivesValue(
        nca.client(), {QStringLiteral("kovo_monitor.daemon.log_verbosity"), QStringLiteral("kovo_monitor.sendmail_from"),
                       QStringLiteral("kovo_monitor.daemon.log_verbosity")});
    EXPECT_EQ(values.size(), 2);
    EXPECT_EQ(values.value(QStringLiteral("kovo_monitor.daemon.log_verbosity")), QStringLiteral("5"));
    EXPECT_EQ(values.value(QStringLiteral("kovo_monitor.sendmail_from"), QStringLiteral("absent")), QString());
    nca.disconnect();

    // A second instance of the installation refuses to start: the start
    // check says why, then comes the line of every failed start.
    QProcess second;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KOVO_TMPDIR"), eventd.tmp());
    second.setProcessEnvironment(environment);
    second.start(daemonBinary("eventd"), {QStringLiteral("-e"), eventd.path(QStringLiteral("etc/eventd.ini"))});
    ASSERT_TRUE(second.waitForFinished(LongWaitMs));
    EXPECT_EQ(second.exitCode(), 1);
    const QByteArray refusal = second.readAllStandardError();
    const QList<QByteArray> refusalLines = refusal.trimmed().split('\n');
    ASSERT_EQ(refusalLines.size(), 2) << refusal.constData();
    EXPECT_TRUE(refusalLines[0].trimmed().endsWith(" ERROR] eventd is already running (pid " +
                                                   QByteArray::number(process->processId()) + ")"))
        << refusal.constData();
    EXPECT_TRUE(refusalLines[1].trimmed().endsWith(" ERROR] Failed to start EventdService")) << refusal.constData();
    EXPECT_EQ(TestFiles::read(eventd.path(QStringLiteral("tmp/eventd.pid"))).trimmed(),
              QByteArray::number(process->processId()));

    // SIGTERM ends the daemon with code 0, its steps in order. Statistics are
    // not configured in a fresh installation, so no pass ever ran.
    EXPECT_EQ(EventdProcess::stop(process, SIGTERM), 0);
    const QString log = eventd.log();
    const int down = log.indexOf(QStringLiteral("Eventd is going down. Performing Shutdown"));
    const int called = log.indexOf(QStringLiteral("KMProcessEventsThread::shutdown-> Called to shutdown"));
    const int noticed = log.indexOf(QStringLiteral("KMProcessEventsThread::run-> Shutdown call was noticed"));
    EXPECT_GE(down, 0);
    EXPECT_GT(called, down);
    EXPECT_GT(noticed, called);
    EXPECT_FALSE(log.contains(QStringLiteral("Updating events statistics")));
}

TEST(EventdBinary, AnEventFromTheMonitorsChainBecomesAnIssue)
{
    EventdProcess eventd;
    QProcess* process = eventd.startReady();

    // The chain of a PHP worker: rules, aggregation, finalising, then the
    // serialised report sent over the events socket.
    KMonitorDefines::loadLookupTables();
    const QString rulesFile = eventd.path(QStringLiteral("etc/monitor_rules_test.json"));
    eventd._install.writeFile(QStringLiteral("etc/monitor_rules_test.json"), R"([{"app-id":-1,"rules":[
 {"rule-id":1,"rule-name":"Errors","rule-parent-id":-1,"app-id":-1,"rule-type":"function-error","enabled":true,
  "description":"failing functions","severity":1,"rule-url":"","rule-creator":"gui","conditions":[],"actions":[]}]}])");
    KMEventRulesSetMgr::get()->loadRulesFromFile(QFile::encodeName(rulesFile), true);
    KMEventRulesSetMgr::get()->selectAppId(-1);
    KMEventProcessorApplyRules chain(QFile::encodeName(rulesFile),
                                     new KMEventProcessorAggregate(new KMEventProcessorFinalizeEvent(nullptr)));
    KMProcessorReloadConfigurationContext reload;
    reload.setAggConfiguration(300, 300, false, false, true);
    chain.reloadConfiguration(&reload);
    KMNetworkClient client(eventd.eventsSocket());
    KMEventProcessorSerialize send(new KMEventProcessorSend(nullptr, &client));

    KMEventsReport report(0, 0);
    report.getRequest().setRequestData("/var/www/index.php", "srv", "example.com", "/shop/cart", true, true);
    KMEvent& event = report.newEvent();
    event.setEventType(KMonitorDefines::ET_FUNCTION_ERROR);
    event.setLocation("/var/www/lib/Cart.php", 120, "fopen", "");
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    event.setFirstOccurance(now);
    event.setLastOccurance(now);
    event.setRepeats(1);
    KMEventProcessorContext perEvent(KMEventProcessorContext::PT_EVENTS_REPORT);
    perEvent.setEventsReport(&report);
    chain.process(&perEvent);
    const QByteArray key = report.getCurrentEvent().getAggKey();
    report.trimm();
    KMEventProcessorContext perReport(KMEventProcessorContext::PT_EVENTS_REPORT);
    perReport.setEventsReport(&report);
    send.process(&perReport);
    KMEventRulesSetMgr::release();

    ASSERT_TRUE(waitUntil([&] { return eventd.countRows(QStringLiteral("issues")) == 1; }, LongWaitMs))
        << eventd.log().toStdString();
    EXPECT_EQ(key.size(), 32);
    EXPECT_EQ(eventd.column(QStringLiteral("SELECT agg_key FROM issues")), QStringList{QString::fromLatin1(key)});
    EXPECT_EQ(eventd.column(QStringLiteral("SELECT rule_name FROM issues")), QStringList{QStringLiteral("Errors")});
    EXPECT_EQ(eventd.column(QStringLiteral("SELECT function_name FROM issues")), QStringList{QStringLiteral("fopen")});
    EXPECT_EQ(EventdProcess::stop(process, SIGTERM), 0);
}

TEST(EventdBinary, FullQueueDropsWithOneLineAndHangUpStillStoresWhatWasQueued)
{
    // The consumer gathers for a long time, so everything sent stays queued
    // until the stop.
    EventdProcess eventd({{"kovo_monitor.queue_flush_interval", "1000"}});
    QProcess* process = eventd.startReady();

    // The default budget of 5 MB: eight reports fill it exactly and are
    // accepted; the ninth and tenth are dropped, the full queue told once
    // and the events of each dropped report named.
    const int budget = 5 * 1048576;
    KMNetworkClient sender(eventd.eventsSocket());
    for (int i = 0; i < 10; ++i)
        sender.send(reportOfSize(keyOf(100 + i), budget / 8));
    EXPECT_TRUE(eventd.waitForLog(QStringLiteral("KEventdMgr::recieveEventFromNetwork"), 10));
    // A report's line comes before it is queued or dropped: the last drop is
    // named after the tenth line.
    const QString lost = QStringLiteral("Event lost: the events report queue's budget was used up: ");
    EXPECT_TRUE(eventd.waitForLog(lost + QString::fromLatin1(keyOf(109))));
    const QString log = eventd.log();
    EXPECT_EQ(log.count(QStringLiteral("Events Report Queue size has reached its size limit of:")), 1);
    EXPECT_TRUE(log.contains(QStringLiteral("limit of: 5242880 . Current size is: 5242880 ,incoming new buffer size "
                                            "is: 655360")))
        << log.toStdString();
    EXPECT_EQ(eventd.countRows(QStringLiteral("events")), 0);
    for (int i : {108, 109})
        EXPECT_TRUE(log.contains(lost + QString::fromLatin1(keyOf(i))))
            << i;

    // SIGHUP ends with code 1; what was accepted is stored on the way out,
    // and the end of the full period tells at WARNING what it refused.
    EXPECT_EQ(EventdProcess::stop(process, SIGHUP), 1);
    EXPECT_EQ(eventd.countRows(QStringLiteral("events")), 8);
    EXPECT_TRUE(eventd.log().contains(QStringLiteral("Processing 8 queued reports before stopping")));
    const QStringList dropped = eventd.log().split(QLatin1Char('\n')).filter(QStringLiteral("Dropped 2 events reports"));
    ASSERT_EQ(dropped.size(), 1) << eventd.log().toStdString();
    EXPECT_TRUE(dropped.first().contains(QStringLiteral("WARNING"))) << dropped.first().toStdString();
}

TEST(EventdBinary, BatchesCommitEveryFiveHundredEventsAndAtTheirEnd)
{
    EventdProcess eventd;
    QProcess* process = eventd.startReady();
    KMNetworkClient sender(eventd.eventsSocket());
    // One report is one batch: its events are committed at each 500th write
    // and what is left at the batch's end.
    struct Case
    {
        int events;
        const char* midway;   // logged after the 500th write, if any
        const char* atTheEnd; // logged by the batch's final commit, if any
    };
    // Each line is its text and the count, nothing after.
    const QList<Case> cases{
        {499, nullptr, "] KMEventProcessorDatabase::process-> Performing Commit 499 \n"},
        {500, "] KMEventProcessorDatabase::process-> Commit Performed 500 \n", nullptr},
        {501, "] KMEventProcessorDatabase::process-> Commit Performed 500 \n",
         "] KMEventProcessorDatabase::process-> Performing Commit 1 \n"},
    };
    int first = 1000;
    int stored = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.events);
        const int midwayBefore = c.midway ? eventd.log().count(QLatin1String(c.midway)) : 0;
        const int endBefore = c.atTheEnd ? eventd.log().count(QLatin1String(c.atTheEnd)) : 0;
        QList<QByteArray> keys;
        for (int i = 0; i < c.events; ++i)
            keys << keyOf(first + i);
        first += c.events;
        sender.send(reportWithKeys(keys));
        stored += c.events;
        ASSERT_TRUE(waitUntil([&] { return eventd.countRows(QStringLiteral("events")) == stored; }, LongWaitMs));
        if (c.midway) {
            EXPECT_TRUE(eventd.waitForLog(QLatin1String(c.midway), midwayBefore + 1));
        }
        if (c.atTheEnd) {
            EXPECT_TRUE(eventd.waitForLog(QLatin1String(c.atTheEnd), endBefore + 1));
        }
    }
    EXPECT_EQ(EventdProcess::stop(process, SIGTERM), 0);
    // The 500-event batch left nothing for its end, and no batch committed more than 500 at once.
    const QString log = eventd.log();
    EXPECT_EQ(log.count(QStringLiteral("Commit Performed 500 \n")), 2);
    EXPECT_EQ(log.count(QStringLiteral("KMEventProcessorDatabase::process-> Performing Commit")), 2);
}

TEST(EventdBinary, ReloadKeepsAggregationOffWhenTheDirectivesSaySo)
{
    EventdProcess eventd;
    eventd.setDirectives(QStringLiteral("etc/KovoGlobalDirectives.ini"), {{"kovo.monitor_disable_event_buffering", "1"}});
    QProcess* process = eventd.startReady();
    EXPECT_EQ(eventd.command(KMCommand::CT_RELOAD_CONFIGURATION), Reply);
    // Without aggregation every repeat of an issue is a reporting point: none
    // is held back as aggregated.
    KMNetworkClient sender(eventd.eventsSocket());
    const qint64 time = QDateTime::currentSecsSinceEpoch();
    for (int i = 0; i < 4; ++i)
        sender.send(reportWithKeys({keyOf(7)}, 0, 1, time));
    ASSERT_TRUE(waitUntil([&] { return eventd.column(QStringLiteral("SELECT repeats FROM events")) == QStringList{"4"}; },
                          LongWaitMs))
        << eventd.log().toStdString();
    EXPECT_EQ(eventd.log().count(QStringLiteral("Event Aggregated and thus will not be reported")), 0);
    EXPECT_EQ(EventdProcess::stop(process, SIGTERM), 0);
}

TEST(EventdBinary, SigtermEndsTheDaemonAlsoWhenItsSocketFilesAreGone)
{
    struct Case
    {
        const char* title;
        const char* removed;
    };
    for (const Case& c : {Case{"the events socket removed", "tmp/monitor_events.sock"}, Case{"its tmp removed", "tmp"}}) {
        SCOPED_TRACE(c.title);
        EventdProcess eventd;
        QProcess* process = eventd.startReady();
        const QString removed = eventd.path(QLatin1String(c.removed));
        // The daemon still writes into tmp/: a folder is moved away in one
        // step (a removal would race its writes) and removed once it ended.
        const QString movedAway = removed + QStringLiteral(".gone");
        if (QFileInfo(removed).isDir())
            ASSERT_TRUE(QDir().rename(removed, movedAway));
        else
            ASSERT_TRUE(QFile::remove(removed));
        ::kill(static_cast<pid_t>(process->processId()), SIGTERM);
        EXPECT_TRUE(process->waitForFinished(20000)) << eventd.log().toStdString();
        EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process->exitCode(), 0);
        if (QFileInfo(movedAway).isDir()) {
            TestFiles::removeSemaphoresKeyedIn(movedAway);
            EXPECT_TRUE(QDir(movedAway).removeRecursively());
        }
    }
}

TEST(EventdBinary, WritesStatisticsFilesOfTheEventsOfEachInterval)
{
    EventdProcess eventd;
    const QString statsDir = eventd.path(QStringLiteral("var/stats"));
    ASSERT_TRUE(QDir().mkpath(statsDir));
    eventd._install.writeFile(QStringLiteral("etc/conf.d/statistics.ini"),
                              "kovo_statistics.enable=1\nkovo_statistics.data_dir=" + QFile::encodeName(statsDir) +
                                  "\nkovo_statistics.report_interval_daily=2@daily\n");
    QProcess* process = eventd.startReady();

    // Severe events with three repeats in all; dated ahead so that every pass
    // from now on counts them, which shows that passes report growth only.
    KMNetworkClient sender(eventd.eventsSocket());
    sender.send(reportWithKeys({keyOf(1)}, 0, 3, QDateTime::currentSecsSinceEpoch() + 30));
    const auto counted = [&] {
        double sum = 0;
        for (const QString& name : QDir(statsDir).entryList({QStringLiteral("*.kstat")}, QDir::Files)) {
            QFile file(QDir(statsDir).filePath(name));
            KStatisticsRecordList list;
            if (!file.open(QIODevice::ReadOnly) || !list.fromByteArray(file.readAll()))
                continue;
            for (const KStatisticsRecord& record : list.records) {
                EXPECT_EQ(record.type, KStatisticsRecord::Monitor_NumOfSevereEvents);
                EXPECT_EQ(record.subType, int(KMonitorDefines::ET_FUNCTION_ERROR));
                sum += record.counter;
            }
        }
        return sum;
    };
    ASSERT_TRUE(waitUntil([&] { return counted() == 3; }, LongWaitMs)) << eventd.log().toStdString();
    const int passes = eventd.log().count(QStringLiteral("Updating events statistics"));
    ASSERT_TRUE(eventd.waitForLog(QStringLiteral("Updating events statistics"), passes + 2));
    EXPECT_EQ(counted(), 3);
    EXPECT_EQ(EventdProcess::stop(process, SIGTERM), 0);
}

TEST(EventdBinary, StartUpFaultsEndTheStartedProcessWithCodeOneAndNameTheirCause)
{
    // Checked before the shell detaches: a service script starting the
    // daemon without "-e" sees the failure too, in the process it started.
    TestInstallation install;
    ASSERT_TRUE(install.isValid());
    const QString directory = install.path(QStringLiteral("etc"));
    struct Case
    {
        QStringList arguments;
        QList<QByteArray> said;
    };
    const QList<Case> cases{
        {{QStringLiteral("-e")}, {"Usage:", "-i <Eventd ini file>"}},
        {{}, {"Usage:", "-i <Eventd ini file>"}},
        {{QStringLiteral("-e"), QStringLiteral("/nonexistent.ini")}, {"Error to access the /nonexistent.ini file"}},
        {{QStringLiteral("/nonexistent.ini")}, {"Error to access the /nonexistent.ini file"}},
        {{directory}, {"Error to access the " + directory.toUtf8() + " file"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        QProcess process;
        process.start(daemonBinary("eventd"), c.arguments);
        ASSERT_TRUE(process.waitForFinished(LongWaitMs));
        EXPECT_EQ(process.exitCode(), 1);
        // All of it on standard error: the configuration that names the log
        // file was never read. The cause first, then the failed start.
        EXPECT_EQ(process.readAllStandardOutput(), QByteArray());
        const QByteArray said = process.readAllStandardError();
        for (const QByteArray& text : c.said) {
            EXPECT_TRUE(said.contains(text)) << text.constData() << " not in: " << said.constData();
        }
        EXPECT_FALSE(said.contains("descriptor")) << said.constData();
        const QList<QByteArray> lines = said.trimmed().split('\n');
        EXPECT_TRUE(lines.last().trimmed().endsWith(" ERROR] Failed to start EventdService")) << said.constData();
        EXPECT_EQ(said.count("Failed to start EventdService"), 1) << said.constData();
    }
}

TEST(EventdBinary, ASocketNameThatCannotBeHadEndsTheStartUpNamingWhatIsThere)
{
    // A file of the daemon's own user at the commands socket's path is no
    // socket left by a run (a path set by mistake): it stays, and the daemon
    // does not start deaf on it.
    EventdProcess eventd;
    TestFiles::write(eventd.commandsSocket(), "keep me");
    QProcess* process = eventd.start();
    ASSERT_TRUE(process->waitForFinished(LongWaitMs)) << eventd.log().toStdString();
    EXPECT_EQ(process->exitCode(), 1);
    const QString log = eventd.log();
    EXPECT_TRUE(log.contains(QStringLiteral("Failed to start Eventd. Why? ")));
    EXPECT_TRUE(log.contains(QStringLiteral("KDO Fatal(can't remove the socket file: %1)(a file, not a socket)")
                                 .arg(eventd.commandsSocket())))
        << log.toStdString();
    EXPECT_EQ(TestFiles::read(eventd.commandsSocket()), QByteArray("keep me"));
    // A start that did not come through leaves no pid file.
    EXPECT_FALSE(QFile::exists(eventd.path(QStringLiteral("tmp/eventd.pid"))));
}

TEST(EventdBinary, ADaemonThatCanBindNeitherSocketEndsItsStartSayingWhy)
{
    // kovo.temp_dir names where both sockets go; the events socket's
    // parameter may put it in a folder of its own.
    struct Case
    {
        const char* title;
        const char* tempDir; ///< under the installation, made when `made`
        bool made;
        const char* eventsParameter; ///< empty: the installed one
        bool runs;
    };
    const QList<Case> cases{
        {"a temp_dir that does not exist", "tmp/a(1)", false, "", false},
        {"another temp_dir that exists", "tmp/b(1)", true, "", true},
        {"only the events socket in a folder that does not exist", "tmp", true, "missing/events.sock", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        EventdProcess eventd;
        const QString tempDir = eventd.path(QLatin1String(c.tempDir));
        if (c.made) {
            ASSERT_TRUE(QDir().mkpath(tempDir));
        }
        eventd.setDirectives(QStringLiteral("etc/KovoGlobalDirectives.ini"),
                             {{"kovo.temp_dir", QFile::encodeName(tempDir)}});
        if (*c.eventsParameter) {
            eventd.setDirectives(QStringLiteral("etc/eventd.ini"),
                                 {{"kovo_monitor.daemon.events_transport_parameter", c.eventsParameter}});
        }
        const QString events = *c.eventsParameter
                                   ? tempDir + QStringLiteral("/monitor_") + QLatin1String(c.eventsParameter)
                                   : tempDir + QStringLiteral("/monitor_events.sock");
        const QString commands = tempDir + QStringLiteral("/monitor_commands.sock");
        const QString unbindable =
            QStringLiteral("Failed to bind a unix domain socket (path %1)(No such file or directory)");

        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("KOVO_TMPDIR"), eventd.tmp());
        process.setProcessEnvironment(environment);
        process.start(daemonBinary("eventd"),
                      {QStringLiteral("-e"), eventd.path(QStringLiteral("etc/eventd.ini"))});
        ASSERT_TRUE(process.waitForStarted(LongWaitMs));
        if (!c.runs) {
            ASSERT_TRUE(process.waitForFinished(LongWaitMs)) << eventd.log().toStdString();
            EXPECT_EQ(process.exitCode(), 1);
            const QString reason = QStringLiteral("Failed to start Eventd. Why? %1; %2")
                                       .arg(unbindable.arg(events), unbindable.arg(commands));
            EXPECT_TRUE(eventd.log().contains(QStringLiteral("ERROR] ") + reason)) << eventd.log().toStdString();
            // Whoever started it hears why, in the first ERROR line of its standard error.
            const QString said = QString::fromUtf8(process.readAllStandardError());
            const int error = said.indexOf(QStringLiteral(" ERROR] "));
            EXPECT_EQ(said.mid(error + 8, said.indexOf(QLatin1Char('\n'), error) - error - 8).trimmed(), reason)
                << said.toStdString();
            EXPECT_FALSE(QFile::exists(eventd.path(QStringLiteral("tmp/eventd.pid"))));
            continue;
        }
        // The socket it can have is served; the other one's listener says why not.
        EXPECT_TRUE(waitUntilAccepting(
            commands, [&] { return process.state() == QProcess::Running; }, LongWaitMs))
            << eventd.log().toStdString();
        if (*c.eventsParameter) {
            EXPECT_TRUE(eventd.waitForLog(unbindable.arg(events))) << eventd.log().toStdString();
        } else {
            EXPECT_TRUE(waitUntilAccepting(
                events, [&] { return process.state() == QProcess::Running; }, LongWaitMs));
        }
        EXPECT_FALSE(eventd.log().contains(QStringLiteral("Failed to start Eventd")));
        EXPECT_EQ(EventdProcess::stop(&process, SIGTERM), 0);
    }
}

TEST(EventdBinary, AMonitorDatabaseThatCannotBeOpenedEndsTheStartUp)
{
    // monitor.db is a directory: no waiting as for a server that is away,
    // the start-up ends with the file named and code 1.
    EventdProcess eventd;
    ASSERT_TRUE(QDir().mkpath(eventd.path(QStringLiteral("var/db/monitor.db"))));
    QProcess* process = eventd.start();
    ASSERT_TRUE(process->waitForFinished(LongWaitMs)) << eventd.log().toStdString();
    EXPECT_EQ(process->exitCode(), 1);
    const QString log = eventd.log();
    EXPECT_TRUE(log.contains(QStringLiteral("Failed to initialize DB Connection with the following connection info:")))
        << log.toStdString();
    EXPECT_TRUE(log.contains(eventd.path(QStringLiteral("var/db/monitor.db"))));
    const int cause = log.indexOf(QStringLiteral("Eventd::starup() error: failed to connect to the database"));
    EXPECT_GE(cause, 0);
    EXPECT_GT(log.indexOf(QStringLiteral("ERROR] Failed to start EventdService")), cause) << log.toStdString();
    EXPECT_FALSE(QFile::exists(eventd.eventsSocket()));
}

TEST(EventdBinary, AFailedReconnectAfterAReloadIsTriedAgainAndTheReportsWait)
{
    EventdProcess eventd;
    QProcess* process = eventd.startReady({{QStringLiteral("KOVO_EVENTD_DB_RETRY_DELAY"), QStringLiteral("1")}});
    KMNetworkClient sender(eventd.eventsSocket());
    sender.send(reportWithKey(keyOf(1)));
    ASSERT_TRUE(waitUntil([&] { return eventd.countRows(QStringLiteral("events")) == 1; }, LongWaitMs));

    // The data directory moves to one that is not there yet: the reconnect
    // of the reload fails, and is tried again at every retry.
    const QString moved = eventd.path(QStringLiteral("var/moved"));
    eventd.setDirectives(QStringLiteral("etc/KovoGlobalDirectives.ini"), {{"kovo.data_dir", QFile::encodeName(moved)}});
    EXPECT_EQ(eventd.command(KMCommand::CT_RELOAD_CONFIGURATION), Reply);
    sender.send(reportWithKey(keyOf(2)));
    ASSERT_TRUE(eventd.waitForLog(QStringLiteral("Unable to reconnect to database for events reporting.")));
    ASSERT_TRUE(eventd.waitForLog(QStringLiteral("Will try to reconnect to DB on next event"), 2))
        << eventd.log().toStdString();

    // Once the directory is there, the waiting report is stored in it.
    ASSERT_TRUE(QDir().mkpath(moved + QStringLiteral("/db")));
    const auto storedInMoved = [&] {
        QStringList found;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("moved"));
            db.setDatabaseName(moved + QStringLiteral("/db/monitor.db"));
            if (QFile::exists(db.databaseName()) && db.open()) {
                QSqlQuery query(db);
                if (query.exec(QStringLiteral("SELECT agg_key FROM events")))
                    while (query.next())
                        found << query.value(0).toString();
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("moved"));
        return found == QStringList{QString::fromLatin1(keyOf(2))};
    };
    ASSERT_TRUE(waitUntil(storedInMoved, LongWaitMs)) << eventd.log().toStdString();
    EXPECT_EQ(eventd.countRows(QStringLiteral("events")), 1);
    EXPECT_EQ(EventdProcess::stop(process, SIGTERM), 0);
}

TEST(EventdBinary, AStopStoresAFullQueueInBatchesOfFiveHundred)
{
    // Nothing is processed before the stop; then every queued report of a
    // new issue is stored, committed in slices of 500 as in normal running
    // and not once per new issue. SQLite counts its commits in the file's
    // header (the change counter at offset 24).
    // (Fewer reports than the 1,000 takes of a batch, by far: a take that finds
    // reports returns at once, and under load each may find only one; the
    // takes left then wait a second each.)
    EventdProcess eventd({{"kovo_monitor.queue_flush_interval", "100000"}});
    QProcess* process = eventd.startReady();
    const auto commits = [&] {
        QFile file(eventd.path(QStringLiteral("var/db/monitor.db")));
        if (!file.open(QIODevice::ReadOnly))
            return qint64(-1);
        const QByteArray header = file.read(28);
        return header.size() == 28 ? qint64(qFromBigEndian<quint32>(header.constData() + 24)) : qint64(-1);
    };
    const qint64 before = commits();
    ASSERT_GE(before, 0);
    const int reports = 700;
    KMNetworkClient sender(eventd.eventsSocket());
    for (int i = 0; i < reports; ++i)
        sender.send(reportWithKey(keyOf(5000 + i)));
    ASSERT_TRUE(eventd.waitForLog(QStringLiteral("KEventdMgr::recieveEventFromNetwork"), reports));
    EXPECT_EQ(eventd.countRows(QStringLiteral("events")), 0);

    EXPECT_EQ(EventdProcess::stop(process, SIGTERM), 0);
    EXPECT_EQ(eventd.countRows(QStringLiteral("events")), reports);
    EXPECT_EQ(eventd.countRows(QStringLiteral("issues")), reports);
    EXPECT_EQ(eventd.countRows(QStringLiteral("cluster_issues")), reports);
    EXPECT_LE(commits() - before, (reports + 499) / 500 + 1);
}

TEST(EventdBinary, OnAFullFileSystemEveryEventIsStoredOrNamed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    // The smallest budget: the reports that wait for the full database fill
    // it, and the later ones are refused at the door.
    EventdProcess eventd({{"kovo_monitor.max_events_queue_size", "1"}});
    const QByteArray db = QFile::encodeName(eventd.path(QStringLiteral("var/db")));
    if (::mount("tmpfs", db.constData(), "tmpfs", 0, "size=448k,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    struct Unmount
    {
        QByteArray path;
        ~Unmount() { ::umount2(path.constData(), MNT_DETACH); }
    } unmount{db};
    QProcess* process = eventd.startReady({{QStringLiteral("KOVO_EVENTD_DB_RETRY_DELAY"), QStringLiteral("1")}});
    const int reports = 800;
    KMNetworkClient sender(eventd.eventsSocket());
    for (int i = 0; i < reports; ++i)
        sender.send(reportWithKeys({keyOf(7000 + i)}, 4000));
    ASSERT_TRUE(eventd.waitForLog(QStringLiteral("KEventdMgr::recieveEventFromNetwork"), reports));
    ASSERT_TRUE(eventd.waitForLog(QStringLiteral("The monitor database cannot be written"))) << "it never filled up";
    // The reports still queued or held at the stop are named too.
    EXPECT_EQ(EventdProcess::stop(process, SIGTERM), 0);

    const QString log = eventd.log();
    QStringList lost;
    for (const QString& line : log.split(QLatin1Char('\n')))
        if (line.contains(QLatin1String("Event lost")) || line.contains(QLatin1String("- lost:")))
            lost << line;
    EXPECT_TRUE(log.contains(QStringLiteral("Event lost: the events report queue's budget was used up:")));
    const QStringList stored = eventd.column(QStringLiteral("SELECT agg_key FROM events"));
    int named = 0;
    for (int i = 0; i < reports; ++i) {
        const QString key = QString::fromLatin1(keyOf(7000 + i));
        const bool isNamed = std::any_of(lost.begin(), lost.end(), [&](const QString& line) { return line.contains(key); });
        EXPECT_NE(stored.contains(key), isNamed) << key.toStdString();
        named += isNamed ? 1 : 0;
    }
    EXPECT_GT(named, 0);
}
