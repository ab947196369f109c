// Drift of a node as its checks find it and its check cycle records it: the
// extension checker against the real PHP 8.2 (its command line behind
// <install>/php/<version>/bin/php, its built-in server running the project's
// extension-list script), the daemon status check against the real event
// daemon started by its control script and channel stand-ins for the other
// daemons, and the end of the cycle writing node messages, notifications,
// audit entries and the node's status into the node database (SQLite, or
// with KOVO_TEST_MARIADB a private MariaDB).
#include "NCANodeDbFixture.h"

#include "DaemonBinaries.h"
#include "DaemonStandin.h"
#include "KCheckDamonStatus.h"
#include "KCheckExtensionsTask.h"
#include "KDaemonPeer.h"
#include "KDaemonUsers.h"
#include "KEventHandler.h"
#include "KException.h"
#include "KNamedPipe.h"
#include "KScheduledTaskInterface.h"
#include "KStringClientData.h"
#include "NCAConfig.h"
#include "NCADaemonOfflineEvent.h"
#include "NCADirectiveBlueprintError.h"
#include "NCADirectives.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAExtBlueprintError.h"
#include "NCAExtension.h"
#include "NCAExtensionChecker.h"
#include "NCAExtensionEnablerHandler.h"
#include "NCAIpcProtocol.h"
#include "NCAMessageEntryEvent.h"
#include "NCANetwork.h"
#include "NCANodeStatus.h"
#include "NCANotificationsHandler.h"
#include "NCARestartManager.h"
#include "NCASchedulerThread.h"
#include "NCAVHostEvent.h"
#include "NCAVhost.h"
#include "NCAVhostsNode.h"
#include "OutsiderListener.h"
#include "TestChannelDaemon.h"
#include "TestFiles.h"
#include "TestPhpServer.h"
#include "TestSqlScript.h"
#include "TestWait.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtCore/QStandardPaths>
#include <QtCore/QThread>

#include <thread>

#include <pwd.h>
#include <unistd.h>

namespace
{
/// Runs the end of a cycle on the test's thread.
class CycleScheduler : public NCASchedulerThread
{
public:
    using NCASchedulerThread::NCASchedulerThread;
    void endOfCycle() { doUpdateMessages(); }
};

/// Counts the new-entry events (49) on a bus, with their types.
struct EntryEvents : KEventHandler
{
    explicit EntryEvents(KEventDispatcher* bus) : KEventHandler(bus)
    {
        connectEvent(NCAEventId::MessageEntry, this, &EntryEvents::onEntry);
    }
    ~EntryEvents() override { disconnectEvent(NCAEventId::MessageEntry, this, &EntryEvents::onEntry); }
    void onEntry(NCAMessageEntryEvent& event) { types << event._type; }
    QList<int> types;
};

/// Takes the new extensions the checks queue for the main thread and frees
/// their names, as the daemon's own handler does.
struct NewExtensionSink : KEventHandler
{
    NewExtensionSink() : KEventHandler(NCAEventDispatcher::get())
    {
        connectEvent(NCAEventId::NewExtensionAdded, this, &NewExtensionSink::onNew);
    }
    ~NewExtensionSink() override { disconnectEvent(NCAEventId::NewExtensionAdded, this, &NewExtensionSink::onNew); }
    void onNew(KEvent& event)
    {
        delete static_cast<KStringClientData*>(event._clientData);
        event._clientData = nullptr;
    }
};

/// Raises prepared events on the scheduler's bus as a check would.
class RaisingCheck : public KScheduledTaskInterface
{
public:
    explicit RaisingCheck(std::function<void(NCASchedulerThread*)> raise)
        : KScheduledTaskInterface("raising"), _raise(std::move(raise))
    {
    }
    void process(NCASchedulerThread* scheduler) override { _raise(scheduler); }

private:
    std::function<void(NCASchedulerThread*)> _raise;
};

void raiseOffline(NCASchedulerThread* s, const QString& name)
{
    NCADaemonOfflineEvent event(NCAEventId::DaemonOffline, &s->config, s->connection.Get());
    event._daemonName = name;
    s->eventDispatcher()->processEvent(event);
}

class NCADriftChecksTest : public NCANodeDbFixture
{
protected:
    void SetUp() override
    {
        NCANodeDbFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(php.isReady()) << "php -S did not start";
        _oldTmp = qgetenv("KOVO_TMPDIR");
        _oldUid = qgetenv("INSTALLATION_UID");
        qputenv("KOVO_TMPDIR", QFile::encodeName(install.path(QStringLiteral("tmp"))));
        qputenv("INSTALLATION_UID", QByteArray::number(::getpid()));
        NCANetwork::get().closeAllConnections();
        NCARestartManager::get()->setState(NCARestartManager::Idle);
        NCAExtensionChecker::resetVersionScan();

        // Two installed versions of the real interpreter; 8.2 is active.
        const QString cli = QStandardPaths::findExecutable(QStringLiteral("php8.2"));
        ASSERT_FALSE(cli.isEmpty()) << "php8.2 is not installed";
        QFile map(TestInstallation::sourceDir() + QStringLiteral("/tests/daemons/nca/data/kovo_extensions_map.json"));
        ASSERT_TRUE(map.open(QIODevice::ReadOnly));
        const QByteArray mapText = map.readAll();
        for (const char* version : {"8.2", "8.1"}) {
            const QString dir = QStringLiteral("php/%1/").arg(QLatin1String(version));
            install.writeFile(dir + QStringLiteral("share/kovo_extensions_map.json"), mapText);
            install.writeFile(dir + QStringLiteral("etc/php.ini"), "; empty\n");
            install.writeFile(dir + QStringLiteral("lib/ext/.keep"), "");
            QDir().mkpath(install.path(dir + QStringLiteral("bin")));
            ASSERT_TRUE(QFile::link(cli, install.path(dir + QStringLiteral("bin/php"))));
        }
        // The curl library is there but the running PHP has not loaded it.
        install.writeFile(QStringLiteral("php/8.2/lib/ext/curl.so"), "");
        ASSERT_TRUE(QFile::link(install.path(QStringLiteral("php/8.2")), install.path(QStringLiteral("php/active"))));

        config.reset(new NCAConfig(install.path(QStringLiteral("etc/nca.ini"))));
        ASSERT_TRUE(config->loadINISettings());
        // The configuration sets the log's level from its ini file.
        NCA_LOG = log.id();
        KDebug::setDebugLevel(NCA_LOG, KDebug::KDBG3);
        config->_userWebServerIp = QStringLiteral("127.0.0.1");
        config->_userWebServerPort = php.port();
        if (isMySql()) {
            // A cluster node: its row is there from its join on.
            config->_nodeId = 1;
            NCANodeStatus node;
            node.setNodeId(1);
            node.setNodeName(QStringLiteral("node-1"));
            node.update(conn);
        }
        scheduler.reset(new CycleScheduler(*config, NCASchedulerThread::VhostSlots));
        entries.reset(new EntryEvents(scheduler->eventDispatcher()));
    }
    void TearDown() override
    {
        entries.reset();
        scheduler.reset();
        stopEventd();
        NCANetwork::get().closeAllConnections();
        NCARestartManager::get()->setState(NCARestartManager::Idle);
        // The new extensions the checks found wait on the main bus.
        NCAEventDispatcher::get()->processPendingEvent();
        qputenv("KOVO_TMPDIR", _oldTmp);
        qputenv("INSTALLATION_UID", _oldUid);
        NCANodeDbFixture::TearDown();
    }

    /// One check cycle as the scheduler's loop runs it, on the fixture's database.
    void cycle(const QList<KScheduledTaskInterface*>& checks)
    {
        scheduler->connection = conn;
        scheduler->notificationsHandler()->clear();
        scheduler->messages.clear();
        for (KScheduledTaskInterface* check : checks)
            check->process(scheduler.get());
        scheduler->endOfCycle();
        scheduler->eventDispatcher()->processPendingEvents(&scheduler->config, conn.Get());
        scheduler->connection = KDbConnectionPtr();
    }

    void storeExtension(const char* name, int installed, int loaded)
    {
        NCAExtension row(NCAExtension::EXTENSION_PHP);
        row.name = QString::fromLatin1(name);
        row.installed = installed;
        row.loaded = loaded;
        row.phpVersion = QStringLiteral("8.2");
        row.version = QStringLiteral("1");
        row.iniFile = install.path(QStringLiteral("php/8.2/etc/php.ini"));
        row.update(conn);
    }
    QList<QStringList> messageRows()
    {
        return rows(QStringLiteral("select CONTEXT, TYPE, MSG_KEY, MSG_SEVERITY from NCA_MESSAGES where NODE_ID=%1 "
                                   "order by CONTEXT, TYPE, MSG_KEY")
                        .arg(config->_nodeId));
    }
    QString nodeStatus()
    {
        const QList<QStringList> status =
            rows(QStringLiteral("select STATUS_CODE from NCA_NODES where NODE_ID=%1").arg(config->_nodeId));
        return status.isEmpty() ? QString() : status.first().first();
    }

    bool startEventd()
    {
        const QString bin = install.path(QStringLiteral("bin/"));
        QFile::remove(bin + QStringLiteral("eventd.sh"));
        QFile::remove(bin + QStringLiteral("eventd"));
        if (!QFile::copy(TestInstallation::sourceDir() + QStringLiteral("/dist/bin/eventd.sh"),
                         bin + QStringLiteral("eventd.sh")) ||
            !QFile::link(daemonBinary("eventd"), bin + QStringLiteral("eventd")))
            return false;
        QFile::setPermissions(bin + QStringLiteral("eventd.sh"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                  QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
        _eventdStarted = eventdScript(QStringLiteral("start")) == 0;
        // A loaded machine may keep the new daemon a while from its channel.
        return _eventdStarted && TestWait::waitUntil(
                                     [] {
                                         std::lock_guard<KMutex> lock(NCANetwork::MUTEX);
                                         return NCANetwork::get().getDaemonStatus(NCANetwork::EVENTD, 5).statusCode == 0;
                                     },
                                     15000, 500);
    }
    void stopEventd()
    {
        if (_eventdStarted)
            eventdScript(QStringLiteral("stop"));
        _eventdStarted = false;
    }
    int eventdScript(const QString& command)
    {
        QProcess script;
        script.start(install.path(QStringLiteral("bin/eventd.sh")), {command});
        if (!script.waitForFinished(60000))
            return -1;
        return script.exitCode();
    }

    int argc = 0;
    QCoreApplication app{argc, nullptr};
    NewExtensionSink newExtensions;
    TestPhpServer php;
    std::unique_ptr<NCAConfig> config;
    std::unique_ptr<CycleScheduler> scheduler;
    std::unique_ptr<EntryEvents> entries;

private:
    QByteArray _oldTmp;
    QByteArray _oldUid;
    bool _eventdStarted = false;
};

TEST_F(NCADriftChecksTest, ExtensionDriftBecomesMessagesAndGoesAwayWhenRepaired)
{
    // Against the real PHP: "ghost" is known to nobody (missing), curl's
    // library is there but not loaded, mbstring is neither installed nor
    // loaded, Core is as the blueprint says, and sockets is loaded against
    // the blueprint (no message: event 23 has no slot here).
    storeExtension("ghost", 1, 1);
    storeExtension("curl", 1, 1);
    storeExtension("mbstring", 1, 1);
    storeExtension("Core", 1, 1);
    storeExtension("sockets", 1, 0);
    KCheckExtensionsTask check;
    cycle({&check});
    EXPECT_EQ(messageRows(),
              (QList<QStringList>{{"0", "4", "ghost", "2"}, {"0", "5", "curl", "1"}, {"0", "6", "mbstring", "2"}}))
        << log.text().toStdString();
    EXPECT_EQ(nodeStatus(), QStringLiteral("1"));
    EXPECT_EQ(log.linesWith(QStringLiteral("Could not locate extension ghost")).size(), 1);
    // Notifications of the kinds the message centre shows: not loaded and not installed.
    EXPECT_EQ(entries->types.size(), 2);

    // The same drift again: the messages are rewritten, nothing is announced twice.
    cycle({&check});
    EXPECT_EQ(messageRows().size(), 3);
    EXPECT_EQ(entries->types.size(), 2);

    // Repaired in the blueprint: status back to 0, the messages and notifications gone.
    storeExtension("ghost", 1, 0);
    storeExtension("curl", 1, 0);
    storeExtension("mbstring", 0, 0);
    cycle({&check});
    EXPECT_TRUE(messageRows().isEmpty());
    EXPECT_EQ(nodeStatus(), QStringLiteral("0"));
    EXPECT_TRUE(rows(QStringLiteral("select TYPE from NCA_NOTIFICATIONS")).isEmpty());
}

TEST_F(NCADriftChecksTest, TheVersionScanRecordsEveryInterpreterAtMostOnceAMinute)
{
    QProcess probe;
    probe.start(install.path(QStringLiteral("php/8.2/bin/php")),
                {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("echo PHP_VERSION;")});
    ASSERT_TRUE(probe.waitForFinished(30000));
    const QString longVersion = QString::fromLatin1(probe.readAllStandardOutput());
    ASSERT_FALSE(longVersion.isEmpty());
    // A directory without an interpreter is no version.
    install.writeFile(QStringLiteral("php/7.4/etc/php.ini"), "");

    NCAExtensionChecker checker(install.root(), QString(), conn.Get(), config.get());
    checker.doUpdateAvailablePHPVersionsAt(conn, 1000);
    const QString select = QStringLiteral(
        "select PHP_VERSION_SHORT, PHP_VERSION_LONG, ACTIVE from NCA_PHP_VERSIONS order by PHP_VERSION_SHORT");
    EXPECT_EQ(rows(select), (QList<QStringList>{{"8.1", longVersion, "0"}, {"8.2", longVersion, "1"}}))
        << log.text().toStdString();
    EXPECT_EQ(log.linesWith(QStringLiteral("Scanning")).size(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("Could not resolve PHP version for")).size(), 10);

    // The active link moves; within 60 seconds nothing is scanned, at 61 the
    // rows follow the link.
    QFile::remove(install.path(QStringLiteral("php/active")));
    ASSERT_TRUE(QFile::link(install.path(QStringLiteral("php/8.1")), install.path(QStringLiteral("php/active"))));
    checker.doUpdateAvailablePHPVersionsAt(conn, 1060);
    EXPECT_EQ(log.linesWith(QStringLiteral("Scanning")).size(), 1);
    checker.doUpdateAvailablePHPVersionsAt(conn, 1061);
    EXPECT_EQ(log.linesWith(QStringLiteral("Scanning")).size(), 2);
    EXPECT_EQ(rows(select), (QList<QStringList>{{"8.1", longVersion, "1"}, {"8.2", longVersion, "0"}}));
}

TEST_F(NCADriftChecksTest, TheCheckerStandsDownDuringARestartAndFeedsTheEnabler)
{
    storeExtension("ghost", 1, 1);
    storeExtension("curl", 1, 1);
    storeExtension("sockets", 1, 0);
    NCAEventDispatcher bus;
    NCAExtensionEnablerHandler enabler(&bus);
    QList<int> raised;
    struct Recorder : KEventHandler
    {
        Recorder(KEventDispatcher* bus, QList<int>& ids) : KEventHandler(bus), _ids(ids)
        {
            for (int id : {19, 20, 21, 23})
                connectEvent(id, this, &Recorder::on);
        }
        ~Recorder() override { getDispatcher()->disconnectAll(this); }
        void on(NCAExtBlueprintError& e) { _ids << e._eventId; }
        QList<int>& _ids;
    } recorder(&bus, raised);

    NCARestartManager::get()->setState(NCARestartManager::Busy);
    NCAExtensionChecker(install.root(), QString(), conn.Get(), config.get()).check(&bus);
    EXPECT_TRUE(raised.isEmpty());
    EXPECT_EQ(log.linesWith(QStringLiteral("test is skipped (restart in progress)")).size(), 1);
    // The version scan ran first all the same.
    EXPECT_EQ(rows(QStringLiteral("select count(*) from NCA_PHP_VERSIONS")), (QList<QStringList>{{"2"}}));

    NCARestartManager::get()->setState(NCARestartManager::Idle);
    NCAExtensionChecker(install.root(), QString(), conn.Get(), config.get()).check(&bus);
    EXPECT_EQ(raised, (QList<int>{20, 19, 23}));
    EXPECT_EQ(enabler.disabledExtensions, QStringList{QStringLiteral("curl")});
    EXPECT_EQ(enabler.loadedExtensions, QStringList{QStringLiteral("sockets")});
    // Once a minute: the second check did not scan again.
    EXPECT_EQ(log.linesWith(QStringLiteral("Scanning")).size(), 1);

    // Compiled into PHP (loaded, no library of its own): recorded as built-in,
    // no event. The compatibility layer not running is written not loaded.
    storeExtension("mbstring", 1, 1);
    storeExtension("APC Compatibility Layer", 1, 1);
    php.control(QStringLiteral("nca_print_extensions"), QStringLiteral("body"),
                "[{\"name\":\"mbstring\",\"version\":\"8.2\"},{\"name\":\"Core\",\"version\":\"8.2\"}]");
    raised.clear();
    NCAExtensionChecker(install.root(), QString(), conn.Get(), config.get()).check(nullptr);
    EXPECT_TRUE(raised.isEmpty());
    EXPECT_EQ(rows(QStringLiteral("select NAME, IS_INSTALLED, IS_LOADED from NCA_PHP_EXTENSIONS where NAME in "
                                  "('mbstring', 'APC Compatibility Layer') order by NAME")),
              (QList<QStringList>{{"APC Compatibility Layer", "1", "0"}, {"mbstring", "0", "1"}}));
    EXPECT_EQ(log.linesWith(QStringLiteral("Updated extension mbstring to 'built-in'")).size(), 1);
    // Without a bus the findings are still logged.
    EXPECT_EQ(log.linesWith(QStringLiteral("Could not locate extension ghost")).size(), 2);

    // The running PHP unreachable while no restart runs: the check fails.
    php.control(QStringLiteral("nca_print_extensions"), QStringLiteral("status"), "503");
    EXPECT_THROW(NCAExtensionChecker(install.root(), QString(), conn.Get(), config.get()).check(&bus), KException);
}

TEST_F(NCADriftChecksTest, AStoppedDaemonIsADaemonMessageUntilItAnswersAgain)
{
    ASSERT_TRUE(startEventd()) << log.text().toStdString();
    TestChannelDaemon apd(QStringLiteral("apd"));
    TestChannelDaemon statsd(QStringLiteral("statsd"));
    TestChannelDaemon taskd(QStringLiteral("taskd"));
    TestChannelDaemon sessd(QStringLiteral("sessd"));
    ASSERT_TRUE(apd.start() && statsd.start() && taskd.start() && sessd.start());
    KCheckDamonStatus check;

    cycle({&check});
    EXPECT_TRUE(messageRows().isEmpty()) << log.text().toStdString();
    EXPECT_EQ(nodeStatus(), QStringLiteral("0"));
    EXPECT_EQ(apd.commandTypes(), QList<int>{0});
    // The check keeps its channel to eventd open; another client is answered
    // all the same, and the check's channel still works after it.
    const auto askEventd = [] {
        try {
            NCAIpcProtocol other(KDebug::DEVNULL);
            if (!other.connect(QStringLiteral("nca_eventd")) || !other.sendCommand(nca::CommandType(0)))
                return -1;
            return other.readResponse(5).statusCode;
        } catch (const KException&) {
            return -2;
        }
    };
    EXPECT_EQ(askEventd(), 0);
    EXPECT_EQ(check.doCheckDaemonStatus(QStringLiteral("nca_eventd")).statusCode, 0);
    // Only a cluster node, on the shared MySQL database, asks the session daemon.
    EXPECT_EQ(sessd.commandTypes(), isMySql() ? QList<int>{0} : QList<int>{});

    statsd.stop();
    cycle({&check});
    EXPECT_EQ(messageRows(), (QList<QStringList>{{"2", "7", "statsd", "2"}}));
    EXPECT_EQ(nodeStatus(), QStringLiteral("1"));
    EXPECT_EQ(log.linesWith(QStringLiteral("Daemon statsd is not responding")).size(), 1);

    // Any status but 0 counts as not responding.
    ASSERT_TRUE(statsd.start());
    taskd.script(0, {TestChannelDaemon::Reply::statusReply(8)});
    NCANetwork::get().closeAllConnections();
    cycle({&check});
    EXPECT_EQ(messageRows(), (QList<QStringList>{{"2", "7", "taskd", "2"}}));

    taskd.script(0, {TestChannelDaemon::Reply::statusReply(0)});
    cycle({&check});
    EXPECT_TRUE(messageRows().isEmpty());
    EXPECT_EQ(nodeStatus(), QStringLiteral("0"));
}

// Whoever listens at the stopped daemons' channels is no daemon unless its
// user is declared for that daemon: another user of the web server's group,
// and the web server's user itself (every hosted script runs as it), which
// kovo.httpd_uid names for the request monitor, whatever program it runs.
// Nothing is sent to it, the daemons stay not responding, and each refused
// listener is logged once however many checks meet it.
TEST_F(NCADriftChecksTest, AnotherUserAnsweringAtTheStoppedDaemonsChannelsLeavesThemNotResponding)
{
    const passwd* web = ::getpwnam("www-data");
    if (!OutsiderListener::isPossible() || !web)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    // As the install step leaves tmp/: the web server's group may write it.
    ASSERT_EQ(::chmod(QFile::encodeName(install.root()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(install.path(QStringLiteral("tmp"))).constData(), 01777), 0);
    install.setGlobalDirective("kovo.httpd_uid", QByteArray::number(web->pw_uid));
    ASSERT_EQ(KDaemonUsers::take(install.path(QStringLiteral("etc"))), QString());
    const auto forget = qScopeGuard([] { KDaemonUsers::take(QString()); });
    // The installation's own program, run by that user.
    const QString program = install.path(QStringLiteral("bin/taskd"));
    ASSERT_TRUE(DaemonStandin::install(program));
    const QStringList daemons{QStringLiteral("apd"), QStringLiteral("eventd"), QStringLiteral("statsd"),
                              QStringLiteral("taskd")};
    QStringList paths;
    for (const QString& daemon : daemons)
        paths << QFile::decodeName(KNamedPipe::socketPath(QFile::encodeName(QStringLiteral("nca_") + daemon)));
    const struct
    {
        const char* who;
        uid_t uid;
        gid_t gid;
    } listeners[] = {{"another user of the web server's group", OutsiderListener::Uid, web->pw_gid},
                     {"the web server's user", web->pw_uid, web->pw_gid}};
    for (const auto& listener : listeners) {
        SCOPED_TRACE(listener.who);
        for (const QString& path : paths)
            QFile::remove(path);
        QList<int> before;
        for (const QString& daemon : daemons)
            before << log.linesWith(QStringLiteral("Daemon %1 is not responding").arg(daemon)).size();
        NCANetwork::get().closeAllConnections();
        // It names itself as each daemon, one at a time.
        DaemonStandin outsider({program, "taskd", listener.uid, listener.gid, "taskd", QString(), paths});
        ASSERT_TRUE(outsider.ready());
        KCheckDamonStatus check;
        cycle({&check});
        cycle({&check});

        const QList<QStringList> messages = messageRows();
        for (int i = 0; i < daemons.size(); ++i) {
            const QString& daemon = daemons.at(i);
            EXPECT_TRUE(messages.contains(QStringList{"2", "7", daemon, "2"})) << daemon.toStdString();
            // Said at each check; the refused listener once.
            EXPECT_EQ(log.linesWith(QStringLiteral("Daemon %1 is not responding").arg(daemon)).size(),
                      before.at(i) + 2)
                << daemon.toStdString();
            EXPECT_EQ(log.linesWith(QStringLiteral("Not talking to %1: it is answered by user %2")
                                        .arg(paths.at(i), QString::number(listener.uid)))
                          .size(),
                      1)
                << log.text().toStdString();
        }
        EXPECT_EQ(nodeStatus(), QStringLiteral("1"));
        EXPECT_TRUE(log.linesWith(QStringLiteral("established successfully")).isEmpty());
        ASSERT_TRUE(outsider.stop());
        EXPECT_GE(outsider.connections(), daemons.size());
        EXPECT_EQ(outsider.received(), 0);
    }
}

TEST_F(NCADriftChecksTest, NewNotificationsAreAnnouncedOnceAndGoWhenNoLongerFound)
{
    QStringList offline{QStringLiteral("apd"), QStringLiteral("taskd"), QStringLiteral("apd")};
    RaisingCheck check([&](NCASchedulerThread* s) {
        for (const QString& name : offline)
            raiseOffline(s, name);
    });
    cycle({&check});
    // Two kinds found, the first entry of each kind counts: two entries, two events.
    EXPECT_EQ(entries->types.size(), 2);
    EXPECT_EQ(rows(QStringLiteral("select count(*) from NCA_NOTIFICATIONS")), (QList<QStringList>{{"2"}}));
    EXPECT_EQ(messageRows().size(), 3);

    cycle({&check});
    EXPECT_EQ(entries->types.size(), 2);

    offline = QStringList{QStringLiteral("apd")};
    cycle({&check});
    EXPECT_EQ(entries->types.size(), 2);
    EXPECT_EQ(rows(QStringLiteral("select count(*) from NCA_NOTIFICATIONS")), (QList<QStringList>{{"1"}}));
    EXPECT_EQ(messageRows(), (QList<QStringList>{{"2", "7", "apd", "2"}}));
}

TEST_F(NCADriftChecksTest, AFailedMessageWriteLeavesThePreviousMessagesAndStatus)
{
    QStringList offline{QStringLiteral("apd")};
    RaisingCheck check([&](NCASchedulerThread* s) {
        for (const QString& name : offline)
            raiseOffline(s, name);
    });
    if (isMySql())
        exec(QStringLiteral("CREATE TRIGGER refuse_boom BEFORE INSERT ON NCA_MESSAGES FOR EACH ROW BEGIN IF "
                            "NEW.MSG_KEY = 'boom' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF; "
                            "END"));
    else
        exec(QStringLiteral("CREATE TRIGGER refuse_boom BEFORE INSERT ON NCA_MESSAGES WHEN NEW.MSG_KEY = 'boom' "
                            "BEGIN SELECT RAISE(ABORT, 'refused'); END"));

    const struct
    {
        QStringList before;
        const char* status;
    } cases[] = {{{QStringLiteral("apd")}, "1"}, {{}, "0"}};
    for (const auto& c : cases) {
        offline = c.before;
        cycle({&check});
        const QList<QStringList> previous = messageRows();
        ASSERT_EQ(nodeStatus(), QString::fromLatin1(c.status));

        // The second message is refused after the first one was inserted.
        offline = QStringList{QStringLiteral("taskd"), QStringLiteral("boom")};
        cycle({&check});
        EXPECT_EQ(messageRows(), previous) << c.status;
        EXPECT_EQ(nodeStatus(), QString::fromLatin1(c.status));
        EXPECT_EQ(log.linesWith(QStringLiteral("Failed to insert message entry.")).size(), c.status[0] == '1' ? 1 : 2);
        EXPECT_TRUE(scheduler->messages.isEmpty());
    }
}

// A refused node row at the end of a cycle: the cycle's messages, their audit
// rows and the node row are rolled back together and written again together
// a second later, once each. Before, the node row was written on its own and
// the messages and audit rows of the cycle were lost.
TEST_F(NCADriftChecksTest, ARefusedNodeRowWritesTheCyclesFindingsAgainAsOneUnit)
{
    const QString ini = install.path(QStringLiteral("php/8.2/etc/php.ini"));
    RaisingCheck check([&](NCASchedulerThread* s) {
        raiseOffline(s, QStringLiteral("apd"));
        NCADirectiveBlueprintError event(NCAEventId::BlueprintDirectiveDiffers, &s->config, s->connection.Get());
        event._directiveName = QStringLiteral("memory_limit");
        event._actualValue = QStringLiteral("256M");
        event._expectedValue = QStringLiteral("128M");
        event._iniFile = ini;
        s->eventDispatcher()->processEvent(event);
    });
    exec(QStringLiteral("create table REFUSALS (N integer)"));
    exec(TestSqlScript::refusingTrigger(!isMySql(), QStringLiteral("refuse_nodes"), QStringLiteral("INSERT"),
                                        QStringLiteral("NCA_NODES")));
    exec(QStringLiteral("insert into REFUSALS values (1)"));

    const QString retried = QStringLiteral("The node's messages and status were not stored, trying again:");
    bool refusedOnce = false;
    // Lifted on a connection of its own while the cycle waits for its next attempt.
    std::thread lift([&] {
        refusedOnce = TestWait::waitUntil([&] { return !log.linesWith(retried).isEmpty(); }, 30000, 50);
        const QString name = QStringLiteral("lift-refusal");
        {
            QSqlDatabase other =
                isMySql() ? maria->addConnection(name) : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            if (!isMySql())
                other.setDatabaseName(install.path(QStringLiteral("var/db/nca.db")));
            if (other.open())
                QSqlQuery(other).exec(QStringLiteral("delete from REFUSALS"));
            other.close();
        }
        QSqlDatabase::removeDatabase(name);
    });
    cycle({&check});
    lift.join();
    EXPECT_TRUE(refusedOnce) << "the cycle's first node row was refused";
    EXPECT_EQ(log.linesWith(retried).size(), 1);
    EXPECT_EQ(rows(QStringLiteral("select MSG_KEY from NCA_MESSAGES order by MSG_KEY")),
              (QList<QStringList>{{"apd"}, {"memory_limit"}}));
    EXPECT_EQ(rows(QStringLiteral("select a.AUDIT_KEY, p.PROGRESS from NCA_AUDIT a join NCA_AUDIT_PROGRESS p on "
                                  "p.AUDIT_ID = a.AUDIT_ID")),
              (QList<QStringList>{{"memory_limit", "2"}}));
    EXPECT_EQ(nodeStatus(), QStringLiteral("1"));
    EXPECT_TRUE(scheduler->messages.isEmpty());
}

TEST_F(NCADriftChecksTest, DirectiveFindingsAreAuditedOncePerChangeOfTheirFile)
{
    const QString ini = install.path(QStringLiteral("php/8.2/etc/php.ini"));
    RaisingCheck check([&](NCASchedulerThread* s) {
        for (const char* name : {"memory_limit", "kovo.database.password"}) {
            NCADirectiveBlueprintError event(NCAEventId::BlueprintDirectiveDiffers, &s->config, s->connection.Get());
            event._directiveName = QString::fromLatin1(name);
            event._actualValue = QStringLiteral("256M");
            event._expectedValue = QStringLiteral("128M");
            event._iniFile = ini;
            s->eventDispatcher()->processEvent(event);
        }
    });
    cycle({&check});
    EXPECT_EQ(messageRows(),
              (QList<QStringList>{{"1", "3", "kovo.database.password", "1"}, {"1", "3", "memory_limit", "1"}}));
    const QList<QStringList> details =
        rows(QStringLiteral("select DETAILS from NCA_MESSAGES where MSG_KEY='kovo.database.password'"));
    ASSERT_EQ(details.size(), 1);
    EXPECT_FALSE(details.first().first().contains(QStringLiteral("128M"))) << "secret values are masked";

    // Each audit entry has its own id, and its progress entry names it.
    const QString audits = QStringLiteral("select a.AUDIT_KEY, a.AUDIT_TYPE, p.PROGRESS from NCA_AUDIT a join "
                                          "NCA_AUDIT_PROGRESS p on p.AUDIT_ID = a.AUDIT_ID order by a.AUDIT_KEY");
    EXPECT_EQ(rows(audits), (QList<QStringList>{{"kovo.database.password", "7", "2"}, {"memory_limit", "7", "2"}}));
    const QList<QStringList> text =
        rows(QStringLiteral("select EXTRA_DATA from NCA_AUDIT where AUDIT_KEY='memory_limit'"));
    ASSERT_EQ(text.size(), 1);
    EXPECT_TRUE(text.first().first().contains(
        QStringLiteral("Directive modified: memory_limit. Old Value: 128M, New Value: 256M")));
    EXPECT_FALSE(rows(QStringLiteral("select EXTRA_DATA from NCA_AUDIT where AUDIT_KEY='kovo.database.password'"))
                     .first()
                     .first()
                     .contains(QStringLiteral("128M")));

    // The same file again: no second audit entry; a new change of the file: one more.
    cycle({&check});
    EXPECT_EQ(rows(audits).size(), 2);
    QFile file(ini);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime);
    file.close();
    cycle({&check});
    EXPECT_EQ(rows(audits).size(), 4);
}

TEST_F(NCADriftChecksTest, TheSessionDaemonsModesAreFindingsWhenPhpStoresSessionsInTheCluster)
{
    KCheckDamonStatus check;
    scheduler->connection = conn;
    const auto found = [&](const NCADaemonStatus& status) {
        scheduler->messages.clear();
        check.doCheckSessionClustering(scheduler.get(), status);
        QStringList types;
        for (const NCAMessage& m : scheduler->messages)
            types << QStringLiteral("%1:%2").arg(m._type).arg(m._key);
        return types;
    };
    // No blueprint row: nothing whatever the mode.
    EXPECT_TRUE(found(NCADaemonStatus(0, 1, QString())).isEmpty());

    NCADirectives handler;
    handler.name = QStringLiteral("session.save_handler");
    handler.diskValue = QStringLiteral("files");
    handler.memoryValue = handler.diskValue;
    handler.extension = QStringLiteral("session");
    handler.iniFile = install.path(QStringLiteral("php/8.2/etc/php.ini"));
    handler.phpVersion = QStringLiteral("8.2");
    handler.update(conn);
    EXPECT_TRUE(found(NCADaemonStatus(0, 1, QString())).isEmpty());

    handler.diskValue = QStringLiteral("cluster");
    handler.update(conn);
    const struct
    {
        int mode;
        const char* finding;
    } modes[] = {{1, "24:sessd"}, {5, "26:sessd"}, {2, ""}, {0, "25:sessd"}, {3, "25:sessd"}, {8, "25:sessd"}};
    for (const auto& m : modes)
        EXPECT_EQ(found(NCADaemonStatus(0, m.mode, QString())).join(QLatin1Char(' ')), QLatin1String(m.finding))
            << m.mode;
    scheduler->connection = KDbConnectionPtr();

    if (!isMySql())
        return;
    // On a cluster node the session daemon is asked too: a graceful shutdown
    // that failed carries its text, then the mode is judged.
    ASSERT_TRUE(startEventd());
    TestChannelDaemon apd(QStringLiteral("apd"));
    TestChannelDaemon statsd(QStringLiteral("statsd"));
    TestChannelDaemon taskd(QStringLiteral("taskd"));
    TestChannelDaemon sessd(QStringLiteral("sessd"));
    ASSERT_TRUE(apd.start() && statsd.start() && taskd.start() && sessd.start());
    sessd.script(0, {TestChannelDaemon::Reply::statusReply(21, 2, QStringLiteral("GRACEFUL shutdown failed"))});
    cycle({&check});
    EXPECT_EQ(rows(QStringLiteral("select CONTEXT, TYPE, MSG_KEY, DETAILS from NCA_MESSAGES where NODE_ID=1")),
              (QList<QStringList>{{"2", "26", "sessd", "GRACEFUL shutdown failed"}}));
    // Not answering: offline, and (mode 0) in error.
    sessd.stop();
    cycle({&check});
    EXPECT_EQ(messageRows(), (QList<QStringList>{{"2", "7", "sessd", "2"}, {"2", "25", "sessd", "2"}}));
}

TEST_F(NCADriftChecksTest, TheVirtualHostSlotsUpdateTheHostTablesAndTellTheDeploymentDaemon)
{
    const int node = config->_nodeId;
    const auto store = [&](const char* name, int owner, QList<QPair<int, int>> nodeStatus) {
        QSharedPointer<NCAVhost> vhost(new NCAVhost(NCA_LOG, NCAVhost::VHOST_TYPE_CONFIG_FILE));
        vhost->NAME = QString::fromLatin1(name);
        vhost->OWNER = owner;
        vhost->CONFIG_FILE = install.path(QStringLiteral("etc/sites.d/%1.conf").arg(vhost->NAME));
        vhost->TEXT = QStringLiteral("server {}");
        NCAVhost::Binding binding;
        binding.HOSTNAME = vhost->NAME;
        binding.PORT = 80;
        binding.ADDRESS = QStringLiteral("*");
        vhost->bindings << binding;
        vhost->insertNew(conn);
        for (const auto& ns : nodeStatus) {
            NCAVhostsNode row(NCA_LOG);
            row.vhostId = vhost->ID;
            row.nodeId = ns.first;
            row.status = NCAVhostsNode::Status(ns.second);
            row.insert(conn);
        }
        return NCAVHostEvent::share(vhost);
    };
    const auto raise = [&](int id, std::shared_ptr<NCAVhost> vhost) {
        NCAVHostEvent event(id, *config, conn, vhost);
        scheduler->eventDispatcher()->processEvent(event);
    };
    const auto nodeRows = [&] {
        return rows(QStringLiteral("select NCA_VHOSTS.NAME, NODE_ID, STATUS from NCA_VHOSTS_NODES join NCA_VHOSTS on "
                                   "NCA_VHOSTS.ID = VHOST_ID order by NCA_VHOSTS.NAME, NODE_ID"));
    };
    const QString me = QString::number(node);
    const QString other = QString::number(node + 7);

    // The deployment daemon not reachable: one line, nothing else fails.
    raise(79, store("added", 0, {}));
    EXPECT_EQ(log.linesWith(QStringLiteral("Cannot send vhost added command to APD")).size(), 1);

    TestChannelDaemon apd(QStringLiteral("apd"));
    ASSERT_TRUE(apd.start());
    NCANetwork::get().closeAllConnections();
    raise(79, store("added2", 0, {}));
    EXPECT_TRUE(apd.waitForCommands(1));

    // Wrong owner: status 4 with its text, unless the row waits for a restart.
    raise(92, store("wrong", 0, {{node, 0}}));
    raise(92, store("pending", 0, {{node, 2}}));
    // Missing: a user host goes with its last row; a host other nodes list stays;
    // a product host loses this node's row unless it records a create error.
    raise(82, store("user", 0, {{node, 0}}));
    raise(82, store("shared", 2, {{node, 0}, {node + 7, 0}}));
    raise(82, store("product", 1, {{node, 0}}));
    raise(82, store("broken", 1, {{node, 5}}));
    // Modified: a product host is a message of the cycle and status 3 with the change.
    scheduler->messages.clear();
    std::shared_ptr<NCAVhost> modified = store("modified", 1, {{node, 0}});
    modified->differenceText = QStringLiteral("-listen 80\n+listen 81");
    raise(83, modified);
    raise(83, store("managed", 2, {{node, 0}}));

    EXPECT_EQ(nodeRows(), (QList<QStringList>{{"broken", me, "5"},
                                              {"managed", me, "0"},
                                              {"modified", me, "3"},
                                              {"pending", me, "2"},
                                              {"shared", other, "0"},
                                              {"wrong", me, "4"}}));
    EXPECT_EQ(rows(QStringLiteral("select NAME from NCA_VHOSTS where NAME in ('user', 'shared', 'product') order by "
                                  "NAME")),
              (QList<QStringList>{{"product"}, {"shared"}}));
    EXPECT_EQ(
        rows(QStringLiteral("select STATUS_MESSAGE from NCA_VHOSTS_NODES join NCA_VHOSTS on NCA_VHOSTS.ID = VHOST_ID "
                            "where NAME = 'wrong'")),
        (QList<QStringList>{{"Enable Deployment configuration hasn't been applied on this vhost"}}));
    const QList<QStringList> change = rows(QStringLiteral("select STATUS_MESSAGE from NCA_VHOSTS_NODES join NCA_VHOSTS "
                                                          "on NCA_VHOSTS.ID = VHOST_ID where NAME = 'modified'"));
    ASSERT_EQ(change.size(), 1);
    EXPECT_TRUE(change.first().first().contains(QStringLiteral("+listen 81")));
    ASSERT_EQ(scheduler->messages.size(), 1);
    EXPECT_EQ(scheduler->messages.first()._context, 6);
    EXPECT_EQ(scheduler->messages.first()._type, int(NCAMessage::VhostModified));
    EXPECT_EQ(scheduler->messages.first()._key, QStringLiteral("PHP"));
    // Every missing host and the product's modified one are entries of the cycle.
    QStringList entries;
    for (const KNotificationEntry& e : scheduler->notificationsHandler()->pendingEntries())
        entries << QStringLiteral("%1/%2/%3 %4")
                       .arg(e.getType())
                       .arg(e.getSeverity())
                       .arg(e.getNodeId())
                       .arg(QString::fromLocal8Bit(e.getExtraData()));
    EXPECT_EQ(entries, (QStringList{QStringLiteral("42/2/%1 user").arg(me), QStringLiteral("42/2/%1 shared").arg(me),
                                    QStringLiteral("42/2/%1 product").arg(me), QStringLiteral("42/2/%1 broken").arg(me),
                                    QStringLiteral("43/2/%1 modified:80").arg(me)}));
    // One command per event: added, four missing, two modified.
    ASSERT_TRUE(apd.waitForCommands(7));
    EXPECT_EQ(apd.commandTypes(), (QList<int>{4, 10, 10, 10, 10, 9, 9}));
    EXPECT_EQ(log.linesWith(QStringLiteral("APD missing vhost command sent successfully")).size(), 4);
}

#ifndef KOVO_TEST_MARIADB
TEST_F(NCADriftChecksTest, TheSchedulerRunsItsChecksInOrderAndRecordsTheirFindings)
{
    storeExtension("ghost", 1, 1);
    NCASchedulerThread::startup(*config);
    NCASchedulerThread* running = NCASchedulerThread::instance();
    QList<QByteArray> names;
    for (KScheduledTaskInterface* task : running->tasks())
        names << task->name();
    // The directive check joins them second.
    names.removeAll("checkDirectives");
    EXPECT_EQ(names, (QList<QByteArray>{"checkReqbarAllowedHosts", "checkExtensions", "checkDaemonStatus",
                                        "checkJBStatus", "IsWebServerAlive", "CheckVHosts", "executeNotificationAction",
                                        "CreateDbActionTask", "NCACheckFileContent"}));
    QList<QStringList> found;
    TestWait::waitUntil(
        [&] {
            found = rows(QStringLiteral("select MSG_KEY from NCA_MESSAGES where CONTEXT=0 and TYPE=4"));
            return !found.isEmpty();
        },
        60000, 200);
    NCASchedulerThread::shutdown(true);
    EXPECT_EQ(found, (QList<QStringList>{{"ghost"}})) << log.text().toStdString();
    // With nothing running on their channels the daemons are reported too.
    EXPECT_FALSE(rows(QStringLiteral("select MSG_KEY from NCA_MESSAGES where CONTEXT=2 and TYPE=7")).isEmpty());
    EXPECT_EQ(nodeStatus(), QStringLiteral("1"));
}
#endif
} // namespace
