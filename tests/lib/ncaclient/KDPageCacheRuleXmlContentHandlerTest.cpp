/*
 * Feeds small rule documents to the page cache handler and compares what comes out, one list of
 * name and value pairs per url element. The fixture writes the XML into a temporary directory, has
 * the handler parse it and hands back the converted rules, which a helper flattens to strings so
 * that order and content are compared in one step. Text without usable rules still parses with
 * success and gives an empty list, while a file that does not exist makes parsing return false.
 */
#include "KDPageCacheRuleXmlContentHandler.h"
#include "TestFiles.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace {

typedef KDPageCacheRuleXmlContentHandler::Rule_t Rule_t;

// The pair urlHost and shop becomes "urlHost=shop"; an empty value leaves "urlHost=", so a field
// that is present but empty differs from a missing one.
QStringList text(const Rule_t& rule)
{
    QStringList result;
    for (const auto& field : rule)
        result << QString::fromUtf8(field.first + '=' + field.second);
    return result;
}

class PageCacheRules : public ::testing::Test
{
protected:
    // Expects parseRules() to succeed whatever the XML holds, so a caller that gets an empty list
    // knows the input was read as no rules. The default appId turns up as applicationId=3 in each
    // rule.
    KDPageCacheRuleXmlContentHandler::RulesList_t convert(const QByteArray& xml, qint32 appId = 3)
    {
        const QString file = dir.filePath(QStringLiteral("pagecache_rules.xml"));
        TestFiles::write(file, xml);
        KDPageCacheRuleXmlContentHandler handler(file, appId);
        EXPECT_TRUE(handler.parseRules());
        return handler.getPosts();
    }
    QTemporaryDir dir;
};

TEST_F(PageCacheRules, ConvertsEveryUrlWithItsConditions)
{
    const auto posts = convert(
        "<rules><urls>"
        "<url schema=\"http\" host=\"shop\" path=\"/p\" match_type=\"exact\" lifetime=\"60\" compress=\"true\""
        " enable=\"TRUE\"><name><![CDATA[Pro]]>ducts</name><conditions_OR_block><conditions_AND_block>"
        "<condition global=\"_GET[id]\" type=\"equals\" value=\"1\"/><condition global=\"[x]\" type=\"t\" value=\"v\"/>"
        "<condition global=\"_SERVER\" type=\"exists\"/>"
        "</conditions_AND_block></conditions_OR_block></url>"
        "<url name=\"second\" match_type=\"regex_match_i\" compress=\"1\"><conditions_OR_block>"
        "<conditions_AND_block><condition global=\"_GET\" element=\"[a]\" type=\"eq\" value=\"1\"/>"
        "<condition global=\"_GET\" element=\"[b]\"/></conditions_AND_block>"
        "<conditions_AND_block/></conditions_OR_block></url>"
        "<url match_type=\"regex_match\"/>"
        "</urls></rules>");
    ASSERT_EQ(posts.size(), 3);
    // "_GET[id]" is split at the bracket into global and element, and "[x]" alone leaves the
    // global empty. The compress value "true" counts as set but the enable value "TRUE" does not.
    // CDATA and plain text join into one name.
    EXPECT_EQ(text(posts.at(0)),
              QStringList({"urlScheme=http", "urlHost=shop", "urlPath=/p", "applicationId=3", "name=Products",
                           "matchType=exactMatch", "lifetime=60", "compress=TRUE", "enable=FALSE",
                           "conditionsType=and", "conditions[0][global]=_GET", "conditions[0][element]=[id]",
                           "conditions[0][type]=equals", "conditions[0][value]=1", "conditions[1][global]=",
                           "conditions[1][element]=[x]", "conditions[1][type]=t", "conditions[1][value]=v",
                           "conditions[2][global]=_SERVER", "conditions[2][element]=",
                           "conditions[2][type]=exists", "conditions[2][value]="}));
    // A second AND block, even an empty one, turns the type into "or". Two conditions come out:
    // the first with its values, then one with four empty fields; "[b]" appears nowhere.
    EXPECT_EQ(text(posts.at(1)),
              QStringList({"urlScheme=", "urlHost=", "urlPath=", "applicationId=3", "name=second",
                           "matchType=regexIMatch", "lifetime=", "compress=FALSE", "enable=FALSE",
                           "conditionsType=or", "conditions[0][global]=_GET", "conditions[0][element]=[a]",
                           "conditions[0][type]=eq", "conditions[0][value]=1", "conditions[1][global]=",
                           "conditions[1][element]=", "conditions[1][type]=", "conditions[1][value]="}));
    EXPECT_EQ(text(posts.at(2)),
              QStringList({"urlScheme=", "urlHost=", "urlPath=", "applicationId=3", "name=", "matchType=regexMatch",
                           "lifetime=", "compress=FALSE", "enable=FALSE", "conditionsType=and"}));
}

TEST_F(PageCacheRules, NoUrlsOrAnUnreadableFileGiveNoRules)
{
    EXPECT_TRUE(convert("<rules/>").isEmpty());
    EXPECT_TRUE(convert("not xml at all").isEmpty());
    // Deep enough to exhaust the stack of a DOM parse: read as no rules.
    EXPECT_TRUE(convert("<rules><url name=\"a\"/>" + QByteArray("<x>").repeated(200000) +
                        QByteArray("</x>").repeated(200000) + "</rules>")
                    .isEmpty());
    // Built by hand because convert() would create the file and expect success.
    KDPageCacheRuleXmlContentHandler missing(dir.filePath(QStringLiteral("none.xml")), -1);
    EXPECT_FALSE(missing.parseRules());
    EXPECT_TRUE(missing.getPosts().isEmpty());
}

} // namespace
