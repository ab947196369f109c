// A tracer problem reported as a monitor event: through the monitor rules,
// sent to the events transport only when a rule matches.

#include "KMEvent.h"
#include "KMEventsReport.h"
#include "TestEventsListener.h"
#include "TestFiles.h"
#include "kct_report.h"
#include "kovo_internal.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

namespace {

void setDirective(const char *name, const QByteArray &value)
{
    kval v;
    KVAL_STR(&v, kovo_string_init(value.constData(), size_t(value.size()), 1));
    kovo_hash_str_update(php_ini_get_configuration_hash(), name, strlen(name), &v);
}

class CalltraceReportEvent : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        kovo_engine_startup();
        kovo_engine_register_core_ini();
        kovo_request_activate();
    }
    void SetUp() override
    {
        ASSERT_TRUE(listener.isListening());
        setDirective("kovo_monitor.events_transport_parameter", listener.tcpUri().toUtf8());
    }
    // A rules file with one enabled rule of the given type for all applications.
    QByteArray rules(const char *ruleType)
    {
        const QString path = dir.filePath(QString::fromLatin1(ruleType) + ".json");
        TestFiles::write(path, QByteArray(R"([{"app-id":-1,"rules":[{"rule-id":7,"rule-name":"Tracer trouble",)")
                                   + R"("rule-parent-id":-1,"app-id":-1,"rule-type":")" + ruleType
                                   + R"(","enabled":true,"description":"","severity":1,"rule-url":"",)"
                                   + R"("rule-creator":"gui","conditions":[],"actions":[]}]}])");
        return path.toUtf8();
    }

    QTemporaryDir dir;
    TestEventsListener listener{dir.filePath("events.sock")};
};

} // namespace

TEST_F(CalltraceReportEvent, AMatchingRuleSendsTheEventAndNoRuleSendsNothing)
{
    setDirective("kovo_monitor.events_rules_xml_file_name", rules("tracer-write-file-fail"));
    EXPECT_EQ(kovo_report_event(0, "Dump to /d/x failed"), 0);
    ASSERT_TRUE(listener.waitForFrames(1, 60000));
    KMEventsReport report(0, 0);
    ASSERT_TRUE(report.unserialize(listener.frames().value(0)));
    ASSERT_EQ(report.numOfEvents(), 1);
    const KMEvent &event = *report.eventsBegin();
    EXPECT_EQ(event.getEventType(), KMonitorDefines::ET_TRACER_FILE_WRITE_FAIL);
    EXPECT_EQ(event.getExtraData(), "Dump to /d/x failed");
    EXPECT_EQ(event.getMatchedRuleId(), 7);

    // A truncated dump (type 1) has no rule in the loaded set: nothing is sent.
    EXPECT_EQ(kovo_report_event(1, "truncated"), 0);
    EXPECT_FALSE(listener.waitForFrames(2, 500));
}

TEST_F(CalltraceReportEvent, AnEmptyDirectiveIsRefused)
{
    setDirective("kovo_monitor.events_rules_xml_file_name", "");
    EXPECT_EQ(kovo_report_event(0, "x"), -1);
    EXPECT_EQ(listener.frameCount(), 0);
}
