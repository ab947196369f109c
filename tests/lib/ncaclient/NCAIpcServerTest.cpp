#include "KDaemonPeer.h"
#include "KDaemonUsers.h"
#include "KNamedPipeClient.h"
#include "NCAIpcProtocol.h"
#include "TestChannelClient.h"
#include "TestChannelDaemon.h"
#include "TestChannelDirectory.h"
#include "TestLogCapture.h"
#include "TestWait.h"
#include "ForkedChild.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QElapsedTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

namespace {

using Reply = TestChannelDaemon::Reply;

QByteArray frame(const QByteArray& body)
{
    return TestChannelDaemon::frame(body);
}

using RawClient = TestChannelClient;

bool eventually(const std::function<bool()>& condition, int timeoutMs = 10000)
{
    return TestWait::waitUntil(condition, timeoutMs, 10);
}

const QByteArray StatusOk = "{\n\t\"statusCode\":\t0,\n\t\"customStatusCode\":\t0,\n\t\"customStatusString\":\t\"\"\n}";

class NCAIpcServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        NCAIpcServer::Timings timings;
        timings.acceptWaitMs = 100;
        timings.idleWaits = 2;
        timings.bodyTimeoutSec = 1;
        apd.setTimings(timings);
        ASSERT_TRUE(apd.start());
        ASSERT_TRUE(client.connect());
    }

    TestChannelDirectory directory;
    TestLogCapture log;
    TestChannelDaemon apd{QStringLiteral("apd"), log.id()};
    RawClient client{"nca_apd"};
};

TEST_F(NCAIpcServerTest, AnswersRequestsInOrderOnOneConnection)
{
    // Two requests back to back, then a handler's reply: all on one connection.
    client.send(frame("{\"type\": 0}") + frame("{\n\t\"type\":\t0\n}"));
    EXPECT_EQ(client.reply(), StatusOk);
    EXPECT_EQ(client.reply(), StatusOk);
    client.send(frame("{\"type\": 2}"));
    EXPECT_EQ(client.reply(), QByteArray("{\n\t\"statusCode\":\t13,\n\t\"customStatusCode\":\t0,\n"
                                         "\t\"customStatusString\":\t\"\"\n}"));
    EXPECT_EQ(apd.commandTypes(), QList<int>({0, 0, 2}));
}

TEST_F(NCAIpcServerTest, DropsEmptyAndNonJsonBodiesWithoutAnswer)
{
    client.send(frame("") + frame("not json at all") + frame("{\"type\": 0}"));
    // The only answer is the status reply, which comes after the dropped ones.
    EXPECT_EQ(client.reply(), StatusOk);
    EXPECT_EQ(apd.commandTypes(), QList<int>({0}));
}

TEST_F(NCAIpcServerTest, ClosesTheConnectionOnARequestWithoutNumericType)
{
    const struct
    {
        QByteArray body;
        const char* error;
    } cases[] = {
        {"{\"kind\": 0}", "Could not find named object 'type'"},
        {"{\"type\": \"0\"}", "Element is not of  type number"},
        {"[0]", "Could not find named object 'type'"},
    };
    for (const auto& c : cases) {
        RawClient raw("nca_apd");
        ASSERT_TRUE(raw.connect());
        raw.send(frame(c.body));
        EXPECT_TRUE(raw.closedByServer()) << c.body.constData();
        EXPECT_TRUE(eventually([&] {
            return !log.linesWith(QStringLiteral("JSON parse error:  ") + QLatin1String(c.error)).isEmpty();
        })) << c.body.constData();
    }
    EXPECT_TRUE(apd.commands().isEmpty());
}

TEST_F(NCAIpcServerTest, ClosesAnIdleConnectionAfterItsWaitsAndCountsAnewAfterEachRequest)
{
    // Idle limit 2: closed on the third empty one-second wait in a row. A
    // request after one empty wait restarts the count, so the close comes
    // three waits after it, not two.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    client.send(frame("{\"type\": 0}"));
    EXPECT_EQ(client.reply(), StatusOk);
    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(client.closedByServer(20));
    EXPECT_GE(timer.elapsed(), 2500);
    EXPECT_EQ(log.linesWith(QStringLiteral("Did not receive heartbeat request from NCA in the last 2 seconds. "
                                           "Closing connection"))
                  .size(),
              1);
    EXPECT_TRUE(eventually([&] { return !log.linesWith(QStringLiteral("Closing connection to NCA")).isEmpty(); }));
}

TEST_F(NCAIpcServerTest, ClosesTheConnectionWhenTheBodyIsIncompleteOrTooLong)
{
    client.send(frame("{\"type\": 0}").left(8));
    EXPECT_TRUE(client.closedByServer());
    EXPECT_EQ(log.linesWith(QStringLiteral("Failed to read message body from NCA.  Operation timed out")).size(), 1);

    for (const qint32 length : {qint32(-1), qint32(-7), qint32(KNamedPipe::MaxMessageSize) + 1}) {
        RawClient raw("nca_apd");
        ASSERT_TRUE(raw.connect());
        raw.send(QByteArray(reinterpret_cast<const char*>(&length), 4) + "{}");
        EXPECT_TRUE(raw.closedByServer()) << length;
    }
    EXPECT_EQ(log.linesWith(QStringLiteral("Failed to read message body from NCA.  Message too long")).size(), 3);
    // The daemon is still there for the next client.
    RawClient next("nca_apd");
    ASSERT_TRUE(next.connect());
    next.send(frame("{\"type\": 0}"));
    EXPECT_EQ(next.reply(), StatusOk);
}

TEST_F(NCAIpcServerTest, ServesASecondClientWhileTheFirstKeepsItsConnection)
{
    // The node agent keeps its connection for good; another client is still
    // answered at once, and both go on in turn.
    client.send(frame("{\"type\": 0}"));
    EXPECT_EQ(client.reply(), StatusOk);
    RawClient second("nca_apd");
    ASSERT_TRUE(second.connect());
    second.send(frame("{\"type\": 0}"));
    EXPECT_EQ(second.reply(2), StatusOk);
    client.send(frame("{\"type\": 2}"));
    second.send(frame("{\"type\": 0}"));
    EXPECT_EQ(second.reply(), StatusOk);
    EXPECT_EQ(client.reply(), QByteArray("{\n\t\"statusCode\":\t13,\n\t\"customStatusCode\":\t0,\n"
                                         "\t\"customStatusString\":\t\"\"\n}"));
    // One going leaves the other served.
    second.pipe().disconnect();
    EXPECT_TRUE(eventually([&] { return !log.linesWith(QStringLiteral("Lost connection to NCA. Broken pipe")).isEmpty(); }));
    client.send(frame("{\"type\": 0}"));
    EXPECT_EQ(client.reply(), StatusOk);
}

TEST_F(NCAIpcServerTest, StopClosesTheConnectionAndRemovesTheSocket)
{
    client.send(frame("{\"type\": 0}"));
    EXPECT_EQ(client.reply(), StatusOk);
    apd.stop();
    EXPECT_EQ(log.linesWith(QStringLiteral("Closing connection to NCA")).size(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("Shutting down NCA IPC Server thread...")).size(), 2); // signal and done
    EXPECT_TRUE(client.closedByServer());
    EXPECT_FALSE(QFile::exists(QFile::decodeName(apd.socketPath())));
    apd.signalStop(); // nothing left to stop
}

TEST(NCAIpcServerStopTest, AStopEndsTheWaitForAConnectionAtOnce)
{
    TestChannelDirectory directory;
    TestLogCapture log;
    TestChannelDaemon sessd(QStringLiteral("sessd"), log.id());
    NCAIpcServer::Timings timings;
    timings.acceptWaitMs = 120000; // only a wake-up ends the wait within the minute below
    sessd.setTimings(timings);
    ASSERT_TRUE(sessd.start());
    QElapsedTimer timer;
    timer.start();
    sessd.stop();
    EXPECT_LT(timer.elapsed(), 60000);
    EXPECT_FALSE(QFile::exists(QFile::decodeName(sessd.socketPath())));
    // The wake-up is no connection of the node agent's.
    EXPECT_TRUE(log.linesWith(QStringLiteral("Closing connection to NCA")).isEmpty());
}

// A daemon whose user left its set while it ran (the declaration's line
// went) still stops at once, and its wake-up of its own listener asks nothing
// of the peer: no warning that it is answered by a user of no daemon. The
// listener runs in a child as the web server's user, taken for taskd while
// the file declares it.
TEST(NCAIpcServerStopTest, AStopWakesItsOwnListenerWhateverTheDeclarationSaysOfItsUser)
{
    const passwd* entry = ::getpwnam("www-data");
    if (::geteuid() != 0 || !entry)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    const uid_t web = entry->pw_uid;
    const gid_t webGroup = entry->pw_gid;
    QTemporaryDir install;
    ASSERT_TRUE(install.isValid());
    const QString etc = install.filePath(QStringLiteral("etc"));
    const QString file = etc + QStringLiteral("/") + QLatin1String(KDaemonUsers::fileName());
    ASSERT_TRUE(QDir().mkpath(etc));
    ASSERT_EQ(::chmod(QFile::encodeName(install.path()).constData(), 0755), 0);
    const auto declare = [&](const QByteArray& content) {
        return !TestFiles::write(file + QStringLiteral(".new"), content).isEmpty() &&
               ::chmod(QFile::encodeName(file + QStringLiteral(".new")).constData(), 0644) == 0 &&
               ::rename(QFile::encodeName(file + QStringLiteral(".new")).constData(), QFile::encodeName(file).constData()) == 0;
    };
    ASSERT_TRUE(declare("taskd=www-data\n"));
    TestChannelDirectory directory;
    ASSERT_EQ(::chown(QFile::encodeName(directory.path()).constData(), web, webGroup), 0);

    ForkedChild::Gate listening, changed;
    const pid_t child = ForkedChild::start([&]() {
        listening.closeReadEnd();
        changed.closeWriteEnd();
        if (::setgroups(0, nullptr) != 0 || ::setgid(webGroup) != 0 || ::setuid(web) != 0)
            return 2;
        if (!KDaemonUsers::take(etc).isEmpty() || !KDaemonPeer::isDaemonUser(web, KDaemonPeer::Taskd))
            return 3;
        TestLogCapture log;
        TestChannelDaemon taskd(QStringLiteral("taskd"), log.id());
        NCAIpcServer::Timings timings;
        timings.acceptWaitMs = 120000; // only a wake-up ends the wait within the minute below
        taskd.setTimings(timings);
        if (!taskd.start() || !listening.open())
            return 4;
        // Out of the set, as every check of this process sees it now.
        if (!changed.waitOpen() ||
            !TestWait::waitUntil([&] { return !KDaemonPeer::isDaemonUser(web, KDaemonPeer::Taskd); }, 30000, 50))
            return 5;
        QElapsedTimer timer;
        timer.start();
        taskd.stop();
        if (timer.elapsed() >= 60000)
            return 6;
        if (!log.linesWith(QStringLiteral("Not talking to")).isEmpty()) {
            std::fprintf(stderr, "%s", log.text().toLocal8Bit().constData());
            return 7;
        }
        return QFile::exists(QFile::decodeName(taskd.socketPath())) ? 8 : 0;
    });
    listening.closeWriteEnd();
    changed.closeReadEnd();
    ASSERT_TRUE(listening.waitOpen());
    ASSERT_TRUE(declare("eventd=www-data\n"));
    ASSERT_TRUE(changed.open());
    EXPECT_EQ(ForkedChild::wait(child, 100000), 0);
}

TEST(NCAIpcServerStartTest, ASocketPathThatDoesNotFitIsLoggedAndTheServerStopsCleanly)
{
    TestChannelDirectory directory;
    TestLogCapture log;
    qputenv("KOVO_TMPDIR", "/tmp/" + QByteArray(110, 'y'));
    TestChannelDaemon sessd(QStringLiteral("sessd"), log.id());
    EXPECT_FALSE(sessd.start(1500));
    sessd.stop();
    EXPECT_EQ(log.linesWith(QStringLiteral("ERROR: socket path too long: File name too long")).size(), 1);
}

} // namespace

TEST_F(NCAIpcServerTest, RefusesAPeerOfAnotherUserEvenWhenTheSocketIsOpenToAll)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    // Someone widened the modes: the peer check still keeps "nobody" out.
    const QByteArray socket = QFile::encodeName(directory.path() + QStringLiteral("/nca_apd42.sock"));
    ASSERT_EQ(::chmod(QFile::encodeName(directory.path()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(socket.constData(), 0666), 0);
    const pid_t child = ForkedChild::start([] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            return 3;
        RawClient stranger("nca_apd");
        if (!stranger.connect())
            return 2;
        QByteArray header = frame("{\"type\": 0}");
        quint64 written = 0;
        stranger.pipe().write(header.constData(), quint64(header.size()), written, 0);
        return stranger.reply(5).isNull() ? 0 : 1;
    });
    EXPECT_EQ(ForkedChild::wait(child, 30000), 0);
    EXPECT_TRUE(eventually([&] { return !log.linesWith(QStringLiteral("Refused connection to")).isEmpty(); }));
    // The daemon's own user is still served.
    client.send(frame("{\"type\": 0}"));
    EXPECT_EQ(client.reply(), StatusOk);
}
