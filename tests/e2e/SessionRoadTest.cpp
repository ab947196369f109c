// Sessions from end to end on a fresh installation: the installed request
// host's forked workers load the installed session-clustering extension
// through the installation's sc.ini and keep PHP sessions in the node's
// session daemon (the tests' stand-in on the node's socket, proving the
// installation's own handshake secret): a login-like sequence across two
// workers, a locked session waited for and released, and a daemon that is
// down, which costs each request its bounded attempts and nothing more.

#include "MonitorNode.h"
#include "SessionProtocol.h"
#include "TestSessionDaemon.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
// The id the browser brings; the daemon has never seen it.
const QByteArray kBrowserId = "0a0b0c0d-00002756-00000000-00000000-00000001-5e55104e0c1b0e4d9f2a4e51a0c3d7b8";

QJsonObject page(int worker, const QJsonArray& steps)
{
    QJsonArray script{QJsonObject{{"session_start", true}}};
    for (const QJsonValue& s : steps)
        script.append(s);
    return QJsonObject{{"worker", worker},
                       {"cookies", QJsonObject{{"PHPSESSID", QString::fromLatin1(kBrowserId)}}},
                       {"script", script}};
}

QJsonObject set(const char* key, const QJsonValue& value)
{
    return QJsonObject{{"set", "_SESSION"}, {"key", key}, {"value", value}};
}

QJsonObject read(const char* key)
{
    return QJsonObject{{"read", "_SESSION"}, {"key", key}};
}

class SessionRoad : public ::testing::Test
{
public:
    void SetUp() override
    {
        _node.reset(new MonitorNode());
        ASSERT_TRUE(_node->isValid()) << _node->error().toStdString();
        // What the installer leaves: the secret shared with the web server's
        // group; the extension's configuration in the workers' scan directory.
        const QByteArray secret = QFile::encodeName(_node->path("etc/sessd.secret"));
        struct stat st;
        ASSERT_EQ(::stat(secret.constData(), &st), 0) << "the install step made the handshake secret";
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        ASSERT_EQ(::chown(secret.constData(), uid_t(-1), gid_t(_node->worker().gid)), 0);
        const QString scanDir = QDir::cleanPath(_node->path("../php/worker.d"));
        ASSERT_TRUE(QFile::link(_node->path("etc/conf.d/sc.ini"), scanDir + "/sc.ini"));

        // The daemon reads the same secret and listens where the workers look.
        _daemon.reset(new TestSessionDaemon());
        _daemon->setCredential(_node->readFile("etc/sessd.secret").trimmed());
        const QString socket = _node->tmp() + "/sessd.sock";
        ASSERT_TRUE(_daemon->listenUnix(socket));
        const QByteArray socketPath = QFile::encodeName(socket);
        ASSERT_EQ(::chown(socketPath.constData(), uid_t(-1), gid_t(_node->worker().gid)), 0);
        ASSERT_EQ(::chmod(socketPath.constData(), 0770), 0);
        ASSERT_TRUE(_daemon->start());
    }

    QString log() const { return QString::fromUtf8(_node->readFile("var/log/sc.log")); }

    std::unique_ptr<MonitorNode> _node;
    std::unique_ptr<TestSessionDaemon> _daemon;
};

} // namespace

TEST_F(SessionRoad, ALoginKeepsItsSessionAcrossWorkers)
{
    const QJsonArray requests{
        page(1, {set("csrf", "t0k3n")}),                                      // the login form
        page(2, {read("csrf"), set("user", "ann")}),                          // the login itself
        page(1, {read("user"), read("csrf"), set("visits", 1)}),              // the account page
    };
    const TestKovoHost::Result r = _node->runWorkers(requests, true);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    const QJsonArray results = r.output.value("requests").toArray();
    ASSERT_EQ(results.size(), 3);
    EXPECT_NE(results[0].toObject().value("pid"), results[1].toObject().value("pid"));
    EXPECT_EQ(r.events("read", 1).at(0).toObject().value("value"), QJsonValue("t0k3n"))
        << QJsonDocument(r.output).toJson().constData();
    EXPECT_EQ(r.events("read", 2).at(0).toObject().value("value"), QJsonValue("ann"));
    EXPECT_EQ(_daemon->sessionData(kBrowserId), QByteArray("csrf|s:5:\"t0k3n\";user|s:3:\"ann\";visits|i:1;"));
    EXPECT_FALSE(_daemon->isLocked(kBrowserId)) << "every request put the session back";
    EXPECT_EQ(_daemon->handshakesAccepted(), 2) << "one connection per worker, with the installation's secret";
    EXPECT_EQ(_daemon->handshakesRefused(), 0);
}

TEST_F(SessionRoad, ALockedSessionIsWaitedForAndReleased)
{
    _daemon->storeSession(kBrowserId, "user|s:3:\"ann\";");
    _daemon->lockByOtherClient(kBrowserId, 2);
    const TestKovoHost::Result r = _node->runWorkers({page(1, {read("user")})}, true);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    EXPECT_EQ(r.events("read").at(0).toObject().value("value"), QJsonValue("ann"))
        << QJsonDocument(r.output).toJson().constData();
    EXPECT_EQ(_daemon->frameIds().count(ID_TAKE_SESSION), 3) << "two refused takes, one second apart, then the session";
    EXPECT_FALSE(_daemon->isLocked(kBrowserId));
}

TEST_F(SessionRoad, ADaemonThatIsDownCostsOnlyTheBoundedAttempts)
{
    _daemon.reset();
    const QJsonArray requests{
        page(1, {set("user", "ann")}),
        QJsonObject{{"worker", 1}, {"script", QJsonArray{hostCall("kovo_sc_get_daemon_status")}}},
    };
    // The run's own wait (TestKovoHost) bounds it: a hanging request fails the test.
    const TestKovoHost::Result r = _node->runWorkers(requests, true);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    const QJsonArray results = r.output.value("requests").toArray();
    ASSERT_EQ(results.size(), 2);
    EXPECT_EQ(results[0].toObject().value("response").toObject().value("exit_status").toInt(), 0);
    bool warned = false;
    for (const QJsonValue& e : r.events("error", 0))
        if (e.toObject().value("message").toString().contains("Failed to read session data: cluster"))
            warned = true;
    EXPECT_TRUE(warned) << QJsonDocument(r.output).toJson().constData();
    EXPECT_EQ(r.returnsOf("kovo_sc_get_daemon_status", 1), QJsonArray{0});
    // Open and read each give up after five attempts.
    EXPECT_EQ(log().count("00018: failed to connect to daemon at " + _node->tmp() + "/sessd.sock . bailing out."), 2)
        << log().toStdString();
}
