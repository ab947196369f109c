// The node agent's handlers for the statistics extensions, the statistics
// daemon, the GUI's ini file, the daemon's own directives, the synced files,
// the monitor rules and the deployment daemon's directives, on the node
// database of a fresh installation: SQLite, or with KOVO_TEST_MARIADB a
// private MariaDB schema.
#include "KDbConnection.h"
#include "KException.h"
#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "KSafeSqlQuery.h"
#include "NCACheckFileContent.h"
#include "NCAClusterDbFixture.h"
#include "NCAConfigurationExportEvent.h"
#include "NCADaemonRestartEvent.h"
#include "NCADeploymentHandler.h"
#include "NCADirectiveModifiedEvent.h"
#include "NCADirectives.h"
#include "NCADirectivesModifiedEvent.h"
#include "NCADisconnectClusterEvent.h"
#include "NCAEnableServerEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAExtensionsData.h"
#include "NCAExtentionStatusChangedEvent.h"
#include "NCAFiles.h"
#include "NCAFilesHandler.h"
#include "NCAInternalDirectiveChangeEvent.h"
#include "NCAInternalEventHandler.h"
#include "NCAJoinClusterEvent.h"
#include "NCALog.h"
#include "NCAMismatchFileError.h"
#include "NCAMonitorHandler.h"
#include "NCAMonitorNodeHandler.h"
#include "NCAPHPExtensionsData.h"
#include "NCARestartManager.h"
#include "NCASchedulerThread.h"
#include "NCAStatisticsHandler.h"
#include "NCAStatsdHandler.h"
#include "NCATask.h"
#include "NCAUIHander.h"
#include "NCAUpdateUIDirectiveInfo.h"
#include "TestFiles.h"
#include "TestLogCapture.h"
#include "TestSqlScript.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

namespace
{
// Disk and memory value start out equal, so a saved row looks like a directive with no change
// pending. The optional arguments decide which type finds the row again: further down, a row with
// neither extension nor daemon is loaded as DIRECTIVE_COMMON, and one with daemon "nca" as
// DIRECTIVE_DAEMON.
NCADirectives blueprintRow(const QString& name, const QString& disk, const QString& iniFile,
                           const QString& extension = QString(), const QString& section = QString(),
                           const QString& daemon = QString())
{
    NCADirectives d;
    d.name = name;
    d.diskValue = disk;
    d.memoryValue = disk;
    d.iniFile = iniFile;
    d.extension = extension;
    d.iniSection = section;
    d.daemon = daemon;
    return d;
}

/// Records the events of some ids raised on the main bus.
class EventRecorder : public KEventHandler
{
public:
    // Subscribes one method to each id on the shared main bus. The ids are kept in _ids because
    // the destructor needs the same list to undo the subscriptions.
    EventRecorder(std::initializer_list<int> ids) : KEventHandler(NCAEventDispatcher::get()), _ids(ids)
    {
        for (int id : _ids)
            connectEvent(id, this, &EventRecorder::onEvent);
    }
    // Mirrors the constructor id by id. Without it the main bus would still refer to a destroyed
    // recorder, and the next event with one of these ids would call into it.
    ~EventRecorder() override
    {
        for (int id : _ids)
            disconnectEvent(id, this, &EventRecorder::onEvent);
    }
    // The event may be a local of the raising function, so everything a test looks at later is
    // copied out here and no pointer is kept. The casts are separate checks, not a chain of
    // alternatives: one event can fill changes and also add its text to texts.
    void onEvent(KEvent& event)
    {
        ids << event._eventId;
        // Assigned, not merged: after several such events the map holds the changes of the last
        // one alone, while ids still counts them all.
        if (auto* modified = dynamic_cast<NCADirectivesModifiedEvent*>(&event))
            changes = modified->_changes;
        if (auto* mismatch = dynamic_cast<NCAMismatchFileError*>(&event))
            mismatches << QStringList{mismatch->_name, mismatch->_path, mismatch->_diskContent, mismatch->_dbContent};
        if (auto* base = dynamic_cast<NCAEvent*>(&event))
            texts << base->_text;
    }

    // Ids received, in order of arrival and with repeats. This is not the subscription list, which
    // is _ids.
    QList<int> ids;
    QStringList texts;
    // Directive name to its old and new value, in that order. Changing the restart strategy value
    // from 33 to 50 gives the pair ("33", "50").
    QMap<QString, QPair<QString, QString>> changes;
    QList<QStringList> mismatches;

private:
    QList<int> _ids;
};

// Shared base of the handler tests. Each test builds the handler under test on the main bus,
// raises an event there, and then reads the node database, the files of the temporary installation
// or the captured log. It adds the node id, the active PHP version and the helpers for these steps
// to the database fixture.
class NCAComponentHandlersTest : public NCAClusterDbFixture
{
protected:
    // A fatal assertion in the base SetUp leaves that function only, so the failure has to be
    // asked for here. Going on regardless would use a configuration or connection that may not
    // have been set up.
    void SetUp() override
    {
        NCAClusterDbFixture::SetUp();
        if (HasFatalFailure())
            return;
        // The node id differs by database: 0 on SQLite, 1 on MariaDB. It is copied to node so that
        // expected messages can be built for either one, such as "2 apd 2 @0" and "2 apd 2 @1".
        NCA::_config->_nodeId = isSqlite() ? 0 : 1;
        node = NCA::_config->_nodeId;
        // Must be the same version under which mapDirectives() files its entries, or handlers that
        // look up the active version find no directives.
        NCAExtensionsData::_activePHPVersion = QStringLiteral("8.2");
    }
    // The extensions map is static and would carry one test's directives into the next. A test
    // that begins with no mapped module, as the one on filling the statsd set does, depends on
    // this clearing.
    void TearDown() override
    {
        NCAExtensionsData::_extensionsData.clear();
        NCAClusterDbFixture::TearDown();
    }

    // Takes the row by value, so the temporary returned by blueprintRow() can be passed directly
    // and update() has an object of its own to work on.
    void save(NCADirectives row) { row.update(conn); }

    // Raises a directive event on the main bus. The event is a local and the callers read tables,
    // files and log straight after this returns, so they rely on the handlers having run inside
    // processEvent(). Old and new value may be left out where only the name matters.
    void raiseDirective(int id, const QString& name, const QString& oldValue = QString(),
                        const QString& newValue = QString())
    {
        NCADirectiveModifiedEvent event(id, NCA::_config, conn.Get());
        event._name = name;
        event._oldValue = oldValue;
        event._newValue = newValue;
        NCAEventDispatcher::get()->processEvent(event);
    }

    /// The node's messages as "context key type", in insertion order.
    QStringList messages()
    {
        // Each row becomes one string, for example "2 sessd 12 @0" for context 2, key sessd, type
        // 12 and node 0. Sorting by MSG_ID makes the order in which a handler adds its messages
        // part of what the tests compare.
        QStringList out;
        for (const QStringList& r :
             rows(QStringLiteral("select CONTEXT, MSG_KEY, TYPE, NODE_ID from NCA_MESSAGES order by MSG_ID")))
            out << QStringLiteral("%1 %2 %3 @%4").arg(r[0], r[1], r[2], r[3]);
        return out;
    }

    void clearMessages() { sql(QStringLiteral("delete from NCA_MESSAGES")); }

    /// Puts directives of a module (or daemon) into the active version's map.
    void mapDirectives(const QString& module, const QString& daemon, const QStringList& names)
    {
        // The subscript creates the entry for the version if there is none yet, and later calls
        // add to it. The version text has to match the one set in SetUp().
        NCAPHPExtensionsData& map = NCAExtensionsData::_extensionsData[QStringLiteral("8.2")];
        for (const QString& name : names) {
            NCADirectiveDetails details;
            details.name = name;
            details.daemon = daemon;
            map.directives.insert(name, details);
            // Each directive goes into two places, the map by name and the list of its module, so
            // that a lookup by either route finds it. The list is appended to, so a second call
            // for the same module extends it.
            map.getDirectiveDetailsForModule(module).append(details);
        }
    }

    int node = 0;
};

// --- GUI directive change record ----------------------------------------------------------------

TEST(NCAUpdateUIDirectiveInfoTest, ATextIsReadWholeOrKeepsWhatCameBeforeTheFault)
{
    // A plain TEST without the database fixture, so it has to supply its own log stream. NCA_LOG
    // is a global and is pointed at the capture for the length of the test.
    TestLogCapture capture;
    const KDebug::StreamId previous = NCA_LOG;
    NCA_LOG = capture.id();
    struct Case
    {
        const char* text;
        const char* file;
        QStringList entries; // "section/key=value@file"
        bool valid;
    } cases[] = {
        {R"({"filename":"/g/ks_ui.ini","directives":[{"name":"a","section":"s1","value":"1"},)"
         R"({"name":"b","section":"","value":"two"}],"other":5})",
         "/g/ks_ui.ini",
         {"s1/a=1@/g/ks_ui.ini", "/b=two@/g/ks_ui.ini"},
         true},
        {R"({"filename":"f.ini","directives":[]})", "f.ini", {}, true},
        {R"({"directives":[{"name":"a","section":"","value":"1"}]})", "", {}, false},
        {R"({"filename":"f.ini","directives":[{"name":"a","section":"","value":"1"},)"
         R"({"name":"b","section":"","value":2}]})",
         "f.ini",
         {"/a=1@f.ini"},
         false},
        {R"({"filename":"f.ini","directives":{}})", "f.ini", {}, false},
        {"not json", "", {}, false},
    };
    for (const Case& c : cases) {
        const NCAUpdateUIDirectiveInfo info{QString::fromLatin1(c.text)};
        QStringList entries;
        for (const KScanDirDirectiveValueEx& e : info._entries)
            entries << QStringLiteral("%1/%2=%3@%4")
                           .arg(e.directive_data.section, e.key, e.directive_data.value, e.directive_data.filename);
        EXPECT_EQ(info._fileName, QString::fromLatin1(c.file)) << c.text;
        EXPECT_EQ(entries, c.entries) << c.text;
        EXPECT_EQ(info._valid, c.valid) << c.text;
        // An invalid text is logged exactly once and in full, a valid one not at all. Since the
        // line quotes the case's own text, lines logged for earlier cases do not disturb the
        // count.
        EXPECT_EQ(capture.linesWith(QStringLiteral("Invalid extra data: %1 .").arg(QLatin1String(c.text))).size(),
                  c.valid ? 0 : 1)
            << c.text;
    }
    // The loop uses EXPECT checks, which do not leave the function, so the old stream is put back
    // even after a failed case. Otherwise later code would log to the id of a capture that no
    // longer exists.
    NCA_LOG = previous;
}

// --- Statistics and per-URL statistics ---------------------------------------------------------

TEST_F(NCAComponentHandlersTest, StatisticsDirectivesMarkFourComponentsAndUrlScopeDirectivesTwo)
{
    // Both rows name the same ini file, so it is the extension column and not the file that tells
    // the two groups of directives apart.
    const QString ini = install.path(QStringLiteral("etc/conf.d/statistics.ini"));
    save(blueprintRow(QStringLiteral("kovo_statistics.collect"), QStringLiteral("1"), ini,
                      QStringLiteral("Kovo Statistics")));
    save(blueprintRow(QStringLiteral("kovo_url_scope.depth"), QStringLiteral("3"), ini,
                      QStringLiteral("Kovo URL Scope")));
    NCAStatisticsHandler handler(NCAEventDispatcher::get());
    const QString n = QStringLiteral(" @%1").arg(node);

    raiseDirective(NCAEventId::DirectiveModified, QStringLiteral("kovo_statistics.collect"));
    // Four components are marked for one change. The session daemon's message has type 12 while
    // the other three have type 2, so the type must not be treated as the same for all of them.
    EXPECT_EQ(messages(), QStringList({"2 apd 2" + n, "2 PHP 2" + n, "2 eventd 2" + n, "2 sessd 12" + n}));

    clearMessages();
    raiseDirective(NCAEventId::DirectiveModified, QStringLiteral("kovo_url_scope.depth"));
    // The same change raised twice gives two pairs of messages: the handler adds a message per
    // event and does not merge it with one already there.
    raiseDirective(NCAEventId::DirectiveModified, QStringLiteral("kovo_url_scope.depth"));
    EXPECT_EQ(messages(), QStringList({"2 apd 2" + n, "2 PHP 2" + n, "2 apd 2" + n, "2 PHP 2" + n}));

    clearMessages();
    // None of these names may mark anything: the first differs from a saved row in case alone, the
    // second belongs to neither extension, and the third looks like a statistics directive but has
    // no row in this test's blueprint.
    for (const char* other : {"kovo_statistics.COLLECT", "memory_limit", "kovo_statistics.enable"})
        raiseDirective(NCAEventId::DirectiveModified, QString::fromLatin1(other));
    // Written to disk (16) is not this handler's event.
    raiseDirective(NCAEventId::DirectiveWrittenToDisk, QStringLiteral("kovo_statistics.collect"));
    EXPECT_TRUE(messages().isEmpty()) << messages().join(QLatin1Char('|')).toStdString();
}

// The switch has two effects, the restart marks and the new value of the extension's enable
// directive. The test takes them apart by giving an enable row to one extension and none to the
// other.
TEST_F(NCAComponentHandlersTest, SwitchingAnExtensionMarksItsComponentsAndKeepsItsEnableDirective)
{
    save(blueprintRow(QStringLiteral("kovo_statistics.enable"), QStringLiteral("1"),
                      install.path(QStringLiteral("etc/KovoGlobalDirectives.ini"))));
    NCAStatisticsHandler handler(NCAEventDispatcher::get());
    const auto raise = [&](const char* extension, bool enabled) {
        NCAExtentionStatusChangedEvent event(NCAEventId::ExtensionStatusChanged, NCA::_config, conn.Get(),
                                             QString::fromLatin1(extension), enabled);
        NCAEventDispatcher::get()->processEvent(event);
    };
    // Reads the value back from the database on each call, so it shows what the handler stored and
    // not a copy held by the test. The type has to fit the way the row was saved, here without an
    // extension.
    const auto diskValue = [&](const char* name, NCADirectives::DirectiveType type) {
        return NCADirectives::loadDirective(conn, QString::fromLatin1(name), type, QString(), QString()).diskValue;
    };

    raise("Kovo Statistics", false);
    EXPECT_EQ(messages().size(), 4);
    EXPECT_EQ(diskValue("kovo_statistics.enable", NCADirectives::DIRECTIVE_COMMON), QStringLiteral("0"));
    raise("Kovo Statistics", true);
    EXPECT_EQ(diskValue("kovo_statistics.enable", NCADirectives::DIRECTIVE_COMMON), QStringLiteral("1"));

    // No enable directive in the blueprint: the marks alone.
    clearMessages();
    raise("Kovo URL Scope", true);
    EXPECT_EQ(messages().size(), 2);
    // A load that finds no row returns a directive with an empty name. The handler must therefore
    // have updated an existing row or done nothing, and not have inserted an enable directive.
    EXPECT_TRUE(NCADirectives::loadDirective(conn, QStringLiteral("kovo_url_scope.enable"),
                                             NCADirectives::DIRECTIVE_KOVO_EXTENSION, QString(), QString())
                    .name.isEmpty());

    clearMessages();
    // Extension names are matched by exact case, and an extension other than the two handled ones
    // is ignored. Both events say "disabled", so the value still being "1" below shows that
    // neither reached the enable directive.
    raise("kovo statistics", false);
    raise("Kovo Job Queue", false);
    EXPECT_TRUE(messages().isEmpty());
    EXPECT_EQ(diskValue("kovo_statistics.enable", NCADirectives::DIRECTIVE_COMMON), QStringLiteral("1"));
}

TEST_F(NCAComponentHandlersTest, StatsdDirectivesMarkTheStatisticsDaemonOnBothEvents)
{
    // The handler learns its directives from the extensions map and not from blueprint rows, so
    // filling the map is enough here and nothing is saved to the directives table.
    mapDirectives(QStringLiteral("statsd"), QStringLiteral("statsd"), {QStringLiteral("kovo_statsd.port")});
    NCAStatsdHandler handler(NCAEventDispatcher::get());
    const QString n = QStringLiteral(" @%1").arg(node);

    raiseDirective(NCAEventId::DirectiveModified, QStringLiteral("kovo_statsd.port"));
    raiseDirective(NCAEventId::DirectiveWrittenToDisk, QStringLiteral("kovo_statsd.port"));
    raiseDirective(NCAEventId::DirectiveModified, QStringLiteral("kovo_statsd.PORT"));
    raiseDirective(NCAEventId::DirectiveWrittenToDisk, QStringLiteral("memory_limit"));
    // Four events, two messages: one for the change and one for the write to disk of the mapped
    // name. The name in another case and the foreign directive add none.
    EXPECT_EQ(messages(), QStringList({"2 statsd 2" + n, "2 statsd 2" + n}));
    EXPECT_EQ(log().count(QStringLiteral("Marking statsd daemon for restart")), 2);
}

TEST_F(NCAComponentHandlersTest, StatsdDirectivesAreTakenFromTheMapOnceFilled)
{
    // Built while the map is still empty, so the lookup cannot happen once and for all in the
    // constructor. The first event finds no module, and an empty result must not be kept, or the
    // second event would go unmarked too.
    NCAStatsdHandler handler(NCAEventDispatcher::get());
    // No module yet: nothing marks, and the map is asked again next time.
    raiseDirective(NCAEventId::DirectiveModified, QStringLiteral("kovo_statsd.port"));
    mapDirectives(QStringLiteral("statsd"), QStringLiteral("statsd"), {QStringLiteral("kovo_statsd.port")});
    raiseDirective(NCAEventId::DirectiveModified, QStringLiteral("kovo_statsd.port"));
    EXPECT_EQ(messages().size(), 1);
    // Once filled, the set is kept: a later map is not consulted.
    mapDirectives(QStringLiteral("statsd"), QStringLiteral("statsd"), {QStringLiteral("kovo_statsd.host")});
    // This name is in the map by now but not in the set the handler has kept, so the count stays
    // at 1. A directive added to the module later is not seen by a handler that has already filled
    // its set.
    raiseDirective(NCAEventId::DirectiveModified, QStringLiteral("kovo_statsd.host"));
    EXPECT_EQ(messages().size(), 1);
}

// --- GUI ini file -----------------------------------------------------------------------------

TEST_F(NCAComponentHandlersTest, GuiPortsWrittenToDiskMarkTheNodeForRestart)
{
    NCAUIHander handler(NCAEventDispatcher::get());
    // The restart manager is shared through get(), so its state may come from earlier code.
    // Starting from 0 gives the checks for "unchanged" and for 2 a known base.
    NCARestartManager::get()->setState(0);
    // Only changed in the blueprint, another case, another directive: nothing.
    raiseDirective(NCAEventId::DirectiveModified, QStringLiteral("kovo_gui.defaultPort"));
    raiseDirective(NCAEventId::DirectiveWrittenToDisk, QStringLiteral("kovo_gui.defaultport"));
    raiseDirective(NCAEventId::DirectiveWrittenToDisk, QStringLiteral("kovo_gui.timezone"));
    EXPECT_TRUE(messages().isEmpty());
    // No node row exists before the port is written. The status row found further down therefore
    // comes from the handler, which must be able to create it and not merely update it.
    EXPECT_TRUE(rows(QStringLiteral("select * from NCA_NODES")).isEmpty());
    EXPECT_EQ(NCARestartManager::get()->state(), 0);

    raiseDirective(NCAEventId::DirectiveWrittenToDisk, QStringLiteral("kovo_gui.defaultPort"));
    raiseDirective(NCAEventId::DirectiveWrittenToDisk, QStringLiteral("kovo_gui.securedPort"));
    const QString n = QStringLiteral(" @%1").arg(node);
    EXPECT_EQ(messages(), QStringList({"2 kovo_gui.defaultPort 2" + n, "2 kovo_gui.securedPort 2" + n}));
    // Two port changes leave one row for the node, with status 3, whereas the messages are kept
    // per directive.
    EXPECT_EQ(rows(QStringLiteral("select STATUS_CODE from NCA_NODES where NODE_ID=%1").arg(node)),
              QList<QStringList>({{QStringLiteral("3")}}));
    EXPECT_EQ(NCARestartManager::get()->state(), 2);
    // Puts the shared state back, so that a later test does not start with a pending restart.
    NCARestartManager::get()->setState(0);
}

TEST_F(NCAComponentHandlersTest, LeavingTheClusterRewritesTheGuiIniFromTheNodesBlueprint)
{
    // The rows have to carry exactly this path as their ini file, since the handler picks the
    // directives by it. The third row differs from the others in its path and must stay out of the
    // rewritten file.
    const QString ini = NCA::_config->getUIUserIniFile();
    install.writeFile(QStringLiteral("gui/config/ks_ui.ini"),
                      "; the GUI's settings\n[zend]\nkovo_gui.defaultPort = 10081\n; joined a cluster\n"
                      "kovo_gui.clusterOnly = 1\n[debug]\nkovo_gui.debugMode = 1\n");
    save(blueprintRow(QStringLiteral("kovo_gui.defaultPort"), QStringLiteral("10083"), ini, QString(),
                      QStringLiteral("zend")));
    save(blueprintRow(QStringLiteral("kovo_gui.debugMode"), QStringLiteral("0"), ini, QString(),
                      QStringLiteral("debug")));
    save(blueprintRow(QStringLiteral("kovo_gui.other"), QStringLiteral("x"),
                      install.path(QStringLiteral("gui/config/other.ini")), QString(), QStringLiteral("zend")));
    NCAUIHander handler(NCAEventDispatcher::get());
    // The end of leaving the cluster triggers the rewrite. The file is built anew from the
    // blueprint and not edited, which is why its comments and kovo_gui.clusterOnly, for which
    // there is no row, are gone afterwards.
    NCADisconnectClusterEvent event(NCAEventId::ClusterDisconnectEnded, NCA::_config, conn.Get(), QString(), false);
    NCAEventDispatcher::get()->processEvent(event);

    const QString text = QString::fromUtf8(install.readFile(QStringLiteral("gui/config/ks_ui.ini")));
    EXPECT_FALSE(text.contains(QLatin1Char(';'))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("clusterOnly"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("kovo_gui.other"))) << text.toStdString();
    // Sections in name order, each with the node's own values.
    const int debug = text.indexOf(QStringLiteral("[debug]"));
    const int zend = text.indexOf(QStringLiteral("[zend]"));
    // Both positions are needed to cut the text into sections, and indexOf() returns -1 for a
    // missing one, so these checks must end the test. They also settle the order: [zend] came
    // first in the old file and comes last in the new one.
    ASSERT_GE(debug, 0) << text.toStdString();
    ASSERT_GT(zend, debug) << text.toStdString();
    EXPECT_TRUE(text.mid(debug, zend - debug).contains(QStringLiteral("kovo_gui.debugMode = 0"))) << text.toStdString();
    EXPECT_TRUE(text.mid(zend).contains(QStringLiteral("kovo_gui.defaultPort = 10083"))) << text.toStdString();
    EXPECT_EQ(log().count(QStringLiteral("Restoring the content of file")), 1);
}

// --- The daemon's own directives ---------------------------------------------------------------

class NCAInternalDirectivesTest : public NCAComponentHandlersTest
{
protected:
    // Puts the blueprint row and the running configuration both at 33. Every test here then
    // changes or refuses a value from that common state, and a place that was not updated, or was
    // updated wrongly, stands out.
    void SetUp() override
    {
        NCAComponentHandlersTest::SetUp();
        if (HasFatalFailure())
            return;
        save(blueprintRow(QStringLiteral("kovo_server_daemon.restart_strategy_value"), QStringLiteral("33"),
                          install.path(QStringLiteral("etc/nca.ini")), QString(), QString(), QStringLiteral("nca")));
        NCA::_config->_restartStrategyValue = 33;
        // A snapshot of the whole file, so that the tests can show which bytes a change touched
        // and that a refused change touched none.
        originalIni = install.readFile(QStringLiteral("etc/nca.ini"));
    }
    void change(const char* name, const char* value)
    {
        NCAInternalDirectiveChangeEvent event(NCAEventId::InternalDirectiveChanged, NCA::_config, conn.Get());
        event._name = QString::fromLatin1(name);
        event._value = QString::fromLatin1(value);
        NCAEventDispatcher::get()->processEvent(event);
    }
    // The row was saved with a daemon name, hence the daemon type. A directive that is not in the
    // blueprint gives an empty value here.
    QString diskValue(const char* name)
    {
        return NCADirectives::loadDirective(conn, QString::fromLatin1(name), NCADirectives::DIRECTIVE_DAEMON, QString(),
                                            QString())
            .diskValue;
    }
    QByteArray originalIni;
};

TEST_F(NCAInternalDirectivesTest, AChangeReachesTheIniFileTheBlueprintAndTheRunningConfiguration)
{
    NCAInternalEventHandler handler(NCAEventDispatcher::get(), nullptr);
    EventRecorder recorder({NCAEventId::DirectivesModified});
    change("kovo_server_daemon.restart_strategy_value", "50");

    const QByteArray ini = install.readFile(QStringLiteral("etc/nca.ini"));
    EXPECT_TRUE(ini.contains("kovo_server_daemon.restart_strategy_value=50\n")) << ini.constData();
    // Only that line changed: comments and order stay.
    QByteArray expected = originalIni;
    // The expected text is the original with a single replacement, from "...=33" to "...=50".
    // Comparing whole files this way also catches lines that were reordered, duplicated or lost,
    // which the check for the new line alone would miss.
    expected.replace("kovo_server_daemon.restart_strategy_value=33", "kovo_server_daemon.restart_strategy_value=50");
    // The ini writer drops the file's trailing blank lines.
    EXPECT_EQ(ini.trimmed().toStdString(), expected.trimmed().toStdString());
    EXPECT_EQ(diskValue("kovo_server_daemon.restart_strategy_value"), QStringLiteral("50"));
    EXPECT_EQ(NCA::_config->_restartStrategyValue, 50);
    // Exactly one event must follow a change. It carries the old value, so the handler has to read
    // 33 before it overwrites the row with 50.
    ASSERT_EQ(recorder.ids, QList<int>({NCAEventId::DirectivesModified}));
    EXPECT_EQ(recorder.changes.value(QStringLiteral("kovo_server_daemon.restart_strategy_value")),
              qMakePair(QStringLiteral("33"), QStringLiteral("50")));
}

TEST_F(NCAInternalDirectivesTest, UnsupportedNamesAndBadValuesChangeNothing)
{
    NCAInternalEventHandler handler(NCAEventDispatcher::get(), nullptr);
    EventRecorder recorder({NCAEventId::DirectivesModified});
    struct Case
    {
        const char* name;
        const char* value;
        const char* logged;
    } cases[] = {
        {"kovo_server_daemon.log_verbosity_level", "1", "which is not supported"},
        {"KOVO_SERVER_DAEMON.restart_strategy_value", "1", "which is not supported"},
        // Refused before anything is written: a value the daemon could not read back.
        {"kovo_server_daemon.restart_strategy_value", "2.5", "Invalid value provided for"},
        {"kovo_server_daemon.restart_strategy_value", "7\nkovo_server_daemon.node_ip=1.2.3.4",
         "Invalid value provided for"},
        {"kovo_server_daemon.webserver.error_reporting_level", "all\r\nx=1", "Invalid value provided for"},
    };
    for (const Case& c : cases) {
        change(c.name, c.value);
        EXPECT_EQ(install.readFile(QStringLiteral("etc/nca.ini")), originalIni) << c.name;
        EXPECT_EQ(diskValue("kovo_server_daemon.restart_strategy_value"), QStringLiteral("33")) << c.name;
        // The log is not cleared between cases and several share a message, so the count grows as
        // the loop goes on and is only required to be at least one.
        EXPECT_GE(log().count(QString::fromLatin1(c.logged)), 1) << c.name;
    }
    EXPECT_EQ(NCA::_config->_restartStrategyValue, 33);
    EXPECT_TRUE(recorder.ids.isEmpty());
}

TEST_F(NCAInternalDirectivesTest, ADirectiveMissingFromTheBlueprintIsStillWrittenToTheIniFile)
{
    NCAInternalEventHandler handler(NCAEventDispatcher::get(), nullptr);
    EventRecorder recorder({NCAEventId::DirectivesModified});
    // The value is supported and valid, but SetUp() saved no row for this name. The ini file is
    // written first and the search for the row fails afterwards, so the file holds the new value
    // while the running configuration keeps its old one and no event is raised.
    change("kovo_server_daemon.restart_strategy", "0");
    EXPECT_TRUE(install.readFile(QStringLiteral("etc/nca.ini")).contains("kovo_server_daemon.restart_strategy=0\n"));
    EXPECT_EQ(log().count(QStringLiteral("Could not locate directive kovo_server_daemon.restart_strategy in the "
                                         "database and in the JSON file")),
              1);
    EXPECT_NE(NCA::_config->_restartStrategy, 0);
    EXPECT_TRUE(recorder.ids.isEmpty());
}

// The founder of a cluster brings its audit settings: the table has only a
// name and a value column, read and written by name.
TEST_F(NCAInternalDirectivesTest, AJoinCopiesTheNodesAuditPropertiesUnlessTheClusterHasABlueprint)
{
    // These pairs are in the node's own database, while the join event below carries a connection
    // to a second one. Two separate databases are needed to see that the copy goes from the node
    // to the cluster.
    sql(QStringLiteral("insert into NCA_AUDIT_PROPERTIES (PROPERTY_NAME, PROPERTY_VALUE) values ('AUDIT_EMAIL', "
                       "'ops@example.com')"));
    sql(QStringLiteral("insert into NCA_AUDIT_PROPERTIES (PROPERTY_NAME, PROPERTY_VALUE) values ('AUDIT_URL', "
                       "'http://audit/')"));
    // Declared before the cluster's database objects and so destroyed after them: the directory is
    // removed only when the connection to the file in it has gone.
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString clusterFile = scratch.filePath(QStringLiteral("cluster.db"));
    const auto clusterSql = [&](const QString& statement) {
        QString error;
        EXPECT_TRUE(TestSqlScript::execOnSqliteFile(clusterFile, statement, &error)) << error.toStdString();
    };
    QString error;
    // The cluster's tables are created by the installation's own SQLite script, so the copy is
    // tried on the columns a real database has.
    ASSERT_TRUE(TestSqlScript::runOnSqliteFile(
        clusterFile, install.path(QStringLiteral("share/nca_sqlite_create_schema.sql")), &error))
        << error.toStdString();
    clusterSql(QStringLiteral("insert into NCA_AUDIT_PROPERTIES values ('AUDIT_EMAIL', 'old@example.com')"));
    KDb cluster;
    ASSERT_TRUE(cluster.initSqlite(clusterFile, QString()));
    KDbConnectionPtr clusterConn = cluster.getConnection();
    NCAInternalEventHandler handler(NCAEventDispatcher::get(), nullptr);
    const auto join = [&] {
        NCAJoinClusterEvent event(NCAEventId::ClusterJoinStarts, NCA::_config, clusterConn.Get());
        NCAEventDispatcher::get()->processEvent(event);
    };
    // Sorting by rowid gives the order of insertion. That works on either test database, because
    // the cluster is a SQLite file even when the node uses MariaDB.
    const QString select = QStringLiteral("select PROPERTY_NAME, PROPERTY_VALUE from NCA_AUDIT_PROPERTIES order by rowid");
    // Sets the table to an exact number of directives by emptying it first, so the two calls can
    // stand on either side of the limit: 50 counts as no blueprint, 51 as one.
    const auto directives = [&](int count) {
        clusterSql(QStringLiteral("delete from NCA_PHP_EXTENSIONS_DIRECTIVES"));
        for (int i = 0; i < count; ++i)
            clusterSql(QStringLiteral("insert into NCA_PHP_EXTENSIONS_DIRECTIVES (NAME) values ('d%1')").arg(i));
    };

    // 50 directives are no blueprint yet: the node's pairs are added in order
    // to what the cluster holds.
    directives(50);
    join();
    // AUDIT_EMAIL appears twice, the cluster's old value first. The copy adds rows and neither
    // replaces nor skips a name that is already there.
    EXPECT_EQ(TestSqlScript::rowsOfSqliteFile(clusterFile, select),
              QList<QStringList>({{"AUDIT_EMAIL", "old@example.com"},
                                  {"AUDIT_EMAIL", "ops@example.com"},
                                  {"AUDIT_URL", "http://audit/"}}));
    EXPECT_FALSE(log().contains(QStringLiteral("Error occured while copying"))) << log().toStdString();

    // Emptied before the second join, so that a single row found afterwards would prove a copy
    // made in spite of the 51 directives.
    clusterSql(QStringLiteral("delete from NCA_AUDIT_PROPERTIES"));
    directives(51);
    join();
    EXPECT_TRUE(TestSqlScript::rowsOfSqliteFile(clusterFile, select).isEmpty());
}

// --- Synced files ----------------------------------------------------------------------------------

TEST(NCASyncedFilesCompareTest, BlankAndCommentLinesAndSurroundingSpaceDoNotCount)
{
    NCACheckFileContent check;
    // Both sides are reduced before they are compared. The third case drops a blank line, a # line
    // and a ; line and trims the rest, leaving a and b on each side. A ; further along a line is
    // content, and so are the order and the case of letters.
    struct Case
    {
        const char* disk;
        QStringList stored;
        bool changed;
    } cases[] = {
        {"a\nb\n", {"a", "b", ""}, false},
        {"a\r\nb\r\n", {"a", "b", ""}, false},
        {"  a  \n\n# note\n; note\n\tb", {"a", "b"}, false},
        {"# only a comment\n\n", {}, false},
        {"a ; not a comment\n", {"a"}, true},
        {"b\na\n", {"a", "b"}, true},
        {"a\nb\nc\n", {"a", "b"}, true},
        {"A\n", {"a"}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check.isFileChanged(QString::fromLatin1(c.disk), c.stored), c.changed) << c.disk;
}

class NCASyncedFilesTest : public NCAComponentHandlersTest
{
protected:
    void SetUp() override
    {
        NCAComponentHandlersTest::SetUp();
        if (HasFatalFailure())
            return;
        // Each file gets a line of its own name, a comment, a blank line and a padded line. The
        // name tells the files apart, and the other lines show whether a path through the code
        // keeps, trims or ignores them.
        for (const char* name : {"functions", "kovo_privacy_functions", "kovo_privacy_keys", "kovo_privacy_regex"})
            install.writeFile(QStringLiteral("etc/%1.txt").arg(QLatin1String(name)),
                              QByteArray(name) + "-disk\n# comment\n\n  padded  \n");
        NCATask filler(*NCA::_config, NCAContext());
    }
    // The lines come back in the order of LINE_NUMBER, since a table has no order of its own and
    // the tests compare whole lists.
    QStringList stored(const char* name)
    {
        QStringList lines;
        for (const QStringList& r : rows(QStringLiteral("select CONTENT from NCA_FILES where NAME='%1' order by "
                                                        "LINE_NUMBER")
                                             .arg(QLatin1String(name))))
            lines << r[0];
        return lines;
    }
    // The event carries the node's own connection in the role of the cluster's. What the handler
    // stores on a join can therefore be read with stored(), and what the cluster holds can be
    // prepared through conn.
    void join()
    {
        NCAJoinClusterEvent event(NCAEventId::ClusterJoinStarts, NCA::_config, conn.Get());
        NCAEventDispatcher::get()->processEvent(event);
    }
    void fillBlueprint()
    {
        // More than 50 PHP extension directives: the cluster has a blueprint.
        for (int i = 0; i < 51; ++i)
            save(blueprintRow(QStringLiteral("x.d%1").arg(i), QStringLiteral("1"),
                              install.path(QStringLiteral("php/8.2/etc/php.ini")), QStringLiteral("x")));
    }
};

TEST_F(NCASyncedFilesTest, JoiningAnEmptyClusterStoresTheNodesFilesLineByLine)
{
    // The length is given because the text contains a NUL byte, at which a plain string literal
    // would end. The bytes after it reach the disk, but the stored copy stops at "key2".
    install.writeFile(QStringLiteral("etc/kovo_privacy_keys.txt"), QByteArray("key1\r\n; c\n\nkey2\0hidden\n", 21));
    install.writeFile(QStringLiteral("etc/functions.txt"), QByteArray());
    // Leaves three old rows under one of the names. The join must replace them: five new lines are
    // expected, with no trace of "stale", "rows" or "more".
    NCAFiles old(QStringLiteral("kovo_privacy_regex"));
    old._lines = QStringList{"stale", "rows", "more"};
    old.update(conn);
    NCAFilesHandler handler(NCAEventDispatcher::get());
    join();

    EXPECT_EQ(stored("kovo_privacy_keys"), QStringList({"key1", "; c", "", "key2"}));
    // An empty file is stored as one empty line and not as no rows at all, so it can be told from
    // a file of which the cluster has no copy.
    EXPECT_EQ(stored("functions"), QStringList({""}));
    // Storing trims each line but keeps comments and blank lines, which are ignored only in the
    // comparison. The last empty entry stands for the line end at the end of the file, and joining
    // the lines with "\n" restores it.
    EXPECT_EQ(stored("kovo_privacy_regex"), QStringList({"kovo_privacy_regex-disk", "# comment", "", "padded", ""}));
    EXPECT_EQ(log().count(QStringLiteral("to the database")), 4);
}

TEST_F(NCASyncedFilesTest, JoiningAClusterWithABlueprintTakesItsCopiesWholeOrKeepsTheNodesFile)
{
    // The blueprint turns the direction round: with 51 directives present, the join copies from
    // the database to the disk instead of storing the node's files.
    fillBlueprint();
    NCAFiles keys(QStringLiteral("kovo_privacy_keys"));
    keys.setContent(QStringLiteral("cluster-key\n  spaced  \n"));
    keys.update(conn);
    NCAFilesHandler handler(NCAEventDispatcher::get());
    join();

    // Trimmed stored lines joined with "\n": the final line end comes back.
    EXPECT_EQ(install.readFile(QStringLiteral("etc/kovo_privacy_keys.txt")), QByteArray("cluster-key\nspaced\n"));
    // No copy in the cluster: the node's privacy list is kept, not emptied.
    EXPECT_EQ(install.readFile(QStringLiteral("etc/kovo_privacy_regex.txt")),
              QByteArray("kovo_privacy_regex-disk\n# comment\n\n  padded  \n"));
    // One of the four files was stored, so the other three are reported as missing and left as
    // they are. The check above covers one of them byte for byte.
    EXPECT_EQ(log().count(QStringLiteral("The cluster holds no copy of")), 3);
    // Replaced by a rename: no temporary file stays behind.
    EXPECT_EQ(QDir(install.path(QStringLiteral("etc"))).entryList({QStringLiteral("*.txt*")}, QDir::Files).size(), 4);
}

TEST_F(NCASyncedFilesTest, ExportsCarryTheDiskBytesAndAMissingFileEndsThePass)
{
    install.writeFile(QStringLiteral("etc/functions.txt"), QByteArray("f1\r\n\0tail", 9));
    NCAFilesHandler handler(NCAEventDispatcher::get());
    NCAConfigurationExportEvent event(NCAEventId::ConfigurationExport, NCA::_config, conn.Get());
    // An entry under the same name is already in the event, and the export must replace it with
    // the content on disk.
    event._files.insert(QStringLiteral("functions.txt"), "old");
    NCAEventDispatcher::get()->processEvent(event);
    // Exports read the file as raw bytes: the carriage return, the NUL and what follows it are all
    // there, unlike in the stored copy, which is trimmed and ends at the NUL.
    EXPECT_EQ(event._files.value(QStringLiteral("functions.txt")), QByteArray("f1\r\n\0tail", 9));
    EXPECT_EQ(event._files.value(QStringLiteral("kovo_privacy_keys.txt")),
              QByteArray("kovo_privacy_keys-disk\n# comment\n\n  padded  \n"));
    EXPECT_EQ(event._files.size(), 4);

    // This is the second file of the pass. The first has been exported by then, and the two after
    // it are left out although they exist. A new event is used for the second run so that its file
    // map starts empty.
    QFile::remove(install.path(QStringLiteral("etc/kovo_privacy_functions.txt")));
    NCAConfigurationExportEvent second(NCAEventId::ConfigurationExport, NCA::_config, conn.Get());
    NCAEventDispatcher::get()->processEvent(second);
    EXPECT_EQ(second._files.keys(), QStringList({"functions.txt"}));
}

TEST_F(NCASyncedFilesTest, TheCheckRaisesOneMismatchPerChangedFile)
{
    // Every stored copy is the one line "<name>-disk". Three of the disk files written below come
    // down to the same line, each in a different way, and one has an added line.
    for (const char* name : {"functions", "kovo_privacy_functions", "kovo_privacy_keys", "kovo_privacy_regex"}) {
        NCAFiles file(QString::fromLatin1(name));
        file.setContent(QString::fromLatin1(name) + QStringLiteral("-disk\n"));
        file.update(conn);
    }
    // The stored copies hold no comments and no padding; the disk files do.
    install.writeFile(QStringLiteral("etc/kovo_privacy_regex.txt"), "# mine\n  kovo_privacy_regex-disk  \n\n");
    install.writeFile(QStringLiteral("etc/kovo_privacy_functions.txt"), "kovo_privacy_functions-disk\r\n");
    // Edited by hand on this node; content after a NUL byte is ignored.
    install.writeFile(QStringLiteral("etc/kovo_privacy_keys.txt"), QByteArray("kovo_privacy_keys-disk\nsecret\n"));
    // The length of 22 includes the NUL and the text behind it. The comparison stops at the NUL,
    // so "added" does not count as a change.
    install.writeFile(QStringLiteral("etc/functions.txt"), QByteArray("functions-disk\n\0added\n", 22));

    // The thread is not started here. The check runs in the test's own thread, and needs only the
    // configuration and the connection that are set by hand.
    NCASchedulerThread scheduler(*NCA::_config);
    scheduler.config = *NCA::_config;
    scheduler.connection = conn;
    // Listens on the scheduler's own dispatcher, where the check raises its events; EventRecorder
    // is tied to the main bus and would not see them. It is declared after the scheduler and so
    // destroyed first, while the dispatcher it disconnects from is still there.
    struct Recorder : KEventHandler
    {
        explicit Recorder(KEventDispatcher* bus) : KEventHandler(bus)
        {
            connectEvent(NCAEventId::SyncedFileMismatch, this, &Recorder::on);
        }
        ~Recorder() override { disconnectEvent(NCAEventId::SyncedFileMismatch, this, &Recorder::on); }
        void on(NCAMismatchFileError& e) { seen << QStringList{e._name, e._path, e._diskContent, e._dbContent}; }
        QList<QStringList> seen;
    } recorder(scheduler.eventDispatcher());

    NCACheckFileContent check;
    check.process(&scheduler);
    ASSERT_EQ(recorder.seen.size(), 1);
    // The event carries both contents as they are, with the disk's text complete and the
    // database's lines joined again, so a receiver can show the difference without reading either
    // source.
    EXPECT_EQ(recorder.seen[0],
              QStringList({"kovo_privacy_keys", install.path(QStringLiteral("etc/kovo_privacy_keys.txt")),
                           "kovo_privacy_keys-disk\nsecret\n", "kovo_privacy_keys-disk\n"}));
    EXPECT_EQ(log().count(QStringLiteral("Mismatch file content:")), 1);

    // A missing file ends the pass: the files after it in the list go unchecked.
    QFile::remove(install.path(QStringLiteral("etc/kovo_privacy_functions.txt")));
    recorder.seen.clear();
    // The changed keys file comes after the missing one in the pass, so its mismatch is not raised
    // this time. The functions file before it was checked and found equal, which is why nothing at
    // all is recorded.
    EXPECT_THROW(check.process(&scheduler), KException);
    EXPECT_TRUE(recorder.seen.isEmpty());
    // Takes the fixture's connection back from the scheduler, so that the scheduler no longer
    // holds it when it is destroyed at the end of the test.
    scheduler.connection = KDbConnectionPtr();
}

TEST_F(NCASyncedFilesTest, StoringAFileInsideTheCallersTransactionLeavesTheCommitToIt)
{
    NCAFiles file(QStringLiteral("functions"));
    file.setContent(QStringLiteral("a\nb"));
    // With no transaction open, update() makes its change permanent by itself. The lines a and b
    // are therefore out of reach of the rollback that follows.
    file.update(conn);
    conn->beginTransaction();
    NCAFiles again(QStringLiteral("functions"));
    again.setContent(QStringLiteral("c"));
    // Here the caller has opened the transaction, and update() must neither commit nor end it. If
    // it committed, the connection would no longer be in a transaction and the line "c" would
    // outlive the rollback; after a correct run a and b are loaded again.
    again.update(conn);
    EXPECT_TRUE(conn->isInTransaction());
    conn->rollback();
    NCAFiles loaded(QStringLiteral("functions"));
    loaded.load(conn);
    EXPECT_EQ(loaded._lines, QStringList({"a", "b"}));
}

// --- Monitor rules in exports ----------------------------------------------------------------------

TEST_F(NCAComponentHandlersTest, ExportedMonitorRulesHoldTheGlobalRulesOnly)
{
    NCAMonitorHandler handler(NCAEventDispatcher::get());
    // With no rules in the table the export still contains the file, with an empty rules element,
    // so the entry is a complete XML document and not an empty one.
    NCAConfigurationExportEvent empty(NCAEventId::ConfigurationExport, NCA::_config, conn.Get());
    NCAEventDispatcher::get()->processEvent(empty);
    EXPECT_EQ(empty._files.value(QStringLiteral("monitor_rules.xml")),
              QByteArray("<?xml version=\"1.0\" ?>\n<rules "
                         "xmlns=\"http://kovo-server.local/server/monitor-rules/1.0\">\n</rules>\n"));

    // APP_ID decides: 0 and -1 both mark a global rule, and 5 ties a rule to one application,
    // which keeps it out of the export. All three have the same type, so nothing else could
    // separate them.
    for (const char* rule :
         {"(1, 'slow', 0, 'global zero')", "(2, 'slow', -1, 'global minus')", "(3, 'slow', 5, 'of an application')"})
        sql(QStringLiteral("insert into NCA_MONITOR_RULES (RULE_ID, RULE_TYPE_ID, APP_ID, NAME) values %1")
                .arg(QLatin1String(rule)));
    NCAConfigurationExportEvent event(NCAEventId::ConfigurationExport, NCA::_config, conn.Get());
    NCAEventDispatcher::get()->processEvent(event);
    const QString xml = QString::fromLocal8Bit(event._files.value(QStringLiteral("monitor_rules.xml")));
    EXPECT_TRUE(xml.contains(QStringLiteral("global zero")));
    EXPECT_TRUE(xml.contains(QStringLiteral("global minus")));
    EXPECT_FALSE(xml.contains(QStringLiteral("of an application")));
    EXPECT_TRUE(xml.endsWith(QStringLiteral("</rules>\n")));
}

TEST_F(NCAComponentHandlersTest, JoiningOrEnablingRewritesTheRulesFileFromTheRuleTables)
{
    NCAMonitorHandler handler(NCAEventDispatcher::get());
    const QString rulesFile = NCA::_config->_confDir + QStringLiteral("/monitor_rules.json");
    sql(QStringLiteral("insert into NCA_MONITOR_RULES (RULE_ID, RULE_TYPE_ID, APP_ID, NAME) values (1, 'slow', -1, "
                       "'slow requests')"));
    sql(QStringLiteral("insert into NCA_MONITOR_RULE_TRIGGERS (TRIGGER_ID, RULE_ID, SEVERITY) values (1, 1, 2)"));
    // Removed first, so that finding the file afterwards proves that the event wrote it.
    QFile::remove(rulesFile);
    NCAEnableServerEvent enable(NCAEventId::ServerEnablingStarts, NCA::_config, conn.Get());
    NCAEventDispatcher::get()->processEvent(enable);
    ASSERT_TRUE(QFile::exists(rulesFile));

    // Unchanged tables: the file is written all the same.
    QFile::remove(rulesFile);
    NCAJoinClusterEvent join(NCAEventId::ClusterJoinStarts, NCA::_config, conn.Get());
    NCAEventDispatcher::get()->processEvent(join);
    ASSERT_TRUE(QFile::exists(rulesFile));
    // Existence alone would also hold for an empty file, so the content is checked for the name of
    // the rule that was inserted above.
    QFile file(rulesFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("slow requests"));
}

// --- Directives of the deployment and monitor event daemons ----------------------------------

TEST_F(NCAComponentHandlersTest, DaemonDirectivesRecordARestartUntilTheDaemonRestarted)
{
    // Each daemon gets one directive of its own. Both handlers listen at the same time, so a
    // message under the wrong key would show that one of them reacts to the other's directive.
    mapDirectives(QStringLiteral("apd"), QStringLiteral("apd"), {QStringLiteral("kovo_deployment.timeout")});
    mapDirectives(QStringLiteral("eventd"), QStringLiteral("eventd"), {QStringLiteral("kovo_monitor.port")});
    NCADeploymentHandler deployment(NCAEventDispatcher::get());
    NCAMonitorNodeHandler monitorNode(NCAEventDispatcher::get());
    const QString n = QStringLiteral(" @%1").arg(node);
    // The same steps run for both daemons. They differ only in the message key, the directive and
    // the id of the event that reports the end of the restart.
    struct Case
    {
        const char* daemon;
        const char* directive;
        int restartEnded;
    } cases[] = {{"apd", "kovo_deployment.timeout", NCAEventId::ApdRestartEnded},
                 {"eventd", "kovo_monitor.port", NCAEventId::EventdRestartEnded}};
    for (const Case& c : cases) {
        clearMessages();
        const QString key = QString::fromLatin1(c.daemon);
        // Changed in the blueprint, then written to disk: two messages.
        raiseDirective(NCAEventId::DirectiveModified, QString::fromLatin1(c.directive), QStringLiteral("10"),
                       QStringLiteral("20"));
        // Raised without old and new value, so its message carries no such values. The details
        // read below are those of the first message, which came from the change from 10 to 20.
        raiseDirective(NCAEventId::DirectiveWrittenToDisk, QString::fromLatin1(c.directive));
        raiseDirective(NCAEventId::DirectiveModified, QStringLiteral("memory_limit"));
        // Differs from the global directive used further down in case alone and must not be taken
        // for it. Together with memory_limit it adds nothing to the two messages expected next.
        raiseDirective(NCAEventId::DirectiveModified, QStringLiteral("KOVO.log_dir"));
        EXPECT_EQ(messages().filter(key), QStringList({"2 " + key + " 2" + n, "2 " + key + " 2" + n})) << c.daemon;
        const QString details =
            rows(QStringLiteral("select DETAILS from NCA_MESSAGES where MSG_KEY='%1' order by MSG_ID").arg(key))
                .first()
                .first();
        KJSONRoot parsed(details);
        // The details are a JSON array of three items, with the directive's name first and the new
        // value, "20", last. The size has to be right before the items are read, so a mismatch
        // ends the test.
        ASSERT_EQ(parsed.toElement().arraySize(), 3) << details.toStdString();
        EXPECT_EQ(parsed.toElement().arrayItem(0).toString(), QString::fromLatin1(c.directive));
        EXPECT_EQ(parsed.toElement().arrayItem(2).toString(), QStringLiteral("20"));

        // A global directive concerns every daemon.
        clearMessages();
        // In neither daemon's map, yet both handlers record a restart for it. The messages are
        // emptied just before, so the two that appear come from this single event.
        raiseDirective(NCAEventId::DirectiveModified, QStringLiteral("kovo.log_dir"));
        EXPECT_EQ(messages(), QStringList({"2 apd 2" + n, "2 eventd 2" + n}));

        // After the restart only the daemon's own context-2 rows go.
        sql(QStringLiteral("insert into NCA_MESSAGES (NODE_ID, CONTEXT, MSG_KEY, MSG_SEVERITY, DETAILS, TYPE) values "
                           "(%1, 1, '%2', 0, '', 2)")
                .arg(node)
                .arg(key));
        NCADaemonRestartEvent restarted(c.restartEnded, NCA::_config, conn.Get());
        NCAEventDispatcher::get()->processEvent(restarted);
        // Two rows had this daemon's key, one of context 2 from the global directive and one of
        // context 1 inserted by hand. The end of the restart removes the first and must leave the
        // second. The spaces in the filter make it match the key as a whole word.
        EXPECT_EQ(messages().filter(QStringLiteral(" %1 ").arg(key)), QStringList({"1 " + key + " 2" + n})) << c.daemon;
    }
}

} // namespace
