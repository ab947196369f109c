// The node agent when it has nothing to do: one idle main-loop pass (reload
// of the reloadable directives, a new temporary connection, the claim probe,
// the idle event, the node-status read, the scheduler enabler and the pending
// events; the wait is 0 ms) beside one pass of a plain sleep loop (the same
// 0 ms wait alone), on SQLite and (when the MariaDB fixture runs, see
// tests/support/mariadb-fixture.sh) on MariaDB. Counters: CPU microseconds per
// pass of each loop and their ratio, the agent's idle CPU load at the default
// 1 s interval, and the statements one pass executes through the database
// layer (counted from its query log in a separate, untimed run; the two
// SQLite pragmas of a new connection come on top).
#include "KDb.h"
#include "KDbConnection.h"
#include "KDebug.h"
#include "KSafeSqlQuery.h"
#include "NCA.h"
#include "NCAConfig.h"
#include "NCADbInitData.h"
#include "NCALog.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <memory>

namespace
{
const int kPasses = 200;

enum Backend
{
    SQLITE,
    MARIADB
};

class BenchNCA : public NCA
{
public:
    explicit BenchNCA(QCoreApplication* app) : NCA(app, 0, nullptr) {}
    int serviceMain(int, char**) override { return 0; }
    void plainSleepPass() { waitForSignals(0); }
};

double cpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

/// A fresh installation whose node database is laid out, the agent's
/// configuration and pool, as its start-up leaves them.
class BenchAgent
{
public:
    BenchAgent(QCoreApplication* app, Backend backend, bool countStatements)
    {
        if (!_install.isValid())
            return;
        if (backend == MARIADB) {
            _server.reset(new TestMariaDb);
            if (!_server->isAvailable())
                return;
            _install.writeFile(QStringLiteral("etc/kovo_database.ini"),
                               QStringLiteral("kovo.database.type=MYSQL\nkovo.database.host_name=%1\n"
                                              "kovo.database.port=%2\nkovo.database.name=%3\nkovo.database.user=%4\n"
                                              "kovo.database.password=%5\n")
                                   .arg(_server->host())
                                   .arg(_server->port())
                                   .arg(_server->database(), _server->user(), _server->password())
                                   .toUtf8());
        }
        TestFiles::setIniDirectives(_install.path(QStringLiteral("etc/KovoGlobalDirectives.ini")),
                                    {{"kovo.database.debug.enable", countStatements ? "1" : "0"},
                                     {"kovo.database.debug.processes",
                                      QCoreApplication::applicationName().toUtf8()}});
        KSafeSqlQuery::initDebugMode(_install.root());

        delete NCA::_config;
        NCA::_config = new NCAConfig(_install.path(QStringLiteral("etc/nca.ini")));
        if (!NCA::_config->loadINISettings())
            return;
        KDebug::setDebugLevel(NCA_LOG, KDebug::KERROR);
        _nca.reset(new BenchNCA(app));
        NCADbInitData settings(*NCA::_config);
        _db.reset(new KDb(&settings));
        _nca->_db = _db.get();
        KDbConnectionPtr conn = _db->getTemporaryConnection();
        if (!conn)
            return;
        QSqlDatabase handle = conn->getDatabase();
        const char* script = backend == MARIADB ? "share/nca_mysql_create_schema.sql" : "share/nca_sqlite_create_schema.sql";
        if (!TestSqlScript::run(handle, _install.path(QString::fromLatin1(script))))
            return;
        _nca->_reloadableDirectives.setLog(NCA_LOG);
        _nca->_reloadableDirectives.addDirective(QStringLiteral("kovo_monitor.gui_host_name"),
                                                 QStringLiteral("%1/eventd.ini").arg(NCA::_config->_confDir),
                                                 KSReloadableDirectives::TYPE_STRING, nullptr, &NCA::OnChangedDirective);
        _ready = true;
    }
    ~BenchAgent()
    {
        if (_nca)
            _nca->_db = nullptr;
        _nca.reset();
        _db.reset();
        delete NCA::_config;
        NCA::_config = nullptr;
        KSafeSqlQuery::initDebugMode(QString());
    }

    bool ready() const { return _ready; }
    BenchNCA& nca() { return *_nca; }
    /// Lines of the database layer's query log ("query_<program>.log" in the log directory).
    int loggedStatements() const
    {
        int lines = 0;
        const QDir logs(_install.path(QStringLiteral("var/log")));
        for (const QString& name : logs.entryList({QStringLiteral("query_*.log")}, QDir::Files))
            lines += TestFiles::read(logs.filePath(name)).count('\n');
        return lines;
    }

private:
    TestInstallation _install;
    std::unique_ptr<TestMariaDb> _server;
    std::unique_ptr<KDb> _db;
    std::unique_ptr<BenchNCA> _nca;
    bool _ready = false;
};

void idlePass(benchmark::State& state, Backend backend)
{
    int argc = 1;
    char name[] = "NCAMainLoopBench";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    double statementsPerPass = 0;
    {
        // The debugged process also prints every statement; not wanted here.
        const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        BenchAgent counting(&app, backend, true);
        if (!counting.ready()) {
            state.SkipWithError("database not available");
            return;
        }
        counting.nca().mainLoopPass(0);
        const int before = counting.loggedStatements();
        for (int i = 0; i < 10; ++i)
            counting.nca().mainLoopPass(0);
        statementsPerPass = double(counting.loggedStatements() - before) / 10;
        qInstallMessageHandler(previous);
    }

    BenchAgent agent(&app, backend, false);
    if (!agent.ready()) {
        state.SkipWithError("database not available");
        return;
    }
    double passCpu = 0, sleepCpu = 0, passWall = 0;
    long passes = 0;
    for (auto _ : state) {
        double start = cpuSeconds();
        const auto wallStart = std::chrono::steady_clock::now();
        for (int i = 0; i < kPasses; ++i)
            agent.nca().mainLoopPass(0);
        passCpu += cpuSeconds() - start;
        passWall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        start = cpuSeconds();
        for (int i = 0; i < kPasses; ++i)
            agent.nca().plainSleepPass();
        sleepCpu += cpuSeconds() - start;
        passes += kPasses;
    }
    const double passUs = passCpu / double(passes) * 1e6;
    const double sleepUs = sleepCpu / double(passes) * 1e6;
    state.counters["idle_pass_cpu_us"] = passUs;
    state.counters["plain_sleep_pass_cpu_us"] = sleepUs;
    state.counters["idle_pass_wall_us"] = passWall / double(passes) * 1e6;
    state.counters["ratio_pass_vs_sleep"] = sleepUs > 0 ? passUs / sleepUs : 0;
    state.counters["idle_cpu_load_pct_at_1s_interval"] = passUs / 1e6 * 100;
    state.counters["statements_per_pass"] = statementsPerPass;
    state.counters["connections_per_pass"] = 1;
}

void BM_NCAIdleMainLoopPass_SQLite_vs_PlainSleepLoop(benchmark::State& state)
{
    idlePass(state, SQLITE);
}
void BM_NCAIdleMainLoopPass_MariaDb_vs_PlainSleepLoop(benchmark::State& state)
{
    idlePass(state, MARIADB);
}
} // namespace

BENCHMARK(BM_NCAIdleMainLoopPass_SQLite_vs_PlainSleepLoop)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NCAIdleMainLoopPass_MariaDb_vs_PlainSleepLoop)->Iterations(5)->Unit(benchmark::kMillisecond);
KOVO_BENCHMARK_MAIN();
