// The apd program on a fresh installation: its command line, its start-up
// (pid file, log, database, channel), its threads and how signals end it.
#include "ApdProcess.h"
#include "NCAIpcProtocol.h"

#include <QtCore/QFileInfo>
#include <QtSql/QSqlError>

#include <sys/stat.h>
#include <unistd.h>

using namespace ApdTest;

namespace
{
/// The blocked-signals mask of each thread of a process but its main one.
QMap<QString, quint64> workerMasks(qint64 pid)
{
    QMap<QString, quint64> masks;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (tid == QString::number(pid))
            continue;
        const QByteArray status = TestFiles::read(tasks.filePath(tid + QStringLiteral("/status")));
        for (const QByteArray& line : status.split('\n'))
            if (line.startsWith("SigBlk:"))
                masks.insert(tid, line.mid(7).trimmed().toULongLong(nullptr, 16));
    }
    return masks;
}

quint64 bit(int signal)
{
    return quint64(1) << (signal - 1);
}

QStringList channelSockets(const QString& dir)
{
    return QDir(dir).entryList({QStringLiteral("nca_apd*.sock")}, QDir::System | QDir::Files);
}

class ApdBinaryTest : public ::testing::Test
{
protected:
    void SetUp() override { qputenv("KOVO_TMPDIR", QFile::encodeName(apd.tmp())); }
    void TearDown() override { qunsetenv("KOVO_TMPDIR"); }

    ApdProcess apd;
};
} // namespace

TEST_F(ApdBinaryTest, StartsOnAFreshInstallationAndStopsOnSigterm)
{
    QProcess* process = apd.startRunning();
    const QString log = apd.log();
    EXPECT_EQ(apd._install.readFile(QStringLiteral("tmp/apd.pid")).trimmed(), QByteArray::number(process->processId()));
    EXPECT_TRUE(log.contains(QStringLiteral("Database type:          : QSQLITE"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Database password       : ******")));
    EXPECT_TRUE(log.contains(QStringLiteral("Install Directory      : %1").arg(apd._install.root())));
    // Every line names the process and the thread.
    EXPECT_TRUE(log.contains(QStringLiteral("p%1/t").arg(process->processId())));

    // The database: every table of the script, readable by owner and group only.
    QStringList tables = apd.column(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND name "
                                                   "LIKE 'deployment%'"));
    tables.sort();
    EXPECT_EQ(tables, apd.scriptTables());
    EXPECT_GE(tables.size(), 20);
    struct stat info;
    ASSERT_EQ(::stat(QFile::encodeName(apd.path(QStringLiteral("var/db/deployment.db"))).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    EXPECT_FALSE(log.contains(QStringLiteral("Schema statement failed")));
    // The statistics threads' database, made from its scripts.
    const QString statistics = apd.path(QStringLiteral("var/db/statistics.db"));
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(statistics); }, LongWaitMs)) << apd.log().toStdString();
    ASSERT_EQ(::stat(QFile::encodeName(statistics).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0660u);

    // The node status reporter runs: the node's row appears, and goes at the stop.
    EXPECT_TRUE(waitUntil([&] { return !apd.column(QStringLiteral("SELECT node_id FROM deployment_nodes_status")).isEmpty(); },
                          LongWaitMs))
        << apd.log().toStdString();

    // The node agent reaches it over its channel.
    NCAIpcProtocol nca(KDebug::DEVNULL);
    ASSERT_TRUE(waitUntil([&] { return nca.connect(QStringLiteral("nca_apd")); }, LongWaitMs)) << log.toStdString();
    ASSERT_TRUE(nca.sendCommand(nca::CommandType(0)));
    const NCADaemonStatus status = nca.readResponse(10);
    EXPECT_EQ(status.statusCode, 0);
    EXPECT_EQ(status.customStatusCode, 0);
    EXPECT_EQ(status.customStatusString, QString());
    // A reload asked by the agent is answered once the loop has taken it.
    ASSERT_TRUE(nca.sendCommand(nca::CommandType(2)));
    EXPECT_EQ(nca.readResponse(60).statusCode, 13);
    EXPECT_TRUE(apd.log().contains(QStringLiteral("Reloading configuration...")));
    nca.disconnect();

    // No worker thread takes a stop signal: only the main thread acts on one.
    const QMap<QString, quint64> masks = workerMasks(process->processId());
    EXPECT_FALSE(masks.isEmpty());
    for (auto it = masks.begin(); it != masks.end(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        EXPECT_EQ(it.value() & (bit(SIGTERM) | bit(SIGINT) | bit(SIGHUP)), bit(SIGTERM) | bit(SIGINT) | bit(SIGHUP));
    }

    EXPECT_EQ(ApdProcess::stop(process, SIGTERM), 0);
    EXPECT_TRUE(apd.log().contains(QStringLiteral("Shutting down...")));
    EXPECT_TRUE(apd.log().contains(QStringLiteral("exit() is called with exit code: 0")));
    EXPECT_TRUE(channelSockets(apd.tmp()).isEmpty());
    EXPECT_TRUE(apd.column(QStringLiteral("SELECT node_id FROM deployment_nodes_status")).isEmpty());
}

TEST_F(ApdBinaryTest, SighupEndsWithOneAndARestartKeepsTheData)
{
    QProcess* first = apd.startRunning();
    EXPECT_EQ(ApdProcess::stop(first, SIGINT), 0);
    // Another node's task: this daemon never takes it.
    apd.column(QStringLiteral("INSERT INTO deployment_tasks (node_id, type) VALUES (5, 'DEPLOY')"));
    ASSERT_EQ(apd.column(QStringLiteral("SELECT type FROM deployment_tasks")), QStringList{QStringLiteral("DEPLOY")});

    // Sent while the channel's thread serves a client.
    QProcess* second = apd.startRunning();
    NCAIpcProtocol nca(KDebug::DEVNULL);
    ASSERT_TRUE(waitUntil([&] { return nca.connect(QStringLiteral("nca_apd")); }, LongWaitMs));
    EXPECT_EQ(ApdProcess::stop(second, SIGHUP), 1);
    nca.disconnect();
    const QString log = apd.log();
    EXPECT_TRUE(log.contains(QStringLiteral("Received signal SIGHUP")));
    EXPECT_TRUE(log.contains(QStringLiteral("exit() is called with exit code: 1")));
    EXPECT_EQ(apd.column(QStringLiteral("SELECT type FROM deployment_tasks")), QStringList{QStringLiteral("DEPLOY")});
    EXPECT_FALSE(log.contains(QStringLiteral("Schema statement failed"))) << log.toStdString();
}

TEST_F(ApdBinaryTest, TheCommandLineDecidesWhatRuns)
{
    struct Case
    {
        const char* name;
        QStringList arguments;
        int code;
        const char* logged;
        /// On standard error, for a command line refused before anything is read.
        const char* said = nullptr;
    };
    const QString ini = apd.ini();
    const QList<Case> cases{
        {"-e alone", {QStringLiteral("-e")}, 1, nullptr},
        {"options but no ini file", {QStringLiteral("-e"), QStringLiteral("--cli")}, 1, nullptr},
        {"an unknown option", {QStringLiteral("-e"), ini, QStringLiteral("--bogus")}, 1, nullptr,
         "Unknown option 'bogus'."},
        // One ini file: a word after it is refused as an unknown option is.
        {"a word after the ini file", {QStringLiteral("-e"), ini, QStringLiteral("extra")}, 1, nullptr,
         "apd: Unexpected argument 'extra'."},
        {"help", {QStringLiteral("-e"), QStringLiteral("--help")}, 0, nullptr},
        {"version", {QStringLiteral("-e"), QStringLiteral("--version")}, 0, nullptr},
        {"uninstall preparation", {QStringLiteral("-e"), ini, QStringLiteral("--prepareForUninstall")}, 0,
         "Preparing for uninstall..."},
        {"command-line mode", {QStringLiteral("-e"), ini, QStringLiteral("--cli")}, 0, "Worknig in CLI mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess* process = apd.start(c.arguments);
        const int code = ApdProcess::exitCode(process);
        const QString err = QString::fromLocal8Bit(process->readAllStandardError());
        EXPECT_EQ(code, c.code) << err.toStdString();
        if (c.said) {
            EXPECT_TRUE(err.contains(QString::fromLatin1(c.said))) << err.toStdString();
        }
        if (c.logged) {
            EXPECT_TRUE(apd.log().contains(QString::fromLatin1(c.logged))) << apd.log().toStdString();
        }
        if (c.arguments == QStringList{QStringLiteral("-e")}) {
            // Nothing was read, so nothing was logged.
            EXPECT_FALSE(QFileInfo::exists(apd.path(QStringLiteral("var/log/apd.log"))));
        }
        // No worker was started, so no channel was opened.
        EXPECT_TRUE(channelSockets(apd.tmp()).isEmpty());
    }
    // In the foreground, so that the text comes from the process started.
    QProcess* help = apd.start({QStringLiteral("-e"), QStringLiteral("--help")});
    ASSERT_EQ(ApdProcess::exitCode(help), 0);
    const QString text = QString::fromUtf8(help->readAllStandardOutput());
    EXPECT_TRUE(text.contains(QStringLiteral("Kovo Deployment Daemon")));
    EXPECT_TRUE(text.contains(QStringLiteral("--prepareForUninstall")));
    EXPECT_TRUE(text.contains(QStringLiteral("iniFile")));
}

TEST_F(ApdBinaryTest, StartUpFaultsAreLoggedAndEndTheProcess)
{
    // No statistics file: the first load fails before the pool exists, and
    // a daemon that never worked does not end as if it had. The channel's
    // and the statistics threads had begun by then: several such starts
    // side by side load the machine, and each ends with its status, never
    // by a signal.
    ApdProcess second;
    ApdProcess third;
    QList<QProcess*> processes;
    for (ApdProcess* node : {&apd, &second, &third}) {
        QFile::remove(node->path(QStringLiteral("etc/conf.d/statistics.ini")));
        processes << node->start({QStringLiteral("-e"), node->ini()});
    }
    for (QProcess* process : processes) {
        EXPECT_EQ(ApdProcess::exitCode(process), 1) << "exit status " << int(process->exitStatus());
        const QString err = QString::fromUtf8(process->readAllStandardError());
        EXPECT_TRUE(err.contains(QStringLiteral("KClusterDaemon::doReloadConfiguration"))) << err.toStdString();
        EXPECT_TRUE(err.contains(QStringLiteral("Failure during initialization")));
        EXPECT_TRUE(err.contains(QStringLiteral("Going down")));
    }
    for (ApdProcess* node : {&apd, &second, &third})
        EXPECT_TRUE(channelSockets(node->tmp()).isEmpty());
}

TEST_F(ApdBinaryTest, SchemaScriptFaultsAreReportedAndTheDaemonRuns)
{
    const QString script = apd.path(QStringLiteral("share/deployment_sqlite_create_database.sql"));
    // A statement that fails is logged; the ones after it still run, and a
    // semicolon inside a comment cuts nothing.
    TestFiles::write(script, "/* first; */ CREATE TABLE IF NOT EXISTS deployment_a (x INTEGER);\n"
                             "CREATE TABLEX broken;\n"
                             "CREATE TABLE IF NOT EXISTS deployment_b (y INTEGER);\n");
    QProcess* first = apd.startRunning();
    EXPECT_EQ(apd.log().count(QStringLiteral("Schema statement failed")), 1) << apd.log().toStdString();
    EXPECT_TRUE(apd.log().contains(QStringLiteral("CREATE TABLEX broken")));
    EXPECT_EQ(apd.column(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")),
              (QStringList{QStringLiteral("deployment_a"), QStringLiteral("deployment_b")}));
    EXPECT_EQ(ApdProcess::stop(first, SIGTERM), 0);

    QFile::remove(script);
    QProcess* second = apd.startRunning();
    EXPECT_TRUE(apd.log().contains(QStringLiteral("Unable to read schema creation file at %1").arg(script)))
        << apd.log().toStdString();
    EXPECT_EQ(ApdProcess::stop(second, SIGTERM), 0);
}

TEST_F(ApdBinaryTest, AnOlderWorldReadableDatabaseLosesTheOthersAccess)
{
    const QString db = apd.path(QStringLiteral("var/db/deployment.db"));
    TestFiles::write(db, QByteArray());
    ASSERT_EQ(::chmod(QFile::encodeName(db).constData(), 0664), 0);
    QProcess* process = apd.start({QStringLiteral("-e"), apd.ini(), QStringLiteral("--prepareForUninstall")});
    EXPECT_EQ(ApdProcess::exitCode(process), 0);
    struct stat info;
    ASSERT_EQ(::stat(QFile::encodeName(db).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    EXPECT_FALSE(apd.column(QStringLiteral("SELECT name FROM sqlite_master WHERE name = 'deployment_tasks'")).isEmpty());
}

TEST_F(ApdBinaryTest, TheControlScriptStartsReportsAndStopsTheDaemon)
{
    const QString script = apd.path(QStringLiteral("bin/apd.sh"));
    ASSERT_TRUE(QFileInfo(script).isExecutable());
    ASSERT_TRUE(QFile::link(daemonBinary("apd"), apd.path(QStringLiteral("bin/apd"))));
    const auto run = [&](const char* argument) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(script, {QString::fromLatin1(argument)});
        if (!process.waitForFinished(120000))
            return -1;
        return process.exitCode();
    };
    EXPECT_EQ(run("status"), 3);
    EXPECT_EQ(run("start"), 0) << apd.log().toStdString();
    EXPECT_EQ(run("status"), 0);
    EXPECT_TRUE(apd.waitForLog(QStringLiteral("Starting up...")));
    const QByteArray pid = apd._install.readFile(QStringLiteral("tmp/apd.pid")).trimmed();
    EXPECT_EQ(run("stop"), 0);
    EXPECT_EQ(run("status"), 3);
    EXPECT_TRUE(TestFiles::processHasEnded(pid.toLongLong()));
    EXPECT_TRUE(apd.log().contains(QStringLiteral("exit() is called with exit code: 0")));
}

TEST_F(ApdBinaryTest, BesideTheDaemonTheScriptStartedASecondDaemonAndACommandLineRunAreRefused)
{
    const QString script = apd.path(QStringLiteral("bin/apd.sh"));
    ASSERT_TRUE(QFile::link(daemonBinary("apd"), apd.path(QStringLiteral("bin/apd"))));
    const auto control = [&](const char* argument) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(script, {QString::fromLatin1(argument)});
        return process.waitForFinished(120000) ? process.exitCode() : -1;
    };
    ASSERT_EQ(control("start"), 0) << apd.log().toStdString();
    ASSERT_TRUE(apd.waitForLog(QStringLiteral("Starting up...")));
    const QByteArray pid = apd._install.readFile(QStringLiteral("tmp/apd.pid")).trimmed();
    ASSERT_FALSE(pid.isEmpty());
    // Its channel to the node agent comes up after its start-up line.
    ASSERT_TRUE(waitUntil([&] { return !channelSockets(apd.tmp()).isEmpty(); }, LongWaitMs));
    const QStringList socketsBefore = channelSockets(apd.tmp());

    // A command-line run works off the daemon's queue: beside the daemon it is
    // refused like a second daemon, foreground or not, before any row is read.
    for (const QStringList& arguments : {QStringList{QStringLiteral("-e"), apd.ini()},
                                         QStringList{QStringLiteral("-e"), apd.ini(), QStringLiteral("--cli")},
                                         QStringList{apd.ini()}}) {
        QProcess* process = apd.start(arguments);
        EXPECT_EQ(ApdProcess::exitCode(process), 1) << arguments.join(QLatin1Char(' ')).toStdString();
        const QByteArray err = process->readAllStandardError();
        EXPECT_TRUE(err.contains("apd is already running (pid " + pid + ")")) << err.constData();
        EXPECT_EQ(apd._install.readFile(QStringLiteral("tmp/apd.pid")).trimmed(), pid);
        EXPECT_EQ(control("status"), 0);
    }
    EXPECT_EQ(channelSockets(apd.tmp()), socketsBefore);
    EXPECT_EQ(apd.log().count(QStringLiteral("Starting up...")), 1);
    EXPECT_EQ(control("stop"), 0);
    EXPECT_TRUE(TestFiles::processHasEnded(pid.toLongLong()));
}

TEST_F(ApdBinaryTest, CommandLineModeWorksOffThisNodesQueueAndExits)
{
    // The first run makes the database; the queue is filled while no daemon runs.
    ASSERT_EQ(ApdProcess::exitCode(apd.start({QStringLiteral("-e"), apd.ini(), QStringLiteral("--prepareForUninstall")})), 0);
    const QString name = QStringLiteral("fill-queue");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(apd.path(QStringLiteral("var/db/deployment.db")));
        ASSERT_TRUE(db.open());
        QSqlQuery query(db);
        for (const char* row : {"(0, 'FROBNICATE')", "(5, 'REDEPLOY')", "(0, 'REDEPLOY')"})
            ASSERT_TRUE(query.exec(QStringLiteral("INSERT INTO deployment_tasks (node_id, type) VALUES %1").arg(QLatin1String(row))))
                << query.lastError().text().toStdString();
    }
    QSqlDatabase::removeDatabase(name);

    QProcess* process = apd.start({QStringLiteral("-e"), apd.ini(), QStringLiteral("--cli")});
    EXPECT_EQ(ApdProcess::exitCode(process), 0) << process->readAllStandardError().toStdString();
    const QString log = apd.log();
    EXPECT_TRUE(log.contains(QStringLiteral("FROBNICATE error: Invalid task type: 'FROBNICATE'"))) << log.toStdString();
    // No application of this node at that URL: the redeploy only warns.
    EXPECT_TRUE(log.contains(QStringLiteral("Cannot find task status for url"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("CLI mode: Will deploy default plugin if needed")));
    EXPECT_TRUE(log.contains(QStringLiteral("CLI: No more tasks. Going down")));
    EXPECT_LT(log.indexOf(QStringLiteral("Cannot find task status for url")), log.indexOf(QStringLiteral("CLI: No more tasks")));
    EXPECT_EQ(apd.column(QStringLiteral("SELECT node_id FROM deployment_tasks")), QStringList{QStringLiteral("5")});
    EXPECT_TRUE(channelSockets(apd.tmp()).isEmpty());
}
