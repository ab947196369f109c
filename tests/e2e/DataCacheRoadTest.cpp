// The data cache on a fresh installation: the installed request host's
// forked workers load the installed data cache through the installation's
// datacache.ini, as the web server's user; a value one worker stored is
// fetched by another, a short time to live runs out, the statistics frames
// reach the statistics daemon's stand-in on the node's socket, and the GUI's
// task that clears a namespace reaches the node's internal web server
// through the node agent.

#include "GuiDatabase.h"
#include "KDataCacheStatsMessage.h"
#include "MonitorNode.h"
#include "NodeAgent.h"
#include "TestStatsdDaemon.h"
#include "TransportTestSupport.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QUrlQuery>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
const int LongWaitMs = NodeAgent::LongWaitMs;
using TransportTest::waitUntil;

QJsonObject request(int worker, const QJsonArray& script)
{
    return QJsonObject{{"worker", worker}, {"script", script}};
}

class DataCacheRoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(node.isValid()) << node.error().toStdString();
        const QString scanDir = QDir::cleanPath(node.path("../php/worker.d"));
        ASSERT_TRUE(QFile::link(node.path("etc/conf.d/datacache.ini"), scanDir + "/datacache.ini"));
    }

    MonitorNode node;
};

} // namespace

TEST_F(DataCacheRoad, WorkersShareValuesTheirTimeToLiveRunsOutAndFramesReachTheStatisticsDaemon)
{
    // The statistics daemon's stand-in where the installation names it,
    // open to the workers' group.
    const QString socket = node.tmp() + "/statsd.sock";
    TestStatsdDaemon daemon(socket);
    const QByteArray socketPath = QFile::encodeName(socket);
    ASSERT_EQ(::chown(socketPath.constData(), uid_t(-1), gid_t(node.worker().gid)), 0);
    ASSERT_EQ(::chmod(socketPath.constData(), 0770), 0);
    node.setDirectives("etc/KovoGlobalDirectives.ini", {{"kovo.statsd_connection_string", daemon.connectionString().toUtf8()},
                                                        {"kovo_statistics.enable", "1"},
                                                        {"kovo_statistics.datacache.enable", "1"}});

    const QJsonArray requests{
        request(1, {hostCall("kovo_shm_cache_store", {"shop::cart", QJsonArray{"book", 2}}),
                    hostCall("kovo_disk_cache_store", {"shop::catalogue", "on disk"}),
                    hostCall("kovo_shm_cache_store", {"shop::offer", "soon gone", 1})}),
        request(2, {hostCall("kovo_shm_cache_fetch", {"shop::cart"}), hostCall("kovo_disk_cache_fetch", {"shop::catalogue"}),
                    QJsonObject{{"elapse_ms", 2500}}, hostCall("kovo_shm_cache_fetch", {"shop::offer"})}),
    };
    const TestKovoHost::Result r = node.runWorkers(requests, true);
    ASSERT_EQ(r.exitCode, 0) << hostDump(r);
    ASSERT_TRUE(r.disabledReasons().isEmpty()) << hostDump(r);
    const QJsonArray results = r.output.value("requests").toArray();
    ASSERT_EQ(results.size(), 2) << hostDump(r);
    EXPECT_NE(results[0].toObject().value("pid"), results[1].toObject().value("pid"));

    EXPECT_EQ(r.returnsOf("kovo_shm_cache_store", 0), (QJsonArray{true, true})) << hostDump(r);
    EXPECT_EQ(r.returnsOf("kovo_shm_cache_fetch", 1), (QJsonArray{QJsonArray{"book", 2}, false}))
        << "another worker sees the value; the offer's second has passed";
    EXPECT_EQ(r.returnsOf("kovo_disk_cache_fetch", 1), QJsonArray{"on disk"});

    // One frame per request that used the cache: the stores, then the hits and the miss.
    ASSERT_TRUE(daemon.waitForFrames(2, LongWaitMs)) << hostDump(r);
    const QList<QList<TestStatsdDaemon::Entry>> frames = daemon.frames();
    auto counts = [&frames](int frame, qint32 counter) {
        int n = 0;
        for (const TestStatsdDaemon::Entry& e : frames.value(frame)) {
            KDataCacheStatsMessage m;
            m.unserialize(e.body);
            n += m.getCounterType() == counter ? 1 : 0;
        }
        return n;
    };
    EXPECT_EQ(counts(0, KDataCacheStatsMessage::kStore), 3);
    EXPECT_EQ(counts(1, KDataCacheStatsMessage::kHit), 2);
    EXPECT_EQ(counts(1, KDataCacheStatsMessage::kMiss), 1);
}

TEST_F(DataCacheRoad, TheGuisNamespaceClearReachesTheNodesInternalWebServer)
{
    ASSERT_TRUE(NodeAgent::installPhp(node));
    NodeAgent agent(node);
    ASSERT_TRUE(agent.start());
    ASSERT_TRUE(agent.waitUntilUp()) << agent.log().toStdString();
    GuiDatabase gui(node);
    const QByteArray payload = R"({"cache":"shm","keys":["shop"]})";
    const qint64 task = gui.insertTask(0, 68, payload);
    ASSERT_GT(task, 0) << gui.error().toStdString();
    ASSERT_TRUE(waitUntil(
        [&] {
            return gui.value(QStringLiteral("SELECT count(*) FROM NCA_TASKS WHERE NCA_TASKS_SEQUENCE = %1").arg(task)) ==
                   QLatin1String("0");
        },
        LongWaitMs))
        << agent.log().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !agent.helperQueries("nca_datacache_clear_ns").isEmpty(); }, LongWaitMs))
        << agent.log().toStdString();
    const QUrlQuery query(QString::fromLatin1(agent.helperQueries("nca_datacache_clear_ns").first()));
    EXPECT_EQ(query.queryItemValue("payload", QUrl::FullyDecoded), QString::fromLatin1(payload));
    EXPECT_FALSE(agent.log().contains("Could not delete datacache namespaces")) << agent.log().toStdString();
}
