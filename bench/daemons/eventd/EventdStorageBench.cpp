// First-time monitor events written per second through the event daemon's
// database stage, into SQLite and (when the MariaDB fixture runs, see
// tests/support/mariadb-fixture.sh) into MariaDB, beside the ceiling: plain
// prepared inserts of the same rows in transactions of 500. A new issue
// commits its cluster issue at once, so on MariaDB the same rows committed
// after every event are a second ceiling, that of new issues. Prints each
// case's rate as a share of its database's ceilings at the end, and the
// server's log flush: on a server whose every commit waits for the disk (as
// the benchmark starts the fixture), a new issue's commit is most of its
// time; on the test suite's relaxed server (log flushed once a second) it is
// not, and new issues come near the batch ceiling.
#include "KDb.h"
#include "KDbConnection.h"
#include "KMDatabase.h"
#include "KMDbInitData.h"
#include "KMDbTexts.h"
#include "KMEventProcessorAggregate.h"
#include "KMEventProcessorContext.h"
#include "KMEventProcessorDatabase.h"
#include "KMEventProcessorIterateEvents.h"
#include "KMEventProcessorUnserialize.h"
#include "KMEventsReport.h"
#include "KMProcessorReloadConfigurationContext.h"
#include "MonitorLog.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"

#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlQuery>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace
{
// Events per second of each case's last (measured) run, by case name.
std::map<std::string, double>& rates()
{
    static std::map<std::string, double> byName;
    return byName;
}

/// Times the benchmark loop that follows, for rates().
class RateClock
{
public:
    RateClock(benchmark::State& state, std::string name) : _state(state), _name(std::move(name)) {}
    ~RateClock()
    {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
        if (seconds > 0 && _state.iterations() > 0)
            rates()[_name] = double(_state.iterations()) / seconds;
    }

private:
    benchmark::State& _state;
    std::string _name;
    std::chrono::steady_clock::time_point _start = std::chrono::steady_clock::now();
};

const char* backendName(int backend)
{
    return backend == 1 ? "mariadb" : "sqlite";
}

enum Backend
{
    SQLITE,
    MARIADB
};

/// One database to write into, fresh for every benchmark run.
class BenchDatabase
{
public:
    explicit BenchDatabase(Backend backend)
    {
        if (backend == MARIADB) {
            _server.reset(new TestMariaDb);
            if (!_server->isAvailable())
                return;
            _monitor.reset(new KMDbInitData("MYSQL", _server->database(), _server->host(), uint(_server->port()),
                                            _server->user(), _server->password(), QString(), QString()));
            _deployment.reset(new KMDbInitData(*_monitor));
            QSqlDatabase db = openSchema("bench_schema");
            TestSqlScript::run(db, TestSqlScript::shippedScript(QStringLiteral("monitor_mysql_create_database.sql")));
            db.close();
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase("bench_schema");
        } else {
            _monitor.reset(new KMDbInitData("SQLITE", "", "", 0, "", "", _dir.path(), ""));
            _deployment.reset(new KMDbInitData("SQLITE", "deployment.db", "", 0, "", "", _dir.path(), ""));
        }
        _ready = true;
    }
    ~BenchDatabase() { KMDatabase::release(); }

    bool ready() const { return _ready; }
    /// A connection of its own (named `name`) to the MariaDB schema.
    QSqlDatabase openSchema(const QString& name) const
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QMYSQL", name);
        db.setHostName(_server->host());
        db.setPort(_server->port());
        db.setUserName(_server->user());
        db.setPassword(_server->password());
        db.setDatabaseName(_server->database());
        db.open();
        return db;
    }
    KMDbInitData* monitor() const { return _monitor.get(); }
    KMDbInitData* deployment() const { return _deployment.get(); }

private:
    QTemporaryDir _dir;
    std::unique_ptr<TestMariaDb> _server;
    std::unique_ptr<KMDbInitData> _monitor;
    std::unique_ptr<KMDbInitData> _deployment;
    bool _ready = false;
};

QByteArray reportBytes(const QByteArray& key, KMonitorDefines::EVENT_TYPES_t type)
{
    KMEventsReport report(0, 0);
    report.getRequest().setRequestData("/www/index.php", "shop.example", "shop.example", "/cart", false, true);
    report.getRequest().setSuperGlobals("{\"a\":1}", "{}", "", "{}", "{}", "{\"HTTP_HOST\":\"shop.example\"}", "{}", "");
    report.getRequest().setRequestUid("uid");
    KMEvent& e = report.newEvent();
    e.setAggKey(key);
    e.setIsLight(false);
    e.setEventType(type);
    e.setSeverity(KMonitorDefines::ES_SEVERE);
    e.setRepeats(1);
    e.setLastOccurance(1700000000);
    e.setMatchedRule(1, "Slow request", "slower than 2 s");
    e.addBacktrace("/www/index.php", 10, "Cart", "cart", "checkout", false);
    return report.serialize();
}

/// The daemon's chain from its head, as the consumer thread runs it.
class Chain
{
public:
    explicit Chain(const BenchDatabase& database)
    {
        auto* stage = new KMEventProcessorDatabase("1", nullptr);
        _head.reset(
            new KMEventProcessorUnserialize(new KMEventProcessorIterateEvents(new KMEventProcessorAggregate(stage))));
        KMProcessorReloadConfigurationContext reload;
        reload.setAggConfiguration(3600, 60, false, false, false);
        reload.setDatabaseConfiguration(database.monitor(), 3);
        reload.setDeploymentDatabaseConfiguration(database.deployment(), 3);
        reload.setFuncArgvalueMaxSize(4096);
        _head->reloadConfiguration(&reload);
        _head->startup(&_start);
    }
    ~Chain() { _head->shutdown(&_start); }

    /// newIssues: every event is the first of its key (a new issue, whose
    /// cluster issue the writer commits at once); otherwise deployment
    /// events, first-time every time under one known issue.
    void event(bool newIssue)
    {
        KMEventProcessorContext context(KMEventProcessorContext::PT_EVENTS_REPORT);
        context.setEventsReportBuffer(newIssue ? reportBytes(QByteArray::number(++_n, 16).toUpper().rightJustified(32, '0'),
                                                             KMonitorDefines::EVENT_TYPES_t(1))
                                               : _known);
        _head->process(&context);
    }
    void finalize()
    {
        KMEventProcessorContext finalize(KMEventProcessorContext::PT_FINALIZE_PROCESSING);
        _head->process(&finalize);
    }

private:
    std::unique_ptr<KMProcessor> _head;
    KMEventProcessorContext _start{KMEventProcessorContext::PT_NONE};
    const QByteArray _known =
        reportBytes("00000000000000000000000000000000", KMonitorDefines::ET_DEPL_APP_DEPLOYED_SUCCESSFULLY);
    qint64 _n = 0;
};

/// The ceiling: the rows of one known-issue event (request, event, matched
/// rule, two attributes, request link) as plain prepared inserts, committed
/// every 500 events, as the writer commits a batch, or with `commitEvery` 1
/// after every event, as it commits each new cluster issue.
class CeilingRows
{
public:
    explicit CeilingRows(QSqlDatabase db, int commitEvery = 500)
        : _db(db), _request(db), _event(db), _rule(db), _attribute(db), _link(db), _commitEvery(commitEvery)
    {
        _request.prepare("INSERT INTO requests (host, https, full_url, `get`, post, cookie, var_server, session, uri, "
                         "raw_post_data, files, env, php_version) VALUES (1, 0, 'http://shop.example/cart', "
                         "'{\"a\":1}', '{}', '{}', '{\"HTTP_HOST\":\"shop.example\"}', '', '/cart', '', '{}', '{}', '')");
        _event.prepare("INSERT INTO events (issue_id, request_id, script_id, event_type, severity, agg_key, repeats, "
                       "first_timestamp, last_timestamp, agg_hint, extra_data, tracer_event_num, tracer_dump_file, "
                       "node_id, cluster_issue_id, app_id) VALUES (1, :request, 1, 1, 1, "
                       "'00000000000000000000000000000000', 1, 1700000000, 1700000000, '', '', -1, '', 1, 1, -1)");
        _rule.prepare("INSERT INTO matched_rules (id, event_id, rule_name, rule_description) VALUES (1, :event, "
                      "'Slow request', 'slower than 2 s')");
        _attribute.prepare(
            "INSERT INTO event_attributes (event_id, attribute_id, value_str) VALUES (:event, :id, :value)");
        _link.prepare("INSERT INTO request_uid_to_event_id (request_id_str, request_id, event_id, last_updated) VALUES "
                      "('uid', :request, :event, 1700000000)");
        _db.transaction();
    }

    void event()
    {
        _request.exec();
        const QVariant requestId = _request.lastInsertId();
        _event.bindValue(":request", requestId);
        _event.exec();
        const QVariant eventId = _event.lastInsertId();
        _rule.bindValue(":event", eventId);
        _rule.exec();
        for (int id : {1024, 1025}) {
            _attribute.bindValue(":event", eventId);
            _attribute.bindValue(":id", id);
            _attribute.bindValue(":value", _blob);
            _attribute.exec();
        }
        _link.bindValue(":request", requestId);
        _link.bindValue(":event", eventId);
        _link.exec();
        if (++_inTransaction == _commitEvery) {
            _db.commit();
            _db.transaction();
            _inTransaction = 0;
        }
    }
    void finish() { _db.commit(); }

private:
    QSqlDatabase _db;
    QSqlQuery _request, _event, _rule, _attribute, _link;
    const QByteArray _blob = QByteArray(64, 'x');
    const int _commitEvery;
    int _inTransaction = 0;
};

void firstTimeEvents(benchmark::State& state, Backend backend, bool newIssues)
{
    MON_LOG = KDebug::DEVNULL;
    BenchDatabase database(backend);
    if (!database.ready()) {
        state.SkipWithError("the MariaDB fixture is not running");
        return;
    }
    Chain chain(database);
    {
        RateClock clock(state, std::string(backendName(backend)) + (newIssues ? "_new_issue" : "_known_issue"));
        for (auto _ : state)
            chain.event(newIssues);
        chain.finalize();
    }
    state.SetItemsProcessed(state.iterations());
}

/// "1" when every commit of the server waits for its log on disk (a durable
/// server), "2" or "0" when the log is flushed about once a second.
std::string& serverFlush()
{
    static std::string value;
    return value;
}

void plainInserts(benchmark::State& state, Backend backend, int commitEvery)
{
    BenchDatabase database(backend);
    if (!database.ready()) {
        state.SkipWithError("the MariaDB fixture is not running");
        return;
    }
    KMDatabase::instance()->init(0, database.monitor());
    KDbConnectionPtr conn = KMDatabase::instance()->getDb(0)->getConnection();
    QSqlDatabase db = conn->getDatabase();
    if (database.monitor()->isSqlite())
        for (const QString& s : QString::fromUtf8(KMDbTexts::SqlString).split(';'))
            if (!s.trimmed().isEmpty())
                QSqlQuery(db).exec(s);
    if (!database.monitor()->isSqlite()) {
        QSqlQuery flush(db);
        if (flush.exec(QStringLiteral("SELECT @@innodb_flush_log_at_trx_commit")) && flush.next())
            serverFlush() = flush.value(0).toString().toStdString();
    }
    CeilingRows rows(db, commitEvery);
    {
        RateClock clock(state, std::string(backendName(backend)) + (commitEvery == 1 ? "_ceiling_commit_each" : "_ceiling"));
        for (auto _ : state)
            rows.event();
        rows.finish();
    }
    state.SetItemsProcessed(state.iterations());
}

/// New-issue events and both ceilings' rows event for event in one loop,
/// each in a schema of its own on the same server: all meet the same load,
/// which sequential runs on a shared machine do not. Counters: the
/// microseconds of each and the chain's rate as a share of each ceiling's.
void newIssuesBesideCeiling(benchmark::State& state)
{
    MON_LOG = KDebug::DEVNULL;
    BenchDatabase database(MARIADB);
    BenchDatabase batchDatabase(MARIADB);
    BenchDatabase eachDatabase(MARIADB);
    if (!database.ready() || !batchDatabase.ready() || !eachDatabase.ready()) {
        state.SkipWithError("the MariaDB fixture is not running");
        return;
    }
    double chainSeconds = 0;
    double batchSeconds = 0;
    double eachSeconds = 0;
    {
        QSqlDatabase batchDb = batchDatabase.openSchema("bench_ceiling");
        QSqlDatabase eachDb = eachDatabase.openSchema("bench_ceiling_each");
        Chain chain(database);
        CeilingRows batch(batchDb);
        CeilingRows each(eachDb, 1);
        const auto timed = [](double& seconds, const std::function<void()>& work) {
            const auto start = std::chrono::steady_clock::now();
            work();
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
        for (auto _ : state) {
            timed(chainSeconds, [&] { chain.event(true); });
            timed(batchSeconds, [&] { batch.event(); });
            timed(eachSeconds, [&] { each.event(); });
        }
        chain.finalize();
        batch.finish();
        each.finish();
        batchDb.close();
        eachDb.close();
    }
    QSqlDatabase::removeDatabase("bench_ceiling");
    QSqlDatabase::removeDatabase("bench_ceiling_each");
    const double n = double(state.iterations());
    state.counters["new_issue_us"] = chainSeconds / n * 1e6;
    state.counters["ceiling_us"] = batchSeconds / n * 1e6;
    state.counters["ceiling_commit_each_us"] = eachSeconds / n * 1e6;
    state.counters["share_of_ceiling"] = chainSeconds > 0 ? batchSeconds / chainSeconds : 0;
    state.counters["share_of_ceiling_commit_each"] = chainSeconds > 0 ? eachSeconds / chainSeconds : 0;
    rates()["interleaved_new_issue"] = n / chainSeconds;
    rates()["interleaved_ceiling"] = n / batchSeconds;
    rates()["interleaved_ceiling_commit_each"] = n / eachSeconds;
}
} // namespace

BENCHMARK_CAPTURE(firstTimeEvents, sqlite_known_issue, SQLITE, false)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(firstTimeEvents, sqlite_new_issue, SQLITE, true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(plainInserts, sqlite_ceiling, SQLITE, 500)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(firstTimeEvents, mariadb_known_issue, MARIADB, false)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(firstTimeEvents, mariadb_new_issue, MARIADB, true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(plainInserts, mariadb_ceiling, MARIADB, 500)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(plainInserts, mariadb_ceiling_commit_each, MARIADB, 1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(newIssuesBesideCeiling)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    const bool allRan = benchRunSpecifiedAllRan();
    // "interleaved": MariaDB new issues timed event for event beside the ceilings.
    for (const char* backend : {"sqlite", "mariadb", "interleaved"}) {
        for (const char* ceilingKind : {"_ceiling", "_ceiling_commit_each"}) {
            const auto ceiling = rates().find(std::string(backend) + ceilingKind);
            if (ceiling == rates().end())
                continue;
            const bool each = std::string(ceilingKind) == "_ceiling_commit_each";
            for (const char* kind : {"_known_issue", "_new_issue"}) {
                const auto rate = rates().find(std::string(backend) + kind);
                // The rows committed one event at a time are the ceiling of new issues alone.
                if (rate != rates().end() && (!each || std::string(kind) == "_new_issue"))
                    std::printf("%s%s: %.1f events/s = %.1f%% of the plain-insert ceiling %s (%.1f/s)\n", backend, kind,
                                rate->second, 100.0 * rate->second / ceiling->second,
                                each ? "committed after every event" : "committed every 500 events", ceiling->second);
            }
        }
    }
    if (!serverFlush().empty()) {
        // A new issue commits its cluster issue at once, the batch ceiling once in 500 events: on a
        // server whose commits wait for the disk, that wait is the new issue's floor.
        const auto batch = rates().find("mariadb_ceiling");
        const auto each = rates().find("mariadb_ceiling_commit_each");
        std::printf("MariaDB innodb_flush_log_at_trx_commit=%s (%s)", serverFlush().c_str(),
                    serverFlush() == "1" ? "every commit waits for the disk" : "the log is flushed about once a second");
        if (batch != rates().end() && each != rates().end())
            std::printf("; a commit per event holds the ceiling's rows at %.1f%% of the batch ceiling", 100.0 * each->second / batch->second);
        std::printf("\n");
    }
    return allRan ? 0 : 1;
}
