#ifndef KMEVENTSREPORT_H
#define KMEVENTSREPORT_H

#include "KMEvent.h"
#include "KMRequest.h"
#include "KMTracingData.h"
#include "KMonitorDefines.h"

#include <list>

class KMEventsReportValuesLookup;
class QTextStream;

/// The events of one request (or daemon activity) with the request record and
/// a tracing record: the unit in which monitor events travel to the event
/// daemon. A cursor marks the current event; the values lookup follows it.
class KMEventsReport
{
public:
    // A node-based list: events keep their addresses while the report grows.
    typedef std::list<KMEvent> Events_t;
    typedef Events_t::const_iterator ConstIterator;

    KMEventsReport(qint32 traceMode, qint32 traceDuration);
    ~KMEventsReport();

    /// The event to fill next, made current: a withdrawn current event is
    /// reused, otherwise a new one is appended.
    KMEvent& newEvent();
    /// Appends a copy of the current event and makes the copy current.
    void duplicateEvent();
    /// Clears the current event and marks it deleted; the next newEvent reuses it.
    void deleteLatestEvent();
    /// Removes the current event when it is marked deleted, then goes to the first event.
    void trimm();

    void firstEvent();
    bool nextEvent();
    KMEvent& getCurrentEvent() { return *_itCurrentEvent; }
    const KMEvent& getCurrentEvent() const { return *_itCurrentEvent; }
    ConstIterator eventsBegin() const { return _events.cbegin(); }
    ConstIterator eventsEnd() const { return _events.cend(); }
    int numOfEvents() const { return static_cast<int>(_events.size()); }
    bool isEmpty() const { return _events.empty(); }
    bool hasActions() const;
    void clear();

    EventsReportBuffer_t serialize() const;
    /// Reads the byte form into an empty report. A buffer that ends early or
    /// is corrupt is rejected whole: the report is left empty and false returned.
    bool unserialize(const EventsReportBuffer_t& buffer);

    KMRequest& getRequest() { return _request; }
    const KMRequest& getRequest() const { return _request; }
    const KMTracingData& getTracingData() const { return _tracingData; }
    void setTracingData(const KMTracingData& tracingData) { _tracingData = tracingData; }
    const KMEventsReportValuesLookup* getValuesLookup() const { return _valuesLookup; }
    qint32 getTraceMode() const { return _traceMode; }
    qint32 getTraceDuration() const { return _traceDuration; }

    void dump(QTextStream& stream) const;

private:
    friend class KMEventsReportValuesLookup;

    KMEventsReport(const KMEventsReport&) = delete;
    KMEventsReport& operator=(const KMEventsReport&) = delete;

    EventsReportBuffer_t toByteArray() const;
    bool fromByteArray(const EventsReportBuffer_t& buffer);
    bool hasCurrentEvent() const { return _itCurrentEvent != _events.end(); }

    Events_t _events;
    KMRequest _request;
    KMTracingData _tracingData;
    KMEventsReportValuesLookup* _valuesLookup;
    Events_t::iterator _itCurrentEvent;
    qint32 _traceMode;
    qint32 _traceDuration;
};

#endif // KMEVENTSREPORT_H
