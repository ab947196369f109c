/*
 * Unpacks a package archive into a private scratch directory, reads its descriptor and serves the
 * values found; it also packs directories and reads the metadata of an archive file. The getters
 * call initData, which does the unpacking once, on first use: extract, choose a reader, check the
 * descriptor's paths, copy the values, move the scripts out. extractPackageMetaData takes a
 * shorter road for an archive on disk, unpacking just the descriptor and the logo, and leaves the
 * unpacked state of the object alone. Scratch names come from one base directory, and the
 * destructor removes the extracted tree and the scripts when _cleanup is set.
 */
#include "KDPackageHandler.h"

#include "KDCommon.h"
#include "KDPackageDescriptorHandlerJson.h"
#include "KDPackageDescriptorHandlerXML.h"
#include "KDTempResource.h"
#include "KException.h"
#include "KFileUtils.h"
#include "ZipArchive.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryFile>
#include <QtCore/QThread>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const int kTempNameTries = 10;

bool isSeparator(QChar c)
{
    return c == QLatin1Char('/') || c == QLatin1Char('\\');
}

QString withoutLeadingSeparator(const QString& path)
{
    return !path.isEmpty() && isSeparator(path[0]) ? path.mid(1) : path;
}

bool isInside(const QString& path, const QString& root)
{
    // The slash makes the match end at a whole component: "/t/apd/.ab/x" is not inside
    // "/t/apd/.a". A root that already ends in a slash gets no second one.
    return path == root || path.startsWith(root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/'));
}

/// A path that the descriptor gives, relative to the package root and
/// cleaned ("." for the root itself, empty when it gives none). One leading
/// separator names the package root, as the descriptors write it. A path
/// with a ".." component, or one that would lie outside the root, fails the
/// package: the descriptor is outside input.
QString packagePath(const QString& what, const QString& path, const QString& root)
{
    if (path.isEmpty())
        return path;
    const QString relative = withoutLeadingSeparator(QDir::fromNativeSeparators(path));
    // On Unix a backslash is an ordinary character to QDir, so "a\..\b" would pass as one name.
    // This copy turns backslashes into slashes for the test alone; the path that is returned keeps
    // them.
    QString components = relative;
    components.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QString refused = QStringLiteral("Package descriptor %1 '%2' leaves the package").arg(what, path);
    // Tested before cleaning, because cleanPath would fold "a/../b" into "b" and hide the
    // component.
    if (components.split(QLatin1Char('/')).contains(QStringLiteral("..")))
        throw KException(refused);
    QString cleaned = QDir::cleanPath(relative);
    // A lone "/" loses its separator and becomes empty here, yet it names the root. The "." keeps
    // it apart from a descriptor that gives no path.
    if (cleaned.isEmpty())
        cleaned = QStringLiteral(".");
    const QString full = QDir::cleanPath(root + QLatin1Char('/') + cleaned);
    if (!isInside(full, root))
        throw KException(refused);
    // Nothing the archive writes is a link, but the tree is checked as it is.
    const QFileInfo info(full);
    // Both sides are resolved, since the root may itself be reached through a link. A path that
    // does not exist yet cannot be resolved and passes; extractPackageMetaData therefore asks
    // again for the icon once it has been extracted.
    if (info.exists() && !isInside(info.canonicalFilePath(), QFileInfo(root).canonicalFilePath()))
        throw KException(refused);
    return cleaned;
}

/// Every path of the descriptor, before any of them is used.
void checkDescriptorPaths(KDPackageDescriptorHandler& reader, const QString& root)
{
    const bool plugin = reader.getPackageType() == KDPackageDescriptorHandler::TYPE_PLUGIN;
    packagePath(QStringLiteral("appdir"), reader.getAppDir(), root);
    packagePath(QStringLiteral("docroot"), reader.getDocRoot(), root);
    packagePath(QStringLiteral("libdir"), reader.getLibDir(), root);
    packagePath(plugin ? QStringLiteral("logo") : QStringLiteral("icon"), reader.getApplicationIcon(), root);
    packagePath(QStringLiteral("eula"), reader.getEula(), root);
    const QString scripts = reader.getScriptsDir();
    // moveScriptsDir renames this directory away, so "." would take the whole package with it. An
    // empty scriptsdir passes, as packagePath returns it unchanged and nothing is moved.
    if (packagePath(QStringLiteral("scriptsdir"), scripts, root) == QLatin1String("."))
        throw KException(QStringLiteral("Package descriptor scriptsdir '%1' names the package root").arg(scripts));
    for (const QString& resource : reader.getPersistentResources())
        packagePath(QStringLiteral("persistent resource"), resource, root);
}

QString cleanedDescriptorDir(const QString& path)
{
    return QDir::cleanPath(QDir::fromNativeSeparators(path));
}

std::unique_ptr<KDPackageDescriptorHandler> readerFor(const QString& descriptorPath)
{
    // The ending decides, not the content. A path that does not end in ".xml" gets the JSON
    // reader.
    if (descriptorPath.endsWith(QLatin1String(".xml")))
        return std::unique_ptr<KDPackageDescriptorHandler>(new KDPackageDescriptorHandlerXML);
    return std::unique_ptr<KDPackageDescriptorHandler>(new KDPackageDescriptorHandlerJson);
}
} // namespace

KDPackageHandler::KDPackageHandler() = default;

KDPackageHandler::KDPackageHandler(const QByteArray& packageData, const QString& packageName, const QString& tempDir,
                                   bool cleanup)
    : _packageData(packageData),
      _packageName(packageName),
      _tempBaseDir(tempDir + QStringLiteral("/apd/")),
      _cleanup(cleanup)
{
    QString problem;
    // A failure is recorded in _errorCode and _errorString but not thrown, so the object exists
    // either way. createTempDir makes the same check again and reports it when the directory is
    // needed.
    if (!ownScratchBase(problem)) {
        _errorCode = KD_ERROR_UNKNOWN;
        _errorString = QStringLiteral("Unable to create temp directory %1. %2").arg(_tempBaseDir, problem);
        kDebugError(KD_LOG) << _errorString;
    }
}

bool KDPackageHandler::ownScratchBase(QString& problem) const
{
    // In the shared temporary directory: only a folder of ours that nobody
    // else can write (never a link) holds what is unpacked, so that no one
    // can rename or replace it meanwhile. Its mode is the daemon's choice.
    return KFileUtils::ensureOwnDirectory(QDir(_tempBaseDir).absolutePath(), KFileUtils::KeepMode, unsigned(-1),
                                          &problem);
}

// Here the base is used as given, without "/apd/" added, and nothing is created yet. No package
// data is set, so this form is for work such as zip and extractPackageMetaData.
KDPackageHandler::KDPackageHandler(const QString& tempBaseDir, bool cleanup)
    : _tempBaseDir(tempBaseDir), _cleanup(cleanup)
{
}

KDPackageHandler::~KDPackageHandler()
{
    // The scripts need their own removal because moveScriptsDir has taken them out of the
    // extracted tree. Both paths are empty when initData never ran, and then nothing is removed.
    if (_cleanup) {
        kDebug2(KD_LOG) << "Cleaning up package leftovers at" << _extractDir;
        if (!_extractDir.isEmpty())
            kdRemoveDir(_extractDir);
        kDebug2(KD_LOG) << "Cleaning up scripts leftovers at" << _scriptsDir;
        if (!_scriptsDir.isEmpty())
            kdRemoveDir(_scriptsDir);
    } else {
        kDebug2(KD_LOG) << "Will no clean up package leftovers";
    }
}

QString KDPackageHandler::absoluteTempBase() const
{
    // absolutePath drops a trailing slash except for "/" itself, so one is added where it is
    // missing; the callers append ".XXXXXX" directly.
    QString base = QDir(_tempBaseDir).absolutePath();
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    return base;
}

void KDPackageHandler::openTempFile(QTemporaryFile& file)
{
    const QString base = absoluteTempBase();
    file.setFileTemplate(base + QStringLiteral(".XXXXXX"));
    // At most ten attempts with a second between them, so a call may block for about nine seconds.
    // The tenth failure leaves the loop before another sleep.
    for (int attempt = 1;; ++attempt) {
        if (file.open())
            return;
        if (attempt == kTempNameTries)
            break;
        kDebug2(KD_LOG) << "Retrying to create temp name:" << file.errorString();
        QThread::sleep(1);
    }
    // The error fields are set before the throw because the exception's own text is short: the
    // directory and the system's reason are found there.
    _errorCode = KD_ERROR_UNKNOWN;
    _errorString = QStringLiteral("Unable to create unique temp directory in %1. %2").arg(_tempBaseDir, file.errorString());
    kDebugError(KD_LOG) << _errorString;
    throw KException("Unable to create temp dir");
}

QString KDPackageHandler::createTempName()
{
    QString name;
    {
        // The inner block ends the file's life before the name is returned, so at that moment
        // nothing exists under it and the name is not reserved.
        QTemporaryFile file;
        openTempFile(file);
        name = file.fileName();
        // Only the name stays: the file goes with the object.
    }
    if (name.isEmpty())
        throw KException("Unable to create temp dir");
    return name;
}

QString KDPackageHandler::createTempDir()
{
    const QString base = absoluteTempBase();
    QString problem;
    // Checked on each call, since the base may have changed since construction. Failures here
    // return an empty path with _errorString filled; the callers turn that into an exception.
    if (!ownScratchBase(problem)) {
        _errorCode = KD_ERROR_UNKNOWN;
        _errorString = QStringLiteral("Unable to create temp directory %1. %2").arg(base, problem);
        kDebugError(KD_LOG) << _errorString;
        return QString();
    }
    // Made and owned in one step: a name reserved first could be taken by
    // another user's directory or link before it is made.
    const QString pattern = base + QStringLiteral(".XXXXXX");
    // mkdtemp overwrites the six X in this buffer with the name it chose, so the buffer must be
    // writable and is decoded again afterwards. The directory is created with mode 0700.
    QByteArray name = QFile::encodeName(pattern);
    if (!mkdtemp(name.data())) {
        const QString error = QString::fromLocal8Bit(strerror(errno));
        _errorCode = KD_ERROR_UNKNOWN;
        _errorString = QStringLiteral("Unable to create temp directory %1. %2").arg(pattern, error);
        kDebugError(KD_LOG) << _errorString;
        return QString();
    }
    const QString path = QFile::decodeName(name);
    kDebug2(KD_LOG) << "Created temp directory -" << path;
    return path;
}

QString KDPackageHandler::createTempFile()
{
    QTemporaryFile file;
    openTempFile(file);
    // Without this the file would vanish with the local object. It stays on disk, and removing it
    // is up to the caller.
    file.setAutoRemove(false);
    return file.fileName();
}

int KDPackageHandler::removeLeftovers(const QString& tempDir)
{
    // The fresh names: "." and six letters or digits, an archive's with ".zip" after them.
    static const QRegularExpression scratchName(QStringLiteral("^\\.[A-Za-z0-9]{6}(\\.zip)?$"));
    const QDir base(tempDir + QStringLiteral("/apd"));
    int removed = 0;
    // Hidden is needed because the scratch names begin with a dot. The pattern tells neither age
    // nor owner, so this must run while no handler is working in the same base.
    for (const QString& name :
         base.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
        if (!scratchName.match(name).hasMatch())
            continue;
        const QString path = base.filePath(name);
        kDebug1(KD_LOG) << "Removing package leftovers at" << path;
        // Only successful removals count, so the result can be lower than the number of matching
        // names.
        if (kdRemoveDir(path))
            ++removed;
    }
    return removed;
}

QString KDPackageHandler::zip(const QString& directory)
{
    // The temporary file just supplies a unique name: ".Ab12Cd" is removed and the archive is
    // written as ".Ab12Cd.zip", a form that removeLeftovers recognises. The archive belongs to the
    // caller and is not removed by the destructor.
    QString path = createTempFile();
    QFile::remove(path);
    path += QStringLiteral(".zip");
    ZipArchive archive(path);
    bool written = archive.getError() == 0;
    if (written) {
        archive.packDir(directory);
        // The result of close counts as well as that of opening, so an archive that could not be
        // finished is reported and its path is not returned.
        written = archive.close() == 0;
    }
    if (!written)
        throw KException(QStringLiteral("Unable to write package archive %1. %2").arg(path, archive.errorString()));
    return path;
}

QString KDPackageHandler::createPackage(const QString& directory)
{
    return zip(directory);
}

void KDPackageHandler::unZip(const QString& nameFilter, const QString& targetDirectory)
{
    kDebug3(KD_LOG) << "Unzipping" << nameFilter << "to" << targetDirectory;
    QString fileName;
    {
        // The package is held in memory while ZipArchive opens a file by name, so the data goes
        // through a temporary file. This block creates and closes it; automatic removal is off
        // because the name is used after the block, and packageFile takes over the removal.
        QTemporaryFile file(absoluteTempBase() + QStringLiteral(".XXXXXX"));
        file.setAutoRemove(false);
        if (!file.open()) {
            throw KException(QStringLiteral("KDPackageHandler::unZip:: cannot open temporary package file: %1: %2")
                                 .arg(file.fileName(), file.errorString()));
        }
        fileName = file.fileName();
    }
    // Removed however unZip ends, a failed write included.
    KDTempResource packageFile(fileName, true);
    {
        QFile file(fileName);
        // A short write counts as a failure, and flush brings out an error that QFile's buffer
        // would still hide. The block then closes the file before the archive is opened.
        if (!file.open(QIODevice::WriteOnly) || file.write(_packageData) != _packageData.size() || !file.flush()) {
            throw KException(QStringLiteral("KDPackageHandler::unZip:: cannot write package file %2: %1")
                                 .arg(file.errorString(), fileName));
        }
    }
    ZipArchive archive(fileName);
    kDebug1(KD_LOG) << QStringLiteral("Extracting %1 (size %2MB) into %3")
                           .arg(fileName, QString::number(qint64(_packageData.size()) / 1048576), targetDirectory);
    // A result of 0 is the failure here, unlike getError and close, where 0 means success.
    if (archive.extract(targetDirectory, nameFilter) == 0) {
        // Closed first, so that the text is the extraction's own.
        archive.close();
        throw KException(QStringLiteral("ZipArchive::extract() error: %1").arg(archive.errorString()));
    }
    archive.close();
    kDebug3(KD_LOG) << "unzip completed successfully";
}

QStringList KDPackageHandler::rewritePersistentResources(const QStringList& resources) const
{
    // _appDir must be set before this runs. "/htdocs" gives the prefix "htdocs"; "." is cleared
    // because cleaned resource paths do not begin with it, and an empty prefix lets every path
    // count as below.
    QString prefix = withoutLeadingSeparator(_appDir);
    if (prefix == QLatin1String("."))
        prefix.clear();
    QStringList rewritten;
    for (const QString& resource : resources) {
        QString relative = withoutLeadingSeparator(resource);
        // Noted before cleanPath, which drops a trailing separator; it is put back at the end.
        const bool trailing = !relative.isEmpty() && isSeparator(relative.back());
        if (!relative.isEmpty())
            relative = QDir::cleanPath(relative);
        // The application directory must be a whole-component prefix:
        // "myapp2/x" does not lie below "myapp".
        const bool below = relative.startsWith(prefix) &&
                           (relative.size() == prefix.size() || prefix.isEmpty() || isSeparator(relative[prefix.size()]));
        // An empty resource is let through and stays empty in the result, so the list keeps its
        // length and order.
        if (!resource.isEmpty() && !below) {
            throw KException(QStringLiteral("Persistent resource '%1' is outside the application directory '%2'")
                                 .arg(resource, _appDir));
        }
        // With the prefix "htdocs", "/htdocs/data/" becomes "htdocs/data", then "/data", and
        // "/data/" once the separator is back. "htdocs" itself becomes empty, and "htdocs/"
        // becomes "/".
        QString changed = relative.mid(prefix.size());
        if (trailing && (changed.isEmpty() || !isSeparator(changed.back())))
            changed += resource.back();
        kDebug3(KD_LOG) << "Changed persistent file" << resource << "to" << changed;
        rewritten.append(changed);
    }
    return rewritten;
}

void KDPackageHandler::moveScriptsDir(const QString& scriptsDir)
{
    // No scripts directory was named, so none is created, and the empty _scriptsDir tells the
    // destructor that there is nothing to remove.
    if (scriptsDir.isEmpty()) {
        _scriptsDir.clear();
        return;
    }
    // The path is checked again at the point of use, and the cleaned form is what gets joined.
    // Source and target both lie below the same scratch base, as rename cannot cross file systems.
    const QString source = _extractDir + QLatin1Char('/') + packagePath(QStringLiteral("scriptsdir"), scriptsDir, _extractDir);
    _scriptsDir = createTempDir();
    if (_scriptsDir.isEmpty())
        throw KException(QStringLiteral("Cannot create temporary directory for package scripts. %1").arg(_errorString));
    // Onto the new empty private directory, which the rename replaces; a
    // package without the directory keeps the empty one, so that nobody else
    // can put scripts at that name.
    if (::rename(QFile::encodeName(source).constData(), QFile::encodeName(_scriptsDir).constData()) == 0)
        ::chmod(QFile::encodeName(_scriptsDir).constData(), 0700);
}

void KDPackageHandler::initData()
{
    if (_initialized)
        return;
    _isOk = false;
    // Set before the work and not after it: if a step throws, the next call returns at once and
    // does not unpack again. _isOk then stays false, and the getters answer with whatever had been
    // filled by then.
    _initialized = true;
    kDebug3(KD_LOG) << "KDPackageHandler::initData";

    _extractDir = createTempDir();
    if (_extractDir.isEmpty())
        throw KException(QStringLiteral("Cannot create temporary directory for package file. %1").arg(_errorString));
    kDebug1(KD_LOG) << "Extracted package will be at" << _extractDir;
    unZip(QString(), _extractDir);

    // The XML descriptor wins when both are there. With neither, the JSON reader is chosen and its
    // setFile fails on the missing file, which gives the error below.
    QString descriptorPath = _extractDir + QStringLiteral("/deployment.xml");
    if (!QFile::exists(descriptorPath))
        descriptorPath = _extractDir + QStringLiteral("/deployment.json");
    // QSharedPointer cannot take over a std::unique_ptr, so release hands the ownership across.
    _descriptor = KDPackageDescriptorHandler::Ptr(readerFor(descriptorPath).release());
    if (!_descriptor->setFile(descriptorPath)) {
        throw KException(
            QStringLiteral("Unable read descriptor file %1. %2").arg(descriptorPath, _descriptor->_errorString));
    }
    // The reader has what it needs in memory by now; removing the file keeps the descriptor out of
    // the extracted tree.
    QFile::remove(descriptorPath);
    // Has to come before the paths are used below, since a refusal throws before any file they
    // name is opened or moved.
    checkDescriptorPaths(*_descriptor, _extractDir);

    _metaData.version = _descriptor->getVersion();
    _metaData.name = _descriptor->getName();
    _metaData.descriptor = _descriptor->getFileContents();
    _envVars = _descriptor->getEnvVars();
    _metaData.userParams = _descriptor->getUserParams();
    _docRoot = cleanedDescriptorDir(_descriptor->getDocRoot());
    _appDir = cleanedDescriptorDir(_descriptor->getAppDir());
    _metaData.eula = _descriptor->getEula();
    _metaData.logo.clear();
    // The cleaned path is used for opening. A missing or unreadable logo is no error and leaves
    // the logo empty.
    const QString icon = packagePath(QStringLiteral("icon"), _descriptor->getApplicationIcon(), _extractDir);
    if (!icon.isEmpty()) {
        QFile logo(_extractDir + QLatin1Char('/') + icon);
        if (logo.open(QIODevice::ReadOnly))
            _metaData.logo = logo.readAll();
    }
    // Comes after _appDir is set, because the resources are made relative to it.
    _metaData.persistentResources = rewritePersistentResources(_descriptor->getPersistentResources());
    _healthCheckPath = _descriptor->getHealthCheckPath();
    // Follows the reading of the logo: an icon kept inside the scripts directory would no longer
    // be at its path. The rules files below are named from _scriptsDir, so they have to follow
    // this call.
    moveScriptsDir(_descriptor->getScriptsDir());
    _appPath = _extractDir + QLatin1Char('/') + _descriptor->getAppDir();
    _monitorRulesFile = _scriptsDir + QStringLiteral("/monitor_rules.xml");
    _pageCacheRulesFile = _scriptsDir + QStringLiteral("/pagecache_rules.xml");
    // Reached only when no step above has thrown.
    _isOk = true;
}

QString KDPackageHandler::getApplicationVersion()
{
    initData();
    return _metaData.version;
}

QString KDPackageHandler::getPackageName()
{
    initData();
    return _metaData.name;
}

bool KDPackageHandler::isOk()
{
    // The first call throws when the package is bad, as initData does not catch; false is the
    // answer of later calls.
    initData();
    return _isOk;
}

QStringList KDPackageHandler::getPersistentResources()
{
    initData();
    return _metaData.persistentResources;
}

// Works on the archive file given and not on _packageData, and does not call initData, so it can
// be used on a handler without package data. Failures to read the package or its descriptor throw,
// while a logo that cannot be had is just logged.
KDPackageHandler::PackageMetaData KDPackageHandler::extractPackageMetaData(const QString& packageFile)
{
    kDebug1(KD_LOG) << "KDPackageHandler::extractPackageMetaData:" << packageFile;
    ZipArchive archive(packageFile);
    if (archive.getError() != 0)
        throw KException(QStringLiteral("Unable to open package %1. %2").arg(packageFile, archive.errorString()));
    const QString dir = createTempDir();
    if (dir.isEmpty())
        throw KException(QStringLiteral("Cannot create temporary directory for package file. %1").arg(_errorString));
    // Gone however the call ends: a refused package leaves nothing behind.
    KDTempResource tempDir(dir, true);
    // Extracts just the descriptor, so a large package is not unpacked for its metadata.
    if (archive.extract(dir, QStringLiteral("deployment.*")) == 0)
        throw KException(QStringLiteral("Unable to find deployment descriptor in package %1").arg(packageFile));

    QString descriptorPath = dir + QStringLiteral("/deployment.xml");
    if (QFile::exists(descriptorPath)) {
        kDebug2(KD_LOG) << "KDPackageHandler::extractPackageMetaData: found deployment.xml at" << descriptorPath;
    } else {
        descriptorPath = dir + QStringLiteral("/deployment.json");
        // The filter having matched is not enough: a file such as "deployment.txt" fits it too, so
        // the exact name is looked for.
        if (!QFile::exists(descriptorPath))
            throw KException(QStringLiteral("Unable to find deployment descriptor in root of package %1").arg(packageFile));
        kDebug2(KD_LOG) << "KDPackageHandler::extractPackageMetaData: found deployment.json at" << descriptorPath;
    }
    const std::unique_ptr<KDPackageDescriptorHandler> reader = readerFor(descriptorPath);
    if (!reader->setFile(descriptorPath))
        throw KException(QStringLiteral("Unable read descriptor file %1. %2").arg(descriptorPath, reader->_errorString));
    // At this point the other files are not unpacked, so the paths are judged by their text; the
    // resolved place of the icon is checked further down.
    checkDescriptorPaths(*reader, dir);

    PackageMetaData meta;
    meta.version = reader->getVersion();
    meta.eula = reader->getEula();
    const QString icon = reader->getApplicationIcon();
    // An icon "img/logo.png" gives "logo.png". A path ending in a slash has no file name and
    // counts as no logo.
    const QString logoName = QFileInfo(icon).fileName();
    if (!logoName.isEmpty()) {
        kDebug3(KD_LOG) << "KDPackageHandler::extractPackageMetaData: found logo file at" << icon;
        // The filter becomes "*logo.png", which may also match other entries, such as
        // "img/biglogo.png". That does no harm, as the file opened below is the one at the
        // descriptor's own path.
        if (archive.extract(dir, QStringLiteral("*") + logoName) == 0) {
            kDebugWarning(KD_LOG) << "KDPackageHandler::extractPackageMetaData: could not find logo file" << icon << "in"
                                  << dir;
        } else {
            // Now that the file exists, packagePath also resolves links and throws if the icon
            // leads out of the directory.
            QFile logo(dir + QLatin1Char('/') + packagePath(QStringLiteral("icon"), icon, dir));
            if (logo.open(QIODevice::ReadOnly))
                meta.logo = logo.readAll();
            else
                kDebugWarning(KD_LOG) << "KDPackageHandler::extractPackageMetaData: could not open logo file" << icon
                                      << "in" << dir << logo.errorString();
        }
    }
    meta.descriptor = reader->getFileContents();
    meta.name = reader->getName();
    // Given as the descriptor writes them, whereas getPersistentResources answers with paths
    // relative to the application directory.
    meta.persistentResources = reader->getPersistentResources();
    meta.userParams = reader->getUserParams();
    archive.close();
    return meta;
}
