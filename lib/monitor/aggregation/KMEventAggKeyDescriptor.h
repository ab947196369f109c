#ifndef KMEVENTAGGKEYDESCRIPTOR_H
#define KMEVENTAGGKEYDESCRIPTOR_H

#include "KMonitorDefines.h"

#include <vector>

typedef std::vector<KMonitorDefines::EVENT_VALUES_t> Attributes_t;

/// Per event type, the event values whose bytes make up the aggregation key,
/// in order. The order is part of the key: keys stored by the event daemon
/// only match while it stays the same.
class KMEventAggKeyDescriptor
{
public:
    /// With `uniqueEvents` every key starts with the event's random seed, so
    /// no two events aggregate.
    explicit KMEventAggKeyDescriptor(bool uniqueEvents);
    ~KMEventAggKeyDescriptor();

    /// An empty list for a type above 30.
    const Attributes_t& getDescriptor(KMonitorDefines::EVENT_TYPES_t eventType) const;

private:
    Attributes_t _data[KMonitorDefines::NUM_OF_EVENT_TYPES];
};

#endif // KMEVENTAGGKEYDESCRIPTOR_H
