#include "KConfinedPath.h"

#include "KFileUtils.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace
{
QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString withoutTrailingSlashes(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

QString joined(const QString& folder, const QString& name)
{
    return folder == QLatin1String("/") ? QLatin1Char('/') + name : folder + QLatin1Char('/') + name;
}

/// The system takes a name only up to its first null character ("..\0x"
/// would act as ".."): no name or path with one is acted on.
bool holdsNull(const QString& text)
{
    return text.contains(QChar(0));
}

/// Whether `name` is one name in a folder, neither "." nor "..".
bool isOneName(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !holdsNull(name);
}

/// `name` as a message shows it: a null character as "\0".
QString shown(QString name)
{
    return name.replace(QChar(0), QLatin1String("\\0"));
}

/// A directory at `name` in `folder`, opened without following a link.
int openDirectoryAt(int folder, const QByteArray& name)
{
    return ::openat(folder, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

/// What the last name holds, measured against what may stand there.
QString lastProblem(const QString& path, const struct stat& status, KConfinedPath::Last last)
{
    switch (last) {
    case KConfinedPath::DirectoryOrNothing:
        if (S_ISDIR(status.st_mode))
            return QString();
        return S_ISLNK(status.st_mode) ? QStringLiteral("%1 is a symbolic link").arg(path)
                                       : QStringLiteral("%1 is not a directory").arg(path);
    case KConfinedPath::LinkOrNothing:
        if (S_ISLNK(status.st_mode))
            return QString();
        return S_ISDIR(status.st_mode) ? QStringLiteral("%1 is a directory, not a symbolic link").arg(path)
                                       : QStringLiteral("%1 is not a symbolic link").arg(path);
    case KConfinedPath::Anything:
        break;
    }
    return QString();
}
} // namespace

KConfinedPath::Folder::Folder(Folder&& other) noexcept : _fd(other._fd), _path(std::move(other._path))
{
    other._fd = -1;
}

KConfinedPath::Folder& KConfinedPath::Folder::operator=(Folder&& other) noexcept
{
    if (this != &other) {
        if (_fd >= 0)
            ::close(_fd);
        _fd = other._fd;
        _path = std::move(other._path);
        other._fd = -1;
    }
    return *this;
}

KConfinedPath::Folder::~Folder()
{
    if (_fd >= 0)
        ::close(_fd);
}

QString KConfinedPath::Folder::pathOf(const QString& name) const
{
    return joined(_path, name);
}

bool KConfinedPath::Folder::look(const QString& name, struct stat* status) const
{
    if (holdsNull(name)) {
        errno = EINVAL;
        return false;
    }
    return ::fstatat(_fd, QFile::encodeName(name).constData(), status, AT_SYMLINK_NOFOLLOW) == 0;
}

KConfinedPath::Outcome KConfinedPath::Folder::child(const QString& name, bool create, Folder* folder,
                                                    QString* problem) const
{
    const QByteArray native = QFile::encodeName(name);
    const QString here = pathOf(name);
    if (!isOneName(name)) {
        *problem = QStringLiteral("\"%1\" is no name of a folder in %2").arg(shown(name), _path);
        return Refused;
    }
    struct stat status;
    if (::fstatat(_fd, native.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        if (error != ENOENT) {
            *problem = QStringLiteral("%1: %2").arg(here, systemError(error));
            return Refused;
        }
        if (!create) {
            *problem = QStringLiteral("%1 does not exist").arg(here);
            return Missing;
        }
        // Someone may have made it meanwhile: what is there is looked at below.
        if (::mkdirat(_fd, native.constData(), 0777) != 0 && errno != EEXIST) {
            *problem = QStringLiteral("%1: %2").arg(here, systemError(errno));
            return Refused;
        }
        if (::fstatat(_fd, native.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            *problem = QStringLiteral("%1: %2").arg(here, systemError(errno));
            return Refused;
        }
    }
    if (S_ISLNK(status.st_mode)) {
        *problem = QStringLiteral("%1 is a symbolic link").arg(here);
        return Refused;
    }
    if (!S_ISDIR(status.st_mode)) {
        *problem = QStringLiteral("%1 is not a directory").arg(here);
        return Refused;
    }
    const int fd = openDirectoryAt(_fd, native);
    if (fd < 0) {
        const int error = errno;
        *problem = error == ELOOP || error == ENOTDIR ? QStringLiteral("%1 changed while it was looked at").arg(here)
                                                      : QStringLiteral("%1: %2").arg(here, systemError(error));
        return Refused;
    }
    Folder opened;
    opened._fd = fd;
    opened._path = here;
    *folder = std::move(opened);
    return Opened;
}

bool KConfinedPath::Folder::names(QStringList* names) const
{
    std::vector<QByteArray> found;
    if (!KFileUtils::namesIn(_fd, &found))
        return false;
    names->clear();
    for (const QByteArray& name : found)
        names->append(QFile::decodeName(name));
    return true;
}

bool KConfinedPath::Folder::placeLink(const QString& target, const QString& name, QString* problem) const
{
    if (!isOneName(name)) {
        *problem = QStringLiteral("\"%1\" is no name of a link in %2").arg(shown(name), _path);
        return false;
    }
    const QString here = pathOf(name);
    if (holdsNull(target)) {
        *problem = QStringLiteral("%1: its target holds a null character").arg(here);
        return false;
    }
    struct stat status;
    if (look(name, &status)) {
        *problem = lastProblem(here, status, LinkOrNothing);
        if (!problem->isEmpty())
            return false;
    } else if (errno != ENOENT) {
        *problem = QStringLiteral("%1: %2").arg(here, systemError(errno));
        return false;
    }
    const QByteArray native = QFile::encodeName(name);
    const QByteArray written = QFile::encodeName(target);
    // A fresh name nobody can foresee, should others write this folder.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const QByteArray fresh = ".link-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
        if (::symlinkat(written.constData(), _fd, fresh.constData()) != 0) {
            if (errno == EEXIST)
                continue;
            *problem = QStringLiteral("%1: %2").arg(here, systemError(errno));
            return false;
        }
        // A directory put at the name meanwhile is not replaced: the rename fails.
        if (::renameat(_fd, fresh.constData(), _fd, native.constData()) == 0)
            return true;
        const int error = errno;
        ::unlinkat(_fd, fresh.constData(), 0);
        *problem = QStringLiteral("%1: %2").arg(here, systemError(error));
        return false;
    }
    *problem = QStringLiteral("%1: no fresh name for the link").arg(here);
    return false;
}

bool KConfinedPath::Folder::removeLink(const QString& name, QString* problem) const
{
    if (!isOneName(name)) {
        *problem = QStringLiteral("\"%1\" is no name of a link in %2").arg(shown(name), _path);
        return false;
    }
    const QString here = pathOf(name);
    struct stat status;
    if (!look(name, &status)) {
        if (errno == ENOENT)
            return true;
        *problem = QStringLiteral("%1: %2").arg(here, systemError(errno));
        return false;
    }
    *problem = lastProblem(here, status, LinkOrNothing);
    if (!problem->isEmpty())
        return false;
    if (::unlinkat(_fd, QFile::encodeName(name).constData(), 0) != 0 && errno != ENOENT) {
        *problem = QStringLiteral("%1: %2").arg(here, systemError(errno));
        return false;
    }
    return true;
}

bool KConfinedPath::namesBelow(const QString& root, const QString& path, QStringList* names, QString* problem)
{
    names->clear();
    if (root.isEmpty()) {
        *problem = QStringLiteral("there is no folder for it to be below");
        return false;
    }
    const QString written = withoutTrailingSlashes(root);
    const QString cleaned = withoutTrailingSlashes(QDir::cleanPath(root));
    QString rest;
    for (const QString& prefix : {written, cleaned}) {
        if (prefix.isEmpty())
            continue;
        const QString lead = prefix == QLatin1String("/") ? prefix : prefix + QLatin1Char('/');
        if (path.startsWith(lead) || path == prefix) {
            rest = path.mid(lead.size());
            break;
        }
        if (prefix == cleaned) {
            *problem = QStringLiteral("it is not below %1").arg(cleaned);
            return false;
        }
    }
    for (const QString& name : rest.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (name == QLatin1String(".") || name == QLatin1String("..") || holdsNull(name)) {
            *problem = holdsNull(name) ? QStringLiteral("it holds a name with a null character")
                                       : QStringLiteral("it holds the name \"%1\"").arg(name);
            names->clear();
            return false;
        }
        names->append(name);
    }
    if (names->isEmpty()) {
        *problem = QStringLiteral("it names %1 itself").arg(cleaned);
        return false;
    }
    return true;
}

KConfinedPath::Outcome KConfinedPath::open(const QString& root, const QStringList& names, bool create, Folder* folder,
                                           QString* problem)
{
    const QString top = withoutTrailingSlashes(QDir::cleanPath(root));
    if (!QDir::isAbsolutePath(top) || holdsNull(top)) {
        *problem = QStringLiteral("%1 is not an absolute path").arg(shown(root));
        return Refused;
    }
    int fd = ::open(QFile::encodeName(top).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create && QDir().mkpath(top))
        fd = ::open(QFile::encodeName(top).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        *problem = error == ENOENT ? QStringLiteral("%1 does not exist").arg(top)
                                   : QStringLiteral("%1: %2").arg(top, systemError(error));
        return error == ENOENT ? Missing : Refused;
    }
    Folder current;
    current._fd = fd;
    current._path = top;
    for (const QString& name : names) {
        Folder next;
        const Outcome outcome = current.child(name, create, &next, problem);
        if (outcome != Opened)
            return outcome;
        current = std::move(next);
    }
    *folder = std::move(current);
    return Opened;
}

KConfinedPath::Outcome KConfinedPath::openParent(const QString& root, const QString& path, bool create, Folder* folder,
                                                 QString* name, QString* problem)
{
    QStringList names;
    if (!namesBelow(root, path, &names, problem))
        return Refused;
    *name = names.takeLast();
    return open(root, names, create, folder, problem);
}

bool KConfinedPath::removeLink(const QString& root, const QString& path, QString* problem)
{
    Folder parent;
    QString name;
    switch (openParent(root, path, false, &parent, &name, problem)) {
    case Missing:
        return true;
    case Refused:
        return false;
    case Opened:
        break;
    }
    return parent.removeLink(name, problem);
}

QString KConfinedPath::problem(const QString& root, const QString& path, Last last)
{
    QString name;
    QString problem;
    Folder parent;
    switch (openParent(root, path, false, &parent, &name, &problem)) {
    case Missing:
        return QString();
    case Refused:
        return problem;
    case Opened:
        break;
    }
    struct stat status;
    if (!parent.look(name, &status))
        return errno == ENOENT ? QString() : QStringLiteral("%1: %2").arg(parent.pathOf(name), systemError(errno));
    return lastProblem(parent.pathOf(name), status, last);
}
