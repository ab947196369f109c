// The virtual-host tasks through the task dispatcher, on a node whose web
// server is the machine's real nginx (or Apache) running on a configuration of
// its own under the test's installation: validation, adding (also served by a
// real nginx), editing, deleting, redeploying, document roots and management
// for deployments. Built twice: on SQLite (a single server) and, with
// KOVO_TEST_MARIADB, on a MariaDB cluster schema with a second member.
#include "KException.h"
#include "NCAEventDispatcher.h"
#include "NCAPortValidator.h"
#include "NCARestartManager.h"
#include "NCATask.h"
#include "NCATaskDispatchTable.h"
#include "NCAVhostTaskHandler.h"
#include "NCAVhostsTestSupport.h"
#include "TestPhpServer.h"
#include "TestSqlScript.h"

#include "../vhosts/WebServersUnderTest.h"
#include "TestWait.h"

#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <unistd.h>

namespace
{
// The daemon fills in the ${...} placeholders when it writes a host's file, while the stored
// TEMPLATE column is compared byte for byte with this text. The wildcard include is fine for a new
// host: nginx accepts a pattern that matches no file, whereas a plain include of an absent file
// would fail its test.
const QByteArray kNginxTemplate = "server {\n"
                                  "    listen 127.0.0.1:${port};\n"
                                  "    server_name ${vhost};\n"
                                  "    root \"${docroot}\";\n"
                                  "    include \"${aliasdir}/*.conf\";\n"
                                  "}\n";

// Quoted as the document root test expects it: after a move that test looks for DocumentRoot "<new
// root>" in the stored text, so dropping the quotes here would break it.
const QByteArray kApacheTemplate = "<VirtualHost 127.0.0.1:${port}>\n"
                                   "    ServerName ${vhost}\n"
                                   "    DocumentRoot \"${docroot}\"\n"
                                   "</VirtualHost>\n";

int freePort()
{
    // Port 0 makes the system pick an unused port. The listener closes when the function returns,
    // which is what lets nginx or Apache bind the number afterwards; nothing holds it in between.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

/// Records the events of the virtual-host tasks (host name, or "-" without one).
class TaskEventRecorder : public KEventHandler
{
public:
    explicit TaskEventRecorder(KEventDispatcher* bus) : KEventHandler(bus)
    {
        // Constructor and destructor walk the same ids() list, so what is connected here is
        // exactly what is disconnected there. An id absent from the list is not recorded, and an
        // empty `events` then says nothing about it.
        for (int id : ids())
            connectEvent(id, this, &TaskEventRecorder::onEvent);
    }
    ~TaskEventRecorder() override
    {
        for (int id : ids())
            disconnectEvent(id, this, &TaskEventRecorder::onEvent);
    }
    void onEvent(NCAVHostEvent& event)
    {
        // One string per event, for example "79 shop.test" after an add, or "89 -" when a task
        // names an id that has no host record. The tests compare whole lists, so order and
        // duplicates count too.
        events << QStringLiteral("%1 %2").arg(event._eventId).arg(event._vhost ? event._vhost->NAME : QStringLiteral("-"));
        // Appended in step with `events`, so the same index in both lists belongs to the same
        // event.
        texts << event._text;
    }
    QStringList events;
    QStringList texts;

private:
    static QList<int> ids() { return {79, 80, 81, 84, 85, 86, 88, 89, 90, 91}; }
};

// Fixture that plays both the GUI and the node. A test queues a payload with runTask(), which
// claims and dispatches it, then looks at the reply row, the host tables, the files in sites.d,
// the node's status, the recorded events and the tasks left for the other member. The two
// QTemporaryDir members outlive TearDown(), so the nginx script and its pid file are still there
// when the server is stopped.
class NCAVhostTaskTest : public NCAVhostsFixture
{
protected:
    void SetUp() override
    {
        // Whatever a host's paths resolve against, it is never the checkout.
        previousDir = QDir::currentPath();
        ASSERT_TRUE(scratch.isValid());
        QDir::setCurrent(scratch.path());
        NCAVhostsFixture::SetUp();
        // A fatal assertion in the base SetUp() leaves just that function, so it has to be asked
        // for here; otherwise the code below would go on with a half-built installation.
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(web.isValid());
        // The node's web server: the real nginx on a configuration that
        // includes this installation's sites.d, never the system's.
        const QByteArray d = web.path().toUtf8();
        // nginx does not create the directory of its error log. Writing an empty file there makes
        // sure that logs/ exists before the first configuration test or start.
        TestFiles::write(web.filePath(QStringLiteral("logs/.keep")), "");
        TestFiles::write(web.filePath(QStringLiteral("nginx.conf")),
                         QByteArray(::geteuid() == 0 ? "user root;\n" : "") + "pid " + d + "/nginx.pid;\nerror_log " + d +
                             "/logs/error.log;\nevents {}\nhttp {\n    access_log off;\n    include " +
                             sited().toUtf8() + "/*.conf;\n}\n");
        // A wrapper script in place of the binary: -p and -c pin the prefix and the configuration,
        // and "$@" passes on what the caller adds. The daemon's configuration tests, startNginx()
        // and "-s stop" thus all address the same private instance.
        nginx = WebServersUnderTest::writeScript(web.filePath(QStringLiteral("nginx")),
                                                 "exec " + WebServersUnderTest::nginx().toUtf8() + " -p '" + d +
                                                     "' -c '" + d + "/nginx.conf' \"$@\"\n");
        // A static setting that outlives the fixture, which is why TearDown() puts the plain nginx
        // program back.
        NCAVhost::setNginxProgram(nginx);
        // Has to be the file the wrapper script passes with -c, because the check for missing
        // includes reads this path while nginx reads the other.
        config->_webServerConfigFile = web.filePath(QStringLiteral("nginx.conf"));
        config->_phpFpm = false;

        // Two nodes in both builds, so that a task can be run as node 2 on SQLite as well. Status
        // 0 is the starting point from which the tests see a change to 3.
        for (int id = 1; id <= 2; ++id)
            sql(QStringLiteral("insert into NCA_NODES (NODE_ID, NODE_NAME, NODE_IP, STATUS_CODE) values "
                               "(%1, 'n%1', '10.0.0.%1', 0)")
                    .arg(id));
        NCAVhostTaskHandler::installAll();
        NCARestartManager::get()->setState(0);
        // Connected last, so events from the preparation above do not end up in a test's list.
        recorder.reset(new TaskEventRecorder(NCAEventDispatcher::get()));
    }
    void TearDown() override
    {
        // The reverse of SetUp(): the recorder disconnects its handlers and nginx is stopped
        // before the handlers, the restart manager and the base fixture go away.
        recorder.reset();
        stopNginx();
        // Takes the virtual-host handlers out of the dispatch table, which is shared by the tests
        // in this process. The range spans the task ids run here, from 43 (add) to 55 (restore
        // document root).
        for (int id = 43; id <= 55; ++id)
            NCATaskDispatchTable::remove(id);
        NCAVhost::setNginxProgram(WebServersUnderTest::nginx());
        NCARestartManager::release();
        NCAVhostsFixture::TearDown();
        // Leaves the scratch directory before its QTemporaryDir member is destroyed, which would
        // otherwise delete the process's working directory.
        QDir::setCurrent(previousDir);
    }

    /// Switches the node to Apache: the real apache2ctl on a configuration of
    /// its own that includes sites.d.
    void useApache()
    {
        const QString dir = web.filePath(QStringLiteral("apache"));
        // Writes a configuration under `dir` and returns the control program to call. It needs a
        // port of its own because Apache listens there besides the ports of the hosts under test.
        config->_apacheCtl = WebServersUnderTest::apache(dir, sited(), freePort());
        config->_webServerType = QStringLiteral("apache");
        // The server type is a constructor argument, so the info object is replaced as a whole,
        // and the version has to be set again on the new one. Call useApache() before adding hosts
        // that are meant for Apache.
        config->_serverInfo = KovoServerInfo(install.root(), QStringLiteral("apache"));
        config->_serverInfo.setApacheVersion(2040);
        config->_webServerConfigFile = dir + QStringLiteral("/conf/apache2.conf");
    }

    static QByteArray entries(const QList<QJsonObject>& list)
    {
        // The tasks take a JSON array even for one host. Compact output keeps the payload on one
        // line, as it is stored in EXTRA_DATA.
        QJsonArray array;
        for (const QJsonObject& object : list)
            array.append(object);
        return QJsonDocument(array).toJson(QJsonDocument::Compact);
    }
    static QJsonObject entry(const QString& name, int port, const QByteArray& templateText = kNginxTemplate)
    {
        // The smallest payload for a new host. Tests insert further keys such as forceCreate or
        // is_deployment into the returned object before wrapping it with entries().
        return QJsonObject{{QStringLiteral("name"), name},
                           {QStringLiteral("port"), port},
                           {QStringLiteral("template"), QString::fromUtf8(templateText)}};
    }

    /// Queues the task as the GUI does (node -1) or for a node, claims it as
    /// `nodeId` and runs it through the dispatcher. False when the handler's
    /// exception reached the caller (its text in lastError).
    bool runTask(int taskId, const QByteArray& extraData, int queuedFor = -1, int nodeId = 1)
    {
        // A copy, so that acting as node 2 for one task does not change the node id in the
        // fixture's own configuration.
        NCAConfig nodeConfig(*config);
        nodeConfig._nodeId = nodeId;
        NCATask task(nodeConfig, nca->_context);
        task._taskId = taskId;
        task._nodeId = queuedFor;
        task._extraData = extraData;
        task._auditId = 0;
        task.insert(conn);
        // A second object loads the task from the database, so the payload makes the round trip
        // through the table and the claim has to match the node, as in the daemon.
        NCATask claimed(nodeConfig, nca->_context);
        claimed.load(conn, false);
        // Guards against claiming a task that was still waiting. In the cluster build an add
        // leaves a copy for node 2, which is why the tests empty NCA_TASKS between steps. A
        // leftover with the same id would pass this check.
        if (claimed._taskId != taskId) {
            ADD_FAILURE() << "claimed task " << claimed._taskId;
            return false;
        }
        // Stored before process() runs, so that reply() also finds the answer of a task whose
        // handler threw, as the SSL test needs.
        lastSequence = claimed._sequence;
        lastError.clear();
        try {
            // A true result does not mean that the request was granted. Refusals arrive in the
            // reply, and some failures are logged by the dispatcher without reaching the caller;
            // an exception that does come through gives false.
            claimed.process(*nca, *conn.Get());
        } catch (const KException& e) {
            lastError = QString::fromLocal8Bit(e.what());
            return false;
        }
        return true;
    }
    /// The reply of the last task; empty without one.
    QJsonObject reply()
    {
        const QList<QStringList> found = rows(
            QStringLiteral("select REPLY_BODY from NCA_REPLIES where NCA_TASKS_SEQUENCE=%1").arg(lastSequence));
        // An empty object stands for "no reply row", which tests check with isEmpty(). A reply
        // with an empty message still has its two keys and is not mistaken for it.
        if (found.isEmpty())
            return QJsonObject();
        return QJsonDocument::fromJson(found.first().first().toUtf8()).object();
    }
    static QJsonObject result(int code, const QString& message = QString())
    {
        // Builds the message key even when there is no text, because EXPECT_EQ compares whole
        // objects: a reply lacking the key would not equal result(1).
        return QJsonObject{{QStringLiteral("success"), code}, {QStringLiteral("message"), message}};
    }
    // Code 0 is a real answer (refused), so a missing reply yields -1 to keep the two apart.
    int replyCode() { return reply().value(QStringLiteral("success")).toInt(-1); }
    QString replyMessage() { return reply().value(QStringLiteral("message")).toString(); }
    QList<QStringList> queued()
    {
        // A processed task has left the table, so what remains are the copies queued for other
        // members. Sequence order makes first() the oldest.
        return rows(QStringLiteral("select TASK_ID, NODE_ID, EXTRA_DATA from NCA_TASKS order by NCA_TASKS_SEQUENCE"));
    }
    QString nodeStatus(int node)
    {
        const QList<QStringList> found =
            rows(QStringLiteral("select STATUS_CODE from NCA_NODES where NODE_ID=%1").arg(node));
        // Compared as text, with an empty string for a missing node, so absence is not confused
        // with status 0.
        return found.isEmpty() ? QString() : found.first().first();
    }
    void resetNodeStatus()
    {
        // The change of status shows in two places, the node's row and the restart manager's
        // state; both are cleared so that the next step can prove it set them, or left them alone.
        sql(QStringLiteral("update NCA_NODES set STATUS_CODE=0"));
        NCARestartManager::get()->setState(0);
    }
    QStringList sitesFiles() const
    {
        // Sorted by name, so the result can be compared with a fixed list. Files that do not end
        // in .conf are not listed, just as the servers do not include them.
        return QDir(sited()).entryList({QStringLiteral("*.conf")}, QDir::Files, QDir::Name);
    }
    QString hostFile(const QString& name, int port) const
    {
        // Spells out the daemon's naming scheme: shop.test on port 8080 becomes
        // vhost_http_shop.test_8080.conf. The test compares it with the stored CONFIG_FILE.
        return QStringLiteral("%1/vhost_http_%2_%3.conf").arg(sited(), name).arg(port);
    }
    QString docroot(const QString& name, int port) const
    {
        // For shop.test on port 8080 this gives var/apps/http/shop.test/8080/_docroot_ under the
        // installation, the root a host gets when its template uses ${docroot}.
        return install.path(QStringLiteral("var/apps/http/%1/%2/_docroot_").arg(name).arg(port));
    }
    /// Adds a product host through task 43 and returns its stored record.
    QSharedPointer<NCAVhost> addHost(const QString& name, int port, const QByteArray& templateText = kNginxTemplate)
    {
        // EXPECT instead of ASSERT, because a fatal assertion cannot return from a function that
        // yields a value. Callers therefore assert the returned pointer before they use it.
        EXPECT_TRUE(runTask(43, entries({entry(name, port, templateText)}))) << lastError.toStdString();
        EXPECT_EQ(reply(), result(1)) << replyMessage().toStdString();
        QSharedPointer<NCAVhost> vhost = NCAVhost::loadByNameAndPort(conn, name, port, NCA_LOG);
        EXPECT_TRUE(vhost);
        // Erases the traces of the add: the copy for the second member, which the next runTask()
        // could claim, the status marks, and the recorded event 79. A test can then compare with
        // what its own step causes.
        sql(QStringLiteral("delete from NCA_TASKS"));
        resetNodeStatus();
        recorder->events.clear();
        recorder->texts.clear();
        return vhost;
    }

    void startNginx()
    {
        QProcess process;
        // Without arguments the script starts nginx as a daemon, so the process waited for is the
        // one that ends once the server is in the background. Exit code 0 also means that nginx
        // accepted the complete configuration, sites.d included.
        process.start(nginx, QStringList());
        ASSERT_TRUE(process.waitForFinished(10000));
        ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        nginxStarted = true;
    }
    void stopNginx()
    {
        // TearDown() calls this for tests that did not start a server too; they return here at
        // once.
        if (!nginxStarted)
            return;
        QProcess::execute(nginx, {QStringLiteral("-s"), QStringLiteral("stop")});
        // The master removes its pid file when it has ended.
        TestWait::waitUntil([&] { return !QFileInfo::exists(web.filePath(QStringLiteral("nginx.pid"))); }, 5000, 50);
        nginxStarted = false;
    }
    /// GET of `path` on 127.0.0.1:port with the Host header; the whole answer.
    static QByteArray get(int port, const QString& host, const QString& path)
    {
        // Retries while the server is still coming up: up to 200 ms for a connection plus a pause
        // of 50 ms, a hundred times, so about 25 seconds at the most before it gives up.
        for (int i = 0; i < 100; ++i) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, quint16(port));
            if (!socket.waitForConnected(200)) {
                QThread::msleep(50);
                continue;
            }
            // HTTP/1.0 keeps the reply simple: the server closes the connection after it and does
            // not use chunked encoding, so the body can be compared as it comes.
            socket.write(QStringLiteral("GET %1 HTTP/1.0\r\nHost: %2\r\n\r\n").arg(path, host).toUtf8());
            QByteArray answer;
            // Ends when the server closes the connection, or after 3 seconds without data.
            while (socket.waitForReadyRead(3000))
                answer += socket.readAll();
            return answer;
        }
        return QByteArray();
    }

    QTemporaryDir scratch;
    QString previousDir;
    QTemporaryDir web;
    // Path of the wrapper script written in SetUp(), not of the nginx binary.
    QString nginx;
    bool nginxStarted = false;
    std::unique_ptr<TaskEventRecorder> recorder;
    // Sequence of the task that ran last, the key by which reply() finds its row; -1 until the
    // first one has run.
    int lastSequence = -1;
    QString lastError;
};
} // namespace

// --- Validation ------------------------------------------------------------------------------------

TEST_F(NCAVhostTaskTest, ValidationRepliesTheCodesOfTheRealConfigTest)
{
    // Asked of the validator itself, so the test follows the ports this installation really
    // reserves instead of repeating a number.
    const int reserved = *NCAPortValidator(conn, &config->_serverInfo).reservedPorts().begin();
    const int port = freePort();
    struct Case
    {
        const char* what;
        QByteArray payload;
        QJsonObject expected;
    };
    const Case cases[] = {
        {"valid host", entries({entry(QStringLiteral("ok.test"), port)}), result(1)},
        {"empty list", "[]", result(1)},
        {"reserved port", entries({entry(QStringLiteral("ok.test"), reserved)}),
         result(0, QStringLiteral("Port %1 is reserved by Kovo Server").arg(reserved))},
        {"only the first entry counts",
         entries({entry(QStringLiteral("ok.test"), port), entry(QStringLiteral("x.test"), port, "server {\n")}),
         result(1)},
    };
    // Granted and refused cases alike make runTask() return true; the verdict is in the reply. The
    // last case has an unclosed second entry and still gets 1, which shows that validation stops
    // at the first entry.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(runTask(48, c.payload)) << lastError.toStdString();
        EXPECT_EQ(reply(), c.expected);
    }

    // What nginx itself refuses comes back with its output.
    ASSERT_TRUE(runTask(48, entries({entry(QStringLiteral("bad.test"), port,
                                           "server {\n    listen 127.0.0.1:${port};\n    bogus_directive on;\n}\n")})));
    EXPECT_EQ(replyCode(), 0);
    EXPECT_TRUE(replyMessage().contains(QLatin1String("bogus_directive"))) << replyMessage().toStdString();

    // An unreadable payload gets no reply; nothing of the copies stays behind.
    ASSERT_TRUE(runTask(48, "not json"));
    EXPECT_TRUE(reply().isEmpty());
    EXPECT_TRUE(sitesFiles().isEmpty()) << sitesFiles().join(QLatin1Char(' ')).toStdString();
    // Validation neither stores the host nor forwards the task: both tables stay empty, in the
    // cluster build as well.
    EXPECT_TRUE(rows(QStringLiteral("select * from NCA_VHOSTS")).isEmpty());
    EXPECT_TRUE(queued().isEmpty());
}

TEST_F(NCAVhostTaskTest, AConfigurationThatNamesAMissingFileFallsBackToTheBuiltInTest)
{
    const QString missing = web.filePath(QStringLiteral("gone/extra.conf"));
    // Replaces the node's configuration by one with an include that cannot be resolved. A full
    // path without wildcard is needed here, since nginx ignores a pattern that matches nothing.
    TestFiles::write(config->_webServerConfigFile,
                     "events {}\nhttp {\n    include " + sited().toUtf8() + "/*.conf;\n    include " +
                         missing.toUtf8() + ";\n}\n");
    // This task is not queued; it just carries the configuration into the direct call. `rc` and
    // `file` are filled by the call and tell which include was missing.
    NCATask task(*config, nca->_context);
    QString reason, file;
    int rc = -1;
    EXPECT_FALSE(NCAVhostTaskHandler::canRunConfigTest(task, reason, rc, file));
    EXPECT_EQ(rc, int(NCAVhost::RC_FILE_NOT_FOUND));
    EXPECT_EQ(file, missing);
    EXPECT_FALSE(reason.isEmpty());

    // nginx would refuse the whole configuration; the built-in test judges the host alone.
    const int port = freePort();
    ASSERT_TRUE(runTask(48, entries({entry(QStringLiteral("ok.test"), port)})));
    EXPECT_EQ(reply(), result(1));
    // Two braces are opened and one is closed: the "}" ends the location and leaves the server
    // block open. The built-in test finds no complete host and says so in its own words, which
    // shows that nginx was not asked.
    ASSERT_TRUE(runTask(48, entries({entry(QStringLiteral("open.test"), port,
                                           "server {\n    listen 127.0.0.1:${port};\n    location / {\n}\n")})));
    EXPECT_EQ(reply(), result(0, QStringLiteral("Could not find any vhost. Maybe a missing '}'?")));
}

TEST_F(NCAVhostTaskTest, ApacheHostsAreValidatedByTheRealApacheConfigTest)
{
    useApache();
    const int port = freePort();
    // Same task as on nginx; the configured server type decides which program gives the verdict.
    ASSERT_TRUE(runTask(48, entries({entry(QStringLiteral("ok.test"), port, kApacheTemplate)})));
    EXPECT_EQ(reply(), result(1));
    ASSERT_TRUE(runTask(48, entries({entry(QStringLiteral("bad.test"), port,
                                           "<VirtualHost 127.0.0.1:${port}>\n    BogusDirective on\n</VirtualHost>\n")})));
    EXPECT_EQ(replyCode(), 0);
    EXPECT_TRUE(replyMessage().contains(QLatin1String("BogusDirective"))) << replyMessage().toStdString();
    EXPECT_TRUE(sitesFiles().isEmpty());

    // Apache warns about a document root that does not exist: only "all" fails on it.
    const QByteArray missingRoot = "<VirtualHost 127.0.0.1:${port}>\n    ServerName ${vhost}\n"
                                   "    DocumentRoot \"/nonexistent/kovo-root\"\n</VirtualHost>\n";
    config->_webServerErrorReportingLevel = QStringLiteral("errors");
    ASSERT_TRUE(runTask(48, entries({entry(QStringLiteral("warn.test"), port, missingRoot)})));
    // At level "errors" the warning does not count and the host is valid; the same payload at
    // "all" below gets code 0 with the warning as its message.
    EXPECT_EQ(reply(), result(1));
    config->_webServerErrorReportingLevel = QStringLiteral("all");
    ASSERT_TRUE(runTask(48, entries({entry(QStringLiteral("warn.test"), port, missingRoot)})));
    EXPECT_EQ(replyCode(), 0);
    EXPECT_TRUE(replyMessage().contains(QLatin1String("Warning"))) << replyMessage().toStdString();
    // Back to the lower level, so the cases that follow are not decided by warnings.
    config->_webServerErrorReportingLevel = QStringLiteral("errors");

    // A control program that cannot run gives no verdict: validation answers 2,
    // and adding creates the host and answers 2, both with the output.
    config->_apacheCtl = web.filePath(QStringLiteral("missing/apache2ctl"));
    ASSERT_TRUE(runTask(48, entries({entry(QStringLiteral("ok.test"), port, kApacheTemplate)})));
    EXPECT_EQ(replyCode(), 2);
    EXPECT_TRUE(replyMessage().contains(QLatin1String("missing/apache2ctl"))) << replyMessage().toStdString();
    // Calls the task directly because addHost() expects code 1. Here the host is created although
    // it could not be tested, and 2 tells the GUI so.
    ASSERT_TRUE(runTask(43, entries({entry(QStringLiteral("ok.test"), port, kApacheTemplate)}))) << lastError.toStdString();
    EXPECT_EQ(replyCode(), 2);
    EXPECT_TRUE(replyMessage().contains(QLatin1String("missing/apache2ctl")));
    // hostNames() gives name and owner: 1 for a host the product created, 0 for a user's, 2 for a
    // user's host under management. nodeRows() gives name, node and the status on that node, which
    // is 2 after the file was written.
    EXPECT_EQ(hostNames(), QStringList{QStringLiteral("ok.test:1")});
    EXPECT_EQ(nodeRows(), QStringList{QStringLiteral("ok.test:1:2")});
    EXPECT_EQ(nodeStatus(1), QStringLiteral("3"));
}

TEST_F(NCAVhostTaskTest, SslCheckAsksApacheForItsModulesAndLooksForTheFiles)
{
    // The contents are dummies, which suffices because the task looks for the files and does not
    // parse them.
    install.writeFile(QStringLiteral("etc/ssl/site.crt"), "crt");
    install.writeFile(QStringLiteral("etc/ssl/site.key"), "key");
    const QString crt = install.path(QStringLiteral("etc/ssl/site.crt"));
    const QString key = install.path(QStringLiteral("etc/ssl/site.key"));
    const QString absent = install.path(QStringLiteral("etc/ssl/absent.pem"));
    // The chain is passed as a pointer to tell two payloads apart: nullptr leaves the key out,
    // while a pointer to an empty string sends the key with an empty value. Both have to be
    // accepted.
    const auto files = [](const QString& c, const QString& k, const QString* chain) {
        QJsonObject object{{QStringLiteral("ssl_certificate"), c}, {QStringLiteral("ssl_certificate_key"), k}};
        if (chain)
            object.insert(QStringLiteral("ssl_certificate_chain"), *chain);
        return entries({object});
    };
    const QString empty;

    // nginx: no module question, only the files.
    struct Case
    {
        const char* what;
        QByteArray payload;
        QJsonObject expected;
    };
    // A missing file gives code 6 with its path as the message, so the GUI can name it. A payload
    // that is empty or cannot be parsed names no files and gets 1.
    const Case onNginx[] = {
        {"all present, empty chain skipped", files(crt, key, &empty), result(1)},
        {"missing key", files(crt, absent, nullptr), result(6, absent)},
        {"missing chain", files(crt, key, &absent), result(6, absent)},
        {"empty payload", "", result(1)},
        {"not JSON", "{", result(1)},
    };
    for (const Case& c : onNginx) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(runTask(54, c.payload)) << lastError.toStdString();
        EXPECT_EQ(reply(), c.expected);
    }

    // Apache: the internal web server's page must name mod_ssl.
    TestPhpServer php;
    ASSERT_TRUE(php.isReady());
    useApache();
    // Points the daemon's module query at the test's PHP server, whose page body each step below
    // sets.
    config->_userWebServerIp = QStringLiteral("127.0.0.1");
    config->_userWebServerPort = php.port();
    php.control(QStringLiteral("nca_loaded_modules"), QStringLiteral("body"), "core\nmod_so\nmod_ssl\n");
    // mod_ssl is listed, so the check goes on to the files and reports the absent key. The next
    // step has both files but not the module and gets 7.
    ASSERT_TRUE(runTask(54, files(crt, absent, nullptr)));
    EXPECT_EQ(reply(), result(6, absent));
    php.control(QStringLiteral("nca_loaded_modules"), QStringLiteral("body"), "core\nmod_so\n");
    ASSERT_TRUE(runTask(54, files(crt, key, nullptr)));
    EXPECT_EQ(reply(), result(7));
    // One query for each of the two tasks: the module list is fetched anew, otherwise the second
    // step would still have seen mod_ssl.
    EXPECT_GE(php.queries(QStringLiteral("nca_loaded_modules")).size(), 2);

    // A page that cannot be fetched: the GUI still gets its answer, the error goes to the dispatcher.
    php.control(QStringLiteral("nca_loaded_modules"), QStringLiteral("status"), "500");
    // The exception and the reply exist side by side: runTask() returns false, yet a row with code
    // 1 was written for this task.
    EXPECT_FALSE(runTask(54, files(crt, key, nullptr)));
    EXPECT_TRUE(lastError.startsWith(QLatin1String("Error occured while calling URL"))) << lastError.toStdString();
    EXPECT_EQ(reply(), result(1));
    EXPECT_TRUE(queued().isEmpty());
}

// --- Adding ----------------------------------------------------------------------------------------

TEST_F(NCAVhostTaskTest, AddingCreatesStoresAndMarksTheNodeAndARealNginxServesTheHost)
{
    const int port = freePort();
    ASSERT_TRUE(runTask(43, entries({entry(QStringLiteral("shop.test"), port)}))) << lastError.toStdString();
    EXPECT_EQ(reply(), result(1));

    const QString file = hostFile(QStringLiteral("shop.test"), port);
    EXPECT_EQ(sitesFiles(), QStringList{QFileInfo(file).fileName()});
    EXPECT_EQ(hostNames(), QStringList{QStringLiteral("shop.test:1")});
    EXPECT_EQ(rows(QStringLiteral("select HOSTNAME, PORT from NCA_VHOSTS_BINDINGS")),
              (QList<QStringList>{{QStringLiteral("shop.test"), QString::number(port)}}));
    EXPECT_EQ(nodeRows(), QStringList{QStringLiteral("shop.test:1:2")});
    const QSharedPointer<NCAVhost> stored = NCAVhost::loadByNameAndPort(conn, QStringLiteral("shop.test"), port, NCA_LOG);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->CONFIG_FILE, file);
    // File and stored text must be identical, because other members write their file from the row.
    EXPECT_EQ(stored->TEXT.toUtf8(), TestFiles::read(file));
    // The template is stored with its placeholders, and TEXT holds the expanded form.
    EXPECT_EQ(stored->TEMPLATE.toUtf8(), kNginxTemplate);
    EXPECT_EQ(stored->REAL_DOCUMENT_ROOT, docroot(QStringLiteral("shop.test"), port));
    EXPECT_EQ(nodeStatus(1), QStringLiteral("3"));
    // The add marks the node twice, in its database row and in the restart manager, since the web
    // server has yet to load the new file.
    EXPECT_EQ(NCARestartManager::get()->state(), 2);
    EXPECT_EQ(recorder->events, QStringList{QStringLiteral("79 shop.test")});

    if (isSqlite()) {
        EXPECT_TRUE(queued().isEmpty());
    } else {
        // The other member gets the stored id only, and writes the host from the shared row.
        const QList<QStringList> copies = queued();
        ASSERT_EQ(copies.size(), 1);
        EXPECT_EQ(copies.first().mid(0, 2), (QStringList{QStringLiteral("43"), QStringLiteral("2")}));
        // The copy identifies the host by vhostId alone; an empty name, port -1 and no SSL are
        // filler values. The template is not sent along.
        EXPECT_EQ(QJsonDocument::fromJson(copies.first().at(2).toUtf8()).array(),
                  (QJsonArray{QJsonObject{{QStringLiteral("name"), QString()},
                                          {QStringLiteral("port"), -1},
                                          {QStringLiteral("ssl_support"), false},
                                          {QStringLiteral("vhostId"), stored->ID}}}));
        // Both members share one installation in this test. Without removing the file, the one
        // written by node 1 would pass for the work of node 2.
        QFile::remove(file);
        sql(QStringLiteral("delete from NCA_TASKS"));
        // Queued for node 2 and claimed as node 2, the payload being exactly what node 1 had
        // queued.
        ASSERT_TRUE(runTask(43, copies.first().at(2).toUtf8(), 2, 2)) << lastError.toStdString();
        EXPECT_EQ(TestFiles::read(file), stored->TEXT.toUtf8());
        EXPECT_EQ(nodeRows(), (QStringList{QStringLiteral("shop.test:1:2"), QStringLiteral("shop.test:2:2")}));
        EXPECT_EQ(nodeStatus(2), QStringLiteral("3"));
        EXPECT_TRUE(queued().isEmpty()) << "members send no copies";
        EXPECT_EQ(rows(QStringLiteral("select count(*) from NCA_REPLIES")).first().first(), QStringLiteral("1"))
            << "members send no reply";
    }

    // The web server serves the new host's document root.
    TestFiles::write(docroot(QStringLiteral("shop.test"), port) + QStringLiteral("/index.html"), "hello from shop\n");
    // Started after the host was added, so nginx reads the new file at startup and no reload is
    // needed.
    startNginx();
    const QByteArray answer = get(port, QStringLiteral("shop.test"), QStringLiteral("/index.html"));
    // nginx names HTTP/1.1 in its status line even when the request was HTTP/1.0.
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.toStdString();
    EXPECT_TRUE(answer.endsWith("hello from shop\n")) << answer.toStdString();
}

TEST_F(NCAVhostTaskTest, AddingRefusesWithoutWritingAnything)
{
    const int port = freePort();
    const int reserved = *NCAPortValidator(conn, &config->_serverInfo).reservedPorts().begin();
    const QByteArray broken =
        "server {\n    listen 127.0.0.1:${port};\n    server_name ${vhost};\n    bogus_directive on;\n}\n";
    // nginx accepts a server block without server_name, so this case fails on the missing name and
    // not on the configuration test.
    const QByteArray noName = "server {\n    listen 127.0.0.1:${port};\n    root /tmp;\n}\n";
    QJsonObject forcedReserved = entry(QStringLiteral("a.test"), reserved);
    // forceCreate skips the web server's test but not the port check, as the second case shows.
    forcedReserved.insert(QStringLiteral("forceCreate"), true);
    struct Case
    {
        const char* what;
        QByteArray payload;
        QString message;
    };
    const Case cases[] = {
        {"reserved port", entries({entry(QStringLiteral("a.test"), reserved)}),
         QStringLiteral("Port %1 is already used by Kovo Server").arg(reserved)},
        {"reserved port also when forced", entries({forcedReserved}),
         QStringLiteral("Port %1 is already used by Kovo Server").arg(reserved)},
        {"no server name", entries({entry(QStringLiteral("a.test"), port, noName)}),
         QStringLiteral("Empty vhost name provided")},
        {"the test fails", entries({entry(QStringLiteral("a.test"), port, broken)}), QString()},
        {"the second entry fails the test",
         entries({entry(QStringLiteral("a.test"), port), entry(QStringLiteral("b.test"), port, broken)}), QString()},
    };
    // A refused case must leave no trace, which also lets the cases run one after the other
    // without cleaning up. An empty `message` in the table means that the server's own output is
    // expected, recognised by the unknown directive.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(runTask(43, c.payload)) << lastError.toStdString();
        EXPECT_EQ(replyCode(), 0);
        if (!c.message.isEmpty())
            EXPECT_EQ(replyMessage(), c.message);
        else
            EXPECT_TRUE(replyMessage().contains(QLatin1String("bogus_directive"))) << replyMessage().toStdString();
        EXPECT_TRUE(sitesFiles().isEmpty()) << sitesFiles().join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(rows(QStringLiteral("select * from NCA_VHOSTS")).isEmpty());
        EXPECT_TRUE(queued().isEmpty());
        EXPECT_EQ(nodeStatus(1), QStringLiteral("0"));
        EXPECT_TRUE(recorder->events.isEmpty());
    }

    // An unsafe name is refused before anything is written; the dispatcher logs it.
    ASSERT_TRUE(runTask(43, entries({entry(QStringLiteral("../../etc"), port)})));
    EXPECT_TRUE(logged().contains(QLatin1String("Failed to add new vhost: Invalid virtual host name")));
    EXPECT_TRUE(reply().isEmpty());
    EXPECT_TRUE(sitesFiles().isEmpty());
}

TEST_F(NCAVhostTaskTest, AddingWithTwoEntriesWritesTheFirstForcedOrForADeployment)
{
    const int port = freePort();
    // Both are validated, only the first is written.
    ASSERT_TRUE(runTask(43, entries({entry(QStringLiteral("one.test"), port), entry(QStringLiteral("two.test"), port)})));
    EXPECT_EQ(reply(), result(1));
    // The second entry gets neither a row nor a file, although a broken second entry would have
    // refused the whole task, as the test above shows.
    EXPECT_EQ(hostNames(), QStringList{QStringLiteral("one.test:1")});
    EXPECT_EQ(sitesFiles(), QStringList{QFileInfo(hostFile(QStringLiteral("one.test"), port)).fileName()});
    sql(QStringLiteral("delete from NCA_TASKS"));

    // forceCreate skips nginx's test: a host nginx would refuse is written
    // (and stored; this one has no document root of its own).
    resetNodeStatus();
    QJsonObject forced = entry(QStringLiteral("forced.test"), port,
                               "server {\n    listen 127.0.0.1:${port};\n    server_name ${vhost};\n    bogus on;\n}\n");
    forced.insert(QStringLiteral("forceCreate"), true);
    ASSERT_TRUE(runTask(43, entries({forced}))) << lastError.toStdString();
    EXPECT_EQ(reply(), result(1));
    EXPECT_TRUE(QFileInfo::exists(hostFile(QStringLiteral("forced.test"), port)));
    EXPECT_EQ(nodeStatus(1), QStringLiteral("3"));
    EXPECT_TRUE(QFileInfo(scratch.path()).isDir()) << "no link in the working directory";
    // A host without a root has an empty path, and a link made for it would land in the working
    // directory. QDir::System makes the listing include dangling links too.
    EXPECT_TRUE(QDir(scratch.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).isEmpty());
    // sites.d is part of what nginx tests, so this file with its unknown directive would make it
    // refuse the hosts added below.
    QFile::remove(hostFile(QStringLiteral("forced.test"), port));
    sql(QStringLiteral("delete from NCA_TASKS"));

    // A host for a deployment leaves the node's status alone.
    resetNodeStatus();
    QJsonObject deployment = entry(QStringLiteral("depl.test"), port);
    deployment.insert(QStringLiteral("is_deployment"), true);
    ASSERT_TRUE(runTask(43, entries({deployment})));
    EXPECT_EQ(reply(), result(1));
    EXPECT_TRUE(hostNames().contains(QStringLiteral("depl.test:1")));
    // Status and restart state stay at 0, although the host is stored and the reply is 1 as for an
    // ordinary add.
    EXPECT_EQ(nodeStatus(1), QStringLiteral("0"));
    EXPECT_EQ(NCARestartManager::get()->state(), 0);
    sql(QStringLiteral("delete from NCA_TASKS"));

    // The same host again: nothing new is found; the task ends normally after its dump.
    ASSERT_TRUE(runTask(43, entries({entry(QStringLiteral("one.test"), port)})));
    EXPECT_EQ(reply(), result(1));
    EXPECT_TRUE(logged().contains(QLatin1String("Could not find any new vhost, dumping contents")));
}

TEST_F(NCAVhostTaskTest, AnAddWhoseDatabaseStepKeepsFailingLeavesNoHostBehind)
{
    if (!isSqlite())
        GTEST_SKIP() << "the refusing trigger is written for SQLite";
    // Fails the insert of the node row, a later part of storing a host. Empty host and binding
    // tables below show that the transaction was undone as a whole.
    sql(QStringLiteral("create trigger refuse_node_rows before insert on NCA_VHOSTS_NODES "
                       "begin select raise(abort, 'node rows refused'); end"));
    const int port = freePort();
    // Five attempts one second apart, then the written file goes and the GUI learns why.
    ASSERT_TRUE(runTask(43, entries({entry(QStringLiteral("nodb.test"), port)})));
    EXPECT_EQ(replyCode(), 0);
    EXPECT_TRUE(replyMessage().contains(QLatin1String("node rows refused"))) << replyMessage().toStdString();
    EXPECT_TRUE(logged().contains(QLatin1String("Exception thrown - rollback transaction")));
    EXPECT_TRUE(logged().contains(QLatin1String("Rolling back vhost:")));
    EXPECT_TRUE(logged().contains(QLatin1String("Failed to add new vhost:")));
    // The rollback covers the database; the file was already written and has to be removed
    // separately, or the web server would pick up a host nobody has stored.
    EXPECT_TRUE(sitesFiles().isEmpty()) << sitesFiles().join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(rows(QStringLiteral("select * from NCA_VHOSTS")).isEmpty());
    EXPECT_TRUE(rows(QStringLiteral("select * from NCA_VHOSTS_BINDINGS")).isEmpty());
    EXPECT_EQ(nodeStatus(1), QStringLiteral("0"));
    EXPECT_TRUE(recorder->events.isEmpty());
}

TEST_F(NCAVhostTaskTest, AMemberThatCannotWriteAHostRecordsTheErrorForItself)
{
    // A stored host whose file is etc/nca.ini, which lies outside sites.d. It belongs to node 1,
    // so a row for node 2 can come from the task alone.
    QSharedPointer<NCAVhost> vhost = store(QStringLiteral("far.test"), 80, NCAVhost::OWNER_KOVO,
                                           install.path(QStringLiteral("etc/nca.ini")), QStringLiteral("server {}\n"), {1});
    const QByteArray ini = install.readFile(QStringLiteral("etc/nca.ini"));
    // The first id names no host. It is logged and passed over, and the second entry is still
    // handled.
    const QByteArray copy = "[{\"vhostId\":99999},{\"name\":\"\",\"port\":-1,\"ssl_support\":false,\"vhostId\":" +
                            QByteArray::number(vhost->ID) + "}]";
    ASSERT_TRUE(runTask(43, copy, 2, 2)) << lastError.toStdString();
    EXPECT_EQ(install.readFile(QStringLiteral("etc/nca.ini")), ini);
    // Node 2 gets its own row with the error status 5, while the row of node 1 keeps its 0. The
    // failure is recorded there and in event 80, since members send no reply.
    EXPECT_EQ(nodeRows(), (QStringList{QStringLiteral("far.test:1:0"), QStringLiteral("far.test:2:5")}));
    EXPECT_EQ(recorder->events, QStringList{QStringLiteral("80 far.test")});
    EXPECT_TRUE(recorder->texts.first().startsWith(QLatin1String("Refusing to write vhost file outside")));
    EXPECT_EQ(nodeStatus(2), QStringLiteral("3"));
    EXPECT_TRUE(logged().contains(QLatin1String("Vhost 99999 no longer exists")));
    EXPECT_TRUE(reply().isEmpty());
}

// --- Editing ---------------------------------------------------------------------------------------

TEST_F(NCAVhostTaskTest, EditingReplacesTheTemplateButNeverTheNameOrThePort)
{
    const int port = freePort();
    QSharedPointer<NCAVhost> vhost = addHost(QStringLiteral("edit.test"), port);
    ASSERT_TRUE(vhost);
    // An edit is addressed by vhostId and brings just the new template; name and port come from
    // the stored host.
    const auto edit = [&](const QByteArray& templateText) {
        return entries({QJsonObject{{QStringLiteral("vhostId"), vhost->ID},
                                    {QStringLiteral("template"), QString::fromUtf8(templateText)}}});
    };
    const QByteArray withLocation = "server {\n    listen 127.0.0.1:${port};\n    server_name ${vhost};\n"
                                    "    root \"${docroot}\";\n    location /x { return 204; }\n}\n";

    struct Refusal
    {
        const char* what;
        QByteArray payload;
        int code;
    };
    // Code 4 stands for a changed port, 3 for a changed name. The last case changes both and gets
    // 4, which pins the order of the two comparisons.
    const Refusal refusals[] = {
        {"other port", edit("server {\n    listen 127.0.0.1:1;\n    server_name ${vhost};\n}\n"), 4},
        {"other name", edit("server {\n    listen 127.0.0.1:${port};\n    server_name other.test;\n}\n"), 3},
        {"port compared first", edit("server {\n    listen 127.0.0.1:1;\n    server_name other.test;\n}\n"), 4},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(runTask(45, r.payload)) << lastError.toStdString();
        EXPECT_EQ(reply(), result(r.code));
    }
    // What nginx refuses is answered with its output.
    ASSERT_TRUE(runTask(45, edit("server {\n    listen 127.0.0.1:${port};\n    server_name ${vhost};\n    bogus on;\n}\n")));
    EXPECT_EQ(replyCode(), 0);
    EXPECT_TRUE(replyMessage().contains(QLatin1String("bogus")));
    // After four refused edits the row, the file and the directory listing must be as before, so a
    // file written for the test has been taken away or put back.
    EXPECT_EQ(NCAVhost::loadById(conn, vhost->ID, NCA_LOG)->TEXT, vhost->TEXT);
    EXPECT_EQ(TestFiles::read(vhost->CONFIG_FILE), vhost->TEXT.toUtf8());
    EXPECT_EQ(sitesFiles(), QStringList{QFileInfo(vhost->CONFIG_FILE).fileName()});
    EXPECT_EQ(nodeStatus(1), QStringLiteral("0"));
    EXPECT_TRUE(queued().isEmpty());
    EXPECT_TRUE(recorder->events.isEmpty());

    ASSERT_TRUE(runTask(45, edit(withLocation)));
    EXPECT_EQ(reply(), result(1));
    const QSharedPointer<NCAVhost> edited = NCAVhost::loadById(conn, vhost->ID, NCA_LOG);
    EXPECT_TRUE(edited->TEXT.contains(QLatin1String("location /x { return 204; }")));
    EXPECT_EQ(edited->CONFIG_FILE, vhost->CONFIG_FILE);
    EXPECT_EQ(edited->TEMPLATE.toUtf8(), withLocation);
    EXPECT_EQ(TestFiles::read(vhost->CONFIG_FILE), edited->TEXT.toUtf8());
    // The edited host keeps its file name; a second file for the same host would define it twice.
    EXPECT_EQ(sitesFiles(), QStringList{QFileInfo(vhost->CONFIG_FILE).fileName()});
    EXPECT_EQ(recorder->events, QStringList{QStringLiteral("86 edit.test")});
    EXPECT_EQ(nodeStatus(1), QStringLiteral("3"));
    if (isSqlite()) {
        EXPECT_TRUE(queued().isEmpty());
    } else {
        ASSERT_EQ(queued().size(), 1);
        EXPECT_EQ(queued().first().mid(0, 2), (QStringList{QStringLiteral("45"), QStringLiteral("2")}));
        // The member validates again and writes its file from the stored row.
        const QByteArray copy = queued().first().at(2).toUtf8();
        // Removed so that the file found afterwards can only come from the member's run; the
        // installation is shared.
        QFile::remove(vhost->CONFIG_FILE);
        sql(QStringLiteral("delete from NCA_TASKS"));
        ASSERT_TRUE(runTask(45, copy, 2, 2));
        EXPECT_EQ(TestFiles::read(vhost->CONFIG_FILE), edited->TEXT.toUtf8());
        EXPECT_TRUE(queued().isEmpty());
    }

    // Hosts the product did not create, and ids that name nothing, are not edited.
    QSharedPointer<NCAVhost> user = store(QStringLiteral("user.test"), port, NCAVhost::OWNER_USER,
                                          QStringLiteral("/etc/u.conf"), QString(), {1});
    // No template is sent: the owner is checked first, and the answer is the refusal for a host
    // the product did not create.
    ASSERT_TRUE(runTask(45, entries({QJsonObject{{QStringLiteral("vhostId"), user->ID}}})));
    EXPECT_EQ(reply(), result(0, QStringLiteral("Can not edit a non Kovo vhost")));
    ASSERT_TRUE(runTask(45, entries({QJsonObject{{QStringLiteral("vhostId"), 99999}}})));
    EXPECT_EQ(replyCode(), 0);
    ASSERT_TRUE(runTask(45, "[]"));
    EXPECT_EQ(reply(), result(0));
}

// --- Deleting and redeploying ----------------------------------------------------------------------

TEST_F(NCAVhostTaskTest, DeletingRemovesProductHostsOnlyAndTheLastNodeRemovesTheRow)
{
    const int port = freePort();
    QSharedPointer<NCAVhost> product = addHost(QStringLiteral("gone.test"), port);
    ASSERT_TRUE(product);
    QSharedPointer<NCAVhost> user = store(QStringLiteral("user.test"), port, NCAVhost::OWNER_USER,
                                          QStringLiteral("/etc/u.conf"), QString(), {1});
    // Another member still has the product host.
    NCAVhostsNode other(NCA_LOG);
    other.vhostId = product->ID;
    other.nodeId = 2;
    other.status = NCAVhostsNode::VHOST_OK;
    other.insert(conn);

    // Three kinds of id in one list: a product host, a user's host and one that does not exist.
    // The last two are skipped without failing the task.
    const QByteArray ids = QStringLiteral("[%1, %2, 99999]").arg(product->ID).arg(user->ID).toUtf8();
    ASSERT_TRUE(runTask(44, ids)) << lastError.toStdString();
    EXPECT_FALSE(QFileInfo::exists(product->CONFIG_FILE));
    EXPECT_FALSE(QFileInfo::exists(install.path(QStringLiteral("var/apps/http/gone.test"))));
    // The product host lost its row for node 1 and kept the one for node 2. The user's host is
    // untouched and is the subject of the one "system vhost" line in the log.
    EXPECT_EQ(nodeRows(), (QStringList{QStringLiteral("gone.test:2:0"), QStringLiteral("user.test:1:0")}));
    EXPECT_EQ(hostNames(), (QStringList{QStringLiteral("gone.test:1"), QStringLiteral("user.test:0")}));
    EXPECT_EQ(logged().count(QStringLiteral(": it is a system vhost")), 1);
    EXPECT_EQ(recorder->events, QStringList{QStringLiteral("81 gone.test")});
    EXPECT_EQ(nodeStatus(1), QStringLiteral("3"));
    if (isSqlite()) {
        EXPECT_TRUE(queued().isEmpty());
    } else {
        ASSERT_EQ(queued().size(), 1);
        // The member gets the id list unchanged and decides for itself which hosts it may delete.
        EXPECT_EQ(queued().first(), (QStringList{QStringLiteral("44"), QStringLiteral("2"), QString::fromUtf8(ids)}));
        sql(QStringLiteral("delete from NCA_TASKS"));
    }
    // The last node's delete removes the row; members forward nothing.
    ASSERT_TRUE(runTask(44, ids, 2, 2));
    EXPECT_EQ(hostNames(), QStringList{QStringLiteral("user.test:0")});
    EXPECT_TRUE(queued().isEmpty());

    // A payload that is no list of ids fails the task.
    EXPECT_FALSE(runTask(44, "[\"x\"]"));
}

// Inside a caller's transaction a refused delete is the caller's: one
// attempt, thrown, the caller's transaction still open; its rollback keeps
// the host and its node row.
TEST_F(NCAVhostTaskTest, ADeleteRefusedInsideACallersTransactionIsTheCallers)
{
    QSharedPointer<NCAVhost> product = addHost(QStringLiteral("kept.test"), freePort());
    ASSERT_TRUE(product);
    sql(QStringLiteral("create table REFUSALS (N integer)"));
    sql(TestSqlScript::refusingTrigger(isSqlite(), QStringLiteral("refuse_hosts"), QStringLiteral("DELETE"),
                                       QStringLiteral("NCA_VHOSTS"), QStringLiteral("hosts refused")));
    sql(QStringLiteral("insert into REFUSALS values (1)"));
    const QStringList hostsBefore = hostNames();
    const QStringList nodeRowsBefore = nodeRows();

    // Queues and claims by hand instead of through runTask(), because the transaction has to begin
    // after the claim and before process().
    NCATask queued(*config, nca->_context);
    queued._taskId = 44;
    queued._extraData = QStringLiteral("[%1]").arg(product->ID).toUtf8();
    queued._auditId = 0;
    queued.insert(conn);
    NCATask claimed(*config, nca->_context);
    claimed.load(conn, false);
    ASSERT_EQ(claimed._taskId, 44);

    conn->beginTransaction();
    // Retrying or rolling back here would also touch what the caller did in its transaction, so
    // the handler makes one attempt and throws. An add that owns its transaction tries five times.
    EXPECT_THROW(claimed.process(*nca, *conn.Get()), KException);
    EXPECT_TRUE(conn->isInTransaction());
    EXPECT_EQ(logged().count(QStringLiteral("Removing vhost from table NCA_VHOSTS with ID:")), 1) << "one attempt";
    conn->rollback();
    EXPECT_EQ(hostNames(), hostsBefore);
    EXPECT_EQ(nodeRows(), nodeRowsBefore);
}

TEST_F(NCAVhostTaskTest, RedeployRewritesTheFileOrReportsWhyNot)
{
    const int port = freePort();
    QSharedPointer<NCAVhost> vhost = addHost(QStringLiteral("re.test"), port);
    ASSERT_TRUE(vhost);
    // addHost() leaves status 2; setting 0 makes the 2 expected below proof that the redeploy set
    // it.
    sql(QStringLiteral("update NCA_VHOSTS_NODES set STATUS=0"));
    // With the file gone, what is read afterwards has been written by the task from the stored
    // text.
    QFile::remove(vhost->CONFIG_FILE);

    const QByteArray payload = QStringLiteral("[%1]").arg(vhost->ID).toUtf8();
    ASSERT_TRUE(runTask(49, payload)) << lastError.toStdString();
    EXPECT_EQ(TestFiles::read(vhost->CONFIG_FILE), vhost->TEXT.toUtf8());
    EXPECT_EQ(nodeRows(), QStringList{QStringLiteral("re.test:1:2")});
    EXPECT_EQ(recorder->events, QStringList{QStringLiteral("84 re.test")});
    EXPECT_EQ(nodeStatus(1), QStringLiteral("3"));
    EXPECT_EQ(queued().size(), isSqlite() ? 0 : 1);
    sql(QStringLiteral("delete from NCA_TASKS"));

    // A user's host is not the product's to write.
    resetNodeStatus();
    recorder->events.clear();
    QSharedPointer<NCAVhost> user = store(QStringLiteral("user.test"), port, NCAVhost::OWNER_USER,
                                          QStringLiteral("/etc/u.conf"), QString(), {1});
    // Here the refusal is an exception and not a reply, with event 85 in place of 84. Node status
    // and queue show that the task stopped before marking or forwarding.
    EXPECT_FALSE(runTask(49, QStringLiteral("[%1]").arg(user->ID).toUtf8()));
    EXPECT_EQ(lastError, QStringLiteral("Can not redeploy vhost which is not managed by Kovo Server"));
    EXPECT_EQ(recorder->events, QStringList{QStringLiteral("85 user.test")});
    EXPECT_EQ(nodeStatus(1), QStringLiteral("0"));
    EXPECT_TRUE(queued().isEmpty());
    // Stricter than deleting: an unknown id fails the task, and so does an empty list.
    EXPECT_FALSE(runTask(49, "[99999]"));
    EXPECT_FALSE(runTask(49, "[]"));
}

// --- Document roots --------------------------------------------------------------------------------

TEST_F(NCAVhostTaskTest, MovingAnApacheDocumentRootRewritesTextFileAndPassesTheConfigTest)
{
    useApache();
    const int port = freePort();
    QSharedPointer<NCAVhost> vhost = addHost(QStringLiteral("dr.test"), port, kApacheTemplate);
    ASSERT_TRUE(vhost);
    // Copied before the move: it is needed to show that the old path has left the text, and later
    // as the target of the restore.
    const QString oldRoot = vhost->DOCUMENT_ROOT;
    const QString newRoot = install.path(QStringLiteral("var/apps/app1/public"));
    const auto move = [&](const QString& root) {
        return entries({QJsonObject{{QStringLiteral("vhostId"), vhost->ID},
                                    {QStringLiteral("docroot"), root},
                                    {QStringLiteral("real_docroot"), root}}});
    };

    // The move changes the two root columns, the text and the file together, and creates the new
    // directory, without which Apache would warn.
    ASSERT_TRUE(runTask(53, move(newRoot))) << lastError.toStdString();
    QSharedPointer<NCAVhost> moved = NCAVhost::loadById(conn, vhost->ID, NCA_LOG);
    EXPECT_EQ(moved->DOCUMENT_ROOT, newRoot);
    EXPECT_EQ(moved->REAL_DOCUMENT_ROOT, newRoot);
    EXPECT_FALSE(moved->TEXT.contains(oldRoot));
    EXPECT_TRUE(moved->TEXT.contains(QStringLiteral("DocumentRoot \"%1\"").arg(newRoot)));
    EXPECT_EQ(TestFiles::read(vhost->CONFIG_FILE), moved->TEXT.toUtf8());
    EXPECT_TRUE(QFileInfo(newRoot).isDir());
    EXPECT_EQ(nodeStatus(1), QStringLiteral("0")) << "no restart marking";
    EXPECT_TRUE(queued().isEmpty()) << "not forwarded";
    QString output;
    // Runs Apache's test on the complete configuration, so it covers the rewritten file as the
    // server would load it.
    EXPECT_EQ(NCAVhost::isValid(NCAVhost::LEVEL_ERRORS, config->_serverInfo, config->_apacheCtl, output, NCA_LOG),
              NCAVhost::RC_VALID)
        << output.toStdString();

    // The same root with a trailing slash is no change, but the file is written again.
    QFile::remove(vhost->CONFIG_FILE);
    // The trailing slash is ignored in the comparison, so the database step is skipped. The file
    // is written nevertheless, which restores the one just removed.
    ASSERT_TRUE(runTask(53, move(newRoot + QLatin1Char('/'))));
    EXPECT_TRUE(logged().contains(QLatin1String("Modifying vhost document root in the database is not required")));
    EXPECT_EQ(TestFiles::read(vhost->CONFIG_FILE), moved->TEXT.toUtf8());

    // Restoring takes the original root back.
    sql(QStringLiteral("update NCA_VHOSTS set ORIG_DOCUMENT_ROOT='%1' where ID=%2").arg(oldRoot).arg(vhost->ID));
    ASSERT_TRUE(runTask(55, QStringLiteral("[{\"vhostId\": %1}]").arg(vhost->ID).toUtf8())) << lastError.toStdString();
    EXPECT_EQ(NCAVhost::loadById(conn, vhost->ID, NCA_LOG)->DOCUMENT_ROOT, oldRoot);
    EXPECT_TRUE(TestFiles::read(vhost->CONFIG_FILE).contains(oldRoot.toUtf8()));

    // A root that would become more than one line of configuration is refused.
    EXPECT_FALSE(runTask(53, move(newRoot + QStringLiteral("\nInclude /etc/passwd"))));
    EXPECT_TRUE(lastError.startsWith(QLatin1String("Invalid document root"))) << lastError.toStdString();
    EXPECT_FALSE(TestFiles::read(vhost->CONFIG_FILE).contains("passwd"));

    // Hosts the product did not create are left alone.
    QSharedPointer<NCAVhost> user = store(QStringLiteral("user.test"), port, NCAVhost::OWNER_USER,
                                          QStringLiteral("/etc/u.conf"), QString(), {1});
    ASSERT_TRUE(runTask(53, entries({QJsonObject{{QStringLiteral("vhostId"), user->ID},
                                                 {QStringLiteral("docroot"), newRoot},
                                                 {QStringLiteral("real_docroot"), newRoot}}})));
    EXPECT_TRUE(logged().contains(QLatin1String("Can not modify document root for a non Kovo vhost")));
}

TEST_F(NCAVhostTaskTest, DocumentRootTasksOnNginxAndUnderPhpFpm)
{
    const int port = freePort();
    QSharedPointer<NCAVhost> vhost = addHost(QStringLiteral("ng.test"), port);
    ASSERT_TRUE(vhost);
    const QString newRoot = install.path(QStringLiteral("var/apps/app2/public"));

    // The task form is for Apache only.
    ASSERT_TRUE(runTask(53, entries({QJsonObject{{QStringLiteral("vhostId"), vhost->ID},
                                                 {QStringLiteral("docroot"), newRoot}}})));
    EXPECT_TRUE(logged().contains(QLatin1String("Modify vhost is only needed for apache")));
    EXPECT_EQ(NCAVhost::loadById(conn, vhost->ID, NCA_LOG)->DOCUMENT_ROOT, vhost->DOCUMENT_ROOT);

    // The restore changes nginx hosts too.
    sql(QStringLiteral("update NCA_VHOSTS set ORIG_DOCUMENT_ROOT='%1' where ID=%2").arg(newRoot).arg(vhost->ID));
    ASSERT_TRUE(runTask(55, QStringLiteral("[{\"vhostId\": %1}]").arg(vhost->ID).toUtf8())) << lastError.toStdString();
    EXPECT_TRUE(TestFiles::read(vhost->CONFIG_FILE).contains("root \"" + newRoot.toUtf8() + "\";"));
    // The payload cannot be parsed; the error is logged and the task still ends normally.
    ASSERT_TRUE(runTask(55, "[{]"));
    EXPECT_TRUE(logged().contains(QLatin1String("doRestoreVhostDocroot:")));

    // php-fpm: the stored root is a link, which is pointed elsewhere; text and file stay.
    QFile::remove(vhost->CONFIG_FILE);
    useApache();
    // Set before the host is added, because it is the add that creates the document root as a
    // link.
    config->_phpFpm = true;
    QSharedPointer<NCAVhost> fpm = addHost(QStringLiteral("fpm.test"), port, kApacheTemplate);
    ASSERT_TRUE(fpm);
    ASSERT_TRUE(QFileInfo(fpm->DOCUMENT_ROOT).isSymLink()) << fpm->DOCUMENT_ROOT.toStdString();
    const QByteArray before = TestFiles::read(fpm->CONFIG_FILE);
    QDir().mkpath(newRoot);
    ASSERT_TRUE(runTask(53, entries({QJsonObject{{QStringLiteral("vhostId"), fpm->ID},
                                                 {QStringLiteral("docroot"), newRoot},
                                                 {QStringLiteral("real_docroot"), newRoot}}})))
        << lastError.toStdString();
    // The configuration names the link, not its target. Moving the root therefore means pointing
    // the link at the new directory, and the file and the stored text stay valid unchanged.
    EXPECT_EQ(QFileInfo(fpm->DOCUMENT_ROOT).symLinkTarget(), newRoot);
    EXPECT_EQ(TestFiles::read(fpm->CONFIG_FILE), before);
    EXPECT_EQ(NCAVhost::loadById(conn, fpm->ID, NCA_LOG)->TEXT, fpm->TEXT);
}

// --- Management for deployments --------------------------------------------------------------------

TEST_F(NCAVhostTaskTest, ManagingAndReleasingAUsersHost)
{
    const QString userFile = install.path(QStringLiteral("etc/webserver/user/site.conf"));
    // A real file outside sites.d, as a user would have it. The host is stored as the user's, with
    // node 1 as its node.
    TestFiles::write(userFile, serverBlock(QStringLiteral("user.test"), 8081, QStringLiteral("/srv/www")));
    QSharedPointer<NCAVhost> user = store(QStringLiteral("user.test"), 8081, NCAVhost::OWNER_USER, userFile,
                                          QString(), {1});
    const auto payload = [&](int id, bool updateBlueprint) {
        return entries({QJsonObject{{QStringLiteral("vhostId"), id},
                                    {QStringLiteral("updateBlueprint"), updateBlueprint}}});
    };
    // The file that management adds to sites.d carries the host's id in its name, so it can be
    // found without knowing the host's name or port.
    const QString include = QStringLiteral("%1/kovo_managed_vhost_%2.conf").arg(sited()).arg(user->ID);

    // Without updateBlueprint the files change but the stored owner does not.
    ASSERT_TRUE(runTask(50, payload(user->ID, false))) << lastError.toStdString();
    EXPECT_TRUE(QFileInfo::exists(include));
    EXPECT_TRUE(TestFiles::read(include).contains("include "));
    EXPECT_EQ(hostNames(), QStringList{QStringLiteral("user.test:0")});
    EXPECT_EQ(recorder->events, QStringList{QStringLiteral("88 user.test")});
    EXPECT_EQ(queued().size(), isSqlite() ? 0 : 1);
    sql(QStringLiteral("delete from NCA_TASKS"));

    // Managing the host a second time is accepted, and with updateBlueprint the stored owner goes
    // from 0 to 2.
    ASSERT_TRUE(runTask(50, payload(user->ID, true)));
    EXPECT_EQ(hostNames(), QStringList{QStringLiteral("user.test:2")});
    sql(QStringLiteral("delete from NCA_TASKS"));

    recorder->events.clear();
    // Releasing sets the owner back to 0 even though updateBlueprint is false, and the file in
    // sites.d loses its content.
    ASSERT_TRUE(runTask(52, payload(user->ID, false))) << lastError.toStdString();
    EXPECT_EQ(hostNames(), QStringList{QStringLiteral("user.test:0")});
    EXPECT_TRUE(TestFiles::read(include).isEmpty());
    EXPECT_EQ(recorder->events, QStringList{QStringLiteral("90 user.test")});
    EXPECT_EQ(queued().size(), isSqlite() ? 0 : 1);
    sql(QStringLiteral("delete from NCA_TASKS"));

    // Released already: refused with the host's long text; event 91.
    recorder->events.clear();
    // The owner is 0 again, so there is nothing to release: the task throws, records event 91 and
    // forwards nothing.
    EXPECT_FALSE(runTask(52, payload(user->ID, false)));
    EXPECT_EQ(lastError, QStringLiteral("Vhost %1 is not managed by Kovo Server")
                             .arg(NCAVhost::loadById(conn, user->ID, NCA_LOG)->toString(false)));
    EXPECT_EQ(recorder->events, QStringList{QStringLiteral("91 user.test")});
    EXPECT_TRUE(queued().isEmpty());

    // The default server is never released.
    QSharedPointer<NCAVhost> fallback = store(QStringLiteral("*"), 80, NCAVhost::OWNER_MANAGED,
                                              install.path(QStringLiteral("etc/webserver/user/default.conf")), QString(), {1});
    // The mark is set directly in the table. The host is stored as managed, so it is the default
    // flag that causes the refusal and not the owner.
    sql(QStringLiteral("update NCA_VHOSTS set IS_DEFAULT=1 where ID=%1").arg(fallback->ID));
    EXPECT_FALSE(runTask(52, payload(fallback->ID, false)));
    EXPECT_EQ(lastError, QStringLiteral("Can not un-manage the default-server"));

    // No id: nothing; an id that names nothing fails with event 89.
    recorder->events.clear();
    // An id of -1 counts as "none given": the task ends normally without an event. An unknown
    // positive id fails, and its event has no host, hence the "-".
    ASSERT_TRUE(runTask(50, "[{\"vhostId\": -1}]"));
    EXPECT_TRUE(recorder->events.isEmpty());
    EXPECT_FALSE(runTask(50, payload(99999, true)));
    EXPECT_EQ(recorder->events, QStringList{QStringLiteral("89 -")});
    // Holds for the whole test: neither managing nor releasing a host marked the node for a
    // restart.
    EXPECT_EQ(nodeStatus(1), QStringLiteral("0"));
}
