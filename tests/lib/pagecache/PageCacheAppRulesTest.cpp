// The rules file written from the configuration tables: an SQLite file, or
// with KOVO_TEST_MARIADB a private MariaDB schema, laid out by the node
// agent's own schema script.
#include "KDb.h"
#include "KDbConnection.h"
#include "KException.h"
#include "PageCacheAppRules.h"
#include "PageCacheResponseRule.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QXmlStreamReader>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <memory>

class PageCacheAppRulesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(install.isValid());
#ifdef KOVO_TEST_MARIADB
        maria.reset(new TestMariaDb);
        ASSERT_TRUE(maria->isAvailable()) << "the MariaDb fixture did not start";
        ASSERT_TRUE(db.initMySQL(maria->host(), maria->user(), maria->password(), maria->database(),
                                 uint(maria->port()), QString()));
        const QString script = QStringLiteral("share/nca_mysql_create_schema.sql");
#else
        ASSERT_TRUE(db.initSqlite(install.path(QStringLiteral("var/db/nca.db")), QString()));
        const QString script = QStringLiteral("share/nca_sqlite_create_schema.sql");
#endif
        conn = db.getTemporaryConnection();
        ASSERT_TRUE(conn);
        QString error;
        QSqlDatabase handle = conn->getDatabase();
        ASSERT_TRUE(TestSqlScript::run(handle, install.path(script), &error)) << error.toStdString();
        sql(maria ? QStringLiteral("CREATE TABLE IF NOT EXISTS NCA_PAGECACHE_RULES (RULE_ID INT NOT NULL "
                                   "AUTO_INCREMENT PRIMARY KEY, APP_ID INT NOT NULL DEFAULT -1, NAME VARCHAR(255) "
                                   "NOT NULL DEFAULT '', ENABLED INT NOT NULL DEFAULT 1, DATA TEXT, META_XML TEXT)")
                  : QString::fromUtf8(install.readFile(QStringLiteral("share/create_pagecache_rules_db.sql"))));
        QDir().mkpath(install.path(QStringLiteral("etc")));
    }

    void sql(const QString& statement)
    {
        QSqlQuery query(conn->getDatabase());
        ASSERT_TRUE(query.exec(statement)) << statement.toStdString() << ": "
                                           << query.lastError().text().toStdString();
    }
    void rule(int id, const QString& xml)
    {
        QSqlQuery query(conn->getDatabase());
        query.prepare(QStringLiteral("insert into NCA_PAGECACHE_RULES (RULE_ID, APP_ID, NAME, META_XML) values "
                                     "(?, 1, 'r', ?)"));
        query.addBindValue(id);
        query.addBindValue(xml);
        ASSERT_TRUE(query.exec()) << query.lastError().text().toStdString();
    }
    void header(int app, const QString& name, const QString& op, const QString& value, int inherit = 0)
    {
        QSqlQuery query(conn->getDatabase());
        query.prepare(QStringLiteral("insert into NCA_PAGECACHE_RESPONSE_HEADERS (APP_ID, NAME, OPERATION, VALUE, "
                                     "INHERIT_GLOBALS) values (?, ?, ?, ?, ?)"));
        for (const QVariant& v : {QVariant(app), QVariant(name), QVariant(op), QVariant(value), QVariant(inherit)})
            query.addBindValue(v);
        ASSERT_TRUE(query.exec()) << query.lastError().text().toStdString();
    }
    QString generate() { return PageCacheAppRules::generateRulesXmlFromDb(conn, install.root(), log.id()); }
    // The ids of the url elements in document order.
    static QStringList ids(const QString& xml)
    {
        QStringList out;
        QXmlStreamReader reader(xml);
        while (!reader.atEnd())
            if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == QLatin1String("url"))
                out << reader.attributes().value(QStringLiteral("id")).toString();
        EXPECT_FALSE(reader.hasError()) << reader.errorString().toStdString();
        return out;
    }

    TestInstallation install;
    TestLogCapture log;
    std::unique_ptr<TestMariaDb> maria;
    KDb db;
    KDbConnectionPtr conn;
};

TEST_F(PageCacheAppRulesTest, EmptyTablesGiveTheBareDocument)
{
    EXPECT_EQ(generate(), QStringLiteral("<?xml version=\"1.0\"?>\n<cache_settings>\n    <dont_cache/>\n"
                                         "    <cache/>\n</cache_settings>\n"));
}

TEST_F(PageCacheAppRulesTest, RowsBecomeUrlElementsWithTheRowIdThenResponseRules)
{
    rule(3, QStringLiteral("<url id=\"99\" schema=\"http\" host=\"shop\" path=\"a\">\n  <name>A</name>\n</url>"));
    sql(QStringLiteral("insert into NCA_PAGECACHE_RESPONSE_CODES (APP_ID, CODES) values (-1, '2xx,304')"));
    sql(QStringLiteral("insert into NCA_PAGECACHE_RESPONSE_CODES (APP_ID, CODES) values (4, '200')"));
    header(4, QStringLiteral(" Cache-Control "), QStringLiteral("equals"), QStringLiteral(" private "), 1);
    const QString xml = generate();
    EXPECT_EQ(ids(xml), QStringList{"3"});
    EXPECT_TRUE(xml.contains(QStringLiteral("\n        <url "))) << xml.toStdString();
    EXPECT_TRUE(xml.contains(QStringLiteral("\n            <name>A</name>\n")));
    EXPECT_TRUE(xml.contains(QStringLiteral("<response_rule app_id=\"-1\" response_codes=\"2xx,304\"/>")));
    EXPECT_TRUE(xml.contains(QStringLiteral(
        "<response_rule app_id=\"4\" response_codes=\"200\">\n            <response_headers>\n"
        "                <header name=\"Cache-Control\" match_type=\"equals\" value=\"private\"/>")))
        << xml.toStdString();
    EXPECT_LT(xml.indexOf(QStringLiteral("<url")), xml.indexOf(QStringLiteral("<response_rule")));

    const QList<PageCacheResponseRule> rules = PageCacheResponseRule::loadAllRules(conn, log.id());
    ASSERT_EQ(rules.size(), 2);
    EXPECT_EQ(rules[0].getAppId(), -1);
    EXPECT_FALSE(rules[0].getInheritGlobals());
    EXPECT_TRUE(rules[0].getHeaderConditions().isEmpty());
    EXPECT_EQ(rules[1].getAppId(), 4);
    EXPECT_TRUE(rules[1].getInheritGlobals());
    EXPECT_TRUE(rules[1].responseCodeShouldCache(200));
    EXPECT_FALSE(rules[1].responseCodeShouldCache(304));
}

TEST_F(PageCacheAppRulesTest, RulesAreSortedByPriorityOnlyWhenTheFirstHasOne)
{
    rule(1, QStringLiteral("<url path=\"a\" priority=\"5\"/>"));
    rule(2, QStringLiteral("<url path=\"b\"/>"));
    rule(3, QStringLiteral("<url path=\"c\" priority=\"10\"/>"));
    EXPECT_EQ(ids(generate()), (QStringList{"3", "1", "2"}));
    sql(QStringLiteral("update NCA_PAGECACHE_RULES set META_XML = '<url path=\"a\"/>' where RULE_ID = 1"));
    EXPECT_EQ(ids(generate()), (QStringList{"1", "2", "3"}));
}

TEST_F(PageCacheAppRulesTest, TextsThatWouldBreakTheFileAreEscapedOrLeftOut)
{
    rule(1, QStringLiteral("<url path=\"ok\"/>"));
    rule(2, QStringLiteral("<url path=\"broken\">"));
    rule(3, QStringLiteral("<rule path=\"x\"/>"));
    rule(4, QStringLiteral("<url path=\"a\"/><url path=\"b\"/>"));
    // Deep enough to exhaust the stack of a DOM parse.
    rule(5, QStringLiteral("<url path=\"deep\">") + QStringLiteral("<x>").repeated(200000) +
                QStringLiteral("</x>").repeated(200000) + QStringLiteral("</url>"));
    sql(QStringLiteral("insert into NCA_PAGECACHE_RESPONSE_CODES (APP_ID, CODES) values (-1, '200')"));
    header(-1, QStringLiteral("X-A"), QStringLiteral("equals"), QStringLiteral("\"/><cache><url path=\"evil\"/>"));
    const QString xml = generate();
    EXPECT_EQ(ids(xml), QStringList{"1"});
    EXPECT_FALSE(xml.contains(QStringLiteral("path=\"evil\""))) << xml.toStdString();
    EXPECT_EQ(log.linesWith(QStringLiteral("Page cache rule left out")).size(), 4);
    // The escaped value reads back as it was stored.
    QXmlStreamReader reader(xml);
    QString value;
    while (!reader.atEnd())
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == QLatin1String("header"))
            value = reader.attributes().value(QStringLiteral("value")).toString();
    EXPECT_EQ(value, QStringLiteral("\"/><cache><url path=\"evil\"/>"));
}

TEST_F(PageCacheAppRulesTest, CharactersXmlCannotCarryAreLeftOutOfResponseRules)
{
    rule(1, QStringLiteral("<url path=\"ok\"/>"));
    QSqlQuery codes(conn->getDatabase());
    codes.prepare(QStringLiteral("insert into NCA_PAGECACHE_RESPONSE_CODES (APP_ID, CODES) values (-1, ?)"));
    codes.addBindValue(QStringLiteral("2xx,\x01" "404"));
    ASSERT_TRUE(codes.exec()) << codes.lastError().text().toStdString();
    header(-1, QStringLiteral("X-\x02" "A"), QStringLiteral("equals"), QStringLiteral("pri\x1fvate"));
    const QString xml = generate();
    EXPECT_EQ(ids(xml), QStringList{"1"}) << xml.toStdString();
    EXPECT_TRUE(xml.contains(QStringLiteral("response_codes=\"2xx,404\""))) << xml.toStdString();
    EXPECT_TRUE(xml.contains(QStringLiteral("<header name=\"X-A\" match_type=\"equals\" value=\"private\"/>")))
        << xml.toStdString();
}

TEST_F(PageCacheAppRulesTest, TheFileIsReplacedWholeAndAFailureKeepsTheOldOne)
{
    const QString target = install.path(QStringLiteral("etc/pagecache_rules.xml"));
    install.writeFile(QStringLiteral("etc/pagecache_rules.xml"), "old");
    rule(1, QStringLiteral("<url path=\"a\"/>"));
    EXPECT_EQ(PageCacheAppRules::writeRulesXmlFileFromDb(conn, install.root(), log.id()), target + ".new");
    EXPECT_EQ(QString::fromUtf8(install.readFile(QStringLiteral("etc/pagecache_rules.xml"))), generate());
    EXPECT_FALSE(QFile::exists(target + ".new"));

    // Unreadable tables: logged, empty result, the file as it was.
    sql(QStringLiteral("drop table NCA_PAGECACHE_RESPONSE_CODES"));
    const QByteArray before = install.readFile(QStringLiteral("etc/pagecache_rules.xml"));
    EXPECT_EQ(PageCacheAppRules::writeRulesXmlFileFromDb(conn, install.root(), log.id()), QString());
    EXPECT_EQ(install.readFile(QStringLiteral("etc/pagecache_rules.xml")), before);
    EXPECT_FALSE(QFile::exists(target + ".new"));
    EXPECT_EQ(log.linesWith(QStringLiteral("NCATask::doUpdatePageCacheRules: ")).size(), 1);
}

TEST_F(PageCacheAppRulesTest, ARenameThatKeepsFailingThrowsAndTheOldFileStays)
{
    // A directory in the rules file's place cannot be replaced by a file.
    QDir().mkpath(install.path(QStringLiteral("etc/pagecache_rules.xml/inside")));
    try {
        PageCacheAppRules::writeRulesXmlFileFromDb(conn, install.root(), log.id());
        ADD_FAILURE() << "no exception";
    } catch (const KException& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(QStringLiteral("Cannot write new page cache rules file. ")))
            << e.what();
    }
    EXPECT_TRUE(QFileInfo(install.path(QStringLiteral("etc/pagecache_rules.xml/inside"))).isDir());
}
