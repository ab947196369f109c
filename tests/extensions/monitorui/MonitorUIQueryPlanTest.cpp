// The query plans of the issue listing's statements over a monitor database
// laid out by the creation script (SQLite) or the cluster schema (the private
// MariaDB server) and filled with a few thousand issues: no statement of a
// listing may read the whole `events` table, whatever its sort column and
// filters. SQLite is asked with EXPLAIN QUERY PLAN, MariaDB with EXPLAIN on
// statistics gathered by ANALYZE.

#include "KMUIDbHandler.h"
#include "TestInstallation.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"

#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <gtest/gtest.h>

#include <memory>

namespace
{
typedef KMUIDbHandler H;

#ifdef KOVO_MONITOR_UI_MARIADB
const bool s_mysql = true;
#else
const bool s_mysql = false;
#endif

const char* const Connection = "query_plans";
const char* const PageTable = "temp_cluster_issue_ids_table";
// With ten groups per issue, `events` gets 20000 rows against 2000 in `issues`; fill() writes them
// in four batches of 500 issues.
const int Issues = 2000;
const int EventsPerIssue = 10;
// Group e of issue i starts at T0 + e * 3600 + i. Issue numbers stay below 3600, so no two groups
// share a start: issue 2000's first is at T0 + 2000, issue 1's second at T0 + 3601.
const qint64 T0 = 1700000000;
// The last occurrence of the newest event group.
const qint64 TLast = T0 + (EventsPerIssue - 1) * 3600 + Issues + 60;

// One filled database serves the whole suite, so tests must leave its tables as they found them.
// The static setup keeps its outcome in `s_state`, and SetUp() turns a missing server or an error
// text into a failure of each test.
class MonitorUIQueryPlan : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Allocated before the first early return, because SetUp() reads `s_state` without a null
        // check.
        s_state = new State;
        QSqlDatabase db;
        if (s_mysql) {
            s_state->server.reset(new TestMariaDb);
            if (!s_state->server->isAvailable())
                return;
            db = QSqlDatabase::addDatabase("QMYSQL", Connection);
            db.setHostName(s_state->server->host());
            db.setPort(s_state->server->port());
            db.setUserName(s_state->server->user());
            db.setPassword(s_state->server->password());
            db.setDatabaseName(s_state->server->database());
        } else {
            db = QSqlDatabase::addDatabase("QSQLITE", Connection);
            db.setDatabaseName(s_state->dir.filePath("monitor.db"));
        }
        if (!db.open()) {
            s_state->error = db.lastError().text();
            return;
        }
        const QString script = s_mysql ? TestSqlScript::shippedScript(QStringLiteral("monitor_mysql_create_database.sql"))
                                       : TestInstallation::sourceDir() + "/dist/share/create_monitor_db.sql";
        if (!TestSqlScript::run(db, script, &s_state->error))
            return;
        s_state->error = fill(db);
    }

    static void TearDownTestSuite()
    {
        // The connection goes before the State, which owns the server and the directory with the
        // SQLite file. The handle in the next line is a temporary that ends with its statement,
        // since removeDatabase() wants no handle still in use. When the server did not start, no
        // connection was added.
        if (QSqlDatabase::contains(Connection)) {
            QSqlDatabase::database(Connection).close();
            QSqlDatabase::removeDatabase(Connection);
        }
        delete s_state;
        s_state = nullptr;
    }

    void SetUp() override
    {
        // Tested before the error text, which stays empty when the server is missing and would let
        // the test go on without a connection.
        if (s_mysql) {
            ASSERT_TRUE(s_state->server->isAvailable()) << "the MariaDb fixture did not start";
        }
        ASSERT_TRUE(s_state->error.isEmpty()) << s_state->error.toStdString();
    }

    // Issues on two nodes, their event groups an hour apart, some with a
    // request component and a matched rule; one multi-row INSERT per table
    // and issue batch keeps MariaDB fast.
    static QString fill(QSqlDatabase& db)
    {
        QSqlQuery q(db);
        db.transaction();
        for (int first = 1; first <= Issues; first += 500) {
            QStringList clusters, issues, events, components, rules;
            for (int i = first; i < first + 500 && i <= Issues; ++i) {
                // The issue number padded to 32 digits, quotes included: issue 19 gets thirty
                // zeros and then 19.
                const QString key = QString("'%1'").arg(i, 32, 10, QChar('0'));
                const int node = i % 4 == 0 ? 8 : 7;
                clusters << QString("(%1,%2)").arg(i).arg(key);
                // %1 returns as the id, the end of the URL and the cluster issue id, so each issue
                // has a cluster issue of the same number. Issue 19 gets node 7, Rule 5, event type
                // 9 and status 3. Repeats and both timestamps are 0 here; only the `events` rows
                // carry times.
                issues << QString("(%1,%2,%3,'Rule %4',%5,1,0,0,0,'hint','http://shop.example/page/%1','f',"
                                  "'/www/x.php',3,%6,%1)")
                              .arg(i)
                              .arg(key)
                              .arg(node)
                              .arg(i % 7)
                              .arg(i % 10)
                              .arg(2 + i % 3);
                for (int e = 0; e < EventsPerIssue; ++e) {
                    // Ids run on across issues without gaps: issue 1 has 1 to 10, issue 5 has 41
                    // to 50. Every fiftieth event names a dump file, so event 50, the last group
                    // of issue 5, has /dumps/50.trx; those between have an empty text.
                    const int id = (i - 1) * EventsPerIssue + e + 1;
                    const qint64 t = T0 + qint64(e) * 3600 + i;
                    events << QString("(%1,%2,0,0,%3,1,%4,1,%5,%6,'hint','%7',%8,%2,%9)")
                                  .arg(id)
                                  .arg(i)
                                  .arg(i % 10)
                                  .arg(key)
                                  .arg(t)
                                  .arg(t + 60)
                                  .arg(id % 50 == 0 ? QString("/dumps/%1.trx").arg(id) : QString())
                                  .arg(node)
                                  .arg(i % 5);
                    // Only an issue's first group has a matched rule, named like the rule in its
                    // `issues` row.
                    if (e == 0)
                        rules << QString("(%1,%2,'Rule %3')").arg(id).arg(10 + i % 7).arg(i % 7);
                }
                // Each batch holds multiples of three, so this list is never empty and its INSERT
                // has rows after VALUES.
                if (i % 3 == 0)
                    components << QString("(%1,'id','%1','h%1')").arg(i);
            }
            const QStringList statements{
                "INSERT INTO cluster_issues (id, agg_key) VALUES " + clusters.join(','),
                "INSERT INTO issues (id, agg_key, node_id, rule_name, event_type, severity, repeats, first_timestamp, "
                "last_timestamp, agg_hint, full_url, function_name, file_name, line, status, cluster_issue_id) VALUES " +
                    issues.join(','),
                "INSERT INTO events (event_id, issue_id, request_id, script_id, event_type, severity, agg_key, repeats, "
                "first_timestamp, last_timestamp, agg_hint, tracer_dump_file, node_id, cluster_issue_id, app_id) "
                "VALUES " +
                    events.join(','),
                "INSERT INTO request_components (cluster_issue_id, comp_name, comp_value, unique_hash) VALUES " +
                    components.join(','),
                "INSERT INTO matched_rules (event_id, id, rule_name) VALUES " + rules.join(','),
            };
            for (const QString& statement : statements) {
                if (!q.exec(statement))
                    return q.lastError().text() + " in " + statement.left(200);
            }
        }
        db.commit();
        // Runs after the commit so that the statistics cover every row; MariaDB uses them to
        // choose between an index and a full read.
        if (s_mysql && !q.exec("ANALYZE TABLE events, issues, cluster_issues, request_components, matched_rules"))
            return q.lastError().text();
        return QString();
    }

    QSqlDatabase db() const { return QSqlDatabase::database(Connection); }

    // The plan of one statement, a line per step: SQLite's detail texts, or
    // MariaDB's "table type key" per row.
    QStringList plan(const QString& statement, const QVariantList& binds)
    {
        QSqlQuery q(db());
        q.prepare((s_mysql ? "EXPLAIN " : "EXPLAIN QUERY PLAN ") + statement);
        // Values fill the question marks in list order. A failed statement gives an empty list,
        // which expectNoEventsScan() reports as well.
        for (const QVariant& value : binds)
            q.addBindValue(value);
        EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString() << " in " << statement.toStdString();
        QStringList lines;
        while (q.next()) {
            const QSqlRecord row = q.record();
            // A null key becomes an empty text, so a full read shows as "events ALL " with the
            // space kept at its end; scansEvents() counts on that space.
            if (s_mysql)
                lines << QString("%1 %2 %3")
                             .arg(row.value("table").toString(), row.value("type").toString(),
                                  row.value("key").toString());
            else
                lines << row.value("detail").toString();
        }
        return lines;
    }

    // A step that reads every row of `events` (or every entry of one of its
    // indexes): a listing's cost would then grow with the whole table.
    static bool scansEvents(const QString& step)
    {
        // The space after the type matters: "events index " is a walk through a whole index, while
        // "events index_merge ..." combines index lookups and has to pass, as do ref and range.
        if (s_mysql)
            return step.startsWith("events ALL ") || step.startsWith("events index ");
        // Also catches "SCAN events USING INDEX ...", which walks a whole index; a lookup through
        // one reads "SEARCH events ...".
        return step.startsWith("SCAN events");
    }

    // `binds` has to stay a reference. Callers pass a builder that fills the list and the list
    // itself in one call, with no fixed order of evaluation; through the reference the values are
    // read only after both arguments are ready.
    void expectNoEventsScan(const char* what, const QString& statement, const QVariantList& binds)
    {
        const QStringList steps = plan(statement, binds);
        // Without this check a statement that failed to run would pass, having no step to object
        // to.
        EXPECT_FALSE(steps.isEmpty()) << what;
        for (const QString& step : steps)
            EXPECT_FALSE(scansEvents(step)) << what << ": " << step.toStdString() << "\n  in "
                                            << statement.toStdString() << "\n  plan: "
                                            << steps.join(" | ").toStdString();
    }

    struct State {
        QTemporaryDir dir;
        std::unique_ptr<TestMariaDb> server;
        QString error;
    };
    static State* s_state;
};

MonitorUIQueryPlan::State* MonitorUIQueryPlan::s_state = nullptr;

struct FilterCase {
    const char* what;
    H::Filters_t filters;
};

// One filter set per kind, with values a GUI sends; a time window of the last
// hour, as the GUI's default views ask for.
QList<FilterCase> filterCases()
{
    // "page/19" occurs in the URLs of issues 19, 190 to 199 and 1900 to 1999. The window from
    // TLast - 3600 = T0 + 30860 takes in each issue's tenth group, which starts at T0 + 32400 + i.
    // The status given as text checks that the builders still yield a statement that runs.
    return {
        {"no filter", {}},
        {"status", {{H::FT_STATUS, QVariantList{2, 3}}}},
        {"status that is no number", {{H::FT_STATUS, QVariantList{"2) OR (1=1"}}}},
        {"rule name", {{H::FT_RULE_NAME, QVariantList{"Rule 1"}}}},
        {"occurred at", {{H::FT_OCCURED_AT, "page/19"}}},
        {"time window", {{H::FT_BEFORE_TIMESTAMP, TLast}, {H::FT_AFTER_TIMESTAMP, TLast - 3600}}},
        {"after", {{H::FT_AFTER_TIMESTAMP, TLast - 3600}}},
        {"event type", {{H::FT_EVENT_TYPE, QVariantList{3}}}},
        {"severity", {{H::FT_SEVERITY, qint64(1)}}},
        {"node", {{H::FT_NODE_ID, "8"}}},
        {"application id", {{H::FT_APP_ID, QVariantList{1}}}},
        {"base URL", {{H::FT_BASE_URL, "page/19"}}},
        {"request component", {{H::FT_REQUEST_COMPONENT, "19"}}},
        {"issue ids", {{H::FT_ISSUE_IDS, QVariantList{5, 6, 7}}}},
        {"free text", {{H::FT_FREE_TEXT, "page/19"}}},
    };
}

// Every sort column of its own, and one that falls back to the issues' order.
const qint32 SortColumns[] = {H::DATA_ISSUE_ID,      H::DATA_RULE_NAME,     H::DATA_EVENT_TYPE,
                              H::DATA_SEVERITY,      H::DATA_AGG_HINT,      H::DATA_FULL_URL,
                              H::DATA_FUNCTION_NAME, H::DATA_FILE_NAME,     H::DATA_LINE,
                              H::DATA_REPEATS,       H::DATA_FIRST_TIMESTAMP, H::DATA_LAST_TIMESTAMP,
                              H::DATA_STATUS,        H::DATA_AGG_KEY,       H::DATA_NONE};
} // namespace

TEST_F(MonitorUIQueryPlan, APageOfIssuesNeverScansEvents)
{
    QSqlQuery q(db());
    // A temporary table is seen only by its own connection, and plan() uses the same one.
    ASSERT_TRUE(q.exec(QString("CREATE TEMPORARY TABLE %1 (id INTEGER UNIQUE PRIMARY KEY)").arg(PageTable)))
        << q.lastError().text().toStdString();
    // The record query's plan depends on the page it reads.
    ASSERT_TRUE(q.exec(QString("INSERT INTO %1 (id) VALUES (5),(6),(7),(8),(9)").arg(PageTable)));
    // 15 columns in two directions with two statements each make 60 plans. Sorting and filtering
    // are not crossed: the loop below tries each filter with one order, the last timestamp
    // descending.
    for (qint32 sort : SortColumns) {
        for (bool ascending : {true, false}) {
            SCOPED_TRACE(testing::Message() << "sort column " << sort << (ascending ? " ascending" : " descending"));
            QVariantList binds;
            expectNoEventsScan("page", H::issuesPageSql(PageTable, {}, 0, 50, sort, ascending, s_mysql, binds), binds);
            // The list is reused, so values left from the page statement would shift those of the
            // next one.
            binds.clear();
            expectNoEventsScan("records", H::issuesRecordsSql(PageTable, {}, sort, ascending, s_mysql, binds), binds);
        }
    }
    for (const FilterCase& c : filterCases()) {
        SCOPED_TRACE(c.what);
        QVariantList binds;
        expectNoEventsScan("page", H::issuesPageSql(PageTable, c.filters, 0, 50, H::DATA_LAST_TIMESTAMP, false,
                                                    s_mysql, binds),
                           binds);
        binds.clear();
        expectNoEventsScan("records",
                           H::issuesRecordsSql(PageTable, c.filters, H::DATA_LAST_TIMESTAMP, false, s_mysql, binds),
                           binds);
    }
    expectNoEventsScan("request components", H::requestComponentsSql(PageTable), {});
    expectNoEventsScan("trace file of a key", H::TraceFileOfKeySql, {QString(32, '7')});
    expectNoEventsScan("application ids of an issue", H::AppIdsOfIssueSql, {7});
    // The connection outlives this test, and the temporary table would outlive it too.
    q.exec(QString("DROP TABLE %1").arg(PageTable));
}

TEST_F(MonitorUIQueryPlan, CountsAndIdListsNeverScanEvents)
{
    for (const FilterCase& c : filterCases()) {
        SCOPED_TRACE(c.what);
        QVariantList binds;
        expectNoEventsScan("count", H::issuesCountSql(c.filters, s_mysql, binds), binds);
        binds.clear();
        expectNoEventsScan("ids", H::issuesIdsSql(c.filters, s_mysql, binds), binds);
    }
}

// The check itself: the same statement without the index it needs reads the
// whole table, and the test says so.
TEST_F(MonitorUIQueryPlan, ALookupWithoutItsIndexIsSeenAsAScan)
{
    // Relies on `tracer_dump_file` having no index of its own; with one, the plan would turn into
    // a lookup and this test would fail. The bound file exists, as event 50 names it.
    const QString statement = "SELECT tracer_dump_file FROM events WHERE tracer_dump_file = ?";
    bool scanned = false;
    for (const QString& step : plan(statement, {"/dumps/50.trx"}))
        scanned = scanned || scansEvents(step);
    EXPECT_TRUE(scanned);
}
