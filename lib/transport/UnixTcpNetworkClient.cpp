#include "UnixTcpNetworkClient.h"

#include "KConnectionException.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

UnixTcpNetworkClient::UnixTcpNetworkClient(const char* host, quint16 port)
    : _host(QString::fromLatin1(host)), _port(port)
{
}

UnixTcpNetworkClient::~UnixTcpNetworkClient() = default;

void UnixTcpNetworkClient::connect()
{
    disconnect();
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_fd == -1)
        throw KConnectionException(messageFormat(KN_TCP_CREATE) + QLatin1Char('(') + kSafeNetworkErrorStr() +
                                       QLatin1Char(')'),
                                   __FILE__, __LINE__);
    const QString hostText = _host.toString();
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(_port);
    // Only a numeric IPv4 address gives a usable address.
    address.sin_addr.s_addr = ::inet_addr(hostText.toLatin1().constData());
    connectWithTimeout(&address, sizeof(address), hostText, PendingErrorReport::ConnectFailed);
}
