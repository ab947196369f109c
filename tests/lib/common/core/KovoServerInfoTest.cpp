// The installation layout and node settings as read from a fixture installation.
#include "KovoServerInfo.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{
// The values come in several spellings: in quotes, bare, followed by a comment after ";", and with
// blanks around them. The tests expect 2026.1.0, 10081, 10082 and the production profile from
// them.
const QByteArray kGuiIni = "[gui]\n"
                           "kovo_gui.version = \"2026.1.0\"\n"
                           "kovo_gui.defaultPort=10081\n"
                           "kovo_gui.securedPort=10082 ; https\n"
                           "kovo_gui.serverProfile=  Production \n";
// The process list holds an empty item and one with a leading blank; the first is dropped, the
// second kept as " taskd". The ";" of the regular expression stands inside quotes and so starts no
// comment.
const QByteArray kNcaIni = "kovo.database.debug.enable=On\n"
                           "kovo.database.debug.processes=nca,,apd, taskd\n"
                           "kovo.database.debug.query_log=query_nca.log\n"
                           "kovo.database.debug.slow_query_log=slow_query_nca.log\n"
                           "kovo.database.debug.slow_query_timeout=250\n"
                           "kovo.database.debug.log_regex=\"^(SELECT|UPDATE);\"\n";
// Two different numbers, so that a mix-up of uid and gid shows.
const QByteArray kPackagingIni = "kovo.httpd_uid=33\nkovo.httpd_gid=34\n";
// The password has a ";" inside its quotes and the connect options a second "="; both belong to
// the value, as only the first "=" parts name and value.
const QByteArray kDatabaseIni = "kovo.database.type = MYSQL\n"
                                "kovo.database.name=kovo\n"
                                "kovo.database.host_name=db.local\n"
                                "kovo.database.port=3306 \n"
                                "kovo.database.user=kovo_user\n"
                                "kovo.database.password=\"s3cret;pw\"\n"
                                "kovo.database.sqlite_journal_mode=WAL\n"
                                "kovo.database.connect_options=MYSQL_OPT_RECONNECT=1\n";

// A fixture installation: GUI, node agent, packaging and database ini files,
// PHP 7.1 and 7.2 with "active" pointing at 7.2, and a PHP build directory.
class Fixture
{
public:
    // Everything is on disk once this returns, so a KovoServerInfo may only be built after it: its
    // constructor is what reads the files.
    Fixture()
    {
        inst.writeFile(QStringLiteral("gui/config/ks_ui.ini"), kGuiIni);
        inst.writeFile(QStringLiteral("etc/nca.ini"), kNcaIni);
        inst.writeFile(QStringLiteral("etc/packaging.ini"), kPackagingIni);
        inst.writeFile(QStringLiteral("etc/kovo_database.ini"), kDatabaseIni);
        for (const char* dir : {"php/7.1/bin", "php/7.2/bin", "lib/utils/php-7.2.34"})
            QDir().mkpath(inst.path(QString::fromLatin1(dir)));
        // The link target is relative and resolves inside php/, so the fixture's PHP is found
        // wherever the installation lies.
        QFile::link(QStringLiteral("7.2"), inst.path(QStringLiteral("php/active")));
    }
    QString r(const QString& rel) const { return inst.path(rel); }

    TestInstallation inst;
};

// A fresh installation whose one file holds one directive line.
KovoServerInfo infoWith(const TestInstallation& inst, const QString& file, const QByteArray& line)
{
    // Written first because the constructor on the next line already reads it. What it logs about
    // absent files goes to KDebug::DEVNULL.
    inst.writeFile(file, line + "\n");
    return KovoServerInfo(inst.root(), QString(), KDebug::DEVNULL);
}
} // namespace

// Goes through the getters in one sweep: paths derived from the root, values from the four ini
// files of Fixture, and defaults for what those files leave out.
TEST(KovoServerInfo, ReportsEveryValueOfTheFixtureTree)
{
    Fixture f;
    // An empty web server argument leaves the choice to the settings, and without one there the
    // answer is "apache".
    const KovoServerInfo info(f.inst.root(), QString());

    EXPECT_EQ(info.getRoot(), f.inst.root());
    EXPECT_EQ(info.getEtc(), f.r(QStringLiteral("etc")));
    EXPECT_EQ(info.getConfd(), f.r(QStringLiteral("etc/conf.d")));
    EXPECT_EQ(info.getSited(), f.r(QStringLiteral("etc/sites.d")));
    EXPECT_EQ(info.getApps(), f.r(QStringLiteral("var/apps")));
    EXPECT_EQ(info.getLogs(), f.r(QStringLiteral("var/log")));
    EXPECT_EQ(info.getDbDir(), f.r(QStringLiteral("var/db")));
    EXPECT_EQ(info.getTmp(), f.r(QStringLiteral("tmp")));
    EXPECT_EQ(info.getGlobalDirectivesFile(), f.r(QStringLiteral("etc/KovoGlobalDirectives.ini")));

    // None of the ini files Fixture writes sets the web server, the user address and port, the
    // Apache version or the node id, so those answers are defaults.
    EXPECT_EQ(info.getWebserver(), QStringLiteral("apache"));
    EXPECT_EQ(info.getUserWebserverIp(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(info.getUserWebserverPort(), 10083);
    EXPECT_EQ(info.getUiWebserverPort(), 10081);
    EXPECT_EQ(info.getUiWebserverSecuredPort(), 10082);
    EXPECT_EQ(info.getApacheVersion(), 2020);
    EXPECT_EQ(info.getNodeId(), 0);
    EXPECT_EQ(info.getHttpdUid(), 33u);
    EXPECT_EQ(info.getHttpdGid(), 34u);
    // The file says "  Production "; blanks and case do not count for the profile.
    EXPECT_EQ(info.getInstallationProfile(), KovoServerInfo::PROFILE_PRODUCTION);
    EXPECT_EQ(info.getVersion(), QStringLiteral("2026.1.0"));
    // Does not come from the "active" link: a later test gets the same 7.2 from an installation
    // for which it makes no link.
    EXPECT_EQ(info.getDefaultPhpVersion(), QStringLiteral("7.2"));
    // The name of the directory found under lib/utils for the default version, here with its full
    // patch number.
    EXPECT_EQ(info.getPhpFolder(), QStringLiteral("php-7.2.34"));

    EXPECT_EQ(info.getDbType(), QStringLiteral("MYSQL"));
    EXPECT_FALSE(info.isSqlite());
    EXPECT_EQ(info.getDbName(), QStringLiteral("kovo"));
    EXPECT_EQ(info.getDbHostName(), QStringLiteral("db.local"));
    EXPECT_EQ(info.getDbPort(), 3306);
    EXPECT_EQ(info.getDbUsername(), QStringLiteral("kovo_user"));
    EXPECT_EQ(info.getDbPassword(), QStringLiteral("s3cret;pw"));
    EXPECT_EQ(info.getDbSqliteJournalMode(), QStringLiteral("WAL"));
    EXPECT_EQ(info.getDbConnectOptions(), QStringLiteral("MYSQL_OPT_RECONNECT=1"));

    EXPECT_TRUE(info.getDbDebugEnabled());
    // The text "nca,,apd, taskd" is split at the commas, empty parts are left out and the others
    // are not trimmed.
    EXPECT_EQ(info.getDbDebugProcessList(),
              (QStringList{QStringLiteral("nca"), QStringLiteral("apd"), QStringLiteral(" taskd")}));
    EXPECT_EQ(info.getDbQueryLog(), QStringLiteral("query_nca.log"));
    EXPECT_EQ(info.getDbSlowQueryLog(), QStringLiteral("slow_query_nca.log"));
    EXPECT_EQ(info.getDbSlowQueryTimeout(), 250);
    EXPECT_EQ(info.getDbDebugLogRegex(), QStringLiteral("^(SELECT|UPDATE);"));
}

TEST(KovoServerInfo, DefaultConstructionUsesTheFileSystemRoot)
{
    // The capture has to exist before the object, since the messages are written during
    // construction.
    TestLogCapture log;
    const KovoServerInfo info(QString(), QString(), log.id());
    EXPECT_EQ(info.getEtc(), QStringLiteral("/etc"));
    EXPECT_EQ(info.getConfd(), QStringLiteral("/etc/conf.d"));
    EXPECT_EQ(info.getLogs(), QStringLiteral("/var/log"));
    EXPECT_EQ(info.getTmp(), QStringLiteral("/tmp"));
    // Missing files are skipped with the reader's own message; the first three
    // are read before and after the global directives file joins them.
    const struct
    {
        const char* file;
        // How often the file is read, and so how many messages its absence leaves in the log.
        int scans;
    } files[] = {{"/gui/config/ks_ui.ini", 2},
                 {"/etc/nca.ini", 2},
                 {"/etc/packaging.ini", 2},
                 {"/etc/KovoGlobalDirectives.ini", 1},
                 {"/etc/kovo_database.ini", 1}};
    for (const auto& f : files) {
        // These are real paths of the machine running the test; a file that does exist there
        // causes no message and cannot be counted.
        if (QFile::exists(QString::fromLatin1(f.file)))
            continue;
        // The count is exact, so a reading pass added to or dropped from initialization shows up
        // here.
        EXPECT_EQ(log.linesWith(QStringLiteral("Failed to read file ' %1 ' content.").arg(QLatin1String(f.file))).size(),
                  f.scans)
            << f.file;
    }
    // No arguments at all mean the same as an empty root.
    const KovoServerInfo plain;
    EXPECT_EQ(plain.getRoot(), QString());
    EXPECT_EQ(plain.getDbDir(), QStringLiteral("/var/db"));
}

TEST(KovoServerInfo, LayoutFollowsTheRootAndTheWebServerArgumentWins)
{
    // Nothing has to exist at this root, because the layout is put together as text. The web
    // server name comes back exactly as passed, without a change of case.
    const KovoServerInfo info(QStringLiteral("/opt/app"), QStringLiteral("NGINX"), KDebug::DEVNULL);
    EXPECT_EQ(info.getApps(), QStringLiteral("/opt/app/var/apps"));
    EXPECT_EQ(info.getDbDir(), QStringLiteral("/opt/app/var/db"));
    EXPECT_EQ(info.getSited(), QStringLiteral("/opt/app/etc/sites.d"));
    EXPECT_EQ(info.getGlobalDirectivesFile(), QStringLiteral("/opt/app/etc/KovoGlobalDirectives.ini"));
    EXPECT_EQ(info.getWebserver(), QStringLiteral("NGINX"));

    Fixture f;
    // The argument also holds for an installation whose ini files are there to be read.
    EXPECT_EQ(KovoServerInfo(f.inst.root(), QStringLiteral("NGINX")).getWebserver(), QStringLiteral("NGINX"));
    // A root holding "%1" is taken literally.
    EXPECT_EQ(KovoServerInfo(QStringLiteral("/opt/%1x"), QString(), KDebug::DEVNULL).getEtc(),
              QStringLiteral("/opt/%1x/etc"));
}

// A daemon's databases lie in its own folder of the database directory while
// that folder exists, and only its own: each file is looked for anew.
TEST(KovoServerInfo, ADaemonsDatabasesLieInItsFolderWhileItExists)
{
    const TestInstallation inst;
    const QString db = inst.path(QStringLiteral("var/db"));
    // Asks for all five files again at each call, so every later step sees the folders as they are
    // at that moment. The mid() call cuts off the database directory and its slash, leaving
    // "taskd/jobqueue.db" or plain "jobqueue.db".
    const auto where = [&] {
        QStringList paths;
        for (const char* name : {"jobqueue.db", "monitor.db", "calltrace.db", "nca.db", "deployment.db"})
            paths << KovoServerInfo::sqliteDbFile(db, QLatin1String(name)).mid(db.size() + 1);
        return paths;
    };
    EXPECT_EQ(where(), (QStringList{"jobqueue.db", "monitor.db", "calltrace.db", "nca.db", "deployment.db"}));
    // A file at a folder's name, and folders named for no daemon's databases.
    inst.writeFile(QStringLiteral("var/db/eventd"), QByteArray());
    for (const char* folder : {"var/db/nca", "var/db/apd", "var/db/jobqueue"})
        ASSERT_TRUE(QDir().mkpath(inst.path(QLatin1String(folder))));
    // Same answer as before: a plain file named eventd is not a folder, and nca, apd and jobqueue
    // are not names that any of these databases is looked for under.
    EXPECT_EQ(where(), (QStringList{"jobqueue.db", "monitor.db", "calltrace.db", "nca.db", "deployment.db"}));

    ASSERT_TRUE(QDir().mkpath(inst.path(QStringLiteral("var/db/taskd"))));
    // Only jobqueue.db belongs to taskd; its new folder moves no other database.
    EXPECT_EQ(where(), (QStringList{"taskd/jobqueue.db", "monitor.db", "calltrace.db", "nca.db", "deployment.db"}));
    // The plain file has to go first, as no directory can be made while its name is taken.
    ASSERT_TRUE(QFile::remove(inst.path(QStringLiteral("var/db/eventd"))));
    ASSERT_TRUE(QDir().mkpath(inst.path(QStringLiteral("var/db/eventd"))));
    // One folder serves two databases here, monitor.db and calltrace.db. nca.db stays at the top
    // although a folder nca exists.
    EXPECT_EQ(where(),
              (QStringList{"taskd/jobqueue.db", "eventd/monitor.db", "eventd/calltrace.db", "nca.db", "deployment.db"}));
    // rmdir() succeeds only on an empty directory, so this also shows that asking for a path
    // creates nothing in it.
    ASSERT_TRUE(QDir().rmdir(inst.path(QStringLiteral("var/db/taskd"))));
    EXPECT_EQ(where().first(), QStringLiteral("jobqueue.db"));
}

// Only the exact spellings SQLITE and QSQLITE count. Quotes are gone before the comparison, case
// is not ignored, and a missing or empty type means no SQLite.
TEST(KovoServerInfo, DatabaseTypeDecidesSqlite)
{
    const struct
    {
        QByteArray type;
        bool sqlite;
    } cases[] = {{"SQLITE", true}, {"QSQLITE", true}, {"\"SQLITE\"", true}, {"sqlite", false},
                 {"MYSQL", false}, {"", false}};
    for (const auto& c : cases) {
        // A fresh installation for each row keeps the directive of one case out of the next.
        TestInstallation inst;
        const KovoServerInfo info =
            infoWith(inst, QStringLiteral("etc/kovo_database.ini"), "kovo.database.type=" + c.type);
        EXPECT_EQ(info.isSqlite(), c.sqlite) << c.type.constData();
    }
    TestInstallation inst;
    // Removed by name, so that the result does not depend on which files a new TestInstallation
    // brings along.
    QFile::remove(inst.path(QStringLiteral("etc/kovo_database.ini")));
    const KovoServerInfo missing(inst.root(), QString(), KDebug::DEVNULL);
    EXPECT_FALSE(missing.isSqlite());
    // Absence is no error: numbers read as 0 and texts as empty.
    EXPECT_EQ(missing.getDbPort(), 0);
    EXPECT_TRUE(missing.getDbType().isEmpty());
}

// The settings do not share one number rule. The database port and the node id need the whole
// value to be a number, so "3306x" and "3a" give 0, while the user web server port takes the
// leading digits and "10084x" gives 10084. A slow query timeout that is absent or unreadable
// becomes 1000, not 0.
TEST(KovoServerInfo, NumbersParseByTheirOwnRules)
{
    const struct
    {
        const char* name;
        const char* file;
        QByteArray line;
        // A plain function pointer is enough because the lambdas in the table capture nothing. The
        // one reading the unsigned uid casts it, so that all rows compare as int.
        int (*get)(const KovoServerInfo&);
        int expected;
    } cases[] = {
        {"db port blank after", "etc/kovo_database.ini", "kovo.database.port=3306 ",
         [](const KovoServerInfo& i) { return i.getDbPort(); }, 3306},
        {"db port letter after", "etc/kovo_database.ini", "kovo.database.port=3306x",
         [](const KovoServerInfo& i) { return i.getDbPort(); }, 0},
        {"web port letter after", "etc/KovoGlobalDirectives.ini", "kovo.user_webserver_port=10084x",
         [](const KovoServerInfo& i) { return i.getUserWebserverPort(); }, 10084},
        {"gui port with sign and blanks", "etc/nca.ini", "kovo_gui.defaultPort=\" +81\"",
         [](const KovoServerInfo& i) { return i.getUiWebserverPort(); }, 81},
        {"secured port missing", "etc/nca.ini", "kovo_gui.defaultPort=10081",
         [](const KovoServerInfo& i) { return i.getUiWebserverSecuredPort(); }, 0},
        {"node id not a number", "etc/KovoGlobalDirectives.ini", "kovo.node_id=3a",
         [](const KovoServerInfo& i) { return i.getNodeId(); }, 0},
        {"node id", "etc/KovoGlobalDirectives.ini", "kovo.node_id=12",
         [](const KovoServerInfo& i) { return i.getNodeId(); }, 12},
        {"node id missing", "etc/KovoGlobalDirectives.ini", "kovo.database.port=3306",
         [](const KovoServerInfo& i) { return i.getNodeId(); }, 0},
        {"httpd uid negative", "etc/packaging.ini", "kovo.httpd_uid=-1",
         [](const KovoServerInfo& i) { return int(i.getHttpdUid()); }, 0},
        {"slow query timeout not a number", "etc/nca.ini", "kovo.database.debug.slow_query_timeout=2s",
         [](const KovoServerInfo& i) { return i.getDbSlowQueryTimeout(); }, 1000},
        {"slow query timeout absent", "etc/nca.ini", "x=1",
         [](const KovoServerInfo& i) { return i.getDbSlowQueryTimeout(); }, 1000},
    };
    for (const auto& c : cases) {
        TestInstallation inst;
        // The object infoWith() returns is a temporary that lives to the end of this statement,
        // long enough for the getter. The GUI port rows put their directive into etc/nca.ini
        // instead of ks_ui.ini, so a name is found in either file.
        EXPECT_EQ(c.get(infoWith(inst, QString::fromLatin1(c.file), c.line)), c.expected) << c.name;
    }
}

TEST(KovoServerInfo, ProfileAndTextSettings)
{
    // Case and surrounding blanks are ignored, but a shortened name such as "prod" is not
    // recognized and gives the unknown profile, as an empty value does.
    const struct
    {
        QByteArray value;
        KovoServerInfo::INSTALLATION_PROFILE profile;
    } profiles[] = {{" Production ", KovoServerInfo::PROFILE_PRODUCTION},
                    {"DEVELOPMENT", KovoServerInfo::PROFILE_DEVELOPMENT},
                    {"prod", KovoServerInfo::PROFILE_UNKNOWN},
                    {"", KovoServerInfo::PROFILE_UNKNOWN}};
    for (const auto& p : profiles) {
        TestInstallation inst;
        EXPECT_EQ(infoWith(inst, QStringLiteral("gui/config/ks_ui.ini"), "kovo_gui.serverProfile=" + p.value)
                      .getInstallationProfile(),
                  p.profile)
            << p.value.constData();
    }

    TestInstallation inst;
    // "a,,b" yields two names; the empty part between the commas does not become an entry.
    EXPECT_EQ(infoWith(inst, QStringLiteral("etc/nca.ini"), "kovo.database.debug.processes=a,,b")
                  .getDbDebugProcessList(),
              (QStringList{QStringLiteral("a"), QStringLiteral("b")}));

    // The GUI version is read before the global directives file joins.
    TestInstallation onlyGlobal;
    // The directive is therefore ignored here, whereas kovo.node_id from the same file does take
    // effect.
    EXPECT_TRUE(
        infoWith(onlyGlobal, QStringLiteral("etc/KovoGlobalDirectives.ini"), "kovo_gui.version=9.9").getVersion()
            .isEmpty());

    // An empty directive counts as none, so the default 7.2 applies. Without a matching directory
    // under lib/utils the folder name is completed with ".x" in place of a patch number.
    TestInstallation noPhp;
    const KovoServerInfo bare =
        infoWith(noPhp, QStringLiteral("etc/KovoGlobalDirectives.ini"), "kovo.default_php_version=");
    EXPECT_EQ(bare.getDefaultPhpVersion(), QStringLiteral("7.2"));
    EXPECT_EQ(bare.getPhpFolder(), QStringLiteral("php-7.2.x"));
}

// Calling initialize() again does not start from a blank object. Texts keep their old value when
// the new files have none, whereas numbers and switches are worked out anew and drop to 0 or
// false.
TEST(KovoServerInfo, ReinitializeKeepsTextsButRecomputesNumbers)
{
    Fixture f;
    KovoServerInfo info(f.inst.root(), QString(), KDebug::DEVNULL);
    // Set from outside and not read from the files, so it has to outlive the second initialize().
    info.setApacheVersion(2040);
    TestInstallation other;
    // Makes certain that the second installation has nothing to say about the database.
    QFile::remove(other.path(QStringLiteral("etc/kovo_database.ini")));
    info.initialize(other.root(), QString());
    EXPECT_EQ(info.getRoot(), other.root());
    EXPECT_EQ(info.getDbName(), QStringLiteral("kovo")) << "a text no file holds keeps its value";
    // The old name "kovo" now stands beside port 0: after a second initialize() the database
    // values can stem from different installations.
    EXPECT_EQ(info.getDbPort(), 0);
    EXPECT_EQ(info.getUiWebserverPort(), 0);
    EXPECT_FALSE(info.getDbDebugEnabled());
    EXPECT_EQ(info.getApacheVersion(), 2040);

    // A copy carries both what was read and what was set by hand.
    const KovoServerInfo copy = info;
    EXPECT_EQ(copy.getDbName(), QStringLiteral("kovo"));
    EXPECT_EQ(copy.getApacheVersion(), 2040);
}

// The standalone layout is static state that a constructor consults. All setters therefore come
// before the object is built, and the switch goes back before anything else is checked.
TEST(KovoServerInfo, StandaloneLayoutReplacesTheDerivedOne)
{
    Fixture f;
    // Here ks_ui.ini lies in etc/ beside the others, not in gui/config as in the normal layout.
    f.inst.writeFile(QStringLiteral("alt/etc/ks_ui.ini"), "kovo_gui.version=7.7\n");
    f.inst.writeFile(QStringLiteral("alt/etc/kovo_database.ini"), "kovo.database.type=QSQLITE\n");
    // Takes precedence over the root passed to the constructor below: that one is the fixture's,
    // yet getRoot() answers with "alt".
    KovoServerInfo::setDefaultRoot(f.r(QStringLiteral("alt")));
    // Changes only what getEtc() reports. The ini files are still read from etc/ below the default
    // root, which is where version 7.7 comes from.
    KovoServerInfo::setDefaultEtc(QStringLiteral("/s/etc"));
    KovoServerInfo::setDefaultConfd(QStringLiteral("/s/confd"));
    KovoServerInfo::setDefaultSited(QStringLiteral("/s/sited"));
    KovoServerInfo::setDefaultApps(QStringLiteral("/s/apps"));
    KovoServerInfo::setDefaultLogs(QStringLiteral("/s/logs"));
    KovoServerInfo::setDefaultTmp(QStringLiteral("/s/tmp"));
    KovoServerInfo::setDefaultDb(QStringLiteral("/s/db"));
    KovoServerInfo::setOxlenStandlone(true);
    const KovoServerInfo info(f.inst.root(), QString(), KDebug::DEVNULL);
    // Left on, the switch would change the layout of every object built later in this process. The
    // checks that follow still pass because info keeps the values it took while being built.
    KovoServerInfo::setOxlenStandlone(false);

    EXPECT_EQ(info.getRoot(), f.r(QStringLiteral("alt")));
    EXPECT_EQ(info.getEtc(), QStringLiteral("/s/etc"));
    EXPECT_EQ(info.getConfd(), QStringLiteral("/s/confd"));
    EXPECT_EQ(info.getSited(), QStringLiteral("/s/sited"));
    EXPECT_EQ(info.getApps(), QStringLiteral("/s/apps"));
    EXPECT_EQ(info.getLogs(), QStringLiteral("/s/logs"));
    EXPECT_EQ(info.getTmp(), QStringLiteral("/s/tmp"));
    EXPECT_EQ(info.getDbDir(), QStringLiteral("/s/db"));
    EXPECT_EQ(info.getVersion(), QStringLiteral("7.7"));
    EXPECT_TRUE(info.isSqlite());
    // Follows the default root and not the directory given to setDefaultEtc().
    EXPECT_EQ(info.getGlobalDirectivesFile(), f.r(QStringLiteral("alt/etc/KovoGlobalDirectives.ini")));
    EXPECT_FALSE(KovoServerInfo::IsRunningOnAzure());
}

TEST(KovoServerInfo, PrintShowsTheLayoutAndNoPassword)
{
    Fixture f;
    KovoServerInfo info(f.inst.root(), QString(), KDebug::DEVNULL);
    TestLogCapture log;
    // At this level print() has to stay silent, since its lines are of the lower rank DBG1.
    KDebug::setDebugLevel(log.id(), KDebug::KNOTICE);
    info.print(log.id());
    EXPECT_TRUE(log.text().isEmpty()) << "the summary is written at DBG1 only";

    KDebug::setDebugLevel(log.id(), KDebug::KDBG1);
    info.print(log.id());
    // Each line ends with a newline, so splitting leaves an empty part at the end, which is
    // skipped.
    const QStringList lines = log.text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Stops the test on another number of lines, because the loop below reads twelve by index.
    ASSERT_EQ(lines.size(), 12);
    const QString expected[] = {
        QStringLiteral("DBG1] KovoServerInfo: "),
        QStringLiteral("DBG1] root folder      :  %1 ").arg(f.inst.root()),
        QStringLiteral("DBG1] WebServer Type   :  apache "),
        QStringLiteral("DBG1] etc folder       :  %1 ").arg(f.r(QStringLiteral("etc"))),
        QStringLiteral("DBG1] conf.d folder    :  %1 ").arg(f.r(QStringLiteral("etc/conf.d"))),
        QStringLiteral("DBG1] sites.d folder   :  %1 ").arg(f.r(QStringLiteral("etc/sites.d"))),
        QStringLiteral("DBG1] logs folder      :  %1 ").arg(f.r(QStringLiteral("var/log"))),
        QStringLiteral("DBG1] database folder  :  %1 ").arg(f.r(QStringLiteral("var/db"))),
        QStringLiteral("DBG1] tmp folder       :  %1 ").arg(f.r(QStringLiteral("tmp"))),
        QStringLiteral("DBG1] Apache version   :  2020 "),
        QStringLiteral("DBG1] Azure            :  false "),
        QStringLiteral("DBG1] Standalone       :  false "),
    };
    // Only the end of each line is compared, which leaves out whatever the log puts before the
    // level. The trailing blanks belong to the expected text.
    for (int i = 0; i < 12; ++i)
        EXPECT_TRUE(lines.at(i).endsWith(expected[i])) << lines.at(i).toStdString();
    // The object does hold this password, read from the fixture's database file. Searching for its
    // first part also finds a password printed only up to the ";".
    EXPECT_FALSE(log.text().contains(QStringLiteral("s3cret")));
}

// An empty version argument stands for the active one. The test walks through the states of
// php/active: a link to 7.2 beside it, a link to somewhere else, no link, and a real directory of
// that name.
TEST(KovoServerInfo, PhpVersionsAndTheActiveLink)
{
    Fixture f;
    f.inst.writeFile(QStringLiteral("php/active2/keep"), "");
    // Needs a file system that tells "Active" from "active"; elsewhere the two names would
    // collide.
    QDir().rename(f.r(QStringLiteral("php/active2")), f.r(QStringLiteral("php/Active")));
    KovoServerInfo info(f.inst.root(), QString(), KDebug::DEVNULL);
    const QString php = f.r(QStringLiteral("php"));

    EXPECT_EQ(info.getPHPPackagesDir(), php);
    // The path of the link itself; the next getter returns what it points to.
    EXPECT_EQ(info.getActivePHPDirSymlink(), php + QStringLiteral("/active"));
    EXPECT_EQ(info.getActivePHPDir(), php + QStringLiteral("/7.2"));
    EXPECT_EQ(info.getActivePHPVersion(), QStringLiteral("7.2"));
    EXPECT_EQ(info.getPHPVersionDir(QString()), php + QStringLiteral("/7.2"));
    EXPECT_EQ(info.getPHPIniPath(QStringLiteral("7.1")), php + QStringLiteral("/7.1/etc/php.ini"));
    EXPECT_EQ(info.getPHPConfDir(QString()), php + QStringLiteral("/7.2/etc/conf.d"));
    EXPECT_EQ(info.getPHPCli(QString()), php + QStringLiteral("/7.2/bin/php"));
    // The CGI binary is the one of the GUI's lighttpd whatever version is asked for; only the CLI
    // path depends on the version.
    EXPECT_EQ(info.getPHPCgi(QStringLiteral("7.1")), f.r(QStringLiteral("gui/lighttpd/sbin/php")));
    EXPECT_EQ(info.getKovoPHPCli(), php + QStringLiteral("/7.2/bin/php"));
    EXPECT_EQ(info.getKovoPHPCgi(), f.r(QStringLiteral("gui/lighttpd/sbin/php")));
    EXPECT_EQ(info.getPHPLibsDir(QString()), php + QStringLiteral("/7.2/lib"));
    EXPECT_EQ(info.getPHPExtensionsDir(QStringLiteral("7.1")), php + QStringLiteral("/7.1/lib/ext"));
    EXPECT_EQ(info.getPHPBinDir(QString()), php + QStringLiteral("/7.2/bin"));
    EXPECT_EQ(info.getDefaultPhpCli(), php + QStringLiteral("/7.2/bin/php"));
    // Unlike getPHPCgi(), the default CGI lies in the version's own bin directory.
    EXPECT_EQ(info.getDefaultPhpCgi(), php + QStringLiteral("/7.2/bin/php-cgi"));
    // The installation's own php.ini, not the one below a version's etc/.
    EXPECT_EQ(info.getKovoPhpIni(), f.r(QStringLiteral("etc/php.ini")));
    // "Active" differs from "active" by case and is a version like any other.
    EXPECT_EQ(info.getAvailablePHPVersions(),
              (QStringList{QStringLiteral("7.1"), QStringLiteral("7.2"), QStringLiteral("Active")}));
    EXPECT_EQ(info.getPHPVersionsDirectories(),
              (QStringList{php + QStringLiteral("/7.1"), php + QStringLiteral("/7.2"), php + QStringLiteral("/Active")}));

    // Pointing elsewhere: names stay under the packages directory, directories follow the link.
    QFile::remove(f.r(QStringLiteral("php/active")));
    // The test does not create this target: the text of the link is enough, and no answer below
    // requires the directory to exist.
    QFile::link(QStringLiteral("/opt/other/7.2"), f.r(QStringLiteral("php/active")));
    // Takes just the last part of the target, "7.2", and puts it below the packages directory.
    EXPECT_EQ(info.getPHPVersionDir(QString()), php + QStringLiteral("/7.2"));
    EXPECT_EQ(info.getPHPLibsDir(QString()), QStringLiteral("/opt/other/7.2/lib"));

    // No link at all.
    QFile::remove(f.r(QStringLiteral("php/active")));
    // With no link both answers are empty, and the composed paths show the gap: packages
    // directory, "/", an empty version and "/bin/php" make "//bin/php", while an empty directory
    // plus "/lib" makes "/lib". An empty active version is how a caller can tell.
    EXPECT_TRUE(info.getActivePHPDir().isEmpty());
    EXPECT_TRUE(info.getActivePHPVersion().isEmpty());
    EXPECT_EQ(info.getPHPVersionDir(QString()), php + QStringLiteral("/"));
    EXPECT_EQ(info.getPHPCli(QString()), php + QStringLiteral("//bin/php"));
    EXPECT_EQ(info.getPHPLibsDir(QString()), QStringLiteral("/lib"));
    EXPECT_EQ(info.getPHPBinDir(QString()), QStringLiteral("/bin"));

    // A real directory named "active" is not a version.
    QDir().mkpath(f.r(QStringLiteral("php/active")));
    // The name alone rules it out, whether it is a link or a directory.
    EXPECT_FALSE(info.getAvailablePHPVersions().contains(QStringLiteral("active")));
}

// An extension's ini file lies in etc/conf.d and a daemon's directly in etc/. The caller chooses
// the method; the type only supplies the file name.
TEST(KovoServerInfo, ComponentIniFiles)
{
    KovoServerInfo info(QStringLiteral("/R"), QString(), KDebug::DEVNULL);
    EXPECT_EQ(info.getIniForExtension(KovoServerInfo::INI_CALLTRACE), QStringLiteral("/R/etc/conf.d/calltrace.ini"));
    EXPECT_EQ(info.getIniForDaemon(KovoServerInfo::INI_MONITOR), QStringLiteral("/R/etc/monitor.ini"));
    EXPECT_EQ(info.getIniForDaemon(KovoServerInfo::INI_STATISTICS), QStringLiteral("/R/etc/statistics.ini"));
    EXPECT_EQ(info.getIniForExtension(KovoServerInfo::INI_PAGECACHE), QStringLiteral("/R/etc/conf.d/pagecache.ini"));
    EXPECT_EQ(info.getIniForExtension(KovoServerInfo::INI_DATACACHE), QStringLiteral("/R/etc/conf.d/datacache.ini"));
    // 5 is none of the named types. The file name stays empty, and what remains is the folder with
    // its closing slash.
    EXPECT_EQ(info.getIniForDaemon(KovoServerInfo::INI_TYPE(5)), QStringLiteral("/R/etc/"));
    EXPECT_EQ(info.getIniForExtension(KovoServerInfo::INI_TYPE(5)), QStringLiteral("/R/etc/conf.d/"));
}

TEST(KovoServerInfo, MonitorNetworkPath)
{
    TestLogCapture log;
    // A bare name is no address, so it becomes a socket file: the directory, "/monitor_" and the
    // name give /tmp/monitor_events.sock.
    EXPECT_EQ(KovoServerInfo::getMonitorNetworkPath(QStringLiteral("events.sock"), QStringLiteral("/tmp"), log.id()),
              QStringLiteral("/tmp/monitor_events.sock"));
    EXPECT_EQ(log.linesWith(QStringLiteral("DBG1] KovoServerInfo::getMonitorNetworkPath:: Monitor network parameter "
                                           "does not match any known URI. Defaulting to Named pipe/Unix domain socket"))
                  .size(),
              1);

    // A second capture, because the first already holds the fallback message and this case must
    // log nothing.
    TestLogCapture quiet;
    EXPECT_EQ(KovoServerInfo::getMonitorNetworkPath(QStringLiteral("tcp://127.0.0.1:10085"), QStringLiteral("/tmp"),
                                                    quiet.id()),
              QStringLiteral("tcp://127.0.0.1:10085"));
    EXPECT_TRUE(quiet.text().isEmpty());
    // "://" alone does not make an address. An unknown scheme is treated as a socket name, and the
    // whole text goes behind the prefix.
    EXPECT_EQ(KovoServerInfo::getMonitorNetworkPath(QStringLiteral("ftp://h:21"), QStringLiteral("/d"), KDebug::DEVNULL),
              QStringLiteral("/d/monitor_ftp://h:21"));
}

// A daemon's ini file named as what it is, with the rule it breaks: missing,
// a directory, outside an installation's etc/, or in an installation that
// lacks what the daemon reads next.
TEST(KovoServerInfo, DaemonIniProblemSaysWhatTheIniFileIs)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = dir.path() + QStringLiteral("/install");
    // ASSERT_TRUE can be used in here because the lambda returns nothing; a failure leaves the
    // lambda only.
    const auto write = [](const QString& path) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The same line goes into every file, the XML descriptor included: what counts for
        // daemonIniProblem() is that the files are there and readable, not what they say.
        file.write("kovo_jobqueue.binding=unix://jobqueue.sock\n");
    };
    // This file is what marks a directory as an installation. Together with the next two it makes
    // "install" complete; "elsewhere" and "bare" get an ini file only.
    write(root + QStringLiteral("/etc/KovoGlobalDirectives.ini"));
    write(root + QStringLiteral("/etc/taskd.ini"));
    write(root + QStringLiteral("/share/descriptors/taskd.xml"));
    write(dir.path() + QStringLiteral("/elsewhere/taskd.ini"));
    write(dir.path() + QStringLiteral("/bare/etc/taskd.ini"));
    // Named relative to the installation, which is the directory above the one holding the ini
    // file. For elsewhere/taskd.ini that is the temporary directory itself, and so the message
    // names share/descriptors/taskd.xml below it.
    const QStringList wanted{QStringLiteral("share/descriptors/taskd.xml")};
    const QString rule = QStringLiteral("a daemon's ini file lies in the etc/ directory of its installation");

    struct Case
    {
        const char* name;
        QString path;
        QString expected;
    };
    const QString missing = root + QStringLiteral("/etc/none.ini");
    // The message for a directory ends with a ready path only if the ini file lies in it: etc/
    // holds taskd.ini and gets the hint, the temporary directory does not.
    const QString etc = root + QStringLiteral("/etc");
    const QString elsewhere = dir.path() + QStringLiteral("/elsewhere/taskd.ini");
    const QString bare = dir.path() + QStringLiteral("/bare/etc/taskd.ini");
    const QList<Case> cases{
        {"the installed file", root + QStringLiteral("/etc/taskd.ini"), QString()},
        {"missing", missing,
         QStringLiteral("Error to access the %1 file (is not a regular file/directory or it does not exists): %1 does "
                        "not exist; %2")
             .arg(missing, rule)},
        {"the etc directory", etc,
         QStringLiteral("Error to access the %1 file (is not a regular file/directory or it does not exists): %1 is a "
                        "directory, not an ini file: give the path of taskd.ini itself; %2 (%1/taskd.ini)")
             .arg(etc, rule)},
        {"another directory", dir.path(),
         QStringLiteral("Error to access the %1 file (is not a regular file/directory or it does not exists): %1 is a "
                        "directory, not an ini file: give the path of taskd.ini itself; %2")
             .arg(dir.path(), rule)},
        {"a copy outside the installation", elsewhere,
         QStringLiteral("The ini file %1 is outside an installation's etc/ directory: %2 does not exist; %3")
             .arg(elsewhere, dir.path() + QStringLiteral("/share/descriptors/taskd.xml"), rule)},
        {"an etc/ without the global directives", bare,
         QStringLiteral("The ini file %1 is outside an installation's etc/ directory: %2 does not exist; %3")
             .arg(bare, dir.path() + QStringLiteral("/bare/share/descriptors/taskd.xml"), rule)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KovoServerInfo::daemonIniProblem(c.path, QStringLiteral("taskd.ini"), wanted), c.expected) << c.name;

    // In an installation's etc/ the installation is what lacks the file.
    QFile::remove(root + QStringLiteral("/share/descriptors/taskd.xml"));
    // The same file is missing as in the cases called outside an installation, but here
    // KovoGlobalDirectives.ini is present, and so the fault is laid on the installation.
    EXPECT_EQ(
        KovoServerInfo::daemonIniProblem(root + QStringLiteral("/etc/taskd.ini"), QStringLiteral("taskd.ini"), wanted),
        QStringLiteral("The installation of %1 is incomplete: %2 does not exist")
            .arg(root + QStringLiteral("/etc/taskd.ini"), root + QStringLiteral("/share/descriptors/taskd.xml")));

    // Root may read a file whatever its mode, so for root the unreadable case cannot be set up.
    if (::geteuid() != 0) {
        const QString locked = root + QStringLiteral("/etc/taskd.ini");
        // Write permission alone: the file exists and is a regular one, yet cannot be opened for
        // reading.
        ASSERT_TRUE(QFile::setPermissions(locked, QFileDevice::WriteOwner));
        // Nothing further is asked for, because the descriptor was removed above. The text after
        // the colon is left out of the comparison.
        EXPECT_TRUE(KovoServerInfo::daemonIniProblem(locked, QStringLiteral("taskd.ini"), {})
                        .startsWith(QStringLiteral("Error to access the %1 file (is not a regular file, does not "
                                                   "exists, wrong permissions or is not readable): ")
                                        .arg(locked)));
    }
}

// Each shared folder whose group differs from the given one is listed with the group it has, and
// the warning puts the whole list into a single line. A gid of 0 turns the comparison off.
TEST(KovoServerInfo, SharedFoldersOfAnotherGroupThanTheWebServersAreNamedInOneWarning)
{
    QTemporaryDir root;
    // Two groups of no one, as an install step and a later change of the
    // setting gave them; giving them takes root.
    const gid_t installed = ::getegid() + 4242;
    // Neither number is the test's own group: with an effective gid of 0 they are 4242 and 4243.
    const gid_t other = installed + 1;
    const auto give = [&](const QString& folder, gid_t group) {
        // A uid of -1 tells chown() to leave the owner alone, so only the group changes.
        return ::chown(QFile::encodeName(root.filePath(folder)).constData(), uid_t(-1), group) == 0;
    };
    for (const QString& folder : {QStringLiteral("tmp"), QStringLiteral("tmp/stats"), QStringLiteral("var/log"),
                                  QStringLiteral("var/calltrace"), QStringLiteral("var/url_scope"), QStringLiteral("var/db")})
        ASSERT_TRUE(QDir(root.path()).mkpath(folder));
    // The first change serves as a probe. A user who may not hand out groups skips the test here
    // instead of failing it; the later changes are asserted.
    if (!give(QStringLiteral("tmp"), installed))
        GTEST_SKIP() << "cannot give a folder to another group here";
    for (const QString& folder : {QStringLiteral("var/calltrace"), QStringLiteral("var/url_scope")})
        ASSERT_TRUE(give(folder, installed));
    // From here tmp, calltrace and url_scope have the first group, and tmp/stats, var/log and
    // var/db the second. Neither group fits all of them, so each of the two finds something to
    // list.
    for (const QString& folder : {QStringLiteral("tmp/stats"), QStringLiteral("var/log"), QStringLiteral("var/db")})
        ASSERT_TRUE(give(folder, other));

    struct Case
    {
        unsigned int gid;
        // In the order the folders are checked, since the lists are compared as a whole.
        QStringList expected;
    };
    const QString i = QString::number(installed);
    const QString o = QString::number(other);
    // var/db is not a shared folder: its group does not matter.
    const Case cases[] = {
        {unsigned(installed), {QStringLiteral("tmp/stats (group %1)").arg(o), QStringLiteral("var/log (group %1)").arg(o)}},
        {unsigned(other),
         {QStringLiteral("tmp (group %1)").arg(i), QStringLiteral("var/calltrace (group %1)").arg(i),
          QStringLiteral("var/url_scope (group %1)").arg(i)}},
        // No group set: nothing to compare with.
        {0u, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KovoServerInfo::sharedFoldersOutsideGroup(root.path(), c.gid), c.expected) << c.gid;

    // A folder that is not there is no one's concern here.
    ASSERT_TRUE(QDir(root.filePath(QStringLiteral("var/url_scope"))).removeRecursively());
    // For the second group there were three entries; without url_scope two remain.
    EXPECT_EQ(KovoServerInfo::sharedFoldersOutsideGroup(root.path(), unsigned(other)).size(), 2);

    TestLogCapture log;
    KovoServerInfo::warnAboutSharedFolderGroups(root.path(), unsigned(installed), log.id());
    const QStringList warnings = log.linesWith(QStringLiteral("WARNING"));
    // One line for two folders; the assertion also guards the first() calls below.
    ASSERT_EQ(warnings.size(), 1) << log.text().toStdString();
    EXPECT_TRUE(warnings.first().contains(QStringLiteral("tmp/stats (group %1), var/log (group %1)").arg(o)))
        << warnings.first().toStdString();
    // The warning names the setting that decides the expected group.
    EXPECT_TRUE(warnings.first().contains(QStringLiteral("kovo.httpd_gid")));
    TestLogCapture quiet;
    // This capture serves both silent cases: no group set, and further down every shared folder in
    // the right group.
    KovoServerInfo::warnAboutSharedFolderGroups(root.path(), 0u, quiet.id());
    // Brings the two strays in line. var/db keeps its other group and still causes no warning.
    for (const QString& folder : {QStringLiteral("tmp/stats"), QStringLiteral("var/log")})
        ASSERT_TRUE(give(folder, installed));
    KovoServerInfo::warnAboutSharedFolderGroups(root.path(), unsigned(installed), quiet.id());
    EXPECT_EQ(quiet.text(), QString());
}
