// The MS SQL monitor at work in the request host over the scripted mssql_* fakes.

#include "HostScript.h"
#include "SqlProbeScript.h"

#include <gtest/gtest.h>

namespace {

using SqlProbeScript::fn;
using SqlProbeScript::Record;
using SqlProbeScript::resource;
using SqlProbeScript::var;

const int FAIL = 0, OK = 1;

TEST(ReqbarMSSqlHandlerHost, QueriesAndProceduresWithTheirRowCounts)
{
    const QJsonObject returns{
        {"mssql_connect", resource("mssql link")},
        {"mssql_query", QJsonObject{{"$sequence", QJsonArray{resource("mssql result"), true, true, true,
                                                             resource("mssql link"), false}}}},
        {"mssql_num_rows", 3},
        {"mssql_rows_affected", 2},
        {"mssql_get_last_message", "Invalid object name 'nowhere'."},
        {"mssql_init", resource("mssql result")},
        {"mssql_execute", true}};
    const TestKovoHost::Result r = SqlProbeScript::runScripted(
        returns, {fn("mssql_connect", {"db", "sa", "secret"}, "link"),
                  fn("mssql_query", {"select * from t", var("link")}),
                  fn("mssql_query", {"update t set a = 1; update t set b = 2", var("link")}),
                  fn("mssql_query", {"update t set a = 1"}),
                  fn("mssql_query", {"update t set a = 1", var("unknown")}),
                  fn("mssql_query", {"select 1", var("link")}),
                  fn("mssql_query", {"select * from nowhere", var("link")}),
                  fn("mssql_init", {"sp_who", var("link")}, "proc"),
                  fn("mssql_execute", {var("proc")}),
                  fn("mssql_execute", {var("link")}),
                  fn("mssql_execute", {})});
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    const QList<Record> expected{
        {"select * from t", OK, 3, "", -1},
        // The whole text, the link's changed rows.
        {"update t set a = 1; update t set b = 2", OK, 2, "", -1},
        // No link, or one never registered: the count is unknown.
        {"update t set a = 1", OK, -1, "", -1},
        {"update t set a = 1", OK, -1, "", -1},
        // A resource of another type counts nothing.
        {"select 1", OK, -1, "", -1},
        {"select * from nowhere", FAIL, 0, "Invalid object name 'nowhere'.", -1},
        // A procedure has no connection record.
        {"sp_who", OK, -1, "", -1},
    };
    EXPECT_EQ(SqlProbeScript::records(r), expected) << qPrintable(HostScript::dump(r));
}

} // namespace
