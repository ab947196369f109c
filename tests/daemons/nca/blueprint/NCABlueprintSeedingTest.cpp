// Seeding the blueprint of a PHP version from the node's ini files and from
// what the running PHP reports, and placing a directive the blueprint lacks.
#include "BlueprintFixture.h"

#include "KException.h"

namespace
{
class NCABlueprintSeedingTest : public BlueprintFixture
{
};

TEST_F(NCABlueprintSeedingTest, CreateModeSeedsTheFilesAndTheDirectivesOnlyPhpKnows)
{
    serveRunningValues("[{\"name\":\"memory_limit\",\"value\":\"128M\"},{\"name\":\"precision\",\"value\":\"14\"},"
                       "{\"name\":\"kovo_monitor.note\",\"value\":\"/n\"},{\"name\":\"display_startup_errors\","
                       "\"value\":null},{\"name\":\"zend.secret.password\",\"value\":\"pw\"}]");
    // Rows of the version that create mode throws away first.
    NCADirectives stale;
    stale.name = QStringLiteral("stale.directive");
    stale.iniFile = path(QStringLiteral("php/8.2/etc/php.ini"));
    stale.phpVersion = QStringLiteral("8.2");
    stale.update(conn);

    seed(false);

    EXPECT_TRUE(rowsOf(QStringLiteral("stale.directive")).isEmpty());
    // The same directive in two files: two rows, each with its file's value.
    const QList<NCADirectives> inPhpIni = rowsOf(QStringLiteral("memory_limit"), QStringLiteral("8.2/etc/php.ini"));
    ASSERT_EQ(inPhpIni.size(), 1);
    EXPECT_EQ(inPhpIni[0].diskValue, QStringLiteral("77M"));
    EXPECT_EQ(inPhpIni[0].extension, QStringLiteral("Core"));
    EXPECT_EQ(inPhpIni[0].requiresRestart, 1);
    EXPECT_EQ(inPhpIni[0].phpVersion, QStringLiteral("8.2"));
    EXPECT_EQ(inPhpIni[0].memoryOnly, 0);
    EXPECT_TRUE(inPhpIni[0].memoryValue.isNull());
    EXPECT_EQ(inPhpIni[0].iniFile, path(QStringLiteral("php/8.2/etc/php.ini")));
    const QList<NCADirectives> inCurlIni = rowsOf(QStringLiteral("memory_limit"), QStringLiteral("8.2/etc/conf.d/curl.ini"));
    ASSERT_EQ(inCurlIni.size(), 1);
    EXPECT_EQ(inCurlIni[0].diskValue, QStringLiteral("64M"));
    EXPECT_EQ(rowsOf(QStringLiteral("display_errors")).value(0).requiresRestart, 0);
    EXPECT_EQ(rowsOf(QStringLiteral("curl.cainfo"), QStringLiteral("8.2/etc/conf.d/curl.ini")).value(0).diskValue,
              QStringLiteral("\"/x/ca.pem\""));
    const NCADirectives session = rowsOf(QStringLiteral("session.name")).value(0);
    EXPECT_EQ(session.iniSection, QStringLiteral("Session"));
    EXPECT_EQ(session.extension, QStringLiteral("Unclassified"));
    EXPECT_EQ(session.requiresRestart, 1);

    // Never seeded: loading lines, the filter lists' names, the product scanner's
    // skipped files, passwords (from a file or from the running PHP).
    for (const char* name : {"extension", "kovo_extension", "kovo.node_id", "kovo_server_daemon.log_verbosity_level",
                             "only_in_product_php_ini", "jb.port", "kovo.database.password", "zend.secret.password"})
        EXPECT_TRUE(rowsOf(QLatin1String(name)).isEmpty()) << name;
    // Seeded although their names hold an ignored part.
    for (const char* name : {"kovo_server_daemon.keep_alive_interval", "kovo_server_daemon.restart_strategy",
                             "kovo_server_daemon.restart_strategy_value"})
        EXPECT_FALSE(rowsOf(QLatin1String(name)).isEmpty()) << name;
    // Product and daemon files; a daemon's directive carries its daemon.
    EXPECT_FALSE(rowsOf(QStringLiteral("kovo_monitor.enable"), QStringLiteral("etc/conf.d/monitor.ini")).isEmpty());
    EXPECT_EQ(rowsOf(QStringLiteral("kovo.database.host_name")).value(0).iniFile,
              path(QStringLiteral("etc/kovo_database.ini")));
    const NCADirectives job = rowsOf(QStringLiteral("kovo_jobqueue.execute_jobs")).value(0);
    EXPECT_EQ(job.daemon, QStringLiteral("taskd"));
    EXPECT_EQ(job.requiresRestart, 0);

    // Directives only the running PHP knows.
    const NCADirectives precision = rowsOf(QStringLiteral("precision")).value(0);
    EXPECT_EQ(precision.memoryOnly, 1);
    EXPECT_EQ(precision.memoryValue, QStringLiteral("14"));
    EXPECT_FALSE(precision.diskValue.isNull());
    EXPECT_TRUE(precision.diskValue.isEmpty());
    EXPECT_EQ(precision.extension, QStringLiteral("Unclassified"));
    EXPECT_EQ(precision.requiresRestart, 1);
    EXPECT_EQ(precision.iniFile, path(QStringLiteral("php/8.2/etc/php.ini")));
    EXPECT_EQ(precision.phpVersion, QStringLiteral("8.2"));
    // The map places it in the product's conf.d file; its version comes from that path.
    const NCADirectives note = rowsOf(QStringLiteral("kovo_monitor.note")).value(0);
    EXPECT_EQ(note.memoryOnly, 1);
    EXPECT_EQ(note.extension, QStringLiteral("Kovo Monitor"));
    EXPECT_EQ(note.iniFile, path(QStringLiteral("etc/conf.d/monitor.ini")));
    EXPECT_EQ(note.phpVersion, QString());
    EXPECT_EQ(rowsOf(QStringLiteral("display_startup_errors")).value(0).memoryValue, QString());
    // memory_limit is in files: no memory-only row.
    for (const NCADirectives& row : rowsOf(QStringLiteral("memory_limit")))
        EXPECT_EQ(row.memoryOnly, 0);

    EXPECT_TRUE(NCADirectives::isDirectiveReloadable(QStringLiteral("display_errors")));
    EXPECT_TRUE(NCADirectives::isDirectiveReloadable(QStringLiteral("kovo_jobqueue.execute_jobs")));
    EXPECT_FALSE(NCADirectives::isDirectiveReloadable(QStringLiteral("memory_limit")));
    EXPECT_TRUE(log.text().indexOf(QStringLiteral("s3cret")) < 0);
}

TEST_F(NCABlueprintSeedingTest, UpdateModeReadsOnlyIniFilesWithoutRows)
{
    serveRunningValues("[{\"name\":\"precision\",\"value\":\"14\"}]");
    seed(false);
    const int rowsAfterCreate = NCADirectives::loadAll(conn).size();
    const int questions = php.queries(QStringLiteral("nca_print_directives")).size();

    // Nothing new on disk: nothing written, PHP not asked.
    install.writeFile(QStringLiteral("php/8.2/etc/php.ini"), "memory_limit = 99M\n");
    appendTo(QStringLiteral("etc/taskd.ini"), "kovo_jobqueue.new_one=2\n");
    seed(true);
    EXPECT_EQ(NCADirectives::loadAll(conn).size(), rowsAfterCreate);
    EXPECT_EQ(rowsOf(QStringLiteral("memory_limit"), QStringLiteral("8.2/etc/php.ini")).value(0).diskValue,
              QStringLiteral("77M"));

    // A new PHP ini file and a new product ini file are read; daemon files never.
    install.writeFile(QStringLiteral("php/8.2/etc/conf.d/zz_new.ini"), "new.php_directive = 5\n");
    install.writeFile(QStringLiteral("etc/conf.d/new_product.ini"), "kovo_new.product = 6\n");
    seed(true);
    EXPECT_EQ(rowsOf(QStringLiteral("new.php_directive")).value(0).diskValue, QStringLiteral("5"));
    EXPECT_EQ(rowsOf(QStringLiteral("kovo_new.product")).value(0).diskValue, QStringLiteral("6"));
    EXPECT_TRUE(rowsOf(QStringLiteral("kovo_jobqueue.new_one")).isEmpty());
    EXPECT_EQ(NCADirectives::loadAll(conn).size(), rowsAfterCreate + 2);
    EXPECT_EQ(php.queries(QStringLiteral("nca_print_directives")).size(), questions);
    EXPECT_FALSE(log.linesWith(QStringLiteral("has no directives in the database:")).isEmpty());
}

TEST_F(NCABlueprintSeedingTest, AnotherVersionIsAskedThroughItsInterpreter)
{
    serveRunningValues("[{\"name\":\"served.only\",\"value\":\"1\"}]");
    seed(false, QStringLiteral("8.1"));
    // The real interpreter with 8.1's php.ini: its running precision, not the served answer.
    EXPECT_TRUE(rowsOf(QStringLiteral("served.only")).isEmpty());
    const NCADirectives precision = rowsOf(QStringLiteral("precision")).value(0);
    EXPECT_EQ(precision.memoryOnly, 1);
    EXPECT_EQ(precision.phpVersion, QStringLiteral("8.1"));
    EXPECT_EQ(precision.iniFile, path(QStringLiteral("php/8.1/etc/php.ini")));
    EXPECT_EQ(rowsOf(QStringLiteral("memory_limit"), QStringLiteral("8.1/etc/php.ini")).value(0).phpVersion,
              QStringLiteral("8.1"));
}

TEST_F(NCABlueprintSeedingTest, AMissingExtensionMapFailsTheCreationAndIsLogged)
{
    serveRunningValues("[]");
    QFile::remove(install.path(QStringLiteral("php/8.2/share/kovo_extensions_map.json")));
    EXPECT_THROW(seed(false), KException);
    EXPECT_EQ(log.linesWith(QStringLiteral("NCACommonDirectives::saveCommonDirectivesToDb:")).size(), 1);
    // Update mode does not need the map.
    EXPECT_NO_THROW(seed(true));
}

TEST_F(NCABlueprintSeedingTest, GuessDirectivePlacesAnUnknownDirectiveInAnExistingFile)
{
    install.writeFile(QStringLiteral("etc/taskd.ini"), "kovo_jobqueue.binding=x\n");
    struct Case
    {
        const char* name;
        const char* version;
        bool found;
        const char* file;
        const char* daemon;
        const char* extension;
    } cases[] = {
        // The mapped conf.d file exists.
        {"curl.cainfo", "8.1", true, "php/8.1/etc/conf.d/curl.ini", "", "curl"},
        // The mapped file is missing: the version's php.ini.
        {"kovo_monitor.buffer", "8.2", true, "php/8.2/etc/php.ini", "", "Kovo Monitor"},
        // A daemon's directive: its file under etc, no fallback.
        {"kovo_jobqueue.execute_jobs", "8.2", true, "etc/taskd.ini", "taskd", ""},
        {"kovo_sessd.port", "8.2", false, "", "", ""},
        // Not in the active version's map.
        {"no.such.directive", "8.2", false, "", "", ""},
        // Neither the mapped file nor the php.ini of the version.
        {"kovo_monitor.buffer", "7.4", false, "", "", ""},
    };
    for (const Case& c : cases) {
        NCADirectives row;
        row.diskValue = QStringLiteral("kept");
        row.requiresRestart = 0;
        const bool found = NCADirectives::guessDirective(QLatin1String(c.name), config, row, QLatin1String(c.version));
        EXPECT_EQ(found, c.found) << c.name << " " << c.version;
        EXPECT_EQ(row.diskValue, QStringLiteral("kept"));
        EXPECT_EQ(row.requiresRestart, 0);
        if (!c.found) {
            EXPECT_TRUE(row.name.isNull()) << c.name;
            continue;
        }
        EXPECT_EQ(row.name, QLatin1String(c.name));
        EXPECT_EQ(row.iniFile, path(QLatin1String(c.file))) << c.name;
        EXPECT_EQ(row.daemon, QLatin1String(c.daemon));
        EXPECT_EQ(row.extension, QLatin1String(c.extension));
        EXPECT_EQ(row.phpVersion, QLatin1String(c.version));
        EXPECT_EQ(row.memoryOnly, 0);
    }
    EXPECT_EQ(log.linesWith(QStringLiteral("in the JSON file")).size(), 3);
    EXPECT_EQ(log.linesWith(QStringLiteral("Could not locate suitable INI file. Tried")).size(), 2);
}

} // namespace
