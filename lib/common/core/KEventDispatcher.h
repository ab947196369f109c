#ifndef KEVENTDISPATCHER_H
#define KEVENTDISPATCHER_H

#include "KEventHandlerBase.h"

#include <KDebug.h>

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QMutex>

#include <cstring>
#include <type_traits>

/// The in-process event bus: (event id, handler member function) pairs are
/// called synchronously, in connection order, on the raising thread. Other
/// threads hand events over with addPendingEvent; the owning thread delivers
/// them with processPendingEvent.
///
/// Everything but the pending list belongs to the thread that owns the
/// dispatcher and takes no lock.
class KEventDispatcher
{
public:
    KEventDispatcher();
    virtual ~KEventDispatcher();

    /// The process-wide default dispatcher; it lives until the process ends.
    static KEventDispatcher* get();

    void setLogStream(KDebug::StreamId stream);

    /// Connects a member function of the target, taking KEvent or a derived
    /// event type. Connecting a pair twice makes it run twice.
    template <class Target, class Handler, class Event>
    void connectEvent(int id, Target* target, void (Handler::*method)(Event&))
    {
        connectEntry(id, makeConnection(target, method));
    }
    /// Removes every connection of the id with this target and member function.
    template <class Target, class Handler, class Event>
    void disconnectEvent(int id, Target* target, void (Handler::*method)(Event&))
    {
        disconnectEntry(id, makeConnection(target, method));
    }
    /// Removes every connection of the target, from all ids.
    void disconnectAll(KEventHandlerBase* target);
    /// The targets connected to the id, in the order they are called (a
    /// target connected with two member functions stands twice).
    QList<const KEventHandlerBase*> targetsOf(int id) const;

    /// Calls the connected member functions until one sets the stop flag. A
    /// KException of a handler is logged and the next handler runs.
    void processEvent(KEvent& event);
    /// Queues a copy of the event (callable from any thread).
    void addPendingEvent(const KEvent& event);
    /// Delivers and frees everything queued before the call.
    void processPendingEvent();

    /// The next free event id: 59679 for the first call.
    int newId();

protected:
    /// Delivers one queued event; derived buses complete it first.
    virtual void dispatchPending(KEvent& event);

private:
    KEventDispatcher(const KEventDispatcher&) = delete;
    KEventDispatcher& operator=(const KEventDispatcher&) = delete;

    /// One connection. The member function is kept as its own bytes and
    /// called back through an invoker of its exact type, so handlers may name
    /// functions taking their concrete event class.
    struct Connection
    {
        typedef void (*Invoker)(KEventHandlerBase*, const unsigned char*, KEvent&);
        KEventHandlerBase* target = nullptr;
        alignas(void*) unsigned char method[2 * sizeof(void*)] = {};
        Invoker invoke = nullptr;

        bool operator==(const Connection& other) const
        {
            return target == other.target && invoke == other.invoke &&
                   std::memcmp(method, other.method, sizeof(method)) == 0;
        }
    };

    template <class Handler, class Event>
    static void invokeAs(KEventHandlerBase* target, const unsigned char* bytes, KEvent& event)
    {
        void (Handler::*method)(Event&);
        std::memcpy(&method, bytes, sizeof(method));
        (static_cast<Handler*>(target)->*method)(static_cast<Event&>(event));
    }

    template <class Target, class Handler, class Event>
    static Connection makeConnection(Target* target, void (Handler::*method)(Event&))
    {
        static_assert(std::is_base_of<KEventHandlerBase, Handler>::value, "handlers derive from KEventHandlerBase");
        static_assert(std::is_base_of<Handler, Target>::value, "the target must be a Handler");
        static_assert(std::is_base_of<KEvent, Event>::value, "handlers take a KEvent");
        static_assert(sizeof(method) <= sizeof(Connection::method), "member function pointer too large");
        Connection connection;
        connection.target = static_cast<KEventHandlerBase*>(static_cast<Handler*>(target));
        std::memcpy(connection.method, &method, sizeof(method));
        connection.invoke = &invokeAs<Handler, Event>;
        return connection;
    }

    void connectEntry(int id, const Connection& connection);
    void disconnectEntry(int id, const Connection& connection);

    QMap<int, QList<Connection>> _connections;
    QList<KEvent*> _pendingEvents;
    QMutex _pendingMutex;
    KDebug::StreamId _log;
    int _idCounter;
};

#endif // KEVENTDISPATCHER_H
