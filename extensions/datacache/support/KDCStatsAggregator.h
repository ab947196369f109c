#ifndef KDCSTATSAGGREGATOR_H
#define KDCSTATSAGGREGATOR_H

#include "KStatsdeAggregatorBase.h"

/// The data cache's messages go to the daemon as they were added: no merging.
class KDCStatsAggregator : public KStatsdeAggregatorBase
{
public:
    ~KDCStatsAggregator() override;
    void process(KMessageList& messages, KDebug::StreamId stream) override;
};

#endif // KDCSTATSAGGREGATOR_H
