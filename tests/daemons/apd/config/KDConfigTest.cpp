// The deployment daemon's configuration on a fresh installation tree: the
// daemon ini file, the global directives, the statistics files and the
// database ini file as an operator writes them.
#include "KDConfig.h"
#include "KDeplDbInitData.h"
#include "TestInstallation.h"
#include "ThrownText.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>

#include <functional>

namespace
{
// Each test works on an installation tree of its own. The files are written first and a
// configuration is loaded from them afterwards, because a load sees only what is on disk at that
// moment.
class KDConfigTest : public ::testing::Test
{
protected:
    // A fatal failure here keeps the test body from running, so no test goes on without a usable
    // tree.
    void SetUp() override { ASSERT_TRUE(install.isValid()); }

    QString ini() const { return install.path(QStringLiteral("etc/apd.ini")); }
    void writeIni(const QByteArray& content) const { install.writeFile(QStringLiteral("etc/apd.ini"), content); }
    void writeDatabase(const QByteArray& content) const
    {
        install.writeFile(QStringLiteral("etc/kovo_database.ini"), content);
    }
    void appendGlobals(const QByteArray& lines) const
    {
        install.writeFile(QStringLiteral("etc/KovoGlobalDirectives.ini"),
                          install.readFile(QStringLiteral("etc/KovoGlobalDirectives.ini")) + "\n" + lines);
    }
    /// A loaded configuration, or the text it threw.
    QString load(KDConfig& config) const
    {
        // An empty result stands for a load that threw nothing, which is why the tests compare it
        // with QString() before they look at any value.
        return thrownText([&] { config.loadINISettings(); });
    }

    TestInstallation install;
};
} // namespace

TEST_F(KDConfigTest, AnEmptyDaemonIniGivesTheDefaultsOfTheInstallation)
{
    // The file is emptied, not removed: a daemon ini file that does not exist makes the load
    // throw.
    writeIni("");
    KDConfig config(ini());
    ASSERT_EQ(load(config), QString());
    const QString root = install.root();
    EXPECT_EQ(config.getTasksCheckInterval(), 2);
    EXPECT_EQ(config.getRetryCount(), 1);
    EXPECT_EQ(config.getScriptsExecutionTimeout(), 300);
    EXPECT_EQ(config.getWebServerRestartTimeout(), 60);
    EXPECT_EQ(config.getHealthCheckFrequency(), 60);
    EXPECT_EQ(config.getDefinedAppsDetectionInterval(), 60);
    EXPECT_EQ(config.getLogVerbosity(), 2);
    EXPECT_EQ(config.getLogRotationSize(), 10);
    EXPECT_EQ(config.getAppsDir(), root + QStringLiteral("/var/apps"));
    EXPECT_EQ(config.getApacheVhostsDir(), root + QStringLiteral("/etc/sites.d"));
    // The paths are compared as text, so the "/./" is part of the expected value. The control
    // program's default is not cleaned, unlike a configured apps directory, where
    // "/srv//apps/../deployed/" becomes "/srv/deployed".
    EXPECT_EQ(config.getApacheCtl(), root + QStringLiteral("/./bin/apachectl"));
    EXPECT_EQ(config.getApacheRestartCmd(), QStringLiteral("restart"));
    EXPECT_EQ(config.getNginxDocroot(), QStringLiteral("/usr/share/nginx/html"));
    EXPECT_TRUE(config.getDetectApps());
    EXPECT_TRUE(config.getValidateSsl());
    EXPECT_TRUE(config.getUseSymlinksForConf());
    EXPECT_FALSE(config.getCreateEnvFile());
    EXPECT_EQ(config.getWebApiKey(), QStringLiteral("kovo-nca"));
    EXPECT_EQ(config.getPhpSapi(), QStringLiteral("mod"));
    EXPECT_EQ(config.getUserWebServerPort(), 10083);
    EXPECT_EQ(config.getWebServerType(), APACHE);
    EXPECT_EQ(config.getGlobalDirectivesFile(), root + QStringLiteral("/etc/KovoGlobalDirectives.ini"));
    EXPECT_EQ(config.getInstallDir(), root);
    EXPECT_EQ(config.getDataDir(), root + QStringLiteral("/var"));
    // The shipped database ini file: SQLite, an empty name and port.
    EXPECT_EQ(config.getDbType(), QStringLiteral("QSQLITE"));
    // The blank port reads as 3306 even though the driver is SQLite.
    EXPECT_EQ(config.getDbPort(), 3306);
    EXPECT_EQ(config.getStatsReportIntervalDaily(), 60);
    EXPECT_EQ(config.getStatsReportIntervalMonthly(), 24);
}

TEST_F(KDConfigTest, DirectivesAreReadAsTheOperatorWroteThem)
{
    // daemonIni replaces the whole daemon file, while globals are added to the shipped global
    // directives. The check then looks at the loaded configuration.
    struct Case
    {
        const char* name;
        QByteArray daemonIni;
        QByteArray globals;
        std::function<void(const KDConfig&)> check;
    };
    const QList<Case> cases{
        {"nginx in upper case", "", "kovo.webserver_type=NGINX",
         [](const KDConfig& c) { EXPECT_EQ(c.getWebServerType(), NGINX); }},
        {"an unknown web server reads as IIS", "", "kovo.webserver_type=lighttpd",
         [](const KDConfig& c) { EXPECT_EQ(c.getWebServerType(), IIS); }},
        {"an absolute control program is kept", "kovo_deployment.webserver.apache.ctl=/usr/sbin/apachectl\n", "",
         [](const KDConfig& c) { EXPECT_EQ(c.getApacheCtl(), QStringLiteral("/usr/sbin/apachectl")); }},
        {"a directive given twice takes its last value",
         "kovo_deployment.tasks_check_interval=7\nkovo_deployment.tasks_check_interval=9\n", "",
         [](const KDConfig& c) { EXPECT_EQ(c.getTasksCheckInterval(), 9); }},
        {"an int that is not a number reads as 0", "kovo_deployment.tasks_check_interval=often\n", "",
         [](const KDConfig& c) { EXPECT_EQ(c.getTasksCheckInterval(), 0); }},
        {"a log level outside 0 to 5 is kept", "kovo_deployment.daemon.log_verbosity_level=9\n", "",
         [](const KDConfig& c) { EXPECT_EQ(c.getLogVerbosity(), 9); }},
        {"On and YES in any case are true",
         "kovo_deployment.create_env_file=On\nkovo_deployment.validate_ssl=yES\n", "",
         [](const KDConfig& c) {
             // This setting is false by default, so it can only be true here if "On" was
             // understood.
             EXPECT_TRUE(c.getCreateEnvFile());
             EXPECT_TRUE(c.getValidateSsl());
         }},
        {"self-signed certificates are refused unless allowed", "", "",
         [](const KDConfig& c) { EXPECT_FALSE(c.getAllowSelfSignedCertificates()); }},
        {"self-signed certificates allowed", "kovo_deployment.allow_self_signed_certificates=1\n", "",
         [](const KDConfig& c) { EXPECT_TRUE(c.getAllowSelfSignedCertificates()); }},
        {"off and no are false", "kovo_deployment.detect_apps=off\nkovo_deployment.use_symlinks_for_conf=No\n", "",
         [](const KDConfig& c) {
             // Both settings are true by default, so a false here shows that "off" and "No" were
             // read.
             EXPECT_FALSE(c.getDetectApps());
             EXPECT_FALSE(c.getUseSymlinksForConf());
         }},
        {"a relative apps directory is made absolute and clean", "kovo_deployment.apps_dir=/srv//apps/../deployed/\n",
         "", [](const KDConfig& c) { EXPECT_EQ(c.getAppsDir(), QStringLiteral("/srv/deployed")); }},
        {"the node and the web server's ids", "", "kovo.node_id=4\nkovo.httpd_uid=33\nkovo.httpd_gid=34",
         [](const KDConfig& c) {
             EXPECT_EQ(c.getNodeId(), 4);
             EXPECT_EQ(c.getHttpdUid(), 33);
             EXPECT_EQ(c.getHttpdGid(), 34);
         }},
        {"a global number that does not convert reads as its default", "",
         "kovo.user_webserver_port=80x\nkovo.node_id=4x",
         [](const KDConfig& c) {
             // "80x" is not cut to 80: the whole text has to be a number. The fallback is the
             // directive's default, 10083, whereas an int of the daemon ini file that does not
             // convert, such as "often", reads as 0.
             EXPECT_EQ(c.getUserWebServerPort(), 10083);
             EXPECT_EQ(c.getNodeId(), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case keeps the directives of one case out of the next.
        TestInstallation fresh;
        fresh.writeFile(QStringLiteral("etc/apd.ini"), c.daemonIni);
        // The shipped directives are kept and the case's lines follow them. The newline in front
        // keeps the first added line from joining a last line that has no end of its own. Without
        // globals the file is left alone.
        if (!c.globals.isEmpty())
            fresh.writeFile(QStringLiteral("etc/KovoGlobalDirectives.ini"),
                            fresh.readFile(QStringLiteral("etc/KovoGlobalDirectives.ini")) + "\n" + c.globals + "\n");
        KDConfig config(fresh.path(QStringLiteral("etc/apd.ini")));
        // A load that throws ends the whole test here, so later cases do not run; the trace above
        // tells which case it was.
        ASSERT_EQ(thrownText([&] { config.loadINISettings(); }), QString());
        c.check(config);
    }
}

TEST_F(KDConfigTest, FaultsStopTheLoadWithTheirMessage)
{
    // A message may hold %1 in place of the statistics file's path, which is known only once the
    // case's tree has been made.
    struct Case
    {
        const char* name;
        std::function<void(TestInstallation&)> prepare;
        QString message;
    };
    const QList<Case> cases{
        {"a boolean written as a word", [](TestInstallation& i) {
             // The word "true" is refused, although On, YES and 1 are accepted as true.
             i.writeFile(QStringLiteral("etc/apd.ini"), "kovo_deployment.validate_ssl=true\n");
         },
         QStringLiteral("The provided value of kovo_deployment.validate_ssl ('true') is not convertible to the declared "
                        "type bool")},
        {"no statistics file", [](TestInstallation& i) {
             QFile::remove(i.path(QStringLiteral("etc/conf.d/statistics.ini")));
         },
         QStringLiteral("Error: \"%1\" is not a regular file")},
        {"a statistics interval that is not a number", [](TestInstallation& i) {
             // "1h" is not read as 1. It stops the load, unlike a bad number in the global
             // directives, which quietly takes its default.
             i.writeFile(QStringLiteral("etc/conf.d/statistics.ini"), "kovo_statistics.report_interval_daily=1h\n");
         },
         QStringLiteral("can't convert value 1h to long (the key is kovo_statistics.report_interval_daily)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestInstallation fresh;
        c.prepare(fresh);
        KDConfig config(fresh.path(QStringLiteral("etc/apd.ini")));
        // The path is filled in only where the message has a %1, as Qt prints a warning when arg()
        // finds no place for its argument.
        const QString expected =
            c.message.contains(QLatin1String("%1"))
                ? c.message.arg(fresh.path(QStringLiteral("etc/conf.d/statistics.ini")))
                : c.message;
        // Only the end of the thrown text is compared, so anything put in front of the message
        // does not matter.
        EXPECT_TRUE(throwsEndingWith([&] { config.loadINISettings(); }, expected));
    }

    // A daemon ini file that is not there.
    KDConfig missing(install.path(QStringLiteral("etc/none.ini")));
    EXPECT_TRUE(throwsEndingWith([&] { missing.loadINISettings(); },
                                 QStringLiteral("Error to access the %1 file (is not a regular file/directory or it does "
                                                "not exists)")
                                     .arg(install.path(QStringLiteral("etc/none.ini")))));
}

TEST_F(KDConfigTest, CommandLineModeNeedsNoStatisticsFiles)
{
    QFile::remove(install.path(QStringLiteral("etc/conf.d/statistics.ini")));
    QFile::remove(install.path(QStringLiteral("etc/conf.d/url_scope.ini")));
    KDConfig config(ini());
    // The mode has to be set before the load. In the normal mode the missing statistics.ini would
    // make the same load throw.
    config.setCliMode(true);
    ASSERT_EQ(load(config), QString());
    EXPECT_EQ(config.getStatsReportIntervalDaily(), 60);
    EXPECT_EQ(config.getStatsReportIntervalWeekly(), 3600);
    // These values differ from the fallbacks used when a statistics file is read: the monthly
    // interval is 86400 here, but 24 when the file merely lacks the key.
    EXPECT_EQ(config.getStatsReportIntervalMonthly(), 86400);
    EXPECT_TRUE(config.getStatsDataDir().isEmpty());
}

TEST_F(KDConfigTest, StatisticsIntervalsOfZeroTakeTheirFallbacks)
{
    // One file covers four situations: data_dir is given twice and the later /b wins, the daily 0
    // turns into 60, the weekly 15 is kept, and the monthly interval is not given at all.
    install.writeFile(QStringLiteral("etc/conf.d/statistics.ini"),
                      "kovo_statistics.data_dir=/a\nkovo_statistics.data_dir=/b\n"
                      "kovo_statistics.report_interval_daily=0\nkovo_statistics.report_interval_weekly=15\n"
                      "kovo_statistics.history_monthly=6\n");
    KDConfig config(ini());
    ASSERT_EQ(load(config), QString());
    EXPECT_EQ(config.getStatsDataDir(), QStringLiteral("/b"));
    EXPECT_EQ(config.getStatsReportIntervalDaily(), 60);
    EXPECT_EQ(config.getStatsReportIntervalWeekly(), 15);
    // A key that is absent falls back just as a zero does.
    EXPECT_EQ(config.getStatsReportIntervalMonthly(), 24);
    EXPECT_EQ(config.getStatsHistoryMonthly(), 6);
}

TEST_F(KDConfigTest, DatabaseSettingsAndWhatAReloadKeeps)
{
    // The type as written in the file, then the driver and the database name expected from it.
    struct Case
    {
        QByteArray type;
        QString driver;
        QString name;
    };
    // This level is one above the default of 2. It is set before the loads whose log output is
    // examined further down.
    writeIni("kovo_deployment.daemon.log_verbosity_level=3\n");
    // Only the exact word SQLITE selects the file; it presets the name.
    for (const Case& c : {Case{"SQLITE", "QSQLITE", "deployment.db"}, Case{"sqlite", "QMYSQL", ""},
                          Case{"MYSQL", "QMYSQL", ""}}) {
        SCOPED_TRACE(c.type.constData());
        // The whole file is replaced, so nothing of the previous case remains in it. The
        // configuration is also made anew in each pass, because one that is loaded again holds on
        // to earlier values.
        writeDatabase("kovo.database.type=" + c.type + "\n");
        KDConfig config(ini());
        ASSERT_EQ(load(config), QString());
        EXPECT_EQ(config.getDbType(), c.driver);
        EXPECT_EQ(config.getDbName(), c.name);
    }

    // The blanks around the host name are deliberate: " db.local " has to come out as "db.local".
    writeDatabase("kovo.database.type=MYSQL\nkovo.database.host_name= db.local \nkovo.database.port=3307\n"
                  "kovo.database.name=kovo\nkovo.database.user=deployer\nkovo.database.password=s3cret\n");
    KDConfig config(ini());
    ASSERT_EQ(load(config), QString());
    EXPECT_EQ(config.getDbHostName(), QStringLiteral("db.local"));
    EXPECT_EQ(config.getDbPort(), 3307);
    EXPECT_EQ(config.getDbPassword(), QStringLiteral("s3cret"));
    // The password never reaches the log.
    const QString log = QString::fromUtf8(install.readFile(QStringLiteral("var/log/apd.log")));
    // The masked line has to be there as well. Without this check, an empty log would satisfy the
    // next one.
    EXPECT_TRUE(log.contains(QStringLiteral("Database password       : ******"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("s3cret")));

    // Keys removed before a reload keep their values; the port and driver go back.
    writeDatabase("kovo.database.name=kovo\n");
    // This loads the same object a second time, as a new one would have no earlier values to keep.
    // The host stays db.local although its key is gone, while the port falls from 3307 back to
    // 3306.
    ASSERT_EQ(load(config), QString());
    EXPECT_EQ(config.getDbHostName(), QStringLiteral("db.local"));
    EXPECT_EQ(config.getDbUserName(), QStringLiteral("deployer"));
    EXPECT_EQ(config.getDbPort(), 3306);
    // Without a type key the driver is MySQL; SQLite has to be asked for, as the shipped file
    // does.
    EXPECT_EQ(config.getDbType(), QStringLiteral("QMYSQL"));
}

TEST(KDeplDbInitDataTest, SqliteUsesTheFileUnderTheDataDirectoryAndMysqlTheSchema)
{
    TestInstallation install;
    install.writeFile(QStringLiteral("etc/kovo_database.ini"),
                      "kovo.database.type=SQLITE\nkovo.database.name=other.db\nkovo.database.host_name=h\n");
    KDConfig config(install.path(QStringLiteral("etc/apd.ini")));
    config.setCliMode(true);
    config.loadINISettings();
    // Created after the load, since its answers depend on the settings the configuration holds by
    // then.
    const KDeplDbInitData sqlite(&config);
    EXPECT_EQ(sqlite.getDbType(), QStringLiteral("QSQLITE"));
    // The name other.db from the ini file has no effect with SQLite: the file is deployment.db in
    // the data directory's db folder.
    EXPECT_EQ(sqlite.getDbName(), install.path(QStringLiteral("var/db/deployment.db")));
    // Qt takes this in milliseconds, so a connection waits up to 60 seconds for a locked database
    // before the statement fails.
    EXPECT_EQ(sqlite.getConnectOptions(), QStringLiteral("QSQLITE_BUSY_TIMEOUT=60000"));
    EXPECT_TRUE(sqlite.getQueriesXml().isNull());

    install.writeFile(QStringLiteral("etc/kovo_database.ini"),
                      "kovo.database.type=MYSQL\nkovo.database.name=kovo\nkovo.database.host_name=db\n"
                      "kovo.database.port=3310\nkovo.database.user=u\nkovo.database.password=p\n");
    // The same configuration object moves from SQLite to MySQL through a reload. The new file
    // names every setting checked below, so none of them rests on a value kept from the first
    // load.
    config.loadINISettings();
    const KDeplDbInitData mysql(&config);
    EXPECT_EQ(mysql.getDbType(), QStringLiteral("QMYSQL"));
    EXPECT_EQ(mysql.getDbName(), QStringLiteral("kovo"));
    // The busy timeout is an option of the SQLite driver only, so MySQL gets no options.
    EXPECT_EQ(mysql.getConnectOptions(), QString());
    EXPECT_EQ(mysql.getHostName(), QStringLiteral("db"));
    // The port is unsigned here, and the suffix keeps the comparison from mixing signed and
    // unsigned numbers.
    EXPECT_EQ(mysql.getPort(), 3310u);
    EXPECT_EQ(mysql.getUserName(), QStringLiteral("u"));
    EXPECT_EQ(mysql.getPassword(), QStringLiteral("p"));
    EXPECT_TRUE(mysql.getQueriesXml().isNull());
}
