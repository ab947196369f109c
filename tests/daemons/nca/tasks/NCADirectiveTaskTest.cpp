// Directive tasks on a node with two PHP versions: a request saved into the
// blueprint reaches the real ini files (comments kept) and PHP reads the new
// value; the agent's own directives take the event road; the apply rewrites
// only what differs and marks the node for a restart when PHP must restart.
// Built twice: SQLite from the shipped schema and, with KOVO_TEST_MARIADB, a
// private MariaDB schema from the MySQL script.
#include "BlueprintFixture.h"

#include "KEventHandler.h"
#include "KException.h"
#include "KStringClientData.h"
#include "NCADirectiveModifiedEvent.h"
#include "NCADirectiveTaskHandler.h"
#include "NCADirectivesModifiedEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAExtBlueprintError.h"
#include "NCAExtension.h"
#include "NCAExtensionChecker.h"
#include "NCAExtentionStatusChangedEvent.h"
#include "NCAInternalDirectiveChangeEvent.h"
#include "NCARestartManager.h"
#include "NCATask.h"

#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#ifdef KOVO_TEST_MARIADB
#define NCADirectiveTaskTest NCADirectiveTaskMariaDbTest
#endif

namespace
{
// Turns each directive event into one line of text that starts with the event number, in order of
// arrival, so a test can compare a whole run with a string list: 14 is a changed directive, 16 one
// written to disk, 15 the collected changes of a request and 55 an internal change.
class DirectiveEventRecorder : public KEventHandler
{
public:
    DirectiveEventRecorder() : KEventHandler(NCAEventDispatcher::get())
    {
        connectEvent(NCAEventId::DirectiveModified, this, &DirectiveEventRecorder::onOne);
        connectEvent(NCAEventId::DirectiveWrittenToDisk, this, &DirectiveEventRecorder::onOne);
        connectEvent(NCAEventId::DirectivesModified, this, &DirectiveEventRecorder::onMany);
        connectEvent(NCAEventId::InternalDirectiveChanged, this, &DirectiveEventRecorder::onInternal);
    }
    ~DirectiveEventRecorder() override
    {
        disconnectEvent(NCAEventId::DirectiveModified, this, &DirectiveEventRecorder::onOne);
        disconnectEvent(NCAEventId::DirectiveWrittenToDisk, this, &DirectiveEventRecorder::onOne);
        disconnectEvent(NCAEventId::DirectivesModified, this, &DirectiveEventRecorder::onMany);
        disconnectEvent(NCAEventId::InternalDirectiveChanged, this, &DirectiveEventRecorder::onInternal);
    }
    void onOne(NCADirectiveModifiedEvent& event)
    {
        // An empty part leaves two spaces in a row: "16 display_errors  1 Off" has no file name
        // and "16 curl.only_in_blueprint curl.ini  0" no old value. The four strings go into one
        // arg() call, which replaces their places at the same time, so a percent sign in a value
        // is not taken for a placeholder.
        seen << QStringLiteral("%1 %2 %3 %4 %5")
                    .arg(event._eventId)
                    .arg(event._name, QFileInfo(event._iniFile).fileName(), event._oldValue, event._newValue);
    }
    void onMany(NCADirectivesModifiedEvent& event)
    {
        QStringList pairs;
        // Each pair becomes name:old>new. With no pairs the line is "15 " with its trailing space,
        // which the tests expect when a request changed no value.
        for (auto it = event._changes.cbegin(); it != event._changes.cend(); ++it)
            pairs << QStringLiteral("%1:%2>%3").arg(it.key(), it.value().first, it.value().second);
        seen << QStringLiteral("15 ") + pairs.join(QLatin1Char(' '));
    }
    void onInternal(NCAInternalDirectiveChangeEvent& event)
    {
        seen << QStringLiteral("55 %1 %2").arg(event._name, event._value);
    }

    QStringList seen;
};

/// What the extension road leaves on the main bus: event 17 per extension and
/// version, never the check's own findings (19, 23: those go to the apply's
/// private bus); the new extensions the check queues are taken and freed as
/// the daemon's own handler does.
class ExtensionRoadRecorder : public KEventHandler
{
public:
    ExtensionRoadRecorder() : KEventHandler(NCAEventDispatcher::get())
    {
        connectEvent(NCAEventId::ExtensionStatusChanged, this, &ExtensionRoadRecorder::onChanged);
        connectEvent(NCAEventId::BlueprintExtensionNotLoaded, this, &ExtensionRoadRecorder::onFinding);
        connectEvent(NCAEventId::BlueprintExtensionLoaded, this, &ExtensionRoadRecorder::onFinding);
        connectEvent(NCAEventId::NewExtensionAdded, this, &ExtensionRoadRecorder::onNew);
    }
    ~ExtensionRoadRecorder() override
    {
        // Events still queued are delivered first, while onNew is connected, because that is where
        // their string is freed; disconnecting first would leave them without this handler.
        NCAEventDispatcher::get()->processPendingEvent();
        getDispatcher()->disconnectAll(this);
    }
    void onChanged(NCAExtentionStatusChangedEvent& event)
    {
        seen << QStringLiteral("%1 enabled=%2 blueprint=%3 restart=%4")
                    .arg(event._extensionName)
                    .arg(event._enabled)
                    .arg(event._updateBlueprint)
                    .arg(event._requiresRestart);
    }
    void onFinding(NCAExtBlueprintError& event) { findings << event._extensionName; }
    void onNew(KEvent& event)
    {
        // The sender passes ownership of the string through the untyped pointer. It is cleared
        // after the delete so that nobody who sees the event later frees or reads it again;
        // deleting a null pointer does nothing.
        delete static_cast<KStringClientData*>(event._clientData);
        event._clientData = nullptr;
    }

    QStringList seen;
    QStringList findings;
};
} // namespace

class NCADirectiveTaskTest : public BlueprintFixture
{
protected:
    void SetUp() override
    {
        BlueprintFixture::SetUp();
        if (HasFatalFailure())
            return;
        serveRunningValues("[{\"name\":\"precision\",\"value\":\"14\"}]");
        seed(false);
        // The restart manager is one object for the whole process: the mark left by an earlier
        // test has to go, and TearDown clears this test's mark in the same way.
        NCARestartManager::get()->setState(NCARestartManager::Idle);
        // Created after seed(), so events raised while the blueprint is filled do not appear in
        // seen.
        recorder.reset(new DirectiveEventRecorder);
    }
    void TearDown() override
    {
        recorder.reset();
        NCARestartManager::get()->setState(NCARestartManager::Idle);
        BlueprintFixture::TearDown();
    }

    std::unique_ptr<NCATask> task(int taskId, const QByteArray& extraData, int nodeId = -1)
    {
        std::unique_ptr<NCATask> t(new NCATask(config, NCAContext()));
        t->_taskId = taskId;
        t->_nodeId = nodeId;
        t->_extraData = extraData;
        return t;
    }
    /// Task 2 as the dispatcher runs it: save, then apply when asked.
    bool saveAndApply(const QByteArray& extraData)
    {
        auto t = task(2, extraData);
        // The result says whether an apply has to follow. It is false for a request that is
        // unreadable, holds just the audit id or goes the event road, and true even when each
        // value was refused or equal to the current one.
        const bool apply = NCADirectiveTaskHandler::doSaveBlueprintWithDirectivesAndBroadcast(*t, nullptr, conn);
        // false means the restart mark is not suppressed, so the apply may set the node to state 2
        // and announce the written directives with event 16.
        if (apply)
            NCADirectiveTaskHandler::doApplyBlueprint(*t, conn, false);
        return apply;
    }
    /// What the real PHP reads from the ini file alone.
    QString phpReads(const QString& iniFile, const QString& name)
    {
        QProcess php;
        // -n keeps PHP's default configuration out and -c names the file to read, so the answer
        // comes from this file or from PHP's built-in default. ini_get gives false for an unknown
        // name, which echo prints as nothing.
        php.start(QStringLiteral("php8.2"), {QStringLiteral("-n"), QStringLiteral("-c"), iniFile, QStringLiteral("-r"),
                                             QStringLiteral("echo ini_get('%1');").arg(name)});
        EXPECT_TRUE(php.waitForFinished(30000));
        // PHP's start-up warnings (the fixture's extension line) come first.
        return QString::fromLocal8Bit(php.readAllStandardOutput()).split(QLatin1Char('\n')).last();
    }
    /// The map knows sockets and its library is installed; both versions'
    /// php.ini load calendar and not sockets; the blueprint wants the opposite.
    void prepareExtensionRoad()
    {
        NCAExtensionChecker::resetVersionScan();
        for (const char* v : {"8.1", "8.2"}) {
            const QString version = QLatin1String(v);
            const QString map = QStringLiteral("php/%1/share/kovo_extensions_map.json").arg(version);
            QByteArray text = install.readFile(map);
            // The new entry goes in at index 1, directly after the opening brace, and ends with a
            // comma; both work just for a file that starts with the brace and has at least one
            // entry of its own.
            ASSERT_TRUE(text.startsWith('{'));
            text.insert(1, "\"sockets\": {\"name\": \"sockets\", \"extensionId\": \"sockets\", "
                           "\"iniFileName\": \"sockets.ini\", \"directives\": {}},\n");
            install.writeFile(map, text);
            install.writeFile(QStringLiteral("php/%1/lib/ext/sockets.so").arg(version), "");
            const QString ini = QStringLiteral("php/%1/etc/php.ini").arg(version);
            // replace() changes nothing when the curl line is not written exactly like this; the
            // check with phpLoads further down would then stop the test.
            install.writeFile(ini, install.readFile(ini).replace("extension = curl.so\n",
                                                                 "extension = curl.so\nextension=calendar.so\n"));
        }
        // Loaded after the map was rewritten, so that sockets is known for 8.2. The 8.1 map is not
        // loaded here, and the last test relies on that.
        NCAExtensionsData::get(QStringLiteral("8.2"))
            .load(install.path(QStringLiteral("php/8.2/share/kovo_extensions_map.json")), install.root(),
                  config.getCondDir(), QStringLiteral("8.2"));
        // loaded is 1 for sockets and 0 for calendar, the reverse of what the php.ini files load
        // at this point. Rows are written for 8.2 alone, yet the apply is expected to bring both
        // versions into line.
        for (const auto& wanted : {std::make_pair("sockets", 1), std::make_pair("calendar", 0)}) {
            NCAExtension row(NCAExtension::EXTENSION_PHP);
            row.name = QLatin1String(wanted.first);
            row.installed = 1;
            row.loaded = wanted.second;
            row.iniFile = path(QStringLiteral("php/8.2/etc/php.ini"));
            row.phpVersion = QStringLiteral("8.2");
            row.update(conn);
        }
        // Proves the starting point with the real PHP: without it, a later result of sockets=1
        // calendar=0 would not show that the apply did the work.
        for (const char* v : {"8.1", "8.2"})
            ASSERT_EQ(phpLoads(path(QStringLiteral("php/%1/etc/php.ini").arg(QLatin1String(v)))),
                      QStringLiteral("sockets=0 calendar=1"));
        // The running PHP is the real one reading the active version's php.ini.
        serveRunningExtensions(path(QStringLiteral("php/8.2/etc/php.ini")));
    }
    /// Whether the real PHP loads sockets and calendar from the ini file alone.
    QString phpLoads(const QString& iniFile)
    {
        QProcess php;
        php.start(QStringLiteral("php8.2"),
                  {QStringLiteral("-n"), QStringLiteral("-c"), iniFile, QStringLiteral("-r"),
                   QStringLiteral("printf('sockets=%d calendar=%d', extension_loaded('sockets'), "
                                  "extension_loaded('calendar'));")});
        EXPECT_TRUE(php.waitForFinished(30000));
        return QString::fromLocal8Bit(php.readAllStandardOutput()).split(QLatin1Char('\n')).last();
    }
    /// The internal web server reports what the real PHP loads with this ini file.
    void serveRunningExtensions(const QString& iniFile)
    {
        QProcess list;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("KOVO_PHP_CONTROL_DIR"));
        list.setProcessEnvironment(env);
        list.start(
            QStringLiteral("php8.2"),
            {QStringLiteral("-n"), QStringLiteral("-d"), QStringLiteral("display_errors=0"), QStringLiteral("-c"),
             iniFile,
             TestInstallation::sourceDir() + QStringLiteral("/tests/support/php/DuduVizaza/nca_print_extensions.php")});
        ASSERT_TRUE(list.waitForFinished(30000));
        const QByteArray body = list.readAllStandardOutput();
        // A JSON list starts with a bracket; a PHP error text or an empty output stops here,
        // before it could be served as the list of extensions.
        ASSERT_TRUE(body.startsWith('[')) << body.toStdString();
        php.control(QStringLiteral("nca_print_extensions"), QStringLiteral("body"), body);
    }
    QString diskValue(const QString& name, const QString& file)
    {
        const QList<NCADirectives> rows = rowsOf(name, file);
        // The marker keeps a missing row apart from a row whose value is empty. If several rows
        // match, the first one counts.
        return rows.isEmpty() ? QStringLiteral("<no row>") : rows[0].diskValue;
    }

    std::unique_ptr<DirectiveEventRecorder> recorder;
};

TEST_F(NCADirectiveTaskTest, ASavedRequestReachesTheIniFileThatPhpReads)
{
    const QString phpIni = path(QStringLiteral("php/8.2/etc/php.ini"));
    // The file has Off, which ini_get returns as an empty string, not as the word; after the
    // request On reads as "1".
    ASSERT_EQ(phpReads(phpIni, QStringLiteral("display_errors")), QString());
    ASSERT_TRUE(saveAndApply("{\"phpVersions\":[\"8.2\"],\"directives\":["
                             "{\"name\":\"session.name\",\"value\":\"NEWSESS\",\"section\":\"Session\"},"
                             "{\"name\":\"display_errors\",\"value\":\"On\"},"
                             "{\"name\":\"auditSequenceId\",\"value\":\"12\"}]}"));

    // Blueprint, events in name order, then the files written with their comments and sections.
    EXPECT_EQ(diskValue(QStringLiteral("display_errors"), QStringLiteral("8.2/etc/php.ini")), QStringLiteral("On"));
    EXPECT_EQ(diskValue(QStringLiteral("session.name"), QStringLiteral("8.2/etc/php.ini")), QStringLiteral("NEWSESS"));
    // Just the first three lines are compared; what the apply announces afterwards is left open.
    // The order is by name, not by position in the request, where session.name came first.
    EXPECT_EQ(recorder->seen.mid(0, 3),
              QStringList({QStringLiteral("14 display_errors php.ini Off On"),
                           QStringLiteral("14 session.name php.ini KSESS NEWSESS"),
                           QStringLiteral("15 display_errors:Off>On session.name:KSESS>NEWSESS")}));
    // The writer puts directive lines as name=value; comments, order and sections stay.
    EXPECT_EQ(QString::fromUtf8(install.readFile(QStringLiteral("php/8.2/etc/php.ini"))),
              QStringLiteral("; the version's php.ini\n"
                             "memory_limit = 77M\n"
                             "display_errors=On\n"
                             "extension=curl.so\n"
                             "kovo.node_id = 3\n"
                             "[Session]\n"
                             "session.name=NEWSESS\n"));
    EXPECT_EQ(phpReads(phpIni, QStringLiteral("display_errors")), QStringLiteral("1"));
    EXPECT_EQ(phpReads(phpIni, QStringLiteral("session.name")), QStringLiteral("NEWSESS"));
    // The other version's file is not touched; the node must restart PHP.
    EXPECT_EQ(install.readFile(QStringLiteral("php/8.1/etc/php.ini")).count("KSESS"), 1);
    EXPECT_EQ(NCARestartManager::get()->state(), 2);
    EXPECT_TRUE(log.text().contains(QStringLiteral("Node status updated to STATUS_RESTART_REQUIRED")));
    // Nothing differs any more.
    NCACommonDirectives again;
    QStringList files;
    // isFlushNeeded fills files with the ini files that differ from the blueprint; an empty list
    // shows that a second apply would have nothing to write.
    again.isFlushNeeded(conn, config._scanDirs, install.root(), NCAPHPExtensionsData(), files, QStringLiteral("8.2"));
    EXPECT_TRUE(files.isEmpty()) << files.join(QLatin1Char(' ')).toStdString();
}

TEST_F(NCADirectiveTaskTest, RequestsThatSaveNothingOrOnlyTheAgentsOwnDirectives)
{
    const QByteArray before = install.readFile(QStringLiteral("php/8.2/etc/php.ini"));
    // A value that would add lines to the ini file is refused; the rest of the request is saved.
    EXPECT_TRUE(saveAndApply("{\"phpVersions\":[\"8.2\"],\"directives\":["
                             "{\"name\":\"memory_limit\",\"value\":\"1M\\nauto_prepend_file=/tmp/x\"},"
                             "{\"name\":\"session.name\",\"value\":\"KSESS\",\"section\":\"Session\"}]}"));
    // The value contains a line break, so writing it would turn one directive into two lines and
    // bring in auto_prepend_file. The stored 77M stays.
    EXPECT_EQ(diskValue(QStringLiteral("memory_limit"), QStringLiteral("8.2/etc/php.ini")), QStringLiteral("77M"));
    EXPECT_FALSE(install.readFile(QStringLiteral("php/8.2/etc/php.ini")).contains("auto_prepend_file"));
    EXPECT_TRUE(log.text().contains(QStringLiteral("Refusing new value for directive memory_limit")));
    // session.name asked for the KSESS it already has, so no event 14 is raised, but the request
    // counts as processed and event 15 comes without a pair.
    EXPECT_EQ(recorder->seen, QStringList({QStringLiteral("15 ")}));
    recorder->seen.clear();

    // Only the audit id: nothing is saved, announced or applied.
    EXPECT_FALSE(saveAndApply("{\"phpVersions\":[\"8.2\"],\"directives\":[{\"name\":\"auditSequenceId\",\"value\":\"5\"}]}"));
    EXPECT_FALSE(saveAndApply("not json"));
    EXPECT_TRUE(recorder->seen.isEmpty()) << recorder->seen.join(QLatin1Char('|')).toStdString();

    // The agent's own directive first in name order: the whole request takes the event road.
    EXPECT_FALSE(saveAndApply("{\"phpVersions\":[\"8.2\"],\"directives\":["
                              "{\"name\":\"memory_limit\",\"value\":\"1G\"},"
                              "{\"name\":\"kovo_server_daemon.tasks_check_interval\",\"value\":\"7\"},"
                              "{\"name\":\"kovo_server_daemon.a\",\"value\":\"x\"}]}"));
    // Sorted by name, kovo_server_daemon.a comes before memory_limit, and this first name decides
    // for the whole request: memory_limit is announced with event 55 too and keeps its 77M in the
    // blueprint and the file.
    EXPECT_EQ(recorder->seen, QStringList({QStringLiteral("55 kovo_server_daemon.a x"),
                                           QStringLiteral("55 kovo_server_daemon.tasks_check_interval 7"),
                                           QStringLiteral("55 memory_limit 1G")}));
    EXPECT_EQ(diskValue(QStringLiteral("memory_limit"), QStringLiteral("8.2/etc/php.ini")), QStringLiteral("77M"));
    EXPECT_EQ(install.readFile(QStringLiteral("php/8.2/etc/php.ini")), before);
    EXPECT_EQ(NCARestartManager::get()->state(), 0);

    // Task 27 alone: events in name order, nothing else; only the audit id raises none.
    recorder->seen.clear();
    auto t = task(27, "{\"directives\":[{\"name\":\"kovo_server_daemon.z\",\"value\":\"1\"},"
                      "{\"name\":\"kovo_server_daemon.b\",\"value\":\"2\"},{\"name\":\"other\",\"value\":\"3\"}]}");
    // Called directly, without the apply that saveAndApply() may add. The name other is announced
    // as well: this handler does not pick names by their prefix.
    NCADirectiveTaskHandler::doNcaDirectiveModified(*t, nullptr, conn);
    EXPECT_EQ(recorder->seen, QStringList({QStringLiteral("55 kovo_server_daemon.b 2"),
                                           QStringLiteral("55 kovo_server_daemon.z 1"), QStringLiteral("55 other 3")}));
    recorder->seen.clear();
    t->_extraData = "{\"directives\":[{\"name\":\"auditSequenceId\",\"value\":\"9\"}]}";
    NCADirectiveTaskHandler::doNcaDirectiveModified(*t, nullptr, conn);
    EXPECT_TRUE(recorder->seen.isEmpty());

    // The name counts with or without a part after the dot; the comparison is case-sensitive, and
    // a dot in place of the first underscore breaks it.
    const struct
    {
        const char* name;
        bool daemon;
    } names[] = {{"kovo_server_daemon.tasks_check_interval", true},
                 {"kovo_server_daemon", true},
                 {"Kovo_server_daemon.tasks_check_interval", false},
                 {"kovo.server_daemon.tasks_check_interval", false},
                 {"memory_limit", false}};
    for (const auto& c : names)
        EXPECT_EQ(NCADirectiveTaskHandler::isNcaDirective(QLatin1String(c.name)), c.daemon) << c.name;
}

TEST_F(NCADirectiveTaskTest, AnEqualValueIsIgnoredButTheRequestStillRuns)
{
    // File and blueprint are set apart: the file gets 1, the blueprint still has Off. The request
    // asks for Off, so there is nothing to save, but the apply compares the file, finds 1 and
    // writes Off.
    install.writeFile(QStringLiteral("php/8.2/etc/php.ini"),
                      install.readFile(QStringLiteral("php/8.2/etc/php.ini")).replace("Off", "1"));
    EXPECT_TRUE(saveAndApply("{\"phpVersions\":[\"8.2\"],\"directives\":[{\"name\":\"display_errors\",\"value\":\"Off\"}]}"));
    EXPECT_TRUE(log.text().contains(
        QStringLiteral("New value requested for directive display_errors is equal to the current value. Ignoring")));
    // Event 15 with no pair; the apply still put the file back in line and announced it.
    EXPECT_EQ(recorder->seen, QStringList({QStringLiteral("15 "), QStringLiteral("16 display_errors  1 Off")}));
    EXPECT_TRUE(install.readFile(QStringLiteral("php/8.2/etc/php.ini")).contains("display_errors=Off\n"));
    // The only name of the request takes effect without a restart.
    ASSERT_TRUE(NCADirectives::isDirectiveReloadable(QStringList{QStringLiteral("display_errors")}));
    EXPECT_EQ(NCARestartManager::get()->state(), 0);
}

// The steps build on each other: each apply starts from the blueprint and files that the one
// before it left, so their order matters.
TEST_F(NCADirectiveTaskTest, ApplyWritesMemoryValuesSectionsFilesAndDecidesTheRestartMark)
{
    // Nothing differs: no file written, the node status is left alone.
    auto apply = task(12, "{\"directives\":[{\"name\":\"memory_limit\"}]}");
    NCADirectiveTaskHandler::doApplyBlueprint(*apply, conn, false);
    EXPECT_EQ(NCARestartManager::get()->state(), 0);
    EXPECT_TRUE(recorder->seen.isEmpty());

    // A memory-only row whose file defines the directive: its memory value goes to the file.
    NCADirectives row = rowsOf(QStringLiteral("display_errors"), QStringLiteral("8.2/etc/php.ini")).value(0);
    ASSERT_FALSE(row.name.isEmpty());
    // The row now says stderr in memory and Off on disk. The apply has to write stderr to the
    // file, then clear the flag and take stderr as the disk value.
    row.memoryOnly = 1;
    row.memoryValue = QStringLiteral("stderr");
    row.update(conn);
    // The GUI's sections file: rebuilt from the blueprint alone, and on its own no restart.
    const QString gui = path(QStringLiteral("gui/config/ks_ui.ini"));
    // Differences from the blueprint put in on purpose: a comment, y with 2 where the rows below
    // say 5, and stray, which has no row. Rebuilding the file from the rows must drop the comment
    // and stray and correct y.
    install.writeFile(QStringLiteral("gui/config/ks_ui.ini"), "; hand comment\n[b]\nx = 1\n[a]\ny = 2\nstray = 3\n");
    for (const auto& r : {std::make_tuple("x", "1", "b"), std::make_tuple("y", "5", "a")}) {
        NCADirectives g;
        g.name = QLatin1String(std::get<0>(r));
        g.diskValue = g.memoryValue = QLatin1String(std::get<1>(r));
        g.iniSection = QLatin1String(std::get<2>(r));
        g.iniFile = gui;
        g.phpVersion = QStringLiteral("8.2");
        g.update(conn);
    }
    // With true the apply still writes files and updates rows; it leaves out the restart mark and
    // event 16, as checked further down.
    NCADirectiveTaskHandler::doApplyBlueprint(*apply, conn, true);
    EXPECT_TRUE(install.readFile(QStringLiteral("php/8.2/etc/php.ini")).contains("display_errors=stderr\n"))
        << install.readFile(QStringLiteral("php/8.2/etc/php.ini")).toStdString() << log.text().toStdString();
    const NCADirectives after = rowsOf(QStringLiteral("display_errors"), QStringLiteral("8.2/etc/php.ini")).value(0);
    EXPECT_EQ(after.memoryOnly, 0);
    EXPECT_EQ(after.diskValue, QStringLiteral("stderr"));
    const QByteArray guiText = install.readFile(QStringLiteral("gui/config/ks_ui.ini"));
    EXPECT_FALSE(guiText.contains("hand comment"));
    EXPECT_FALSE(guiText.contains("stray"));
    EXPECT_TRUE(guiText.indexOf("[a]") < guiText.indexOf("y = 5")) << guiText.toStdString();
    EXPECT_TRUE(guiText.indexOf("[b]") < guiText.indexOf("x = 1")) << guiText.toStdString();
    // suppressRestartMark: no mark, no event 16.
    EXPECT_EQ(NCARestartManager::get()->state(), 0);
    EXPECT_TRUE(recorder->seen.isEmpty());

    // Only the GUI's file differs: rewritten, no restart (its values are read per request).
    install.writeFile(QStringLiteral("gui/config/ks_ui.ini"), "[a]\ny = 6\n[b]\nx = 1\n");
    // y is 6 in the file and 5 in the blueprint, the one difference at this point. The request
    // names memory_limit, yet the GUI's file alone does not lead to a mark.
    NCADirectiveTaskHandler::doApplyBlueprint(*apply, conn, false);
    EXPECT_TRUE(install.readFile(QStringLiteral("gui/config/ks_ui.ini")).contains("y = 5"));
    EXPECT_EQ(NCARestartManager::get()->state(), 0);

    // The GUI's file and a PHP file together: restart, whatever their order.
    install.writeFile(QStringLiteral("gui/config/ks_ui.ini"), "[a]\ny = 6\n[b]\nx = 1\n");
    // curl.cainfo now differs from the blueprint's /x/ca.pem. Together with the GUI's y = 6 there
    // are two files to write, and the PHP file's need for a restart must not be lost to the GUI's
    // file.
    install.writeFile(QStringLiteral("php/8.2/etc/conf.d/curl.ini"),
                      "extension=curl.so\ncurl.cainfo = \"/other\"\nmemory_limit = 64M\n");
    NCADirectiveTaskHandler::doApplyBlueprint(*apply, conn, false);
    EXPECT_TRUE(install.readFile(QStringLiteral("php/8.2/etc/conf.d/curl.ini")).contains("/x/ca.pem"));
    EXPECT_EQ(NCARestartManager::get()->state(), 2);

    // Reloadable names only: no restart.
    NCARestartManager::get()->setState(0);
    // The difference in curl.ini is the same as before; what changes is that the name is now in
    // the reloadable set and the request names it, so the state stays 0 instead of going to 2.
    NCADirectives::reloadableDirectivesSet.insert(QStringLiteral("curl.cainfo"));
    install.writeFile(QStringLiteral("php/8.2/etc/conf.d/curl.ini"),
                      "extension=curl.so\ncurl.cainfo = \"/other\"\nmemory_limit = 64M\n");
    auto reloadable = task(12, "[{\"name\":\"curl.cainfo\"}]");
    NCADirectiveTaskHandler::doApplyBlueprint(*reloadable, conn, false);
    EXPECT_TRUE(install.readFile(QStringLiteral("php/8.2/etc/conf.d/curl.ini")).contains("/x/ca.pem"));
    EXPECT_EQ(NCARestartManager::get()->state(), 0);
}

TEST_F(NCADirectiveTaskTest, OneDirectiveChangedInTheBlueprintAndItsFile)
{
    // Known to the blueprint, missing from its file: the row changes, no line is added.
    NCADirectives row;
    row.name = QStringLiteral("curl.only_in_blueprint");
    row.diskValue = row.memoryValue = QStringLiteral("1");
    row.extension = QStringLiteral("curl");
    row.iniFile = path(QStringLiteral("php/8.2/etc/conf.d/curl.ini"));
    row.phpVersion = QStringLiteral("8.2");
    row.update(conn);
    const QByteArray before = install.readFile(QStringLiteral("php/8.2/etc/conf.d/curl.ini"));
    auto t = task(59, QByteArray(), 3);
    // The row has a disk value of 1 and the file has no such line. The row goes to 0, while the
    // file must not gain a directive from it.
    NCADirectiveTaskHandler::updateSingleDirective(*t, conn, row.name, QStringLiteral("0"), -1);
    EXPECT_EQ(diskValue(row.name, QString()), QStringLiteral("0"));
    const QByteArray after = install.readFile(QStringLiteral("php/8.2/etc/conf.d/curl.ini"));
    EXPECT_FALSE(after.contains("only_in_blueprint")) << after.toStdString();
    // Counts lines whether or not the text ends with a line break: a text with three breaks and an
    // unfinished fourth line gives 3 + 1. So a lost final break is accepted, an added line is not.
    EXPECT_EQ(after.count('\n') + (after.endsWith('\n') ? 0 : 1), before.count('\n')) << after.toStdString();
    EXPECT_EQ(recorder->seen, QStringList({QStringLiteral("16 curl.only_in_blueprint curl.ini  0")}));

    // Unknown: nothing written anywhere.
    EXPECT_THROW(NCADirectiveTaskHandler::updateSingleDirective(*t, conn, QStringLiteral("no.such"), QStringLiteral("1"), -1),
                 KException);
    // Comparing with after shows that the failed call left the file as it was; the recorder still
    // holds the one line of the first call.
    EXPECT_EQ(install.readFile(QStringLiteral("php/8.2/etc/conf.d/curl.ini")), after);
    EXPECT_EQ(recorder->seen.size(), 1);
}

TEST_F(NCADirectiveTaskTest, TwoVersionsChangeTheirOwnRowsAndFilesAndTheOtherNodesGetTheApply)
{
    NCAPHPExtensionsData& older = NCAExtensionsData::get(QStringLiteral("8.1"));
    older.load(install.path(QStringLiteral("php/8.1/share/kovo_extensions_map.json")), install.root(),
               config.getCondDir(), QStringLiteral("8.1"));
    details[QStringLiteral("8.1")] = older.directives;
    seed(false, QStringLiteral("8.1"));
    // This node and two others.
    config._nodeId = 1;
    QSqlQuery q(conn->getDatabase());
    // Three rows make a cluster: node 1 is this one, so a broadcast has nodes 2 and 3 to reach.
    for (int id : {1, 2, 3})
        ASSERT_TRUE(q.exec(QStringLiteral("insert into NCA_NODES (NODE_ID, NODE_NAME, NODE_IP, STATUS_CODE) values "
                                          "(%1, 'n%1', '10.0.0.%1', 0)")
                               .arg(id)))
            << q.lastError().text().toStdString();
    // The seeding above ran while the recorder was already listening; the lines compared below
    // must start with the request.
    recorder->seen.clear();

    const QByteArray request = "{\"phpVersions\":[\"8.1\",\"8.2\"],\"directives\":["
                               "{\"name\":\"session.name\",\"value\":\"S2\",\"section\":\"Session\"}]}";
    ASSERT_TRUE(saveAndApply(request));
    // Event 14 is raised per version, so the same line stands twice (the recorder keeps just the
    // file's base name); event 15 collects changes by name, so the two equal changes become one
    // pair.
    EXPECT_EQ(recorder->seen.mid(0, 3), QStringList({QStringLiteral("14 session.name php.ini KSESS S2"),
                                                     QStringLiteral("14 session.name php.ini KSESS S2"),
                                                     QStringLiteral("15 session.name:KSESS>S2")}));
    for (const char* version : {"8.1", "8.2"}) {
        const QString ini = path(QStringLiteral("php/%1/etc/php.ini").arg(QLatin1String(version)));
        EXPECT_EQ(diskValue(QStringLiteral("session.name"), QStringLiteral("%1/etc/php.ini").arg(QLatin1String(version))),
                  QStringLiteral("S2"));
        EXPECT_EQ(phpReads(ini, QStringLiteral("session.name")), QStringLiteral("S2")) << version;
    }
    // The cluster's other members get task 12 with the request; a single server has nobody to tell.
    ASSERT_TRUE(q.exec(QStringLiteral("select NODE_ID, TASK_ID, EXTRA_DATA from NCA_TASKS order by NODE_ID")));
    QStringList queued;
    while (q.next())
        queued << QStringLiteral("%1 %2 %3").arg(q.value(0).toString(), q.value(1).toString(), q.value(2).toString());
    if (conn->isSQlite()) {
        EXPECT_TRUE(queued.isEmpty());
        EXPECT_TRUE(log.text().contains(QStringLiteral("broadcast is not needed")));
    } else {
        // Nodes 2 and 3 get the request's text unchanged as extra data, after their node id and
        // the task id 12; this node is not in the list because it applies the request itself.
        const QString tail = QStringLiteral(" 12 ") + QString::fromUtf8(request);
        EXPECT_EQ(queued, QStringList({QStringLiteral("2") + tail, QStringLiteral("3") + tail}));
    }
}

TEST_F(NCADirectiveTaskTest, TheApplyWithExtensionsLoadsAndUnloadsWhatTheBlueprintSaysInEveryVersion)
{
    ExtensionRoadRecorder road;
    prepareExtensionRoad();
    // An ASSERT inside prepareExtensionRoad() leaves that helper alone, so its failure has to be
    // asked for here.
    ASSERT_FALSE(HasFatalFailure());
    const QString ini82 = path(QStringLiteral("php/8.2/etc/php.ini"));

    auto apply = task(40, QByteArray());
    NCADirectiveTaskHandler::doApplyBlueprintWithExtensions(*apply, conn, false, true);

    // Enabled first, then disabled, each in every version; the blueprint rows stay as they were.
    EXPECT_EQ(road.seen, QStringList({QStringLiteral("sockets enabled=1 blueprint=0 restart=1"),
                                      QStringLiteral("sockets enabled=1 blueprint=0 restart=1"),
                                      QStringLiteral("calendar enabled=0 blueprint=0 restart=1"),
                                      QStringLiteral("calendar enabled=0 blueprint=0 restart=1")}));
    EXPECT_TRUE(road.findings.isEmpty()) << road.findings.join(QLatin1Char(' ')).toStdString();
    for (const char* v : {"8.1", "8.2"}) {
        const QString ini = QStringLiteral("php/%1/etc/php.ini").arg(QLatin1String(v));
        EXPECT_EQ(phpLoads(path(ini)), QStringLiteral("sockets=1 calendar=0")) << v;
        const QByteArray text = install.readFile(ini);
        EXPECT_EQ(text.count("sockets.so"), 1) << text.toStdString();
        EXPECT_TRUE(text.startsWith("; the version's php.ini\n")) << text.toStdString();
    }
    // The rows already said 1 and 0 before the apply. They are the target, so they must not be
    // written over with the state PHP was running with.
    EXPECT_EQ(NCAExtension::loadByName(conn, QStringLiteral("sockets"), QStringLiteral("8.2")).loaded, 1);
    EXPECT_EQ(NCAExtension::loadByName(conn, QStringLiteral("calendar"), QStringLiteral("8.2")).loaded, 0);
    EXPECT_EQ(NCARestartManager::get()->state(), 2);
    const QString text = log.text();
    // The log positions give the order of the steps: the extensions are synchronized from start to
    // done, and the node is marked after that.
    EXPECT_LT(text.indexOf(QStringLiteral("Synchronizing extensions...")),
              text.indexOf(QStringLiteral("Enabling sockets in file")));
    EXPECT_LT(text.lastIndexOf(QStringLiteral("calendar is defined in file")),
              text.indexOf(QStringLiteral("Synchronizing extensions...done")));
    EXPECT_LT(text.indexOf(QStringLiteral("Synchronizing extensions...done")),
              text.indexOf(QStringLiteral("Node status updated to STATUS_RESTART_REQUIRED")));
    // The check recorded the installed versions on its way.
    QSqlQuery q(conn->getDatabase());
    ASSERT_TRUE(q.exec(QStringLiteral("select PHP_VERSION_SHORT, ACTIVE from NCA_PHP_VERSIONS order by 1")));
    QStringList versions;
    while (q.next())
        versions << q.value(0).toString() + QLatin1Char(':') + q.value(1).toString();
    EXPECT_EQ(versions, QStringList({QStringLiteral("8.1:0"), QStringLiteral("8.2:1")}));

    // The start-up apply once PHP runs with the new files: nothing left to do.
    NCARestartManager::get()->setState(0);
    road.seen.clear();
    // The served list has to follow the rewritten php.ini. With the old one the check would still
    // find calendar loaded and sockets missing, and the run would not be the no-op that is tested
    // here.
    serveRunningExtensions(ini82);
    const QByteArray before81 = install.readFile(QStringLiteral("php/8.1/etc/php.ini"));
    const QByteArray before82 = install.readFile(QStringLiteral("php/8.2/etc/php.ini"));
    NCADirectiveTaskHandler::syncronizeDirectives(conn, config, false, NCAContext());
    EXPECT_TRUE(road.seen.isEmpty()) << road.seen.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(install.readFile(QStringLiteral("php/8.1/etc/php.ini")), before81);
    EXPECT_EQ(install.readFile(QStringLiteral("php/8.2/etc/php.ini")), before82);
    EXPECT_EQ(NCARestartManager::get()->state(), 0);

    // The running PHP does not answer: the check's failure reaches the caller,
    // but only after the differing file was rewritten and the node marked.
    php.control(QStringLiteral("nca_print_extensions"), QStringLiteral("status"), "503");
    // A directive difference next to the failing extension check: the rewritten file and state 2
    // prove that the directive part was finished before the exception left the call.
    install.writeFile(QStringLiteral("php/8.2/etc/conf.d/curl.ini"),
                      "extension=curl.so\ncurl.cainfo = \"/other\"\nmemory_limit = 64M\n");
    EXPECT_THROW(NCADirectiveTaskHandler::doApplyBlueprintWithExtensions(*apply, conn, false, true), KException);
    EXPECT_TRUE(install.readFile(QStringLiteral("php/8.2/etc/conf.d/curl.ini")).contains("/x/ca.pem"));
    EXPECT_EQ(NCARestartManager::get()->state(), 2);
    EXPECT_TRUE(road.seen.isEmpty());
    EXPECT_EQ(install.readFile(QStringLiteral("php/8.2/etc/php.ini")), before82);
}

TEST_F(NCADirectiveTaskTest, AnExtensionThatCannotBeEnabledIsLoggedAndTheNextOneIsStillDone)
{
    ExtensionRoadRecorder road;
    prepareExtensionRoad();
    ASSERT_FALSE(HasFatalFailure());
    // The agent's record of the active version is stale (8.1, whose map it
    // has not read), as after a switch of PHP: only the blueprint's 8.1 rows
    // tell it how to handle a name, and 8.1 has a row for calendar alone.
    NCAExtension calendar = NCAExtension::loadByName(conn, QStringLiteral("calendar"), QStringLiteral("8.2"));
    // With the id reset, update() stores the copy as a row of its own for 8.1, and the 8.2 row
    // stays.
    calendar.id = -1;
    calendar.phpVersion = QStringLiteral("8.1");
    calendar.update(conn);
    // This is static data shared by the tests in the process, so it goes back to 8.2 directly
    // after the apply.
    NCAExtensionsData::_activePHPVersion = QStringLiteral("8.1");

    auto apply = task(40, QByteArray());
    NCADirectiveTaskHandler::doApplyBlueprintWithExtensions(*apply, conn, false, true);
    NCAExtensionsData::_activePHPVersion = QStringLiteral("8.2");

    // sockets comes first, as wanted extensions are enabled before unwanted ones are disabled. Its
    // failure is logged, not thrown, so the work goes on to calendar.
    EXPECT_TRUE(log.text().contains(QStringLiteral("Don't know how to enable extension sockets")));
    // Two lines for calendar, one per version, and none for sockets: no status event is raised for
    // an extension that was not enabled.
    EXPECT_EQ(road.seen, QStringList({QStringLiteral("calendar enabled=0 blueprint=0 restart=1"),
                                      QStringLiteral("calendar enabled=0 blueprint=0 restart=1")}));
    for (const char* v : {"8.1", "8.2"})
        EXPECT_EQ(phpLoads(path(QStringLiteral("php/%1/etc/php.ini").arg(QLatin1String(v)))),
                  QStringLiteral("sockets=0 calendar=0"))
            << v;
    EXPECT_EQ(NCARestartManager::get()->state(), 2);
}
