#include "KDCStatsAggregator.h"

KDCStatsAggregator::~KDCStatsAggregator() = default;

void KDCStatsAggregator::process(KMessageList&, KDebug::StreamId)
{
}
