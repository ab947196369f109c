// The package handler on packages built by the test: unpacking into a
// private directory below <temp>/apd/, the descriptor read (XML before JSON),
// metadata, persistent resources rewritten, the scripts directory moved out,
// clean-up; the metadata read that unpacks only descriptor and logo; and
// hostile packages (escaping entries, descriptor paths that leave the
// package, no descriptor, no archive), each refused with its message and
// leaving nothing behind.
#include "DeploymentLogTest.h"
#include "KDCommon.h"
#include "KDPackageHandler.h"
#include "KDTempResource.h"
#include "TestFiles.h"
#include "ThrownText.h"
#include "ZipArchive.h"
#include "ZipFixture.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace
{
// Wraps the given child elements in a version 2.0 package root and returns UTF-8 bytes. The
// children go in verbatim, so they must already be valid XML markup. Tests also compare these same
// bytes with the descriptor text the handler keeps, so a change here moves both sides together.
QByteArray descriptor(const QString& children)
{
    return (QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<package version=\"2.0\">") + children +
            QStringLiteral("</package>\n"))
        .toUtf8();
}

// The odd spellings are deliberate input: a docroot with "/./" and a trailing slash, an appdir
// with a leading slash, and persistent resources written with a leading slash, without one, with
// backslashes and with a trailing slash. The first test spells out what each becomes.
const QString kShop = QStringLiteral(
    "<name>shop</name><version><release>2.1.0</release></version>"
    "<icon>images/logo.png</icon><eula>docs/eula.txt</eula>"
    "<appdir>/myapp</appdir><docroot>myapp/./public/</docroot><scriptsdir>scripts</scriptsdir>"
    "<healthcheck>/health.php</healthcheck>"
    "<parameters><parameter id=\"admin\" display=\"Admin\" required=\"true\" type=\"string\">"
    "<defaultvalue>root</defaultvalue></parameter></parameters>"
    "<variables><variable name=\"SHOP_ENV\" value=\"prod\"/></variables>"
    "<persistentresources><resource>/myapp/data/cache</resource><resource>myapp/conf</resource>"
    "<resource>\\myapp\\x</resource><resource>myapp/uploads/</resource></persistentresources>");

class KDPackageHandlerTest : public DeploymentLogTest
{
protected:
    QString apd() const { return path(QStringLiteral("apd")); }
    // Hidden entries must be listed, because the handler's own directories start with a dot;
    // without that filter each emptiness check would pass over leftovers. A base directory that
    // does not exist also gives an empty list, so its presence needs a check of its own.
    QStringList apdContents() const
    {
        return QDir(apd()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }
    // The fixture path lies beside apd/, not inside it, so building a package cannot disturb the
    // leftover checks.
    QByteArray package(const ZipFixture::Entries& entries) const
    {
        return ZipFixture::bytes(path(QStringLiteral("fixture.zip")), entries);
    }
    // Packages that must exist at the same time need different names, since the default name
    // points to one and the same file. A failed write is reported but does not stop the test; the
    // path is returned either way.
    QString packageFile(const ZipFixture::Entries& entries, const QString& name = QStringLiteral("package.zip")) const
    {
        const QString file = path(name);
        EXPECT_TRUE(ZipFixture::write(file, entries));
        return file;
    }
    // The JSON descriptor is a decoy: its name "not read" would show up in the results if it were
    // preferred to the XML. There is no pagecache_rules.xml, so the path the handler reports for
    // it names a missing file.
    ZipFixture::Entries shop() const
    {
        return {
            {QStringLiteral("deployment.xml"), descriptor(kShop)},
            {QStringLiteral("deployment.json"), "{\"name\":\"not read\",\"version\":\"0\"}"},
            {QStringLiteral("myapp/public/index.php"), "<?php echo 1;"},
            {QStringLiteral("myapp/data/cache/"), ""},
            {QStringLiteral("images/logo.png"), "PNG-BYTES"},
            {QStringLiteral("docs/eula.txt"), "be nice"},
            {QStringLiteral("scripts/post_activate.sh"), "#!/bin/sh\n"},
            {QStringLiteral("scripts/monitor_rules.xml"), "<rules/>"},
        };
    }
    /// The text initData throws for a package; the handler is gone (cleaned up) afterwards.
    QString refusal(const QByteArray& bytes)
    {
        // The handler is local, so its destructor has run by the time the caller gets the text and
        // looks into apd/. If nothing is thrown the text is null, and the caller's comparison with
        // a non-empty message fails.
        KDPackageHandler handler(bytes, QString(), dir.path(), true);
        const QString text = thrownText([&] { handler.initData(); });
        EXPECT_FALSE(handler._isOk);
        return text;
    }
};
} // namespace

TEST_F(KDPackageHandlerTest, APackageUnpacksIntoAPrivateDirectoryWithItsDescriptorRead)
{
    // Both paths are copied out of the handler, because they are needed after the block has
    // destroyed it.
    QString extractDir;
    QString scriptsDir;
    {
        KDPackageHandler handler;
        // The temporary is destroyed at the end of this statement with clean-up switched on.
        // Package bytes, base directory and clean-up flag must therefore all carry over to the
        // assigned handler, or the checks below and after the block fail.
        handler = KDPackageHandler(package(shop()), QStringLiteral("shop.kpk"), dir.path(), true);
        EXPECT_EQ(handler._tempBaseDir, dir.path() + QStringLiteral("/apd/"));
        // No initData() call comes before this: asking for the version is enough to have the
        // package unpacked and its descriptor read.
        EXPECT_EQ(handler.getApplicationVersion(), QStringLiteral("2.1.0"));
        EXPECT_TRUE(handler.isOk());

        extractDir = handler._extractDir;
        // One hidden directory straight below apd/ with six random characters, such as ".aB3xZ9".
        // The temporary path is escaped because it may hold characters with a meaning in a regular
        // expression.
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^%1/apd/\\.[A-Za-z0-9]{6}$").arg(QRegularExpression::escape(dir.path())))
                        .match(extractDir)
                        .hasMatch())
            << extractDir.toStdString();
        struct stat info;
        ASSERT_EQ(::stat(QFile::encodeName(extractDir).constData(), &info), 0);
        // The mask 07777 covers the setuid, setgid and sticky bits as well as the nine permission
        // bits, so the mode must be exactly owner-only.
        EXPECT_EQ(info.st_mode & 07777, 0700u);

        EXPECT_EQ(handler.getPackageName(), QStringLiteral("shop")) << "XML wins over JSON";
        EXPECT_EQ(handler._metaData.descriptor, QString::fromUtf8(descriptor(kShop)));
        // The XML descriptor is gone from the unpacked tree once read; from then on its text is
        // available from _metaData.descriptor.
        EXPECT_FALSE(QFile::exists(extractDir + QStringLiteral("/deployment.xml")));
        EXPECT_EQ(handler._metaData.eula, QStringLiteral("docs/eula.txt"));
        EXPECT_EQ(handler._metaData.logo, QByteArray("PNG-BYTES"));
        EXPECT_EQ(handler._metaData.userParams.getValue(QStringLiteral("admin")), QStringLiteral("root"));
        ASSERT_EQ(handler._envVars.size(), 1);
        EXPECT_EQ(handler._envVars[0], qMakePair(QStringLiteral("SHOP_ENV"), QStringLiteral("prod")));
        EXPECT_EQ(handler._appDir, QStringLiteral("/myapp"));
        // The docroot is normalised ("myapp/./public/" becomes "myapp/public"), while _appDir
        // above keeps its leading slash. Joining that to the extraction directory gives the double
        // slash in _appPath, which file lookups treat as a single one.
        EXPECT_EQ(handler._docRoot, QStringLiteral("myapp/public"));
        EXPECT_EQ(handler._appPath, extractDir + QStringLiteral("//myapp"));
        EXPECT_TRUE(QFile::exists(handler._appPath + QStringLiteral("/public/index.php")));
        EXPECT_EQ(handler._healthCheckPath, QStringLiteral("/health.php"));
        // The application directory is cut off the front and the rest keeps its own spelling:
        // "/myapp/data/cache" gives "/data/cache", "\myapp\x" gives "\x" with its backslash, and
        // "myapp/uploads/" keeps the trailing slash.
        EXPECT_EQ(handler.getPersistentResources(),
                  QStringList({QStringLiteral("/data/cache"), QStringLiteral("/conf"), QStringLiteral("\\x"),
                               QStringLiteral("/uploads/")}));

        // The scripts end up in a second private directory next to the extraction directory, and
        // the original folder disappears from the tree. Clean-up therefore has two directories to
        // remove.
        scriptsDir = handler._scriptsDir;
        EXPECT_TRUE(scriptsDir.startsWith(dir.path() + QStringLiteral("/apd/.")));
        EXPECT_NE(scriptsDir, extractDir);
        EXPECT_TRUE(QFile::exists(scriptsDir + QStringLiteral("/post_activate.sh")));
        EXPECT_FALSE(QFileInfo::exists(extractDir + QStringLiteral("/scripts")));
        ASSERT_EQ(::stat(QFile::encodeName(scriptsDir).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        EXPECT_EQ(handler._monitorRulesFile, scriptsDir + QStringLiteral("/monitor_rules.xml"));
        // This path is filled in although the package has no such file. A set rules path does not
        // mean that the file exists, so users of it must check.
        EXPECT_EQ(handler._pageCacheRulesFile, scriptsDir + QStringLiteral("/pagecache_rules.xml"));
        EXPECT_TRUE(QFile::exists(handler._monitorRulesFile));
        // The two entries are the extraction directory and the scripts directory.
        EXPECT_EQ(apdContents().size(), 2) << "the temporary package file is gone";
    }
    // The handler was destroyed at the end of the block; its two private directories go with it,
    // while the shared base directory remains for other handlers.
    EXPECT_FALSE(QFileInfo::exists(extractDir));
    EXPECT_FALSE(QFileInfo::exists(scriptsDir));
    EXPECT_TRUE(QFileInfo(apd()).isDir()) << "the base directory stays";
    EXPECT_TRUE(apdContents().isEmpty());
    EXPECT_EQ(log.linesWith(QStringLiteral("Cleaning up package leftovers at ") + extractDir).size(), 1);
}

TEST_F(KDPackageHandlerTest, WithoutCleanUpTheDirectoriesStay)
{
    QString extractDir;
    QString scriptsDir;
    {
        KDPackageHandler handler(package(shop()), QString(), dir.path(), false);
        handler.initData();
        extractDir = handler._extractDir;
        scriptsDir = handler._scriptsDir;
    }
    EXPECT_TRUE(QFileInfo(extractDir).isDir());
    EXPECT_TRUE(QFileInfo(scriptsDir).isDir());
    // One log line covers both directories that were left in place.
    EXPECT_EQ(log.linesWith(QStringLiteral("Will no clean up package leftovers")).size(), 1);
}

TEST_F(KDPackageHandlerTest, APluginPackageIsReadFromItsJsonDescriptor)
{
    KDPackageHandler handler(package({{QStringLiteral("deployment.json"),
                                       "{\"name\":\"toolbar\",\"version\":\"3.0\",\"logo\":\"l.png\",\"type\":[\"route\"]}"},
                                      {QStringLiteral("l.png"), "LOGO"},
                                      {QStringLiteral("scripts/x.sh"), "stays"}}),
                             QString(), dir.path(), true);
    handler.initData();
    EXPECT_EQ(handler.getPackageName(), QStringLiteral("toolbar"));
    EXPECT_EQ(handler.getApplicationVersion(), QStringLiteral("3.0"));
    EXPECT_EQ(handler._metaData.logo, QByteArray("LOGO"));
    EXPECT_TRUE(handler._descriptor->isPluginOfType(KDPackageDescriptorHandler::Route));
    EXPECT_EQ(handler._scriptsDir, QString());
    EXPECT_EQ(handler._monitorRulesFile, QStringLiteral("/monitor_rules.xml"));
    // This descriptor names no scripts directory, so a folder that happens to be called scripts
    // stays where it was unpacked.
    EXPECT_TRUE(QFile::exists(handler._extractDir + QStringLiteral("/scripts/x.sh")));
}

TEST_F(KDPackageHandlerTest, ScriptsDirTheDescriptorNamesButThePackageLacksIsAnEmptyPrivateDirectory)
{
    KDPackageHandler handler(package({{QStringLiteral("deployment.xml"),
                                       descriptor(QStringLiteral("<name>n</name><scriptsdir>hooks</scriptsdir>"))}}),
                             QString(), dir.path(), true);
    handler.initData();
    // A scriptsdir with no matching folder in the package is not an error. The handler uses a
    // fresh directory instead, and the monitor rules path then points to a file that is not there.
    EXPECT_TRUE(QDir(handler._scriptsDir).isEmpty());
    EXPECT_FALSE(QFile::exists(handler._monitorRulesFile));
    EXPECT_EQ(handler.getPersistentResources(), QStringList());
}

TEST_F(KDPackageHandlerTest, AFailedInitDataIsNotRepeatedAndGettersDoNotThrow)
{
    KDPackageHandler handler(QByteArray(), QString(), dir.path(), true);
    EXPECT_TRUE(throwsEndingWith([&] { handler.initData(); },
                                 QStringLiteral("ZipArchive::extract() error: No files found in the archive")));
    // The second call returns quietly although the first one failed. The absence of an exception
    // therefore does not prove success; isOk() has to be asked.
    EXPECT_TRUE(thrownText([&] { handler.initData(); }).isNull());
    EXPECT_TRUE(thrownText([&] { handler.getApplicationVersion(); }).isNull());
    EXPECT_TRUE(thrownText([&] { handler.getPersistentResources(); }).isNull());
    EXPECT_FALSE(handler.isOk());
    EXPECT_TRUE(QDir(handler._extractDir).isEmpty());
    // While the handler lives, a failed unpacking leaves its empty extraction directory and
    // nothing else: neither a temporary package file nor a scripts directory.
    EXPECT_EQ(apdContents(), QStringList({QFileInfo(handler._extractDir).fileName()}));
}

TEST_F(KDPackageHandlerTest, HostileArchivesAreRefusedAndLeaveNothingBehind)
{
    // The truncated case is cut from this valid package. A zip closes with an end record of at
    // least 22 bytes, so removing the last 10 leaves that record incomplete.
    const QByteArray good = package(shop());
    // An absolute target inside the test's own directory: an entry that did get through would land
    // where the check at the end can see it.
    const QString outside = path(QStringLiteral("outside/x"));
    // Three cases pin down how a descriptor is found: the name is case-sensitive, it must lie in
    // the package root, and a directory whose name merely begins with "deployment." does not
    // count. A message may hold %1 for the temporary path, which is filled in by the loop.
    struct Case {
        const char* name;
        QByteArray bytes;
        QString message;
    } cases[] = {
        {"0 bytes", QByteArray(), QStringLiteral("ZipArchive::extract() error: No files found in the archive")},
        {"no zip (1048575 bytes)", QByteArray(1048575, 'z'), QStringLiteral("ZipArchive::extract() error: Not a zip archive")},
        {"no zip (1048576 bytes)", QByteArray(1048576, 'z'), QStringLiteral("ZipArchive::extract() error: Not a zip archive")},
        {"truncated", good.left(good.size() - 10), QStringLiteral("ZipArchive::extract() error: Not a zip archive")},
        {"../x", package({{QStringLiteral("deployment.xml"), descriptor(QStringLiteral("<name>n</name>"))},
                          {QStringLiteral("../x"), "escaped"}}),
         QStringLiteral("ZipArchive::extract() error: Entry ../x lies outside the target directory")},
        {"absolute", package({{QStringLiteral("deployment.xml"), descriptor(QStringLiteral("<name>n</name>"))}, {outside, "x"}}),
         QStringLiteral("ZipArchive::extract() error: Entry %1 lies outside the target directory").arg(outside)},
        {"DEPLOYMENT.JSON", package({{QStringLiteral("DEPLOYMENT.JSON"), "{\"name\":\"n\",\"version\":\"1\"}"}}),
         QStringLiteral("Unable read descriptor file %1/apd/.")},
        {"sub/deployment.xml", package({{QStringLiteral("sub/deployment.xml"), descriptor(QStringLiteral("<name>n</name>"))}}),
         QStringLiteral("Unable read descriptor file %1/apd/.")},
        {"deployment.d", package({{QStringLiteral("deployment.d/deployment.xml"), descriptor(QStringLiteral("<name>n</name>"))}}),
         QStringLiteral("Unable read descriptor file %1/apd/.")},
        {"bad XML", package({{QStringLiteral("deployment.xml"), "<package><name>"}}), QStringLiteral("Bad XML file at")},
        {"bad JSON", package({{QStringLiteral("deployment.json"), "{\"name\": "}}), QStringLiteral("NULL json pointer!")},
    };
    for (const Case& c : cases) {
        const QString text = refusal(c.bytes);
        // Some messages have no placeholder, and QString::arg() warns when it finds none, so it is
        // called just for those that have one.
        const QString message = c.message.contains(QStringLiteral("%1")) ? c.message.arg(dir.path()) : c.message;
        // The text is searched rather than compared whole, because the random directory name and
        // further detail can follow the expected part.
        EXPECT_TRUE(text.contains(message)) << c.name << ": " << text.toStdString();
        // With neither descriptor present, the error speaks of deployment.json, the one tried
        // last.
        if (c.message.startsWith(QStringLiteral("Unable read descriptor"))) {
            EXPECT_TRUE(text.contains(QStringLiteral("/deployment.json. Unable to open JSON file at"))) << text.toStdString();
        }
        EXPECT_TRUE(apdContents().isEmpty()) << c.name << ": " << apdContents().join(QLatin1Char(' ')).toStdString();
    }
    // An entry "../x" unpacked in apd/.aB3xZ9 would arrive at apd/x.
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("apd/x"))));
    EXPECT_FALSE(QFileInfo::exists(outside));
    // Whole mebibytes, rounded down: only the package of 1048576 bytes is 1MB.
    EXPECT_EQ(log.linesWith(QStringLiteral("(size 1MB)")).size(), 1);
}

TEST_F(KDPackageHandlerTest, DescriptorPathsThatLeaveThePackageFailIt)
{
    // The extraction directory lies two levels below the temporary directory, so "../../victim"
    // from there is exactly this folder. The target has to exist: otherwise a missing directory,
    // and not the path check, could be what stops the handler.
    TestFiles::write(path(QStringLiteral("victim/keep.txt")), "keep");
    TestFiles::write(path(QStringLiteral("secret")), "secret");
    // Paths are judged after resolving: "app/../../x" starts inside but ends above the root, a
    // leading slash still means the package root, and backslashes count as separators. "." and "/"
    // are refused as scriptsdir because moving the root out would take the whole package.
    // "myapp2/data" shares the letters of "myapp" but not the path component, so a plain prefix
    // comparison would wrongly accept it.
    struct Case {
        const char* children;
        const char* message;
    } cases[] = {
        {"<scriptsdir>../../victim</scriptsdir>", "Package descriptor scriptsdir '../../victim' leaves the package"},
        {"<scriptsdir>.</scriptsdir>", "Package descriptor scriptsdir '.' names the package root"},
        {"<scriptsdir>/</scriptsdir>", "Package descriptor scriptsdir '/' names the package root"},
        {"<icon>../../secret</icon>", "Package descriptor icon '../../secret' leaves the package"},
        {"<appdir>app/../../x</appdir>", "Package descriptor appdir 'app/../../x' leaves the package"},
        {"<docroot>..\\..\\x</docroot>", "Package descriptor docroot '..\\..\\x' leaves the package"},
        {"<libdir>../lib</libdir>", "Package descriptor libdir '../lib' leaves the package"},
        {"<eula>/../eula</eula>", "Package descriptor eula '/../eula' leaves the package"},
        {"<appdir>myapp</appdir><persistentresources><resource>myapp/../../etc</resource></persistentresources>",
         "Package descriptor persistent resource 'myapp/../../etc' leaves the package"},
        {"<appdir>myapp</appdir><persistentresources><resource>myapp2/data</resource></persistentresources>",
         "Persistent resource 'myapp2/data' is outside the application directory 'myapp'"},
        {"<appdir>myapp</appdir><persistentresources><resource>other/data</resource></persistentresources>",
         "Persistent resource 'other/data' is outside the application directory 'myapp'"},
    };
    for (const Case& c : cases) {
        const QByteArray bytes = package({{QStringLiteral("deployment.xml"), descriptor(QString::fromUtf8(c.children))},
                                          {QStringLiteral("scripts/a.sh"), "a"}});
        EXPECT_TRUE(refusal(bytes).endsWith(QString::fromUtf8(c.message))) << c.children;
        EXPECT_TRUE(apdContents().isEmpty()) << c.children;
    }
    // The refusal alone is not enough: files outside the package must also have survived the
    // clean-up that follows it.
    EXPECT_EQ(TestFiles::read(path(QStringLiteral("victim/keep.txt"))), QByteArray("keep"));
    EXPECT_TRUE(QFile::exists(path(QStringLiteral("secret"))));
}

TEST_F(KDPackageHandlerTest, PersistentResourcesAreRewrittenBelowTheApplicationDirectory)
{
    // Traced for "myapp//conf/./x" with appdir "myapp/": the resource normalises to
    // "myapp/conf/x", and dropping "myapp" leaves "/conf/x". Naming the application directory
    // itself gives an empty string. With an empty or "." appdir the result has no leading slash,
    // so callers must cope with both forms.
    struct Case {
        const char* appdir;
        const char* resource;
        const char* rewritten;
    } cases[] = {
        {"/myapp", "/myapp/data/cache", "/data/cache"},
        {"myapp/", "myapp//conf/./x", "/conf/x"},
        {"myapp", "myapp", ""},
        {"./myapp", "myapp/", "/"},
        {"", "/data", "data"},
        {".", "data/x", "data/x"},
    };
    for (const Case& c : cases) {
        // The empty scriptsdir element counts as no directory named; it is not refused as the
        // package root in the way "/" is.
        const QByteArray bytes = package(
            {{QStringLiteral("deployment.xml"),
              descriptor(QStringLiteral("<appdir>%1</appdir><scriptsdir/><persistentresources><resource>%2</resource>"
                                        "</persistentresources>")
                             .arg(QString::fromUtf8(c.appdir), QString::fromUtf8(c.resource)))}});
        KDPackageHandler handler(bytes, QString(), dir.path(), true);
        // The expected value is a list holding one string, even where that string is empty, so the
        // "myapp" case differs from a package without persistent resources.
        EXPECT_EQ(handler.getPersistentResources(), QStringList(QString::fromUtf8(c.rewritten)))
            << c.appdir << " " << c.resource;
    }
}

TEST_F(KDPackageHandlerTest, MetaDataIsReadWithoutUnpackingTheTree)
{
    // An escaping entry would fail a full extraction: the metadata read
    // never extracts it.
    ZipFixture::Entries entries = shop();
    entries.append({QStringLiteral("../escape"), "x"});
    // A directory whose name begins like a descriptor's must not be mistaken for one.
    entries.append({QStringLiteral("deployment.d/"), ""});
    const QString file = packageFile(entries);
    // The metadata read takes its package from the file path, so the handler itself can be given
    // no bytes.
    KDPackageHandler handler(QByteArray(), QString(), dir.path(), true);
    const KDPackageHandler::PackageMetaData meta = handler.extractPackageMetaData(file);
    EXPECT_EQ(meta.name, QStringLiteral("shop"));
    EXPECT_EQ(meta.version, QStringLiteral("2.1.0"));
    EXPECT_EQ(meta.logo, QByteArray("PNG-BYTES"));
    EXPECT_EQ(meta.eula, QStringLiteral("docs/eula.txt"));
    EXPECT_EQ(meta.descriptor, QString::fromUtf8(descriptor(kShop)));
    EXPECT_EQ(meta.userParams.getValue(QStringLiteral("admin")), QStringLiteral("root"));
    // Resources come back as the descriptor spells them. Cutting off the application directory
    // belongs to getPersistentResources(), so the two results must not be mixed.
    EXPECT_EQ(meta.persistentResources.first(), QStringLiteral("/myapp/data/cache")) << "not rewritten";
    // The parsed descriptor is returned through the metadata alone and does not become the
    // handler's own.
    EXPECT_TRUE(handler._descriptor.isNull());
    // The handler is still alive here, so the metadata read has removed its temporary files itself
    // and has not left them to the destructor.
    EXPECT_TRUE(apdContents().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("apd/escape"))));
    EXPECT_TRUE(log.linesWith(QStringLiteral("refusing entry")).isEmpty());
}

TEST_F(KDPackageHandlerTest, MetaDataOfAPluginAndAMissingLogo)
{
    KDPackageHandler handler(QByteArray(), QString(), dir.path(), true);
    const KDPackageHandler::PackageMetaData plugin = handler.extractPackageMetaData(
        packageFile({{QStringLiteral("deployment.json"), "{\"name\":\"bar\",\"version\":\"4\",\"logo\":\"img/bar.png\"}"},
                     {QStringLiteral("img/bar.png"), "BAR"}}));
    EXPECT_EQ(plugin.name, QStringLiteral("bar"));
    EXPECT_EQ(plugin.logo, QByteArray("BAR"));

    // This overwrites the default package file, which is fine because the first package has
    // already been read.
    const KDPackageHandler::PackageMetaData noLogo = handler.extractPackageMetaData(packageFile(
        {{QStringLiteral("deployment.xml"), descriptor(QStringLiteral("<name>n</name><icon>img/gone.png</icon>"))}}));
    // A logo missing from the package is tolerated: it is logged once and the metadata has an
    // empty logo. An icon path that leaves the package makes the read fail instead.
    EXPECT_TRUE(noLogo.logo.isEmpty());
    EXPECT_EQ(log.linesWith(QStringLiteral("could not open logo file img/gone.png")).size(), 1);
    EXPECT_TRUE(apdContents().isEmpty());
}

TEST_F(KDPackageHandlerTest, MetaDataOfPackagesWithoutARootDescriptorFails)
{
    KDPackageHandler handler(QByteArray(), QString(), dir.path(), true);
    // The packages are all built before the loop starts, hence a separate file name for each.
    struct Case {
        const char* name;
        QString file;
        QString message;
    } cases[] = {
        {"no file", path(QStringLiteral("none.kpk")),
         QStringLiteral("Unable to find deployment descriptor in package %1").arg(path(QStringLiteral("none.kpk")))},
        {"other case",
         packageFile({{QStringLiteral("Deployment.XML"), descriptor(QStringLiteral("<name>n</name>"))}}, QStringLiteral("case.kpk")),
         QStringLiteral("Unable to find deployment descriptor in root of package %1").arg(path(QStringLiteral("case.kpk")))},
        {"no zip", TestFiles::write(path(QStringLiteral("junk.kpk")), "junk"),
         QStringLiteral("Unable to open package %1. Not a zip archive").arg(path(QStringLiteral("junk.kpk")))},
        {"escaping icon",
         packageFile({{QStringLiteral("deployment.xml"), descriptor(QStringLiteral("<icon>../../secret</icon>"))}},
                     QStringLiteral("icon.kpk")),
         QStringLiteral("Package descriptor icon '../../secret' leaves the package")},
    };
    for (const Case& c : cases) {
        // One handler serves all cases, so a failed read must leave it able to report the next
        // package's own error.
        EXPECT_TRUE(throwsEndingWith([&] { handler.extractPackageMetaData(c.file); }, c.message)) << c.name;
        EXPECT_TRUE(apdContents().isEmpty()) << c.name;
    }
    // Asking for the metadata of a missing package must not create the file.
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("none.kpk"))));
}

TEST_F(KDPackageHandlerTest, TemporaryPlacesAreMadeExclusivelyAndTheirFailuresReported)
{
    // This constructor uses the given directory directly, without adding apd/ below it.
    KDPackageHandler handler(path(QStringLiteral("base")), true);
    QDir().mkpath(path(QStringLiteral("base")));
    const QString file = handler.createTempFile();
    EXPECT_TRUE(file.startsWith(path(QStringLiteral("base/."))));
    EXPECT_TRUE(QFileInfo(file).isFile());
    // The file must be closed to group and others from the start, since package contents are
    // written to such places.
    EXPECT_EQ(QFileInfo(file).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);
    // Unlike createTempFile(), this creates nothing: the name is free now, but it is not reserved.
    const QString name = handler.createTempName();
    EXPECT_FALSE(QFileInfo::exists(name));
    EXPECT_NE(name, file);

    // A plain file in place of the temporary directory makes creating apd/ below it fail for every
    // user, even one whom permission bits would not stop.
    const QString notADirectory = TestFiles::write(path(QStringLiteral("plain-file")), "x");
    KDPackageHandler blocked(QByteArray("bytes"), QString(), notADirectory, true);
    // The constructor does not throw; it stores the failure, and initData() later raises it with
    // the stored text appended.
    EXPECT_EQ(blocked._errorCode, KD_ERROR_UNKNOWN);
    EXPECT_TRUE(blocked._errorString.startsWith(QStringLiteral("Unable to create temp directory %1/apd/. ").arg(notADirectory)));
    EXPECT_TRUE(blocked.createTempDir().isEmpty());
    EXPECT_TRUE(throwsEndingWith([&] { blocked.initData(); },
                                 QStringLiteral("Cannot create temporary directory for package file. ") + blocked._errorString));
}

TEST_F(KDPackageHandlerTest, ZipPacksADirectoryIntoANewArchive)
{
    TestFiles::write(path(QStringLiteral("tree/deployment.xml")), descriptor(QStringLiteral("<name>zipped</name>")));
    TestFiles::write(path(QStringLiteral("tree/app/index.php")), "<?php");
    KDPackageHandler handler(QByteArray(), QString(), dir.path(), true);
    const QString archive = handler.createPackage(path(QStringLiteral("tree")));
    EXPECT_TRUE(archive.endsWith(QStringLiteral(".zip")));
    // Finding the name shows that the contents of tree/ sit at the root of the archive; under a
    // tree/ prefix the descriptor would not be found.
    EXPECT_EQ(handler.extractPackageMetaData(archive).name, QStringLiteral("zipped"));
    // The new archive belongs to the caller, who has to remove it.
    EXPECT_TRUE(QFile::remove(archive));
    EXPECT_TRUE(apdContents().isEmpty());
}

TEST_F(KDPackageHandlerTest, ATempResourceRemovesItsFileOrTreeWhenAsked)
{
    const QString file = TestFiles::write(path(QStringLiteral("f")), "x");
    TestFiles::write(path(QStringLiteral("t/sub/g")), "y");
    const QString kept = TestFiles::write(path(QStringLiteral("kept")), "z");
    {
        KDTempResource a(file, true);
        KDTempResource b(path(QStringLiteral("t")), true);
        KDTempResource c(kept, false);
        // An empty path with removal asked for is the edge case here: it names nothing, yet a QDir
        // made from an empty path would mean the current directory.
        KDTempResource d(QString(), true);
    }
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("t"))));
    EXPECT_TRUE(QFileInfo::exists(kept));
}
