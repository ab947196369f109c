/*
 * Routes package tasks by the type in their descriptor: libraries to _libraries, plugins to
 * _plugins, every other type to the wrapped operations. Operations that concern only one kind of
 * package skip that test and go straight to their handler. What is not overridden here, such as
 * rollback, reaches the wrapped object through the base class.
 */
#include "KDPackageOperations.h"

#include "KDCommon.h"
#include "KDPackageDescriptorHandler.h"
#include "KDeplTask.h"
#include "KException.h"

namespace
{
// Reads the type from the descriptor text the task carries, so the package entry must be filled in
// before a task is routed.
KDPackageDescriptorHandler::PACKAGE_TYPE packageType(const KDeplTask& task)
{
    return KDPackageDescriptorHandler::packageTypeOf(task.task_descriptor.package_entry.package_descriptor);
}
} // namespace

KDPackageOperations::KDPackageOperations(std::unique_ptr<KDEngineOperations> applications)
    : KDWrappedOperations(std::move(applications))
{
}

void KDPackageOperations::deploy(KDeplTask& task, KDbConnectionPtr connection)
{
    switch (packageType(task)) {
    case KDPackageDescriptorHandler::TYPE_LIBRARY:
        _libraries.deploy(task, connection);
        break;
    case KDPackageDescriptorHandler::TYPE_PLUGIN:
        _plugins.deploy(task, connection);
        break;
    // Takes applications and any type without a case of its own, so a new package type lands in
    // the wrapped operations until it gets one.
    default:
        wrapped().deploy(task, connection);
    }
}

void KDPackageOperations::redeploy(KDeplTask& task, KDbConnectionPtr connection)
{
    const QString name = task.task_descriptor.package_entry.name;
    switch (packageType(task)) {
    case KDPackageDescriptorHandler::TYPE_LIBRARY:
        // A false result is not logged here and does not fail the task; only an exception does
        // that.
        if (_libraries.redeployLibraryVersion(task, connection))
            KLOG(KD_LOG, KDebug::KNOTICE) << "Library" << name << "was successfully redeployed";
        break;
    case KDPackageDescriptorHandler::TYPE_PLUGIN:
        // The deploy step says it succeeded; a plugin without a row here is not redeployed.
        _plugins.redeployPlugin(task, connection);
        break;
    default:
        wrapped().redeploy(task, connection);
    }
}

void KDPackageOperations::upgrade(KDeplTask& task, KDbConnectionPtr connection)
{
    switch (packageType(task)) {
    case KDPackageDescriptorHandler::TYPE_PLUGIN:
        KLOG(KD_LOG, KDebug::KDBG1) << "KDDeploymentManager: upgrading plugin" << task.task_descriptor.package_entry.name;
        _plugins.upgradePlugin(task, connection);
        break;
    // Needs its own case: under default a library would be handed to the wrapped operations as if
    // it were an application.
    case KDPackageDescriptorHandler::TYPE_LIBRARY:
        throw KException("Unknown package type for UPGRADE");
    default:
        wrapped().upgrade(task, connection);
    }
}

void KDPackageOperations::remove(KDeplTask& task, KDbConnectionPtr connection)
{
    switch (packageType(task)) {
    case KDPackageDescriptorHandler::TYPE_LIBRARY:
        _libraries.remove(task, connection);
        break;
    case KDPackageDescriptorHandler::TYPE_PLUGIN:
        _plugins.remove(task, connection);
        break;
    default:
        wrapped().remove(task, connection);
    }
}

// The descriptor is not consulted here or in disablePlugin: the task is taken to name a plugin.
void KDPackageOperations::enablePlugin(KDeplTask& task, KDbConnectionPtr connection)
{
    _plugins.enablePlugin(task, connection);
}

void KDPackageOperations::disablePlugin(KDeplTask& task, KDbConnectionPtr connection)
{
    _plugins.disablePlugin(task, connection);
}

bool KDPackageOperations::defaultLibVersionUpdated(KDbConnectionPtr connection, int libVersionId)
{
    return _libraries.defaultLibVersionUpdated(connection, libVersionId);
}

// The wrapped object is not called, so an override of this operation further down the chain does
// not run; the same holds for the default plugins.
void KDPackageOperations::deployDefaultLibraries(KDbConnectionPtr connection)
{
    _libraries.deployDefaultLibraries(connection);
}

void KDPackageOperations::deployDefaultPlugins(KDbConnectionPtr connection)
{
    _plugins.deployDefaultPlugins(connection);
}
