#include "KDaemonPeer.h"

#include "KDaemonUsers.h"

#include <QtCore/QHash>
#include <QtCore/QPair>

#include <atomic>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const uid_t NoUser = uid_t(-1);

const char* const ProgramNames[KDaemonPeer::ProgramCount] = {"nca", "apd", "taskd", "eventd", "statsd", "sessd"};

// Writes the decimal digits of `number` at `to`; the position after them.
char* putNumber(char* to, unsigned long number)
{
    char digits[24];
    int count = 0;
    do {
        digits[count++] = char('0' + number % 10);
        number /= 10;
    } while (number != 0);
    while (count > 0)
        *to++ = digits[--count];
    return to;
}

// The peer refused last at each path, so that a client that reconnects to
// one listener says so once.
std::mutex s_refusedMutex;
QHash<QString, QPair<uid_t, pid_t>> s_refused;
// Whether s_refused may hold anything: a worker's accepted connection (one
// per event report) takes no lock while no peer was ever refused.
std::atomic<bool> s_anyRefused{false};

bool peerOf(int fd, ucred& peer)
{
    socklen_t length = sizeof(peer);
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof(peer);
}
} // namespace

const char* KDaemonPeer::programName(Program program)
{
    return program >= 0 && program < ProgramCount ? ProgramNames[program] : "";
}

bool KDaemonPeer::programNamed(const QString& name, Program& program)
{
    for (int i = 0; i < ProgramCount; ++i) {
        if (name == QLatin1String(ProgramNames[i])) {
            program = Program(i);
            return true;
        }
    }
    return false;
}

bool KDaemonPeer::isDaemon(int fd, Program program, uid_t* peerUid)
{
    ucred peer;
    const uid_t uid = peerOf(fd, peer) ? peer.uid : NoUser;
    if (peerUid)
        *peerUid = uid;
    return KDaemonUsers::inSet(uid, program);
}

bool KDaemonPeer::isDaemonUser(uid_t uid, Program program)
{
    KDaemonUsers::refresh();
    return KDaemonUsers::inSet(uid, program);
}

uid_t KDaemonPeer::processUser(pid_t pid)
{
    if (pid <= 0)
        return NoUser;
    char path[32] = "/proc/";
    *putNumber(path + 6, static_cast<unsigned long>(pid)) = '\0';
    struct stat info;
    return ::stat(path, &info) == 0 ? info.st_uid : NoUser;
}

namespace
{
// Whether `who` (uid and pid; uid_t(-1) when the system could not tell) is
// daemon `program` on the declaration as the file is now, with one WARNING
// on `log` when it is refused; the same peer refused again at `path` is not
// logged again.
bool admitted(const QPair<uid_t, pid_t>& who, const QString& path, KDaemonPeer::Program program,
              KDebug::StreamId log)
{
    const uid_t uid = who.first;
    if (KDaemonPeer::isDaemonUser(uid, program)) {
        if (s_anyRefused.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> lock(s_refusedMutex);
            s_refused.remove(path);
        }
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(s_refusedMutex);
        const auto last = s_refused.constFind(path);
        if (last != s_refused.constEnd() && last.value() == who)
            return false;
        s_refused.insert(path, who);
        s_anyRefused.store(true, std::memory_order_release);
    }
    if (uid == NoUser)
        KLOG(log, KDebug::KWARNING)
            << QStringLiteral("Not talking to %1: cannot tell which user answers there").arg(path);
    else if (program < 0 || program >= KDaemonPeer::ProgramCount)
        KLOG(log, KDebug::KWARNING) << QStringLiteral("Not talking to %1: it is answered by user %2, not by a daemon "
                                                      "of this node")
                                           .arg(path, QString::number(uid));
    else
        KLOG(log, KDebug::KWARNING) << QStringLiteral("Not talking to %1: it is answered by user %2, not by the %3 "
                                                      "daemon of this node")
                                           .arg(path, QString::number(uid),
                                                QLatin1String(KDaemonPeer::programName(program)));
    return false;
}

QPair<uid_t, pid_t> peerUser(int fd)
{
    ucred peer;
    const bool known = peerOf(fd, peer);
    return QPair<uid_t, pid_t>(known ? peer.uid : NoUser, known ? peer.pid : 0);
}
} // namespace

bool KDaemonPeer::check(int fd, const QString& path, Program program, KDebug::StreamId log)
{
    return admitted(peerUser(fd), path, program, log);
}

bool KDaemonPeer::peerHasClosed(int fd)
{
    pollfd entry;
    entry.fd = fd;
    entry.events = POLLRDHUP;
    entry.revents = 0;
    return fd >= 0 && ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool KDaemonPeer::Connection::check(int fd, const QString& path, Program program, KDebug::StreamId log)
{
    _checked = false;
    // The number before the check: a reading that comes between them moves
    // it, and the next send checks again.
    KDaemonUsers::refresh();
    const unsigned generation = KDaemonUsers::generation();
    const QPair<uid_t, pid_t> who = peerUser(fd);
    if (!admitted(who, path, program, log))
        return false;
    _path = path;
    _log = log;
    _program = program;
    _uid = who.first;
    _pid = who.second;
    _generation = generation;
    _fd = fd;
    _checked = true;
    return true;
}

bool KDaemonPeer::Connection::holds()
{
    if (!_checked)
        return true;
    KDaemonUsers::refresh();
    const unsigned generation = KDaemonUsers::generation();
    if (generation == _generation)
        return true;
    _generation = generation;
    if (peerHasClosed(_fd)) {
        _checked = false;
        return false;
    }
    if (admitted(QPair<uid_t, pid_t>(_uid, _pid), _path, _program, _log))
        return true;
    _checked = false;
    return false;
}
