// Monitor rules of an application: the JSON reader, the web API's form body
// byte for byte, and the cascade delete over the node agent's rule tables.
#include "AppRule.h"

#include "KDbConnection.h"
#include "KException.h"
#include "KJSONRoot.h"
#include "KJSONElement.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

namespace
{
// Both steps may throw, and the exception goes on to the caller, which the test of bad members
// relies on. The parsed root is local and gone once the rule is returned, so whatever a test reads
// afterwards has to live in the AppRule itself.
AppRule rule(const char* json)
{
    KJSONRoot root{QByteArray(json)};
    return AppRule(root.toElement());
}

const char* kRule = R"({"type-id": "t1", "enabled": 1, "name": "A b&c+d", "description": "d\u00e9", "url": "/x?y=1",
  "conditions": [{"attribute": "url", "operation": "eq", "operand": "\"q\""}],
  "triggers": [{"severity": 2,
    "conditions": [{"attribute": "time", "operation": "gt", "operand": "5"}],
    "actions": [{"action-type": 0, "action-url": "http://mail", "tracing-mode": 0},
                {"action-type": 2, "action-url": "u", "tracing-mode": 1},
                {"action-type": 3, "action-url": "http://custom", "tracing-mode": 0}]}]})";
} // namespace

TEST(AppRuleTest, TheFormBodyHasEveryFieldInOrderAndEncodedAsTheWebApiReadsIt)
{
    const AppRule appRule = rule(kRule);
    // These are assertions that stop the test, since first() below needs a list that is not empty.
    ASSERT_EQ(appRule.triggers.size(), 1);
    // Type 3 dropped, type 0 without its URL.
    ASSERT_EQ(appRule.triggers.first().actions.size(), 2);
    EXPECT_TRUE(appRule.triggers.first().actions.first().actionUrl.isEmpty());
    // The blocks come as rule fields, then the trigger with its properties, conditions and
    // actions, then the rule's own conditions. Ids the JSON does not have go out as -1, the app id
    // is the argument 7, and an empty URL still sends its key with nothing after the equals sign.
    // In values a space becomes %20, an ampersand %26, an equals sign %3D and a quote %22, while
    // slash and question mark stay; the brackets of the keys are not encoded.
    const QByteArray expected =
        "ruleId=-1&ruleProperties[app_id]=7&ruleProperties[rule_type_id]=t1&ruleProperties[rule_parent_id]=-1"
        "&ruleProperties[name]=A%20b%26c+d&ruleProperties[description]=d%C3%A9&ruleProperties[enabled]=1"
        "&ruleProperties[url]=/x?y%3D1&ruleProperties[creator]=2"
        "&ruleTriggers[0][triggerProperties][severity]=2&ruleTriggers[0][triggerProperties][trigger_id]=-1"
        "&ruleTriggers[0][triggerConditions][0][condition_id]=-1&ruleTriggers[0][triggerConditions][0][operation]=gt"
        "&ruleTriggers[0][triggerConditions][0][attribute]=time&ruleTriggers[0][triggerConditions][0][operand]=5"
        "&ruleTriggers[0][triggerActions][0][action_id]=-1&ruleTriggers[0][triggerActions][0][action_type]=0"
        "&ruleTriggers[0][triggerActions][0][action_url]=&ruleTriggers[0][triggerActions][0][tracing_duration]=0"
        "&ruleTriggers[0][triggerActions][1][action_id]=-1&ruleTriggers[0][triggerActions][1][action_type]=2"
        "&ruleTriggers[0][triggerActions][1][action_url]=u&ruleTriggers[0][triggerActions][1][tracing_duration]=1"
        "&ruleConditions[0][condition_id]=-1&ruleConditions[0][operation]=eq&ruleConditions[0][attribute]=url"
        "&ruleConditions[0][operand]=%22q%22";
    EXPECT_EQ(appRule.toPostData(7), expected);
}

TEST(AppRuleTest, TwoTriggersComeInOrderBeforeTheRuleConditions)
{
    // Neither trigger has conditions or actions, so this also shows that both lists may be absent.
    const QByteArray body = rule(R"({"type-id": "t", "enabled": 0, "name": "n", "description": "", "url": "",
        "conditions": [{"attribute": "a", "operation": "o", "operand": "p"}],
        "triggers": [{"severity": 1}, {"severity": 3}]})")
                                .toPostData(1);
    // indexOf gives -1 for a missing piece, and the chain of comparisons below then fails for
    // either trigger or for the condition. The position is that of the key, after its ampersand,
    // so the text to its left holds one ampersand for each leading field.
    const int first = body.indexOf("ruleTriggers[0][triggerProperties][severity]=1");
    const int second = body.indexOf("ruleTriggers[1][triggerProperties][severity]=3");
    const int condition = body.indexOf("ruleConditions[0][condition_id]=-1");
    EXPECT_GT(first, body.indexOf("ruleProperties[creator]=2"));
    EXPECT_GT(second, first);
    EXPECT_GT(condition, second);
    // Nine leading fields.
    EXPECT_EQ(body.left(first).count('&'), 9);
}

TEST(AppRuleTest, MissingOrMistypedMembersFailWithTheReadersMessage)
{
    // One case each for a wrong scalar type (true is not taken as a number), an absent member and
    // an object where an array is due. The messages are compared literally, including the two
    // spaces in the first.
    const struct
    {
        const char* json;
        const char* message;
    } cases[] = {
        {R"({"type-id": "t", "enabled": true, "name": "n", "description": "", "url": ""})", "Element is not of  type number"},
        {R"({"type-id": "t", "enabled": 1, "description": "", "url": ""})", "Could not find named object 'name'"},
        {R"({"type-id": "t", "enabled": 1, "name": "n", "description": "", "url": "", "triggers": {}})",
         "Element is not of type array!"},
    };
    for (const auto& c : cases) {
        // Only KException is caught; another exception type leaves the loop and fails the test.
        try {
            rule(c.json);
            ADD_FAILURE() << "accepted " << c.json;
        } catch (const KException& e) {
            // The message may stand anywhere in the text, so the reader can add context around it.
            EXPECT_NE(QString::fromUtf8(e.what()).indexOf(QLatin1String(c.message)), -1) << e.what();
        }
    }
}

TEST(AppRuleTest, DeletingAnApplicationsRulesTakesTheirChildrenAndNothingElse)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("nca.db"));
    // The connection has a name of its own, so the default connection of the process is not
    // touched.
    QSqlDatabase qdb = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("app_rule_test"));
    qdb.setDatabaseName(file);
    ASSERT_TRUE(qdb.open());
    KDbConnectionPtr connection(new KDbConnection(qdb), true);
    QSqlQuery query(connection->getDatabase());
    // An action has no rule id and is found only through its trigger: action 100 leads to trigger
    // 10, rule 1 and app 5. A delete that drops the triggers first, without keeping their ids,
    // would leave the action behind. App 6 has a row in each table to show a delete that reaches
    // too far.
    for (const char* statement :
         {"CREATE TABLE NCA_MONITOR_RULES (RULE_ID INTEGER PRIMARY KEY, APP_ID INTEGER)",
          "CREATE TABLE NCA_MONITOR_RULE_TRIGGERS (TRIGGER_ID INTEGER PRIMARY KEY, RULE_ID INTEGER)",
          "CREATE TABLE NCA_MONITOR_RULE_CONDITIONS (CONDITION_ID INTEGER PRIMARY KEY, RULE_ID INTEGER, TRIGGER_ID INTEGER)",
          "CREATE TABLE NCA_MONITOR_ACTIONS (ACTION_ID INTEGER PRIMARY KEY, TRIGGER_ID INTEGER)",
          // App 5: rule 1 with trigger 10 (action, condition) and a rule condition; rule 2 without triggers.
          "INSERT INTO NCA_MONITOR_RULES VALUES (1, 5), (2, 5), (3, 6)",
          "INSERT INTO NCA_MONITOR_RULE_TRIGGERS VALUES (10, 1), (30, 3)",
          "INSERT INTO NCA_MONITOR_ACTIONS VALUES (100, 10), (300, 30)",
          "INSERT INTO NCA_MONITOR_RULE_CONDITIONS VALUES (1000, 1, 10), (1001, 1, 0), (1002, 2, 0), (3000, 3, 30)"})
        ASSERT_TRUE(query.exec(QString::fromLatin1(statement))) << statement;
    AppRule::deleteByAppId(5, connection);
    // An application without rules: the call must not throw, and an empty set of ids must not turn
    // into a delete of everything.
    AppRule::deleteByAppId(99, connection);
    // EXPECT is used because an ASSERT cannot stand in a function that returns a value.
    const auto ids = [&](const char* select) {
        QStringList values;
        EXPECT_TRUE(query.exec(QString::fromLatin1(select)));
        while (query.next())
            values << query.value(0).toString();
        return values.join(QLatin1Char(','));
    };
    // One id per table proves both halves: a row of app 5 left behind would make the list longer,
    // and a lost row of app 6 would make it empty.
    EXPECT_EQ(ids("SELECT RULE_ID FROM NCA_MONITOR_RULES"), QStringLiteral("3"));
    EXPECT_EQ(ids("SELECT TRIGGER_ID FROM NCA_MONITOR_RULE_TRIGGERS"), QStringLiteral("30"));
    EXPECT_EQ(ids("SELECT ACTION_ID FROM NCA_MONITOR_ACTIONS"), QStringLiteral("300"));
    EXPECT_EQ(ids("SELECT CONDITION_ID FROM NCA_MONITOR_RULE_CONDITIONS"), QStringLiteral("3000"));
}
