// The mysqli object monitor at work in the request host over the private
// MariaDB server: a probe extension runs the SQL monitor and writes every
// query record of the request as a note "sql {json}".

#include "HostScript.h"
#include "SqlProbeScript.h"
#include "TestKovoHost.h"
#include "TestMariaDb.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryDir>

namespace {

typedef TestKovoHost::Result HostRun;

using SqlProbeScript::fn;
using SqlProbeScript::on;
using SqlProbeScript::var;

class ReqbarMySqliHandlerMariaDb : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_dir.isValid());
        ASSERT_TRUE(_db.isAvailable()) << "the MariaDb fixture did not start";
    }

    QJsonArray connectArgs() const
    {
        return QJsonArray{_db.host(), _db.user(), _db.password(), _db.database(), _db.port(), _db.socket()};
    }

    /// Connects (`db`), creates the table t (id, name) and runs the steps.
    HostRun run(const QJsonArray& steps, const QStringList& environment = QStringList())
    {
        HostRun r = SqlProbeScript::run({QJsonObject{{"new", "mysqli"}, {"args", connectArgs()}, {"as", "db"}},
                                         on("db", "query", {"create table t (id int primary key, name varchar(40))"})},
                                        steps, environment);
        EXPECT_EQ(r.exitCode, 0) << r.stderrText.constData();
        return r;
    }

    /// The query records after the table's creation, one compact JSON line each (text, status, rows, error, tx).
    static std::string records(const HostRun& r)
    {
        QStringList out;
        for (QJsonObject o : SqlProbeScript::queryRecords(r)) {
            o.remove("us");
            out << QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
        }
        return out.join('\n').toStdString();
    }
    static QString line(const QString& text, int status, int rows, const QString& error, int tx)
    {
        const QJsonObject o{{"text", text}, {"status", status}, {"rows", rows}, {"error", error}, {"tx", tx}};
        return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
    }
    static std::string lines(const QStringList& list) { return list.join('\n').toStdString(); }

    QTemporaryDir _dir;
    TestMariaDb _db;
};

TEST_F(ReqbarMySqliHandlerMariaDb, QueriesTransactionsAndMultiQueries)
{
    const HostRun r = run({on("db", "begin_transaction"),
                           on("db", "query", {"insert into t values (1, 'a'), (2, 'b')"}),
                           on("db", "query", {"select * from nowhere"}),
                           on("db", "commit"),
                           on("db", "multi_query", {"insert into t values (3, 'c'); insert into t values (4, 'd')"}),
                           on("db", "autocommit", {false}),
                           on("db", "real_query", {"update t set name = 'x' where id < 3"}),
                           on("db", "rollback"),
                           on("db", "autocommit", {true}),
                           on("db", "autocommit", {0})});
    const QString missing = QStringLiteral("Table '%1.nowhere' doesn't exist").arg(_db.database());
    EXPECT_EQ(records(r), lines({line("Begin Transaction", 1, 0, "", 1),
                                 line("insert into t values (1, 'a'), (2, 'b')", 1, 2, "", 1),
                                 line("select * from nowhere", 0, 0, missing, 1),
                                 line("Commit", 1, 0, "", 1),
                                 line("insert into t values (3, 'c'); insert into t values (4, 'd')", 1, 1, "", -1),
                                 line("Begin Transaction", 1, 0, "", 2),
                                 line("update t set name = 'x' where id < 3", 1, 2, "", 2),
                                 line("Rollback", 1, 0, "", 2)}))
        << qPrintable(HostScript::dump(r));
}

TEST_F(ReqbarMySqliHandlerMariaDb, StatementsShowTheirVariablesAtExecution)
{
    const QString log = _dir.filePath("sql.log");
    const HostRun r = run({on("db", "query", {"insert into t values (1, 'a'), (2, 'b')"}),
                           on("db", "prepare", {"update t set name = ? where id = ?"}, "st"),
                           on("st", "bind_param", {"si", "z", 1}),
                           on("st", "execute"),
                           on("db", "prepare", {"SeLeCt name from t where id > ?"}, "sel"),
                           on("sel", "bind_param", {"i", 0}),
                           on("sel", "execute"),
                           on("db", "prepare", {"select * from missing_table"}),
                           on("db", "prepare", {"update t set name = ? where id = ?"}, "bad"),
                           on("bad", "bind_param", {"ix", 5, 6}),
                           on("bad", "bind_param", {"ii", 7}),
                           on("bad", "execute")},
                          {"SQL_PROBE_LOG=" + log});
    EXPECT_EQ(records(r), lines({line("insert into t values (1, 'a'), (2, 'b')", 1, 2, "", -1),
                                 line("update t set name = 'z' where id = 1", 1, 1, "", -1),
                                 // A SELECT (in any case) counts its rows, anything else its affected rows.
                                 line("SeLeCt name from t where id > 0", 1, 2, "", -1),
                                 line("update t set name = 5 where id = ?", 1, 0, "", -1)}))
        << qPrintable(HostScript::dump(r));
    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_TRUE(text.contains("onMySqliBindParam: Wrong parameter type passed to bind_param: ix in")) << text.constData();
    EXPECT_TRUE(text.contains("Wrong number of parameters passed to bind_param")) << text.constData();
}

TEST_F(ReqbarMySqliHandlerMariaDb, ConnectionsAreNamedByHostAndDatabase)
{
    const QString log = _dir.filePath("sql.log");
    const HostRun r = run({}, {"SQL_PROBE_LOG=" + log});
    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_TRUE(text.contains(QStringLiteral("New database connection %1;%2").arg(_db.host(), _db.database()).toUtf8()))
        << text.constData();
    EXPECT_FALSE(text.contains(_db.password().toUtf8())) << text.constData();
}

TEST_F(ReqbarMySqliHandlerMariaDb, AutocommitOffRecordsNothingWhileSqlIsNotCollected)
{
    const HostRun r = run({on("db", "autocommit", {false})}, {"SQL_PROBE_NO_SQL=1"});
    EXPECT_EQ(records(r), "") << qPrintable(HostScript::dump(r));
}

TEST_F(ReqbarMySqliHandlerMariaDb, FunctionFormsOfMysqliAndMysql)
{
    const QString server = _db.socket().isEmpty() ? QStringLiteral("%1:%2").arg(_db.host()).arg(_db.port())
                                                  : QStringLiteral(":") + _db.socket();
    const QString log = _dir.filePath("sql.log");
    const HostRun r = run({fn("mysqli_connect", connectArgs(), "link"),
                           fn("mysqli_query", {var("link"), "insert into t values (1, 'a'), (2, 'b')"}),
                           fn("mysqli_query", {var("link"), "select * from nowhere"}),
                           fn("mysqli_query", {var("link")}),
                           fn("mysqli_prepare", {var("link"), "select * from missing_table"}),
                           fn("mysqli_prepare", {var("link"), "update t set name = ? where id = ?"}, "st"),
                           fn("mysqli_stmt_bind_param", {var("st"), "si", "q", 2}),
                           fn("mysqli_stmt_execute", {var("st")}),
                           fn("mysqli_stmt_init", {var("link")}, "init"),
                           fn("mysqli_stmt_prepare", {var("init"), "select name from t where id = ?"}),
                           fn("mysqli_stmt_bind_param", {var("init"), "i", 1}),
                           fn("mysqli_stmt_execute", {var("init")}),
                           fn("mysqli_stmt_prepare", {var("init"), "select broken from"}),
                           fn("mysql_connect", {server, _db.user(), _db.password()}, "legacy"),
                           fn("mysql_select_db", {_db.database(), var("legacy")}),
                           fn("mysql_query", {"update t set name = 'm' where id = 1", var("legacy")}),
                           fn("mysql_query", {"select * from t"}),
                           fn("mysql_query", {"select * from nowhere", var("legacy")}),
                           fn("mysql_close", {var("legacy")}),
                           fn("mysqli_close", {var("link")}),
                           fn("mysqli_stmt_execute", {var("st")})},
                          {"SQL_PROBE_LOG=" + log});
    const QString nowhere = QStringLiteral("Table '%1.nowhere' doesn't exist").arg(_db.database());
    const QString missing = QStringLiteral("Table '%1.missing_table' doesn't exist").arg(_db.database());
    QStringList expected{line("insert into t values (1, 'a'), (2, 'b')", 1, 2, "", -1),
                         line("select * from nowhere", 0, 0, nowhere, -1),
                         line("select * from missing_table", 0, 0, missing, -1),
                         line("update t set name = 'q' where id = 2", 1, 1, "", -1),
                         line("select name from t where id = 1", 1, 1, "", -1)};
    const std::string got = records(r);
    // The failed statement prepare carries the server's syntax error.
    const QStringList gotLines = QString::fromStdString(got).split('\n');
    ASSERT_GE(gotLines.size(), 9) << got << qPrintable(HostScript::dump(r));
    const QJsonObject broken = QJsonDocument::fromJson(gotLines[5].toUtf8()).object();
    EXPECT_EQ(broken.value("text").toString(), "select broken from");
    EXPECT_EQ(broken.value("status").toInt(), 0);
    EXPECT_TRUE(broken.value("error").toString().contains("SQL syntax")) << got;
    expected << gotLines[5]
             << line("update t set name = 'm' where id = 1", 1, 1, "", -1)
             << line("select * from t", 1, 2, "", -1)
             << line("select * from nowhere", 0, 0, nowhere, -1);
    // After mysqli_close the statement's execution is not recorded.
    EXPECT_EQ(got, lines(expected)) << qPrintable(HostScript::dump(r));
    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_TRUE(text.contains("ReqbarMysqliProcHandler::onProcMySqliQuery 1 args received")) << text.constData();
}

} // namespace
