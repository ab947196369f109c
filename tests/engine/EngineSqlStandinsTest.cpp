// The request host's database stand-ins as a PHP script calls them: a value a
// step keeps (a connection, a statement, a result) is passed to later steps
// as the same object, and rows, affected counts and error texts come from a
// real database: SQLite files and memory databases, and, built with
// KOVO_TEST_MARIADB, the private MariaDB server (mysqli, mysql and PDO mysql).

#include "HostScript.h"
#include "TestKovoHost.h"
#ifdef KOVO_TEST_MARIADB
#include "TestMariaDb.h"
#endif

#include <gtest/gtest.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

namespace {

using HostScript::dump;

QJsonObject on(const char *var, const char *method, const QJsonArray& args = QJsonArray(), const char *as = nullptr)
{
    QJsonObject step{{"call", method}, {"on", var}, {"args", args}, {"use_result", true}};
    if (as) {
        step.insert("as", as);
    }
    return step;
}

QJsonObject make(const char *cls, const QJsonArray& args, const char *as)
{
    return QJsonObject{{"new", cls}, {"args", args}, {"as", as}};
}

QJsonObject var(const char *name)
{
    return QJsonObject{{"$var", name}};
}

// The results of the request's internal calls, in order.
QJsonArray results(const TestKovoHost::Result& r)
{
    QJsonArray out;
    for (const QJsonValue& e : r.record) {
        if (e.toObject().value("ev") == "return") {
            out.append(e.toObject().value("value"));
        }
    }
    return out;
}

} // namespace

#ifndef KOVO_TEST_MARIADB

namespace {
QStringList errors(const TestKovoHost::Result& r)
{
    QStringList out;
    for (const QJsonValue& e : r.events("error")) {
        out << e.toObject().value("message").toString();
    }
    return out;
}

} // namespace

TEST(EngineSqlStandins, PdoPrepareBindAndExecuteOnSqliteReturnTheRows)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("shop.db");
    QJsonObject scenario{{"script", QJsonArray{
        make("PDO", {"sqlite:" + file}, "db"),
        on("db", "exec", {"create table items (id integer primary key, name text, price real)"}),
        on("db", "exec", {"insert into items (name, price) values ('pen', 1.5), ('ink', 2), ('pad', 3)"}),
        on("db", "prepare", {"select id, name from items where price >= :min order by id"}, "stmt"),
        on("stmt", "bindValue", {":min", 2}),
        on("stmt", "execute"),
        on("stmt", "fetchAll", {2}),
        on("stmt", "rowCount"),
        // Positional values given to execute, on a fresh statement of the same connection.
        on("db", "prepare", {"update items set price = ? where name = ?"}, "upd"),
        on("upd", "execute", {QJsonValue(QJsonArray{9, "pen"})}),
        on("upd", "rowCount"),
        on("db", "query", {"select * from missing"}),
        on("db", "errorInfo"),
    }}};
    TestKovoHost::Result r = TestKovoHost::run(scenario, {});
    ASSERT_EQ(r.exitCode, 0) << dump(r).toStdString();
    const QJsonArray v = results(r);
    ASSERT_EQ(v.size(), 13) << dump(r).toStdString();
    EXPECT_EQ(v.at(2), 3);
    EXPECT_EQ(v.at(3), QJsonObject({{"$object", "PDOStatement"}}));
    EXPECT_EQ(v.at(5), true);
    // The engine's drivers of this version give every column as text.
    EXPECT_EQ(v.at(6), QJsonArray({QJsonObject{{"id", "2"}, {"name", "ink"}}, QJsonObject{{"id", "3"}, {"name", "pad"}}}));
    EXPECT_EQ(v.at(9), true);
    EXPECT_EQ(v.at(10), 1);
    EXPECT_EQ(v.at(11), false);
    EXPECT_EQ(v.at(12), QJsonArray({"HY000", 1, "no such table: missing"}));

}

TEST(EngineSqlStandins, Sqlite3StatementsResultsAndErrors)
{
    QJsonObject scenario{{"script", QJsonArray{
        make("SQLite3", {":memory:"}, "db"),
        on("db", "exec", {"create table t (n integer, label text)"}),
        on("db", "exec", {"insert into t values (1, 'one'), (2, 'two')"}),
        on("db", "changes"),
        on("db", "prepare", {"select n, label from t where n = :n"}, "stmt"),
        on("stmt", "bindValue", {":n", 2}),
        on("stmt", "execute", {}, "res"),
        on("res", "fetchArray", {1}),
        on("res", "fetchArray"),
        on("db", "querySingle", {"select count(*) from t"}),
        on("db", "exec", {"insert into nowhere values (1)"}),
        on("db", "lastErrorMsg"),
    }}};
    TestKovoHost::Result r = TestKovoHost::run(scenario, {});
    ASSERT_EQ(r.exitCode, 0) << dump(r).toStdString();
    const QJsonArray v = results(r);
    ASSERT_EQ(v.size(), 12) << dump(r).toStdString();
    EXPECT_EQ(v.at(3), 2);
    EXPECT_EQ(v.at(6), QJsonObject({{"$object", "SQLite3Result"}}));
    EXPECT_EQ(v.at(7), QJsonObject({{"n", 2}, {"label", "two"}}));
    EXPECT_EQ(v.at(8), false); // one row only
    EXPECT_EQ(v.at(9), 2);
    EXPECT_EQ(v.at(10), false);
    EXPECT_EQ(v.at(11), "no such table: nowhere");
    EXPECT_TRUE(errors(r).contains("SQLite3::exec(): no such table: nowhere")) << errors(r).join("\n").toStdString();
}

TEST(EngineSqlStandins, KeptValuesAndScriptedFallbacks)
{
    QJsonObject scenario{
        {"returns", QJsonObject{{"PDO::exec", 42}}},
        {"script", QJsonArray{
            make("PDO", {"sqlite::memory:"}, "db"),
            // Scripted by the request even on a real connection.
            on("db", "exec", {"create table t (x)"}),
            // A method of an object no constructor connected stays scripted (null).
            QJsonObject{{"call", "PDO::query"}, {"args", QJsonArray{"select 1"}}, {"use_result", true}},
            // A kept value passed as an argument is that same value.
            QJsonObject{{"call", "strlen"}, {"args", QJsonArray{var("name")}}, {"use_result", true}},
            QJsonObject{{"call", "strlen"}, {"args", QJsonArray{"abcd"}}, {"as", "name"}},
            QJsonObject{{"call", "json_encode"}, {"args", QJsonArray{var("name")}}, {"use_result", true}},
            // A bad DSN throws as the engine's PDO does.
            QJsonObject{{"try", QJsonArray{make("PDO", {"nosuch:x"}, "bad")}}, {"catch", "PDOException"},
                        {"handler", QJsonArray{QJsonObject{{"note", "caught"}}}}},
            on("bad", "query", {"select 1"}),
        }}};
    TestKovoHost::Result r = TestKovoHost::run(scenario, {});
    const QJsonArray v = results(r);
    ASSERT_GE(v.size(), 6) << dump(r).toStdString();
    EXPECT_EQ(v.at(1), 42);
    EXPECT_EQ(v.at(2), QJsonValue());
    EXPECT_EQ(v.at(3), 0); // "name" is not kept yet: null
    EXPECT_EQ(v.at(5), "4");
    EXPECT_TRUE(r.notes().contains("caught")) << dump(r).toStdString();
    const QStringList e = errors(r);
    EXPECT_TRUE(e.contains("Undefined variable: name")) << e.join("\n").toStdString();
    // Nothing was kept for the failed construction: the call is a fatal error.
    EXPECT_TRUE(e.contains("Call to a member function query() on null")) << e.join("\n").toStdString();
}

#else

class EngineSqlStandinsMariaDb : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(_db.isAvailable()) << "the MariaDb fixture did not start"; }
    QJsonArray connectArgs() const
    {
        return QJsonArray{_db.host(), _db.user(), _db.password(), _db.database(), _db.port(), _db.socket()};
    }

    TestMariaDb _db;
};

TEST_F(EngineSqlStandinsMariaDb, MysqliReportsAffectedRowsAndTheServersErrorText)
{
    QJsonObject scenario{{"script", QJsonArray{
        make("mysqli", connectArgs(), "db"),
        on("db", "query", {"create table items (id int primary key auto_increment, name varchar(20))"}),
        on("db", "query", {"insert into items (name) values ('a'), ('b'), ('c')"}),
        QJsonObject{{"call", "mysqli_affected_rows"}, {"args", QJsonArray{var("db")}}, {"use_result", true}},
        QJsonObject{{"call", "mysqli_query"}, {"args", QJsonArray{var("db"), "select name from items order by id"}},
                    {"as", "res"}},
        QJsonObject{{"call", "mysqli_num_rows"}, {"args", QJsonArray{var("res")}}, {"use_result", true}},
        on("res", "fetch_assoc"),
        on("db", "query", {"select * from nothing_here"}),
        QJsonObject{{"call", "mysqli_error"}, {"args", QJsonArray{var("db")}}, {"use_result", true}},
        // A prepared statement with bound parameters.
        on("db", "prepare", {"update items set name = ? where id > ?"}, "stmt"),
        on("stmt", "bind_param", {"si", "z", 1}),
        on("stmt", "execute"),
        QJsonObject{{"call", "mysqli_stmt_affected_rows"}, {"args", QJsonArray{var("stmt")}}, {"use_result", true}},
    }}};
    TestKovoHost::Result r = TestKovoHost::run(scenario, {});
    ASSERT_EQ(r.exitCode, 0) << dump(r).toStdString();
    const QJsonArray v = results(r);
    ASSERT_EQ(v.size(), 13) << dump(r).toStdString();
    EXPECT_EQ(v.at(1), true);
    EXPECT_EQ(v.at(2), true);
    EXPECT_EQ(v.at(3), 3);
    EXPECT_EQ(v.at(4), QJsonObject({{"$object", "mysqli_result"}}));
    EXPECT_EQ(v.at(5), 3);
    EXPECT_EQ(v.at(6), QJsonObject({{"name", "a"}}));
    EXPECT_EQ(v.at(7), false);
    EXPECT_EQ(v.at(8), QStringLiteral("Table '%1.nothing_here' doesn't exist").arg(_db.database()));
    EXPECT_EQ(v.at(11), true);
    EXPECT_EQ(v.at(12), 2);
}

TEST_F(EngineSqlStandinsMariaDb, MysqlResourcesAndPdoMysql)
{
    const QString server = _db.socket().isEmpty() ? QStringLiteral("%1:%2").arg(_db.host()).arg(_db.port())
                                                  : QStringLiteral(":") + _db.socket();
    const QString dsn = _db.socket().isEmpty()
                            ? QStringLiteral("mysql:host=%1;port=%2;dbname=%3").arg(_db.host()).arg(_db.port()).arg(_db.database())
                            : QStringLiteral("mysql:unix_socket=%1;dbname=%2").arg(_db.socket(), _db.database());
    QJsonObject scenario{{"script", QJsonArray{
        QJsonObject{{"call", "mysql_connect"}, {"args", QJsonArray{server, _db.user(), _db.password()}}, {"as", "link"}},
        QJsonObject{{"call", "mysql_select_db"}, {"args", QJsonArray{_db.database(), var("link")}}, {"use_result", true}},
        QJsonObject{{"call", "mysql_query"}, {"args", QJsonArray{"create table t (v int)", var("link")}}, {"use_result", true}},
        QJsonObject{{"call", "mysql_query"}, {"args", QJsonArray{"insert into t values (1), (2)"}}, {"use_result", true}},
        QJsonObject{{"call", "mysql_affected_rows"}, {"args", QJsonArray{var("link")}}, {"use_result", true}},
        QJsonObject{{"call", "mysql_query"}, {"args", QJsonArray{"select v from t", var("link")}}, {"as", "res"}},
        QJsonObject{{"call", "mysql_num_rows"}, {"args", QJsonArray{var("res")}}, {"use_result", true}},
        make("PDO", {dsn, _db.user(), _db.password()}, "pdo"),
        on("pdo", "prepare", {"select v from t where v = ?"}, "stmt"),
        on("stmt", "execute", {QJsonValue(QJsonArray{2})}),
        on("stmt", "fetch", {2}),
        on("pdo", "exec", {"delete from t"}),
        on("pdo", "exec", {"select nope from t"}),
        on("pdo", "errorInfo"),
    }}};
    TestKovoHost::Result r = TestKovoHost::run(scenario, {});
    ASSERT_EQ(r.exitCode, 0) << dump(r).toStdString();
    const QJsonArray v = results(r);
    ASSERT_EQ(v.size(), 14) << dump(r).toStdString();
    EXPECT_EQ(v.at(0).toObject().value("$resource"), "mysql link") << dump(r).toStdString();
    EXPECT_EQ(v.at(1), true);
    EXPECT_EQ(v.at(2), true);
    EXPECT_EQ(v.at(3), true); // on the last link opened
    EXPECT_EQ(v.at(4), 2);
    EXPECT_EQ(v.at(6), 2);
    EXPECT_EQ(v.at(9), true);
    EXPECT_EQ(v.at(10), QJsonObject({{"v", "2"}}));
    EXPECT_EQ(v.at(11), 2);
    EXPECT_EQ(v.at(12), false);
    // The server's own text (its wording of the place varies between versions).
    const QJsonArray info = v.at(13).toArray();
    EXPECT_EQ(info.at(0), "42S22");
    EXPECT_EQ(info.at(1), 1054);
    EXPECT_TRUE(info.at(2).toString().startsWith("Unknown column 'nope' in ")) << dump(r).toStdString();
}

#endif
