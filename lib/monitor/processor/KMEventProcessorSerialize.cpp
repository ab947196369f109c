#include "KMEventProcessorSerialize.h"

#include "KException.h"
#include "KMEventProcessorContext.h"
#include "KMEventsReport.h"

KMEventProcessorSerialize::KMEventProcessorSerialize(KMProcessor* next) : KMProcessor(next) {}

KMEventProcessorSerialize::~KMEventProcessorSerialize() = default;

void KMEventProcessorSerialize::process(KMProcessorContext* context)
{
    dispatch(context, "KMEventProcessorSerialize");
}

void KMEventProcessorSerialize::processEventsReport(KMEventProcessorContext* context)
{
    const KMEventsReport* report = context->getEventsReport();
    if (!report)
        throw KException("KMEventProcessorSerialize::process got NULL event");
    context->setEventsReportBuffer(report->serialize());
    passOn(context);
}
