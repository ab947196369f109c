#include "KDeplPackageEntry.h"

#include "KDCommon.h"
#include "KDbConnection.h"
#include "KException.h"
#include "KSafeSqlQuery.h"

#include <QtCore/QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
uid_t g_webUid = 0;
gid_t g_webGid = 0;

const char* const kNoWebUser = "No web server's user is known";

/// Closes its descriptor when it goes.
struct Descriptor
{
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd;
};

/// Why what lstat showed is not a package file root may act on: anything but
/// a plain file of the web server's user.
QString ownFileProblem(const struct stat& info)
{
    if (S_ISLNK(info.st_mode))
        return QStringLiteral("It is a symbolic link, which is not followed");
    if (!S_ISREG(info.st_mode) || info.st_uid != g_webUid)
        return QStringLiteral("It is not a plain file of the web server's user");
    return QString();
}

/// Whether the web server's user may remove names from the folder: write and
/// search bits of the class it falls in, as the kernel decides.
bool webUserMayChange(const struct stat& folder)
{
    const mode_t mode = folder.st_mode;
    if (folder.st_uid == g_webUid)
        return (mode & (S_IWUSR | S_IXUSR)) == (S_IWUSR | S_IXUSR);
    if (g_webGid != 0 && folder.st_gid == g_webGid)
        return (mode & (S_IWGRP | S_IXGRP)) == (S_IWGRP | S_IXGRP);
    return (mode & (S_IWOTH | S_IXOTH)) == (S_IWOTH | S_IXOTH);
}

/// A descriptor for reading the package file at `path`, or -1 with `reason`.
/// The name is opened as a path first, which follows no link at it and opens
/// nothing (a FIFO does not wait, a device does not act); once that is seen
/// to be a plain file of the web server's user, that very file is opened
/// through /proc, so nothing put at the name meanwhile is read.
int openOwnFile(const QString& path, QString* reason)
{
    if (g_webUid == 0) {
        *reason = QLatin1String(kNoWebUser);
        return -1;
    }
    const Descriptor at(::open(QFile::encodeName(path).constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    if (at.fd < 0 || ::fstat(at.fd, &info) != 0) {
        *reason = qt_error_string(errno);
        return -1;
    }
    *reason = ownFileProblem(info);
    if (!reason->isEmpty())
        return -1;
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(at.fd);
    const int fd = ::open(self.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        *reason = qt_error_string(errno);
    return fd;
}

/// Removes the package file at `path` when the web server's user could
/// remove it itself: a plain file of that user's in a folder it may change.
/// The name is looked at and removed relative to one descriptor of that
/// folder, never through a link at it. Empty once removed, else why not;
/// `missing` when nothing is at the name.
QString removeOwnFile(const QString& path, bool* missing)
{
    *missing = false;
    if (g_webUid == 0)
        return QLatin1String(kNoWebUser);
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QByteArray name = QFile::encodeName(path.mid(slash + 1));
    if (name.isEmpty() || name == "." || name == "..")
        return QStringLiteral("It names no file");
    const QString folderPath = slash < 0 ? QStringLiteral(".") : slash == 0 ? QStringLiteral("/") : path.left(slash);
    const Descriptor folder(::open(QFile::encodeName(folderPath).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat info;
    if (folder.fd < 0 || ::fstat(folder.fd, &info) != 0) {
        *missing = errno == ENOENT;
        return qt_error_string(errno);
    }
    if (!webUserMayChange(info))
        return QStringLiteral("Its folder is not one the web server's user may change");
    if (::fstatat(folder.fd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        *missing = errno == ENOENT;
        return qt_error_string(errno);
    }
    const QString problem = ownFileProblem(info);
    if (!problem.isEmpty())
        return problem;
    if (::unlinkat(folder.fd, name.constData(), 0) != 0)
        return qt_error_string(errno);
    return QString();
}

void readColumns(KSafeSqlQuery& query, KDeplPackageEntry& entry)
{
    auto column = &KDeplDatabaseEntry::column;
    entry.path = column(query, "path").toString();
    entry.eula = column(query, "eula").toByteArray();
    entry.logo = QByteArray::fromBase64(column(query, "logo").toByteArray());
    entry.monitor_rules = column(query, "monitor_rules").toByteArray();
    entry.package_descriptor = column(query, "package_descriptor").toString();
    entry.name = kdUtf8UpToNul(column(query, "name").toByteArray());
    entry.version = column(query, "version").toString();
}
} // namespace

void KDeplPackageEntry::doLoad(KDbConnectionPtr conn)
{
    if (!conn)
        return;
    if (package_id == -1)
        throw KException("Invalid package id (-1)");
    package_data._packageId = package_id;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("select * from deployment_packages where package_id=:package_id"));
    query.bindValue(QStringLiteral(":package_id"), package_id);
    query.execWithRetries(KD_LOG, 10);
    if (!query.next())
        throw KException(QStringLiteral("No package found for id %1").arg(package_id));
    readColumns(query, *this);
}

void KDeplPackageEntry::doSave(KDbConnectionPtr conn)
{
    if (!conn || package_id != -1)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("insert into deployment_packages (package_id, path, eula, logo, package_descriptor, "
                                 "name, version) values (NULL, :path, :eula, :logo, :package_descriptor, :name, "
                                 ":version)"));
    query.bindValue(QStringLiteral(":path"), kdNotNull(path));
    query.bindValue(QStringLiteral(":eula"), kdNotNull(kdUtf8UpToNul(eula)));
    query.bindValue(QStringLiteral(":logo"), kdNotNull(QString::fromLatin1(logo.toBase64())));
    query.bindValue(QStringLiteral(":package_descriptor"), kdNotNull(package_descriptor));
    query.bindValue(QStringLiteral(":name"), kdNotNull(name));
    query.bindValue(QStringLiteral(":version"), kdNotNull(version));
    query.execWithRetries(KD_LOG, 30);
    package_id = query.lastInsertId().toInt();
    package_data._packageId = package_id;
}

void KDeplPackageEntry::doRemove(KDbConnectionPtr conn)
{
    if (!conn || package_id == -1)
        return;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral(
        "delete from deployment_packages where package_id = :package_id1 and NOT EXISTS (select "
        "deployment_tasks_descriptors.package_id from deployment_tasks_descriptors where "
        "deployment_tasks_descriptors.package_id = :package_id2)"));
    query.bindValue(QStringLiteral(":package_id1"), package_id);
    query.bindValue(QStringLiteral(":package_id2"), package_id);
    query.execWithRetries(KD_LOG, 10);
    if (query.numRowsAffected() < 1)
        return;
    package_data._packageId = package_id;
    package_data.remove(conn);
    if (!path.isEmpty()) {
        kDebug1(KD_LOG) << "Removing package file" << path;
        // The row and the chunks are gone: a file that stays is only logged.
        bool missing = false;
        const QString problem = removeOwnFile(path, &missing);
        if (!problem.isEmpty())
            KLOG(KD_LOG, missing ? KDebug::KDBG1 : KDebug::KWARNING)
                << "Not removing package file" << path + QLatin1Char('.') << problem;
    }
}

void KDeplPackageEntry::createFromQuery(KSafeSqlQuery& query)
{
    readColumns(query, *this);
    package_data.createFromQuery(query);
}

KDeplPackageData& KDeplPackageEntry::getPackageData()
{
    if (path.isEmpty() || !package_data._data.isNull())
        return package_data;
    kDebug2(KD_LOG) << "Reading package file" << path;
    QString reason;
    const Descriptor fd(openOwnFile(path, &reason));
    QFile file;
    if (fd.fd < 0 || !file.open(fd.fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        throw KException(QStringLiteral("Cannot open package file %1. %2")
                             .arg(path, reason.isEmpty() ? file.errorString() : reason));
    const QByteArray bytes = file.readAll();
    // A read cut short would hand on part of a package.
    if (file.error() != QFileDevice::NoError)
        throw KException(QStringLiteral("Cannot open package file %1. %2").arg(path, file.errorString()));
    package_data._packageId = package_id;
    package_data._data = bytes;
    return package_data;
}

void KDeplPackageEntry::setWebServerUser(uid_t uid, gid_t gid)
{
    g_webUid = uid;
    g_webGid = gid;
}

void KDeplPackageEntry::checkPackageDataIds() const
{
    if (package_id == -1)
        throw KException("Invalid package id (-1)");
    if (package_data._packageId == -1)
        throw KException("Invalid package id (-1) in package data");
}

void KDeplPackageEntry::fillPackageData(KDbConnectionPtr conn)
{
    checkPackageDataIds();
    package_data.load(conn);
}

void KDeplPackageEntry::savePackageData(KDbConnectionPtr conn)
{
    checkPackageDataIds();
    package_data.save(conn);
}
