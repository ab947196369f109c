#ifndef JQCLISTATUSSERVER_H
#define JQCLISTATUSSERVER_H

#include "KDebug.h"
#include "KovoServerInfo.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtNetwork/QLocalSocket>

#include <functional>

#include <sys/types.h>

class JqCliStatusMessage;
class QLocalServer;

/// The local socket to which running command-line jobs report progress and
/// their logical outcome: one message per connection, acknowledged on
/// accept and read once the job's process has closed it. Lives on a thread
/// of its own; each message goes to the deliver function (the execution
/// thread's queue), which owns it from then on.
class JqCliStatusServer : public QObject
{
public:
    using Deliver = std::function<void(JqCliStatusMessage*)>;

    JqCliStatusServer(KDebug::StreamId log, const QString& installDir, Deliver deliver);
    ~JqCliStatusServer() override;

    static QString getSocketPath(const QString& root);
    /// The frame without its length prefix; empty (and a warning) when it
    /// has none.
    static QByteArray jsonFromMessage(const QByteArray& frame, KDebug::StreamId log);

    /// Opens the socket; run once on the server's thread.
    void onStarted();
    /// Removes the socket file this server bound, when it is still the one
    /// at the name; called as the daemon stops.
    void removeOwnSocket();
    /// A job's process has ended: take in what it wrote and analyse the
    /// connections it closed, so its last message is delivered before its
    /// end is handled.
    void onCliProcsFinished();
    void analyzeMessage(const QByteArray& frame);

private:
    void onNewCliStatusConnection();
    void handleNewConnection(QLocalSocket* socket);
    void sendOk(QLocalSocket* socket);
    void readCliMessages();
    void onCliStatusDisconnected();
    void onCliStatusError(QLocalSocket::LocalSocketError error);
    void noteOwnSocket(const QByteArray& path);

    KDebug::StreamId _log;
    KovoServerInfo _info;
    Deliver _deliver;
    QLocalServer* _server = nullptr;
    QList<QLocalSocket*> _connections;
    QHash<QLocalSocket*, QByteArray> _buffers;
    /// The socket file bound by this server, known by its device and inode.
    QByteArray _ownPath;
    dev_t _ownDevice = 0;
    ino_t _ownInode = 0;
};

#endif // JQCLISTATUSSERVER_H
