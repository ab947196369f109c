#ifndef KSTATSDEAGGREGATORBASE_H
#define KSTATSDEAGGREGATORBASE_H

#include "KDebug.h"
#include "KMessageBase.h"

/// Rewrites a batch in place just before it is sent; the base leaves it.
class KStatsdeAggregatorBase
{
public:
    KStatsdeAggregatorBase();
    virtual ~KStatsdeAggregatorBase();
    virtual void process(KMessageList& messages, KDebug::StreamId stream);
};

#endif // KSTATSDEAGGREGATORBASE_H
