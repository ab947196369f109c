/*
 * Sends messages to the event daemon through one socket client, whose kind is picked once in the
 * constructor. Sending makes the connection: a failed write leads to a wait, a disconnect, a
 * connect and another write. Receiving uses whatever connection the last send left. A constructor
 * failure isn't thrown but kept as a null client, which send and receive then report as an
 * exception.
 */
#include "KMNetworkClient.h"

#include "AbstractUnixNetworkClient.h"
#include "KConnectionException.h"
#include "MonitorLog.h"
#include "KReadException.h"
#include "KURI.h"
#include "KWriteException.h"
#include "UnixDomainNetworkClient.h"
#include "UnixTcpNetworkClient.h"

#include <QtCore/QThread>

#include <unistd.h>

namespace
{
// The events and commands sockets this client reaches are the event daemon's.
const KDaemonPeer::Program Daemon = KDaemonPeer::Eventd;
} // namespace

KMNetworkClient::KMNetworkClient(const QString& clientParameter) : _networkClient(nullptr)
{
    KLOG(MON_LOG, KDebug::KDBG3) << "KMNetworkClient::KMNetworkClient-> clientParameter:" << clientParameter;
    try {
        KURI uri;
        const bool isUri = uri.parse(clientParameter, MON_LOG);
        if (isUri && uri.getUriType() == KURI::kTcp)
            _networkClient = new UnixTcpNetworkClient(uri.getHost().toLatin1().constData(),
                                                      static_cast<quint16>(uri.getPort()));
        else if (isUri && uri.getUriType() == KURI::kUnix)
            _networkClient = new UnixDomainNetworkClient(uri.getPath().toLocal8Bit().constData(), Daemon);
        else
            _networkClient = new UnixDomainNetworkClient(clientParameter.toLocal8Bit().constData(), Daemon);
    } catch (const KException& e) {
        // Creating the object never fails on a KException; the caller first learns of it when send
        // or receive throws.
        KLOG(MON_LOG, KDebug::KERROR) << e.what();
        _networkClient = nullptr;
    }
}

KMNetworkClient::~KMNetworkClient()
{
    KLOG(MON_LOG, KDebug::KDBG2) << static_cast<qint64>(::getpid()) << "~KMNetworkClient called";
    if (_networkClient) {
        try {
            // An exception leaving a destructor would end the process, so a failed disconnect is
            // dropped and the client is still deleted.
            _networkClient->disconnect();
        } catch (const KException&) {
        }
        delete _networkClient;
        _networkClient = nullptr;
    }
    KLOG(MON_LOG, KDebug::KDBG2) << "~KMNetworkClient completed";
}

void KMNetworkClient::startup() {}

void KMNetworkClient::shutdown()
{
    if (_networkClient) {
        try {
            _networkClient->disconnect();
        } catch (const KConnectionException&) {
        }
    }
    KLOG(MON_LOG, KDebug::KDBG2) << static_cast<qint64>(::getpid()) << "KMNetworkClient:: shutdown called";
}

void KMNetworkClient::send(QByteArray message)
{
    if (message.isEmpty())
        throw KException("KMNetworkClient::send-> Got empty msg to send");
    if (!_networkClient)
        throw KException("Failed to Send Message");

    // If each reconnect works but each write fails, the calling thread sleeps 1 + 500 + 500 + 500
    // = 1501 ms before the throw. Only KWriteException is retried; other exceptions from the write
    // go straight to the caller.
    const int attempts = 4;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        try {
            _networkClient->sendMessage(message);
            KLOG(MON_LOG, KDebug::KDBG2) << "KMNetworkClient::send-> Message Sent!";
            return;
        } catch (const KWriteException& e) {
            // A new client has no socket yet: its first write fails at once and
            // reconnects after a millisecond; later failures wait longer.
            const bool first = attempt == 0;
            KLOG(MON_LOG, KDebug::KDBG2) << static_cast<qint64>(::getpid())
                                         << " KMNetworkClient::send-> Failed to Send Message:" << e.what()
                                         << (first ? "- Trying to reconnect..." : "- Try to reconnect in 500 milli");
            QThread::msleep(first ? 1 : 500);
        }
        try {
            // The old connection is dropped before a new one is opened; an error here doesn't
            // matter, since that connection has already failed.
            _networkClient->disconnect();
        } catch (const KException&) {
        }
        try {
            _networkClient->connect();
        } catch (const KConnectionException& e) {
            KLOG(MON_LOG, KDebug::KDBG1) << e.what();
            // A refused connection ends the attempts at once, so with no daemon listening send
            // gives up after about a millisecond, not after all four writes.
            break;
        }
    }
    throw KException("Failed to Send Message");
}

void KMNetworkClient::receive()
{
    if (!_networkClient)
        throw KException("Failed to Receive Message");
    _networkClient->receiveMessage();
}

void KMNetworkClient::setReceiveTimeout(int ms)
{
    // The cast yields null for a null client as well, so after a failed constructor this does
    // nothing.
    if (auto* client = dynamic_cast<AbstractUnixNetworkClient*>(_networkClient))
        client->setReceiveTimeoutMs(ms);
}
