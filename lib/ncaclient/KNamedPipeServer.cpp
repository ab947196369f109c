/*
 * Takes ownership of an accepted descriptor; disconnect closes it and stores -1, so a second call,
 * such as the destructor's, closes nothing twice.
 */
#include "KNamedPipeServer.h"

#include <sys/socket.h>
#include <unistd.h>

KNamedPipeServer::KNamedPipeServer(const QByteArray& path, int fd) : KNamedPipe(path)
{
    setDescriptor(fd);
}

KNamedPipeServer::~KNamedPipeServer()
{
    disconnect();
}

int KNamedPipeServer::disconnect()
{
    setLastError(0);
    const int fd = descriptor();
    if (fd == -1)
        return -1;
    const int result = ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    setDescriptor(-1);
    return result;
}
