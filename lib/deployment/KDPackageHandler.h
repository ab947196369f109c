#ifndef KDPACKAGEHANDLER_H
#define KDPACKAGEHANDLER_H

#include "KDObject.h"
#include "KDPackageDescriptorHandler.h"
#include "KDPackageParameters.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

class QTemporaryFile;

/// One deployment package while the deployment daemon works on it: its
/// bytes, unpacked on first use into a fresh private directory below
/// "<temporary directory>/apd/", its descriptor read from the root of the
/// tree, its scripts directory moved out of the tree, and what the engine
/// needs of it. Every path the descriptor names must stay inside the
/// package; a package that names one outside fails. The destructor removes
/// what was unpacked unless told not to.
///
/// A value: the engine assigns a freshly built handler to an empty one
/// before initData(); copies share the descriptor reader.
class KDPackageHandler : public KDObject
{
public:
    /// A package's metadata, as the engine records it.
    struct PackageMetaData {
        QString version;
        QString name;
        QStringList persistentResources;
        /// The licence-agreement path as the descriptor gives it.
        QString eula;
        /// The bytes of the logo file.
        QByteArray logo;
        /// The descriptor file's text as read.
        QString descriptor;
        KDPackageParameters userParams;
    };

    /// An empty handler, the target of an assignment.
    KDPackageHandler();
    /// Keeps the bytes and creates "<tempDir>/apd/" (a folder of ours that
    /// nobody else can write, see ownScratchBase); a failure there is kept
    /// in the error text, not thrown.
    KDPackageHandler(const QByteArray& packageData, const QString& packageName, const QString& tempDir, bool cleanup);
    /// A handler without bytes whose temporary base directory is used as given.
    KDPackageHandler(const QString& tempBaseDir, bool cleanup);
    ~KDPackageHandler();

    KDPackageHandler(const KDPackageHandler&) = default;
    KDPackageHandler& operator=(const KDPackageHandler&) = default;

    /// Unpacks and reads the package, once; throws KException. After a
    /// failure later calls return at once and isOk() stays false.
    void initData();
    QString getApplicationVersion();
    QString getPackageName();
    bool isOk();
    /// Relative to the application directory: "/data/cache" for
    /// "myapp/data/cache" with the application directory "myapp".
    QStringList getPersistentResources();

    /// The metadata of a package file, reading only its descriptor and logo;
    /// throws KException. The directory it reads into is always removed.
    PackageMetaData extractPackageMetaData(const QString& packagePath);

    /// Extracts the package bytes (through a temporary file) into a directory;
    /// throws KException.
    void unZip(const QString& nameFilter, const QString& targetDirectory);

    /// A fresh name in the temporary base directory; throws KException.
    QString createTempName();
    /// A new private directory (mode 0700) at a fresh name, or the empty text.
    QString createTempDir();
    /// A new empty file (mode 0600) at a fresh name, made exclusively.
    QString createTempFile();
    /// A new archive of the directory's tree; throws KException when it
    /// cannot be written.
    QString zip(const QString& directory);
    QString createPackage(const QString& directory);

    /// Removes what handlers made in "<tempDir>/apd/" (directories, package
    /// files and archives at the fresh names above) and left there because
    /// their process ended first; other entries stay. Only safe while no
    /// handler works on that directory. Returns how many were removed.
    static int removeLeftovers(const QString& tempDir);

    bool _isOk = false;
    bool _initialized = false;
    QByteArray _packageData;
    QString _packageName;
    QString _extractDir;
    KDPackageDescriptorHandler::EnvVars _envVars;
    QString _docRoot;
    QString _appDir;
    QString _tempBaseDir;
    QString _scriptsDir;
    QString _appPath;
    QString _healthCheckPath;
    QString _monitorRulesFile;
    QString _pageCacheRulesFile;
    KDPackageDescriptorHandler::Ptr _descriptor;
    bool _cleanup = false;
    PackageMetaData _metaData;

private:
    /// The temporary base directory made absolute, ending with "/".
    QString absoluteTempBase() const;
    /// Makes sure the base is a directory of ours that nobody else can
    /// write, replacing anything else at its name; false with `problem`.
    bool ownScratchBase(QString& problem) const;
    /// Creates and opens a file at a fresh name, up to 10 tries a second
    /// apart; throws KException "Unable to create temp dir".
    void openTempFile(QTemporaryFile& file);
    /// Rewrites the resources relative to the application directory;
    /// throws for one that does not lie below it.
    QStringList rewritePersistentResources(const QStringList& resources) const;
    /// Moves the scripts directory out of the tree into a private directory.
    void moveScriptsDir(const QString& scriptsDir);
};

#endif // KDPACKAGEHANDLER_H
