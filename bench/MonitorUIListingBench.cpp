// One page of 50 issues over 100,000 event rows on SQLite, as the issues
// module lists them (a temporary connection per call, the page of ids in a
// temporary table, the record query, then the trace-file and application-id
// lookups of every listed issue), beside the floor: the page and record
// queries alone on an open connection. Also a count with a free-text filter,
// which scans the whole table.
#include "KMDatabase.h"
#include "KMDbInitData.h"
#include "KMUIDbHandler.h"
#include "MonitorLog.h"
#include "TestInstallation.h"
#include "TestSqlScript.h"

#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

namespace
{
// Fills one SQLite file on the first call of database(), and the benchmarks then time reads of its
// rows. Two of them go through KMUIDbHandler and need the description that ListingDatabase
// registers with KMDatabase, so they call database() before making a handler. The floor opens the
// same file by path and runs its own SQL, which puts both page listings on the same rows. After
// the fill, the shown code writes only to the floor's temporary table.
const int Issues = 2000;
const int EventsPerIssue = 50;

// A monitor.db of Issues issues with EventsPerIssue event rows each, made once.
class ListingDatabase
{
public:
    // Fills the file through a private connection, closes and removes that connection, and only
    // then registers the directory with KMDatabase, so the handler's connections meet a finished,
    // committed file.
    ListingDatabase()
    {
        MON_LOG = KDebug::DEVNULL;
        const QString file = _dir.filePath("monitor.db");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "listing_bench_fill");
            db.setDatabaseName(file);
            db.open();
            QString error;
            if (!TestSqlScript::run(db, TestInstallation::sourceDir() + "/dist/share/create_monitor_db.sql", &error))
                std::fprintf(stderr, "schema: %s\n", qPrintable(error));
            // One transaction around the 2000 + 2000 + 100,000 inserts; without it SQLite would
            // commit each row by itself and the fill would take far longer.
            db.transaction();
            QSqlQuery cluster(db), issue(db), event(db);
            cluster.prepare("INSERT INTO cluster_issues (id, agg_key) VALUES (?, ?)");
            issue.prepare("INSERT INTO issues (agg_key, node_id, rule_name, event_type, severity, repeats, "
                          "first_timestamp, last_timestamp, agg_hint, full_url, function_name, file_name, line, status, "
                          "cluster_issue_id) VALUES (?, 7, ?, ?, 1, 0, 0, 0, 'hint', ?, 'f', '/www/x.php', 3, 2, ?)");
            event.prepare("INSERT INTO events (issue_id, request_id, script_id, event_type, severity, agg_key, repeats, "
                          "first_timestamp, last_timestamp, agg_hint, tracer_dump_file, node_id, cluster_issue_id, app_id) "
                          "VALUES (?, 0, 0, ?, 1, ?, 1, ?, ?, 'hint', '', 7, ?, ?)");
            for (int i = 1; i <= Issues; ++i) {
                // The number padded with zeros to 32 characters, so issue 19 gets thirty zeros and
                // then 19. The cluster row, the issue row and the issue's events all carry the
                // same key.
                const QString key = QString("%1").arg(i, 32, 10, QChar('0'));
                cluster.addBindValue(i);
                cluster.addBindValue(key);
                cluster.exec();
                issue.addBindValue(key);
                issue.addBindValue(QString("Rule %1").arg(i % 7));
                issue.addBindValue(i % 10);
                issue.addBindValue(QString("http://shop.example/page/%1").arg(i));
                issue.addBindValue(i);
                issue.exec();
                for (int e = 0; e < EventsPerIssue; ++e) {
                    // Events of an issue lie an hour apart, and the issue number shifts them by
                    // seconds, so no two issues tie on their newest event. With the 60 seconds
                    // added below, issue 2000 ends at 1700178460 and issue 1951 at 1700178411: the
                    // newest 50 are issues 1951 to 2000.
                    const qint64 t = 1700000000 + qint64(e) * 3600 + i;
                    event.addBindValue(i);
                    event.addBindValue(i % 10);
                    event.addBindValue(key);
                    event.addBindValue(t);
                    event.addBindValue(t + 60);
                    event.addBindValue(i);
                    event.addBindValue(i % 5);
                    event.exec();
                }
            }
            db.commit();
            db.close();
        }
        // Stands outside the block because Qt wants no QSqlDatabase or QSqlQuery of a connection
        // alive when it is removed; the closing brace has just destroyed them.
        QSqlDatabase::removeDatabase("listing_bench_fill");
        _description.reset(new KMDbInitData("SQLITE", QString(), QString(), 0, QString(), QString(), _dir.path(),
                                            QString()));
        // Only a raw pointer is handed over; _description keeps the ownership and has to live
        // until the release in the destructor.
        KMDatabase::instance()->init(KMDatabase::KM_DB_EVENTS, _description.get());
    }

    // The body runs before the members are destroyed, so KMDatabase is released while the
    // description and the directory still exist. The directory is declared first and therefore
    // goes last, taking the file with it.
    ~ListingDatabase() { KMDatabase::release(); }

    QString file() const { return _dir.filePath("monitor.db"); }

private:
    QTemporaryDir _dir;
    std::unique_ptr<KMDbInitData> _description;
};

ListingDatabase& database()
{
    // Benchmark functions are entered repeatedly while the library looks for an iteration count;
    // the static keeps the fill to one. Each benchmark gets here before its timed loop, so the
    // fill is in no figure.
    static ListingDatabase db;
    return db;
}

void BM_IssuesPageOf50(benchmark::State& state)
{
    database();
    KMUIDbHandler handler;
    for (auto _ : state) {
        KMUIDbHandler::IssuesList_t issues;
        handler.getIssues(issues, KMUIDbHandler::Filters_t(), 0, 50, KMUIDbHandler::DATA_LAST_TIMESTAMP, false);
        // A short page would be cheaper to build and give a flattering time, so it is reported as
        // an error.
        if (issues.size() != 50)
            state.SkipWithError("a page holds 50 issues");
        benchmark::DoNotOptimize(issues);
    }
}
BENCHMARK(BM_IssuesPageOf50)->Unit(benchmark::kMillisecond);

// The floor: the page and record queries on an open connection, nothing else.
void BM_IssuesPageOf50Floor(benchmark::State& state)
{
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "listing_bench_floor");
    db.setDatabaseName(database().file());
    db.open();
    for (auto _ : state) {
        QSqlQuery query(db);
        query.exec("CREATE TEMPORARY TABLE temp_cluster_issue_ids_table (id INTEGER UNIQUE PRIMARY KEY)");
        // Grouping leaves one row per issue, and the limit keeps the 50 whose newest event is
        // latest.
        query.exec("INSERT INTO temp_cluster_issue_ids_table SELECT DISTINCT(events.cluster_issue_id) FROM events LEFT "
                   "JOIN issues ON (issues.cluster_issue_id = events.cluster_issue_id AND issues.node_id = "
                   "events.node_id) WHERE events.cluster_issue_id > -1 GROUP BY events.cluster_issue_id ORDER BY  "
                   "max(events.last_timestamp) DESC LIMIT 0,50");
        query.setForwardOnly(true);
        // Each of the 50 issues joins its 50 events, so 2500 rows are grouped back into 50, each
        // with repeats adding up to 50. Status 2, given to every issue by the fill, passes the
        // status condition.
        query.exec("SELECT issues.agg_key, issues.cluster_issue_id, matched_rules.id as rule_id, issues.rule_name, "
                   "issues.event_type, issues.severity, issues.agg_hint, issues.full_url, issues.function_name, "
                   "issues.file_name, issues.line, sum(events.repeats) repeats, min(events.first_timestamp) "
                   "first_timestamp, max(events.last_timestamp) last_timestamp, issues.status FROM issues LEFT JOIN "
                   "events ON (issues.cluster_issue_id = events.cluster_issue_id AND issues.node_id = events.node_id) "
                   "LEFT JOIN matched_rules ON (issues.rule_name = matched_rules.rule_name AND matched_rules.event_id = "
                   "events.event_id) WHERE (issues.status < 5 OR issues.status > 5) AND issues.cluster_issue_id IN "
                   "(select id from temp_cluster_issue_ids_table) GROUP BY issues.cluster_issue_id ORDER BY "
                   "max(events.last_timestamp) DESC");
        // SQLite produces rows as they are stepped through, so the result has to be walked to its
        // end for the query's work to be timed.
        int rows = 0;
        while (query.next())
            ++rows;
        if (rows != 50)
            state.SkipWithError("a page holds 50 issues");
        // Resets the SELECT first, since SQLite refuses to drop a table while a statement is still
        // reading.
        query.finish();
        // The connection stays open between passes, so a table left behind would make the next
        // CREATE fail and the next INSERT collide on the same ids.
        query.exec("DROP TABLE temp_cluster_issue_ids_table");
    }
    db.close();
    // Gives up the last handle before the removal, so that the next entry into this function can
    // add the name again.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("listing_bench_floor");
}
BENCHMARK(BM_IssuesPageOf50Floor)->Unit(benchmark::kMillisecond);

void BM_IssuesCountFreeText(benchmark::State& state)
{
    database();
    KMUIDbHandler handler;
    // The text occurs in the URLs of issues 19, 190 to 199 and 1900 to 1999, which is 111 of the
    // 2000.
    const KMUIDbHandler::Filters_t filters{{KMUIDbHandler::FT_FREE_TEXT, QStringLiteral("page/19")}};
    for (auto _ : state)
        benchmark::DoNotOptimize(handler.getIssuesCount(filters));
}
BENCHMARK(BM_IssuesCountFreeText)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
