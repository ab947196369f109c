// Frames on the channels between the node agent and its sibling daemons, as
// either end reads them: the bytes arrive at a daemon's channel server (a
// real one, on its own socket, answering status and directive queries), and
// the same bytes arrive at the node agent as replies to a status command and
// to a directive query. Lengths, bodies and JSON are whatever the peer sent:
// each end must refuse what is broken, never read past it or allocate what a
// length announces.
#include "FuzzSocketPeer.h"
#include "KException.h"
#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "KNamedPipe.h"
#include "KNamedPipeServer.h"
#include "NCAIpcProtocol.h"
#include "NCAIpcServer.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
const QByteArray Channel = "nca_fuzz";

/// A daemon's end: status 0, and the asked directives with values.
class Daemon : public NCAIpcServer
{
public:
    Daemon() : NCAIpcServer(KDebug::DEVNULL)
    {
        Timings timings;
        timings.acceptWaitMs = 100;
        timings.bodyTimeoutSec = 5;
        setTimings(timings);
    }
    ~Daemon() override { stopServer(); }

    NCADaemonStatus getDaemonStatus() override { return NCADaemonStatus(); }
    bool doHandleCommand(KNamedPipe& connection, const KJSONRoot& request) override
    {
        const KJSONElement document = request.toElement();
        if (document.namedObject(QStringLiteral("type")).toInt() != nca::CMD_GET_DIRECTIVES)
            return true;
        NCAIpcProtocol::DirectiveValues_t values;
        if (document.hasObject(QStringLiteral("directives")))
            for (const QString& name : document.namedObject(QStringLiteral("directives")).toStringList())
                values.insert(name, QStringLiteral("value of ") + name);
        NCAIpcProtocol(KDebug::DEVNULL).sendDirectivesValue(&connection, values);
        return true;
    }
};

QTemporaryDir* dir = nullptr;
Daemon* server = nullptr;
QByteArray socketPath;

void stopDaemon()
{
    delete server;
    server = nullptr;
    delete dir;
    dir = nullptr;
}

/// The bytes as the replies the node agent reads on its end of a channel.
/// Small enough inputs only: nobody reads the other end while they are written.
void replyToAgent(const uint8_t* data, size_t size, bool directives)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        std::abort();
    if (size && ::send(fds[1], data, size, MSG_NOSIGNAL) != ssize_t(size))
        std::abort();
    ::shutdown(fds[1], SHUT_WR);
    {
        KNamedPipeServer agent("fuzz", fds[0]);
        NCAIpcProtocol protocol(KDebug::DEVNULL);
        try {
            if (directives) {
                protocol.getDirectivesValue(&agent, {QStringLiteral("a"), QStringLiteral("b")});
            } else {
                for (int i = 0; i < 1000; ++i)
                    protocol.readResponse(&agent, 1);
            }
        } catch (const KException&) {
            // refused, or no more frames
        }
    }
    ::close(fds[1]);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    dir = new QTemporaryDir;
    if (!dir->isValid())
        return 1;
    ::setenv("KOVO_TMPDIR", dir->path().toLocal8Bit().constData(), 1);
    socketPath = KNamedPipe::socketPath(Channel);
    // A socket path that does not fit ends the start with its reason.
    sockaddr_un address;
    if (!fuzzUnixAddress(socketPath, &address))
        std::exit(1);
    server = new Daemon;
    server->startServer(Channel);
    QElapsedTimer waited;
    waited.start();
    while (!server->isListening()) {
        if (waited.elapsed() > 30000)
            std::abort();
        QThread::msleep(5);
    }
    std::atexit(stopDaemon);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    sendAsOneConnection(socketPath, data, size);
    replyToAgent(data, size, false);
    replyToAgent(data, size, true);
    return 0;
}
