// The rules file read into request rules, response rules and the blacklist,
// and checked by Xerces-C against the installed schema.
#include "KConditionParser.h"
#include "KDb.h"
#include "KDbConnection.h"
#include "PageCacheAppRules.h"
#include "KException.h"
#include "ParserErrorHandler.h"
#include "TestInstallation.h"

#include <QtCore/QBuffer>
#include <QtSql/QSqlQuery>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>
#include <xercesc/validators/common/Grammar.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace
{
// Supplies the smallest document around some rules, with an empty blacklist, so a test spells out
// just the elements it is about. The result goes to parseError(), which runs the parser without
// the schema; schemaError() runs the schema without the parser. The two judge a text
// independently.
QString wrap(const QString& cache)
{
    return QStringLiteral("<?xml version=\"1.0\"?><cache_settings><dont_cache/><cache>%1</cache></cache_settings>")
        .arg(cache);
}

// The parser's error text, or empty when it read the text.
QString parseError(KConditionParser& parser, const QString& text)
{
    // The bytes and the buffer live for this one call. Afterwards a parser can be asked for what
    // it collected, but it must not read on. The bytes are declared first because the buffer works
    // on them in place.
    QByteArray bytes = text.toUtf8();
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    parser.setDevice(&buffer);
    try {
        parser.parse();
    } catch (const KException& e) {
        // KException alone is turned into text; any other exception leaves the function and fails
        // the test.
        return QString::fromUtf8(e.what());
    }
    return QString();
}

// The first schema complaint about the text, or empty when it is valid.
QString schemaError(const QByteArray& xml)
{
    using namespace xercesc;
    // Xerces-C has to be initialized before its other calls, and repeating this for each text is
    // allowed.
    XMLPlatformUtils::Initialize();
    std::unique_ptr<SAX2XMLReader> reader(XMLReaderFactory::createXMLReader());
    // Schema checking needs the validation and namespace features beside its own. With validation
    // off, a wrong element would pass unnoticed.
    reader->setFeature(XMLUni::fgXercesSchema, true);
    reader->setFeature(XMLUni::fgSAX2CoreValidation, true);
    reader->setFeature(XMLUni::fgSAX2CoreNameSpaces, true);
    reader->setFeature(XMLUni::fgXercesSchemaFullChecking, true);
    // Validation complaints go to the error handler and arrive in the catch below as an exception,
    // so parsing ends at the first one.
    ParserErrorHandler handler;
    reader->setErrorHandler(&handler);
    const QByteArray schema = TestInstallation::sourceDir().toLocal8Bit() + "/dist/share/pagecache_rules_schema.xsd";
    XMLCh* location = XMLString::transcode(schema.constData());
    // The rules files use no namespace and do not name their schema, so it is supplied from
    // outside through the property for schemas without one.
    reader->setProperty(XMLUni::fgXercesSchemaExternalNoNameSpaceSchemaLocation, location);
    QString error;
    try {
        MemBufInputSource source(reinterpret_cast<const XMLByte*>(xml.constData()), XMLSize_t(xml.size()), "rules");
        reader->parse(source);
    } catch (const SAXParseException& e) {
        // transcode() allocates the text, so it is copied into the QString and then released.
        char* message = XMLString::transcode(e.getMessage());
        error = QString::fromUtf8(message);
        XMLString::release(&message);
    }
    // The reader was given the location string, so it is destroyed before that string is released.
    reader.reset();
    XMLString::release(&location);
    return error;
}
} // namespace

TEST(KConditionParserTest, ARuleReadsItsAttributesConditionsAndName)
{
    KConditionParser parser;
    // The attributes are chosen for their edge cases: a capitalized FALSE, a 0 for a switch, and
    // an app_id that is present but empty.
    ASSERT_EQ(parseError(parser, wrap(QStringLiteral(
                                     "<url schema=\"http\" host=\"shop\" path=\"cart\" lifetime=\"60\" id=\"7\" "
                                     "compress=\"FALSE\" enable=\"0\" app_id=\"\" priority=\"3\" match_type=\"exact\">"
                                     "<name>Cart</name><conditions_OR_block><conditions_AND_block>"
                                     "<condition global=\"_GET[page]\" type=\"equals\" value=\"1\"/>"
                                     "</conditions_AND_block></conditions_OR_block>"
                                     "<conditions_AND_block><condition global=\"_GET[x]\" type=\"exists\"/>"
                                     "</conditions_AND_block>"
                                     "<split_by><split_condition global=\"_SESSION[user][id]\" value=\"ignored\"/>"
                                     "</split_by></url>"
                                     "<url path=\"plain\"/>"))),
              QString());
    const KCacheRuleHash& rules = parser.getCacheRules();
    // Rules are stored under schema, host and path joined as a URL, and lookups need exactly that
    // text.
    ASSERT_TRUE(rules.contains("http://shop/cart"));
    const KCacheRule& rule = rules.value("http://shop/cart");
    EXPECT_TRUE(rule.isValid());
    EXPECT_EQ(rule.getLifetime(), 60u);
    EXPECT_EQ(rule.getId(), 7u);
    EXPECT_TRUE(rule.compress());  // only "false" and "0" switch it off
    // Here "0" does switch the rule off, while the capitalized FALSE above counts as true. A
    // disabled rule is still read and kept.
    EXPECT_FALSE(rule.enable());
    // An empty app_id gives 0, unlike a missing one, which gives -1 as the plain rule below shows.
    EXPECT_EQ(rule.getAppId(), 0);
    EXPECT_EQ(rule.getPriority(), 3);
    EXPECT_EQ(rule.getName(), QStringLiteral("Cart"));
    // An exact rule carries no pattern; its key alone identifies it.
    EXPECT_TRUE(rule.getRegexp().pattern().isEmpty());
    // The AND block outside an OR block is passed over.
    EXPECT_EQ(rule.getCachingConditions().size(), 1);
    // The outer list has one entry for the AND block, the inner one an entry for its single
    // condition.
    EXPECT_EQ(rule.getCachingConditions().first().size(), 1);
    // The session variable occurs under split_by alone, so the split depends on the session while
    // the decision to cache, which looks at _GET, does not.
    EXPECT_TRUE(rule.sessionDependentSplitBy());
    EXPECT_FALSE(rule.sessionDependentCaching());

    // Missing parts leave their separators in place: with no schema and no host, the key becomes
    // "://" + "" + "/" + "plain".
    const KCacheRule& plain = rules.value(":///plain");
    EXPECT_EQ(plain.getAppId(), -1);
    EXPECT_EQ(plain.getPriority(), -1);
    EXPECT_TRUE(plain.compress());
    EXPECT_TRUE(plain.enable());
    // With no conditions, nothing can hold the rule back before the session is there.
    EXPECT_TRUE(plain.passPreSession());
}

TEST(KConditionParserTest, SchemesAndPatternsExpandAsTheMatchTypeSays)
{
    KConditionParser parser;
    ASSERT_EQ(parseError(parser, wrap(QStringLiteral(
                                     "<url schema=\"https?\" host=\"a\" path=\"p\" match_type=\"exact\"><name>N</name>"
                                     "<split_by><split_condition global=\"_GET[l]\"/></split_by></url>"
                                     "<url schema=\"https?\" host=\"(m\\.)?shop\\.test\" path=\"(?:x)(?=y)(y)\" "
                                     "match_type=\"regex_match_i\"/>"
                                     "<url schema=\"http\" host=\"b\" path=\"q\" match_type=\"other\"/>"))),
              QString());
    const KCacheRuleHash& rules = parser.getCacheRules();
    // Three elements give four rules: the exact one with "https?" is split into http and https,
    // while the pattern and the unknown match type give one each.
    EXPECT_EQ(rules.size(), 4);
    // Both halves of the split rule must carry the name and the split condition, although these
    // are child elements read after the attributes that form the keys.
    for (const char* key : {"http://a/p", "https://a/p"}) {
        ASSERT_TRUE(rules.contains(key)) << key;
        EXPECT_EQ(rules.value(key).getName(), QStringLiteral("N"));
        EXPECT_EQ(rules.value(key).splitByString(), QByteArray("_GET[l]")) << "no evaluator: empty value";
    }
    // Capturing groups become non-capturing: "(m\.)?" turns into "(?:m\.)?" and "(y)" into
    // "(?:y)". Groups that already start with "(?" stay as they are. In a pattern rule "https?" is
    // kept as regular expression syntax and not split.
    const QByteArray regexKey = "https?://(?:m\\.)?shop\\.test/(?:x)(?=y)(?:y)";
    ASSERT_TRUE(rules.contains(regexKey));
    const QRegularExpression rx = rules.value(regexKey).getRegexp();
    // The "_i" at the end of the match type brings the case-insensitive option, which the
    // upper-case HTTPS and M below depend on.
    EXPECT_TRUE(rx.patternOptions() & QRegularExpression::CaseInsensitiveOption);
    EXPECT_TRUE(rx.patternOptions() & QRegularExpression::InvertedGreedinessOption);
    // The pattern is anchored, so the whole URL has to match. In "xy" the x is taken, the
    // lookahead sees the y without consuming it, and the last group takes it.
    EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(rx.pattern()), rx.patternOptions())
                    .match(QStringLiteral("HTTPS://M.shop.test/xy"))
                    .hasMatch());
    // An unknown match type is no error: the rule gets a plain key and no pattern, as an exact one
    // does.
    EXPECT_TRUE(rules.value("http://b/q").getRegexp().pattern().isEmpty());
}

TEST(KConditionParserTest, ErrorsCarryTheirExactTexts)
{
    const QString wrapped = QStringLiteral("Error while parsing cache configuration XML: %1");
    struct Case { QString cache; QString error; };
    // The texts are compared whole. A different id does not make a repeated URL acceptable. An
    // unknown variable is reported without its index, but "[x]" has no name before the bracket and
    // is shown entire. The type "equal" fails because the known one is "equals". The last message
    // shows the pattern after its groups were rewritten, so "(" appears as "(?:".
    const Case cases[] = {
        {QStringLiteral("<url host=\"a\" path=\"b\"/><url host=\"a\" path=\"b\" id=\"2\"/>"),
         wrapped.arg(QStringLiteral("Rule already exists for URL: ://a/b"))},
        {QStringLiteral("<url path=\"b\"><conditions_OR_block><conditions_AND_block><condition global=\"_REQUEST[x]\" "
                        "type=\"exists\"/></conditions_AND_block></conditions_OR_block></url>"),
         wrapped.arg(QStringLiteral("Unknown Global variable: _REQUEST"))},
        {QStringLiteral("<url path=\"b\"><split_by><split_condition global=\"[x]\"/></split_by></url>"),
         wrapped.arg(QStringLiteral("Unknown Global variable: [x]"))},
        {QStringLiteral("<url path=\"b\"><conditions_OR_block><conditions_AND_block><condition global=\"_GET[x]\" "
                        "type=\"equal\"/></conditions_AND_block></conditions_OR_block></url>"),
         wrapped.arg(QStringLiteral("Failed to create condition"))},
        {QStringLiteral("<url path=\"(\" match_type=\"regex_match\"/>"),
         wrapped.arg(QStringLiteral("Invalid regular expression: :///(?:"))},
    };
    for (const Case& c : cases) {
        // A new parser for each case, so that rules read for one cannot collide with those of the
        // next.
        KConditionParser parser;
        EXPECT_EQ(parseError(parser, wrap(c.cache)), c.error);
    }
    KConditionParser parser;
    // The document ends inside an element. Just the prefix is compared, since the rest is the XML
    // reader's own wording.
    EXPECT_TRUE(parseError(parser, QStringLiteral("<cache_settings><cache><url>"))
                    .startsWith(QStringLiteral("Syntax error while parsing cache configuration XML: ")));
    KConditionParser named;
    // The XML is well formed here, but an element inside <name>, where plain text is expected, is
    // reported as a syntax error too.
    EXPECT_TRUE(parseError(named, wrap(QStringLiteral("<url><name>a<b/></name></url>")))
                    .startsWith(QStringLiteral("Syntax error while parsing cache configuration XML: ")));
    // An exact https? rule whose expansion meets an earlier key replaces it.
    KConditionParser expanded;
    EXPECT_EQ(parseError(expanded, wrap(QStringLiteral("<url schema=\"http\" path=\"a\" id=\"1\"/>"
                                                       "<url schema=\"https?\" path=\"a\" id=\"2\" match_type=\"exact\"/>"))),
              QString());
    EXPECT_EQ(expanded.getCacheRules().value("http:///a").getId(), 2u);
}

TEST(KConditionParserTest, ResponseRulesAndTheBlacklist)
{
    KConditionParser parser;
    ASSERT_EQ(parseError(parser, QStringLiteral(
                                     "<cache_settings><dont_cache><url path=\"/admin\"/></dont_cache><cache>"
                                     "<response_rule app_id=\"4\" response_codes=\"404\"/>"
                                     "<response_rule app_id=\"4\" response_codes=\"2xx\"><response_headers>"
                                     "<header name=\"Set-Cookie\" match_type=\"exists\" value=\"\"/>"
                                     "</response_headers></response_rule>"
                                     "<response_rule response_codes=\"200\"/></cache></cache_settings>")),
              QString());
    // A blacklist entry is kept as written, with no schema or host put in front of it.
    EXPECT_EQ(parser.getCachingBlacklist(), QSet<QByteArray>{"/admin"});
    const PageCacheResponseRuleHash& rules = parser.getResponseRules();
    // Three elements but two entries, because there is one entry for an application and the later
    // element replaces the earlier. For application 4 "2xx" remains, so 250 is cached and the 404
    // of the first element is lost.
    EXPECT_EQ(rules.size(), 2);
    EXPECT_TRUE(rules.value(4).responseCodeShouldCache(250));
    EXPECT_FALSE(rules.value(4).responseCodeShouldCache(404));
    EXPECT_EQ(rules.value(4).getHeaderConditions().size(), 1);
    // A response rule without app_id is filed under 0, whereas a request rule without one gets -1.
    EXPECT_TRUE(rules.contains(0));
    KConditionParser empty;
    // A file without any rules is valid input and yields three empty collections.
    EXPECT_EQ(parseError(empty, wrap(QString())), QString());
    EXPECT_TRUE(empty.getCacheRules().isEmpty());
    EXPECT_TRUE(empty.getResponseRules().isEmpty());
    EXPECT_TRUE(empty.getCachingBlacklist().isEmpty());
}

TEST(KConditionParserTest, TheSchemaAcceptsWrittenFilesAndRefusesOthers)
{
    // Uses the values a stricter schema might trip over: "https?" as the schema, the escaped
    // <default-server> host, empty value attributes, and -1 as the application of a response rule.
    const QByteArray written =
        "<?xml version=\"1.0\"?>\n<cache_settings>\n    <dont_cache/>\n    <cache>\n"
        "        <url schema=\"https?\" host=\"&lt;default-server&gt;\" path=\"a\" id=\"1\" priority=\"2\" app_id=\"3\" "
        "match_type=\"exact\" lifetime=\"60\" compress=\"true\" enable=\"true\">\n"
        "            <name>A</name>\n            <conditions_OR_block>\n                <conditions_AND_block>\n"
        "                    <condition global=\"_GET[a]\" type=\"exists\" value=\"\"/>\n"
        "                </conditions_AND_block>\n            </conditions_OR_block>\n"
        "            <split_by>\n                <split_condition global=\"_COOKIE[t]\" value=\"\"/>\n"
        "            </split_by>\n        </url>\n"
        "        <response_rule app_id=\"-1\" response_codes=\"2xx\">\n            <response_headers>\n"
        "                <header name=\"Set-Cookie\" match_type=\"exists\" value=\"\"/>\n"
        "            </response_headers>\n        </response_rule>\n    </cache>\n</cache_settings>\n";
    EXPECT_EQ(schemaError(written), QString());
    EXPECT_FALSE(schemaError("<cache_settings><cache><rule/></cache></cache_settings>").isEmpty());
    // The condition itself is well formed but hangs directly under <url>, without the OR and AND
    // blocks that must enclose it.
    EXPECT_FALSE(schemaError("<cache_settings><cache><url><condition global=\"_GET\" type=\"exists\"/></url>"
                             "</cache></cache_settings>")
                     .isEmpty());
    // A different root element is refused as well.
    EXPECT_FALSE(schemaError("<rules/>").isEmpty());
}

TEST(KConditionParserTest, WhatTheWriterMakesOfTableRowsReadsBack)
{
    TestInstallation install;
    KDb db;
    ASSERT_TRUE(db.initSqlite(install.path(QStringLiteral("var/db/rules.db")), QString()));
    KDbConnectionPtr conn = db.getTemporaryConnection();
    ASSERT_TRUE(conn);
    QSqlQuery q(conn->getDatabase());
    // The first rule has an escaped ampersand in a condition, the second neither a name nor an
    // app_id, and the response header's value consists of characters that XML reserves. Neither
    // rule's XML has an id. Each statement is asserted, so a failing one is named at once and not
    // met later as a missing rule.
    for (const char* statement :
         {"create table NCA_PAGECACHE_RULES (RULE_ID INTEGER PRIMARY KEY, APP_ID INTEGER, NAME TEXT, META_XML TEXT)",
          "create table NCA_PAGECACHE_RESPONSE_CODES (APP_ID INTEGER, CODES TEXT)",
          "create table NCA_PAGECACHE_RESPONSE_HEADERS (APP_ID INTEGER, NAME TEXT, OPERATION TEXT, VALUE TEXT, "
          "INHERIT_GLOBALS INTEGER)",
          "insert into NCA_PAGECACHE_RULES values (5, 2, 'a', '<url schema=\"http\" host=\"h\" path=\"a\" "
          "priority=\"1\" app_id=\"2\"><name>A</name><conditions_OR_block><conditions_AND_block><condition "
          "global=\"_GET[x]\" type=\"regex_match\" value=\"a&amp;b\"/></conditions_AND_block>"
          "</conditions_OR_block></url>')",
          "insert into NCA_PAGECACHE_RULES values (6, 2, 'b', '<url schema=\"http\" host=\"h\" path=\"b\" "
          "priority=\"9\"/>')",
          "insert into NCA_PAGECACHE_RESPONSE_CODES values (2, '2xx')",
          "insert into NCA_PAGECACHE_RESPONSE_HEADERS values (2, 'X-A', 'equals', '<\"&', 0)"})
        ASSERT_TRUE(q.exec(QString::fromLatin1(statement))) << statement;
    const QString xml = PageCacheAppRules::generateRulesXmlFromDb(conn, install.root(), KDebug::DEVNULL);
    // The generated text is checked against the schema first, since the parser does not do that
    // itself.
    EXPECT_EQ(schemaError(xml.toUtf8()), QString()) << xml.toStdString();
    KConditionParser parser;
    ASSERT_EQ(parseError(parser, xml), QString());
    // The id is taken from the RULE_ID column, as the stored XML has none.
    EXPECT_EQ(parser.getCacheRules().value("http://h/a").getId(), 5u);
    EXPECT_EQ(parser.getCacheRules().value("http://h/a").getName(), QStringLiteral("A"));
    EXPECT_EQ(parser.getCacheRules().value("http://h/a").getCachingConditions().size(), 1);
    EXPECT_EQ(parser.getCacheRules().value("http://h/b").getPriority(), 9);
    ASSERT_EQ(parser.getResponseRules().value(2).getHeaderConditions().size(), 1);
    // The value comes back character for character, which requires the writer to have escaped the
    // angle bracket, the quote and the ampersand.
    EXPECT_EQ(parser.getResponseRules().value(2).getHeaderConditions().first().getValue(), QStringLiteral("<\"&"));
    // The rule with priority 9 is written before the one with priority 1, although its row was
    // inserted later and has the higher RULE_ID.
    EXPECT_LT(xml.indexOf(QStringLiteral("path=\"b\"")), xml.indexOf(QStringLiteral("path=\"a\"")));
}
