/*
 * Writes a one-rule file to a temporary directory, loads it into the shared rule set, then times a
 * loop that refills one report with a single event, runs it through the processor chain, trims it,
 * serializes it and clears it. The chain, the serializer and the report are built once and reused,
 * so whatever they keep between events counts in the figure. The rule set is reached through a
 * static get(), so it must be loaded before the loop and released after it.
 */
#include "KMEventProcessorAggregate.h"
#include "KMEventProcessorApplyRules.h"
#include "KMEventProcessorContext.h"
#include "KMEventProcessorFinalizeEvent.h"
#include "KMEventProcessorSerialize.h"
#include "KMEventRulesSetMgr.h"
#include "KMEventsReport.h"
#include "KMProcessorReloadConfigurationContext.h"
#include "MonitorLog.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

// What every watched PHP request pays at its end for one event: apply rules,
// aggregate, finalize, then serialize the report (the send is measured apart).
// Arg 0: the same problem again and again (counted, withdrawn); arg 1: a
// different problem each time (first occurrences, reported in full).
namespace
{
const char* const s_rules = R"([{"app-id":-1,"rules":[
 {"rule-id":1,"rule-name":"Errors","rule-parent-id":-1,"app-id":-1,"rule-type":"function-error","enabled":true,
  "description":"","severity":1,"rule-url":"","rule-creator":"gui","conditions":[],"actions":[]}]}])";

void BM_EventThroughChainAndSerialize(benchmark::State& state)
{
    MON_LOG = KDebug::DEVNULL;
    KMonitorDefines::loadLookupTables();
    QTemporaryDir dir;
    const QString rulesFile = dir.filePath(QStringLiteral("monitor_rules.json"));
    QFile file(rulesFile);
    if (!file.open(QIODevice::WriteOnly) || file.write(s_rules) < 0) {
        state.SkipWithError("cannot write the rules file");
        return;
    }
    // Closing flushes what QFile still buffers; the loader opens the file by name and could
    // otherwise read it incomplete.
    file.close();
    KMEventRulesSetMgr::get()->loadRulesFromFile(QFile::encodeName(rulesFile), true);
    KMEventRulesSetMgr::get()->selectAppId(-1);

    // Each stage takes its successor in the constructor and nullptr ends the chain, so the loop
    // calls process() on the outermost stage only.
    KMEventProcessorApplyRules chain(QFile::encodeName(rulesFile),
                                     new KMEventProcessorAggregate(new KMEventProcessorFinalizeEvent(nullptr)));
    KMProcessorReloadConfigurationContext reload;
    reload.setAggConfiguration(300, 300, false, false, true);
    chain.reloadConfiguration(&reload);
    // Kept out of the chain because trimm() has to run on the report between finalizing and
    // serializing.
    KMEventProcessorSerialize serialize(nullptr);

    KMEventsReport report(0, 0);
    const bool unique = state.range(0) == 1;
    qint32 line = 0;
    for (auto _ : state) {
        report.getRequest().setRequestData("/var/www/index.php", "srv", "example.com", "/shop/cart", true, true);
        KMEvent& event = report.newEvent();
        event.setEventType(KMonitorDefines::ET_FUNCTION_ERROR);
        event.setLocation("/var/www/lib/Cart.php", 120, "fopen", "");
        // The pre-increment gives 1, 2 and so on to 9999, then 0, so with arg 1 a location comes
        // back after 10000 events; with arg 0 it stays 120.
        event.setLocLine(unique ? (++line % 10000) : 120);
        event.setFirstOccurance(1000);
        event.setLastOccurance(1000);
        event.setRepeats(1);
        KMEventProcessorContext perEvent(KMEventProcessorContext::PT_EVENTS_REPORT);
        perEvent.setEventsReport(&report);
        chain.process(&perEvent);
        report.trimm();
        KMEventProcessorContext perReport(KMEventProcessorContext::PT_EVENTS_REPORT);
        perReport.setEventsReport(&report);
        serialize.process(&perReport);
        benchmark::DoNotOptimize(perReport.getEventsReportBuffer().size());
        // Without this the next newEvent() would add to the old events and each pass would
        // serialize a longer report.
        report.clear();
    }
    KMEventRulesSetMgr::release();
}
BENCHMARK(BM_EventThroughChainAndSerialize)->Arg(0)->Arg(1);
} // namespace

KOVO_BENCHMARK_MAIN();
