#include "KMEventRulesSet.h"
#include "KMonitorDefines.h"
#include "MonitorLog.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

// Every PHP worker loads the rules file: its cost must grow with the number
// of entries, not with its square. Arg: rule entries in the file, spread over
// ten applications, each rule with two conditions and one action.
namespace
{
QByteArray rulesFile(int entries)
{
    QByteArray content = "[";
    const int perApplication = entries / 10;
    for (int app = 0; app < 10; ++app) {
        content += (app ? ",{\"app-id\":" : "{\"app-id\":") + QByteArray::number(app) + ",\"rules\":[";
        for (int i = 0; i < perApplication; ++i) {
            content += (i ? ",{\"rule-id\":" : "{\"rule-id\":") + QByteArray::number(app * perApplication + i) +
                       ",\"rule-name\":\"r\",\"rule-parent-id\":-1,\"app-id\":" + QByteArray::number(app) +
                       ",\"rule-type\":\"function-error\",\"enabled\":true,\"description\":\"\",\"severity\":1,"
                       "\"rule-url\":\"\",\"rule-creator\":\"gui\",\"conditions\":["
                       "{\"attribute\":\"function-name\",\"operation\":\"string-contains\",\"operand\":\"x\"},"
                       "{\"attribute\":\"url\",\"operation\":\"string-starts-with\",\"operand\":\"/a\"}],"
                       "\"actions\":[{\"action-type\":2,\"url\":\"http://127.0.0.1/\"}]}";
        }
        content += "]}";
    }
    return content + "]";
}

void BM_LoadRulesFile(benchmark::State& state)
{
    MON_LOG = KDebug::DEVNULL;
    KMonitorDefines::loadLookupTables();
    const QByteArray content = rulesFile(int(state.range(0)));
    for (auto _ : state) {
        KMEventRulesSet set;
        benchmark::DoNotOptimize(set.load(content));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LoadRulesFile)->Arg(10000)->Arg(40000)->Arg(80000)->Unit(benchmark::kMillisecond)->Complexity();
} // namespace

KOVO_BENCHMARK_MAIN();
