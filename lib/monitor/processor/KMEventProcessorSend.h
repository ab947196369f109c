#ifndef KMEVENTPROCESSORSEND_H
#define KMEVENTPROCESSORSEND_H

#include "KMProcessor.h"

class KMNetworkClient;

/// Sends the serialized report of the context to the event daemon through a
/// network client that the chain's builder owns.
class KMEventProcessorSend : public KMProcessor
{
public:
    KMEventProcessorSend(KMProcessor* next, KMNetworkClient* networkClient);
    ~KMEventProcessorSend() override;

    void process(KMProcessorContext* context) override;
    /// The client's exceptions pass through; the report is then lost.
    void processEventsReport(KMEventProcessorContext* context) override;

private:
    KMNetworkClient* _networkClient;
};

#endif // KMEVENTPROCESSORSEND_H
