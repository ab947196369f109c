#include "KFileUtils.h"

#include "KException.h"

#include <QtCore/QFile>
#include <QtCore/QRandomGenerator>
#include <QtCore/QVector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

bool KFileUtils::bRandSeenInitilized = false;
bool KFileUtils::s_sharedNamesClaimed = false;

namespace
{
/// Looks at a name again after this many removals, then gives up: whoever
/// puts something back each time keeps the name.
const int kNameAttempts = 4;
/// Directories nested deeper than this are not emptied but moved aside.
const int kMaxRemoveDepth = 64;

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString describe(const struct stat& info)
{
    QString what;
    if (S_ISLNK(info.st_mode))
        what = QStringLiteral("a symbolic link");
    else if (S_ISFIFO(info.st_mode))
        what = QStringLiteral("a FIFO");
    else if (S_ISSOCK(info.st_mode))
        what = QStringLiteral("a socket");
    else if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))
        what = QStringLiteral("a device");
    else if (S_ISDIR(info.st_mode))
        what = QStringLiteral("a directory");
    else
        what = QStringLiteral("a file");
    if (info.st_uid != ::geteuid())
        what += QStringLiteral(" of user %1").arg(QString::number(info.st_uid));
    if (S_ISREG(info.st_mode) && info.st_nlink > 1)
        what += QStringLiteral(" with %1 names").arg(QString::number(info.st_nlink));
    return what;
}

const int kFreshLetters = 7;

/// `prefix` followed by seven random letters or digits.
QByteArray withFreshLetters(QByteArray prefix)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < kFreshLetters; ++i)
        prefix += letters[QRandomGenerator::global()->bounded(int(sizeof letters) - 1)];
    return prefix;
}

/// A fresh name in the folder of `path`: "." and seven letters or digits.
QByteArray freshNameBeside(const QByteArray& path)
{
    return withFreshLetters(path.left(path.lastIndexOf('/') + 1) + '.');
}

/// What the fresh names a socket is bound at before it moves to `path` begin
/// with: "." and the path's own name and ".", so that the one a bind cut
/// short leaves is known as that name's.
QByteArray freshSocketPrefix(const QByteArray& path)
{
    const int slash = path.lastIndexOf('/');
    return path.left(slash + 1) + '.' + path.mid(slash + 1) + '.';
}

/// Removes the sockets of this user that earlier binds of `path`, cut short,
/// left at their fresh names: one process at a time binds a name, so they
/// are nobody's. Nothing else there is looked into or followed.
void sweepFreshSockets(const QByteArray& path)
{
    const QByteArray prefix = freshSocketPrefix(path);
    const int slash = prefix.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : prefix.left(slash);
    const QByteArray namePrefix = prefix.mid(slash + 1);
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    while (struct dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        struct stat info;
        if (std::strlen(name) == size_t(namePrefix.size() + kFreshLetters) &&
            std::strncmp(name, namePrefix.constData(), size_t(namePrefix.size())) == 0 &&
            ::fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(info.st_mode) &&
            info.st_uid == ::geteuid())
            ::unlinkat(fd, name, 0);
    }
    ::closedir(dir);
}

/// A plain file, a directory or a device of ours at a configured socket's
/// path: a path set by mistake, never a leftover.
bool isSetByMistake(const struct stat& info)
{
    return info.st_uid == ::geteuid() &&
           (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode) || S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode));
}

/// The most links a chain may go through: the system's limit, which Linux
/// does not report (its kernel follows 40).
int linkLimit()
{
    const long limit = ::sysconf(_SC_SYMLOOP_MAX);
    return limit > 0 ? int(limit) : 40;
}

/// The file that the chain of symbolic links at `name` ends at, each
/// relative target taken from its own link's folder; `name` itself when it
/// is no link (or cannot be looked at: the write then says why). False, with
/// errno and `failure`, for a chain that loops, that goes through more links
/// than the system follows, or whose last link points at nothing.
bool followLinks(const QString& name, QString& target, QString* failure)
{
    const auto refuse = [&](int error, const QString& text) {
        if (failure)
            *failure = text;
        errno = error;
        return false;
    };
    const int limit = linkLimit();
    // A loop comes back to a link already followed.
    QVector<QPair<dev_t, ino_t>> followed;
    QString link;
    QString current = name;
    while (true) {
        struct stat info;
        if (::lstat(QFile::encodeName(current).constData(), &info) != 0) {
            const int error = errno;
            if (link.isEmpty())
                break;
            if (error == ENOENT)
                return refuse(error, QStringLiteral("Link error: %1 -> %2, which does not exist . %3")
                                         .arg(link, current, errorText(error)));
            return refuse(error, QStringLiteral("Link error: %1 -> %2 . %3").arg(link, current, errorText(error)));
        }
        if (!S_ISLNK(info.st_mode))
            break;
        if (followed.contains(qMakePair(info.st_dev, info.st_ino)))
            return refuse(ELOOP, QStringLiteral("Link error: the links of %1 loop back to %2 . %3")
                                     .arg(name, current, errorText(ELOOP)));
        if (followed.size() == limit)
            return refuse(ELOOP, QStringLiteral("Link error: %1 leads through more than %2 links . %3")
                                     .arg(name, QString::number(limit), errorText(ELOOP)));
        followed.append(qMakePair(info.st_dev, info.st_ino));
        QByteArray text(PATH_MAX, '\0');
        const ssize_t size = ::readlink(QFile::encodeName(current).constData(), text.data(), size_t(text.size()));
        if (size < 0 || size >= text.size()) {
            const int error = size < 0 ? errno : ENAMETOOLONG;
            return refuse(error, QStringLiteral("Link error: %1 . %2").arg(current, errorText(error)));
        }
        text.truncate(int(size));
        link = current;
        const QString pointsAt = QFile::decodeName(text);
        // Joined as written: the system resolves "..", through linked folders too.
        current = pointsAt.startsWith(QLatin1Char('/')) ? pointsAt
                                                        : link.left(link.lastIndexOf(QLatin1Char('/')) + 1) + pointsAt;
    }
    target = current;
    return true;
}

/// Empties the directory open at `fd` (closed here), never following a
/// link: each entry is unlinked where it stands, a directory entered
/// through a descriptor of its own.
bool emptyDirectory(int fd, int depth)
{
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool emptied = true;
    while (struct dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        if (::unlinkat(fd, name, 0) == 0 || errno == ENOENT)
            continue;
        if ((errno != EISDIR && errno != EPERM) || depth == 0) {
            emptied = false;
            continue;
        }
        const int below = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (below < 0) {
            emptied = emptied && errno == ENOENT;
            continue;
        }
        emptyDirectory(below, depth - 1);
        if (::unlinkat(fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
            emptied = false;
    }
    ::closedir(dir);
    return emptied;
}
} // namespace

QString KFileUtils::tmpFileName(const QString& fileName)
{
    if (!bRandSeenInitilized) {
        std::srand(unsigned(std::time(nullptr)));
        bRandSeenInitilized = true;
    }
    const int random = std::rand() % 12544 + 1;
    return QStringLiteral("%1%2%3%4")
        .arg(fileName, QString::number(qint64(::getpid())), QString::number(qint64(pthread_self())),
             QString::number(random));
}

bool KFileUtils::replaceFileContent(const QString& fileName, const QByteArray& content, const char* temporarySuffix,
                                    unsigned int newFileMode, KDebug::StreamId log, QString* failure)
{
    // The links stay and the file at the end of their chain is replaced,
    // through a temporary file beside that one, so that the rename stays on
    // one file system.
    QString target;
    if (!followLinks(fileName, target, failure))
        return false;
    const QString tmpPath = target + QLatin1String(temporarySuffix);
    const QByteArray nativeTarget = QFile::encodeName(target);
    const QByteArray nativeTmp = QFile::encodeName(tmpPath);
    struct stat old;
    const bool haveOld = ::stat(nativeTarget.constData(), &old) == 0;
    int fd = -1;
    const auto fail = [&](int error, const QString& text) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(nativeTmp.constData());
        if (failure)
            *failure = text;
        errno = error;
        return false;
    };
    const auto writeFailed = [&] {
        const int error = errno;
        return fail(error, QStringLiteral("Error while writing file %1 . %2").arg(tmpPath, errorText(error)));
    };

    // A stale file (or a link planted) at the temporary path is not written through.
    ::unlink(nativeTmp.constData());
    // Nobody else's until it has the old file's owner, group and mode.
    const mode_t createMode = haveOld ? 0600 : mode_t(newFileMode);
    fd = ::open(nativeTmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, createMode);
    if (fd < 0) {
        const int error = errno;
        if (failure)
            *failure = QStringLiteral("Error while opening tmp file %1 . %2").arg(tmpPath, errorText(error));
        errno = error;
        return false;
    }
    if (haveOld) {
        struct stat made;
        if (::fstat(fd, &made) != 0)
            return writeFailed();
        if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
            // The group alone may still be ours to give.
            const int error = errno;
            if (made.st_gid == old.st_gid || ::fchown(fd, uid_t(-1), old.st_gid) != 0)
                KLOG(log, KDebug::KWARNING)
                    << QStringLiteral("Cannot keep the owner and group of %1 (user %2, group %3) for its new content: %4")
                           .arg(target, QString::number(old.st_uid), QString::number(old.st_gid), errorText(error));
        }
        // After the owner: a change of owner takes the set-id bits off.
        if (::fchmod(fd, old.st_mode & 07777) != 0)
            return writeFailed();
    }
    qint64 written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + written, size_t(content.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return writeFailed();
        if (n == 0) {
            errno = EIO;
            return writeFailed();
        }
        written += n;
    }
    // On disk before the rename: after a crash the name holds the old content or the new.
    while (::fsync(fd) != 0) {
        if (errno != EINTR)
            return writeFailed();
    }
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0)
        return writeFailed();
    if (::rename(nativeTmp.constData(), nativeTarget.constData()) != 0) {
        const int error = errno;
        return fail(error, QStringLiteral("Rename error: %1 -> %2 . %3").arg(tmpPath, target, errorText(error)));
    }
    return true;
}

void KFileUtils::renameFile(const QString& src, const QString& dst)
{
    if (std::rename(src.toLocal8Bit().constData(), dst.toLocal8Bit().constData()) != 0)
        throw KException(QStringLiteral("Unable to rename DB file from %1 to %2").arg(src, dst));
}

void KFileUtils::setFileOwner(const QString& fileName, unsigned int uid, unsigned int gid)
{
    const int rc = ::chown(fileName.toLocal8Bit().constData(), uid_t(uid), gid_t(gid));
    Q_UNUSED(rc);
}

bool KFileUtils::setGroupAndMode(int fd, unsigned int gid, unsigned int mode)
{
    return (gid == unsigned(-1) || ::fchown(fd, uid_t(-1), gid_t(gid)) == 0) && ::fchmod(fd, mode_t(mode)) == 0;
}

bool KFileUtils::createFileIfMissing(const QString& fileName, unsigned int mode, unsigned int gid)
{
    const int fd = ::open(QFile::encodeName(fileName).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          mode_t(mode) & 0600);
    if (fd < 0)
        return errno == EEXIST;
    // Created with the owner's bits only; the others once the group is right.
    const bool done = setGroupAndMode(fd, gid, mode);
    const int error = errno;
    ::close(fd);
    if (!done) {
        ::unlink(QFile::encodeName(fileName).constData());
        errno = error;
    }
    return done;
}

void KFileUtils::withdrawOthersAccess(const QString& fileName)
{
    const int fd = ::open(QFile::encodeName(fileName).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0007) != 0)
        ::fchmod(fd, info.st_mode & 0770);
    ::close(fd);
}

qint64 KFileUtils::modificationTime(const char* encodedPath)
{
    struct stat st;
    if (::stat(encodedPath, &st) != 0)
        return NoFile;
    return qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool KFileUtils::exists(const QString& filename)
{
    struct stat st;
    return ::stat(filename.toLocal8Bit().constData(), &st) == 0;
}

bool KFileUtils::readFile(const QString& fileName, QString& o_fileContent, const KDebug::StreamId& log)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        kDebugError(log) << "Unable to open" << fileName << file.errorString();
        return false;
    }
    const QByteArray data = file.readAll();
    file.close();
    o_fileContent = QString::fromUtf8(data.constData());
    kDebug3(log) << "Successfully read file: " << fileName;
    return true;
}

// --- Names in folders that other users can write ---------------------------------------

bool KFileUtils::removeName(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        if (::unlink(native.constData()) == 0 || errno == ENOENT)
            return true;
        const int unlinkError = errno;
        if (unlinkError != EISDIR && unlinkError != EPERM)
            return false;
        const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT)
                return true;
            // Not a directory: what the unlink said holds.
            if (errno == ENOTDIR)
                errno = unlinkError;
            return false;
        }
        emptyDirectory(fd, kMaxRemoveDepth);
        if (::rmdir(native.constData()) == 0 || errno == ENOENT)
            return true;
        // Filled again meanwhile: emptied again.
        if (errno != ENOTEMPTY && errno != EEXIST)
            return false;
    }
    // What cannot be emptied (nested too deep, filled again each time) is
    // moved out of the way, to a fresh name beside it.
    return ::rename(native.constData(), freshNameBeside(native).constData()) == 0 || errno == ENOENT;
}

QString KFileUtils::whatIsAt(const QString& path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return QStringLiteral("nothing");
    return describe(info);
}

bool KFileUtils::clearSharedName(const QString& path, SharedNameKind kind, QString* problem)
{
    const QByteArray native = QFile::encodeName(path);
    QString what;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        struct stat info;
        if (::lstat(native.constData(), &info) != 0) {
            if (errno == ENOENT)
                return true;
            if (problem)
                *problem = errorText(errno);
            return false;
        }
        const bool ours = info.st_uid == ::geteuid();
        switch (kind) {
        case OwnFile:
            if (ours && S_ISREG(info.st_mode) && info.st_nlink == 1)
                return true;
            break;
        case OwnDirectory:
            if (ours && S_ISDIR(info.st_mode) && (info.st_mode & 0022) == 0)
                return true;
            // A shared folder of ours (sticky, like the temporary directory
            // itself) is nobody's leftover: never emptied here.
            if (ours && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX)) {
                if (problem)
                    *problem = describe(info) + QStringLiteral(" shared with others");
                return false;
            }
            break;
        case OwnSocket:
            break;
        case ConfiguredSocket:
            if (isSetByMistake(info)) {
                if (problem)
                    *problem = describe(info) + QStringLiteral(", not a socket");
                return false;
            }
            break;
        }
        what = describe(info);
        if (!removeName(path)) {
            if (problem)
                *problem = QStringLiteral("%1, which cannot be removed: %2").arg(what, errorText(errno));
            return false;
        }
    }
    if (problem)
        *problem = QStringLiteral("%1, which came back each time it was removed").arg(what);
    errno = EAGAIN;
    return false;
}

bool KFileUtils::bindSocketOver(int fd, const QString& path, SharedNameKind kind, QString* problem)
{
    const QByteArray native = QFile::encodeName(path);
    const auto failed = [problem](const QString& what) {
        const int error = errno;
        if (problem)
            *problem = what;
        errno = error;
        return false;
    };
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const auto bindAt = [&](const QByteArray& name) {
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()) + 1);
        return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || failed(errorText(errno));
    };
    if (size_t(native.size()) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return failed(errorText(errno));
    }
    const QByteArray fresh = withFreshLetters(freshSocketPrefix(native));
    struct stat info;
    if (kind == ConfiguredSocket && ::lstat(native.constData(), &info) == 0 && isSetByMistake(info)) {
        errno = EEXIST;
        return failed(describe(info) + QStringLiteral(", not a socket"));
    }
    // A path whose fresh name would be too long for a socket address is
    // freed and bound as it is.
    if (size_t(fresh.size()) >= sizeof address.sun_path)
        return clearSharedName(path, kind, problem) && bindAt(native);
    sweepFreshSockets(native);
    if (!bindAt(fresh))
        return false;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        if (::rename(fresh.constData(), native.constData()) == 0)
            return true;
        if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST)
            break;
        // A directory at the path: the two names are exchanged and what
        // came out goes; where the file system cannot exchange, it goes first.
        if (::renameat2(AT_FDCWD, fresh.constData(), AT_FDCWD, native.constData(), RENAME_EXCHANGE) == 0) {
            removeName(QFile::decodeName(fresh));
            return true;
        }
        if (errno == EINVAL)
            removeName(path);
        else if (errno != ENOENT)
            break;
    }
    const int error = errno;
    const QString what = whatIsAt(path);
    ::unlink(fresh.constData());
    errno = error;
    return failed(QStringLiteral("%1, which cannot be replaced: %2").arg(what, errorText(error)));
}

int KFileUtils::openOwnFile(const QString& path, int flags, unsigned int mode, QString* problem)
{
    const QByteArray native = QFile::encodeName(path);
    // Truncated only once the file is known to be ours.
    const int openFlags = (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        if (!clearSharedName(path, OwnFile, problem))
            return -1;
        int fd = ::open(native.constData(), openFlags);
        if (fd < 0 && errno == ENOENT && (flags & O_CREAT))
            fd = ::open(native.constData(), openFlags | O_CREAT | O_EXCL, mode_t(mode));
        if (fd < 0) {
            // Something else took the name meanwhile: looked at again.
            if (errno == EEXIST || errno == ELOOP || errno == EISDIR || errno == ENXIO || errno == EWOULDBLOCK)
                continue;
            if (problem)
                *problem = errorText(errno);
            return -1;
        }
        struct stat own;
        struct stat named;
        if (::fstat(fd, &own) == 0 && S_ISREG(own.st_mode) && own.st_uid == ::geteuid() && own.st_nlink == 1 &&
            ::lstat(native.constData(), &named) == 0 && named.st_dev == own.st_dev && named.st_ino == own.st_ino) {
            if ((flags & O_TRUNC) && ::ftruncate(fd, 0) != 0) {
                const int error = errno;
                ::close(fd);
                if (problem)
                    *problem = errorText(error);
                errno = error;
                return -1;
            }
            return fd;
        }
        ::close(fd);
    }
    if (problem)
        *problem = QStringLiteral("%1, which kept changing").arg(whatIsAt(path));
    errno = EAGAIN;
    return -1;
}

int KFileUtils::openSharedFile(const QString& path, int flags, unsigned int mode)
{
    if (s_sharedNamesClaimed)
        return openOwnFile(path, flags, mode, nullptr);
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode_t(mode));
    if (fd < 0)
        return -1;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

int KFileUtils::openRegularFile(const QString& path, bool ownOnly)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
        (ownOnly && info.st_uid != ::geteuid() && info.st_uid != 0)) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

bool KFileUtils::readRegularFile(const QString& path, bool ownOnly, int limit, QByteArray& content)
{
    content.clear();
    const int fd = openRegularFile(path, ownOnly);
    if (fd < 0)
        return false;
    char buffer[4096];
    while (content.size() < limit) {
        const ssize_t n = ::read(fd, buffer, size_t(qMin<int>(int(sizeof buffer), limit - content.size())));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        content.append(buffer, int(n));
    }
    ::close(fd);
    return true;
}

bool KFileUtils::ensureOwnDirectory(const QString& path, unsigned int mode, unsigned int gid, QString* problem)
{
    const QByteArray native = QFile::encodeName(path);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        if (!clearSharedName(path, OwnDirectory, problem))
            return false;
        // The owner's alone until its group and mode are set.
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
            if (problem)
                *problem = errorText(errno);
            return false;
        }
        const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat info;
        if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
            (info.st_mode & 0022) != 0) {
            ::close(fd);
            continue;
        }
        const bool set = (gid == unsigned(-1) || info.st_gid == gid_t(gid) || ::fchown(fd, uid_t(-1), gid_t(gid)) == 0) &&
                         (mode == KeepMode || (info.st_mode & 07777) == mode_t(mode) || ::fchmod(fd, mode_t(mode)) == 0);
        const int error = errno;
        ::close(fd);
        if (!set && problem)
            *problem = errorText(error);
        return set;
    }
    if (problem)
        *problem = QStringLiteral("%1, which kept changing").arg(whatIsAt(path));
    return false;
}

bool KFileUtils::readFully(int fd, char* into, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, into + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

bool KFileUtils::writeFully(int fd, const char* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

bool KFileUtils::namesIn(int fd, std::vector<QByteArray>* names)
{
    const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0)
        return false;
    DIR* dir = ::fdopendir(own);
    if (!dir) {
        const int error = errno;
        ::close(own);
        errno = error;
        return false;
    }
    names->clear();
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names->emplace_back(entry->d_name);
    }
    const int error = errno;
    ::closedir(dir);
    errno = error;
    return error == 0;
}
