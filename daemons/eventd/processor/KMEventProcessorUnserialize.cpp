#include "KMEventProcessorUnserialize.h"

#include "KMEventProcessorContext.h"
#include "MonitorLog.h"

KMEventProcessorUnserialize::KMEventProcessorUnserialize(KMProcessor* next)
    : KMProcessor(next), _eventsReport(0, 0)
{
}

KMEventProcessorUnserialize::~KMEventProcessorUnserialize() = default;

void KMEventProcessorUnserialize::process(KMProcessorContext* context)
{
    dispatch(context, "KMEventProcessorUnserialize");
}

void KMEventProcessorUnserialize::processEventsReport(KMEventProcessorContext* context)
{
    if (context->getEventsReport()) {
        // The caller read the report already (the daemon checks every report
        // before it is stored): it is not read a second time.
        passOn(context);
        return;
    }

    // Emptied on every way out, so no report ever mixes with the next one.
    struct Emptier
    {
        KMEventsReport& report;
        ~Emptier() { report.clear(); }
    } emptier{_eventsReport};

    _eventsReport.clear();
    if (!_eventsReport.unserialize(context->getEventsReportBuffer())) {
        // A short or damaged report is dropped whole: none of its events is trusted.
        kDebugWarning(MON_LOG) << "KMEventProcessorUnserialize::processEventsReport-> Dropping a malformed events "
                                  "report of"
                               << context->getEventsReportBuffer().size() << "bytes";
        return;
    }
    context->setEventsReport(&_eventsReport);
    passOn(context);
    context->setEventsReport(nullptr);
}
