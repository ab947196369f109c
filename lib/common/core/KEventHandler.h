#ifndef KEVENTHANDLER_H
#define KEVENTHANDLER_H

#include "KEventDispatcher.h"
#include "KEventHandlerBase.h"

/// An object that connects its member functions to events of one dispatcher
/// (the process-wide default when none is given). Its destructor removes all
/// connections whose target it is, so it must go before its dispatcher.
class KEventHandler : public KEventHandlerBase
{
public:
    explicit KEventHandler(KEventDispatcher* dispatcher = nullptr);
    ~KEventHandler() override;

    KEventDispatcher* getDispatcher() const;

    template <class Target, class Handler, class Event>
    void connectEvent(int id, Target* target, void (Handler::*method)(Event&))
    {
        getDispatcher()->connectEvent(id, target, method);
    }
    /// Connects every id from first to last, both included.
    template <class Target, class Handler, class Event>
    void connectEventsRange(int first, int last, Target* target, void (Handler::*method)(Event&))
    {
        for (int id = first; id <= last; ++id)
            connectEvent(id, target, method);
    }
    template <class Target, class Handler, class Event>
    void disconnectEvent(int id, Target* target, void (Handler::*method)(Event&))
    {
        getDispatcher()->disconnectEvent(id, target, method);
    }
    template <class Target, class Handler, class Event>
    void disconnectEventsRange(int first, int last, Target* target, void (Handler::*method)(Event&))
    {
        for (int id = first; id <= last; ++id)
            disconnectEvent(id, target, method);
    }

    int newId();

protected:
    KEventDispatcher* _dispatcher;

private:
    KEventHandler(const KEventHandler&) = delete;
    KEventHandler& operator=(const KEventHandler&) = delete;
};

#endif // KEVENTHANDLER_H
