// Directives and versions of extensions the blueprint learns about late: one
// found new by a status read (event 78), or enabled before a node restart.
// Members of NCA kept apart from its other sources.
#include "NCA.h"

#include "KDb.h"
#include "KDbConnection.h"
#include "KEvent.h"
#include "KException.h"
#include "KStringClientData.h"
#include "KovoServerInfo.h"
#include "NCAConfig.h"
#include "NCADirectiveDetails.h"
#include "NCADirectives.h"
#include "NCAExtension.h"
#include "NCALog.h"
#include "NCAMemoryDirectives.h"

#include <QtCore/QFileInfo>

#include <memory>

int NCA::s_directiveReads = 10;
int NCA::s_directiveReadPauseMs = 500;

void NCA::onNewExtensionAdded(KEvent& event)
{
    if (!event._clientData)
        return;
    // The handler owns the name once it runs, whatever happens below.
    std::unique_ptr<KStringClientData> data(static_cast<KStringClientData*>(event._clientData));
    event._clientData = nullptr;
    if (!_db || !_config)
        return;
    // A first start queues one of these per extension of the running PHP:
    // a stop must not wait for all of them.
    if (!NCAMemoryDirectives::pauseBeforeRetry(0)) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "A stop is pending: the directives of" << data->_text << "are not read";
        return;
    }
    KDbConnectionPtr conn;
    try {
        conn = _db->getTemporaryConnection();
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "doAddNewDirectivesForEnabledExtensions failed:" << e.what();
        return;
    }
    // The running PHP has just reported this extension loaded, so an empty
    // answer is final: the repeated reads are for extensions just enabled.
    doAddNewDirectivesForExtension(conn, data->_text, false);
}

void NCA::doAddNewDirectivesForEnabledExtensions()
{
    KDbConnectionPtr conn = createTempConnection();
    KLOG(NCA_LOG, KDebug::KDBG2) << QStringLiteral(
                                        "NCA::doAddNewDirectivesForEnabledExtensions: recently added directives (%1)")
                                        .arg(_recentlyEnabledExtensions.join(QStringLiteral(", ")));
    if (!conn)
        return;
    for (const QString& name : _recentlyEnabledExtensions)
        doAddNewDirectivesForExtension(conn, name);
}

void NCA::doAddNewDirectivesForExtension(KDbConnectionPtr conn, const QString& name, bool justEnabled)
{
    KLOG(NCA_LOG, KDebug::KDBG3) << "doAddNewDirectivesForExtension: for extension" << name;
    if (!_config || !conn)
        return;
    try {
        const QString phpVersion = KovoServerInfo(_config->_installDir, QString()).getActivePHPVersion();

        // Right after a restart PHP may not have loaded the extension yet.
        NCAMemoryDirectives running;
        const int reads = justEnabled ? s_directiveReads : 1;
        for (int read = 1; read <= reads; ++read) {
            running.load(*_config, name, phpVersion);
            if (!running._directives.isEmpty() || read == reads)
                break;
            KLOG(NCA_LOG, KDebug::KDBG2) << "doAddNewDirectivesForExtension: No directives found for extension:"
                                         << name;
            if (!NCAMemoryDirectives::pauseBeforeRetry(s_directiveReadPauseMs))
                break;
        }

        const NCAExtension extension = NCAExtension::loadByName(conn, name, phpVersion);
        if (extension.name.isEmpty()) {
            KLOG(NCA_LOG, KDebug::KWARNING) << "could not locate extension" << name << "in the database";
            return;
        }
        const QMap<QString, NCADirectives> known =
            NCADirectives::loadDirectivesOfExtensionAsMap(conn, name, phpVersion);

        for (auto it = running._directives.constBegin(); it != running._directives.constEnd(); ++it) {
            if (known.contains(it.key()))
                continue;
            // Held under another extension (a file row seeded "Unclassified",
            // often in a section of its file) it is not new either: a second
            // row of the name would have the apply write the file twice, the
            // stale value last.
            if (!NCADirectives::loadDirective(conn, it.key(), NCADirectives::DIRECTIVE_ANY, QString(), phpVersion)
                     .name.isEmpty())
                continue;
            NCADirectives record;
            record.name = it.key();
            record.memoryValue = it.value();
            record.diskValue = QString();
            record.extension = name;
            record.memoryOnly = 1;
            record.phpVersion = NCADirectives::getPHPVersionByIni(extension.iniFile);
            record.iniFile = extension.iniFile;
            if (!QFileInfo::exists(record.iniFile)) {
                const QString underScanDir = QStringLiteral("%1/%2").arg(_config->getCondDir(), extension.iniFile);
                record.iniFile =
                    QFileInfo::exists(underScanDir) ? underScanDir : _config->getPhpIni(record.phpVersion);
                KLOG(NCA_LOG, KDebug::KDBG1) << "Setting INI file to" << record.iniFile;
            }
            record.update(conn);
            KLOG(NCA_LOG, KDebug::KDBG1) << "Added new directive:" << record.name;
        }
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "doAddNewDirectivesForEnabledExtensions failed:" << e.what();
    }
}

void NCA::doUpdateExtensionVersionInfo(KDbConnectionPtr conn, const QStringList& names)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Updating version info for the recently enabled extensions...";
    if (!_config || !conn)
        throw KException("NCA::doUpdateExtensionVersionInfo: no configuration or connection");
    KLOG(NCA_LOG, KDebug::KDBG1) << "Loading extensions status from webserver...";
    QMap<QString, QMap<QString, NCAExtension>> extensions;
    QMap<QString, QMap<QString, NCADirectiveDetails>> details;
    NCAExtension::currentStatus(conn, *_config, extensions, details, false);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Loading extensions status from webserver...done";

    for (auto version = extensions.constBegin(); version != extensions.constEnd(); ++version) {
        for (const QString& name : names) {
            NCAExtension row = NCAExtension::loadByName(conn, name, version.key());
            if (row.name.isEmpty() || !version.value().contains(name))
                continue;
            const QString running = version.value().value(name).version;
            KLOG(NCA_LOG, KDebug::KDBG1) << "Updating extension:" << name << "version to" << running;
            row.version = running;
            row.update(conn);
        }
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "Updating version info for the recently enabled extensions...done";
}
