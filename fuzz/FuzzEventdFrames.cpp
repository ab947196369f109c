// Frames on the event daemon's sockets as its socket server reads them: a
// 4-byte big-endian length and the message, as many as the peer sends on one
// connection. The first input byte chooses the socket: the events socket,
// whose messages are read as event reports, or the commands socket, whose
// messages are read as commands and answered. Lengths and bodies are whatever
// the peer sent: the server must refuse what is broken, never read past it or
// allocate what a length announces beyond its limit.
#include "FuzzSocketPeer.h"
#include "KDOLog.h"
#include "KException.h"
#include "KMCommand.h"
#include "KMCommandSerialization.h"
#include "KMEventsReport.h"
#include "KMNetworkServer.h"
#include "KMonitorDefines.h"
#include "MonitorLog.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace
{
/// Reads each message as the daemon's consumer reads a queued report.
class EventsHandler : public TransportMessageHandler
{
public:
    void messageReceived(CommMessage message, ConnectionContext*) override
    {
        KMEventsReport report(0, 0);
        report.unserialize(message);
    }
};

/// Reads each message as a command and answers it, as the daemon does.
class CommandsHandler : public TransportMessageHandler
{
public:
    explicit CommandsHandler(KMNetworkServer& server) : _server(server) {}
    void messageReceived(CommMessage message, ConnectionContext* context) override
    {
        try {
            KMCommand command;
            KMCommandSerialization().unserialize(message, &command);
        } catch (const KException&) {
            // an unknown command type: refused, answered all the same
        }
        _server.replyToMessage(context);
    }

private:
    KMNetworkServer& _server;
};

struct Daemon
{
    QTemporaryDir dir;
    KMNetworkServer server;
    EventsHandler events;
    CommandsHandler commands{server};
    QByteArray eventsSocket;
    QByteArray commandsSocket;
    std::thread loop;

    ~Daemon()
    {
        server.shutdown();
        if (loop.joinable())
            loop.join();
    }
};

Daemon* s_daemon = nullptr;

void stopDaemon()
{
    delete s_daemon;
    s_daemon = nullptr;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MON_LOG = KDebug::DEVNULL;
    KDO = KDebug::DEVNULL;
    KMonitorDefines::loadLookupTables();
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    s_daemon = new Daemon;
    if (!s_daemon->dir.isValid())
        std::abort();
    const QString events = s_daemon->dir.filePath(QStringLiteral("events.sock"));
    const QString commands = s_daemon->dir.filePath(QStringLiteral("commands.sock"));
    s_daemon->eventsSocket = QFile::encodeName(events);
    s_daemon->commandsSocket = QFile::encodeName(commands);
    s_daemon->server.addListener(QStringLiteral("unix://") + events, &s_daemon->events);
    s_daemon->server.addListener(QStringLiteral("unix://") + commands, &s_daemon->commands);
    s_daemon->loop = std::thread([] { s_daemon->server.startup(); });
    for (int waited = 0; !acceptsConnections(s_daemon->eventsSocket) || !acceptsConnections(s_daemon->commandsSocket);
         waited += 5) {
        if (waited > 30000)
            std::abort();
        QThread::msleep(5);
    }
    std::atexit(stopDaemon);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 65536)
        return 0;
    sendAsOneConnection((data[0] & 1) ? s_daemon->commandsSocket : s_daemon->eventsSocket, data + 1, size - 1);
    return 0;
}
