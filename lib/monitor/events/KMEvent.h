/*
 * Holds one monitor event as a plain value: identity, times, location, measurements, matched rule,
 * tracing details and action instructions. A producer gets an event from a KMEventsReport and
 * fills it through setters, which mostly store what they are given without checking it or
 * adjusting related fields. The report then writes it with toByteArray, and the reading side
 * rebuilds it with fromByteArray on a fresh or cleared object. Function arguments and action
 * instructions are appended, so calling their add methods again extends the lists instead of
 * replacing them.
 */
#ifndef KMEVENT_H
#define KMEVENT_H

#include "KMActionInstructions.h"
#include "KMPhpEventBacktrace.h"
#include "KMonitorDefines.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QVariant>

class QDataStream;
class QTextStream;

// Arguments stay in the order in which addFuncArg received them, and equal values are kept.
typedef QList<QByteArray> FunctionArgs_t;
typedef QList<KMActionInstructions> ActionsInstructionList_t;

/// One monitor event: what happened, where, what was measured, how it
/// aggregates and which rule matched it. Travels inside an events report.
class KMEvent
{
public:
    KMEvent();

    /// Back to the constructed state, except the deleted flag; draws a new random seed.
    void clear();

    // Writes to a stream the caller owns. KMEventsReport applies KMStreamFormat to the stream
    // first and does the same before fromByteArray; the two directions have to agree on that
    // format and on the order of the items.
    void toByteArray(QDataStream& stream) const;
    /// Reads the byte form into an event fresh from construction or `clear`.
    /// Stops at the first item the stream cannot deliver; returns false then.
    bool fromByteArray(QDataStream& stream);

    /// The extra-attribute blob that the monitor database keeps per event.
    static QByteArray serializeExtData(const KMEvent& event);
    /// Adds the attributes of a blob to `attributes` (values that are unset are skipped).
    static void unSerializedExtData(const QByteArray& blob,
                                    QMap<KMonitorDefines::EVENT_EXTRA_ATTRIBUTES_t, QVariant>& attributes);

    /// Deployment daemon events form a group of their own.
    bool isCreateGroupOfOne() const;
    void dump(QTextStream& stream) const;

    // The line is a quint16 here and in addBacktrace, so it covers 0 to 65535, while setLocLine
    // takes a full qint32. The names all share one type: the compiler will not notice a function
    // name and a class name passed in the wrong order.
    void setLocation(const QByteArray& fileName, quint16 line, const QByteArray& functionName,
                     const QByteArray& className);
    // The class name comes before the function name here, the reverse of setLocation, so arguments
    // cannot be carried over from one call to the other by position.
    void addBacktrace(const QByteArray& fileName, quint16 line, const QByteArray& className,
                      const QByteArray& objectName, const QByteArray& functionName, bool isStatic);

    // KMEventsReport uses this flag as a withdrawal mark: deleteLatestEvent calls clear and then
    // sets it, and newEvent unsets it to hand the same object out again. Since clear leaves the
    // flag alone, it has to be changed explicitly.
    bool isDeleted() const { return _deleted; }
    void setDeleted(bool deleted) { _deleted = deleted; }
    bool isLight() const { return _isLight; }
    void setIsLight(bool isLight) { _isLight = isLight; }
    bool isGroupOfOne() const { return _isGroupOfOne; }
    void setIsGroupOfOne(bool isGroupOfOne) { _isGroupOfOne = isGroupOfOne; }

    EventId_t getEventId() const { return _eventId; }
    void setEventId(EventId_t eventId) { _eventId = eventId; }
    IssueId_t getClusterIssueId() const { return _clusterIssueId; }
    void setClusterIssueId(IssueId_t issueId) { _clusterIssueId = issueId; }
    KMonitorDefines::EVENT_TYPES_t getEventType() const { return _eventType; }
    void setEventType(KMonitorDefines::EVENT_TYPES_t eventType) { _eventType = eventType; }
    // The first time, the last time and the repeat count are independent. Setting one does not
    // adjust the others, and nothing checks that the first is not after the last, so code that
    // merges occurrences must update each of them itself.
    qint64 getFirstOccurance() const { return _firstOccurance; }
    void setFirstOccurance(qint64 time) { _firstOccurance = time; }
    qint64 getLastOccurance() const { return _lastOccurance; }
    void setLastOccurance(qint64 time) { _lastOccurance = time; }
    Repeats_t getRepeats() const { return _repeats; }
    void setRepeats(Repeats_t repeats) { _repeats = repeats; }
    // Getters like this one return a reference into the event. It shows later changes and dies
    // with the event, so copy the value if it must outlive the report.
    const AggKey_t& getAggKey() const { return _aggKey; }
    void setAggKey(const AggKey_t& aggKey) { _aggKey = aggKey; }
    KMonitorDefines::EVENT_SEVERITY_t getSeverity() const { return _severity; }
    void setSeverity(KMonitorDefines::EVENT_SEVERITY_t severity) { _severity = severity; }
    const QByteArray& getAggHint() const { return _aggHint; }
    void setAggHint(const QByteArray& aggHint) { _aggHint = aggHint; }
    const QByteArray& getReporterAggHint() const { return _reporterAggHint; }
    void setReporterAggHint(const QByteArray& hint) { _reporterAggHint = hint; }
    const KMPhpEventBacktrace& getBacktrace() const { return _backtrace; }
    // Replaces the whole backtrace, including frames gathered earlier.
    void setBacktrace(const KMPhpEventBacktrace& backtrace) { _backtrace = backtrace; }
    const FunctionArgs_t& getFunctioArgs() const { return _functionArgs; }
    void addFuncArg(const QByteArray& arg) { _functionArgs.append(arg); }

    const QByteArray& getLocFileName() const { return _locFileName; }
    void setLocFileName(const QByteArray& fileName) { _locFileName = fileName; }
    qint32 getLocLine() const { return _locLine; }
    void setLocLine(qint32 line) { _locLine = line; }
    const QByteArray& getLocFunctionName() const { return _locFunctionName; }
    void setLocFunctionName(const QByteArray& functionName) { _locFunctionName = functionName; }

    const QByteArray& getAttUserData() const { return _attUserData; }
    void setAttUserData(const QByteArray& value) { _attUserData = value; }
    const QByteArray& getAttClass() const { return _attClass; }
    void setAttClass(const QByteArray& value) { _attClass = value; }
    const QByteArray& getAttErrorString() const { return _attErrorString; }
    void setAttErrorString(const QByteArray& value) { _attErrorString = value; }
    qint32 getAttErrorType() const { return _attErrorType; }
    void setAttErrorType(qint32 value) { _attErrorType = value; }
    float getAttLoad() const { return _attLoad; }
    void setAttLoad(float value) { _attLoad = value; }
    // The measured value, its average and the change percentage are three separate inputs. Storing
    // 300 with setAttExecTime and 200 with setAttAvgExecTime leaves the percentage at its former
    // value; the caller works it out and stores it. Memory usage and output size follow the same
    // pattern.
    qint32 getAttExecTime() const { return _attExecTime; }
    void setAttExecTime(qint32 value) { _attExecTime = value; }
    float getAttAvgExecTime() const { return _attAvgExecTime; }
    void setAttAvgExecTime(float value) { _attAvgExecTime = value; }
    float getAttExecTimeChangePercent() const { return _attExecTimeChangePercent; }
    void setAttExecTimeChangePercent(float value) { _attExecTimeChangePercent = value; }
    // Held in 32 bits, so at most 2147483647, whereas KMEventsConfiguration keeps its thresholds
    // as qint64. The caller has to bring a measurement into this range before storing it.
    qint32 getAttMemUsage() const { return _attMemUsage; }
    void setAttMemUsage(qint32 value) { _attMemUsage = value; }
    float getAttAvgMemUsage() const { return _attAvgMemUsage; }
    void setAttAvgMemUsage(float value) { _attAvgMemUsage = value; }
    float getAttMemUsageChangePercent() const { return _attMemUsageChangePercent; }
    void setAttMemUsageChangePercent(float value) { _attMemUsageChangePercent = value; }
    qint32 getAttOutSize() const { return _attOutSize; }
    void setAttOutSize(qint32 value) { _attOutSize = value; }
    float getAttAvgOutSize() const { return _attAvgOutSize; }
    void setAttAvgOutSize(float value) { _attAvgOutSize = value; }
    float getAttOutSizeChangePercent() const { return _attOutSizeChangePercent; }
    void setAttOutSizeChangePercent(float value) { _attOutSizeChangePercent = value; }
    const QByteArray& getAttJavaBacktrace() const { return _attJavaBacktrace; }
    void setAttJavaBacktrace(const QByteArray& value) { _attJavaBacktrace = value; }
    qint32 getAttJobSkew() const { return _attJobSkew; }
    void setAttJobSkew(qint32 value) { _attJobSkew = value; }
    const QByteArray& getExtraData() const { return _extraData; }
    void setExtraData(const QByteArray& value) { _extraData = value; }

    // Id, name and description are stored in one call so that they describe the same rule; there
    // is no setter for a single one. The tracing mode and duration of the rule are not part of it:
    // when an event is matched again, they keep their old values until their own setters are
    // called.
    void setMatchedRule(RuleId_t ruleId, const QByteArray& name, const QByteArray& description)
    {
        _matchedRuleId = ruleId;
        _matchedRuleName = name;
        _matchedRuleDescription = description;
    }
    void getMatchedRule(RuleId_t& ruleId, QByteArray& name, QByteArray& description) const
    {
        ruleId = _matchedRuleId;
        name = _matchedRuleName;
        description = _matchedRuleDescription;
    }
    RuleId_t getMatchedRuleId() const { return _matchedRuleId; }
    const QByteArray& getMatchedRuleName() const { return _matchedRuleName; }
    const QByteArray& getMatchedRuleDescription() const { return _matchedRuleDescription; }
    EventTracingMode_t getMatchedRuleTracingMode() const { return _matchedRuleTracingMode; }
    void setMatchedRuleTracingMode(EventTracingMode_t mode) { _matchedRuleTracingMode = mode; }
    TracingDuration_t getMatchedRuleTracingDuration() const { return _matchedRuleTracingDuration; }
    void setMatchedRuleTracingDuration(TracingDuration_t duration) { _matchedRuleTracingDuration = duration; }
    TracingEventId_t getTracingEventId() const { return _tracingEventId; }
    void setTracingEventId(TracingEventId_t id) { _tracingEventId = id; }
    const QByteArray& getTracingDumpFileName() const { return _tracingDumpFileName; }
    void setTracingDumpFileName(const QByteArray& fileName) { _tracingDumpFileName = fileName; }
    // Adds an instruction after those already present. One entry in one event is enough for
    // KMEventsReport::hasActions to return true.
    void addActionInstructions(const KMActionInstructions& action) { _actionsInstructionList.append(action); }
    const ActionsInstructionList_t& getActionsInstructionsList() const { return _actionsInstructionList; }
    const NodeId_t& getAttNodeId() const { return _attNodeId; }
    void setAttNodeId(const NodeId_t& nodeId) { _attNodeId = nodeId; }
    // KMEventsReport::duplicateEvent copies the whole event, seed included, so the copy shares the
    // seed of its original until a new one is set here.
    qint32 getAttRandomSeed() const { return _attRandomSeed; }
    void setAttRandomSeed(qint32 seed) { _attRandomSeed = seed; }
    const QByteArray& getForceRuleName() const { return _forceRuleName; }
    void setForceRuleName(const QByteArray& name) { _forceRuleName = name; }

private:
    // The lookup may use the private fields directly, bypassing the getters, so check it when a
    // field is renamed or changes its type.
    friend class KMEventsReportValuesLookup;

    // The plain number and flag members have no initialisers here, so the constructor has to set
    // them, while the QByteArray and list members start out empty by themselves. A new field also
    // needs a place in clear, and in both toByteArray and fromByteArray if it is to travel with
    // the report.
    bool _deleted;
    bool _isLight;
    bool _isGroupOfOne;
    EventId_t _eventId;
    IssueId_t _clusterIssueId;
    KMonitorDefines::EVENT_TYPES_t _eventType;
    qint64 _firstOccurance;
    qint64 _lastOccurance;
    Repeats_t _repeats;
    AggKey_t _aggKey;
    KMonitorDefines::EVENT_SEVERITY_t _severity;
    QByteArray _aggHint;
    QByteArray _reporterAggHint;
    KMPhpEventBacktrace _backtrace;
    FunctionArgs_t _functionArgs;
    QByteArray _locFileName;
    qint32 _locLine;
    QByteArray _locFunctionName;
    QByteArray _attUserData;
    QByteArray _attClass;
    QByteArray _attErrorString;
    qint32 _attErrorType;
    float _attLoad;
    qint32 _attExecTime;
    float _attAvgExecTime;
    float _attExecTimeChangePercent;
    qint32 _attMemUsage;
    float _attAvgMemUsage;
    float _attMemUsageChangePercent;
    qint32 _attOutSize;
    float _attAvgOutSize;
    float _attOutSizeChangePercent;
    QByteArray _attJavaBacktrace;
    qint32 _attJobSkew;
    QByteArray _extraData;
    RuleId_t _matchedRuleId;
    QByteArray _matchedRuleName;
    QByteArray _matchedRuleDescription;
    EventTracingMode_t _matchedRuleTracingMode;
    TracingDuration_t _matchedRuleTracingDuration;
    TracingEventId_t _tracingEventId;
    QByteArray _tracingDumpFileName;
    ActionsInstructionList_t _actionsInstructionList;
    NodeId_t _attNodeId;
    qint32 _attRandomSeed;
    QByteArray _forceRuleName;
};

#endif // KMEVENT_H
