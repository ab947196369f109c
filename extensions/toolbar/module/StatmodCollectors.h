#ifndef STATMODCOLLECTORS_H
#define STATMODCOLLECTORS_H

#include "KDebug.h"

#include <memory>

class ReqbarEventHandler;
class ReqbarFuncStatsHandler;

/// The process's event collector and function statistics, made at module
/// start-up and released at shutdown (null while absent).
class StatmodCollectors
{
public:
    static void create(KDebug::StreamId log, int collectOptions);
    static void release();
    static ReqbarEventHandler* events() { return s_events.get(); }
    static ReqbarFuncStatsHandler* funcStats() { return s_funcStats.get(); }

private:
    static std::unique_ptr<ReqbarEventHandler> s_events;
    static std::unique_ptr<ReqbarFuncStatsHandler> s_funcStats;
};

#endif // STATMODCOLLECTORS_H
