// The SQLite3 monitor at work in the request host over real SQLite: the
// probe extension runs the SQL monitor and writes every query record of the
// request as a note "sql {json}".

#include "HostScript.h"
#include "SqlProbeScript.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

namespace {

using SqlProbeScript::on;
using SqlProbeScript::Record;
typedef TestKovoHost::Result HostRun;

const int FAIL = 0, OK = 1;

// Connects (`db`, in memory) and creates t (id, name) with three rows, then runs `steps`.
HostRun run(const QJsonArray& steps, const QStringList& environment = QStringList(), const char* database = ":memory:")
{
    HostRun r = SqlProbeScript::run({QJsonObject{{"new", "SQLite3"}, {"args", QJsonArray{database}}, {"as", "db"}},
                                     on("db", "exec", {"create table t (id integer primary key, name text)"}),
                                     on("db", "exec", {"insert into t values (1, 'a'), (2, 'b'), (3, 'c')"})},
                                    steps, environment);
    EXPECT_EQ(r.exitCode, 0) << r.stderrText.constData();
    return r;
}

// The records after the table's filling.
QList<Record> records(const HostRun& r)
{
    QList<Record> all = SqlProbeScript::records(r);
    return all.mid(1);
}

QJsonObject fetch(const char* result)
{
    return on(result, "fetchArray");
}

TEST(ReqbarSqliteHandlerHost, RowsAreCountedAsTheyAreFetched)
{
    const HostRun r = run({on("db", "query", {"SELECT name FROM t"}, "all"),
                           fetch("all"), fetch("all"), fetch("all"), fetch("all"),
                           on("db", "query", {"select name from t where id = 1"}, "one"),
                           on("db", "querySingle", {"SELECT name FROM t WHERE id = 2"}),
                           on("db", "exec", {"update t set name = 'z' where id > 1"}),
                           on("db", "query", {" SELECT name FROM t"}),
                           on("db", "exec", {"insert into nowhere values (1)"})});
    // Not a SELECT from its first character: the connection's "changes".
    const QJsonArray changes = r.returnsOf("changes");
    ASSERT_FALSE(changes.isEmpty());
    const QList<Record> expected{
        // Three rows fetched, the false that ends them not counted.
        {"SELECT name FROM t", OK, 3, "", -1},
        {"select name from t where id = 1", OK, -1, "", -1},
        {"SELECT name FROM t WHERE id = 2", OK, -1, "", -1},
        {"update t set name = 'z' where id > 1", OK, 2, "", -1},
        {" SELECT name FROM t", OK, changes.last().toInt(), "", -1},
        {"insert into nowhere values (1)", FAIL, 0, "no such table: nowhere", -1},
    };
    EXPECT_EQ(records(r), expected) << qPrintable(HostScript::dump(r));
}

TEST(ReqbarSqliteHandlerHost, StatementsShowTheirBoundValuesAndCountFetchedRows)
{
    const HostRun r = run({on("db", "prepare", {"select name from t where id > :id and name <> :name"}, "st"),
                           on("st", "bindValue", {":id", 1}),
                           on("st", "bindValue", {":name", "c", 3}),
                           on("st", "bindValue", {":ignored"}),
                           on("st", "execute", {}, "res"),
                           fetch("res"), fetch("res"),
                           on("st", "reset"),
                           on("st", "execute"),
                           on("st", "clear"),
                           on("st", "execute"),
                           on("db", "prepare", {"select * from nowhere"})});
    const QList<Record> expected{
        {"select name from t where id > 1 and name <> 'c'", OK, 1, "", -1},
        // reset keeps the values, clear drops them.
        {"select name from t where id > 1 and name <> 'c'", OK, -1, "", -1},
        {"select name from t where id > :id and name <> :name", OK, -1, "", -1},
        {"select * from nowhere", FAIL, 0, "no such table: nowhere", -1},
    };
    EXPECT_EQ(records(r), expected) << qPrintable(HostScript::dump(r));
}

TEST(ReqbarSqliteHandlerHost, FunctionRegistrationsAreRecordedAsText)
{
    const HostRun r = run({on("db", "createFunction", {"my_upper", "strtoupper", 1}),
                           on("db", "createFunction", {"my_upper"}),
                           on("db", "createFunction", {"my_upper", "strtoupper", 1, 0}),
                           on("db", "createAggregate", {"total", "step", "done"}),
                           on("db", "createFunction", {"shout", QJsonObject{{"$closure", QJsonArray()}, {"def_line", 40}}}),
                           on("db", "createCollation", {"nocase2", "strcmp"}),
                           on("db", "createCollation", {7, "strcmp"}),
                           // PDO's registrations, on the connection the PDO monitor made.
                           QJsonObject{{"new", "PDO"}, {"args", QJsonArray{"sqlite::memory:"}}, {"as", "pdo"}},
                           on("pdo", "createFunction", {"twice", "strrev", 1})});
    const QList<Record> expected{
        {"SQLite3::createFunction('my_upper','strtoupper',1)", OK, -1, "", -1},
        {"SQLite3::createAggregate('total','step','done')", OK, -1, "", -1},
        {"SQLite3::createFunction('shout',Anonymous function)", OK, -1, "", -1},
        {"SQLite3::createCollation('nocase2','strcmp')", OK, -1, "", -1},
        {"PDO::createFunction('twice','strrev',1)", OK, -1, "", -1},
    };
    EXPECT_EQ(records(r), expected) << qPrintable(HostScript::dump(r));
}

TEST(ReqbarSqliteHandlerHost, TheConnectionIsNamedAsOpened)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString log = dir.filePath("probe.log");
    const QString file = dir.filePath("shop.db");
    const HostRun r = run({}, {"SQL_PROBE_LOG=" + log}, file.toUtf8().constData());
    QFile lines(log);
    ASSERT_TRUE(lines.open(QIODevice::ReadOnly));
    EXPECT_TRUE(lines.readAll().contains(("New database connection " + file).toUtf8()));
}

TEST(ReqbarSqliteHandlerHost, NothingIsRecordedWithoutSqlCollection)
{
    const HostRun r = run({on("db", "query", {"SELECT name FROM t"}, "all"), fetch("all"),
                           on("db", "createFunction", {"f", "strlen", 1})},
                          {"SQL_PROBE_NO_SQL=1"});
    EXPECT_TRUE(SqlProbeScript::records(r).isEmpty());
}

} // namespace
