/*
 * Times reportFunctionErrorEvent from inside a running request. The benchmark body writes the
 * rules and privacy files, starts a host, registers a module with one native function and runs a
 * single request whose script reaches that function through two nested calls. The timing loop sits
 * in that function, so the benchmark state, the reporter and the mode are handed to it through
 * file-level variables, set just before the request. Starting and stopping the host stay outside
 * the timed loop.
 */
#include "KMEventRulesSetMgr.h"
#include "KMEventsReport.h"
#include "KMPhpEventDataExtractor.h"
#include "KMPhpEventsReporter.h"
#include "KMonitorExtMgr.h"
#include "KovoHost.h"
#include "MonitorLog.h"
#include "kovo_engine.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

// One event through the monitor extension's reporter and chain inside a
// request whose super-globals have a realistic size. Arg 0: the same problem
// again (aggregated, withdrawn: the gate, the location and the chain); arg 1:
// a new problem each time (a first occurrence: super-globals serialized and
// filtered, backtrace, arguments).
namespace
{
// The app-id of -1 is the one selectAppId(-1) picks after loading. With no conditions, the rule
// asks nothing of an event beyond its type.
const char* const s_rules = R"([{"app-id":-1,"rules":[
 {"rule-id":1,"rule-name":"Errors","rule-parent-id":-1,"app-id":-1,"rule-type":"function-error","enabled":true,
  "description":"","severity":1,"rule-url":"","rule-creator":"gui","conditions":[],"actions":[]}]}])";

// Both pointers borrow objects that live in the benchmark function's frame, so they are usable
// only while runRequest is on the stack.
benchmark::State* s_state = nullptr;
KMPhpEventsReporter* s_reporter = nullptr;
bool s_unique = false;

KIF_FUNCTION(bench_loop)
{
    // Steps back to the caller's frame for the whole loop, so the reporter finds the script's call
    // stack as the current one and not this native function's own frame.
    kovo_execute_data* self = EG(current_execute_data);
    EG(current_execute_data) = execute_data->prev_execute_data;
    KMPhpEventDataExtractor* extractor = static_cast<KMPhpEventDataExtractor*>(s_reporter->getEventDataExtractor());
    extractor->initialize();
    qint64 n = 0;
    for (auto _ : *s_state) {
        // There is no pause in the timing, so the figure for new problems includes setting the
        // hint and the finalize and initialize pair. The counter is raised before use: the hints
        // run "1", "2", "3", and none repeats within a run of the loop.
        if (s_unique) {
            // A new problem, and a new request's worth of data gathering.
            s_reporter->setAggHint(QByteArray::number(++n));
            extractor->finalize();
            extractor->initialize();
        }
        benchmark::DoNotOptimize(s_reporter->reportFunctionErrorEvent("cannot open stream"));
        // Empties the report after each event, so that events do not pile up over the iterations.
        // This too is part of the measured time.
        s_reporter->getEventsReport()->clear();
    }
    // The engine must get its own frame back before this function returns to it.
    EG(current_execute_data) = self;
}

const kovo_function_entry bench_functions[] = {KOVO_FE(bench_loop, nullptr) KOVO_FE_END};

kovo_module_entry bench_module = {KOVO_MODULE_HEADER_EX(KOVO_MODULE_API_NO_71),
                                  "reporter bench",
                                  bench_functions,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  "1.0",
                                  KOVO_MODULE_FOOTER_EX(KOVO_MODULE_BUILD_ID_71)};

// A POST with a query string, cookies, headers and a form body, so the super-globals have
// something to hold.
QJsonObject benchRequest()
{
    QJsonObject headers{{"Host", "shop.example"},
                        {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)"},
                        {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
                        {"Accept-Language", "en-US,en;q=0.5"},
                        {"Referer", "https://shop.example/cart.php?step=1&coupon=SPRING"},
                        {"Cookie", "PHPSESSID=0123456789abcdef0123456789abcdef; theme=dark; cart=42; consent=all; lang=en"}};
    QByteArray body;
    // Gives field0 forty times 'a', field1 forty times 'b', up to field19 with 't'; only the first
    // goes without a leading '&'. That makes 969 bytes, and the two fields added below bring the
    // body to 1292.
    for (int i = 0; i < 20; i++) {
        body += (i ? "&" : "") + QByteArray("field") + QByteArray::number(i) + "=" + QByteArray(40, char('a' + i));
    }
    // The password field's name fits the *pass* pattern in the privacy keys file, so the filter
    // has a match to deal with.
    body += "&password=hunter2&note=" + QByteArray(300, 'n');
    // checkout is called by handle and itself calls bench_loop, so the backtrace has nested user
    // calls to walk, with string, integer, float and array arguments.
    QJsonObject inner{{"call", "checkout"},
                      {"file", "/var/www/shop/lib/Cart.php"},
                      {"def_line", 100},
                      {"args", QJsonArray{"basket-42", 3, 19.99, QJsonArray{"a", "b", "c"}}},
                      {"body", QJsonArray{QJsonObject{{"call", "bench_loop"}, {"line", 120}}}}};
    QJsonObject outer{{"call", "handle"},
                      {"file", "/var/www/shop/index.php"},
                      {"def_line", 10},
                      {"args", QJsonArray{"/cart.php"}},
                      {"body", QJsonArray{inner}}};
    return QJsonObject{{"method", "POST"},
                       {"uri", "/cart.php?step=2&item=42&qty=1&ref=newsletter&utm_source=mail"},
                       {"file", "/var/www/shop/index.php"},
                       {"headers", headers},
                       {"body", QString::fromLatin1(body)},
                       {"script", QJsonArray{outer}}};
}

void BM_ReporterEventWithRequestData(benchmark::State& state)
{
    MON_LOG = KDebug::DEVNULL;
    QTemporaryDir dir;
    qputenv("KOVO_TMPDIR", QFile::encodeName(dir.path()));
    const QString rulesFile = dir.filePath(QStringLiteral("monitor_rules.json"));
    QFile file(rulesFile);
    QFile keys(dir.filePath(QStringLiteral("kovo_privacy_keys.txt")));
    if (!file.open(QIODevice::WriteOnly) || file.write(s_rules) < 0 || !keys.open(QIODevice::WriteOnly)
        || keys.write("*pass*\n*token*\n") < 0) {
        state.SkipWithError("cannot write the rules or privacy files");
        return;
    }
    // QFile buffers its writes: closing puts the content on disk before the host starts and the
    // rules are loaded by path.
    file.close();
    keys.close();
    KovoHost::Options options;
    options.recordCalls = false;
    options.extensionManager = false;
    options.defines << QStringLiteral("kovo.conf_dir=%1").arg(dir.path()) << QStringLiteral("kovo.enable_privacy=1");
    KovoHost host(options);
    QString error;
    if (!host.startup(&error)) {
        state.SkipWithError(error.toUtf8().constData());
        return;
    }
    // Registered once the host is up and before the request, whose script calls bench_loop by
    // name.
    kovo_register_module_ex(&bench_module);
    kovo_startup_module_ex(&bench_module);

    KMonitorDefines::loadLookupTables();
    KMEventRulesSetMgr::get()->loadRulesFromFile(QFile::encodeName(rulesFile), true);
    KMEventRulesSetMgr::get()->selectAppId(-1);
    KMonitorExtMgr::init(KMonitorExtConfig(QStringLiteral("events.sock"), 1 << 20, 300, QString(), QString(),
                                          QStringLiteral("monitor_"), dir.path()));
    KMPhpEventsReporter reporter(KMonitorDefines::MONITOR_UI_EXT, QFile::encodeName(rulesFile),
                                 QFile::encodeName(dir.path()), 300, 300, false, 0, 0, false, true);
    // bench_loop casts the reporter's extractor to this very type without a check, so another type
    // here needs a change there.
    reporter.setEventDataExtractor(new KMPhpEventDataExtractor());
    // Leaves only function errors enabled, the type that the loop raises and the rule names.
    reporter.getConfiguration()._enabledEventTypesBM = KMonitorDefines::ETBM_FUNCTION_ERROR;
    reporter.enableEventReporting();
    s_reporter = &reporter;
    s_state = &state;
    s_unique = state.range(0) == 1;
    // The whole benchmark loop runs within this one request.
    host.runRequest(benchRequest());
    s_state = nullptr;
    s_reporter = nullptr;
    KMonitorExtMgr::destroy();
    KMEventRulesSetMgr::release();
    host.shutdown();
    qunsetenv("KOVO_TMPDIR");
}
BENCHMARK(BM_ReporterEventWithRequestData)->Arg(0)->Arg(1);
} // namespace

KOVO_BENCHMARK_MAIN();
