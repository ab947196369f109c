#include "KStatsdeAggregatorBase.h"

KStatsdeAggregatorBase::KStatsdeAggregatorBase() = default;

KStatsdeAggregatorBase::~KStatsdeAggregatorBase() = default;

void KStatsdeAggregatorBase::process(KMessageList&, KDebug::StreamId) {}
