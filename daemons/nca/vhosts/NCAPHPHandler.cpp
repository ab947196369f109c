/*
 * Turns configuration events into stored messages and removes them again once PHP has restarted.
 * The constructor ties event ids to methods. Directive, extension and rule events are saved
 * through NCADirectiveHandler, virtual-host events through the local helper. Both ways use the key
 * "PHP" with context 2, and deleteMessages asks for exactly this pair, so the values have to stay
 * the same on both sides.
 */
#include "NCAPHPHandler.h"

#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "NCAConfig.h"
#include "NCADaemonRestartEvent.h"
#include "NCADirectiveHandler.h"
#include "NCADirectiveModifiedEvent.h"
#include "NCAEventId.h"
#include "NCAExtensionsData.h"
#include "NCAExtentionStatusChangedEvent.h"
#include "NCAMessage.h"
#include "NCAMonitorRulesUpdatedEvent.h"
#include "NCAPageCacheRulesUpdatedEvent.h"
#include "NCAVHostEvent.h"
#include "vhosts/NCAVhost.h"

namespace
{
const QString kPhp = QStringLiteral("PHP");

// The virtual-host events keep their own configuration and handle.
void saveVhostMessage(NCAVHostEvent& event, int type)
{
    KJSONRoot root(5);
    KJSONElement array = root.toElement();
    // The details are an array with one element, the host's id, for example 12. An event without a
    // host gives -1, the id that an unsaved record has as well.
    array.arrayAppend(event._vhost ? event._vhost->ID : -1);
    NCAMessage message;
    message._nodeId = event._config._nodeId;
    // A message saved with another context or key would not be among those that deleteMessages
    // asks for, and would outlast the restart.
    message._context = 2;
    message._key = kPhp;
    message._severity = 0;
    message._details = array.format(true);
    message._type = type;
    message.save(event._connection);
}
} // namespace

NCAPHPHandler::NCAPHPHandler(KEventDispatcher* bus) : KEventHandler(bus)
{
    connectEvent(NCAEventId::DirectiveModified, this, &NCAPHPHandler::onDirectiveModified);
    connectEvent(NCAEventId::ExtensionStatusChanged, this, &NCAPHPHandler::onExtensionStatusChanged);
    connectEvent(NCAEventId::PhpRestartEnded, this, &NCAPHPHandler::deleteMessages);
    // Both directive events lead to the same method, so a directive that is first modified and
    // then written to disk passes through it twice.
    connectEvent(NCAEventId::DirectiveWrittenToDisk, this, &NCAPHPHandler::onDirectiveModified);
    connectEvent(NCAEventId::MonitorRulesUpdated, this, &NCAPHPHandler::onMonitorRulesUpdated);
    connectEvent(NCAEventId::PageCacheRulesUpdated, this, &NCAPHPHandler::onPageCacheRulesUpdated);
    connectEvent(NCAEventId::VHostAdded, this, &NCAPHPHandler::onVhostAdded);
    connectEvent(NCAEventId::VHostRemoved, this, &NCAPHPHandler::onVhostRemoved);
    connectEvent(NCAEventId::VHostRedeployed, this, &NCAPHPHandler::onVhostRedeployed);
    connectEvent(NCAEventId::VHostModified, this, &NCAPHPHandler::onVhostModified);
}

// The base's destructor removes every connection of the handler.
NCAPHPHandler::~NCAPHPHandler() = default;

void NCAPHPHandler::onDirectiveModified(NCADirectiveModifiedEvent& event)
{
    NCADirectiveDetails details;
    // A directive counts when the extensions data knows it and names an extension for it. The job
    // queue's HTTPS switch is let through by its name, whatever that lookup says.
    const bool extensionDirective =
        NCAExtensionsData::get(QString()).getDirectiveDetails(event._name, details) && !details.extension.isEmpty();
    if (!extensionDirective && event._name != QLatin1String("kovo_jobqueue.enable_https"))
        return;
    NCADirectiveHandler::saveMessage(event, 2, kPhp, NCAMessage::DirectiveChanged,
                                     NCADirectiveHandler::directiveDetails(event));
}

void NCAPHPHandler::onExtensionStatusChanged(NCAExtentionStatusChangedEvent& event)
{
    // An extension change that takes effect without a restart leaves no message.
    if (!event._requiresRestart)
        return;
    const int type = event._enabled ? NCAMessage::ExtensionEnabled : NCAMessage::ExtensionDisabled;
    // Two messages are saved: one under the extension's own name with context 0, and one for PHP.
    // The PHP restart handler asks only for the second to be deleted.
    NCADirectiveHandler::saveMessage(event, 0, event._extensionName, type, QString());
    NCADirectiveHandler::saveMessage(event, 2, kPhp, type, QString());
}

void NCAPHPHandler::deleteMessages(NCADaemonRestartEvent& event)
{
    // The node id limits the deletion to the node of this event, since messages are stored per
    // node.
    NCAMessage::deleteByNode(NCADirectiveHandler::borrowed(event), event._config->_nodeId, kPhp, 2);
}

void NCAPHPHandler::onMonitorRulesUpdated(NCAMonitorRulesUpdatedEvent& event)
{
    NCADirectiveHandler::saveMessage(event, 2, kPhp, NCAMessage::MonitorRulesChanged, QString());
}

void NCAPHPHandler::onPageCacheRulesUpdated(NCAPageCacheRulesUpdatedEvent& event)
{
    NCADirectiveHandler::saveMessage(event, 2, kPhp, NCAMessage::PageCacheRulesChanged, QString());
}

void NCAPHPHandler::onVhostAdded(NCAVHostEvent& event)
{
    saveVhostMessage(event, NCAMessage::VhostAdded);
}

void NCAPHPHandler::onVhostRemoved(NCAVHostEvent& event)
{
    saveVhostMessage(event, NCAMessage::VhostRemoved);
}

void NCAPHPHandler::onVhostRedeployed(NCAVHostEvent& event)
{
    saveVhostMessage(event, NCAMessage::VhostRedeployed);
}

void NCAPHPHandler::onVhostModified(NCAVHostEvent& event)
{
    saveVhostMessage(event, NCAMessage::VhostModified);
}
