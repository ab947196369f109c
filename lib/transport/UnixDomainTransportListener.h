#ifndef UNIXDOMAINTRANSPORTLISTENER_H
#define UNIXDOMAINTRANSPORTLISTENER_H

#include "TransportListener.h"

#include <QtCore/QString>


/// Accepts connections on one Unix-domain socket file for a transport. The
/// file is created by the listener thread, in one step over an old socket
/// left at the path and anything another user put there
/// (KFileUtils::bindSocketOver), given its owner and mode 0660, and stays on
/// disk after a stop.
class UnixDomainTransportListener : public TransportListener
{
public:
    static const int ListenBacklog = 200;

    UnixDomainTransportListener(TransportAcceptHandler* acceptHandler, Transport* transport, const QString& path);
    ~UnixDomainTransportListener() override;

    /// The owner the socket file is given; set before the thread starts.
    void setSocketFileOwner(unsigned int uid, unsigned int gid);
    const QString& socketPath() const { return _socketPath; }
    /// Frees the socket's name ahead of the listener thread's bind (see
    /// KFileUtils::clearSharedName), so that a daemon's start can refuse a
    /// name it cannot have; throws KConnectionException (KDO Fatal, "can't
    /// remove the socket file") naming the path and what is there.
    void clearSocketPath() const;
    /// Bound at the path and removed again (the name stays free).
    QString bindProblem() override;

protected:
    void processIteration() override;
    void preProcess() override;
    void postProcess() override;
    void handleError(const KException& error) override;

private:
    /// A socket bound at the path, or -1 with `problem` saying why not.
    int bindSocket(QString& problem) const;

    QString _socketPath;
    int _socketFd;
    quint32 _ownerGid;
    quint32 _ownerUid;
};

#endif // UNIXDOMAINTRANSPORTLISTENER_H
