#ifndef TESTPHPEVENTSREPORTER_H
#define TESTPHPEVENTSREPORTER_H

#include "ChainTestSupport.h"
#include "KMEventProcessorAggregate.h"
#include "KMEventProcessorApplyRules.h"
#include "KMEventProcessorContext.h"
#include "KMEventProcessorFinalizeEvent.h"
#include "KMEventsReport.h"
#include "KMEventsReporter.h"
#include "KMProcessorReloadConfigurationContext.h"
#include "KMonitorExtConfig.h"

#include <functional>

/// The extension manager's configuration on a listener's transport (a socket
/// path or a tcp:// URI), with its shared statistics under `tmpDir`.
inline KMonitorExtConfig managerConfig(const QString& transport, const QString& tmpDir)
{
    const QString uri =
        transport.startsWith(QLatin1String("tcp://")) ? transport : QStringLiteral("unix://") + transport;
    return KMonitorExtConfig(uri, 1 << 20, 300, QString(), QString(), QStringLiteral("monitor_"), tmpDir);
}

/// The monitor extension's reporter as far as the chain is concerned, played
/// by the tests: each raised event runs through apply rules, aggregate and
/// finalize; an event no rule matched is withdrawn.
class TestPhpEventsReporter : public KMEventsReporter
{
public:
    struct Outcome
    {
        bool ruleMatched;
        bool liteEvent;
    };

    TestPhpEventsReporter(KMonitorDefines::CallerContext context, const QByteArray& rulesFile, qint64 ttl = 300,
                          qint32 interval = 300)
        : KMEventsReporter(context, 0, 0),
          _chain(new KMEventProcessorApplyRules(
              rulesFile, new KMEventProcessorAggregate(new KMEventProcessorFinalizeEvent(nullptr))))
    {
        KMProcessorReloadConfigurationContext reload;
        reload.setAggConfiguration(ttl, interval, false, false, true);
        _chain->reloadConfiguration(&reload);
    }
    ~TestPhpEventsReporter() override { delete _chain; }

    /// A new event of the type, filled by `fill`, run through the chain.
    Outcome raise(KMonitorDefines::EVENT_TYPES_t type, const std::function<void(KMEvent&)>& fill = {})
    {
        KMEvent& event = newEvent(type);
        if (fill)
            fill(event);
        KMEventProcessorContext context(KMEventProcessorContext::PT_EVENTS_REPORT);
        context.setEventsReport(_eventsReport);
        context.setEventDataExtractor(_eventDataExtractor);
        _chain->process(&context);
        const bool matched = flagOrFalse(context, &KMEventProcessorContext::isRuleMatched);
        if (!matched)
            _eventsReport->deleteLatestEvent();
        return {matched, flagOrFalse(context, &KMEventProcessorContext::isLiteEvent)};
    }

    void deleteAllEvents() override
    {
        ++clearCachingRuns;
        KMEventProcessorContext context(KMEventProcessorContext::PT_CLEAR_CACHING);
        _chain->process(&context);
    }

    /// What module shutdown does before its last report.
    void flush(qint64 threshold)
    {
        KMEventProcessorContext context(KMEventProcessorContext::PT_FLUSH);
        context.setEventsReport(_eventsReport);
        context.setTimestampThreshold(threshold);
        _chain->process(&context);
    }

    int clearCachingRuns = 0;

private:
    KMProcessor* _chain;
};

#endif // TESTPHPEVENTSREPORTER_H
