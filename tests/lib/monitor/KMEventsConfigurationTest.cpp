#include "KMEventsConfiguration.h"
#include "MonitorLog.h"
#include "TestLogCapture.h"

#include <gtest/gtest.h>

namespace {

TEST(EventsConfiguration, MaskNarrowingAndClear)
{
    KMEventsConfiguration configuration;
    EXPECT_FALSE(configuration.getCustomEnabled());
    configuration.setRequestSlowExecEnabled();
    EXPECT_TRUE(configuration.getRequestRelativeSlowExecEnabled());
    configuration.setEnabledEventTypesBM(0x1 | 0x8 | 0x40);
    configuration.updateEnabledEventTypesBM(0x8 | 0x80);
    EXPECT_EQ(configuration.getEnabledEventTypesBM(), 0x8u);
    configuration.updateEnabledEventTypesBM(0);
    EXPECT_EQ(configuration.getEnabledEventTypesBM(), 0u);
    configuration.resetEnabledEventTypesBM();
    EXPECT_EQ(configuration.getEnabledEventTypesBM(), 0x49u);
    configuration.addCustomEventRuleName("A");
    configuration.addCustomEventRuleName("A");
    EXPECT_EQ(configuration.getCustomEventRuleNames().size(), 1u);
    EXPECT_FALSE(configuration.hasCustomRule("a"));
    configuration.clear();
    EXPECT_FALSE(configuration.hasCustomRule("A"));
    EXPECT_EQ(configuration.getEnabledEventTypesBM(), 0u);
}

TEST(EventsConfiguration, DumpWritesOneLinePerSettingAtDbg3)
{
    TestLogCapture log;
    MON_LOG = log.id();
    KMEventsConfiguration configuration;
    configuration.setKovoErrorEnabled();
    configuration._kovoErrorThreshold = 10;
    configuration.dump();
    MON_LOG = KDebug::STDERR;
    EXPECT_EQ(log.linesWith(QStringLiteral("DBG3")).size(), 19);
    EXPECT_EQ(log.linesWith(QStringLiteral("* Kovo Error Enabled: true")).size(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("* Kovo Error Threshold: 10")).size(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("* Tracing Enabled: false")).size(), 1);
}

} // namespace
