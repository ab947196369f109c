#ifndef KEVENT_H
#define KEVENT_H

class KClientData;

/// One event of the in-process bus. Derived events add their payload and
/// override clone() so that queued copies keep their dynamic type.
class KEvent
{
public:
    explicit KEvent(int eventId);
    virtual ~KEvent();
    /// A heap copy owned by the caller: same id, client data and stop flag;
    /// the owned client object is not taken over.
    virtual KEvent* clone() const;

    int _eventId;
    /// Chosen by the raiser, not owned: whoever consumes it deletes it.
    KClientData* _clientData;
    /// Owned by the event and deleted with it.
    KClientData* _clientObject;
    /// Set by a handler to end the dispatch after itself (a veto).
    bool _stopProcessing;

protected:
    KEvent(const KEvent& other);

private:
    KEvent& operator=(const KEvent&) = delete;
};

#endif // KEVENT_H
