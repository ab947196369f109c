#include "KDToolXmlConfig.h"
#include "EntityDescriptors.h"
#include "FdCapture.h"
#include "ForkedChild.h"
#include "KDToolSkeleton.h"
#include "TestFiles.h"

#include <QtCore/QBuffer>
#include <QtCore/QTemporaryDir>
#include <QtXml/QDomDocument>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>

namespace
{
const QByteArray kHead = "<?xml version=\"1.0\"?>\n<package version=\"2.0\" "
                         "xmlns=\"http://www.kovo.example/server/deployment-descriptor/1.0\">\n";

class KDToolXmlConfigTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_dir.isValid());
        // The built-in schema is registered with the skeletons' resources.
        ASSERT_TRUE(KDToolSkeleton::createLibrary(_dir.filePath(QStringLiteral("lib"))));
    }
    QString file(const char* name, const QByteArray& text) { return TestFiles::write(_dir.filePath(QString::fromUtf8(name)), text); }

    QTemporaryDir _dir;
};
}

TEST_F(KDToolXmlConfigTest, TheSkeletonDescriptorsAreValid)
{
    ASSERT_TRUE(KDToolSkeleton::createApplication(_dir.filePath(QStringLiteral("app"))));
    EXPECT_TRUE(KDToolXmlConfig::validateSchema(_dir.filePath(QStringLiteral("app/deployment.xml")), QString::fromLatin1(KDToolXmlConfig::BUILTIN_SCHEMA)));
    EXPECT_TRUE(KDToolXmlConfig::validateSchema(_dir.filePath(QStringLiteral("lib/deployment.xml")), QString::fromLatin1(KDToolXmlConfig::BUILTIN_SCHEMA)));
    // The shipped copy is the built-in one.
    EXPECT_EQ(TestFiles::read(QStringLiteral(KOVO_SOURCE_DIR "/dist/share/deployment.xsd")),
              [] { QFile f(QString::fromLatin1(KDToolXmlConfig::BUILTIN_SCHEMA)); f.open(QIODevice::ReadOnly); return f.readAll(); }());
}

TEST_F(KDToolXmlConfigTest, InvalidDescriptorsNameTheLineAndTheElement)
{
    struct Case
    {
        const char* body;
        const char* line;
        const char* expected;
    };
    const Case cases[] = {
        {"<version><release>1</release></version>\n</package>\n", "line: 4 ", "element 'version' is not allowed"},
        {"<name>x</name>\n<summary/>\n</package>\n", "line: 5 ", "(element 'package')"},
        {"<name>x</name>\n<version><release>1</release></version>\n<parameters>\n"
         "<parameter id=\"a\" display=\"A\" required=\"true\" type=\"date\"/>\n</parameters>\n</package>\n",
         "line: 6 ", "(element 'parameter')"},
        {"<name>x</name>\n<version><api>1</api></version>\n</package>\n", "line: 4 ", "(element 'version')"},
    };
    for (const Case& c : cases) {
        const QString path = file("bad.xml", kHead + c.body);
        FdCapture err(2);
        EXPECT_FALSE(KDToolXmlConfig::validateSchema(path, QString::fromLatin1(KDToolXmlConfig::BUILTIN_SCHEMA))) << c.body;
        const std::string text = err.text().toStdString();
        EXPECT_NE(text.find("Schema validation error, at line: "), std::string::npos) << text;
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
        EXPECT_NE(text.find(", in " + path.toStdString() + "\n"), std::string::npos) << text;
    }
}

TEST_F(KDToolXmlConfigTest, TheRootMustBeInTheMakersNamespace)
{
    const QString path = file("plain.xml", "<package version=\"2.0\"><name>x</name><version><release>1</release></version></package>");
    FdCapture err(2);
    EXPECT_FALSE(KDToolXmlConfig::validateSchema(path, QString::fromLatin1(KDToolXmlConfig::BUILTIN_SCHEMA)));
    EXPECT_NE(err.text().toStdString().find("'package'"), std::string::npos) << err.text().toStdString();
}

TEST_F(KDToolXmlConfigTest, MissingOrBrokenSchemasFailValidation)
{
    const QString descriptor = _dir.filePath(QStringLiteral("lib/deployment.xml"));
    {
        FdCapture err(2);
        EXPECT_FALSE(KDToolXmlConfig::validateSchema(descriptor, _dir.filePath(QStringLiteral("none.xsd"))));
        EXPECT_NE(err.text().toStdString().find("Unable to find the schema file"), std::string::npos);
    }
    FdCapture err(2);
    EXPECT_FALSE(KDToolXmlConfig::validateSchema(descriptor, file("broken.xsd", "<xs:schema")));
    EXPECT_NE(err.text().toStdString().find("Schema validation error"), std::string::npos) << err.text().toStdString();
}

TEST_F(KDToolXmlConfigTest, DescriptorParseReadsTheKeysAndRefusesBrokenXml)
{
    QBuffer good;
    good.setData(kHead + "<name>shop</name><version><api>2</api><release>1.2</release></version>"
                         "<appdir>data</appdir><scriptsdir>hooks</scriptsdir></package>");
    QVariantMap values;
    ASSERT_TRUE(KDToolXmlConfig::descriptorParse(values, good));
    EXPECT_EQ(values.value(QStringLiteral("app-name")).toString(), QStringLiteral("shop"));
    EXPECT_EQ(values.value(QStringLiteral("app-version")).toString(), QStringLiteral("1.2"));
    EXPECT_EQ(values.value(QStringLiteral("app-dir")).toString(), QStringLiteral("data"));
    EXPECT_EQ(values.value(QStringLiteral("in-scripts-dir")).toString(), QStringLiteral("hooks"));
    EXPECT_EQ(values.value(QStringLiteral("lib-dir")).toString(), QString());

    QBuffer bad;
    bad.setData("<package><name>x</package>");
    FdCapture err(2);
    EXPECT_FALSE(KDToolXmlConfig::descriptorParse(values, bad));
    EXPECT_NE(err.text().toStdString().find("descriptor-file prase error:"), std::string::npos);
    EXPECT_NE(err.text().toStdString().find(" at line 1, column"), std::string::npos) << err.text().toStdString();
}

TEST_F(KDToolXmlConfigTest, DescriptorsNestedTooDeepAreRefusedWithTheReason)
{
    // Deep enough to exhaust the stack of a DOM parse.
    const QByteArray deep = "<package><name>x</name>" + QByteArray("<x>").repeated(200000) +
                            QByteArray("</x>").repeated(200000) + "</package>";
    QBuffer device;
    device.setData(deep);
    QVariantMap values;
    QDomDocument document;
    FdCapture err(2);
    FdCapture out(1);
    EXPECT_FALSE(KDToolXmlConfig::descriptorParse(values, device));
    EXPECT_FALSE(KDToolXmlConfig::loadXml(file("deep.xml", deep), document));
    EXPECT_NE(err.text().toStdString().find("descriptor-file prase error: XML elements nested deeper than 256 levels"),
              std::string::npos)
        << err.text().toStdString();
    EXPECT_NE(out.text().toStdString().find("Error: XML elements nested deeper than 256 levels; Line: 1"),
              std::string::npos)
        << out.text().toStdString();
}

TEST_F(KDToolXmlConfigTest, GetDeploymentValueTakesOnlyALeadingText)
{
    QDomDocument document;
    ASSERT_TRUE(KDToolXmlConfig::loadXml(file("d.xml", kHead + "<appdir>app</appdir><libdir><!-- c -->lib</libdir></package>"), document));
    EXPECT_EQ(KDToolXmlConfig::getDeploymentValue(document, QStringLiteral("appdir")), QByteArray("app"));
    EXPECT_TRUE(KDToolXmlConfig::getDeploymentValue(document, QStringLiteral("libdir")).isNull());
    EXPECT_TRUE(KDToolXmlConfig::getDeploymentValue(document, QStringLiteral("scriptsdir")).isNull());

    FdCapture out(1);
    EXPECT_FALSE(KDToolXmlConfig::loadXml(file("e.xml", "<package>"), document));
    EXPECT_FALSE(KDToolXmlConfig::loadXml(_dir.filePath(QStringLiteral("none.xml")), document));
    // The parse error names its file, as validation does.
    EXPECT_NE(out.text().toStdString().find(
                  QStringLiteral("ERROR: Failed to parse deployment.xml file. Error: Premature end of document.; "
                                 "Line: 1, in %1\n")
                      .arg(_dir.filePath(QStringLiteral("e.xml")))
                      .toStdString()),
              std::string::npos)
        << out.text().toStdString();
    EXPECT_NE(out.text().toStdString().find("ERROR: Failed to open "), std::string::npos);
}

// What validates must load for a pack too: the encoding is the one the
// descriptor declares (or its byte-order mark), never the locale's.
TEST_F(KDToolXmlConfigTest, LoadXmlReadsTheEncodingTheDescriptorDeclares)
{
    const QString body = QStringLiteral("<package version=\"2.0\" xmlns=\"http://www.kovo.example/server/deployment-descriptor/1.0\">"
                                        "<name>caf\u00e9</name><version><release>1</release></version>"
                                        "<appdir>caf\u00e9</appdir></package>\n");
    QByteArray utf16("\xff\xfe", 2);
    const QString declared = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n") + body;
    utf16.append(reinterpret_cast<const char*>(declared.utf16()), declared.size() * 2);
    const QByteArray latin1 = QByteArray("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n") + body.toLatin1();
    for (const QByteArray& bytes : {utf16, latin1}) {
        const QString path = file("enc.xml", bytes);
        ASSERT_TRUE(KDToolXmlConfig::validateSchema(path, QString::fromLatin1(KDToolXmlConfig::BUILTIN_SCHEMA)));
        QDomDocument document;
        FdCapture out(1);
        ASSERT_TRUE(KDToolXmlConfig::loadXml(path, document)) << out.text().toStdString();
        EXPECT_EQ(QString::fromLocal8Bit(KDToolXmlConfig::getDeploymentValue(document, QStringLiteral("appdir"))),
                  QStringLiteral("caf\u00e9"));
    }
}

namespace
{
/// A descriptor valid against the schema but for what its entities stand for.
QByteArray withEntities(const QByteArray& declarations, const QByteArray& name, const QByteArray& version = "2.0")
{
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE package [\n" + declarations + "]>\n<package version=\"" + version
           + "\" xmlns=\"http://www.kovo.example/server/deployment-descriptor/1.0\">\n<name>" + name
           + "</name>\n<version><release>1.0</release></version>\n</package>\n";
}

/// `levels` entities, each ten references to the one before, over `base`.
QByteArray nested(int levels, const QByteArray& base)
{
    QByteArray declarations = "<!ENTITY e0 \"" + base + "\">\n";
    for (int i = 1; i <= levels; ++i)
        declarations += "<!ENTITY e" + QByteArray::number(i) + " \""
                        + ("&e" + QByteArray::number(i - 1) + ";").repeated(10) + "\">\n";
    return withEntities(declarations, "&e" + QByteArray::number(levels) + ";");
}

/// What pack's two readers and validate make of the file, in a child whose
/// address space is bounded and whose wait is bounded (a reader that expands
/// a hostile descriptor in full runs out of either): 1 loaded, 2 parsed, 4
/// valid, and 8 when `check` approves of what they said and of the values
/// read.
int readInChild(const QString& path,
                const std::function<bool(const QString& said, const QVariantMap& values)>& check = nullptr,
                int timeoutMs = 120000)
{
    const pid_t child = ForkedChild::start([&] {
#ifndef __SANITIZE_ADDRESS__
        // Far above what a descriptor within the bounds needs (the address
        // sanitizer's shadow memory alone takes more address space).
        const rlimit memory{rlim_t(1) << 30, rlim_t(1) << 30};
        ::setrlimit(RLIMIT_AS, &memory);
#endif
        FdCapture out(1);
        FdCapture err(2);
        QDomDocument document;
        const bool loaded = KDToolXmlConfig::loadXml(path, document);
        QVariantMap values;
        QFile device(path);
        const bool parsed = KDToolXmlConfig::descriptorParse(values, device);
        const bool valid = KDToolXmlConfig::validateSchema(path, QString::fromLatin1(KDToolXmlConfig::BUILTIN_SCHEMA));
        const bool approved = check && check(QString::fromUtf8(out.text() + err.text()), values);
        return (loaded ? 1 : 0) | (parsed ? 2 : 0) | (valid ? 4 : 0) | (approved ? 8 : 0);
    });
    return ForkedChild::wait(child, timeoutMs);
}
} // namespace

// Pack's readers and validate's take the same descriptors: entities within
// bounds pass all three, and each hostile one is refused by all three, in a
// child whose address space is bounded and whose wait is bounded (a reader
// that expands it in full runs out of either and fails the row).
TEST_F(KDToolXmlConfigTest, BothReadersTakeAndRefuseTheSameEntities)
{
    const QByteArray shop = withEntities("<!ENTITY n \"shop\">\n", "&n;");
    ASSERT_GT(shop.indexOf("&n;"), 0);
    const struct
    {
        const char* name;
        QByteArray descriptor;
        bool readable;
    } cases[] = {
        {"no entities", withEntities("", "shop"), true},
        {"an entity in the text", shop, true},
        {"an entity in an attribute", withEntities("<!ENTITY v \"2.0\">\n", "shop", "&v;"), true},
        {"nested entities of a few hundred characters", nested(2, "ab"), true},
        {"an entity of 4000 characters", withEntities("<!ENTITY big \"" + QByteArray(4000, 'x') + "\">\n", "&big;"),
         true},
        {"an entity of 4160 characters", withEntities("<!ENTITY big \"" + QByteArray(4160, 'x') + "\">\n", "&big;"),
         false},
        {"a billion laughs", nested(9, "lol"), false},
        {"a few hundred bytes for 10^8 characters", nested(7, "0123456789"), false},
        {"an entity of 4000 characters 300 times",
         withEntities("<!ENTITY big \"" + QByteArray(4000, 'x') + "\">\n", QByteArray("&big;").repeated(300)), false},
        {"an empty entity 20000 times", withEntities("<!ENTITY nil \"\">\n", "x" + QByteArray("&nil;").repeated(20000)),
         false},
        // Found by the fuzz target: the DOM bounds the entities that others
        // refer to, used or not; the stream reader only what is used.
        {"an unused entity too large, referred to by another",
         withEntities("<!ENTITY e0 \"" + QByteArray(2080, 'f') + "\">\n<!ENTITY e1 \"" + QByteArray("&e0;").repeated(11)
                          + "\">\n<!ENTITY e2 \"&e1;\">\n",
                      "&e0;"),
         false},
        {"a reference to itself", withEntities("<!ENTITY a \"&b;\">\n<!ENTITY b \"&a;\">\n", "&a;"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readInChild(file("entities.xml", c.descriptor)), c.readable ? 7 : 0)
            << c.name << " (1: loaded, 2: parsed, 4: valid)";
    }

    // A refusal says why and where, as a parse error does, in the words of
    // the deployment library's count, which the deployment daemon gives too.
    const QString path = file("entities.xml", nested(7, "0123456789"));
    FdCapture err(2);
    EXPECT_FALSE(KDToolXmlConfig::validateSchema(path, QString::fromLatin1(KDToolXmlConfig::BUILTIN_SCHEMA)));
    EXPECT_NE(err.text().toStdString().find(
                  QStringLiteral("Schema validation error, at line: 13 column 7 : Entities expand to more than 1048576 "
                                 "characters or 10000 expansions in all, in %1")
                      .arg(path)
                      .toStdString()),
              std::string::npos)
        << err.text().toStdString();
}

// The entities as the parsers expand them (the deployment library's table):
// pack's readers and validate give each the bound's verdict, a refusal in
// the bound's words on its line, in every encoding a descriptor comes in.
TEST_F(KDToolXmlConfigTest, EveryReaderGivesTheBoundsVerdictOnEntitiesAsTheParsersExpandThem)
{
    using namespace EntityDescriptors;
    for (const Shape& shape : shapes()) {
        for (const Encoding encoding : encodingsOf(shape)) {
            const QString text = EntityDescriptors::text(shape, encoding);
            const bool readable = !shape.refusedAt;
            const QString line = readable ? QString() : QString::number(refusedLine(shape, text));
            const auto check = [&](const QString& said, const QVariantMap& values) {
                if (readable)
                    return said.isEmpty() && values.value(QStringLiteral("app-name")).toString() == shape.readName;
                // Each reader in its own form: load, parse, validate.
                return said.count(shape.reason) == 3 &&
                       said.contains(QStringLiteral("; Line: ") + line + QLatin1Char(',')) &&
                       said.contains(QStringLiteral(" at line ") + line + QLatin1Char(',')) &&
                       said.contains(QStringLiteral("at line: ") + line + QLatin1Char(' '));
            };
            EXPECT_EQ(readInChild(file("entities.xml", bytes(text, encoding)), check), readable ? 15 : 8)
                << shape.title << " in " << encodingName(encoding)
                << " (1: loaded, 2: parsed, 4: valid, 8: what they said and read)";
        }
    }
}

// Validation reads no more than pack's readers and the deployment daemon's
// do: a document type or an entity outside the descriptor reads as empty,
// so that what it names is never opened (a file beside it that would fail
// validation, a FIFO that would block it; an address of the package's
// choosing would be sent the files it names) and every reader takes these.
TEST_F(KDToolXmlConfigTest, WhatTheDescriptorNamesOutsideItselfReadsAsEmptyInEveryReader)
{
    file("garbage.dtd", "not a declaration");
    file("unclosed.xml", "<unclosed>");
    ASSERT_EQ(::mkfifo(QFile::encodeName(_dir.filePath(QStringLiteral("fifo"))).constData(), 0600), 0);
    const struct
    {
        const char* title;
        QByteArray doctype;
        QByteArray name;
    } cases[] = {
        {"a document type in a file", "<!DOCTYPE package SYSTEM \"garbage.dtd\">", "shop"},
        {"an entity in a file", "<!DOCTYPE package [<!ENTITY x SYSTEM \"unclosed.xml\">]>", "shop&x;"},
        {"an entity in a FIFO", "<!DOCTYPE package [<!ENTITY x SYSTEM \"fifo\">]>", "shop&x;"},
    };
    for (const auto& c : cases) {
        const QString path =
            file("outside.xml", "<?xml version=\"1.0\"?>\n" + c.doctype +
                                    "\n<package version=\"2.0\" xmlns=\"http://www.kovo.example/server/"
                                    "deployment-descriptor/1.0\">\n<name>" +
                                    c.name + "</name>\n<version><release>1.0</release></version>\n</package>\n");
        const auto check = [](const QString& said, const QVariantMap& values) {
            return said.isEmpty() && values.value(QStringLiteral("app-name")).toString() == QLatin1String("shop");
        };
        EXPECT_EQ(readInChild(path, check, 30000), 15)
            << c.title << " (1: loaded, 2: parsed, 4: valid, 8: what they said and read)";
    }
}
