// The session and job queue daemon handlers: sessd.ini, taskd.ini and the
// blueprint's host lists across join, leave, enable and disable, the
// graceful shutdown and reloads against the daemons' channel stand-ins, the
// restart through the control scripts, and the message-centre notices. On
// the node's SQLite file, or with KOVO_TEST_MARIADB on a cluster schema
// (where the host lists are changed under the five table locks).
#include "TestEnvironment.h"
#include "KDbConnection.h"
#include "KNamedPipe.h"
#include "KScanDir.h"
#include "NCAClusterDbFixture.h"
#include "NCADirectiveModifiedEvent.h"
#include "NCADirectives.h"
#include "NCADisableServerEvent.h"
#include "NCADisconnectClusterEvent.h"
#include "NCAEnableServerEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAExtentionStatusChangedEvent.h"
#include "NCAJoinClusterEvent.h"
#include "NCANetwork.h"
#include "NCANodeAddEvent.h"
#include "NCARestartManager.h"
#include "NCASessdHandler.h"
#include "NCATaskdHandler.h"
#include "OutsiderListener.h"
#include "TestChannelDaemon.h"
#include "TestFiles.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>

#include <unistd.h>

namespace
{
const int kNode = 2;

// Both host lists start empty and the host name is the loopback address, so a node address found
// in the file later was written by a handler. Tests that expect no change compare the whole file
// with this text byte for byte.
const char kSessdIni[] = "kovo_sc.daemon.enable=0\n"
                         "kovo_sc.network.hostname=127.0.0.1\n"
                         "kovo_sc.allowed_hosts=\n"
                         "kovo_sc.ha.cluster_members=\n"
                         "kovo_sc.number_of_threads=8\n";

/// Records event 72 and what sessd.ini said at that moment.
class ShutdownMarkerWatcher : public KEventHandler
{
public:
    // The installation is kept by reference, so it has to outlive the watcher. The fixture sees to
    // that by dropping the watcher first in TearDown().
    ShutdownMarkerWatcher(KEventDispatcher* bus, const TestInstallation& install)
        : KEventHandler(bus), _install(install)
    {
        connectEvent(NCAEventId::ClearShutdownMarker, this, &ShutdownMarkerWatcher::onClear);
    }
    void onClear(NCAEvent& event)
    {
        // The file is read while the event is being handled, not afterwards. That fixes the order
        // of two steps: a handler that raised the event before rewriting the file would leave the
        // old text here.
        sessdIniThen << QString::fromUtf8(_install.readFile(QStringLiteral("etc/sessd.ini")));
        EXPECT_NE(event._connection, nullptr);
    }
    // One entry for each event received, so the size also tells how often the shutdown slot was
    // released; an empty list means it never was.
    QStringList sessdIniThen;

private:
    const TestInstallation& _install;
};

// Turns a comma-separated list into a set, for comparisons where order does not matter. Entries
// are not trimmed, so "a, b" gives "a" and " b". Duplicates and empty parts vanish here, and a
// test that cares about them has to count the parts itself.
QSet<QString> entries(const QString& list)
{
    const QStringList parts = list.split(QLatin1Char(','), Qt::SkipEmptyParts);
    return QSet<QString>(parts.begin(), parts.end());
}
} // namespace

class NCADaemonHandlersTest : public NCAClusterDbFixture
{
protected:
    void SetUp() override
    {
        // Taken before anything that can end SetUp() early, because TearDown() writes this value
        // back in any case.
        oldUid = qgetenv("INSTALLATION_UID");
        NCAClusterDbFixture::SetUp();
        // A fatal assertion inside the base SetUp() returns from that function only. Without this
        // check the rest would go on with a half-built installation or database.
        if (HasFatalFailure())
            return;
        tmpDir.reset(
            new TestEnvironmentVariable("KOVO_TMPDIR", QFile::encodeName(install.path(QStringLiteral("tmp")))));
        // The process number differs between test programs running at the same time, so they do
        // not share this identifier.
        qputenv("INSTALLATION_UID", QByteArray::number(::getpid()));
        // The events in these tests carry this same configuration object, so the node's number and
        // address have to be in place before the first one is raised.
        NCA::_config->_nodeId = kNode;
        NCA::_config->_nodeIp = QStringLiteral("10.0.0.2");
        for (const char* name : {"sessd.sh", "taskd.sh"}) {
            const QString path = install.path(QStringLiteral("bin/") + QLatin1String(name));
            QFile::remove(path);
            ASSERT_TRUE(QFile::link(QStringLiteral(CONTROL_STANDIN), path));
        }
        // Points restarts at the scripts linked just above, inside the test installation.
        NCARestartManager::get()->configure(install.root(), QStringLiteral("apache2"), QString());
        install.writeFile(QStringLiteral("etc/sessd.ini"), kSessdIni);
        install.writeFile(QStringLiteral("etc/php.ini"), "session.save_handler=cluster\n");
        install.writeFile(QStringLiteral("etc/taskd.ini"), "kovo_jobqueue.execute_jobs=1\n"
                                                           "kovo_jobqueue.max_http_jobs_for_entire_cluster=8\n");
        daemonRow(QStringLiteral("kovo_sc.allowed_hosts"), QStringLiteral("10.0.0.1,10.0.0.2"), "sessd");
        daemonRow(QStringLiteral("kovo_sc.ha.cluster_members"), QStringLiteral("10.0.0.1,10.0.0.2"), "sessd");
        daemonRow(QStringLiteral("kovo_jobqueue.execute_jobs"), QStringLiteral("1"), "taskd");
        phpRow(QStringLiteral("session.save_handler"), QStringLiteral("cluster"));
        // Only constructed here. A test that calls start() gets a daemon that answers on its
        // channel; a test that does not sees a daemon that cannot be reached.
        sessd.reset(new TestChannelDaemon(QStringLiteral("sessd")));
        taskd.reset(new TestChannelDaemon(QStringLiteral("taskd")));
        watcher.reset(new ShutdownMarkerWatcher(&bus, install));
        sessdHandler.reset(new NCASessdHandler(&bus));
        taskdHandler.reset(new NCATaskdHandler(&bus));
    }
    void TearDown() override
    {
        // The handlers and the watcher go first, while the bus, the database and the installation
        // they use are still there. The connections and the restart manager follow before the base
        // class takes its part down.
        taskdHandler.reset();
        sessdHandler.reset();
        watcher.reset();
        sessd.reset();
        taskd.reset();
        NCANetwork::get().closeAllConnections();
        NCARestartManager::release();
        NCAClusterDbFixture::TearDown();
        tmpDir.reset();
        qputenv("INSTALLATION_UID", oldUid);
    }

    // Stores one blueprint row for a daemon. The ini path follows from the daemon's name: "sessd"
    // gives etc/sessd.ini in the installation. This changes the database only and leaves the ini
    // file as it is.
    void daemonRow(const QString& name, const QString& value, const char* daemon)
    {
        NCADirectives row;
        row.name = name;
        row.diskValue = value;
        row.daemon = QString::fromLatin1(daemon);
        row.iniFile = install.path(QStringLiteral("etc/%1.ini").arg(row.daemon));
        row.update(conn);
    }
    // Stores a PHP directive in the blueprint. Calling it again for a name replaces the value,
    // which is how a test moves session.save_handler from "cluster" to "files". Without a path the
    // row belongs to the installation's own php.ini.
    void phpRow(const QString& name, const QString& value, const QString& iniFile = QString())
    {
        NCADirectives row;
        row.name = name;
        row.diskValue = value;
        row.phpVersion = QStringLiteral("8.2");
        row.iniFile = iniFile.isEmpty() ? install.path(QStringLiteral("etc/php.ini")) : iniFile;
        row.update(conn);
    }
    /// A blueprint of more than 50 PHP rows: the cluster exists already.
    void makeExistingCluster()
    {
        // The 51 rows pass the bound on their own, whatever SetUp() has stored. The assertion then
        // makes sure that a join will really take the path for an existing cluster.
        for (int i = 0; i < 51; ++i)
            phpRow(QStringLiteral("filler.%1").arg(i), QStringLiteral("1"), QStringLiteral("/php/8.2/etc/php.ini"));
        ASSERT_TRUE(NCADirectives::isDbHasDirectives(conn));
    }
    void activeNodes(int count)
    {
        for (int id = 1; id <= count; ++id)
            sql(QStringLiteral("insert into NCA_NODES (NODE_ID, NODE_NAME, NODE_IP, STATUS_CODE, IS_DELETED) values "
                               "(%1, 'n%1', '10.0.0.%1', 0, 0)")
                    .arg(id));
        // A deleted and a disabled node never count.
        sql(QStringLiteral("insert into NCA_NODES (NODE_ID, NODE_NAME, NODE_IP, STATUS_CODE, IS_DELETED) values "
                           "(7, 'gone', '10.0.0.7', 0, 1), (8, 'off', '10.0.0.8', 15, 0)"));
    }
    // Asks the database at each call, so a test sees what the handler stored. Compare it with
    // iniValue(), which gives the same directive as the node's file has it.
    QString blueprint(const QString& name)
    {
        return NCADirectives::loadDirective(conn, name, NCADirectives::DIRECTIVE_DAEMON, QString(), QString())
            .diskValue;
    }
    // Uses a new scanner for each call, so the answer comes from the file as it is now and not
    // from an earlier read.
    QString iniValue(const char* file, const QString& name)
    {
        KScanDir scan(KDebug::STDERR);
        scan.addFile(install.path(QLatin1String(file)));
        scan.scan();
        QString value;
        scan.getStringValue(name, value);
        return value;
    }
    // One text for each notice, node number and type, oldest first: type 45 for node 2 reads "2
    // 45".
    QStringList notifications()
    {
        QStringList result;
        for (const QStringList& row : rows(QStringLiteral("select NODE_ID, TYPE from NCA_NOTIFICATIONS order by ID")))
            result << row.join(QLatin1Char(' '));
        return result;
    }
    QStringList scriptCalls() const
    {
        return QString::fromUtf8(install.readFile(QStringLiteral("bin/standin.log")))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // The event is handled before this returns, so a test can check the results on the next line.
    // It takes the event by reference, which lets a test change a field and raise the same object
    // again.
    template <class Event> void raise(Event& event) { bus.processEvent(event); }

    std::unique_ptr<TestEnvironmentVariable> tmpDir;
    QByteArray oldUid;
    // Declared before the watcher and the handlers, which are built on it, so it is also destroyed
    // after them.
    NCAEventDispatcher bus;
    std::unique_ptr<TestChannelDaemon> sessd;
    std::unique_ptr<TestChannelDaemon> taskd;
    std::unique_ptr<ShutdownMarkerWatcher> watcher;
    std::unique_ptr<NCASessdHandler> sessdHandler;
    std::unique_ptr<NCATaskdHandler> taskdHandler;
};

// Entries are compared as they stand, spaces included. Adding "b" to "a, b" gives three entries,
// because " b" is another string; removing "b" from it changes nothing. Spaces and quotes around
// the whole list are dropped, and adding "a" to "a,a,,b" also clears out the duplicate and the
// empty part. Removing an entry that is not there is no error.
TEST_F(NCADaemonHandlersTest, HostListsHoldEachEntryOnceWithoutQuotes)
{
    struct Case
    {
        const char* list;
        const char* item;
        bool add;
        QSet<QString> expected;
    } cases[] = {
        {"", "a", true, {"a"}},
        {"a, b", "b", true, {"a", " b", "b"}},
        {"a, b", " b", false, {"a"}},
        {"a, b", "b", false, {"a", " b"}},
        {"  \"a,b\"  ", "c", true, {"a", "b", "c"}},
        {"a,a,,b", "a", true, {"a", "b"}},
        {"a,b", "z", false, {"a", "b"}},
    };
    for (const Case& c : cases) {
        const QString list =
            c.add ? NCASessdHandler::doAddStringToList(QString::fromLatin1(c.list), QString::fromLatin1(c.item))
                  : NCASessdHandler::doRemoveStringFromList(QString::fromLatin1(c.list), QString::fromLatin1(c.item));
        EXPECT_FALSE(list.contains(QLatin1Char('"'))) << c.list;
        EXPECT_FALSE(list.endsWith(QLatin1Char(','))) << c.list;
        // This split keeps empty parts, so a duplicate or a doubled comma makes the count too
        // high; the set comparison below would hide both. An empty list would split into one part,
        // so the count only works for cases that expect at least one entry.
        EXPECT_EQ(list.split(QLatin1Char(',')).size(), c.expected.size()) << c.list;
        EXPECT_EQ(entries(list), c.expected) << c.list << " / " << c.item;
    }
}

TEST_F(NCADaemonHandlersTest, TheFirstNodeOfAClusterWritesItsIniFilesAndLeavesTheBlueprint)
{
    NCAJoinClusterEvent join(NCAEventId::ClusterJoinStarts, NCA::_config, conn.Get());
    join._joinInfo.nodeIp = QStringLiteral("10.0.0.9");
    raise(join);
    EXPECT_EQ(iniValue("etc/sessd.ini", QStringLiteral("kovo_sc.daemon.enable")), QStringLiteral("1"));
    EXPECT_EQ(iniValue("etc/sessd.ini", QStringLiteral("kovo_sc.network.hostname")), QStringLiteral("10.0.0.9"));
    EXPECT_EQ(iniValue("etc/sessd.ini", QStringLiteral("kovo_sc.allowed_hosts")), QStringLiteral("10.0.0.9"));
    EXPECT_EQ(iniValue("etc/sessd.ini", QStringLiteral("kovo_sc.ha.cluster_members")), QStringLiteral("10.0.0.9"));
    EXPECT_EQ(blueprint(QStringLiteral("kovo_sc.allowed_hosts")), QStringLiteral("10.0.0.1,10.0.0.2"));
    // The job queue's cluster-wide limit starts at 0 on the first node.
    EXPECT_EQ(iniValue("etc/taskd.ini", QStringLiteral("kovo_jobqueue.max_http_jobs_for_entire_cluster")),
              QStringLiteral("0"));
    // Each handler names what it changes under a heading, one directive a line.
    const QStringList logged = log().split(QLatin1Char('\n'));
    const char* const lines[] = {
        "This is the first node in the cluster. Updating the following directives for Session Clustering:",
        "kovo_sc.daemon.enable 1",
        "kovo_sc.network.hostname 10.0.0.9",
        "kovo_sc.allowed_hosts 10.0.0.9",
        "kovo_sc.ha.cluster_members 10.0.0.9",
        "This is the first node in the cluster. Updating the following directives for TASKD:",
        "kovo_jobqueue.max_http_jobs_for_entire_cluster 0",
    };
    // The position only moves forward, so the expected lines have to appear in this order, though
    // others may stand between them. It stays on a line that matched, which is harmless because no
    // two neighbouring texts end alike.
    int at = 0;
    for (const char* line : lines) {
        // Only the end of a line is compared, so whatever the log puts in front of the message
        // does not matter. A missing text runs the position to the end and makes the later ones
        // fail as well.
        while (at < logged.size() && !logged[at].trimmed().endsWith(QLatin1String(line)))
            ++at;
        EXPECT_LT(at, logged.size()) << "no line, in order, ending with: " << line;
    }

    // An upgraded node listing several hosts keeps them, quotes and all.
    install.writeFile(
        QStringLiteral("etc/sessd.ini"),
        QByteArray(kSessdIni).replace("kovo_sc.allowed_hosts=\n", "kovo_sc.allowed_hosts=\"10.1.1.1, 10.1.1.2\"\n"));
    raise(join);
    EXPECT_TRUE(log().contains(QStringLiteral("Multiple allowed hosts were found in sessd.ini")));
    EXPECT_EQ(iniValue("etc/sessd.ini", QStringLiteral("kovo_sc.ha.cluster_members")),
              iniValue("etc/sessd.ini", QStringLiteral("kovo_sc.allowed_hosts")));
    EXPECT_TRUE(iniValue("etc/sessd.ini", QStringLiteral("kovo_sc.allowed_hosts")).contains(QLatin1String("10.1.1.2")));
}

// With a blueprint already in place the join works the other way round from a first node: the
// shared lists grow by one host, and the node's own file gets its host name.
TEST_F(NCADaemonHandlersTest, JoiningAnExistingClusterAddsTheHostToTheBlueprintLists)
{
    makeExistingCluster();
    NCAJoinClusterEvent join(NCAEventId::ClusterJoinStarts, NCA::_config, conn.Get());
    join._joinInfo.nodeIp = QStringLiteral("10.0.0.3");
    raise(join);
    EXPECT_EQ(iniValue("etc/sessd.ini", QStringLiteral("kovo_sc.network.hostname")), QStringLiteral("10.0.0.3"));
    // Still the value the file began with. On a first node the same event sets it to 1.
    EXPECT_EQ(iniValue("etc/sessd.ini", QStringLiteral("kovo_sc.daemon.enable")), QStringLiteral("0"));
    const QSet<QString> expected{"10.0.0.1", "10.0.0.2", "10.0.0.3"};
    EXPECT_EQ(entries(blueprint(QStringLiteral("kovo_sc.allowed_hosts"))), expected);
    EXPECT_EQ(entries(blueprint(QStringLiteral("kovo_sc.ha.cluster_members"))), expected);
    // The limit stays at 8 here, where a first node would reset it to 0.
    EXPECT_EQ(iniValue("etc/taskd.ini", QStringLiteral("kovo_jobqueue.max_http_jobs_for_entire_cluster")),
              QStringLiteral("8"));
    // The locks are gone: another session writes the blueprint at once.
    sql(QStringLiteral("update NCA_KOVO_DAEMONS_DIRECTIVES set DISK_VALUE=DISK_VALUE"));
}

TEST_F(NCADaemonHandlersTest, LeavingWaitsForTheGracefulShutdownThenRevertsToSingleServer)
{
    // With another active node there is somewhere for the sessions to go, so leaving takes the
    // graceful path below.
    activeNodes(2);
    ASSERT_TRUE(sessd->start());
    // Command 1 starts the shutdown and command 0 asks how far it is. The three answers to command
    // 0 are 7, 4 and 0, and only 0 ends the waiting, which is why the daemon has to receive
    // exactly 1, 0, 0, 0.
    sessd->script(1, {TestChannelDaemon::Reply::statusReply(7)});
    sessd->script(0, {TestChannelDaemon::Reply::statusReply(7), TestChannelDaemon::Reply::statusReply(4),
                      TestChannelDaemon::Reply::statusReply(0)});
    NCADisconnectClusterEvent leave(NCAEventId::ClusterDisconnectStarts, NCA::_config, conn.Get(),
                                    QStringLiteral("10.0.0.2"), true);
    raise(leave);
    EXPECT_EQ(sessd->commandTypes(), (QList<int>{1, 0, 0, 0}));
    EXPECT_TRUE(log().contains(QStringLiteral("SESSD shutdown is complete at node 10.0.0.2")));
    EXPECT_EQ(blueprint(QStringLiteral("kovo_sc.allowed_hosts")), QStringLiteral("10.0.0.1"));
    EXPECT_EQ(blueprint(QStringLiteral("kovo_sc.ha.cluster_members")), QStringLiteral("10.0.0.1"));
    EXPECT_EQ(iniValue("etc/sessd.ini", QStringLiteral("kovo_sc.daemon.enable")), QStringLiteral("0"));
    EXPECT_EQ(iniValue("etc/sessd.ini", QStringLiteral("kovo_sc.network.hostname")), QStringLiteral("127.0.0.1"));
    // A node on its own cannot keep its sessions in the cluster, so the leave also puts PHP back
    // to file sessions.
    EXPECT_EQ(iniValue("etc/php.ini", QStringLiteral("session.save_handler")), QStringLiteral("files"));
    // The shutdown slot is released only after the files are in single-server form.
    ASSERT_EQ(watcher->sessdIniThen.size(), 1);
    EXPECT_TRUE(watcher->sessdIniThen.first().contains(QLatin1String("hostname=127.0.0.1")));
}

TEST_F(NCADaemonHandlersTest, DisablingTheLastNodeReloadsWithoutAShutdown)
{
    // A single active node has no other to hand its sessions to, so no graceful shutdown is tried.
    activeNodes(1);
    ASSERT_TRUE(sessd->start());
    NCADisableServerEvent disable(NCAEventId::ServerDisablingStarts, NCA::_config, conn.Get());
    disable._nodeIp = QStringLiteral("10.0.0.2");
    raise(disable);
    // Exactly one command, the reload. A 1 or a 0 in this list would mean that a shutdown had been
    // started or waited for.
    EXPECT_EQ(sessd->commandTypes(), QList<int>{2});
    EXPECT_EQ(iniValue("etc/sessd.ini", QStringLiteral("kovo_sc.daemon.enable")), QStringLiteral("0"));
    // The lists stay for a disabled node; only the daemon is switched off.
    EXPECT_EQ(blueprint(QStringLiteral("kovo_sc.allowed_hosts")), QStringLiteral("10.0.0.1,10.0.0.2"));
    // The shutdown slot is released once even though there was no shutdown to wait for.
    ASSERT_EQ(watcher->sessdIniThen.size(), 1);
    EXPECT_TRUE(watcher->sessdIniThen.first().contains(QLatin1String("daemon.enable=0"))) << "marker cleared first";
    EXPECT_FALSE(watcher->sessdIniThen.first().contains(QLatin1String("daemon.enable=1")));
}

TEST_F(NCADaemonHandlersTest, WithoutAChannelNothingIsWaitedForAndTheFilesChangeAtOnce)
{
    // Three active nodes would call for a graceful shutdown, but the session daemon was never
    // started. The leave then has to go straight on to the lists and files.
    activeNodes(3);
    NCADisconnectClusterEvent leave(NCAEventId::ClusterDisconnectStarts, NCA::_config, conn.Get(),
                                    QStringLiteral("10.0.0.2"), true);
    raise(leave);
    EXPECT_EQ(iniValue("etc/sessd.ini", QStringLiteral("kovo_sc.network.hostname")), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(blueprint(QStringLiteral("kovo_sc.allowed_hosts")), QStringLiteral("10.0.0.1"));
    // The slot is released here too, so the absence of a daemon does not leave it taken.
    EXPECT_EQ(watcher->sessdIniThen.size(), 1);
    // An unreachable daemon is an ordinary case when leaving and puts nothing in the message
    // centre.
    EXPECT_TRUE(notifications().isEmpty());
}

TEST_F(NCADaemonHandlersTest, AFailureWhileLeavingStopsBeforeTheShutdownSlotIsReleased)
{
    activeNodes(2);
    ASSERT_TRUE(sessd->start());
    // The daemon can be reached, but the host lists can no longer be read or changed. This makes
    // the leave fail at the blueprint.
    sql(QStringLiteral("drop table NCA_KOVO_DAEMONS_DIRECTIVES"));
    NCADisconnectClusterEvent leave(NCAEventId::ClusterDisconnectStarts, NCA::_config, conn.Get(),
                                    QStringLiteral("10.0.0.2"), true);
    raise(leave);
    EXPECT_TRUE(log().contains(QStringLiteral("Unable to shutdown SESSD.")));
    // Byte for byte the starting text: after the failure the node's file is not switched to
    // single-server form either.
    EXPECT_EQ(install.readFile(QStringLiteral("etc/sessd.ini")), QByteArray(kSessdIni));
    // The release belongs to a leave that went through, so none may be seen here.
    EXPECT_TRUE(watcher->sessdIniThen.isEmpty());

    // A failed graceful shutdown leaves a message-centre notice.
    sessdHandler->notifyGracefulShutdownFailed(conn.Get(), NCA::_config);
    EXPECT_EQ(notifications(), QStringList{QStringLiteral("2 45")});
}

TEST_F(NCADaemonHandlersTest, AShutdownThatTakesTooLongIsLeftAfterTheTimeOut)
{
    activeNodes(2);
    NCA::_config->_scGracefulShutdownTimeout = 1;
    ASSERT_TRUE(sessd->start());
    // Neither command is given a 0 to answer with, so the waiting can end only through the
    // one-second limit set above.
    sessd->script(1, {TestChannelDaemon::Reply::statusReply(7)});
    sessd->script(0, {TestChannelDaemon::Reply::statusReply(7)});
    NCADisableServerEvent disable(NCAEventId::ServerDisablingStarts, NCA::_config, conn.Get());
    QElapsedTimer timer;
    timer.start();
    raise(disable);
    // Only a lower bound, so a slow machine cannot fail the test. It proves that the handler
    // really waited its second before giving up.
    EXPECT_GE(timer.elapsed(), 1000);
    // The two spaces after the number are part of the logged message and have to stay in the
    // expected text.
    EXPECT_TRUE(log().contains(QStringLiteral(
        "SESSD shutdown in node 10.0.0.2 is taking too long (> 1  seconds). Will continue without waiting")))
        << log().toStdString();
    // Running out of time is not a failure: the daemon is switched off in the file and the slot is
    // released, just as after a complete shutdown.
    EXPECT_EQ(iniValue("etc/sessd.ini", QStringLiteral("kovo_sc.daemon.enable")), QStringLiteral("0"));
    EXPECT_EQ(watcher->sessdIniThen.size(), 1);
    EXPECT_TRUE(notifications().isEmpty());
}

TEST_F(NCADaemonHandlersTest, SaveHandlerNoticesFollowTheJoinAndClusterChanges)
{
    // The blueprint still has "cluster" as the save handler, so the end of a join has nothing to
    // point out.
    NCAJoinClusterEvent joined(NCAEventId::ClusterJoinEnded, NCA::_config, conn.Get());
    raise(joined);
    EXPECT_TRUE(notifications().isEmpty());
    phpRow(QStringLiteral("session.save_handler"), QStringLiteral("files"));
    // A join that failed leaves the node alone: no cluster sessions to ask for.
    NCAJoinClusterEvent failed(NCAEventId::ClusterJoinEnded, NCA::_config, conn.Get());
    failed._succeeded = false;
    raise(failed);
    EXPECT_TRUE(notifications().isEmpty());
    // The first event is raised again unchanged. The difference now lies in the stored directive,
    // "files", and a successful join with that value leaves notice 23 for this node.
    raise(joined);
    EXPECT_EQ(notifications(), QStringList{QStringLiteral("2 23")});

    NCADirectiveModifiedEvent changed(NCAEventId::DirectiveModified, NCA::_config, conn.Get());
    changed._name = QStringLiteral("session.save_handler");
    changed._newValue = QStringLiteral("cluster");
    // A second notice of the same type, for node 5. It shows whether switching to cluster sessions
    // clears the notice for this node alone or for the others too.
    sql(QStringLiteral("insert into NCA_NOTIFICATIONS (TYPE, SEVERITY, CREATION_TIME, REPEATS, SHOW_AT, NODE_ID) "
                       "values (23, 0, 1, 0, 0, 5)"));
    raise(changed);
    if (isSqlite()) {
        // A single server has no cluster session store to point at.
        EXPECT_EQ(notifications().size(), 2);
        return;
    }
    // On a cluster database the change to "cluster" removes both notices, node 5's included.
    EXPECT_TRUE(notifications().isEmpty());
    changed._newValue = QStringLiteral("files");
    // Going back to "files" brings the notice back, and only for the node that handled the event.
    raise(changed);
    EXPECT_EQ(notifications(), QStringList{QStringLiteral("2 23")});
}

TEST_F(NCADaemonHandlersTest, AMemberChangeReloadsOrRestartsAsTheBlueprintRequires)
{
    ASSERT_TRUE(sessd->start());
    // The file has 8 threads as well. As the blueprint and the file agree, the member change can
    // be met with a reload.
    daemonRow(QStringLiteral("kovo_sc.number_of_threads"), QStringLiteral("8"), "sessd");
    NCANodeAddEvent added(NCAEventId::NodeAdded, NCA::_config, conn.Get());
    raise(added);
    EXPECT_EQ(sessd->commandTypes(), QList<int>{2});
    // sessd.ini began with an empty list, so the blueprint's hosts were copied into it for the
    // reload.
    EXPECT_EQ(iniValue("etc/sessd.ini", QStringLiteral("kovo_sc.allowed_hosts")), QStringLiteral("10.0.0.1,10.0.0.2"));
    EXPECT_TRUE(scriptCalls().isEmpty());

    // A non-reloadable directive missing from the file needs a restart.
    daemonRow(QStringLiteral("kovo_sc.session_lifetime"), QStringLiteral("1440"), "sessd");
    raise(added);
    // Still the single reload from before: the second event sent no command, because the scripts
    // restarted the daemon instead.
    EXPECT_EQ(sessd->commandTypes(), QList<int>{2});
    EXPECT_EQ(scriptCalls(), (QStringList{"sessd.sh stop", "sessd.sh start"}));
    EXPECT_TRUE(log().contains(QStringLiteral("kovo_sc.session_lifetime has a different value () than the blueprint "
                                              "(1440). Restart is required.")));
    // The comparison only decides between reload and restart. The missing directive is not written
    // into the file.
    EXPECT_FALSE(install.readFile(QStringLiteral("etc/sessd.ini")).contains("session_lifetime"));
}

TEST_F(NCADaemonHandlersTest, AForcedRemovalTakesTheHostOutOfTheBlueprintOnly)
{
    // The first event has no address. That has to leave the lists alone and not take anything out
    // of them; the same event with an address set then removes that host.
    NCADisconnectClusterEvent removed(NCAEventId::NodeForceDisconnected, NCA::_config, conn.Get(), QString(), true);
    raise(removed);
    EXPECT_EQ(blueprint(QStringLiteral("kovo_sc.allowed_hosts")), QStringLiteral("10.0.0.1,10.0.0.2"));
    removed._nodeIp = QStringLiteral("10.0.0.1");
    raise(removed);
    EXPECT_EQ(blueprint(QStringLiteral("kovo_sc.allowed_hosts")), QStringLiteral("10.0.0.2"));
    EXPECT_EQ(blueprint(QStringLiteral("kovo_sc.ha.cluster_members")), QStringLiteral("10.0.0.2"));
    // The node that was removed is another one, so this node's own file has no reason to change.
    EXPECT_EQ(install.readFile(QStringLiteral("etc/sessd.ini")), QByteArray(kSessdIni));
}

TEST_F(NCADaemonHandlersTest, DisablingTheServerSwitchesJobsOffInTheIniOnlyAndReloads)
{
    ASSERT_TRUE(taskd->start());
    activeNodes(1);
    NCADisableServerEvent disable(NCAEventId::ServerDisablingStarts, NCA::_config, conn.Get());
    raise(disable);
    EXPECT_EQ(iniValue("etc/taskd.ini", QStringLiteral("kovo_jobqueue.execute_jobs")), QStringLiteral("0"));
    // The blueprint keeps 1, because switching off one server must not stop the jobs on the others
    // that share it.
    EXPECT_EQ(blueprint(QStringLiteral("kovo_jobqueue.execute_jobs")), QStringLiteral("1"));
    EXPECT_EQ(taskd->commandTypes(), QList<int>{2});
    EXPECT_TRUE(log().contains(QStringLiteral("TASKD reload command sent successfully")));
    NCADisableServerEvent disabled(NCAEventId::ServerDisablingEnded, NCA::_config, conn.Get());
    raise(disabled);
    NCAEnableServerEvent enabled(NCAEventId::ServerEnablingEnded, NCA::_config, conn.Get());
    raise(enabled);
    // One reload for each of the three events: the start of disabling, its end and the end of
    // enabling.
    EXPECT_EQ(taskd->commandTypes(), (QList<int>{2, 2, 2}));
    // Enabling does not switch jobs back on by itself.
    EXPECT_EQ(iniValue("etc/taskd.ini", QStringLiteral("kovo_jobqueue.execute_jobs")), QStringLiteral("0"));
}

TEST_F(NCADaemonHandlersTest, TheJobQueueExtensionSwitchesJobExecution)
{
    ASSERT_TRUE(taskd->start());
    // The file has no execute_jobs line, so the handler must add one, and the unrelated history
    // setting has to survive the rewrite.
    install.writeFile(QStringLiteral("etc/taskd.ini"), "kovo_jobqueue.history=7\n");
    // The name differs from the real extension only in its capitals. It must not match, so no
    // command reaches the daemon.
    NCAExtentionStatusChangedEvent other(NCAEventId::ExtensionStatusChanged, NCA::_config, conn.Get(),
                                         QStringLiteral("kovo job queue"), false);
    raise(other);
    EXPECT_TRUE(taskd->commandTypes().isEmpty());

    NCAExtentionStatusChangedEvent off(NCAEventId::ExtensionStatusChanged, NCA::_config, conn.Get(),
                                       QStringLiteral("Kovo Job Queue"), false);
    raise(off);
    EXPECT_EQ(iniValue("etc/taskd.ini", QStringLiteral("kovo_jobqueue.history")), QStringLiteral("7"));
    EXPECT_EQ(iniValue("etc/taskd.ini", QStringLiteral("kovo_jobqueue.execute_jobs")), QStringLiteral("0"));
    // Without _updateBlueprint the change stays in this node's file.
    EXPECT_EQ(blueprint(QStringLiteral("kovo_jobqueue.execute_jobs")), QStringLiteral("1"));
    off._enabled = true;
    off._updateBlueprint = true;
    raise(off);
    EXPECT_EQ(iniValue("etc/taskd.ini", QStringLiteral("kovo_jobqueue.execute_jobs")), QStringLiteral("1"));
    EXPECT_EQ(blueprint(QStringLiteral("kovo_jobqueue.execute_jobs")), QStringLiteral("1"));
    // Switching on left the blueprint at 1, the value it already had. Switching off with the flag
    // still set shows that the blueprint is really written.
    off._enabled = false;
    raise(off);
    EXPECT_EQ(blueprint(QStringLiteral("kovo_jobqueue.execute_jobs")), QStringLiteral("0"));
    EXPECT_EQ(taskd->commandTypes(), (QList<int>{2, 2, 2}));
}

TEST_F(NCADaemonHandlersTest, ARefusedReloadIsLeftAndAnUnsentOneRestartsTheJobQueue)
{
    ASSERT_TRUE(taskd->start());
    // The command arrives but is answered with 0. The daemon is alive and has refused, so there is
    // neither a success message nor a restart.
    taskd->script(2, {TestChannelDaemon::Reply::statusReply(0)});
    NCATaskdHandler::reloadDaemon();
    EXPECT_FALSE(log().contains(QStringLiteral("TASKD reload command sent successfully")));
    EXPECT_TRUE(scriptCalls().isEmpty());

    // A command that cannot be sent: the daemon is stopped and started instead.
    taskd->stop();
    // Closing the kept connection forces the next command to open a new one, which fails now that
    // nothing is listening.
    NCANetwork::get().closeAllConnections();
    NCATaskdHandler::enableDaemon(conn.Get(), false, false);
    // The new value is in the file although the reload could not be delivered.
    EXPECT_EQ(iniValue("etc/taskd.ini", QStringLiteral("kovo_jobqueue.execute_jobs")), QStringLiteral("0"));
    EXPECT_TRUE(log().contains(QStringLiteral("Cannot reload TASKD. Wil restart it.")));
    EXPECT_EQ(scriptCalls(), (QStringList{"taskd.sh stop", "taskd.sh start"}));
}

TEST_F(NCADaemonHandlersTest, AnotherUserAtTheJobQueuesChannelIsNoDaemonSoTheReloadIsARestart)
{
    if (!OutsiderListener::isPossible())
        GTEST_SKIP() << "needs root to act as another user";
    // As the install step leaves tmp/: the web server's group may write it.
    for (const char* dir : {"", "tmp"}) {
        const QByteArray path = QFile::encodeName(install.path(QLatin1String(dir)));
        // The other user must be able to pass through the installation's root (0755) and to create
        // a socket in tmp (01777). The empty name stands for the root itself.
        ASSERT_EQ(::chmod(path.constData(), *dir ? 01777 : 0755), 0) << dir;
    }
    const QString path = QFile::decodeName(KNamedPipe::socketPath("nca_taskd"));
    // The listener takes the daemon's own path and would give a proper channel reply. A refusal
    // can therefore only be due to who is answering, not to a malformed answer.
    OutsiderListener outsider({path}, OutsiderListener::channelStatusReply());
    ASSERT_TRUE(outsider.ready());
    NCANetwork::get().closeAllConnections();
    NCATaskdHandler::reloadDaemon();
    EXPECT_TRUE(log().contains(QStringLiteral("Cannot reload TASKD. Wil restart it.")));
    EXPECT_EQ(scriptCalls(), (QStringList{"taskd.sh stop", "taskd.sh start"}));
    const QString refusal = QStringLiteral("Not talking to %1: it is answered by user 65534").arg(path);
    // The refusal appears exactly once, so the address is not tried again before the restart.
    EXPECT_EQ(log().count(refusal), 1) << log().toStdString();
    // The listener is stopped before its counts are read, so they cannot change any more.
    ASSERT_TRUE(outsider.stop());
    EXPECT_EQ(outsider.connections(), 1);
    // One connection was made but not a single byte was sent: the other side's user is checked
    // before the command is written.
    EXPECT_EQ(outsider.received(), 0);
}
