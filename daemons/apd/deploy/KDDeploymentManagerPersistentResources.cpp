#include "KDDeploymentManager.h"

#include "KConfinedPath.h"
#include "KDCommon.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// --- Persistent resources ------------------------------------------------------------------
//
// Both trees may hold what the running application put there (links to
// anywhere among them), and the application may go on changing them while
// they move: every name is looked at and acted on relative to a descriptor
// of the folder it is in, opened without following a link, so that nothing
// outside the two trees is moved, made or changed.

namespace
{
using Folder = KConfinedPath::Folder;

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

/// Sets the mode of what `name` in `folder` now is, when it is still the
/// file that was moved there (`seen`): by a descriptor of that very file,
/// never through a link put at the name since.
void setModeOf(const Folder& folder, const QString& name, const struct stat& seen)
{
    const int pinned = ::openat(folder.fd(), QFile::encodeName(name).constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pinned < 0)
        return;
    struct stat now;
    if (::fstat(pinned, &now) == 0 && now.st_dev == seen.st_dev && now.st_ino == seen.st_ino &&
        (now.st_mode & S_IFMT) == (seen.st_mode & S_IFMT) && !S_ISLNK(now.st_mode)) {
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(pinned);
        ::chmod(self.constData(), seen.st_mode & 07777);
    }
    ::close(pinned);
}

/// Moves the file or link `name` of `from` onto `name` of `to`, replacing
/// what is not a directory there; the source's permissions stay with it.
void moveEntry(const Folder& from, const Folder& to, const QString& name, const struct stat& seen,
               const char* failureWords)
{
    const QByteArray native = QFile::encodeName(name);
    struct stat there;
    if (to.look(name, &there) && !S_ISDIR(there.st_mode))
        ::unlinkat(to.fd(), native.constData(), 0);
    // renameat(2) moves a link as the link itself, never what it points at.
    if (::renameat(from.fd(), native.constData(), to.fd(), native.constData()) != 0) {
        KLOG(KD_LOG, KDebug::KWARNING) << failureWords << from.pathOf(name) << "to" << to.pathOf(name) << "."
                                       << systemError();
        return;
    }
    if (!S_ISLNK(seen.st_mode))
        setModeOf(to, name, seen);
}

/// The directory `name` of `to`, made for the directory `seen` of the old
/// tree: a link at the name goes first (the tree is rebuilt from real
/// directories only), and the new one takes the old one's owner and mode.
KConfinedPath::Outcome targetDirectory(const Folder& to, const QString& name, const struct stat& seen, Folder* made,
                                       QString* problem)
{
    struct stat there;
    if (to.look(name, &there) && S_ISLNK(there.st_mode))
        ::unlinkat(to.fd(), QFile::encodeName(name).constData(), 0);
    const KConfinedPath::Outcome outcome = to.child(name, true, made, problem);
    if (outcome != KConfinedPath::Opened)
        return outcome;
    if (::fchown(made->fd(), seen.st_uid, seen.st_gid) != 0) {
        // Without the right, the new tree keeps the daemon's owner.
    }
    ::fchmod(made->fd(), seen.st_mode & 07777);
    return outcome;
}

void moveContents(const Folder& from, const Folder& to);

/// Moves the directory `name` of `from` (`seen`) into `name` of `to`, what it
/// holds one entry at a time.
void moveDirectory(const Folder& from, const Folder& to, const QString& name, const struct stat& seen)
{
    Folder source;
    Folder target;
    QString problem;
    if (from.child(name, false, &source, &problem) != KConfinedPath::Opened ||
        targetDirectory(to, name, seen, &target, &problem) != KConfinedPath::Opened) {
        KLOG(KD_LOG, KDebug::KWARNING) << "Persistent resource" << from.pathOf(name) << "is not moved:" << problem;
        return;
    }
    KLOG(KD_LOG, KDebug::KDBG3) << "KDDeploymentManager::movePersistentDir" << source.path() << "to" << target.path();
    moveContents(source, target);
}

/// Moves what the open directory `from` holds into the open directory `to`.
void moveContents(const Folder& from, const Folder& to)
{
    QStringList names;
    if (!from.names(&names)) {
        KLOG(KD_LOG, KDebug::KWARNING) << "Persistent resource" << from.path() << "cannot be read." << systemError();
        return;
    }
    for (const QString& name : names) {
        struct stat info;
        if (!from.look(name, &info)) {
            KLOG(KD_LOG, KDebug::KWARNING) << "Persistent resource" << from.pathOf(name) << "does not exist";
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            moveDirectory(from, to, name, info);
            continue;
        }
        // Dangling links, sockets, pipes and devices stay where they are.
        struct stat followed;
        if (S_ISLNK(info.st_mode) ? ::fstatat(from.fd(), QFile::encodeName(name).constData(), &followed, 0) != 0
                                  : !S_ISREG(info.st_mode))
            continue;
        KLOG(KD_LOG, KDebug::KDBG3) << "Moving persistent" << from.pathOf(name) << "to" << to.pathOf(name);
        moveEntry(from, to, name, info, "Unable to rename");
    }
}
} // namespace

void KDDeploymentManager::movePersistentResources(QStringList& resources, const QString& source, const QString& target)
{
    KLOG(KD_LOG, KDebug::KDBG2) << "Moving persistent resources from" << source << "to" << target;
    while (!resources.isEmpty()) {
        QString entry = resources.takeFirst();
        // One leading separator names the application directory itself.
        if (entry.startsWith(QLatin1Char('/')))
            entry.remove(0, 1);
        QStringList parts = entry.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        parts.removeAll(QStringLiteral("."));
        // A null character would end a name early for the system ("..\0" acts as "..").
        if (entry.isEmpty() || entry.startsWith(QLatin1Char('/')) || parts.isEmpty() ||
            parts.contains(QStringLiteral("..")) || QDir::isAbsolutePath(entry) || entry.contains(QChar(0))) {
            KLOG(KD_LOG, KDebug::KWARNING) << "Persistent resource" << entry << "is refused: it is not a path below"
                                           << source;
            continue;
        }
        const QString from = source + QLatin1Char('/') + entry;
        const QString to = target + QLatin1Char('/') + entry;
        KLOG(KD_LOG, KDebug::KDBG2) << "Copying persistent resource" << from << "to" << to;
        const QString name = parts.takeLast();
        Folder fromFolder;
        QString problem;
        const KConfinedPath::Outcome opened = KConfinedPath::open(source, parts, false, &fromFolder, &problem);
        struct stat info;
        if (opened == KConfinedPath::Missing || (opened == KConfinedPath::Opened && !fromFolder.look(name, &info))) {
            KLOG(KD_LOG, KDebug::KNOTICE) << from << "does not exist";
            continue;
        }
        Folder toFolder;
        if (opened != KConfinedPath::Opened || KConfinedPath::open(target, parts, true, &toFolder, &problem) != KConfinedPath::Opened) {
            KLOG(KD_LOG, KDebug::KWARNING) << "Persistent resource" << entry
                                           << "is refused: a linked directory leads out of the install path:" << problem;
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            moveDirectory(fromFolder, toFolder, name, info);
        } else {
            moveEntry(fromFolder, toFolder, name, info, "Unable to move persistent resource");
        }
    }
}
