#ifndef KMEVENTPROCESSORSERIALIZE_H
#define KMEVENTPROCESSORSERIALIZE_H

#include "KMProcessor.h"

/// Puts the byte form of the context's events report into the context.
class KMEventProcessorSerialize : public KMProcessor
{
public:
    explicit KMEventProcessorSerialize(KMProcessor* next);
    ~KMEventProcessorSerialize() override;

    void process(KMProcessorContext* context) override;
    /// Throws KException "KMEventProcessorSerialize::process got NULL event"
    /// when the context holds no report.
    void processEventsReport(KMEventProcessorContext* context) override;
};

#endif // KMEVENTPROCESSORSERIALIZE_H
