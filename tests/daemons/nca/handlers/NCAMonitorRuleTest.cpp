// The monitor rules of the node database: the model read from the four rule
// tables, the rules file the monitor components read and the XML of the
// configuration export. Built twice: on SQLite (a single server, installed
// applications in the deployment daemon's own file) and, with
// KOVO_TEST_MARIADB, on the cluster's MySQL schema.
#include "NCAMonitorRule.h"
#include "KDb.h"
#include "KDbConnection.h"
#include "KDeplApp.h"
#include "KException.h"
#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "KMEventAction.h"
#include "KMEventRule.h"
#include "KMEventRules.h"
#include "KMEventRulesSetMgr.h"
#include "KovoDbSQliteInfo.h"
#include "NCADbInitData.h"
#include "NCAMonitorRulesFile.h"
#include "NCATestDaemon.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QUuid>
#include <QtSql/QSqlError>
#include <QtSql/QSqlField>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>
#include <QtXml/QDomDocument>

#include <sys/stat.h>

#ifdef KOVO_TEST_MARIADB
// The rename reaches the class below and, since TEST_F expands its arguments, the suite name of
// every TEST_F as well, so the two builds report their results under different names. The plain
// TEST suites further down have names of their own and are left as they are.
#define NCAMonitorRuleTest NCAMonitorRuleMariaDbTest
#endif

namespace
{
// Expected results and row scripts are read from the source tree, not from the temporary
// installation, so a test cannot change them by writing into its own installation.
QString dataFile(const QString& name)
{
    return TestInstallation::sourceDir() + QStringLiteral("/tests/daemons/nca/data/") + name;
}

// Gives each test a node database with its tables but no rule rows; a test calls loadFixture()
// when it wants rows. Tests reach the database through conn, which comes from db, so conn has to
// go before db does.
class NCAMonitorRuleTest : public NCADaemonFixture
{
protected:
    void SetUp() override
    {
        NCADaemonFixture::SetUp();
        // A failed ASSERT in the base SetUp only returns from that method, so without this check
        // the set-up would go on with a half-made installation.
        if (HasFatalFailure())
            return;
        QString error;
#ifdef KOVO_TEST_MARIADB
        maria.reset(new TestMariaDb);
        ASSERT_TRUE(maria->isAvailable()) << "the MariaDb fixture did not start";
        // Has to be on disk before loadConfig(), because the connection settings are taken from
        // the loaded configuration. The three text values go into one arg() call, which replaces
        // them in a single pass: a percent sign in the password is not taken for another
        // placeholder.
        install.writeFile(QStringLiteral("etc/kovo_database.ini"),
                          QStringLiteral("kovo.database.type=MYSQL\nkovo.database.host_name=%1\nkovo.database.port=%2\n"
                                         "kovo.database.name=%3\nkovo.database.user=%4\nkovo.database.password=%5\n")
                              .arg(maria->host())
                              .arg(maria->port())
                              .arg(maria->database(), maria->user(), maria->password())
                              .toUtf8());
#else
        // On SQLite the node database and the deployment database are two files, and both get
        // their tables before KDb is created.
        ASSERT_TRUE(TestSqlScript::runOnSqliteFile(install.path(QStringLiteral("var/db/nca.db")),
                                                   install.path(QStringLiteral("share/nca_sqlite_create_schema.sql")),
                                                   &error))
            << error.toStdString();
        ASSERT_TRUE(TestSqlScript::runOnSqliteFile(
            install.path(QStringLiteral("var/db/deployment.db")),
            install.path(QStringLiteral("share/deployment_sqlite_create_database.sql")), &error))
            << error.toStdString();
#endif
        loadConfig();
        NCADbInitData settings(*NCA::_config);
        db.reset(new KDb(&settings));
        conn = db->getConnection();
        ASSERT_TRUE(conn);
#ifdef KOVO_TEST_MARIADB
        // Here the schema goes in through the connection itself, so this step can only come after
        // getConnection(), unlike the SQLite scripts above, which work on the files.
        QSqlDatabase nodeDb = conn->getDatabase();
        ASSERT_TRUE(
            TestSqlScript::run(nodeDb, install.path(QStringLiteral("share/nca_mysql_create_schema.sql")), &error))
            << error.toStdString();
#endif
    }
    void TearDown() override
    {
        // The connection is dropped before the KDb that gave it, and both before the base class
        // cleans up. The MariaDb server is not stopped here: it lives until the fixture object is
        // destroyed, so it outlasts its clients.
        conn = KDbConnectionPtr();
        db.reset();
        NCADaemonFixture::TearDown();
    }

    /// The rules of the fixture, and the applications installed on the nodes.
    void loadFixture()
    {
        QString error;
        QSqlDatabase nodeDb = conn->getDatabase();
        // ASSERT_TRUE needs a function returning void, which is why this helper and the ones below
        // give no result. A failure ends the helper alone: the test is marked as failed but
        // carries on with its next statement.
        ASSERT_TRUE(TestSqlScript::run(nodeDb, dataFile(QStringLiteral("monitor_rules_rows.sql")), &error))
            << error.toStdString();
        runOnDeploymentDb(dataFile(QStringLiteral("deployment_rows.sql")));
    }
    void runOnDeploymentDb(const QString& script)
    {
        QString error;
        // On MySQL the deployment tables share the database with the rules, so the script runs on
        // the node connection; on SQLite it has to go to the separate file.
        if (conn->isSQlite()) {
            ASSERT_TRUE(
                TestSqlScript::runOnSqliteFile(install.path(QStringLiteral("var/db/deployment.db")), script, &error))
                << error.toStdString();
        } else {
            QSqlDatabase nodeDb = conn->getDatabase();
            ASSERT_TRUE(TestSqlScript::run(nodeDb, script, &error)) << error.toStdString();
        }
    }
    void sql(const QString& statement)
    {
        QSqlQuery q(conn->getDatabase());
        ASSERT_TRUE(q.exec(statement)) << q.lastError().text().toStdString() << " " << statement.toStdString();
    }
    QString confDir() const
    {
        return NCA::_config->_confDir;
    }
    QString rulesFile() const
    {
        return NCAMonitorRulesFile::path(confDir());
    }

    // Declared first and therefore destroyed last: even when TearDown() has not reset conn and db,
    // they go before the server they talk to.
    std::unique_ptr<TestMariaDb> maria;
    std::unique_ptr<KDb> db;
    KDbConnectionPtr conn;
};

QByteArray readAll(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened gives a marker text, so a comparison tells it from a file that
    // exists and is empty.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Order and repeats are kept, so comparing the result checks the sequence of the rules as well as
// which ones are there.
QList<int> ruleIds(const QList<NCAMonitorRule>& rules)
{
    QList<int> ids;
    for (const NCAMonitorRule& rule : rules)
        ids << rule.getRuleId();
    return ids;
}

// Repeated ids stay in the list; the trigger test relies on that to see condition 3 twice in one
// collection.
QList<int> conditionIds(const NCAMonitorConditionCollection& collection)
{
    QList<int> ids;
    for (const NCAMonitorCondition& condition : collection.getConditions())
        ids << condition.getConditionId();
    return ids;
}

TEST_F(NCAMonitorRuleTest, RulesOfTwoApplicationsAndTheGlobalSetAreWrittenAsTheRulesFile)
{
    loadFixture();
    // The global set is listed as application -1 and comes first, ahead of the installed
    // applications.
    EXPECT_EQ(NCAMonitorRule::getApps(conn), QList<int>({-1, 10, 20}));

    ASSERT_TRUE(NCAMonitorRulesFile::write(conn, confDir()));
    const QByteArray written = readAll(rulesFile());
    // The comparison is byte for byte, so the order of the keys and the white space of the printed
    // JSON count too.
    EXPECT_EQ(written, readAll(dataFile(QStringLiteral("monitor_rules.json"))));
    EXPECT_FALSE(QFileInfo::exists(rulesFile() + QStringLiteral(".tmp")));
    // The message names the temporary file because the rules are written there first and moved to
    // the final name afterwards; the check above shows that the move left nothing behind.
    EXPECT_TRUE(log().contains(QStringLiteral("Monitor rules were exported to file: %1.tmp").arg(rulesFile())));

    // The monitor components read the file with this loader.
    KMEventRulesSetMgr* rules = KMEventRulesSetMgr::get();
    rules->loadRulesFromFile(QFile::encodeName(rulesFile()), true);
    const KMEventRulesSet::Map_t& byApp = rules->rulesSet().getMap();
    EXPECT_EQ(byApp.keys(), QList<qint32>({-1, 10, 20}));
    struct Expected
    {
        int appId;
        QList<int> ids;
    };
    // Rule 1 gives one object per trigger, rule 5 one per condition of its
    // trigger; rule 4 has no trigger; rule 3 replaces rule 2 for application 10.
    for (const Expected& expected :
         {Expected{-1, {1, 1, 2}}, Expected{10, {3, 1, 1}}, Expected{20, {5, 5, 5, 1, 1, 2}}}) {
        // Application 10 gives 3, 1, 1: its own rule first, then global rule 1 once for each of
        // its two triggers, while rule 2 is gone because rule 3 names it as parent. Application 20
        // replaces nothing, so its three objects of rule 5 are followed by the whole global list
        // 1, 1, 2.
        QList<int> ids;
        for (const KMEventRule* rule : byApp.value(expected.appId)->allRules())
            ids << rule->getId();
        EXPECT_EQ(ids, expected.ids) << "application " << expected.appId;
    }
    // Index 0 is rule 3, since an application's own rules stand before the global ones. Its name
    // and address hold quotes, angle brackets and ampersands, which must come through the JSON
    // unchanged.
    const KMEventRule* shop = byApp.value(10)->allRules().at(0);
    EXPECT_EQ(shop->getName(), QByteArray("Shop <slow> & \"fast\""));
    EXPECT_EQ(shop->getParentId(), 2);
    EXPECT_TRUE(shop->isEnabled());
    EXPECT_EQ(int(shop->getEventSeverity()), 2);
    EXPECT_EQ(shop->getConditions().size(), 2);
    ASSERT_EQ(shop->getActions().size(), 1);
    EXPECT_EQ(shop->getRuleUrl(), QStringLiteral("http://shop/?a=1&b=2"));
    // Of the two objects of rule 1 the one with the higher severity comes first. Its four
    // conditions are 1, 2, 3 and 3 again: the repeated one is written and loaded twice, not
    // merged.
    const KMEventRule* severe = byApp.value(-1)->allRules().at(0);
    EXPECT_EQ(int(severe->getEventSeverity()), 2);
    EXPECT_EQ(severe->getActions().size(), 2);
    EXPECT_EQ(severe->getConditions().size(), 4);
    // Index 2 is rule 2, after the two objects of rule 1. A disabled rule is still exported and
    // loaded; it is only marked as not enabled.
    EXPECT_FALSE(byApp.value(-1)->allRules().at(2)->isEnabled());
    EXPECT_TRUE(byApp.value(-1)->allRules().at(2)->hasTracingAction());
    // Comes last because byApp and the rule pointers above were obtained from this manager.
    // Releasing it also keeps these rules out of a later test in the same process.
    KMEventRulesSetMgr::release();
}

TEST_F(NCAMonitorRuleTest, EveryRuleIsWrittenAsTheExportXmlAndReadsBack)
{
    loadFixture();
    const QList<NCAMonitorRule> rules = NCAMonitorRule::loadAllRules(conn);
    ASSERT_EQ(ruleIds(rules), QList<int>({1, 2, 3, 4, 5}));
    QString xml;
    for (const NCAMonitorRule& rule : rules)
        xml += rule.asXml();
    // The pieces are compared as plain text before any parsing, so a change of indentation or
    // element order fails here even if the XML still means the same.
    EXPECT_EQ(xml.toUtf8(), readAll(dataFile(QStringLiteral("monitor_rules.xml"))));

    QDomDocument document;
    QString error;
    // asXml() gives one rule element without a document around it. Five of them side by side are
    // not a well-formed document, so they are wrapped in a single root before the parser sees
    // them.
    ASSERT_TRUE(document.setContent(
        QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rules>\n%1</rules>\n").arg(xml), &error))
        << error.toStdString();
    const QDomNodeList read = document.elementsByTagName(QStringLiteral("rule"));
    ASSERT_EQ(read.size(), 5);
    const QDomElement shop = read.at(2).toElement();
    EXPECT_EQ(shop.firstChildElement(QStringLiteral("ruleProperties")).firstChildElement(QStringLiteral("name")).text(),
              QStringLiteral("Shop <slow> & \"fast\""));
    // The sequence ]]> ends a CDATA section and may not stand unescaped in XML text. Getting the
    // description back whole shows that the writer takes care of it.
    EXPECT_EQ(shop.firstChildElement(QStringLiteral("ruleProperties"))
                  .firstChildElement(QStringLiteral("description"))
                  .text(),
              QStringLiteral("Replaces ]]> the global"));
    // elementsByTagName() searches all descendants in document order, so index 1 is the second
    // operand anywhere within the rule, not the second child of one parent.
    EXPECT_EQ(shop.elementsByTagName(QStringLiteral("operand")).at(1).toElement().text(), QStringLiteral("a&b<c>"));
    EXPECT_EQ(shop.elementsByTagName(QStringLiteral("action_url")).at(0).toElement().text(),
              QStringLiteral("http://shop/hook"));
}

TEST_F(NCAMonitorRuleTest, TriggersAndConditionCollectionsComeAsLoaded)
{
    loadFixture();
    const QList<NCAMonitorRule> global = NCAMonitorRule::loadRulesByAppId(conn, -1);
    ASSERT_EQ(ruleIds(global), QList<int>({1, 2}));
    // Loading by application leaves this list empty even though rule 1 has conditions; the full
    // load at the end of the test fills it for the same rule.
    EXPECT_TRUE(global.at(0).getCommonConditions().isEmpty());

    // Highest severity first; a row with both the rule's id and trigger 2's
    // id is a rule condition of every collection and trigger 2's own as well.
    const QList<NCAMonitorTrigger>& triggers = global.at(0).getTriggers();
    ASSERT_EQ(triggers.size(), 2);
    EXPECT_EQ(triggers.at(0).getSeverity(), 2);
    ASSERT_EQ(triggers.at(0).getConditionCollections().size(), 1);
    // The first three ids are the conditions of the rule, and the last 3 is the trigger's own,
    // from the same row. The other trigger has no condition of its own and gets just 1, 2, 3.
    EXPECT_EQ(conditionIds(triggers.at(0).getConditionCollections().at(0)), QList<int>({1, 2, 3, 3}));
    ASSERT_EQ(triggers.at(1).getConditionCollections().size(), 1);
    EXPECT_EQ(conditionIds(triggers.at(1).getConditionCollections().at(0)), QList<int>({1, 2, 3}));
    EXPECT_EQ(triggers.at(0).getActions().size(), 2);
    EXPECT_EQ(triggers.at(0).getActions().at(1).getActionUrl(), QStringLiteral("http://hook/?x=1&y=<2>"));

    // No condition at all: one empty collection.
    ASSERT_EQ(global.at(1).getTriggers().size(), 1);
    ASSERT_EQ(global.at(1).getTriggers().at(0).getConditionCollections().size(), 1);
    EXPECT_TRUE(global.at(1).getTriggers().at(0).getConditionCollections().at(0).getConditions().isEmpty());

    // Two rule conditions and three of the trigger's own: three alternatives.
    const QList<NCAMonitorRule> blog = NCAMonitorRule::loadRulesByAppId(conn, 20);
    ASSERT_EQ(blog.size(), 1);
    const QList<NCAMonitorConditionCollection>& alternatives = blog.at(0).getTriggers().at(0).getConditionCollections();
    // A trigger gets one collection for each condition of its own, and one if it has none: rule 2
    // with none has one, the severity 2 trigger of rule 1 with one has one, and this trigger with
    // three has three. The conditions of the rule, 7 and 8, are repeated at the head of each.
    ASSERT_EQ(alternatives.size(), 3);
    EXPECT_EQ(conditionIds(alternatives.at(0)), QList<int>({7, 8, 9}));
    EXPECT_EQ(conditionIds(alternatives.at(1)), QList<int>({7, 8, 10}));
    EXPECT_EQ(conditionIds(alternatives.at(2)), QList<int>({7, 8, 11}));

    // Only the full load fills the common conditions, one per distinct comparison.
    const QList<NCAMonitorRule> all = NCAMonitorRule::loadAllRules(conn);
    // Conditions 1, 2 and 3 of rule 1 collapse into a single entry here, while the collections
    // above keep them apart.
    ASSERT_EQ(all.at(0).getCommonConditions().size(), 1);
    EXPECT_EQ(all.at(0).getCommonConditions().at(0).getOperand(), QStringLiteral("mysql_query"));
    // Rule 4 has no trigger and so never reaches the rules file, but the full load still returns
    // it, with its common condition.
    EXPECT_TRUE(all.at(3).getTriggers().isEmpty());
    EXPECT_EQ(all.at(3).getCommonConditions().size(), 1);
    EXPECT_TRUE(all.at(3).getUrl().isEmpty());
    EXPECT_EQ(all.at(2).getRuleTypeId(), QByteArray("request-slow-exec"));
    // The model keeps the number stored in the table. The same rule 3 reads as plainly enabled
    // once it has passed through the JSON file.
    EXPECT_EQ(all.at(2).getEnabled(), 5);

    // An application without rules is an ordinary empty result, not an error.
    EXPECT_TRUE(NCAMonitorRule::loadRulesByAppId(conn, 99).isEmpty());
}

TEST_F(NCAMonitorRuleTest, HasRulesAndInstalledApplications)
{
#ifndef KOVO_TEST_MARIADB
    // Before the deployment daemon made its database nothing is installed.
    const QString deploymentDb = install.path(QStringLiteral("var/db/deployment.db"));
    // The file is moved aside, not deleted, so that the tables made in SetUp() come back for the
    // rest of the test.
    const QString kept = deploymentDb + QStringLiteral(".kept");
    ASSERT_TRUE(QFile::rename(deploymentDb, kept));
    EXPECT_EQ(NCAMonitorRule::getApps(conn), QList<int>({-1}));
    // Opening a missing SQLite file for writing would create an empty one. Asking for the
    // applications must not do that, and the rename back would fail as well, since QFile::rename()
    // does not overwrite.
    EXPECT_FALSE(QFileInfo::exists(deploymentDb));
    ASSERT_TRUE(QFile::rename(kept, deploymentDb));
#endif
    EXPECT_FALSE(NCAMonitorRule::hasRules(conn));
    EXPECT_EQ(NCAMonitorRule::getApps(conn), QList<int>({-1}));
    // With nothing installed the file holds the global rules alone.
    ASSERT_TRUE(NCAMonitorRulesFile::write(conn, confDir()));
    // The global entry is written even when it has no rules: an empty array under application -1,
    // not an empty file.
    EXPECT_EQ(readAll(rulesFile()), QByteArray("[{\n\t\t\"app-id\":\t-1,\n\t\t\"rules\":\t[]\n\t}]"));

    loadFixture();
    EXPECT_TRUE(NCAMonitorRule::hasRules(conn));
    // The logged number leaves out the global entry: 0 goes with the list {-1}, and 2 with {-1,
    // 10, 20}.
    EXPECT_TRUE(log().contains(QStringLiteral("Found 0 applications installed")));
    EXPECT_EQ(NCAMonitorRule::getApps(conn), QList<int>({-1, 10, 20}));
    EXPECT_TRUE(log().contains(QStringLiteral("Found 2 applications installed")));
}

TEST_F(NCAMonitorRuleTest, AFailedLoadWritesNothing)
{
    loadFixture();
    ASSERT_TRUE(NCAMonitorRulesFile::write(conn, confDir()));
    const QByteArray before = readAll(rulesFile());
    // Without this table the rules can no longer be loaded completely, while the connection itself
    // still works.
    sql(QStringLiteral("DROP TABLE NCA_MONITOR_ACTIONS"));
    // A failed load leaves write() as an exception, whereas trouble with the file itself is
    // reported by returning false, as the next test shows. A caller has to handle both.
    EXPECT_THROW(NCAMonitorRulesFile::write(conn, confDir()), KException);
    EXPECT_THROW(NCAMonitorRule::loadRulesByAppId(conn, -1), KException);
    // The rules file written before the failure is untouched, so readers keep the last complete
    // set.
    EXPECT_EQ(readAll(rulesFile()), before);
    EXPECT_FALSE(QFileInfo::exists(rulesFile() + QStringLiteral(".tmp")));
}

#ifndef KOVO_TEST_MARIADB
TEST_F(NCAMonitorRuleTest, TheOldRulesFileStaysWhenTheNewOneCannotBePutInPlace)
{
    loadFixture();
    const QByteArray old("[{\"app-id\": -1, \"rules\": []}]");
    // This text differs from anything the exporter prints, so the comparisons below can tell the
    // old file from a new one.
    install.writeFile(QStringLiteral("etc/monitor_rules.json"), old);

    // The temporary file cannot be opened: nothing changes.
    ASSERT_TRUE(QDir().mkpath(rulesFile() + QStringLiteral(".tmp/x")));
    EXPECT_FALSE(NCAMonitorRulesFile::write(conn, confDir()));
    EXPECT_EQ(readAll(rulesFile()), old);
    EXPECT_TRUE(log().contains(QStringLiteral("Failed to write monitor rules file: %1.tmp .").arg(rulesFile())));
    // The obstacle has to go before the next step, which needs the temporary file to be written.
    ASSERT_TRUE(QDir(rulesFile() + QStringLiteral(".tmp")).removeRecursively());

    // Replaced in one step: a reader holding the old file keeps reading it.
    QFile reader(rulesFile());
    ASSERT_TRUE(reader.open(QIODevice::ReadOnly));
    ASSERT_TRUE(NCAMonitorRulesFile::write(conn, confDir()));
    EXPECT_EQ(reader.readAll(), old);
    EXPECT_EQ(readAll(rulesFile()), readAll(dataFile(QStringLiteral("monitor_rules.json"))));

    // The rename fails (a directory holds the name): what was there stays.
    ASSERT_TRUE(QFile::remove(rulesFile()));
    ASSERT_TRUE(QDir().mkpath(rulesFile() + QStringLiteral("/kept")));
    EXPECT_FALSE(NCAMonitorRulesFile::write(conn, confDir()));
    EXPECT_TRUE(QFileInfo::exists(rulesFile() + QStringLiteral("/kept")));
    EXPECT_TRUE(
        log().contains(QStringLiteral("NCATask::doExportMonitorRules: cannot rename %1.tmp to %1").arg(rulesFile())));
}

TEST_F(NCAMonitorRuleTest, InstalledApplicationsCarryTheDefaultServerPortWhenAsked)
{
    loadFixture();
    runOnDeploymentDb(dataFile(QStringLiteral("deployment_vhosts.sql")));
    struct Case
    {
        const char* vhostName;
        bool withPort;
        const char* shopUrl;
    };
    // The port shows up only if it is asked for, present in the name and not 80. With 8080 the
    // flag decides between :8080 and nothing; 80 is dropped as the HTTP default; a name without a
    // port and a missing row give the same plain address.
    const Case cases[] = {
        {"<default-server>:8080", true, "http://<default-server>:8080/shop"},
        {"<default-server>:8080", false, "http://<default-server>/shop"},
        {"<default-server>:80", true, "http://<default-server>/shop"},
        {"<default-server>", true, "http://<default-server>/shop"},
        {nullptr, true, "http://<default-server>/shop"},
    };
    for (const Case& c : cases) {
        QString error;
        const QString file = install.path(QStringLiteral("var/db/deployment.db"));
        // Each round starts from an empty table, so it sees its own row or, for the null name,
        // none at all.
        ASSERT_TRUE(TestSqlScript::execOnSqliteFile(file, QStringLiteral("delete from deployment_vhosts"), &error));
        if (c.vhostName) {
            ASSERT_TRUE(TestSqlScript::execOnSqliteFile(
                file,
                QStringLiteral("insert into deployment_vhosts (name) values ('%1')").arg(QLatin1String(c.vhostName)),
                &error));
        }
        QSqlDatabase deployment =
            KovoDbSQliteInfo::get(install.root()).connection(KovoDbSQliteInfo::APD, QStringLiteral("port-test"));
        const QList<KDeplApp> apps = KDeplApp::getAllInstalledApps(deployment, c.withPort);
        // Closed in every round, because the next one changes the same file through another
        // connection and asks for the name port-test again. The applications are already in the
        // list and do not need the connection any more.
        KovoDbSQliteInfo::get(install.root()).close(deployment);
        ASSERT_EQ(apps.size(), 2) << c.vhostName;
        EXPECT_EQ(apps.at(0).getAppId(), 10);
        EXPECT_EQ(apps.at(0).getBaseUrl(), QString::fromLatin1(c.shopUrl)) << c.vhostName << " " << c.withPort;
        EXPECT_EQ(apps.at(0).getUserAppName(), QStringLiteral("Shop"));
        // The blog has a host of its own, so neither the virtual host row nor the flag changes its
        // address.
        EXPECT_EQ(apps.at(1).getBaseUrl(), QStringLiteral("http://blog.example/"));
    }
}

// The cases below use no database: built once.

/// A rule as a row of NCA_MONITOR_RULES would give it.
NCAMonitorRule ruleRow(int id, int parentId, int appId, int enabled = 1)
{
    QSqlRecord record;
    // The values stand in the order of the columns. The fields are merely called c0 to c8, so a
    // row made here fits only a constructor that reads by position; a new column needs a value
    // here and a higher loop bound.
    const QVariant values[] = {
        id, QStringLiteral("custom"), parentId, appId, QStringLiteral("r%1").arg(id), enabled, QString(), QString(), 0};
    for (int i = 0; i < 9; ++i) {
        QSqlField field(QStringLiteral("c%1").arg(i), values[i].type());
        field.setValue(values[i]);
        record.append(field);
    }
    return NCAMonitorRule(record);
}

TEST(NCAMonitorRuleMerge, ApplicationRulesReplaceTheGlobalRulesTheyName)
{
    const QList<NCAMonitorRule> global = {ruleRow(1, -1, -1), ruleRow(2, -1, -1), ruleRow(3, -1, -1)};
    struct Case
    {
        QList<NCAMonitorRule> app;
        QList<int> merged;
    };
    // The application's rules come first in their own order, followed by the global rules that
    // none of them names as parent. In the fourth case 10 and 11 both name 2 and 12 names 3, so
    // only global rule 1 is left after them. Parent 99 matches nothing: rule 10 is kept and
    // nothing is dropped.
    const Case cases[] = {
        {{}, {1, 2, 3}},
        {{ruleRow(10, -1, 7)}, {10, 1, 2, 3}},
        {{ruleRow(10, 2, 7)}, {10, 1, 3}},
        {{ruleRow(10, 2, 7), ruleRow(11, 2, 7), ruleRow(12, 3, 7)}, {10, 11, 12, 1}},
        {{ruleRow(10, 99, 7)}, {10, 1, 2, 3}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ruleIds(NCAMonitorRule::mergeRules(global, c.app)), c.merged);
    // A rule whose parent is not in the global list is kept too when that list is empty.
    EXPECT_EQ(ruleIds(NCAMonitorRule::mergeRules({}, {ruleRow(4, 1, 7)})), QList<int>({4}));
}

TEST(NCAMonitorRuleJson, EnabledIsFalseOnlyForZeroAndARuleWithoutTriggersWritesNothing)
{
    for (const int enabled : {0, 1, -1, 7}) {
        NCAMonitorRule rule = ruleRow(1, -1, -1, enabled);
        KJSONRoot root(KJSONElement::Array);
        KJSONElement array = root.toElement();
        // toJSON() appends to the array it is given. Without a trigger it appends nothing, so the
        // second call below starts from an empty array and its result is at index 0.
        rule.toJSON(array);
        EXPECT_EQ(array.arraySize(), 0);
        // One default trigger is enough for an entry, although it has no condition collection; the
        // entry then carries an empty conditions array.
        rule.setTriggers({NCAMonitorTrigger()});
        rule.toJSON(array);
        ASSERT_EQ(array.arraySize(), 1);
        // JSON reduces the number to a boolean while the XML keeps it: 7 becomes true here and
        // stays 7 in the enabled element, and -1 counts as enabled too.
        EXPECT_EQ(array.arrayItem(0).namedObject(QStringLiteral("enabled")).toBool(), enabled != 0);
        EXPECT_EQ(array.arrayItem(0).namedObject(QStringLiteral("conditions")).arraySize(), 0);
        EXPECT_TRUE(rule.asXml().contains(QStringLiteral("\t\t\t<enabled>%1</enabled>\n").arg(enabled)));
    }
}
#endif
} // namespace
