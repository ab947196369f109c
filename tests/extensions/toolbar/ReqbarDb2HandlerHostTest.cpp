// The DB2 monitor at work in the request host over the scripted db2_*
// fakes (DB2_AUTOCOMMIT_ON 1, DB2_AUTOCOMMIT_OFF 0).

#include "HostScript.h"
#include "SqlProbeScript.h"

#include <gtest/gtest.h>

namespace {

using SqlProbeScript::fn;
using SqlProbeScript::Record;
using SqlProbeScript::resource;
using SqlProbeScript::var;
typedef TestKovoHost::Result HostRun;

const int FAIL = 0, OK = 1, AUTOCOMMIT_OFF = 0;

HostRun run(const QJsonArray& steps, const QJsonObject& changes = QJsonObject(),
            const QStringList& environment = QStringList())
{
    const QJsonObject returns{{"db2_connect", resource("DB2 Connection")},
                        {"db2_prepare", resource("DB2 Statement")},
                        {"db2_exec", resource("DB2 Statement")},
                        {"db2_execute", true},
                        {"db2_commit", true},
                        {"db2_rollback", true},
                        {"db2_bind_param", true},
                        {"db2_autocommit", true},
                        {"db2_num_rows", 5}};
    HostRun r = SqlProbeScript::runScripted(SqlProbeScript::answers(returns, changes), steps, environment);
    EXPECT_EQ(r.exitCode, 0) << r.stderrText.constData();
    return r;
}

QJsonObject connect(const QJsonObject& options = QJsonObject())
{
    QJsonArray args{"SAMPLE", "db2inst", "secret"};
    if (!options.isEmpty())
        args.append(options);
    return fn("db2_connect", args, "c");
}

TEST(ReqbarDb2HandlerHost, ManualCommitOpensOneTransactionWithABeginRecord)
{
    struct Case {
        const char* name;
        QJsonArray steps;
        QList<Record> expected;
    } cases[] = {
        {"autocommit on", {connect(), fn("db2_exec", {var("c"), "update t set a = 1"})},
         {{"update t set a = 1", OK, -1, "", -1}}},
        {"off by the connect options",
         {connect(QJsonObject{{"autocommit", AUTOCOMMIT_OFF}}), fn("db2_exec", {var("c"), "update t set a = 1"}),
          fn("db2_exec", {var("c"), "update t set a = 2"}), fn("db2_commit", {var("c")})},
         {{"Begin Transaction", OK, -1, "", 1},
          {"update t set a = 1", OK, -1, "", 1},
          {"update t set a = 2", OK, -1, "", 1},
          {"Commit", OK, -1, "", 1}}},
        // The begin record comes from the first execute's entry, before its own record.
        {"off by db2_autocommit",
         {connect(), fn("db2_autocommit", {var("c"), AUTOCOMMIT_OFF}), fn("db2_autocommit", {var("c")}),
          fn("db2_prepare", {var("c"), "update t set a = ?"}, "st"), fn("db2_execute", {var("st"), QJsonArray{1}}),
          fn("db2_execute", {var("st"), QJsonArray{2}}), fn("db2_rollback", {var("c")})},
         {{"Begin Transaction", OK, -1, "", 1},
          {"update t set a = 1", OK, 5, "", 1},
          {"update t set a = 2", OK, 5, "", 1},
          {"Rollback", OK, -1, "", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HostRun r = run(c.steps);
        EXPECT_EQ(SqlProbeScript::records(r), c.expected) << qPrintable(HostScript::dump(r));
    }
}

TEST(ReqbarDb2HandlerHost, ExecutionsShowTheirValuesAndRowCounts)
{
    const HostRun r = run({connect(),
                           {QJsonObject{{"set", "id"}, {"value", 42}}},
                           fn("db2_prepare", {var("c"), "select name from t where id = ?"}, "byName"),
                           fn("db2_bind_param", {var("byName"), 1, "id"}),
                           fn("db2_execute", {var("byName")}),
                           fn("db2_prepare", {var("c"), "  select name from t where id = ?"}, "blank"),
                           fn("db2_execute", {var("blank"), QJsonArray{"x"}}),
                           fn("db2_prepare", {var("c"), "update t set a = ?"}, "notArray"),
                           fn("db2_execute", {var("notArray"), 3}),
                           fn("db2_exec", {var("c"), "delete from nowhere"})},
                          {{"db2_num_rows", QJsonObject{{"$sequence", QJsonArray{-1, 2}}}},
                           {"db2_exec", false},
                           {"db2_stmt_errormsg", "SQL0204N  \"NOWHERE\" is an undefined name."}});
    const QList<Record> expected{
        // The variable named at bind time, read at execution.
        {"select name from t where id = 42", OK, -1, "", -1},
        // Blanks first: not a SELECT, and db2_num_rows' -1 counts as 0.
        {"  select name from t where id = 'x'", OK, 0, "", -1},
        {"update t set a = ?", OK, 2, "", -1},
        {"delete from nowhere", FAIL, 0, "SQL0204N  \"NOWHERE\" is an undefined name.", -1},
    };
    EXPECT_EQ(SqlProbeScript::records(r), expected) << qPrintable(HostScript::dump(r));
}

TEST(ReqbarDb2HandlerHost, RollbacksAreRecordedOnlyWhileCollecting)
{
    const HostRun r = run({connect(), fn("db2_rollback", {var("c")}), fn("db2_commit", {var("c")})}, {},
                          {"SQL_PROBE_NO_SQL=1"});
    EXPECT_TRUE(SqlProbeScript::records(r).isEmpty());
}

} // namespace
