#include "StatmodCollectors.h"

#include "ReqbarEventHandler.h"
#include "ReqbarFuncStatsHandler.h"
#include "StatmodDirectives.h"

std::unique_ptr<ReqbarEventHandler> StatmodCollectors::s_events;
std::unique_ptr<ReqbarFuncStatsHandler> StatmodCollectors::s_funcStats;

void StatmodCollectors::create(KDebug::StreamId log, int collectOptions)
{
    s_events.reset(new ReqbarEventHandler(log, (collectOptions & COLLECT_BREAKDOWN) != 0));
    if (collectOptions & COLLECT_FUNCTIONS)
        s_funcStats.reset(new ReqbarFuncStatsHandler(log));
}

void StatmodCollectors::release()
{
    s_events.reset();
    s_funcStats.reset();
}
