#ifndef KMEVENTSREPORTVALUESLOOKUP_H
#define KMEVENTSREPORTVALUESLOOKUP_H

#include "KMonitorDefines.h"

class KMEventsReport;

/// Pointers to the values of a report's current event and of its request, by
/// event-value number, so that rule conditions and aggregation keys read values
/// without knowing the event's layout. Repointed whenever the cursor moves.
class KMEventsReportValuesLookup
{
public:
    explicit KMEventsReportValuesLookup(KMEventsReport* eventsReport);

    void reset();
    void pointAtCurrentEvent();

    /// Each getter throws KException when the value is not set or not of its kind.
    const int& getIntValue(KMonitorDefines::EVENT_VALUES_t value) const;
    const float& getFloatValue(KMonitorDefines::EVENT_VALUES_t value) const;
    const QByteArray& getByteArrayValue(KMonitorDefines::EVENT_VALUES_t value) const;
    /// The raw pointer (for the route list under VL_MVC); null when not set.
    void* getValue(KMonitorDefines::EVENT_VALUES_t value) const;

    static bool isValueInt(KMonitorDefines::EVENT_VALUES_t value);
    static bool isValueFloat(KMonitorDefines::EVENT_VALUES_t value);
    static bool isValueByteArray(KMonitorDefines::EVENT_VALUES_t value);

private:
    void* checkedValue(KMonitorDefines::EVENT_VALUES_t value, bool kindMatches, const char* kindError) const;

    KMEventsReport* _eventsReport;
    void* _values[KMonitorDefines::NUM_OF_EVENT_VALUES];
};

#endif // KMEVENTSREPORTVALUESLOOKUP_H
