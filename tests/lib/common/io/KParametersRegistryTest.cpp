/*
 * Exercises the registry classes and the INI value manager from the outside: each test writes INI
 * files into a TestInstallation, builds a descriptor in XML, and compares what typed reads,
 * defaults, errors and checks give back. The descriptor declares names, types and defaults, the
 * INI files supply texts, and a read joins the two, converting the text to the type of the
 * variable passed in. KApplicationParametersRegistry adds an application prefix to short names,
 * while KParametersRegistry and KIniFileValuesManager are used with full names. Exception texts
 * and check messages are compared literally, so a change of wording, order or line number in them
 * breaks tests here.
 */
#include "KParametersRegistry.h"
#include "KApplicationParametersRegistry.h"
#include "KIniFileValuesManager.h"

#include <KException.h>
#include <TestInstallation.h>
#include <ThrownText.h>

#include <gtest/gtest.h>


namespace
{

// Wraps parameter declarations in a minimal descriptor. The argument is inserted without escaping,
// so it has to be well-formed XML already; an empty string gives a descriptor that declares
// nothing.
QString document(const QString& parameters)
{
    return QStringLiteral("<?xml version=\"1.0\"?>\n"
                          "<deploymentDescriptor ddVersion=\"2.0\" xmlns=\"urn:test\">\n"
                          "<description><short>t</short></description>\n"
                          "<parameters>%1</parameters>\n"
                          "</deploymentDescriptor>\n")
        .arg(parameters);
}

// Builds one declaration. The three-argument arg() replaces all markers in a single pass, so a
// percent sign in the name, type or body is not taken for a marker. The body carries whatever
// belongs inside the element: a restriction, a validation, default values, or nothing at all.
QString parameter(const QString& name, const QString& type, const QString& body)
{
    return QStringLiteral("<parameter name=\"%1\" type=\"%2\" visibility=\"advanced\">%3</parameter>\n")
        .arg(name, type, body);
}

// Builds a default with a single candidate. An operating system name limits that candidate, not
// the whole parameter; to limit the parameter itself, a restriction element goes directly into the
// body given to parameter().
QString fixed(const QString& value, const QString& os = QString())
{
    // Without an operating system no restriction element is written, which makes the candidate
    // apply on all platforms.
    const QString restriction = os.isEmpty() ? QString() : QStringLiteral("<restriction os=\"%1\"/>").arg(os);
    return QStringLiteral("<defaultValues><defaultValue><fixed>%1</fixed>%2</defaultValue></defaultValues>")
        .arg(value, restriction);
}

/// The descriptor the installation ships for the global directives.
QString globalDescriptor(const TestInstallation& install)
{
    return QString::fromUtf8(install.readFile(QStringLiteral("share/descriptors/KovoGlobalDirectives.xml")));
}

} // namespace

// Reads through the shipped descriptor and INI file, with a second file in conf.d on top, and
// covers values from files, declared defaults, short and full names, and a name that has neither
// value nor default.
TEST(KParametersRegistry, GlobalDirectivesReadTypedValuesFromTheInstalledIniFile)
{
    TestInstallation install;
    // The directory comes after the main file in the list below, so the port set here has to win
    // over whatever the main file or the descriptor says.
    install.writeFile(QStringLiteral("etc/conf.d/override.ini"), "kovo.user_webserver_port=10099\nkovo.httpd_uid=33\n");
    KApplicationParametersRegistry globals(
        QStringLiteral("kovo"), globalDescriptor(install),
        {install.path(QStringLiteral("etc/KovoGlobalDirectives.ini")), install.path(QStringLiteral("etc/conf.d"))});
    QString text;
    // These starting values differ from the first results expected, 0 and false, so a read that
    // returned without writing its output would be noticed.
    int number = -1;
    bool flag = true;
    globals.getValue(QStringLiteral("install_dir"), text);
    EXPECT_EQ(text, install.root());
    globals.getValue(QStringLiteral("webserver_type"), text);
    EXPECT_EQ(text, QStringLiteral("apache"));
    globals.getValue(QStringLiteral("node_id"), number);
    EXPECT_EQ(number, 0);
    // The third argument says that the name is already complete. Without it the registry puts the
    // application name and a dot in front, so user_webserver_port and kovo.user_webserver_port
    // with true reach the same parameter.
    globals.getValue(QStringLiteral("kovo.user_webserver_port"), number, true);
    EXPECT_EQ(number, 10099);
    globals.getValue(QStringLiteral("httpd_uid"), number);
    EXPECT_EQ(number, 33);
    globals.getValue(QStringLiteral("monitor_generate_unique_events"), flag);
    // A declared name without a value fails differently from an undeclared one: this text lists
    // the INI files searched, while an unknown name is said to be not registered. The message
    // carries the full name although the short one was asked for.
    EXPECT_FALSE(flag);
    // Declared without a default and set nowhere.
    const QString undefined = thrownText([&] { globals.getValue(QStringLiteral("httpd_gid"), number); });
    EXPECT_TRUE(
        undefined.contains(QStringLiteral("The parameter 'kovo.httpd_gid' is not defined in any of the INI file(s): ")))
        << undefined.toStdString();

    // The list has the names without the application prefix and the values as texts, so a false
    // boolean appears as 0. The value manager's own list, tested further down, keeps the full
    // names.
    const INI_VALUES_LIST_t values = globals.getValuesList();
    EXPECT_TRUE(values.contains(qMakePair(QByteArray("user_webserver_port"), QByteArray("10099"))));
    EXPECT_TRUE(values.contains(qMakePair(QByteArray("monitor_generate_unique_events"), QByteArray("0"))));
    // The flag has to match the form of the name. A full name without the flag, or a short name
    // with it, is not found, rather than being recognised in either form.
    EXPECT_TRUE(globals.contains("node_id"));
    EXPECT_TRUE(globals.contains("kovo.node_id", true));
    EXPECT_FALSE(globals.contains("kovo.node_id"));
    EXPECT_FALSE(globals.contains("node_id", true));
}

// Shows how restrictions act at two levels, on a candidate default and on a whole parameter, and
// how empty, CDATA and fromParam defaults are kept. The expected results hold on a Linux platform
// that the linux-i386 restriction matches.
TEST(KParametersRegistry, DefaultsFollowThePlatformRestrictions)
{
    TestInstallation install;
    // The file must exist, since a missing path makes the constructor throw, but it holds just a
    // comment. The values read below therefore come from the descriptor's defaults.
    install.writeFile(QStringLiteral("empty.ini"), "; nothing set\n");
    KApplicationParametersRegistry globals(QStringLiteral("kovo"), globalDescriptor(install),
                                           {install.path(QStringLiteral("empty.ini"))});
    QString text;
    globals.getValue(QStringLiteral("temp_dir"), text);
    EXPECT_EQ(text, install.path(QStringLiteral("tmp")));
    globals.getValue(QStringLiteral("webserver_type"), text);
    EXPECT_EQ(text, QStringLiteral("apache"));

    // The first matching candidate wins. The Windows one is passed over; the second lists two
    // systems, and matching one of them is enough; the third has no restriction and would match
    // too, but comes too late. The result is first-linux, so reordering the candidates changes the
    // default.
    const QString candidates =
        QStringLiteral("<defaultValues>"
                       "<defaultValue><fixed>win</fixed><restriction os=\"WindowsAll\"/></defaultValue>"
                       "<defaultValue><fixed>first-linux</fixed><restriction os=\"linux-i386\"/><restriction "
                       "os=\"WindowsAll\"/></defaultValue>"
                       "<defaultValue><fixed>later</fixed></defaultValue>"
                       "</defaultValues>");
    // For t.windows and t.arm the restriction sits beside the defaults, not inside one, so it
    // removes the parameter itself. The remaining declarations vary the form of the default: an
    // empty fixed element, text mixed with CDATA, and a fromParam element without a fixed value.
    KParametersRegistry registry(document(
        parameter(QStringLiteral("t.pick"), QStringLiteral("string"), candidates) +
        parameter(QStringLiteral("t.windows"), QStringLiteral("string"),
                  QStringLiteral("<restriction os=\"WindowsAll\"/>") + fixed(QStringLiteral("x"))) +
        parameter(QStringLiteral("t.arm"), QStringLiteral("int"),
                  QStringLiteral("<restriction os=\"linux-armhf\"/>") + fixed(QStringLiteral("1"))) +
        parameter(QStringLiteral("t.empty"), QStringLiteral("string"),
                  QStringLiteral("<defaultValues><defaultValue><fixed/></defaultValue></defaultValues>")) +
        parameter(QStringLiteral("t.cdata"), QStringLiteral("string"), fixed(QStringLiteral("a<![CDATA[<b>]]>c"))) +
        parameter(QStringLiteral("t.from"), QStringLiteral("int"),
                  QStringLiteral("<defaultValues><defaultValue><fromParam/></defaultValue></defaultValues>"))));
    EXPECT_EQ(registry.findParameterDescriptor(QStringLiteral("t.pick")).defaultValue(), QStringLiteral("first-linux"));
    EXPECT_FALSE(registry.isParameterRegistered(QStringLiteral("t.windows")));
    EXPECT_FALSE(registry.isParameterRegistered(QStringLiteral("t.arm")));
    // A parameter dropped by its restriction fails with the same text as one that was never
    // declared; a caller cannot tell the two apart.
    EXPECT_TRUE(throwsEndingWith([&] { registry.findParameterDescriptor(QStringLiteral("t.windows")); },
                                 QStringLiteral("The parameter t.windows is not registered")));
    // Empty and null defaults mean different things. An empty fixed element gives an empty,
    // non-null string, a real default that prints as nothing after the equals sign; a null string
    // stands for no default and prints as [not specified].
    const KParameterDescriptor empty = registry.findParameterDescriptor(QStringLiteral("t.empty"));
    EXPECT_TRUE(empty.defaultValue().isEmpty());
    EXPECT_FALSE(empty.defaultValue().isNull());
    EXPECT_EQ(empty.toString(),
              QStringLiteral("instance of KParameterDescriptor: type=QString, name=t.empty, defaultValue="));
    EXPECT_EQ(registry.findParameterDescriptor(QStringLiteral("t.cdata")).defaultValue(), QStringLiteral("a<b>c"));
    // A fromParam element is enough for the declaration to be accepted, yet it leaves the default
    // unspecified. A candidate holding neither fixed nor fromParam makes the construction fail, as
    // the next test shows.
    EXPECT_EQ(registry.findParameterDescriptor(QStringLiteral("t.from")).toString(),
              QStringLiteral("instance of KParameterDescriptor: type=int, name=t.from, defaultValue=[not specified]"));
    EXPECT_EQ(KParameterDescriptor().toString(),
              QStringLiteral("instance of KParameterDescriptor: type=, name=, defaultValue=[not specified]"));
}

// Errors in a descriptor surface as an exception from the constructor, so no partly filled
// registry is left to use. The unknown type case puts a valid declaration first to show that it
// does not rescue the document.
TEST(KParametersRegistry, BadDocumentsFailTheWholeConstruction)
{
    // One faulty document with the end of the text it has to throw; the name is printed when the
    // expectation fails, to tell the cases apart.
    struct Case
    {
        const char* name;
        QString xml;
        QString message;
    };
    // The position in the first message counts to the end of the mismatched closing tag: 22
    // characters for the root tag, 12 for the parameters tag and 23 for the closing tag make
    // column 57. Editing that XML moves the number. A missing type attribute is reported with the
    // word type where the unsupported type would stand, and a default limited to another platform
    // counts as no default.
    const Case cases[] = {
        {"not well-formed", QStringLiteral("<deploymentDescriptor><parameters></deploymentDescriptor>"),
         QStringLiteral("Can't parse XML document (error: tag mismatch, line: 1, columd: 57)")},
        {"unknown type",
         document(parameter(QStringLiteral("a.ok"), QStringLiteral("int"), fixed(QStringLiteral("1"))) +
                  parameter(QStringLiteral("a.bad"), QStringLiteral("integer"), fixed(QStringLiteral("1")))),
         QStringLiteral("Unsupported parameter type: integer")},
        {"no type attribute",
         document(QStringLiteral("<parameter name=\"a.x\">") + fixed(QStringLiteral("1")) +
                  QStringLiteral("</parameter>")),
         QStringLiteral("Unsupported parameter type: type")},
        {"only foreign defaults",
         document(parameter(QStringLiteral("a.win"), QStringLiteral("string"),
                            fixed(QStringLiteral("c:"), QStringLiteral("WindowsAll")))),
         QStringLiteral("neither <fixed>, no <fromParam> were not found to specify a defaultValue of a.win")},
        {"no defaultValues", document(parameter(QStringLiteral("a.none"), QStringLiteral("int"), QString())),
         QStringLiteral("neither <fixed>, no <fromParam> were not found to specify a defaultValue of a.none")},
        {"candidate without value",
         document(parameter(QStringLiteral("a.hollow"), QStringLiteral("int"),
                            QStringLiteral("<defaultValues><defaultValue/></defaultValues>"))),
         QStringLiteral("neither <fixed>, no <fromParam> were not found to specify a defaultValue of a.hollow")},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(throwsEndingWith([&] { KParametersRegistry registry(c.xml); }, c.message)) << c.name;

    // A document without the expected elements declares nothing.
    KParametersRegistry other(QStringLiteral("<something><parameters/></something>"));
    // A different root element is no error, unlike XML that cannot be parsed: construction
    // succeeds and the hash is simply empty.
    EXPECT_TRUE(other.getParametersHash().isEmpty());
}

// Separates three outcomes of a typed read: a text that does not convert to a number gives 0, a
// variable of an unsuitable type throws, and a boolean text outside the accepted words throws as
// well.
TEST(KParametersRegistry, TypedReadsCheckTheDeclaredType)
{
    TestInstallation install;
    install.writeFile(QStringLiteral("t.ini"),
                      "t.count=abc\nt.real=2.5\nt.one=1\nt.word=On\nt.off=OFF\nt.true=true\nt.TRUE=TRUE\nt.blank=\n");
    // The names t.true and t.TRUE differ in case alone and are separate parameters. The name t.dup
    // is declared twice with different types to show which declaration stays in force.
    const QString xml =
        document(parameter(QStringLiteral("t.count"), QStringLiteral("int"), fixed(QStringLiteral("0"))) +
                 parameter(QStringLiteral("t.real"), QStringLiteral("float"), fixed(QStringLiteral("0"))) +
                 parameter(QStringLiteral("t.one"), QStringLiteral("int"), fixed(QStringLiteral("0"))) +
                 parameter(QStringLiteral("t.word"), QStringLiteral("boolean"), fixed(QStringLiteral("0"))) +
                 parameter(QStringLiteral("t.off"), QStringLiteral("boolean"), fixed(QStringLiteral("1"))) +
                 parameter(QStringLiteral("t.true"), QStringLiteral("boolean"), fixed(QStringLiteral("0"))) +
                 parameter(QStringLiteral("t.TRUE"), QStringLiteral("boolean"), fixed(QStringLiteral("0"))) +
                 parameter(QStringLiteral("t.blank"), QStringLiteral("boolean"), fixed(QStringLiteral("0"))) +
                 parameter(QStringLiteral("t.dup"), QStringLiteral("int"), fixed(QStringLiteral("1"))) +
                 parameter(QStringLiteral("t.dup"), QStringLiteral("string"), fixed(QStringLiteral("later"))));
    KApplicationParametersRegistry registry(QStringLiteral("t"), xml, {install.path(QStringLiteral("t.ini"))});

    int number = -1;
    double real = 0;
    bool flag = false;
    QString text;
    // The text abc does not convert, so the read gives 0 without throwing. The default here is 0
    // too; the integer test below uses a default of 5 to show that the 0 comes from the
    // conversion.
    registry.getValue(QStringLiteral("count"), number);
    EXPECT_EQ(number, 0);
    // The target type is checked against the declaration, so even a text such as abc cannot be
    // fetched as a string from an int parameter. The message names the C++ type, which is why a
    // parameter declared float appears as double in the next check.
    EXPECT_TRUE(throwsEndingWith([&] { registry.getValue(QStringLiteral("count"), text); },
                                 QStringLiteral("Can't provide the value 'abc' as 'QString' (parameter name: t.count, "
                                                "declared type: int)")));
    EXPECT_TRUE(throwsEndingWith([&] { registry.getValue(QStringLiteral("real"), number); },
                                 QStringLiteral("Can't provide the value '2.5' as 'int' (parameter name: t.real, "
                                                "declared type: double)")));
    // The base registry holds declarations and gets its values from a manager added to it, here a
    // local passed by address that has to stay alive while plain is read. The manager in turn
    // takes the declarations, from which it fills in defaults. Names are full here, since this
    // class is given no application name.
    KParametersRegistry plain(xml);
    KIniFileValuesManager values({install.path(QStringLiteral("t.ini"))}, plain.getParametersHash());
    plain.addParameterValuesManager(&values);
    plain.getValue(QStringLiteral("t.real"), real);
    EXPECT_DOUBLE_EQ(real, 2.5);
    // The later of two declarations replaces the earlier one, type included. Had the int
    // declaration stayed, this string read would throw as it does for t.count; no file sets the
    // name, so the text is the second default.
    registry.getValue(QStringLiteral("dup"), text);
    EXPECT_EQ(text, QStringLiteral("later"));

    // A short name whose text in the INI file has to read as the given boolean. The name one is
    // declared int, which shows that an int parameter can be read into a bool.
    struct BoolCase
    {
        const char* shortName;
        bool expected;
    };
    for (const BoolCase& c : {BoolCase{"one", true}, BoolCase{"word", true}, BoolCase{"off", false}}) {
        // Starting from the opposite value makes the check fail if the read leaves the flag
        // untouched.
        flag = !c.expected;
        registry.getValue(QString::fromLatin1(c.shortName), flag);
        EXPECT_EQ(flag, c.expected) << c.shortName;
    }
    // The accepted boolean words ignore case, as On and OFF show above, but true is not among them
    // in either spelling, and neither is a blank value. Such texts throw instead of falling back
    // to false or to the declared default of 0.
    for (const char* rejected : {"true", "TRUE", "blank"}) {
        const QString name = QStringLiteral("t.%1").arg(QString::fromLatin1(rejected));
        // The blank entry has nothing after its equals sign, so the message shows an empty pair of
        // quotes; for the other two the value is spelled like the last part of the name.
        const QString value =
            QString::fromLatin1(rejected) == QLatin1String("blank") ? QString() : QString::fromLatin1(rejected);
        EXPECT_TRUE(throwsEndingWith(
            [&] { registry.getValue(name, flag, true); },
            QStringLiteral("The provided value of %1 ('%2') is not convertible to the declared type bool")
                .arg(name, value)));
    }
    // The prefix is added before the lookup, so the message speaks of t.unknown although unknown
    // was asked for.
    EXPECT_TRUE(throwsEndingWith([&] { registry.getValue(QStringLiteral("unknown"), text); },
                                 QStringLiteral("The parameter t.unknown is not registered")));
}

// Pins the limits of int conversion: a text is taken whole or not at all, and one outside the
// 32-bit range gives 0 rather than a wrapped or clamped number.
TEST(KParametersRegistry, IntegerReadsOfTextsBeyondThirtyTwoBitsGiveZero)
{
    // A text as it stands in the INI file and the int that a read of it has to give.
    struct Case
    {
        const char* text;
        int expected;
    };
    // The smallest int is written as a subtraction because 2147483648 does not fit an int, so
    // negating that literal would not be an int expression. The pairs around the limits show the
    // cut: 2147483647 is kept, while 2147483648 gives 0. Surrounding blanks and a plus sign are
    // accepted, trailing letters are not, and an empty value counts as set, giving 0 instead of
    // the default.
    const Case cases[] = {
        {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1}, {" 12 ", 12}, {"+7", 7},
        {"2147483648", 0},          {"3000000000", 0},                {"-2147483649", 0}, {"99999999999999999999", 0},
        {"12abc", 0},               {"", 0},
    };
    TestInstallation install;
    QByteArray ini;
    QString parameters;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        // The quotes make the blanks part of the value: index 2 writes t.n2 = " 12 ". The index
        // ties each line to its declaration and to the read below, so the three places have to
        // build the name alike.
        ini += "t.n" + QByteArray::number(int(i)) + " = \"" + cases[i].text + "\"\n";
        // No expected result is 5, so a read that wrongly fell back to the default would fail in
        // each case. The -1 set before each read does the same for an output left unwritten.
        parameters += parameter(QStringLiteral("t.n%1").arg(i), QStringLiteral("int"), fixed(QStringLiteral("5")));
    }
    install.writeFile(QStringLiteral("n.ini"), ini);
    KApplicationParametersRegistry registry(QStringLiteral("t"), document(parameters),
                                            {install.path(QStringLiteral("n.ini"))});
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        int number = -1;
        registry.getValue(QStringLiteral("n%1").arg(i), number);
        EXPECT_EQ(number, cases[i].expected) << "'" << cases[i].text << "'";
    }
}

// Covers the value manager alone: which file answers when several set a name, which files of a
// directory are read, when a default steps in, and how later changes are merged.
TEST(KIniFileValuesManager, LaterFilesAnswerAndDefaultsFillTheGaps)
{
    TestInstallation install;
    install.writeFile(QStringLiteral("one.ini"), "x.shared=from-one\nx.only_one=1\n");
    install.writeFile(QStringLiteral("two.ini"), "x.shared=from-two\nx.undeclared=u\n");
    // The file b.ini is written before A.ini, yet its value is expected, so the answer follows the
    // reading order within the directory and not the order of creation. README is read despite
    // having no ini extension; the hidden file and the one in the subdirectory are left out.
    install.writeFile(QStringLiteral("dir/b.ini"), "x.dir=from-b\n");
    install.writeFile(QStringLiteral("dir/A.ini"), "x.dir=from-A\n");
    install.writeFile(QStringLiteral("dir/README"), "x.readme=read\n");
    install.writeFile(QStringLiteral("dir/.hidden.ini"), "x.hidden=1\n");
    install.writeFile(QStringLiteral("dir/sub/c.ini"), "x.sub=1\n");

    // The hash is keyed by full name and matters here for the defaults. Files may set names that
    // are missing from it, as x.undeclared does, and those are answered all the same.
    QHash<QString, KParameterDescriptor> declared;
    declared.insert(QStringLiteral("x.shared"),
                    KParameterDescriptor(QVariant::String, QStringLiteral("x.shared"), QStringLiteral("default")));
    declared.insert(QStringLiteral("x.defaulted"),
                    KParameterDescriptor(QVariant::String, QStringLiteral("x.defaulted"), QStringLiteral("d")));
    declared.insert(QStringLiteral("x.emptydefault"),
                    KParameterDescriptor(QVariant::String, QStringLiteral("x.emptydefault"), QLatin1String("")));
    // The null string means that no default was declared, so reading this name throws, whereas
    // x.emptydefault answers with an empty text.
    declared.insert(QStringLiteral("x.nodefault"),
                    KParameterDescriptor(QVariant::Int, QStringLiteral("x.nodefault"), QString()));

    // Paths are read in the order given and a later one overrides name by name: x.shared comes
    // from two.ini, while x.only_one survives from one.ini because nothing after it sets that
    // name.
    KIniFileValuesManager values({install.path(QStringLiteral("one.ini")), install.path(QStringLiteral("two.ini")),
                                  install.path(QStringLiteral("dir"))},
                                 declared);
    EXPECT_EQ(values.getValue(QStringLiteral("x.shared")), QStringLiteral("from-two"));
    EXPECT_EQ(values.getValue(QStringLiteral("x.only_one")), QStringLiteral("1"));
    EXPECT_EQ(values.getValue(QStringLiteral("x.dir")), QStringLiteral("from-b"));
    EXPECT_EQ(values.getValue(QStringLiteral("x.readme")), QStringLiteral("read"));
    EXPECT_EQ(values.getValue(QStringLiteral("x.undeclared")), QStringLiteral("u"));
    EXPECT_EQ(values.getValue(QStringLiteral("x.defaulted")), QStringLiteral("d"));
    // Qt treats a null and an empty string as equal in this comparison, so the check asks for an
    // empty text and for no exception, not for a particular one of the two.
    EXPECT_EQ(values.getValue(QStringLiteral("x.emptydefault")), QString());
    EXPECT_FALSE(values.containsValue(QStringLiteral("x.hidden")));
    EXPECT_FALSE(values.containsValue(QStringLiteral("x.sub")));
    EXPECT_TRUE(values.getValuesList().contains(qMakePair(QByteArray("x.undeclared"), QByteArray("u"))));

    // The message lists the files that were read, with those found in the directory named one by
    // one, so an operator can see where a value could have been set.
    const QString missing = thrownText([&] { values.getValue(QStringLiteral("x.nodefault")); });
    EXPECT_TRUE(
        missing.contains(QStringLiteral("The parameter 'x.nodefault' is not defined in any of the INI file(s): ")));
    for (const char* file : {"one.ini", "two.ini", "dir/A.ini", "dir/b.ini", "dir/README"})
        EXPECT_TRUE(missing.contains(install.path(QString::fromLatin1(file)))) << file;

    // Setting a value changes the manager's memory and leaves the file alone, which the comparison
    // of two.ini confirms. A name that is neither declared nor set in a file can be added in the
    // same way.
    values.setValue(QStringLiteral("x.shared"), QStringLiteral("in-memory"));
    EXPECT_EQ(values.getValue(QStringLiteral("x.shared")), QStringLiteral("in-memory"));
    EXPECT_EQ(install.readFile(QStringLiteral("two.ini")), QByteArray("x.shared=from-two\nx.undeclared=u\n"));
    values.setValue(QStringLiteral("x.brand_new"), QStringLiteral("n"));
    EXPECT_TRUE(values.containsValue(QStringLiteral("x.brand_new")));
    EXPECT_EQ(values.getValue(QStringLiteral("x.brand_new")), QStringLiteral("n"));

    // Reading a file again lets it take over the names it sets.
    install.writeFile(QStringLiteral("one.ini"), "x.shared=one-again\n");
    // Reading a file merges it into what is already held. The new x.shared replaces even the value
    // set in memory, but x.only_one, now gone from the file, keeps its old 1, so reading again
    // does not remove names.
    values.addIniFile(QFileInfo(install.path(QStringLiteral("one.ini"))));
    EXPECT_EQ(values.getValue(QStringLiteral("x.shared")), QStringLiteral("one-again"));
    EXPECT_EQ(values.getValue(QStringLiteral("x.only_one")), QStringLiteral("1"));
}

// Each way of handing over a path has its own error text, naming the path that failed: one for
// paths given to a constructor, one for addIniFile and one for addIniDir.
TEST(KIniFileValuesManager, UnreadablePathsFailWithTheirMessages)
{
    TestInstallation install;
    const QString missing = install.path(QStringLiteral("nowhere.ini"));
    EXPECT_TRUE(
        throwsEndingWith([&] { KIniFileValuesManager values({missing}, {}); },
                         QStringLiteral("Error to access the %1 file (is not a regular file/directory or it does "
                                        "not exists)")
                             .arg(missing)));
    // The application registry lets the manager's failure through with the same text, even when
    // its descriptor declares nothing.
    EXPECT_TRUE(throwsEndingWith(
        [&] { KApplicationParametersRegistry r(QStringLiteral("kovo"), document(QString()), {missing}); },
        QStringLiteral("Error to access the %1 file (is not a regular file/directory or it does "
                       "not exists)")
            .arg(missing)));

    // A manager without files or declarations is valid; paths can be added later, and a failed
    // addition leaves it usable, as the last check of this test shows.
    KIniFileValuesManager values({}, {});
    EXPECT_TRUE(throwsEndingWith([&] { values.addIniFile(QFileInfo(missing)); },
                                 QStringLiteral("Error to access the %1 file (is not a regular file, does not exists, "
                                                "wrong permissions or is not readable)")
                                     .arg(missing)));
    // The file exists here, so the failure comes from its not being a directory.
    EXPECT_TRUE(throwsEndingWith(
        [&] { values.addIniDir(QFileInfo(install.path(QStringLiteral("etc/KovoGlobalDirectives.ini")))); },
        QStringLiteral("Error to access the %1 file (is not a directory file, does not exists, "
                       "wrong permissions or is not readable)")
            .arg(install.path(QStringLiteral("etc/KovoGlobalDirectives.ini")))));
    // With no file read the list in the message is empty, so the text ends right after the colon
    // and the space.
    EXPECT_TRUE(throwsEndingWith([&] { values.getValue(QStringLiteral("a.b")); },
                                 QStringLiteral("The parameter 'a.b' is not defined in any of the INI file(s): ")));
}

// What an operator mistyped is said, one text per line with the file, the
// line and the name, and the value that is used; the values stay as they are.
TEST(KApplicationParametersRegistry, CheckValuesNamesUnknownKeysAndValuesThatDoNotConvert)
{
    TestInstallation install;
    // Both limits are given here, which the check words as 1 to 1000; d.floor below declares just
    // a minimum and is worded as at least 5.
    const QString range = QStringLiteral("<validation><range><min>1</min><max>1000</max></range></validation>");
    const QString descriptor = document(
        parameter(QStringLiteral("d.interval"), QStringLiteral("int"), range + fixed(QStringLiteral("2"))) +
        parameter(QStringLiteral("d.floor"), QStringLiteral("int"),
                  QStringLiteral("<validation><range><min>5</min></range></validation>") + fixed(QStringLiteral("0"))) +
        parameter(QStringLiteral("d.level"), QStringLiteral("int"),
                  QStringLiteral("<validation><enums><enum>0</enum><enum>1</enum><enum>2</enum></enums></validation>") +
                      fixed(QStringLiteral("1"))) +
        parameter(QStringLiteral("d.mode"), QStringLiteral("string"),
                  QStringLiteral("<validation><enums><enum>all</enum><enum>errors</enum></enums></validation>") +
                      fixed(QStringLiteral("errors"))) +
        parameter(QStringLiteral("d.ratio"), QStringLiteral("float"), fixed(QStringLiteral("0.5"))) +
        parameter(QStringLiteral("d.flag"), QStringLiteral("boolean"), fixed(QStringLiteral("1"))) +
        parameter(QStringLiteral("d.name"), QStringLiteral("string"), fixed(QString())));
    install.writeFile(QStringLiteral("etc/d.ini"), "; the daemon\n"
                                                   "d.intervl=1\n"
                                                   "d.interval=1x\n"
                                                   "d.level=7\n"
                                                   "d.mode=All\n"
                                                   "d.ratio=half\n"
                                                   "d.flag=maybe\n"
                                                   "d.name=anything goes\n"
                                                   "d.floor=0\n"
                                                   "d.node_id=3\n"
                                                   "other.key=1\n"
                                                   "\n"
                                                   "d.interval=-5\n");
    // This file is read after etc/d.ini and replaces its d.flag=maybe and d.level=7 with good
    // values, so those two lines are left out of the expected list.
    install.writeFile(QStringLiteral("etc/conf.d/d.ini"), "d.flag=ON\nd.level=2\n");
    const QString file = install.path(QStringLiteral("etc/d.ini"));
    KApplicationParametersRegistry registry(QStringLiteral("d"), descriptor,
                                            {file, install.path(QStringLiteral("etc/conf.d"))});
    // The whole list is compared, in line order, so a surplus message fails the test as much as a
    // missing one. Enumerated values are compared with case, which is why All does not pass for
    // all.
    const QStringList expected{
        file + QStringLiteral(":2: d.intervl is no directive of d; its value is not used"),
        file + QStringLiteral(":5: d.mode=All is not one of all, errors; All is used"),
        file + QStringLiteral(":6: d.ratio=half is not a number; 0 is used"),
        file + QStringLiteral(":11: other.key does not begin with d.; its value is not used"),
        // The last line of a name is the one that counts; the default lies
        // outside the range and is no mistake.
        file + QStringLiteral(":13: d.interval=-5 lies outside its range (1 to 1000); -5 is used"),
    };
    EXPECT_EQ(registry.checkValues({QStringLiteral("d.node_id")}), expected);
    int number = 0;
    registry.getValue(QStringLiteral("interval"), number);
    EXPECT_EQ(number, -5) << "ranges are not enforced";

    // The file read later serves d.flag and d.level: nothing to say of them
    // here; what it would be told on its own lines.
    install.writeFile(QStringLiteral("etc/d.ini"), "d.interval=12x\nd.flag=maybe\nd.level=9\nd.floor=3\n");
    // Without conf.d nothing overrides the file, so faults in d.flag and d.level now show. The
    // messages state the consequences: a number that does not convert reads as 0, a boolean that
    // does not makes the read throw, and a value outside its enumeration or range is used as it
    // is. The 3 of d.floor is reported because it differs from the default of 0.
    KApplicationParametersRegistry alone(QStringLiteral("d"), descriptor, {file});
    EXPECT_EQ(
        alone.checkValues(),
        (QStringList{file + QStringLiteral(":1: d.interval=12x is not a whole number; 0 is used"),
                     file + QStringLiteral(":2: d.flag=maybe is not one of 1, 0, yes, no, on, off; reading it fails"),
                     file + QStringLiteral(":3: d.level=9 is not one of 0, 1, 2; 9 is used"),
                     file + QStringLiteral(":4: d.floor=3 lies outside its range (at least 5); 3 is used")}));
    // The variable still holds -5 from the earlier read, so finding 0 proves that this read wrote
    // its result.
    alone.getValue(QStringLiteral("interval"), number);
    EXPECT_EQ(number, 0);
}

// Lines that give no value are said with the others, by line; names another
// reader takes from the same file, alone or by prefix, are not.
TEST(KApplicationParametersRegistry, CheckValuesNamesLinesThatGiveNoValue)
{
    TestInstallation install;
    const QString descriptor = document(parameter(QStringLiteral("d.name"), QStringLiteral("string"), fixed(QString())));
    install.writeFile(QStringLiteral("etc/d.ini"), "d.name=x\n"
                                                   "d.name y\n"
                                                   "[d]\n"
                                                   "d.nme=1\n"
                                                   "d.name=\"open\n"
                                                   "dd.name=1\n"
                                                   "kovo.log_dir=/tmp\n"
                                                   "d.node_id=4\n"
                                                   "=1\n");
    const QString file = install.path(QStringLiteral("etc/d.ini"));
    const KApplicationParametersRegistry registry(QStringLiteral("d"), descriptor, {file});
    EXPECT_EQ(registry.checkValues({QStringLiteral("kovo."), QStringLiteral("d.node_id")}),
              (QStringList{
                  file + QStringLiteral(":2: \"d.name y\" is no name=value line; it is not used"),
                  file + QStringLiteral(":3: [d]: this file has no sections; the lines after it are read as if it "
                                        "were not there"),
                  file + QStringLiteral(":4: d.nme is no directive of d; its value is not used"),
                  file + QStringLiteral(":5: d.name=\"open: the value's double quote is not closed; the line is not "
                                        "used"),
                  file + QStringLiteral(":6: dd.name does not begin with d.; its value is not used"),
                  file + QStringLiteral(":9: \"=1\" is no name=value line; it is not used"),
              }));
    QString value;
    registry.getValue(QStringLiteral("name"), value);
    EXPECT_EQ(value, QStringLiteral("x")) << "a skipped line changes no value";
}

// A file's name is said as it is, whatever it holds.
TEST(KApplicationParametersRegistry, CheckValuesNamesAFileHoldingPercentSigns)
{
    TestInstallation install;
    const QString descriptor =
        document(parameter(QStringLiteral("d.name"), QStringLiteral("string"), fixed(QString())));
    // The first two names contain what QString::arg() takes for place markers. If a message were
    // built by successive arg() calls with the file inserted first, the next call would replace
    // the %1 inside the path. The third checks that a doubled percent sign stays doubled. The
    // expected text is concatenated for the same reason.
    for (const char* name : {"etc/d%1.ini", "etc/d%2F.ini", "etc/d%%.ini"}) {
        install.writeFile(QLatin1String(name), "d.nme=1\n");
        const QString file = install.path(QLatin1String(name));
        const KApplicationParametersRegistry registry(QStringLiteral("d"), descriptor, {file});
        EXPECT_EQ(registry.checkValues(),
                  QStringList{file + QStringLiteral(":1: d.nme is no directive of d; its value is not used")});
    }
}

// A level that does not convert or lies outside its values takes the
// declared default, and the check says so; a good one is taken as it is.
TEST(KApplicationParametersRegistry, WrongLevelsTakeTheDefault)
{
    TestInstallation install;
    // The four parameters share this body: the values 0 to 3 are allowed and the default is 2.
    // That default differs from the 0 an unconvertible number gives in getValue, so the results
    // below show which rule applied.
    const QString levels =
        QStringLiteral("<validation><enums><enum>0</enum><enum>1</enum><enum>2</enum><enum>3</enum></enums>"
                       "</validation>") +
        fixed(QStringLiteral("2"));
    const QString descriptor = document(parameter(QStringLiteral("d.a"), QStringLiteral("int"), levels) +
                                        parameter(QStringLiteral("d.b"), QStringLiteral("int"), levels) +
                                        parameter(QStringLiteral("d.c"), QStringLiteral("int"), levels) +
                                        parameter(QStringLiteral("d.d"), QStringLiteral("int"), levels));
    // The name d.d is left out on purpose: it takes its default of 2 like the faulty ones, but the
    // check says nothing of it, since no line sets it.
    install.writeFile(QStringLiteral("etc/d.ini"), "d.a=abc\nd.b=-5\nd.c=3\n");
    const QString file = install.path(QStringLiteral("etc/d.ini"));
    const KApplicationParametersRegistry registry(QStringLiteral("d"), descriptor, {file});
    // The text abc fails to convert, and -5 converts but is not an allowed level; both end at 2.
    // Through getValue a convertible number outside its declaration is handed over unchanged.
    EXPECT_EQ(registry.levelValue(QStringLiteral("a")), 2);
    EXPECT_EQ(registry.levelValue(QStringLiteral("b")), 2);
    EXPECT_EQ(registry.levelValue(QStringLiteral("c")), 3);
    EXPECT_EQ(registry.levelValue(QStringLiteral("d")), 2);
    // The levels are read before the check. In the earlier test, where no name is read with
    // levelValue, d.level=9 is reported with 9 being used; here the messages name the default 2,
    // so keep the reads in front when changing this test.
    EXPECT_EQ(registry.checkValues(),
              (QStringList{file + QStringLiteral(":1: d.a=abc is not a whole number; the default 2 is used"),
                           file + QStringLiteral(":2: d.b=-5 is not one of 0, 1, 2, 3; the default 2 is used")}));
}

// The global directives file, which every component reads for its own
// names: each line that gives no value and each value of a declared name
// that does not convert or lies outside its declaration is said once, with
// the value used; a value that does not convert reads as the declared
// default. Names of other components, and the lines of a file read before
// (its component checks them), are no fault here.
TEST(KApplicationParametersRegistry, GlobalDirectivesSayTheirMistakesAndReadDefaultsForWhatDoesNotConvert)
{
    TestInstallation install;
    // Pairs a line appended to the global file with the message it has to cause, without the file
    // and line number that the loop below puts in front.
    const struct
    {
        const char* line;
        const char* said; // empty: nothing is said
    } lines[] = {
        {"kovo.user_webserver_port 10090", "\"kovo.user_webserver_port 10090\" is no name=value line; it is not used"},
        {"[kovo]", "[kovo]: this file has no sections; the lines after it are read as if it were not there"},
        {"kovo.user_webserver_port=80x",
         "kovo.user_webserver_port=80x is not a whole number; the default 10083 is used"},
        {"kovo.node_id=-3", "kovo.node_id=-3 lies outside its range (0 to 2147483647); -3 is used"},
        {"kovo.monitor_generate_unique_events=maybe",
         "kovo.monitor_generate_unique_events=maybe is not one of 1, 0, yes, no, on, off; the default 0 is used"},
        {"kovo.httpd_uid=www", "kovo.httpd_uid=www is not a whole number; 0 is used"},
        {"kovo.webserver_type=lighttpd",
         "kovo.webserver_type=lighttpd is not one of apache, nginx, iis; lighttpd is used"},
        {"kovo.log_dir=\"/var/log",
         "kovo.log_dir=\"/var/log: the value's double quote is not closed; the line is not used"},
        {"kovo.enable_privacy=1", ""},
        {"kovo_gui.version=9", ""},
        {"kovo.httpd_gid=33", ""},
    };
    // The shipped file is kept and the cases are appended, so its own lines have to pass the check
    // without a message, and the appended values override what it sets.
    const QString file = install.path(QStringLiteral("etc/KovoGlobalDirectives.ini"));
    QByteArray text = install.readFile(QStringLiteral("etc/KovoGlobalDirectives.ini"));
    int number = text.count('\n');
    QStringList expected;
    for (const auto& l : lines) {
        text += QByteArray(l.line) + '\n';
        ++number;
        // An empty message adds nothing to the list but the line has still been counted, which
        // keeps the numbers of later lines right. The three-argument arg() inserts the path in one
        // pass, so percent signs in it do no harm.
        if (*l.said)
            expected << QStringLiteral("%1:%2: %3").arg(file, QString::number(number), QString::fromUtf8(l.said));
    }
    install.writeFile(QStringLiteral("etc/KovoGlobalDirectives.ini"), text);
    // Holds a line without a value and a port of 1. Neither may show up below: the lines of this
    // file are not checked here, and its port must not win over the global file, which is read
    // later.
    install.writeFile(QStringLiteral("etc/d.ini"), "no value here\nkovo.user_webserver_port=1\nkovo_gui.theme=x\n");

    // This form takes the global file on its own and, as the last argument, the files read before
    // it. It also brings the milder rule for faulty texts tested here: they read as the declared
    // default where there is one.
    const KApplicationParametersRegistry globals(KApplicationParametersRegistry::GlobalDirectives(),
                                                 globalDescriptor(install), file,
                                                 {install.path(QStringLiteral("etc/d.ini"))});
    EXPECT_EQ(globals.checkValues(), expected);
    // Each starting value differs from the result expected for it, so a read that does not write
    // its output cannot pass.
    int port = 0;
    int node = 0;
    int uid = -1;
    int gid = 0;
    bool unique = true;
    QString type;
    globals.getValue(QStringLiteral("user_webserver_port"), port);
    globals.getValue(QStringLiteral("node_id"), node);
    globals.getValue(QStringLiteral("httpd_uid"), uid);
    globals.getValue(QStringLiteral("httpd_gid"), gid);
    globals.getValue(QStringLiteral("monitor_generate_unique_events"), unique);
    globals.getValue(QStringLiteral("webserver_type"), type);
    QString logDir;
    globals.getValue(QStringLiteral("log_dir"), logDir);
    EXPECT_EQ(logDir, install.path(QStringLiteral("var/log"))) << "a line that is not used gives no value";
    // The four numbers show separate rules. The port text 80x does not convert and gives the
    // default 10083; -3 converts and is used although it is out of range; www does not convert
    // and, with no default declared for that name, gives 0; 33 is good and taken as it is.
    EXPECT_EQ(port, 10083);
    EXPECT_EQ(node, -3);
    EXPECT_EQ(uid, 0);
    EXPECT_EQ(gid, 33);
    EXPECT_FALSE(unique);
    EXPECT_EQ(type, QStringLiteral("lighttpd"));

    // A component's own file keeps its rules: 0 for what does not convert.
    const KApplicationParametersRegistry own(QStringLiteral("kovo"), globalDescriptor(install), {file});
    // The same file and descriptor, passed in the ordinary form, give 0 for 80x instead of 10083.
    // The choice of constructor decides the rule, so exchanging one form for the other changes
    // what faulty lines mean.
    own.getValue(QStringLiteral("user_webserver_port"), port);
    EXPECT_EQ(port, 0);
}
