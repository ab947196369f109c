/*
 * Reacts to cluster events by moving page cache rules between the database and this node's disk. A
 * disconnect copies the rules table from the cluster's database into the local SQLite one; a join
 * or an enable goes through updateRulesFromDb, which has the rules file written from the event's
 * database. An export generates the same kind of XML but puts it into the event's file map. The
 * handlers share no state of their own: each works on the connection and configuration its event
 * brings.
 */
#include "NCAPageCacheHandler.h"

#include "KDbConnection.h"
#include "KDbTableCopier.h"
#include "KException.h"
#include "KovoDbSQliteInfo.h"
#include "NCAConfig.h"
#include "NCAConfigurationExportEvent.h"
#include "NCADisconnectClusterEvent.h"
#include "NCAEnableServerEvent.h"
#include "NCAEventId.h"
#include "NCAJoinClusterEvent.h"
#include "NCALog.h"
#include "PageCacheAppRules.h"

namespace
{
const QString kConnectionName = QStringLiteral("NCAPageCacheHandler");

// The named local connection lives for one event only: the last handle
// closes it and removes its name.
KDbConnectionPtr openLocal(const QString& installDir)
{
    return KDbConnectionPtr(
        new KDbConnection(KovoDbSQliteInfo::get(installDir).connection(KovoDbSQliteInfo::NCA, kConnectionName)), true);
}
} // namespace

// Each pair of id and method connected here has its twin in the destructor; a new one must be
// added in both places, or the dispatcher keeps a target that no longer exists.
NCAPageCacheHandler::NCAPageCacheHandler(KEventDispatcher* bus) : NCADirectiveHandler(bus)
{
    connectEvent(NCAEventId::ConfigurationExport, this, &NCAPageCacheHandler::onConfigurationExport);
    connectEvent(NCAEventId::ClusterDisconnectStarts, this, &NCAPageCacheHandler::onClusterDisconnectStart);
    connectEvent(NCAEventId::ClusterJoinStarts, this, &NCAPageCacheHandler::onJoinClusterStarted);
    connectEvent(NCAEventId::ServerEnablingStarts, this, &NCAPageCacheHandler::onEnableServerStart);
}

NCAPageCacheHandler::~NCAPageCacheHandler()
{
    disconnectEvent(NCAEventId::ConfigurationExport, this, &NCAPageCacheHandler::onConfigurationExport);
    disconnectEvent(NCAEventId::ClusterDisconnectStarts, this, &NCAPageCacheHandler::onClusterDisconnectStart);
    disconnectEvent(NCAEventId::ClusterJoinStarts, this, &NCAPageCacheHandler::onJoinClusterStarted);
    disconnectEvent(NCAEventId::ServerEnablingStarts, this, &NCAPageCacheHandler::onEnableServerStart);
}

// Nothing is caught here, so a KException from opening or copying leaves the handler, unlike in
// the join and enable handlers.
void NCAPageCacheHandler::onClusterDisconnectStart(NCADisconnectClusterEvent& event)
{
    KLOG(NCA_LOG, KDebug::KDBG2) << "in NCAPageCacheHandler::onClusterDisconnectStart";
    KDbConnectionPtr cluster = borrowed(event);
    KDbConnectionPtr local = openLocal(event._config->_installDir);
    KLOG(NCA_LOG, KDebug::KDBG2) << "in NCAPageCacheHandler::copying page cache rules from cluster to single";
    KDbTableCopier(NCA_LOG).copy(cluster, local, QStringLiteral("NCA_PAGECACHE_RULES"), QString());
    // Dropping the last local handle here closes the named connection before "done" is logged, not
    // at the end of the scope.
    local = KDbConnectionPtr();
    cluster = KDbConnectionPtr();
    KLOG(NCA_LOG, KDebug::KDBG2) << "in NCAPageCacheHandler::onClusterDisconnectStart...done";
}

void NCAPageCacheHandler::onJoinClusterStarted(NCAJoinClusterEvent& event)
{
    KLOG(NCA_LOG, KDebug::KDBG2) << "in NCAPageCacheHandler::onJoinClusterStarted";
    try {
        updateRulesFromDb(borrowed(event), *event._config);
    } catch (const KException&) {
        // The writer has logged what went wrong; the join goes on.
    }
}

void NCAPageCacheHandler::onEnableServerStart(NCAEnableServerEvent& event)
{
    KLOG(NCA_LOG, KDebug::KDBG2) << "in NCAPageCacheHandler::onEnableServerStart";
    try {
        updateRulesFromDb(borrowed(event), *event._config);
    } catch (const KException&) {
        // The writer has logged what went wrong; the enable goes on.
    }
}

void NCAPageCacheHandler::updateRulesFromDb(KDbConnectionPtr connection, const NCAConfig& config)
{
    KLOG(NCA_LOG, KDebug::KDBG2) << "in NCAPageCacheHandler::updateRulesFromDb";
    PageCacheAppRules::writeRulesXmlFileFromDb(connection, config._installDir, NCA_LOG);
}

void NCAPageCacheHandler::onConfigurationExport(NCAConfigurationExportEvent& event)
{
    KLOG(NCA_LOG, KDebug::KDBG2) << "in NCAPageCacheHandler::onConfigurationExport";
    // The rules stay a QString until the insert, so the size logged below counts UTF-16 units, not
    // the bytes exported, and rounds down: 2500 units are logged as 2k, 1000 as 0k.
    const QString rules =
        PageCacheAppRules::generateRulesXmlFromDb(borrowed(event), event._config->_installDir, NCA_LOG);
    event._files.insert(QStringLiteral("pagecache_rules.xml"), rules.toUtf8());
    KLOG(NCA_LOG, KDebug::KDBG1) << "exported" << rules.length() / 1024 << "k of page cache rules";
}
