/*
 * Feeds rule XML to a SAX handler and checks the URL-encoded form bodies it builds, one pair of
 * rule name and body for each closed rule. The cases cover how nested elements turn into bracketed
 * field names, how the running indexes reset, and what remains after a parse error. Bodies are
 * decoded into one field per line before comparison, so a mismatch is readable and field order is
 * checked too.
 */
#include "KDMonitorRuleXmlContentHandler.h"

#include <QtXml/QXmlSimpleReader>

#include <gtest/gtest.h>

namespace {

// The application id ends up in the app_id field of ruleProperties, so the default of 7 is the
// value expected there below.
KDMonitorRuleXmlContentHandler::RulesList_t convert(const QByteArray& xml, qint32 appId = 7)
{
    KDMonitorRuleXmlContentHandler handler(appId);
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    QXmlInputSource source;
    source.setData(xml);
    QXmlSimpleReader reader;
    reader.setContentHandler(&handler);
    // The parse result is ignored on purpose of the last test: after an error, the posts gathered
    // so far are still returned.
    reader.parse(&source);
    QT_WARNING_POP
    return handler.getPosts();
}

// One line per field, decoded back for reading.
std::string fields(const QByteArray& form)
{
    QStringList result;
    // Splitting comes before decoding, so an encoded ampersand inside a value, as in Slow & heavy,
    // does not cut the field in two.
    for (const QByteArray& piece : form.split('&'))
        result << QString::fromUtf8(QByteArray::fromPercentEncoding(piece));
    return result.join(QLatin1Char('\n')).toStdString();
}

std::string lines(const QStringList& list)
{
    return list.join(QLatin1Char('\n')).toStdString();
}

TEST(KDMonitorRuleXmlContentHandler, ConvertsARuleIntoBracketedFormFields)
{
    const QByteArray xml = "<?xml version=\"1.0\"?>\n"
                           "<rules>\n"
                           " <rule>\n"
                           "  <ruleProperties><name> Slow &amp; heavy</name><rule_type>function-error</rule_type>"
                           "</ruleProperties>\n"
                           "  <ruleConditions><condition><operation>equals</operation><operand>x</operand>"
                           "</condition><condition><operand><![CDATA[a<b]]></operand></condition></ruleConditions>\n"
                           "  <ruleTriggers><trigger><triggerProperties><severity>1</severity></triggerProperties>"
                           "<triggerActions><action><action_type>0</action_type></action><triggerAction>"
                           "<x>1</x></triggerAction></triggerActions></trigger></ruleTriggers>\n"
                           " </rule>\n"
                           " <rule><RuleProperties><name>n</name></RuleProperties>loose</rule>\n"
                           "</rules>\n";
    const auto posts = convert(xml);
    ASSERT_EQ(posts.size(), 2);
    EXPECT_EQ(posts.at(0).first, QStringLiteral(" Slow & heavy"));
    // Brackets must be percent-encoded in the raw body; after decoding, the comparison further
    // down could no longer tell the difference.
    EXPECT_FALSE(posts.at(0).second.contains('['));
    EXPECT_TRUE(posts.at(0).second.contains("ruleProperties%5Bname%5D="));
    // Each condition, trigger and action element turns into a position counted from 0, while
    // triggerAction is not one of these and keeps its name. The fields with -1 come from the
    // handler, not the XML: a condition, a triggerProperties and an action each bring their own id
    // field ahead of their children.
    const QStringList expected{
        "ruleId=-1",
        "ruleProperties[rule_parent_id]=-1",
        "ruleProperties[creator]=2",
        "ruleProperties[app_id]=7",
        "ruleProperties[name]= Slow & heavy",
        "ruleProperties[rule_type]=function-error",
        "ruleConditions[0][condition_id]=-1",
        "ruleConditions[0][operation]=equals",
        "ruleConditions[0][operand]=x",
        "ruleConditions[1][condition_id]=-1",
        "ruleConditions[1][operand]=a<b",
        "ruleTriggers[0][triggerProperties][trigger_id]=-1",
        "ruleTriggers[0][triggerProperties][severity]=1",
        "ruleTriggers[0][triggerActions][0][action_id]=-1",
        "ruleTriggers[0][triggerActions][0][action_type]=0",
        "ruleTriggers[0][triggerActions][triggerAction][x]=1",
    };
    EXPECT_EQ(fields(posts.at(0).second), lines(expected));
    // Case-sensitive names, no properties, no name, text outside any child.
    EXPECT_EQ(posts.at(1).first, QString());
    // RuleProperties with a capital R gets no added parent, creator or application fields and no
    // outer prefix, and its name is not taken as the rule's name. The loose text becomes a field
    // with an empty name.
    EXPECT_EQ(fields(posts.at(1).second),
              lines({"ruleId=-1", "[RuleProperties][name]=n", "=loose"}));
}

// The two triggers of the first rule take 0 and 1. The second rule has no ruleTriggers element to
// reset the counter, so its trigger gets 2; the third rule has one and starts at 0 again.
TEST(KDMonitorRuleXmlContentHandler, IndexesRunOnAcrossRulesUntilTheirContainerResetsThem)
{
    const QByteArray xml = "<rules>"
                           "<rule><ruleTriggers><trigger/><trigger/></ruleTriggers></rule>"
                           "<rule><trigger><severity>2</severity></trigger></rule>"
                           "<rule><ruleTriggers><trigger><severity>3</severity></trigger></ruleTriggers></rule>"
                           "</rules>";
    const auto posts = convert(xml);
    ASSERT_EQ(posts.size(), 3);
    EXPECT_EQ(fields(posts.at(1).second), lines({"ruleId=-1", "[2][severity]=2"}));
    EXPECT_EQ(fields(posts.at(2).second), lines({"ruleId=-1", "ruleTriggers[0][severity]=3"}));
}

TEST(KDMonitorRuleXmlContentHandler, RulesClosedBeforeAParseErrorAreKept)
{
    // The closing rules tag does not match the open x element, so parsing stops inside the second
    // rule. That rule never closes and yields no post.
    const auto posts = convert("<rules><rule><ruleProperties><name>a</name></ruleProperties></rule><rule><x></rules>");
    ASSERT_EQ(posts.size(), 1);
    EXPECT_EQ(posts.at(0).first, QStringLiteral("a"));
}

} // namespace
