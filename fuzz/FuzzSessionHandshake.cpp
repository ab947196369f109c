// What a session daemon sends in the handshake, as the session module reads
// it: the challenge's length and bytes, then the digest-protected record of
// protocol id, ip and port. Whatever arrives, the handshake answers true or
// false or throws the network client's KException, and never reads beyond
// what a challenge may be.
#include "KException.h"
#include "KNetworkClient.h"
#include "SessionConnection.h"
#include "SessionHost.h"
#include "SessionProtocol.h"
#include "sess_cluster_globals.h"

#include <QtCore/QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

struct Listener
{
    QTemporaryDir dir;
    QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("sessd.sock")));
    int fd = -1;

    Listener()
    {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()) + 1);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
            std::abort();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 32 * 1024)
        return 0;
    static Listener listener;
    static KNetworkClient client;
    client.setWaitTimeout(5000);
    sess_cluster_globals.network_client = &client;
    set_protocols_offset();
    SC = KDebug::DEVNULL;
    client.connect(listener.path.constData());
    pollfd p{listener.fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1)
        std::abort();
    const int peer = ::accept(listener.fd, nullptr, nullptr);
    // Small inputs fit the socket's buffer: written whole, then the peer is
    // gone, so that every read past them fails instead of waiting.
    if (peer < 0 || (size > 0 && ::send(peer, data, size, MSG_NOSIGNAL) != ssize_t(size)))
        std::abort();
    ::shutdown(peer, SHUT_WR);
    _Host host{0, 0, 0};
    try {
        handshake(QByteArray("1381257733"), &host);
    } catch (const KException&) {
    }
    ::close(peer);
    client.disconnect();
    return 0;
}
