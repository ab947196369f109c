// The component handlers on the node agent's bus: the directive messages
// each writes (and which restart event deletes them), the PHP handler's
// rows, and what each adds to a configuration export. On the node's SQLite
// file, or with KOVO_TEST_MARIADB on a cluster schema.
#include "KDbConnection.h"
#include "KException.h"
#include "NCAClusterDbFixture.h"
#include "NCAConfigurationExportEvent.h"
#include "NCADeploymentHandler.h"
#include "NCADaemonRestartEvent.h"
#include "NCADirectiveHandler.h"
#include "NCADirectiveModifiedEvent.h"
#include "NCADirectives.h"
#include "NCADisconnectClusterEvent.h"
#include "NCAEnableServerEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAExtension.h"
#include "NCAExtensionsData.h"
#include "NCAExtensionsHandler.h"
#include "NCAExtentionStatusChangedEvent.h"
#include "NCAJoinClusterEvent.h"
#include "NCAMonitorNodeHandler.h"
#include "NCAMonitorRulesUpdatedEvent.h"
#include "NCAPHPHandler.h"
#include "NCAPageCacheHandler.h"
#include "NCAPageCacheRulesUpdatedEvent.h"
#include "NCASessdHandler.h"
#include "NCATaskdHandler.h"
#include "NCAVhostsHandler.h"
#include "NCAVHostEvent.h"
#include "vhosts/NCAVhost.h"

#include <QtCore/QFile>
#include <QtSql/QSqlQuery>

#include <memory>

namespace
{
// The expected message strings below spell this id out as their leading "3", so changing it means
// changing those literals too.
const int kNode = 3;

// Takes the hash from the row class itself, so the expected export text follows whatever algorithm
// NCADirectives uses. Only the ini file path is filled in, which makes the path the only input a
// test varies.
QString hashOf(const QString& iniFile)
{
    NCADirectives row;
    row.iniFile = iniFile;
    return row.getIniFileHash();
}

// Tells the handlers which daemon or extension a directive belongs to. The entry goes into data
// reached through a static accessor, not into the fixture, and inserting a name again replaces its
// entry, so repeated set-ups do not pile up duplicates.
void addDetails(const QString& name, const QString& daemon, const QString& extension)
{
    NCADirectiveDetails details;
    details.name = name;
    details.daemon = daemon;
    details.extension = extension;
    NCAExtensionsData::get(QString()).directives.insert(name, details);
}
} // namespace

class NCAComponentEventHandlersTest : public NCAClusterDbFixture
{
protected:
    void SetUp() override
    {
        NCAClusterDbFixture::SetUp();
        // A fatal assertion in the base set-up only leaves that function. Without this check the
        // code would carry on and use a configuration that may never have been prepared.
        if (HasFatalFailure())
            return;
        // Has to be in place before a test raises events, because the message rows are expected to
        // carry this node id.
        NCA::_config->_nodeId = kNode;
        NCAExtensionsData::_activePHPVersion = QStringLiteral("8.2");
        // A directive is given either a daemon or an extension here, not both. kovo.node_id gets
        // no entry, so the three daemon messages the tests expect for it do not depend on this
        // list.
        addDetails(QStringLiteral("kovo_sc.allowed_hosts"), QStringLiteral("sessd"), QString());
        addDetails(QStringLiteral("kovo_sc.number_of_threads"), QStringLiteral("sessd"), QString());
        addDetails(QStringLiteral("kovo_jobqueue.history"), QStringLiteral("taskd"), QString());
        addDetails(QStringLiteral("kovo_jobqueue.php_binary"), QStringLiteral("taskd"), QString());
        addDetails(QStringLiteral("kovo_monitor.ports"), QStringLiteral("eventd"), QString());
        addDetails(QStringLiteral("opcache.enable"), QString(), QStringLiteral("Zend OPcache"));
        // Registered for taskd only, yet a change is expected to leave a PHP message as well. The
        // PHP handler recognises this directive without metadata, as the test that clears the
        // entries shows.
        addDetails(QStringLiteral("kovo_jobqueue.enable_https"), QStringLiteral("taskd"), QString());
    }

    /// Every handler whose directive or export handling these tests cover, in
    /// the daemon's order.
    void buildHandlers()
    {
        // Each handler receives the bus in its constructor and needs no further call before events
        // reach it. The vector owns the handlers. A test that builds only one of them can
        // therefore attribute every row to that handler.
        handlers.emplace_back(new NCASessdHandler(&bus));
        handlers.emplace_back(new NCAPageCacheHandler(&bus));
        handlers.emplace_back(new NCAPHPHandler(&bus));
        handlers.emplace_back(new NCAMonitorNodeHandler(&bus));
        handlers.emplace_back(new NCATaskdHandler(&bus));
        handlers.emplace_back(new NCADirectiveHandler(&bus));
        handlers.emplace_back(new NCAExtensionsHandler(&bus));
    }

    // The event is a local that ends with this call, and tests read the table straight afterwards,
    // so the handlers' work has to be finished when processEvent returns. The default values
    // merely differ from each other; tests that look at DETAILS pass their own.
    void raiseDirective(int id, const QString& name, const QString& oldValue = QStringLiteral("1"),
                        const QString& newValue = QStringLiteral("2"))
    {
        NCADirectiveModifiedEvent event(id, NCA::_config, conn.Get());
        event._name = name;
        event._oldValue = oldValue;
        event._newValue = newValue;
        bus.processEvent(event);
    }
    void raiseRestart(int id)
    {
        NCADaemonRestartEvent event(id, NCA::_config, conn.Get());
        bus.processEvent(event);
    }
    // Returns the files the handlers left in the event, keyed by file name. Handlers add to one
    // shared map, so the result is the combined export of whichever handlers the test has built.
    QMap<QString, QByteArray> exportFiles(const QSet<QString>& blacklist = {})
    {
        NCAConfigurationExportEvent event(NCAEventId::ConfigurationExport, NCA::_config, conn.Get());
        event._directivesBlacklist = blacklist;
        // Seeded so that a test can tell a replaced entry from an untouched one. Without a
        // page-cache handler on the bus the key stays in the result, which is why the extension
        // export below still lists this file.
        event._files.insert(QStringLiteral("pagecache_rules.xml"), "stale");
        bus.processEvent(event);
        return event._files;
    }
    /// "node context key type" of every message, in row order.
    QStringList messages()
    {
        // MSG_ID order is the order of insertion, so tests that compare without sorting also check
        // which message was written first. A row for node 3, context 2, key sessd and type 12
        // reads "3 2 sessd 12".
        QStringList result;
        for (const QStringList& row :
             rows(QStringLiteral("select NODE_ID, CONTEXT, MSG_KEY, TYPE from NCA_MESSAGES order by MSG_ID")))
            result << row.join(QLatin1Char(' '));
        return result;
    }
    // Stores one directive with the same value in memory and on disk, so both value columns of an
    // exported statement must match. In the calls below, a row with a daemon ends up in the
    // daemons file, one with a PHP version in that version's file, and one with neither in the
    // common file.
    void blueprintRow(const QString& name, const QString& value, const QString& iniFile, const QString& phpVersion,
                      const QString& extension = QString(), const QString& daemon = QString())
    {
        NCADirectives row;
        row.name = name;
        row.diskValue = value;
        row.memoryValue = value;
        row.iniFile = iniFile;
        row.phpVersion = phpVersion;
        row.extension = extension;
        row.daemon = daemon;
        row.update(conn);
    }

    // Declared before the handlers because members are destroyed in reverse order: the handlers
    // hold a pointer to the bus and must go first.
    NCAEventDispatcher bus;
    std::vector<std::unique_ptr<KEventHandler>> handlers;
};

TEST_F(NCAComponentEventHandlersTest, DirectiveChangesLeaveTheMessagesOfTheComponentsTheyConcern)
{
    buildHandlers();
    // The plain instance and the page-cache handler (which keeps the base's
    // reaction) each write the directive message; the daemon handlers write
    // their own only for their directives.
    const QString base = QStringLiteral("3 1 %1 2");
    // Lists only the component messages, which have context 2; the two directive rows are added in
    // the loop. Some directives leave type 12 instead of 2 for the same daemon. The last entry
    // differs from the first only in its capital K and must match no component, so names are
    // compared case-sensitively.
    struct Case
    {
        const char* name;
        QStringList expected;
    } cases[] = {
        {"kovo_sc.allowed_hosts", {"3 2 sessd 12"}},
        {"kovo_sc.number_of_threads", {"3 2 sessd 2"}},
        {"kovo_jobqueue.history", {"3 2 taskd 12"}},
        {"kovo_jobqueue.php_binary", {"3 2 taskd 2"}},
        {"kovo_monitor.ports", {"3 2 eventd 2"}},
        {"opcache.enable", {"3 2 PHP 2"}},
        {"kovo_jobqueue.enable_https", {"3 2 PHP 2", "3 2 taskd 2"}},
        {"kovo.node_id", {"3 2 sessd 2", "3 2 eventd 2", "3 2 taskd 2"}},
        {"unknown.directive", {}},
        {"Kovo_sc.allowed_hosts", {}},
    };
    for (const Case& c : cases) {
        // Both events must leave the same rows, whether the directive was modified or written to
        // disk.
        for (int id : {NCAEventId::DirectiveModified, NCAEventId::DirectiveWrittenToDisk}) {
            // Empties the table so that the rows read back belong to this one event.
            sql(QStringLiteral("delete from NCA_MESSAGES"));
            raiseDirective(id, QString::fromLatin1(c.name));
            QStringList expected = c.expected;
            // For opcache.enable the full expectation becomes "3 2 PHP 2" plus "3 1 opcache.enable
            // 2" twice. An unknown directive still leaves its two directive rows.
            expected << base.arg(QString::fromLatin1(c.name)) << base.arg(QString::fromLatin1(c.name));
            QStringList got = messages();
            // Sorting takes the handler order out of the comparison but keeps duplicates, so a
            // missing or an extra copy of the directive row still fails.
            std::sort(got.begin(), got.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(got, expected) << c.name << " event " << id;
        }
    }
}

TEST_F(NCAComponentEventHandlersTest, RestartEventsDeleteOnlyTheirComponentsMessagesOfThisNode)
{
    buildHandlers();
    // This one directive yields the sessd, eventd and taskd rows, and opcache.enable adds the PHP
    // row, so each restart event below has something to delete.
    raiseDirective(NCAEventId::DirectiveModified, QStringLiteral("kovo.node_id"));
    raiseDirective(NCAEventId::DirectiveModified, QStringLiteral("opcache.enable"));
    // The extension is named "PHP" on purpose of the key: its own row has the same MSG_KEY as the
    // PHP component's rows and differs in context, so a delete that filtered on the key alone
    // would take it too.
    NCAExtentionStatusChangedEvent extension(NCAEventId::ExtensionStatusChanged, NCA::_config, conn.Get(),
                                             QStringLiteral("PHP"), true);
    bus.processEvent(extension);
    // Written directly because the handlers only write for this node. The rows repeat the context
    // and keys of node 3, so they survive only if the deletes also filter on NODE_ID.
    sql(QStringLiteral("insert into NCA_MESSAGES (NODE_ID, CONTEXT, MSG_KEY, MSG_SEVERITY, DETAILS, TYPE) values "
                       "(4, 2, 'PHP', 0, '', 2), (4, 2, 'sessd', 0, '', 2)"));

    const QStringList before = messages();
    // Each prefix holds node, context and key. The closing space ends the key, so "3 2 PHP "
    // matches "3 2 PHP 2" but neither "3 0 PHP 0" nor "4 2 PHP 2".
    struct Step
    {
        int event;
        QString gone;
    } steps[] = {{NCAEventId::PhpRestartEnded, QStringLiteral("3 2 PHP ")},
                 {NCAEventId::EventdRestartEnded, QStringLiteral("3 2 eventd ")},
                 {NCAEventId::SessdRestartEnded, QStringLiteral("3 2 sessd ")},
                 {NCAEventId::TaskdRestartEnded, QStringLiteral("3 2 taskd ")}};
    // Shrinks from step to step, so every comparison also proves that rows deleted earlier stay
    // away and that the rows of components not yet restarted are still there.
    QStringList expected = before;
    for (const Step& step : steps) {
        // Without a matching row beforehand the step would pass even if the handler deleted
        // nothing.
        ASSERT_TRUE(std::any_of(expected.begin(), expected.end(), [&](const QString& m) {
            return m.startsWith(step.gone);
        })) << step.gone.toStdString();
        raiseRestart(step.event);
        // Applies to the expected list what the handler should do to the table: drop every row
        // with the prefix, whatever its type, and keep the order of the rest.
        expected.erase(
            std::remove_if(expected.begin(), expected.end(), [&](const QString& m) { return m.startsWith(step.gone); }),
            expected.end());
        EXPECT_EQ(messages(), expected) << step.event;
    }
    // Directive rows, the extension row keyed "PHP" in context 0, and the
    // other node's rows stay.
    EXPECT_TRUE(expected.contains(QStringLiteral("3 0 PHP 0")));
    EXPECT_TRUE(expected.contains(QStringLiteral("4 2 PHP 2")));
    EXPECT_TRUE(expected.contains(QStringLiteral("4 2 sessd 2")));
    EXPECT_TRUE(expected.contains(QStringLiteral("3 1 kovo.node_id 2")));
}

TEST_F(NCAComponentEventHandlersTest, DetailsAreTheFormattedTripleAndNeverShowAPassword)
{
    buildHandlers();
    // The old value contains a quote and the new one a comma, the two characters that could break
    // up a quoted, comma-separated list. The quote must come out as \" while the comma stays as it
    // is inside its quotes.
    raiseDirective(NCAEventId::DirectiveModified, QStringLiteral("kovo_sc.allowed_hosts"), QStringLiteral("a\"b"),
                   QStringLiteral("c,d"));
    raiseDirective(NCAEventId::DirectiveModified, QStringLiteral("kovo.database.password"),
                   QStringLiteral("old-secret"), QStringLiteral("new-secret"));
    // Selects the sessd row and the directive rows of both events. The first event was raised
    // first, so row 0 belongs to kovo_sc.allowed_hosts.
    const QList<QStringList> details =
        rows(QStringLiteral("select MSG_KEY, DETAILS from NCA_MESSAGES where MSG_KEY='sessd' or CONTEXT=1 "
                            "order by MSG_ID"));
    ASSERT_GE(details.size(), 2);
    EXPECT_EQ(details.at(0).at(1), QStringLiteral("[\"kovo_sc.allowed_hosts\", \"a\\\"b\", \"c,d\"]"));
    // Looks at every row, including those of other components. Both the old and the new value
    // contain "secret", so one search covers the two of them.
    for (const QStringList& row : rows(QStringLiteral("select DETAILS from NCA_MESSAGES")))
        EXPECT_FALSE(row.first().contains(QLatin1String("secret"))) << row.first().toStdString();
    // The log is a second place where the values could appear, so it is searched as well.
    EXPECT_FALSE(log().contains(QLatin1String("secret")));
}

// The deployment and virtual-host handlers stand on the directive base: the
// deployment daemon's directive asks for its restart, the virtual-host
// handler keeps the base's message, neither shows a password, and both add
// the directive tables to an export.
TEST_F(NCAComponentEventHandlersTest, TheDeploymentAndVirtualHostHandlersReactAsTheBaseDoes)
{
    // Assigns a password directive to the apd daemon, so a single event tests both the restart
    // message and the hiding of the values.
    addDetails(QStringLiteral("kovo_deployment.proxy.password"), QStringLiteral("apd"), QString());
    NCADeploymentHandler deployment(&bus);
    NCAVhostsHandler vhosts(&bus);
    for (int id : {NCAEventId::DirectiveModified, NCAEventId::DirectiveWrittenToDisk}) {
        sql(QStringLiteral("delete from NCA_MESSAGES"));
        raiseDirective(id, QStringLiteral("kovo_deployment.proxy.password"), QStringLiteral("old-secret"),
                       QStringLiteral("new-secret"));
        // Compared without sorting: the apd row has to precede the directive row. There is just
        // one directive row, so only one of the two handlers writes it.
        EXPECT_EQ(messages(),
                  (QStringList{QStringLiteral("3 2 apd 2"), QStringLiteral("3 1 kovo_deployment.proxy.password 2")}))
            << "event " << id;
        for (const QStringList& row : rows(QStringLiteral("select DETAILS from NCA_MESSAGES")))
            EXPECT_FALSE(row.first().contains(QLatin1String("secret"))) << row.first().toStdString();
        sql(QStringLiteral("delete from NCA_MESSAGES"));
        // This directive has no apd entry. The deployment handler must stay silent, and the single
        // row left is the virtual-host handler's.
        raiseDirective(id, QStringLiteral("opcache.enable"));
        EXPECT_EQ(messages(), QStringList{QStringLiteral("3 1 opcache.enable 2")}) << "event " << id;
    }
    // Gives the daemons file something to carry. No common directive is stored by this test, yet
    // the common file is expected below, since a table without rows still gets its entry.
    blueprintRow(QStringLiteral("kovo_deployment.apps_dir"), QStringLiteral("/apps"), QStringLiteral("apd.ini"),
                 QString(), QString(), QStringLiteral("apd"));
    const QMap<QString, QByteArray> files = exportFiles();
    EXPECT_TRUE(files.value(QStringLiteral("kovo_daemons_directives.sql")).contains("kovo_deployment.apps_dir"));
    EXPECT_TRUE(files.contains(QStringLiteral("kovo_common_directives.sql")));
}

TEST_F(NCAComponentEventHandlersTest, FailuresOfOneHandlerAreLoggedAndTheOthersStillRun)
{
    buildHandlers();
    // Makes every insert fail. The directive chosen next concerns three daemons and also leaves
    // the directive rows, so both ways of failing occur within one event.
    sql(QStringLiteral("drop table NCA_MESSAGES"));
    raiseDirective(NCAEventId::DirectiveModified, QStringLiteral("kovo.node_id"));
    const QString text = log();
    // Two failures come from the directive rows, one for the plain instance and one for the
    // page-cache handler. Reaching the full counts here and below means no failure ended the
    // dispatch early.
    EXPECT_EQ(text.count(QStringLiteral("Failed to insert message into NCA_MESSAGES")), 2) << text.toStdString();
    // sessd, eventd and taskd throw from their override; the base member logs each.
    EXPECT_EQ(text.count(QStringLiteral("Error in handleDirective():")), 3);
    // The log keeps growing across both events, but this event's failures carry a different method
    // name, so its three can be counted separately.
    raiseDirective(NCAEventId::DirectiveWrittenToDisk, QStringLiteral("kovo.node_id"));
    EXPECT_EQ(log().count(QStringLiteral("Error in handleDirectiveSynched():")), 3);
}

TEST_F(NCAComponentEventHandlersTest, ThePhpHandlerRecordsExtensionsRulesAndVirtualHosts)
{
    handlers.emplace_back(new NCAPHPHandler(&bus));
    NCAExtentionStatusChangedEvent silent(NCAEventId::ExtensionStatusChanged, NCA::_config, conn.Get(),
                                          QStringLiteral("curl"), true);
    // Has to be switched off before the event is dispatched. The next event leaves the flag at its
    // default and does write rows, so the empty table is due to this flag.
    silent._requiresRestart = false;
    bus.processEvent(silent);
    EXPECT_TRUE(messages().isEmpty());

    // Leaves two rows: one in context 0 keyed by the extension, with type 1 for disabled where the
    // enabled extension in the restart test gives 0, and one in context 2 for PHP.
    NCAExtentionStatusChangedEvent disabled(NCAEventId::ExtensionStatusChanged, NCA::_config, conn.Get(),
                                            QStringLiteral("curl"), false);
    bus.processEvent(disabled);
    NCAMonitorRulesUpdatedEvent monitor(NCAEventId::MonitorRulesUpdated, NCA::_config, conn.Get());
    bus.processEvent(monitor);
    NCAPageCacheRulesUpdatedEvent pageCache(NCAEventId::PageCacheRulesUpdated, NCA::_config, conn.Get());
    bus.processEvent(pageCache);
    int vhostId = 40;
    for (int id :
         {NCAEventId::VHostAdded, NCAEventId::VHostRemoved, NCAEventId::VHostModified, NCAEventId::VHostRedeployed}) {
        auto vhost = std::make_shared<NCAVhost>(KDebug::STDERR, NCAVhost::VHOST_TYPE_CONFIG_FILE);
        // Incremented before use, so the four events carry the ids 41 to 44 in the order of the
        // loop.
        vhost->ID = ++vhostId;
        NCAVHostEvent event(id, *NCA::_config, conn, vhost);
        bus.processEvent(event);
    }
    // Row order follows the order of the events: the extension's two rows, then the monitor rules
    // with type 8, the page-cache rules with type 10, and the virtual-host events with 27 to 30.
    EXPECT_EQ(messages(), (QStringList{"3 0 curl 1", "3 2 PHP 1", "3 2 PHP 8", "3 2 PHP 10", "3 2 PHP 27", "3 2 PHP 28",
                                       "3 2 PHP 29", "3 2 PHP 30"}));
    // The virtual-host rows are those with type 27 and above. Their details are a list holding
    // just the host's id, so the first reads [41] and the last [44].
    const QList<QStringList> details =
        rows(QStringLiteral("select DETAILS from NCA_MESSAGES where TYPE >= 27 order by MSG_ID"));
    ASSERT_EQ(details.size(), 4);
    EXPECT_EQ(details.at(0).first(), QStringLiteral("[41]"));
    EXPECT_EQ(details.at(3).first(), QStringLiteral("[44]"));
    EXPECT_TRUE(rows(QStringLiteral("select DETAILS from NCA_MESSAGES where TYPE < 27")).first().first().isEmpty());
}

TEST_F(NCAComponentEventHandlersTest, WithoutExtensionMetadataOnlyTheHttpsDirectiveConcernsPhp)
{
    handlers.emplace_back(new NCAPHPHandler(&bus));
    // Removes the entries made in SetUp, which puts them back for the next test. With no entry
    // naming its extension, opcache.enable can no longer be linked to PHP and leaves no row.
    NCAExtensionsData::get(QString()).directives.clear();
    raiseDirective(NCAEventId::DirectiveModified, QStringLiteral("opcache.enable"));
    raiseDirective(NCAEventId::DirectiveModified, QStringLiteral("kovo_jobqueue.enable_https"));
    // Only the PHP handler is on the bus, so the absence of any context 1 row also shows that it
    // does not write the directive message itself.
    EXPECT_EQ(messages(), QStringList{QStringLiteral("3 2 PHP 2")});
}

TEST_F(NCAComponentEventHandlersTest, AnExportCarriesTheBlueprintTheExtensionsAndThePageCacheRules)
{
    buildHandlers();
    // The page-cache handler reads this table during an export. The statement does nothing where
    // the schema already has it.
    sql(QStringLiteral("create table if not exists NCA_PAGECACHE_RULES (RULE_ID INTEGER PRIMARY KEY, APP_ID "
                       "INTEGER, NAME VARCHAR(255), META_XML TEXT)"));
    const QString etc = install.path(QStringLiteral("etc"));
    // The same directive is stored for two PHP versions with different values, so mixing up
    // versions would show in the per-version files. The apostrophe in the 7.4 value tests the
    // quoting.
    blueprintRow(QStringLiteral("memory_limit"), QStringLiteral("128M"), QStringLiteral("/php/8.2/etc/php.ini"),
                 QStringLiteral("8.2"));
    blueprintRow(QStringLiteral("memory_limit"), QStringLiteral("it's"), QStringLiteral("/php/7.4/etc/php.ini"),
                 QStringLiteral("7.4"));
    blueprintRow(QStringLiteral("display_errors"), QStringLiteral("0"), QStringLiteral("/php/8.2/etc/php.ini"),
                 QStringLiteral("8.2"));
    blueprintRow(QStringLiteral("kovo_sc.allowed_hosts"), QStringLiteral("10.0.0.1"),
                 etc + QStringLiteral("/sessd.ini"), QString(), QString(), QStringLiteral("sessd"));
    // Not on the blacklist passed below, so its absence from the export must come from the
    // handlers' own treatment of passwords.
    blueprintRow(QStringLiteral("kovo.database.password"), QStringLiteral("s3cr3t"),
                 etc + QStringLiteral("/kovo_database.ini"), QString());
    blueprintRow(QStringLiteral("kovo.node_id"), QStringLiteral("3"), etc + QStringLiteral("/KovoGlobalDirectives.ini"),
                 QString());

    // The blacklist removes one of the two directives stored for 8.2, so that file must still
    // exist with the other one in it.
    QMap<QString, QByteArray> files = exportFiles({QStringLiteral("display_errors")});
    // A QMap returns its keys sorted, so this list has to be in alphabetical order, with 7.4
    // before 8.2.
    EXPECT_EQ(files.keys(), (QStringList{"kovo_common_directives.sql", "kovo_daemons_directives.sql",
                                         "kovo_extensions_directives.sql", "pagecache_rules.xml",
                                         "php_directives_php_7.4.sql", "php_directives_php_8.2.sql"}));
    const QString php74 = QString::fromLocal8Bit(files.value(QStringLiteral("php_directives_php_7.4.sql")));
    // Both drivers double the quote, which both dialects read back as one.
    const QString escaped = QStringLiteral("'it''s'");
    // Placeholder 1 appears twice, for the memory and the disk value. NULL, 0 and 1 in the other
    // columns are the row's defaults, since blueprintRow sets none of them. There is no line break
    // after a single statement.
    EXPECT_EQ(php74.toStdString(),
              QStringLiteral("replace into NCA_PHP_EXTENSIONS_DIRECTIVES (NAME, MEMORY_VALUE, DISK_VALUE, "
                             "EXTENSION, INI_FILE, INI_FILE_HASH, MEMORY_ONLY, INI_SECTION, REQUIRES_RESTART, "
                             "PHP_VERSION) VALUES ('memory_limit', %1, %1, NULL, '/php/7.4/etc/php.ini', '%2', "
                             "0, NULL, 1, '7.4');")
                  .arg(escaped, hashOf(QStringLiteral("/php/7.4/etc/php.ini")))
                  .toStdString());
    const QByteArray php82 = files.value(QStringLiteral("php_directives_php_8.2.sql"));
    EXPECT_FALSE(php82.contains("display_errors"));
    // Statements are separated by CR LF. With display_errors left out only one remains, so no
    // separator may be left over either.
    EXPECT_FALSE(php82.contains("\r\n"));
    // Stops ahead of the ini file, whose path lies under the test's installation directory and
    // differs between runs.
    EXPECT_TRUE(files.value(QStringLiteral("kovo_daemons_directives.sql"))
                    .startsWith("replace into NCA_KOVO_DAEMONS_DIRECTIVES (NAME, MEMORY_VALUE, DISK_VALUE, DAEMON, "
                                "INI_FILE, INI_FILE_HASH,MEMORY_ONLY, INI_SECTION, REQUIRES_RESTART) VALUES "
                                "('kovo_sc.allowed_hosts', '10.0.0.1', '10.0.0.1', 'sessd', "));
    const QByteArray common = files.value(QStringLiteral("kovo_common_directives.sql"));
    EXPECT_TRUE(common.contains("'kovo.node_id'"));
    EXPECT_FALSE(common.contains("password"));
    EXPECT_FALSE(common.contains("s3cr3t"));
    // Reading a missing key would also give an empty value. It is the key list checked above that
    // proves the file is present and merely has no statements.
    EXPECT_TRUE(files.value(QStringLiteral("kovo_extensions_directives.sql")).isEmpty());
    // No rules stored: the empty document replaces the earlier entry.
    EXPECT_EQ(files.value(QStringLiteral("pagecache_rules.xml")),
              QByteArray("<?xml version=\"1.0\"?>\n<cache_settings>\n    <dont_cache/>\n    <cache/>\n"
                         "</cache_settings>\n"));
    // The empty document is far shorter than 1024 characters, and the size is cut down to whole
    // units, hence 0.
    EXPECT_TRUE(log().contains(QStringLiteral("exported 0 k of page cache rules")));
}

TEST_F(NCAComponentEventHandlersTest, ExportedValuesKeepTheirPercentSigns)
{
    buildHandlers();
    struct Case
    {
        const char* value;
        const char* version;
    };
    // Each value contains something QString::arg would treat as a placeholder, or a doubled
    // percent sign. In the second, %2 and %10 both look like one. A statement built by chained arg
    // calls would replace them with later columns. Separate versions put each value into a file of
    // its own.
    const Case cases[] = {{"%1", "7.1"}, {"/log/%2F%10", "7.2"}, {"100%%", "7.3"}};
    for (const Case& c : cases)
        blueprintRow(QStringLiteral("error_log"), QLatin1String(c.value),
                     QStringLiteral("/php/%1/etc/php.ini").arg(QLatin1String(c.version)), QLatin1String(c.version));
    const QMap<QString, QByteArray> files = exportFiles();
    for (const Case& c : cases) {
        const QString version = QLatin1String(c.version);
        const QString iniFile = QStringLiteral("/php/") + version + QStringLiteral("/etc/php.ini");
        const QString value = QLatin1Char('\'') + QLatin1String(c.value) + QLatin1Char('\'');
        // The expected text is joined with plus signs, because passing it through arg would expand
        // the very percent signs under test. For "%1" the two value columns must both read '%1'.
        EXPECT_EQ(QString::fromLocal8Bit(
                      files.value(QStringLiteral("php_directives_php_") + version + QStringLiteral(".sql"))),
                  QStringLiteral("replace into NCA_PHP_EXTENSIONS_DIRECTIVES (NAME, MEMORY_VALUE, DISK_VALUE, "
                                 "EXTENSION, INI_FILE, INI_FILE_HASH, MEMORY_ONLY, INI_SECTION, REQUIRES_RESTART, "
                                 "PHP_VERSION) VALUES ('error_log', ") +
                      value + QStringLiteral(", ") + value + QStringLiteral(", NULL, '") + iniFile +
                      QStringLiteral("', '") + hashOf(iniFile) + QStringLiteral("', 0, NULL, 1, '") + version +
                      QStringLiteral("');"))
            << c.value;
    }
}

TEST_F(NCAComponentEventHandlersTest, PageCacheRulesOf2047CharactersAreLoggedAsOneK)
{
    handlers.emplace_back(new NCAPageCacheHandler(&bus));
    sql(QStringLiteral("create table if not exists NCA_PAGECACHE_RULES (RULE_ID INTEGER PRIMARY KEY, APP_ID "
                       "INTEGER, NAME VARCHAR(255), META_XML TEXT)"));
    // The path is left empty so that the first export measures everything in the document except
    // the path.
    sql(QStringLiteral("insert into NCA_PAGECACHE_RULES (RULE_ID, APP_ID, NAME, META_XML) values (1, 1, 'r', "
                       "'<url path=\"\"/>')"));
    // This is the length of the document around the path. If it were 147, the path would need 1900
    // characters to reach 2047 in total.
    const int frame = QString::fromUtf8(exportFiles().value(QStringLiteral("pagecache_rules.xml"))).size();
    // Multi-byte characters: the count is in characters, not bytes.
    sql(QStringLiteral("update NCA_PAGECACHE_RULES set META_XML = '<url path=\"%1\"/>'")
            .arg(QString(2047 - frame, QChar(0x00e9))));
    // 2047 is the last size that still counts as 1 k: 2047 / 1024 gives 1, while rounding would
    // give 2. The filler takes two bytes per character in UTF-8, so a count of bytes would log a
    // larger number.
    const QMap<QString, QByteArray> files = exportFiles();
    EXPECT_EQ(QString::fromUtf8(files.value(QStringLiteral("pagecache_rules.xml"))).size(), 2047);
    EXPECT_TRUE(log().contains(QStringLiteral("exported 1 k of page cache rules"))) << log().right(800).toStdString();
}

TEST_F(NCAComponentEventHandlersTest, ExtensionRowsAreExportedPerVersionAndTable)
{
    handlers.emplace_back(new NCAExtensionsHandler(&bus));
    // Installed and loaded get different values so that swapped columns would show in the exported
    // 1, 0.
    auto add = [this](const QString& name, NCAExtension::EXTENSION_TYPE type, const QString& version,
                      const QString& iniFile) {
        NCAExtension extension(type);
        extension.name = name;
        extension.version = QStringLiteral("1.0");
        extension.installed = 1;
        extension.loaded = 0;
        extension.iniFile = iniFile;
        extension.phpVersion = version;
        extension.update(conn);
    };
    add(QStringLiteral("curl"), NCAExtension::EXTENSION_PHP, QStringLiteral("8.2"), QStringLiteral("/x/curl.ini"));
    // Covers two things at once: a quote inside the name, and an ini file of blanks only, which
    // must be exported as an empty string, just like the null one of the next row.
    add(QStringLiteral("o'neil"), NCAExtension::EXTENSION_PHP, QStringLiteral("8.2"), QStringLiteral("   "));
    add(QStringLiteral("zip"), NCAExtension::EXTENSION_PHP, QStringLiteral("7.4"), QString());
    // Has the same PHP version as curl but another type, so only the type can send it to the
    // separate table and file.
    add(QStringLiteral("Kovo Monitor"), NCAExtension::EXTENSION_KOVO_COMPONENT, QStringLiteral("8.2"),
        QStringLiteral("/x/monitor.ini"));

    const QMap<QString, QByteArray> files = exportFiles();
    // Three files come from the extensions handler. The page-cache entry is the one exportFiles
    // puts in, as no page-cache handler is on the bus.
    EXPECT_EQ(files.keys(), (QStringList{"kovo_extensions_php_8.2.sql", "pagecache_rules.xml",
                                         "php_extensions_php_7.4.sql", "php_extensions_php_8.2.sql"}));
    const QString quote = QStringLiteral("'o''neil'");
    const QStringList php82 =
        QString::fromLocal8Bit(files.value(QStringLiteral("php_extensions_php_8.2.sql"))).split(QStringLiteral("\r\n"));
    // Joining the pieces with a bar makes the separators visible: a CR LF after the last statement
    // would leave an empty piece and a bar at the end.
    EXPECT_EQ(
        php82.join(QLatin1Char('|')).toStdString(),
        (QStringList{"replace into NCA_PHP_EXTENSIONS (NAME, EXT_VERSION, IS_INSTALLED, IS_LOADED, INI_FILE, "
                     "PHP_VERSION)  VALUES ('curl', '1.0', 1, 0, '/x/curl.ini', '8.2');",
                     QStringLiteral("replace into NCA_PHP_EXTENSIONS (NAME, EXT_VERSION, IS_INSTALLED, IS_LOADED, "
                                    "INI_FILE, PHP_VERSION)  VALUES (%1, '1.0', 1, 0, '', '8.2');")
                         .arg(quote)})
            .join(QLatin1Char('|'))
            .toStdString());
    EXPECT_EQ(files.value(QStringLiteral("php_extensions_php_7.4.sql")),
              QByteArray("replace into NCA_PHP_EXTENSIONS (NAME, EXT_VERSION, IS_INSTALLED, IS_LOADED, INI_FILE, "
                         "PHP_VERSION)  VALUES ('zip', '1.0', 1, 0, '', '7.4');"));
    EXPECT_TRUE(files.value(QStringLiteral("kovo_extensions_php_8.2.sql"))
                    .startsWith("replace into NCA_KOVO_EXTENSIONS (NAME, EXT_VERSION, IS_INSTALLED, IS_LOADED, "
                                "INI_FILE, PHP_VERSION)  VALUES ('Kovo Monitor', "));
}

namespace
{
// Connects to the same two events as the page-cache handler and does nothing but count, so its
// total tells how often dispatch got as far as a second handler.
class EventCounter : public KEventHandler
{
public:
    explicit EventCounter(KEventDispatcher* bus) : KEventHandler(bus)
    {
        connectEvent(NCAEventId::ClusterJoinStarts, this, &EventCounter::onEvent);
        connectEvent(NCAEventId::ServerEnablingStarts, this, &EventCounter::onEvent);
    }
    void onEvent(NCAEvent&) { ++count; }
    int count = 0;
};
} // namespace

TEST_F(NCAComponentEventHandlersTest, JoiningAndEnablingRewriteTheRulesFileAndAFailedWriteStopsNoOne)
{
    sql(QStringLiteral("create table if not exists NCA_PAGECACHE_RULES (RULE_ID INTEGER PRIMARY KEY, APP_ID "
                       "INTEGER, NAME VARCHAR(255), META_XML TEXT)"));
    // The id inside the XML differs from RULE_ID on purpose of the comparison: 7 is stored, 1 must
    // be written.
    sql(QStringLiteral("insert into NCA_PAGECACHE_RULES (RULE_ID, APP_ID, NAME, META_XML) values (1, 4, 'r', "
                       "'<url id=\"7\" path=\"a\"/>')"));
    handlers.emplace_back(new NCAPageCacheHandler(&bus));
    // Built after the page-cache handler, so it can show that a handler registered later is still
    // called when the earlier one fails.
    EventCounter after(&bus);
    const QString file = QStringLiteral("etc/pagecache_rules.xml");
    NCAJoinClusterEvent join(NCAEventId::ClusterJoinStarts, NCA::_config, conn.Get());
    bus.processEvent(join);
    // The stored id gives way to the row's; attribute order is the DOM's own.
    EXPECT_TRUE(install.readFile(file).contains("id=\"1\"")) << install.readFile(file).toStdString();
    EXPECT_TRUE(install.readFile(file).contains("path=\"a\""));
    // Changing the path from a to b makes the second rewrite recognisable; the file from the join
    // would still contain a.
    sql(QStringLiteral("update NCA_PAGECACHE_RULES set META_XML = '<url path=\"b\"/>'"));
    NCAEnableServerEvent enable(NCAEventId::ServerEnablingStarts, NCA::_config, conn.Get());
    bus.processEvent(enable);
    EXPECT_TRUE(install.readFile(file).contains("path=\"b\"")) << install.readFile(file).toStdString();
    // No file with the .new suffix may remain beside the rules file once the rewrite is done.
    EXPECT_FALSE(QFile::exists(install.path(file + QStringLiteral(".new"))));
    // Tables that cannot be read: logged, the old file stays, the next handler runs.
    sql(QStringLiteral("drop table NCA_PAGECACHE_RULES"));
    NCAEnableServerEvent again(NCAEventId::ServerEnablingStarts, NCA::_config, conn.Get());
    bus.processEvent(again);
    EXPECT_TRUE(install.readFile(file).contains("path=\"b\""));
    EXPECT_TRUE(log().contains(QStringLiteral("NCATask::doUpdatePageCacheRules: "))) << log().right(600).toStdString();
    // One call each for the join, the first enabling and the enabling whose table was missing. A
    // count of 2 would mean the failure had kept the event from this handler.
    EXPECT_EQ(after.count, 3);
    EXPECT_FALSE(log().contains(QStringLiteral("Uncaught exception")));
}

#ifdef KOVO_TEST_MARIADB
TEST_F(NCAComponentEventHandlersTest, LeavingTheClusterCopiesTheRequestRulesIntoTheNodesOwnDatabase)
{
    // The node's own SQLite file, separate from the cluster database behind conn. The test fills
    // both and checks that the rules move from the second to the first.
    const QString local = install.path(QStringLiteral("var/db/nca.db"));
    {
        // Handle and query live in this inner block so that both are destroyed before
        // removeDatabase is called. Qt warns about a connection still in use if a copy remains.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("setup"));
        db.setDatabaseName(local);
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        // The installation's own script (one statement) lays out the local table.
        ASSERT_TRUE(q.exec(QString::fromUtf8(install.readFile(QStringLiteral("share/create_pagecache_rules_db.sql")))))
            << q.lastError().text().toStdString();
        // Exists only in the local table. It has to be gone at the end, which distinguishes
        // replacing the rules from adding to them.
        ASSERT_TRUE(q.exec(QStringLiteral("insert into NCA_PAGECACHE_RULES (RULE_ID, NAME, META_XML) values (9, "
                                          "'stale', '<url id=\"9\"/>')")))
            << q.lastError().text().toStdString();
        // Local data that the copying of the rules must leave as it is; its one row is checked
        // again at the end.
        ASSERT_TRUE(q.exec(QStringLiteral("create table NCA_PAGECACHE_RESPONSE_CODES (APP_ID INTEGER, CODES TEXT)")));
        ASSERT_TRUE(q.exec(QStringLiteral("insert into NCA_PAGECACHE_RESPONSE_CODES values (-1, '200')")));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("setup"));
    sql(QStringLiteral("insert into NCA_PAGECACHE_RULES (RULE_ID, APP_ID, NAME, META_XML) values (1, 4, 'a', "
                       "'<url id=\"1\"/>'), (2, 5, 'b', '<url id=\"2\"/>')"));

    handlers.emplace_back(new NCAPageCacheHandler(&bus));
    NCADisconnectClusterEvent leave(NCAEventId::ClusterDisconnectStarts, NCA::_config, conn.Get(),
                                    QStringLiteral("10.0.0.2"), true);
    bus.processEvent(leave);
    EXPECT_TRUE(log().contains(QStringLiteral("in NCAPageCacheHandler::onClusterDisconnectStart...done")))
        << log().toStdString();
    // The handler opens a named connection of its own for the local file. It must be gone from
    // Qt's registry when the event is over, not just closed.
    EXPECT_FALSE(QSqlDatabase::contains(QStringLiteral("NCAPageCacheHandler")));

    // Opened only after the event, under another name, so the rows are read back from the file and
    // not through the handler's connection.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
    db.setDatabaseName(local);
    ASSERT_TRUE(db.open());
    // Rule 9 has disappeared, and rules 1 and 2 arrive with their ids, application ids and XML
    // unchanged.
    EXPECT_EQ(TestSqlScript::rows(db, QStringLiteral("select RULE_ID, APP_ID, META_XML from NCA_PAGECACHE_RULES "
                                                     "order by RULE_ID")),
              (QList<QStringList>{{"1", "4", "<url id=\"1\"/>"}, {"2", "5", "<url id=\"2\"/>"}}));
    EXPECT_EQ(TestSqlScript::rows(db, QStringLiteral("select APP_ID, CODES from NCA_PAGECACHE_RESPONSE_CODES")),
              (QList<QStringList>{{"-1", "200"}}));
    db.close();
}
#endif
