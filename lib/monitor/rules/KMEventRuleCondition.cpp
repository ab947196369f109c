#include "KMEventRuleCondition.h"

#include "KException.h"
#include "KMEventsReport.h"
#include "KMEventsReportValuesLookup.h"

#include <cmath>
#include <limits>

namespace {

const KMEventsReportValuesLookup& lookupOf(const KMEventsReport* eventsReport)
{
    const KMEventsReportValuesLookup* lookup = eventsReport ? eventsReport->getValuesLookup() : nullptr;
    if (!lookup)
        throw KException("No events report to evaluate the condition on");
    return *lookup;
}

} // namespace

KMEventRuleCondition::~KMEventRuleCondition() = default;

const QByteArray& KMEventRuleCondition::stringValue(const KMEventsReport* eventsReport) const
{
    return lookupOf(eventsReport).getByteArrayValue(_argument);
}

qint32 KMEventRuleCondition::numberValue(const KMEventsReport* eventsReport) const
{
    const KMEventsReportValuesLookup& lookup = lookupOf(eventsReport);
    if (!KMEventsReportValuesLookup::isValueFloat(_argument))
        return intValue(eventsReport);
    const float value = lookup.getFloatValue(_argument);
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<float>(std::numeric_limits<qint32>::max()))
        return std::numeric_limits<qint32>::max();
    if (value <= static_cast<float>(std::numeric_limits<qint32>::min()))
        return std::numeric_limits<qint32>::min();
    return static_cast<qint32>(value);
}

qint32 KMEventRuleCondition::intValue(const KMEventsReport* eventsReport) const
{
    // A number outside the value table (an unknown value name) is "not set":
    // the lookup never reads past its entries.
    return lookupOf(eventsReport).getIntValue(_argument);
}
