#include "NCAMonitorHandler.h"

#include "KDbConnection.h"
#include "KDbTableCopier.h"
#include "KException.h"
#include "KovoDbSQliteInfo.h"
#include "NCAConfig.h"
#include "NCAConfigurationExportEvent.h"
#include "NCADisconnectClusterEvent.h"
#include "NCAEnableServerEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAIBMiCommitHelper.h"
#include "NCAJoinClusterEvent.h"
#include "NCALog.h"
#include "NCAMonitorRule.h"
#include "NCAMonitorTaskHandler.h"
#include "NCATask.h"

#include <QtCore/QStringList>

const char* const NCAMonitorHandler::RulesNamespace = "http://kovo-server.local/server/monitor-rules/1.0";

namespace
{
const char* const ConnectionName = "NCAMonitorHandler";

const char* const RuleTables[] = {"NCA_MONITOR_RULES", "NCA_MONITOR_RULE_CONDITIONS", "NCA_MONITOR_ACTIONS",
                                  "NCA_MONITOR_RULE_TRIGGERS", "NCA_MONITOR_RULE_TYPES"};

void rewriteRulesFile(NCAConfig* config, KDbConnection* connection)
{
    NCATask task(*config, NCAContext());
    NCAMonitorTaskHandler::exportMonitorRules(task, *connection);
}
} // namespace

NCAMonitorHandler::NCAMonitorHandler(NCAEventDispatcher* dispatcher) : KEventHandler(dispatcher)
{
    connectEvent(NCAEventId::ConfigurationExport, this, &NCAMonitorHandler::onConfigurationExport);
    connectEvent(NCAEventId::ClusterDisconnectStarts, this, &NCAMonitorHandler::onClusterDisconnectStart);
    connectEvent(NCAEventId::ClusterJoinStarts, this, &NCAMonitorHandler::onClusterJoinStarted);
    connectEvent(NCAEventId::ServerEnablingStarts, this, &NCAMonitorHandler::onEnaleServer);
}

NCAMonitorHandler::~NCAMonitorHandler()
{
    disconnectEvent(NCAEventId::ConfigurationExport, this, &NCAMonitorHandler::onConfigurationExport);
    disconnectEvent(NCAEventId::ClusterDisconnectStarts, this, &NCAMonitorHandler::onClusterDisconnectStart);
    disconnectEvent(NCAEventId::ClusterJoinStarts, this, &NCAMonitorHandler::onClusterJoinStarted);
    disconnectEvent(NCAEventId::ServerEnablingStarts, this, &NCAMonitorHandler::onEnaleServer);
}

void NCAMonitorHandler::onClusterDisconnectStart(NCADisconnectClusterEvent& event)
{
    const KDbConnectionPtr cluster(event._connection, false);
    KovoDbSQliteInfo& info = KovoDbSQliteInfo::get(event._config->_installDir);
    // The named connection is released on the failure path too.
    try {
        const KDbConnectionPtr local(
            new KDbConnection(info.connection(KovoDbSQliteInfo::NCA, QLatin1String(ConnectionName))), false);
        // One transaction over the five copies: a failure part-way leaves the
        // node's rules as they were instead of some tables emptied. A copy or
        // commit that fails leaves it uncommitted, and the connection rolls it
        // back as it closes, before the handler passes the failure on.
        NCAIBMiCommitHelper transaction(local);
        KDbTableCopier copier(NCA_LOG);
        for (const char* table : RuleTables)
            copier.copy(cluster, local, QLatin1String(table), QString());
    } catch (const KException&) {
        QSqlDatabase::removeDatabase(QLatin1String(ConnectionName));
        throw;
    }
    QSqlDatabase::removeDatabase(QLatin1String(ConnectionName));
}

void NCAMonitorHandler::onConfigurationExport(NCAConfigurationExportEvent& event)
{
    const QList<NCAMonitorRule> rules = NCAMonitorRule::loadAllRules(KDbConnectionPtr(event._connection, false));
    QString text = QStringLiteral("<?xml version=\"1.0\" ?>\n");
    text += QStringLiteral("<rules xmlns=\"%1\">\n").arg(QLatin1String(RulesNamespace));
    for (const NCAMonitorRule& rule : rules) {
        if (rule.getAppId() <= 0)
            text += rule.asXml() + QLatin1Char('\n');
    }
    text += QStringLiteral("</rules>\n");
    event._files.insert(QStringLiteral("monitor_rules.xml"), text.toLocal8Bit());
}

void NCAMonitorHandler::onClusterJoinStarted(NCAJoinClusterEvent& event)
{
    rewriteRulesFile(event._config, event._connection);
}

void NCAMonitorHandler::onEnaleServer(NCAEnableServerEvent& event)
{
    rewriteRulesFile(event._config, event._connection);
}
