#include "KDaemonPeer.h"

#include "KScanDir.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const uid_t NoUser = uid_t(-1);

// Read by isDaemon, also from a signal handler: lock-free atomics only.
std::atomic<uid_t> s_installationOwner{NoUser};
std::atomic<uid_t> s_webServerUser{NoUser};
static_assert(std::atomic<uid_t>::is_always_lock_free, "isDaemon must stay usable in a signal handler");

// The global directives file is a few lines; anything larger is not it.
const qint64 MaxGlobalsSize = 1 << 20;

bool othersMayWrite(const struct stat& info)
{
    return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Why the owner of etc/ cannot answer for the installation, or an empty text.
QString directoryProblem(const QString& etc, uid_t& owner)
{
    struct stat info;
    if (::stat(QFile::encodeName(etc).constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return QString();
    if (othersMayWrite(info))
        return QStringLiteral("%1 can be written by others than its owner").arg(etc);
    const QString holder = QFileInfo(etc).path();
    struct stat above;
    if (::stat(QFile::encodeName(holder).constData(), &above) != 0)
        return QStringLiteral("%1 cannot be examined").arg(holder);
    // Whoever may rename etc/ may put a directory of its own in its place.
    if (othersMayWrite(above))
        return QStringLiteral("%1 can be written by others than its owner").arg(holder);
    if (above.st_uid != 0 && above.st_uid != info.st_uid)
        return QStringLiteral("%1 belongs to user %2, neither root nor the owner of %3")
            .arg(holder, QString::number(above.st_uid), etc);
    owner = info.st_uid;
    return QString();
}

// The web server's user that the owner's global directives file names, or
// NoUser; `problem` says why a file there is not taken.
uid_t namedWebServerUser(const QString& etc, uid_t owner, QString& problem)
{
    const QString path = etc + QStringLiteral("/KovoGlobalDirectives.ini");
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const QString notPlain = QStringLiteral("%1 is not a plain file that only root or the owner of %2 can write");
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP)
            problem = notPlain.arg(path, etc);
        else if (error != ENOENT)
            problem = QStringLiteral("%1 cannot be read: %2").arg(path, QString::fromLocal8Bit(std::strerror(error)));
        return NoUser;
    }
    QFile file;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (info.st_uid != 0 && info.st_uid != owner) ||
        othersMayWrite(info) || info.st_size > MaxGlobalsSize || !file.open(fd, QIODevice::ReadOnly)) {
        ::close(fd);
        problem = notPlain.arg(path, etc);
        return NoUser;
    }
    const QByteArray content = file.read(MaxGlobalsSize);
    file.close();
    ::close(fd);
    // The first value counts, as every daemon's reader of the file takes it.
    for (const QByteArray& line : content.split('\n')) {
        QString key;
        QString value;
        if (KScanDir::parseDirectiveLine(line.trimmed(), key, value) && key == QLatin1String("kovo.httpd_uid")) {
            bool number = false;
            const uint uid = KScanDir::trimString(value).toUInt(&number, 10);
            return number && uid != 0 ? uid_t(uid) : NoUser;
        }
    }
    return NoUser;
}
} // namespace

bool KDaemonPeer::isDaemon(int fd, uid_t* peerUid)
{
    ucred peer;
    socklen_t length = sizeof(peer);
    const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof(peer);
    const uid_t uid = known ? peer.uid : NoUser;
    if (peerUid)
        *peerUid = uid;
    return known && isDaemonUser(uid);
}

bool KDaemonPeer::isDaemonUser(uid_t uid)
{
    return isDaemonUser(uid, Users{s_installationOwner.load(), s_webServerUser.load()});
}

bool KDaemonPeer::isDaemonUser(uid_t uid, const Users& users)
{
    return uid != NoUser && (uid == 0 || uid == ::geteuid() || uid == users.owner || uid == users.webServer);
}

bool KDaemonPeer::check(int fd, const QString& path, KDebug::StreamId log)
{
    uid_t uid = 0;
    if (isDaemon(fd, &uid))
        return true;
    if (uid == NoUser)
        KLOG(log, KDebug::KWARNING)
            << QStringLiteral("Not talking to %1: cannot tell which user answers there").arg(path);
    else
        KLOG(log, KDebug::KWARNING) << QStringLiteral("Not talking to %1: it is answered by user %2, not by a daemon "
                                                      "of this node")
                                           .arg(path, QString::number(uid));
    return false;
}

KDaemonPeer::Users KDaemonPeer::installationUsers(const QString& etcDir, QString* problem)
{
    Users users{NoUser, NoUser};
    QString why;
    if (!etcDir.isEmpty()) {
        // The directory itself, not a link that leads to it.
        QString etc = QFileInfo(etcDir).canonicalFilePath();
        if (etc.isEmpty())
            etc = etcDir;
        why = directoryProblem(etc, users.owner);
        if (users.owner != NoUser)
            users.webServer = namedWebServerUser(etc, users.owner, why);
        if (!why.isEmpty()) {
            QStringList names{QStringLiteral("root")};
            if (::geteuid() != 0)
                names << QStringLiteral("user %1 (this process's)").arg(::geteuid());
            if (users.owner != NoUser && users.owner != 0 && users.owner != ::geteuid())
                names << QStringLiteral("user %1 (the installation's owner)").arg(users.owner);
            why += QStringLiteral(": only %1 are taken for daemons of this node").arg(names.join(QStringLiteral(", ")));
        }
    }
    if (problem)
        *problem = why;
    return users;
}

QString KDaemonPeer::trustInstallation(const QString& etcDir)
{
    QString problem;
    const Users users = installationUsers(etcDir, &problem);
    s_installationOwner.store(users.owner);
    s_webServerUser.store(users.webServer);
    return problem;
}

uid_t KDaemonPeer::installationOwner()
{
    return s_installationOwner.load();
}

uid_t KDaemonPeer::webServerUser()
{
    return s_webServerUser.load();
}
