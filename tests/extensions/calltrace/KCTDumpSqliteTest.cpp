#include "CalltraceLog.h"
#include "KCTDumpSqlite.h"
#include "SampleDump.h"
#include "TestFiles.h"
#include "TestLogCapture.h"
#include "TraceDbRows.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

using namespace KCTDump;
using Ptr = DumpWriter::Ptr;

namespace
{
class KCTDumpSqliteTest : public ::testing::Test
{
protected:
    /// Converts a dump as the tracer's PHP function does: the dump file lies
    /// at `path`, loaded as the reader maps it. The returned path, or empty
    /// for none.
    static QString convert(const DumpWriter& w, const QString& path)
    {
        TestFiles::write(path, w.bytes());
        const LoadedDump dump(TestFiles::read(path));
        char* result = KCTDumper_DumpSqlite(&dump.header, dump.buf(), QFile::encodeName(path).constData());
        const QString text = result ? QFile::decodeName(result) : QString();
        std::free(result);
        return text;
    }

    QTemporaryDir _dir;
};

TEST_F(KCTDumpSqliteTest, SampleDumpBecomesItsDatabase)
{
    const QString dumpPath = _dir.filePath(QStringLiteral("req.0.1234.1"));
    ASSERT_EQ(convert(sampleDump(), dumpPath), dumpPath + QStringLiteral(".db"));

    TraceDbRows db(dumpPath + QStringLiteral(".db"));
    EXPECT_EQ(db.rows(QStringLiteral("SELECT n.NODE_TYPE, IFNULL(p.NODE_TYPE, -1), n.CHILDREN_COUNT, n.INCLUSIVE, "
                                     "n.EXCLUSIVE, n.MEMORY_USAGE, n.TEXT_PREVIEW, n.FILE_NAME, n.LINE_NUMBER FROM "
                                     "CT_NODES n LEFT JOIN CT_NODES p ON p.ID = n.PARENT_ID ORDER BY n.ID")),
              (QList<QVariantList>{
                  {0, -1, 1, 0, 0, 0, QString(""), QString(""), 0},
                  {1, 0, 2, 1000000, 999200, 200, QString("REQUEST STARTUP: REQUEST: /shop?id=1, URL: /shop"),
                   QString(""), 0},
                  {3, 1, 6, 800, 500, 400, QString("main()"), QString("/app/index.php"), 1},
                  {4, 3, 0, 100, 100, 100, QString("INCLUDE /app/lib.php"), QString("/app/index.php"), 5},
                  {3, 3, 0, 200, 200, 0, QString("Cart::add()"), QString("/app/index.php"), 7},
                  {5, 3, 0, 0, 0, 0, QString("WRITE: \"hello\""), QString(""), 0},
                  {7, 3, 0, 0, 0, 0, QString("HEADER REPLACE \"Content-Type: text/html\""), QString(""), 0},
                  {10, 3, 0, 0, 0, 0, QString("Script error (8): Undefined variable: x"), QString(""), 0},
                  {12, 3, 0, 0, 0, 0, QString("(EVENT) Kovo Monitor Event: slow. Event sequence: 1"), QString(""), 0},
                  {9, 1, 0, 0, 0, 0, QString(""), QString(""), 0},
              }));
    // Every payload row belongs to its node.
    EXPECT_EQ(db.value(QStringLiteral("SELECT COUNT(*) FROM CT_NODES WHERE CALL_DATA_ID <> -1 AND CALL_DATA_ID NOT IN "
                                      "(SELECT ID FROM CT_CALL_DATA_FUNCTION UNION SELECT ID FROM CT_CALL_DATA_INCLUDE "
                                      "UNION SELECT ID FROM CT_CALL_DATA_SAPI_WRITE UNION SELECT ID FROM "
                                      "CT_CALL_DATA_SAPI_HEADER UNION SELECT ID FROM CT_CALL_DATA_SCRIPT_ERROR UNION "
                                      "SELECT ID FROM CT_CALL_DATA_REQUEST_STARTUP UNION SELECT ID FROM "
                                      "CT_CALL_DATA_MONITOR_EVENT)"))
                  .toInt(),
              0);
    EXPECT_EQ(db.rows(QStringLiteral("SELECT f.FUNC_NAME, c.FUNC_FLAGS, c.ARGS_STR, c.RETURN_VALUE_STR, "
                                     "c.EXCEPTION_STR IS NULL, c.THIS_OBJ_STR FROM CT_CALL_DATA_FUNCTION c JOIN "
                                     "CT_FUNCTIONS_TABLE f ON f.ID = c.FUNCTION_ID ORDER BY c.ID")),
              (QList<QVariantList>{{QString("main"), 0, QString("1, \"x\""), QString("\"ok\""), 1, QVariant()},
                                   {QString("add"), 1, QString("3, 1.5"), QString("true"), 1, QString("object(Cart#2)")}}));
    EXPECT_EQ(db.rows(QStringLiteral("SELECT FUNC_NAME, FUNC_SCOPE, FILE_NAME, LINE_NUMBER, CALL_COUNT, INCLUSIVE, "
                                     "EXCLUSIVE, MEMORY_USAGE FROM CT_FUNCTIONS_TABLE ORDER BY ID")),
              (QList<QVariantList>{{QString("main"), QString(""), QString("/app/index.php"), 2, 1, 800, 500, 400},
                                   {QString("add"), QString("Cart"), QString("/app/lib.php"), 20, 1, 200, 200, 0}}));
    EXPECT_EQ(db.rows(QStringLiteral("SELECT FILE_NAME, LINE_NUMBER, EXCEPTION_STR FROM CT_CALL_DATA_INCLUDE")),
              (QList<QVariantList>{{QString("/app/lib.php"), 0, QVariant()}}));
    EXPECT_EQ(db.rows(QStringLiteral("SELECT FILE_NAME, LINE_NUMBER, BUFFER_TEXT FROM CT_CALL_DATA_SAPI_WRITE")),
              (QList<QVariantList>{{QString("/app/index.php"), 9, QString("\"hello\"")}}));
    EXPECT_EQ(db.rows(QStringLiteral("SELECT BUFFER_TEXT FROM CT_CALL_DATA_SAPI_HEADER")),
              (QList<QVariantList>{{QString("HEADER REPLACE \"Content-Type: text/html\"")}}));
    EXPECT_EQ(db.rows(QStringLiteral("SELECT FILE_NAME, LINE_NUMBER, ERROR_NUMBER, ERROR_TEXT FROM CT_CALL_DATA_SCRIPT_ERROR")),
              (QList<QVariantList>{{QString("/app/index.php"), 12, 8, QString("Undefined variable: x")}}));
    EXPECT_EQ(db.rows(QStringLiteral("SELECT URL_STR, HOST_STR, FILE_NAME, REQUEST_STR FROM CT_CALL_DATA_REQUEST_STARTUP")),
              (QList<QVariantList>{{QString("/shop"), QString("shop.example"), QString(""), QString("/shop?id=1")}}));
    EXPECT_EQ(db.rows(QStringLiteral("SELECT EVENT_NUMBER FROM CT_CALL_DATA_MONITOR_EVENT")), (QList<QVariantList>{{1}}));
    EXPECT_EQ(db.rows(QStringLiteral("SELECT BUFFER_FULL FROM CT_METADATA")), (QList<QVariantList>{{0}}));
    EXPECT_EQ(db.rows(QStringLiteral("SELECT PROPERTY_VALUE FROM CT_PROPERTIES WHERE PROPERTY_NAME='URL'")),
              (QList<QVariantList>{{QString("/shop")}}));
}

TEST_F(KCTDumpSqliteTest, StartupAndShutdownOnlyAndAConversionRepeated)
{
    DumpWriter w;
    const Ptr start = w.rec(TIME_STARTUP).ptr(Ptr()).end();
    w.rec(TIME_SHUTDOWN).ptr(start).end();
    const QString dumpPath = _dir.filePath(QStringLiteral("short"));
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(convert(w, dumpPath), dumpPath + QStringLiteral(".db")) << round;
        // The second conversion replaced the first database instead of
        // adding its rows to it.
        TraceDbRows db(dumpPath + QStringLiteral(".db"));
        EXPECT_EQ(db.rows(QStringLiteral("SELECT NODE_TYPE FROM CT_NODES ORDER BY ID")),
                  (QList<QVariantList>{{0}, {1}}));
        EXPECT_EQ(db.count(QStringLiteral("CT_FUNCTIONS_TABLE")), 0);
        EXPECT_EQ(db.count(QStringLiteral("CT_METADATA")), 1);
        EXPECT_EQ(db.count(QStringLiteral("CT_PROPERTIES")), 5);
    }
}

TEST_F(KCTDumpSqliteTest, DumpNameWithoutDirectoryGoesToTheWorkingDirectory)
{
    const QString saved = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(_dir.path()));
    const QString result = convert(DumpWriter(), QStringLiteral("req.1"));
    QDir::setCurrent(saved);
    EXPECT_EQ(result, QStringLiteral("./req.1.db"));
    EXPECT_TRUE(QFile::exists(_dir.filePath(QStringLiteral("req.1.db"))));
}

TEST_F(KCTDumpSqliteTest, FailuresGiveNoPathAndLeaveNoDatabase)
{
    TestLogCapture log;
    TRACE_LOG = log.id();

    // The database cannot be created beside the dump.
    DumpWriter w;
    const QString dumpPath = _dir.filePath(QStringLiteral("d.1"));
    TestFiles::write(dumpPath, w.bytes());
    const LoadedDump loaded(w.bytes());
    const QByteArray elsewhere = QFile::encodeName(_dir.filePath(QStringLiteral("gone/d.1")));
    EXPECT_EQ(KCTDumper_DumpSqlite(&loaded.header, loaded.buf(), elsewhere.constData()), nullptr);
    EXPECT_FALSE(QFile::exists(_dir.filePath(QStringLiteral("gone/d.1.db"))));

    // A damaged dump: its last record runs past the record area. An older
    // database of the dump is gone too rather than left looking current.
    TestFiles::write(dumpPath + QStringLiteral(".db"), "older");
    DumpWriter damaged;
    damaged.rec(TIME_STARTUP).ptr(Ptr()).end();
    damaged.rec(TIME_SCRIPT_EXIT).i64(0).end();
    damaged.setLen(14);
    EXPECT_EQ(convert(damaged, dumpPath), QString());
    EXPECT_FALSE(QFile::exists(dumpPath + QStringLiteral(".db")));
    // An output record whose file lies outside the dump: refused, its text
    // never read from what the failed reads left behind.
    DumpWriter outside;
    outside.rec(TIME_STARTUP).ptr(Ptr()).end();
    outside.rec(TIME_SAPI_WRITE_START).loc(Ptr::raw(8), 9).i32(5).bytes("hello").end();
    EXPECT_EQ(convert(outside, dumpPath), QString());
    EXPECT_FALSE(QFile::exists(dumpPath + QStringLiteral(".db")));
    const QStringList errors = log.linesWith(QStringLiteral("not converted"));
    ASSERT_EQ(errors.size(), 3) << log.text().toStdString();
    EXPECT_TRUE(errors[1].contains(QStringLiteral("Trace dump is damaged at record offset 12")))
        << errors[1].toStdString();
    EXPECT_TRUE(errors[2].contains(QStringLiteral("output file outside the dump"))) << errors[2].toStdString();
    TRACE_LOG = KDebug::STDERR;
}

TEST_F(KCTDumpSqliteTest, TimesOfADamagedDumpWrapInsteadOfOverflowing)
{
    // A call that ends long "before" it began, inside one that spans the
    // clock's whole range: the figures mean nothing, the dump still converts.
    DumpWriter w;
    const Ptr file = w.text("/a.php");
    w.rec(TIME_STARTUP).ts(INT64_MIN, 0).ptr(w.text("/")).ptr(w.text("/")).ptr(w.text("h")).end();
    const Ptr outer = w.rec(TIME_FUNCTION_CALL).ts(INT64_MIN, 0).ptr(w.function("outer", Ptr(), "/a.php", 1))
                          .loc(file, 2).i32(0).end();
    const Ptr inner = w.rec(TIME_FUNCTION_CALL).ts(INT64_MAX, INT64_MAX).ptr(w.function("inner", Ptr(), "/a.php", 5))
                          .loc(file, 3).i32(0).end();
    w.rec(TIME_FUNCTION_RETURN).ts(INT64_MIN, INT64_MIN).ptr(inner).boolean(true).end();
    w.rec(TIME_FUNCTION_RETURN).ts(INT64_MAX, 0).ptr(outer).boolean(true).end();
    EXPECT_FALSE(convert(w, _dir.filePath(QStringLiteral("wrap.1"))).isEmpty());
}

TEST_F(KCTDumpSqliteTest, ProgressLinesOnlyAtDebugLevel)
{
    TestLogCapture log;
    TRACE_LOG = log.id();
    const QString dumpPath = _dir.filePath(QStringLiteral("quiet"));
    KDebug::setDebugLevel(log.id(), KDebug::KNOTICE);
    ASSERT_FALSE(convert(DumpWriter(), dumpPath).isEmpty());
    EXPECT_EQ(log.text(), QString());

    KDebug::setDebugLevel(log.id(), KDebug::KDBG1);
    ASSERT_FALSE(convert(DumpWriter(), dumpPath).isEmpty());
    const QStringList lines = log.text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3) << log.text().toStdString();
    EXPECT_TRUE(lines[0].contains(QStringLiteral("KCTDumper_DumpSqlite is called for file: ") + dumpPath));
    EXPECT_TRUE(lines[1].contains(QStringLiteral("DB file is: ") + dumpPath + QStringLiteral(".db")));
    EXPECT_TRUE(lines[2].contains(dumpPath + QStringLiteral(" ... done")));
    TRACE_LOG = KDebug::STDERR;
}
} // namespace
