// The message centre: entries and their insert-or-repeat, the deletes, the
// daemon's notifications manager and handler, the pass that turns entries of
// other processes into new-message events, and the GUI call that follows.
// Built twice: SQLite (a single server) and, with KOVO_TEST_MARIADB, MariaDB.
#include "KException.h"
#include "KMessageCenterWriter.h"
#include "KNotificationEntry.h"
#include "NCAClusterDbFixture.h"
#include "NCAConfig.h"
#include "NCAConfigTestFailedEvent.h"
#include "NCADaemonOfflineEvent.h"
#include "NCADirectiveBlueprintError.h"
#include "NCADirectiveModifiedEvent.h"
#include "NCADirectives.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAExecuteNotificationActionTask.h"
#include "NCAExtensionsData.h"
#include "NCALog.h"
#include "NCAMessageEntryEvent.h"
#include "NCANotificationsHandler.h"
#include "NCANotificationsManager.h"
#include "NCAPHPExtensionsData.h"
#include "TestLogCapture.h"
#include "TestWebApiServer.h"
#include "ThrownText.h"

#include <QtSql/QSqlDatabase>

#ifdef KOVO_TEST_MARIADB
#define NCANotificationsTest NCANotificationsMariaDbTest
#endif

namespace
{
/// Counts the new-message events a bus delivers.
class MessageCounter : public KEventHandler
{
public:
    explicit MessageCounter(KEventDispatcher* bus) : KEventHandler(bus)
    {
        connectEvent(NCAEventId::MessageEntry, this, &MessageCounter::onMessage);
    }
    ~MessageCounter() override { disconnectEvent(NCAEventId::MessageEntry, this, &MessageCounter::onMessage); }
    void onMessage(NCAMessageEntryEvent& event) { types << event._type; }
    QList<int> types;
};

class NCANotificationsTest : public NCAClusterDbFixture
{
protected:
    void SetUp() override
    {
        NCAClusterDbFixture::SetUp();
        if (HasFatalFailure())
            return;
        // A cluster row must name its node.
        NCA::_config->_nodeId = isSqlite() ? 0 : 1;
        node = NCA::_config->_nodeId;
    }

    KNotificationEntry entry(int nodeId, int type, int severity = 1, const QByteArray& extra = QByteArray())
    {
        KNotificationEntry e(nodeId, NCA_LOG);
        e.setType(type);
        e.setSeverity(severity);
        e.setExtraData(extra);
        return e;
    }
    void insertRow(int type, int nodeId, int notified = 0)
    {
        sql(QStringLiteral("INSERT INTO NCA_NOTIFICATIONS (TYPE, SEVERITY, CREATION_TIME, REPEATS, SHOW_AT, NOTIFIED, "
                           "EXTRA_DATA, NODE_ID) VALUES (%1, 2, 100, 0, 100, %2, '', %3)")
                .arg(type)
                .arg(notified)
                .arg(nodeId));
    }
    QList<QStringList> table()
    {
        return rows(QStringLiteral("select TYPE, NODE_ID, REPEATS, NOTIFIED from NCA_NOTIFICATIONS order by ID"));
    }
    void makeGuiDb(const QString& keyName, const QString& keyValue)
    {
        if (!isSqlite()) {
            // In a cluster the GUI's keys live in the shared schema.
            sql(QStringLiteral("create table GUI_WEBAPI_KEYS (NAME varchar(255), HASH varchar(255))"));
            sql(QStringLiteral("insert into GUI_WEBAPI_KEYS values ('%1', '%2')").arg(keyName, keyValue));
            return;
        }
        const QString name = QStringLiteral("gui-db");
        {
            QSqlDatabase gui = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            gui.setDatabaseName(install.path(QStringLiteral("var/db/gui.db")));
            ASSERT_TRUE(gui.open());
            QSqlQuery q(gui);
            ASSERT_TRUE(q.exec(QStringLiteral("create table GUI_WEBAPI_KEYS (NAME text, HASH text)")));
            ASSERT_TRUE(
                q.exec(QStringLiteral("insert into GUI_WEBAPI_KEYS values ('%1', '%2')").arg(keyName, keyValue)));
        }
        QSqlDatabase::removeDatabase(name);
    }

    int node = 0;
};

// ---------------------------------------------------------------- entries

TEST_F(NCANotificationsTest, AReportedTypeKeepsOneRowAndCountsRepeats)
{
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    EXPECT_FALSE(entry(node, 28, 2, "first").update(conn));
    EXPECT_TRUE(entry(node, 28, 1, "second").update(conn));
    EXPECT_TRUE(entry(node, 28, 0).update(conn));
    const auto stored = rows(QStringLiteral("select TYPE, SEVERITY, REPEATS, NOTIFIED, EXTRA_DATA, NODE_ID, "
                                            "CREATION_TIME, SHOW_AT from NCA_NOTIFICATIONS"));
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].mid(0, 6), (QStringList{"28", "2", "2", "0", "first", QString::number(node)}));
    EXPECT_GE(stored[0][6].toLongLong(), before);
    EXPECT_EQ(stored[0][6], stored[0][7]);

    const KNotificationEntry loaded = KNotificationEntry::loadByType(conn, 28);
    EXPECT_GT(loaded.getId(), 0);
    EXPECT_EQ(loaded.getRepeats(), 2);
    EXPECT_EQ(loaded.getExtraData(), QByteArray("first"));
    EXPECT_EQ(KNotificationEntry::loadByType(conn, 29).getId(), -1);

    // Another node's report of the type counts on the same row.
    EXPECT_TRUE(entry(7, 28).update(conn));
    EXPECT_EQ(table(), (QList<QStringList>{{"28", QString::number(node), "3", "0"}}));

    // A handled row stays handled when reported again.
    KNotificationEntry handled = KNotificationEntry::loadByType(conn, 28);
    handled.updateHandled(conn, NCA_LOG);
    EXPECT_EQ(handled.getNotified(), 1);
    entry(node, 28).update(conn);
    EXPECT_EQ(table(), (QList<QStringList>{{"28", QString::number(node), "4", "1"}}));
}

#ifdef KOVO_TEST_MARIADB
TEST_F(NCANotificationsTest, AClusterRowWithoutANodeIsNotWritten)
{
    EXPECT_TRUE(entry(0, 9).update(conn));
    EXPECT_TRUE(entry(-1, 9).update(conn));
    EXPECT_TRUE(table().isEmpty());
    EXPECT_FALSE(entry(3, 9).update(conn));
    EXPECT_EQ(table(), (QList<QStringList>{{"9", "3", "0", "0"}}));
}
#endif

TEST_F(NCANotificationsTest, DeletesTakeTheNodeAndAllNodeRowsAsTheySay)
{
    const struct
    {
        const char* what;
        std::function<void(KDbConnectionPtr)> remove;
        QList<QStringList> left;
    } cases[] = {
        {"by type and node",
         [](KDbConnectionPtr c) { KNotificationEntry(3, NCA_LOG).deleteByType(c, 28, 3); },
         {{"28", "4", "0", "0"}, {"9", "3", "0", "0"}}},
        {"by type only",
         [](KDbConnectionPtr c) { KNotificationEntry(3, NCA_LOG).deleteByTypeOnly(c, 28); },
         {{"9", "3", "0", "0"}}},
        {"all of a node",
         [](KDbConnectionPtr c) { KNotificationEntry::deleteAllByNodeId(c, 3, NCA_LOG); },
         {{"28", "-1", "0", "0"}, {"28", "4", "0", "0"}}},
        {"manager, type -1 is every type of the node",
         [](KDbConnectionPtr c) { NCANotificationsManager::remove(c, -1, 3); },
         {{"28", "-1", "0", "0"}, {"28", "4", "0", "0"}}},
        {"manager, one type",
         [](KDbConnectionPtr c) { NCANotificationsManager::remove(c, 28, 3); },
         {{"28", "4", "0", "0"}, {"9", "3", "0", "0"}}},
        {"manager, one type of all nodes",
         [](KDbConnectionPtr c) { NCANotificationsManager::removeByTypeOnly(c, 28); },
         {{"9", "3", "0", "0"}}},
    };
    for (const auto& c : cases) {
        sql(QStringLiteral("DELETE FROM NCA_NOTIFICATIONS"));
        insertRow(28, 3);
        insertRow(28, -1);
        insertRow(28, 4);
        insertRow(9, 3);
        c.remove(conn);
        EXPECT_EQ(table(), c.left) << c.what;
        EXPECT_FALSE(conn->isInTransaction()) << c.what;
    }
}

TEST_F(NCANotificationsTest, AFailedDeleteInsideTheCallersTransactionGoesStraightToTheCaller)
{
    sql(QStringLiteral("DROP TABLE NCA_NOTIFICATIONS"));
    conn->beginTransaction();
    EXPECT_THROW(NCANotificationsManager::remove(conn, 28, 3), KException);
    // Not rolled back behind the caller's back, not retried.
    EXPECT_TRUE(conn->isInTransaction());
    EXPECT_EQ(log().count(QStringLiteral("Commit error:")), 1);
    conn->rollback();
}

TEST_F(NCANotificationsTest, UnhandledEntriesOfListedTypesAreAppended)
{
    insertRow(9, 1);
    insertRow(11, 2);
    insertRow(11, 3, 1);
    insertRow(28, 1);
    QList<KNotificationEntry> found{entry(5, 40)};
    KNotificationEntry::getUnhandledNotificationList(
        conn, {KNotificationEntry::TYPE_DEPLOYMENT_FAILURE, KNotificationEntry::TYPE_DEPLOYMENT_REDEPLOY_FAILURE},
        found, NCA_LOG);
    ASSERT_EQ(found.size(), 3);
    EXPECT_EQ(found[0].getType(), 40);
    EXPECT_EQ(found[1].getType(), 9);
    EXPECT_EQ(found[2].getType(), 11);
    EXPECT_EQ(found[2].getNodeId(), 2);
    found.clear();
    KNotificationEntry::getUnhandledNotificationList(conn, {}, found, NCA_LOG);
    EXPECT_EQ(found.size(), 3);
}

TEST_F(NCANotificationsTest, DaemonNamesMapToTheirOfflineTypesExactly)
{
    const QList<QPair<QString, int>> names{{"apd", 50}, {"eventd", 51}, {"sessd", 52}, {"taskd", 53},
                                           {"jb", 54},  {"statsd", 58}, {"Apd", -1},   {"", -1}};
    for (const auto& name : names)
        EXPECT_EQ(KNotificationEntry::daemonNameToType(name.first), name.second) << name.first.toStdString();
}

// ---------------------------------------------------------------- writer

#ifndef KOVO_TEST_MARIADB
TEST_F(NCANotificationsTest, TheWriterUsesItsOwnConnectionToTheNodeFile)
{
    {
        KMessageCenterWriter writer(NCA_LOG, install.path(QStringLiteral("")), install.path(QStringLiteral("var")));
        ASSERT_TRUE(writer.hasConnection());
        writer.update(entry(0, 21));
        writer.update(entry(0, 21));
    }
    EXPECT_EQ(table(), (QList<QStringList>{{"21", "0", "1", "0"}}));
    EXPECT_FALSE(entry(0, 9).update(install.path(QString()), install.path(QStringLiteral("var"))));
    EXPECT_EQ(table().size(), 2);

    // No file can be opened under a data directory that is a file.
    install.writeFile(QStringLiteral("not-a-dir"), "x");
    KMessageCenterWriter broken(NCA_LOG, install.path(QString()), install.path(QStringLiteral("not-a-dir")));
    EXPECT_FALSE(broken.hasConnection());
    EXPECT_TRUE(log().contains(QStringLiteral("Unable to initialize connection to local notifications database.")));
    EXPECT_EQ(thrownText([&] { broken.update(entry(0, 13)); }),
              QStringLiteral("KMessageCenterWriter::update(): NULL database connection"));
    broken.update(entry(0, 13), conn);
    EXPECT_EQ(table().size(), 3);
}
#endif

// ---------------------------------------------------------------- manager and handler

TEST_F(NCANotificationsTest, ANewRowQueuesOneMessageEventAndARepeatNone)
{
    NCAEventDispatcher bus;
    MessageCounter counter(&bus);
    NCAEvent event(NCAEventId::RedeployFailed, NCA::_config, conn.Get());
    event._text = QStringLiteral("app 3");
    bool inserted = false;
    NCANotificationsManager::report(event, 11, 2, &bus, true, &inserted);
    EXPECT_TRUE(inserted);
    NCANotificationsManager::report(event, 11, 2, &bus, true, &inserted);
    EXPECT_FALSE(inserted);
    bus.processPendingEvents(NCA::_config, conn.Get());
    EXPECT_EQ(counter.types, QList<int>{11});
    // The row's action is on its way: the action pass must not trigger it again.
    EXPECT_EQ(table(), (QList<QStringList>{{"11", QString::number(node), "1", "1"}}));
    EXPECT_EQ(rows(QStringLiteral("select EXTRA_DATA from NCA_NOTIFICATIONS")), (QList<QStringList>{{"app 3"}}));
}

TEST_F(NCANotificationsTest, TheMainInstanceWritesAndRemovesForItsEvents)
{
    MessageCounter counter(NCAEventDispatcher::get());
    NCANotificationsHandler handler(NCAEventDispatcher::get(), false);
    auto raise = [&](int id) {
        NCAEvent event(id, NCA::_config, conn.Get());
        NCAEventDispatcher::get()->processEvent(event);
    };
    const QList<QPair<int, int>> reports{{50, 17}, {54, 16}, {51, 20}, {53, 19},
                                         {52, 18}, {73, 11}, {74, 32}, {100, 55}};
    for (const auto& r : reports)
        raise(r.first);
    QStringList types;
    for (const auto& row : rows(QStringLiteral("select TYPE, SEVERITY from NCA_NOTIFICATIONS order by ID")))
        types << row.join(QLatin1Char('/'));
    EXPECT_EQ(types, (QStringList{"17/1", "16/2", "20/2", "19/2", "18/2", "11/2", "32/2", "55/0"}));

    // Event 101 replaces this node's row each time; each new row is announced.
    raise(101);
    raise(101);
    NCAEventDispatcher::get()->processPendingEvents(NCA::_config, conn.Get());
    EXPECT_EQ(counter.types, (QList<int>{17, 16, 20, 19, 18, 11, 32, 55, 56, 56}));
    EXPECT_EQ(rows(QStringLiteral("select REPEATS from NCA_NOTIFICATIONS where TYPE=56")), (QList<QStringList>{{"0"}}));
    // Another node's row of 56 only counts a repeat and announces nothing.
    sql(QStringLiteral("UPDATE NCA_NOTIFICATIONS SET NODE_ID=9 WHERE TYPE=56"));
    raise(101);
    NCAEventDispatcher::get()->processPendingEvents(NCA::_config, conn.Get());
    EXPECT_EQ(counter.types.size(), 10);
    EXPECT_EQ(rows(QStringLiteral("select NODE_ID, REPEATS from NCA_NOTIFICATIONS where TYPE=56")),
              (QList<QStringList>{{"9", "1"}}));

    // A restart that ended removes the node's restart-required rows.
    insertRow(1, node);
    insertRow(1, -1);
    insertRow(1, 9);
    raise(NCAEventId::SessdRestartEnded);
    EXPECT_EQ(rows(QStringLiteral("select NODE_ID from NCA_NOTIFICATIONS where TYPE=1")), (QList<QStringList>{{"9"}}));
    EXPECT_TRUE(
        log().contains(QStringLiteral("Removed notifications of type KNotificationEntry::TYPE_RESTART_REQUIRED")));
}

TEST_F(NCANotificationsTest, TheSchedulerInstanceOnlyCollects)
{
    NCAEventDispatcher bus;
    NCANotificationsHandler handler(&bus, true);
    NCADaemonOfflineEvent jb(NCAEventId::DaemonOffline, NCA::_config, conn.Get());
    jb._daemonName = QStringLiteral("jb");
    bus.processEvent(jb);
    NCADaemonOfflineEvent unknown(NCAEventId::DaemonOffline, NCA::_config, conn.Get());
    unknown._daemonName = QStringLiteral("nobody");
    bus.processEvent(unknown);
    NCAConfigTestFailedEvent test(NCAEventId::WebServerConfigTestFailed, NCA::_config, conn.Get());
    test._errorText = QStringLiteral("x");
    bus.processEvent(test);
    NCAEvent down(NCAEventId::WebServerNotResponding, NCA::_config, conn.Get());
    bus.processEvent(down);

    ASSERT_EQ(handler.pendingEntries().size(), 3);
    EXPECT_EQ(handler.pendingEntries()[0].getType(), 54);
    EXPECT_EQ(handler.pendingEntries()[0].getSeverity(), 1);
    EXPECT_EQ(handler.pendingEntries()[1].getType(), 44);
    EXPECT_EQ(handler.pendingEntries()[1].getExtraData(), QByteArray("[\"x\"]"));
    EXPECT_EQ(handler.pendingEntries()[2].getType(), 28);
    EXPECT_TRUE(log().contains(QStringLiteral("Received NCADaemonOfflineEvent for an unknown daemon: nobody")));
    EXPECT_TRUE(table().isEmpty());
    handler.clear();
    EXPECT_TRUE(handler.pendingEntries().isEmpty());
}

TEST_F(NCANotificationsTest, TheSchedulerInstanceCollectsDirectiveDrift)
{
    NCAEventDispatcher bus;
    NCANotificationsHandler handler(&bus, true);
    // The active map places one directive with a daemon of the system.
    NCAPHPExtensionsData& map = NCAExtensionsData::get(QString());
    NCADirectiveDetails daemon;
    daemon.name = QStringLiteral("kovo_jobqueue.execute_jobs");
    daemon.daemon = QStringLiteral("jobqueue");
    map.directives.insert(daemon.name, daemon);
    for (const char* name : {"memory_limit", "kovo_jobqueue.execute_jobs"}) {
        NCADirectiveBlueprintError drift(NCAEventId::BlueprintDirectiveDiffers, NCA::_config, conn.Get());
        drift._directiveName = QLatin1String(name);
        bus.processEvent(drift);
    }
    map.directives.remove(daemon.name);

    // A PHP directive is type 3, one of the system's own type 6; no extra data.
    QStringList collected;
    for (const KNotificationEntry& e : handler.pendingEntries())
        collected << QStringLiteral("%1/%2/%3 %4")
                         .arg(e.getType())
                         .arg(e.getSeverity())
                         .arg(e.getNodeId())
                         .arg(QString::fromLocal8Bit(e.getExtraData()));
    const QString n = QString::number(node);
    EXPECT_EQ(collected, QStringList({QStringLiteral("3/1/%1 ").arg(n), QStringLiteral("6/1/%1 ").arg(n)}));
    EXPECT_TRUE(table().isEmpty());
}

TEST_F(NCANotificationsTest, TheSchedulersProblemTypesThatHaveRows)
{
    insertRow(28, 1);
    insertRow(28, 2);
    insertRow(54, 1);
    insertRow(9, 1);
    EXPECT_EQ(NCANotificationsManager::getTypesForScheduler(conn), (QSet<int>{28, 54}));
}

// ---------------------------------------------------------------- action pass and the GUI

TEST_F(NCANotificationsTest, ThePassQueuesOneEventPerUnhandledEntryOfTheListedTypes)
{
    NCAEventDispatcher bus;
    MessageCounter counter(&bus);
    NCAExecuteNotificationActionTask task;
    EXPECT_EQ(task.getName(), QByteArray("executeNotificationAction"));
    task.process(conn, &bus);
    bus.processPendingEvents(NCA::_config, conn.Get());
    EXPECT_TRUE(counter.types.isEmpty());

    insertRow(9, 1);
    insertRow(9, 2);
    insertRow(9, 2);
    insertRow(28, 1);
    insertRow(21, 3, 1);
    task.process(conn, &bus);
    bus.processPendingEvents(NCA::_config, conn.Get());
    EXPECT_EQ(counter.types, (QList<int>{9, 9, 9}));
    EXPECT_EQ(rows(QStringLiteral("select TYPE, NOTIFIED from NCA_NOTIFICATIONS order by ID")),
              (QList<QStringList>{{"9", "1"}, {"9", "1"}, {"9", "1"}, {"28", "0"}, {"21", "1"}}));
    // The queued-task entry runs the same pass on the main bus.
    insertRow(40, 1);
    MessageCounter main(NCAEventDispatcher::get());
    EXPECT_TRUE(task.execute(conn, 17, -1, QByteArray()));
    NCAEventDispatcher::get()->processPendingEvents(NCA::_config, conn.Get());
    EXPECT_EQ(main.types, QList<int>{40});
    sql(QStringLiteral("DROP TABLE NCA_NOTIFICATIONS"));
    EXPECT_FALSE(task.execute(conn, 18, -1, QByteArray()));
}

TEST_F(NCANotificationsTest, AJobQueueEntryLeadsToOneSignedNotificationCarryingItsActionName)
{
    makeGuiDb(QStringLiteral("kovo-nca"), QStringLiteral("s3cret"));
    TestWebApiServer gui;
    gui.setKey("kovo-nca", "s3cret");
    NCA::_config->_webApiKey = QStringLiteral("kovo-nca");
    NCA::_config->_userWebServerIp = QStringLiteral("127.0.0.1");
    NCA::_config->_guiPort = gui.port();
    NCA::_config->_guiHostName = QStringLiteral("gui.example");
    sql(QStringLiteral("INSERT INTO NCA_NOTIFICATIONS_ACTIONS (TYPE, NAME) VALUES (21, 'jobQueueHighConcurrency')"));
    sql(QStringLiteral("INSERT INTO NCA_NOTIFICATIONS_ACTIONS (TYPE, NAME) VALUES (21, 'second name')"));

    NCAEventDispatcher bus;
    NCANotificationsHandler handler(&bus, true);
    NCAExecuteNotificationActionTask task;
    // Written by the job queue daemon, which cannot raise the event itself.
    EXPECT_FALSE(entry(3, 21).update(conn));
    for (int pass = 0; pass < 2; ++pass) {
        task.process(conn, &bus);
        bus.processPendingEvents(NCA::_config, conn.Get());
    }
    ASSERT_EQ(gui.requestCount(), 1) << log().toStdString();
    const TestWebApiServer::Request request = gui.lastRequest();
    EXPECT_EQ(request.method, QByteArray("POST"));
    EXPECT_EQ(request.action, QStringLiteral("sendNotification"));
    EXPECT_EQ(request.keyName, QByteArray("kovo-nca"));
    EXPECT_EQ(request.answeredStatus, 200);
    EXPECT_EQ(request.params, (QList<QPair<QString, QString>>{
                                  {"extra_data", ""}, {"type", "jobQueueHighConcurrency"}, {"ip", "gui.example"}}));
    EXPECT_EQ(table(), (QList<QStringList>{{"21", "3", "0", "1"}}));
    EXPECT_EQ(handler.typeToString(21), QStringLiteral("jobQueueHighConcurrency"));

    // A type without an action name (the statsd-offline entry of every node
    // whose schema came from the shipped scripts, or any other): no call, and
    // a warning at the installed log level that says which type went nowhere.
    for (int type : {KNotificationEntry::TYPE_STATSD_OFFLINE, KNotificationEntry::TYPE_DEPLOYMENT_FAILURE}) {
        NCAMessageEntryEvent unmapped(type, 2);
        bus.addPendingEvent(unmapped);
        bus.processPendingEvents(NCA::_config, conn.Get());
        EXPECT_EQ(log().count(QStringLiteral("WARNING] Invalid WebAPI type. Could not map type: %1 to string").arg(type)),
                  1)
            << log().toStdString();
    }
    EXPECT_EQ(gui.requestCount(), 1);
}

TEST_F(NCANotificationsTest, WithoutAGuiYetEntriesWaitAndTheAbsenceIsSaidOnce)
{
    if (!isSqlite())
        GTEST_SKIP() << "a cluster's GUI keys live in the shared schema";
    TestWebApiServer gui;
    NCA::_config->_webApiKey = QStringLiteral("kovo-nca");
    NCA::_config->_userWebServerIp = QStringLiteral("127.0.0.1");
    NCA::_config->_guiPort = gui.port();
    NCAEventDispatcher bus;
    NCANotificationsHandler handler(&bus, true);
    // A fresh node: no GUI database, no action names; the scheduler's passes
    // keep raising their entries.
    for (int pass = 0; pass < 3; ++pass) {
        NCAMessageEntryEvent offline(KNotificationEntry::TYPE_STATSD_OFFLINE, 1);
        bus.addPendingEvent(offline);
        bus.processPendingEvents(NCA::_config, conn.Get());
    }
    EXPECT_EQ(gui.requestCount(), 0);
    const QString text = log();
    const QString path = install.path(QStringLiteral("var/db/gui.db"));
    EXPECT_EQ(text.count(QStringLiteral("NOTICE] GUI database %1 does not exist (no GUI on this node yet): web API calls "
                                        "wait for it").arg(path)),
              1)
        << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("ERROR]"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("WARNING]"))) << text.toStdString();
}
} // namespace

namespace
{
TEST_F(NCANotificationsTest, AChangedDirectiveAsksForARestartUnlessItNeedsNone)
{
    NCANotificationsHandler handler(NCAEventDispatcher::get(), false);
    NCADirectives::reloadableDirectivesSet.insert(QStringLiteral("kovo.reloadable"));
    auto modify = [&](const QString& name, const QString& ini) {
        NCADirectiveModifiedEvent event(NCAEventId::DirectiveModified, NCA::_config, conn.Get());
        event._name = name;
        event._iniFile = ini;
        NCAEventDispatcher::get()->processEvent(event);
    };
    modify(QStringLiteral("kovo.reloadable"), QStringLiteral("/opt/etc/kovo.ini"));
    modify(QStringLiteral("kovo_gui.theme"), QStringLiteral("/opt/gui/config/ks_ui.ini"));
    EXPECT_TRUE(table().isEmpty());
    EXPECT_TRUE(log().contains(QStringLiteral("UI Directives do not require a restart notification")));
    modify(QStringLiteral("memory_limit"), QStringLiteral("/opt/etc/php.ini"));
    modify(QStringLiteral("max_execution_time"), QStringLiteral("/opt/etc/php.ini"));
    EXPECT_EQ(table(), (QList<QStringList>{{"1", QString::number(node), "1", "1"}}));
    NCAEvent ended(NCAEventId::NodeRestartEnded, NCA::_config, conn.Get());
    NCAEventDispatcher::get()->processEvent(ended);
    EXPECT_TRUE(table().isEmpty());
    NCADirectives::reloadableDirectivesSet.remove(QStringLiteral("kovo.reloadable"));
}
} // namespace
