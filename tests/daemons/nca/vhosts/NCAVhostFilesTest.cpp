// The files of product-created and managed hosts: creation from templates
// (checked by the real Apache and nginx), the hand-edit difference, the
// managed include file, redeploy and the guarded removal of folders.
#include "NCAVhost.h"
#include "NCAVhostsNode.h"

#include "KException.h"
#include "KovoServerInfo.h"
#include "TestFiles.h"
#include "TestLogCapture.h"
#include "ThrownText.h"
#include "VhostsTestDatabase.h"
#include "WebServersUnderTest.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace
{
// The tests call NCAVhost directly against a temporary installation root and a test database, then
// compare the files on disk, the object in hand and, where storing matters, a row loaded afresh.
// Objects from createFiles are not in the database, so a test that needs a row starts from
// storedHost instead. The two templates hold the placeholders that createFiles fills in, and
// request packs one of them with a name and a port. Checks by a real web server come at the end of
// their tests, because a missing program skips everything after that point.
const QByteArray kApacheTemplate = "<VirtualHost 127.0.0.1:${port}>\n"
                                   "    ServerName ${vhost}\n"
                                   "    DocumentRoot \"${docroot}\"\n"
                                   "    IncludeOptional \"${aliasdir}/*.conf\"\n"
                                   "</VirtualHost>\n";

const QByteArray kNginxTemplate = "server {\n"
                                  "    listen 127.0.0.1:${port};\n"
                                  "    server_name ${vhost};\n"
                                  "    root \"${docroot}\";\n"
                                  "    include \"${aliasdir}/*.conf\";\n"
                                  "}\n";

// Google Test builds a new fixture object for each test, so the root, the database and the scratch
// folder start afresh. Members are constructed in the order they are declared and destroyed in
// reverse, which gives the database an application object for its whole life.
class NCAVhostFilesTest : public testing::Test
{
protected:
    // The connection and the root are unset until the database has been opened here, so info, path
    // and storedHost can be used from the test body on, but not in a constructor.
    void SetUp() override
    {
        database.open();
        conn = database.conn;
        root = database.install.root();
    }
    // The nginx program is set on the class, not on one host. Without this reset, a wrapper chosen
    // by one test would still be in force in the next, after that test's scratch folder has gone.
    void TearDown() override { NCAVhost::setNginxProgram(WebServersUnderTest::nginx()); }

    // The version matters for the managed include line: 2040 gives IncludeOptional, 2020 gives
    // Include. Tests that don't care get 2040, and so do the nginx ones, which name no version.
    KovoServerInfo info(const char* webserver, int apacheVersion = 2040)
    {
        KovoServerInfo result(root, QString::fromLatin1(webserver));
        result.setApacheVersion(apacheVersion);
        return result;
    }
    QString path(const char* relative) const { return root + QLatin1Char('/') + QLatin1String(relative); }

    // The port is passed on unchecked, so tests can ask for -1, 0 or 70000. SSL and certificate
    // fields keep their defaults until the caller sets them.
    NCAVhost::CreateData request(const QByteArray& templateText, const char* name, int port)
    {
        NCAVhost::CreateData data;
        data.templateText = QString::fromUtf8(templateText);
        data.name = QString::fromLatin1(name);
        data.port = port;
        return data;
    }

    /// A stored product-created host with one binding.
    QSharedPointer<NCAVhost> storedHost(const char* name, int port, const QString& text)
    {
        // This helper fills a record and inserts it without going through createFiles. Tests that
        // need the file on disk leave it to redeploy or changeToManaged.
        QSharedPointer<NCAVhost> vhost(new NCAVhost(capture.id(), NCAVhost::VHOST_TYPE_CONFIG_FILE));
        vhost->NAME = QString::fromLatin1(name);
        vhost->OWNER = NCAVhost::OWNER_KOVO;
        vhost->TEXT = text;
        // The name follows the pattern of createFiles for a host without SSL: "shop.test" and 80
        // give etc/sites.d/vhost_http_shop.test_80.conf. It must lie directly in etc/sites.d, or
        // redeploy refuses it. The port is filled in before the parts are joined, so a percent
        // sign in the root or name is not taken for a place marker.
        vhost->CONFIG_FILE = path("etc/sites.d/vhost_http_") + vhost->NAME + QStringLiteral("_%1.conf").arg(port);
        NCAVhost::Binding binding;
        binding.HOSTNAME = vhost->NAME;
        binding.PORT = port;
        binding.ADDRESS = QStringLiteral("*");
        vhost->bindings << binding;
        // The tests rely on the insert to set ID, by which they load the row again.
        vhost->insertNew(conn);
        return vhost;
    }

    // QCoreApplication keeps a reference to argc, so argc has to be a member declared before app
    // and live at least as long.
    int argc = 0;
    QCoreApplication app{argc, nullptr};
    VhostsTestDatabase database;
    KDbConnectionPtr conn;
    QString root;
    TestLogCapture capture;
    // Scratch space outside the installation root, for the web servers' working folders and for
    // paths that must not count as part of the sites directory.
    QTemporaryDir dir;
};
} // namespace

// --- Creation from templates ---------------------------------------------------------------------

TEST_F(NCAVhostFilesTest, CreatedApacheHostIsLaidOutExactlyAndPassesTheRealConfigTest)
{
    const KovoServerInfo apache = info("apache");
    QSharedPointer<NCAVhost> vhost =
        NCAVhost::createFiles(&apache, conn, request(kApacheTemplate, "shop.test", 18090), capture.id(), 0);

    const QString file = path("etc/sites.d/vhost_http_shop.test_18090.conf");
    const QString docroot = path("var/apps/http/shop.test/18090/_docroot_");
    const QString aliasDir = path("etc/sites.d/http/shop.test/18090");
    // The expected text is written out by hand, not built by replacing placeholders in the
    // template, so a mistake in the filling cannot show up on both sides of the comparison.
    const QByteArray expected = "<VirtualHost 127.0.0.1:18090>\n    ServerName shop.test\n    DocumentRoot \"" +
                                docroot.toUtf8() + "\"\n    IncludeOptional \"" + aliasDir.toUtf8() +
                                "/*.conf\"\n</VirtualHost>\n";
    EXPECT_EQ(TestFiles::read(file), expected);
    EXPECT_TRUE(QFileInfo(path("var/apps/http/shop.test/18090")).isDir());
    EXPECT_TRUE(QFileInfo(aliasDir).isDir());
    // Without php-fpm the document root itself is left to the deployments.
    EXPECT_FALSE(QFileInfo::exists(docroot));
    // Short links to document roots go into var/apps/dr. Without CREATE_PHP_FPM not even that
    // folder appears.
    EXPECT_FALSE(QFileInfo::exists(path("var/apps/dr")));

    EXPECT_EQ(vhost->NAME, QStringLiteral("shop.test"));
    EXPECT_EQ(vhost->OWNER, int(NCAVhost::OWNER_KOVO));
    // An ID of -1 marks a host that has no row yet; inserting it is up to the caller.
    EXPECT_EQ(vhost->ID, -1);
    EXPECT_EQ(vhost->CONFIG_FILE, file);
    // Without php-fpm there is no link in between, so the configured root and the real one are the
    // same path.
    EXPECT_EQ(vhost->DOCUMENT_ROOT, docroot);
    EXPECT_EQ(vhost->REAL_DOCUMENT_ROOT, docroot);
    EXPECT_EQ(vhost->TEXT.toUtf8(), expected);
    // TEMPLATE keeps the text with its placeholders, while TEXT holds the filled result that was
    // written to the file.
    EXPECT_EQ(vhost->TEMPLATE.toUtf8(), kApacheTemplate);
    ASSERT_EQ(vhost->bindings.size(), 1);
    EXPECT_EQ(vhost->bindings.first().PORT, 18090);
    EXPECT_EQ(vhost->bindings.first().ADDRESS, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(vhost->getUniqueName(), QStringLiteral("shop.test:18090"));
    EXPECT_TRUE(NCAVhost::loadAll(conn, capture.id()).empty()) << "creation stores nothing";

    if (!QFile::exists(WebServersUnderTest::apacheCtl()))
        GTEST_SKIP() << "apache2ctl is not installed";
    // The server is set up with the sites directory that createFiles wrote to, so its
    // configuration test covers the new file.
    const QString ctl = WebServersUnderTest::apache(dir.filePath(QStringLiteral("apache")), apache.getSited(), 18090);
    QString error;
    EXPECT_EQ(NCAVhost::isValid(NCAVhost::LEVEL_ERRORS, apache, ctl, error, capture.id()), NCAVhost::RC_VALID)
        << error.toStdString();
}

TEST_F(NCAVhostFilesTest, CreatedNginxHostPassesTheRealConfigTest)
{
    const KovoServerInfo nginx = info("nginx");
    QSharedPointer<NCAVhost> vhost =
        NCAVhost::createFiles(&nginx, conn, request(kNginxTemplate, "blog.test", 18091), capture.id(), 0);
    EXPECT_EQ(vhost->CONFIG_FILE, path("etc/sites.d/vhost_http_blog.test_18091.conf"));
    EXPECT_TRUE(TestFiles::read(vhost->CONFIG_FILE).contains("root \"" + path("var/apps/http/blog.test/18091/_docroot_").toUtf8() + "\";"));
    ASSERT_EQ(vhost->bindings.size(), 1);
    EXPECT_EQ(vhost->bindings.first().PORT, 18091);

    if (!QFile::exists(WebServersUnderTest::nginx()))
        GTEST_SKIP() << "nginx is not installed";
    // For nginx the program comes from this class-wide setting, and the control program argument
    // of isValid stays empty. With Apache it is the other way round: the program is passed in the
    // call.
    NCAVhost::setNginxProgram(WebServersUnderTest::nginxWrapper(dir.filePath(QStringLiteral("nginx")), nginx.getSited()));
    QString error;
    EXPECT_EQ(NCAVhost::isValid(NCAVhost::LEVEL_ERRORS, nginx, QString(), error, capture.id()), NCAVhost::RC_VALID)
        << error.toStdString();

    // A broken template is caught by the same test.
    NCAVhost::createFiles(&nginx, conn, request("server {\n    listen ${port};\n    bogus_directive on;\n}\n", "bad.test", 18091),
                          capture.id(), 0);
    // The broken file lies beside the good one in etc/sites.d, and nginx tests its configuration
    // as a whole. The good host therefore had to be checked before the broken one was created.
    EXPECT_EQ(NCAVhost::isValid(NCAVhost::LEVEL_ERRORS, nginx, QString(), error, capture.id()), NCAVhost::RC_INVALID);
    // The error text has to carry the server's own message, so that the user can see which
    // directive was refused.
    EXPECT_TRUE(error.contains(QLatin1String("bogus_directive"))) << error.toStdString();
}

TEST_F(NCAVhostFilesTest, PlaceholdersMissingPortChainAndAppName)
{
    const KovoServerInfo apache = info("apache");
    // A port of -1 means that no port was given, unlike 0, which is refused. The lines differ in
    // what surrounds each placeholder, because that decides how much of the line goes when there
    // is no value.
    NCAVhost::CreateData data = request("Listen ${port}\n<VirtualHost *:${port}>\nServerName ${vhost}:  ${port}\n"
                                        "SSLCertificateFile ${certificate_file}\n"
                                        "SSLCertificateKeyFile ${certificate_key_file}\n"
                                        "SSLCertificateChainFile ${certificate_chain_file}\n"
                                        "SSLAppName   ${ssl_app_name}\nAlias /b ${basedir}\n</VirtualHost>\n",
                                        "secure.test", -1);
    // SSL turns "http" into "https" in both the file name and the folder path. No chain file is
    // set, which leaves its placeholder without a value. The test doesn't create the two
    // certificate files: their paths matter here as text.
    data.sslSupport = true;
    data.sslCertificate = QStringLiteral("/etc/ssl/secure.crt");
    data.sslCertificateKey = QStringLiteral("/etc/ssl/secure.key");
    QSharedPointer<NCAVhost> vhost = NCAVhost::createFiles(&apache, conn, data, capture.id(), 0);

    // No port: the port folder is 0, and "${port}" goes with one colon and the blanks after it.
    EXPECT_EQ(vhost->CONFIG_FILE, path("etc/sites.d/vhost_https_secure.test_0.conf"));
    // "ServerName ${vhost}:  ${port}" becomes "ServerName secure.test", because the colon and both
    // blanks go with the port. "Listen ${port}" has no colon, so its blank stays. The chain line
    // is commented out, not dropped. The SSLAppName line loses its directive as well, and just the
    // three blanks between the two remain.
    EXPECT_EQ(TestFiles::read(vhost->CONFIG_FILE),
              "Listen \n<VirtualHost *>\nServerName secure.test\nSSLCertificateFile /etc/ssl/secure.crt\n"
              "SSLCertificateKeyFile /etc/ssl/secure.key\n# SSLCertificateChainFile \n   \nAlias /b " +
                  path("var/apps/https/secure.test/0").toUtf8() + "\n</VirtualHost>\n");
    EXPECT_EQ(vhost->IS_SSL, 1);
    EXPECT_EQ(vhost->CRT_FILE, QStringLiteral("/etc/ssl/secure.crt"));
    // A binding is made even without a port; its address is the "*" of the VirtualHost line.
    ASSERT_EQ(vhost->bindings.size(), 1);
    EXPECT_EQ(vhost->bindings.first().ADDRESS, QStringLiteral("*"));
    EXPECT_TRUE(vhost->bindings.first().IS_SSL);
}

TEST_F(NCAVhostFilesTest, ValidationCopyGoesWithItsRecord)
{
    const KovoServerInfo apache = info("apache");
    QSharedPointer<NCAVhost> copy = NCAVhost::createFiles(&apache, conn, request(kApacheTemplate, "N", 80), capture.id(),
                                                          NCAVhost::CREATE_TEMPORARY);
    // A temporary copy gets "_kovo_tmp_" after the name, so "N" on port 80 becomes
    // "N_kovo_tmp__80". It can then lie in the sites directory without overwriting
    // vhost_http_N_80.conf, the file of the real host.
    const QString file = path("etc/sites.d/vhost_http_N_kovo_tmp__80.conf");
    EXPECT_EQ(copy->CONFIG_FILE, file);
    EXPECT_TRUE(QFileInfo::exists(file));
    QSharedPointer<NCAVhost> other = copy;
    copy.reset();
    EXPECT_TRUE(QFileInfo::exists(file)) << "the file lives as long as any holder";
    // Dropping the last reference destroys the record, and the file is removed with it. A caller
    // who wants to validate the copy must hold on to it until the check is over.
    other.reset();
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_TRUE(QFileInfo(path("var/apps/http/N/80")).isDir()) << "folders stay";
}

TEST_F(NCAVhostFilesTest, PhpFpmDocumentRootIsAShortLinkUnlessTheHostExists)
{
    const KovoServerInfo apache = info("apache");
    QSharedPointer<NCAVhost> vhost = NCAVhost::createFiles(&apache, conn, request(kApacheTemplate, "fpm.test", 8080),
                                                           capture.id(), NCAVhost::CREATE_PHP_FPM);
    // The link name is the host name followed by the port with nothing between them: "fpm.test"
    // and 8080 give "fpm.test8080".
    const QString link = path("var/apps/dr/fpm.test8080");
    const QString real = path("var/apps/http/fpm.test/8080/_docroot_");
    EXPECT_EQ(vhost->DOCUMENT_ROOT, link);
    EXPECT_EQ(vhost->REAL_DOCUMENT_ROOT, real);
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(QFileInfo(link).symLinkTarget(), real);
    // Here the document root is created at once, so the link has a folder to point to.
    EXPECT_TRUE(QFileInfo(real).isDir());
    // The web server is given the link, not the long path behind it.
    EXPECT_TRUE(vhost->TEXT.contains(QStringLiteral("DocumentRoot \"%1\"").arg(link)));

    // A stored host of that name and port keeps its roots; no link is made.
    QSharedPointer<NCAVhost> stored = storedHost("kept.test", 8080, QString());
    stored->DOCUMENT_ROOT = QStringLiteral("/srv/kept");
    stored->REAL_DOCUMENT_ROOT = QStringLiteral("/srv/kept-real");
    // createFiles looks in the database for a host of this name and port, so the roots have to be
    // saved before the call. Set on the object alone, they would not be found.
    stored->update(conn);
    QSharedPointer<NCAVhost> again = NCAVhost::createFiles(&apache, conn, request(kApacheTemplate, "kept.test", 8080),
                                                           capture.id(), NCAVhost::CREATE_PHP_FPM);
    EXPECT_EQ(again->DOCUMENT_ROOT, QStringLiteral("/srv/kept"));
    EXPECT_EQ(again->REAL_DOCUMENT_ROOT, QStringLiteral("/srv/kept-real"));
    EXPECT_FALSE(QFileInfo::exists(path("var/apps/dr/kept.test8080")));
}

TEST_F(NCAVhostFilesTest, UnsafeOrImpossibleRequestsWriteNothing)
{
    const KovoServerInfo apache = info("apache");
    struct Case
    {
        const char* name;
        int port;
        const char* certificate;
    };
    // Names end up in folder paths and in configuration text, and certificate paths in the text.
    // Slashes, quotes, line breaks and an empty name are therefore refused, as are certificate
    // paths that are relative or contain "..". Ports 0 and 70000 lie outside 1 to 65535.
    const Case cases[] = {
        {"../../../tmp/evil", 80, ""}, {"a/b", 80, ""},          {"x\nInclude /etc/shadow", 80, ""},
        {"quote\"d", 80, ""},          {"", 80, ""},             {"ok.test", 0, ""},
        {"ok.test", 70000, ""},        {"ok.test", 80, "relative.crt"}, {"ok.test", 80, "/etc/../shadow"},
        {"ok.test", 80, "/a\"\nSSLEngine off"},
    };
    for (const Case& c : cases) {
        NCAVhost::CreateData data = request(kApacheTemplate, c.name, c.port);
        data.sslCertificate = QString::fromLatin1(c.certificate);
        EXPECT_THROW(NCAVhost::createFiles(&apache, conn, data, capture.id(), 0), KException) << c.name;
    }
    // Checked once after all the cases: a single file or folder left by one of them would show
    // here, so the requests must be refused before anything is created.
    EXPECT_TRUE(QDir(path("etc/sites.d")).entryList(QDir::Files).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(path("var/apps/http")));

    // A base directory that cannot be made stops before any file is written.
    QDir(path("var/apps")).removeRecursively();
    // A plain file in the folder's place makes creation fail for every user, root included, which
    // taking away permissions would not do. This comes after the check on var/apps/http above,
    // since it removes the whole tree.
    TestFiles::write(path("var/apps"), "a file where the folder should be");
    const QString text = thrownText([&] {
        NCAVhost::createFiles(&apache, conn, request(kApacheTemplate, "ok.test", 80), capture.id(), 0);
    });
    // Only the fixed start of the message is compared; the rest is left open.
    EXPECT_TRUE(text.startsWith(QStringLiteral("Unable to create vhost directory: '%1'. ").arg(path("var/apps/http/ok.test/80"))))
        << text.toStdString();
    EXPECT_FALSE(QFileInfo::exists(path("etc/sites.d/vhost_http_ok.test_80.conf")));
}

// --- Hand edits -------------------------------------------------------------------------------------

TEST_F(NCAVhostFilesTest, OnlyAChangeOfANonBlankLineIsAHandEdit)
{
    const QString stored = QStringLiteral("<VirtualHost *:80>\n    ServerName shop.test\n    DocumentRoot /srv/a\n</VirtualHost>\n");
    // This host is never inserted. isFileChanged takes no connection and compares TEXT with the
    // file named by CONFIG_FILE.
    NCAVhost vhost(capture.id(), NCAVhost::VHOST_TYPE_CONFIG_FILE);
    vhost.OWNER = NCAVhost::OWNER_KOVO;
    vhost.TEXT = stored;
    vhost.CONFIG_FILE = dir.filePath(QStringLiteral("host.conf"));

    struct Case
    {
        const char* what;
        QByteArray file;
        bool changed;
    };
    // Lines are compared without their outer blanks and with inner runs counted as one blank.
    // "ServerName \t  shop.test" thus equals "ServerName shop.test", but "ServerNameshop.test"
    // does not: a run of blanks may change its length but not vanish.
    const Case cases[] = {
        {"same", stored.toUtf8(), false},
        {"indentation and inner blanks",
         "<VirtualHost *:80>\n\tServerName \t  shop.test\nDocumentRoot /srv/a\n</VirtualHost>\n", false},
        {"trailing blanks and CRLF", "<VirtualHost *:80>  \r\n    ServerName shop.test\r\n    DocumentRoot /srv/a \r\n</VirtualHost>\r\n", false},
        {"blank lines", "\n<VirtualHost *:80>\n\n    ServerName shop.test\n   \n    DocumentRoot /srv/a\n</VirtualHost>\n\n", false},
        {"value changed", "<VirtualHost *:80>\n    ServerName shop.test\n    DocumentRoot /srv/b\n</VirtualHost>\n", true},
        {"blank removed between words", "<VirtualHost *:80>\n    ServerNameshop.test\n    DocumentRoot /srv/a\n</VirtualHost>\n", true},
    };
    for (const Case& c : cases) {
        TestFiles::write(vhost.CONFIG_FILE, c.file);
        // The text is filled beforehand to show that the method empties it when it finds no
        // change.
        QString difference = QStringLiteral("stale");
        EXPECT_EQ(vhost.isFileChanged(difference), c.changed) << c.what;
        if (!c.changed) {
            EXPECT_TRUE(difference.isEmpty()) << c.what;
        }
    }

    // Index 4 is the "value changed" case. A new case put in before it would shift the index and
    // break the expected difference below.
    TestFiles::write(vhost.CONFIG_FILE, cases[4].file);
    QString difference;
    ASSERT_TRUE(vhost.isFileChanged(difference));
    // A space marks a common line, "-" a stored one and "+" one from the file. Lines appear
    // without their indentation. The final " \n" is the empty piece after the last line break:
    // blank lines are shown but do not count as a change.
    EXPECT_EQ(difference, QStringLiteral(" <VirtualHost *:80>\n ServerName shop.test\n-DocumentRoot /srv/a\n"
                                         "+DocumentRoot /srv/b\n </VirtualHost>\n \n"));

    // A missing file: every non-blank stored line is marked deleted; never throws.
    QFile::remove(vhost.CONFIG_FILE);
    ASSERT_TRUE(vhost.isFileChanged(difference));
    // None of the stored lines contains a hyphen, so the number of hyphens is the number of
    // deleted lines, here four.
    EXPECT_EQ(difference.count(QLatin1Char('-')), 4);
    EXPECT_TRUE(difference.contains(QStringLiteral("-DocumentRoot /srv/a\n")));
    // The variable still held the earlier difference with its "+" line, so this also shows that
    // the text is replaced, not appended to.
    EXPECT_FALSE(difference.contains(QLatin1Char('+')));

    // Only product-created hosts are compared; the out text stays untouched.
    vhost.OWNER = NCAVhost::OWNER_MANAGED;
    difference = QStringLiteral("untouched");
    EXPECT_FALSE(vhost.isFileChanged(difference));
    EXPECT_EQ(difference, QStringLiteral("untouched"));
}

// --- Managed hosts -----------------------------------------------------------------------------------

TEST_F(NCAVhostFilesTest, ManagingWritesOneIncludeLineAndReleasingEmptiesIt)
{
    struct Case
    {
        const char* webserver;
        int apacheVersion;
        const char* name;
        // The value -2 is this table's own mark for a host without bindings; it is never passed to
        // NCAVhost.
        int port;
        const char* line;
    };
    const QString sited = path("etc/sites.d");
    // The include path is built from the name and the port of the binding. The name "*" becomes
    // "__default__", and a host without bindings gets the port folder "-1". The web server and its
    // version decide the directive and whether a semicolon ends the line.
    const Case cases[] = {
        {"apache", 2040, "*", 80, "IncludeOptional \"%1/http/__default__/80/*.conf\"\n"},
        {"apache", 2020, "*", 80, "Include \"%1/http/__default__/80/*.conf\"\n"},
        {"nginx", 0, "shop.test", 8080, "include \"%1/http/shop.test/8080/*.conf\";\n"},
        {"apache", 2040, "nobind.test", -2, "IncludeOptional \"%1/http/nobind.test/-1/*.conf\"\n"},
    };
    for (const Case& c : cases) {
        const KovoServerInfo server = info(c.webserver, c.apacheVersion);
        NCAVhost vhost(capture.id(), NCAVhost::VHOST_TYPE_CONFIG_FILE);
        // The ID goes into the file name, giving kovo_managed_vhost_7.conf. No row with this ID
        // exists, so both calls below pass false; the test that passes true reads the new owner
        // back from the database.
        vhost.ID = 7;
        vhost.NAME = QString::fromLatin1(c.name);
        if (c.port != -2) {
            NCAVhost::Binding binding;
            binding.PORT = c.port;
            vhost.bindings << binding;
        }
        vhost.changeToManaged(conn, server, false);
        const QString file = sited + QStringLiteral("/kovo_managed_vhost_7.conf");
        EXPECT_EQ(QString::fromUtf8(TestFiles::read(file)), QString::fromLatin1(c.line).arg(sited)) << c.name;
        EXPECT_EQ(vhost.OWNER, int(NCAVhost::OWNER_MANAGED));
        EXPECT_TRUE(QFileInfo(vhost.managedIncludeDirectory(server)).isDir());

        vhost.changeToUnManaged(conn, server, false);
        EXPECT_TRUE(QFileInfo::exists(file));
        // Releasing empties the file but does not delete it, so both its existence and its size
        // are checked.
        EXPECT_EQ(QFileInfo(file).size(), 0);
        EXPECT_EQ(vhost.OWNER, int(NCAVhost::OWNER_USER));
        EXPECT_TRUE(QFileInfo(vhost.managedIncludeDirectory(server)).isDir()) << "the alias folder stays";
    }
}

TEST_F(NCAVhostFilesTest, TheManagedIncludeFileIsNamedInARootHoldingPercentSigns)
{
    // QString::arg would take "%1" or "%2" in the root for a place marker and could put the ID
    // into the folder name: with "/k%1" the folder might become "/k7". "/%%" guards against
    // formatting that folds two percent signs into one.
    for (const char* dir : {"/k%1", "/k%2F", "/%%"}) {
        const QString marked = root + QLatin1String(dir);
        const KovoServerInfo server(marked, QStringLiteral("apache"));
        NCAVhost vhost(capture.id(), NCAVhost::VHOST_TYPE_CONFIG_FILE);
        vhost.ID = 7;
        EXPECT_EQ(vhost.managedIncludeFile(server), marked + QStringLiteral("/etc/sites.d/kovo_managed_vhost_7.conf"))
            << dir;
    }
}

TEST_F(NCAVhostFilesTest, ManagingStoresTheOwnerAndReleasingRefusesWhatIsNotManaged)
{
    const KovoServerInfo apache = info("apache");
    QSharedPointer<NCAVhost> vhost = storedHost("user.test", 80, QString());
    // storedHost creates a host owned by the product, so it is first turned into a user's host,
    // and that owner is saved.
    vhost->OWNER = NCAVhost::OWNER_USER;
    vhost->updateOwner(conn);
    vhost->changeToManaged(conn, apache, true);
    EXPECT_EQ(NCAVhost::loadById(conn, vhost->ID, capture.id())->OWNER, int(NCAVhost::OWNER_MANAGED));
    const QString file = vhost->managedIncludeFile(apache);
    // The line is kept so that each refusal below can be shown to leave the file as it was.
    const QByteArray line = TestFiles::read(file);

    for (int owner : {int(NCAVhost::OWNER_USER), int(NCAVhost::OWNER_KOVO)}) {
        // The owner is changed on the object alone while the row still says managed, so the
        // refusal goes by the object in hand.
        vhost->OWNER = owner;
        const QString text = thrownText([&] { vhost->changeToUnManaged(conn, apache, true); });
        EXPECT_EQ(text, QStringLiteral("Vhost %1 is not managed by Kovo Server").arg(vhost->toString(false)));
        EXPECT_EQ(TestFiles::read(file), line);
    }
    vhost->OWNER = NCAVhost::OWNER_MANAGED;
    // The owner is set back to managed first, so being the default server is the one reason left
    // for a refusal.
    vhost->IS_DEFAULT = true;
    EXPECT_EQ(thrownText([&] { vhost->changeToUnManaged(conn, apache, true); }),
              QStringLiteral("Can not un-manage the default-server"));
    EXPECT_EQ(TestFiles::read(file), line);

    vhost->IS_DEFAULT = false;
    vhost->changeToUnManaged(conn, apache, true);
    EXPECT_EQ(NCAVhost::loadById(conn, vhost->ID, capture.id())->OWNER, int(NCAVhost::OWNER_USER));

    // A name that would leave the sites directory is refused.
    vhost->NAME = QStringLiteral("../../x");
    // The name is a folder in the include path. From etc/sites.d/http, "../../x" would lead to
    // etc/x, outside the sites directory.
    EXPECT_THROW(vhost->changeToManaged(conn, apache, false), KException);
}

// --- Redeploy ------------------------------------------------------------------------------------------

TEST_F(NCAVhostFilesTest, RedeployWritesTheStoredTextAndMarksThePendingRestart)
{
    const KovoServerInfo apache = info("apache");
    const QString include = path("etc/sites.d/http/shop.test/80");
    const QString text = QStringLiteral("<VirtualHost *:80>\n    ServerName shop.test\n    DocumentRoot /srv\n"
                                        "    IncludeOptional \"%1/*.conf\"\n</VirtualHost>\n")
                             .arg(include);
    QSharedPointer<NCAVhost> vhost = storedHost("shop.test", 80, text);
    // The roots are set on the object and not saved, and redeploy works from them. Because the two
    // differ, a link from the first to the second is needed.
    vhost->DOCUMENT_ROOT = path("var/apps/dr/shop.test80");
    vhost->REAL_DOCUMENT_ROOT = path("var/apps/http/shop.test/80/_docroot_");

    vhost->redeploy(conn, 3, apache);
    EXPECT_EQ(TestFiles::read(vhost->CONFIG_FILE), text.toUtf8());
    EXPECT_TRUE(QFileInfo(vhost->REAL_DOCUMENT_ROOT).isDir());
    EXPECT_TRUE(QFileInfo(vhost->DOCUMENT_ROOT).isSymLink());
    EXPECT_EQ(QFileInfo(vhost->DOCUMENT_ROOT).symLinkTarget(), vhost->REAL_DOCUMENT_ROOT);
    EXPECT_TRUE(QFileInfo(include).isDir());
    // The 3 is the node's ID. Nothing has stored a row for this host and node before, so redeploy
    // must create it along with the status.
    const NCAVhostsNode row = NCAVhostsNode::loadByVhostIdAndNodeId(conn, vhost->ID, 3, capture.id());
    EXPECT_EQ(row.status, NCAVhostsNode::VHOST_PENDING_RESTART);

    // A document root that is a plain folder on this node corrects the stored real one.
    QFile::remove(vhost->DOCUMENT_ROOT);
    QDir().mkpath(vhost->DOCUMENT_ROOT);
    vhost->redeploy(conn, 3, apache);
    // Loading the host afresh shows that the corrected root was saved, not just set on the object.
    EXPECT_EQ(NCAVhost::loadById(conn, vhost->ID, capture.id())->REAL_DOCUMENT_ROOT, vhost->DOCUMENT_ROOT);

    // A file in the link's place is never replaced.
    QSharedPointer<NCAVhost> other = storedHost("other.test", 80, text);
    other->DOCUMENT_ROOT = path("var/keep.txt");
    other->REAL_DOCUMENT_ROOT = path("var/apps/http/other.test/80/_docroot_");
    TestFiles::write(other->DOCUMENT_ROOT, "keep");
    // An occupied link path does not make redeploy throw; it carries on and leaves the file's
    // content alone.
    other->redeploy(conn, 3, apache);
    EXPECT_EQ(TestFiles::read(other->DOCUMENT_ROOT), QByteArray("keep"));
}

TEST_F(NCAVhostFilesTest, RedeployRefusesOtherOwnersAndPathsOutsideTheSitesDirectory)
{
    const KovoServerInfo apache = info("apache");
    QSharedPointer<NCAVhost> vhost = storedHost("shop.test", 80, QStringLiteral("<VirtualHost *:80>\n</VirtualHost>\n"));
    for (int owner : {int(NCAVhost::OWNER_USER), int(NCAVhost::OWNER_MANAGED)}) {
        vhost->OWNER = owner;
        EXPECT_EQ(thrownText([&] { vhost->redeploy(conn, 3, apache); }),
                  QStringLiteral("Can not redeploy vhost which is not managed by Kovo Server"));
    }
    vhost->OWNER = NCAVhost::OWNER_KOVO;
    // The first target is outside the root. The second begins with the sites directory but
    // resolves to etc/nca.ini, so comparing the start of the path would not be enough. The third
    // lies in a subfolder, and a configuration file has to be directly in etc/sites.d.
    for (const QString& target : {dir.filePath(QStringLiteral("elsewhere.conf")),
                                  path("etc/sites.d/../nca.ini"), path("etc/sites.d/http/x.conf")}) {
        vhost->CONFIG_FILE = target;
        EXPECT_THROW(vhost->redeploy(conn, 3, apache), KException) << target.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("elsewhere.conf"))));
    // No row for node 3 may exist after the refusals, so the checks must come before the pending
    // restart is recorded.
    EXPECT_TRUE(NCAVhostsNode::getAllByNodeId(conn, 3, capture.id()).isEmpty());
}

// --- Removal ---------------------------------------------------------------------------------------------

TEST_F(NCAVhostFilesTest, RemovalTakesEmptyFoldersOnlyAndStaysInsideTheGuard)
{
    const KovoServerInfo apache = info("apache");
    QSharedPointer<NCAVhost> busy = NCAVhost::createFiles(&apache, conn, request(kApacheTemplate, "busy.test", 80), capture.id(), 0);
    // createFiles left the document root out, so writing this file also creates the folder. Its
    // content is what keeps the folder and its parents from being removed.
    TestFiles::write(busy->DOCUMENT_ROOT + QStringLiteral("/index.php"), "<?php");
    busy->deleteFilesAndFolders(root, path("etc"));
    EXPECT_FALSE(QFileInfo::exists(busy->CONFIG_FILE));
    EXPECT_TRUE(QFileInfo::exists(busy->DOCUMENT_ROOT + QStringLiteral("/index.php")));
    EXPECT_FALSE(QFileInfo::exists(path("etc/sites.d/http/busy.test")));
    // With busy.test gone this folder is empty and still stays: on the include side the removal
    // ends after the port and name folders.
    EXPECT_TRUE(QFileInfo(path("etc/sites.d/http")).isDir());

    QSharedPointer<NCAVhost> empty = NCAVhost::createFiles(&apache, conn, request(kApacheTemplate, "empty.test", 80), capture.id(), 0);
    // The document root is made by hand so that the removal starts from an existing, empty folder.
    QDir().mkpath(empty->DOCUMENT_ROOT);
    empty->deleteFilesAndFolders(root, path("etc"));
    EXPECT_FALSE(QFileInfo::exists(path("var/apps/http/empty.test")));
    EXPECT_TRUE(QFileInfo(path("var/apps/http")).isDir()) << "three levels: docroot, port and name";

    // php-fpm layout: the link, then its target and the emptied parents.
    QSharedPointer<NCAVhost> fpm = NCAVhost::createFiles(&apache, conn, request(kApacheTemplate, "fpm.test", 80),
                                                         capture.id(), NCAVhost::CREATE_PHP_FPM);
    fpm->deleteFilesAndFolders(root, path("etc"));
    // QFileInfo::exists follows links and would also be false for a link whose target has gone.
    // Asking for the link itself proves that it was removed.
    EXPECT_FALSE(QFileInfo(path("var/apps/dr/fpm.test80")).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(path("var/apps/http/fpm.test")));

    // A user's host keeps its folders; only its file goes.
    QSharedPointer<NCAVhost> user = NCAVhost::createFiles(&apache, conn, request(kApacheTemplate, "user.test", 80), capture.id(), 0);
    QDir().mkpath(user->DOCUMENT_ROOT);
    // Setting the owner on the object is enough, because the removal goes by the object's OWNER.
    user->OWNER = NCAVhost::OWNER_USER;
    user->deleteFilesAndFolders(root, path("etc"));
    EXPECT_FALSE(QFileInfo::exists(user->CONFIG_FILE));
    EXPECT_TRUE(QFileInfo(user->DOCUMENT_ROOT).isDir());

    // The guard is a folder, not a prefix of text; links out of it are left whole.
    const QString guard = dir.filePath(QStringLiteral("kovo"));
    // "kovo-old" begins with the same letters as the guard "kovo". Its folders are empty and
    // within the three levels allowed, so nothing but the guard can keep them.
    const QString sibling = dir.filePath(QStringLiteral("kovo-old/a/b"));
    QDir().mkpath(guard + QStringLiteral("/x"));
    QDir().mkpath(sibling);
    NCAVhost probe(capture.id(), NCAVhost::VHOST_TYPE_CONFIG_FILE);
    probe.doRemoveFolder(sibling, 3, guard);
    EXPECT_TRUE(QFileInfo(sibling).isDir());
    QFile::link(sibling, guard + QStringLiteral("/x/link"));
    // The link lies inside the guard but its target does not. Neither may be touched, even though
    // the target folder is empty.
    probe.doRemoveFolder(guard + QStringLiteral("/x/link"), 3, guard);
    EXPECT_TRUE(QFileInfo(guard + QStringLiteral("/x/link")).isSymLink());
    EXPECT_TRUE(QFileInfo(sibling).isDir());
    // A missing folder is accepted without an exception.
    probe.doRemoveFolder(guard + QStringLiteral("/missing"), 3, guard);
    probe.doRemoveFolder(guard + QStringLiteral("/x/"), 3, guard);
    EXPECT_TRUE(QFileInfo(guard + QStringLiteral("/x")).isDir()) << "not empty";
    QFile::remove(guard + QStringLiteral("/x/link"));
    // The trailing slash must not count as a level or hide the folder's name. Once "x" is gone the
    // guard is empty and two levels are left, yet the climb stops there.
    probe.doRemoveFolder(guard + QStringLiteral("/x/"), 3, guard);
    EXPECT_FALSE(QFileInfo::exists(guard + QStringLiteral("/x")));
    EXPECT_TRUE(QFileInfo(guard).isDir()) << "the guard itself stays";
}
