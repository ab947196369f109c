// The PostgreSQL monitor at work in the request host over the scripted pg_*
// fakes: the probe extension runs the SQL monitor and writes every query
// record of the request as a note "sql {json}".

#include "HostScript.h"
#include "SqlProbeScript.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

namespace {

using SqlProbeScript::fn;
using SqlProbeScript::Record;
using SqlProbeScript::resource;
using SqlProbeScript::var;
typedef TestKovoHost::Result HostRun;

// The status values of the records. ASYNC marks a query that was sent but whose result had not
// been fetched when the record was published.
const int FAIL = 0, OK = 1, ASYNC = 3;

// Answers of a healthy server: every call gives a result of 3 rows, 7 changed.
QJsonObject serverAnswers()
{
    // An answer belongs to a function, not to a call, so pg_query gives a result whatever SQL it
    // gets. The two counts differ on purpose: 3 rows in a record mean that pg_num_rows was asked,
    // 7 that pg_affected_rows was.
    return QJsonObject{{"pg_connect", resource("pgsql link")},
                       {"pg_query", resource("pgsql result")},
                       {"pg_query_params", resource("pgsql result")},
                       {"pg_prepare", resource("pgsql result")},
                       {"pg_execute", resource("pgsql result")},
                       {"pg_send_query", true},
                       {"pg_send_query_params", true},
                       {"pg_send_execute", true},
                       {"pg_get_result", resource("pgsql result")},
                       {"pg_result_error", ""},
                       {"pg_num_rows", 3},
                       {"pg_affected_rows", 7},
                       {"pg_insert", true},
                       {"pg_select", QJsonArray()},
                       {"pg_update", true},
                       {"pg_delete", true}};
}

// Opens a connection and stores it in the script variable named by `as`, to which later steps
// refer with var(). Tests with two connections pass two names.
QJsonObject connect(const char* as = "c", const char* dsn = "host=db dbname=shop")
{
    return fn("pg_connect", {dsn}, as);
}

HostRun run(const QJsonArray& steps, const QJsonObject& changes = QJsonObject(),
            const QStringList& environment = QStringList())
{
    // The changes are applied over the healthy answers, so a test lists just the functions that
    // behave differently, such as pg_query giving false.
    HostRun r = SqlProbeScript::runScripted(SqlProbeScript::answers(serverAnswers(), changes), steps, environment);
    EXPECT_EQ(r.exitCode, 0) << r.stderrText.constData();
    return r;
}

TEST(ReqbarPostgreHandlerHost, QueriesAreSplitIntoStatementsWithRowsFromTheResult)
{
    // The first call holds two statements and ends in a semicolon. The empty piece behind that
    // semicolon gives no record, so five queries make six records.
    const HostRun r = run({connect(),
                           fn("pg_query", {var("c"), "select a from t;select b from t;"}),
                           fn("pg_query", {"UPDATE t SET a = 1"}),
                           fn("pg_query", {var("c"), "BEGIN"}),
                           fn("pg_query", {var("c"), "delete from t"}),
                           fn("pg_query", {var("c"), "COMMIT"})});
    // Both halves of the first call show 3 rows, as they share one result. BEGIN, delete and
    // COMMIT are not selects, so they take the 7 of pg_affected_rows. COMMIT still carries the
    // number of the transaction it ends.
    const QList<Record> expected{
        {"select a from t", OK, 3, "", -1},
        {"select b from t", OK, 3, "", -1},
        // Without a connection: no transaction; an UPDATE counts changed rows.
        {"UPDATE t SET a = 1", OK, 7, "", -1},
        {"BEGIN", OK, 7, "", 1},
        {"delete from t", OK, 7, "", 1},
        {"COMMIT", OK, 7, "", 1},
    };
    EXPECT_EQ(SqlProbeScript::records(r), expected) << qPrintable(HostScript::dump(r));
}

TEST(ReqbarPostgreHandlerHost, ABlankAfterTheSemicolonMakesTheSecondSelectCountChangedRows)
{
    // The text is split right at the semicolon and the blank stays with the second piece. That
    // piece begins with a blank and not with the keyword, so its count is the 7 of
    // pg_affected_rows, while "select 1" gets the 3 of pg_num_rows.
    const HostRun r = run({connect(), fn("pg_query", {var("c"), "select 1; select 2"})});
    const QList<Record> expected{{"select 1", OK, 3, "", -1}, {" select 2", OK, 7, "", -1}};
    EXPECT_EQ(SqlProbeScript::records(r), expected);
}

TEST(ReqbarPostgreHandlerHost, AFailedQueryCarriesTheErrorOfItsOwnConnection)
{
    // Two connections are open, so asking for the last error without an argument would leave the
    // choice of connection to the default.
    const HostRun r = run({connect("c1"), connect("c2"), fn("pg_query", {var("c2"), "select * from nowhere"})},
                          {{"pg_query", false}, {"pg_last_error", "relation \"nowhere\" does not exist"}});
    // A failed query has no result to count, and its rows are 0 rather than the -1 of an unknown
    // count.
    const QList<Record> expected{{"select * from nowhere", FAIL, 0, "relation \"nowhere\" does not exist", -1}};
    EXPECT_EQ(SqlProbeScript::records(r), expected);
    // The error is asked of the record's connection, never of the default one.
    int asked = 0;
    for (const QJsonValue& call : r.events("icall")) {
        if (call.toObject().value("function").toString() != "pg_last_error")
            continue;
        ++asked;
        // The fake gives the same message for every connection, so the record's text cannot show
        // which one was asked. One argument shows that a connection was passed.
        EXPECT_EQ(call.toObject().value("args").toArray().size(), 1) << qPrintable(HostScript::dump(r));
    }
    // Without this count the loop would also pass if the function had never been called.
    EXPECT_EQ(asked, 1);
}

TEST(ReqbarPostgreHandlerHost, ParametersFillDollarPlaceholdersFromTheHighest)
{
    // Ten values are needed to reach a placeholder with two digits. If $1 were replaced first,
    // "$10" would turn into "10", the value 1 followed by the left-over 0. Going down from $10, it
    // becomes 'ten' before $1 is looked for.
    const QJsonArray ten{1, 2, 3, 4, 5, 6, 7, 8, 9, "ten"};
    // The prepare gives no record when it succeeds. The execute of the name "unknown" gives none
    // either, as there is no prepared text to fill. That leaves three records from five calls
    // after connecting.
    const HostRun r = run({connect(),
                           fn("pg_prepare", {var("c"), "s", "select $1, $10 from t where $2 = 2"}),
                           fn("pg_execute", {var("c"), "s", ten}),
                           fn("pg_execute", {var("c"), "s", QJsonArray{"a", "b", 3, 4, 5, 6, 7, 8, 9, 10}}),
                           fn("pg_execute", {var("c"), "unknown", QJsonArray{1}}),
                           fn("pg_query_params", {var("c"), "update t set a = $1 where id = $2", QJsonArray{"x", 5}})});
    // Strings are quoted and numbers are not. In the second record 'b' replaces the 2 that the
    // first execute put in for $2, so the prepared text itself must have stayed unfilled.
    const QList<Record> expected{
        {"select 1, 'ten' from t where 2 = 2", OK, 3, "", -1},
        // Each execution shows only its own values.
        {"select 'a', 10 from t where 'b' = 2", OK, 3, "", -1},
        {"update t set a = 'x' where id = 5", OK, 7, "", -1},
    };
    EXPECT_EQ(SqlProbeScript::records(r), expected);
}

TEST(ReqbarPostgreHandlerHost, FailedPreparesAreRecordedAndFailedParameterisedQueriesAreNot)
{
    // Three calls, one record. The failed prepare is shown with its placeholder, since no values
    // exist yet. The execute would get a healthy result from the fake, but the failed prepare left
    // no statement "s" to show.
    const HostRun r = run({connect(),
                           fn("pg_prepare", {var("c"), "s", "select $1 from nowhere"}),
                           fn("pg_query_params", {var("c"), "select $1 from nowhere", QJsonArray{1}}),
                           fn("pg_execute", {var("c"), "s", QJsonArray{1}})},
                          {{"pg_prepare", false}, {"pg_query_params", false}, {"pg_last_error", "no such table"}});
    const QList<Record> expected{{"select $1 from nowhere", FAIL, 0, "no such table", -1}};
    EXPECT_EQ(SqlProbeScript::records(r), expected);
}

TEST(ReqbarPostgreHandlerHost, AsynchronousQueriesCompleteAtTheirResultOrArePublishedAsRunning)
{
    // Sending a query opens a pending record on its connection, and pg_get_result completes it. If
    // another statement comes first on that connection, or the request ends, the pending one is
    // published as ASYNC with -1 rows. For "select 1;select 2" the second statement pushes out the
    // first, so the single result completes "select 2".
    struct Case {
        const char* name;
        QJsonArray steps;
        QList<Record> expected;
    } cases[] = {
        {"send then result",
         {connect(), fn("pg_send_query", {var("c"), "select 1"}), fn("pg_get_result", {var("c")})},
         {{"select 1", OK, 3, "", -1}}},
        {"send, another query, then result",
         {connect(), fn("pg_send_query", {var("c"), "select 1"}), fn("pg_query", {var("c"), "select 2"}),
          fn("pg_get_result", {var("c")})},
         {{"select 1", ASYNC, -1, "", -1}, {"select 2", OK, 3, "", -1}}},
        {"two statements sent",
         {connect(), fn("pg_send_query", {var("c"), "select 1;select 2"}), fn("pg_get_result", {var("c")})},
         {{"select 1", ASYNC, -1, "", -1}, {"select 2", OK, 3, "", -1}}},
        {"parameters sent",
         {connect(), fn("pg_send_query_params", {var("c"), "select $1", QJsonArray{"x"}}),
          fn("pg_get_result", {var("c")})},
         {{"select 'x'", OK, 3, "", -1}}},
        // One pending record per connection: the result of c1 completes c1's query.
        {"two connections",
         {connect("c1"), connect("c2"), fn("pg_send_query", {var("c1"), "select 1"}),
          fn("pg_send_query", {var("c2"), "select 2"}), fn("pg_get_result", {var("c1")})},
         {{"select 1", OK, 3, "", -1}, {"select 2", ASYNC, -1, "", -1}}},
        // Never fetched: shown as running in its own request.
        {"never fetched", {connect(), fn("pg_send_query", {var("c"), "select 1"})}, {{"select 1", ASYNC, -1, "", -1}}},
        {"result without a pending query", {connect(), fn("pg_get_result", {var("c")})}, {}},
    };
    // Each case gets a run of its own, so a query left pending by one cannot be completed in the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HostRun r = run(c.steps);
        EXPECT_EQ(SqlProbeScript::records(r), c.expected) << qPrintable(HostScript::dump(r));
    }
}

TEST(ReqbarPostgreHandlerHost, AResultErrorFailsThePendingQuery)
{
    // pg_get_result itself still hands back a result here. What fails the query is the message
    // that pg_result_error gives for that result.
    const HostRun r = run({connect(), fn("pg_send_query", {var("c"), "select x"}), fn("pg_get_result", {var("c")})},
                          {{"pg_result_error", "column x does not exist"}});
    // The rows stay at the -1 of the pending record, unlike the 0 of a query that fails directly.
    const QList<Record> expected{{"select x", FAIL, -1, "column x does not exist", -1}};
    EXPECT_EQ(SqlProbeScript::records(r), expected);
}

TEST(ReqbarPostgreHandlerHost, ConvenienceFunctionsGetBuiltStatements)
{
    // These functions get a table name and arrays instead of SQL, so the monitor has to build the
    // text to show. QJsonObject keeps its keys sorted, which fixes the column order in the
    // expected statements.
    const HostRun r = run({connect(),
                           fn("pg_insert", {var("c"), "t", QJsonObject{{"a", "x"}, {"b", 2}}}),
                           fn("pg_select", {var("c"), "t", QJsonObject()}),
                           fn("pg_select", {var("c"), "t", QJsonObject{{"a", 1}, {"b", "y"}}}),
                           fn("pg_update", {var("c"), "t", QJsonObject{{"a", 1}}, QJsonObject{{"id", 5}}}),
                           fn("pg_delete", {var("c"), "t", QJsonArray{5}}),
                           fn("pg_delete", {var("c"), "t%2", QJsonObject{{"id", "%1"}}})});
    // Six calls give five records. Empty conditions leave out the WHERE part but keep the blank
    // after the table name. An insert counts one row, while the other functions leave the count at
    // -1. In the last call "%2" and "%1" would be swallowed if the text were filled in by repeated
    // QString::arg calls.
    const QList<Record> expected{
        {"INSERT INTO t (a, b) VALUES ('x', 2)", OK, 1, "", -1},
        {"SELECT * FROM t ", OK, -1, "", -1},
        {"SELECT * FROM t WHERE a = 1 AND b = 'y'", OK, -1, "", -1},
        {"UPDATE t SET a = 1 WHERE id = 5", OK, -1, "", -1},
        // An integer key records nothing; names and values are never read as placeholders.
        {"DELETE FROM t%2 WHERE id = '%1'", OK, -1, "", -1},
    };
    EXPECT_EQ(SqlProbeScript::records(r), expected) << qPrintable(HostScript::dump(r));
}

TEST(ReqbarPostgreHandlerHost, BuiltStatementsAreMaskedLikeBoundValues)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A failing ASSERT leaves only the lambda. Each file is closed at its end, so the host finds
    // the text complete.
    auto write = [&](const char* name, const QByteArray& text) {
        QFile f(dir.filePath(QLatin1String(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    write("kovo_privacy_keys.txt", "password*\n");
    write("kovo_privacy_regex.txt", "\\b\\d{16}\\b\n");
    write("kovo_privacy_functions.txt", "");
    // The three secrets take different ways: the connection string, a column matched by name, and
    // a column whose name says nothing but whose value has 16 digits. The connection password is
    // quoted and holds a blank and a semicolon, so masking must run to the closing quote instead
    // of stopping at either.
    const HostRun r = run({connect("c", "host=db user=u password='s e;cret' dbname=shop"),
                           fn("pg_insert", {var("c"), "users", QJsonObject{{"name", "ann"}, {"password", "hunter2"}}}),
                           fn("pg_update", {var("c"), "users", QJsonObject{{"card", "4111111111111111"}},
                                            QJsonObject{{"name", "ann"}}})},
                          {}, {"SQL_PROBE_PRIVACY_DIR=" + dir.path(), "SQL_PROBE_LOG=" + dir.filePath("probe.log")});
    const QList<Record> got = SqlProbeScript::records(r);
    // Fatal, because both records are read by index below.
    ASSERT_EQ(got.size(), 2) << qPrintable(HostScript::dump(r));
    // The stars replace the value together with its quotes, while the neighbouring column stays
    // readable.
    EXPECT_EQ(got[0].text.toStdString(), "INSERT INTO users (name, password) VALUES ('ann', ****)");
    EXPECT_EQ(got[1].text.toStdString(), "UPDATE users SET card = **** WHERE name = 'ann'");
    QFile log(dir.filePath("probe.log"));
    // Reading nothing would let the check for "cret" pass, so a missing log ends the test here.
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray lines = log.readAll();
    EXPECT_TRUE(lines.contains("for host=db user=u password=****** dbname=shop")) << lines.constData();
    // The tail of the password, which would be left over if masking stopped at the blank or the
    // semicolon inside the quotes.
    EXPECT_FALSE(lines.contains("cret"));
}

TEST(ReqbarPostgreHandlerHost, NothingIsRecordedWithoutSqlCollection)
{
    // One call for each way to a record: a direct query, a built statement and a query sent
    // without fetching its result. The last would otherwise be published when the request ends.
    const HostRun r = run({connect(), fn("pg_query", {var("c"), "select 1"}), fn("pg_insert", {var("c"), "t", QJsonObject{{"a", 1}}}),
                           fn("pg_send_query", {var("c"), "select 2"})},
                          {}, {"SQL_PROBE_NO_SQL=1"});
    EXPECT_TRUE(SqlProbeScript::records(r).isEmpty());
}

} // namespace
