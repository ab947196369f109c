#include "NCAIpcServerThread.h"

#include "KException.h"
#include "KJSONRoot.h"
#include "KNamedPipeClient.h"
#include "KNamedPipeConnectionsServer.h"
#include "KNamedPipeServer.h"
#include "NCAIpcProtocol.h"
#include "NCAIpcServer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <poll.h>
#include <unistd.h>
#include <vector>

NCAIpcServerThread::NCAIpcServerThread(NCAIpcServer* endpoint, KDebug::StreamId log, const QByteArray& channelName)
    : _stop(false), _listening(false), _log(log), _channelName(channelName), _endpoint(endpoint)
{
    // Replies go out with MSG_NOSIGNAL, so a peer that has gone gives an error
    // and no SIGPIPE; the signal mask of the starting thread is left alone.
    _name = QStringLiteral("NCAIpcServer");
}

NCAIpcServerThread::~NCAIpcServerThread() = default;

void NCAIpcServerThread::signalStop()
{
    bool expected = false;
    if (_stop.compare_exchange_strong(expected, true))
        KLOG(_log, KDebug::KDBG3) << "Shutting down NCA IPC Server thread...";
}

void NCAIpcServerThread::stop()
{
    signalStop();
    // A connection ends the wait for the next one at once: the stop of a
    // daemon does not sit out the rest of the wait. The listener is this
    // process's own, whatever the declaration says of its user by now.
    KNamedPipeClient::knock(_channelName.constData());
    join();
    KLOG(_log, KDebug::KDBG3) << "Shutting down NCA IPC Server thread...done";
}

void NCAIpcServerThread::pause(int ms)
{
    for (int waited = 0; waited < ms && !_stop.load(); waited += 50)
        ::usleep(50 * 1000);
}

namespace
{
/// Connections served at once; more wait in the listening socket's backlog.
const size_t MaxConnections = 8;

qint64 monotonicMs()
{
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

struct Client
{
    std::unique_ptr<KNamedPipeServer> pipe;
    qint64 lastCommandMs;
};
} // namespace

void NCAIpcServerThread::run()
{
    KLOG(_log, KDebug::KDBG3) << "Starting NCA IPC Server thread...";
    const NCAIpcServer::Timings timings = _endpoint->timings();
    // Silent for longer than this many waits for a header: closed.
    const qint64 idleLimitMs = qint64(timings.idleWaits + 1) * timings.headerWaitSec * 1000;
    KNamedPipeConnectionsServer listener(_channelName.constData(), _log);
    // Listening from the socket's creation on, not only after the first wait.
    _listening.store(listener.isListening());
    std::vector<Client> clients;
    const auto close = [this](Client& client) {
        KLOG(_log, KDebug::KDBG1) << "Closing connection to NCA";
        client.pipe->disconnect();
    };
    while (!_stop.load()) {
        if (!listener.isListening()) {
            // The wait tries to listen again and returns at once without a socket.
            std::unique_ptr<KNamedPipeServer> connection = listener.waitForNewConnection(timings.acceptWaitMs);
            _listening.store(listener.isListening());
            if (connection)
                clients.push_back({std::move(connection), monotonicMs()});
            else if (!listener.isListening())
                pause(timings.acceptWaitMs);
            continue;
        }
        _listening.store(true);
        std::vector<pollfd> entries;
        for (const Client& client : clients)
            entries.push_back({client.pipe->descriptor(), POLLIN, 0});
        const bool accepting = clients.size() < MaxConnections;
        if (accepting)
            entries.push_back({listener.descriptor(), POLLIN, 0});
        const int wait = qBound(1, timings.acceptWaitMs, 1000);
        if (::poll(entries.data(), nfds_t(entries.size()), wait) < 0 && errno != EINTR) {
            KLOG(_log, KDebug::KERROR) << "poll on the channel failed:" << std::strerror(errno);
            pause(wait);
            continue;
        }
        const qint64 now = monotonicMs();
        for (size_t i = 0; i < clients.size() && !_stop.load(); ++i) {
            Client& client = clients[i];
            bool keep = true;
            if (entries[i].revents != 0) {
                keep = serveOne(*client.pipe, client.lastCommandMs);
            } else if (now - client.lastCommandMs >= idleLimitMs) {
                KLOG(_log, KDebug::KDBG1) << "Did not receive heartbeat request from NCA in the last"
                                          << timings.idleWaits * timings.headerWaitSec
                                          << "seconds. Closing connection";
                keep = false;
            }
            if (!keep)
                close(client);
        }
        clients.erase(std::remove_if(clients.begin(), clients.end(),
                                     [](const Client& client) { return client.pipe->descriptor() == -1; }),
                      clients.end());
        if (accepting && (entries.back().revents & POLLIN) && !_stop.load()) {
            // Ready: the accept does not block.
            std::unique_ptr<KNamedPipeServer> connection = listener.waitForNewConnection(0);
            if (connection)
                clients.push_back({std::move(connection), monotonicMs()});
        }
    }
    for (Client& client : clients)
        close(client);
    _listening.store(false);
}

bool NCAIpcServerThread::serveOne(KNamedPipeServer& connection, qint64& lastCommandMs)
{
    const NCAIpcServer::Timings timings = _endpoint->timings();
    QByteArray header;
    if (!connection.readMsg(sizeof(qint32), header, timings.headerWaitSec)) {
        if (connection.isLostConnection()) {
            KLOG(_log, KDebug::KDBG1) << "Lost connection to NCA." << connection.getLastErrorString();
            return false;
        }
        if (connection.lastError() != KNamedPipe::TimedOut) {
            KLOG(_log, KDebug::KDBG1) << "Failed to read message from NCA." << connection.getLastErrorString();
            return false;
        }
        return true;
    }
    qint32 length = 0;
    std::memcpy(&length, header.constData(), sizeof(length));
    QByteArray body;
    // A negative length widens to a size above the limit and fails there.
    if (!connection.readMsg(quint64(qint64(length)), body, timings.bodyTimeoutSec)) {
        KLOG(_log, KDebug::KDBG1) << "Failed to read message body from NCA. " << connection.getLastErrorString();
        return false;
    }
    try {
        const KJSONRoot request(body);
        KJSONElement document(nullptr);
        try {
            document = request.toElement();
        } catch (const KException&) {
            // Not JSON: dropped without an answer; the connection stays.
            lastCommandMs = monotonicMs();
            return true;
        }
        if (document.namedObject(QStringLiteral("type")).toInt() == 0)
            doHandleStatusCommand(connection);
        else
            _endpoint->doHandleCommand(connection, request);
    } catch (const KException& e) {
        KLOG(_log, KDebug::KERROR) << "JSON parse error: " << e.what();
        return false;
    } catch (const std::exception& e) {
        // A handler's own failure ends its connection, never the daemon.
        KLOG(_log, KDebug::KERROR) << "Command handler failed: " << e.what();
        return false;
    }
    lastCommandMs = monotonicMs();
    return true;
}

void NCAIpcServerThread::doHandleStatusCommand(KNamedPipeServer& connection)
{
    const QByteArray body = NCAIpcProtocol::statusBody(_endpoint->getDaemonStatus());
    switch (NCAIpcProtocol::writeFrame(connection, body)) {
    case NCAIpcProtocol::HeaderFailed:
        throw KException(QStringLiteral("Failed to send reply header to NCA: %1").arg(connection.getLastErrorString()));
    case NCAIpcProtocol::BodyFailed:
        throw KException(QStringLiteral("Failed to send reply to NCA: %1").arg(connection.getLastErrorString()));
    case NCAIpcProtocol::Written:
        break;
    }
}
