#ifndef KMPHPEVENTSREPORTER_H
#define KMPHPEVENTSREPORTER_H

#include "KMEventsReporter.h"
#include "KPrivacyMasking.h"

#include <QtCore/QByteArray>

class KMIEventTracer;
class KMProcessor;

/// The monitor extension's events reporter: every detection point ends in
/// one of its report operations, which gate the event by the request's
/// events configuration, fill it, and run it at once through apply-rules,
/// aggregation and finalisation. A first occurrence that asks for a trace
/// goes to the tracer; a repeat is withdrawn. One per process.
class KMPhpEventsReporter : public KMEventsReporter
{
public:
    KMPhpEventsReporter(CallerContext callerContext, const QByteArray& eventsRulesFileName, const QByteArray& etcDir,
                        qint64 aggregationTtl, qint64 aggregatioMaxReportingInterval, bool developerMode,
                        qint32 traceMode, qint32 traceDuration, bool disableAgg, bool aggUsingRoute);
    ~KMPhpEventsReporter() override;

    void initializeReporting() override;
    void finalizeReporting() override;
    void deleteAllEvents() override;

    bool reportCustomEvent(const char* errorClass, const char* errorText, const QByteArray& userData, long severity);
    bool reportCustomEventExtended(const char* errorClass, const char* errorText, const QByteArray& ruleName,
                                   const QByteArray& userData);
    bool reportGenericEvent(KMonitorDefines::EVENT_TYPES_t eventType, const QByteArray& extraData);
    bool reportFunctionErrorEvent(const char* errorText);
    bool reportFunctionSlowExecEvent(long execTime);
    bool reportRequestSlowExecEvent(long execTime);
    bool reportRequestRelativeSlowExecEvent(long execTime, double avgExecTime, double execTimeChangePercent);
    bool reportRequestLargeMemUsage(long memUsage);
    bool reportRequestRelativeLargeMemUsage(long memUsage, double avgMemUsage, double memUsageChangePercent);
    bool reportRequestRelativeLargeOutSize(long outSize, double avgOutSize, double outSizeChangePercent);
    bool reportKovoError(int errorType, const char* errorText, const char* fileName, int line,
                         const QByteArray& funcName);
    bool reportJavaException(int errorType, const char* errorText, const char* fileName, int line);
    bool shouldReportKovoError(int errorType) const;

    /// Takes ownership; the tracer held so far is deleted.
    void setEventTracer(KMIEventTracer* tracer);
    KMIEventTracer* getEventTracer() const { return _eventTracer; }
    void setAggHint(const QByteArray& hint) { _aggHint = hint; }
    const QByteArray& getAggHint() const { return _aggHint; }

    bool finalizeEvent();
    /// Module shutdown: pushes the aggregated state out.
    void flush();
    void handleTracer();
    void extractPHPBacktraceFromKovoError(const QByteArray& errorText, const char* fileName, int line);

    /// True while a report is being made: a report raised from inside it
    /// (user code run by serializing, an error it raises) is refused.
    static bool isReporting();

    /// The process's reporter, made and replaced when the rules file is read.
    static KMPhpEventsReporter* s_phpEventsReporter;

protected:
    KMEvent& newEvent(KMonitorDefines::EVENT_TYPES_t eventType) override;

private:
    bool gate(quint64 bit) const;

    bool _functionSlowExecEventReported;
    QByteArray _aggHint;
    KMProcessor* _processor;
    KMIEventTracer* _eventTracer;
    bool _developerMode;
    bool _traceOnEvent;
    qint32 _traceDuration;
    KPrivacyMasking _masking;
};

#endif // KMPHPEVENTSREPORTER_H
