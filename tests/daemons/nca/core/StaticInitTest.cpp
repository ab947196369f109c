// The daemon's process-wide constants and log streams exist, with their
// values, when main starts: this test brings its own main and reads them first.
#include "KDCommon.h"
#include "KDeplApp.h"
#include "KDeplAppStatus.h"
#include "KDeplLibStatus.h"
#include "KDeplPluginStatus.h"
#include "KDeplTask.h"
#include "KDeplTaskDescriptor.h"
#include "KWebApi.h"
#include "NCAConfig.h"
#include "NCALog.h"
#include "NCANeighbourServices.h"
#include "NCANodeStatus.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{
// Snapshot that main takes before GoogleTest runs. The flags start false and the texts empty, so a
// field main forgets to fill fails its test instead of passing by default.
struct SeenAtMain
{
    QByteArray userAgent;
    QByteArray reloadConfig;
    QByteArray stopSessd;
    QByteArray pending;
    QByteArray attached;
    QByteArray healthUnknown;
    QByteArray libStaged;
    QByteArray pluginDisabled;
    bool ncaLogIsStderr = false;
    bool kdLogIsStderr = false;
    bool nodeStatusLogIsStderr = false;
    bool iniFileIsEmpty = false;
    QString schedulerHostName;
};
// Constructed before the body of main runs, so main can assign to it; after that the tests only
// read it.
SeenAtMain seen;
} // namespace

TEST(StaticInit, ConstantsHoldTheirTextsWhenMainStarts)
{
    EXPECT_EQ(seen.userAgent, "Kovo_Http_Client/1.10");
    EXPECT_EQ(seen.reloadConfig, "RELOAD_CONFIGURATION");
    EXPECT_EQ(seen.stopSessd, "STOP_SESSD");
    EXPECT_EQ(seen.pending, "PENDING");
    EXPECT_EQ(seen.attached, "ATTACHED"); // stored without its VHOST_STATUS_ prefix
    EXPECT_EQ(seen.healthUnknown, "HEALTH_UNKNOWN");
    EXPECT_EQ(seen.libStaged, "STAGED");
    EXPECT_EQ(seen.pluginDisabled, "DISABLED");
}

TEST(StaticInit, LogStreamsStartOnStandardError)
{
    EXPECT_TRUE(seen.ncaLogIsStderr);
    EXPECT_TRUE(seen.kdLogIsStderr);
    EXPECT_TRUE(seen.nodeStatusLogIsStderr);
}

TEST(StaticInit, DaemonIdentityValuesExistWhenMainStarts)
{
    EXPECT_TRUE(seen.iniFileIsEmpty);
    // Zero-filled, and gethostname gets one byte less than the array: a name cut at 255 bytes
    // still ends in a zero, which fromLocal8Bit needs to find its end.
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
    EXPECT_EQ(seen.schedulerHostName, QString::fromLocal8Bit(name));
}

// Reads the constants directly while the tests run, not through the snapshot, so it checks their
// texts but not that they were ready when main started.
TEST(StaticInit, StatusSetsAreDistinct)
{
    // Each set carries its own texts; sample the members that only one set has.
    EXPECT_EQ(KDeplAppStatus::WAITING_FOR_ROLLBACK, "WAITING_FOR_ROLLBACK");
    EXPECT_EQ(KDeplLibStatus::INTEGRATION_CANDIDATE, "INTEGRATION_CANDIDATE");
    EXPECT_EQ(KDeplPluginStatus::UNSTAGED, "UNSTAGED");
    EXPECT_EQ(KDeplTask::APPLICATION_DETACH_VHOST, "APPLICATION_DETACH_VHOST");
    EXPECT_EQ(KDeplApp::VHOST_STATUS_WAITING_ATTACH, "WAITING_ATTACH");
    EXPECT_EQ(KDeplTaskDescriptor::ACTIVE, "ACTIVE");
}

// The copies must stay ahead of InitGoogleTest and RUN_ALL_TESTS: taken later, they would no
// longer show the state at the start of main.
int main(int argc, char** argv)
{
    seen.userAgent = KWebApi::USER_AGENT;
    seen.reloadConfig = KDeplTask::RELOAD_CONFIG;
    seen.stopSessd = KDeplTask::STOP_SESSD;
    seen.pending = KDeplTaskDescriptor::PENDING;
    seen.attached = KDeplApp::VHOST_STATUS_ATTACHED;
    seen.healthUnknown = KDeplAppStatus::HEALTH_UNKNOWN;
    seen.libStaged = KDeplLibStatus::STAGED;
    seen.pluginDisabled = KDeplPluginStatus::DISABLED;
    // The comparison is made here and only its result kept, so a stream id reassigned later cannot
    // change what the test sees.
    seen.ncaLogIsStderr = NCA_LOG == KDebug::STDERR;
    seen.kdLogIsStderr = KD_LOG == KDebug::STDERR;
    seen.nodeStatusLogIsStderr = NCANodeStatus::_LOG == KDebug::STDERR;
    seen.iniFileIsEmpty = NCAConfig::s_iniFile.isEmpty();
    seen.schedulerHostName = NCANeighbourServices::get().schedulerHostName();
    // Takes argc by address because it removes the GoogleTest flags it recognises from the
    // arguments; it has to run before RUN_ALL_TESTS.
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
