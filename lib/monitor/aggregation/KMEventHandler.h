#ifndef KMEVENTHANDLER_H
#define KMEVENTHANDLER_H

#include "KMonitorDefines.h"

class KMEventAggKeyDescriptor;
class KMEventsReport;
class QDataStream;

/// Computes the aggregation key of a report's current event: the MD5 digest
/// of the event values its type's descriptor lists, concatenated.
class KMEventHandler
{
public:
    /// With `aggregateUsingRoute`, request events are keyed by the request's
    /// route (when it has one) instead of its URL.
    explicit KMEventHandler(bool aggregateUsingRoute);
    virtual ~KMEventHandler();

    virtual QByteArray getEventSummary();
    virtual void composeAggregationKeyData(QDataStream& stream, KMEventAggKeyDescriptor* descriptor) const;

    void setEvent(KMEventsReport* eventsReport) { _eventsReport = eventsReport; }
    KMEventsReport* getEvent() const { return _eventsReport; }
    bool getAggregateUsingRoute() const { return _aggregateUsingRoute; }

    /// The key of the current event, also stored in the event. Throws
    /// KException "Value (%1) was not set" when the report cannot supply a
    /// value; the event's key then stays as it was.
    AggKey_t calcAggregationKey(const KMEventAggKeyDescriptor& descriptor) const;

private:
    KMEventsReport* _eventsReport;
    bool _aggregateUsingRoute;
};

#endif // KMEVENTHANDLER_H
