/*
 * Builds, resets, extends and logs the event detection settings. The constructor defines the blank
 * state, with no event type enabled and the thresholds at zero, and clear returns to it by
 * assignment. Custom rule names are collected in a set, and dump reports the state that the
 * detectors currently see.
 */
#include "KMEventsConfiguration.h"

#include "MonitorLog.h"

// The watch lists and the rule names start empty without an entry here. A new number or flag
// member needs one, and clear then resets it too.
KMEventsConfiguration::KMEventsConfiguration()
    : _origEnabledEventTypesBM(0), _enabledEventTypesBM(0), _functionSlowExecThreshold(0),
      _requestSlowExecThreshold(0), _requestSlowExecDisabledOnFunctionSlowExecEvent(false),
      _requestSlowExecDisabledOnHighLoadThreashold(0.0), _requestRelativeSlowExecThreshold(0),
      _requestRelativeSlowExecMinExecTime(0), _requestLargeMemUsageThreshold(0),
      _requestRelativeLargeMemUsageThreshold(0), _requestRelativeLargeMemoryUsageMinMemoryUsage(0),
      _requestRelativeLargeOutSizeThreshold(0), _requestRelativeLargeOutputSizeMinOutputSize(0),
      _kovoErrorThreshold(0), _tracingEnabled(false)
{
}

// Assigning a fresh object also drops the watch lists, the custom rule names and the original
// mask, so resetEnabledEventTypesBM cannot bring the earlier types back.
void KMEventsConfiguration::clear()
{
    *this = KMEventsConfiguration();
}

bool KMEventsConfiguration::hasCustomRule(const QByteArray& name) const
{
    return _customEventRuleNames.count(name) != 0;
}

void KMEventsConfiguration::addCustomEventRuleName(const QByteArray& name)
{
    // Adding a name twice leaves one entry. The custom event bit is not touched; setCustomEnabled
    // does that.
    _customEventRuleNames.insert(name);
}

void KMEventsConfiguration::dump() const
{
    // Returns early so that no line is put together when this debug level is off.
    if (KDebug::isSuppressed(MON_LOG, KDebug::KDBG3))
        return;
    kDebug3(MON_LOG) << "Events Configuration:";
    // The "Enabled" lines for event types read the effective mask, so after
    // updateEnabledEventTypesBM they show the narrowed state.
    kDebug3(MON_LOG) << "* Custom Enabled:" << getCustomEnabled();
    kDebug3(MON_LOG) << "* Function Slow Exec Enabled:" << getFunctionSlowExecEnabled();
    kDebug3(MON_LOG) << "* Function Slow Exec Threshold:" << _functionSlowExecThreshold;
    kDebug3(MON_LOG) << "* Function Error Enabled:" << getFunctionErrorEnabled();
    kDebug3(MON_LOG) << "* Request Slow Exec Enabled:" << getRequestSlowExecEnabled();
    kDebug3(MON_LOG) << "* Request Slow Exec Threshold:" << _requestSlowExecThreshold;
    kDebug3(MON_LOG) << "* Request Relative Slow Exec Enabled:" << getRequestRelativeSlowExecEnabled();
    kDebug3(MON_LOG) << "* Request Relative Slow Exec Threshold:" << _requestRelativeSlowExecThreshold;
    kDebug3(MON_LOG) << "* Request Large Mem Usage Enabled:" << getRequestLargeMemUsageEnabled();
    kDebug3(MON_LOG) << "* Request Large Mem Usage Threshold:" << _requestLargeMemUsageThreshold;
    kDebug3(MON_LOG) << "* Request Relative Large Mem Usage Enabled:" << getRequestRelativeLargeMemUsageEnabled();
    kDebug3(MON_LOG) << "* Request Relative Large Mem Usage Threshold:" << _requestRelativeLargeMemUsageThreshold;
    kDebug3(MON_LOG) << "* Request Relative Large Out Size Enabled:" << getRequestRelativeLargeOutSizeEnabled();
    kDebug3(MON_LOG) << "* Request Relative Large Out Size Threshold:" << _requestRelativeLargeOutSizeThreshold;
    kDebug3(MON_LOG) << "* Kovo Error Enabled:" << getKovoErrorEnabled();
    kDebug3(MON_LOG) << "* Kovo Error Threshold:" << _kovoErrorThreshold;
    kDebug3(MON_LOG) << "* Java Exception Enabled:" << getJavaExceptionEnabled();
    kDebug3(MON_LOG) << "* Tracing Enabled:" << _tracingEnabled;
}
