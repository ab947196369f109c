#include "NCAExtensionTaskHandler.h"

#include "KDbConnection.h"
#include "KException.h"
#include "NCACacheTaskHandler.h"
#include "NCAExtensionSwitch.h"
#include "NCALog.h"
#include "NCANodeStatus.h"
#include "NCARestartManager.h"
#include "NCATask.h"
#include "NCATaskDispatchTable.h"
#include "NCATaskType.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

void NCAExtensionTaskHandler::installAll()
{
    using Table = NCATaskDispatchTable;
    // The argument is set for the GUI's requests (4, 5) and clear for the
    // announcements that an extension was switched (10, 11).
    Table::add({nca::EnableExtension, Table::call(doEnableExtension), Table::EraseAfter, 1});
    Table::add({nca::DisableExtension, Table::call(doDisableExtension), Table::EraseAfter, 1});
    Table::add({nca::ExtensionEnabled, Table::call(doEnableExtension), Table::EraseAfter, 0});
    Table::add({nca::ExtensionDisabled, Table::call(doDisableExtension), Table::EraseAfter, 0});
}

namespace
{
void runRequest(NCATask& task, KDbConnectionPtr connection, bool updateBlueprint, bool enable)
{
    const QJsonDocument document = QJsonDocument::fromJson(task._extraData);
    if (!document.isObject() && !document.isArray())
        throw KException(QStringLiteral("NULL json pointer!"));
    NCAExtensionSwitch extensions(task._config, task.serverInfo(), connection);
    const auto single = [&](const QString& name, unsigned& restartCounter, const QString& phpVersion) {
        if (enable)
            extensions.enable(name, restartCounter, updateBlueprint, phpVersion);
        else
            extensions.disable(name, restartCounter, updateBlueprint, phpVersion);
    };
    const char* const received =
        enable ? "Received request to enable extension:" : "Received request to disable extension:";
    unsigned restartCounter = 0;
    bool clearOpcodeCache = false;
    if (document.isObject()) {
        const QJsonObject request = document.object();
        for (const QJsonValue& extension : request.value(QStringLiteral("extensions")).toArray()) {
            const QString name = extension.toString().trimmed();
            KLOG(NCA_LOG, KDebug::KDBG1) << received << name;
            for (const QJsonValue& version : request.value(QStringLiteral("phpVersions")).toArray())
                single(name, restartCounter, version.toString().trimmed());
        }
    } else {
        for (const QJsonValue& extension : document.array()) {
            const QString name = extension.toString().trimmed();
            KLOG(NCA_LOG, KDebug::KDBG1) << received << name;
            single(name, restartCounter, task.serverInfo().getActivePHPVersion());
            clearOpcodeCache = clearOpcodeCache ||
                               (enable ? name == QLatin1String("Kovo Lockload")
                                       : name.contains(QLatin1String("Lockload"), Qt::CaseInsensitive));
        }
    }
    if (restartCounter > 0) {
        NCANodeStatus::updateRestartRequired(connection, task._config.getNodeInfo(), QString());
        NCARestartManager::get()->setState(2);
        KLOG(NCA_LOG, KDebug::KDBG1) << "Node status updated to STATUS_RESTART_REQUIRED";
    }
    if (task._nodeId == -1)
        task.broadcast(connection, enable ? nca::ExtensionEnabled : nca::ExtensionDisabled, nullptr, task._extraData,
                       false);
    if (clearOpcodeCache) {
        NCATask clear(task._config, task._context);
        clear._taskId = nca::ClearBytefastCache;
        clear._nodeId = task._config._nodeId;
        NCACacheTaskHandler::doClearCache(clear, *connection.Get());
    }
}
} // namespace

void NCAExtensionTaskHandler::doEnableExtension(NCATask& task, KDbConnectionPtr connection, bool updateBlueprint)
{
    runRequest(task, connection, updateBlueprint, true);
}

void NCAExtensionTaskHandler::doDisableExtension(NCATask& task, KDbConnectionPtr connection, bool updateBlueprint)
{
    runRequest(task, connection, updateBlueprint, false);
}
