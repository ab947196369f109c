#include "KDaemonPeer.h"

#include "KPhpIniParser.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>
#include <QtCore/QTextStream>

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
std::atomic<dev_t> s_programDevice[KDaemonPeer::ProgramCount];
std::atomic<ino_t> s_programInode[KDaemonPeer::ProgramCount];
static_assert(std::atomic<uid_t>::is_always_lock_free && std::atomic<dev_t>::is_always_lock_free &&
                  std::atomic<ino_t>::is_always_lock_free,
              "isDaemon must stay usable in a signal handler");

const char* const ProgramNames[KDaemonPeer::ProgramCount] = {"nca", "apd", "taskd", "eventd", "statsd", "sessd"};

// The global directives file is a few lines; anything larger is not it.
const qint64 MaxGlobalsSize = 1 << 20;

// The web server's user the global directives name, read as the daemons and
// the workers that run as that user read it: lines end at CR, LF or CR LF,
// each read as an ini line of the daemons' files, and of a name given more
// than once the last value counts; one that is no user (root's uid 0, or none
// at all) names no one.
uid_t webServerUserIn(QByteArray content)
{
    content.replace("\r\n", "\n");
    content.replace('\r', '\n');
    // Only the name's own lines go to the parser, which says on standard
    // error what it cannot read: the rest of the file is no concern here.
    const QByteArray key("kovo.httpd_uid");
    QByteArray lines;
    for (const QByteArray& line : content.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.startsWith(key) && trimmed.mid(key.size()).trimmed().startsWith('='))
            lines += trimmed + '\n';
    }
    const QString name = QString::fromLatin1(key);
    KPhpIniParser parser(QStringList{name}, nullptr);
    QTextStream stream(lines);
    stream.setCodec("UTF-8");
    parser.read(stream, name);
    if (!parser.contains(name))
        return NoUser;
    bool number = false;
    const uint uid = parser.value(name).trimmed().toUInt(&number, 10);
    return number && uid != 0 && uid != uint(NoUser) ? uid_t(uid) : NoUser;
}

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
    QByteArray content = file.read(MaxGlobalsSize);
    file.close();
    ::close(fd);
    return webServerUserIn(content);
}

// Whether `path` is a directory (not a link) of root or of `owner` that no
// one else can write.
bool ownedDirectory(const QByteArray& path, uid_t owner)
{
    struct stat info;
    return ::lstat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode) && !othersMayWrite(info) &&
           (info.st_uid == 0 || info.st_uid == owner);
}

// The installed programs that only root or the owner can write: bin/ beside
// etc/, itself and the directory holding it such directories, and in it
// plain files (never a link, whose target lies elsewhere) of root or of the
// owner that no one else can write.
void readPrograms(const QString& etc, uid_t owner, KDaemonPeer::Binary* programs)
{
    const QString holder = QFileInfo(etc).path();
    const QByteArray bin = QFile::encodeName(holder + QStringLiteral("/bin"));
    if (!ownedDirectory(QFile::encodeName(holder), owner) || !ownedDirectory(bin, owner))
        return;
    for (int i = 0; i < KDaemonPeer::ProgramCount; ++i) {
        const QByteArray path = bin + '/' + ProgramNames[i];
        struct stat info;
        if (::lstat(path.constData(), &info) == 0 && S_ISREG(info.st_mode) && !othersMayWrite(info) &&
            (info.st_uid == 0 || info.st_uid == owner) && info.st_ino != 0)
            programs[i] = KDaemonPeer::Binary{info.st_dev, info.st_ino};
    }
}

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

// Whether process `pid` of user `uid` runs the file `binary`. A process of
// the installation's owner that this process may not examine (one of another
// user, to a caller that is not root) is taken at its user: the owner can
// replace the installation's programs anyway. Only system calls.
bool runsBinary(pid_t pid, uid_t uid, uid_t owner, const KDaemonPeer::Binary& binary)
{
    if (pid <= 0 || binary.inode == 0)
        return false;
    char path[48] = "/proc/";
    char* end = putNumber(path + 6, static_cast<unsigned long>(pid));
    std::memcpy(end, "/exe", 5);
    struct stat info;
    const int saved = errno;
    if (::stat(path, &info) == 0)
        return info.st_dev == binary.device && info.st_ino == binary.inode;
    const bool hidden = errno == EACCES || errno == EPERM;
    errno = saved;
    return hidden && uid == owner;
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
    socklen_t length = sizeof(peer);
    const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof(peer);
    const uid_t uid = known ? peer.uid : NoUser;
    if (peerUid)
        *peerUid = uid;
    return known && isDaemonProcess(peer.pid, uid, program);
}

bool KDaemonPeer::isDaemonUser(uid_t uid)
{
    return isDaemonUser(uid, Users{s_installationOwner.load(), s_webServerUser.load()});
}

bool KDaemonPeer::isDaemonUser(uid_t uid, const Users& users)
{
    return uid != NoUser && (uid == 0 || uid == ::geteuid() || uid == users.owner || uid == users.webServer);
}

bool KDaemonPeer::isDaemonProcess(pid_t pid, uid_t uid, Program program)
{
    if (uid == 0 || (uid != NoUser && uid == ::geteuid()))
        return true;
    if (program < 0 || program >= ProgramCount || !isDaemonUser(uid))
        return false;
    return runsBinary(pid, uid, s_installationOwner.load(),
                      Binary{s_programDevice[program].load(), s_programInode[program].load()});
}

bool KDaemonPeer::isDaemonProcess(pid_t pid, uid_t uid, Program program, const Installation& installation)
{
    if (uid == 0 || (uid != NoUser && uid == ::geteuid()))
        return true;
    return program >= 0 && program < ProgramCount && isDaemonUser(uid, installation.users) &&
           runsBinary(pid, uid, installation.users.owner, installation.programs[program]);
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

bool KDaemonPeer::check(int fd, const QString& path, Program program, KDebug::StreamId log)
{
    uid_t uid = 0;
    if (isDaemon(fd, program, &uid))
        return true;
    if (uid == NoUser)
        KLOG(log, KDebug::KWARNING)
            << QStringLiteral("Not talking to %1: cannot tell which user answers there").arg(path);
    else if (program < 0 || program >= ProgramCount)
        KLOG(log, KDebug::KWARNING) << QStringLiteral("Not talking to %1: it is answered by user %2, not by a daemon "
                                                      "of this node")
                                           .arg(path, QString::number(uid));
    else
        KLOG(log, KDebug::KWARNING) << QStringLiteral("Not talking to %1: it is answered by user %2, not by the %3 "
                                                      "daemon of this node")
                                           .arg(path, QString::number(uid), QLatin1String(programName(program)));
    return false;
}

KDaemonPeer::Installation KDaemonPeer::installation(const QString& etcDir, QString* problem)
{
    // No program until one is read.
    Installation found{};
    Users& users = found.users;
    users = Users{NoUser, NoUser};
    QString why;
    if (!etcDir.isEmpty()) {
        // The directory itself, not a link that leads to it.
        QString etc = QFileInfo(etcDir).canonicalFilePath();
        if (etc.isEmpty())
            etc = etcDir;
        why = directoryProblem(etc, users.owner);
        if (users.owner != NoUser) {
            users.webServer = namedWebServerUser(etc, users.owner, why);
            readPrograms(etc, users.owner, found.programs);
        }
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
    return found;
}

KDaemonPeer::Users KDaemonPeer::installationUsers(const QString& etcDir, QString* problem)
{
    return installation(etcDir, problem).users;
}

QString KDaemonPeer::trustInstallation(const QString& etcDir)
{
    QString problem;
    const Installation found = installation(etcDir, &problem);
    s_installationOwner.store(found.users.owner);
    s_webServerUser.store(found.users.webServer);
    for (int i = 0; i < ProgramCount; ++i) {
        s_programDevice[i].store(found.programs[i].device);
        s_programInode[i].store(found.programs[i].inode);
    }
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
