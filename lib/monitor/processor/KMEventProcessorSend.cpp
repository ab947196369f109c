#include "KMEventProcessorSend.h"

#include "KException.h"
#include "KMEventProcessorContext.h"
#include "KMNetworkClient.h"

KMEventProcessorSend::KMEventProcessorSend(KMProcessor* next, KMNetworkClient* networkClient)
    : KMProcessor(next), _networkClient(networkClient)
{
}

KMEventProcessorSend::~KMEventProcessorSend() = default;

void KMEventProcessorSend::process(KMProcessorContext* context)
{
    dispatch(context, "KMEventProcessorSend");
}

void KMEventProcessorSend::processEventsReport(KMEventProcessorContext* context)
{
    if (!_networkClient)
        throw KException("Failed to Send Message");
    _networkClient->send(context->getEventsReportBuffer());
    passOn(context);
}
