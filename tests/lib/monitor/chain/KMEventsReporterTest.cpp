/*
 * Raises events on a reporter and follows them through the rules, the aggregation and the send to
 * a local listener, checking both the flags returned by each raise and the frames that arrive. A
 * request runs from initializeReporting, through any number of raises, to finalizeReporting, which
 * sends the report and empties it. The fixture owns a temporary directory holding the rules file,
 * the socket and the manager's files, and it redirects the monitor log so that messages can be
 * counted. Aggregation history outlives a request, so the order of raises and their times decide
 * which later events go out in full. Two tests build the rules stage directly, without a reporter.
 */
#include "ChainTestSupport.h"
#include "KMAggregator.h"
#include "KMEventRulesSetMgr.h"
#include "KMonitorExtMgr.h"
#include "MonitorLog.h"
#include "TestEventsListener.h"
#include "TestFiles.h"
#include "TestLogCapture.h"
#include "TestPhpEventsReporter.h"
#include "ThrownText.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

using D = KMonitorDefines;

namespace
{
// Global rules: every function error matches "Errors" (severe); custom events
// have no rule.
const char* const s_rules = R"([{"app-id":-1,"rules":[
 {"rule-id":41,"rule-name":"Errors","rule-parent-id":-1,"app-id":-1,"rule-type":"function-error","enabled":true,
  "description":"failing functions","severity":1,"rule-url":"","rule-creator":"gui","conditions":[],"actions":[]}
]}])";

// Gives an event one instant and one fixed location. Events of the same type filled this way
// differ in time alone, so a second one counts as a repeat of the first instead of starting a new
// aggregate.
void atTime(KMEvent& event, qint64 t)
{
    event.setFirstOccurance(t);
    event.setLastOccurance(t);
    event.setLocFileName("/var/www/shop/cart.php");
    event.setLocLine(12);
    event.setLocFunctionName("fopen");
}
} // namespace

class KMEventsReporterTest : public ::testing::Test
{
protected:
    // The directory variable is set before the lookup tables, the rules manager or any reporter is
    // used, so that their files land in the test's own directory. The log stream in use is saved
    // before it is replaced, because TearDown has to put it back.
    void SetUp() override
    {
        qputenv("KOVO_TMPDIR", QFile::encodeName(_dir.path()));
        KMonitorDefines::loadLookupTables();
        _savedLog = MON_LOG;
        MON_LOG = _log.id();
        QFile rules(rulesFile());
        ASSERT_TRUE(rules.open(QIODevice::WriteOnly));
        rules.write(s_rules);
        // Closing flushes the rules to disk; the load on the next line opens the file by name and
        // would otherwise find it empty or cut short.
        rules.close();
        KMEventRulesSetMgr::get()->loadRulesFromFile(QFile::encodeName(rulesFile()), true);
        KMEventRulesSetMgr::get()->selectAppId(-1);
    }
    // The manager goes first, while the rules, the log capture and the directory still exist. The
    // semaphores are removed while the directory is still there to identify them by; the directory
    // itself disappears later, when the members are destroyed.
    void TearDown() override
    {
        KMonitorExtMgr::destroy();
        KMEventRulesSetMgr::release();
        MON_LOG = _savedLog;
        TestFiles::removeSemaphoresKeyedIn(_dir.path());
        qunsetenv("KOVO_TMPDIR");
    }
    QString rulesFile() const { return _dir.filePath(QStringLiteral("monitor_rules.json")); }
    QByteArray rulesPath() const { return QFile::encodeName(rulesFile()); }
    QString socketPath() const { return _dir.filePath(QStringLiteral("monitor_events.sock")); }

    // Declared first and therefore destroyed last, after the log capture.
    QTemporaryDir _dir;
    TestLogCapture _log;
    KDebug::StreamId _savedLog;
};

TEST_F(KMEventsReporterTest, ReportsTravelFromTheProducerThroughTheChainToTheListener)
{
    // One listener serves both passes, so its frames keep accumulating. Each pass takes the
    // current count as its base: the first starts at 0 and uses frames 0 and 1, the second starts
    // at 2 and uses frames 2 and 3.
    TestEventsListener listener(socketPath());
    for (const QString& transport : {listener.unixPath(), listener.tcpUri()}) {
        // The manager is a process-wide instance bound to one transport, so each pass creates it
        // anew and destroys it at the end.
        KMonitorExtMgr::init(managerConfig(transport, _dir.path()));
        TestPhpEventsReporter reporter(D::JOBQUEUE_DAEMON, rulesPath());
        reporter.setMonitorExtMgr(KMonitorExtMgr::getInstance());
        auto* extractor = new FakeDataExtractor;
        reporter.setEventDataExtractor(extractor);
        const int before = listener.frameCount();

        // Request 1: a first occurrence, stamped by its rule and sent in full.
        reporter.initializeReporting();
        const auto first = reporter.raise(D::ET_FUNCTION_ERROR, [](KMEvent& e) { atTime(e, 1000); });
        EXPECT_TRUE(first.ruleMatched);
        EXPECT_FALSE(first.liteEvent);
        // Without actions the manager drops the formatted super-globals before sending.
        reporter.getEventsReport()->getRequest().setVarExportSuperGlobals({}, {}, {}, {});
        // The expected bytes have to be taken before finalizeReporting, which clears the report
        // once it has been processed. They are taken after the raise because the matched rule's id
        // and severity are part of what is sent.
        const QByteArray expected = reporter.getEventsReport()->serialize();
        reporter.finalizeReporting();
        ASSERT_TRUE(listener.waitForFrames(before + 1));
        EXPECT_EQ(listener.frames().value(before), expected);
        KMEventsReport received(0, 0);
        ASSERT_TRUE(listener.decodeFrame(before, received));
        ASSERT_EQ(received.numOfEvents(), 1);
        EXPECT_EQ(received.getCurrentEvent().getMatchedRuleId(), 41);
        EXPECT_EQ(received.getCurrentEvent().getSeverity(), D::ES_SEVERE);
        EXPECT_EQ(received.getCurrentEvent().getBacktrace().size(), 1);
        EXPECT_EQ(extractor->calls.first(), QStringLiteral("initialize"));
        EXPECT_EQ(extractor->calls.last(), QStringLiteral("finalize"));
        EXPECT_EQ(reporter.getEventsReport()->numOfEvents(), 0);

        // Request 2: a repeat one second later is only counted; nothing is sent.
        reporter.initializeReporting();
        const auto repeat = reporter.raise(D::ET_FUNCTION_ERROR, [](KMEvent& e) { atTime(e, 1001); });
        EXPECT_TRUE(repeat.ruleMatched);
        EXPECT_TRUE(repeat.liteEvent);
        // An event no rule matches ends at the rules and is withdrawn.
        const auto custom = reporter.raise(D::ET_CUSTOM, [](KMEvent& e) { atTime(e, 1001); });
        EXPECT_FALSE(custom.ruleMatched);
        reporter.finalizeReporting();

        // Request 3: the reporting point goes out as a light event with the count.
        reporter.initializeReporting();
        // Light does not mean unsent: this event is flagged like the one at 1001, yet it produces
        // a frame. The count of 2 read from that frame covers the events at 1001 and 1002; the one
        // at 1000 already went out in full.
        const auto point = reporter.raise(D::ET_FUNCTION_ERROR, [](KMEvent& e) { atTime(e, 1002); });
        EXPECT_TRUE(point.liteEvent);
        reporter.finalizeReporting();
        ASSERT_TRUE(listener.waitForFrames(before + 2));
        // An exact count is needed here, since waitForFrames alone would not show that request 2
        // stayed silent. With base 0 the total must be 2: the full event and the light one.
        EXPECT_EQ(listener.frameCount(), before + 2);
        KMEventsReport light(0, 0);
        ASSERT_TRUE(listener.decodeFrame(before + 1, light));
        ASSERT_EQ(light.numOfEvents(), 1);
        EXPECT_EQ(light.getCurrentEvent().getRepeats(), 2);
        EXPECT_EQ(light.getCurrentEvent().getMatchedRuleId(), 41);

        KMonitorExtMgr::destroy();
    }
    // Request 2 logs this once per transport, as its repeat was merely counted and its custom
    // event withdrawn, leaving an empty report.
    EXPECT_EQ(_log.linesWith(QStringLiteral("No Events to Report!")).size(), 2);
}

TEST_F(KMEventsReporterTest, CountsOnlyCountedAreFlushedIntoALastReport)
{
    TestEventsListener listener(socketPath());
    KMonitorExtMgr::init(managerConfig(listener.unixPath(), _dir.path()));
    TestPhpEventsReporter reporter(D::JOBQUEUE_DAEMON, rulesPath());
    reporter.setMonitorExtMgr(KMonitorExtMgr::getInstance());
    reporter.initializeReporting();
    // The event at 1000 goes out in full, while the two at 1001 raise the count without being
    // sent. That leaves a pending count of 2 with a last occurrence of 1001, which are the values
    // the second frame must carry.
    for (qint64 t : {1000, 1001, 1001})
        reporter.raise(D::ET_FUNCTION_ERROR, [t](KMEvent& e) { atTime(e, t); });
    reporter.finalizeReporting();
    ASSERT_TRUE(listener.waitForFrames(1));

    // The flush puts the pending count into the report but does not send it; the finalizeReporting
    // that follows does. The result is frame 1, the second one received.
    reporter.flush(0);
    reporter.finalizeReporting();
    ASSERT_TRUE(listener.waitForFrames(2));
    KMEventsReport last(0, 0);
    ASSERT_TRUE(listener.decodeFrame(1, last));
    ASSERT_EQ(last.numOfEvents(), 1);
    EXPECT_EQ(last.getCurrentEvent().getRepeats(), 2);
    EXPECT_EQ(last.getCurrentEvent().getLastOccurance(), 1001);
}

TEST_F(KMEventsReporterTest, ANewerCollectorStampDropsTheAggregationHistory)
{
    // The stamp is shared beyond this test's directory, so one left behind by another test has to
    // go before the reporter is built, or the reporter would attach at once.
    TestEventsListener::removeCollectorStamp();
    KMonitorExtMgr::init(managerConfig(socketPath(), _dir.path()));
    // This caller context depends on the collector stamp, unlike the job queue context used in the
    // tests above.
    TestPhpEventsReporter reporter(D::MONITOR_EXT, rulesPath());
    reporter.setMonitorExtMgr(KMonitorExtMgr::getInstance());
    auto* extractor = new FakeDataExtractor;
    reporter.setEventDataExtractor(extractor);

    // No event daemon ever ran: the reporter neither starts nor ends requests.
    EXPECT_FALSE(reporter.isOk());
    reporter.initializeReporting();
    EXPECT_FALSE(reporter.isEventReportingEnabled());
    reporter.raise(D::ET_CUSTOM);
    reporter.finalizeReporting();
    EXPECT_EQ(reporter.getEventsReport()->numOfEvents(), 1); // neither processed nor cleared
    EXPECT_TRUE(extractor->calls.isEmpty());
    // The skipped finalizeReporting left the custom event in the report, so it is removed by hand.
    // Otherwise it would be carried into the first request that really runs.
    reporter.getEventsReport()->clear();

    // The daemon starts: the next request attaches, and the first stamp seen
    // is only remembered.
    ASSERT_TRUE(TestEventsListener::writeCollectorStamp(5000));
    reporter.initializeReporting();
    EXPECT_TRUE(reporter.isOk());
    EXPECT_TRUE(reporter.isEventReportingEnabled());
    EXPECT_EQ(reporter.clearCachingRuns, 0);
    // The pair at 1000 and 1001 builds the history that the rest of the test depends on: the first
    // is full and the second light, so a later light result proves that the history was kept.
    EXPECT_FALSE(reporter.raise(D::ET_FUNCTION_ERROR, [](KMEvent& e) { atTime(e, 1000); }).liteEvent);
    EXPECT_TRUE(reporter.raise(D::ET_FUNCTION_ERROR, [](KMEvent& e) { atTime(e, 1001); }).liteEvent);
    reporter.finalizeReporting(); // no daemon listening: the report is lost, the reporter goes on
    EXPECT_EQ(_log.linesWith(QStringLiteral("Failed to Process Event. Reason: Failed to Send Message")).size(), 1);

    // The same stamp written again changes nothing.
    ASSERT_TRUE(TestEventsListener::writeCollectorStamp(5000));
    // The comparison is on the stamp's value, not on the act of writing: 5000 after 5000 is no
    // restart, and the next raise is still light.
    EXPECT_FALSE(reporter.isEventdRestarted());
    reporter.initializeReporting();
    EXPECT_EQ(reporter.clearCachingRuns, 0);
    EXPECT_TRUE(reporter.raise(D::ET_FUNCTION_ERROR, [](KMEvent& e) { atTime(e, 1001); }).liteEvent);
    reporter.finalizeReporting();

    // Any other value, earlier too, makes the process forget its counts.
    ASSERT_TRUE(TestEventsListener::writeCollectorStamp(4000));
    // Asking does not consume the change. It is initializeReporting that adopts 4000 and drops the
    // counts, after which the same question answers false.
    EXPECT_TRUE(reporter.isEventdRestarted());
    reporter.initializeReporting();
    EXPECT_FALSE(reporter.isEventdRestarted());
    EXPECT_EQ(reporter.clearCachingRuns, 1);
    EXPECT_EQ(_log.linesWith(QStringLiteral("Collector Uptime Timestamp is newer than last checked")).size(), 1);
    // With the old history this event at 1002 would have been a repeat of the one at 1000. A full
    // event is the visible proof that the counts are gone.
    EXPECT_FALSE(reporter.raise(D::ET_FUNCTION_ERROR, [](KMEvent& e) { atTime(e, 1002); }).liteEvent);
    reporter.finalizeReporting();
    TestEventsListener::removeCollectorStamp();
}

TEST_F(KMEventsReporterTest, ReportersThatNeedNoStampNeverTouchIt)
{
    TestEventsListener::removeCollectorStamp();
    for (D::CallerContext context : {D::MONITOR_UI_EXT, D::JOBQUEUE_DAEMON}) {
        TestPhpEventsReporter reporter(context, rulesPath());
        EXPECT_TRUE(reporter.isOk());
        // Adding the context makes the value differ between the passes, and it is written after
        // the reporter was built. A reporter that did watch the stamp would therefore have a
        // change to notice.
        ASSERT_TRUE(TestEventsListener::writeCollectorStamp(7000 + context));
        EXPECT_FALSE(reporter.isEventdRestarted());
        reporter.initializeReporting();
        EXPECT_EQ(reporter.clearCachingRuns, 0);
        reporter.finalizeReporting();
    }
    // One message per reporter built. The text speaks of the monitor UI, but the job queue context
    // takes the same path and logs it too.
    EXPECT_EQ(_log.linesWith(QStringLiteral("KMEventsReporter:: context is Monitor UI, SHM is not allocated")).size(), 2);
    TestEventsListener::removeCollectorStamp();
}

TEST_F(KMEventsReporterTest, NewEventsAndReportsOfWithdrawnEventsOnly)
{
    KMonitorExtMgr::init(managerConfig(socketPath(), _dir.path()));
    TestPhpEventsReporter reporter(D::JOBQUEUE_DAEMON, rulesPath());
    reporter.setMonitorExtMgr(KMonitorExtMgr::getInstance());
    reporter.initializeReporting();
    // The callback sees the event before any test value is set, so these checks cover what a new
    // event starts with: equal, non-zero times and a repeat count of 1.
    reporter.raise(D::ET_CUSTOM, [](KMEvent& e) {
        EXPECT_EQ(e.getFirstOccurance(), e.getLastOccurance());
        EXPECT_GT(e.getFirstOccurance(), 0);
        EXPECT_EQ(e.getRepeats(), 1);
        EXPECT_EQ(e.getEventType(), D::ET_CUSTOM);
    });
    EXPECT_EQ(reporter.getEventsReport()->numOfEvents(), 1);
    // The first call sets the lasting mask and the second narrows it for the current request.
    // After finalizeReporting the mask must read 0xff again, not 0x1.
    reporter.getConfiguration().setEnabledEventTypesBM(0xff);
    reporter.getConfiguration().updateEnabledEventTypesBM(0x1);
    reporter.finalizeReporting();
    EXPECT_EQ(reporter.getEventsReport()->numOfEvents(), 0);
    EXPECT_EQ(_log.linesWith(QStringLiteral("No Events to Report!")).size(), 1);
    EXPECT_TRUE(_log.linesWith(QStringLiteral("Failed to Process Event")).isEmpty());
    // A narrowing of the enabled types lasts one request.
    EXPECT_EQ(reporter.getConfiguration().getEnabledEventTypesBM(), 0xffu);
}

TEST_F(KMEventsReporterTest, AttachmentFailuresAreLoggedAtMostFiveTimes)
{
    TestEventsListener::removeCollectorStamp();
    TestPhpEventsReporter reporter(D::MONITOR_EXT, rulesPath());
    for (int i = 0; i < 10; ++i)
        reporter.initializeReporting();
    // The count is per process, so earlier failures of this process count too.
    const int warnings = _log.linesWith(QStringLiteral("Failed to connect to mmap file")).size();
    EXPECT_LE(warnings, 5);
    EXPECT_LE(_log.linesWith(QStringLiteral("will not be reported again until next restart")).size(), 1);
    // The closing notice can be demanded only when all five warnings fell into this capture. If
    // earlier tests had used up the allowance, ten attempts here would log neither warnings nor
    // notice, so the checks above set upper limits only.
    if (warnings == 5) {
        EXPECT_EQ(_log.linesWith(QStringLiteral("will not be reported again until next restart")).size(), 1);
    }
    EXPECT_FALSE(reporter.isOk());
}

TEST_F(KMEventsReporterTest, ApplyRulesEndsTheChainForAnEventNoRuleMatches)
{
    // The raw pointer is kept to look into the aggregator afterwards. The chain owns the stage and
    // deletes it, so it must not be deleted here or used once the chain is gone.
    auto* aggregate = new KMEventProcessorAggregate(new KMEventProcessorFinalizeEvent(nullptr));
    KMEventProcessorApplyRules chain(rulesPath(), aggregate);
    KMProcessorReloadConfigurationContext reload;
    // A lifetime and an interval of 300 each, with seeding, disabling and route use all off. The
    // stages are driven directly here, so the test supplies the configuration itself.
    reload.setAggConfiguration(300, 300, false, false, false);
    chain.reloadConfiguration(&reload);

    KMEventsReport report(0, 0);
    report.newEvent().setEventType(D::ET_CUSTOM);
    KMEventProcessorContext unmatched(KMEventProcessorContext::PT_EVENTS_REPORT);
    unmatched.setEventsReport(&report);
    chain.process(&unmatched);
    EXPECT_FALSE(flagOrFalse(unmatched, &KMEventProcessorContext::isRuleMatched));
    EXPECT_TRUE(aggregate->getAggregator()->getAggData().isEmpty());

    atTime(report.newEvent(), 1000);
    report.getCurrentEvent().setEventType(D::ET_FUNCTION_ERROR);
    // A fresh context is needed because the matched flag is only ever put as true. The report is
    // reused: newEvent makes the added event current, so the chain works on that one and not on
    // the unmatched event before it.
    KMEventProcessorContext matched(KMEventProcessorContext::PT_EVENTS_REPORT);
    matched.setEventsReport(&report);
    chain.process(&matched);
    EXPECT_TRUE(flagOrFalse(matched, &KMEventProcessorContext::isRuleMatched));
    EXPECT_EQ(report.getCurrentEvent().getMatchedRuleId(), 41);
    EXPECT_EQ(aggregate->getAggregator()->getAggData().size(), 1);
}

TEST_F(KMEventsReporterTest, ARulesFileThatCannotBeReadBuildsNoChain)
{
    bool destroyed = false;
    const QString missing = _dir.filePath(QStringLiteral("missing_rules.json"));
    EXPECT_EQ(thrownText([&] {
                  // The successor is handed over before the constructor fails, so no finished
                  // stage exists to delete it later. The destroyed flag shows that the failed
                  // construction released it all the same.
                  KMEventProcessorApplyRules stage(QFile::encodeName(missing),
                                                   new RecordingStage(nullptr, nullptr, &destroyed));
              }),
              QStringLiteral("Failed to open Event Rules File: %1").arg(missing));
    EXPECT_TRUE(destroyed);
}
