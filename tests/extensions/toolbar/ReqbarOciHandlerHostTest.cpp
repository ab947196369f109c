// The oci8 monitor at work in the request host over the scripted oci_*
// fakes (OCI_NO_AUTO_COMMIT 0, OCI_COMMIT_ON_SUCCESS 32, as the extension
// defines them).

#include "HostScript.h"
#include "SqlProbeScript.h"

#include <gtest/gtest.h>

namespace {

using SqlProbeScript::fn;
using SqlProbeScript::Record;
using SqlProbeScript::resource;
using SqlProbeScript::var;
typedef TestKovoHost::Result HostRun;

const int FAIL = 0, OK = 1, NO_AUTO_COMMIT = 0, COMMIT_ON_SUCCESS = 32;

HostRun run(const QJsonArray& steps, const QJsonObject& changes = QJsonObject())
{
    const QJsonObject returns{{"oci_connect", resource("oci8 connection")},
                        {"oci_parse", resource("oci8 statement")},
                        {"oci_new_cursor", resource("oci8 statement")},
                        {"oci_execute", true},
                        {"oci_commit", true},
                        {"oci_rollback", true},
                        {"oci_bind_by_name", true},
                        {"oci_num_rows", 4}};
    HostRun r = SqlProbeScript::runScripted(SqlProbeScript::answers(returns, changes), steps);
    EXPECT_EQ(r.exitCode, 0) << r.stderrText.constData();
    return r;
}

QJsonObject connect()
{
    return fn("oci_connect", {"scott", "tiger", "//db/orcl"}, "c");
}

QJsonObject parse(const char* as, const char* sql)
{
    return fn("oci_parse", {var("c"), sql}, as);
}

TEST(ReqbarOciHandlerHost, ExecutionsOutsideAutoCommitOpenATransactionWithABeginRecord)
{
    const HostRun r = run({connect(),
                           parse("plain", "update t set a = 1"),
                           fn("oci_execute", {var("plain")}),
                           parse("manual", "update t set a = 2"),
                           fn("oci_execute", {var("manual"), NO_AUTO_COMMIT}),
                           fn("oci_execute", {var("manual"), NO_AUTO_COMMIT}),
                           fn("oci_execute", {var("plain")}),
                           fn("oci_commit", {var("c")}),
                           fn("oci_commit", {var("c")}),
                           parse("auto", "update t set a = 3"),
                           fn("oci_execute", {var("auto"), COMMIT_ON_SUCCESS}),
                           fn("oci_execute", {var("auto")}),
                           fn("oci_rollback", {var("c")})});
    const QList<Record> expected{
        {"update t set a = 1", OK, 4, "", -1},
        // OCI_NO_AUTO_COMMIT leaves the work to a commit: a transaction opens once.
        {"Begin Transaction", OK, -1, "", 1},
        {"update t set a = 2", OK, 4, "", 1},
        {"update t set a = 2", OK, 4, "", 1},
        {"update t set a = 1", OK, 4, "", 1},
        {"Commit", OK, -1, "", 1},
        {"Commit", OK, -1, "", -1},
        // A mode that commits on success opens nothing, and the next execution without one stays so.
        {"update t set a = 3", OK, 4, "", -1},
        {"update t set a = 3", OK, 4, "", -1},
        {"Rollback", OK, -1, "", -1},
    };
    EXPECT_EQ(SqlProbeScript::records(r), expected) << qPrintable(HostScript::dump(r));
}

TEST(ReqbarOciHandlerHost, BoundValuesRowsErrorsAndCursors)
{
    const HostRun r = run({connect(),
                           {QJsonObject{{"set", "id"}, {"value", 7}}},
                           parse("st", "select name from t where id = :id"),
                           fn("oci_bind_by_name", {var("st"), ":id", var("id")}),
                           {QJsonObject{{"set", "id"}, {"value", 8}}},
                           fn("oci_bind_by_name", {var("st"), ":ignored"}),
                           fn("oci_execute", {var("st")}),
                           parse("bad", "delete from nowhere"),
                           fn("oci_execute", {var("bad")}),
                           fn("oci_new_cursor", {var("c")}, "cursor"),
                           fn("oci_execute", {var("cursor")}),
                           fn("oci_commit", {})},
                          {{"oci_execute", QJsonObject{{"$sequence", QJsonArray{true, false, true}}}},
                           {"oci_error", QJsonObject{{"message", "ORA-00942: table or view does not exist"}}}});
    const QList<Record> expected{
        // The value at bind time; a SELECT counts no rows.
        {"select name from t where id = 7", OK, -1, "", -1},
        {"delete from nowhere", FAIL, 0, "ORA-00942: table or view does not exist", -1},
    };
    EXPECT_EQ(SqlProbeScript::records(r), expected) << qPrintable(HostScript::dump(r));
    EXPECT_TRUE(r.returnsOf("oci_num_rows").isEmpty());
}

} // namespace
