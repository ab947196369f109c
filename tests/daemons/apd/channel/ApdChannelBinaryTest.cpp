// The node agent's commands to the real apd program: directive values and a
// rescan that records what lies under a virtual host's document root, and
// the program's watcher, which notices a new directory between rescans.
#include "../daemon/ApdProcess.h"

#include "KNamedPipeClient.h"
#include "NCAIpcProtocol.h"
#include "TestSqlScript.h"

#include <QtCore/QTemporaryDir>

using namespace ApdTest;

namespace
{
class ApdChannelBinaryTest : public ::testing::Test
{
protected:
    // The variable is set in the test's own process before the body starts the daemon or creates
    // its client. TearDown unsets it, so that a later test does not inherit the path of a tree
    // that is gone.
    void SetUp() override { qputenv("KOVO_TMPDIR", QFile::encodeName(apd.tmp())); }
    void TearDown() override { qunsetenv("KOVO_TMPDIR"); }

    // A status row leads through its version to the application's base URL. The query sets no
    // order, so the rows are sorted here before a test compares them with a fixed list.
    QStringList candidates() const
    {
        QStringList rows = apd.column(QStringLiteral(
            "SELECT a.base_url FROM deployment_app_status s JOIN deployment_apps_versions v ON "
            "v.app_version_id = s.app_version_id JOIN deployment_apps a ON a.app_id = v.app_id "
            "WHERE s.status = 'INTEGRATION_CANDIDATE'"));
        rows.sort();
        return rows;
    }

    ApdProcess apd{{{"kovo_deployment.tasks_check_interval", "1"}}};
    QTemporaryDir roots;
};
} // namespace

TEST_F(ApdChannelBinaryTest, TheAgentsRescanRecordsCandidatesAndTheWatcherFollowsTheRoot)
{
    const QString root = roots.path() + QStringLiteral("/www");
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/app1")));
    const QString ncaDb = apd.path(QStringLiteral("var/db/nca.db"));
    QString error;
    // The schema has to go in first, as both inserts below need its tables, and all of it is done
    // before the daemon starts.
    ASSERT_TRUE(TestSqlScript::runOnSqliteFile(ncaDb, apd.path(QStringLiteral("share/nca_sqlite_create_schema.sql")), &error))
        << error.toStdString();
    ASSERT_TRUE(TestSqlScript::execOnSqliteFile(
        ncaDb, QStringLiteral("INSERT INTO NCA_VHOSTS (ID, NAME, DOCUMENT_ROOT, UNIQUE_NAME) VALUES (1, 'site1', '%1', 'site1:80')")
                   .arg(root)));
    ASSERT_TRUE(TestSqlScript::execOnSqliteFile(
        ncaDb, QStringLiteral("INSERT INTO NCA_VHOSTS_BINDINGS (VHOST_ID, PORT, ADDRESS) VALUES (1, 80, '*')")));

    QProcess* process = apd.startRunning();
    NCAIpcProtocol nca(KDebug::DEVNULL);
    // A running process may not listen on its socket yet, so the connect is tried again until it
    // succeeds or the wait runs out.
    ASSERT_TRUE(waitUntil([&] { return nca.connect(QStringLiteral("nca_apd")); }, LongWaitMs)) << apd.log().toStdString();

    const NCAIpcProtocol::DirectiveValues_t values =
        nca.getDirectivesValue(nca.client(), {QStringLiteral("kovo_deployment.tasks_check_interval"), QStringLiteral("x.unset")});
    EXPECT_EQ(values.value(QStringLiteral("kovo_deployment.tasks_check_interval")), QStringLiteral("1"));
    // Asking for the key itself matters: value() would give an empty string for a missing entry
    // just as for a directive without a value.
    EXPECT_TRUE(values.contains(QStringLiteral("x.unset")));

    ASSERT_TRUE(nca.sendCommand(nca::CommandType(4)));
    // The rows are read right after the reply without any wait, so status 0 has to mean that the
    // rescan has already stored them.
    EXPECT_EQ(nca.readResponse(60).statusCode, 0);
    EXPECT_EQ(candidates(), (QStringList{QStringLiteral("http://site1:80/"), QStringLiteral("http://site1:80/app1")}));

    // Between rescans the daemon's loop hands the watcher's news on; the watch
    // itself is set up by the loop's next pass.
    ASSERT_TRUE(apd.waitForLog(QStringLiteral("Watching ") + root)) << apd.log().toStdString();
    // The directory is made only once the log shows the watch on the root. No command follows it,
    // so the new row has to come from the daemon's own loop.
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/shop")));
    EXPECT_TRUE(waitUntil([&] { return candidates().contains(QStringLiteral("http://site1:80/shop")); }, LongWaitMs))
        << apd.log().toStdString();
    nca.disconnect();
    EXPECT_EQ(ApdProcess::stop(process, SIGTERM), 0);
}
