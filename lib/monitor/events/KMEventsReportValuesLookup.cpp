#include "KMEventsReportValuesLookup.h"

#include "KException.h"
#include "KMEventsReport.h"

KMEventsReportValuesLookup::KMEventsReportValuesLookup(KMEventsReport* eventsReport) : _eventsReport(eventsReport)
{
    reset();
}

void KMEventsReportValuesLookup::reset()
{
    for (void*& value : _values)
        value = nullptr;
}

void KMEventsReportValuesLookup::pointAtCurrentEvent()
{
    if (!_eventsReport->hasCurrentEvent()) {
        reset();
        return;
    }
    KMEvent& e = _eventsReport->getCurrentEvent();
    KMRequest& r = _eventsReport->getRequest();
    using D = KMonitorDefines;
    _values[D::VL_EVENT_TYPE] = &e._eventType;
    _values[D::VL_MATCHED_RULE_ID] = &e._matchedRuleId;
    _values[D::VL_EVENT_SEVERITY] = &e._severity;
    _values[D::VL_LOC_LINE] = &e._locLine;
    _values[D::VL_ATT_ERROR_TYPE] = &e._attErrorType;
    _values[D::VL_ATT_EXEC_TIME] = &e._attExecTime;
    _values[D::VL_ATT_MEM_USAGE] = &e._attMemUsage;
    _values[D::VL_ATT_OUT_SIZE] = &e._attOutSize;
    _values[D::VL_ATT_JOB_SKEW] = &e._attJobSkew;
    _values[D::VL_ATT_RANDOM_SEED] = &e._attRandomSeed;
    _values[D::VL_APP_ID] = &r._appId;
    _values[D::VL_ATT_LOAD] = &e._attLoad;
    _values[D::VL_ATT_AVG_EXEC_TIME] = &e._attAvgExecTime;
    _values[D::VL_ATT_EXEC_TIME_CHANGE_PERCENT] = &e._attExecTimeChangePercent;
    _values[D::VL_ATT_AVG_MEM_USAGE] = &e._attAvgMemUsage;
    _values[D::VL_ATT_MEM_USAGE_CHANGE_PERCENT] = &e._attMemUsageChangePercent;
    _values[D::VL_ATT_AVG_OUT_SIZE] = &e._attAvgOutSize;
    _values[D::VL_ATT_OUT_SIZE_CHANGE_PERCENT] = &e._attOutSizeChangePercent;
    _values[D::VL_AGG_HINT] = &e._aggHint;
    _values[D::VL_LOC_FILE_NAME] = &e._locFileName;
    _values[D::VL_LOC_FUNCTION_NAME] = &e._locFunctionName;
    _values[D::VL_ATT_CLASS] = &e._attClass;
    _values[D::VL_ATT_ERROR_STRING] = &e._attErrorString;
    _values[D::VL_URI] = &r._uri;
    _values[D::VL_REPORTER_AGG_HINT] = &e._reporterAggHint;
    _values[D::VL_ATT_NODE_ID] = &e._attNodeId;
    _values[D::VL_PHP_VERSION] = &r._phpVersion;
    _values[D::VL_MVC] = &r._requestComponents;
}

void* KMEventsReportValuesLookup::getValue(KMonitorDefines::EVENT_VALUES_t value) const
{
    if (value < KMonitorDefines::FIRST_EVENT_VALUE || value >= KMonitorDefines::NUM_OF_EVENT_VALUES)
        return nullptr;
    return _values[value];
}

void* KMEventsReportValuesLookup::checkedValue(KMonitorDefines::EVENT_VALUES_t value, bool kindMatches,
                                               const char* kindError) const
{
    void* pointer = getValue(value);
    if (!pointer)
        throw KException(QStringLiteral("Value (%1) was not set").arg(static_cast<int>(value)));
    if (!kindMatches)
        throw KException(QString::fromLatin1(kindError).arg(static_cast<int>(value)));
    return pointer;
}

const int& KMEventsReportValuesLookup::getIntValue(KMonitorDefines::EVENT_VALUES_t value) const
{
    return *static_cast<const int*>(checkedValue(value, isValueInt(value), "Value (%1) is not INT"));
}

const float& KMEventsReportValuesLookup::getFloatValue(KMonitorDefines::EVENT_VALUES_t value) const
{
    return *static_cast<const float*>(checkedValue(value, isValueFloat(value), "Value (%1) is not FLOAT"));
}

const QByteArray& KMEventsReportValuesLookup::getByteArrayValue(KMonitorDefines::EVENT_VALUES_t value) const
{
    return *static_cast<const QByteArray*>(checkedValue(value, isValueByteArray(value), "Value (%1) is not STRING"));
}

bool KMEventsReportValuesLookup::isValueInt(KMonitorDefines::EVENT_VALUES_t value)
{
    return value >= KMonitorDefines::FIRST_INT_VALUE && value < KMonitorDefines::LAST_INT_VALUE;
}

bool KMEventsReportValuesLookup::isValueFloat(KMonitorDefines::EVENT_VALUES_t value)
{
    return value >= KMonitorDefines::FIRST_FLOAT_VALUE && value < KMonitorDefines::LAST_FLOAT_VALUE;
}

bool KMEventsReportValuesLookup::isValueByteArray(KMonitorDefines::EVENT_VALUES_t value)
{
    return value >= KMonitorDefines::FIRST_STRING_VALUE && value < KMonitorDefines::LAST_STRING_VALUE;
}
