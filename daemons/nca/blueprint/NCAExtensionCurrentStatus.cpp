// NCAExtension::currentStatus: what the running PHP has loaded, merged with
// the version's extension map and its rows.
#include "NCAExtension.h"

#include "KDbConnection.h"
#include "KDbTransaction.h"
#include "KEvent.h"
#include "KException.h"
#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "KStringClientData.h"
#include "KovoServerInfo.h"
#include "NCAConfig.h"
#include "NCADirectiveDetails.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCALog.h"
#include "NCAMemoryDirectives.h"
#include "NCAPHPExtensionsData.h"
#include "NCARestartManager.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace
{
const int kWriteAttempts = 5;

void queueNewExtension(const QString& name)
{
    KEvent event(NCAEventId::NewExtensionAdded);
    event._clientData = new KStringClientData(name);
    NCAEventDispatcher::get()->addPendingEvent(event);
}

// A row the map knows, found neither loaded nor installed while PHP has it:
// written loaded again. Every failed attempt of its own is rolled back, the
// last one included, so that no later statement runs inside a dangling
// transaction; inside the caller's transaction a failure is the caller's.
void repairRow(KDbConnectionPtr conn, NCAExtension row, int installed, const QString& iniFile)
{
    const bool own = !conn->isInTransaction();
    try {
        KDbTransaction::run(conn.Get(), kWriteAttempts, [&] {
            row.loaded = 1;
            row.installed = installed;
            row.iniFile = iniFile;
            row.update(conn);
        });
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KWARNING) << "Failed to write extension data to the database." << e.what();
        if (!own)
            throw;
    }
}

void addUnknownExtension(KDbConnectionPtr conn, const NCAConfig& config, const QString& name, const QString& version,
                         const QString& phpVersion, QMap<QString, NCAExtension>& map)
{
    try {
        NCAExtension record;
        record.name = name;
        record.installed = 1;
        record.loaded = 1;
        record.extensionId = name;
        record.type = NCAExtension::EXTENSION_PHP;
        record.version = version;
        record.phpVersion = phpVersion;
        const NCAExtension stored = NCAExtension::loadByName(conn, name, phpVersion);
        if (stored.name.isEmpty()) {
            record.iniFile = NCAExtension::locateIniFileForExtension(config, name);
            record.update(conn);
            KLOG(NCA_LOG, KDebug::KDBG1) << "Found new extension:" << name << "located at file:" << record.iniFile;
            queueNewExtension(name);
        } else {
            record.iniFile = stored.iniFile;
        }
        KLOG(NCA_LOG, KDebug::KDBG2) << "Extension:" << name << ", defined in file:" << record.iniFile
                                     << "exists in the blueprint but not in kovo_extensions_map.json file";
        map.insert(name, record);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KWARNING) << "Failed to add new extension to the database." << e.what();
    }
}
} // namespace

void NCAExtension::currentStatus(KDbConnectionPtr conn, const NCAConfig& config,
                                 QMap<QString, QMap<QString, NCAExtension>>& extensions,
                                 QMap<QString, QMap<QString, NCADirectiveDetails>>& directiveDetails,
                                 bool waitForWebServer)
{
    KovoServerInfo info(config._installDir, QString());
    const QString activeVersion = info.getActivePHPVersion();
    for (const QString& directory : info.getPHPVersionsDirectories()) {
        const QString phpVersion = QFileInfo(directory).fileName();
        if (phpVersion != activeVersion) {
            KLOG(NCA_LOG, KDebug::KDBG2) << "Ignoring blueprint check on non active PHP version" << phpVersion;
            continue;
        }

        NCAPHPExtensionsData data;
        data.load(directory + QStringLiteral("/share/kovo_extensions_map.json"), info.getRoot(), config.getCondDir(),
                  phpVersion);
        directiveDetails[phpVersion] = data.directives;
        extensions[phpVersion] = data.extensions;
        QMap<QString, NCAExtension>& map = extensions[phpVersion];
        const QMap<QString, NCAExtension> rows = loadAllAsMap(conn, phpVersion);

        QByteArray reply;
        const QString ownDirectory =
            QDir::toNativeSeparators(QStringLiteral("%1/%2").arg(info.getPHPPackagesDir(), phpVersion));
        const bool fetched = info.getActivePHPDir().toLower() == ownDirectory.toLower()
                                 ? NCAMemoryDirectives::fetchScriptOverHttp(
                                       config.getUserWebServerAddress() + QStringLiteral("/nca_print_extensions.php"),
                                       waitForWebServer, KDebug::KSYSTEM, reply)
                                 : NCAMemoryDirectives::runScriptWithInterpreter(
                                       info, phpVersion, QStringLiteral("nca_print_extensions.php"), reply);
        if (!fetched)
            continue;

        try {
            const KJSONRoot root(reply);
            const KJSONElement list = root.toElement();
            const int count = list.arraySize();
            for (int i = 0; i < count; ++i) {
                const KJSONElement item = list.arrayItem(i);
                const KJSONElement nameElement = item.namedObject(QStringLiteral("name"));
                const QString name = nameElement.isNull() ? QString() : nameElement.toString();
                const QString version = item.namedObject(QStringLiteral("version")).toString();
                if (name == QLatin1String("Xdebug"))
                    continue;
                if (!map.contains(name)) {
                    addUnknownExtension(conn, config, name, version, phpVersion, map);
                    continue;
                }
                NCAExtension& entry = map[name];
                if (isKovoComponent(entry.name))
                    entry.type = EXTENSION_KOVO_COMPONENT;
                entry.loaded = 1;
                entry.version = version;
                if (NCARestartManager::restartRequired())
                    continue;
                const auto row = rows.constFind(name);
                if (row != rows.constEnd() && row->loaded == 0 && row->installed == 0) {
                    const QString iniFile = locateIniFileForExtension(config, name);
                    repairRow(conn, *row, entry.installed, iniFile);
                    KLOG(NCA_LOG, KDebug::KDBG1) << "Found new extension:" << name << "located at file:" << iniFile;
                    queueNewExtension(name);
                }
            }
        } catch (const KException& e) {
            KLOG(NCA_LOG, KDebug::KERROR) << e.what();
            continue;
        }

        const auto statistics = map.find(QStringLiteral("Kovo Statistics"));
        if (statistics != map.end()) {
            statistics->loaded = isStatisticsEnabled(info.getRoot()) ? 1 : 0;
            statistics->type = EXTENSION_KOVO_COMPONENT;
        }
        for (const char* component : {"Kovo Server Oxlen", "Kovo URL Scope"}) {
            const auto entry = map.find(QLatin1String(component));
            if (entry != map.end()) {
                entry->loaded = 1;
                entry->installed = 1;
                entry->type = EXTENSION_KOVO_COMPONENT;
            }
        }
    }
}
