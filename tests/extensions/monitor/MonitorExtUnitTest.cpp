// The monitor extension's parts that need no request: the parsing of its
// directives, its clock and clock-rate probe, its configuration and its
// manager with the events listener on the other end.

#include "KException.h"
#include "KMActionInstructions.h"
#include "KMEventsReport.h"
#include "KMonitorDefines.h"
#include "KMonitorExtMgr.h"
#include "MonitorClock.h"
#include "MonitorDirectives.h"
#include "MonitorExtGlobals.h"
#include "MonitorLog.h"
#include "TestEventsListener.h"
#include "TestFiles.h"
#include "TestLogCapture.h"
#include "ThrownText.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

#include <memory>
#include <vector>

namespace {

// Deleter for the unique_ptr in update(): the strings come from kovo_string_init, so they have to
// go back through kovo_string_release and not through delete.
struct StringRelease {
    void operator()(kovo_string* s) const { kovo_string_release(s); }
};

// Calls a directive handler as the engine does, on a field of the monitor's record.
template <typename Field>
int update(kovo_ini_on_modify_t handler, Field& field, const char* value, int stage)
{
    // String handlers keep the engine's characters: the values live until the process ends.
    static std::vector<std::unique_ptr<kovo_string, StringRelease>> kept;
    // The vector owns pointers, so when it grows only those move. The characters of earlier
    // strings stay at their addresses, and a directive field that points at them remains valid in
    // later tests.
    kept.emplace_back(kovo_string_init(value, strlen(value), 1));
    // The handler gets the field as a byte offset plus the base of the record. The field must
    // therefore be a member of gMonitorDirectives; for a variable elsewhere the offset would mean
    // nothing.
    return handler(nullptr, kept.back().get(),
                   reinterpret_cast<void*>(reinterpret_cast<char*>(&field) - reinterpret_cast<char*>(&gMonitorDirectives)),
                   &gMonitorDirectives, nullptr, stage);
}

// Stores both parts as given, without carrying, so the caller has to keep usec below 1000000.
kovo_monitor_timestamp stamp(long sec, long usec)
{
    kovo_monitor_timestamp t;
    t.tv_sec = sec;
    t.tv_usec = usec;
    return t;
}

} // namespace

TEST(MonitorDirectives, NumbersOfTheDoubleHandler)
{
    // The longest leading number counts and the rest is dropped: "12abc" gives 12, and "3e" gives
    // 3 because an exponent without digits is not one. A minus sign is not taken as part of a
    // number, so "-3" gives 0, like the empty text.
    const struct {
        const char* text;
        double value;
    } rows[] = {{"0.75", 0.75}, {"1e3", 1000}, {"2.5E-1", 0.25}, {"12abc", 12}, {"", 0},
                {"-3", 0},      {"2.5x", 2.5}, {"7.", 7},          {".5", 0.5}, {"3e", 3}};
    for (const auto& row : rows)
        EXPECT_DOUBLE_EQ(kovo_string_to_double(row.text, strlen(row.text)), row.value) << row.text;
    // The length bounds the text: the digits after it are not read.
    EXPECT_DOUBLE_EQ(kovo_string_to_double("12345", 2), 12);
}

TEST(MonitorDirectives, LettersOfTheReportedRequestData)
{
    // Each known letter sets its bit, in either case, and a repeated letter changes nothing.
    // "ppPP" is 1 and "pg" is 5, so P is 1 and G is 4; V is the one letter common to 175 and 112,
    // and the one bit they share is 32. Unknown letters add nothing.
    const struct {
        const char* text;
        unsigned long bits;
    } rows[] = {{"PRGCVF", 175}, {"pg", 5}, {"XYZ", 0}, {"ESV", 112}, {"", 0}, {"ppPP", 1}, {"prgcevsf", 255}};
    for (const auto& row : rows) {
        // No row expects 999, so the rows ending in 0 prove that the handler really wrote 0 and
        // did not just leave the field alone.
        gMonitorDirectives.report_super_globals = 999;
        EXPECT_EQ(update(OnUpdateReportingDirect, gMonitorDirectives.report_super_globals, row.text,
                         PHP_INI_STAGE_STARTUP),
                  KOVO_SUCCESS);
        EXPECT_EQ(gMonitorDirectives.report_super_globals, row.bits) << row.text;
    }
}

TEST(MonitorDirectives, TheEnableSwitchByStage)
{
    // The stage decides which variable is written. At startup the number goes to monitor_enabled,
    // where "256" and "On" both end as 0. At activation only monitor_active changes, and any
    // nonzero number such as 3 means on. The runtime and deactivate rows change neither.
    const struct {
        const char* text;
        int stage;
        int enabledAfter; // -1: unchanged
        int activeAfter;  // -1: unchanged
    } rows[] = {
        {"1", PHP_INI_STAGE_STARTUP, 1, -1},   {"2", PHP_INI_STAGE_STARTUP, 2, -1},
        {"256", PHP_INI_STAGE_STARTUP, 0, -1}, {"On", PHP_INI_STAGE_STARTUP, 0, -1},
        {"0", PHP_INI_STAGE_ACTIVATE, -1, 0},  {"3", PHP_INI_STAGE_ACTIVATE, -1, 1},
        {"0", PHP_INI_STAGE_RUNTIME, -1, -1},  {"0", PHP_INI_STAGE_DEACTIVATE, -1, -1},
    };
    for (const auto& row : rows) {
        // Both variables are globals, so each row starts again from the same values. 7 is in no
        // row's expectations, which makes an unwanted write to monitor_enabled visible.
        gMonitorDirectives.monitor_enabled = 7;
        gMonitorConfig.monitor_active = true;
        EXPECT_EQ(update(OnUpdateMonitorEnabled, gMonitorDirectives.monitor_enabled, row.text, row.stage),
                  KOVO_SUCCESS);
        EXPECT_EQ(gMonitorDirectives.monitor_enabled, row.enabledAfter < 0 ? 7 : row.enabledAfter)
            << row.text << " at stage " << row.stage;
        EXPECT_EQ(gMonitorConfig.monitor_active, row.activeAfter < 0 ? true : row.activeAfter == 1)
            << row.text << " at stage " << row.stage;
    }
}

TEST(MonitorDirectives, AnEmptyTransportOrRulesFileIsRefused)
{
    char keep[] = "events.sock";
    // A known value goes in first, to show that the refused update leaves the old setting in place
    // and does not clear it.
    gMonitorDirectives.network_parameter = keep;
    EXPECT_EQ(update(OnUpdateStringUnemptyDirect, gMonitorDirectives.network_parameter, "", PHP_INI_STAGE_STARTUP),
              KOVO_FAILURE);
    EXPECT_STREQ(gMonitorDirectives.network_parameter, "events.sock");
    // This update also moves the field off the local array, which ends with the test, onto a
    // string kept by update().
    EXPECT_EQ(update(OnUpdateStringUnemptyDirect, gMonitorDirectives.network_parameter, "tcp://127.0.0.1:9",
                     PHP_INI_STAGE_STARTUP),
              KOVO_SUCCESS);
    EXPECT_STREQ(gMonitorDirectives.network_parameter, "tcp://127.0.0.1:9");
}

TEST(MonitorClock, DurationsAndTheirUnits)
{
    // 100000 - 900000 is negative, so a second has to be borrowed: 11.1 s - 10.9 s is 0 s and
    // 200000 us, not 1 s and -800000 us.
    const kovo_monitor_timestamp d = kovo_monitor_elapsed(stamp(10, 900000), stamp(11, 100000));
    EXPECT_EQ(d.tv_sec, 0);
    EXPECT_EQ(d.tv_usec, 200000);
    EXPECT_EQ(kovo_monitor_to_ms(d), 200);
    EXPECT_EQ(kovo_monitor_to_us(d), 200000);

    // The opposite case, a carry: 700000 + 600000 is 1300000 us, which leaves 300000 and raises
    // the seconds from 1 to 2.
    kovo_monitor_timestamp total = stamp(1, 700000);
    kovo_monitor_accumulate(&total, stamp(0, 600000));
    EXPECT_EQ(total.tv_sec, 2);
    EXPECT_EQ(total.tv_usec, 300000);
    // Milliseconds are cut, not rounded: 999 us is still 0 ms.
    EXPECT_EQ(kovo_monitor_to_ms(stamp(0, 999)), 0);
    EXPECT_EQ(kovo_monitor_to_us(stamp(3, 5)), 3000005);
}

TEST(MonitorClock, TheClockRateFromTheScalingFileOrTheProcessorList)
{
    QTemporaryDir dir;
    const KDebug::StreamId saved = MON_LOG;
    const QString scaling = dir.filePath("scaling_max_freq");
    const QString cpuinfo = dir.filePath("cpuinfo");
    const QString missing = dir.filePath("missing");
    // The scaling file holds kHz and wins when it has content. If it is missing or empty, the "cpu
    // MHz" line is used, times 1000: 2593.906 becomes 2593906. A scaling file without digits does
    // not fall back but gives 0. When the processor list has no rate or a rate of 0, the result is
    // -1.
    const struct {
        const char* scaling; // null: no file
        const char* cpuinfo; // null: no file
        int32_t khz;
        const char* logged;
    } rows[] = {
        {"2400000\n", "cpu MHz\t\t: 1000.0\n", 2400000, "CPU frequency is 2400000"},
        {nullptr, "processor\t: 0\ncpu MHz\t\t: 2593.906\n", 2593906, "missing: No such file or directory"},
        {nullptr, "processor\t: 0\n", -1, "CPU frequency is -1"},
        {"", "cpu MHz\t\t: 1200.5\n", 1200500, "reading "},
        {nullptr, "cpu MHz\t\t: 0\n", -1, nullptr},
        {"no digits\n", "cpu MHz\t\t: 1000.0\n", 0, nullptr},
        {nullptr, nullptr, -1, "Opening " },
    };
    for (const auto& row : rows) {
        QFile::remove(scaling);
        QFile::remove(cpuinfo);
        if (row.scaling)
            TestFiles::write(scaling, row.scaling);
        if (row.cpuinfo)
            TestFiles::write(cpuinfo, row.cpuinfo);
        // A fresh capture for each row, so a line logged for an earlier row can't satisfy this
        // one.
        TestLogCapture log;
        MON_LOG = log.id();
        // A row without a file passes a path that is never created, so the open itself fails and
        // the logged message carries the name "missing".
        kovo_monitor_set_clock_files(QFile::encodeName(row.scaling ? scaling : missing).constData(),
                                     QFile::encodeName(row.cpuinfo ? cpuinfo : missing).constData());
        kovo_monitor_update_khz();
        EXPECT_EQ(cpu_freq_khz, row.khz) << (row.cpuinfo ? row.cpuinfo : "no cpuinfo");
        if (row.logged) {
            EXPECT_FALSE(log.linesWith(QString::fromUtf8(row.logged)).isEmpty()) << row.logged;
        }
        // Must happen before the end of the loop body, where the capture that MON_LOG points to is
        // destroyed.
        MON_LOG = saved;
    }
    kovo_monitor_free_time();
}

TEST(MonitorClock, TheScalingFileStaysOpenAndIsReadAgainFromItsStart)
{
    QTemporaryDir dir;
    const QString scaling = dir.filePath("scaling_max_freq");
    TestFiles::write(scaling, "1800000\n");
    // With no processor list at this path, the rate can come from the scaling file alone.
    kovo_monitor_set_clock_files(QFile::encodeName(scaling).constData(), "/nonexistent");
    EXPECT_EQ(kovo_monitor_get_sysfs_cpu_freq(), 1800000);
    // The first read has moved past the number in the open file. Without going back to the start,
    // this one would find nothing to read.
    EXPECT_EQ(kovo_monitor_get_sysfs_cpu_freq(), 1800000);
    kovo_monitor_free_sysfs();
    // Repeated on purpose: a release with nothing open any more has to be accepted.
    kovo_monitor_free_sysfs();
}

// Gives each test its own temporary directory and log capture. The manager is a single instance
// for the whole process and a second init throws, so every test has to end without one.
class KMonitorExtMgrTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qputenv("KOVO_TMPDIR", QFile::encodeName(_dir.path()));
        _saved = MON_LOG;
        MON_LOG = _log.id();
        KMonitorDefines::loadLookupTables();
    }
    void TearDown() override
    {
        // The manager goes first, while its log and directory still exist. The semaphores are
        // keyed by files in that directory, so they must be removed before the _dir member deletes
        // it. Tests that never made a manager come through here too.
        KMonitorExtMgr::destroy();
        TestFiles::removeSemaphoresKeyedIn(_dir.path());
        MON_LOG = _saved;
        qunsetenv("KOVO_TMPDIR");
    }
    KMonitorExtConfig config(const QString& transport = QStringLiteral("events.sock")) const
    {
        return KMonitorExtConfig(transport, 1 << 20, 300, QStringLiteral("/etc/php.ini"), QString(),
                                 QStringLiteral("monitor_"), _dir.path());
    }

    QTemporaryDir _dir;
    TestLogCapture _log;
    KDebug::StreamId _saved;
};

TEST_F(KMonitorExtMgrTest, TheTransportOfTheConfiguration)
{
    // A bare name is put into the given directory behind the prefix, so "events.sock" becomes
    // "monitor_events.sock" there. A transport that already has a scheme is passed on unchanged.
    EXPECT_EQ(config()._networkClientParameter, QFile::encodeName(_dir.filePath("monitor_events.sock")));
    EXPECT_EQ(config(QStringLiteral("tcp://127.0.0.1:10090"))._networkClientParameter, QByteArray("tcp://127.0.0.1:10090"));
    EXPECT_EQ(config(QStringLiteral("unix:///run/ev.sock"))._networkClientParameter, QByteArray("unix:///run/ev.sock"));
}

TEST_F(KMonitorExtMgrTest, OneManagerAtATime)
{
    EXPECT_EQ(thrownText([] { KMonitorExtMgr::getInstance(); }), "MonitorExtMgr has not been initialized");
    ASSERT_TRUE(KMonitorExtMgr::init(config()));
    // The refused second init leaves the first manager in place, which is why getInstance on the
    // next line still returns one.
    EXPECT_EQ(thrownText([this] { KMonitorExtMgr::init(config()); }), "MonitorExtMgr already initialized");
    EXPECT_EQ(thrownText([] { KMonitorExtMgr::getInstance()->processEvent(nullptr); }),
              "KMonitorExtMgr::reportEvent got NULL event");
    KMonitorExtMgr::destroy();
    // With no manager left, destroy has to do nothing; TearDown relies on this as well.
    KMonitorExtMgr::destroy();
    EXPECT_EQ(thrownText([] { KMonitorExtMgr::getInstance(); }), "MonitorExtMgr has not been initialized");
}

TEST_F(KMonitorExtMgrTest, ReportsReachTheDaemonWithRequestDataOnlyWhenTheyCarryActions)
{
    // The path must match what config() derives from its default transport, and the socket has to
    // exist before the manager starts.
    TestEventsListener listener(_dir.filePath("monitor_events.sock"));
    ASSERT_TRUE(KMonitorExtMgr::init(config()));
    KMonitorExtMgr* manager = KMonitorExtMgr::getInstance();
    manager->startup();
    EXPECT_FALSE(_log.linesWith(QStringLiteral("KMonitorExtMgr Startup Completed")).isEmpty());

    // The order matters below: frame 0 is the report without an action, frame 1 the one with it.
    for (bool withAction : {false, true}) {
        KMEventsReport report(0, 0);
        KMEvent& event = report.newEvent();
        event.setEventType(KMonitorDefines::ET_CUSTOM);
        if (withAction) {
            // An empty set of instructions is enough, since it is their presence on the event that
            // counts.
            KMActionInstructions action;
            event.addActionInstructions(action);
        }
        // Both reports get the same request data, so any difference between the received frames
        // comes from the action alone.
        report.getRequest().setVarExportSuperGlobals("{\"a\":1}", "{}", "{}", "{}");
        manager->processEvent(&report);
    }
    // Clearing the aggregation history sends nothing in this process.
    manager->deleteAllEvents();
    // An assertion, because the decoding below needs both frames to be there.
    ASSERT_TRUE(listener.waitForFrames(2, 60000));
    KMEventsReport plain(0, 0), withActions(0, 0);
    ASSERT_TRUE(listener.decodeFrame(0, plain));
    ASSERT_TRUE(listener.decodeFrame(1, withActions));
    // The GET data set above was {"a":1}, yet it arrives as an empty object: the four parts keep
    // their names and lose their content.
    EXPECT_EQ(plain.getRequest().getVarExportSuperGlobals(),
              QByteArray("{\"GET\" : {} , \"POST\" : {} , \"SERVER\" : {} , \"COOKIES\" : {}}"));
    EXPECT_TRUE(withActions.getRequest().getVarExportSuperGlobals().contains("\"GET\" : {\"a\":1}"))
        << withActions.getRequest().getVarExportSuperGlobals().constData();
    manager->shutdown();
    // Still two after the shutdown, so neither deleteAllEvents nor shutdown sent a frame of its
    // own.
    EXPECT_EQ(listener.frameCount(), 2);
}
