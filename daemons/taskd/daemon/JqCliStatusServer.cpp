#include "JqCliStatusServer.h"

#include "JqCliStatusMessage.h"
#include "KException.h"
#include "KFileUtils.h"
#include "KJSONRoot.h"

#include <QtCore/QFile>
#include <QtNetwork/QLocalServer>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

JqCliStatusServer::JqCliStatusServer(KDebug::StreamId log, const QString& installDir, Deliver deliver)
    : _log(log)
    , _info(installDir, QString())
    , _deliver(std::move(deliver))
{
}

JqCliStatusServer::~JqCliStatusServer()
{
    if (_server) {
        _server->close();
        _server->deleteLater();
    }
}

QString JqCliStatusServer::getSocketPath(const QString& root)
{
    const KovoServerInfo info(root, QString());
    return QStringLiteral("%1/%2").arg(info.getTmp(), QStringLiteral("jobqueue_cli_status"));
}

void JqCliStatusServer::onStarted()
{
    _server = new QLocalServer(this);
    const QString path = getSocketPath(_info.getRoot());
    const QByteArray native = QFile::encodeName(path);
    struct stat info;
    const bool occupied = ::lstat(native.constData(), &info) == 0;
    // Bound over an old socket of ours and whatever another user put at the
    // name, in one step: nothing put there meanwhile leaves the jobs unheard.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool listening = false;
    if (fd >= 0 && KFileUtils::bindSocketOver(fd, path, KFileUtils::OwnSocket, nullptr)) {
        noteOwnSocket(native);
        listening = ::listen(fd, SOMAXCONN) == 0 && _server->listen(fd);
        if (!listening) {
            // Not left at the name for jobs that nobody hears.
            removeOwnSocket();
            ::close(fd);
        }
    } else {
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        if (occupied && ::lstat(native.constData(), &info) == 0)
            KLOG(_log, KDebug::KWARNING) << "Cannot remove server socket" << path
                                         << QString::fromLocal8Bit(strerror(error));
    }
    // Whatever kept the name from us, the plain listen says it in the
    // listening server's own words (and takes a name freed meanwhile).
    if (!listening && _server->listen(path)) {
        noteOwnSocket(native);
        listening = true;
    }
    if (listening) {
        KLOG(_log, KDebug::KDBG1) << "Started CLI status server at" << path;
        // Job processes run as the web server's user when the daemon is
        // root: its group may connect, nobody else.
        if (::geteuid() == 0 && _info.getHttpdGid() != 0) {
            if (::chown(native.constData(), uid_t(-1), gid_t(_info.getHttpdGid())) != 0
                || ::chmod(native.constData(), 0660) != 0)
                KLOG(_log, KDebug::KWARNING) << "Cannot give the status socket to the web server's group" << path
                                             << strerror(errno);
        }
    } else {
        KLOG(_log, KDebug::KERROR) << "Cannot start cli status server." << _server->errorString();
    }
    QObject::connect(_server, &QLocalServer::newConnection, this, [this] { onNewCliStatusConnection(); });
}

void JqCliStatusServer::noteOwnSocket(const QByteArray& path)
{
    struct stat info;
    if (::lstat(path.constData(), &info) != 0 || !S_ISSOCK(info.st_mode))
        return;
    _ownPath = path;
    _ownDevice = info.st_dev;
    _ownInode = info.st_ino;
}

void JqCliStatusServer::removeOwnSocket()
{
    if (_ownPath.isEmpty())
        return;
    // Only the file this server bound: a socket that another process put at
    // the name since then is that process's.
    struct stat info;
    if (::lstat(_ownPath.constData(), &info) == 0 && info.st_dev == _ownDevice && info.st_ino == _ownInode)
        ::unlink(_ownPath.constData());
    _ownPath.clear();
}

void JqCliStatusServer::onNewCliStatusConnection()
{
    KLOG(_log, KDebug::KDBG1) << "New cli status connection";
    if (QLocalSocket* socket = _server->nextPendingConnection())
        handleNewConnection(socket);
    KLOG(_log, KDebug::KDBG2) << "finished handling in JqCliStatusServer::onNewCliStatusConnection";
}

void JqCliStatusServer::handleNewConnection(QLocalSocket* socket)
{
    _connections.append(socket);
    _buffers.insert(socket, QByteArray());
    QObject::connect(socket, &QLocalSocket::readyRead, this, [this] {
        readCliMessages();
        KLOG(_log, KDebug::KDBG2) << "finished handling in JqCliStatusServer::onCliStatusReadyRead";
    });
    QObject::connect(socket, &QLocalSocket::bytesWritten, this, [this](qint64 count) {
        KLOG(_log, KDebug::KDBG3) << "JqCliStatusServer::onCliStatusBytesWritten" << "written" << count << "bytes";
    });
    QObject::connect(socket, &QLocalSocket::disconnected, this, [this] { onCliStatusDisconnected(); });
    QObject::connect(socket, &QLocalSocket::errorOccurred, this,
                     [this](QLocalSocket::LocalSocketError error) { onCliStatusError(error); });
    sendOk(socket);
    KLOG(_log, KDebug::KDBG2) << "finished handling in JqCliStatusServer::handleNewConnection";
}

void JqCliStatusServer::sendOk(QLocalSocket* socket)
{
    KLOG(_log, KDebug::KDBG2) << "Sending OK to client";
    const QByteArray json = JqCliConnectionStatusMsg(0, QString()).toJson();
    const QByteArray frame = QByteArray::number(json.size()) + ':' + json;
    KLOG(_log, KDebug::KDBG2) << "Sending" << frame;
    const qint64 written = socket->write(frame);
    KLOG(_log, KDebug::KDBG2) << "Sent" << written << "bytes" << "out of" << frame << ". Waiting for send confirmation";
    // Written from the event loop rather than waited for: a client that
    // never reads must not stall every other job's reports.
    socket->flush();
}

void JqCliStatusServer::readCliMessages()
{
    KLOG(_log, KDebug::KDBG3) << "JqCliStatusServer::readCliMessages";
    const QList<QLocalSocket*> snapshot = _connections;
    for (QLocalSocket* socket : snapshot) {
        while (socket->bytesAvailable() > 0) {
            const QByteArray bytes = socket->readAll();
            KLOG(_log, KDebug::KDBG3) << "JqCliStatusServer::readCliMessages" << "read" << bytes;
            _buffers[socket].append(bytes);
        }
    }
}

void JqCliStatusServer::onCliProcsFinished()
{
    // A connection whose close the loop has not noticed yet is read, without
    // waiting, until it has nothing more: its last bytes and its close may
    // come in separate reads, and a frame counts only once its sender closed.
    for (QLocalSocket* socket : QList<QLocalSocket*>(_connections))
        while (socket->state() != QLocalSocket::UnconnectedState && socket->waitForReadyRead(0)) {
        }
    readCliMessages();
    onCliStatusDisconnected();
}

void JqCliStatusServer::onCliStatusDisconnected()
{
    for (QLocalSocket* socket : QList<QLocalSocket*>(_connections)) {
        if (socket->state() != QLocalSocket::UnconnectedState)
            continue;
        _buffers[socket].append(socket->readAll());
        const QByteArray frame = _buffers.take(socket);
        _connections.removeAll(socket);
        analyzeMessage(frame);
        socket->deleteLater();
    }
    KLOG(_log, KDebug::KDBG2) << "finished handling in JqCliStatusServer::onCliStatusDisconnected";
}

void JqCliStatusServer::onCliStatusError(QLocalSocket::LocalSocketError error)
{
    for (QLocalSocket* socket : _connections)
        if (socket->error() == error)
            KLOG(_log, KDebug::KWARNING) << "Error in" << static_cast<void*>(socket) << socket->errorString();
    KLOG(_log, KDebug::KDBG2) << "finished handling in JqCliStatusServer::onCliStatusError";
}

QByteArray JqCliStatusServer::jsonFromMessage(const QByteArray& frame, KDebug::StreamId log)
{
    const int colon = frame.indexOf(':');
    if (colon >= 1)
        return frame.mid(colon + 1);
    KLOG(log, KDebug::KWARNING) << "Could not analyze message" << frame << ". Not a valid message";
    return QByteArray();
}

void JqCliStatusServer::analyzeMessage(const QByteArray& frame)
{
    try {
        const QByteArray json = jsonFromMessage(frame, _log);
        KJSONRoot root(json);
        KJSONElement top = root.toElement();
        if (!top.hasObject(QStringLiteral("msgType")))
            return;
        JqCliStatusMessage* message = nullptr;
        switch (top.namedObject(QStringLiteral("msgType")).toInt()) {
        case JqCliStatusMessage::LogicalSuccess:
            message = JqCliLogicalSuccessMsg::fromJson(json);
            break;
        case JqCliStatusMessage::Progress:
            message = JqCliProgressMsg::fromJson(json);
            break;
        case JqCliStatusMessage::LogicalFailure:
            message = JqCliLogicalFailureMsg::fromJson(json);
            break;
        default:
            KLOG(_log, KDebug::KWARNING) << "Unknown JQ cli status message" << json;
            return;
        }
        if (message->jobId > 0) {
            _deliver(message);
        } else {
            KLOG(_log, KDebug::KERROR) << "Invalid job id in message" << frame;
            delete message;
        }
    } catch (const KException& e) {
        KLOG(_log, KDebug::KERROR) << "JqCliStatusServer::analyzeMessage:" << e.what();
    }
}
