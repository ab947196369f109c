// Members of NCA that create the blueprint at start-up and rebuild it on request.
#include "NCA.h"

#include "KDb.h"
#include "KDbConnection.h"
#include "KDbMysqlWait.h"
#include "KDbTransaction.h"
#include "KException.h"
#include "KovoServerInfo.h"
#include "NCACommonDirectives.h"
#include "NCAConfig.h"
#include "NCADatabaseConfig.h"
#include "NCADirectives.h"
#include "NCAEvent.h"
#include "NCAExtension.h"
#include "NCAFiles.h"
#include "NCAGUITableMigration.h"
#include "NCAJoinClusterInfo.h"
#include "NCALog.h"
#include "NCATask.h"

#include <QtCore/QFile>

#include <algorithm>

namespace {
const int CREATE_ATTEMPTS = 50;

/// A statement on a table or a column that the schema lacks fails alike at
/// every attempt: only the schema's scripts mend it, not a second try.
bool lacksSchemaObject(const QString& reason)
{
    return reason.contains(QLatin1String("doesn't exist")) || reason.contains(QLatin1String("Unknown column")) ||
           reason.contains(QLatin1String("no such table")) || reason.contains(QLatin1String("no such column"));
}
} // namespace

bool NCA::doCreateBlueprintIfNeeded(KDbConnectionPtr conn, const QString& phpVersion)
{
    if (_placeJoinClusterTask)
        return false;
    // Without an active PHP there is no extension map to seed from: every
    // attempt would fail the same way.
    if (phpVersion.isEmpty()) {
        KLOG(NCA_LOG, KDebug::KWARNING) << "No active PHP version: the blueprint is not created";
        return false;
    }
    const bool exists = NCADirectives::isDbHasDirectives(conn);
    QString lastReason;
    for (int attempt = 1;; ++attempt) {
        const bool own = !conn->isInTransaction();
        try {
            KDbTransaction transaction(conn.Get());
            if (attempt > 1)
                KLOG(NCA_LOG, KDebug::KWARNING) << "Failed to create blueprint. Retrying " << attempt << "/"
                                                << CREATE_ATTEMPTS;
            doCreateBlueprint(conn, exists, phpVersion);
            // A stop cut its wait for the web server short: what it read is not
            // the running PHP's, and the next start builds it again.
            if (_stopRequested) {
                transaction.rollback();
                KLOG(NCA_LOG, KDebug::KNOTICE) << "The daemon is stopping: the blueprint is not committed";
                return false;
            }
            KLOG(NCA_LOG, KDebug::KSYSTEM) << "Committing blueprint to the database...";
            transaction.commit();
            break;
        } catch (const KException& e) {
            const QString reason = QString::fromUtf8(e.what());
            // A stop that gave the database up does not try it again, nor is
            // a schema that lacks what the blueprint needs; inside the
            // caller's transaction the failure is the caller's.
            if (!own || attempt >= CREATE_ATTEMPTS || KDbMysqlWait::givenUp() || lacksSchemaObject(reason)) {
                // The caller's start-up goes on without a half-written
                // blueprint: what this attempt began is rolled back.
                KLOG(NCA_LOG, startFailureLevel()) << "doCreateBlueprintIfNeeded:" << e.what();
                throw;
            }
            // The retries alone would say nothing of why for up to a minute:
            // the reason is told once, and again only when it changes.
            if (reason != lastReason)
                KLOG(NCA_LOG, KDebug::KWARNING) << "The blueprint could not be created:" << reason;
            lastReason = reason;
            KDbMysqlWait::pauseBeforeRetry(1000);
        }
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "Committing blueprint to the database... done";
    return !exists;
}

void NCA::doCreateBlueprint(KDbConnectionPtr conn, bool update, const QString& phpVersion)
{
    KLOG(NCA_LOG, KDebug::KSYSTEM) << (update ? "Updating blueprint" : "Creating blueprint");

    KLOG(NCA_LOG, KDebug::KSYSTEM) << "Fetching current status from webserver...";
    QMap<QString, QMap<QString, NCAExtension>> extensions;
    QMap<QString, QMap<QString, NCADirectiveDetails>> details;
    NCAExtension::currentStatus(conn, *_config, extensions, details, true);
    KLOG(NCA_LOG, KDebug::KSYSTEM) << "Fetching current status from webserver... done";

    for (auto version = extensions.begin(); version != extensions.end(); ++version) {
        QMap<QString, NCAExtension>& ofVersion = version.value();
        if (update) {
            QStringList inBlueprint = NCAExtension::getInstalledExtensions(conn, version.key());
            QStringList installed;
            for (auto it = ofVersion.cbegin(); it != ofVersion.cend(); ++it) {
                if (it->installed != 0)
                    installed << it.key();
            }
            inBlueprint.sort(Qt::CaseSensitive);
            installed.sort(Qt::CaseSensitive);
            QStringList added;
            for (const QString& name : qAsConst(installed)) {
                if (!std::binary_search(inBlueprint.cbegin(), inBlueprint.cend(), name))
                    added << name;
            }
            KLOG(NCA_LOG, KDebug::KDBG1) << "Found newly installed extensions:"
                                         << QStringLiteral("(%1)").arg(added.join(QStringLiteral(", ")));
            for (auto it = ofVersion.begin(); it != ofVersion.end();) {
                if (added.contains(it.key()))
                    ++it;
                else
                    it = ofVersion.erase(it);
            }
        }
        for (auto it = ofVersion.begin(); it != ofVersion.end(); ++it)
            it->update(conn);
    }

    if (!update && isClusterSetup()) {
        const NCADatabaseConfig& db = *_config->_dbConfig;
        NCAJoinClusterInfo info;
        info.dbHost = db.dbHost;
        info.dbPort = QString::number(db.dbPort);
        info.dbSchemaName = db.dbName;
        info.dbUser = db.dbUser;
        info.dbPassword = db.dbPassword;
        info.dbType = _config->getDbTypeForINI();
        info.valid = true;
        fixDbIniToFitCluster(info, _config->_installDir);
    }

    KLOG(NCA_LOG, KDebug::KDBG1) << "saveCommonDirectivesToDb() ... ";
    NCACommonDirectives::saveCommonDirectivesToDb(conn, *_config, details, update, phpVersion);
    KLOG(NCA_LOG, KDebug::KDBG1) << "saveCommonDirectivesToDb() ... done";

    if (isClusterSetup())
        NCAGUITableMigration::copyGUITables(conn, _config->_dataDir);

    doCopyFilesContentToDb(conn, *_config);

    KLOG(NCA_LOG, KDebug::KSYSTEM) << (update ? "Updating blueprint...done" : "Creating blueprint...done");
}

void NCA::doCopyFilesContentToDb(KDbConnectionPtr conn, const NCAConfig& config)
{
    // Building a task fills the table of editable files.
    const NCATask task(config, NCAContext());
    for (auto it = NCATask::_filesMap.cbegin(); it != NCATask::_filesMap.cend(); ++it) {
        NCAFiles record(it.key());
        record.load(conn);
        if (!record._lines.isEmpty())
            continue;
        QFile file(it.value());
        if (!file.open(QIODevice::ReadOnly))
            throw KException(QStringLiteral("Error while opening file %1. %2").arg(it.value(), file.errorString()));
        QByteArray content = file.readAll();
        const int nul = content.indexOf('\0');
        if (nul >= 0)
            content.truncate(nul);
        record.setContent(QString::fromLatin1(content));
        record.update(conn);
    }
}

void NCA::onRecreateBlueprint(NCAEvent& event)
{
    try {
        const QString version = KovoServerInfo(event._config->_installDir, QString()).getActivePHPVersion();
        KDbConnectionPtr conn = _db->getTemporaryConnection();
        KLOG(NCA_LOG, KDebug::KDBG1) << "Recreating blueprint...";
        NCADirectives::deleteAll(conn, version);
        NCAExtension::deleteAll(conn, version);
        doCreateBlueprint(conn, false, version);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "onRecreateBlueprint:" << e.what();
    }
}
