/*
 * Turns detected problems into events in the current report and decides at once whether they stay.
 * A report method opens a ReportScope, checks the gate and its own limits, makes the event with
 * newEvent, fills it and calls finalizeEvent. That runs the processor chain, drops an event that
 * no rule matched and passes a first occurrence to handleTracer. Attributes that the chain should
 * see must therefore be set before finalizeEvent. The slow-function flag and the aggregation hint
 * last until finalizeReporting clears them.
 */
#include "KMPhpEventsReporter.h"

#include "KException.h"
#include "KMEventProcessorAggregate.h"
#include "KMEventProcessorApplyRules.h"
#include "KMEventProcessorContext.h"
#include "KMEventProcessorFinalizeEvent.h"
#include "KMEventsReport.h"
#include "KMIEventDataExtractor.h"
#include "KMIEventTracer.h"
#include "KMPhpEventTracer.h"
#include "KMProcessorReloadConfigurationContext.h"
#include "MonitorLog.h"

#include <QtCore/QRegularExpression>

namespace
{
// Number of ReportScope objects now alive; above zero, isReporting answers true and a further
// report is refused.
int s_reportDepth = 0;

// Marks a report in progress for its scope.
class ReportScope
{
public:
    // Reads the depth before raising it, so only the outermost scope counts as entered: at depth 0
    // it gets true, while one made inside it sees 1 and gets false. The depth rises in both cases
    // because the destructor lowers it in both, which keeps the count balanced on early returns.
    ReportScope() : _entered(s_reportDepth == 0) { ++s_reportDepth; }
    ~ReportScope() { --s_reportDepth; }
    bool entered() const { return _entered; }

private:
    bool _entered;
};

// Reads one boolean through a member pointer and turns a KException into false. For finalizeEvent,
// a missing match flag thus means that no rule matched, and a missing lite flag means a first
// occurrence.
bool contextFlag(KMEventProcessorContext& context, bool (KMEventProcessorContext::*read)() const)
{
    try {
        return (context.*read)();
    } catch (const KException&) {
        return false; // the chain did not set the key
    }
}
} // namespace

KMPhpEventsReporter* KMPhpEventsReporter::s_phpEventsReporter = nullptr;

bool KMPhpEventsReporter::isReporting()
{
    return s_reportDepth > 0;
}

KMPhpEventsReporter::KMPhpEventsReporter(CallerContext callerContext, const QByteArray& eventsRulesFileName,
                                         const QByteArray& etcDir, qint64 aggregationTtl,
                                         qint64 aggregatioMaxReportingInterval, bool developerMode, qint32 traceMode,
                                         qint32 traceDuration, bool disableAgg, bool aggUsingRoute)
    : KMEventsReporter(callerContext, traceMode, traceDuration)
    , _functionSlowExecEventReported(false)
    , _processor(nullptr)
    , _eventTracer(nullptr)
    , _developerMode(developerMode)
    , _traceOnEvent(traceMode == 1)
    , _traceDuration(traceDuration)
{
    // The chain is built from the inside out: apply-rules is the entry point and is given
    // aggregation, which is given finalisation, and the null ends the chain.
    _processor = new KMEventProcessorApplyRules(
        eventsRulesFileName, new KMEventProcessorAggregate(new KMEventProcessorFinalizeEvent(nullptr)));
    KMProcessorReloadConfigurationContext reload;
    reload.setAggConfiguration(aggregationTtl, qint32(aggregatioMaxReportingInterval), developerMode, disableAgg,
                               aggUsingRoute);
    _processor->reloadConfiguration(&reload);
    _masking.init(QString::fromLocal8Bit(etcDir), MON_LOG);
}

KMPhpEventsReporter::~KMPhpEventsReporter()
{
    delete _eventTracer;
    delete _processor;
}

void KMPhpEventsReporter::setEventTracer(KMIEventTracer* tracer)
{
    // Passing the tracer already held must not delete it, or the member would point at freed
    // memory. Passing null drops the current tracer, and handleTracer then does nothing.
    if (_eventTracer != tracer) {
        delete _eventTracer;
    }
    _eventTracer = tracer;
}

bool KMPhpEventsReporter::gate(quint64 bit) const
{
    // The general switch and the type's own bit must both be on: with a mask of 6, bits 2 and 4
    // pass and bit 1 is refused.
    return _eventReportingEnabled && (_configuration._enabledEventTypesBM & bit) != 0;
}

// Extends the base version with the aggregation hint and, when an extractor is set, with location,
// request data and job id. Report methods run after this, so they can overwrite what the extractor
// filled in.
KMEvent& KMPhpEventsReporter::newEvent(KMonitorDefines::EVENT_TYPES_t eventType)
{
    KMEvent& event = KMEventsReporter::newEvent(eventType);
    event.setAggHint(_aggHint);
    if (_eventDataExtractor) {
        _eventDataExtractor->fillLocation(_eventsReport);
        _eventDataExtractor->fillRequestData(_eventsReport);
        _eventDataExtractor->fillJobId(_eventsReport);
    }
    return event;
}

// Runs the chain on the current event and returns true only for a first occurrence or for a repeat
// that a pending latent trace lets through. False covers both an event without a matching rule and
// an ordinary repeat.
bool KMPhpEventsReporter::finalizeEvent()
{
    KMEventProcessorContext context(KMEventProcessorContext::PT_EVENTS_REPORT);
    context.setEventsReport(_eventsReport);
    context.setEventDataExtractor(_eventDataExtractor);
    _processor->process(&context);
    // An unmatched event is taken out of the report again, so the steps below deal only with
    // events that have a rule.
    if (!contextFlag(context, &KMEventProcessorContext::isRuleMatched)) {
        _eventsReport->deleteLatestEvent();
        return false;
    }
    // The superglobals are exported only once the chain has run and the report has actions, which
    // spares the other events this work.
    if (_eventsReport->hasActions() && _eventDataExtractor) {
        _eventDataExtractor->fillSuperGlobalsVarExport(_eventsReport);
    }
    if (!contextFlag(context, &KMEventProcessorContext::isLiteEvent)) {
        KLOG(MON_LOG, KDebug::KDBG3) << "finalizeEvent: context.isLiteEvent() == false (first time event)";
        handleTracer();
        return true;
    }
    // The latent flag is good for one repeat: it forces a trace and is then cleared, so the next
    // repeat falls through to the plain false.
    if (traceEventDueToLatent) {
        KLOG(MON_LOG, KDebug::KDBG3)
            << "finalizeEvent: context.isLiteEvent() == true however, traceEventDueToLatent is TRUE";
        handleTracer();
        traceEventDueToLatent = false;
        return true;
    }
    return false;
}

void KMPhpEventsReporter::handleTracer()
{
    if (!_eventTracer) {
        return;
    }
    KMEvent& event = _eventsReport->getCurrentEvent();
    // This test comes before the mode is chosen, so a rule with tracing mode 0 is not traced even
    // when _traceOnEvent is set.
    if (event.getMatchedRuleTracingMode() == 0) {
        KLOG(MON_LOG, KDebug::KDBG1) << "Matched rule:" << event.getMatchedRuleName() << "has no tracing action";
        return;
    }
    // With _traceOnEvent set, mode 1 replaces the rule's mode; a rule with mode 2 is then traced
    // as 1. The duration still comes from the rule.
    qint32 mode = _traceOnEvent ? 1 : qint32(event.getMatchedRuleTracingMode());
    // The tracer gets the id and the dump file name as output arguments; if it leaves them alone,
    // the event ends up with -1 and an empty name.
    qint32 eventId = -1;
    QByteArray dumpFile;
    const QByteArray aggKey = event.getAggKey();
    _eventTracer->traceEvent(event.getMatchedRuleName(), aggKey, mode, qint32(event.getMatchedRuleTracingDuration()),
                             eventId, dumpFile);
    event.setTracingEventId(eventId);
    event.setTracingDumpFileName(dumpFile);
}

bool KMPhpEventsReporter::reportCustomEvent(const char* errorClass, const char* errorText, const QByteArray& userData,
                                            long severity)
{
    ReportScope scope;
    if (!scope.entered() || !gate(KMonitorDefines::ETBM_CUSTOM)) {
        return false;
    }
    KMEvent& event = newEvent(KMonitorDefines::ET_CUSTOM);
    // Clears the function name that the extractor may have filled in through newEvent.
    event.setLocFunctionName(QByteArray());
    if (errorText) {
        event.setAttErrorString(errorText);
    }
    event.setAttClass(errorClass);
    event.setAttUserData(userData);
    const bool kept = finalizeEvent();
    if (severity == -1 || severity == 0 || severity == 1) {
        _eventsReport->getCurrentEvent().setSeverity(KMonitorDefines::EVENT_SEVERITY_t(severity));
    }
    return kept;
}

bool KMPhpEventsReporter::reportCustomEventExtended(const char* errorClass, const char* errorText,
                                                    const QByteArray& ruleName, const QByteArray& userData)
{
    KLOG(MON_LOG, KDebug::KDBG3) << "KMPhpEventsReporter::reportCustomEventExtended";
    ReportScope scope;
    if (!scope.entered() || !gate(KMonitorDefines::ETBM_CUSTOM)) {
        return false;
    }
    KMEvent& event = newEvent(KMonitorDefines::ET_CUSTOM);
    event.setLocFunctionName(QByteArray());
    if (errorText) {
        event.setAttErrorString(errorText);
    }
    event.setAttClass(errorClass);
    event.setAttUserData(userData);
    // The forced rule name has to be on the event before finalizeEvent, since rules are applied
    // there.
    event.setForceRuleName(ruleName);
    return finalizeEvent();
}

bool KMPhpEventsReporter::reportGenericEvent(KMonitorDefines::EVENT_TYPES_t eventType, const QByteArray& extraData)
{
    ReportScope scope;
    // The range test must come before the shift, because shifting a 64-bit value by a negative
    // count or by 64 or more is undefined. Type 5, for example, tests bit 32 of the enabled mask.
    if (!scope.entered() || qint32(eventType) < 0 || qint32(eventType) >= 64 || !gate(quint64(1) << eventType)) {
        return false;
    }
    KMEvent& event = newEvent(eventType);
    event.setExtraData(extraData);
    return finalizeEvent();
}

bool KMPhpEventsReporter::reportFunctionErrorEvent(const char* errorText)
{
    ReportScope scope;
    if (!scope.entered() || !gate(KMonitorDefines::ETBM_FUNCTION_ERROR)) {
        return false;
    }
    KMEvent& event = newEvent(KMonitorDefines::ET_FUNCTION_ERROR);
    event.setAttErrorString(errorText);
    return finalizeEvent();
}

bool KMPhpEventsReporter::reportFunctionSlowExecEvent(long execTime)
{
    ReportScope scope;
    if (!scope.entered() || !gate(KMonitorDefines::ETBM_FUNCTION_SLOW_EXEC)) {
        return false;
    }
    const qint64 threshold = _configuration._functionSlowExecThreshold;
    // A threshold of 0 turns the check off, and the limit itself does not fire: with 500, a time
    // of 500 is refused and 501 is reported.
    if (threshold == 0 || !(threshold < execTime)) {
        return false;
    }
    // Set before the rules run, so even an event that finalizeEvent drops counts as a slow
    // function for reportRequestSlowExecEvent. It holds until finalizeReporting.
    _functionSlowExecEventReported = true;
    KMEvent& event = newEvent(KMonitorDefines::ET_FUNCTION_SLOW_EXEC);
    event.setAttExecTime(qint32(execTime));
    event.setAttLoad(_eventDataExtractor ? _eventDataExtractor->getLoad() : 0);
    return finalizeEvent();
}

bool KMPhpEventsReporter::reportRequestSlowExecEvent(long execTime)
{
    ReportScope scope;
    if (!scope.entered() || !gate(KMonitorDefines::ETBM_REQUEST_SLOW_EXEC)) {
        return false;
    }
    // When configured so, a slow function already reported in this request stands for the slow
    // request too, and no second event is made.
    if (_configuration._requestSlowExecDisabledOnFunctionSlowExecEvent && _functionSlowExecEventReported) {
        return false;
    }
    const qint64 threshold = _configuration._requestSlowExecThreshold;
    if (threshold == 0 || !(threshold < execTime)) {
        return false;
    }
    const float load = _eventDataExtractor ? _eventDataExtractor->getLoad() : 0;
    const double highLoad = _configuration._requestSlowExecDisabledOnHighLoadThreashold;
    // A limit of 0 means that load is not considered. With a limit of 4, a load of 4 still reports
    // and 4.5 does not; without an extractor the load is taken as 0.
    if (highLoad != 0.0 && load > highLoad) {
        KLOG(MON_LOG, KDebug::KDBG1) << "reportRequestSlowExecEvent-> Reporting slow request is not allowed under high load";
        return false;
    }
    KMEvent& event = newEvent(KMonitorDefines::ET_REQUEST_SLOW_EXEC);
    event.setAttExecTime(qint32(execTime));
    event.setAttLoad(load);
    return finalizeEvent();
}

bool KMPhpEventsReporter::reportRequestRelativeSlowExecEvent(long execTime, double avgExecTime,
                                                             double execTimeChangePercent)
{
    ReportScope scope;
    if (!scope.entered() || !gate(KMonitorDefines::ETBM_REQUEST_RELATIVE_SLOW_EXEC)) {
        return false;
    }
    const qint64 threshold = _configuration._requestRelativeSlowExecThreshold;
    // The absolute minimum keeps fast requests out however large their relative change. With a
    // minimum of 100 and a threshold of 50, a time of 99 is refused, 100 with a change of 50
    // percent is refused too, and 100 with 50.5 percent is reported.
    if (execTime < _configuration._requestRelativeSlowExecMinExecTime || threshold == 0
        || !(execTimeChangePercent > double(threshold))) {
        return false;
    }
    KMEvent& event = newEvent(KMonitorDefines::ET_REQUEST_RELATIVE_SLOW_EXEC);
    event.setAttExecTime(qint32(execTime));
    event.setAttAvgExecTime(float(avgExecTime));
    event.setAttExecTimeChangePercent(float(execTimeChangePercent));
    event.setAttLoad(_eventDataExtractor ? _eventDataExtractor->getLoad() : 0);
    return finalizeEvent();
}

bool KMPhpEventsReporter::reportRequestLargeMemUsage(long memUsage)
{
    ReportScope scope;
    if (!scope.entered() || !gate(KMonitorDefines::ETBM_REQUEST_LARGE_MEM_USAGE)) {
        return false;
    }
    const qint64 threshold = _configuration._requestLargeMemUsageThreshold;
    if (threshold == 0 || !(threshold < memUsage)) {
        return false;
    }
    KMEvent& event = newEvent(KMonitorDefines::ET_REQUEST_LARGE_MEM_USAGE);
    event.setAttMemUsage(qint32(memUsage));
    return finalizeEvent();
}

bool KMPhpEventsReporter::reportRequestRelativeLargeMemUsage(long memUsage, double avgMemUsage,
                                                             double memUsageChangePercent)
{
    ReportScope scope;
    if (!scope.entered() || !gate(KMonitorDefines::ETBM_REQUEST_RELATIVE_LARGE_MEM_USAGE)) {
        return false;
    }
    const qint64 threshold = _configuration._requestRelativeLargeMemUsageThreshold;
    // Follows the same pattern as the relative time check: usage equal to the minimum passes, a
    // threshold of 0 disables the check, and the change must be strictly above the threshold.
    if (memUsage < _configuration._requestRelativeLargeMemoryUsageMinMemoryUsage || threshold == 0
        || !(memUsageChangePercent > double(threshold))) {
        return false;
    }
    KMEvent& event = newEvent(KMonitorDefines::ET_REQUEST_RELATIVE_LARGE_MEM_USAGE);
    event.setAttMemUsage(qint32(memUsage));
    event.setAttAvgMemUsage(float(avgMemUsage));
    event.setAttMemUsageChangePercent(float(memUsageChangePercent));
    return finalizeEvent();
}

bool KMPhpEventsReporter::reportRequestRelativeLargeOutSize(long outSize, double avgOutSize,
                                                            double outSizeChangePercent)
{
    ReportScope scope;
    if (!scope.entered() || !gate(KMonitorDefines::ETBM_REQUEST_RELATIVE_LARGE_OUT_SIZE)) {
        return false;
    }
    const qint64 threshold = _configuration._requestRelativeLargeOutSizeThreshold;
    // An output size below the minimum is refused whatever its percentage, and a threshold of 0
    // refuses every size.
    if (outSize < _configuration._requestRelativeLargeOutputSizeMinOutputSize || threshold == 0
        || !(outSizeChangePercent > double(threshold))) {
        return false;
    }
    KMEvent& event = newEvent(KMonitorDefines::ET_REQUEST_RELATIVE_LARGE_OUT_SIZE);
    event.setAttOutSize(qint32(outSize));
    event.setAttAvgOutSize(float(avgOutSize));
    event.setAttOutSizeChangePercent(float(outSizeChangePercent));
    return finalizeEvent();
}

bool KMPhpEventsReporter::shouldReportKovoError(int errorType) const
{
    // Makes the same gate and mask tests as reportKovoError but ignores the report depth, so true
    // here can still end in a refusal there. The threshold is a bit mask, not a level: with 3,
    // type 2 passes and type 8 does not.
    return gate(KMonitorDefines::ETBM_KOVO_ERROR) && (errorType & _configuration._kovoErrorThreshold) != 0;
}

bool KMPhpEventsReporter::reportKovoError(int errorType, const char* errorText, const char* fileName, int line,
                                          const QByteArray& funcName)
{
    ReportScope scope;
    if (!scope.entered() || !gate(KMonitorDefines::ETBM_KOVO_ERROR)
        || (errorType & _configuration._kovoErrorThreshold) == 0) {
        return false;
    }
    KMEvent& event = newEvent(KMonitorDefines::ET_KOVO_ERROR);
    // The caller's function name is used only where the extractor found no more than a
    // placeholder; a real name is kept.
    if (!funcName.isEmpty() && (event.getLocFunctionName() == "main" || event.getLocFunctionName() == "UNKNOWN")) {
        event.setLocFunctionName(funcName);
    }
    event.setAttErrorType(errorType);
    QString text = QString::fromLatin1(errorText ? errorText : "");
    // Drops the location part of an uncaught exception, so that "Uncaught exception 'E' in
    // /a.php:3" becomes "Uncaught exception 'E'". Other messages keep their full text.
    if (text.startsWith(QLatin1String("Uncaught exception"))) {
        const int in = text.indexOf(QLatin1String("in "));
        if (in >= 0) {
            text.truncate(in);
        }
        text = text.trimmed();
    }
    // Masking must come before the text is stored, since the event goes on to the rules and the
    // tracer from here.
    _masking.applyMaskingRegex(text, MON_LOG);
    event.setAttErrorString(text.toLocal8Bit());
    // The error's own file and line serve as a fallback for when the extractor gave no file name.
    if (event.getLocFileName().isEmpty()) {
        event.setLocation(QByteArray(fileName ? fileName : ""), quint16(line), QByteArray(), QByteArray());
    }
    return finalizeEvent();
}

bool KMPhpEventsReporter::reportJavaException(int errorType, const char* errorText, const char* fileName, int line)
{
    ReportScope scope;
    if (!scope.entered() || !gate(KMonitorDefines::ETBM_JAVA_EXCEPTION)) {
        return false;
    }
    KMEvent& event = newEvent(KMonitorDefines::ET_JAVA_EXCEPTION);
    event.setAttErrorType(errorType);
    const QByteArray message(errorText ? errorText : "");
    const int n = message.indexOf('\n');
    // Only the first line becomes the error string; a message without a newline is used whole.
    event.setAttErrorString((n < 0 ? message : message.left(n)).trimmed());
    const int k = message.indexOf(QByteArray("in ") + QByteArray(fileName ? fileName : ""));
    if (n >= 0 && k - n - 3 >= 0) {
        event.setAttJavaBacktrace(message.mid(n + 1, k - n - 3).trimmed());
    }
    extractPHPBacktraceFromKovoError(message, fileName, line);
    return finalizeEvent();
}

// Parses the "Stack trace:" section into the current event, so it must run between newEvent and
// finalizeEvent. Without that section or any readable frame, the event's location stays as it was.
void KMPhpEventsReporter::extractPHPBacktraceFromKovoError(const QByteArray& errorText, const char* fileName, int line)
{
    (void)fileName, (void)line;
    static const QRegularExpression frameExpression(
        QStringLiteral("#\\d+\\s(?:([^\\n]*)\\((\\d+)\\)|(?:\\[internal function\\])):\\s([^(]*)[^\\n]*\\n"));
    const QString text = QString::fromLatin1(errorText);
    const int i = text.indexOf(QLatin1String("Stack trace:"));
    if (i < 0) {
        return;
    }
    // The marker has 12 characters; 13 also skips the one that follows it.
    const QString trace = text.mid(i + 13).trimmed();
    struct Found {
        QByteArray file;
        quint16 line;
        QString function;
    };
    QList<Found> frames;
    int position = 0;
    QRegularExpressionMatch match = frameExpression.match(trace, position);
    while (match.hasMatch()) {
        frames.append(Found{match.captured(1).toLatin1(), quint16(match.captured(2).toUInt()), match.captured(3)});
        position = match.capturedEnd(0);
        match = frameExpression.match(trace, position);
    }
    if (frames.isEmpty()) {
        return;
    }
    KMEvent& event = _eventsReport->getCurrentEvent();
    // The first frame in the trace supplies the event's location, and the loop below still adds it
    // to the backtrace.
    event.setLocation(frames.first().file, frames.first().line, "main", QByteArray());
    for (const Found& f : frames) {
        // Only "->" separates class from function: Foo->bar is split in two, while Foo::bar stays
        // whole as the function name with an empty class.
        const QStringList parts = f.function.split(QStringLiteral("->"));
        const QByteArray className = parts.size() > 1 ? parts.at(0).toLatin1() : QByteArray();
        const QByteArray function = parts.size() > 1 ? parts.at(1).toLatin1() : parts.at(0).toLatin1();
        event.addBacktrace(f.file, f.line, className, QByteArray(), function, false);
    }
}

void KMPhpEventsReporter::flush()
{
    doAttachShm();
    // The timestamp pointer is tested before it is read below. If any condition fails, the
    // aggregated state is not pushed out, but reporting is still finalised.
    if (IsShmRequired() && _collectorUptimeTimestampPtr && isOk()) {
        KMEventProcessorContext context(KMEventProcessorContext::PT_FLUSH);
        context.setEventsReport(_eventsReport);
        context.setTimestampThreshold(*_collectorUptimeTimestampPtr);
        context.setClearDb(true);
        _processor->process(&context);
    }
    finalizeReporting();
}

void KMPhpEventsReporter::deleteAllEvents()
{
    // No events report is set on this context, as this pass concerns the cached state and not a
    // current event.
    KMEventProcessorContext context(KMEventProcessorContext::PT_CLEAR_CACHING);
    context.setClearDb(true);
    _processor->process(&context);
}

void KMPhpEventsReporter::initializeReporting()
{
    KMEventsReporter::initializeReporting();
    if (_eventTracer) {
        _eventTracer->initialize();
    }
}

void KMPhpEventsReporter::finalizeReporting()
{
    KMEventsReporter::finalizeReporting();
    // Request state is reset here, so a slow function or a hint from one request does not affect
    // the next.
    _functionSlowExecEventReported = false;
    _aggHint.clear();
    if (_eventTracer) {
        _eventTracer->finalize();
    }
}
