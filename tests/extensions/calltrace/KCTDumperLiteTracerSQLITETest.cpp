#include "CalltraceLog.h"
#include "KCTDumperLiteTracerSQLITE.h"
#include "TestFiles.h"
#include "TestLogCapture.h"

#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

/// Rows of a query over a database file, each as its columns joined by "|"
/// (NULL written as "NULL").
QStringList rows(const QString& dbPath, const QString& sql)
{
    QStringList result;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("lite-check"));
        db.setDatabaseName(dbPath);
        EXPECT_TRUE(db.open());
        QSqlQuery query(db);
        EXPECT_TRUE(query.exec(sql)) << sql.toStdString();
        while (query.next()) {
            QStringList columns;
            for (int i = 0; i < query.record().count(); ++i)
                columns << (query.isNull(i) ? QStringLiteral("NULL") : query.value(i).toString());
            result << columns.join(QLatin1Char('|'));
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("lite-check"));
    return result;
}

class KCTDumperLiteTracerSQLITETest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        _saved = TRACE_LOG;
        TRACE_LOG = log.id();
    }
    void TearDown() override { TRACE_LOG = _saved; }

    /// Converts `json` written as a profile; the database path or a null text.
    QString convert(const QByteArray& json)
    {
        TestFiles::write(profile, json);
        char* result = calltrace_dump_sqlite(QFile::encodeName(profile).constData());
        const QString path = result ? QFile::decodeName(result) : QString();
        std::free(result);
        return path;
    }
    /// Function rows by name: "scope|name|file|line|calls|inc|exc|mem".
    QStringList functions() const
    {
        return rows(profile + ".db", "select FUNC_SCOPE, FUNC_NAME, FILE_NAME, LINE_NUMBER, CALL_COUNT, INCLUSIVE, "
                                     "EXCLUSIVE, MEMORY_USAGE from CT_FUNCTIONS_TABLE order by FUNC_NAME");
    }
    /// Callee pairs by name: "caller>callee".
    QStringList callees() const
    {
        return rows(profile + ".db",
                    "select coalesce(f.FUNC_SCOPE || '::', '') || f.FUNC_NAME || '>' || "
                    "coalesce(c.FUNC_SCOPE || '::', '') || c.FUNC_NAME from CT_FUNCTIONS_CALLEES p "
                    "join CT_FUNCTIONS_TABLE f on f.ID = p.FUNCTION_ID join CT_FUNCTIONS_TABLE c on "
                    "c.ID = p.CALLEE_ID order by 1");
    }
    QStringList properties() const
    {
        return rows(profile + ".db", "select PROPERTY_NAME, PROPERTY_VALUE from CT_PROPERTIES order by PROPERTY_NAME");
    }

    QTemporaryDir dir;
    QString profile = dir.filePath(QStringLiteral("trace_0.7.json"));
    TestLogCapture log;

private:
    KDebug::StreamId _saved;
};

const QByteArray Profile = R"({
 "functions": [
  {"name": "A::B::run", "file": "/app/a.php", "line": 10, "call_count": 2, "inc": 5000000000, "exc": 300,
   "mem": 3000000000, "callees": ["helper", "helper", "missing", "A::B::run"]},
  {"name": "helper", "file": "/app/h.php", "line": 3, "call_count": 1, "inc": 1, "exc": 1, "mem": 0},
  {"name": "main", "file": "/app/index.php", "line": 1, "call_count": 1, "inc": 9, "exc": 2, "mem": 64,
   "callees": ["A::B::run"]},
  {"name": "helper", "file": "/app/h2.php", "line": 4, "call_count": 7, "inc": 70, "exc": 7, "mem": 8}
 ],
 "url": "http://shop.example/cart", "duration": 12, "memory": 100,
 "request": {"_GET": "a=1", "_POST": "b=2"}
})";

TEST_F(KCTDumperLiteTracerSQLITETest, AProfileBecomesATraceDatabase)
{
    ASSERT_EQ(convert(Profile), profile + QStringLiteral(".db"));
    EXPECT_EQ(functions(), QStringList({
                               "NULL|helper|/app/h2.php|4|7|70|7|8", // the later object of the name
                               "NULL|main|/app/index.php|1|1|9|2|64",
                               "A::B|run|/app/a.php|10|2|5000000000|300|3000000000", // 64-bit figures
                           }));
    // Unknown callees give no row, a repeated one a single row, a self-call equal ids.
    EXPECT_EQ(callees(), QStringList({"A::B::run>A::B::run", "A::B::run>helper", "main>A::B::run"}));
    EXPECT_EQ(properties(), QStringList({"BUFFER_FULL|true", "IS_LITE|true", "URL|http://shop.example/cart",
                                         "_GET|a=1", "_POST|b=2"}));
    EXPECT_EQ(rows(profile + ".db", "select count(*) from CT_NODES"), QStringList("0"));
    EXPECT_TRUE(QFile::exists(profile)); // the profile stays

    // Converting again replaces the database instead of adding a second set of rows.
    ASSERT_FALSE(convert(Profile).isNull());
    EXPECT_EQ(functions().size(), 3);
    EXPECT_EQ(rows(profile + ".db", "select count(*) from CT_METADATA"), QStringList("1"));
}

TEST_F(KCTDumperLiteTracerSQLITETest, RequestDataIsOptional)
{
    // An empty profile still gives the tables and the metadata rows; the
    // request's texts stay unset until a "request" names them.
    ASSERT_FALSE(convert(R"({"functions": []})").isNull());
    EXPECT_TRUE(functions().isEmpty());
    EXPECT_EQ(properties(), QStringList({"BUFFER_FULL|false", "IS_LITE|false", "URL|NULL", "_GET|NULL", "_POST|NULL"}));

    // With "request" but no "url" both flags are set and the reading stops at "url".
    ASSERT_FALSE(convert(R"({"functions": [], "request": {"_GET": "x"}})").isNull());
    EXPECT_EQ(properties(), QStringList({"BUFFER_FULL|true", "IS_LITE|true", "URL|NULL", "_GET|NULL", "_POST|NULL"}));
}

TEST_F(KCTDumperLiteTracerSQLITETest, ABrokenProfileLeavesNoDatabase)
{
    const struct
    {
        const char* name;
        QByteArray json;
    } cases[] = {
        {"not json", "{functions"},
        {"no functions", R"({"url": "x"})"},
        {"functions not an array", R"({"functions": {}})"},
        {"missing key", R"({"functions": [{"name": "f", "file": "a", "line": 1, "call_count": 1, "inc": 1,
                             "exc": 1}]})"},
        {"text figure", R"({"functions": [{"name": "f", "file": "a", "line": "1", "call_count": 1, "inc": 1,
                             "exc": 1, "mem": 1}]})"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(convert(Profile).isNull());
        EXPECT_TRUE(convert(c.json).isNull()) << c.name;
        EXPECT_FALSE(QFile::exists(profile + ".db")) << c.name;
    }
    EXPECT_EQ(log.linesWith(QStringLiteral("not converted:")).size(), 5);

    QFile::remove(profile);
    EXPECT_EQ(calltrace_dump_sqlite(QFile::encodeName(profile).constData()), nullptr);
    EXPECT_EQ(calltrace_dump_sqlite(QFile::encodeName(dir.filePath("no/such/dir/p.json")).constData()), nullptr);
}

} // namespace
