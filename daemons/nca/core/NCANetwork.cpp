#include "NCANetwork.h"

#include "KException.h"
#include "NCAIpcProtocol.h"
#include "NCALog.h"

KMutex NCANetwork::MUTEX;

namespace
{
const int StatusTimeoutSec = 5;

NCADaemonStatus offline()
{
    return NCADaemonStatus(NCADaemonStatus::DAEMON_OFFLINE, 0, QString());
}
} // namespace

NCANetwork& NCANetwork::get()
{
    static NCANetwork instance;
    return instance;
}

NCANetwork::NCANetwork()
{
    const struct
    {
        int id;
        const char* name;
    } table[] = {{APD, "apd"}, {TASKD, "taskd"}, {EVENTD, "eventd"}, {SESSD, "sessd"}, {STATSD, "statsd"}};
    for (const auto& entry : table) {
        const QString name = QLatin1String(entry.name);
        _daemons.insert(name, entry.id);
        _channels.insert(entry.id, QLatin1String("nca_") + name);
    }
}

NCANetwork::~NCANetwork()
{
    for (NCAIpcProtocol* channel : qAsConst(_open))
        delete channel;
    _open.clear();
    _channels.clear();
    _daemons.clear();
}

int NCANetwork::getDaemon(const QString& name) const
{
    return _daemons.value(name, -1);
}

int NCANetwork::daemonFromChannel(const QString& channelName) const
{
    for (auto it = _channels.cbegin(); it != _channels.cend(); ++it) {
        if (it.value() == channelName)
            return it.key();
    }
    return -1;
}

NCAIpcProtocol* NCANetwork::connection(int daemon)
{
    if (NCAIpcProtocol* open = _open.value(daemon, nullptr))
        return open;
    const QString channel = _channels.value(daemon);
    if (channel.isEmpty())
        return nullptr;
    NCAIpcProtocol* protocol = new NCAIpcProtocol(NCA_LOG);
    if (!protocol->connect(channel)) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Could not establish connection to '" << channel << "'.";
        delete protocol;
        return nullptr;
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "Connection to '" << channel << "' established successfully";
    _open.insert(daemon, protocol);
    return protocol;
}

void NCANetwork::deleteConnection(int daemon)
{
    delete _open.take(daemon);
}

bool NCANetwork::sendCommand(int daemon, nca::CommandType command)
{
    NCAIpcProtocol* channel = connection(daemon);
    if (!channel)
        return false;
    try {
        return channel->sendCommand(command);
    } catch (const KException&) {
        // Typically a broken pipe: the daemon was restarted, or closed the
        // channel after a minute without a command.
    }
    deleteConnection(daemon);
    channel = connection(daemon);
    if (!channel)
        throw KException(QStringLiteral("Unable to establish connection to daemon '%1'").arg(_channels.value(daemon)));
    try {
        return channel->sendCommand(command);
    } catch (const KException& e) {
        deleteConnection(daemon);
        KLOG(NCA_LOG, KDebug::KDBG1) << "NCANetwork::sendCommand(): " << e.what();
        return false;
    }
}

NCADaemonStatus NCANetwork::readResponse(int daemon, int timeoutSec)
{
    NCAIpcProtocol* channel = connection(daemon);
    if (!channel)
        throw KException("NCANetwork::readResponse(): Could not establish connection to daemon. No connection");
    try {
        return channel->readResponse(timeoutSec);
    } catch (const KException& e) {
        deleteConnection(daemon);
        KLOG(NCA_LOG, KDebug::KDBG1) << "NCANetwork::readResponse(): " << e.what();
        return offline();
    }
}

bool NCANetwork::getDirectiveValue(int daemon, const QString& name, QString& value)
{
    NCAIpcProtocol* channel = connection(daemon);
    if (!channel)
        throw KException("NCANetwork::getDirectiveValue(): Could not establish connection to daemon. No connection");
    try {
        value = channel->getDirectiveValue(name);
        return true;
    } catch (const KException& e) {
        // A late answer must not become the next query's result.
        deleteConnection(daemon);
        KLOG(NCA_LOG, KDebug::KDBG1) << "NCANetwork::getDirectiveValue(): " << e.what();
        return false;
    }
}

NCADaemonStatus NCANetwork::doGetDaemonStatus(int daemon, int timeoutSec)
{
    NCAIpcProtocol* channel = connection(daemon);
    if (!channel)
        return offline();
    try {
        channel->sendCommand(nca::CMD_STATUS);
        return channel->readResponse(timeoutSec);
    } catch (const KException& e) {
        deleteConnection(daemon);
        KLOG(NCA_LOG, KDebug::KDBG1) << "Failed to get daemon status:" << e.what();
        return offline();
    }
}

NCADaemonStatus NCANetwork::getDaemonStatus(int daemon, int /*timeout*/)
{
    const NCADaemonStatus first = doGetDaemonStatus(daemon, StatusTimeoutSec);
    if (first.statusCode != NCADaemonStatus::DAEMON_OFFLINE)
        return first;
    return doGetDaemonStatus(daemon, StatusTimeoutSec);
}

void NCANetwork::closeAllConnections()
{
    for (auto it = _open.begin(); it != _open.end(); ++it) {
        it.value()->disconnect();
        KLOG(NCA_LOG, KDebug::KDBG1) << "closed connection to" << _channels.value(it.key());
        delete it.value();
    }
    _open.clear();
}
