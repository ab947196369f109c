// Each daemon on a cluster schema whose MySQL server stops answering in the
// middle of a query (a relay that stops forwarding and holds its sockets
// open): a stop asked while that query waits for its answer ends the daemon
// soon, with status 0, and what it had acknowledged stays stored, once.
#include "DaemonBinaries.h"
#include "EventdProcess.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"
#include "TestTcpProxy.h"

#include "KMNetworkClient.h"
#include "TestWait.h"

#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QThread>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <csignal>
#include <functional>
#include <future>
#include <iostream>
#include <memory>

namespace
{
// The ceiling for steps that only have to happen eventually, such as start-up or a reply. Reaching
// it fails a case, while StopWithinMs below is the requirement under test.
const int LongWaitMs = 60000;
/// What an operator may wait for a stop, whatever the database does.
const int StopWithinMs = 10000;

using TestWait::waitUntil;

/// One installation on its own schema of the private server, reached through
/// a relay that the test stalls.
struct Node
{
    // Members are destroyed in reverse order, so the server and the relay outlive the process that
    // uses them. The future goes first, and since it comes from std::async its destructor blocks
    // until the request's thread has ended; TearDown has killed the daemon by then.
    TestMariaDb maria;
    std::unique_ptr<TestTcpProxy> proxy;
    TestInstallation install;
    QProcess process;
    /// What a client's request sent during the stall got: its reply, or
    /// "CLOSED".
    std::future<QByteArray> inFlight;

    QString path(const QString& relative) const { return install.path(relative); }
    QString log(const char* name) const
    {
        return QString::fromUtf8(TestFiles::read(path(QStringLiteral("var/log/%1.log").arg(QLatin1String(name)))));
    }
    // Connects straight to the server rather than through the relay, so the checks can still read
    // the schema while the relay is stalled. The connection is opened once and then found again by
    // its name.
    QSqlDatabase admin() const
    {
        const QString name = QStringLiteral("stall_admin");
        if (QSqlDatabase::contains(name))
            return QSqlDatabase::database(name);
        QSqlDatabase db = maria.addConnection(name);
        // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function that
        // returns void.
        EXPECT_TRUE(db.open()) << db.lastError().text().toStdString();
        return db;
    }
    /// The cluster schema, and the installation's database behind the relay.
    bool prepare()
    {
        if (!maria.isAvailable() || !install.isValid())
            return false;
        QSqlDatabase db = admin();
        QString error;
        if (!TestSqlScript::runClusterSchema(db, &error)) {
            ADD_FAILURE() << error.toStdString();
            return false;
        }
        // The relay has to exist before the settings are written, since its port goes into them.
        // The schema above was created over the direct connection, so the daemon is what goes
        // through the relay.
        proxy.reset(new TestTcpProxy("127.0.0.1", maria.port()));
        TestFiles::setIniDirectives(path(QStringLiteral("etc/kovo_database.ini")),
                                    {{"kovo.database.type", "MYSQL"},
                                     {"kovo.database.host_name", "127.0.0.1"},
                                     {"kovo.database.port", QByteArray::number(proxy->port())},
                                     {"kovo.database.name", maria.database().toUtf8()},
                                     {"kovo.database.user", maria.user().toUtf8()},
                                     {"kovo.database.password", maria.password().toUtf8()}});
        return true;
    }
    int count(const QString& select) const
    {
        // A failed query or a missing row gives -1, which can't be mistaken for a count of zero.
        QSqlQuery query(admin());
        return query.exec(select) && query.next() ? query.value(0).toInt() : -1;
    }
};

/// One request to taskd's job socket on a connection of its own; the reply,
/// or "CLOSED".
QByteArray jobRequest(const QString& socket, const QByteArray& body)
{
    const int fd = EventdTest::connectUnix(socket);
    if (fd < 0)
        return "CLOSED";
    // A message is its length in decimal, a colon, then the body: "5:hello".
    EventdTest::writeAll(fd, QByteArray::number(body.size()) + ':' + body);
    QByteArray length;
    // Reads the length one byte at a time, so that nothing of the body is consumed before its size
    // is known. For a reply of "2:17" the loop stops at the colon with length "2", and the next
    // read takes "17".
    for (;;) {
        const QByteArray c = EventdTest::readBytes(fd, 1, LongWaitMs);
        if (c.isEmpty() || c == ":")
            break;
        length += c;
    }
    const QByteArray reply = length.isEmpty() ? QByteArray("CLOSED") : EventdTest::readBytes(fd, length.toInt(), LongWaitMs);
    ::close(fd);
    return reply;
}

// The name goes into the JSON as it is, so it must hold no quote or backslash. A positive number
// in the reply is what the callers take as the acknowledgement.
QByteArray createJob(const QString& socket, const QByteArray& name)
{
    return jobRequest(socket, R"({"cmd":"createCliJob","script":"true","options":{"name":")" + name + R"("}})");
}

// One row of the table. The test calls the functions in the order they are declared, with the
// stall set between running and ask; ask and check may be null, and are then skipped.
struct StallCase
{
    // Becomes the last part of the gtest name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // Names both the binary to start and its log under var/log, and TearDown compares it to pick
    // out the node agent.
    const char* program;
    /// The daemon's arguments in the foreground.
    std::function<QStringList(Node&)> arguments;
    /// Until it runs on the database; false when it does not in time.
    std::function<bool(Node&)> running;
    /// Once stalled: makes a query wait for its answer, if the daemon does
    /// not send one by itself.
    std::function<void(Node&)> ask;
    /// After the stop.
    std::function<void(Node&)> check;
};

const QList<QByteArray> Acknowledged{"acked-1", "acked-2", "acked-3"};

const QList<StallCase>& cases()
{
    static const QList<StallCase> all{
        {"TaskdWithAJobRequestInFlight", "taskd",
         [](Node& n) {
             // The settings are edited here because this function runs while the arguments of
             // start() are evaluated, so before the daemon can read them.
             TestFiles::setIniDirectives(n.path(QStringLiteral("etc/taskd.ini")),
                                         {{"kovo_jobqueue.daemon.log_verbosity_level", "5"},
                                          {"kovo_jobqueue.pulse.enable", "0"}});
             return QStringList{"-e", "-f", n.path(QStringLiteral("etc/taskd.ini"))};
         },
         [](Node& n) {
             if (!waitUntil([&] { return n.log("taskd").contains(QLatin1String("Job Queue daemon started at pid")); },
                            LongWaitMs))
                 return false;
             const QString socket = n.path(QStringLiteral("tmp/jobqueue.sock"));
             // These jobs are created before the stall, so their replies arrive, and check can
             // demand exactly one row for each.
             for (const QByteArray& name : Acknowledged) {
                 const QByteArray reply = createJob(socket, name);
                 // toLongLong gives 0 for text that is not a number, so "CLOSED" is turned down
                 // here as well as an error reply, while "17" passes.
                 if (reply.toLongLong() <= 0) {
                     ADD_FAILURE() << "not acknowledged: " << reply.constData();
                     return false;
                 }
             }
             return true;
         },
         [](Node& n) {
             const QString socket = n.path(QStringLiteral("tmp/jobqueue.sock"));
             // The reply may not come before the daemon stops, so waiting for it here would keep
             // the test from sending its signal. The socket's path is captured by value because
             // the thread outlives this function's locals.
             n.inFlight = std::async(std::launch::async, [socket] { return createJob(socket, "in-flight"); });
         },
         [](Node& n) {
             for (const QByteArray& name : Acknowledged)
                 EXPECT_EQ(n.count(QStringLiteral("SELECT COUNT(*) FROM jobqueue_job WHERE name = '%1'")
                                       .arg(QString::fromLatin1(name))),
                           1)
                     << name.constData();
             // The wait is bounded so that a request that never ends fails the case instead of
             // hanging it.
             ASSERT_EQ(n.inFlight.wait_for(std::chrono::seconds(60)), std::future_status::ready);
             const QByteArray reply = n.inFlight.get();
             // Acknowledged, it is stored; cut off by the stop, it may be, but once only.
             const int stored = n.count(QStringLiteral("SELECT COUNT(*) FROM jobqueue_job WHERE name = 'in-flight'"));
             if (reply.toLongLong() > 0) {
                 EXPECT_EQ(stored, 1) << reply.constData();
             }
             EXPECT_LE(stored, 1) << reply.constData();
         }},
        {"ApdPollingItsTasks", "apd",
         [](Node& n) {
             TestFiles::setIniDirectives(n.path(QStringLiteral("etc/apd.ini")),
                                         {{"kovo_deployment.daemon.log_verbosity_level", "5"}});
             return QStringList{"-e", n.path(QStringLiteral("etc/apd.ini"))};
         },
         [](Node& n) {
             return waitUntil([&] { return n.log("apd").contains(QLatin1String("Starting up...")); }, LongWaitMs);
         },
         nullptr, nullptr},
        {"NcaPollingItsTasks", "nca",
         [](Node& n) {
             QByteArray ini = TestFiles::read(n.path(QStringLiteral("etc/nca.ini")));
             // An exact text replacement: it changes nothing if the ini does not hold this very
             // line.
             ini.replace("kovo_server_daemon.log_verbosity_level=2", "kovo_server_daemon.log_verbosity_level=5");
             TestFiles::write(n.path(QStringLiteral("etc/nca.ini")), ini);
             return QStringList{n.path(QStringLiteral("etc/nca.ini")), "-e"};
         },
         [](Node& n) {
             // Past its first start's join of the cluster: polling, as it does from then on.
             const QString joined = QStringLiteral("Starting scheduler after redeploy apps stage");
             const QString pass = QStringLiteral("Processing IDLE events...done");
             int before = -1;
             return waitUntil(
                 [&] {
                     const QString log = n.log("nca");
                     const int at = log.indexOf(joined);
                     if (at < 0)
                         return false;
                     // Counts the passes already logged when the join is first seen, and asks for
                     // two more: with 3 at that moment, it waits for 5. The first of the two may
                     // have begun before the join, the second can't have. -1 means the join has
                     // not been seen yet.
                     if (before < 0)
                         before = log.count(pass);
                     return log.count(pass) >= before + 2;
                 },
                 LongWaitMs);
         },
         nullptr, nullptr},
        {"EventdStoringAReport", "eventd",
         [](Node& n) {
             TestFiles::setIniDirectives(n.path(QStringLiteral("etc/eventd.ini")),
                                         {{"kovo_monitor.daemon.log_verbosity", "5"}});
             return QStringList{"-e", n.path(QStringLiteral("etc/eventd.ini"))};
         },
         [](Node& n) {
             for (const QString& socket : {n.path(QStringLiteral("tmp/monitor_commands.sock")),
                                           n.path(QStringLiteral("tmp/monitor_events.sock"))})
                 if (!EventdTest::waitUntilAccepting(socket, [] { return true; }, LongWaitMs))
                     return false;
             return true;
         },
         [](Node& n) {
             // Gives eventd something to store; the test's wait for the stall then shows that a
             // query was sent.
             KMNetworkClient sender(n.path(QStringLiteral("tmp/monitor_events.sock")));
             sender.send(EventdTest::reportWithKey(EventdTest::keyOf(1)));
         },
         nullptr},
    };
    return all;
}

// gtest finds this by its name and argument type and prints the case's name with it, instead of
// the raw bytes of the struct.
void PrintTo(const StallCase& c, std::ostream* out)
{
    *out << c.name;
}

class DaemonStallTest : public ::testing::TestWithParam<StallCase>
{
protected:
    void TearDown() override
    {
        // TearDown also runs after a failed ASSERT, when the daemon may still be up.
        if (node.process.state() != QProcess::NotRunning) {
            node.process.kill();
            node.process.waitForFinished(10000);
        }
        // The node agent starts the event daemon, which outlives it by design.
        const QString control = node.path(QStringLiteral("bin/eventd.sh"));
        // QByteArray makes this a comparison of the text, not of two pointers.
        if (QByteArray(GetParam().program) == "nca" && QFileInfo::exists(control)) {
            QProcess stop;
            stop.setProcessEnvironment(environment());
            stop.start(control, {QStringLiteral("stop")});
            stop.waitForFinished(LongWaitMs);
        }
        // Removed so that the next case, which has a server fixture of its own, does not find this
        // name and reuse a connection to the old one.
        if (QSqlDatabase::contains(QStringLiteral("stall_admin"))) {
            QSqlDatabase::database(QStringLiteral("stall_admin")).close();
            QSqlDatabase::removeDatabase(QStringLiteral("stall_admin"));
        }
    }
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KOVO_TMPDIR"), node.path(QStringLiteral("tmp")));
        env.remove(QStringLiteral("KOVO_LOG_STDERR"));
        return env;
    }
    Node node;
};

TEST_P(DaemonStallTest, AStopWithAQueryInFlightEndsSoon)
{
    const StallCase& c = GetParam();
    ASSERT_TRUE(node.maria.isAvailable()) << "the MariaDb fixture did not start";
    ASSERT_TRUE(node.prepare());
    node.process.setProcessEnvironment(environment());
    node.process.setStandardOutputFile(node.path(QStringLiteral("var/log/terminal.out")));
    node.process.setStandardErrorFile(node.path(QStringLiteral("var/log/terminal.err")));
    node.process.start(daemonBinary(c.program), c.arguments(node));
    ASSERT_TRUE(node.process.waitForStarted(LongWaitMs));
    ASSERT_TRUE(c.running(node)) << node.log(c.program).toStdString();
    // Some running checks only read the log, which would still match if the daemon had exited
    // since.
    ASSERT_EQ(node.process.state(), QProcess::Running);

    // Set only now, since a query of the start-up would otherwise meet the stall. It must also
    // come before ask, whose query is the one to be held.
    node.proxy->stallAtTheNextQuery();
    if (c.ask)
        c.ask(node);
    ASSERT_TRUE(waitUntil([&] { return node.proxy->isStalled(); }, LongWaitMs))
        << "no query met the stall\n" << node.log(c.program).toStdString();
    // Well inside the query's wait for its answer.
    QThread::msleep(500);
    // Still up after the pause, so the exit measured below follows from the signal and not from
    // the stall alone.
    ASSERT_EQ(node.process.state(), QProcess::Running);

    QElapsedTimer stopping;
    stopping.start();
    ::kill(pid_t(node.process.processId()), SIGTERM);
    const bool ended = node.process.waitForFinished(StopWithinMs);
    const qint64 tookMs = stopping.elapsed();
    std::cout << "[ stall    ] " << c.program << ": SIGTERM to exit " << tookMs << " ms" << std::endl;
    RecordProperty("stop_ms", int(tookMs));
    ASSERT_TRUE(ended) << node.log(c.program).toStdString();
    // A daemon killed by SIGTERM itself would show as CrashExit, so this requires that it handled
    // the signal and exited on its own.
    EXPECT_EQ(node.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(node.process.exitCode(), 0) << node.log(c.program).toStdString();
    // The log says what the stop gave up, and why.
    EXPECT_TRUE(node.log(c.program).contains(
        QStringLiteral("The daemon is stopping and the MySQL server 127.0.0.1:%1 has not answered for")
            .arg(node.proxy->port())))
        << node.log(c.program).toStdString();
    // Runs after the exit, so the daemon can't add rows while they are counted.
    if (c.check)
        c.check(node);
}

INSTANTIATE_TEST_SUITE_P(Table, DaemonStallTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });
} // namespace
