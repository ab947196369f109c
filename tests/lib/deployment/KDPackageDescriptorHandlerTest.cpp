// The descriptor readers: the XML reader over Qt's DOM (lenient getters, the
// minimal descriptor, the raw prerequisites block, parameters, variables,
// persistent resources, rewriting name and appdir) and the JSON reader over
// the JSON classes (exceptions for missing and mistyped members).
#include "DeploymentLogTest.h"
#include "EntityDescriptors.h"
#include "KDCommon.h"
#include "KDPackageDescriptorHandlerJson.h"
#include "KDPackageDescriptorHandlerXML.h"
#include "KXmlNestingCheck.h"
#include "TestFiles.h"
#include "ThrownText.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace
{
// Holds the special cases the full read checks: a second name, a blank-padded variable name, a
// variable without a value, a comment among the resources, no library directory, and a
// dependencies block directly followed by the next start tag.
const char* const kFull = R"(<?xml version="1.0" encoding="utf-8"?>
<package version="2.0" xmlns="http://www.kovo.example/server/deployment-descriptor/1.0">
  <type>application</type>
  <name>shop</name>
  <name>second</name>
  <summary>A shop</summary>
  <version><release>2.1.0</release><api>1.0</api></version>
  <icon>images/logo.png</icon>
  <eula>docs/eula.txt</eula>
  <appdir>shop</appdir>
  <docroot>shop/public</docroot>
  <scriptsdir>scripts</scriptsdir>
  <healthcheck>/health.php</healthcheck>
  <dependencies><required><php><min>8.0</min></php></required></dependencies><parameters>
    <parameter id="admin" display="Shop.Admin name" required="true" type="string">
      <defaultvalue>root</defaultvalue>
    </parameter>
    <parameter id="mode" display="Mode" required="false" type="choice">
      <validation><enums><enum>a</enum><enum>b</enum></enums></validation>
      <defaultvalue>b</defaultvalue>
    </parameter>
  </parameters>
  <variables>
    <variable name="SHOP_ENV" value="prod"/>
    <variable name=" spaced " value="kept"/>
    <variable name="NO_VALUE"/>
  </variables>
  <persistentresources>
    <resource>shop/data</resource>
    <!-- a comment reads as an empty resource -->
    <resource>shop/conf/local.ini</resource>
  </persistentresources>
</package>
)";

// Adds nothing to its base. TEST_F names the suite after the fixture class, so the tests here are
// grouped under a name of their own.
class KDPackageDescriptorHandlerTest : public DeploymentLogTest
{
};

// The children go in unescaped, so a caller can pass broken markup on purpose. Nothing here adds a
// line break, and the text starts at the XML declaration.
QString xmlWith(const QString& children)
{
    return QStringLiteral("<?xml version=\"1.0\"?><package version=\"2.0\">") + children + QStringLiteral("</package>");
}
} // namespace

TEST_F(KDPackageDescriptorHandlerTest, CreateByContentPicksTheReaderByTheFirstCharacter)
{
    // The blanks and the line break before the brace are skipped, so the first character that
    // counts is "{" and the JSON reader is chosen.
    KDPackageDescriptorHandler::Ptr json =
        KDPackageDescriptorHandler::createByContent(QStringLiteral("  \n{\"name\": \"toolbar\", \"version\": \"1.2\"}"));
    EXPECT_EQ(json->getPackageType(), KDPackageDescriptorHandler::TYPE_PLUGIN);
    EXPECT_EQ(json->getName(), QStringLiteral("toolbar"));
    // A JSON reader filled from text keeps no copy of it. One filled by setFile() does return the
    // file's text, as the JSON file test shows.
    EXPECT_TRUE(json->getFileContents().isEmpty());

    // A null text has no brace, so it goes to the XML reader. That reader does not throw: the
    // caller gets an object and has to look at _errorString.
    KDPackageDescriptorHandler::Ptr empty = KDPackageDescriptorHandler::createByContent(QString());
    EXPECT_EQ(empty->getPackageType(), KDPackageDescriptorHandler::TYPE_APPLICATION);
    EXPECT_EQ(empty->_errorString, QStringLiteral("Bad XML file contents"));
    // The failed parse has replaced the descriptor a fresh reader starts with, so the version is
    // empty and not 1.0.0.
    EXPECT_EQ(empty->getVersion(), QString()) << "the minimal descriptor is gone";
    EXPECT_EQ(empty->getName(), QString());

    // The JSON side reports unreadable text by an exception, so a caller of createByContent() has
    // to handle both ways of failing.
    EXPECT_TRUE(throwsEndingWith([] { KDPackageDescriptorHandler::createByContent(QStringLiteral("{ not json")); },
                                 QStringLiteral("NULL json pointer!")));
}

TEST_F(KDPackageDescriptorHandlerTest, AFreshXmlReaderAnswersFromTheMinimalDescriptor)
{
    KDPackageDescriptorHandlerXML reader;
    EXPECT_EQ(reader.getVersion(), QStringLiteral("1.0.0"));
    EXPECT_EQ(reader.getName(), QString());
    // Empty, not "scripts": the minimal descriptor has the element, but without text. The default
    // and its log line are for a descriptor that lacks the element, hence the check below that no
    // such line was written.
    EXPECT_EQ(reader.getScriptsDir(), QString());
    EXPECT_EQ(reader.getPrerequisites(), QStringLiteral("<dependencies></dependencies>"));
    EXPECT_EQ(reader.getFileContents(), KDPackageDescriptorHandlerXML::minimalDesc);
    EXPECT_TRUE(reader._errorString.isEmpty());
    EXPECT_TRUE(log.linesWith(QStringLiteral("scriptsdir")).isEmpty());
    EXPECT_EQ(reader._errorCode, KD_ERROR_NO_ERROR);
}

TEST_F(KDPackageDescriptorHandlerTest, TheXmlReaderReadsEveryElementOfAFullDescriptor)
{
    KDPackageDescriptorHandler::Ptr reader = KDPackageDescriptorHandler::createByContent(QString::fromUtf8(kFull));
    EXPECT_TRUE(reader->_errorString.isEmpty());
    EXPECT_EQ(reader->getName(), QStringLiteral("shop")) << "the first of two";
    EXPECT_EQ(reader->getVersion(), QStringLiteral("2.1.0"));
    EXPECT_EQ(reader->getApplicationIcon(), QStringLiteral("images/logo.png"));
    EXPECT_EQ(reader->getEula(), QStringLiteral("docs/eula.txt"));
    EXPECT_EQ(reader->getAppDir(), QStringLiteral("shop"));
    EXPECT_EQ(reader->getDocRoot(), QStringLiteral("shop/public"));
    // The descriptor has no such element, and an absent one reads as an empty string without an
    // error.
    EXPECT_EQ(reader->getLibDir(), QString());
    EXPECT_EQ(reader->getScriptsDir(), QStringLiteral("scripts"));
    EXPECT_EQ(reader->getHealthCheckPath(), QStringLiteral("/health.php"));
    EXPECT_EQ(reader->getPackageType(), KDPackageDescriptorHandler::TYPE_APPLICATION);
    EXPECT_FALSE(reader->isPluginOfType(KDPackageDescriptorHandler::Route));
    // The next start tag follows the block without white space.
    EXPECT_EQ(reader->getPrerequisites(),
              QStringLiteral("<dependencies><required><php><min>8.0</min></php></required></dependencies>"));

    const KDPackageDescriptorHandler::EnvVars vars = reader->getEnvVars();
    // Fatal, since the entries are indexed below. All three variables are kept in document order,
    // the one without a value included.
    ASSERT_EQ(vars.size(), 3);
    EXPECT_EQ(vars[0], qMakePair(QStringLiteral("SHOP_ENV"), QStringLiteral("prod")));
    EXPECT_EQ(vars[1], qMakePair(QStringLiteral(" spaced "), QStringLiteral("kept")));
    // Qt compares a null string equal to an empty one, so this accepts either as the value of a
    // variable that has none.
    EXPECT_EQ(vars[2], qMakePair(QStringLiteral("NO_VALUE"), QString()));

    // The comment between the two resources takes a place in the list, so three entries come back
    // and a user of the list has to expect empty ones.
    EXPECT_EQ(reader->getPersistentResources(),
              QStringList({QStringLiteral("shop/data"), QString(), QStringLiteral("shop/conf/local.ini")}));

    const KDPackageParameters params = reader->getUserParams();
    EXPECT_EQ(params.size(), 2);
    EXPECT_EQ(params.getValue(QStringLiteral("admin")), QStringLiteral("root"));
    EXPECT_EQ(params.getValue(QStringLiteral("mode")), QStringLiteral("b"));
    const QStringList ini = reader->createParametersIni();
    ASSERT_FALSE(ini.isEmpty());
    // Two parameters give two empty lines. The second ends the list, which the next check
    // confirms.
    EXPECT_EQ(ini.count(QString()), 2) << "one empty line after each parameter";
    EXPECT_TRUE(ini.last().isEmpty());
    // The display text is "Shop.Admin name", but the line shows only the part after the dot. It
    // appears once although the parameters were read twice, by getUserParams() and by
    // createParametersIni().
    EXPECT_EQ(log.linesWith(QStringLiteral("Converting parameter Admin name from the descriptor")).size(), 1);
}

TEST_F(KDPackageDescriptorHandlerTest, PackageTypeIsLibraryOnlyForThatWordInAnyCase)
{
    // The word is compared without regard to case but also without trimming: a leading blank
    // already makes it an application. So does any other word, or no type element at all.
    struct Case {
        const char* children;
        KDPackageDescriptorHandler::PACKAGE_TYPE type;
    } cases[] = {
        {"<type>library</type>", KDPackageDescriptorHandler::TYPE_LIBRARY},
        {"<type>LIBRARY</type>", KDPackageDescriptorHandler::TYPE_LIBRARY},
        {"<type>LiBrArY</type>", KDPackageDescriptorHandler::TYPE_LIBRARY},
        {"<type> library</type>", KDPackageDescriptorHandler::TYPE_APPLICATION},
        {"<type>application</type>", KDPackageDescriptorHandler::TYPE_APPLICATION},
        {"<name>no type</name>", KDPackageDescriptorHandler::TYPE_APPLICATION},
    };
    for (const Case& c : cases) {
        KDPackageDescriptorHandlerXML reader;
        ASSERT_TRUE(reader.setContents(xmlWith(QString::fromUtf8(c.children))));
        EXPECT_EQ(reader.getPackageType(), c.type) << c.children;
    }
}

TEST_F(KDPackageDescriptorHandlerTest, AMissingScriptsDirIsScriptsWithALineEachTimeAndAnEmptyOneStaysEmpty)
{
    KDPackageDescriptorHandlerXML reader;
    ASSERT_TRUE(reader.setContents(xmlWith(QStringLiteral("<name>x</name>"))));
    EXPECT_EQ(reader.getScriptsDir(), QStringLiteral("scripts"));
    EXPECT_EQ(reader.getScriptsDir(), QStringLiteral("scripts"));
    const QString line = QStringLiteral("Descriptor is missing a 'scriptsdir' element. Default 'scripts' is used");
    // Nothing is remembered between calls: the element is looked up anew and the line is written
    // again, so two calls give two lines.
    EXPECT_EQ(log.linesWith(line).size(), 2);

    ASSERT_TRUE(reader.setContents(xmlWith(QStringLiteral("<scriptsdir/>"))));
    EXPECT_EQ(reader.getScriptsDir(), QString());
    // Still two, so an element that is present but empty neither takes the default nor logs. The
    // same reader is reused, which also shows that setContents() replaces the earlier document.
    EXPECT_EQ(log.linesWith(line).size(), 2);
}

TEST_F(KDPackageDescriptorHandlerTest, PrefixedElementsReadAsMissing)
{
    KDPackageDescriptorHandlerXML reader;
    // The text is well formed and is accepted. The getters look for the name as written, prefix
    // included, so "k:name" is not "name" even though the namespace is declared properly.
    ASSERT_TRUE(reader.setContents(QStringLiteral(
        "<k:package xmlns:k=\"urn:x\" version=\"2.0\"><k:name>n</k:name><k:version><k:release>3</k:release></k:version>"
        "<k:dependencies></k:dependencies></k:package>")));
    EXPECT_EQ(reader.getName(), QString());
    EXPECT_EQ(reader.getVersion(), QString());
    EXPECT_EQ(reader.getPrerequisites(), QString());
}

TEST_F(KDPackageDescriptorHandlerTest, TheDependenciesBlockIsMatchedAsWrittenOnly)
{
    // The block is cut out of the text between the literal start and end tags, not rebuilt from
    // the document tree. An empty-element tag or an attribute in the start tag therefore gives
    // nothing, while white space inside the block is kept and the line break after the end tag is
    // left out.
    struct Case {
        const char* children;
        const char* expected;
    } cases[] = {
        {"<dependencies/>", ""},
        {"<dependencies kind=\"x\"></dependencies>", ""},
        {"<dependencies>\n  <required/>\n</dependencies>\n", "<dependencies>\n  <required/>\n</dependencies>"},
    };
    for (const Case& c : cases) {
        KDPackageDescriptorHandlerXML reader;
        reader.setContents(xmlWith(QString::fromUtf8(c.children)));
        EXPECT_EQ(reader.getPrerequisites(), QString::fromUtf8(c.expected)) << c.children;
    }
    KDPackageDescriptorHandlerXML atStart;
    atStart.setContents(QStringLiteral("<dependencies></dependencies>"));
    EXPECT_EQ(atStart.getPrerequisites(), QString()) << "a block at the first character is not read";
}

TEST_F(KDPackageDescriptorHandlerTest, ABadParameterDropsAllParametersWithAnErrorLine)
{
    // Among persistent resources a comment only adds an empty entry. Here it makes the whole
    // parameter list unreadable.
    const QString withComment = xmlWith(QStringLiteral(
        "<parameters><parameter id=\"a\" display=\"A\" required=\"false\" type=\"string\"/><!-- c --></parameters>"));
    // The first parameter is valid and is lost all the same, so a caller gets the complete list or
    // none.
    const QString unknownType = xmlWith(QStringLiteral(
        "<parameters><parameter id=\"a\" display=\"A\" required=\"false\" type=\"string\"/>"
        "<parameter id=\"b\" display=\"B\" required=\"false\" type=\"colour\"/></parameters>"));
    for (const QString& text : {withComment, unknownType}) {
        KDPackageDescriptorHandlerXML reader;
        ASSERT_TRUE(reader.setContents(text));
        EXPECT_TRUE(reader.getUserParams().isEmpty());
        EXPECT_TRUE(reader.createParametersIni().isEmpty());
    }
    // Two texts, each read by getUserParams() and by createParametersIni(), make four lines.
    EXPECT_EQ(log.linesWith(QStringLiteral("Unable to read deployment parameters from descriptor at")).size(), 4);
    KDPackageDescriptorHandlerXML none;
    EXPECT_TRUE(none.getUserParams().isEmpty());
    // Having no parameters at all is a separate case with its own line. The single match also
    // shows that the two bad texts above did not take this path.
    EXPECT_EQ(log.linesWith(QStringLiteral("Did not find user parameters")).size(), 1);
}

TEST_F(KDPackageDescriptorHandlerTest, SetNameAndSetAppDirRewriteTheText)
{
    KDPackageDescriptorHandlerXML reader;
    // The setters change elements that exist already. The minimal descriptor has both a name and
    // an appdir element, so both changes show in the text.
    reader.setName(QStringLiteral("renamed"));
    reader.setAppDir(QStringLiteral("web"));
    EXPECT_EQ(reader.getName(), QStringLiteral("renamed"));
    EXPECT_EQ(reader.getAppDir(), QStringLiteral("web"));
    EXPECT_TRUE(reader.getFileContents().contains(QStringLiteral("<name>renamed</name>")));
    EXPECT_TRUE(reader.getFileContents().contains(QStringLiteral("<appdir>web</appdir>")));

    ASSERT_TRUE(reader.setContents(xmlWith(QStringLiteral("<version><release>9</release></version>"))));
    // There is no name element here and the setter does not add one, so the name stays empty. The
    // text is written out anew nevertheless, which is where the indentation checked below comes
    // from.
    reader.setName(QStringLiteral("nowhere"));
    EXPECT_EQ(reader.getName(), QString());
    EXPECT_EQ(reader.getVersion(), QStringLiteral("9"));
    EXPECT_TRUE(reader.getFileContents().contains(QStringLiteral("\n <version>"))) << "indented by one blank";
    reader.setApplicationVersion(QStringLiteral("10"));
    reader.setDocRoot(QStringLiteral("x"));
    // Unlike setName(), setApplicationVersion() leaves the document alone: the element exists and
    // still reads 9.
    EXPECT_EQ(reader.getVersion(), QStringLiteral("9"));
}

TEST_F(KDPackageDescriptorHandlerTest, XmlFilesAreReadWithTheirDeclaredEncodingAndTheirErrorsReported)
{
    // The byte e9 is an accented e in ISO-8859-1 and is not valid UTF-8 at this place, so the name
    // only comes out right if the file is decoded by its own declaration.
    const QString latin1 = TestFiles::write(dir.filePath(QStringLiteral("latin1.xml")),
                                            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><package><name>Caf\xe9</name></package>");
    KDPackageDescriptorHandlerXML reader;
    ASSERT_TRUE(reader.setFile(latin1));
    EXPECT_EQ(reader.getName(), QString::fromUtf8("Caf\xc3\xa9"));

    // The length is given because the content goes on past a zero byte: 33 characters of XML, the
    // zero byte and the four letters of "tail" make 38.
    const QString withNul = TestFiles::write(dir.filePath(QStringLiteral("nul.xml")),
                                             QByteArray("<package><name>a</name></package>\0tail", 38));
    reader.setFile(withNul);
    // The text ends at the zero byte, so the 33 characters before it are all that remains.
    EXPECT_EQ(reader.getFileContents(), QStringLiteral("<package><name>a</name></package>"));

    const QString missing = dir.filePath(QStringLiteral("missing.xml"));
    EXPECT_FALSE(reader.setFile(missing));
    // Only the start is compared, as the system's own reason follows it.
    EXPECT_TRUE(reader._errorString.startsWith(QStringLiteral("Unable to open XML file at %1. ").arg(missing)));

    const QString broken = TestFiles::write(dir.filePath(QStringLiteral("broken.xml")), "<package><name>x</package>");
    EXPECT_FALSE(reader.setFile(broken));
    // A plain syntax error gives the message without a reason behind it. The nesting and entity
    // refusals add a colon and their reason.
    EXPECT_EQ(reader._errorString, QStringLiteral("Bad XML file at %1").arg(broken));
}

TEST_F(KDPackageDescriptorHandlerTest, ADescriptorNestedTooDeepIsRefusedWithItsReasonFromTextAndFile)
{
    // Deep enough to exhaust the stack of a DOM parse.
    const QByteArray deep = "<package><name>x</name>" + QByteArray("<x>").repeated(200000) +
                            QByteArray("</x>").repeated(200000) + "</package>";
    const QString reason = QStringLiteral("XML elements nested deeper than 256 levels (line 1)");
    KDPackageDescriptorHandlerXML reader;
    EXPECT_FALSE(reader.setContents(QString::fromUtf8(deep)));
    EXPECT_EQ(reader._errorString, QStringLiteral("Bad XML file contents: ") + reason);
    EXPECT_EQ(reader.getName(), QString());
    // The static check gives the same message as a reader filled from text, so a caller can learn
    // the verdict without keeping a reader.
    EXPECT_EQ(KDPackageDescriptorHandlerXML::refusalOf(QString::fromUtf8(deep)), reader._errorString);
    // A refused descriptor declares no type.
    EXPECT_EQ(KDPackageDescriptorHandler::packageTypeOf(QString::fromUtf8(deep)),
              KDPackageDescriptorHandler::TYPE_UNKNOWN);

    const QString file = TestFiles::write(dir.filePath(QStringLiteral("deployment.xml")), deep);
    EXPECT_FALSE(reader.setFile(file));
    // The reason is the same as for text. Only the words before it name the file, so a message
    // shows which way the descriptor came in.
    EXPECT_EQ(reader._errorString, QStringLiteral("Bad XML file at %1: ").arg(file) + reason);

    // At the limit the document is read as before.
    const QByteArray limit = "<package><name>x</name>" + QByteArray("<x>").repeated(255) +
                             QByteArray("</x>").repeated(255) + "</package>";
    // The package element is level 1 and the 255 nested elements bring it to 256, the last depth
    // allowed. The name element is closed before them and adds none. The same reader accepts this
    // text after its refusals.
    EXPECT_TRUE(reader.setContents(QString::fromUtf8(limit)));
    EXPECT_EQ(reader.getName(), QStringLiteral("x"));
    EXPECT_TRUE(KDPackageDescriptorHandlerXML::refusalOf(QString::fromUtf8(limit)).isEmpty());
}

namespace
{
/// A library descriptor whose document type declares `declarations`; the
/// text of its name, `name`, lies on line 6 when there is one declaration.
QByteArray withEntities(const QByteArray& declarations, const QByteArray& name)
{
    // The lines count up to 6 as follows: XML declaration, document type, declarations, "]>",
    // package, and then the type and name. The declarations must end with exactly one line break,
    // or the expected line number shifts.
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE package [\n" + declarations + "]>\n<package version=\"2.0\">\n"
           + "<type>library</type><name>" + name + "</name>\n<appdir>app</appdir></package>\n";
}

// The value goes between double quotes as it is, so it must not contain one. References in it are
// kept and are expanded only where the entity is used.
QByteArray entity(const char* name, const QByteArray& value)
{
    return "<!ENTITY " + QByteArray(name) + " \"" + value + "\">";
}

QByteArray utf16(const QByteArray& utf8)
{
    const QString text = QString::fromUtf8(utf8);
    // The bytes ff fe announce little-endian UTF-16. The units are copied as they lie in memory,
    // which is that order on a little-endian host, and the length is doubled because each unit
    // takes two bytes.
    return QByteArray("\xff\xfe", 2) + QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
}
} // namespace

// Every reader of a descriptor, the one-pass reads included, gives one
// verdict on what its entities stand for, and refuses before any of them
// expands it.
TEST_F(KDPackageDescriptorHandlerTest, EntitiesThatExpandBeyondTheBoundAreRefusedByEveryReader)
{
    const QByteArray big = entity("big", QByteArray(4000, 'x')) + '\n';
    // Seven levels of ten references over ten characters: 10^8 characters.
    QByteArray laughs = entity("e0", "0123456789");
    for (int i = 1; i <= 7; ++i)
        laughs += entity(QByteArray("e" + QByteArray::number(i)).constData(),
                         ("&e" + QByteArray::number(i - 1) + ";").repeated(10));
    laughs += '\n';
    const QByteArray one = entity("c", "c") + '\n';
    // The rows lie on both sides of each bound. For size, 270 times 4,000 is 1,080,000 and exceeds
    // 1,048,576, while 250 times gives 1,000,000 and passes. For the count, 10,000 expansions pass
    // and 10,001 do not, although they give hardly any text.
    const struct
    {
        const char* title;
        QByteArray descriptor;
        int nameSize; ///< -1: refused
    } cases[] = {
        {"270 references to 4,000 characters", withEntities(big, QByteArray("&big;").repeated(270)), -1},
        {"250 references to 4,000 characters", withEntities(big, QByteArray("&big;").repeated(250)), 1000000},
        {"10^8 characters from a few hundred bytes", withEntities(laughs, "&e7;"), -1},
        {"10,001 expansions of one character", withEntities(one, QByteArray("&c;").repeated(10001)), -1},
        {"10,000 expansions of one character", withEntities(one, QByteArray("&c;").repeated(10000)), 10000},
        {"references in an attribute",
         withEntities(big, "x</name><variables><variable name=\"V\" value=\"" + QByteArray("&big;").repeated(270)
                               + "\"/></variables><name>x"),
         -1},
        // The reason is the count's: the nesting check behind it would
        // have expanded the references first.
        {"references before elements nested too deep",
         withEntities(big, QByteArray("&big;").repeated(270) + "</name>" + QByteArray("<x>").repeated(300)
                               + QByteArray("</x>").repeated(300) + "<name>"),
         -1},
    };
    const QString reason =
        QStringLiteral("Entities expand to more than 1048576 characters or 10000 expansions in all (line 6)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const QString text = QString::fromUtf8(c.descriptor);
        const bool readable = c.nameSize >= 0;
        KDPackageDescriptorHandlerXML reader;
        EXPECT_EQ(reader.setContents(text), readable);
        EXPECT_EQ(reader._errorString, readable ? QString() : QStringLiteral("Bad XML file contents: ") + reason);
        EXPECT_EQ(KDPackageDescriptorHandlerXML::refusalOf(text), reader._errorString);
        EXPECT_EQ(reader.getName().size(), readable ? c.nameSize : 0);
        // The keys say which top-level elements are wanted, and the read fills in their values.
        QMap<QString, QString> texts{{QStringLiteral("type"), QString()}, {QStringLiteral("appdir"), QString()}};
        EXPECT_EQ(KDPackageDescriptorHandlerXML::readTopLevelTexts(text, texts), readable);
        // The appdir element stands after the name. A refused text must yield nothing for it, and
        // an accepted one must be read on past the long name.
        EXPECT_EQ(texts.value(QStringLiteral("appdir")), readable ? QStringLiteral("app") : QString());
        if (readable) {
            EXPECT_EQ(KDPackageDescriptorHandler::packageTypeOf(text), KDPackageDescriptorHandler::TYPE_LIBRARY);
        }
        // As a package's file, in the encoding its byte-order mark gives.
        for (const QByteArray& bytes : {c.descriptor, utf16(c.descriptor)}) {
            const QString file = TestFiles::write(dir.filePath(QStringLiteral("deployment.xml")), bytes);
            KDPackageDescriptorHandlerXML fromFile;
            EXPECT_EQ(fromFile.setFile(file), readable);
            EXPECT_EQ(fromFile._errorString,
                      readable ? QString() : QStringLiteral("Bad XML file at %1: ").arg(file) + reason);
            EXPECT_EQ(fromFile.getName().size(), readable ? c.nameSize : 0);
        }
    }
}

// The entities as the parsers expand them: in the internal subset's
// attribute-list defaults, apart from parameter entities of the same name,
// under a name spelt in the declared encoding or holding a space that is
// none to XML, and never through a parameter entity, which the count does
// not follow. Every reader gives one verdict with the bound's reason, from
// text and from a file in each encoding (a refused one also in UTF-16 that
// declares UTF-8); a parameter entity that is never expanded costs nothing.
TEST_F(KDPackageDescriptorHandlerTest, EveryReaderGivesTheBoundsVerdictOnEntitiesAsTheParsersExpandThem)
{
    using namespace EntityDescriptors;
    for (const Shape& shape : shapes()) {
        for (const Encoding encoding : encodingsOf(shape)) {
            SCOPED_TRACE(std::string(shape.title) + " in " + encodingName(encoding));
            // Qualified because the variable declared here has the same name and already hides the
            // function in its own initialiser.
            const QString text = EntityDescriptors::text(shape, encoding);
            const bool readable = !shape.refusedAt;
            // The expected line is worked out from the text that is really parsed, in this
            // encoding, and the wording comes from the nesting check itself, so the message is not
            // spelt out a second time here.
            const QString reason =
                readable ? QString() : KXmlNestingCheck::describe(shape.reason, refusedLine(shape, text));
            KDPackageDescriptorHandlerXML reader;
            EXPECT_EQ(reader.setContents(text), readable);
            EXPECT_EQ(reader._errorString, readable ? QString() : QStringLiteral("Bad XML file contents: ") + reason);
            EXPECT_EQ(reader.getName(), shape.readName);
            EXPECT_EQ(KDPackageDescriptorHandlerXML::refusalOf(text), reader._errorString);
            QMap<QString, QString> texts{{QStringLiteral("type"), QString()}, {QStringLiteral("name"), QString()}};
            EXPECT_EQ(KDPackageDescriptorHandlerXML::readTopLevelTexts(text, texts), readable);
            EXPECT_EQ(texts.value(QStringLiteral("name")), shape.readName);
            // The shapes that can be read are all libraries, so the type also tells whether the
            // document was read through to that element.
            EXPECT_EQ(KDPackageDescriptorHandler::packageTypeOf(text),
                      readable ? KDPackageDescriptorHandler::TYPE_LIBRARY : KDPackageDescriptorHandler::TYPE_UNKNOWN);

            const QString file =
                TestFiles::write(dir.filePath(QStringLiteral("deployment.xml")), bytes(text, encoding));
            KDPackageDescriptorHandlerXML fromFile;
            EXPECT_EQ(fromFile.setFile(file), readable);
            EXPECT_EQ(fromFile._errorString,
                      readable ? QString() : QStringLiteral("Bad XML file at %1: ").arg(file) + reason);
            EXPECT_EQ(fromFile.getName(), shape.readName);
        }
    }
}

TEST_F(KDPackageDescriptorHandlerTest, OnePassReadsOfTopLevelTextsAgreeWithTheReader)
{
    // The texts cover what a single pass could read differently from a document tree: comments and
    // CDATA within a text, child elements inside it, repeated elements, a type below another
    // element, prefixed names, an entity, a missing end tag and an empty text.
    const QString texts[] = {
        QString::fromUtf8(kFull),
        xmlWith(QStringLiteral("<type>library</type><appdir>lib</appdir>")),
        xmlWith(QStringLiteral("<type><!-- c --><b>LIB</b>RARY</type><docroot> <![CDATA[web]]> </docroot>")),
        xmlWith(QStringLiteral("<type>  </type><type>library</type><appdir>a<i> b </i>\n</appdir>")),
        xmlWith(QStringLiteral("<x><type>library</type></x><appdir/>")),
        QStringLiteral("<k:package xmlns:k=\"urn:x\"><k:type>library</k:type><type>library</type></k:package>"),
        QStringLiteral("<!DOCTYPE package [<!ENTITY t \"library\">]><package><type>&t;</type></package>"),
        xmlWith(QStringLiteral("<type>library</type><appdir>broken")),
        QString(),
    };
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        KDPackageDescriptorHandlerXML reader;
        // The result is not checked, as some of the texts are broken on purpose. The reader's
        // error string is the verdict the other calls are compared with.
        reader.setContents(text);
        // One value is preset to "stale" to show that it is overwritten even when the element is
        // absent or the text is refused.
        QMap<QString, QString> read{{QStringLiteral("appdir"), QStringLiteral("stale")}, {QStringLiteral("docroot"), QString()}};
        EXPECT_EQ(KDPackageDescriptorHandlerXML::readTopLevelTexts(text, read), reader._errorString.isEmpty());
        // The expected value comes from the full reader, not from a constant, so this test fixes
        // that the two ways agree and not what each text means.
        EXPECT_EQ(read.value(QStringLiteral("appdir")), reader.getAppDir());
        EXPECT_EQ(read.value(QStringLiteral("docroot")), reader.getDocRoot());
        // For a refused text the two differ by design: the reader object still calls itself an
        // application, while packageTypeOf() answers that the type is unknown.
        EXPECT_EQ(KDPackageDescriptorHandler::packageTypeOf(text),
                  reader._errorString.isEmpty() ? reader.getPackageType() : KDPackageDescriptorHandler::TYPE_UNKNOWN);
        EXPECT_EQ(KDPackageDescriptorHandlerXML::refusalOf(text).isEmpty(), reader._errorString.isEmpty());
    }
    // A JSON text is a plugin's, read by that road's own reader: one that is
    // no JSON is not refused here.
    for (const QString& json :
         {QStringLiteral(" \n{\"name\": \"p\"}"), QStringLiteral("{"), QStringLiteral("{ \"a\": ]")})
        EXPECT_EQ(KDPackageDescriptorHandler::packageTypeOf(json), KDPackageDescriptorHandler::TYPE_PLUGIN);
}

TEST_F(KDPackageDescriptorHandlerTest, TheJsonReaderReadsPluginsAndThrowsForMissingOrMistypedMembers)
{
    // Before any contents are set the getters answer with empty values. Once a text has been read,
    // a required member that is not there makes them throw.
    KDPackageDescriptorHandlerJson fresh;
    EXPECT_EQ(fresh.getName(), QString());
    EXPECT_EQ(fresh.getApplicationIcon(), QString());
    EXPECT_FALSE(fresh.isPluginOfType(KDPackageDescriptorHandler::Route));
    EXPECT_EQ(fresh.getPackageType(), KDPackageDescriptorHandler::TYPE_PLUGIN);

    KDPackageDescriptorHandlerJson both;
    both.setContents(QStringLiteral(
        R"({"name":"bar","version":"1.0","logo":"img/l.png","eula":"e.txt","type":["route","oxlen"]})"));
    EXPECT_EQ(both.getName(), QStringLiteral("bar"));
    EXPECT_EQ(both.getVersion(), QStringLiteral("1.0"));
    EXPECT_EQ(both.getApplicationIcon(), QStringLiteral("img/l.png"));
    EXPECT_EQ(both.getEula(), QStringLiteral("e.txt"));
    // The type member is an array, so one plugin can be of several types at once and each question
    // is answered on its own.
    EXPECT_TRUE(both.isPluginOfType(KDPackageDescriptorHandler::Route));
    EXPECT_TRUE(both.isPluginOfType(KDPackageDescriptorHandler::Oxlen));
    EXPECT_EQ(both.getScriptsDir(), QString()) << "plugins have no scripts directory";

    KDPackageDescriptorHandlerJson sparse;
    sparse.setContents(QStringLiteral(R"({"version":"1.0","type":"route"})"));
    // A logo may be left out and then reads as empty, whereas asking for a name that is not there
    // throws.
    EXPECT_EQ(sparse.getApplicationIcon(), QString());
    EXPECT_TRUE(throwsEndingWith([&] { sparse.getName(); }, QStringLiteral("Could not find named object 'name'")));
    // The value "route" would fit as a word, but a bare string is refused: the types have to come
    // in an array, even a single one.
    EXPECT_TRUE(throwsEndingWith([&] { sparse.isPluginOfType(KDPackageDescriptorHandler::Route); },
                                 QStringLiteral("Element is not of type array!")));

    KDPackageDescriptorHandlerJson mistyped;
    mistyped.setContents(QStringLiteral(R"({"name":5,"version":"1","type":["route",7]})"));
    // Only the fact that something is thrown is checked, not its wording. The number 5 is not
    // turned into a string.
    EXPECT_FALSE(thrownText([&] { mistyped.getName(); }).isNull());
    // The array has no "oxlen", so the search goes past "route" and meets the number 7, which is
    // no string.
    EXPECT_FALSE(thrownText([&] { mistyped.isPluginOfType(KDPackageDescriptorHandler::Oxlen); }).isNull());

    KDPackageDescriptorHandlerJson untyped;
    untyped.setContents(QStringLiteral(R"({"name":"n","version":"1"})"));
    // Leaving the type out altogether is allowed and means "no". Only a type of the wrong kind
    // throws.
    EXPECT_FALSE(untyped.isPluginOfType(KDPackageDescriptorHandler::Route));
}

TEST_F(KDPackageDescriptorHandlerTest, TheJsonReaderReadsFilesAndReportsWhatItCannotOpen)
{
    const QString good = TestFiles::write(dir.filePath(QStringLiteral("deployment.json")), "{\"name\":\"p\",\"version\":\"2\"}");
    KDPackageDescriptorHandlerJson reader;
    ASSERT_TRUE(reader.setFile(good));
    EXPECT_EQ(reader.getVersion(), QStringLiteral("2"));
    EXPECT_EQ(reader.getFileContents(), QStringLiteral("{\"name\":\"p\",\"version\":\"2\"}"));

    const QString missing = dir.filePath(QStringLiteral("none.json"));
    // A file that cannot be opened gives false and a message in _errorString. A file that opens
    // but holds no JSON throws instead, so callers have to handle both.
    EXPECT_FALSE(reader.setFile(missing));
    EXPECT_TRUE(reader._errorString.startsWith(QStringLiteral("Unable to open JSON file at %1. ").arg(missing)));

    const QString bad = TestFiles::write(dir.filePath(QStringLiteral("bad.json")), "[unclosed");
    EXPECT_TRUE(throwsEndingWith([&] { reader.setFile(bad); }, QStringLiteral("NULL json pointer!")));
    // The earlier good document is gone after the failed read: the name is not "p" any more and
    // asking for it throws. A reader whose setFile() threw needs new contents before it is used
    // again.
    EXPECT_TRUE(throwsEndingWith([&] { reader.getName(); }, QStringLiteral("NULL json pointer!")));
}
