/*
 * Listens on the dispatcher for changed directives and switched extensions, and answers both by
 * saving messages that name the components to restart or reload. A changed directive is matched by
 * name against two sets loaded through the event's connection, statistics first and URL scope
 * second. A switched extension is matched by its display name, and its enable directive is then
 * rewritten in the blueprint too. Both paths end in doMarkForRestart, which stores one message per
 * component for the event's node. The two name sets are the state that lasts between events.
 */
#include "NCAStatisticsHandler.h"

#include "NCAConfig.h"
#include "NCADirectiveModifiedEvent.h"
#include "NCADirectives.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAExtentionStatusChangedEvent.h"
#include "NCAMessage.h"

namespace
{
const char* const StatisticsExtension = "Kovo Statistics";
const char* const UrlScopeExtension = "Kovo URL Scope";
const int DaemonContext = 2;
} // namespace

NCAStatisticsHandler::NCAStatisticsHandler(NCAEventDispatcher* dispatcher) : KEventHandler(dispatcher)
{
    connectEvent(NCAEventId::ExtensionStatusChanged, this, &NCAStatisticsHandler::onExtensionStatusChanged);
    connectEvent(NCAEventId::DirectiveModified, this, &NCAStatisticsHandler::onDirectiveModified);
}

NCAStatisticsHandler::~NCAStatisticsHandler()
{
    disconnectEvent(NCAEventId::ExtensionStatusChanged, this, &NCAStatisticsHandler::onExtensionStatusChanged);
    disconnectEvent(NCAEventId::DirectiveModified, this, &NCAStatisticsHandler::onDirectiveModified);
}

void NCAStatisticsHandler::doLoadStatisticsDirectives(KDbConnectionPtr connection)
{
    // The names are read once and then kept for the handler's life. An empty result is not
    // remembered as an answer, so the query runs again at the next change until it finds rows.
    if (!_statisticsDirectives.isEmpty())
        return;
    for (const NCADirectives& d :
         NCADirectives::loadDirectivesOfExtension(connection, QString::fromLatin1(StatisticsExtension)))
        _statisticsDirectives.insert(d.name);
}

void NCAStatisticsHandler::doLoadApmDirectives(KDbConnectionPtr connection)
{
    // Read on every call: the per-URL statistics directives are few and may
    // arrive with a later blueprint.
    for (const NCADirectives& d :
         NCADirectives::loadDirectivesOfExtension(connection, QString::fromLatin1(UrlScopeExtension)))
        _urlScopeDirectives.insert(d.name);
}

void NCAStatisticsHandler::doMarkForRestart(KDbConnectionPtr connection, const QString& key, int nodeId, int type)
{
    NCAMessage message;
    message._nodeId = nodeId;
    message._context = DaemonContext;
    message._key = key;
    message._severity = 0;
    message._details = QString();
    message._type = type;
    message.save(connection);
}

void NCAStatisticsHandler::markStatisticsComponents(KDbConnectionPtr connection, int nodeId)
{
    doMarkForRestart(connection, QStringLiteral("apd"), nodeId, NCAMessage::DirectiveChanged);
    doMarkForRestart(connection, QStringLiteral("PHP"), nodeId, NCAMessage::DirectiveChanged);
    doMarkForRestart(connection, QStringLiteral("eventd"), nodeId, NCAMessage::DirectiveChanged);
    // Of the four, sessd alone gets the message type for a reload; the others get the one for a
    // restart.
    doMarkForRestart(connection, QStringLiteral("sessd"), nodeId, NCAMessage::ReloadableDirectiveChanged);
}

void NCAStatisticsHandler::markUrlScopeComponents(KDbConnectionPtr connection, int nodeId)
{
    doMarkForRestart(connection, QStringLiteral("apd"), nodeId, NCAMessage::DirectiveChanged);
    doMarkForRestart(connection, QStringLiteral("PHP"), nodeId, NCAMessage::DirectiveChanged);
}

void NCAStatisticsHandler::onDirectiveModified(NCADirectiveModifiedEvent& event)
{
    const KDbConnectionPtr connection(event._connection, false);
    const int nodeId = event._config->_nodeId;
    doLoadStatisticsDirectives(connection);
    // A name in both sets is treated as a statistics directive alone. Nothing is lost by returning
    // early, since apd and PHP, which the URL scope branch would mark, are marked here as well,
    // and the second query is spared.
    if (_statisticsDirectives.contains(event._name)) {
        markStatisticsComponents(connection, nodeId);
        return;
    }
    doLoadApmDirectives(connection);
    if (_urlScopeDirectives.contains(event._name))
        markUrlScopeComponents(connection, nodeId);
}

void NCAStatisticsHandler::onExtensionStatusChanged(NCAExtentionStatusChangedEvent& event)
{
    const KDbConnectionPtr connection(event._connection, false);
    const int nodeId = event._config->_nodeId;
    QString enableDirective;
    NCADirectives::DirectiveType table;
    if (event._extensionName == QLatin1String(StatisticsExtension)) {
        // Saved before the enable directive is looked up, so the components are marked even when
        // the blueprint has no row for that directive.
        markStatisticsComponents(connection, nodeId);
        enableDirective = QStringLiteral("kovo_statistics.enable");
        table = NCADirectives::DIRECTIVE_COMMON;
    } else if (event._extensionName == QLatin1String(UrlScopeExtension)) {
        markUrlScopeComponents(connection, nodeId);
        enableDirective = QStringLiteral("kovo_url_scope.enable");
        table = NCADirectives::DIRECTIVE_KOVO_EXTENSION;
    } else {
        return;
    }
    NCADirectives directive = NCADirectives::loadDirective(connection, enableDirective, table, QString(), QString());
    // An empty name means that no row was found, so there is nothing to update.
    if (directive.name.isEmpty())
        return;
    directive.diskValue = event._enabled ? QStringLiteral("1") : QStringLiteral("0");
    directive.update(connection);
}
