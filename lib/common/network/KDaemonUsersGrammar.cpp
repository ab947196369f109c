// The declaration's grammar: how one file of etc/ becomes a Declaration (its
// lines, the file's own status, the users it names), and what a Declaration
// answers. Reads only; what a process keeps lives in KDaemonUsersState.cpp.
#include "KDaemonUsers.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QList>

#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const uid_t NoUser = uid_t(-1);

// The file is a few lines; anything larger is no declaration.
const qint64 MaxSize = 65536;

// A user name as the system's tools make them: ^[a-z_][a-z0-9_-]{0,31}$.
bool isUserName(const QByteArray& name)
{
    if (name.isEmpty() || name.size() > 32)
        return false;
    for (int i = 0; i < name.size(); ++i) {
        const char c = name.at(i);
        const bool first = (c >= 'a' && c <= 'z') || c == '_';
        if (!(first || (i > 0 && ((c >= '0' && c <= '9') || c == '-'))))
            return false;
    }
    return true;
}

// The user database's entry of `name` (or of `uid` when `name` is null), in
// `entry` with its texts in `buffer`: the reentrant calls, since a check of
// any thread may read the declaration again.
bool lookUp(const char* name, uid_t uid, passwd& entry, QByteArray& buffer)
{
    buffer.resize(1024);
    for (;;) {
        passwd* found = nullptr;
        const int error = name ? ::getpwnam_r(name, &entry, buffer.data(), size_t(buffer.size()), &found)
                               : ::getpwuid_r(uid, &entry, buffer.data(), size_t(buffer.size()), &found);
        if (error != ERANGE || buffer.size() >= (1 << 20))
            return error == 0 && found;
        buffer.resize(buffer.size() * 2);
    }
}

QString quoted(const QByteArray& text)
{
    return QLatin1Char('"') + QString::fromLatin1(text) + QLatin1Char('"');
}

// Why the lines of `content` are no declaration (empty when they are one),
// with the declared users in `declared`. The first line that is wrong counts.
QString readLines(const QByteArray& content, KDaemonUsers::User* declared)
{
    int declaredOn[KDaemonPeer::ProgramCount] = {};
    QList<QByteArray> lines = content.split('\n');
    // The last line's LF ends it; it starts no line of its own.
    if (content.endsWith('\n'))
        lines.removeLast();
    for (int index = 0; index < lines.size(); ++index) {
        const QByteArray& line = lines.at(index);
        const QString at = QStringLiteral("line %1: ").arg(index + 1);
        for (int i = 0; i < line.size(); ++i) {
            const char c = line.at(i);
            if (c >= 0x20 && c <= 0x7e)
                continue;
            // A CR that ends its line is what an editor of another system
            // leaves at every line: say so, and what to do.
            if (c == '\r' && i == line.size() - 1)
                return at + QStringLiteral("a carriage return (the file has CRLF line ends: save it with LF line "
                                           "ends)");
            return at + QStringLiteral("a byte that is not printable ASCII");
        }
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        if (line.contains(' '))
            return at + QStringLiteral("no spaces are allowed");
        const int equals = line.indexOf('=');
        if (equals < 0)
            return at + QStringLiteral("not <program>=<user>");
        const QByteArray name = line.left(equals);
        const QByteArray user = line.mid(equals + 1);
        KDaemonPeer::Program program;
        if (!KDaemonPeer::programNamed(QString::fromLatin1(name), program))
            return at + QStringLiteral("%1 is not a program of the installation").arg(quoted(name));
        if (!isUserName(user))
            return at + QStringLiteral("%1 is not a user name").arg(quoted(user));
        if (declaredOn[program] != 0)
            return at + QStringLiteral("%1 is declared twice (first on line %2)")
                            .arg(QString::fromLatin1(name), QString::number(declaredOn[program]));
        declaredOn[program] = index + 1;
        passwd entry;
        QByteArray buffer;
        if (!lookUp(user.constData(), 0, entry, buffer))
            return at + QStringLiteral("no user %1 is known").arg(quoted(user));
        declared[program] = KDaemonUsers::User{entry.pw_uid, entry.pw_gid, QString::fromLatin1(user)};
    }
    return QString();
}

// Why the file at `file` is no declaration, or an empty text; `missing` is
// set when there is no file at all.
QString readFile(const QString& file, uid_t owner, KDaemonUsers::User* declared, bool& missing)
{
    const QByteArray path = QFile::encodeName(file);
    missing = false;
    struct stat info;
    if (::lstat(path.constData(), &info) != 0) {
        missing = errno == ENOENT;
        return missing ? QString() : QStringLiteral("it cannot be read");
    }
    if (!S_ISREG(info.st_mode))
        return QStringLiteral("it is not a plain file");
    // As the global directives file: what anyone else could have written
    // (through the group, another name or a file of their own) is no one's
    // declaration.
    const QString mayBeChanged = QStringLiteral("it may be changed by users other than root and the installation's owner");
    if (info.st_nlink != 1 || (info.st_uid != 0 && info.st_uid != owner))
        return mayBeChanged;
    // Only the mode is wrong: one command sets it right.
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        return mayBeChanged + QStringLiteral(" (chmod 0644 %1)").arg(file);
    if (info.st_size > MaxSize)
        return QStringLiteral("it is larger than %1 bytes").arg(MaxSize);
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return QStringLiteral("it cannot be read");
    QFile opened;
    struct stat openedInfo;
    QByteArray content;
    bool read = ::fstat(fd, &openedInfo) == 0 && openedInfo.st_dev == info.st_dev &&
                openedInfo.st_ino == info.st_ino && opened.open(fd, QIODevice::ReadOnly);
    if (read) {
        content = opened.read(MaxSize + 1);
        read = opened.error() == QFileDevice::NoError;
        opened.close();
    }
    ::close(fd);
    if (!read)
        return QStringLiteral("it cannot be read");
    if (content.size() > MaxSize)
        return QStringLiteral("it is larger than %1 bytes").arg(MaxSize);
    return readLines(content, declared);
}

} // namespace

const char* KDaemonUsers::fileName()
{
    return "kovo_daemon_users.conf";
}

QString KDaemonUsers::userName(uid_t uid)
{
    passwd entry;
    QByteArray buffer;
    return lookUp(nullptr, uid, entry, buffer) ? QString::fromLocal8Bit(entry.pw_name) : QString();
}

KDaemonUsers::User KDaemonUsers::Declaration::user(KDaemonPeer::Program program) const
{
    if (!hasInstallation() || !isValid() || program < 0 || program >= KDaemonPeer::ProgramCount)
        return User();
    if (declared[program].uid != NoUser)
        return declared[program];
    passwd entry;
    QByteArray buffer;
    const bool known = lookUp(nullptr, owner, entry, buffer);
    return User{owner, known ? entry.pw_gid : ownerGroup,
                known ? QString::fromLocal8Bit(entry.pw_name) : QString::number(owner)};
}

QVector<uid_t> KDaemonUsers::Declaration::set(KDaemonPeer::Program program) const
{
    QVector<uid_t> users{0};
    if (owner != NoUser && owner != 0)
        users << owner;
    if (isValid() && program >= 0 && program < KDaemonPeer::ProgramCount) {
        const uid_t uid = declared[program].uid;
        if (uid != NoUser && !users.contains(uid))
            users << uid;
    }
    return users;
}

bool KDaemonUsers::Declaration::inSet(uid_t uid, KDaemonPeer::Program program) const
{
    return uid != NoUser && set(program).contains(uid);
}

KDaemonUsers::Declaration KDaemonUsers::read(const QString& etcDir)
{
    Declaration found;
    if (etcDir.isEmpty())
        return found;
    found.file = etcDir + QLatin1Char('/') + QLatin1String(fileName());
    // The owner of the directory itself, not of a link that leads to it.
    struct stat info;
    if (::stat(QFile::encodeName(etcDir).constData(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        found.problem = QStringLiteral("%1: %2 is not a directory").arg(found.file, etcDir);
        return found;
    }
    found.owner = info.st_uid;
    found.ownerGroup = info.st_gid;
    bool missing = false;
    const QString why = readFile(found.file, found.owner, found.declared, missing);
    if (!why.isEmpty()) {
        found.problem = found.file + QStringLiteral(": ") + why;
        for (User& user : found.declared)
            user = User();
    }
    return found;
}
