// Frames on the event daemon's sockets as its socket transport reads them: a
// 4-byte big-endian length and the message, as many as the peer sends on one
// connection. The first input byte chooses the socket: the events socket,
// whose messages are read as event reports, or the commands socket, whose
// messages are read as commands and answered. Lengths and bodies are whatever
// the peer sent: the server must refuse what is broken, never read past it or
// allocate what a length announces beyond its limit.
//
// The transport's frame reader is driven directly on one end of a socket
// pair, without its poll loop, so that an input costs what reading it costs.
#include "AbstractUnixConnectionContext.h"
#include "KDOLog.h"
#include "KException.h"
#include "KMCommand.h"
#include "KMCommandSerialization.h"
#include "KMEventsReport.h"
#include "KMonitorDefines.h"
#include "MonitorLog.h"
#include "TransportMessageHandler.h"
#include "UnixTransport.h"

#include <QtCore/QUuid>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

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
    explicit CommandsHandler(UnixTransport& transport) : _transport(transport) {}
    void messageReceived(CommMessage message, ConnectionContext* context) override
    {
        try {
            KMCommand command;
            KMCommandSerialization().unserialize(message, &command);
        } catch (const KException&) {
            // an unknown command type: refused, answered all the same
        }
        _transport.postMessage(QByteArrayLiteral("reply"), context);
    }

private:
    UnixTransport& _transport;
};

struct Server
{
    UnixTransport events;
    UnixTransport commands;
    EventsHandler eventsHandler;
    CommandsHandler commandsHandler{commands};
    const QUuid listenerId = QUuid::createUuid();

    Server()
    {
        events.setMessageHandler(&eventsHandler);
        commands.setMessageHandler(&commandsHandler);
    }
};

Server* s_server = nullptr;

void stopServer()
{
    delete s_server;
    s_server = nullptr;
}

/// Empties what the server answered, so that answers never fill the pair.
void discardAnswers(int fd)
{
    char buffer[4096];
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MON_LOG = KDebug::DEVNULL;
    KDO = KDebug::DEVNULL;
    KMonitorDefines::loadLookupTables();
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    s_server = new Server;
    std::atexit(stopServer);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 65536)
        return 0;
    UnixTransport& transport = (data[0] & 1) ? s_server->commands : s_server->events;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
        std::abort();
    const int peer = pair[1];
    auto* context =
        new AbstractUnixConnectionContext(new int(pair[0]), ConnectionContext::UNIX_DOMAIN_SOCKET, s_server->listenerId);
    const uint8_t* bytes = data + 1;
    const size_t length = size - 1;
    size_t sent = 0;
    bool writing = true;
    for (;;) {
        if (writing) {
            const ssize_t n = ::send(peer, bytes + sent, length - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += size_t(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                writing = false; // the server closed early: refused
            } else if (sent == length) {
                ::shutdown(peer, SHUT_WR);
                writing = false;
            }
        }
        bool open;
        try {
            open = transport.readAvailable(context);
        } catch (const KException&) {
            open = false; // a failed read: the context is gone
        }
        discardAnswers(peer);
        if (!open)
            break;
    }
    ::close(peer);
    return 0;
}
