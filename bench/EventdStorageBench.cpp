// First-time monitor events written per second through the event daemon's
// database stage, into SQLite and (when the MariaDB fixture runs, see
// tests/support/mariadb-fixture.sh) into MariaDB, beside the ceiling: plain
// prepared inserts of the same rows in transactions of 500.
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

#include <benchmark/benchmark.h>

#include <memory>

namespace
{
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
            QSqlDatabase db = QSqlDatabase::addDatabase("QMYSQL", "bench_schema");
            db.setHostName(_server->host());
            db.setPort(_server->port());
            db.setUserName(_server->user());
            db.setPassword(_server->password());
            db.setDatabaseName(_server->database());
            db.open();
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

/// Events through the chain's head, as the consumer thread sends them.
/// newIssues: every event is the first of its key (a new issue, whose
/// cluster issue the writer commits at once); otherwise deployment events,
/// first-time every time under one known issue.
void firstTimeEvents(benchmark::State& state, Backend backend, bool newIssues)
{
    MON_LOG = KDebug::DEVNULL;
    BenchDatabase database(backend);
    if (!database.ready()) {
        state.SkipWithError("the MariaDB fixture is not running");
        return;
    }
    auto* stage = new KMEventProcessorDatabase("1", nullptr);
    std::unique_ptr<KMProcessor> head(
        new KMEventProcessorUnserialize(new KMEventProcessorIterateEvents(new KMEventProcessorAggregate(stage))));
    KMProcessorReloadConfigurationContext reload;
    reload.setAggConfiguration(3600, 60, false, false, false);
    reload.setDatabaseConfiguration(database.monitor(), 3);
    reload.setDeploymentDatabaseConfiguration(database.deployment(), 3);
    reload.setFuncArgvalueMaxSize(4096);
    head->reloadConfiguration(&reload);
    KMEventProcessorContext start(KMEventProcessorContext::PT_NONE);
    head->startup(&start);

    const QByteArray known = reportBytes("00000000000000000000000000000000", KMonitorDefines::ET_DEPL_APP_DEPLOYED_SUCCESSFULLY);
    qint64 n = 0;
    for (auto _ : state) {
        KMEventProcessorContext context(KMEventProcessorContext::PT_EVENTS_REPORT);
        context.setEventsReportBuffer(
            newIssues ? reportBytes(QByteArray::number(++n, 16).toUpper().rightJustified(32, '0'),
                                    KMonitorDefines::EVENT_TYPES_t(1))
                      : known);
        head->process(&context);
    }
    KMEventProcessorContext finalize(KMEventProcessorContext::PT_FINALIZE_PROCESSING);
    head->process(&finalize);
    head->shutdown(&start);
    state.SetItemsProcessed(state.iterations());
}

/// The ceiling: the rows of one known-issue event (request, event, matched
/// rule, two attributes, request link) as plain prepared inserts, committed
/// every 500 events.
void plainInserts(benchmark::State& state, Backend backend)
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
    QSqlQuery request(db), event(db), rule(db), attribute(db), link(db);
    request.prepare("INSERT INTO requests (host, https, full_url, `get`, post, cookie, var_server, session, uri, "
                    "raw_post_data, files, env, php_version) VALUES (1, 0, 'http://shop.example/cart', '{\"a\":1}', "
                    "'{}', '{}', '{\"HTTP_HOST\":\"shop.example\"}', '', '/cart', '', '{}', '{}', '')");
    event.prepare("INSERT INTO events (issue_id, request_id, script_id, event_type, severity, agg_key, repeats, "
                  "first_timestamp, last_timestamp, agg_hint, extra_data, tracer_event_num, tracer_dump_file, node_id, "
                  "cluster_issue_id, app_id) VALUES (1, :request, 1, 1, 1, '00000000000000000000000000000000', 1, "
                  "1700000000, 1700000000, '', '', -1, '', 1, 1, -1)");
    rule.prepare("INSERT INTO matched_rules (id, event_id, rule_name, rule_description) VALUES (1, :event, "
                 "'Slow request', 'slower than 2 s')");
    attribute.prepare("INSERT INTO event_attributes (event_id, attribute_id, value_str) VALUES (:event, :id, :value)");
    link.prepare("INSERT INTO request_uid_to_event_id (request_id_str, request_id, event_id, last_updated) VALUES "
                 "('uid', :request, :event, 1700000000)");
    const QByteArray blob(64, 'x');
    int inTransaction = 0;
    db.transaction();
    for (auto _ : state) {
        request.exec();
        const QVariant requestId = request.lastInsertId();
        event.bindValue(":request", requestId);
        event.exec();
        const QVariant eventId = event.lastInsertId();
        rule.bindValue(":event", eventId);
        rule.exec();
        for (int id : {1024, 1025}) {
            attribute.bindValue(":event", eventId);
            attribute.bindValue(":id", id);
            attribute.bindValue(":value", blob);
            attribute.exec();
        }
        link.bindValue(":request", requestId);
        link.bindValue(":event", eventId);
        link.exec();
        if (++inTransaction == 500) {
            db.commit();
            db.transaction();
            inTransaction = 0;
        }
    }
    db.commit();
    state.SetItemsProcessed(state.iterations());
}
} // namespace

BENCHMARK_CAPTURE(firstTimeEvents, sqlite_known_issue, SQLITE, false)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(firstTimeEvents, sqlite_new_issue, SQLITE, true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(plainInserts, sqlite_ceiling, SQLITE)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(firstTimeEvents, mariadb_known_issue, MARIADB, false)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(firstTimeEvents, mariadb_new_issue, MARIADB, true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(plainInserts, mariadb_ceiling, MARIADB)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
