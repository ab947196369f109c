/*
 * Repeats the rest of the chain for each event: later stages read the current event from the
 * shared report, so the cursor moves only after passOn returns. A null or empty report stops here.
 */
#include "KMEventProcessorIterateEvents.h"

#include "KMEventProcessorContext.h"
#include "KMEventsReport.h"

KMEventProcessorIterateEvents::KMEventProcessorIterateEvents(KMProcessor* next) : KMProcessor(next)
{
}

void KMEventProcessorIterateEvents::process(KMProcessorContext* context)
{
    dispatch(context, "KMEventProcessorIterateEvents");
}

void KMEventProcessorIterateEvents::processEventsReport(KMEventProcessorContext* context)
{
    KMEventsReport* report = context->getEventsReport();
    if (!report || report->numOfEvents() == 0)
        return;
    report->firstEvent();
    do {
        passOn(context);
    } while (report->nextEvent());
}
