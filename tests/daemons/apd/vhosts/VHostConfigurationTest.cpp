// The virtual-host and alias file writers on an installation tree: names,
// bindings per flavour, detection of the existing hosts, refused values, and
// the written files checked by Apache's and nginx's own configuration tests.
#include "../ApdConfigFixture.h"
#include "ApacheVHostConfiguration.h"
#include "NginxVHostConfiguration.h"
#include "ThrownText.h"
#include "WebServerSyntax.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>

namespace
{
const QString kDefaultShop = QStringLiteral("http://<default-server>/shop");

class VHostConfigurationTest : public ApdConfigFixture
{
protected:
    void SetUp() override
    {
        ApdConfigFixture::SetUp();
        if (HasFatalFailure())
            return;
        config = loadConfig();
        vhosts = config.getApacheVhostsDir();
        ASSERT_EQ(vhosts, install.path(QStringLiteral("etc/sites.d")));
        ASSERT_TRUE(QDir().mkpath(install.path(QStringLiteral("docroot"))));
        ASSERT_TRUE(QDir().mkpath(install.path(QStringLiteral("app"))));
    }
    QString defaultDir() const { return vhosts + QStringLiteral("/http/__default__/0"); }
    void writeDefaultVhost(const QByteArray& content, int port = 80) const
    {
        TestFiles::write(vhosts + QStringLiteral("/kovo-default-vhost-%1.conf").arg(port), content);
    }
    /// Templates that show their bindings, in place of the shipped ones.
    void writeProbeTemplates() const
    {
        for (const QString& name : {QStringLiteral("alias.tpl"), QStringLiteral("alias-nginx.tpl"),
                                    QStringLiteral("alias-nginx-root.tpl"), QStringLiteral("vhost.tpl")})
            install.writeFile(QStringLiteral("share/") + name,
                              (name + QStringLiteral(" alias=${alias} path=${path} appname=${appname}\n")).toUtf8());
    }
    QStringList confFiles(const QString& dir) const
    {
        return QDir(dir).entryList({QStringLiteral("*.conf")}, QDir::Files, QDir::Name);
    }

    KDConfig config{QString()};
    QString vhosts;
};
} // namespace

TEST_F(VHostConfigurationTest, HostDirectoriesAndNamesFollowTheUrl)
{
    struct Case
    {
        QString url, subDir, name;
        int port;
    };
    const QList<Case> cases{
        {kDefaultShop, "http/__default__/0", "kovo-default-vhost-80", 80},
        {"https://<default-server>/shop", "http/__default__/0", "kovo-default-vhost-443", 80},
        {"http:///shop", "http/__default__/0", "kovo-default-vhost-80", 80},
        {"http://shop:8080/", "http/shop/8080", "vhost_http_shop_8080", 8080},
        // The directory of https without a port ends in 80, its name in 443.
        {"https://shop/x", "https/shop/80", "vhost_https_shop_443", 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        const QUrl url(c.url);
        EXPECT_EQ(VHostConfiguration::url2SubDir(url), c.subDir);
        EXPECT_EQ(VHostConfiguration::url2Name(url), c.name);
        ApacheVHostConfiguration writer(url);
        EXPECT_EQ(writer.subDir(), c.subDir);
        EXPECT_EQ(writer.port(), c.port);
    }
}

TEST_F(VHostConfigurationTest, AliasFileNamesKeepTheOrderPrefixAndNeverCollide)
{
    const QList<QPair<QString, QString>> cases{
        {"/", "99.conf"},
        {"", "99.conf"},
        {"/shop", "98_shop.conf"},
        {"/shop/admin", "97_shop_admin.conf"},
        {"/shop/admin/", "97_shop_admin.conf"},
        {"//shop//admin", "97_shop_admin.conf"},
        // "_" and "%" inside a component are encoded, so the separator stays unique.
        {"/a_b/c", "97_a%5Fb_c.conf"},
        {"/a/b_c", "97_a_b%5Fc.conf"},
        {"/a%5Fb/c", "97_a%255Fb_c.conf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VHostConfiguration::encodeAliasFile(c.first), c.second) << c.first.toStdString();

    QString ninety;
    for (int i = 0; i < 90; ++i)
        ninety += QStringLiteral("/d");
    EXPECT_TRUE(VHostConfiguration::encodeAliasFile(ninety).startsWith(QStringLiteral(" 9_d_d")));
    EXPECT_EQ(thrownText([&] { VHostConfiguration::encodeAliasFile(ninety + QStringLiteral("/d/d/d/d/d/d/d/d/d/d")); }),
              QStringLiteral("too many path components : 100"));
}

TEST_F(VHostConfigurationTest, EachFlavourBindsItsOwnPlaceholders)
{
    writeDefaultVhost("");
    writeProbeTemplates();
    {
        ApacheVHostConfiguration apache{QUrl(kDefaultShop)};
        apache.addAlias(QStringLiteral("/shop"), QStringLiteral("/var/www/shop/"));
        apache.setConfig(&config);
        EXPECT_TRUE(apache.merge());
        EXPECT_EQ(TestFiles::read(defaultDir() + QStringLiteral("/98_shop.conf")),
                  QByteArray("alias.tpl alias=/shop path=/var/www/shop/ appname=shop/\n"));
    }
    EXPECT_EQ(ApacheVHostConfiguration::appName(QStringLiteral(" /shop/admin ")), QStringLiteral("shop/admin/"));
    EXPECT_EQ(ApacheVHostConfiguration::appName(QStringLiteral("/")), QString());
    {
        NginxVHostConfiguration root{QUrl(QStringLiteral("http://<default-server>/"))};
        root.addAlias(QStringLiteral("/"), QStringLiteral("/var/www/app/"));
        root.setConfig(&config);
        root.merge();
        EXPECT_EQ(TestFiles::read(defaultDir() + QStringLiteral("/99.conf")),
                  QByteArray("alias-nginx-root.tpl alias=${alias} path=/var/www/app appname=${appname}\n"));
        NginxVHostConfiguration shop{QUrl(kDefaultShop)};
        shop.addAlias(QStringLiteral("/shop"), QStringLiteral("/var/www/shop/"));
        shop.setConfig(&config);
        shop.merge();
        EXPECT_EQ(TestFiles::read(defaultDir() + QStringLiteral("/98_shop.conf")),
                  QByteArray("alias-nginx.tpl alias=/shop path=${path} appname=${appname}\n"));
    }
    // Writing an alias whose file exists replaces it completely.
    TestFiles::write(defaultDir() + QStringLiteral("/97_a_b.conf"), QByteArray(4096, 'x'));
    ApacheVHostConfiguration again{QUrl(kDefaultShop)};
    again.addAlias(QStringLiteral("/a/b"), QStringLiteral("/p"));
    again.setConfig(&config);
    again.merge();
    EXPECT_EQ(TestFiles::read(defaultDir() + QStringLiteral("/97_a_b.conf")),
              QByteArray("alias.tpl alias=/a/b path=/p appname=a/b/\n"));
    EXPECT_EQ(log.linesWith(QStringLiteral("Alias file exists ") + defaultDir() + QStringLiteral("/97_a_b.conf")).size(), 1);
}

TEST_F(VHostConfigurationTest, ApacheAliasFilesPassTheConfigTestAndAreRemovedByName)
{
    writeDefaultVhost(WebServerSyntax::apacheDefaultVhost(vhosts, install.path(QStringLiteral("docroot"))));
    const QString app = install.path(QStringLiteral("app"));
    for (const QString& alias : {QStringLiteral("/shop"), QStringLiteral("/"), QStringLiteral("/my shop/admin")}) {
        ApacheVHostConfiguration writer{QUrl(kDefaultShop)};
        writer.addAlias(alias, app + QStringLiteral("/with blank"));
        writer.setConfig(&config);
        ASSERT_TRUE(writer.merge());
    }
    EXPECT_EQ(confFiles(defaultDir()), (QStringList{"97_my shop_admin.conf", "98_shop.conf", "99.conf"}));
    QTemporaryDir prefix;
    QString output;
    EXPECT_TRUE(WebServerSyntax::apacheOk(prefix.path(), vhosts, output)) << output.toStdString();

    ApacheVHostConfiguration writer{QUrl(kDefaultShop)};
    writer.setConfig(&config);
    writer.remove(QStringLiteral("/shop"));
    writer.remove(QStringLiteral("/shop")); // a missing file is no failure
    EXPECT_EQ(confFiles(defaultDir()), (QStringList{"97_my shop_admin.conf", "99.conf"}));
    EXPECT_EQ(log.linesWith(QStringLiteral("Removing alias ") + defaultDir() + QStringLiteral("/98_shop.conf")).size(), 2);
}

TEST_F(VHostConfigurationTest, NginxAliasFilesPassTheConfigTest)
{
    writeDefaultVhost(WebServerSyntax::nginxDefaultVhost(vhosts, install.path(QStringLiteral("docroot"))));
    for (const QString& alias : {QStringLiteral("/"), QStringLiteral("/shop"), QStringLiteral("/shop/admin")}) {
        NginxVHostConfiguration writer{QUrl(kDefaultShop)};
        writer.addAlias(alias, install.path(QStringLiteral("app/")));
        writer.setConfig(&config);
        ASSERT_TRUE(writer.merge());
    }
    EXPECT_EQ(confFiles(defaultDir()), (QStringList{"97_shop_admin.conf", "98_shop.conf", "99.conf"}));
    QTemporaryDir prefix;
    QString output;
    EXPECT_TRUE(WebServerSyntax::nginxOk(prefix.path(), vhosts, output)) << output.toStdString();
}

TEST_F(VHostConfigurationTest, ANamedHostGetsItsVirtualHostFileAndLosesItWithItsLastAlias)
{
    writeDefaultVhost(WebServerSyntax::apacheDefaultVhost(vhosts, install.path(QStringLiteral("docroot"))));
    const QUrl url(QStringLiteral("http://shop.example:8080/app"));
    const QString apps = config.getAppsDir();
    {
        VHostConfiguration writer(url);
        writer.addAlias(QStringLiteral("/app"), install.path(QStringLiteral("app")));
        writer.addAlias(QStringLiteral("/app/admin"), install.path(QStringLiteral("app")));
        writer.setConfig(&config);
        ASSERT_TRUE(writer.merge());
        EXPECT_EQ(writer.vhostFilePath(), vhosts + QStringLiteral("/vhost_http_shop.example_8080.conf"));
    }
    const QString aliasDir = vhosts + QStringLiteral("/http/shop.example/8080");
    EXPECT_EQ(confFiles(aliasDir), (QStringList{"97_app_admin.conf", "98_app.conf"}));
    const QByteArray vhostFile = TestFiles::read(vhosts + QStringLiteral("/vhost_http_shop.example_8080.conf"));
    EXPECT_TRUE(vhostFile.contains("<VirtualHost *:8080>")) << vhostFile.constData();
    EXPECT_TRUE(vhostFile.contains("ServerName \"shop.example\""));
    EXPECT_TRUE(vhostFile.contains(("IncludeOptional \"" + aliasDir + "/*.conf\"").toUtf8()));
    EXPECT_TRUE(QFileInfo(apps + QStringLiteral("/http/shop.example/8080/_docroot_")).isDir());
    QTemporaryDir prefix;
    QString output;
    EXPECT_TRUE(WebServerSyntax::apacheOk(prefix.path(), vhosts, output)) << output.toStdString();

    VHostConfiguration writer(url);
    writer.setConfig(&config);
    writer.remove(QStringLiteral("/app/admin"));
    EXPECT_TRUE(QFile::exists(writer.vhostFilePath()));
    writer.remove(QStringLiteral("/app"));
    EXPECT_FALSE(QFile::exists(writer.vhostFilePath()));
    EXPECT_FALSE(QFileInfo::exists(aliasDir));
    EXPECT_FALSE(QFileInfo::exists(vhosts + QStringLiteral("/http/shop.example")));
    EXPECT_FALSE(QFileInfo::exists(apps + QStringLiteral("/http")));
    // The virtual-hosts and applications directories themselves stay.
    EXPECT_TRUE(QFileInfo(vhosts).isDir());
    EXPECT_TRUE(QFileInfo(apps).isDir());
    EXPECT_TRUE(QFile::exists(vhosts + QStringLiteral("/kovo-default-vhost-80.conf")));
}

TEST_F(VHostConfigurationTest, DetectionFindsTheDefaultPortAndTheNamedHttpHosts)
{
    writeDefaultVhost("", 80);
    writeDefaultVhost("", 443);
    TestFiles::write(vhosts + QStringLiteral("/vhost_http_my_host_80.conf"), "");
    TestFiles::write(vhosts + QStringLiteral("/vhost_http_shop_8080.conf"), "");
    TestFiles::write(vhosts + QStringLiteral("/vhost_https_secure_443.conf"), "");
    NginxVHostConfiguration writer{QUrl(QStringLiteral("http://new:9090/"))};
    writer.setConfig(&config);
    // The first name in order: 443 sorts before 80.
    EXPECT_EQ(writer.defaultPort(), 443);
    EXPECT_EQ(writer.defaultVhostFile(), QStringLiteral("kovo-default-vhost-443.conf"));
    const VHostConfiguration::VhostMap expected{
        {{"*", 80}, {{"my_host", vhosts + "/vhost_http_my_host_80.conf"}}},
        {{"*", 443}, {{"<default-server>", "kovo-default-vhost-443.conf"}}},
        {{"*", 8080}, {{"shop", vhosts + "/vhost_http_shop_8080.conf"}}},
    };
    EXPECT_EQ(writer.vhosts(), expected);
    EXPECT_TRUE(writer.bindPortExists(8080));
    EXPECT_FALSE(writer.bindPortExists(9090));
    writer.addVhostDecleration();
    EXPECT_TRUE(QFile::exists(vhosts + QStringLiteral("/globals-9090.conf")));
}

TEST_F(VHostConfigurationTest, ThePortDeclarationIsNamedInADirectoryHoldingPercentSigns)
{
    for (const char* dir : {"sites%2.d", "sites%1", "%%"}) {
        const KDConfig marked = loadConfig(QByteArray("kovo_deployment.webserver.apache.vhosts_dir=") + dir + "\n");
        const QString vhostsDir = marked.getApacheVhostsDir();
        ASSERT_EQ(vhostsDir, install.path(QStringLiteral("etc/") + QLatin1String(dir)));
        ASSERT_TRUE(QDir().mkpath(vhostsDir));
        NginxVHostConfiguration writer{QUrl(QStringLiteral("http://new:9090/"))};
        writer.setConfig(&marked);
        writer.addVhostDecleration();
        EXPECT_EQ(QDir(vhostsDir).entryList(QDir::Files), QStringList{QStringLiteral("globals-9090.conf")}) << dir;
    }
}

TEST_F(VHostConfigurationTest, WithoutADefaultVirtualHostTheDetectionIsLoggedAndAliasesAreStillWritten)
{
    ApacheVHostConfiguration writer{QUrl(kDefaultShop)};
    writer.addAlias(QStringLiteral("/shop"), QStringLiteral("/p"));
    writer.setConfig(&config);
    EXPECT_EQ(log.linesWith(QStringLiteral("ERROR] Apache vhost check: Can't find default vhost file of pattern "
                                           "kovo-default-vhost-*.conf in directory ") + vhosts).size(), 1);
    EXPECT_TRUE(writer.merge());
    EXPECT_EQ(confFiles(defaultDir()), QStringList{"98_shop.conf"});
}

TEST_F(VHostConfigurationTest, AMissingTemplateThrowsAfterTheAliasDirectoryIsMade)
{
    ASSERT_TRUE(QFile::remove(install.path(QStringLiteral("share/alias-nginx.tpl"))));
    NginxVHostConfiguration writer{QUrl(kDefaultShop)};
    writer.addAlias(QStringLiteral("/shop"), QStringLiteral("/p"));
    writer.setConfig(&config);
    EXPECT_EQ(thrownText([&] { writer.merge(); }),
              QStringLiteral("Template file %1 is not exist").arg(install.path(QStringLiteral("share/alias-nginx.tpl"))));
    EXPECT_TRUE(QFileInfo(defaultDir()).isDir());
    EXPECT_TRUE(confFiles(defaultDir()).isEmpty());
}

TEST_F(VHostConfigurationTest, ValuesThatCouldAddDirectivesAreRefusedAndLeaveNoFile)
{
    struct Case
    {
        bool nginx;
        QString alias, path;
    };
    const QString nul(QChar(0));
    const QList<Case> cases{
        {false, "/shop\nAlias /x /etc", "/p"},
        {false, "/shop", "/p\"\nAlias /etc"},
        {false, "/shop", "/p\r"},
        {false, "/shop\\", "/p"},
        {false, "/shop" + nul, "/p"},
        {true, "/shop;", "/p"},
        {true, "/shop{", "/p"},
        {true, "/shop}", "/p"},
        {true, "/shop#", "/p"},
        {true, "/my shop", "/p"},
        {true, "/", "/var/www/my app"},
        {true, "/", "/var/www/app;\nroot /etc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.alias + QStringLiteral(" | ") + c.path).toStdString());
        QScopedPointer<VHostConfiguration> writer(c.nginx ? static_cast<VHostConfiguration*>(new NginxVHostConfiguration(QUrl(kDefaultShop)))
                                                          : new ApacheVHostConfiguration(QUrl(kDefaultShop)));
        writer->addAlias(QStringLiteral("/fine"), QStringLiteral("/p"));
        writer->addAlias(c.alias, c.path);
        writer->setConfig(&config);
        EXPECT_TRUE(thrownText([&] { writer->merge(); }).startsWith(QStringLiteral("Refused ")));
        EXPECT_FALSE(QFileInfo::exists(defaultDir()));
    }
    // A named host's aliases are checked before its virtual-host file is written.
    VHostConfiguration named{QUrl(QStringLiteral("http://shop:8080/"))};
    named.addAlias(QStringLiteral("/"), QStringLiteral("/p\""));
    named.setConfig(&config);
    EXPECT_TRUE(thrownText([&] { named.merge(); }).startsWith(QStringLiteral("Refused path")));
    EXPECT_FALSE(QFile::exists(named.vhostFilePath()));
    EXPECT_FALSE(QFileInfo::exists(config.getAppsDir() + QStringLiteral("/http/shop")));
}
