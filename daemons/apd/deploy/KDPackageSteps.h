#ifndef KDPACKAGESTEPS_H
#define KDPACKAGESTEPS_H

#include "KDbConnectionPtr.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>
#include <memory>

#include "KDPackageHandler.h"

class KDConfig;
class KDeplPackageEntry;
class KDeplTaskDescriptor;

/// What the library and plugin operations share: the checks on the names
/// that become directories, the package handler over stored bytes, the
/// commit retry, the audit rows and notifications of this node.
class KDPackageSteps
{
public:
    /// The daemon's configuration; throws when the manager has none.
    static const KDConfig& config();

    /// A package name or version is usable as one directory name: letters,
    /// digits, blanks and "._+-", no leading ".", no "..".
    static bool isSafeName(const QString& text);
    /// Throws unless both are safe names.
    static void checkNameAndVersion(const QString& name, const QString& version);
    /// Why a stored install path is not a library version folder, or not a
    /// plugin's folder, that staging makes (KDInstallPaths); empty when it is.
    static QString libraryPathProblem(const QString& path);
    static QString pluginPathProblem(const QString& path);

    static QString librariesDir();
    static QString pluginsDir();

    /// A handler over `bytes` as the operations make it (no package name,
    /// the temporary directory, leftovers removed unless the environment
    /// file is kept), not yet unpacked.
    static std::unique_ptr<KDPackageHandler> handlerFor(const QByteArray& bytes);
    /// The entry's stored bytes (or its file), unpacked.
    static std::unique_ptr<KDPackageHandler> openStored(KDeplPackageEntry& entry, KDbConnectionPtr connection);

    /// The file's bytes; none when it cannot be read (the package then fails).
    static QByteArray readFile(const QString& path);
    /// A recorded package: its row (name, version, descriptor, EULA in the
    /// local encoding, logo) and its bytes, in the descriptor returned.
    static KDeplTaskDescriptor storePackage(const KDPackageHandler::PackageMetaData& meta, const QByteArray& bytes,
                                            const char* logoWords, KDbConnectionPtr connection);
    /// This node's DEPLOY task for the descriptor (no group, no audit trail).
    static void queueDeploy(const KDeplTaskDescriptor& descriptor, KDbConnectionPtr connection);

    /// One transaction unless one is open; rolled back (when its own) and thrown on failure.
    static void inTransaction(KDbConnectionPtr connection, const std::function<void()>& work);

    /// An audit row of this node (none in command-line mode); never throws.
    static void writeAudit(int auditId, const QString& subject, int progress);
    /// A message-centre notification of this node; never throws.
    static void notify(KDbConnectionPtr connection, int type, int severity = 2);
    /// Removes the library versions' rows of the deployment information
    /// that the extensions read.
    static void removeLibraryInfo(const QList<int>& libVersionIds);

    /// Above 1024 characters: the first 300, "...", the last 300.
    static QString shortened(const QString& text);
    /// The system's text for errno.
    static QString systemError();
};

#endif // KDPACKAGESTEPS_H
