// A connection made while a daemon's user was declared, and the declaration
// changed under it: every client of a daemon's socket (the workers' event
// reports, the node agent's channels, the statistics and the session
// clients) checks its peer again before its next send, once the declaration
// was read again, and a peer that has left the daemon's set hears nothing
// more: the client closes the connection, says so once, and acts as for a
// daemon that is not there, reaching the daemon again once one of the set
// listens. A change that leaves the peer in the set changes nothing. The node
// agent then shows that daemon offline until it runs as the user declared now.
// A channel whose daemon has ended meanwhile is a broken one, refused never.
#include "KDaemonPeer.h"
#include "KDaemonUsers.h"
#include "KDaemonUsersTesting.h"
#include "KDOLog.h"
#include "KDataCacheStatsMessage.h"
#include "KException.h"
#include "KMNetworkClient.h"
#include "KNamedPipeClient.h"
#include "KNetworkClient.h"
#include "KStatsdClient.h"
#include "KStatsdeAggregatorBase.h"

#include "ForkedChild.h"
#include "GuiDatabase.h"
#include "MonitorNode.h"
#include "NodeAgent.h"
#include "OtherUserLocks.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"
#include "TestWait.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
const int WaitMs = 20000;

/// One byte with room for one descriptor beside it (SCM_RIGHTS), as the
/// listening child hands its socket over.
struct DescriptorMessage
{
    DescriptorMessage()
    {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;

    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
};

/// A listener at `path` whose socket a process of `uid` made (the user a
/// client's peer check sees: the one that listened), served by a thread of
/// this process: it takes every connection, counts the bytes they bring,
/// answers each read with `reply` when one is given, and counts the
/// connections the client closed.
class CountingListener
{
public:
    CountingListener(const QString& path, uid_t uid, gid_t gid, const QByteArray& reply = QByteArray())
        : _reply(reply)
    {
        const QByteArray native = QFile::encodeName(path);
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return;
        // The socket is made and listened on by a child of that user, which
        // hands it over and ends.
        const pid_t child = ForkedChild::start([&]() {
            ::close(pair[0]);
            if (uid != ::geteuid() && (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
                std::perror("become the listening user");
                return 1;
            }
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            if (size_t(native.size()) >= sizeof address.sun_path)
                return 2;
            std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                ::chmod(native.constData(), 0777) != 0 || ::listen(fd, 64) != 0) {
                std::perror("listen");
                return 3;
            }
            DescriptorMessage handed;
            cmsghdr* header = CMSG_FIRSTHDR(&handed.message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
            return ::sendmsg(pair[1], &handed.message, 0) == 1 ? 0 : 4;
        });
        ::close(pair[1]);
        DescriptorMessage handed;
        pollfd entry{pair[0], POLLIN, 0};
        if (::poll(&entry, 1, 30000) == 1 && ::recvmsg(pair[0], &handed.message, MSG_CMSG_CLOEXEC) == 1) {
            const cmsghdr* header = CMSG_FIRSTHDR(&handed.message);
            if (header && header->cmsg_type == SCM_RIGHTS)
                std::memcpy(&_listener, CMSG_DATA(header), sizeof _listener);
        }
        ::close(pair[0]);
        if (ForkedChild::wait(child, 30000) != 0 && _listener >= 0) {
            ::close(_listener);
            _listener = -1;
        }
        if (_listener >= 0)
            _thread = std::thread([this] { serve(); });
    }
    ~CountingListener()
    {
        _stop = true;
        if (_thread.joinable())
            _thread.join();
        for (int fd : _peers)
            ::close(fd);
        if (_listener >= 0)
            ::close(_listener);
    }
    CountingListener(const CountingListener&) = delete;
    CountingListener& operator=(const CountingListener&) = delete;

    bool ready() const { return _listener >= 0; }
    /// The bytes every connection brought so far.
    qint64 received() const { return _received.load(); }
    int connections() const { return _connections.load(); }
    /// The connections the client has not closed.
    int open() const { return _open.load(); }

private:
    void serve()
    {
        while (!_stop.load()) {
            std::vector<pollfd> entries{{_listener, POLLIN, 0}};
            for (int fd : _peers)
                entries.push_back({fd, POLLIN, 0});
            if (::poll(entries.data(), nfds_t(entries.size()), 10) <= 0)
                continue;
            if (entries[0].revents & POLLIN) {
                const int fd = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    _peers.push_back(fd);
                    ++_connections;
                    ++_open;
                }
            }
            for (size_t i = 1; i < entries.size(); ++i) {
                if (!(entries[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const int fd = entries[i].fd;
                char buffer[4096];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) {
                    _received += n;
                    if (!_reply.isEmpty())
                        ::send(fd, _reply.constData(), size_t(_reply.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                ::close(fd);
                _peers.erase(std::find(_peers.begin(), _peers.end(), fd));
                --_open;
            }
        }
    }

    const QByteArray _reply;
    int _listener = -1;
    std::vector<int> _peers;
    std::atomic<qint64> _received{0};
    std::atomic<int> _connections{0};
    std::atomic<int> _open{0};
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

/// The frame a channel daemon answers a status query with, status 0.
QByteArray channelStatusReply()
{
    const QByteArray body("{\"statusCode\": 0, \"customStatusCode\": 0, \"customStatusString\": \"\"}");
    const qint32 length = body.size();
    return QByteArray(reinterpret_cast<const char*>(&length), sizeof(length)) + body;
}

/// The clock the declaration's reader counts its second on, moved by the
/// test alone.
std::atomic<qint64> s_now{1000000000000};
qint64 testClock()
{
    return s_now.load();
}
const qint64 Second = 1000000000;

/// One client of a daemon's socket, as the product holds it: connect and send.
struct Client
{
    const char* what;
    KDaemonPeer::Program daemon;
    std::function<void(const QString& path)> connect;
    /// Whether the send went out (no failure said).
    std::function<bool()> send;
    /// Where it connects, in `dir`.
    std::function<QString(const QString& dir)> path;
    /// The log its refusals go to, when the client takes one.
    const TestLogCapture* log = nullptr;
};

const char* const File = "etc/kovo_daemon_users.conf";
const QByteArray Declared("eventd=www-data\ntaskd=www-data\nstatsd=www-data\nsessd=www-data\napd=nobody\n");

/// Sets a file's times an hour back: a rewrite of the same size then shows,
/// however soon it comes.
void age(const QString& path)
{
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
}

/// The lines Declared in the installation's declaration, as root writes it
/// (an hour ago), and taken.
void declare(const TestInstallation& install)
{
    install.writeFile(QLatin1String(File), Declared);
    ASSERT_EQ(::chmod(QFile::encodeName(install.path(QLatin1String(File))).constData(), 0644), 0);
    age(install.path(QLatin1String(File)));
    ASSERT_EQ(KDaemonUsers::take(install.path(QStringLiteral("etc"))), QString());
}

/// A folder where every user may make a name, as tmp/ is.
void openToAll(const QTemporaryDir& dir)
{
    ASSERT_TRUE(dir.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 01777), 0);
}

void writeInPlace(const QString& path, const QByteArray& content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite | QIODevice::Truncate));
    ASSERT_EQ(file.write(content), content.size());
}

void renameOver(const QString& path, const QByteArray& content)
{
    TestFiles::write(path + QStringLiteral(".new"), content);
    ASSERT_EQ(::chmod(QFile::encodeName(path + QStringLiteral(".new")).constData(), 0644), 0);
    ASSERT_EQ(::rename(QFile::encodeName(path + QStringLiteral(".new")).constData(), QFile::encodeName(path).constData()),
              0);
}
} // namespace

// The table: each way root takes the daemons' lines away while the clients
// are connected to listeners of the web server's user, and two changes that
// leave them there. After the change the next send reaches the listener or
// not, as the declaration says now; a refused one closes the connection,
// says so once, and the client reaches a root listener at the same name
// afterwards.
TEST(DaemonUsersConnections, AChangedDeclarationReachesEveryConnectionBeforeItsNextSend)
{
    const passwd* entry = ::getpwnam("www-data");
    if (!OtherUserProcess::isPossible() || !entry)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    const uid_t www = entry->pw_uid;
    const gid_t wwwGroup = entry->pw_gid;
    KDaemonUsersTesting::setClock(testClock);
    const auto restore = qScopeGuard([] {
        KDaemonUsersTesting::setClock(nullptr);
        KDaemonUsers::take(QString());
    });
    using Change = std::function<void(const TestInstallation&)>;
    const struct
    {
        const char* what;
        Change change;
        bool stillReached;
    } changes[] = {
        {"the lines rewritten in place at the same size",
         [](const TestInstallation& i) {
             QByteArray content = Declared;
             // Every line made a comment: "#ventd=www-data" and so on.
             content[0] = '#';
             for (int at = content.indexOf('\n'); at >= 0 && at + 1 < content.size(); at = content.indexOf('\n', at + 1))
                 content[at + 1] = '#';
             writeInPlace(i.path(QLatin1String(File)), content);
         },
         false},
        {"a file renamed over it", [](const TestInstallation& i) { renameOver(i.path(QLatin1String(File)), "# none\n"); },
         false},
        {"the file removed", [](const TestInstallation& i) { ASSERT_TRUE(QFile::remove(i.path(QLatin1String(File)))); },
         false},
        {"the file removed and written again",
         [](const TestInstallation& i) {
             ASSERT_TRUE(QFile::remove(i.path(QLatin1String(File))));
             i.writeFile(QLatin1String(File), "apd=www-data\n");
         },
         false},
        {"made invalid with a CR",
         [](const TestInstallation& i) {
             writeInPlace(i.path(QLatin1String(File)), QByteArray(Declared).replace("\n", "\r\n"));
         },
         false},
        {"made group-writable",
         [](const TestInstallation& i) {
             ASSERT_EQ(::chmod(QFile::encodeName(i.path(QLatin1String(File))).constData(), 0664), 0);
         },
         false},
        {"etc/ renamed away",
         [](const TestInstallation& i) {
             ASSERT_EQ(::rename(QFile::encodeName(i.path(QStringLiteral("etc"))).constData(),
                                QFile::encodeName(i.path(QStringLiteral("etc.away"))).constData()),
                       0);
         },
         false},
        {"the same lines written again", [](const TestInstallation& i) { renameOver(i.path(QLatin1String(File)), Declared); },
         true},
        {"another daemon's line removed",
         [](const TestInstallation& i) {
             renameOver(i.path(QLatin1String(File)), QByteArray(Declared).replace("apd=nobody\n", ""));
         },
         true},
    };

    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        TestInstallation install;
        ASSERT_TRUE(install.isValid());
        ASSERT_NO_FATAL_FAILURE(declare(install));
        QTemporaryDir dir;
        ASSERT_NO_FATAL_FAILURE(openToAll(dir));

        // The clients, each of its daemon.
        TestLogCapture channelLog;
        TestLogCapture statsdLog;
        KMNetworkClient events(dir.filePath(QStringLiteral("monitor_events.sock")));
        std::unique_ptr<KNamedPipeClient> channel;
        KStatsdClient statsd;
        KStatsdeAggregatorBase aggregator;
        KNetworkClient session;
        const auto tried = [](const std::function<void()>& action) {
            try {
                action();
                return true;
            } catch (const KException&) {
                return false;
            }
        };
        Client clients[] = {
            {"the event reports", KDaemonPeer::Eventd, [](const QString&) {},
             [&] { return tried([&] { events.send(QByteArray(241, 'e')); }); },
             [](const QString& d) { return d + QStringLiteral("/monitor_events.sock"); }},
            {"the agent's channel", KDaemonPeer::Taskd,
             [&](const QString&) {
                 if (!channel)
                     channel.reset(new KNamedPipeClient("nca_taskd", QFile::encodeName(dir.path()), channelLog.id()));
                 if (!channel->isConnected())
                     channel->connect(5);
             },
             [&] {
                 quint64 written = 0;
                 return channel->isConnected() && channel->write("status", 6, written, 1000) && written == 6;
             },
             [&](const QString& d) {
                 return QFile::decodeName(KNamedPipe::socketPath("nca_taskd", QFile::encodeName(d)));
             },
             &channelLog},
            {"the statistics", KDaemonPeer::Statsd,
             [&](const QString& path) { statsd.setConnectionString(QStringLiteral("unix://") + path); },
             [&] {
                 QSharedPointer<KDataCacheStatsMessage> hit(new KDataCacheStatsMessage);
                 hit->setCounterType(KDataCacheStatsMessage::kHit);
                 hit->setCounterValue(1);
                 statsd.add(hit);
                 statsd.send(aggregator, statsdLog.id());
                 // A batch that could not go stays for the next send.
                 const bool sent = statsd.isEmpty();
                 statsd.clear(statsdLog.id());
                 return sent;
             },
             [](const QString& d) { return d + QStringLiteral("/statsd.sock"); }, &statsdLog},
            {"the sessions", KDaemonPeer::Sessd,
             [&](const QString& path) {
                 if (!session.connected())
                     tried([&] { session.connect(QFile::encodeName(path).constData()); });
             },
             [&] { return session.connected() && tried([&] { session.sendBuffer("session", 7); }); },
             [](const QString& d) { return d + QStringLiteral("/sessd.sock"); }},
        };

        std::vector<std::unique_ptr<CountingListener>> web;
        for (Client& client : clients) {
            SCOPED_TRACE(client.what);
            const QString path = client.path(dir.path());
            web.emplace_back(new CountingListener(path, www, wwwGroup));
            ASSERT_TRUE(web.back()->ready());
            client.connect(path);
            ASSERT_TRUE(client.send());
            CountingListener& listener = *web.back();
            ASSERT_TRUE(TestWait::waitUntil([&] { return listener.received() > 0; }, WaitMs));
            EXPECT_EQ(listener.connections(), 1);
        }

        c.change(install);
        if (HasFatalFailure())
            return;
        // The next look at the file is due; until then nothing changes.
        s_now += Second;

        for (size_t i = 0; i < web.size(); ++i) {
            Client& client = clients[i];
            CountingListener& listener = *web[i];
            SCOPED_TRACE(client.what);
            const qint64 before = listener.received();
            if (c.stillReached) {
                EXPECT_TRUE(client.send());
                EXPECT_TRUE(TestWait::waitUntil([&] { return listener.received() > before; }, WaitMs));
                EXPECT_EQ(listener.open(), 1);
                continue;
            }
            EXPECT_FALSE(client.send());
            // Asked again, it is still refused, and says so no more.
            client.connect(client.path(dir.path()));
            EXPECT_FALSE(client.send());
            EXPECT_TRUE(TestWait::waitUntil([&] { return listener.open() == 0; }, WaitMs))
                << listener.open() << " connections still open";
            EXPECT_EQ(listener.received(), before);
            if (client.log) {
                const QStringList said =
                    client.log->linesWith(QStringLiteral("Not talking to %1").arg(client.path(dir.path())));
                EXPECT_EQ(said.size(), 1) << client.log->text().toStdString();
                EXPECT_TRUE(said.value(0).contains(QStringLiteral("answered by user %1").arg(www)))
                    << said.value(0).toStdString();
            }

            // A daemon of the set at the name now: the client reaches it.
            ASSERT_TRUE(QFile::remove(client.path(dir.path())));
            CountingListener root(client.path(dir.path()), 0, 0);
            ASSERT_TRUE(root.ready());
            client.connect(client.path(dir.path()));
            EXPECT_TRUE(client.send());
            EXPECT_TRUE(TestWait::waitUntil([&] { return root.received() > 0; }, WaitMs));
            EXPECT_EQ(listener.received(), before);
        }
        KDaemonUsers::take(QString());
    }
}

// The agent's channel to a job queue of the web server's user, declared;
// that job queue ends (a restart's stop), and its line goes. The channel's
// next write fails as on a broken connection (EPIPE) and says nothing of the
// user of a process that answers no more; the next connect reaches root's
// job queue at the name, refusing nobody.
TEST(DaemonUsersConnections, AChannelWhoseDaemonEndedBeforeItsLineWentIsBrokenNotRefused)
{
    const passwd* entry = ::getpwnam("www-data");
    if (!OtherUserProcess::isPossible() || !entry)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    KDaemonUsersTesting::setClock(testClock);
    const auto restore = qScopeGuard([] {
        KDaemonUsersTesting::setClock(nullptr);
        KDaemonUsers::take(QString());
    });
    TestInstallation install;
    ASSERT_TRUE(install.isValid());
    ASSERT_NO_FATAL_FAILURE(declare(install));
    QTemporaryDir dir;
    ASSERT_NO_FATAL_FAILURE(openToAll(dir));
    const QString path = QFile::decodeName(KNamedPipe::socketPath("nca_taskd", QFile::encodeName(dir.path())));

    TestLogCapture log;
    KNamedPipeClient channel("nca_taskd", QFile::encodeName(dir.path()), log.id());
    quint64 written = 0;
    {
        CountingListener web(path, entry->pw_uid, entry->pw_gid);
        ASSERT_TRUE(web.ready());
        ASSERT_TRUE(channel.connect(5));
        ASSERT_TRUE(channel.write("status", 6, written, 1000));
        ASSERT_TRUE(TestWait::waitUntil([&] { return web.received() == 6; }, WaitMs));
    }
    ASSERT_TRUE(QFile::remove(path));
    renameOver(install.path(QLatin1String(File)), "# none\n");
    s_now += Second;

    EXPECT_FALSE(channel.write("status", 6, written, 1000));
    EXPECT_EQ(channel.lastError(), EPIPE);
    EXPECT_FALSE(channel.isConnected());
    CountingListener root(path, 0, 0);
    ASSERT_TRUE(root.ready());
    ASSERT_TRUE(channel.connect(5));
    EXPECT_TRUE(channel.write("status", 6, written, 1000));
    EXPECT_TRUE(TestWait::waitUntil([&] { return root.received() == 6; }, WaitMs));
    EXPECT_TRUE(log.linesWith(QStringLiteral("Not talking to")).isEmpty()) << log.text().toStdString();
}

// The workers' event reports to an event daemon of the web server's user,
// declared; that daemon ends and its line goes. The next report fails as on
// a broken connection and says nothing of the user of a process that answers
// no more; the next connect reaches root's event daemon at the name.
TEST(DaemonUsersConnections, AReportWhoseDaemonEndedBeforeItsLineWentIsBrokenNotRefused)
{
    const passwd* entry = ::getpwnam("www-data");
    if (!OtherUserProcess::isPossible() || !entry)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    KDaemonUsersTesting::setClock(testClock);
    TestLogCapture log;
    const KDebug::StreamId reportsLog = KDO;
    KDO = log.id();
    const auto restore = qScopeGuard([reportsLog] {
        KDO = reportsLog;
        KDaemonUsersTesting::setClock(nullptr);
        KDaemonUsers::take(QString());
    });
    TestInstallation install;
    ASSERT_TRUE(install.isValid());
    ASSERT_NO_FATAL_FAILURE(declare(install));
    QTemporaryDir dir;
    ASSERT_NO_FATAL_FAILURE(openToAll(dir));
    const QString path = dir.filePath(QStringLiteral("monitor_events.sock"));
    const auto sent = [](KMNetworkClient& client) {
        try {
            client.send(QByteArray(241, 'e'));
            return true;
        } catch (const KException&) {
            return false;
        }
    };

    KMNetworkClient events(path);
    {
        CountingListener web(path, entry->pw_uid, entry->pw_gid);
        ASSERT_TRUE(web.ready());
        ASSERT_TRUE(sent(events));
        ASSERT_TRUE(TestWait::waitUntil([&] { return web.received() > 0; }, WaitMs));
    }
    ASSERT_TRUE(QFile::remove(path));
    renameOver(install.path(QLatin1String(File)), "# none\n");
    s_now += Second;

    CountingListener root(path, 0, 0);
    ASSERT_TRUE(root.ready());
    // The first report meets the broken connection; at the latest the next
    // one connects anew and reaches root's.
    if (!sent(events)) {
        EXPECT_TRUE(sent(events));
    }
    EXPECT_TRUE(TestWait::waitUntil([&] { return root.received() > 0; }, WaitMs));
    EXPECT_TRUE(log.linesWith(QStringLiteral("Not talking to")).isEmpty()) << log.text().toStdString();
}

namespace
{
/// Until the agent's log, from `from` on, says `text` `count` times.
bool waitForCount(const NodeAgent& agent, int from, const QString& text, int count, int ms)
{
    return TestWait::waitUntil([&] { return agent.log().mid(from).count(text) >= count; }, ms, 100);
}

QString taskdMessages(const GuiDatabase& gui)
{
    return gui.value(
        QStringLiteral("SELECT count(*) FROM NCA_MESSAGES WHERE NODE_ID = 0 AND MSG_KEY = 'taskd' AND TYPE = 7"));
}
} // namespace

// The node agent talks to a job queue of the web server's user, declared; root
// takes the line away, restarting nothing. Within a few seconds the agent has
// closed its channel to that listener, said why once, sends it nothing more,
// and the GUI shows the job queue offline, until one of the user declared now
// (root's) answers at the channel.
TEST(DaemonUsersConnections, TheAgentClosesItsChannelToAJobQueueWhoseLineWentAndShowsItOffline)
{
    if (!OtherUserProcess::isPossible())
        GTEST_SKIP() << "needs root: the job queue's stand-in runs as the web server's user beside a root agent";
    MonitorNode node;
    ASSERT_TRUE(node.isValid()) << node.error().toStdString();
    ASSERT_TRUE(NodeAgent::installPhp(node));
    node.setDirectives(QStringLiteral("etc/nca.ini"), {{"kovo_server_daemon.blueprint_check_interval", "1"},
                                                       {"kovo_server_daemon.log_verbosity_level", "5"}});
    const TestKovoHost::Identity web = node.worker();
    ASSERT_NE(web.uid, 0u);
    const QString declaration = node.installedPath(QLatin1String(File));
    node.writeFile(QLatin1String(File), "taskd=www-data\n");
    ASSERT_EQ(::chmod(QFile::encodeName(node.path(QLatin1String(File))).constData(), 0644), 0);

    const QString channel = node.path(QStringLiteral("tmp/nca_taskd.sock"));
    std::unique_ptr<CountingListener> taskd(
        new CountingListener(channel, uid_t(web.uid), gid_t(web.gid), channelStatusReply()));
    ASSERT_TRUE(taskd->ready());
    NodeAgent agent(node);
    const auto stop = qScopeGuard([&] {
        agent.terminate();
        agent.endProcessesOfInstallation();
    });
    ASSERT_TRUE(agent.start());
    ASSERT_TRUE(agent.waitUntilUp()) << agent.log().toStdString();
    GuiDatabase gui(node);
    ASSERT_TRUE(waitForCount(agent, 0, QStringLiteral("Node status updated"), 3, NodeAgent::LongWaitMs))
        << agent.log().toStdString();
    ASSERT_TRUE(agent.log().contains(QStringLiteral("Connection to ' nca_taskd ' established successfully")))
        << agent.log().toStdString();
    EXPECT_EQ(taskdMessages(gui), QStringLiteral("0")) << agent.log().toStdString();
    EXPECT_GT(taskd->received(), 0);
    EXPECT_EQ(taskd->connections(), 1);
    EXPECT_EQ(taskd->open(), 1);

    // Root takes the line away, as an operator edits the file.
    const int changed = agent.log().size();
    ASSERT_EQ(node.execute(QStringLiteral("sed"), {QStringLiteral("-i"), QStringLiteral("/^taskd=/d"), declaration}), 0);
    const QString refusal =
        QStringLiteral("Not talking to %1: it is answered by user %2, not by the taskd daemon")
            .arg(channel, QString::number(web.uid));
    EXPECT_TRUE(TestWait::waitUntil([&] { return taskd->open() == 0; }, WaitMs, 100))
        << agent.log().mid(changed).toStdString();
    EXPECT_TRUE(TestWait::waitUntil([&] { return taskdMessages(gui) == QLatin1String("1"); }, WaitMs, 100))
        << agent.log().mid(changed).toStdString();
    // Two more checks of the daemons: the listener hears nothing more, and
    // the refusal was said once.
    const qint64 heard = taskd->received();
    const int closedAt = agent.log().size();
    EXPECT_TRUE(waitForCount(agent, closedAt, QStringLiteral("Node status updated"), 2, WaitMs));
    EXPECT_EQ(taskd->received(), heard);
    EXPECT_EQ(taskd->open(), 0);
    EXPECT_EQ(agent.log().mid(changed).count(refusal), 1) << agent.log().mid(changed).toStdString();
    EXPECT_TRUE(agent.running());

    // A job queue of root's at the channel: the agent reaches it, and the
    // message goes.
    taskd.reset();
    ASSERT_TRUE(QFile::remove(channel));
    CountingListener root(channel, 0, 0, channelStatusReply());
    ASSERT_TRUE(root.ready());
    EXPECT_TRUE(TestWait::waitUntil([&] { return root.received() > 0 && taskdMessages(gui) == QLatin1String("0"); },
                                    WaitMs, 100))
        << agent.log().mid(changed).toStdString();
    EXPECT_EQ(agent.terminate(), 0);
}
