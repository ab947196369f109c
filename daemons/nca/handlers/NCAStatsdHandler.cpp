/*
 * Watches two events, a directive changed in the blueprint and one written to disk, and saves a
 * restart message for statsd when the name belongs to that module. Both slots go through
 * markIfStatsdDirective and differ in the log text for a failure. The names come from the
 * extension data rather than the database, and are cached in _statsdDirectives by the first event
 * that finds them.
 */
#include "NCAStatsdHandler.h"

#include "KException.h"
#include "NCAConfig.h"
#include "NCADirectiveModifiedEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAExtensionsData.h"
#include "NCALog.h"
#include "NCAMessage.h"
#include "NCAPHPExtensionsData.h"

NCAStatsdHandler::NCAStatsdHandler(NCAEventDispatcher* dispatcher) : KEventHandler(dispatcher)
{
    connectEvent(NCAEventId::DirectiveWrittenToDisk, this, &NCAStatsdHandler::onDirectiveSynced);
    connectEvent(NCAEventId::DirectiveModified, this, &NCAStatsdHandler::OnDirectiveModified);
}

NCAStatsdHandler::~NCAStatsdHandler()
{
    disconnectEvent(NCAEventId::DirectiveWrittenToDisk, this, &NCAStatsdHandler::onDirectiveSynced);
    disconnectEvent(NCAEventId::DirectiveModified, this, &NCAStatsdHandler::OnDirectiveModified);
}

void NCAStatsdHandler::loadStatsdDirectives()
{
    if (!_statsdDirectives.isEmpty())
        return;
    QList<NCADirectiveDetails> details;
    const NCAPHPExtensionsData& map = NCAExtensionsData::get(QString());
    // A failed lookup leaves the set empty, so this event matches nothing and the next one tries
    // the lookup again.
    if (!map.getDirectiveDetailsForModule(QStringLiteral("statsd"), details))
        return;
    for (const NCADirectiveDetails& d : details)
        _statsdDirectives.insert(d.name);
}

void NCAStatsdHandler::doMarkForRestart(KDbConnectionPtr connection, const QString& key, int nodeId, int type)
{
    NCAMessage message;
    message._nodeId = nodeId;
    message._context = 2;
    message._key = key;
    message._severity = 0;
    message._details = QString();
    message._type = type;
    message.save(connection);
}

void NCAStatsdHandler::markIfStatsdDirective(NCADirectiveModifiedEvent& event)
{
    loadStatsdDirectives();
    if (!_statsdDirectives.contains(event._name))
        return;
    KLOG(NCA_LOG, KDebug::KDBG1) << "Marking statsd daemon for restart";
    doMarkForRestart(KDbConnectionPtr(event._connection, false), QStringLiteral("statsd"), event._config->_nodeId,
                     NCAMessage::DirectiveChanged);
}

void NCAStatsdHandler::onDirectiveSynced(NCADirectiveModifiedEvent& event)
{
    // A KException from the lookup or the save ends here in the log and does not reach the
    // dispatcher; other exception types pass through.
    try {
        markIfStatsdDirective(event);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "NCAStatsdHandler::onDirectiveSynced():" << e.what();
    }
}

void NCAStatsdHandler::OnDirectiveModified(NCADirectiveModifiedEvent& event)
{
    try {
        markIfStatsdDirective(event);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << e.what();
    }
}
