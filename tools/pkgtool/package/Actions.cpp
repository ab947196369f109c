/*
 * Carries out the actions of the tool: making skeletons, validating a descriptor and packing an
 * application or a library. Packing runs through one routine for both kinds, driven by a values
 * map that starts with the command-line options and is completed from the package descriptor. Ok,
 * Failed and Refused are passed up as the result: in packing, Refused stops before an archive is
 * touched, while most failures are remembered and the work goes on. Diagnostics go to standard
 * error, and the line naming the created archive to standard output.
 */
#include "Actions.h"

#include "KDToolArchive.h"
#include "KDToolLint.h"
#include "KDToolMessage.h"
#include "KDToolSkeleton.h"
#include "KDToolXmlConfig.h"
#include "KDebug.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtXml/QDomDocument>

#include <cstdio>

// Resources of a static library are registered by hand, outside any namespace.
void kdToolInitResources()
{
    // The initialiser of a local static runs once, so callers may call this as often as they like.
    static const bool done = [] {
        Q_INIT_RESOURCE(pkgtool);
        return true;
    }();
    (void)done;
}

const QStringList Actions::LINTED_SCRIPTS = {
    QStringLiteral("pre_activate.php"), QStringLiteral("post_activate.php"),  QStringLiteral("pre_stage.php"),
    QStringLiteral("post_stage.php"),   QStringLiteral("pre_unstage.php"),    QStringLiteral("post_unstage.php"),
    QStringLiteral("pre_deactivate.php"), QStringLiteral("post_deactivate.php"),
};

namespace
{
// A missing key gives an empty string, so callers test for emptiness only.
QString text(const QVariantMap& values, const char* key)
{
    return values.value(QLatin1String(key)).toString();
}

// For results, kept apart on standard output from the messages on standard error.
void printOut(const QString& line)
{
    const QByteArray bytes = (line + QLatin1Char('\n')).toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

/// Reads the descriptor into the values map and validates it; Refused when
/// it cannot be parsed, Failed when it is invalid, else Ok.
int readDescriptor(QVariantMap& values)
{
    QFile descriptor(text(values, "package-descriptor"));
    // A descriptor that cannot be parsed is not validated. packPackage() relies on this call
    // coming first, as it reads the package's name, version and directories from `values`
    // afterwards.
    if (!KDToolXmlConfig::descriptorParse(values, descriptor))
        return Actions::Refused;
    kdToolInitResources();
    return KDToolXmlConfig::validateSchema(descriptor.fileName(), text(values, "schema")) ? Actions::Ok : Actions::Failed;
}

/// Adds the descriptor at the archive root unless it already lies in the tree.
bool addDescriptor(KDToolArchive& archive, const QString& descriptor, const QString& tree)
{
    // The tree has been packed already, so a descriptor inside it would go in twice. With the tree
    // /p, /p/deployment.xml is skipped; with the tree /p/data it is added as "deployment.xml".
    const QString absolute = QFileInfo(descriptor).absoluteFilePath();
    if (Actions::strictlyInside(absolute, tree))
        return true;
    return archive.packFile(descriptor, QFileInfo(descriptor).fileName()) == 0;
}

/// Closes the archive and reports it; the archive's status folded into `status`.
int finish(KDToolArchive& archive, int status)
{
    // The archive is reported only once it has closed well. An earlier failure stays in `status`,
    // so "Created" can be printed by a run that returns Failed.
    if (!archive.close())
        return Actions::Failed;
    printOut(QStringLiteral("Created ") + archive.path());
    return status;
}
}

// In order of preference: the parent of the program's directory (/opt/x for /opt/x/bin), then the
// directory set at build time, left out when it is the same.
QStringList Actions::installDirs()
{
    QStringList dirs;
    // The program's own file, links resolved: an installation laid out
    // elsewhere than the build's prefix uses its own schema and PHP.
    if (QCoreApplication::instance())
        dirs << QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/.."));
    const QString built = QDir::cleanPath(QStringLiteral(KOVO_PKGTOOL_INSTALL_DIR));
    if (!dirs.contains(built))
        dirs << built;
    return dirs;
}

// The first directory that has the file wins; an empty result means that none has it.
QString Actions::installedFile(const QString& relative)
{
    for (const QString& dir : installDirs()) {
        const QString path = dir + QLatin1Char('/') + relative;
        if (QFileInfo::exists(path))
            return path;
    }
    return QString();
}

QString Actions::defaultSchema()
{
    // With no installed schema the built-in one is named instead, so the result can always be
    // handed on as a schema.
    const QString installed = installedFile(QStringLiteral("share/deployment.xsd"));
    return installed.isEmpty() ? QString::fromLatin1(KDToolXmlConfig::BUILTIN_SCHEMA) : installed;
}

QString Actions::phpExe(const QVariantMap& values)
{
    if (values.contains(QStringLiteral("php-exe")))
        return text(values, "php-exe");
    const QString installed = installedFile(QStringLiteral("bin/php"));
    return installed.isEmpty() ? QStringLiteral("php") : installed;
}

QString Actions::archivePath(const QString& outputDir, const QString& name, const QString& version)
{
    // "shop" with version "1.2" in "out" gives "out/shop-1.2.kpk", and without a version
    // "out/shop.kpk".
    const QString file = version.isEmpty() ? QStringLiteral("%1.kpk").arg(name) : QStringLiteral("%1-%2.kpk").arg(name, version);
    return outputDir.endsWith(QLatin1Char('/')) ? outputDir + file : outputDir + QLatin1Char('/') + file;
}

bool Actions::strictlyInside(const QString& path, const QString& dir)
{
    // Compared cleaned: "data/../scripts" is no directory inside "data", and
    // "data/" is "data" itself.
    const QString cleanPath = QDir::cleanPath(path);
    const QString cleanDir = QDir::cleanPath(dir);
    // The closing slash keeps /a/data2 from counting as inside /a/data. The root directory has one
    // already and gets no second.
    const QString head = cleanDir.endsWith(QLatin1Char('/')) ? cleanDir : cleanDir + QLatin1Char('/');
    return cleanPath.size() > cleanDir.size() && cleanPath.startsWith(head);
}

namespace
{
/// False, after naming the files in a diagnostic, when the skeleton would
/// replace files that are there: they may be the user's edited work.
bool mayWrite(const QString& name, const QStringList& files, bool overwrite, const char* action)
{
    if (overwrite)
        return true;
    QStringList existing;
    for (const QString& file : files) {
        const QFileInfo info(file);
        // exists() follows links and is false for one whose target is gone; the link still holds
        // the name, so it is asked for separately.
        if (info.exists() || info.isSymLink())
            existing << file;
    }
    if (existing.isEmpty())
        return true;
    // The file list and the name are put in by one arg() call, so a percent sign in a file name is
    // not read as the place for the next argument.
    KDToolMessage() << QStringLiteral("%1 would replace %2 existing file(s) and writes none of them:\n  %3\n"
                                      "pkgtool --overwrite %1 %4 replaces them.")
                           .arg(QLatin1String(action))
                           .arg(existing.size())
                           .arg(existing.join(QStringLiteral("\n  ")), name);
    return false;
}
} // namespace

int Actions::createSkel(const QString& name, bool overwrite)
{
    // The check covers just the files listed by applicationFiles(): that list has to name whatever
    // createApplication() writes, or a file could be replaced without the refusal.
    if (!mayWrite(name, KDToolSkeleton::applicationFiles(name), overwrite, "create"))
        return Refused;
    return KDToolSkeleton::createApplication(name) ? Ok : Failed;
}

int Actions::createSkelLib(const QString& name, bool overwrite)
{
    if (!mayWrite(name, KDToolSkeleton::libraryFiles(name), overwrite, "create-library"))
        return Refused;
    return KDToolSkeleton::createLibrary(name) ? Ok : Failed;
}

int Actions::validateSchema(const QString& descriptor, const QVariantMap& values)
{
    // Registered before validation, so that a schema kept in the program's resources can be
    // opened.
    kdToolInitResources();
    const QString schema = text(values, "schema");
    if (!KDToolXmlConfig::validateSchema(descriptor, schema))
        return Failed;
    KDToolMessage() << "Using schema: " << schema;
    KDToolMessage() << "              " << descriptor << "is a valid descriptor file";
    return Ok;
}

// Works out the pack paths from a package directory. For "demo/" whose descriptor names "data" and
// "scripts", src-dir becomes "demo/data" and scripts-dir "demo/scripts". `values` changes only
// after every check has passed, so a refusal leaves it as it was.
int Actions::packageDirDefaults(QVariantMap& values, const QString& dir, bool library)
{
    QString root = dir;
    // Backslashes are taken as separators on every platform, and one closing slash is dropped
    // before the paths are put together.
    root.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (root.endsWith(QLatin1Char('/')))
        root.chop(1);
    QString source = root;
    const QString descriptor = QStringLiteral("%1/deployment.xml").arg(root);
    if (!QFileInfo::exists(descriptor)) {
        KDToolMessage() << descriptor << " does not exist!";
        return Refused;
    }
    QDomDocument document;
    if (!KDToolXmlConfig::loadXml(descriptor, document)) {
        kDebugError(KDebug::STDERR) << "Failed to load XML file";
        return Refused;
    }
    const QString filesDir = QString::fromLocal8Bit(
        KDToolXmlConfig::getDeploymentValue(document, library ? QStringLiteral("libdir") : QStringLiteral("appdir")));
    // Without a directory in the descriptor the package directory itself is the source.
    if (!filesDir.isEmpty())
        source = QStringLiteral("%1/%2").arg(root, filesDir);
    QString scripts;
    const QString scriptsDir = library ? QString() : QString::fromLocal8Bit(KDToolXmlConfig::getDeploymentValue(document, QStringLiteral("scriptsdir")));
    if (!scriptsDir.isEmpty())
        scripts = QStringLiteral("%1/%2").arg(root, scriptsDir);
    if (!QFileInfo::exists(source)) {
        KDToolMessage() << source << " does not exist!";
        return Refused;
    }
    if (!scripts.isEmpty() && !QFileInfo::exists(scripts)) {
        KDToolMessage() << scripts << " does not exist!";
        return Refused;
    }
    values.insert(QStringLiteral("src-dir"), source);
    // An application without a scripts directory stores an empty value here, which replaces the
    // option's default and makes packPackage() pack no separate scripts. A library's entry is left
    // alone, as it is not read when packing.
    if (!library)
        values.insert(QStringLiteral("scripts-dir"), scripts);
    values.insert(QStringLiteral("package-descriptor"), descriptor);
    if (!scripts.isEmpty())
        KDToolMessage() << "scripts-dir is set to        :" << scripts;
    KDToolMessage() << "src-dir is set to            :" << source;
    KDToolMessage() << "package-descriptor is set to :" << descriptor;
    return Ok;
}

int Actions::pack(QVariantMap& values)
{
    // A failed lint does not stop the packing: the errors are shown, the archive is still made,
    // and Failed is handed on as the starting status.
    int status = Ok;
    if (values.value(QStringLiteral("lint")).toBool()) {
        KDToolLint lint(text(values, "scripts-dir"), phpExe(values));
        if (lint.lint(LINTED_SCRIPTS) != 0) {
            KDToolMessage() << lint.errorText();
            status = Failed;
        }
    }
    return packPackage(values, false, status);
}

int Actions::packLibrary(QVariantMap& values)
{
    return packPackage(values, true, Ok);
}

// `status` brings in an earlier failure and is never set back to Ok, so one failed step decides
// the result even if all later ones succeed.
int Actions::packPackage(QVariantMap& values, bool library, int status)
{
    const int described = readDescriptor(values);
    if (described == Refused)
        return Refused;
    // A descriptor that parses but does not fit the schema is still packed; only the status tells.
    if (described != Ok)
        status = Failed;
    // The archive is named after the package: without a name it would be
    // "-<version>.kpk", a file name that reads as an option, of a package
    // nothing can deploy.
    if (text(values, library ? "lib-name" : "app-name").trimmed().isEmpty()) {
        KDToolMessage() << QStringLiteral("%1 names no %2 (its <name> is empty or missing): no package is written")
                               .arg(text(values, "package-descriptor"),
                                    library ? QStringLiteral("library") : QStringLiteral("application"));
        return Refused;
    }

    const QString path = library ? archivePath(text(values, "output-dir"), text(values, "lib-name"), text(values, "lib-version"))
                                 : archivePath(text(values, "output-dir"), text(values, "app-name"), text(values, "app-version"));
    // The old archive goes only after the descriptor and the name have been accepted, so a refused
    // run leaves it in place.
    if (QFileInfo::exists(path) && !QFile::remove(path)) {
        KDToolMessage() << "Cannot replace" << path;
        return Failed;
    }
    KDToolArchive archive(path);
    // Made absolute because strictlyInside() compares the paths as text; a relative one would not
    // match.
    const QString tree = QDir::current().absoluteFilePath(text(values, "src-dir"));
    if (archive.packDir(tree, text(values, library ? "lib-dir" : "app-dir")) != 0)
        status = Failed;

    const QString scriptsDir = library ? QString() : text(values, "scripts-dir");
    // Scripts within the source tree were packed along with it. For the tree /p/data,
    // /p/data/scripts is skipped here and /p/scripts is packed under its own prefix.
    if (!scriptsDir.isEmpty() && !strictlyInside(QDir::current().absoluteFilePath(scriptsDir), tree)) {
        // The descriptor may name the directory used inside the archive; otherwise it is
        // "scripts".
        QString scriptsPrefix = text(values, "in-scripts-dir");
        if (scriptsPrefix.isEmpty())
            scriptsPrefix = QStringLiteral("scripts");
        if (archive.packDir(scriptsDir, scriptsPrefix) != 0)
            status = Failed;
    }
    if (!addDescriptor(archive, text(values, "package-descriptor"), tree))
        status = Failed;
    return finish(archive, status);
}
