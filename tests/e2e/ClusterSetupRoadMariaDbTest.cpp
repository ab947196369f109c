// A cluster set up and joined by the commands of the README's cluster section,
// read from the README itself and run by the shell as they are written, on a
// schema of the private MariaDB server: the shipped scripts make the schema,
// the GUI's scripts a node's own GUI file, a join task in the node's database
// takes it into the cluster. The joined node's log then holds no ERROR; a join
// into a schema that lacks the GUI's tables, or with a wrong password, fails
// and tells why, once, in a line the README names; a second join takes the
// joined node in again and says so in the README's words.

#include "MonitorNode.h"
#include "NodeAgent.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestMariaDb.h"
#include "TransportTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <sys/stat.h>

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

namespace
{
const int LongWaitMs = NodeAgent::LongWaitMs;
using TransportTest::waitUntil;

const char* const Joined = "This Kovo Server instance is now part of a Cluster";

/// The README's cluster section.
QString readmeClusterSection()
{
    QFile readme(TestInstallation::sourceDir() + QStringLiteral("/README.md"));
    if (!readme.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(readme.readAll());
    const int start = text.indexOf(QStringLiteral("\n## A cluster and a second node\n"));
    if (start < 0)
        return {};
    const int end = text.indexOf(QStringLiteral("\n## "), start + 1);
    return text.mid(start, end < 0 ? -1 : end - start);
}

/// The quoted texts of the README's paragraph on a failed join, the lines
/// a failed join may end with among them.
QStringList readmeFailedJoinTexts()
{
    const QString section = readmeClusterSection();
    const int start = section.indexOf(QStringLiteral("\nA join that fails "));
    if (start < 0)
        return {};
    const QString paragraph = section.mid(start, section.indexOf(QStringLiteral("\n\n"), start + 1) - start);
    QStringList texts;
    QRegularExpression quoted(QStringLiteral("\"([^\"]+)\""));
    for (auto it = quoted.globalMatch(paragraph); it.hasNext();)
        texts << it.next().captured(1).simplified();
    return texts;
}

/// The shell blocks of the README's cluster section, in their order.
QStringList readmeClusterCommands()
{
    const QString section = readmeClusterSection();
    if (section.isEmpty())
        return {};
    QStringList blocks;
    QRegularExpression block(QStringLiteral("\n```sh\n(.*?)\n```\n"), QRegularExpression::DotMatchesEverythingOption);
    for (auto it = block.globalMatch(section); it.hasNext();)
        blocks << it.next().captured(1);
    return blocks;
}

/// The README's lines that give taskd to the web server's user, less the
/// restart, with `install` for <install>.
QStringList readmeLinesGivingTaskdToTheWebServersUser(const QString& install)
{
    QStringList lines = TestInstallation::readmeLines(QStringLiteral("kovo_daemon_users.conf"), install);
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const QString& line) { return line.contains(QLatin1String(".sh ")); }),
                lines.end());
    return lines;
}

/// The real user id of a running process, -1 when it is gone.
qint64 uidOf(qint64 pid)
{
    const QByteArray status = TestFiles::read(QStringLiteral("/proc/%1/status").arg(pid));
    const int at = status.indexOf("\nUid:");
    return at < 0 ? -1 : status.mid(at + 5).trimmed().split('\t').value(0).toLongLong();
}

class ClusterSetupRoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.isAvailable()) << "the MariaDb fixture did not start";
        ASSERT_TRUE(scratch.isValid());
        commands = readmeClusterCommands();
        // Schema, the GUI's file, the join task.
        ASSERT_EQ(commands.size(), 3) << "the README's cluster section changed its commands";
        credentials = scratch.filePath(QStringLiteral("client.cnf"));
        QFile file(credentials);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("[client]\nhost=%1\nport=%2\nuser=%3\npassword=%4\n")
                       .arg(server.host(), QString::number(server.port()), server.user(), server.password())
                       .toUtf8());
        file.close();

        ASSERT_TRUE(node.isValid()) << node.error().toStdString();
        ASSERT_TRUE(NodeAgent::installPhp(node));
        node.setDirectives(QStringLiteral("etc/nca.ini"), {{"kovo_server_daemon.log_verbosity_level", "5"},
                                                           // The scheduler's checks every second, not every 30.
                                                           {"kovo_server_daemon.blueprint_check_interval", "1"}});
    }

    /// The README's three commands, the agent started before the join task;
    /// `beforeAgent` runs before the agent starts.
    void joinByTheReadme(const std::function<void()>& beforeAgent = {})
    {
        ASSERT_EQ(run(commands[0]).toStdString(), "");
        ASSERT_EQ(run(commands[1]).toStdString(), "");
        if (beforeAgent)
            beforeAgent();
        if (HasFatalFailure())
            return;
        startAgent();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(run(commands[2]).toStdString(), "");
        ASSERT_TRUE(agent->waitForLog(QLatin1String(Joined))) << agent->log().toStdString();
    }

    /// The node's first start, once its GUI file is made.
    void startAgent()
    {
        agent.reset(new NodeAgent(node));
        ASSERT_TRUE(agent->start());
        ASSERT_TRUE(agent->waitUntilUp()) << agent->log().toStdString();
    }

    void TearDown() override
    {
        if (!agent)
            return;
        agent->terminate();
        agent->eventdControl(QStringLiteral("stop"));
        // A join restarts daemons of the node that outlive the agent.
        agent->endProcessesOfInstallation();
        agent.reset();
    }

    /// A README text with its placeholders filled.
    QString filled(QString command) const
    {
        const QList<QPair<QString, QString>> values{
            {QStringLiteral("<install>"), node.path(QString())},
            {QStringLiteral("<credentials>"), credentials},
            {QStringLiteral("<schema>"), server.database()},
            {QStringLiteral("<host>"), server.host()},
            {QStringLiteral("<port>"), QString::number(server.port())},
            {QStringLiteral("<user>"), server.user()},
            {QStringLiteral("<password>"), server.password()},
            {QStringLiteral("<address>"), QStringLiteral("127.0.0.1")},
            {QStringLiteral("<name>"), QStringLiteral("node-one")}};
        for (const auto& value : values)
            command.replace(value.first, value.second);
        return command;
    }

    /// Runs a README block with its placeholders filled, as the shell runs it;
    /// what it wrote on its standard error, or the reason it failed.
    QString run(QString command) const
    {
        command = filled(command);
        QProcess shell;
        shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-e"), QStringLiteral("-c"), command});
        if (!shell.waitForFinished(LongWaitMs)) {
            shell.kill();
            shell.waitForFinished(LongWaitMs);
            return QStringLiteral("did not end: ") + command;
        }
        const QString errors = QString::fromUtf8(shell.readAllStandardError());
        if (shell.exitStatus() != QProcess::NormalExit || shell.exitCode() != 0)
            return QStringLiteral("exit %1: %2").arg(QString::number(shell.exitCode()), errors);
        return errors;
    }

    QString clusterValue(const QString& sql) const
    {
        QString value;
        {
            QSqlDatabase db = server.addConnection(QStringLiteral("cluster-setup-check"));
            if (db.open()) {
                QSqlQuery query(db);
                if (query.exec(sql) && query.next())
                    value = query.value(0).toString();
                else
                    value = QStringLiteral("error: ") + query.lastError().text();
            } else {
                value = QStringLiteral("error: ") + db.lastError().text();
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("cluster-setup-check"));
        return value;
    }

    QString databaseType() const
    {
        for (const QByteArray& line : node.readFile(QStringLiteral("etc/kovo_database.ini")).split('\n'))
            if (line.startsWith("kovo.database.type="))
                return QString::fromUtf8(line.mid(int(qstrlen("kovo.database.type=")))).trimmed();
        return QString();
    }

    /// The ERROR lines of the agent's log from `from` on.
    QStringList errorLines(int from = 0) const
    {
        QStringList errors;
        for (const QString& line : agent->log().mid(from).split(QLatin1Char('\n')))
            if (line.contains(QLatin1String(" ERROR] ")))
                errors << line;
        return errors;
    }

    TestMariaDb server;
    QTemporaryDir scratch;
    QStringList commands;
    QString credentials;
    MonitorNode node;
    std::unique_ptr<NodeAgent> agent;
};

TEST_F(ClusterSetupRoad, TheReadmeCommandsJoinANodeThatThenLogsNoError)
{
    joinByTheReadme();
    if (HasFatalFailure())
        return;
    EXPECT_EQ(databaseType(), QStringLiteral("MYSQL"));
    // What the installed level 2 shows of it, and the end that only level 3 does.
    EXPECT_TRUE(agent->log().contains(QStringLiteral("NOTICE] Joining cluster at %1 ").arg(server.host())))
        << agent->log().toStdString();
    EXPECT_TRUE(agent->log().contains(QStringLiteral("NOTICE] No need to switch to PHP version - first server in cluster")))
        << agent->log().toStdString();
    EXPECT_TRUE(agent->log().contains(QStringLiteral("DBG1] ") + QLatin1String(Joined))) << agent->log().toStdString();
    EXPECT_EQ(clusterValue(QStringLiteral("SELECT NODE_NAME FROM NCA_NODES WHERE NODE_IP = '127.0.0.1'")),
              QStringLiteral("node-one"));
    // The node's GUI file seeded the GUI's access lists; it has no users.
    EXPECT_NE(clusterValue(QStringLiteral("SELECT count(*) FROM GUI_ACL_ROLES")), QStringLiteral("0"));
    EXPECT_EQ(clusterValue(QStringLiteral("SELECT count(*) FROM GUI_USERS")), QStringLiteral("0"));

    // Two passes of the toolbar tokens' task on the cluster's tables, and the
    // scheduler's checks beside them, come and go without an ERROR.
    const int joinedAt = agent->log().indexOf(QLatin1String(Joined));
    const QRegularExpression tokensTask(QStringLiteral("Task Id 61\\b"));
    ASSERT_TRUE(waitUntil([&] { return agent->log().mid(joinedAt).count(tokensTask) >= 2 || !agent->running(); },
                          LongWaitMs))
        << agent->log().toStdString();
    EXPECT_TRUE(agent->running());
    EXPECT_EQ(errorLines(), QStringList()) << agent->log().toStdString();
}

TEST_F(ClusterSetupRoad, ASecondJoinOfAJoinedNodeTakesItInAgainAndSaysSo)
{
    joinByTheReadme();
    if (HasFatalFailure())
        return;
    const QString nodeId = clusterValue(QStringLiteral("SELECT NODE_ID FROM NCA_NODES WHERE NODE_IP = '127.0.0.1'"));
    ASSERT_GT(nodeId.toInt(), 0) << nodeId.toStdString();

    // The README's join task once more, now in the schema the node works on
    // and for its node id, claimed in one pass with a task queued beside it.
    const QString join = commands[2];
    const int values = join.indexOf(QStringLiteral("VALUES (0, 3, "));
    ASSERT_GE(values, 0) << join.toStdString();
    const int end = join.indexOf(QStringLiteral("');"), values);
    const QString data = filled(join.mid(values + 14, end + 1 - values - 14));
    const int before = agent->log().size();
    // An INSERT has no row to read: the check's "error" with no text is its success.
    EXPECT_EQ(clusterValue(QStringLiteral("INSERT INTO NCA_TASKS (NODE_ID, TASK_ID, EXTRA_DATA) VALUES (%1, 3, %2), "
                                          "(%1, 61, '')")
                               .arg(nodeId, data)),
              QStringLiteral("error: "));

    // Its log says what it does, in the README's words; it ends as the first did.
    const QString again = QStringLiteral("This node has joined the cluster at %1:%2 (schema %3) already: it is taken "
                                         "in again under its node id %4")
                              .arg(server.host(), QString::number(server.port()), server.database(), nodeId);
    ASSERT_TRUE(agent->waitForLog(again)) << agent->log().mid(before).toStdString();
    ASSERT_TRUE(waitUntil([&] { return agent->log().mid(before).contains(QLatin1String(Joined)) || !agent->running(); },
                          LongWaitMs))
        << agent->log().mid(before).toStdString();
    EXPECT_TRUE(readmeClusterSection().simplified().contains(
        QStringLiteral("\"This node has joined the cluster at <host>:<port> (schema <schema>) already: it is taken in "
                       "again under its node id <id>\"")));

    // The task claimed beside the join still had its row when it ran.
    const int rejoinedAt = before + agent->log().mid(before).indexOf(QLatin1String(Joined));
    const QRegularExpression tokensTask(QStringLiteral("Task Id 61\\b"));
    ASSERT_TRUE(
        waitUntil([&] { return agent->log().mid(rejoinedAt).count(tokensTask) >= 4 || !agent->running(); }, LongWaitMs))
        << agent->log().mid(before).toStdString();
    EXPECT_TRUE(agent->running());
    EXPECT_FALSE(agent->log().mid(before).contains(QStringLiteral("Did not delete task")))
        << agent->log().mid(before).toStdString();
    EXPECT_EQ(errorLines(before), QStringList()) << agent->log().mid(before).toStdString();
    EXPECT_EQ(databaseType(), QStringLiteral("MYSQL"));
    EXPECT_EQ(clusterValue(QStringLiteral("SELECT count(*) FROM NCA_NODES")), QStringLiteral("1"));
    EXPECT_EQ(clusterValue(QStringLiteral("SELECT NODE_ID FROM NCA_NODES WHERE NODE_IP = '127.0.0.1'")), nodeId);
}

// taskd given to the web server's user as the README has it, then the node
// joined: the join keeps the database settings closed to that user, and the
// README's lines for a cluster then give taskd its own settings in taskd.ini,
// for a database user of the job queue's, which the taskd they restart reads.
TEST_F(ClusterSetupRoad, AJoinedNodesTaskdOfTheWebServersUserReadsItsOwnSettingsAndNeverTheClusters)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: taskd runs as the web server's user beside a root agent";
    const TestKovoHost::Identity web = node.worker();
    ASSERT_NE(web.uid, 0u);
    const auto taskd = [&](const char* command) {
        return node.execute(node.path(QStringLiteral("bin/taskd.sh")), {QLatin1String(command)});
    };
    const auto runningTaskd = [&] {
        const qint64 pid = node.readFile(QStringLiteral("tmp/taskd.pid")).trimmed().toLongLong();
        return pid > 0 && !TestFiles::processHasEnded(pid) ? pid : 0;
    };
    const QByteArray settings = QFile::encodeName(node.path(QStringLiteral("etc/kovo_database.ini")));
    struct stat given;
    qint64 before = 0;
    // The README's schema and GUI file; then taskd given to the web server's
    // user, as the README has it, and started by root; then the agent and
    // the join task.
    joinByTheReadme([&] {
        const QStringList giving = readmeLinesGivingTaskdToTheWebServersUser(node.path(QString()));
        ASSERT_FALSE(giving.isEmpty()) << "the README shows no such lines";
        for (const QString& line : giving)
            ASSERT_EQ(run(line).toStdString(), "") << line.toStdString();
        ASSERT_EQ(taskd("start"), 0);
        before = runningTaskd();
        ASSERT_GT(before, 0);
        ASSERT_EQ(uidOf(before), qint64(web.uid));
        ASSERT_EQ(::stat(settings.constData(), &given), 0);
    });
    if (HasFatalFailure())
        return;
    EXPECT_EQ(databaseType(), QStringLiteral("MYSQL"));
    // The settings, the cluster's credentials now, keep their owner, group
    // and mode, none of which is the web server's user's.
    struct stat joined;
    ASSERT_EQ(::stat(settings.constData(), &joined), 0);
    EXPECT_EQ(joined.st_uid, given.st_uid);
    EXPECT_EQ(joined.st_gid, given.st_gid);
    EXPECT_EQ(joined.st_mode & 07777, given.st_mode & 07777);
    EXPECT_NE(joined.st_uid, uid_t(web.uid));
    EXPECT_NE(joined.st_gid, gid_t(web.gid));
    EXPECT_EQ(joined.st_mode & 07, 0u);
    // The join restarted taskd, of its declared user.
    qint64 restarted = 0;
    EXPECT_TRUE(waitUntil(
        [&] {
            restarted = runningTaskd();
            return restarted > 0 && restarted != before;
        },
        LongWaitMs))
        << agent->log().toStdString();

    // The README's lines for taskd on a cluster, with the joined node's id.
    QString nodeId;
    for (const QByteArray& line : node.readFile(QStringLiteral("etc/KovoGlobalDirectives.ini")).split('\n'))
        if (line.startsWith("kovo.node_id="))
            nodeId = QString::fromUtf8(line.mid(int(qstrlen("kovo.node_id=")))).trimmed();
    ASSERT_GT(nodeId.toInt(), 0);
    const QString jobsUser = QStringLiteral("jq_") + server.database();
    const auto dropJobsUser = qScopeGuard([&] {
        clusterValue(QStringLiteral("DROP USER IF EXISTS '%1'@'%'").arg(jobsUser));
    });
    QString lines = TestInstallation::readmeLines(QStringLiteral("kovo_jobqueue.database.user"), node.path(QString()))
                        .join(QLatin1Char('\n'));
    ASSERT_FALSE(lines.isEmpty()) << "the README shows no such lines";
    lines.replace(QStringLiteral("<jobs user>"), jobsUser)
        .replace(QStringLiteral("<jobs password>"), QStringLiteral("Jobs-Only-1"))
        .replace(QStringLiteral("<node id>"), nodeId);
    const int logFrom = node.readFile(QStringLiteral("var/log/taskd.log")).size();
    const QString said = run(lines);
    EXPECT_EQ(said.toStdString(), "");
    qint64 after = runningTaskd();
    EXPECT_GT(after, 0);
    EXPECT_NE(after, restarted);
    EXPECT_EQ(uidOf(after), qint64(web.uid));
    int taskds = 0;
    for (const qint64 pid : NodeAgent::processesOf(node))
        taskds += !TestFiles::processHasEnded(pid) &&
                  TestFiles::read(QStringLiteral("/proc/%1/comm").arg(pid)).trimmed() == "taskd";
    EXPECT_EQ(taskds, 1);
    // It works on the cluster's tables as the job queue's user, and reads
    // nothing of the installation's database settings.
    EXPECT_TRUE(waitUntil(
        [&] {
            return clusterValue(QStringLiteral("SELECT count(*) FROM information_schema.PROCESSLIST WHERE USER = '%1'")
                                    .arg(jobsUser)) != QLatin1String("0");
        },
        LongWaitMs));
    const QByteArray log = node.readFile(QStringLiteral("var/log/taskd.log")).mid(logFrom);
    EXPECT_FALSE(log.contains("Unable to read")) << log.constData();
    EXPECT_FALSE(log.contains("kovo_database.ini")) << log.constData();
    EXPECT_FALSE(log.contains(" ERROR] ")) << log.constData();
    EXPECT_FALSE(agent->log().contains(QStringLiteral("taskd.sh start failed"))) << agent->log().toStdString();
    // Root's stop stops it.
    agent->terminate();
    EXPECT_EQ(taskd("stop"), 0);
    EXPECT_TRUE(waitUntil([&] { return TestFiles::processHasEnded(after); }, LongWaitMs));
}

TEST_F(ClusterSetupRoad, AJoinWithAWrongPasswordSaysSoOnceAndWhereTheSettingsCameFrom)
{
    ASSERT_EQ(run(commands[0]).toStdString(), "");
    ASSERT_EQ(run(commands[1]).toStdString(), "");
    // The installed log level.
    node.setDirectives(QStringLiteral("etc/nca.ini"), {{"kovo_server_daemon.log_verbosity_level", "2"}});
    startAgent();
    if (HasFatalFailure())
        return;
    const int before = agent->log().size();
    QString join = commands[2];
    join.replace(QStringLiteral("<password>"), QStringLiteral("Wrong-Word"));
    ASSERT_EQ(run(join).toStdString(), "");
    ASSERT_TRUE(agent->waitForLog(QStringLiteral("Unable to connect to cluster database:"))) << agent->log().toStdString();

    // One ERROR: the schema's refusal, with the settings the join task gave,
    // while etc/kovo_database.ini still names the node's own database.
    const QStringList errors = errorLines(before);
    ASSERT_EQ(errors.size(), 1) << agent->log().mid(before).toStdString();
    const QString line = errors.first();
    EXPECT_TRUE(line.contains(QStringLiteral("Access denied for user"))) << line.toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral("(database %1, user %2) is set in the join task")
                                  .arg(server.database(), server.user())))
        << line.toStdString();
    EXPECT_FALSE(line.contains(QStringLiteral("kovo_database.ini"))) << line.toStdString();
    EXPECT_FALSE(agent->log().contains(QStringLiteral("Wrong-Word")));
    EXPECT_EQ(databaseType(), QStringLiteral("SQLITE"));
    EXPECT_EQ(clusterValue(QStringLiteral("SELECT count(*) FROM NCA_NODES")), QStringLiteral("0"));
    EXPECT_TRUE(agent->running());

    // The README's paragraph on a failed join names the line it ends with.
    const QString said = line.mid(line.indexOf(QStringLiteral(" ERROR] ")) + 8);
    const QStringList texts = readmeFailedJoinTexts();
    EXPECT_TRUE(std::any_of(texts.cbegin(), texts.cend(), [&](const QString& text) { return said.startsWith(text); }))
        << said.toStdString() << "\nnot among:\n" << texts.join(QLatin1Char('\n')).toStdString();
}

TEST_F(ClusterSetupRoad, AJoinIntoASchemaWithoutTheGuiTablesFailsWithItsReason)
{
    // The schema without the GUI's scripts: the loop as the README has it,
    // less its last two scripts.
    QString schema = commands[0];
    schema.replace(QRegularExpression(QStringLiteral("\\s*\\\\\\s*gui_mysql_create_database reqbar_mysql_create_database")),
                   QString());
    ASSERT_FALSE(schema.contains(QLatin1String("gui_mysql"))) << schema.toStdString();
    ASSERT_EQ(run(schema).toStdString(), "");
    ASSERT_EQ(run(commands[1]).toStdString(), "");
    startAgent();
    if (HasFatalFailure())
        return;
    const int before = agent->log().size();
    ASSERT_EQ(run(commands[2]).toStdString(), "");

    // A schema without a table the blueprint needs is not tried again: the
    // join ends at once, and its reason is said once, in the join's own line.
    const QString missing = QStringLiteral("GUI_USERS' doesn't exist");
    ASSERT_TRUE(agent->waitForLog(QStringLiteral("Going back to the local database"))) << agent->log().toStdString();
    const QString log = agent->log().mid(before);
    EXPECT_FALSE(log.contains(QStringLiteral("Failed to create blueprint. Retrying"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QLatin1String(Joined)));
    ASSERT_TRUE(waitUntil([&] { return databaseType() == QLatin1String("SQLITE"); }, LongWaitMs));
    QStringList said;
    for (const QString& line : agent->log().mid(before).split(QLatin1Char('\n')))
        if (line.contains(missing) &&
            (line.contains(QLatin1String(" ERROR] ")) || line.contains(QLatin1String(" WARNING] "))))
            said << line;
    ASSERT_EQ(said.size(), 1) << said.join('\n').toStdString();
    EXPECT_TRUE(said.first().contains(QStringLiteral("ERROR] Unable to join cluster:"))) << said.first().toStdString();

    // Every ERROR of the failed join names the one reason; none comes from
    // work for a cluster the node never joined.
    const QStringList errors = errorLines(before);
    ASSERT_FALSE(errors.isEmpty());
    for (const QString& line : errors)
        EXPECT_TRUE(line.contains(missing)) << line.toStdString();
    EXPECT_TRUE(errors.last().contains(QStringLiteral("Unable to join cluster:"))) << errors.join('\n').toStdString();
    EXPECT_TRUE(readmeFailedJoinTexts().contains(QStringLiteral("Unable to join cluster:")));
    EXPECT_TRUE(agent->running());
}

} // namespace
