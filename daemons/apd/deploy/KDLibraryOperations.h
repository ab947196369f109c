#ifndef KDLIBRARYOPERATIONS_H
#define KDLIBRARYOPERATIONS_H

#include "KDbConnectionPtr.h"

#include <QtCore/QString>

class KDPackageHandler;
class KDeplLibStatus;
class KDeplTask;

/// The library versions of this node: a package file recorded and queued,
/// a version deployed from its stored package to STAGED under
/// <apps>/../libraries/<name>/<version>, redeployed, removed, and the
/// library's "default" link.
class KDLibraryOperations
{
public:
    /// Records the package file and queues its DEPLOY task; true also when
    /// that version is already on this node. Never throws.
    bool deployLibrary(const QString& path, KDbConnectionPtr connection);
    /// deployLibrary for each default package file present.
    void deployDefaultLibraries(KDbConnectionPtr connection);

    /// The DEPLOY task of a library package: audit rows, information row,
    /// notification 40 on failure (passed on).
    void deploy(KDeplTask& task, KDbConnectionPtr connection);
    /// UPLOADING, STAGING, STAGED (or the error state of the step, thrown).
    void doDeployLibrary(KDeplLibStatus& status, KDbConnectionPtr connection);
    void doStageLibrary(KDeplLibStatus& status, KDbConnectionPtr connection, KDPackageHandler& package);
    /// The version of "libraryVersionId" again from its stored package;
    /// throws only while loading, false after a logged failure.
    bool redeployLibraryVersion(KDeplTask& task, KDbConnectionPtr connection);

    /// The REMOVE task of a library package: every version ("libraryId") or
    /// one ("libraryVersionId"), then the library directory once empty.
    void remove(KDeplTask& task, KDbConnectionPtr connection);
    /// Throw only while loading; false after a logged failure.
    bool removeLibrary(KDeplTask& task, KDbConnectionPtr connection, int libId);
    bool removeLibraryVersion(KDeplTask& task, KDbConnectionPtr connection, int libVersionId);
    /// The library's directory once no version of it is left on this node.
    void cleanupLibrary(const QString& name, KDbConnectionPtr connection);

    /// Points "default" at the version and rewrites the information rows;
    /// false after a logged and notified failure.
    bool defaultLibVersionUpdated(KDbConnectionPtr connection, int libVersionId);

private:
    /// Removes a version directory below the libraries directory; a path
    /// outside it is refused (false), an empty one counts as removed.
    bool removeVersionDir(const QString& path);
    /// UNSTAGING_ERROR and the exception when the directory stays.
    void unstageFiles(KDeplLibStatus& status, KDbConnectionPtr connection);
};

#endif // KDLIBRARYOPERATIONS_H
