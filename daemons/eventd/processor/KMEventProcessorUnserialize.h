#ifndef KMEVENTPROCESSORUNSERIALIZE_H
#define KMEVENTPROCESSORUNSERIALIZE_H

#include "KMEventsReport.h"
#include "KMProcessor.h"

/// Head of the event daemon's chain: reads the serialized report of the
/// context into the stage's one report, which the stages after it work on.
/// A context that carries a report already read goes on as it is.
class KMEventProcessorUnserialize : public KMProcessor
{
public:
    explicit KMEventProcessorUnserialize(KMProcessor* next);
    ~KMEventProcessorUnserialize() override;

    void process(KMProcessorContext* context) override;
    void processEventsReport(KMEventProcessorContext* context) override;

private:
    KMEventsReport _eventsReport;
};

#endif // KMEVENTPROCESSORUNSERIALIZE_H
