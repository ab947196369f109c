// Directives and versions of extensions the blueprint learns about late: the
// running PHP is the internal web server stand-in (PHP's built-in server
// running the project's scripts, steered per test); the node database is the
// SQLite file of a fresh installation.
#include "KEvent.h"
#include "KStringClientData.h"
#include "NCAClusterDbFixture.h"
#include "NCACommonDirectives.h"
#include "NCADirectiveTaskHandler.h"
#include "NCALog.h"
#include "TestLogCapture.h"
#include "NCADirectives.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAExtension.h"
#include "NCAExtentionStatusChangedEvent.h"
#include "NCAMemoryDirectives.h"
#include "NCANodeRestartEvent.h"
#include "NCATask.h"
#include "TestPhpServer.h"

#include <QtCore/QFile>
#include <QtCore/QProcess>

namespace
{
class NCANewExtensionDirectivesTest : public NCAClusterDbFixture
{
protected:
    void SetUp() override
    {
        NCAClusterDbFixture::SetUp();
        // A fatal assertion in the base's SetUp leaves just that function, so the failure has to
        // be checked here before its database is used.
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(php.isReady()) << "php -S did not start";
        // A borrowed pointer: the fixture keeps the ownership, and TearDown clears it before the
        // base takes the database down.
        nca->_db = db.get();
        previousLog = NCA_LOG;
        // Sends the daemon's log to the capture at a detailed level, because many expectations
        // below look for log lines. The earlier stream is remembered for TearDown.
        NCA_LOG = capture.id();
        KDebug::setDebugLevel(NCA_LOG, KDebug::KDBG3);
        NCA::_config->_userWebServerIp = QStringLiteral("127.0.0.1");
        NCA::_config->_userWebServerPort = php.port();
        QFile map(TestInstallation::sourceDir() + QStringLiteral("/tests/daemons/nca/data/kovo_extensions_map.json"));
        ASSERT_TRUE(map.open(QIODevice::ReadOnly));
        install.writeFile(QStringLiteral("php/8.2/share/kovo_extensions_map.json"), map.readAll());
        install.writeFile(QStringLiteral("php/8.2/etc/php.ini"), "; empty\n");
        // QFile::link does not replace an existing file, so the old link has to go first.
        QFile::remove(install.path(QStringLiteral("php/active")));
        ASSERT_TRUE(QFile::link(install.path(QStringLiteral("php/8.2")), install.path(QStringLiteral("php/active"))));
        // Shortens the pause between repeated reads from the 500 that TearDown restores. Ten reads
        // would otherwise wait for about five seconds, and now for about a tenth of one.
        NCA::s_directiveReadPauseMs = 10;
    }
    void TearDown() override
    {
        nca->_db = nullptr;
        NCA_LOG = previousLog;
        NCA::s_directiveReadPauseMs = 500;
        NCA::s_directiveReads = 10;
        // The dispatcher is shared and outlives this test, so it gets its turn before the base
        // dismantles the fixture.
        NCAEventDispatcher::get()->processPendingEvent();
        NCAClusterDbFixture::TearDown();
    }

    // Stores an installed and loaded extension for PHP 8.2. The ini path goes in as given,
    // relative or absolute, since how the daemon resolves it is part of what the tests check.
    void extensionRow(const QString& name, const QString& iniFile, const QString& version = QStringLiteral("1"))
    {
        NCAExtension row(NCAExtension::EXTENSION_PHP);
        row.name = name;
        row.installed = 1;
        row.loaded = 1;
        row.iniFile = iniFile;
        row.phpVersion = QStringLiteral("8.2");
        row.version = version;
        row.update(conn);
    }
    // Sets the JSON answered to the directive query and replaces the earlier answer. Call it
    // before the event that makes the daemon ask.
    void running(const QByteArray& directivesJson) const
    {
        php.control(QStringLiteral("nca_print_directives"), QStringLiteral("body"), directivesJson);
    }
    /// Name, memory value, disk value, memory-only flag, ini file and PHP version of the extension's directives.
    QList<QStringList> directives(const QString& extension)
    {
        // An SQL NULL comes back as the text <null>, which keeps it apart from an empty string in
        // the expected rows. The sort by name makes the row order independent of the insertion
        // order.
        return rows(QStringLiteral("select NAME, MEMORY_VALUE, DISK_VALUE, MEMORY_ONLY, INI_FILE, PHP_VERSION from "
                                   "NCA_PHP_EXTENSIONS_DIRECTIVES where EXTENSION='%1' order by NAME")
                        .arg(extension));
    }
    // Tells whether the event was taken: the handler that accepts the client data leaves a null
    // pointer in the event. That says nothing about success, as an unknown extension is taken too.
    bool newExtensionEvent(const QString& name)
    {
        KEvent event(NCAEventId::NewExtensionAdded);
        event._clientData = new KStringClientData(name);
        NCAEventDispatcher::get()->processEvent(event);
        return event._clientData == nullptr;
    }

    QString logged() const { return capture.text(); }

    TestPhpServer php;
    TestLogCapture capture;
    KDebug::StreamId previousLog = KDebug::STDERR;
};

TEST_F(NCANewExtensionDirectivesTest, ANewExtensionAddsTheRunningDirectivesTheBlueprintLacks)
{
    // The stored ini path is relative to the ini scan directory.
    install.writeFile(QStringLiteral("etc/%1/newext.ini").arg(NCA::_config->_iniScanDir), "extension=newext.so\n");
    extensionRow(QStringLiteral("newext"), QStringLiteral("newext.ini"));
    // This row differs from what the event would write: another ini path, a disk value and no
    // memory value. Any overwriting of a known directive would therefore show.
    NCADirectives known;
    known.name = QStringLiteral("newext.a");
    known.extension = QStringLiteral("newext");
    known.phpVersion = QStringLiteral("8.2");
    known.iniFile = QStringLiteral("/somewhere/newext.ini");
    known.diskValue = QStringLiteral("old");
    known.update(conn);
    running("[{\"name\":\"newext.c\",\"value\":\"3\"},{\"name\":\"newext.a\",\"value\":\"1\"},"
            "{\"name\":\"newext.b\",\"value\":\"2\"}]");

    EXPECT_TRUE(newExtensionEvent(QStringLiteral("newext")));
    // The stored path has no directory, and the file exists under the scan directory, so the added
    // rows must carry the full path there.
    const QString underScanDir = NCA::_config->getCondDir() + QStringLiteral("/newext.ini");
    // newext.a keeps its null memory value although PHP reports 1 for it. The two added rows hold
    // the running value, have no disk value and are flagged as memory-only. Their PHP version is
    // null although the extension row says 8.2.
    EXPECT_EQ(directives(QStringLiteral("newext")),
              (QList<QStringList>{{"newext.a", "<null>", "old", "0", "/somewhere/newext.ini", "8.2"},
                                  {"newext.b", "2", "<null>", "1", underScanDir, "<null>"},
                                  {"newext.c", "3", "<null>", "1", underScanDir, "<null>"}}));
    // Added in name order; the directive already known is left alone.
    const QString text = logged();
    // PHP reported c, a, b, so finding b before c shows the sorting. The position is checked
    // against 0 first, as indexOf gives -1 for a missing line.
    const int b = text.indexOf(QStringLiteral("Added new directive: newext.b"));
    EXPECT_GE(b, 0);
    EXPECT_GT(text.indexOf(QStringLiteral("Added new directive: newext.c")), b);
    EXPECT_FALSE(text.contains(QStringLiteral("Added new directive: newext.a")));
    // value(0) gives an empty array when no query arrived, so the expectation fails instead of the
    // access.
    EXPECT_EQ(php.queries(QStringLiteral("nca_print_directives")).value(0), QByteArray("extension=newext"));

    // A second time everything is known: nothing is written.
    running("[{\"name\":\"newext.a\",\"value\":\"1\"}]");
    // The captured log still holds the first round, so the count of 2 stands for newext.b and
    // newext.c, with nothing added by this round.
    EXPECT_TRUE(newExtensionEvent(QStringLiteral("newext")));
    EXPECT_EQ(logged().count(QStringLiteral("Added new directive:")), 2);
}

TEST_F(NCANewExtensionDirectivesTest, AnIniFileFoundNowhereNamesThePhpIniOfItsVersion)
{
    struct Case
    {
        const char* storedIni;
        const char* phpVersion;
    };
    // Neither file exists. The first path lies in the 8.2 tree and leads to that version's
    // php.ini; the second names no version and leads to the php.ini for an empty one. The
    // extension row says 8.2 in both cases, so the version must come from the path.
    for (const Case& c : {Case{"php/8.2/etc/conf.d/gone.ini", "8.2"}, Case{"gone.ini", ""}}) {
        SCOPED_TRACE(c.storedIni);
        // Without this, lost.x from the first case would already be known in the second and would
        // not be added again.
        sql(QStringLiteral("delete from NCA_PHP_EXTENSIONS_DIRECTIVES"));
        // The path inside the installation is only known at run time, so the entry starting with
        // "php/" is made absolute here and the other stays relative.
        const QString stored = QString::fromLatin1(c.storedIni).startsWith(QLatin1String("php/"))
                                   ? install.path(QString::fromLatin1(c.storedIni))
                                   : QString::fromLatin1(c.storedIni);
        extensionRow(QStringLiteral("lost"), stored);
        running("[{\"name\":\"lost.x\",\"value\":\"9\"}]");
        EXPECT_TRUE(newExtensionEvent(QStringLiteral("lost")));
        const QString phpVersion = QString::fromLatin1(c.phpVersion);
        // An empty version is expected as NULL in the table, not as an empty string.
        EXPECT_EQ(directives(QStringLiteral("lost")),
                  (QList<QStringList>{{"lost.x", "9", "<null>", "1", NCA::_config->getPhpIni(phpVersion),
                                       phpVersion.isEmpty() ? QStringLiteral("<null>") : phpVersion}}));
        EXPECT_TRUE(logged().contains(QStringLiteral("Setting INI file to ") + NCA::_config->getPhpIni(phpVersion)));
    }
}

TEST_F(NCANewExtensionDirectivesTest, UnknownExtensionsAndSilentPhpAddNothing)
{
    // No blueprint row: a warning, nothing written.
    running("[{\"name\":\"ghost.x\",\"value\":\"1\"}]");
    // The event is taken even though the extension has no row, and the directive PHP reports for
    // it must not be stored.
    EXPECT_TRUE(newExtensionEvent(QStringLiteral("ghost")));
    EXPECT_TRUE(logged().contains(QStringLiteral("could not locate extension ghost in the database")));
    EXPECT_TRUE(directives(QStringLiteral("ghost")).isEmpty());

    // PHP reports nothing for it yet: read again, a bounded number of times.
    NCA::s_directiveReads = 3;
    extensionRow(QStringLiteral("late"), QStringLiteral("/x/late.ini"));
    running("[]");
    // Called directly, without an event, to exercise the repeated reading alone. With the limit at
    // 3, the line about missing directives is logged twice.
    nca->doAddNewDirectivesForExtension(conn, QStringLiteral("late"));
    int reads = 0;
    for (const QByteArray& query : php.queries(QStringLiteral("nca_print_directives")))
        reads += query == "extension=late" ? 1 : 0;
    EXPECT_GE(reads, 3);
    EXPECT_EQ(logged().count(QStringLiteral("doAddNewDirectivesForExtension: No directives found for extension: late")), 2);
    EXPECT_TRUE(directives(QStringLiteral("late")).isEmpty());

    // An empty recently-enabled list: the line with its empty pair of parentheses, nothing else.
    nca->doAddNewDirectivesForEnabledExtensions();
    EXPECT_TRUE(logged().contains(
        QStringLiteral("NCA::doAddNewDirectivesForEnabledExtensions: recently added directives ()")));
}

TEST_F(NCANewExtensionDirectivesTest, TheRestartEndBringsInTheDirectivesAndVersionsOfEnabledExtensions)
{
    // curl is enabled twice, gd once; the running PHP reports curl with a new
    // version and directives, and no gd at all.
    extensionRow(QStringLiteral("curl"), QStringLiteral("/x/curl.ini"), QStringLiteral("0.1"));
    extensionRow(QStringLiteral("gd"), QStringLiteral("/x/gd.ini"), QStringLiteral("2.0"));
    // Core is reported as well but was never enabled here, so the answer holds more than the list
    // of enabled extensions asks for.
    php.control(QStringLiteral("nca_print_extensions"), QStringLiteral("body"),
                "[{\"name\":\"curl\",\"version\":\"8.2.7\"},{\"name\":\"Core\",\"version\":\"8.2.7\"}]");
    running("[{\"name\":\"curl.cainfo\",\"value\":\"\"}]");
    // Each event appends its name without removing duplicates, so the list becomes curl, gd, curl,
    // as the log line shows later.
    for (const char* name : {"curl", "gd", "curl"}) {
        NCAExtentionStatusChangedEvent enabled(NCAEventId::ExtensionStatusChanged, NCA::_config, conn.Get(),
                                               QString::fromLatin1(name), true);
        NCAEventDispatcher::get()->processEvent(enabled);
    }
    // One read per extension is enough, as the answers do not change during the test.
    NCA::s_directiveReads = 1;

    NCANodeRestartEvent ended(NCAEventId::NodeRestartEnded, NCA::_config, conn.Get());
    NCAEventDispatcher::get()->processEvent(ended);

    // curl takes the reported version. gd is missing from the report and keeps its 2.0 instead of
    // being emptied.
    EXPECT_EQ(rows(QStringLiteral("select NAME, EXT_VERSION from NCA_PHP_EXTENSIONS where NAME in ('curl', 'gd') "
                                  "order by NAME")),
              (QList<QStringList>{{"curl", "8.2.7"}, {"gd", "2.0"}}));
    // The chained value(0) calls give an empty string when there is no row, so a missing directive
    // fails the comparison and does not crash.
    EXPECT_EQ(directives(QStringLiteral("curl")).value(0).value(0), QStringLiteral("curl.cainfo"));
    EXPECT_TRUE(logged().contains(QStringLiteral("recently added directives (curl, gd, curl)")));
    // Two updates, one for each time curl stands in the list.
    EXPECT_EQ(logged().count(QStringLiteral("Updating extension: curl version to 8.2.7")), 2);
    EXPECT_FALSE(logged().contains(QStringLiteral("Updating extension: gd")));
    // The list must be empty after the restart end, or the next restart would handle these
    // extensions again. The connection is the one passed in with the event, so a transaction left
    // open would reach its other users.
    EXPECT_TRUE(nca->_recentlyEnabledExtensions.isEmpty());
    EXPECT_FALSE(conn->isInTransaction());
}
TEST_F(NCANewExtensionDirectivesTest, RunningDirectivesOfAFileInSectionsAreNotAddedTwice)
{
    // The system's own php.ini keeps the core directives under "[PHP]": the
    // blueprint holds them with that section, under no extension of the map.
    QFile system(QStringLiteral("/etc/php/8.2/cli/php.ini"));
    ASSERT_TRUE(system.open(QIODevice::ReadOnly)) << "php8.2's php.ini is not installed";
    const QByteArray original = system.readAll();
    ASSERT_TRUE(original.startsWith("[PHP]"));
    install.writeFile(QStringLiteral("php/8.2/etc/php.ini"), original);
    const QString phpIni = NCA::_config->getPhpIni(QStringLiteral("8.2"));
    // PHP reports nothing while the blueprint is filled from the file, and gets its real answer
    // once the rows are in place.
    running("[]");
    NCACommonDirectives::initialize(*NCA::_config);
    NCACommonDirectives::saveCommonDirectivesToDb(conn, *NCA::_config, {}, false, QStringLiteral("8.2"));
    // Exactly one row, with the section name stored without its brackets. This is the starting
    // point for the check on duplicates.
    ASSERT_EQ(rows(QStringLiteral("select INI_SECTION from NCA_PHP_EXTENSIONS_DIRECTIVES where NAME='memory_limit'")),
              (QList<QStringList>{{"PHP"}}));

    // PHP reports the extension that owns them as new.
    extensionRow(QStringLiteral("standard"), phpIni);
    // Two directives the blueprint holds under the section and one it lacks. The reported
    // memory_limit of -1 must not lead to a second row for the same file.
    running("[{\"name\":\"default_socket_timeout\",\"value\":\"60\"},{\"name\":\"memory_limit\",\"value\":\"-1\"},"
            "{\"name\":\"standard.only_running\",\"value\":\"1\"}]");
    EXPECT_TRUE(newExtensionEvent(QStringLiteral("standard")));
    EXPECT_TRUE(logged().contains(QStringLiteral("Added new directive: standard.only_running")));
    // Groups by name and file: a second memory_limit row for this php.ini would give a count of 2
    // and appear in the result.
    EXPECT_TRUE(rows(QStringLiteral("select NAME from NCA_PHP_EXTENSIONS_DIRECTIVES group by NAME, INI_FILE "
                                    "having count(*) > 1"))
                    .isEmpty());

    // A directive task on the file then reaches it, and PHP reads the new value.
    NCATask task(*NCA::_config, NCAContext());
    task._taskId = 2;
    task._extraData = "{\"phpVersions\":[\"8.2\"],\"directives\":[{\"name\":\"memory_limit\",\"value\":\"256M\"}]}";
    ASSERT_TRUE(NCADirectiveTaskHandler::doSaveBlueprintWithDirectivesAndBroadcast(task, nullptr, conn));
    NCADirectiveTaskHandler::doApplyBlueprint(task, conn, false);
    EXPECT_FALSE(logged().contains(QStringLiteral("The directive memory_limit from file")));
    // A separate PHP process reads the file. -n keeps the host's own ini files out and -c names
    // the copy, so the value printed comes from the file just written.
    QProcess reader;
    reader.start(QStringLiteral("php8.2"), {QStringLiteral("-n"), QStringLiteral("-c"), phpIni, QStringLiteral("-r"),
                                            QStringLiteral("echo ini_get('memory_limit');")});
    ASSERT_TRUE(reader.waitForFinished(30000));
    // PHP may print startup warnings before the value, so just the last line is compared.
    // Splitting empty output still gives one empty element, which makes last() valid.
    EXPECT_EQ(reader.readAllStandardOutput().split('\n').last(), QByteArray("256M"));
    const QByteArray after = install.readFile(QStringLiteral("php/8.2/etc/php.ini"));
    // The section header must still open the file. The line breaks around memory_limit=256M match
    // a complete line, so a commented-out entry or a longer value would not pass.
    EXPECT_TRUE(after.startsWith("[PHP]\n"));
    EXPECT_TRUE(after.contains("\nmemory_limit=256M\n"));
}
} // namespace
