/*
 * Forwards each engine operation, with its arguments and any return value unchanged, to one inner
 * object that it owns. A subclass overrides what it carries out itself; whatever it leaves alone
 * travels down the chain through these forwards.
 */
#include "KDWrappedOperations.h"

// A null argument is replaced by a plain KDEngineOperations, so _wrapped is never null after
// construction and neither the forwards nor wrapped() need a check.
KDWrappedOperations::KDWrappedOperations(std::unique_ptr<KDEngineOperations> wrapped)
    : _wrapped(wrapped ? std::move(wrapped) : std::make_unique<KDEngineOperations>())
{
}

// An operation added to the base class needs a forward here too, otherwise the call ends in the
// base's own version at this layer and never reaches the wrapped object.
void KDWrappedOperations::deploy(KDeplTask& task, KDbConnectionPtr connection) { _wrapped->deploy(task, connection); }
void KDWrappedOperations::redeploy(KDeplTask& task, KDbConnectionPtr connection) { _wrapped->redeploy(task, connection); }
void KDWrappedOperations::upgrade(KDeplTask& task, KDbConnectionPtr connection) { _wrapped->upgrade(task, connection); }
void KDWrappedOperations::remove(KDeplTask& task, KDbConnectionPtr connection) { _wrapped->remove(task, connection); }
void KDWrappedOperations::rollback(KDeplTask& task, KDbConnectionPtr connection) { _wrapped->rollback(task, connection); }
void KDWrappedOperations::enablePlugin(KDeplTask& task, KDbConnectionPtr connection)
{
    _wrapped->enablePlugin(task, connection);
}
void KDWrappedOperations::disablePlugin(KDeplTask& task, KDbConnectionPtr connection)
{
    _wrapped->disablePlugin(task, connection);
}
void KDWrappedOperations::integrateApp(KDeplTask& task, KDbConnectionPtr connection)
{
    _wrapped->integrateApp(task, connection);
}
void KDWrappedOperations::downloadFile(KDeplTask& task, KDbConnectionPtr connection)
{
    _wrapped->downloadFile(task, connection);
}
void KDWrappedOperations::cancelDownloadFile(KDeplTask& task, KDbConnectionPtr connection)
{
    _wrapped->cancelDownloadFile(task, connection);
}
void KDWrappedOperations::deleteAppsData(KDbConnectionPtr connection) { _wrapped->deleteAppsData(connection); }
bool KDWrappedOperations::defaultLibVersionUpdated(KDbConnectionPtr connection, int libVersionId)
{
    return _wrapped->defaultLibVersionUpdated(connection, libVersionId);
}
void KDWrappedOperations::deployDefaultLibraries(KDbConnectionPtr connection)
{
    _wrapped->deployDefaultLibraries(connection);
}
void KDWrappedOperations::deployDefaultPlugins(KDbConnectionPtr connection) { _wrapped->deployDefaultPlugins(connection); }
void KDWrappedOperations::updateDownloadData(KDbConnectionPtr connection) { _wrapped->updateDownloadData(connection); }
void KDWrappedOperations::deleteLibsData(KDbConnectionPtr connection) { _wrapped->deleteLibsData(connection); }
// Reports the inner object's answer alone; a layer with downloads of its own has to override this,
// as KDNodeOperations does.
bool KDWrappedOperations::hasRunningDownloads() const { return _wrapped->hasRunningDownloads(); }
