#ifndef KMEVENTPROCESSORAGGREGATE_H
#define KMEVENTPROCESSORAGGREGATE_H

#include "KMProcessor.h"

class KMAggregator;
class KMEventAggKeyDescriptor;

/// Keys each event (unless it carries a key already), asks the aggregator for
/// its verdict and leaves the verdict in the context for the stages after it.
/// Usable after its first reloadConfiguration, which builds the aggregator.
class KMEventProcessorAggregate : public KMProcessor
{
public:
    explicit KMEventProcessorAggregate(KMProcessor* next);
    ~KMEventProcessorAggregate() override;

    void process(KMProcessorContext* context) override;
    /// First call: reads the aggregation settings and builds the aggregator.
    /// Later calls only make every key start afresh.
    void reloadConfiguration(KMProcessorReloadConfigurationContext* context) override;
    void processEventsReport(KMEventProcessorContext* context) override;
    /// Hands out, one context per key, the occurrences not yet reported.
    void processFlush(KMEventProcessorContext* context) override;
    void processClearCaching(KMEventProcessorContext* context) override;
    void processDeleteIssue(KMEventProcessorContext* context) override;
    void processDeleteIssues(KMEventProcessorContext* context) override;

    KMAggregator* getAggregator() const { return _aggregator; }

private:
    /// Throws KException when the stage was never configured.
    KMAggregator& aggregator() const;

    KMAggregator* _aggregator;
    KMEventAggKeyDescriptor* _eventAggKeyDescriptor;
    bool _disableAggregation;
    bool _aggregateUsingRoute;
};

#endif // KMEVENTPROCESSORAGGREGATE_H
