#include "KFileUtils.h"

#include "KException.h"

#include <QtCore/QFile>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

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
