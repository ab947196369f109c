#include "KMEventProcessorFinalizeEvent.h"

#include "AggResultData.h"
#include "KException.h"
#include "KMEventProcessorContext.h"
#include "KMEventsReport.h"
#include "KMIEventDataExtractor.h"

namespace
{
void firstTime(KMEventProcessorContext* context, KMEventsReport* report)
{
    report->getCurrentEvent().setIsLight(false);
    if (KMIEventDataExtractor* extractor = context->getEventDataExtractor()) {
        extractor->fillSuperGlobals(report);
        extractor->fillBacktrace(report);
        extractor->fillFuncParams(report);
    }
}

void requireReportAndVerdict(KMEventProcessorContext* context)
{
    if (!context->getEventsReport() || !context->getAggResult())
        throw KException("KMEventProcessorFinalizeEvent::process got NULL event");
}
} // namespace

KMEventProcessorFinalizeEvent::KMEventProcessorFinalizeEvent(KMProcessor* next) : KMProcessor(next) {}

KMEventProcessorFinalizeEvent::~KMEventProcessorFinalizeEvent() = default;

void KMEventProcessorFinalizeEvent::process(KMProcessorContext* context)
{
    dispatch(context, "KMEventProcessorFinalizeEvent");
}

void KMEventProcessorFinalizeEvent::processEventsReport(KMEventProcessorContext* context)
{
    requireReportAndVerdict(context);
    const AggResultData& verdict = *context->getAggResult();
    KMEventsReport* report = context->getEventsReport();
    switch (verdict.getResult()) {
    case AR_FIRST_TIME:
        firstTime(context, report);
        break;
    case AR_REPORTING_POINT:
        context->setLiteEventFlag();
        report->getCurrentEvent().setRepeats(verdict.getRepeatCountDelta());
        break;
    case AR_AGGREGATED:
        context->setLiteEventFlag();
        report->deleteLatestEvent();
        break;
    case AR_TTL_ELAPSED:
        if (verdict.getRepeatCountDelta() > 0) {
            // The report's events keep their addresses: the event that was
            // current becomes the closing record of the ended period, and its
            // copy, now current, is the new occurrence.
            KMEvent& closing = report->getCurrentEvent();
            report->duplicateEvent();
            closing.setFirstOccurance(verdict.getPrevOccurrence());
            closing.setLastOccurance(verdict.getPrevOccurrence());
            closing.setRepeats(verdict.getRepeatCountDelta());
        }
        report->getCurrentEvent().setRepeats(1);
        firstTime(context, report);
        break;
    default:
        break;
    }
}

void KMEventProcessorFinalizeEvent::processFlush(KMEventProcessorContext* context)
{
    requireReportAndVerdict(context);
    const AggResultData& verdict = *context->getAggResult();
    KMEvent& event = context->getEventsReport()->newEvent();
    event.setAggKey(verdict.getAggKey());
    event.setRepeats(verdict.getRepeatCountDelta());
    event.setLastOccurance(verdict.getPrevOccurrence());
}
