#ifndef KMEVENTPROCESSORFINALIZEEVENT_H
#define KMEVENTPROCESSORFINALIZEEVENT_H

#include "KMProcessor.h"

/// The last stage of the per-event chain: shapes the event for the report by
/// the aggregator's verdict. A first occurrence gets its heavy data, a
/// reporting point becomes a light event with the occurrences since the last
/// one, a counted occurrence is withdrawn, and the end of a period leaves a
/// closing record beside the new occurrence.
class KMEventProcessorFinalizeEvent : public KMProcessor
{
public:
    explicit KMEventProcessorFinalizeEvent(KMProcessor* next);
    ~KMEventProcessorFinalizeEvent() override;

    void process(KMProcessorContext* context) override;
    void processEventsReport(KMEventProcessorContext* context) override;
    /// Adds one summary event per flushed key to the report.
    void processFlush(KMEventProcessorContext* context) override;
};

#endif // KMEVENTPROCESSORFINALIZEEVENT_H
