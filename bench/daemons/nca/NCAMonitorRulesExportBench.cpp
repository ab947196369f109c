// Building the monitor rules file from the node database: 100 installed
// applications with 50 rules each (plus 50 global rules), 3 triggers per
// rule, one rule-level condition, one condition and one action per trigger.
// The model loads rule by rule and trigger by trigger, one statement each;
// the reference is one join query over the four rule tables that reads every
// row. Counters: "statements" run on the node database by one export,
// "join_rows" read by the reference, "x_join" the export's time over the
// join's (best of 5 runs each, same process, same file).
#include "KDCommon.h"
#include "KDbConnection.h"
#include "KDbConnectionPtr.h"
#include "KovoDbSQliteInfo.h"
#include "NCA.h"
#include "NCAConfig.h"
#include "NCALog.h"
#include "NCAMonitorRulesFile.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlDriver>
#include <QtSql/QSqlQuery>

#include "BenchMain.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>

namespace
{
// With the constants below this makes 100 * 50 + 50 = 5050 rules, 15150 triggers, 20200 conditions
// (one per rule and one per trigger) and 15150 actions.
const int kApps = 100;
const int kRulesPerApp = 50;
const int kGlobalRules = 50;
const int kTriggersPerRule = 3;

// Runs the script piece by piece, cut at every semicolon, so a script given here must not have one
// inside a literal, a comment or a trigger body.
void runScript(QSqlDatabase& db, const QString& path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    const QString script = QString::fromUtf8(file.readAll());
    QSqlQuery q(db);
    for (const QString& statement : script.split(QLatin1Char(';'))) {
        // The text after the last semicolon is usually just a line break, which is no statement.
        if (!statement.trimmed().isEmpty())
            q.exec(statement);
    }
}

// Lays out a temporary installation with two filled SQLite databases, the deployment one and the
// node's, and keeps the node connection open for the benchmark. Rules refer to applications by
// APP_ID, so both databases use the ids 1 to kApps.
class ExportDb
{
public:
    ExportDb()
    {
        NCA_LOG = KDebug::DEVNULL;
        KD_LOG = KDebug::DEVNULL;
        const QString root = _dir.path();
        QDir().mkpath(root + QStringLiteral("/etc"));
        QDir().mkpath(root + QStringLiteral("/var/db"));
        NCA::_config = new NCAConfig(root + QStringLiteral("/etc/nca.ini"));
        KovoDbSQliteInfo::get(root).setKovoInstallDir(root);

        QSqlDatabase deployment =
            KovoDbSQliteInfo::get(root).connection(KovoDbSQliteInfo::APD, QStringLiteral("setup"));
        runScript(deployment, QStringLiteral(KOVO_SOURCE_DIR "/dist/share/deployment_sqlite_create_database.sql"));
        QSqlQuery d(deployment);
        // One transaction for all rows, as SQLite would otherwise commit after each insert.
        d.exec(QStringLiteral("BEGIN"));
        for (int app = 1; app <= kApps; ++app) {
            d.exec(
                QStringLiteral("insert into deployment_apps (app_id, base_url) values (%1, 'http://a%1/')").arg(app));
            d.exec(QStringLiteral("insert into deployment_apps_versions (app_version_id, app_id) values (%1, %1)")
                       .arg(app));
            d.exec(QStringLiteral(
                       "insert into deployment_app_status (app_version_id, status, node_id) values (%1, 'ACTIVE', 0)")
                       .arg(app));
        }
        d.exec(QStringLiteral("COMMIT"));
        // Lets go of the query's hold on the connection before that is closed.
        d = QSqlQuery();
        KovoDbSQliteInfo::get(root).close(deployment);

        _db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("nca"));
        _db.setDatabaseName(root + QStringLiteral("/var/db/nca.db"));
        _db.open();
        runScript(_db, QStringLiteral(KOVO_SOURCE_DIR "/dist/share/nca_sqlite_create_schema.sql"));
        QSqlQuery q(_db);
        // Each rule takes 11 inserts (itself, its condition, and three for each of its 3
        // triggers), so 55550 inserts share this one commit.
        q.exec(QStringLiteral("BEGIN"));
        int ruleId = 0;
        int triggerId = 0;
        // Ids are counted here and not read back, so that child rows can name their parent. Both
        // counters start at 1 after the increment, which leaves 0 free to mean "none": a
        // rule-level condition has TRIGGER_ID 0, a trigger's condition has RULE_ID 0.
        auto addRule = [&](int appId) {
            ++ruleId;
            q.exec(QStringLiteral("insert into NCA_MONITOR_RULES values (%1, 'function-error', -1, %2, 'rule %1', 1, "
                                  "'description', 'http://gui/rules/%1', 1)")
                       .arg(ruleId)
                       .arg(appId));
            q.exec(QStringLiteral("insert into NCA_MONITOR_RULE_CONDITIONS (RULE_ID, TRIGGER_ID, OPERATION, ATTRIBUTE, "
                                  "OPERAND) values (%1, 0, 'string-contains', 'uri', '/shop')")
                       .arg(ruleId));
            for (int t = 0; t < kTriggersPerRule; ++t) {
                ++triggerId;
                q.exec(QStringLiteral("insert into NCA_MONITOR_RULE_TRIGGERS values (%1, %2, %3)")
                           .arg(triggerId)
                           .arg(ruleId)
                           .arg(t));
                // The operand grows with the severity: 1000, 2000 and 3000 for t = 0, 1 and 2.
                q.exec(QStringLiteral(
                           "insert into NCA_MONITOR_RULE_CONDITIONS (RULE_ID, TRIGGER_ID, OPERATION, ATTRIBUTE, "
                           "OPERAND) values (0, %1, 'number-greater-than', 'exec-time', '%2')")
                           .arg(triggerId)
                           .arg(1000 * (t + 1)));
                q.exec(QStringLiteral("insert into NCA_MONITOR_ACTIONS (TRIGGER_ID, ACTION_TYPE, ACTION_URL, SEND_TO, "
                                      "TRACING_DURATION) values (%1, 0, '', 'ops@example.com', 0)")
                           .arg(triggerId));
            }
        };
        // Global rules carry the application id -1 and take the rule ids 1 to 50; application 1
        // then gets 51 to 100.
        for (int i = 0; i < kGlobalRules; ++i)
            addRule(-1);
        for (int app = 1; app <= kApps; ++app) {
            for (int i = 0; i < kRulesPerApp; ++i)
                addRule(app);
        }
        q.exec(QStringLiteral("COMMIT"));
        // Built from the same QSqlDatabase that db() hands out; a trace set on that handle can
        // only see the export's statements while both share one connection.
        _conn = KDbConnectionPtr(new KDbConnection(_db), false);
    }

    KDbConnectionPtr conn() const { return _conn; }
    QSqlDatabase db() const { return _db; }
    QString confDir() const { return _dir.path() + QStringLiteral("/etc"); }

private:
    // Declared first and so destroyed last: the directory outlives the members that work in it.
    QTemporaryDir _dir;
    QSqlDatabase _db;
    KDbConnectionPtr _conn;
};

// Built on the first call and kept until the program ends, which keeps the filling out of the
// timed loops. A second instance would replace the connection named "nca" under the first.
ExportDb& exportDb()
{
    static ExportDb db;
    return db;
}

// SQLite calls this as a traced statement starts to run; the context pointer is the counter given
// at registration.
int countStatement(unsigned, void* counter, void*, void*)
{
    ++*static_cast<int*>(counter);
    return 0;
}

// The driver's QVariant holds a sqlite3 pointer, so its data is the address of that pointer and is
// dereferenced once. Needs an open connection of the SQLite driver.
sqlite3* handleOf(const QSqlDatabase& db)
{
    const QVariant handle = db.driver()->handle();
    return *static_cast<sqlite3* const*>(handle.constData());
}

// Every row of the four tables that the export needs, in the order it writes them.
int readWithOneJoin(const QSqlDatabase& db)
{
    QSqlQuery q(db);
    // Rows are read once in order, so Qt need not cache them.
    q.setForwardOnly(true);
    // Each trigger meets two conditions, its rule's and its own, and one action: 3 * 2 * 1 = 6
    // rows per rule, 30300 in all. The OR cannot match by the 0 ids, as no rule or trigger has id
    // 0.
    q.exec(QStringLiteral(
        "select r.*, t.*, c.*, a.* from NCA_MONITOR_RULES r "
        "left join NCA_MONITOR_RULE_TRIGGERS t on t.RULE_ID = r.RULE_ID "
        "left join NCA_MONITOR_RULE_CONDITIONS c on c.RULE_ID = r.RULE_ID or c.TRIGGER_ID = t.TRIGGER_ID "
        "left join NCA_MONITOR_ACTIONS a on a.TRIGGER_ID = t.TRIGGER_ID "
        "order by r.APP_ID, r.RULE_ID, t.SEVERITY desc, t.TRIGGER_ID, c.CONDITION_ID, a.ACTION_ID"));
    int rows = 0;
    // Column counts of the four tables in select order, 24 in all; a column added to the schema
    // has to be added here or it goes unread.
    const int columns = 9 + 3 + 6 + 6;
    while (q.next()) {
        for (int i = 0; i < columns; ++i)
            benchmark::DoNotOptimize(q.value(i));
        ++rows;
    }
    return rows;
}

double secondsOf(const std::function<void()>& work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e9;
}

// Counts the statements in an untimed export first, then times the join, then the export.
void BM_MonitorRulesExport_100Apps50Rules3Triggers_vsOneJoin(benchmark::State& state)
{
    ExportDb& db = exportDb();
    int statements = 0;
    sqlite3_trace_v2(handleOf(db.db()), SQLITE_TRACE_STMT, countStatement, &statements);
    const QByteArray rules = NCAMonitorRulesFile::build(db.conn());
    // The trace goes off before any timing, so the callback adds nothing to either side.
    sqlite3_trace_v2(handleOf(db.db()), 0, nullptr, nullptr);

    // Larger than any real run, so the first measurement replaces it.
    double bestJoin = 1e9;
    int joinRows = 0;
    for (int i = 0; i < 5; ++i)
        bestJoin = std::min(bestJoin, secondsOf([&] { joinRows = readWithOneJoin(db.db()); }));

    double bestExport = 1e9;
    // bestExport comes from the inner timer, which makes it comparable with bestJoin; the
    // framework's own time is reported separately.
    for (auto _ : state) {
        const double seconds = secondsOf([&] { benchmark::DoNotOptimize(NCAMonitorRulesFile::build(db.conn())); });
        bestExport = std::min(bestExport, seconds);
    }
    state.counters["statements"] = statements;
    state.counters["file_bytes"] = rules.size();
    state.counters["join_rows"] = joinRows;
    state.counters["join_ms"] = bestJoin * 1e3;
    // Best over best, to keep out runs slowed by other load: 300 ms against 100 ms gives 3.
    state.counters["x_join"] = bestExport / bestJoin;
}
// Five iterations match the five join runs, so both minimums are taken from equally many samples.
BENCHMARK(BM_MonitorRulesExport_100Apps50Rules3Triggers_vsOneJoin)->Iterations(5)->Unit(benchmark::kMillisecond);
} // namespace

KOVO_BENCHMARK_MAIN();
