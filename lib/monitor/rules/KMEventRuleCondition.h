#ifndef KMEVENTRULECONDITION_H
#define KMEVENTRULECONDITION_H

#include "KMonitorDefines.h"

class KMEventsReport;

/// One test on a value of the report's current event. Immutable once built.
class KMEventRuleCondition
{
public:
    explicit KMEventRuleCondition(KMonitorDefines::EVENT_VALUES_t argument) : _argument(argument) {}
    virtual ~KMEventRuleCondition();

    /// Throws KException when the value is not set or is of a kind the test cannot compare.
    virtual bool match(const KMEventsReport* eventsReport) const = 0;

    KMonitorDefines::EVENT_VALUES_t getArgument() const { return _argument; }

protected:
    /// The string value of the current event.
    const QByteArray& stringValue(const KMEventsReport* eventsReport) const;
    /// An integer value, or a float one truncated toward zero into the 32-bit range.
    qint32 numberValue(const KMEventsReport* eventsReport) const;
    /// An integer value; floats are refused.
    qint32 intValue(const KMEventsReport* eventsReport) const;

    KMonitorDefines::EVENT_VALUES_t _argument;

private:
    KMEventRuleCondition(const KMEventRuleCondition&) = delete;
    KMEventRuleCondition& operator=(const KMEventRuleCondition&) = delete;
};

#endif // KMEVENTRULECONDITION_H
