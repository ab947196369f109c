#ifndef KNAMEDPIPECONNECTIONSSERVER_H
#define KNAMEDPIPECONNECTIONSSERVER_H

#include "KDebug.h"

#include <QtCore/QByteArray>

#include <memory>
#include <sys/types.h>

class KNamedPipeServer;

/// The listening socket of one channel, at the path the connecting side
/// derives from the same channel name. The socket file is made with mode 0660,
/// so only the daemon's user and group can connect (a peer of any other user
/// is refused even when the file's mode was widened), and is removed again when
/// the listener goes, unless another listener has taken the path since.
class KNamedPipeConnectionsServer
{
public:
    /// Tries once to listen; a failure is logged and retried by the next wait.
    KNamedPipeConnectionsServer(const char* channelName, KDebug::StreamId log);
    ~KNamedPipeConnectionsServer();

    /// The next connection within `timeoutMs`, or none (time-out, failure, or
    /// no listening socket, in which case it returns at once).
    std::unique_ptr<KNamedPipeServer> waitForNewConnection(int timeoutMs);

    bool isListening() const { return _fd != -1; }
    /// The listening socket, -1 when there is none; for a caller's own poll.
    int descriptor() const { return _fd; }
    const QByteArray& path() const { return _path; }

private:
    KNamedPipeConnectionsServer(const KNamedPipeConnectionsServer&) = delete;
    KNamedPipeConnectionsServer& operator=(const KNamedPipeConnectionsServer&) = delete;

    int initNewInstance();
    /// Root, the daemon's own user, or a member of its group.
    bool peerAllowed(int fd) const;
    void fail(const char* what, int error);

    QByteArray _path;
    KDebug::StreamId _log;
    int _fd;
    /// The socket file this listener made, to remove only that one.
    dev_t _device;
    ino_t _inode;
    /// A failing set-up is logged once until it works again, not every wait.
    bool _failureLogged;
};

#endif // KNAMEDPIPECONNECTIONSSERVER_H
