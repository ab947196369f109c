/*
 * Exercises rule conditions from their JSON or XML text to the verdict on an event. fromJson and
 * fromXml turn each entry into a condition object, and execute looks up the named value in the
 * report and tests it; all conditions must hold. A table of small cases covers the operations,
 * with setups that put one value into the report, and single tests cover what a table row cannot
 * show: skipped entries, early stop, reader errors, list patterns and log lines. Exceptions are
 * compared by the end of their text.
 */
#include "KJSONRoot.h"
#include "KMEventRuleCondListString.h"
#include "KMEventRuleCondNumber.h"
#include "KMEventRuleCondString.h"
#include "KMEventRuleCondition.h"
#include "KMEventRuleConditions.h"
#include "KMEventsReport.h"
#include "MonitorLog.h"
#include "TestLogCapture.h"
#include "ThrownText.h"

#include <QtXml/QDomDocument>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Receives both objects because values live in two places: the URI belongs to the report's
// request, the other values set here to the event.
typedef std::function<void(KMEventsReport&, KMEvent&)> Setup_t;

// One row of the table: a condition in text form, the step that fills the event, and the outcome.
struct ConditionCase
{
    const char* name;
    const char* attribute;
    const char* operation;
    const char* operand;
    Setup_t setup;
    const char* expected; // "true", "false" or the exception text
};

class ConditionsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KMonitorDefines::loadLookupTables();
        MON_LOG = log.id();
    }
    void TearDown() override { MON_LOG = KDebug::STDERR; }

    // The parts are pasted in without escaping, so an operand must already be valid inside a JSON
    // string. A backslash therefore needs four in the C++ source: "\\\\Foo" is \\Foo in the JSON
    // and \Foo after reading.
    static QByteArray conditionJson(const char* attribute, const char* operation, const char* operand)
    {
        return QByteArray("[{\"attribute\":\"") + attribute + "\",\"operation\":\"" + operation +
               "\",\"operand\":\"" + operand + "\"}]";
    }

    TestLogCapture log;
};

// GoogleTest uses this to print a parameter; without it a failing row would be shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const ConditionCase& c)
{
    return os << c.name;
}

Setup_t uri(const char* value)
{
    // The pointer is captured, not the text, so value must outlive the setup. The string literals
    // in the table do.
    return [value](KMEventsReport& r, KMEvent&) { r.getRequest().setRequestData("s.php", "h", "h", value, false, true); };
}
Setup_t functionName(const char* value)
{
    return [value](KMEventsReport&, KMEvent& e) { e.setLocFunctionName(value); };
}
Setup_t className(const char* value)
{
    return [value](KMEventsReport&, KMEvent& e) { e.setAttClass(value); };
}
Setup_t avgExecTime(float value)
{
    return [value](KMEventsReport&, KMEvent& e) { e.setAttAvgExecTime(value); };
}
Setup_t execTime(qint32 value)
{
    return [value](KMEventsReport&, KMEvent& e) { e.setAttExecTime(value); };
}
Setup_t errorType(qint32 value)
{
    return [value](KMEventsReport&, KMEvent& e) { e.setAttErrorType(value); };
}
Setup_t errorString(const char* value)
{
    return [value](KMEventsReport&, KMEvent& e) { e.setAttErrorString(value); };
}
// For rows that fail on the value's type or on an unknown name, where what the event holds makes
// no difference.
const Setup_t nothing = [](KMEventsReport&, KMEvent&) {};

class ConditionTable : public ConditionsTest, public ::testing::WithParamInterface<ConditionCase>
{
};

TEST_P(ConditionTable, MatchesOrFailsAsExpected)
{
    const ConditionCase& c = GetParam();
    KMEventRuleConditions conditions;
    const KJSONRoot json(conditionJson(c.attribute, c.operation, c.operand));
    conditions.fromJson(json.toElement());
    // An unknown operation is skipped on reading and an empty list holds for every event, so
    // without this check a misspelt operation in a row expecting "true" would pass.
    ASSERT_EQ(conditions.size(), 1);

    KMEventsReport report(0, 0);
    KMEvent& event = report.newEvent();
    c.setup(report, event);

    const QString expected = QString::fromLatin1(c.expected);
    // The expected text selects the branch: the two words stand for a result, and everything else
    // is the end of an exception message.
    if (expected == QLatin1String("true") || expected == QLatin1String("false")) {
        bool result = false;
        // A null string means that nothing was thrown. Catching the text first lets the assertion
        // show it, and keeps the initial false from being mistaken for an answer.
        const QString thrown = thrownText([&] { result = conditions.execute(&report); });
        ASSERT_TRUE(thrown.isNull()) << thrown.toStdString();
        EXPECT_EQ(result, expected == QLatin1String("true"));
    } else {
        EXPECT_TRUE(throwsEndingWith([&] { conditions.execute(&report); }, expected));
    }
}

// Numbers are compared as integers: 2.9 becomes 2 and is less than 3, -0.5 becomes 0, and 1e12
// stops at 2147483647. An operand that is no integer or is too large counts as 0, so "12abc"
// matches 0 and not 12. "bitwise-and" holds when a bit is shared: 6 has the bits 4 and 2, so 8 and
// 1 fail. List items are patterns tied to the start, and to the end unless they close with "*".
// The numbers in the exception texts identify the value, such as 23 for "uri".
INSTANTIATE_TEST_SUITE_P(
    Operations, ConditionTable,
    ::testing::Values(
        ConditionCase{"LessThanTruncatesFloat", "avg-exec-time", "number-less-than", "3", avgExecTime(2.9f), "true"},
        ConditionCase{"LessThanFloatEqual", "avg-exec-time", "number-less-than", "3", avgExecTime(3.0f), "false"},
        ConditionCase{"EqualsTruncatesTowardZero", "avg-exec-time", "number-equals-to", "0", avgExecTime(-0.5f),
                      "true"},
        ConditionCase{"FloatBeyondRangeSaturates", "avg-exec-time", "number-equals-to", "2147483647",
                      avgExecTime(1e12f), "true"},
        ConditionCase{"OperandNotANumberIsZero", "exec-time", "number-equals-to", "12abc", execTime(0), "true"},
        ConditionCase{"OperandNotANumberIsZeroNoMatch", "exec-time", "number-equals-to", "12abc", execTime(12),
                      "false"},
        ConditionCase{"OperandOutOfRangeIsZero", "exec-time", "number-equals-to", "99999999999", execTime(0), "true"},
        ConditionCase{"OperandTrimmed", "exec-time", "number-greater-than", "  100 ", execTime(101), "true"},
        ConditionCase{"GreaterThanEqualIsFalse", "exec-time", "number-greater-than", "100", execTime(100), "false"},
        ConditionCase{"NegativeOperand", "exec-time", "number-greater-than", "-5", execTime(-4), "true"},
        ConditionCase{"BitwiseAnd4", "error-type", "bitwise-and", "6", errorType(4), "true"},
        ConditionCase{"BitwiseAnd2", "error-type", "bitwise-and", "6", errorType(2), "true"},
        ConditionCase{"BitwiseAnd8", "error-type", "bitwise-and", "6", errorType(8), "false"},
        ConditionCase{"BitwiseAnd1", "error-type", "bitwise-and", "6", errorType(1), "false"},
        ConditionCase{"BitwiseAndRefusesFloat", "load", "bitwise-and", "6", nothing, "Value (11) is not INT"},
        ConditionCase{"NumberOnStringRefused", "uri", "number-equals-to", "1", uri("/a"), "Value (23) is not INT"},
        ConditionCase{"NumberOnMvcRefused", "mvc", "number-less-than", "1", nothing, "Value (27) is not INT"},
        ConditionCase{"StringMatch", "uri", "string-match", "/a", uri("/a"), "true"},
        ConditionCase{"StringMatchCase", "uri", "string-match", "/a", uri("/A"), "false"},
        ConditionCase{"StringMatchLonger", "uri", "string-match", "/a", uri("/a/"), "false"},
        ConditionCase{"StringMatchEmptyOperandOnlyEmpty", "error-string", "string-match", "", errorString("x"),
                      "false"},
        ConditionCase{"StringMatchEmptyBoth", "error-string", "string-match", "", errorString(""), "true"},
        ConditionCase{"ContainsEmptyOperand", "error-string", "string-contains", "", errorString(""), "true"},
        ConditionCase{"Contains", "error-string", "string-contains", "dead", errorString("deadlock found"), "true"},
        ConditionCase{"ContainsCaseSensitive", "error-string", "string-contains", "Dead", errorString("deadlock"),
                      "false"},
        ConditionCase{"StartsWith", "uri", "string-starts-with", "/admin", uri("/admin/x"), "true"},
        ConditionCase{"StartsWithNot", "uri", "string-starts-with", "/admin", uri("/x/admin"), "false"},
        ConditionCase{"EndsWith", "uri", "string-ends-with", ".php", uri("/x/index.php"), "true"},
        ConditionCase{"EndsWithNot", "uri", "string-ends-with", ".php", uri("/x/index.php5"), "false"},
        ConditionCase{"InListExact", "uri", "string-in-list", "index.php|admin*", uri("index.php"), "true"},
        ConditionCase{"InListDotIsAnyChar", "uri", "string-in-list", "index.php|admin*", uri("indexXphp"), "true"},
        ConditionCase{"InListPrefix", "uri", "string-in-list", "index.php|admin*", uri("administrator"), "true"},
        ConditionCase{"InListAnchoredStart", "uri", "string-in-list", "index.php|admin*", uri("my-index.php"),
                      "false"},
        ConditionCase{"InListAnchoredEnd", "uri", "string-in-list", "index.php|admin*", uri("index.php5"), "false"},
        ConditionCase{"InListFunctionDropsLeadingBackslash", "function-name", "string-in-list", "\\\\Foo\\\\bar",
                      functionName("Foo\\bar"), "true"},
        ConditionCase{"InListClassKeepsLeadingBackslash", "class", "string-in-list", "\\\\Foo\\\\bar",
                      className("Foo\\bar"), "false"},
        ConditionCase{"InListClassWithBackslash", "class", "string-in-list", "\\\\Foo\\\\bar",
                      className("\\Foo\\bar"), "true"},
        ConditionCase{"StringOnIntRefused", "exec-time", "string-match", "1", execTime(1), "Value (5) is not STRING"},
        ConditionCase{"StringOnFloatRefused", "load", "string-contains", "1", nothing, "Value (11) is not STRING"},
        ConditionCase{"UnknownValueNameNotSet", "no-such-value", "string-match", "x", nothing,
                      "Value (29) was not set"},
        ConditionCase{"UnknownValueNameNumberNotSet", "Exec-Time", "number-less-than", "1", nothing,
                      "Value (29) was not set"}),
    [](const ::testing::TestParamInfo<ConditionCase>& info) { return std::string(info.param.name); });

TEST_F(ConditionsTest, ValueNotSetWhenTheLookupPointsAtNoEvent)
{
    KMEventRuleConditions conditions;
    const KJSONRoot json(conditionJson("uri", "string-match", "/a"));
    conditions.fromJson(json.toElement());
    KMEventsReport report(0, 0); // no event: every lookup entry is null
    // Same words as for an unknown value name in the table, but with the number of "uri": here the
    // name is known and there is no event to read it from.
    EXPECT_TRUE(throwsEndingWith([&] { conditions.execute(&report); }, QStringLiteral("Value (23) was not set")));
    KMEventRuleConditions numbers;
    numbers.fromJson(KJSONRoot(conditionJson("load", "number-less-than", "1")).toElement());
    EXPECT_TRUE(throwsEndingWith([&] { numbers.execute(&report); }, QStringLiteral("Value (11) was not set")));
}

TEST_F(ConditionsTest, UnknownOperationsAreSkippedWithAWarningAndTheRestHold)
{
    // Three entries, of which the second is kept. Operation names are trimmed but compared with
    // their case, so " string-match " is accepted while "String-Match" is as unknown as "regex".
    const KJSONRoot json(QByteArray("[{\"attribute\":\"uri\",\"operation\":\"String-Match\",\"operand\":\"/a\"},"
                                    "{\"attribute\":\"uri\",\"operation\":\" string-match \",\"operand\":\" /b \"},"
                                    "{\"attribute\":\"uri\",\"operation\":\"regex\",\"operand\":\"x\"}]"));
    KMEventRuleConditions conditions;
    conditions.fromJson(json.toElement());
    ASSERT_EQ(conditions.size(), 1);
    // The cast confirms that the right kind of condition was made, and gives access to its
    // operand.
    const KMEventRuleCondString* kept = dynamic_cast<const KMEventRuleCondString*>(conditions.at(0));
    ASSERT_NE(kept, nullptr);
    // The operand " /b " was trimmed as well, so spaces around it take no part in the match.
    EXPECT_EQ(kept->getMatchData(), QByteArray("/b"));

    const QStringList warnings = log.linesWith(QStringLiteral("Undefined condition operation:"));
    // One for each skipped entry, in the order of the list, which is why the first names
    // String-Match.
    ASSERT_EQ(warnings.size(), 2);
    EXPECT_TRUE(warnings.at(0).contains(QStringLiteral("WARNING")));
    EXPECT_TRUE(warnings.at(0).contains(QStringLiteral("KMEventRuleConditions::fromJson-> Undefined condition "
                                                       "operation: String-Match")));
}

TEST_F(ConditionsTest, EmptyListHoldsForEveryEvent)
{
    KMEventRuleConditions conditions;
    conditions.fromJson(KJSONRoot(QByteArray("[]")).toElement());
    KMEventsReport report(0, 0);
    report.newEvent();
    // No condition means no objection: a rule with an empty list matches.
    EXPECT_TRUE(conditions.execute(&report));
}

TEST_F(ConditionsTest, FirstFailingConditionStopsTheEvaluation)
{
    // The second condition would throw (string test on an integer) if it were reached.
    KMEventRuleConditions conditions;
    conditions.fromJson(KJSONRoot(QByteArray("[{\"attribute\":\"exec-time\",\"operation\":\"number-greater-than\","
                                             "\"operand\":\"100\"},{\"attribute\":\"exec-time\",\"operation\":"
                                             "\"string-match\",\"operand\":\"x\"}]"))
                            .toElement());
    KMEventsReport report(0, 0);
    report.newEvent().setAttExecTime(50);
    // 50 is not greater than 100, so the result is settled and the faulty second condition goes
    // unnoticed.
    EXPECT_FALSE(conditions.execute(&report));
    // With 150 the first condition holds and the evaluation moves on to the second. This shows
    // that it does throw, and so that the false above came from stopping early.
    report.getCurrentEvent().setAttExecTime(150);
    EXPECT_TRUE(throwsEndingWith([&] { conditions.execute(&report); }, QStringLiteral("Value (5) is not STRING")));
}

TEST_F(ConditionsTest, BadJsonEntriesPassTheReaderErrorOnAndKeepEarlierConditions)
{
    KMEventRuleConditions conditions;
    // The second entry gives its operand as the number 5. Operands must be strings even for number
    // operations, so the reader throws.
    const KJSONRoot numericOperand(QByteArray("[{\"attribute\":\"uri\",\"operation\":\"string-match\",\"operand\":"
                                              "\"/a\"},{\"attribute\":\"exec-time\",\"operation\":"
                                              "\"number-less-than\",\"operand\":5}]"));
    EXPECT_TRUE(throwsEndingWith([&] { conditions.fromJson(numericOperand.toElement()); },
                                 QStringLiteral("Element operand is not of  type string")));
    // Entries are added one by one while reading, so the good first entry stays after the
    // exception. A caller that catches the error holds a partly filled list.
    EXPECT_EQ(conditions.size(), 1);

    KMEventRuleConditions missing;
    // A missing operation is an error of the reader, unlike an unknown one, which is skipped with
    // a warning.
    const KJSONRoot noOperation(QByteArray("[{\"attribute\":\"uri\",\"operand\":\"/a\"}]"));
    EXPECT_TRUE(throwsEndingWith([&] { missing.fromJson(noOperation.toElement()); },
                                 QStringLiteral("Could not find named object 'operation'")));
}

TEST_F(ConditionsTest, XmlConditionsWithMissingAttributes)
{
    QDomDocument doc;
    // The entries are complete, without an operation, and without an attribute, in that order. The
    // spaces around .php show that element text is trimmed like a JSON operand.
    ASSERT_TRUE(doc.setContent(QByteArray("<conditions>"
                                          "<condition attribute=\"uri\" operation=\"string-ends-with\"> .php </condition>"
                                          "<condition attribute=\"uri\">x</condition>"
                                          "<condition operation=\"string-match\">x</condition>"
                                          "</conditions>")));
    KMEventRuleConditions conditions;
    conditions.fromXml(doc.documentElement());
    // XML is read more leniently than JSON: a missing operation is taken as the name "NOT_EXISTS"
    // and skipped with a warning like other unknown ones, and a missing attribute still gives a
    // condition.
    ASSERT_EQ(conditions.size(), 2);
    EXPECT_EQ(conditions.at(0)->getArgument(), KMonitorDefines::VL_URI);
    EXPECT_EQ(dynamic_cast<const KMEventRuleCondString*>(conditions.at(0))->getMatchData(), QByteArray(".php"));
    // Index 1 is the third element, since the second was skipped. Its argument is VL_NONE because
    // there was no attribute to look up.
    EXPECT_EQ(conditions.at(1)->getArgument(), KMonitorDefines::VL_NONE);
    EXPECT_EQ(log.linesWith(QStringLiteral("KMEventRuleCondition::fromXml-> Undefined condition operation: "
                                           "NOT_EXISTS"))
                  .size(),
              1);
}

TEST_F(ConditionsTest, ListPatternIsBuiltOnceFromTheItems)
{
    // Each item gets its own anchors. "a" becomes "^a$" for an exact match, while "b*" loses the
    // star and the closing "$" and so matches every text that starts with b.
    EXPECT_EQ(KMEventRuleCondListString::buildPattern(KMonitorDefines::VL_URI, "a|b*"), QByteArray("^a$|^b"));
    // An empty operand is one empty item, so it matches the empty text and not everything.
    EXPECT_EQ(KMEventRuleCondListString::buildPattern(KMonitorDefines::VL_URI, ""), QByteArray("^$"));
    // For function names a leading backslash is dropped from each item, and those left are doubled
    // so that the pattern reads them as plain characters: \A\b becomes ^A\\b$ and \c* becomes ^c.
    // Class names keep the leading one, as the table rows show.
    EXPECT_EQ(KMEventRuleCondListString::buildPattern(KMonitorDefines::VL_LOC_FUNCTION_NAME, "\\A\\b|\\c*"),
              QByteArray("^A\\\\b$|^c"));
}

TEST_F(ConditionsTest, MatchLogsArgumentAndOperandAtDbg3)
{
    KMEventRuleConditions conditions;
    conditions.fromJson(KJSONRoot(conditionJson("avg-exec-time", "number-less-than", "3")).toElement());
    KMEventsReport report(0, 0);
    report.newEvent().setAttAvgExecTime(2.9f);
    ASSERT_TRUE(conditions.execute(&report));
    // The argument is logged as compared, so 2.9 appears as 2.
    EXPECT_EQ(log.linesWith(QStringLiteral("KMEventRuleCondNumberLessThan::match-> Argument: 2 Match Value: 3")).size(),
              1);

    KMEventRuleConditions list;
    list.fromJson(KJSONRoot(conditionJson("uri", "string-in-list", "a|b*")).toElement());
    // The same report is used again: the new condition reads the request, so setting its URI is
    // enough and no second event is needed.
    report.getRequest().setRequestData("s", "h", "h", "bee", false, true);
    ASSERT_TRUE(list.execute(&report));
    // The log shows the operand as it was written, not the pattern built from it, so a reader can
    // find it in the rule.
    EXPECT_EQ(log.linesWith(QStringLiteral("KMEventRuleCondListString::match-> Argument: bee Match: a|b*")).size(), 1);
}

} // namespace
