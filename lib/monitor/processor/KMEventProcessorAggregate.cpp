/*
 * Decides for each reported event whether it joins earlier ones with the same aggregation key, and
 * passes that verdict along the processor chain in the context. Reports add to the aggregator's
 * records, a flush turns the repeats gathered there into verdicts of their own, and the delete and
 * clear requests remove records. The aggregator is created by the first reloadConfiguration, which
 * must therefore come before any of these calls.
 */
#include "KMEventProcessorAggregate.h"

#include "KException.h"
#include "KMAggregator.h"
#include "KMEventAggKeyDescriptor.h"
#include "KMEventHandler.h"
#include "KMEventProcessorContext.h"
#include "KMEventsReport.h"
#include "KMProcessorReloadConfigurationContext.h"
#include "MonitorLog.h"

namespace
{
/// Hands the verdict to the following stages for one call: it lives on the
/// caller's stack, so the context must not point at it afterwards.
class VerdictInContext
{
public:
    VerdictInContext(KMEventProcessorContext* context, AggResultData* verdict) : _context(context)
    {
        _context->setAggResult(verdict);
    }
    // Runs on an exception from a later stage too, so the context is never left with a pointer to
    // a dead verdict.
    ~VerdictInContext() { _context->setAggResult(nullptr); }
    VerdictInContext(const VerdictInContext&) = delete;
    VerdictInContext& operator=(const VerdictInContext&) = delete;

private:
    KMEventProcessorContext* _context;
};
} // namespace

KMEventProcessorAggregate::KMEventProcessorAggregate(KMProcessor* next)
    : KMProcessor(next),
      _aggregator(nullptr),
      _eventAggKeyDescriptor(nullptr),
      _disableAggregation(false),
      _aggregateUsingRoute(false)
{
}

KMEventProcessorAggregate::~KMEventProcessorAggregate()
{
    delete _aggregator;
    delete _eventAggKeyDescriptor;
}

void KMEventProcessorAggregate::process(KMProcessorContext* context)
{
    dispatch(context, "KMEventProcessorAggregate");
}

KMAggregator& KMEventProcessorAggregate::aggregator() const
{
    // A chain used before its configuration would otherwise crash the worker.
    if (!_aggregator || !_eventAggKeyDescriptor)
        throw KException("KMEventProcessorAggregate used before its configuration was loaded");
    return *_aggregator;
}

// The settings are read on the first call only. Later calls keep the aggregator with its first
// time-to-live and interval and just forget its keys, so counting starts again; the base class is
// called in both cases.
void KMEventProcessorAggregate::reloadConfiguration(KMProcessorReloadConfigurationContext* context)
{
    if (!_aggregator) {
        qint64 ttl = 0;
        qint32 interval = 0;
        bool randomSeed = false;
        bool disableAggregation = false;
        bool useRoute = false;
        context->getAggConfiguration(ttl, interval, randomSeed, disableAggregation, useRoute);
        _disableAggregation = disableAggregation;
        _aggregateUsingRoute = useRoute;
        _aggregator = new KMAggregator(ttl, interval, _disableAggregation);
        _eventAggKeyDescriptor = new KMEventAggKeyDescriptor(randomSeed);
    } else {
        KLOG(MON_LOG, KDebug::KDBG2) << "KMEventProcessorAggregate::reloadConfiguration() clearing all aggregation keys";
        _aggregator->deleteAllAggKeys();
    }
    KMProcessor::reloadConfiguration(context);
}

void KMEventProcessorAggregate::processEventsReport(KMEventProcessorContext* context)
{
    KMAggregator& agg = aggregator();
    KMEventsReport* report = context->getEventsReport();
    if (!report)
        throw KException("KMEventProcessorAggregate::processEventsReport got NULL event");
    KMEventHandler handler(_aggregateUsingRoute);
    handler.setEvent(report);

    KMEvent& event = report->getCurrentEvent();
    AggKey_t key = event.getAggKey();
    KLOG(MON_LOG, KDebug::KDBG2) << "KMEventProcessorAggregate::processEventsReport(): event.getAggKey() returned"
                                 << key;
    // A key the event already carries is used as it is; only an empty one is calculated.
    if (key.isEmpty()) {
        // The handler also stores the key in the event.
        key = handler.calcAggregationKey(*_eventAggKeyDescriptor);
        KLOG(MON_LOG, KDebug::KDBG2) << "KMEventProcessorAggregate::processEventsReport(): calculating agg key:"
                                     << key;
    }

    // Declared before the guard because locals are destroyed in reverse: the context lets go of
    // the verdict first, then the verdict dies.
    AggResultData result;
    agg.aggregate(key, event.getLastOccurance(), result, event.getRepeats(), event.isCreateGroupOfOne());
    VerdictInContext verdict(context, &result);
    KLOG(MON_LOG, KDebug::KDBG2) << "Event repeated" << result.getRepeatCount() << "times. Aggregated: "
                                 << (result.getResult() == AR_AGGREGATED ? "true" : "false");
    passOn(context);
}

// Sends one verdict down the chain for each record that has gained repeats. The records are walked
// in place, so no later stage may add or remove keys during passOn.
void KMEventProcessorAggregate::processFlush(KMEventProcessorContext* context)
{
    KMAggregator& agg = aggregator();
    const qint64 threshold = context->getTimestampThreshold();
    AggHash_t& records = agg.getAggData();
    for (auto it = records.begin(); it != records.end(); ++it) {
        // A threshold of 0 takes in every record. Otherwise only later ones count: with 1000, a
        // record last aggregated at 1000 is skipped and one at 1001 is looked at.
        if (threshold != 0 && it->getLastAgg() <= threshold)
            continue;
        // Has to run before the delta is read, since the test below and the verdict both use its
        // result.
        it->calcRepeatsDelta();
        if (it->getRepeatsDelta() <= 0)
            continue;
        AggResultData result;
        result.setAggKey(it.key());
        result.flushed(it->getRepeats(), it->getRepeatsDelta(), it->getLastAgg());
        // Scoped to one pass of the loop, so each record's verdict is withdrawn before the next is
        // set.
        VerdictInContext verdict(context, &result);
        passOn(context);
    }
}

void KMEventProcessorAggregate::processClearCaching(KMEventProcessorContext* context)
{
    KLOG(MON_LOG, KDebug::KDBG2) << "KMEventProcessorAggregate::processClearCaching()";
    // Records go before the request is passed on, so later stages run with the aggregator already
    // empty.
    aggregator().deleteAllAggKeys();
    passOn(context);
}

void KMEventProcessorAggregate::processDeleteIssue(KMEventProcessorContext* context)
{
    const AggKey_t key = context->getIssueAggKey();
    // Without this, new events with the key would still be counted towards the deleted issue.
    aggregator().deleteAggKey(key);
    passOn(context);
}

void KMEventProcessorAggregate::processDeleteIssues(KMEventProcessorContext* context)
{
    const QList<AggKey_t> keys = context->getIssuesAggKeys();
    aggregator().deleteAggKeys(keys);
    passOn(context);
}
