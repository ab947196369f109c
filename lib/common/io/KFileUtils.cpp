#include "KFileUtils.h"

#include "KException.h"

#include <QtCore/QFile>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

bool KFileUtils::bRandSeenInitilized = false;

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
