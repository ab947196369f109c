#ifndef KNAMEDPIPESERVER_H
#define KNAMEDPIPESERVER_H

#include "KNamedPipe.h"

/// One connection accepted by a channel's listener. Destroying it closes it.
class KNamedPipeServer : public KNamedPipe
{
public:
    KNamedPipeServer(const QByteArray& path, int fd);
    ~KNamedPipeServer() override;

    /// Clears the last error; -1 when closed, otherwise shuts the socket down,
    /// closes it and returns the result of the shutdown.
    virtual int disconnect();
};

#endif // KNAMEDPIPESERVER_H
