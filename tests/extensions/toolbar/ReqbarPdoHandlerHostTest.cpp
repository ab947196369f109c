// The PDO monitor at work in the request host over real databases (SQLite
// here, the private MariaDB server with KOVO_TEST_MARIADB): a probe
// extension runs the SQL monitor and writes every query record of the
// request as a note "sql {json}".

#include "HostScript.h"
#include "SqlProbeScript.h"
#include "TestKovoHost.h"
#ifdef KOVO_TEST_MARIADB
#include "TestMariaDb.h"
#endif

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryDir>

namespace {

typedef TestKovoHost::Result HostRun;

// One query record as the tests compare it. Status is 1 for a statement that worked and 0 for one
// that failed. The tests expect rows to be -1 for transactions driven through PDO's own methods
// and 0 after a failure. They expect tx to be -1 outside a transaction.
struct Sql {
    QString text;
    int status;
    int rows;
    QString error;
    int tx;
};

using SqlProbeScript::on;

// A test passes its steps to run(), which executes them in the host, and records() turns the notes
// of that run into Sql values to compare. googletest builds a new fixture object for each test, so
// each has its own directory and, with SQLite, its own database file. That is why run() can create
// the table t every time.
class ReqbarPdoHandlerHost : public ::testing::Test
{
protected:
    // A fatal failure in SetUp keeps googletest from entering the test body, so no step runs
    // without a directory or a database server.
    void SetUp() override
    {
        ASSERT_TRUE(_dir.isValid());
#ifdef KOVO_TEST_MARIADB
        ASSERT_TRUE(_db.isAvailable()) << "the MariaDb fixture did not start";
#endif
    }

    /// The PDO constructor's arguments for this suite's database.
    QJsonArray connectArgs() const
    {
#ifdef KOVO_TEST_MARIADB
        // The socket is preferred, and host and port serve only when the socket path is empty. The
        // two-argument arg() fills both places in one pass, so a percent sign and digit inside the
        // socket path are not taken for a place to fill.
        const QString dsn = _db.socket().isEmpty()
            ? QStringLiteral("mysql:host=%1;port=%2;dbname=%3").arg(_db.host()).arg(_db.port()).arg(_db.database())
            : QStringLiteral("mysql:unix_socket=%1;dbname=%2").arg(_db.socket(), _db.database());
        return QJsonArray{dsn, _db.user(), _db.password()};
#else
        // SQLite needs no user or password. The database file is created on connecting and goes
        // away with the temporary directory.
        return QJsonArray{"sqlite:" + _dir.filePath("shop.db")};
#endif
    }
    // The two drivers word the same error differently, and only MariaDB names the database too.
    // For the table "missing", SQLite gives "no such table: missing". The records hold this bare
    // message, so the tests compare for equality.
    QString missingTableError(const QString& table) const
    {
#ifdef KOVO_TEST_MARIADB
        return QStringLiteral("Table '%1.%2' doesn't exist").arg(_db.database(), table);
#else
        return "no such table: " + table;
#endif
    }

    /// Runs the steps after connecting (`db`) and creating the table t (id, name).
    HostRun run(const QJsonArray& steps, const QStringList& environment = QStringList())
    {
        // Connecting and creating the table are passed apart from the test's steps, since the
        // tests count records from their own first step. The 12 steps of the first test must give
        // 12 records, with no CREATE TABLE among them.
        HostRun r = SqlProbeScript::run({QJsonObject{{"new", "PDO"}, {"args", connectArgs()}, {"as", "db"}},
                                         on("db", "exec", {"create table t (id integer primary key, name varchar(40))"})},
                                        steps, environment);
        // An ASSERT cannot be used in a function that returns a value. With EXPECT the test also
        // goes on and can print the dump of the failed run.
        EXPECT_EQ(r.exitCode, 0) << r.stderrText.constData();
        return r;
    }

    /// The query records after the table's creation.
    static QList<Sql> records(const HostRun& r)
    {
        QList<Sql> out;
        // A key absent from the JSON reads as an empty string or 0, so a record without a status
        // would count as failed, not as unknown.
        for (const QJsonObject& o : SqlProbeScript::queryRecords(r))
            out << Sql{o.value("text").toString(), o.value("status").toInt(), o.value("rows").toInt(),
                       o.value("error").toString(), o.value("tx").toInt()};
        return out;
    }
    /// The texts, one a line.
    static std::string texts(const QList<Sql>& list)
    {
        // Comparing one joined text checks the number, the order and the wording of the statements
        // together, and a mismatch is printed as a readable difference.
        QStringList out;
        for (const Sql& s : list)
            out << s.text;
        return out.join('\n').toStdString();
    }
    static std::string lines(const QStringList& list) { return list.join('\n').toStdString(); }

    QTemporaryDir _dir;
#ifdef KOVO_TEST_MARIADB
    TestMariaDb _db;
#endif
};

TEST_F(ReqbarPdoHandlerHost, QueriesCarryStatusRowsErrorsAndTransactionIds)
{
    // Three transactions run here: two through PDO's methods, one ended by commit and one by
    // rollBack, and a third through plain SQL text. Between them come a query and two failing
    // statements that belong to no transaction.
    const HostRun r = run({on("db", "beginTransaction"),
                           on("db", "exec", {"insert into t (id, name) values (1, 'a'), (2, 'b')"}),
                           on("db", "query", {"select name from t"}),
                           on("db", "commit"),
                           on("db", "query", {"select name from t where id = 1"}),
                           on("db", "exec", {"insert into missing values (1)"}),
                           on("db", "query", {"select * from nowhere"}),
                           on("db", "beginTransaction"),
                           on("db", "rollBack"),
                           on("db", "query", {"  /* first */ BEGIN"}),
                           on("db", "exec", {"update t set name = 'commit' where id = 2"}),
                           on("db", "query", {"commit"})});
    const QList<Sql> got = records(r);
    // This has to be fatal, because the expected table below reads got[2] up to got[11] while it
    // is being built.
    ASSERT_EQ(got.size(), 12) << qPrintable(HostScript::dump(r));
    const QString missing = missingTableError("missing");
    // The entry that ends a transaction still carries its number, and the next query is back at
    // -1. A rolled back transaction uses up its number too: after 1 (commit) and 2 (rollback) the
    // SQL BEGIN gets 3. Entries that take rows from got leave that count open, since what rowCount
    // gives for such statements depends on the driver.
    const Sql expected[] = {
        {"Begin Transaction", 1, -1, "", 1},
        {"insert into t (id, name) values (1, 'a'), (2, 'b')", 1, 2, "", 1},
        {"select name from t", 1, got[2].rows, "", 1},
        {"Commit", 1, -1, "", 1},
        {"select name from t where id = 1", 1, got[4].rows, "", -1},
        {"insert into missing values (1)", 0, 0, missing, -1},
        {"select * from nowhere", 0, 0, missingTableError("nowhere"), -1},
        {"Begin Transaction", 1, -1, "", 2},
        {"Rollback", 1, -1, "", 2},
        // A statement's own first keyword opens and ends a transaction; a word in a literal does not.
        {"  /* first */ BEGIN", 1, got[9].rows, "", 3},
        {"update t set name = 'commit' where id = 2", 1, 1, "", 3},
        {"commit", 1, got[11].rows, "", 3},
    };
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].text.toStdString(), expected[i].text.toStdString());
        EXPECT_EQ(got[i].status, expected[i].status);
        EXPECT_EQ(got[i].rows, expected[i].rows);
        EXPECT_EQ(got[i].error.toStdString(), expected[i].error.toStdString());
        EXPECT_EQ(got[i].tx, expected[i].tx);
    }
#ifdef KOVO_TEST_MARIADB
    // The insert in the same transaction added two rows before this select, and this driver
    // reports the size of the result.
    EXPECT_EQ(got[2].rows, 2); // rowCount of the result
#endif
}

TEST_F(ReqbarPdoHandlerHost, BoundValuesAreWrittenIntoTheStatementText)
{
    // Long enough to be cut: the record keeps the first 32 characters and a marker.
    const QString large(2000, QLatin1Char('x'));
    // Preparing and binding give no record, so three prepares and five executes make five records.
    // Bindings outlive an execute: "bob" is bound once and shows in both of the first two. A name
    // may be bound with or without its colon. The QJsonValue around an inner array keeps it a
    // single argument of execute; bare braces could copy the inner array instead and pass its
    // values as separate arguments.
    const HostRun r = run({
        on("db", "prepare", {"select * from t where id = ? and name = ?"}, "st"),
        on("st", "bindValue", {2, "bob"}),
        on("st", "bindValue", {1, 5}),
        on("st", "execute"),
        // Binding position 1 twice keeps the second value.
        on("st", "bindValue", {1, 6}),
        on("st", "bindValue", {1, 7}),
        on("st", "execute"),
        on("db", "prepare", {"select * from t where name = :name or name = :name2 or id = :id"}, "named"),
        on("named", "bindValue", {":name", "first"}),
        on("named", "bindValue", {"name2", "second"}),
        on("named", "bindValue", {":id", true}),
        on("named", "execute"),
        on("db", "prepare", {"insert into t (id, name) values (?, ?)"}, "ins"),
        on("ins", "execute", QJsonArray{QJsonValue(QJsonArray{QJsonValue(), large})}),
        on("ins", "execute", QJsonArray{QJsonValue(QJsonArray{QJsonObject{{"$float", 0.5}}, "it's"})}),
    });
    const QList<Sql> got = records(r);
    const QString head = large.left(32) + "<kovo-too-large-value>";
    // The text is meant for reading, not for running again. A null shows as a quoted marker, true
    // as 1, a float without quotes, and the quote in "it's" stays as it is.
    EXPECT_EQ(texts(got), lines({"select * from t where id = 5 and name = 'bob'",
                                       "select * from t where id = 7 and name = 'bob'",
                                       "select * from t where name = 'first' or name = 'second' or id = 1",
                                       "insert into t (id, name) values ('<kovo-null>', '" + head + "')",
                                       "insert into t (id, name) values (0.5, 'it's')"}))
        << qPrintable(HostScript::dump(r));
}

TEST_F(ReqbarPdoHandlerHost, SecretsAreMaskedInRecordsAndLogLines)
{
    // QFile does not create missing directories, so this must come before the first write.
    QDir().mkpath(_dir.filePath("conf"));
    // A failing ASSERT leaves only this lambda, and the test runs on, marked as failed. The file
    // is closed and flushed when f goes out of scope, so the host process later finds the complete
    // text.
    auto write = [&](const char* name, const QByteArray& text) {
        QFile f(_dir.filePath(QStringLiteral("conf/") + QLatin1String(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    // The star stands for the open end of a name. The entry *password is the one that matches
    // user_password.
    write("kovo_privacy_keys.txt", "; list of key attributes for which values should be masked to ensure user privacy.\n"
                                   "password*\n*password\nccv\n");
    // These patterns look at values, whatever their name. The second matches the card number
    // written in groups of four, which is bound by position and so has no name to match.
    write("kovo_privacy_regex.txt", "\\b\\d{16}\\b\n\\b\\d{4}-\\d{4}-\\d{4}-\\d{4}\\b\n");
    write("kovo_privacy_functions.txt", "");
    const QString log = _dir.filePath("sql.log");
    // One secret is given away by its placeholder's name, the other only by its content. The id 7
    // is bound next to the first and must stay readable.
    const HostRun r = run({on("db", "prepare", {"insert into t (name, id) values (:user_password, :id)"}, "st"),
                           on("st", "bindValue", {":user_password", "hunter2"}),
                           on("st", "bindValue", {":id", 7}),
                           on("st", "execute"),
                           on("db", "prepare", {"select * from t where name = ?"}, "card"),
                           on("card", "execute", QJsonArray{QJsonValue(QJsonArray{"4111-1111-1111-1111"})})},
                          {"SQL_PROBE_PRIVACY_DIR=" + _dir.filePath("conf"), "SQL_PROBE_LOG=" + log});
    // A value masked because of its name appears as a quoted string of stars. One masked because
    // of its content loses its quotes as well.
    EXPECT_EQ(texts(records(r)), lines({"insert into t (name, id) values ('****', 7)",
                                              "select * from t where name = ****"}))
        << qPrintable(HostScript::dump(r));
    QFile file(log);
    // Fatal, because the checks for absent secrets below would all pass on the empty text of an
    // unreadable log.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // This proves that the binding was logged at all. Without it, the next check would also pass
    // if the line were never written.
    EXPECT_TRUE(text.contains("Binding :user_password with '****'")) << text.constData();
    EXPECT_FALSE(text.contains("hunter2")) << text.constData();
    // The card number, whole or in part: bare digits also come in the lines'
    // object keys and the connection's name (the schema carries the pid).
    EXPECT_FALSE(text.contains("4111-1111")) << text.constData();
    EXPECT_FALSE(text.contains("1111-1111")) << text.constData();
#ifdef KOVO_TEST_MARIADB
    // The password went to the PDO constructor as an argument, so it could reach the log by way of
    // the connection rather than a statement.
    EXPECT_FALSE(text.contains(_db.password().toUtf8())) << text.constData();
#endif
}

TEST_F(ReqbarPdoHandlerHost, OverridesOfUserClassesAreNotRecordedButInheritedMethodsAre)
{
    // The scenario is put together by hand because run() always connects with plain PDO.
    // MyPDO::query returns false without calling its parent, so no statement reaches the database
    // and none may be recorded. exec is not overridden, so the call runs PDO's own method and is
    // recorded.
    const QByteArray scenario = QJsonDocument(QJsonObject{{"script", QJsonArray{
        QJsonObject{{"function", "query"}, {"class", "MyPDO"}, {"extends", "PDO"}, {"params", QJsonArray{"sql"}},
                    {"def_line", 5}, {"body", QJsonArray{QJsonObject{{"return", false}}}}},
        QJsonObject{{"new", "MyPDO"}, {"args", connectArgs()}, {"as", "db"}},
        on("db", "query", {"select 1"}),
        on("db", "exec", {"drop table if exists nothing_here"})}}}).toJson(QJsonDocument::Compact);
    // The probe has to be loaded explicitly here, as this call does not go through
    // SqlProbeScript::run.
    const HostRun r = TestKovoHost::runProgram(TestKovoHost::program(), scenario, {"-z", KOVO_SQL_PROBE}, {});
    EXPECT_EQ(r.exitCode, 0) << r.stderrText.constData();
    const QList<Sql> got = records(r);
    // Two calls, one record. "if exists" lets the drop succeed although there is no such table, so
    // no preparation is needed for status 1.
    ASSERT_EQ(got.size(), 1) << qPrintable(HostScript::dump(r));
    EXPECT_EQ(got[0].text.toStdString(), "drop table if exists nothing_here");
    EXPECT_EQ(got[0].status, 1);
}

TEST_F(ReqbarPdoHandlerHost, NothingIsRecordedWhenSqlIsNotCollected)
{
    // run() still expects exit code 0, so an empty list cannot come from a script that broke off
    // before its query.
    const HostRun r = run({on("db", "query", {"select 1"})}, {"SQL_PROBE_NO_SQL=1"});
    EXPECT_TRUE(records(r).isEmpty()) << qPrintable(HostScript::dump(r));
}

} // namespace
