// The issues module's expiry purge on SQLite over 100,000 event groups (20,000
// issues of 5 groups, each group with its request, backtrace, attribute,
// matched rule and function argument): the whole transaction of
// KMonitorUIExtMgr::deleteOldClusterIssues, candidates, dump paths, keys, the
// delete and the orphan sweep with its index drop and recreation. Expiring
// every group takes the rebuild of cluster_issues (above 10,000 removed
// groups); expiring 9,000 takes the NOT IN delete. Two references, each on a
// fresh copy of the same database file: the plain delete of the expired event
// groups alone ("floor_*"), and plain deletes of every row the expiry removes
// (the groups, their requests, backtraces, attributes, matched rules and
// arguments, and the issues and cluster issues left without groups) by key
// range in one transaction ("same_rows_*"). The ratios printed are the
// purge's time over each reference's, of wall times and of this thread's CPU
// times ("*_cpu_ratio", steadier on a busy machine).
#include "KMDatabase.h"
#include "KMonitorUIExtConfig.h"
#include "KMonitorUIExtMgr.h"
#include "MonitorLog.h"
#include "TestInstallation.h"
#include "TestSqlScript.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

namespace
{
const int Issues = 20000;
const int GroupsPerIssue = 5;
const qint64 Old = 1000000;

// The template database, made once, and the working copy the purges run on.
class PurgeDatabase
{
public:
    PurgeDatabase()
    {
        MON_LOG = KDebug::DEVNULL;
        _template = _dir.filePath("template.db");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "purge_bench_fill");
            db.setDatabaseName(_template);
            db.open();
            QString error;
            if (!TestSqlScript::run(db, TestInstallation::sourceDir() + "/dist/share/create_monitor_db.sql", &error))
                std::fprintf(stderr, "schema: %s\n", qPrintable(error));
            db.transaction();
            QSqlQuery cluster(db), issue(db), request(db), event(db), backtrace(db), attribute(db), rule(db), arg(db);
            cluster.prepare("INSERT INTO cluster_issues (id, agg_key) VALUES (?, ?)");
            issue.prepare("INSERT INTO issues (id, agg_key, node_id, rule_name, event_type, severity, repeats, "
                          "first_timestamp, last_timestamp, full_url, status, cluster_issue_id) VALUES (?, ?, 0, ?, 2, 1, "
                          "5, 0, 0, '/x', 2, ?)");
            request.prepare("INSERT INTO requests (id, host, full_url) VALUES (?, 1, '/x')");
            event.prepare("INSERT INTO events (event_id, issue_id, request_id, script_id, event_type, severity, agg_key, "
                          "repeats, first_timestamp, last_timestamp, tracer_dump_file, node_id, cluster_issue_id) VALUES "
                          "(?, ?, ?, 0, 2, 1, ?, 1, ?, ?, ?, 0, ?)");
            backtrace.prepare("INSERT INTO backtraces (event_id, static_call, function_name) VALUES (?, 0, 'f')");
            attribute.prepare("INSERT INTO event_attributes (event_id, attribute_id, value_str) VALUES (?, 1, 'v')");
            rule.prepare("INSERT INTO matched_rules (event_id, id, rule_name) VALUES (?, 1, 'r')");
            arg.prepare("INSERT INTO func_args (event_id, argno, argvalue) VALUES (?, 0, 'a')");
            int group = 0;
            for (int i = 1; i <= Issues; ++i) {
                const QString key = QString("%1").arg(i, 32, 10, QChar('0'));
                cluster.addBindValue(i);
                cluster.addBindValue(key);
                cluster.exec();
                issue.addBindValue(i);
                issue.addBindValue(key);
                issue.addBindValue(QString("Rule %1").arg(i % 7));
                issue.addBindValue(i);
                issue.exec();
                for (int e = 0; e < GroupsPerIssue; ++e) {
                    ++group;
                    request.addBindValue(group);
                    request.exec();
                    // Group g is g seconds old in "age" units: the first
                    // `expired` groups are older than any cut-off below Old + expired.
                    event.addBindValue(group);
                    event.addBindValue(i);
                    event.addBindValue(group);
                    event.addBindValue(key);
                    event.addBindValue(Old + group);
                    event.addBindValue(Old + group);
                    event.addBindValue(group % 10 == 0 ? QString("/dumps/%1.trx").arg(group) : QString());
                    event.addBindValue(i);
                    event.exec();
                    for (QSqlQuery* dependent : {&backtrace, &attribute, &rule, &arg}) {
                        dependent->addBindValue(group);
                        dependent->exec();
                    }
                }
            }
            db.commit();
            db.close();
        }
        QSqlDatabase::removeDatabase("purge_bench_fill");
    }

    QString dir() const { return _dir.path(); }
    QString working() const { return _dir.filePath("monitor.db"); }
    void reset() const
    {
        QFile::remove(working());
        QFile::copy(_template, working());
    }

private:
    QTemporaryDir _dir;
    QString _template;
};

const PurgeDatabase& database()
{
    static const PurgeDatabase db;
    return db;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

struct Spent {
    double wall = 0;
    double cpu = 0;
};

// Runs plain statements in one transaction on a fresh connection to the
// working copy; the time they took.
Spent plainDelete(const PurgeDatabase& db, const QStringList& statements)
{
    Spent spent;
    {
        QSqlDatabase sql = QSqlDatabase::addDatabase("QSQLITE", "purge_bench_floor");
        sql.setDatabaseName(db.working());
        sql.open();
        const auto start = std::chrono::steady_clock::now();
        const double cpu = threadCpuSeconds();
        sql.transaction();
        QSqlQuery query(sql);
        for (const QString& statement : statements)
            query.exec(statement);
        sql.commit();
        spent.wall = secondsSince(start);
        spent.cpu = threadCpuSeconds() - cpu;
        sql.close();
    }
    QSqlDatabase::removeDatabase("purge_bench_floor");
    return spent;
}

// The first reference: the expired event groups alone, by one statement.
QString deleteOfTheGroups(int expired)
{
    return QString("DELETE FROM events WHERE last_timestamp < %1").arg(Old + expired + 1);
}

// The second reference: every row the expiry removes, by plain statements over
// their keys (group g is event g, request g and the dependents of event g;
// issue i holds groups 5i-4..5i).
QStringList deletesOfTheSameRows(int expired)
{
    const QString lastGroup = QString::number(expired);
    const QString lastIssue = QString::number(expired / GroupsPerIssue);
    return {deleteOfTheGroups(expired),
            "DELETE FROM requests WHERE id <= " + lastGroup,
            "DELETE FROM backtraces WHERE event_id <= " + lastGroup,
            "DELETE FROM event_attributes WHERE event_id <= " + lastGroup,
            "DELETE FROM matched_rules WHERE event_id <= " + lastGroup,
            "DELETE FROM func_args WHERE event_id <= " + lastGroup,
            "DELETE FROM issues WHERE id <= " + lastIssue,
            "DELETE FROM cluster_issues WHERE id <= " + lastIssue};
}

// The expiry of the groups older than Old + expired through the manager,
// beside the plain delete of the same groups; the benchmark's time is the
// expiry's.
void BM_ExpiryPurgeAgainstPlainDelete(benchmark::State& state)
{
    const int expired = static_cast<int>(state.range(0));
    const PurgeDatabase& db = database();
    KMonitorUIExtConfig config;
    config._networkClientParameter = QFile::encodeName(db.dir() + "/commands.sock");
    config._dbType = "SQLITE";
    config._dbDir = db.dir();
    KMonitorUIExtMgr::init(config);
    KMonitorUIExtMgr* manager = KMonitorUIExtMgr::getInstance();
    const QDateTime cutOff = QDateTime::fromSecsSinceEpoch(Old + expired + 1);
    quint32 removed = 0;
    Spent purgeTotal;
    Spent floorTotal;
    Spent sameRowsTotal;
    for (auto _ : state) {
        KMDatabase::instance()->releaseDb();
        db.reset();
        manager->reconnectToDb(false);
        QList<QByteArray> paths;
        QList<QString> keys;
        const auto start = std::chrono::steady_clock::now();
        const double cpu = threadCpuSeconds();
        removed = manager->deleteOldClusterIssues(0, cutOff, paths, keys);
        const double purge = secondsSince(start);
        purgeTotal.cpu += threadCpuSeconds() - cpu;
        benchmark::DoNotOptimize(paths);
        KMDatabase::instance()->releaseDb();
        db.reset();
        const Spent floor = plainDelete(db, {deleteOfTheGroups(expired)});
        db.reset();
        const Spent sameRows = plainDelete(db, deletesOfTheSameRows(expired));
        if (removed != quint32(expired))
            state.SkipWithError("the expiry removes every old group");
        state.SetIterationTime(purge);
        purgeTotal.wall += purge;
        floorTotal.wall += floor.wall;
        floorTotal.cpu += floor.cpu;
        sameRowsTotal.wall += sameRows.wall;
        sameRowsTotal.cpu += sameRows.cpu;
    }
    KMonitorUIExtMgr::destroy();
    KMDatabase::release();
    state.counters["groups_removed"] = removed;
    state.counters["floor_ms"] = benchmark::Counter(floorTotal.wall * 1000, benchmark::Counter::kAvgIterations);
    state.counters["floor_ratio"] = floorTotal.wall > 0 ? purgeTotal.wall / floorTotal.wall : 0;
    state.counters["floor_cpu_ratio"] = floorTotal.cpu > 0 ? purgeTotal.cpu / floorTotal.cpu : 0;
    state.counters["same_rows_ms"] = benchmark::Counter(sameRowsTotal.wall * 1000, benchmark::Counter::kAvgIterations);
    state.counters["same_rows_ratio"] = sameRowsTotal.wall > 0 ? purgeTotal.wall / sameRowsTotal.wall : 0;
    state.counters["same_rows_cpu_ratio"] = sameRowsTotal.cpu > 0 ? purgeTotal.cpu / sameRowsTotal.cpu : 0;
}
BENCHMARK(BM_ExpiryPurgeAgainstPlainDelete)
    ->ArgName("groups")
    ->Arg(Issues * GroupsPerIssue)
    ->Arg(9000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
} // namespace

KOVO_BENCHMARK_MAIN();
