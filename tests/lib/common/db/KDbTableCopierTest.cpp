// The copier's type mapping and its refusal of the SQLite-to-MySQL direction;
// the copy itself runs against the MariaDB fixture in KDbTableCopierMariaDbTest.
#include "KDbTableCopier.h"

#include "KDb.h"
#include "KDbConnection.h"
#include "KException.h"
#include "TestLogCapture.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariant>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

// Both lookups must give the same answer for the same text. They look for a contained part and
// ignore case: tinyint(1) and bigint(20) both contain int and become Int, while datetime does not
// contain timestamp and falls back to String.
TEST(KDbTableCopier, TypeTextsMapByTheirFirstMatchingPart)
{
    TestLogCapture log;
    KDbTableCopier copier(log.id());

    // The flag unknown tells whether the lookup must also log a complaint; such types are expected
    // to come back as String.
    const struct
    {
        const char* type;
        QVariant::Type expected;
        bool unknown;
    } cases[] = {
        {"varchar(64)", QVariant::String, false},  {"mediumtext", QVariant::String, false},
        {"TEXT", QVariant::String, false},         {"tinyint(1)", QVariant::Int, false},
        {"integer", QVariant::Int, false},         {"bigint(20)", QVariant::Int, false},
        {"longblob", QVariant::ByteArray, false},  {"bit(1)", QVariant::Int, false},
        {"timestamp", QVariant::DateTime, false},  {"datetime", QVariant::String, true},
        {"date", QVariant::String, true},          {"double", QVariant::String, true},
        {"decimal(10,2)", QVariant::String, true}, {"enum('a','b')", QVariant::String, true},
        // "char" comes before "int": a character column named after integers stays text.
        {"CHARINT", QVariant::String, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(copier.qtTypeFromMysqlType(QLatin1String(c.type)), int(c.expected)) << c.type;
        EXPECT_EQ(copier.qtTypeFromSqliteType(QLatin1String(c.type)), int(c.expected)) << c.type;
    }
    // An empty type text falls back to String too, and it adds to the count of unknown types
    // checked at the end.
    EXPECT_EQ(copier.qtTypeFromSqliteType(QString()), int(QVariant::String));

    const QByteArray text = log.text().toUtf8();
    EXPECT_TRUE(text.contains("KDbTableCopier: Unknown mysql field type: datetime")) << text.constData();
    EXPECT_TRUE(text.contains("KDbTableCopier: Unknown sqlite field type: decimal(10,2)")) << text.constData();
    // Known types must leave no complaint in the log, so a lookup that returns the right type but
    // still complains fails here.
    for (const auto& c : cases)
        EXPECT_EQ(text.contains(QByteArray("Unknown mysql field type: ") + c.type), c.unknown) << c.type;
    // Five entries of the table are unknown, and the empty type text above makes the sixth.
    EXPECT_EQ(text.count("Unknown sqlite field type:"), 6) << text.constData();
}

TEST(KDbTableCopier, SqliteSourceIsRefusedBeforeAnythingChanges)
{
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    QTemporaryDir dir;
    KDb source;
    KDb target;
    ASSERT_TRUE(source.initSqlite(dir.filePath(QStringLiteral("a.db")), QString()));
    ASSERT_TRUE(target.initSqlite(dir.filePath(QStringLiteral("b.db")), QString()));
    KDbConnectionPtr from = source.getTemporaryConnection();
    KDbConnectionPtr to = target.getTemporaryConnection();
    // Both files get the table and a row, so a missing table cannot be the cause of the exception.
    for (KDbConnectionPtr c : {from, to}) {
        QSqlQuery q(c->getDatabase());
        ASSERT_TRUE(q.exec(QStringLiteral("create table T (a TEXT)")));
        ASSERT_TRUE(q.exec(QStringLiteral("insert into T values ('kept')")));
    }

    KDbTableCopier copier(KDebug::DEVNULL);
    try {
        copier.copy(from, to, QStringLiteral("T"), QString());
        // FAIL returns from the test without throwing, so only an exception from the copier
        // reaches the catch below.
        FAIL() << "an SQLite source was copied";
    } catch (const KException& e) {
        // No source position in front of the text.
        EXPECT_STREQ(e.what(), "KDbTableCopier::copySQliteToMysql not implemented yet");
    }
    // Both sides are read back, because the refusal has to come before the target is emptied.
    for (KDbConnectionPtr c : {from, to}) {
        QSqlQuery q(c->getDatabase());
        ASSERT_TRUE(q.exec(QStringLiteral("select a from T")));
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.value(0).toString(), QStringLiteral("kept"));
    }
}
