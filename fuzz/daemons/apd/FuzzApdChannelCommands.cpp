// The deployment daemon's channel commands as the node agent (or anyone who
// can reach the socket) sends them: a frame body, read as JSON, handed to
// apd's own command handler (`APD_NCAStatusReporter`: reload, directive
// values of its ini file, rescans) with the reply written to a socket pair.
// A body that is no command gets no reply; a directive query gets one frame
// holding every asked name once, in name order, each with a text value.
#include "APD_NCAStatusReporter.h"
#include "KDCommon.h"
#include "KDConfig.h"
#include "KException.h"
#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "KNamedPipeServer.h"
#include "NCAIpcProtocol.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// Directives as the installer and the GUI write them, odd ones among them.
const char Ini[] = "kovo_deployment.daemon.log_verbosity_level=2\n"
                   "kovo_deployment.tasks_check_interval=7\n"
                   "kovo_deployment.apps_dir=\"/var/kovo/apps\"\n"
                   "kovo_deployment.webserver.apache.vhosts_dir=sites.d ; trailing comment\n"
                   "kovo_deployment.hook_script_php_binary=\"/usr/bin/php\" -d \"x=1\"\n"
                   "kovo.empty=\n"
                   "[section]\n"
                   "kovo.unicode=\xc3\xa9t\xc3\xa9\n";

struct Endpoint {
    QTemporaryDir dir;
    std::unique_ptr<APD_NCAStatusReporter> reporter;

    Endpoint()
    {
        KD_LOG = KDebug::DEVNULL;
        const QString ini = dir.filePath(QStringLiteral("apd.ini"));
        QFile file(ini);
        if (!dir.isValid() || !file.open(QIODevice::WriteOnly) || file.write(Ini) != qint64(sizeof Ini - 1))
            std::abort();
        file.close();
        // No detector: rescans are answered without scanning.
        reporter.reset(new APD_NCAStatusReporter(KDebug::DEVNULL, ini, nullptr, KDConfig(QString())));
    }
};

QByteArray drain(int fd)
{
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            bytes.append(buffer, int(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return bytes;
    }
}

/// The names of a directive reply, in their order; aborts on a broken reply.
QStringList replyNames(const QByteArray& frame)
{
    qint32 length = 0;
    if (frame.size() < int(sizeof length))
        std::abort();
    std::memcpy(&length, frame.constData(), sizeof length);
    if (length != frame.size() - int(sizeof length))
        std::abort();
    QStringList names;
    try {
        const KJSONRoot reply(frame.mid(int(sizeof length)));
        const KJSONElement array = reply.toElement();
        if (!array.isArray())
            std::abort();
        for (int i = 0; i < array.arraySize(); ++i) {
            const KJSONElement entry = array.arrayItem(i);
            if (!entry.namedObject(QStringLiteral("value")).isString())
                std::abort();
            names << entry.namedObject(QStringLiteral("name")).toString();
        }
    } catch (const KException&) {
        std::abort();
    }
    return names;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Replies must fit the socket's buffer: nobody reads while they are written.
    if (size > 8192)
        return 0;
    static Endpoint endpoint;
    const QByteArray body(reinterpret_cast<const char*>(data), int(size));

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        std::abort();
    int type = -1;
    QStringList asked;
    bool askedKnown = false;
    bool handled = false;
    {
        KNamedPipeServer connection("fuzz", fds[0]);
        try {
            // As the channel thread reads a frame: JSON or dropped.
            const KJSONRoot request(body);
            const KJSONElement document = request.toElement();
            type = document.namedObject(QStringLiteral("type")).toInt();
            if (type == nca::CMD_GET_DIRECTIVES) {
                try {
                    asked = NCAIpcProtocol::requestedDirectives(request);
                    askedKnown = true;
                } catch (const KException&) {
                }
            }
            handled = endpoint.reporter->doHandleCommand(connection, request);
        } catch (const KException&) {
            // not JSON, or a handler's failure: the thread ends that connection
        } catch (const std::exception&) {
        }
    }
    const QByteArray reply = drain(fds[1]);
    ::close(fds[1]);

    if (!handled)
        return 0;
    if (type == nca::CMD_GET_DIRECTIVES && askedKnown) {
        asked.removeDuplicates();
        std::sort(asked.begin(), asked.end());
        if (replyNames(reply) != asked)
            std::abort();
    } else if (type != 2 && type != 4 && type != 9 && type != 10 && type != nca::CMD_GET_DIRECTIVES && !reply.isEmpty()) {
        // Only the daemon's own commands are answered.
        std::abort();
    }
    return 0;
}
