/*
 * Checks the daemon's configuration against real ini files in a temporary installation. The
 * fixture puts the two directive descriptions into static members, then fetches the singleton and
 * leaves it uninitialised, so a test can edit the files before it calls init() or reload() and
 * compares what the getters return. The singleton is shared process state, therefore it is
 * destroyed after each test. Failures are judged by the text of the exception, which the helpers
 * capture from a lambda.
 */
#include "JqConfig.h"
#include "JqLog.h"
#include "TestInstallation.h"
#include "ThrownText.h"

#include <gtest/gtest.h>

#include <QtCore/QSet>

namespace
{
/// A fresh installation and the daemon's configuration over it, logging to
/// standard error (the log file is registered once per process).
class JqConfigTest : public ::testing::Test
{
protected:
    // A failed ASSERT here leaves SetUp() early and the test body is then not run, so a test can
    // rely on config being set. Calling init() is left to the test.
    void SetUp() override
    {
        ASSERT_TRUE(install.isValid());
        // The descriptions must be in place before a test calls init(), because the declared
        // names, types and defaults come from them and not from the ini files.
        JqConfig::_DD = install.readFile(QStringLiteral("share/descriptors/taskd.xml"));
        JqConfig::_globalsDD = install.readFile(QStringLiteral("share/descriptors/KovoGlobalDirectives.xml"));
        config = JqConfig::instance();
        config->setLogToStderr(true);
    }
    // Runs before the fixture's members are destroyed, so the singleton goes while the
    // installation it read from still exists. The next test gets a new instance.
    void TearDown() override { JqConfig::destroyInstance(); }

    QString iniPath() const { return install.path(QStringLiteral("etc/taskd.ini")); }
    // Rewrites the whole file with the lines at its end. A key that is already there ends up
    // twice, and the reload test relies on the later line winning. The caller supplies the line
    // ends.
    void appendIni(const QString& relative, const QByteArray& lines) const
    {
        install.writeFile(relative, install.readFile(relative) + lines);
    }

    TestInstallation install;
    // Borrowed from the singleton: TearDown() ends its life, not this fixture.
    JqConfig* config = nullptr;
};
} // namespace

TEST_F(JqConfigTest, InstalledFilesGiveDefaultsDirectoriesAndSqlite)
{
    config->init(iniPath());
    // The store reaches its settings through JqStoreConfig, and init() must leave that interface
    // pointing at this same object.
    EXPECT_EQ(JqStoreConfig::instance(), config);
    EXPECT_EQ(config->installDir(), install.root());
    EXPECT_EQ(config->confDir(), QFile::encodeName(install.path(QStringLiteral("etc"))));
    EXPECT_EQ(config->dataDir(), QFile::encodeName(install.path(QStringLiteral("var"))));
    EXPECT_EQ(config->tempDir(), QFile::encodeName(install.path(QStringLiteral("tmp"))));
    EXPECT_EQ(config->nodeId(), 0);
    EXPECT_EQ(config->dbType(), QStringLiteral("SQLITE"));
    EXPECT_EQ(config->monitorTransport(), QStringLiteral("events.sock"));
    EXPECT_EQ(config->getStrValue("binding"), QStringLiteral("unix://jobqueue.sock"));
    EXPECT_EQ(config->getNumValue("max_message_size"), 63);
    EXPECT_EQ(config->dbCacheSize(), 2000);
    EXPECT_TRUE(config->useDbSharedLock());
    EXPECT_TRUE(config->getBoolValue("enable_https"));
    EXPECT_EQ(config->defaultQueueName(), QString());

    // Every declared directive is listed, without its prefix, then the SQLite pair.
    const auto vars = config->getVars();
    QSet<QByteArray> names;
    for (const auto& pair : vars)
        names.insert(pair.first);
    // A set drops repeated names, so 52 counts distinct directives, including the SQLite pair that
    // getVars() adds last.
    EXPECT_EQ(names.size(), 52);
    EXPECT_TRUE(names.contains("pulse.retro_analyze_days"));
    EXPECT_TRUE(names.contains("global_directives_ini_file"));
    EXPECT_EQ(vars.last(), qMakePair(QByteArray("database"), QByteArray("sqlite:file=jobqueue.db")));
}

TEST_F(JqConfigTest, LookupsConvertAsDeclared)
{
    appendIni(QStringLiteral("etc/taskd.ini"), "kovo_jobqueue.max_http_jobs=many\n"
                                               "kovo_jobqueue.history=20000\n"
                                               "kovo_jobqueue.queue_name=  mail  \n");
    config->init(iniPath());
    EXPECT_EQ(config->getNumValue("max_http_jobs"), 0);   // not a number
    EXPECT_EQ(config->getNumValue("history"), 20000);     // the range is not enforced
    // The getter compares the declared type with the requested one before converting, so asking
    // for a string directive as a number throws, while the malformed number above quietly gives 0.
    EXPECT_TRUE(throwsEndingWith([&] { config->getNumValue("binding"); },
                                 QStringLiteral("Can't provide the value 'unix://jobqueue.sock' as 'int' (parameter "
                                                "name: kovo_jobqueue.binding, declared type: QString)")));
    EXPECT_TRUE(throwsEndingWith([&] { config->getStrValue("no_such"); },
                                 QStringLiteral("The parameter kovo_jobqueue.no_such is not registered")));
}

TEST_F(JqConfigTest, BooleanWords)
{
    struct Case {
        const char* text;
        int expected; // -1: refused
    };
    // Letter case is ignored, but the words are a closed list: "true" is refused, and so is an
    // empty value, which does not fall back to the default.
    const Case cases[] = {{"1", 1}, {"YES", 1}, {"On", 1}, {"0", 0}, {"no", 0}, {"oFF", 0}, {"true", -1}, {"", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The file is replaced in each round, not extended, so just one store_job_output line
        // exists. The path of the global directives has to be repeated, since init() refuses a
        // file without it.
        install.writeFile(QStringLiteral("etc/taskd.ini"),
                          "kovo_jobqueue.global_directives_ini_file=" +
                              QFile::encodeName(install.path(QStringLiteral("etc/KovoGlobalDirectives.ini"))) +
                              "\nkovo_jobqueue.store_job_output=" + c.text + "\n");
        config->init(iniPath());
        // init() accepted the bad word; the refusal comes from the getter, at the first lookup as
        // a boolean.
        if (c.expected < 0) {
            EXPECT_TRUE(throwsEndingWith(
                [&] { config->getBoolValue("store_job_output"); },
                QStringLiteral("The provided value of kovo_jobqueue.store_job_output ('%1') is not convertible to the "
                               "declared type bool")
                    .arg(QLatin1String(c.text))));
        } else {
            EXPECT_EQ(config->getBoolValue("store_job_output"), c.expected == 1);
        }
    }
}

TEST_F(JqConfigTest, MissingGlobalDirectivesFileIsRefused)
{
    // Replacing the installed file drops its global_directives_ini_file line, which is the one
    // thing this init() should stumble over.
    install.writeFile(QStringLiteral("etc/taskd.ini"), "kovo_jobqueue.binding=unix://x.sock\n");
    const QString what = thrownText([&] { config->init(iniPath()); });
    EXPECT_TRUE(what.contains(QStringLiteral("GLOBAL_DIRECTIVES_INI_FILE"))) << what.toStdString();
    EXPECT_TRUE(throwsEndingWith([&] { config->init(QString()); },
                                 QStringLiteral("please specify path to a valid configuration file")));
}

TEST_F(JqConfigTest, DatabaseSettingsFromTheFiles)
{
    // kovo_database.ini names MySQL in mixed case.
    install.writeFile(QStringLiteral("etc/kovo_database.ini"), "[db]\nkovo.database.type=MySql\n"
                                                               "kovo.database.host_name=db.local\n"
                                                               "kovo.database.port=3307\n"
                                                               "kovo.database.user=jq\n"
                                                               "kovo.database.password=s3cret\n"
                                                               "kovo.database.name=kovo\n");
    config->init(iniPath());
    // The type is reported as spelled in the file. Only the SQLite case is normalised to upper
    // case, as the loop at the end shows.
    EXPECT_EQ(config->dbType(), QStringLiteral("MySql"));
    EXPECT_EQ(config->dbHostName(), QStringLiteral("db.local"));
    EXPECT_EQ(config->dbPort(), 3307);
    EXPECT_EQ(config->dbUser(), QStringLiteral("jq"));
    EXPECT_EQ(config->dbPassword(), QStringLiteral("s3cret"));
    EXPECT_EQ(config->dbName(), QStringLiteral("kovo"));
    EXPECT_EQ(config->dbSettingsOrigin(), QStringLiteral("etc/kovo_database.ini"));
    // The "database" pair describes the SQLite file, so it must be absent once a server is
    // configured.
    EXPECT_TRUE(config->getVars().last().first != "database");

    // The daemon's own settings win, and their node id replaces the global one.
    appendIni(QStringLiteral("etc/KovoGlobalDirectives.ini"), "kovo.node_id=4\n");
    appendIni(QStringLiteral("etc/taskd.ini"), "kovo_jobqueue.database.type=MYSQL\n"
                                               "kovo_jobqueue.database.host_name=jq.local\n");
    config->reload();
    EXPECT_EQ(config->dbType(), QStringLiteral("MYSQL"));
    EXPECT_EQ(config->dbHostName(), QStringLiteral("jq.local"));
    // The global file now says 4, yet the answer is 0: with database settings in taskd.ini the
    // node id is taken from there too, and none is given.
    EXPECT_EQ(config->nodeId(), 0);
    // A refused connection names the file that set the server.
    EXPECT_EQ(config->dbSettingsOrigin(), QStringLiteral("etc/taskd.ini"));

    // Any letter case of sqlite, or no type at all, is SQLite.
    for (const QByteArray& type : {QByteArray("sQlite"), QByteArray()}) {
        // Drops the database lines appended above, so the settings come from kovo_database.ini
        // again and the global node id 4, still in its file, takes effect.
        install.writeFile(QStringLiteral("etc/taskd.ini"),
                          "kovo_jobqueue.global_directives_ini_file=" +
                              QFile::encodeName(install.path(QStringLiteral("etc/KovoGlobalDirectives.ini"))) + "\n");
        install.writeFile(QStringLiteral("etc/kovo_database.ini"), "kovo.database.type=" + type + "\n");
        config->reload();
        EXPECT_EQ(config->dbType(), QStringLiteral("SQLITE"));
        EXPECT_EQ(config->nodeId(), 4);
        EXPECT_EQ(config->dbSettingsOrigin(), QStringLiteral("etc/kovo_database.ini"));
    }
}

TEST_F(JqConfigTest, ReloadAppliesNewValuesAndKeepsOldOnFailure)
{
    appendIni(QStringLiteral("etc/taskd.ini"), "kovo_jobqueue.daemon.log_verbosity_level=2\n");
    config->init(iniPath());
    EXPECT_EQ(KDebug::getDebugLevel(JQ), 2);
    // Read once before the reload: a value read is kept only for its registry.
    EXPECT_EQ(config->getNumValue("daemon.log_verbosity_level"), 2);
    const QString firstBinding = config->getStrValue("binding");
    // Guards the check after the reload: if the installed binding were already the new address,
    // that check would prove nothing.
    EXPECT_NE(firstBinding, QStringLiteral("tcp://127.0.0.1:7000"));

    appendIni(QStringLiteral("etc/taskd.ini"), "kovo_jobqueue.daemon.log_verbosity_level=5\n"
                                               "kovo_jobqueue.binding=tcp://127.0.0.1:7000\n");
    // The blanks around the value are deliberate; monitorTransport() must return it trimmed, as
    // "ev.sock".
    install.writeFile(QStringLiteral("etc/eventd.ini"), "kovo_monitor.daemon.events_transport_parameter= ev.sock \n");
    EXPECT_TRUE(config->reload());
    EXPECT_EQ(KDebug::getDebugLevel(JQ), 5);
    EXPECT_EQ(config->getStrValue("binding"), QStringLiteral("tcp://127.0.0.1:7000"));
    EXPECT_EQ(config->getNumValue("daemon.log_verbosity_level"), 5);
    EXPECT_EQ(config->monitorTransport(), QStringLiteral("ev.sock"));

    // An unreadable file: the reload fails and lookups go on with the old values.
    QFile::remove(iniPath());
    // A null text would mean that nothing was thrown, so this demands an exception, whatever its
    // wording.
    EXPECT_FALSE(thrownText([&] { config->reload(); }).isNull());
    EXPECT_EQ(config->getStrValue("binding"), QStringLiteral("tcp://127.0.0.1:7000"));
}
