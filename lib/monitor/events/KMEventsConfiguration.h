/*
 * Keeps the enabled event types as bits in two masks, next to the thresholds, watch lists and
 * custom rule names. setEnabledEventTypesBM fills both masks; the original one is the base from
 * which updateEnabledEventTypesBM and resetEnabledEventTypesBM recompute the effective one. The
 * getters for enabled types test the effective mask alone. Thresholds and lists are public fields
 * that callers read and write directly, so nothing here checks them or ties them to their enable
 * bit.
 */
#ifndef KMEVENTSCONFIGURATION_H
#define KMEVENTSCONFIGURATION_H

#include "KMonitorDefines.h"

#include <QtCore/QByteArray>
#include <QtCore/QSet>

#include <set>

/// Which event types a producer detects in the current request and from which
/// thresholds: derived from the rules of an application, completed from the
/// extension's directives, then only read by the detectors. A plain value.
class KMEventsConfiguration
{
public:
    // One bit stands for one event type, which limits the masks to 64 types.
    typedef quint64 EventTypesBM_t;
    typedef QSet<QByteArray> FunctionsList_t;
    // Ordered, so iterating over the custom rule names gives a stable sorted sequence, unlike the
    // QSet used for the watch lists.
    typedef std::set<QByteArray> ByteArraySet_t;

    KMEventsConfiguration();

    void clear();
    bool hasCustomRule(const QByteArray& name) const;
    void addCustomEventRuleName(const QByteArray& name);
    const ByteArraySet_t& getCustomEventRuleNames() const { return _customEventRuleNames; }
    /// The thresholds and enabled types, one DBG3 line each on the monitor log.
    void dump() const;

    // This and the similar setters switch a bit on in the effective mask only. A type enabled this
    // way after setEnabledEventTypesBM is lost at the next update or reset unless the original
    // mask has it too.
    void setCustomEnabled() { _enabledEventTypesBM |= KMonitorDefines::ETBM_CUSTOM; }
    void setFunctionSlowExecEnabled() { _enabledEventTypesBM |= KMonitorDefines::ETBM_FUNCTION_SLOW_EXEC; }
    void setFunctionErrorEnabled() { _enabledEventTypesBM |= KMonitorDefines::ETBM_FUNCTION_ERROR; }
    void setRequestSlowExecEnabled() { _enabledEventTypesBM |= KMonitorDefines::ETBM_REQUEST_SLOW_EXEC; }
    void setRequestRelativeSlowExecEnabled()
    {
        _enabledEventTypesBM |= KMonitorDefines::ETBM_REQUEST_RELATIVE_SLOW_EXEC;
    }
    void setRequestLargeMemUsageEnabled() { _enabledEventTypesBM |= KMonitorDefines::ETBM_REQUEST_LARGE_MEM_USAGE; }
    void setRequestRelativeLargeMemUsageEnabled()
    {
        _enabledEventTypesBM |= KMonitorDefines::ETBM_REQUEST_RELATIVE_LARGE_MEM_USAGE;
    }
    void setRequestRelativeLargeOutSizeEnabled()
    {
        _enabledEventTypesBM |= KMonitorDefines::ETBM_REQUEST_RELATIVE_LARGE_OUT_SIZE;
    }
    void setKovoErrorEnabled() { _enabledEventTypesBM |= KMonitorDefines::ETBM_KOVO_ERROR; }
    void setJavaExceptionEnabled() { _enabledEventTypesBM |= KMonitorDefines::ETBM_JAVA_EXCEPTION; }

    bool getCustomEnabled() const { return isSet(KMonitorDefines::ETBM_CUSTOM); }
    bool getFunctionSlowExecEnabled() const { return isSet(KMonitorDefines::ETBM_FUNCTION_SLOW_EXEC); }
    bool getFunctionErrorEnabled() const { return isSet(KMonitorDefines::ETBM_FUNCTION_ERROR); }
    bool getRequestSlowExecEnabled() const { return isSet(KMonitorDefines::ETBM_REQUEST_SLOW_EXEC); }
    bool getRequestRelativeSlowExecEnabled() const { return isSet(KMonitorDefines::ETBM_REQUEST_RELATIVE_SLOW_EXEC); }
    bool getRequestLargeMemUsageEnabled() const { return isSet(KMonitorDefines::ETBM_REQUEST_LARGE_MEM_USAGE); }
    bool getRequestRelativeLargeMemUsageEnabled() const
    {
        return isSet(KMonitorDefines::ETBM_REQUEST_RELATIVE_LARGE_MEM_USAGE);
    }
    bool getRequestRelativeLargeOutSizeEnabled() const
    {
        return isSet(KMonitorDefines::ETBM_REQUEST_RELATIVE_LARGE_OUT_SIZE);
    }
    bool getKovoErrorEnabled() const { return isSet(KMonitorDefines::ETBM_KOVO_ERROR); }
    bool getJavaExceptionEnabled() const { return isSet(KMonitorDefines::ETBM_JAVA_EXCEPTION); }

    // Turns the type's number into its bit: type 3 gives 1 << 3, which is 8. The constant is 64
    // bits wide because a plain int could not reach the upper types. The number must lie between 0
    // and 63, as a larger shift is undefined.
    void setGenericEventEnabled(KMonitorDefines::EVENT_TYPES_t type)
    {
        _enabledEventTypesBM |= (Q_UINT64_C(1) << type);
    }
    bool getGenericEventEnabled(KMonitorDefines::EVENT_TYPES_t type) const
    {
        return (_enabledEventTypesBM & (Q_UINT64_C(1) << type)) != 0;
    }
    // Replaces both masks, so this call has to come before any narrowing or single enabling that
    // should last.
    void setEnabledEventTypesBM(EventTypesBM_t bm) { _origEnabledEventTypesBM = _enabledEventTypesBM = bm; }
    const EventTypesBM_t& getEnabledEventTypesBM() const { return _enabledEventTypesBM; }
    /// Narrows the effective mask for this request; never enables a type the rules left off.
    void updateEnabledEventTypesBM(EventTypesBM_t bm) { _enabledEventTypesBM = _origEnabledEventTypesBM & bm; }
    // Undoes narrowing. With an original mask of binary 0110, an update with 0011 leaves 0010; a
    // following update with 1100 gives 0100, since it starts from the original and not from 0010;
    // a reset returns to 0110.
    void resetEnabledEventTypesBM() { _enabledEventTypesBM = _origEnabledEventTypesBM; }
    bool getTracingEnabled() const { return _tracingEnabled; }

    EventTypesBM_t _origEnabledEventTypesBM;
    EventTypesBM_t _enabledEventTypesBM;
    FunctionsList_t _functionSlowExecWatchList;
    qint64 _functionSlowExecThreshold;
    FunctionsList_t _functionErrorWatchList;
    qint64 _requestSlowExecThreshold;
    bool _requestSlowExecDisabledOnFunctionSlowExecEvent;
    double _requestSlowExecDisabledOnHighLoadThreashold;
    qint64 _requestRelativeSlowExecThreshold;
    qint64 _requestRelativeSlowExecMinExecTime;
    qint64 _requestLargeMemUsageThreshold;
    qint64 _requestRelativeLargeMemUsageThreshold;
    qint64 _requestRelativeLargeMemoryUsageMinMemoryUsage;
    qint64 _requestRelativeLargeOutSizeThreshold;
    qint64 _requestRelativeLargeOutputSizeMinOutputSize;
    qint64 _kovoErrorThreshold;
    // Has a getter but no setter: it is assigned directly, and it is independent of the event type
    // masks.
    bool _tracingEnabled;
    ByteArraySet_t _customEventRuleNames;

private:
    // True as soon as one of the given bits is set in the effective mask.
    bool isSet(quint64 bit) const { return (_enabledEventTypesBM & bit) != 0; }
};

#endif // KMEVENTSCONFIGURATION_H
