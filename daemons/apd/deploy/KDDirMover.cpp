#include "KDDirMover.h"

#include "KDCommon.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QThread>

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace
{
const int kMoveAttempts = 10;

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

/// The link's own text (a relative link stays relative to its new place).
QString linkText(const QString& path)
{
    QByteArray buffer(4096, '\0');
    const ssize_t size = ::readlink(QFile::encodeName(path).constData(), buffer.data(), size_t(buffer.size()));
    return size < 0 ? QString() : QFile::decodeName(buffer.left(int(size)));
}

bool pathExists(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}
} // namespace

bool KDDirMover::moveDir(const QString& source, const QString& destination)
{
    kDebug3(KD_LOG) << "KDDeploymentManager::moveDir" << source << "to" << destination;
    for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
        // Whatever stands at the destination (also a copy that failed half
        // way) goes first: the move command would put the source inside it.
        if (pathExists(destination) && !kdRemoveDir(destination)) {
            kDebugError(KD_LOG) << "Unable to rename" << source << "to" << destination << ":" << destination
                                << "cannot be removed";
            return false;
        }
        if (kdMoveDir(source, destination) && QFileInfo(destination).isDir())
            return true;
        const QString error = systemError();
        kDebug1(KD_LOG) << "Unable to rename" << source << "to" << destination << error;
        if (attempt == 0) {
            kDebug1(KD_LOG) << "Attempting to copy the directory";
            if (copyDir(source, destination)) {
                kDebug1(KD_LOG) << "Copied successfully";
                kdRemoveDir(source);
                return true;
            }
            kDebugWarning(KD_LOG) << "Cannot copy directory" << source << "to" << destination << systemError();
        }
        QThread::sleep(1);
    }
    kDebugError(KD_LOG) << "Unable to rename" << source << "to" << destination << systemError();
    return false;
}

bool KDDirMover::copyDir(const QString& source, const QString& destination)
{
    if (!QDir().mkpath(destination))
        return false;
    const QFileInfoList entries =
        QDir(source).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        const QString target = destination + QLatin1Char('/') + entry.fileName();
        if (entry.isFile()) {
            if (!QFile::copy(entry.filePath(), target) || !QFile::setPermissions(target, entry.permissions()))
                return false;
        } else if (entry.isSymLink()) {
            const QString link = linkText(entry.filePath());
            if (link.isEmpty() || ::symlink(QFile::encodeName(link).constData(), QFile::encodeName(target).constData()) != 0)
                return false;
        } else if (!copyDir(entry.filePath(), target)) {
            return false;
        }
    }
    return true;
}
