#include "KEventDispatcher.h"
#include "KEvent.h"
#include "KException.h"

#include <QtCore/QMutexLocker>

KEventDispatcher::KEventDispatcher() : _log(KDebug::STDERR), _idCounter(59678) {}

KEventDispatcher::~KEventDispatcher()
{
    qDeleteAll(_pendingEvents);
}

KEventDispatcher* KEventDispatcher::get()
{
    // Never freed: handlers living in static objects may still disconnect
    // themselves while the process exits.
    static KEventDispatcher* const instance = new KEventDispatcher;
    return instance;
}

void KEventDispatcher::setLogStream(KDebug::StreamId stream)
{
    _log = stream;
}

void KEventDispatcher::connectEntry(int id, const Connection& connection)
{
    _connections[id].append(connection);
}

void KEventDispatcher::disconnectEntry(int id, const Connection& connection)
{
    auto it = _connections.find(id);
    if (it != _connections.end())
        it->removeAll(connection);
}

void KEventDispatcher::disconnectAll(KEventHandlerBase* target)
{
    for (auto it = _connections.begin(); it != _connections.end(); ++it) {
        QList<Connection>& list = *it;
        for (int i = list.size() - 1; i >= 0; --i) {
            if (list.at(i).target == target)
                list.removeAt(i);
        }
    }
}

QList<const KEventHandlerBase*> KEventDispatcher::targetsOf(int id) const
{
    QList<const KEventHandlerBase*> targets;
    for (const Connection& connection : _connections.value(id))
        targets << connection.target;
    return targets;
}

void KEventDispatcher::processEvent(KEvent& event)
{
    // Handlers may connect or disconnect while we dispatch: the list is looked
    // up and its length read again before every call.
    for (int position = 0;; ++position) {
        const auto it = _connections.constFind(event._eventId);
        if (it == _connections.constEnd() || position >= it->size())
            return;
        const Connection connection = it->at(position);
        try {
            connection.invoke(connection.target, connection.method, event);
        } catch (KException& e) {
            KLOG(_log, KDebug::KERROR) << "KEventDispatcher::processEvent: Uncaught exception." << e.what();
            continue;
        }
        if (event._stopProcessing)
            return;
    }
}

void KEventDispatcher::addPendingEvent(const KEvent& event)
{
    KEvent* copy = event.clone();
    QMutexLocker locker(&_pendingMutex);
    _pendingEvents.append(copy);
}

void KEventDispatcher::processPendingEvent()
{
    QList<KEvent*> events;
    {
        QMutexLocker locker(&_pendingMutex);
        events.swap(_pendingEvents);
    }
    for (int i = 0; i < events.size(); ++i) {
        KEvent* event = events.at(i);
        try {
            dispatchPending(*event);
        } catch (...) {
            // A foreign exception ends this delivery; the events after it go
            // back to the front of the queue for the next call.
            delete event;
            QMutexLocker locker(&_pendingMutex);
            for (int j = events.size() - 1; j > i; --j)
                _pendingEvents.prepend(events.at(j));
            throw;
        }
        delete event;
    }
}

void KEventDispatcher::dispatchPending(KEvent& event)
{
    processEvent(event);
}

int KEventDispatcher::newId()
{
    return ++_idCounter;
}
