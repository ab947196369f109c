#include "KDDeploymentManager.h"

#include "KDCommon.h"
#include "KDDeploymentManagerParts.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

// --- Persistent resources ------------------------------------------------------------------

bool kddm::isWithin(const QString& path, const QString& root)
{
    const QString cleanRoot = QDir::cleanPath(root);
    const QString cleanPath = QDir::cleanPath(path);
    return cleanPath == cleanRoot || cleanPath.startsWith(cleanRoot + QLatin1Char('/'));
}

namespace
{
/// The directory that holds `path`, with every link resolved, stays below
/// the install path (resolved too): a linked directory on the way must not
/// lead the move elsewhere.
bool parentStaysInside(const QString& path, const QString& root)
{
    const QString parent = QFileInfo(path).absolutePath();
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    const QString canonicalParent = QFileInfo(parent).canonicalFilePath();
    if (canonicalRoot.isEmpty())
        return false;
    // A parent that does not exist yet is made below the root by mkpath.
    if (canonicalParent.isEmpty())
        return kddm::isWithin(parent, root) && parentStaysInside(parent, root);
    return kddm::isWithin(canonicalParent, canonicalRoot);
}

struct LinkInfo
{
    bool exists = false;
    bool isLink = false;
    bool isDir = false;
    bool isFile = false;
    struct stat info;
};

LinkInfo lstatOf(const QString& path)
{
    LinkInfo result;
    if (::lstat(QFile::encodeName(path).constData(), &result.info) != 0)
        return result;
    result.exists = true;
    result.isLink = S_ISLNK(result.info.st_mode);
    result.isDir = S_ISDIR(result.info.st_mode);
    result.isFile = S_ISREG(result.info.st_mode);
    return result;
}
} // namespace

void KDDeploymentManager::movePersistentEntry(const QString& source, const QString& target, const char* failureWords)
{
    const LinkInfo from = lstatOf(source);
    if (lstatOf(target).exists)
        QFile::remove(target);
    // rename(2) moves a link as the link itself, never what it points at.
    if (::rename(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) != 0) {
        KLOG(KD_LOG, KDebug::KWARNING) << failureWords << source << "to" << target << "." << std::strerror(errno);
        return;
    }
    if (!from.isLink)
        ::chmod(QFile::encodeName(target).constData(), from.info.st_mode & 07777);
}

void KDDeploymentManager::movePersistentResources(QStringList& resources, const QString& source, const QString& target)
{
    KLOG(KD_LOG, KDebug::KDBG2) << "Moving persistent resources from" << source << "to" << target;
    while (!resources.isEmpty()) {
        QString entry = resources.takeFirst();
        // One leading separator names the application directory itself.
        if (entry.startsWith(QLatin1Char('/')))
            entry.remove(0, 1);
        const QStringList parts = entry.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (entry.isEmpty() || entry.startsWith(QLatin1Char('/')) || parts.contains(QStringLiteral("..")) ||
            QDir::isAbsolutePath(entry)) {
            KLOG(KD_LOG, KDebug::KWARNING) << "Persistent resource" << entry << "is refused: it is not a path below"
                                           << source;
            continue;
        }
        const QString from = source + QLatin1Char('/') + entry;
        const QString to = target + QLatin1Char('/') + entry;
        KLOG(KD_LOG, KDebug::KDBG2) << "Copying persistent resource" << from << "to" << to;
        const LinkInfo info = lstatOf(from);
        if (!info.exists) {
            KLOG(KD_LOG, KDebug::KNOTICE) << from << "does not exist";
            continue;
        }
        if (!parentStaysInside(from, source) || !parentStaysInside(to, target)) {
            KLOG(KD_LOG, KDebug::KWARNING) << "Persistent resource" << entry
                                           << "is refused: a linked directory leads out of the install path";
            continue;
        }
        if (info.isDir) {
            movePersistentDir(from, to);
        } else {
            QDir().mkpath(QFileInfo(to).absolutePath());
            movePersistentEntry(from, to, "Unable to move persistent resource");
        }
    }
}

bool KDDeploymentManager::movePersistentDir(const QString& source, const QString& target)
{
    KLOG(KD_LOG, KDebug::KDBG3) << "KDDeploymentManager::movePersistentDir" << source << "to" << target;
    const LinkInfo from = lstatOf(source);
    if (!from.isDir)
        return true;
    const QByteArray native = QFile::encodeName(target);
    // Never onto a link: the tree is rebuilt from real directories only.
    if (lstatOf(target).isLink)
        QFile::remove(target);
    QDir().mkpath(target);
    if (::lchown(native.constData(), from.info.st_uid, from.info.st_gid) != 0) {
        // Without the right, the new tree keeps the daemon's owner.
    }
    ::chmod(native.constData(), from.info.st_mode & 07777);
    const QDir dir(source);
    for (const QString& name : dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString entry = source + QLatin1Char('/') + name;
        const LinkInfo info = lstatOf(entry);
        if (!info.exists) {
            KLOG(KD_LOG, KDebug::KWARNING) << "Persistent resource" << entry << "does not exist";
            continue;
        }
        if (info.isDir) {
            movePersistentDir(entry, target + QLatin1Char('/') + name);
            continue;
        }
        // Dangling links, sockets, pipes and devices stay where they are.
        if (info.isLink ? !QFileInfo(entry).exists() : !info.isFile)
            continue;
        const QString to = target + QLatin1Char('/') + name;
        KLOG(KD_LOG, KDebug::KDBG3) << "Moving persistent" << entry << "to" << to;
        movePersistentEntry(entry, to, "Unable to rename");
    }
    return true;
}
