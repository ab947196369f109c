// The daemon object's own event slots, raised on the daemon's bus as its
// tasks raise them. Built twice: on SQLite (a single server, where the
// cluster's admissions are always granted) and, with KOVO_TEST_MARIADB, on
// MariaDB with rows of other "nodes".
#include "KEventHandler.h"
#include "NCAClusterDbFixture.h"
#include "NCALog.h"
#include "TestLogCapture.h"
#include "NCADisableServerEvent.h"
#include "NCAEnableServerEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAExtentionStatusChangedEvent.h"
#include "NCAMemoryDirectives.h"
#include "NCANodeRestartEvent.h"

#include <QtCore/QFile>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>

#ifdef KOVO_TEST_MARIADB
#define NCAEventSlotsTest NCAEventSlotsMariaDbTest
#endif

namespace
{
/// A handler connected after the daemon object: counts what reaches it.
struct LaterHandler : KEventHandler
{
    LaterHandler() : KEventHandler(NCAEventDispatcher::get())
    {
        for (int id : {NCAEventId::ServerRestartInitializing, NCAEventId::ClusterDisconnectInitializing})
            connectEvent(id, this, &LaterHandler::on);
    }
    ~LaterHandler() override
    {
        for (int id : {NCAEventId::ServerRestartInitializing, NCAEventId::ClusterDisconnectInitializing})
            disconnectEvent(id, this, &LaterHandler::on);
    }
    void on(KEvent& event) { reached << event._eventId; }
    QList<int> reached;
};

class NCAEventSlotsTest : public NCAClusterDbFixture
{
protected:
    void SetUp() override
    {
        NCAClusterDbFixture::SetUp();
        if (HasFatalFailure())
            return;
        nca->_db = db.get();
        previousLog = NCA_LOG;
        NCA_LOG = capture.id();
        KDebug::setDebugLevel(NCA_LOG, KDebug::KDBG3);
        NCA::_config->_nodeId = 1;
        NCA::_config->_restartStrategy = 0;
        NCA::_config->_restartStrategyValue = 1;
        // No internal web server answers: the version refresh of a restart end fails at once.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        NCA::_config->_userWebServerIp = QStringLiteral("127.0.0.1");
        NCA::_config->_userWebServerPort = probe.serverPort();
        probe.close();
        NCAMemoryDirectives::setWebServerWaitLimitMs(0);
        NCA::s_directiveReads = 1;
    }
    void TearDown() override
    {
        nca->_db = nullptr;
        NCA_LOG = previousLog;
        NCAMemoryDirectives::setWebServerWaitLimitMs(120000);
        NCA::s_directiveReads = 10;
        NCAClusterDbFixture::TearDown();
    }

    template <class Event> bool raise(int id)
    {
        Event event(id, NCA::_config, conn.Get());
        NCAEventDispatcher::get()->processEvent(event);
        return event._stopProcessing;
    }
    void extensionChanged(const QString& name, bool enabled)
    {
        NCAExtentionStatusChangedEvent event(NCAEventId::ExtensionStatusChanged, NCA::_config, conn.Get(), name,
                                             enabled);
        NCAEventDispatcher::get()->processEvent(event);
    }
    void heartbeat(int nodeId)
    {
        sql(QStringLiteral("REPLACE INTO NCA_TIMESTAMP (NODE_ID, LAST_UPDATED) VALUES (%1, %2)").arg(nodeId).arg(nowSql()));
    }
    QList<QStringList> holders() { return rows(QStringLiteral("select NODE_ID from NCA_SHUTDOWN")); }
    QList<QStringList> restarting() { return rows(QStringLiteral("select NODE_ID from NCA_RESTART order by NODE_ID")); }

    QString logged() const { return capture.text(); }

    TestLogCapture capture;
    KDebug::StreamId previousLog = KDebug::STDERR;
    LaterHandler later;
};

TEST_F(NCAEventSlotsTest, TheDaemonFlagsFollowTheServerStateAndDeployAllEvents)
{
    EXPECT_FALSE(nca->_disablingServer);
    raise<NCADisableServerEvent>(NCAEventId::ServerDisablingStarts);
    EXPECT_TRUE(nca->_disablingServer);
    // Only the end of an enabling clears it.
    raise<NCAEnableServerEvent>(NCAEventId::ServerEnablingStarts);
    EXPECT_TRUE(nca->_disablingServer);
    raise<NCAEnableServerEvent>(NCAEventId::ServerEnablingEnded);
    EXPECT_FALSE(nca->_disablingServer);

    raise<NCAEvent>(NCAEventId::DeployAllAppsStarts);
    EXPECT_TRUE(nca->_context.appsRedeployInProgress);
    raise<NCAEvent>(NCAEventId::DeployAllAppsEnded);
    EXPECT_FALSE(nca->_context.appsRedeployInProgress);
}

TEST_F(NCAEventSlotsTest, EnabledExtensionsAreRememberedUntilTheRestartEnds)
{
    // An active PHP whose web server does not answer.
    QFile map(TestInstallation::sourceDir() + QStringLiteral("/tests/daemons/nca/data/kovo_extensions_map.json"));
    ASSERT_TRUE(map.open(QIODevice::ReadOnly));
    install.writeFile(QStringLiteral("php/8.2/share/kovo_extensions_map.json"), map.readAll());
    install.writeFile(QStringLiteral("php/8.2/etc/php.ini"), "; empty\n");
    QFile::remove(install.path(QStringLiteral("php/active")));
    ASSERT_TRUE(QFile::link(install.path(QStringLiteral("php/8.2")), install.path(QStringLiteral("php/active"))));
    sql(QStringLiteral("INSERT INTO NCA_RESTART (NODE_ID) VALUES (1)"));
    sql(QStringLiteral("INSERT INTO NCA_RESTART (NODE_ID) VALUES (2)"));
    for (int node : {-1, 1, 2})
        sql(QStringLiteral("INSERT INTO NCA_MESSAGES (NODE_ID, CONTEXT, MSG_KEY, TYPE) VALUES (%1, 2, 'PHP', 1)")
                .arg(node));

    extensionChanged(QStringLiteral("curl"), true);
    extensionChanged(QStringLiteral("gd"), false);
    extensionChanged(QStringLiteral("curl"), true);
    EXPECT_EQ(nca->_recentlyEnabledExtensions, (QStringList{QStringLiteral("curl"), QStringLiteral("curl")}));
    EXPECT_EQ(logged().count(QStringLiteral("Adding extension 'curl' to the 'recently enabled' extensions list")), 2);
    EXPECT_FALSE(logged().contains(QStringLiteral("Adding extension 'gd'")));

    // The restart end: this node's restart row and the messages for every
    // node go; the version refresh fails five times (no web server) and the
    // list is emptied all the same.
    raise<NCANodeRestartEvent>(NCAEventId::NodeRestartEnded);
    // (A single server keeps no restart rows: its table is not touched.)
    EXPECT_EQ(restarting(), isSqlite() ? (QList<QStringList>{{"1"}, {"2"}}) : (QList<QStringList>{{"2"}}));
    EXPECT_EQ(rows(QStringLiteral("select NODE_ID from NCA_MESSAGES order by NODE_ID")),
              (QList<QStringList>{{"1"}, {"2"}}));
    EXPECT_TRUE(logged().contains(QStringLiteral("NCA::doAddNewDirectivesForEnabledExtensions: recently added "
                                              "directives (curl, curl)")));
    const QString text = logged();
    EXPECT_EQ(text.count(QStringLiteral("Loading extensions status from webserver...")) -
                  text.count(QStringLiteral("Loading extensions status from webserver...done")),
              5) << text.toStdString();
    EXPECT_EQ(logged().count(QStringLiteral("Failed to update extension version in the database:")), 1);
    EXPECT_TRUE(nca->_recentlyEnabledExtensions.isEmpty());
    EXPECT_FALSE(conn->isInTransaction());
}

TEST_F(NCAEventSlotsTest, TheShutdownSlotIsTakenOrTheDisconnectIsStopped)
{
    heartbeat(1);
    heartbeat(2);
    if (isSqlite()) {
        // A single server always has the slot.
        EXPECT_FALSE(raise<NCAEvent>(NCAEventId::ClusterDisconnectInitializing));
        EXPECT_EQ(later.reached, QList<int>{NCAEventId::ClusterDisconnectInitializing});
        return;
    }
    // Another node with a fresh heartbeat holds it: stopped, the later handler does not run.
    sql(QStringLiteral("INSERT INTO NCA_SHUTDOWN (NODE_ID) VALUES (2)"));
    EXPECT_TRUE(raise<NCAEvent>(NCAEventId::ClusterDisconnectInitializing));
    EXPECT_TRUE(later.reached.isEmpty());
    EXPECT_EQ(holders(), (QList<QStringList>{{"2"}}));

    // Free: this node takes it; event 72 gives it back.
    sql(QStringLiteral("DELETE FROM NCA_SHUTDOWN"));
    EXPECT_FALSE(raise<NCAEvent>(NCAEventId::ClusterDisconnectInitializing));
    EXPECT_EQ(later.reached, QList<int>{NCAEventId::ClusterDisconnectInitializing});
    EXPECT_EQ(holders(), (QList<QStringList>{{"1"}}));
    raise<NCAEvent>(NCAEventId::ClearShutdownMarker);
    EXPECT_TRUE(holders().isEmpty());

    // A slot that cannot be read is not taken for granted.
    sql(QStringLiteral("DROP TABLE NCA_SHUTDOWN"));
    EXPECT_TRUE(raise<NCAEvent>(NCAEventId::ClusterDisconnectInitializing));
    EXPECT_EQ(logged().count(QStringLiteral("NCAShutdownMarker error:")), 1);
    EXPECT_EQ(later.reached.size(), 1);
}

TEST_F(NCAEventSlotsTest, ARestartIsAdmittedWithinTheClusterLimitOnly)
{
    if (!isSqlite()) {
        sql(QStringLiteral("INSERT INTO NCA_NODES (NODE_ID, NODE_NAME, NODE_IP, STATUS_CODE, IS_DELETED) VALUES "
                           "(1, 'n1', '10.0.0.1', 0, 0), (2, 'n2', '10.0.0.2', 0, 0)"));
        sql(QStringLiteral("INSERT INTO NCA_RESTART (NODE_ID) VALUES (2)"));
        // One at a time and node 2 restarts: refused, nothing after this slot runs.
        EXPECT_TRUE(raise<NCANodeRestartEvent>(NCAEventId::ServerRestartInitializing));
        EXPECT_TRUE(later.reached.isEmpty());
        EXPECT_EQ(restarting(), (QList<QStringList>{{"2"}}));
        NCA::_config->_restartStrategyValue = 2;
    }
    EXPECT_FALSE(raise<NCANodeRestartEvent>(NCAEventId::ServerRestartInitializing));
    EXPECT_EQ(later.reached, QList<int>{NCAEventId::ServerRestartInitializing});
    if (!isSqlite()) {
        EXPECT_EQ(restarting(), (QList<QStringList>{{"1"}, {"2"}}));
    }

    // A limit that cannot be computed refuses the restart for now.
    sql(QStringLiteral("DROP TABLE NCA_NODES"));
    EXPECT_TRUE(raise<NCANodeRestartEvent>(NCAEventId::ServerRestartInitializing));
    EXPECT_EQ(logged().count(QStringLiteral("Restart admission failed:")), 1);
    EXPECT_EQ(later.reached.size(), 1);
}
} // namespace
