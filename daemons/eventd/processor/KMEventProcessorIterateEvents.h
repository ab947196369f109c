#ifndef KMEVENTPROCESSORITERATEEVENTS_H
#define KMEVENTPROCESSORITERATEEVENTS_H

#include "KMProcessor.h"

/// Hands a report down the chain once per event, the report's cursor on it.
class KMEventProcessorIterateEvents : public KMProcessor
{
public:
    explicit KMEventProcessorIterateEvents(KMProcessor* next);

    void process(KMProcessorContext* context) override;
    void processEventsReport(KMEventProcessorContext* context) override;
};

#endif // KMEVENTPROCESSORITERATEEVENTS_H
