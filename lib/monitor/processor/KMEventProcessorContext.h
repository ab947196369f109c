#ifndef KMEVENTPROCESSORCONTEXT_H
#define KMEVENTPROCESSORCONTEXT_H

#include "KMProcessorContext.h"
#include "KMonitorDefines.h"

class AggResultData;
class KMEventsReport;
class KMIEventDataExtractor;

/// One piece of work for a chain: what is to be done (the processing type) and
/// what it is done on. The pointers are borrowed for the call.
class KMEventProcessorContext : public KMProcessorContext
{
public:
    enum PROCESSING_TYPE_t : qint32
    {
        PT_NONE = 0,
        PT_FINALIZE_PROCESSING = 1,
        PT_EVENTS_REPORT = 2,
        PT_FLUSH = 3,
        PT_CLEAR_CACHING = 4,
        PT_UPDATE_ISSUE = 5,
        PT_UPDATE_ISSUES = 6,
        PT_DELETE_ISSUE = 7,
        PT_DELETE_ISSUES = 8,
        PT_DELETE_ISSUE_FROM_CACHE = 9
    };

    enum KEY_NAME_t : qint32
    {
        KN_ISSUE_ID = 0,
        KN_ISSUE_STATUS = 1,
        KN_EVENT_TYPE = 2,
        KN_LITE_EVENT_FLAG = 3,
        KN_RULE_MATCHED_FLAG = 4,
        KN_AGG_KEY = 5,
        KN_ISSUE_IDS = 6,
        KN_AGG_KEYS = 7
    };

    explicit KMEventProcessorContext(PROCESSING_TYPE_t processingType);

    PROCESSING_TYPE_t getProcessingType() const { return _processingType; }
    void setEventsReport(KMEventsReport* eventsReport) { _eventsReport = eventsReport; }
    KMEventsReport* getEventsReport() const { return _eventsReport; }
    void setEventsReportBuffer(const EventsReportBuffer_t& buffer) { _eventsReportBuffer = buffer; }
    const EventsReportBuffer_t& getEventsReportBuffer() const { return _eventsReportBuffer; }
    void setAggResult(AggResultData* aggResult) { _aggResult = aggResult; }
    AggResultData* getAggResult() const { return _aggResult; }
    void setEventDataExtractor(KMIEventDataExtractor* extractor) { _eventDataExtractor = extractor; }
    KMIEventDataExtractor* getEventDataExtractor() const { return _eventDataExtractor; }
    void setTimestampThreshold(qint64 threshold) { _timestampThreshold = threshold; }
    qint64 getTimestampThreshold() const { return _timestampThreshold; }
    void setClearDb(bool clearDb) { _clearDb = clearDb; }
    bool getClearDb() const { return _clearDb; }

    // Named parameters: the getters throw when nobody put the key. The two
    // flags are only ever put as true; an absent flag reads as false.
    void setIssueId(IssueId_t issueId) { put(KN_ISSUE_ID, issueId); }
    IssueId_t getIssueId() const { return get(KN_ISSUE_ID).toInt(); }
    void setIssueStatus(qint32 status) { put(KN_ISSUE_STATUS, status); }
    qint32 getIssueStatus() const { return get(KN_ISSUE_STATUS).toInt(); }
    void setEventType(qint32 eventType) { put(KN_EVENT_TYPE, eventType); }
    qint32 getEventType() const { return get(KN_EVENT_TYPE).toInt(); }
    void setLiteEventFlag() { put(KN_LITE_EVENT_FLAG, true); }
    /// Flags are only ever put as true: one nobody put throws like any
    /// missing key, and readers take that as false.
    bool isLiteEvent() const;
    void setRuleMatchedFlag() { put(KN_RULE_MATCHED_FLAG, true); }
    bool isRuleMatched() const;
    void setIssueAggKey(const AggKey_t& aggKey) { put(KN_AGG_KEY, aggKey); }
    AggKey_t getIssueAggKey() const { return get(KN_AGG_KEY).toByteArray(); }
    void setIssuesIds(const QList<IssueId_t>& issueIds);
    QList<IssueId_t> getIssueIds() const;
    void setIssuesAggKeys(const QList<AggKey_t>& aggKeys);
    QList<AggKey_t> getIssuesAggKeys() const;

private:
    PROCESSING_TYPE_t _processingType;
    KMEventsReport* _eventsReport;
    EventsReportBuffer_t _eventsReportBuffer;
    AggResultData* _aggResult;
    KMIEventDataExtractor* _eventDataExtractor;
    qint64 _timestampThreshold;
    bool _clearDb;
};

#endif // KMEVENTPROCESSORCONTEXT_H
