#include "NCAIpcServerThread.h"

#include "KException.h"
#include "KJSONRoot.h"
#include "KNamedPipeClient.h"
#include "KNamedPipeConnectionsServer.h"
#include "KNamedPipeServer.h"
#include "NCAIpcProtocol.h"
#include "NCAIpcServer.h"

#include <cstring>
#include <exception>
#include <unistd.h>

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
    // daemon does not sit out the rest of the accept wait (a second).
    KNamedPipeClient wake(_channelName.constData());
    if (wake.connect(0))
        wake.disconnect();
    join();
    KLOG(_log, KDebug::KDBG3) << "Shutting down NCA IPC Server thread...done";
}

void NCAIpcServerThread::pause(int ms)
{
    for (int waited = 0; waited < ms && !_stop.load(); waited += 50)
        ::usleep(50 * 1000);
}

void NCAIpcServerThread::run()
{
    KLOG(_log, KDebug::KDBG3) << "Starting NCA IPC Server thread...";
    const NCAIpcServer::Timings timings = _endpoint->timings();
    KNamedPipeConnectionsServer listener(_channelName.constData(), _log);
    // Listening from the socket's creation on, not only after the first wait.
    _listening.store(listener.isListening());
    while (!_stop.load()) {
        std::unique_ptr<KNamedPipeServer> connection = listener.waitForNewConnection(timings.acceptWaitMs);
        _listening.store(listener.isListening());
        if (!listener.isListening()) {
            // The wait returns at once without a socket: pace the retries.
            pause(timings.acceptWaitMs);
            continue;
        }
        if (!connection)
            continue;
        if (_stop.load())
            break; // the stop's own wake-up, or a peer too late to be served
        serve(*connection);
        KLOG(_log, KDebug::KDBG1) << "Closing connection to NCA";
        connection->disconnect();
    }
    _listening.store(false);
}

void NCAIpcServerThread::serve(KNamedPipeServer& connection)
{
    const NCAIpcServer::Timings timings = _endpoint->timings();
    int idle = 0;
    while (!_stop.load()) {
        QByteArray header;
        if (!connection.readMsg(sizeof(qint32), header, timings.headerWaitSec)) {
            if (connection.isLostConnection()) {
                KLOG(_log, KDebug::KDBG1) << "Lost connection to NCA." << connection.getLastErrorString();
                return;
            }
            if (connection.lastError() != KNamedPipe::TimedOut) {
                KLOG(_log, KDebug::KDBG1) << "Failed to read message from NCA." << connection.getLastErrorString();
                return;
            }
            if (++idle > timings.idleWaits) {
                KLOG(_log, KDebug::KDBG1) << "Did not receive heartbeat request from NCA in the last"
                                          << timings.idleWaits * timings.headerWaitSec
                                          << "seconds. Closing connection";
                return;
            }
            continue;
        }
        qint32 length = 0;
        std::memcpy(&length, header.constData(), sizeof(length));
        QByteArray body;
        // A negative length widens to a size above the limit and fails there.
        if (!connection.readMsg(quint64(qint64(length)), body, timings.bodyTimeoutSec)) {
            KLOG(_log, KDebug::KDBG1) << "Failed to read message body from NCA. " << connection.getLastErrorString();
            return;
        }
        try {
            const KJSONRoot request(body);
            KJSONElement document(nullptr);
            try {
                document = request.toElement();
            } catch (const KException&) {
                // Not JSON: dropped without an answer; the connection stays.
                idle = 0;
                continue;
            }
            if (document.namedObject(QStringLiteral("type")).toInt() == 0)
                doHandleStatusCommand(connection);
            else
                _endpoint->doHandleCommand(connection, request);
        } catch (const KException& e) {
            KLOG(_log, KDebug::KERROR) << "JSON parse error: " << e.what();
            return;
        } catch (const std::exception& e) {
            // A handler's own failure ends its connection, never the daemon.
            KLOG(_log, KDebug::KERROR) << "Command handler failed: " << e.what();
            return;
        }
        idle = 0;
    }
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
