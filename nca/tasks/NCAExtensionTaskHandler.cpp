#include "NCAExtensionTaskHandler.h"

#include "KDbConnection.h"
#include "KException.h"
#include "KScanDir.h"
#include "NCACacheTaskHandler.h"
#include "NCADirectives.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAExtension.h"
#include "NCAExtensionSorter.h"
#include "NCAExtensionsData.h"
#include "NCAExtentionStatusChangedEvent.h"
#include "NCALog.h"
#include "NCANodeStatus.h"
#include "NCAPHPExtensionsData.h"
#include "NCARestartManager.h"
#include "NCARestartTaskHandler.h"
#include "NCATask.h"
#include "NCATaskDispatchTable.h"
#include "NCATaskType.h"

#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QThread>

namespace
{
const char* const ManagerExtensionKey = "kovo_extension_manager.extension";
const char* const ManagerDirKey = "kovo_extension_manager.dir";

/// The ini line that loads an extension: from the active version's map, or
/// "extension = <name>.so" for one only the blueprint knows. False: unknown.
bool extensionLine(KDbConnectionPtr connection, const QString& name, QString& key, QString& value, QString& iniFile,
                   QString& enableDirective)
{
    if (NCAExtensionsData::get(QString()).getExtensionINILine(name, key, value, iniFile, enableDirective))
        return true;
    const NCAExtension row =
        NCAExtension::loadByName(connection, name, NCAExtensionsData::_activePHPVersion);
    if (row.name.isEmpty())
        return false;
    key = QStringLiteral("extension");
    value = name + QStringLiteral(".so");
    KLOG(NCA_LOG, KDebug::KDBG1) << "Extension:" << name
                                 << "could not be found in the JSON file, but exists in the database. Using the "
                                    "following values:";
    KLOG(NCA_LOG, KDebug::KDBG1) << "File :" << row.iniFile;
    KLOG(NCA_LOG, KDebug::KDBG1) << "Key  :" << key;
    KLOG(NCA_LOG, KDebug::KDBG1) << "Value:" << value;
    return true;
}

/// The edited version's and the product's conf.d files and the edited
/// version's php.ini, scanned. The active version's php.ini is left out: a
/// line there says nothing about another version.
void scanExtensionFiles(NCATask& task, const QString& phpVersion, KScanDir& ini)
{
    ini.addDirectories({task._serverInfo.getPHPConfDir(phpVersion),
                        QStringLiteral("%1/etc/conf.d").arg(task._config._installDir)});
    ini.addFile(task._serverInfo.getPHPIniPath(phpVersion));
    ini.scan();
}

/// Where a new line for the extension goes in the edited version: the map's
/// conf.d file of that version when it exists, else that version's php.ini
/// (the map names the active version's directory).
QString suitableIniFile(NCATask& task, const QString& name, const QString& mapIniFile, const QString& phpVersion)
{
    if (NCAExtension::isKovoComponent(name))
        return NCAExtensionsData::get(QString()).getSuitableINIFileForExtension(name);
    if (!mapIniFile.isEmpty()) {
        const QString versionFile = QStringLiteral("%1/%2").arg(task._serverInfo.getPHPConfDir(phpVersion),
                                                                QFileInfo(mapIniFile).fileName());
        if (QFileInfo::exists(versionFile))
            return versionFile;
    }
    return task._serverInfo.getPHPIniPath(phpVersion);
}

bool sameBinary(const QString& a, const QString& b)
{
    return NCAExtension::compareStrings(QFileInfo(KScanDir::trimString(a)).fileName(),
                                        QFileInfo(KScanDir::trimString(b)).fileName());
}

/// The first file in path order with a line key = value; its line's value.
bool findLine(const KScanDir& ini, const QString& key, const QString& value, QString& file, QString& lineValue)
{
    const KScanDir::Map_t& files = ini.directives();
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const auto range = it.value().equal_range(key);
        for (auto line = range.first; line != range.second; ++line) {
            if (sameBinary(line->second.value, value)) {
                file = it.key();
                lineValue = line->second.value;
                return true;
            }
        }
    }
    return false;
}

void raiseStatus(NCATask& task, KDbConnectionPtr connection, const QString& name, bool enabled, bool updateBlueprint,
                 bool requiresRestart)
{
    NCAExtentionStatusChangedEvent event(NCAEventId::ExtensionStatusChanged, &task._config, connection.Get(), name,
                                         enabled);
    event._updateBlueprint = updateBlueprint;
    event._requiresRestart = requiresRestart;
    NCAEventDispatcher::get()->processEvent(event);
}

/// The shared blueprint row, with retries: other nodes may hold its lock.
void writeRow(KDbConnectionPtr connection, NCAExtension& row)
{
    for (int attempt = 1;; ++attempt) {
        try {
            row.update(connection);
            return;
        } catch (const KException&) {
            if (attempt == 5)
                throw;
            QThread::sleep(1);
        }
    }
}

void setLoadedInBlueprint(KDbConnectionPtr connection, const QString& name, const QString& phpVersion, bool loaded,
                          const QString& iniFile)
{
    NCAExtension row = NCAExtension::loadByName(connection, name, phpVersion);
    if (!row.name.isEmpty()) {
        row.loaded = loaded ? 1 : 0;
        if (!iniFile.isEmpty())
            row.iniFile = iniFile;
        writeRow(connection, row);
    }
    if (name == QLatin1String("Kovo Data Cache"))
        setLoadedInBlueprint(connection, QStringLiteral("APC Compatibility Layer"), phpVersion, loaded, QString());
}
} // namespace

bool NCAExtensionTaskHandler::run(NCATask& task, NCA&, KDbConnection& connection, int argument)
{
    const KDbConnectionPtr handle(&connection, false);
    if (task._taskId == nca::EnableExtension || task._taskId == nca::ExtensionEnabled)
        doEnableExtension(task, handle, argument != 0);
    else
        doDisableExtension(task, handle, argument != 0);
    return true;
}

void NCAExtensionTaskHandler::installAll()
{
    auto handler = std::make_shared<NCAExtensionTaskHandler>();
    for (int id : {nca::EnableExtension, nca::DisableExtension, nca::ExtensionEnabled, nca::ExtensionDisabled})
        NCATaskDispatchTable::install(id, handler);
}

namespace
{
typedef void (*SingleOperation)(NCATask&, KDbConnectionPtr, const QString&, unsigned&, bool, const QString&);

void runRequest(NCATask& task, KDbConnectionPtr connection, bool updateBlueprint, bool enable)
{
    const QJsonDocument document = QJsonDocument::fromJson(task._extraData);
    if (!document.isObject() && !document.isArray())
        throw KException(QStringLiteral("NULL json pointer!"));
    const SingleOperation single = enable ? &NCAExtensionTaskHandler::doEnableSingleExtension
                                          : &NCAExtensionTaskHandler::doDisableSingleExtension;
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
                single(task, connection, name, restartCounter, updateBlueprint, version.toString().trimmed());
        }
    } else {
        for (const QJsonValue& extension : document.array()) {
            const QString name = extension.toString().trimmed();
            KLOG(NCA_LOG, KDebug::KDBG1) << received << name;
            single(task, connection, name, restartCounter, updateBlueprint, task._serverInfo.getActivePHPVersion());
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

void NCAExtensionTaskHandler::doEnableSingleExtension(NCATask& task, KDbConnectionPtr connection, const QString& name,
                                                      unsigned& restartCounter, bool updateBlueprint,
                                                      const QString& phpVersion)
{
    if (name == QLatin1String("xdebug"))
        doDisableSingleExtension(task, connection, QStringLiteral("Kovo Debugger"), restartCounter, updateBlueprint,
                                 phpVersion);
    else if (name == QLatin1String("Kovo Debugger"))
        doDisableSingleExtension(task, connection, QStringLiteral("xdebug"), restartCounter, updateBlueprint,
                                 phpVersion);

    QString targetFile;
    bool needsEnableDirective = false;
    QString enableDirective;
    if (NCAExtension::isStatistics(name) || NCAExtension::isOxlen(name)) {
        if (NCAExtension::isStatistics(name)) {
            if (NCAExtension::isLoaded(name, connection, NCAExtensionsData::_activePHPVersion)) {
                KLOG(NCA_LOG, KDebug::KDBG1) << "Extension" << name << "is already enabled - ignoring request";
                return;
            }
            NCAExtension::enableKovoStatistics(true, task._config._installDir);
        } else {
            NCAExtension::enableOxlen(true, task._config._installDir);
        }
    } else {
        QString key;
        QString value;
        QString mapIniFile;
        if (!extensionLine(connection, name, key, value, mapIniFile, enableDirective))
            throw KException(QStringLiteral("Don't know how to enable extension %1").arg(name));

        KScanDir ini(NCA_LOG);
        scanExtensionFiles(task, phpVersion, ini);
        QString lineValue;
        if (findLine(ini, key, value, targetFile, lineValue)) {
            value = lineValue;
            QString current;
            if (!enableDirective.isEmpty() && ini.getStringValueTrimmed(enableDirective, current))
                needsEnableDirective = KScanDir::compareStrings(current, QStringLiteral("0"));
        }
        if (!targetFile.isEmpty() && !needsEnableDirective) {
            KLOG(NCA_LOG, KDebug::KDBG1) << "Extension" << name
                                         << "is already enabled in file - nothing to be done on the file system"
                                         << targetFile;
            if (NCAExtension::isLoaded(name, connection, phpVersion)) {
                KLOG(NCA_LOG, KDebug::KDBG1) << "Extension" << name << "is already enabled - ignoring request";
                raiseStatus(task, connection, name, true, false, false);
                return;
            }
        } else {
            targetFile = suitableIniFile(task, name, mapIniFile, phpVersion);
            if (targetFile.isEmpty()) {
                KLOG(NCA_LOG, KDebug::KWARNING)
                    << "Could not locate suitable INI file for enabling extension '" + name + "'";
                return;
            }
            KLOG(NCA_LOG, KDebug::KDBG1) << "Enabling" << name << "in file" << targetFile;
            KScanDir file(NCA_LOG);
            file.addFile(targetFile);
            file.setExtensionsWriteSorter(new NCAExtensionSorter());
            file.scan();
            const bool managerKey = key.startsWith(QLatin1String(ManagerExtensionKey)) ||
                                    key.startsWith(QLatin1String(ManagerDirKey));
            if (managerKey && file.contains(key)) {
                file.setStringValue(key, value);
            } else {
                if (!file.contains(key, value))
                    file.addDirective(key, targetFile, value);
                if (needsEnableDirective)
                    file.setStringValue(enableDirective, QStringLiteral("1"));
            }
            file.flush();
        }
    }

    NCARestartTaskHandler::doEnsureDaemonIsUp(NCAExtension::getRelatedDaemon(name));
    raiseStatus(task, connection, name, true, updateBlueprint, true);

    if (updateBlueprint) {
        setLoadedInBlueprint(connection, name, phpVersion, true, targetFile);
        if (needsEnableDirective) {
            try {
                NCADirectives directive = NCADirectives::loadDirective(connection, enableDirective,
                                                                       NCADirectives::DIRECTIVE_ANY, QString(),
                                                                       QString());
                directive.phpVersion = phpVersion;
                directive.diskValue = QStringLiteral("1");
                directive.update(connection);
                KLOG(NCA_LOG, KDebug::KDBG1) << "Updated directive" << enableDirective << "to 1 in the blueprint";
            } catch (const KException& e) {
                KLOG(NCA_LOG, KDebug::KWARNING) << "NCATask::doEnableSingleExtension: failed to update directive"
                                                << enableDirective + QLatin1Char('.') << e.what();
            }
        }
    }
    ++restartCounter;
}

void NCAExtensionTaskHandler::doDisableSingleExtension(NCATask& task, KDbConnectionPtr connection, const QString& name,
                                                       unsigned& restartCounter, bool updateBlueprint,
                                                       const QString& phpVersion)
{
    if (NCAExtension::isStatistics(name) || NCAExtension::isOxlen(name)) {
        if (NCAExtension::isStatistics(name)) {
            if (!NCAExtension::isLoaded(name, connection, NCAExtensionsData::_activePHPVersion)) {
                KLOG(NCA_LOG, KDebug::KDBG1) << "Extension" << name << "is already disabled - ignoring request";
                return;
            }
            NCAExtension::enableKovoStatistics(false, task._config._installDir);
        } else {
            NCAExtension::enableOxlen(false, task._config._installDir);
        }
    } else {
        QString key;
        QString value;
        QString mapIniFile;
        QString enableDirective;
        if (!extensionLine(connection, name, key, value, mapIniFile, enableDirective)) {
            KLOG(NCA_LOG, KDebug::KDBG1) << "Don't know how to disable extension '" + name + "'";
            return;
        }
        KScanDir ini(NCA_LOG);
        scanExtensionFiles(task, phpVersion, ini);
        QString foundFile;
        QString lineValue;
        if (!findLine(ini, key, value, foundFile, lineValue)) {
            KLOG(NCA_LOG, KDebug::KDBG1)
                << "Extension" << name << "is already disabled on this node - no change is required on the file system ";
            if (!NCAExtension::isLoaded(name, connection, phpVersion)) {
                KLOG(NCA_LOG, KDebug::KDBG1) << "Extension" << name << "is already disabled - ignoring request";
                raiseStatus(task, connection, name, false, updateBlueprint, false);
                return;
            }
        } else {
            KLOG(NCA_LOG, KDebug::KDBG1) << "Extension" << name << "is defined in file" << foundFile;
            KScanDir file(NCA_LOG);
            file.addFile(foundFile);
            file.setExtensionsWriteSorter(new NCAExtensionSorter());
            file.scan();
            if (key.startsWith(QLatin1String(ManagerDirKey)))
                file.setStringValue(key, QString());
            else
                file.removeDirective(key, foundFile, lineValue);
            file.flush();
        }
    }

    raiseStatus(task, connection, name, false, updateBlueprint, true);
    if (updateBlueprint) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Updating the blueprint";
        setLoadedInBlueprint(connection, name, phpVersion, false, QString());
    }
    ++restartCounter;
}
