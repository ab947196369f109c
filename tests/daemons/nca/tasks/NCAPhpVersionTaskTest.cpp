// Switching the node's active PHP version, the node profile and the PHP
// information page, against the internal web server's scripts served by
// `php -S`. Built twice: on SQLite (a single server) and, with
// KOVO_TEST_MARIADB, on the cluster's MySQL schema.
#include "TestEnvironment.h"
#include "KEventHandler.h"
#include "NCAClusterDbFixture.h"
#include "NCADaemonRestartEvent.h"
#include "NCAEventDispatcher.h"
#include "KException.h"
#include "NCANetwork.h"
#include "NCAPhpVersionTaskHandler.h"
#include "NCARestartManager.h"
#include "NCATask.h"
#include "NCATaskDispatchTable.h"
#include "TestPhpServer.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <unistd.h>
#include <zlib.h>

#ifdef KOVO_TEST_MARIADB
// Builds a three-node installation in a temporary tree, queues a task row, lets a second task
// object load and process it, then checks the results in the symlink, the tables, the log and the
// restart counter. SetUp has to finish the configuration, the version directories and the node
// rows before a test calls run(). The handlers fetch their data over HTTP from the fixture's PHP
// server, whose answers a test can override per script. The dispatch table, the restart manager
// and the network object outlive a fixture, so TearDown empties them before the base class takes
// the database away.
#define NCAPhpVersionTaskTest NCAPhpVersionTaskMariaDbTest
#endif

namespace
{
// The last of the three nodes SetUp inserts. Copies for the other members are therefore expected
// for nodes 1 and 2, and profile() has the same 3 written into its query.
const int THIS_NODE = 3;
const QStringList kStandIns{"eventd.sh", "taskd.sh", "apd.sh", "sessd.sh", "statsd.sh", "java_bridge.sh",
                            "nginx_restarter", "php-fpm.sh"};
/// Counts the web server's restarts (under FPM: PHP's restart events).
class RestartCounter : public KEventHandler
{
public:
    // Registers with the process-wide dispatcher, so the destructor has to disconnect with the
    // same event number and method, or the dispatcher would keep a handler that no longer exists.
    RestartCounter() : KEventHandler(NCAEventDispatcher::get()) { connectEvent(28, this, &RestartCounter::onRestart); }
    ~RestartCounter() override { disconnectEvent(28, this, &RestartCounter::onRestart); }
    void onRestart(NCADaemonRestartEvent&) { ++count; }
    int count = 0;
};
} // namespace

class NCAPhpVersionTaskTest : public NCAClusterDbFixture
{
protected:
    void SetUp() override
    {
        NCAClusterDbFixture::SetUp();
        // A failed ASSERT in the base SetUp returns from that function only; without this check
        // the setup would go on with a half-built fixture.
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(php.isReady());
        // Both variables are held by pointer so that TearDown can end them at a chosen moment,
        // after the restart manager is released.
        _tmpDir.reset(
            new TestEnvironmentVariable("KOVO_TMPDIR", QFile::encodeName(install.path(QStringLiteral("tmp")))));
        // The process ID gives test processes running side by side different values.
        _installationUid.reset(new TestEnvironmentVariable("INSTALLATION_UID", QByteArray::number(::getpid())));
        for (const QString& name : kStandIns) {
            // QFile::link() does not overwrite an existing name, so whatever the installation put
            // there has to go first.
            QFile::remove(install.path(QStringLiteral("bin/") + name));
            ASSERT_TRUE(QFile::link(QStringLiteral(CONTROL_STANDIN), install.path(QStringLiteral("bin/") + name)));
        }
        // The address and port send the task's requests for the node's own PHP scripts to the
        // fixture's server instead of a real web server.
        NCA::_config->_nodeId = THIS_NODE;
        NCA::_config->_userWebServerIp = QStringLiteral("127.0.0.1");
        NCA::_config->_userWebServerPort = php.port();
        NCARestartManager::get()->configure(install.root(), QStringLiteral("apache2"), QString());

        // Two installed versions with their binary and extension map (a
        // version's blueprint is seeded from it), one without, 8.1 active.
        QFile map(TestInstallation::sourceDir() + QStringLiteral("/tests/daemons/nca/data/kovo_extensions_map.json"));
        ASSERT_TRUE(map.open(QIODevice::ReadOnly));
        const QByteArray mapText = map.readAll();
        // Both directories link to the same PHP 8.2 binary. The directory name alone tells the
        // versions apart, so a check on the version PHP reports says nothing about which of them
        // is active.
        for (const char* version : {"8.1", "8.2"}) {
            install.writeFile(QStringLiteral("php/%1/share/kovo_extensions_map.json").arg(QLatin1String(version)),
                              mapText);
            ASSERT_TRUE(QDir().mkpath(install.path(QStringLiteral("php/%1/bin").arg(QLatin1String(version)))));
            ASSERT_TRUE(QFile::link(QStringLiteral("/usr/bin/php8.2"),
                                    install.path(QStringLiteral("php/%1/bin/php").arg(QLatin1String(version)))));
        }
        // 7.4 has a directory and a table row but no bin/php. It passes as a known version and
        // fails at the later check for its binary.
        ASSERT_TRUE(QDir().mkpath(install.path(QStringLiteral("php/7.4"))));
        // The target is an absolute path because activeTarget() is compared with full paths below
        // the installation.
        ASSERT_TRUE(QFile::link(install.path(QStringLiteral("php/8.1")), install.path(QStringLiteral("php/active"))));
        // A directory outside the versions that looks like one.
        ASSERT_TRUE(QDir().mkpath(install.path(QStringLiteral("x/bin"))));
        // With a PHP binary here, "../x" resolves from php/ to a directory that could be run. A
        // refusal must then come from checking the name, not from a missing file.
        ASSERT_TRUE(QFile::link(QStringLiteral("/usr/bin/php8.2"), install.path(QStringLiteral("x/bin/php"))));

        if (!isSqlite()) {
            // A cluster's GUI tables hold its users already: a blueprint made
            // on a member migrates nothing.
            sql(QStringLiteral("create table GUI_USERS (ID integer primary key auto_increment, NAME varchar(64), "
                               "PASSWORD varchar(128), ROLE varchar(32))"));
            sql(QStringLiteral("insert into GUI_USERS (NAME, PASSWORD, ROLE) values ('admin', 'x', 'administrator')"));
        }
        // The ACTIVE column has to agree with the link made above: 8.1 in both places.
        sql(QStringLiteral("insert into NCA_PHP_VERSIONS (PHP_VERSION_SHORT, ACTIVE) values ('7.4', 0), ('8.1', 1), "
                           "('8.2', 0)"));
        for (int id = 1; id <= 3; ++id)
            sql(QStringLiteral("insert into NCA_NODES (NODE_ID, NODE_NAME, NODE_IP, STATUS_CODE) values "
                               "(%1, 'n%1', '10.0.0.%1', 0)")
                    .arg(id));
        NCAPhpVersionTaskHandler::installAll();
    }
    void TearDown() override
    {
        // The dispatch table is static and would carry this suite's handlers into the next test;
        // the loop covers the task IDs from -1 to 82.
        for (int id = -1; id <= 82; ++id)
            NCATaskDispatchTable::remove(id);
        NCANetwork::get().closeAllConnections();
        NCARestartManager::release();
        _tmpDir.reset();
        _installationUid.reset();
        NCAClusterDbFixture::TearDown();
    }

    /// Queues a row and runs it as the main loop does; false when the
    /// dispatcher passed an exception on (its text in `error`).
    bool run(int taskId, int nodeId, const QByteArray& extraData, QString* error = nullptr)
    {
        // One object writes the row and another reads it back, so the task that runs holds what
        // the database stored, not what the test set in memory.
        NCATask task(*NCA::_config, nca->_context);
        task._taskId = taskId;
        task._nodeId = nodeId;
        task._extraData = extraData;
        task._auditId = 0;
        task.insert(conn);
        NCATask claimed(*NCA::_config, nca->_context);
        claimed.load(conn, false);
        // load() chooses the row itself. A row left over from an earlier step could be taken
        // instead, which is why tests delete the forwarded copies before they run again.
        EXPECT_EQ(claimed._taskId, taskId);
        try {
            claimed.process(*nca, *conn.Get());
        } catch (const KException& e) {
            // A caller that expects no exception may leave out `error`; the false result still
            // tells it that one came.
            if (error)
                *error = QString::fromUtf8(e.what());
            return false;
        }
        return true;
    }
    QString activeTarget() const
    {
        return QFileInfo(install.path(QStringLiteral("php/active"))).symLinkTarget();
    }
    QList<QStringList> versions()
    {
        // Sorting by version fixes the row order, so the expected lists can be written as 7.4,
        // 8.1, 8.2.
        return rows(QStringLiteral("select PHP_VERSION_SHORT, ACTIVE from NCA_PHP_VERSIONS order by PHP_VERSION_SHORT"));
    }
    int restarts() const { return counter.count; }
    QList<QStringList> profile()
    {
        // No row gives an empty list, while a row with empty columns gives one list of empty
        // strings; the tests rely on that difference.
        return rows(QStringLiteral("select OS, ARCH, WEBSERVER, PHPVERSION from NCA_NODES_PROFILE where NODE_ID = 3"));
    }

    TestPhpServer php;
    // A plain member, constructed anew with the fixture, so the count starts at 0 in each test and
    // adds up over the runs within it.
    RestartCounter counter;
    std::unique_ptr<TestEnvironmentVariable> _tmpDir;
    std::unique_ptr<TestEnvironmentVariable> _installationUid;
};

TEST_F(NCAPhpVersionTaskTest, TheSwitchRepointsTheLinkMarksTheVersionAndTellsTheOtherMembers)
{
    // Node -1 addresses the whole cluster: this node does the work and queues copies for the
    // others. The second half of the test uses node 3 and expects no copies.
    ASSERT_TRUE(run(75, -1, R"({"phpVersion":"8.2"})"));
    EXPECT_EQ(activeTarget(), install.path(QStringLiteral("php/8.2")));
    EXPECT_EQ(versions(), (QList<QStringList>{{"7.4", "0"}, {"8.1", "0"}, {"8.2", "1"}}));
    EXPECT_EQ(restarts(), 1);
    EXPECT_TRUE(log().contains(QStringLiteral("Active PHP version changed to 8.2")));
    // The profile comes from the node's own PHP (the test server's, 8.2).
    const QList<QStringList> written = profile();
    // An ASSERT, because the next two checks index into the row.
    ASSERT_EQ(written.size(), 1);
    EXPECT_EQ(written[0][0], QStringLiteral("Linux"));
    EXPECT_EQ(written[0][3], QStringLiteral("8.2"));
    // No extension rows for 8.2 yet: its blueprint is made.
    EXPECT_EQ(log().count(QStringLiteral("Creating blueprint...done")), 1);
    // The processed row itself is gone in both builds. A single server has nobody to tell, while
    // the cluster holds copies for nodes 1 and 2 with the payload unchanged.
    if (isSqlite())
        EXPECT_EQ(rows(QStringLiteral("select count(*) from NCA_TASKS")), (QList<QStringList>{{"0"}}));
    else
        EXPECT_EQ(rows(QStringLiteral("select NODE_ID, TASK_ID, EXTRA_DATA from NCA_TASKS order by NODE_ID")),
                  (QList<QStringList>{{"1", "75", R"({"phpVersion":"8.2"})"}, {"2", "75", R"({"phpVersion":"8.2"})"}}));

    // A copy for this node only, to the version already active: linked and
    // restarted again, not forwarded.
    sql(QStringLiteral("delete from NCA_TASKS"));
    
    ASSERT_TRUE(run(75, THIS_NODE, R"({"phpVersion":"8.2"})"));
    EXPECT_EQ(activeTarget(), install.path(QStringLiteral("php/8.2")));
    // The count includes the first switch: one restart then and one now, although 8.2 was already
    // active.
    EXPECT_EQ(restarts(), 2);
    EXPECT_EQ(rows(QStringLiteral("select count(*) from NCA_TASKS")), (QList<QStringList>{{"0"}}));
}

TEST_F(NCAPhpVersionTaskTest, AVersionThatIsNotAnInstalledOneIsRefusedAndNotForwarded)
{
    const struct
    {
        // The payloads fail at different stages. "active" exists under php/ as a link, and
        // "8.1/../../x" leads through a real version out to the x directory, so a plain test for
        // existence would accept both. The last three are a number instead of a string, a wrong
        // key, and JSON that is no object.
        QByteArray payload;
        const char* error;
    } cases[] = {
        {R"({"phpVersion":"../x"})", "is not an installed PHP version"},
        {R"({"phpVersion":"8.1/../../x"})", "is not an installed PHP version"},
        {R"({"phpVersion":"active"})", "is not an installed PHP version"},
        {R"({"phpVersion":"8.3"})", "is not an installed PHP version"},
        {R"({"phpVersion":""})", "is not an installed PHP version"},
        {R"({"phpVersion":"7.4"})", "does not exist. Cannot switch the PHP version"},
        {R"({"phpVersion":8.2})", "doSwitchPHPVersion:"},
        {R"({"version":"8.2"})", "doSwitchPHPVersion:"},
        {"8.2", "doSwitchPHPVersion:"},
    };
    for (const auto& c : cases) {
        // The log is emptied before each case, so a message from the previous payload cannot
        // satisfy this one.
        install.writeFile(QStringLiteral("var/log/nca.log"), QByteArray());
        // A refused version is logged and not thrown, so the task still counts as processed and
        // run() returns true.
        ASSERT_TRUE(run(75, -1, c.payload)) << c.payload.constData();
        const QString text = log();
        EXPECT_TRUE(text.contains(QString::fromLatin1(c.error))) << c.payload.constData();
        EXPECT_FALSE(text.contains(QStringLiteral("Active PHP version changed to"))) << c.payload.constData();
        EXPECT_FALSE(text.contains(QStringLiteral("Creating blueprint"))) << c.payload.constData();
    }
    // Checked once after the loop: had one of the nine payloads got through, the link, the ACTIVE
    // column, the restart count, the queue or the profile would show it.
    EXPECT_EQ(activeTarget(), install.path(QStringLiteral("php/8.1")));
    EXPECT_EQ(versions(), (QList<QStringList>{{"7.4", "0"}, {"8.1", "1"}, {"8.2", "0"}}));
    EXPECT_EQ(restarts(), 0);
    EXPECT_EQ(rows(QStringLiteral("select count(*) from NCA_TASKS")), (QList<QStringList>{{"0"}}));
    EXPECT_EQ(profile(), QList<QStringList>());
}

TEST_F(NCAPhpVersionTaskTest, TheProfileKeepsMajorAndMinorAndLeavesTheRowAloneWhenTheScriptFails)
{
    const struct
    {
        // What the profile script is made to answer. Keys may be absent or unknown: an absent one
        // leaves an empty column, and "extra" is ignored.
        QByteArray answer;
        QStringList row;
    } cases[] = {
        {R"({"os":"Linux","arch":"x86_64","phpversion":"8.2.7","webserver":"nginx","extra":1})",
         {"Linux", "x86_64", "nginx", "8.2"}},
        {R"({"webserver":"apache","phpversion":"8.3.10.1","os":"Darwin"})", {"Darwin", "", "apache", "8.3"}},
        {R"({"os":"Linux","phpversion":"unknown"})", {"Linux", "", "", "unknown"}},
        {R"({"os":"Linux","arch":"aarch64"})", {"Linux", "aarch64", "", ""}},
    };
    for (const auto& c : cases) {
        php.control(QStringLiteral("nca_node_profile"), QStringLiteral("body"), c.answer);
        NCAPhpVersionTaskHandler::writeNodeProfile(*NCA::_config, conn);
        // Comparing with a list of one row also shows that each pass replaces the node's row
        // instead of adding another.
        EXPECT_EQ(profile(), (QList<QStringList>{c.row})) << c.answer.constData();
    }
    // The body of the last case is still set, so it is the status alone that makes this call fail,
    // and the row of that case must survive.
    php.control(QStringLiteral("nca_node_profile"), QStringLiteral("status"), "500");
    NCAPhpVersionTaskHandler::writeNodeProfile(*NCA::_config, conn);
    EXPECT_EQ(profile(), (QList<QStringList>{{"Linux", "aarch64", "", ""}}));
    EXPECT_TRUE(log().contains(QStringLiteral("Unable to get node profile from")));
}

TEST_F(NCAPhpVersionTaskTest, ThePhpInformationPageIsStoredCompressedAsTheReply)
{
    QByteArray page("<html><body>");
    // Two hundred nearly equal lines compress well, which gives the size comparison below a clear
    // margin.
    for (int i = 0; i < 200; ++i)
        page += "<tr><td>directive_" + QByteArray::number(i) + "</td><td>value</td></tr>\n";
    page += "</body></html>";
    php.control(QStringLiteral("nca_php_info"), QStringLiteral("body"), page);
    ASSERT_TRUE(run(28, THIS_NODE, QByteArray()));
    const QList<QStringList> replies = rows(QStringLiteral("select TASK_ID, NODE_ID from NCA_REPLIES"));
    EXPECT_EQ(replies, (QList<QStringList>{{"28", "3"}}));
    {
        // The block ends the query before the table is emptied further down.
        QSqlQuery q(conn->getDatabase());
        ASSERT_TRUE(q.exec(QStringLiteral("select REPLY_BODY from NCA_REPLIES")) && q.next());
        const QByteArray stored = q.value(0).toByteArray();
        EXPECT_LT(stored.size(), page.size());
        // The 16 spare bytes let a slightly longer result unpack and then fail the comparison,
        // instead of ending in a buffer error.
        QByteArray plain(page.size() + 16, '\0');
        uLongf length = uLongf(plain.size());
        // The stored bytes are a bare zlib stream. Data from qCompress() would fail here, because
        // it starts with a four-byte length.
        ASSERT_EQ(::uncompress(reinterpret_cast<Bytef*>(plain.data()), &length,
                               reinterpret_cast<const Bytef*>(stored.constData()), uLong(stored.size())),
                  Z_OK);
        // uncompress() has replaced `length` with the number of bytes it wrote, so this drops the
        // spare ones.
        plain.resize(int(length));
        EXPECT_EQ(plain, page);
    }

    // A failing script: the error reaches the dispatcher, no reply, no row.
    sql(QStringLiteral("delete from NCA_REPLIES"));
    php.control(QStringLiteral("nca_php_info"), QStringLiteral("status"), "500");
    QString error;
    // Unlike a refused version, a failed fetch is thrown through process(), so run() returns false
    // and hands over the text.
    EXPECT_FALSE(run(28, THIS_NODE, QByteArray(), &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("Could not fetch PHP info."))) << error.toStdString();
    EXPECT_EQ(rows(QStringLiteral("select count(*) from NCA_REPLIES")), (QList<QStringList>{{"0"}}));
    // The task row is removed although the task failed, so it will not be run again.
    EXPECT_EQ(rows(QStringLiteral("select count(*) from NCA_TASKS")), (QList<QStringList>{{"0"}}));
}
