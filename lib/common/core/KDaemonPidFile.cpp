#include "KDaemonPidFile.h"

#include "KDaemonUsers.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QList>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <algorithm>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const uid_t NoUser = uid_t(-1);

// A number as a pid file or record writes it: digits, no leading zero, at
// most `digits` of them (ten for a pid or a uid).
bool isNumber(const QByteArray& text, bool zeroAllowed, qint64& value, int digits = 10)
{
    if (text.isEmpty() || text.size() > digits || (text.at(0) == '0' && !(zeroAllowed && text.size() == 1)))
        return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

// A uid as a record's folder name or field writes it.
bool isUid(const QByteArray& text, uid_t& uid)
{
    qint64 value = 0;
    if (!isNumber(text, true, value) || value >= qint64(NoUser))
        return false;
    uid = uid_t(value);
    return true;
}

// The first bytes of the plain file `name` in the open folder `dir`, when it
// is a file of user `owner` with one name that nobody else can write; never
// through a link, never waiting on a FIFO.
bool readOwnedFile(int dir, const char* name, uid_t owner, QByteArray& content)
{
    const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    bool read = false;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == owner &&
        (info.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        char buffer[64];
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
        if (n >= 0) {
            content = QByteArray(buffer, int(n));
            read = true;
        }
    }
    ::close(fd);
    return read;
}

// Whether live process `pid` is the daemon the program names, with `user`
// as each of its users.
bool runsAs(qint64 pid, const QString& program, uid_t user)
{
    uid_t real = NoUser, effective = NoUser, saved = NoUser;
    return KDaemonPidFile::isNamed(pid, program) && KDaemonPidFile::usersOf(pid, real, effective, saved) &&
           real == user && effective == user && saved == user;
}

// The daemon the record in the control folder of user `folder` names, and
// when it started (`startedAt`, clock ticks since boot); a record whose
// process has ended goes into `ended`.
KDaemonPidFile::Found recordIn(int control, const QByteArray& folderName, uid_t folder, const QByteArray& record,
                               const QString& program, qint64& startedAt, QVector<KDaemonPidFile::Ended>* ended)
{
    KDaemonPidFile::Found found;
    const int dir = ::openat(control, folderName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return found;
    struct stat info;
    QByteArray content;
    // The user's own folder, which nobody else may even look into.
    const bool own = ::fstat(dir, &info) == 0 && info.st_uid == folder && (info.st_mode & 07077) == 0 &&
                     readOwnedFile(dir, record.constData(), folder, content);
    ::close(dir);
    if (!own)
        return found;
    if (content.endsWith('\n'))
        content.chop(1);
    const QList<QByteArray> fields = content.split(' ');
    qint64 pid = 0, start = 0;
    uid_t user = NoUser;
    if (fields.size() != 3 || !isNumber(fields.at(0), false, pid) || pid > std::numeric_limits<pid_t>::max() ||
        !isNumber(fields.at(1), true, start, 18) || !isUid(fields.at(2), user))
        return found;
    // Only root's record may name a process of another user than its own.
    if (folder != 0 && user != folder)
        return found;
    if (KDaemonPidFile::startTime(pid) != start) {
        if (ended)
            ended->append({pid, folder});
        return found;
    }
    if (!runsAs(pid, program, user))
        return found;
    found.pid = pid;
    found.user = user;
    startedAt = start;
    return found;
}

KDaemonPeer::Program daemonOf(const QString& program)
{
    KDaemonPeer::Program daemon = KDaemonPeer::ProgramCount;
    KDaemonPeer::programNamed(program, daemon);
    return daemon;
}

qint64 nanoseconds(const timespec& time)
{
    return qint64(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// The boot time in whole seconds since the epoch, /proc/stat's btime: the
// same for every reader, unlike the clocks' difference; -1 when unknown.
qint64 bootTime()
{
    QFile stat(QStringLiteral("/proc/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : stat.readAll().split('\n')) {
        if (!line.startsWith("btime "))
            continue;
        qint64 seconds = 0;
        return isNumber(line.mid(6), true, seconds, 12) ? seconds : -1;
    }
    return -1;
}

// Whether a process started at `start` (clock ticks since boot) surely
// started before the declaration last changed (the rule in the header),
// written as start + 2 <= (change - (btime + 1) s - 1) / tick so that it
// stays in 64 bits, as the scripts compute it.
bool olderThanDeclaration(const QString& installDir, qint64 start)
{
    const QByteArray etc = QFile::encodeName(installDir + QStringLiteral("/etc"));
    const QByteArray file = etc + '/' + KDaemonUsers::fileName();
    struct stat info;
    qint64 changed = 0;
    if (::lstat(file.constData(), &info) == 0)
        changed = nanoseconds(info.st_mtim);
    if (::stat(etc.constData(), &info) == 0)
        changed = std::max(changed, nanoseconds(info.st_mtim));
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const qint64 boot = bootTime();
    if (ticks <= 0 || ticks >= 1000000000 || boot < 0)
        return false;
    const qint64 after = changed - (boot + 1) * 1000000000;
    return after > 0 && start + 2 <= (after - 1) / (1000000000 / ticks);
}
} // namespace

const char* KDaemonPidFile::pidName(KDaemonPeer::Program program)
{
    return program == KDaemonPeer::Eventd ? "Eventd" : KDaemonPeer::programName(program);
}

qint64 KDaemonPidFile::parse(const QByteArray& content)
{
    QByteArray digits = content;
    if (digits.endsWith('\n'))
        digits.chop(1);
    qint64 pid = 0;
    if (!isNumber(digits, false, pid) || pid > std::numeric_limits<pid_t>::max())
        return 0;
    return pid;
}

qint64 KDaemonPidFile::read(int fd)
{
    // More than a pid and its LF hold is no pid.
    char buffer[16];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    return n > 0 ? parse(QByteArray(buffer, int(n))) : 0;
}

qint64 KDaemonPidFile::startTime(qint64 pid)
{
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return -1;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    // "pid (name) state ...": the name may hold spaces and parentheses.
    const QByteArray line = stat.readAll();
    const int end = line.lastIndexOf(") ");
    if (end < 0)
        return -1;
    const QList<QByteArray> fields = line.mid(end + 2).split(' ');
    // The state is field 3: the start time, field 22, is the 20th after it.
    bool ok = false;
    const qint64 start = fields.value(19).toLongLong(&ok);
    return ok ? start : -1;
}

bool KDaemonPidFile::isNamed(qint64 pid, const QString& program)
{
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return false;
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return false;
    QByteArray name = comm.readAll();
    if (name.endsWith('\n'))
        name.chop(1);
    if (name != QFile::encodeName(program.left(15)))
        return false;
    // A zombie has ended; it only waits for its parent.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("State:")) {
            const QByteArray state = line.mid(6).trimmed();
            return !state.startsWith('Z') && !state.startsWith('X');
        }
    }
    return false;
}

bool KDaemonPidFile::usersOf(qint64 pid, uid_t& real, uid_t& effective, uid_t& saved)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (pid <= 0 || !status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (!line.startsWith("Uid:"))
            continue;
        const QList<QByteArray> ids = line.mid(4).simplified().split(' ');
        return ids.size() >= 3 && isUid(ids.at(0), real) && isUid(ids.at(1), effective) && isUid(ids.at(2), saved);
    }
    return false;
}

KDaemonPidFile::Found KDaemonPidFile::started(const QString& installDir, const QString& pidName,
                                              const QString& program, QVector<Ended>* ended)
{
    Found found;
    const QByteArray controlPath = QFile::encodeName(installDir + QStringLiteral("/var/control"));
    const int control = ::open(controlPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (control < 0)
        return found;
    const QByteArray record = QFile::encodeName(pidName) + ".started";
    // Root's record first: the daemon root started, whatever is declared now.
    qint64 start = 0;
    found = recordIn(control, "0", 0, record, program, start, ended);
    if (found.pid == 0) {
        const int listed = ::dup(control);
        DIR* folders = listed >= 0 ? ::fdopendir(listed) : nullptr;
        if (!folders && listed >= 0)
            ::close(listed);
        while (folders && found.pid == 0) {
            const dirent* entry = ::readdir(folders);
            if (!entry)
                break;
            const QByteArray name(entry->d_name);
            uid_t folder = NoUser;
            if (name != "0" && isUid(name, folder))
                found = recordIn(control, name, folder, record, program, start, ended);
            // While that user is not in the daemon's set, only a process it
            // started before the declaration changed, when it may have been
            // (none it starts since passes for the daemon).
            if (found.pid > 0 &&
                !KDaemonUsers::of(installDir + QStringLiteral("/etc")).inSet(found.user, daemonOf(program)) &&
                !olderThanDeclaration(installDir, start))
                found = Found();
        }
        if (folders)
            ::closedir(folders);
    }
    ::close(control);
    return found;
}

KDaemonPidFile::Found KDaemonPidFile::named(const QString& path, const QString& name, KDaemonPeer::Program program)
{
    uid_t owner = NoUser;
    return namedBy(path, name, program, owner);
}

KDaemonPidFile::Found KDaemonPidFile::namedBy(const QString& path, const QString& name, KDaemonPeer::Program program,
                                              uid_t& owner)
{
    Found found;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        found.openError = errno;
        return found;
    }
    struct stat info;
    qint64 pid = 0;
    const bool plain = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1;
    if (plain)
        owner = info.st_uid;
    if (plain && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        found.ignored = QStringLiteral("Ignoring pid file writable by others: %1").arg(path);
    else if (plain && !KDaemonPeer::isDaemonUser(info.st_uid, program))
        found.ignored = QStringLiteral("Ignoring pid file %1 of user %2, who runs no %3 of this node")
                            .arg(path, QString::number(info.st_uid), name);
    else if (plain)
        pid = read(fd);
    ::close(fd);
    if (pid <= 0 || !isNamed(pid, name))
        return found;
    uid_t users[3] = {NoUser, NoUser, NoUser};
    if (!usersOf(pid, users[0], users[1], users[2]))
        return found;
    // Such a user's file names only that user's own daemon; root's may name
    // one of any user of the set (a daemon started as its declared user).
    for (const uid_t user : users) {
        if (info.st_uid != 0 && user != info.st_uid) {
            found.ignored = QStringLiteral("Ignoring pid file %1 of user %2: process %3 runs as another user")
                                .arg(path, QString::number(info.st_uid), QString::number(pid));
            return found;
        }
        if (!KDaemonPeer::isDaemonUser(user, program)) {
            found.ignored = QStringLiteral("Ignoring pid file %1: process %2 of user %3 runs no %4 of this node")
                                .arg(path, QString::number(pid), QString::number(user), name);
            return found;
        }
    }
    found.pid = pid;
    found.user = users[1];
    return found;
}

KDaemonPidFile::Found KDaemonPidFile::running(const QString& installDir, const QString& pidFile,
                                              const QString& processName, KDaemonPeer::Program program)
{
    const QString file = QFileInfo(pidFile).fileName();
    QVector<Ended> ended;
    if (file.endsWith(QLatin1String(".pid"))) {
        const Found found = started(installDir, file.chopped(4), processName, &ended);
        if (found.pid > 0)
            return found;
    }
    uid_t owner = NoUser;
    const Found found = namedBy(pidFile, processName, program, owner);
    for (const Ended& record : ended) {
        if (found.pid == record.pid && (record.starter == 0 || record.starter == owner)) {
            Found none;
            none.ignored = QStringLiteral("Ignoring pid file %1: the daemon that had pid %2 has ended")
                               .arg(pidFile, QString::number(found.pid));
            return none;
        }
    }
    return found;
}
