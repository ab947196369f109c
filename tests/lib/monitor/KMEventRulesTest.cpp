/*
 * Exercises event rules from their text to their effects: loading them from JSON or the old XML
 * form, picking the rules of one application, stamping events that match, and condensing the rules
 * into an events configuration. Small helpers build the JSON as nested text, from conditions to
 * rules to applications to the whole file. One fixture redirects the monitor log into a capture,
 * because a dropped rule shows up as a log line while the load goes on. A derived fixture adds a
 * rules set of its own for the evaluation tests, which put an event in a report, run the rules
 * over the report and read the stamped event back.
 */
#include "KJSONRoot.h"
#include "KMEventAction.h"
#include "KMEventActionCustomUrl.h"
#include "KMEventActionSendMail.h"
#include "KMEventRule.h"
#include "KMEventRules.h"
#include "KMEventRulesSet.h"
#include "KMEventRulesSetMgr.h"
#include "KMEventsConfiguration.h"
#include "KMEventsReport.h"
#include "MonitorLog.h"
#include "TestFiles.h"
#include "TestLogCapture.h"
#include "ThrownText.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// One rule object of the rules file; `extra` replaces keys or adds them.
QByteArray rule(int id, const char* name, const char* type, const QByteArray& conditions = "[]",
                const QByteArray& actions = "[]", const char* enabled = "true", int severity = 2)
{
    // The texts for conditions, actions and enabled go in unquoted as raw JSON, so a caller can
    // choose the JSON type: "true" gives a bool while "1" gives a number, which the loader
    // rejects. Nothing is escaped, so a name must not hold quotes or backslashes.
    return QByteArray("{\"rule-id\":") + QByteArray::number(id) + ",\"rule-name\":\"" + name +
           "\",\"rule-parent-id\":-1,\"app-id\":-1,\"rule-type\":\"" + type + "\",\"enabled\":" + enabled +
           ",\"description\":\"desc " + name + "\",\"severity\":" + QByteArray::number(severity) +
           ",\"rule-url\":\"\",\"rule-creator\":\"gui\",\"conditions\":" + conditions + ",\"actions\":" + actions +
           "}";
}

// The operand is written as a JSON string even when it is a number, so 100 arrives as "100" and
// the loader has to convert it.
QByteArray cond(const char* attribute, const char* operation, const char* operand)
{
    return QByteArray("{\"attribute\":\"") + attribute + "\",\"operation\":\"" + operation + "\",\"operand\":\"" +
           operand + "\"}";
}

QByteArray app(int appId, const QList<QByteArray>& rules)
{
    QByteArray joined;
    // The comma is put before each element except the first, which is recognised by the text still
    // being empty. An empty list therefore gives "rules":[], which is still valid JSON.
    for (const QByteArray& r : rules)
        joined += (joined.isEmpty() ? "" : ",") + r;
    return "{\"app-id\":" + QByteArray::number(appId) + ",\"rules\":[" + joined + "]}";
}

// The top level of a rules file is an array with one object per application.
QByteArray file(const QList<QByteArray>& apps)
{
    QByteArray joined;
    for (const QByteArray& a : apps)
        joined += (joined.isEmpty() ? "" : ",") + a;
    return "[" + joined + "]";
}

// Base fixture for the tests that touch the process-wide state: the log target and the single
// rules manager.
class RulesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The lookup tables are loaded before any test body runs, so that they are in place when
        // rules and events are first used.
        KMonitorDefines::loadLookupTables();
        MON_LOG = log.id();
    }
    // Both settings outlive a single test, so they are put back here. The log target has to leave
    // the capture before the member that owns it is destroyed, and releasing the manager makes the
    // next test start with one that has loaded nothing.
    void TearDown() override
    {
        MON_LOG = KDebug::STDERR;
        KMEventRulesSetMgr::release();
    }

    // The file name is fixed, so a second call in the same test replaces the content behind a path
    // that was handed out earlier.
    QString writeFile(const QByteArray& content)
    {
        return TestFiles::write(dir.filePath(QStringLiteral("monitor_rules.json")), content);
    }

    // A report whose current event is of that type.
    static KMEvent& newEvent(KMEventsReport& report, KMonitorDefines::EVENT_TYPES_t type)
    {
        // The reference points into the report, so the report must outlive it. The new event is
        // also the report's current one, which is the one a later execute() looks at.
        KMEvent& event = report.newEvent();
        event.setEventType(type);
        return event;
    }

    TestLogCapture log;
    QTemporaryDir dir;
};

// Of the five global rules only 1 and 4 survive. Rule 2 has a number where a bool is needed, rule
// 3 has an unknown type and rule 5 has a mail action without recipients. Each of them is dropped
// alone, without spoiling its neighbours.
TEST_F(RulesTest, JsonFileLoadsPerApplicationAndDropsBadRulesWithTheirErrors)
{
    const QByteArray content = file(
        {app(-1, {rule(1, "Slow", "request-slow-exec", "[" + cond("exec-time", "number-greater-than", "100") + "]"),
                  rule(2, "Numeric enabled", "request-slow-exec", "[]", "[]", "1"),
                  rule(3, "Bad type", "no-such-type"),
                  rule(4, "Mail", "function-error", "[]",
                       "[{\"action-type\":0,\"send-to\":\"a@x.org,b@x.org\",\"action-id\":1,\"duration\":0},"
                       "{\"action-type\":7},{\"action-type\":2},"
                       "{\"action-type\":3,\"action-url\":\"http://127.0.0.1/hook\"}]"),
                  rule(5, "Mail without recipients", "function-error", "[]", "[{\"action-type\":0}]")}),
         app(5, {rule(10, "App five", "custom")}), app(5, {rule(11, "Second entry", "custom")})});
    const QString path = writeFile(content);

    KMEventRulesSetMgr* mgr = KMEventRulesSetMgr::get();
    mgr->loadRulesFromFile(QFile::encodeName(path), true);
    ASSERT_TRUE(mgr->isLoaded());
    const KMEventRulesSet& set = mgr->rulesSet();
    EXPECT_FALSE(set.isOldXmlFormat());
    ASSERT_EQ(set.getMap().keys(), (QList<qint32>{-1, 5}));

    const KMEventRules& global = *set.getMap().value(-1);
    // The sizes are asserted, not merely expected, because the calls to first() below need a
    // non-empty list.
    ASSERT_EQ(global.allRules().size(), 2);
    ASSERT_EQ(global.rulesOfType(KMonitorDefines::ET_REQUEST_SLOW_EXEC).size(), 1);
    const KMEventRule* slow = global.rulesOfType(KMonitorDefines::ET_REQUEST_SLOW_EXEC).first();
    EXPECT_EQ(slow->getId(), 1);
    EXPECT_EQ(slow->getName(), QByteArray("Slow"));
    EXPECT_EQ(slow->getDescription(), QByteArray("desc Slow"));
    EXPECT_EQ(slow->getParentId(), -1);
    EXPECT_TRUE(slow->isEnabled());
    // The JSON has no key for breaking, and the rule still loads as a breaking one. In the XML
    // form the attribute is mandatory.
    EXPECT_TRUE(slow->isBreakingRule());
    // Severity 2, the default of the helper, loads as ES_NONE, which leaves the severity of an
    // event alone when the rule matches. Severity 1 loads as ES_SEVERE.
    EXPECT_EQ(slow->getEventSeverity(), KMonitorDefines::ES_NONE);
    EXPECT_EQ(slow->getConditions().size(), 1);

    const KMEventRule* mail = global.rulesOfType(KMonitorDefines::ET_FUNCTION_ERROR).first();
    EXPECT_TRUE(mail->hasTracingAction());
    // Four actions in the file become two objects. Type 0 gives the mail and type 3 the custom
    // URL, type 2 only marks the rule as tracing, and the unknown type 7 is passed over without
    // dropping the rule.
    ASSERT_EQ(mail->getActions().size(), 2);
    const KMEventActionSendMail* sendMail = dynamic_cast<const KMEventActionSendMail*>(mail->getActions().at(0));
    ASSERT_NE(sendMail, nullptr);
    EXPECT_EQ(sendMail->getSendMailTo(), QByteArray("a@x.org,b@x.org"));
    // A duration of 0 in the file does not mean 0 here: the mail action reports 86400, the same
    // value it gets when no duration is given.
    EXPECT_EQ(sendMail->getFrequancy(), 86400);
    const KMEventActionCustomUrl* custom = dynamic_cast<const KMEventActionCustomUrl*>(mail->getActions().at(1));
    ASSERT_NE(custom, nullptr);
    EXPECT_EQ(custom->getUrl(), QStringLiteral("http://127.0.0.1/hook"));

    // The first entry of application 5 counts.
    const KMEventRules& five = *set.getMap().value(5);
    ASSERT_EQ(five.allRules().size(), 1);
    EXPECT_EQ(five.allRules().first()->getName(), QByteArray("App five"));

    const QStringList errors = log.linesWith(QStringLiteral("Load Rules from JSON Error-> faild to load Rule:"));
    // The errors come in file order. The number in the first one is 1 although the rule's id is 2,
    // which fits its zero-based place in the array.
    ASSERT_EQ(errors.size(), 3);
    EXPECT_TRUE(errors.at(0).contains(QStringLiteral("ERROR")));
    EXPECT_TRUE(errors.at(0).contains(QStringLiteral("Rule:  1 . Reason:  Element is not of  type bool")))
        << errors.at(0).toStdString();
    EXPECT_TRUE(errors.at(1).contains(QStringLiteral("KMEventRule::loadFromJson() : Unknown rule-type: no-such-type")));
    EXPECT_TRUE(errors.at(2).contains(QStringLiteral("Could not find named object 'send-to'")));
    EXPECT_EQ(log.linesWith(QStringLiteral("Adding action EMAIL a@x.org,b@x.org")).size(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("Adding action CUSTOM: http://127.0.0.1/hook")).size(), 1);
}

TEST_F(RulesTest, JsonRuleWithoutConditionsKeyIsDroppedButEmptyConditionsMatchEverything)
{
    QByteArray noConditions = rule(2, "No conditions key", "custom");
    // The helper always writes the key, so it is cut out afterwards. The trailing comma goes with
    // it, or the text would no longer be valid JSON.
    noConditions.replace("\"conditions\":[],", "");
    KMEventRules rules;
    const KJSONRoot json("[" + rule(1, "Any", "custom") + "," + noConditions + "]");
    // The result is false because one rule was dropped, yet the good rule is kept and can be used,
    // as the evaluation below shows. False therefore does not mean that nothing was loaded.
    EXPECT_FALSE(rules.loadFromJson(json.toElement()));
    ASSERT_EQ(rules.allRules().size(), 1);

    KMEventsReport report(0, 0);
    newEvent(report, KMonitorDefines::ET_CUSTOM);
    EXPECT_TRUE(rules.execute(&report));
    EXPECT_EQ(report.getCurrentEvent().getMatchedRuleId(), 1);
}

// A wrong structure above the level of single rules throws, unlike a bad rule, which is logged and
// skipped.
TEST_F(RulesTest, JsonThatIsNoArrayOfApplicationsFailsTheLoad)
{
    KMEventRulesSet objectRoot;
    // An object is valid JSON, so the load does not turn to the XML form here and the error is
    // about the element type.
    EXPECT_TRUE(throwsEndingWith([&] { objectRoot.load("{\"app-id\":1}"); },
                                 QStringLiteral("Element is not of type array!")));
    KMEventRulesSet textAppId;
    EXPECT_TRUE(throwsEndingWith([&] { textAppId.load("[{\"app-id\":-1,\"rules\":[]},{\"app-id\":\"2\"}]"); },
                                 QStringLiteral("Element is not of  type number")));
    // The load is not all or nothing: the application read before the faulty entry stays in the
    // map after the exception.
    EXPECT_EQ(textAppId.getMap().keys(), QList<qint32>{-1});
}

TEST_F(RulesTest, ManagerLoadsOnceUnlessForcedAndReportsUnreadableFiles)
{
    const QString path = writeFile(file({app(-1, {rule(1, "First", "custom")})}));
    KMEventRulesSetMgr* mgr = KMEventRulesSetMgr::get();
    mgr->loadRulesFromFile(QFile::encodeName(path), false);
    writeFile(file({app(7, {rule(2, "Second", "custom")})}));
    // The file now holds application 7, but without the force flag a loaded manager ignores the
    // call, so the map still shows -1.
    mgr->loadRulesFromFile(QFile::encodeName(path), false);
    EXPECT_EQ(mgr->rulesSet().getMap().keys(), QList<qint32>{-1});

    // A reload starts from an empty manager.
    KMEventRulesSetMgr::release();
    // The pointer has to be fetched again, because release() gave up the manager that the old one
    // referred to.
    mgr = KMEventRulesSetMgr::get();
    EXPECT_FALSE(mgr->isLoaded());
    mgr->loadRulesFromFile(QFile::encodeName(path), true);
    EXPECT_EQ(mgr->rulesSet().getMap().keys(), QList<qint32>{7});

    KMEventRulesSetMgr::release();
    const QByteArray missing = QFile::encodeName(dir.filePath(QStringLiteral("missing.json")));
    EXPECT_TRUE(throwsEndingWith([&] { KMEventRulesSetMgr::get()->loadRulesFromFile(missing, true); },
                                 QStringLiteral("Unable to load monitor rules file: %1. No such file or directory")
                                     .arg(QFile::decodeName(missing))));
    // A failed load must not count as loaded, or later unforced calls would be skipped and the
    // rules would stay missing.
    EXPECT_FALSE(KMEventRulesSetMgr::get()->isLoaded());
}

// Eight rule elements, of which three load: ids 1, 2 and 4. The second use of id 2, the break
// value "maybe", the missing break attribute, the empty name and the action type "pager" each cost
// their own rule. Two tests share this text, so a change to a rule has to suit the counts and
// positions in both.
const char* const XML_RULES = R"(<?xml version="1.0"?>
<rules>
  <rule event-type="request-slow-exec" id="1" break="false" enabled="true">
    <rule-name>Not breaking</rule-name>
    <rule-description>first</rule-description>
    <conditions><condition attribute="exec-time" operation="number-greater-than">100</condition></conditions>
    <event-actions><action type="severity">severe</action><action type="tag">perf</action></event-actions>
    <actions><action type="send-mail" send-mail-to="ops@x.org" subject="s" frequancy="600"/></actions>
  </rule>
  <rule event-type="request-slow-exec" id="2" break="true" enabled="true">
    <rule-name>Breaking</rule-name>
    <rule-description>second</rule-description>
    <conditions><condition attribute="exec-time" operation="number-greater-than">50</condition></conditions>
    <actions><action type="send-mail" send-mail-to="dev@x.org"/><action type="tracing" mode="1"/></actions>
  </rule>
  <rule event-type="request-slow-exec" id="2" break="true" enabled="true">
    <rule-name>Duplicate</rule-name><rule-description/>
  </rule>
  <rule event-type="custom" id="3" break="maybe" enabled="true">
    <rule-name>Bad break</rule-name><rule-description/>
  </rule>
  <rule event-type="custom" id="4" break="true" enabled="true">
    <rule-name>Two event actions</rule-name><rule-description/>
    <event-actions><action type="severity">info</action></event-actions>
    <event-actions><action type="severity">normal</action></event-actions>
  </rule>
  <rule event-type="custom" id="5" enabled="true"><rule-name>No break</rule-name><rule-description/></rule>
  <rule event-type="custom" id="6" break="true" enabled="true"><rule-name></rule-name><rule-description/></rule>
  <rule event-type="custom" id="7" break="true" enabled="true">
    <rule-name>Unknown action</rule-name><rule-description/><actions><action type="pager"/></actions>
  </rule>
</rules>
)";

TEST_F(RulesTest, OldXmlFormIsReadWhenTheContentIsNoJson)
{
    KMEventRulesSet set;
    // As with JSON, false tells that some rules were rejected, while the remaining ones are in
    // use.
    EXPECT_FALSE(set.load(XML_RULES));
    ASSERT_TRUE(set.isOldXmlFormat());
    // The XML form knows no applications, so the map stays empty and the single list is reached
    // through rules().
    EXPECT_TRUE(set.getMap().isEmpty());
    EXPECT_EQ(log.linesWith(QStringLiteral("File content does not seems like a valid JSON. Attempting to use the XML "
                                           "format"))
                  .size(),
              1);

    const KMEventRules& rules = set.rules();
    ASSERT_EQ(rules.allRules().size(), 3);
    const KMEventRule* first = rules.allRules().at(0);
    EXPECT_FALSE(first->isBreakingRule());
    EXPECT_EQ(first->getEventSeverity(), KMonitorDefines::ES_SEVERE);
    EXPECT_EQ(first->getEventTags(), QStringList{QStringLiteral("perf")});
    ASSERT_EQ(first->getActions().size(), 1);
    // The frequency comes from the attribute here. Rule 2 below has none and gets the default of
    // 86400.
    EXPECT_EQ(first->getActions().first()->getFrequancy(), 600);
    const KMEventRule* second = rules.allRules().at(1);
    EXPECT_TRUE(second->hasTracingAction());
    EXPECT_EQ(second->getActions().first()->getFrequancy(), 86400);
    // This is rule 4, at index 2 because the duplicate and rule 3 were dropped before it. Its two
    // event-actions elements do not reject the rule, but neither severity is taken, so it stays at
    // ES_NONE.
    const KMEventRule* twoEventActions = rules.allRules().at(2);
    EXPECT_EQ(twoEventActions->getEventSeverity(), KMonitorDefines::ES_NONE);

    const QStringList errors = log.linesWith(QStringLiteral("Load Rules from XML Error-> faild to load Rule:"));
    // Five errors and three loaded rules account for all eight elements, and the errors keep the
    // order of the file.
    ASSERT_EQ(errors.size(), 5);
    EXPECT_TRUE(errors.at(0).contains(QStringLiteral("Rule Id already exists for Rule: Duplicate")));
    EXPECT_TRUE(errors.at(1).contains(QStringLiteral("break")) && errors.at(1).contains(QStringLiteral("maybe")));
    EXPECT_TRUE(errors.at(2).contains(QStringLiteral("Missing Attribute: break")));
    EXPECT_TRUE(errors.at(3).contains(QStringLiteral("Missing Rule Name")));
    EXPECT_TRUE(errors.at(4).contains(QStringLiteral("Unknown Event Action Type: pager")));

    // With the XML form there is no selection.
    EXPECT_EQ(set.setActiveAppId(5), -1);
    EXPECT_FALSE(set.hasPersistRule());
    EXPECT_TRUE(set.isTracingEnabled());
}

TEST_F(RulesTest, ContentThatIsNeitherJsonNorXmlFailsToParse)
{
    // Neither text parses as JSON, so both reach the XML parser, and its error is the one that
    // gets out.
    for (const QByteArray& content : {QByteArray(), QByteArray("rules: none")}) {
        KMEventRulesSet set;
        const QString thrown = thrownText([&] { set.load(content); });
        EXPECT_TRUE(thrown.contains(QStringLiteral("Failed to parse Event Rules XML. Error: ")) &&
                    thrown.contains(QStringLiteral("; Line: ")))
            << thrown.toStdString();
        // The failed XML form leaves an empty rule list in use.
        EXPECT_TRUE(set.isOldXmlFormat());
        EXPECT_TRUE(set.rules().allRules().isEmpty());
    }
    KMEventRulesSet set;
    const QString thrown = thrownText([&] { set.load("<rules><rule></rules>"); });
    EXPECT_TRUE(thrown.contains(QStringLiteral("; Line: 1"))) << thrown.toStdString();
}

TEST_F(RulesTest, RulesNestedTooDeepFailToParseInEitherForm)
{
    // Deep enough to exhaust the stack of a DOM parse; JSON stops at its own limit.
    const QByteArray xml = "<rules>" + QByteArray("<rule>").repeated(200000) + QByteArray("</rule>").repeated(200000) +
                           "</rules>";
    const QByteArray json = QByteArray("[").repeated(200000) + QByteArray("]").repeated(200000);
    struct Case
    {
        const char* title;
        QByteArray content;
        const char* error;
    };
    // The JSON case expects an XML message on purpose: once the JSON parser gives up, the same
    // brackets are tried as XML and fail there too. The XML case is stopped by the limit of 256
    // levels, long before its 200000.
    for (const Case& c : {Case{"xml", xml, "Error: XML elements nested deeper than 256 levels; Line: 1"},
                          Case{"json", json, "Failed to parse Event Rules XML. Error: "}}) {
        SCOPED_TRACE(c.title);
        KMEventRulesSet set;
        const QString thrown = thrownText([&] { set.load(c.content); });
        EXPECT_TRUE(thrown.contains(QLatin1String(c.error))) << thrown.toStdString();
        // After the exception the set can still be asked for its rules and gives an empty list
        // instead of throwing again.
        EXPECT_TRUE(set.rules().allRules().isEmpty());
    }
}

TEST_F(RulesTest, XmlRulesThatDoNotBreakLetLaterRulesStampTheEventToo)
{
    KMEventRulesSet set;
    set.load(XML_RULES);
    KMEventsReport report(0, 0);
    KMEvent& event = newEvent(report, KMonitorDefines::ET_REQUEST_SLOW_EXEC);
    // 200 is above both limits, 100 in rule 1 and 50 in rule 2. Rule 1 does not break, so
    // evaluation goes on to rule 2, which does.
    event.setAttExecTime(200);
    EXPECT_TRUE(set.rules().execute(&report));
    // Id, name and description are overwritten by each match, so the last matching rule is the one
    // that remains.
    EXPECT_EQ(event.getMatchedRuleId(), 2);
    EXPECT_EQ(event.getMatchedRuleName(), QByteArray("Breaking"));
    EXPECT_EQ(event.getMatchedRuleDescription(), QByteArray("second"));
    // The severity was set by rule 1. Rule 2 has none of its own and so does not reset it.
    EXPECT_EQ(event.getSeverity(), KMonitorDefines::ES_SEVERE);
    // Instructions add up over the matching rules in rule order. The tracing action of rule 2
    // contributes none, which is why there are two and not three.
    ASSERT_EQ(event.getActionsInstructionsList().size(), 2);
    EXPECT_EQ(event.getActionsInstructionsList().at(0).getSendMailTo(), QByteArray("ops@x.org"));
    EXPECT_EQ(event.getActionsInstructionsList().at(0).getFrequancy(), 600);
    EXPECT_EQ(event.getActionsInstructionsList().at(1).getSendMailTo(), QByteArray("dev@x.org"));
}

class EvaluationTest : public RulesTest
{
protected:
    // Builds a fresh set on every call, so nothing carries over from an earlier load. The default
    // application is -1 because the tests read rules() without selecting one, and that needs
    // global rules.
    void load(const QList<QByteArray>& rules, int appId = -1)
    {
        set.reset(new KMEventRulesSet());
        set->load(file({app(appId, rules)}));
    }
    // Null until load() has run. Tests that need several applications build a local set instead,
    // because load() writes only one.
    std::unique_ptr<KMEventRulesSet> set;
};

// With an execution time of 500, rule 1 would match but is disabled, rule 2 fails since 500 is not
// below 10, and rule 3 matches since 500 is above 100. Rule 4 would match as well but is not
// reached, as rules from JSON break.
TEST_F(EvaluationTest, FirstEnabledMatchingRuleStampsTheEvent)
{
    const QByteArray over100 = "[" + cond("exec-time", "number-greater-than", "100") + "]";
    load({rule(1, "Disabled", "request-slow-exec", "[]", "[]", "false", 1),
          rule(2, "Fast only", "request-slow-exec", "[" + cond("exec-time", "number-less-than", "10") + "]"),
          rule(3, "Slow", "request-slow-exec", over100,
               "[{\"action-type\":3,\"action-url\":\"http://127.0.0.1/a\"},{\"action-type\":0,\"send-to\":\"x@y\"}]",
               "true", 1),
          rule(4, "Also slow", "request-slow-exec", over100, "[]", "true", 0)});

    KMEventsReport report(0, 0);
    KMEvent& event = newEvent(report, KMonitorDefines::ET_REQUEST_SLOW_EXEC);
    event.setAttExecTime(500);
    event.setSeverity(KMonitorDefines::ES_NORMAL);
    EXPECT_TRUE(set->rules().execute(&report));
    EXPECT_EQ(event.getMatchedRuleId(), 3);
    EXPECT_EQ(event.getMatchedRuleName(), QByteArray("Slow"));
    // Severity 1 of the rule replaces the ES_NORMAL that the event had before.
    EXPECT_EQ(event.getSeverity(), KMonitorDefines::ES_SEVERE);
    ASSERT_EQ(event.getActionsInstructionsList().size(), 2);
    // The instructions keep the order of the actions in the file. The URL action carries a
    // frequency of 0, while the mail action without a duration carries 86400.
    EXPECT_EQ(event.getActionsInstructionsList().at(0),
              KMActionInstructions(true, 0, QByteArray(), QStringLiteral("http://127.0.0.1/a"), 1));
    EXPECT_EQ(event.getActionsInstructionsList().at(1), KMActionInstructions(true, 86400, "x@y", QString(), 0));
    EXPECT_EQ(log.linesWith(QStringLiteral("KMEventRule::execute-> Match!!:  3 ,  Slow")).size(), 1);

    // Already stamped: not evaluated again.
    EXPECT_TRUE(set->rules().execute(&report));
    // A second evaluation would have appended the same two instructions again and made it four.
    // The call still returns true, as the event counts as matched.
    EXPECT_EQ(event.getActionsInstructionsList().size(), 2);

    // No rule matches: the event stays untouched.
    KMEvent& quick = newEvent(report, KMonitorDefines::ET_REQUEST_SLOW_EXEC);
    // 50 is neither below 10 nor above 100, so rules 2 to 4 all fail. Rule 1 has no conditions and
    // would match if its disabled state were ignored.
    quick.setAttExecTime(50);
    EXPECT_FALSE(set->rules().execute(&report));
    EXPECT_EQ(quick.getMatchedRuleId(), -1);
    EXPECT_TRUE(quick.getActionsInstructionsList().isEmpty());
}

TEST_F(EvaluationTest, ForcedRuleNameAndSeverityNone)
{
    load({rule(1, "Custom Event", "custom", "[]", "[]", "true", 1), rule(2, "Named", "custom")});
    KMEventsReport report(0, 0);
    KMEvent& event = newEvent(report, KMonitorDefines::ET_CUSTOM);
    // Without the forced name rule 1 would win, since it comes first and has no conditions. The
    // name limits the choice to rule 2, whose severity of none keeps the event at ES_INFO.
    event.setForceRuleName("Named");
    event.setSeverity(KMonitorDefines::ES_INFO);
    EXPECT_TRUE(set->rules().execute(&report));
    EXPECT_EQ(event.getMatchedRuleId(), 2);
    EXPECT_EQ(event.getSeverity(), KMonitorDefines::ES_INFO);

    // A new event is needed, because the first one is already stamped and would return true
    // without being evaluated.
    KMEvent& unknown = newEvent(report, KMonitorDefines::ET_CUSTOM);
    unknown.setForceRuleName("named"); // names compare case-sensitively
    EXPECT_FALSE(set->rules().execute(&report));
    EXPECT_EQ(unknown.getMatchedRuleId(), -1);
}

TEST_F(EvaluationTest, EventTypeWithoutRules)
{
    load({rule(1, "Custom", "custom")});
    KMEventsReport report(0, 0);
    newEvent(report, KMonitorDefines::ET_KOVO_ERROR);
    EXPECT_FALSE(set->rules().execute(&report));
    EXPECT_EQ(log.linesWith(QStringLiteral("No Rule for event-type: kovo-error")).size(), 1);
}

// The outcome depends on both the rule and the report. In mode 3 only the rule with a tracing
// action passes on the mode and the duration of 20, and the plain rule gives 0 and 0. In mode 1
// even the plain rule passes them on.
TEST_F(EvaluationTest, TracingRequestFollowsTheRuleAndTheReportsMode)
{
    load({rule(1, "Traced", "custom", "[]", "[{\"action-type\":1}]"), rule(2, "Plain", "function-error")});
    struct Case
    {
        KMonitorDefines::EVENT_TYPES_t type;
        qint32 reportMode;
        qint32 expectedMode;
        qint32 expectedDuration;
    } cases[] = {
        {KMonitorDefines::ET_CUSTOM, 3, 3, 20},
        {KMonitorDefines::ET_FUNCTION_ERROR, 3, 0, 0},
        {KMonitorDefines::ET_FUNCTION_ERROR, 1, 1, 20},
    };
    for (const Case& c : cases) {
        KMEventsReport report(c.reportMode, 20);
        KMEvent& event = newEvent(report, c.type);
        // A value that no case expects, so the check shows that a match always writes the mode,
        // even when it writes 0.
        event.setMatchedRuleTracingMode(9);
        ASSERT_TRUE(set->rules().execute(&report));
        EXPECT_EQ(event.getMatchedRuleTracingMode(), c.expectedMode);
        EXPECT_EQ(event.getMatchedRuleTracingDuration(), c.expectedDuration);
    }
}

TEST_F(EvaluationTest, SelectionFallsBackToGlobalRules)
{
    KMEventRulesSet rulesSet;
    rulesSet.load(file({app(-1, {rule(1, "Global", "custom")}), app(4, {rule(2, "Four", "custom")})}));
    EXPECT_EQ(rulesSet.setActiveAppId(4), 4);
    EXPECT_EQ(rulesSet.rules().allRules().first()->getName(), QByteArray("Four"));
    // The return value is the application really in use, so a caller can tell that 9 was not found
    // and the global rules took over.
    EXPECT_EQ(rulesSet.setActiveAppId(9), -1);
    EXPECT_EQ(log.linesWith(QStringLiteral("Could not find appId: 9 defaulting to global rules (appId=-1)")).size(), 1);
    EXPECT_EQ(rulesSet.rules().allRules().first()->getName(), QByteArray("Global"));

    KMEventRulesSet noGlobal;
    noGlobal.load(file({app(4, {rule(2, "Four", "custom")})}));
    // The fallback answers -1 without checking that global rules exist. Their absence only shows
    // when rules() is called, which then throws.
    EXPECT_EQ(noGlobal.setActiveAppId(5), -1);
    EXPECT_TRUE(throwsEndingWith([&] { noGlobal.rules(); }, QStringLiteral("Could not find global rules")));

    KMEventRulesSet empty;
    // An empty array is a successful load. As above, the error comes only with the first use of
    // the rules.
    EXPECT_TRUE(empty.load("[]"));
    EXPECT_TRUE(throwsEndingWith([&] { empty.rules(); }, QStringLiteral("Could not find global rules")));
}

TEST_F(EvaluationTest, ConditionErrorsPassOutOfTheEvaluation)
{
    // The execution time is a number, so a string operation cannot apply to it. The mismatch comes
    // to light during evaluation and is thrown to the caller, not treated as a condition that
    // fails.
    load({rule(1, "Bad", "custom", "[" + cond("exec-time", "string-match", "1") + "]")});
    KMEventsReport report(0, 0);
    newEvent(report, KMonitorDefines::ET_CUSTOM);
    EXPECT_TRUE(throwsEndingWith([&] { set->rules().execute(&report); }, QStringLiteral("Value (5) is not STRING")));
}

TEST_F(EvaluationTest, EventsConfigurationOfARepresentativeRulesFile)
{
    // Each rule covers one aspect of the summary: lists that merge, thresholds where the lowest
    // wins, bit masks that combine, and disabled rules that should leave no trace in lists,
    // thresholds or names.
    load({
        rule(1, "Custom Event", "custom"),
        rule(2, "Disabled custom", "custom", "[]", "[]", "false"),
        rule(3, "Slow foo", "function-slow-exec",
             "[" + cond("function-name", "string-in-list", " foo|bar ") + "," +
                 cond("exec-time", "number-greater-than", "100") + "]"),
        rule(4, "Slow baz", "function-slow-exec",
             "[" + cond("function-name", "string-match", "baz") + "," + cond("exec-time", "number-greater-than", "50") +
                 "]"),
        rule(5, "Slow disabled", "function-slow-exec",
             "[" + cond("function-name", "string-match", "off") + "," + cond("exec-time", "number-greater-than", "1") +
                 "]",
             "[]", "false"),
        rule(6, "Errors", "function-error", "[" + cond("function-name", "string-in-list", "fopen|curl_exec") + "]"),
        rule(7, "Relative slow", "request-relative-slow-exec",
             "[" + cond("exec-time-percent-change", "number-greater-than", "30") + "]"),
        rule(8, "Zero first", "request-large-mem-usage",
             "[" + cond("mem-usage", "number-greater-than", "0") + "," + cond("mem-usage", "number-greater-than", "900") +
                 "," + cond("mem-usage", "number-greater-than", "700") + "]"),
        rule(9, "Warnings", "kovo-error", "[" + cond("error-type", "bitwise-and", "2") + "]"),
        rule(10, "Notices", "kovo-error", "[" + cond("error-type", "bitwise-and", "8") + "]"),
        rule(11, "Java", "java-exception", "[]", "[]", "false"),
        rule(12, "Job failed", "jq-job-logical-failure", "[]", "[]", "false"),
        rule(13, "Traced output", "request-relative-large-out-size",
             "[" + cond("out-size-percent-change", "number-greater-than", "25") + "]", "[{\"action-type\":2}]"),
    });
    KMEventsConfiguration configuration;
    // Added before the extraction to show that extracting adds to the configuration and does not
    // clear what it already holds.
    configuration.addCustomEventRuleName("Kept");
    set->rules().extractEventsConfiguration(configuration);

    // The relative slow rule sets the same bit as the plain slow request, whereas the relative
    // output size has a bit of its own. The job failure bit is present although its rule is
    // disabled, while the disabled Java rule adds nothing.
    const quint64 expectedBits = KMonitorDefines::ETBM_CUSTOM | KMonitorDefines::ETBM_FUNCTION_SLOW_EXEC |
                                 KMonitorDefines::ETBM_FUNCTION_ERROR | KMonitorDefines::ETBM_REQUEST_SLOW_EXEC |
                                 KMonitorDefines::ETBM_REQUEST_LARGE_MEM_USAGE |
                                 KMonitorDefines::ETBM_REQUEST_RELATIVE_LARGE_OUT_SIZE |
                                 KMonitorDefines::ETBM_KOVO_ERROR | KMonitorDefines::ETBM_JQ_JOB_LOGICAL_FAILURE;
    EXPECT_EQ(configuration.getEnabledEventTypesBM(), expectedBits);
    // The list " foo|bar " is split at the bar and stripped of its outer blanks, then joined with
    // baz from rule 4. The function of the disabled rule 5 is left out.
    EXPECT_EQ(configuration._functionSlowExecWatchList, (QSet<QByteArray>{"foo", "bar", "baz"}));
    // The lower of 100 and 50. The 1 in rule 5 would have won if disabled rules counted.
    EXPECT_EQ(configuration._functionSlowExecThreshold, 50);
    EXPECT_EQ(configuration._functionErrorWatchList, (QSet<QByteArray>{"fopen", "curl_exec"}));
    EXPECT_EQ(configuration._requestSlowExecThreshold, 0);
    EXPECT_EQ(configuration._requestRelativeSlowExecThreshold, 30);
    // Zero stands for no threshold yet, so it does not win as the minimum: of 0, 900 and 700 the
    // result is 700.
    EXPECT_EQ(configuration._requestLargeMemUsageThreshold, 700);
    EXPECT_EQ(configuration._requestRelativeLargeMemUsageThreshold, 0);
    EXPECT_EQ(configuration._requestRelativeLargeOutSizeThreshold, 25);
    // The masks of the two rules are combined: 2 | 8 = 10.
    EXPECT_EQ(configuration._kovoErrorThreshold, 10);
    EXPECT_TRUE(configuration.getTracingEnabled());
    EXPECT_TRUE(configuration.hasCustomRule("Custom Event"));
    EXPECT_TRUE(configuration.hasCustomRule("Kept"));
    EXPECT_FALSE(configuration.hasCustomRule("Disabled custom"));

    EXPECT_EQ(set->getSlowFunctions(), (QSet<QByteArray>{"foo", "bar", "baz"}));
    EXPECT_EQ(set->getErrorFunctions(), (QSet<QByteArray>{"fopen", "curl_exec"}));
    EXPECT_TRUE(set->isTracingEnabled());
    // Comes from the action of type 2 in rule 13, the only action in this rules file.
    EXPECT_TRUE(set->hasPersistRule());
}

TEST_F(EvaluationTest, SlowFunctionsNeedAThresholdAndNegativeErrorTypesAreSignExtended)
{
    load({rule(1, "No threshold", "function-slow-exec", "[" + cond("function-name", "string-match", "foo") + "]"),
          rule(2, "All errors", "kovo-error", "[" + cond("error-type", "bitwise-and", "-1") + "]")});
    KMEventsConfiguration configuration;
    set->rules().extractEventsConfiguration(configuration);
    // The function is put on the watch list, but without an execution time limit there is nothing
    // to compare with, so the event type stays off.
    EXPECT_FALSE(configuration.getFunctionSlowExecEnabled());
    EXPECT_EQ(configuration._functionSlowExecWatchList, QSet<QByteArray>{"foo"});
    // The operand "-1" keeps its sign and sets every bit, so the mask covers all error types.
    EXPECT_EQ(configuration._kovoErrorThreshold, -1);
    EXPECT_TRUE(configuration.getKovoErrorEnabled());
    EXPECT_FALSE(configuration.getTracingEnabled());
    EXPECT_FALSE(set->isTracingEnabled());
}

TEST_F(EvaluationTest, WatchedFunctionsAreTheUnionOverEveryApplication)
{
    KMEventRulesSet rulesSet;
    rulesSet.load(file(
        {app(-1, {rule(1, "G", "function-error", "[" + cond("function-name", "string-match", "global_fn") + "]")}),
         app(3, {rule(2, "A", "function-error", "[" + cond("function-name", "string-match", "app_fn") + "]"),
                 rule(3, "T", "custom", "[]", "[{\"action-type\":1}]", "false")})}));
    // Application 3 is selected on purpose: if only the active rules counted, global_fn would be
    // missing from the result below.
    rulesSet.setActiveAppId(3);
    EXPECT_EQ(rulesSet.getErrorFunctions(), (QSet<QByteArray>{"global_fn", "app_fn"}));
    // A disabled tracing rule asks for nothing.
    EXPECT_FALSE(rulesSet.isTracingEnabled());
}

} // namespace
