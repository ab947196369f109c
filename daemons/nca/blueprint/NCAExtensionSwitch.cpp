#include "NCAExtensionSwitch.h"

#include "KDbMysqlWait.h"
#include "KException.h"
#include "KScanDir.h"
#include "KovoServerInfo.h"
#include "NCAConfig.h"
#include "NCADirectives.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAExtension.h"
#include "NCAExtensionSorter.h"
#include "NCAExtensionsData.h"
#include "NCAExtentionStatusChangedEvent.h"
#include "NCALog.h"
#include "NCARestartManager.h"

#include <QtCore/QFileInfo>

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
void scanExtensionFiles(const NCAConfig& config, const KovoServerInfo& serverInfo, const QString& phpVersion,
                        KScanDir& ini)
{
    ini.addDirectories({serverInfo.getPHPConfDir(phpVersion), QStringLiteral("%1/etc/conf.d").arg(config._installDir)});
    ini.addFile(serverInfo.getPHPIniPath(phpVersion));
    ini.scan();
}

/// Where a new line for the extension goes in the edited version: the map's
/// conf.d file of that version when it exists, else that version's php.ini
/// (the map names the active version's directory).
QString suitableIniFile(const KovoServerInfo& serverInfo, const QString& name, const QString& mapIniFile,
                        const QString& phpVersion)
{
    if (NCAExtension::isKovoComponent(name))
        return NCAExtensionsData::get(QString()).getSuitableINIFileForExtension(name);
    if (!mapIniFile.isEmpty()) {
        const QString versionFile =
            QStringLiteral("%1/%2").arg(serverInfo.getPHPConfDir(phpVersion), QFileInfo(mapIniFile).fileName());
        if (QFileInfo::exists(versionFile))
            return versionFile;
    }
    return serverInfo.getPHPIniPath(phpVersion);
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

void raiseStatus(NCAConfig& config, KDbConnectionPtr connection, const QString& name, bool enabled, bool updateBlueprint,
                 bool requiresRestart)
{
    NCAExtentionStatusChangedEvent event(NCAEventId::ExtensionStatusChanged, &config, connection.Get(), name,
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
            // A stop that gave the database up does not try it again.
            if (attempt == 5 || KDbMysqlWait::givenUp())
                throw;
            KDbMysqlWait::pauseBeforeRetry(1000);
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

void NCAExtensionSwitch::enable(const QString& name, unsigned& restartCounter, bool updateBlueprint,
                                const QString& phpVersion)
{
    if (name == QLatin1String("xdebug"))
        disable(QStringLiteral("Kovo Debugger"), restartCounter, updateBlueprint, phpVersion);
    else if (name == QLatin1String("Kovo Debugger"))
        disable(QStringLiteral("xdebug"), restartCounter, updateBlueprint, phpVersion);

    QString targetFile;
    bool needsEnableDirective = false;
    QString enableDirective;
    if (NCAExtension::isStatistics(name) || NCAExtension::isOxlen(name)) {
        if (NCAExtension::isStatistics(name)) {
            if (NCAExtension::isLoaded(name, _connection, NCAExtensionsData::_activePHPVersion)) {
                KLOG(NCA_LOG, KDebug::KDBG1) << "Extension" << name << "is already enabled - ignoring request";
                return;
            }
            NCAExtension::enableKovoStatistics(true, _config._installDir);
        } else {
            NCAExtension::enableOxlen(true, _config._installDir);
        }
    } else {
        QString key;
        QString value;
        QString mapIniFile;
        if (!extensionLine(_connection, name, key, value, mapIniFile, enableDirective))
            throw KException(QStringLiteral("Don't know how to enable extension %1").arg(name));

        KScanDir ini(NCA_LOG);
        scanExtensionFiles(_config, _serverInfo, phpVersion, ini);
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
            if (NCAExtension::isLoaded(name, _connection, phpVersion)) {
                KLOG(NCA_LOG, KDebug::KDBG1) << "Extension" << name << "is already enabled - ignoring request";
                raiseStatus(_config, _connection, name, true, false, false);
                return;
            }
        } else {
            targetFile = suitableIniFile(_serverInfo, name, mapIniFile, phpVersion);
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

    const int daemon = NCAExtension::getRelatedDaemon(name);
    if (daemon != -1)
        NCARestartManager::startDaemon(daemon);
    raiseStatus(_config, _connection, name, true, updateBlueprint, true);

    if (updateBlueprint) {
        setLoadedInBlueprint(_connection, name, phpVersion, true, targetFile);
        if (needsEnableDirective) {
            try {
                NCADirectives directive = NCADirectives::loadDirective(_connection, enableDirective,
                                                                       NCADirectives::DIRECTIVE_ANY, QString(),
                                                                       QString());
                directive.phpVersion = phpVersion;
                directive.diskValue = QStringLiteral("1");
                directive.update(_connection);
                KLOG(NCA_LOG, KDebug::KDBG1) << "Updated directive" << enableDirective << "to 1 in the blueprint";
            } catch (const KException& e) {
                KLOG(NCA_LOG, KDebug::KWARNING) << "NCATask::doEnableSingleExtension: failed to update directive"
                                                << enableDirective + QLatin1Char('.') << e.what();
            }
        }
    }
    ++restartCounter;
}

void NCAExtensionSwitch::disable(const QString& name, unsigned& restartCounter, bool updateBlueprint,
                                 const QString& phpVersion)
{
    if (NCAExtension::isStatistics(name) || NCAExtension::isOxlen(name)) {
        if (NCAExtension::isStatistics(name)) {
            if (!NCAExtension::isLoaded(name, _connection, NCAExtensionsData::_activePHPVersion)) {
                KLOG(NCA_LOG, KDebug::KDBG1) << "Extension" << name << "is already disabled - ignoring request";
                return;
            }
            NCAExtension::enableKovoStatistics(false, _config._installDir);
        } else {
            NCAExtension::enableOxlen(false, _config._installDir);
        }
    } else {
        QString key;
        QString value;
        QString mapIniFile;
        QString enableDirective;
        if (!extensionLine(_connection, name, key, value, mapIniFile, enableDirective)) {
            KLOG(NCA_LOG, KDebug::KDBG1) << "Don't know how to disable extension '" + name + "'";
            return;
        }
        KScanDir ini(NCA_LOG);
        scanExtensionFiles(_config, _serverInfo, phpVersion, ini);
        QString foundFile;
        QString lineValue;
        if (!findLine(ini, key, value, foundFile, lineValue)) {
            KLOG(NCA_LOG, KDebug::KDBG1)
                << "Extension" << name << "is already disabled on this node - no change is required on the file system ";
            if (!NCAExtension::isLoaded(name, _connection, phpVersion)) {
                KLOG(NCA_LOG, KDebug::KDBG1) << "Extension" << name << "is already disabled - ignoring request";
                raiseStatus(_config, _connection, name, false, updateBlueprint, false);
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

    raiseStatus(_config, _connection, name, false, updateBlueprint, true);
    if (updateBlueprint) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Updating the blueprint";
        setLoadedInBlueprint(_connection, name, phpVersion, false, QString());
    }
    ++restartCounter;
}
