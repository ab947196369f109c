// The taskd program itself: command line, start and stop, the client socket
// with its framing, and the job creation commands, through a PHP client and
// raw sockets.
#include "TaskdProcess.h"

#include <QtCore/QDateTime>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

using namespace TaskdTest;

namespace
{
const QByteArray kUsage = "Usage: taskd [-i] [-e] -f <config_file>\n"
                          "   -i - don't redirect output to log file, send to stderr\n"
                          "   -e - don't daemoninze, run in the foreground instead\n"
                          "   -f PATH - path to configuration file\n";
} // namespace

TEST(TaskdBinaryTest, BadCommandLinesPrintTheUsageAndExitWithOne)
{
    TaskdProcess taskd;
    const QList<QStringList> cases{
        {},
        {QStringLiteral("-e")},
        {QStringLiteral("-e"), QStringLiteral("-f")},
        {QStringLiteral("-e"), QStringLiteral("-x"), QStringLiteral("-f"), taskd.ini()},
    };
    for (const QStringList& arguments : cases) {
        QProcess* process = taskd.start(arguments);
        ASSERT_TRUE(process->waitForFinished(LongWaitMs));
        EXPECT_EQ(process->exitCode(), 1) << arguments.join(' ').toStdString();
        EXPECT_EQ(process->readAllStandardOutput(), kUsage) << arguments.join(' ').toStdString();
    }
    EXPECT_FALSE(QFile::exists(taskd.pidFile()));
}

TEST(TaskdBinaryTest, MissingIniFileFailsWithOne)
{
    TaskdProcess taskd;
    QProcess* process = taskd.start({QStringLiteral("-e"), QStringLiteral("-i"), QStringLiteral("-f"),
                                     taskd.path(QStringLiteral("etc/none.ini"))});
    ASSERT_TRUE(process->waitForFinished(LongWaitMs));
    EXPECT_EQ(process->exitCode(), 1);
    EXPECT_TRUE(process->readAllStandardError().contains("Error reading configuration:"));
    EXPECT_FALSE(QFile::exists(taskd.pidFile()));
}

TEST(TaskdBinaryTest, StartsWritesItsPidFileAndEndsWithZeroOnSigterm)
{
    TaskdProcess taskd;
    QProcess* process = taskd.startReady();
    const qint64 pid = process->processId();
    EXPECT_TRUE(taskd.log().contains(QStringLiteral("Job Queue daemon started at pid %1").arg(pid)));
    EXPECT_TRUE(waitUntil([&] { return QFile::exists(taskd.pidFile()); }));
    QFile pidFile(taskd.pidFile());
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(pidFile.readAll().trimmed().toLongLong(), pid);

    // Only the daemon's user and the web server's group may connect.
    struct stat info;
    ASSERT_EQ(::stat(QFile::encodeName(taskd.socketPath()).constData(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0660u);

    EXPECT_EQ(TaskdProcess::stop(process, SIGTERM), 0);
    EXPECT_TRUE(taskd.log().contains(QStringLiteral("Job Queue terminated")));
    EXPECT_FALSE(QFile::exists(taskd.socketPath()));
}

TEST(TaskdBinaryTest, ASecondDaemonOfTheInstallationIsRefusedAndLeavesTheFirstsSocket)
{
    TaskdProcess taskd;
    QProcess* first = taskd.startReady();
    ASSERT_TRUE(first);
    const qint64 pid = first->processId();
    ASSERT_TRUE(waitUntil([&] { return TestFiles::read(taskd.pidFile()).trimmed() == QByteArray::number(pid); }));
    struct stat before;
    ASSERT_EQ(::stat(QFile::encodeName(taskd.socketPath()).constData(), &before), 0);

    QProcess* second = taskd.start({QStringLiteral("-e"), QStringLiteral("-f"), taskd.ini()});
    ASSERT_TRUE(second->waitForFinished(LongWaitMs));
    EXPECT_EQ(second->exitCode(), 1);
    const QByteArray err = second->readAllStandardError();
    EXPECT_TRUE(err.contains("taskd is already running (pid " + QByteArray::number(pid) + ")")) << err.constData();
    EXPECT_EQ(TestFiles::read(taskd.pidFile()).trimmed(), QByteArray::number(pid));
    // The first still listens on the very socket file it made.
    struct stat after;
    ASSERT_EQ(::stat(QFile::encodeName(taskd.socketPath()).constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    const int fd = connectUnix(taskd.socketPath());
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        ::close(fd);
    EXPECT_EQ(taskd.log().count(QStringLiteral("Job Queue daemon started at pid")), 1);
    EXPECT_EQ(TaskdProcess::stop(first, SIGTERM), 0);
}

#ifndef KOVO_STORAGE_MARIADB
TEST(TaskdBinaryTest, TheJobDatabaseAndItsLogAreForTheOwnerAndGroupOnly)
{
    // Job rows carry a job's variables and HTTP headers, credentials among them.
    TaskdProcess taskd;
    const QStringList files{QStringLiteral("var/db/jobqueue.db"), QStringLiteral("var/db/jobqueue.db-wal"),
                            QStringLiteral("var/db/jobqueue.db-shm")};
    const auto expectPrivate = [&](const char* when, mode_t mode) {
        for (const QString& file : files) {
            struct stat info;
            ASSERT_EQ(::stat(QFile::encodeName(taskd.path(file)).constData(), &info), 0) << when << " " << file.toStdString();
            EXPECT_EQ(info.st_mode & 0777, mode) << when << " " << file.toStdString();
        }
    };
    QProcess* process = taskd.startReady();
    ASSERT_TRUE(process);
    ASSERT_EQ(taskd.request(R"({"cmd":"createCliJob","script":"true","vars":{"token":"secret"}})"), "1");
    expectPrivate("made on a fresh installation", 0660);

    // Killed, it leaves its log and index behind; an older installation
    // left all three readable by everyone.
    ::kill(static_cast<pid_t>(process->processId()), SIGKILL);
    ASSERT_TRUE(process->waitForFinished(LongWaitMs));
    for (const QString& file : files)
        ASSERT_EQ(::chmod(QFile::encodeName(taskd.path(file)).constData(), 0644), 0) << file.toStdString();
    process = taskd.start({QStringLiteral("-e"), QStringLiteral("-f"), taskd.ini()});
    ASSERT_TRUE(taskd.waitForLog(QStringLiteral("Job Queue daemon started at pid"), 2)) << taskd.log().toStdString();
    // The others lose their access; the owner and the group keep theirs.
    expectPrivate("left readable by everyone", 0640);
    EXPECT_FALSE(taskd.job("1").isEmpty());
    EXPECT_EQ(TaskdProcess::stop(process, SIGTERM), 0);
}
#endif

TEST(TaskdBinaryTest, ASocketFileSomeoneListensOnIsNeverReplaced)
{
    TaskdProcess taskd;
    // Another live process listens at the daemon's socket path.
    const QByteArray path = QFile::encodeName(taskd.socketPath());
    const int listener = listenUnix(taskd.socketPath());
    ASSERT_GE(listener, 0);
    struct stat before;
    ASSERT_EQ(::stat(path.constData(), &before), 0);

    QProcess* process = taskd.start({QStringLiteral("-e"), QStringLiteral("-f"), taskd.ini()});
    ASSERT_TRUE(process->waitForFinished(30000)) << taskd.log().toStdString();
    EXPECT_EQ(process->exitCode(), 2);
    EXPECT_TRUE(taskd.log().contains(QStringLiteral("another process listens on the socket"))) << taskd.log().toStdString();
    struct stat after;
    ASSERT_EQ(::stat(path.constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    const int client = connectUnix(taskd.socketPath());
    EXPECT_GE(client, 0);
    if (client >= 0)
        ::close(client);
    ::close(listener);
    ::unlink(path.constData());
}

TEST(TaskdBinaryTest, ALinkAtTheSocketPathIsReplacedNeverFollowedToTheSocketItNames)
{
    // Another user of the shared tmp/ can link the name to any socket on
    // which a process of the daemon's user listens: that is no daemon of
    // this installation, and the daemon starts over the link.
    TaskdProcess taskd;
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const QString target = elsewhere.filePath(QStringLiteral("listening.sock"));
    const int listener = listenUnix(target);
    ASSERT_GE(listener, 0);
    ASSERT_TRUE(QFile::link(target, taskd.socketPath()));

    QProcess* process = taskd.startReady();
    ASSERT_TRUE(process) << taskd.log().toStdString();
    EXPECT_FALSE(QFileInfo(taskd.socketPath()).isSymLink());
    EXPECT_EQ(taskd.request(R"({"cmd":"createCliJob","script":"true"})"), "1");
    struct stat info;
    ASSERT_EQ(::lstat(QFile::encodeName(target).constData(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(TaskdProcess::stop(process, SIGTERM), 0);
    ::close(listener);
}

namespace
{
/// The inode of the socket file at the path; 0 when no socket is there.
ino_t socketInode(const QString& path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISSOCK(info.st_mode))
        return 0;
    return info.st_ino;
}

/// Connects to the socket at the path and closes again: true when it accepted.
bool accepts(const QString& path)
{
    const int fd = connectUnix(path);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}
} // namespace

// The status socket is the daemon's while it runs: its stop takes the file it
// bound, never a socket that another process put at the name meanwhile.
TEST(TaskdBinaryTest, TheStopTakesTheStatusSocketItBoundAndLeavesOneThatReplacedIt)
{
    TaskdProcess taskd;
    const QString path = taskd.path(QStringLiteral("tmp/jobqueue_cli_status"));
    // The status server starts on its own thread, beside the rest of the start.
    const QString started = QStringLiteral("Started CLI status server at");
    QProcess* process = taskd.startReady();
    ASSERT_TRUE(process);
    ASSERT_TRUE(taskd.waitForLog(started)) << taskd.log().toStdString();
    EXPECT_NE(socketInode(path), 0u);
    EXPECT_TRUE(accepts(path));
    EXPECT_EQ(TaskdProcess::stop(process, SIGTERM), 0);
    EXPECT_FALSE(QFileInfo::exists(path));

    process = taskd.start({QStringLiteral("-e"), QStringLiteral("-f"), taskd.ini()});
    ASSERT_TRUE(taskd.waitForLog(started, 2)) << taskd.log().toStdString();
    ASSERT_TRUE(taskd.waitForLog(QStringLiteral("Job Queue daemon started at pid"), 2)) << taskd.log().toStdString();
    ASSERT_NE(socketInode(path), 0u);
    // Another process binds its own socket beside it and moves it to the name.
    const QString beside = taskd.path(QStringLiteral("tmp/other.sock"));
    const int other = listenUnix(beside);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::rename(QFile::encodeName(beside).constData(), QFile::encodeName(path).constData()), 0);
    const ino_t replaced = socketInode(path);
    ASSERT_NE(replaced, 0u);
    EXPECT_EQ(TaskdProcess::stop(process, SIGTERM), 0);
    EXPECT_EQ(socketInode(path), replaced);
    EXPECT_TRUE(accepts(path));
    ::close(other);
}

// A daemon of the web server's user beside the status socket that root's
// daemon left in the sticky tmp/: the name cannot be taken, the daemon says
// so in two lines and runs on without the socket, and root's stays.
TEST(TaskdBinaryTest, AnotherUsersDaemonBesideRootsStatusSocketRunsWithoutOneAndSaysWhy)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start the daemon as another user";
    const uid_t user = 65534;
    TaskdProcess taskd;
    const QString root = taskd.path(QString());
    ASSERT_EQ(QProcess::execute(QStringLiteral("chown"), {QStringLiteral("-R"), QStringLiteral("%1:%1").arg(user), root}), 0);
    // As the install step leaves it: root's and the web server's group's, sticky.
    const QByteArray tmp = QFile::encodeName(taskd.path(QStringLiteral("tmp")));
    ASSERT_EQ(::chown(tmp.constData(), 0, user), 0);
    ASSERT_EQ(::chmod(tmp.constData(), 01770), 0);
    const QString path = taskd.path(QStringLiteral("tmp/jobqueue_cli_status"));
    const int left = listenUnix(path);
    ASSERT_GE(left, 0);
    const ino_t roots = socketInode(path);

    QProcess* process = taskd.startAs(user, {QStringLiteral("-e"), QStringLiteral("-f"), taskd.ini()});
    ASSERT_TRUE(taskd.waitForLog(QStringLiteral("Job Queue daemon started at pid"))) << taskd.log().toStdString();
    // The status server starts on its own thread, beside the rest of the start.
    ASSERT_TRUE(taskd.waitForLog(QStringLiteral("Cannot start cli status server."))) << taskd.log().toStdString();
    const QString log = taskd.log();
    // Each a line of its own with nothing after the system's and the server's words.
    const auto line = [&log](const QString& text) {
        return log.contains(QRegularExpression(QRegularExpression::escape(text) + QStringLiteral(" *$"),
                                               QRegularExpression::MultilineOption));
    };
    EXPECT_TRUE(line(QStringLiteral("WARNING] Cannot remove server socket %1 Operation not permitted").arg(path)))
        << log.toStdString();
    EXPECT_TRUE(line(QStringLiteral("ERROR] Cannot start cli status server. QLocalServer::listen: Address in use")))
        << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("Started CLI status server at"))) << log.toStdString();
    EXPECT_EQ(taskd.request(R"({"cmd":"createCliJob","script":"true"})"), "1");
    EXPECT_EQ(TaskdProcess::stop(process, SIGTERM), 0);
    EXPECT_EQ(socketInode(path), roots);
    EXPECT_TRUE(accepts(path));
    ::close(left);
}

TEST(TaskdBinaryTest, SigtermEndsItPromptlyWhileItsDatabaseCannotBeOpened)
{
    TaskdProcess taskd;
    // A file that is no SQLite database where the job database belongs.
    TestFiles::write(taskd.path(QStringLiteral("var/db/jobqueue.db")), QByteArray(4096, 'x'));
    QProcess* process = taskd.start({QStringLiteral("-e"), QStringLiteral("-f"), taskd.ini()});
    ASSERT_TRUE(taskd.waitForLog(QStringLiteral("Cannot connect to DB:"))) << taskd.log().toStdString();
    ::kill(static_cast<pid_t>(process->processId()), SIGTERM);
    // The failed opening's pause must not hold the way down.
    EXPECT_TRUE(process->waitForFinished(5000)) << taskd.log().toStdString();
}

TEST(TaskdBinaryTest, SharedFoldersLeftWithAnotherGroupThanTheWebServersAreWarnedAboutAtStart)
{
    TaskdProcess taskd;
    // The web server's group changed after the install step gave it the folders.
    const QByteArray group = QByteArray::number(quint64(::getegid()) + 4242);
    TestFiles::setIniDirectives(taskd.path(QStringLiteral("etc/KovoGlobalDirectives.ini")), {{"kovo.httpd_gid", group}});
    QProcess* process = taskd.startReady();
    ASSERT_TRUE(process);
    const QStringList warnings = taskd.log().split(QLatin1Char('\n')).filter(QStringLiteral("not of the web server's group"));
    ASSERT_EQ(warnings.size(), 1) << taskd.log().toStdString();
    EXPECT_TRUE(warnings.first().contains(QStringLiteral("WARNING")));
    for (const char* folder : {"tmp (group", "tmp/stats (group", "var/log (group", "var/calltrace (group", "var/url_scope (group"})
        EXPECT_TRUE(warnings.first().contains(QLatin1String(folder))) << folder << warnings.first().toStdString();
    EXPECT_EQ(TaskdProcess::stop(process, SIGTERM), 0);
}

TEST(TaskdBinaryTest, LogsToStandardErrorWithI)
{
    TaskdProcess taskd;
    QProcess* process = taskd.start({QStringLiteral("-e"), QStringLiteral("-i"), QStringLiteral("-f"), taskd.ini()});
    QByteArray err;
    EXPECT_TRUE(waitUntil([&] {
        process->waitForReadyRead(50);
        err += process->readAllStandardError();
        return err.contains("Job Queue daemon started at pid");
    }, LongWaitMs));
    EXPECT_EQ(TaskdProcess::stop(process, SIGTERM), 0);
    EXPECT_FALSE(QFile::exists(taskd.path(QStringLiteral("var/log/taskd.log"))));
}

TEST(TaskdBinaryTest, SighupEndsWithOneAndPutsRunningJobsBackToPending)
{
    TaskdProcess taskd;
    QProcess* process = taskd.startReady();
    const QByteArray id = taskd.request(R"({"cmd":"createCliJob","script":"sleep 100"})");
    ASSERT_EQ(id, "1");
    taskd.exec(QStringLiteral("UPDATE jobqueue_job SET status = 2 WHERE id = 1"));
    EXPECT_EQ(TaskdProcess::stop(process, SIGHUP), 1);
    EXPECT_TRUE(taskd.log().contains(QStringLiteral("Received signal SIGHUP")));
    EXPECT_EQ(taskd.job(id).value(QStringLiteral("status")).toInt(), 0);
}

TEST(TaskdBinaryTest, BadBindingsEndTheStartWithTwo)
{
    const QList<QPair<QByteArray, QString>> cases{
        {"TCP://127.0.0.1:10085", QStringLiteral("Unknown binding type")},
        {"tcp://127.0.0.1", QStringLiteral("Bad binding (no port)")},
        {"unix:///tmp/" + QByteArray(120, 'x'), QStringLiteral("Bad binding (Unix socket path too long)")},
        // Another host may reach it: an allowed-hosts list is needed.
        {"tcp://10.255.255.1:10085", QStringLiteral("Bad binding (a non-loopback address needs allowed hosts)")},
        {"tcp://127.0.0.1:10085?allowed_hosts=no.such.host.invalid",
         QStringLiteral("Bad allowed host (cannot resolve address)")},
    };
    // The client socket is set up last: its failure comes while the threads
    // the start began (statistics, execution, rescheduling) are at work.
    // Several starts of each case side by side load the machine, and every
    // one ends with 2 after they stopped, never by a signal.
    const int copies = 3;
    std::vector<std::unique_ptr<TaskdProcess>> installations;
    for (const auto& c : cases)
        for (int i = 0; i < copies; ++i)
            installations.push_back(std::make_unique<TaskdProcess>(QMap<QByteArray, QByteArray>{{"binding", c.first}}));
    QList<QProcess*> processes;
    for (const auto& taskd : installations)
        processes << taskd->start({QStringLiteral("-e"), QStringLiteral("-f"), taskd->ini()});
    for (int i = 0; i < processes.size(); ++i) {
        const auto& c = cases.at(i / copies);
        const TaskdProcess& taskd = *installations.at(size_t(i));
        SCOPED_TRACE(c.first.toStdString());
        QProcess* process = processes.at(i);
        ASSERT_TRUE(process->waitForFinished(LongWaitMs));
        EXPECT_EQ(process->exitStatus(), QProcess::NormalExit) << process->readAllStandardError().toStdString();
        EXPECT_EQ(process->exitCode(), 2);
        EXPECT_TRUE(taskd.log().contains(QStringLiteral("Unhandled exception:"))) << taskd.log().toStdString();
        EXPECT_TRUE(taskd.log().contains(c.second)) << taskd.log().toStdString();
        EXPECT_FALSE(QFile::exists(taskd.pidFile()));
        // The status socket was bound by then, and went with the failed start.
        EXPECT_TRUE(taskd.log().contains(QStringLiteral("Started CLI status server at"))) << taskd.log().toStdString();
        EXPECT_FALSE(QFileInfo::exists(taskd.path(QStringLiteral("tmp/jobqueue_cli_status"))));
    }
}

TEST(TaskdBinaryTest, PhpClientOnTheUnixSocketAndLoopbackTcp)
{
    const quint16 port = freePort();
    const QList<QPair<QByteArray, QString>> bindings{
        {"unix://jobqueue.sock", QString()},
        {"tcp://127.0.0.1:" + QByteArray::number(port), QStringLiteral("tcp://127.0.0.1:%1").arg(port)},
        // Any address without allowed hosts listens on loopback only.
        {"tcp://*:" + QByteArray::number(port), QStringLiteral("tcp://127.0.0.1:%1").arg(port)},
    };
    for (const auto& binding : bindings) {
        // Jobs stay pending: the replies show the stored status.
        TaskdProcess taskd({{"binding", binding.first}, {"execute_jobs", "0"}});
        QProcess* process = taskd.startReady();
        const QString address = binding.second.isEmpty() ? taskd.unixAddress() : binding.second;
        const QStringList replies = taskd.php(address, {
            R"({"cmd":"createHttpJob","script":"/jobs/mail.php","vars":{"to":"a@b"},"options":{"name":"Mail","priority":3}})",
            R"({"cmd":"createCliJob","script":"echo hello","vars":{"x":1}})",
            R"({"cmd":"createPHPCliJob","script":"/opt/app/run.php","args":"--all"})",
            R"({"cmd":"getJobStatus","job_id":1})",
            R"({"cmd":"getJobStatus","job_id":99})",
            R"({"cmd":"getJobStatus"})",
            R"({"cmd":"getJobStatus","job_id":2})",
        });
        EXPECT_EQ(replies, (QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"),
                                        QStringLiteral("{\"status\":0}"), QStringLiteral("false"),
                                        QStringLiteral("{\"jq-internal-error\":\"Got getJobStatus request without job_id\"}"),
                                        QStringLiteral("{\"status\":0}")}))
            << binding.first.toStdString();
        const QVariantMap http = taskd.job("1");
        EXPECT_EQ(http.value(QStringLiteral("type")).toInt(), 0);
        EXPECT_EQ(http.value(QStringLiteral("vars")).toString(), QStringLiteral("{\"to\":\"a@b\"}"));
        EXPECT_EQ(http.value(QStringLiteral("name")).toString(), QStringLiteral("Mail"));
        EXPECT_EQ(taskd.job("2").value(QStringLiteral("type")).toInt(), 3);
        EXPECT_TRUE(taskd.job("2").value(QStringLiteral("vars")).toString().isEmpty());
        EXPECT_EQ(taskd.job("3").value(QStringLiteral("type")).toInt(), 2);
        EXPECT_EQ(taskd.job("3").value(QStringLiteral("vars")).toString(), QStringLiteral("--all"));
        EXPECT_EQ(TaskdProcess::stop(process, SIGTERM), 0);
    }
}

TEST(TaskdBinaryTest, JobCreationStoresTypeStatusAndOptions)
{
    // Without job execution the jobs keep the status their creation gave them.
    TaskdProcess taskd({{"execute_jobs", "0"}});
    QProcess* process = taskd.startReady();
    const qint64 future = QDateTime::currentSecsSinceEpoch() + 3600;
    // Predecessors: job 1 failed, job 2 completed, job 3 ok, job 4 scheduled.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(taskd.request(R"({"cmd":"createCliJob","script":"true"})"), QByteArray::number(i + 1));
    taskd.exec(QStringLiteral("UPDATE jobqueue_job SET status = 5 WHERE id = 1"));
    taskd.exec(QStringLiteral("UPDATE jobqueue_job SET status = 3 WHERE id = 2"));
    taskd.exec(QStringLiteral("UPDATE jobqueue_job SET status = 4 WHERE id = 3"));
    taskd.exec(QStringLiteral("UPDATE jobqueue_job SET status = 9 WHERE id = 4"));

    struct Case {
        QByteArray request;
        QByteArray reply; ///< empty: a new job's id
        int type;
        int status;
        int predecessor;
    };
    const QList<Case> cases{
        {R"({"cmd":"createHttpJob","script":"/a.php"})", "", 0, 0, 0},
        {R"({"cmd":"createHttpJob","script":"http://127.0.0.1/a.php"})", "", 1, 0, 0},
        {R"({"cmd":"createHttpJob","script":"https://127.0.0.1/a.php"})", "", 4, 0, 0},
        // The scheme decides, whatever its letter case.
        {R"({"cmd":"createHttpJob","script":"HTTPS://127.0.0.1/a.php"})", "", 4, 0, 0},
        // A command line that mentions a URL stays a command line.
        {R"({"cmd":"createCliJob","script":"curl https://127.0.0.1/"})", "", 3, 0, 0},
        {R"({"cmd":"createPHPCliJob","script":"/x.php https://a"})", "", 2, 0, 0},
        {R"({"cmd":"createHttpJob","script":"/a.php","vars":"abc"})",
         R"({"jq-internal-error":"Bad vars"})", 0, 0, 0},
        {R"({"cmd":"createHttpJob","vars":{}})", R"({"jq-internal-error":"Request without script"})", 0, 0, 0},
        {R"({"cmd":"createHttpJob","script":"http://[x/"})", R"({"jq-internal-error":"Bad script URL"})", 0, 0, 0},
        {R"({"cmd":"createHttpJob","script":"/a.php","options":{"schedule_time":)" + QByteArray::number(future) + "}}",
         "", 0, 9, 0},
        {R"({"cmd":"createHttpJob","script":"/a.php","options":{"predecessor":2,"schedule_time":)" +
             QByteArray::number(future) + "}}",
         R"({"jq-internal-error":"Scheduled job cannot have 'predecessor'"})", 0, 0, 0},
        {R"({"cmd":"createCliJob","script":"true","options":{"predecessor":1}})", "", 3, 15, 1},
        {R"({"cmd":"createCliJob","script":"true","options":{"predecessor":2}})", "", 3, 0, 2},
        {R"({"cmd":"createCliJob","script":"true","options":{"predecessor":3}})", "", 3, 1, 3},
        {R"({"cmd":"createCliJob","script":"true","options":{"predecessor":4}})",
         R"({"jq-internal-error":"Job cannot depend on scheduled job"})", 0, 0, 0},
        {R"({"cmd":"createCliJob","script":"true","options":{"predecessor":777}})", "", 3, 0, 0},
        {R"({"cmd":"createCliJob","script":"true","options":{"queue_name":"nope"}})", R"("No such queue - nope")", 0, 0,
         0},
        {R"({"cmd":"createCliJob","script":"true","options":{"schedule":"bad"}})",
         R"({"jq-internal-error":"Job has bad 'schedule'"})", 0, 0, 0},
    };
    for (const Case& c : cases) {
        const QByteArray reply = taskd.request(c.request);
        if (!c.reply.isEmpty()) {
            EXPECT_EQ(reply, c.reply) << c.request.toStdString();
            continue;
        }
        ASSERT_GT(reply.toLongLong(), 0) << c.request.toStdString() << " -> " << reply.toStdString();
        const QVariantMap job = taskd.job(reply);
        EXPECT_EQ(job.value(QStringLiteral("type")).toInt(), c.type) << c.request.toStdString();
        EXPECT_EQ(job.value(QStringLiteral("status")).toInt(), c.status) << c.request.toStdString();
        EXPECT_EQ(job.value(QStringLiteral("predecessor")).toInt(), c.predecessor) << c.request.toStdString();
        // A job failed with its predecessor ends at once.
        EXPECT_EQ(job.value(QStringLiteral("end_time")).isNull(), c.status != 15) << c.request.toStdString();
    }

    // Options, headers and a recurring rule: the interval wins over a schedule.
    const QByteArray id = taskd.request(
        R"({"cmd":"createHttpJob","script":"/r.php","options":{"schedule":"*/5 * * * *","interval":"M 5",)"
        R"("validate_ssl":1,"env":{"A":"1"},"http_headers":{"X-A":"b"},"app_id":7}})");
    ASSERT_GT(id.toLongLong(), 0) << id.toStdString();
    const QVariantMap job = taskd.job(id);
    EXPECT_EQ(job.value(QStringLiteral("status")).toInt(), 9);
    EXPECT_EQ(job.value(QStringLiteral("application_id")).toInt(), 7);
    EXPECT_EQ(job.value(QStringLiteral("http_headers")).toString(), QStringLiteral("X-A: b\r\n"));
    EXPECT_EQ(job.value(QStringLiteral("options")).toString(), QStringLiteral(R"({"validate_ssl":1,"env":{"A":"1"}})"));
    const QVariantMap rule = taskd.row(QStringLiteral("SELECT * FROM jobqueue_schedule WHERE id = %1")
                                           .arg(job.value(QStringLiteral("schedule_id")).toLongLong()));
    EXPECT_EQ(rule.value(QStringLiteral("schedule")).toString(), QStringLiteral("M 5"));
    EXPECT_EQ(TaskdProcess::stop(process, SIGTERM), 0);
}

TEST(TaskdBinaryTest, HttpsJobsObeyTheSwitch)
{
    TaskdProcess taskd({{"enable_https", "0"}});
    QProcess* process = taskd.startReady();
    for (const QByteArray& script : {QByteArray("https://127.0.0.1/a"), QByteArray("HTTPS://127.0.0.1/a")})
        EXPECT_EQ(taskd.request(R"({"cmd":"createHttpJob","script":")" + script + "\"}"),
                  "\"HTTPS jobs are not enabled\"");
    EXPECT_EQ(taskd.request(R"({"cmd":"createCliJob","script":"curl https://127.0.0.1/"})"), "1");
    EXPECT_EQ(TaskdProcess::stop(process, SIGTERM), 0);
}

TEST(TaskdBinaryTest, BadFramesAndUnknownCommandsCloseTheConnection)
{
    TaskdProcess taskd({{"client_read_timeout", "1"}});
    QProcess* process = taskd.startReady();
    struct Case {
        QByteArray bytes;
        QString log;
    };
    const auto framed = [](const QByteArray& body) { return QByteArray::number(body.size()) + ':' + body; };
    const QList<Case> cases{
        {"0:{}", QStringLiteral("Malformed request on connection")},
        {":{}", QStringLiteral("Malformed request on connection")},
        {"12a", QStringLiteral("Malformed request on connection")},
        {"64513:", QStringLiteral("JQ request message exceeded maximum size of 63 KBytes")},
        {"99999999999999999999999:", QStringLiteral("JQ request message exceeded maximum size of 63 KBytes")},
        {framed("{}"), QStringLiteral("Request without 'cmd'")},
        {framed("[1,2"), QStringLiteral("Bad JSON request.")},
        {framed(R"({"cmd":"getjobstatus","job_id":1})"), QStringLiteral("Request with bad 'cmd' - getjobstatus")},
        {framed(R"({"cmd":"getJobStatusX","job_id":1})"), QStringLiteral("Request with bad 'cmd' - getJobStatusX")},
        {framed(R"({"cmd":12,"x":true})"), QStringLiteral("Request without 'cmd'")},
        // A slow client: the body does not come within the read limit.
        {"10:{", QStringLiteral("read() timeout exceeded on connection")},
    };
    for (const Case& c : cases) {
        const int before = taskd.log().count(c.log);
        const int fd = connectUnix(taskd.socketPath());
        writeAll(fd, c.bytes);
        EXPECT_TRUE(closedByServer(fd, LongWaitMs)) << c.bytes.toStdString();
        ::close(fd);
        EXPECT_TRUE(taskd.waitForLog(c.log, before + 1)) << c.bytes.toStdString();
    }

    // The largest request is read whole, in pieces, and answered.
    QByteArray body = R"({"cmd":"getJobStatus","job_id":5,"pad":")";
    body += QByteArray(63 * 1024 - body.size() - 2, 'p') + "\"}";
    ASSERT_EQ(body.size(), 63 * 1024);
    const int fd = connectUnix(taskd.socketPath());
    writeAll(fd, QByteArray::number(body.size()) + ":" + body.left(1000));
    ::usleep(100000);
    writeAll(fd, body.mid(1000));
    EXPECT_EQ(TaskdProcess::readFrame(fd), "false");
    // Two requests sent at once get both their replies, in order.
    writeAll(fd, "33:{\"cmd\":\"getJobStatus\",\"job_id\":1}13:{\"cmd\":\"nop\"}");
    EXPECT_EQ(TaskdProcess::readFrame(fd), "false");
    EXPECT_TRUE(closedByServer(fd, LongWaitMs));
    ::close(fd);
    EXPECT_EQ(TaskdProcess::stop(process, SIGTERM), 0);
}

TEST(TaskdBinaryTest, AConnectionTalksOnAfterRepliesOfAnySizeAndRequestsSentAhead)
{
    TaskdProcess taskd({{"execute_jobs", "0"}});
    QProcess* process = taskd.startReady();
    const int fd = connectUnix(taskd.socketPath());
    ASSERT_GE(fd, 0);
    const auto send = [fd](const QByteArray& body) {
        return writeAll(fd, QByteArray::number(body.size()) + ':' + body);
    };
    // Ten jobs of 60 KB each: their list is more than the socket takes at
    // once, so the reply has to wait for the client to drain it.
    const QByteArray pad(60 * 1024, 'p');
    for (int i = 1; i <= 10; ++i) {
        ASSERT_TRUE(send(R"({"cmd":"createHttpJob","script":"/x.php","vars":{"pad":")" + pad + R"("}})"));
        ASSERT_EQ(TaskdProcess::readFrame(fd), QByteArray::number(i));
    }
    ASSERT_TRUE(send(R"({"cmd":"getJobsList","query":{}})"));
    const QByteArray list = TaskdProcess::readFrame(fd);
    EXPECT_GT(list.size(), 10 * pad.size());
    EXPECT_TRUE(list.startsWith("{\"total\":10,")) << list.left(40).toStdString();
    EXPECT_TRUE(list.endsWith("]}"));
    EXPECT_EQ(list.count(pad), 10);

    // Requests sent ahead of their replies are answered in order, and the
    // connection then waits for more.
    QByteArray ahead;
    for (const QByteArray& body : {QByteArray(R"({"cmd":"getJobStatus","job_id":99})"), QByteArray(R"({"cmd":"isSuspended"})"),
                                   QByteArray(R"({"cmd":"createCliJob","script":"true"})")})
        ahead += QByteArray::number(body.size()) + ':' + body;
    ASSERT_TRUE(writeAll(fd, ahead));
    EXPECT_EQ(TaskdProcess::readFrame(fd), "false");
    EXPECT_EQ(TaskdProcess::readFrame(fd), "false");
    EXPECT_EQ(TaskdProcess::readFrame(fd), "11");
    ASSERT_TRUE(send(R"({"cmd":"isSuspended"})"));
    EXPECT_EQ(TaskdProcess::readFrame(fd), "false");
    ::close(fd);
    EXPECT_EQ(TaskdProcess::stop(process, SIGTERM), 0);
}

TEST(TaskdBinaryTest, IdleModeIsEnteredAndLeftForNewJobs)
{
    // A back-end that takes connections and never answers: job 1 stays
    // running, so that nothing of it (a failed start, its retries) wakes the
    // daemon while its successor is checked.
    const int backEnd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(backEnd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(backEnd, 16), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::getsockname(backEnd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    TaskdProcess taskd({{"idle_timeout", "2"},
                        {"back_end_server", "http://127.0.0.1:" + QByteArray::number(ntohs(address.sin_port))}});
    QProcess* process = taskd.startReady();
    ASSERT_TRUE(taskd.waitForLog(QStringLiteral("Go into idle mode for")));
    EXPECT_TRUE(taskd.log().contains(QStringLiteral("No jobs to start")));
    EXPECT_FALSE(taskd.log().contains(QStringLiteral("Return from idle mode")));
    // While idle, a pass runs every idle period and goes back to idle.
    EXPECT_TRUE(taskd.waitForLog(QStringLiteral("Go into idle mode for 2 seconds"), 2));

    EXPECT_EQ(taskd.request(R"({"cmd":"createHttpJob","script":"/a.php"})"), "1");
    ASSERT_TRUE(taskd.waitForLog(QStringLiteral("Return from idle mode")));
    const int idleBefore = taskd.log().count(QStringLiteral("Go into idle mode for"));
    EXPECT_TRUE(taskd.waitForLog(QStringLiteral("Go into idle mode for"), idleBefore + 1));
    // A job waiting for its predecessor does not wake the daemon.
    const int returns = taskd.log().count(QStringLiteral("Return from idle mode"));
    EXPECT_EQ(taskd.request(R"({"cmd":"createHttpJob","script":"/b.php","options":{"predecessor":1}})"), "2");
    ::usleep(300000);
    EXPECT_EQ(taskd.log().count(QStringLiteral("Return from idle mode")), returns) << taskd.log().toStdString();
    ::close(backEnd);
    EXPECT_EQ(TaskdProcess::stop(process, SIGTERM), 0);
}

// A job left pending by the last run and the queue list are served from the
// start: the ticks, the idle period and the queue refresh are far away here,
// so only the start itself can fill the cache and run the round.
TEST(TaskdBinaryTest, TheStartFillsTheQueueListAndStartsTheJobsThatWaited)
{
    TaskdProcess taskd({{"execute_jobs", "0"}});
    QProcess* first = taskd.startReady();
    const QByteArray id = taskd.request(R"({"cmd":"createCliJob","script":"/bin/true"})");
    ASSERT_GT(id.toLongLong(), 0) << id.constData();
    EXPECT_EQ(TaskdProcess::stop(first, SIGTERM), 0);
    ASSERT_EQ(taskd.job(id).value(QStringLiteral("status")).toInt(), 0) << "pending";

    taskd.setDirectives({{"daemon.log_verbosity_level", "5"},
                         {"execute_jobs", "1"},
                         {"idle_timeout", "3600"},
                         {"job_restart_timeout", "9999"},
                         {"queues_update_frequency", "3600"}});
    const int firstRun = taskd.log().size();
    QProcess* second = taskd.start({QStringLiteral("-e"), QStringLiteral("-f"), taskd.ini()});
    ASSERT_TRUE(taskd.waitForLog(QStringLiteral("Job Queue daemon started at pid"), 2)) << taskd.log().toStdString();
    const QByteArray queues = taskd.request(R"({"cmd":"getQueues"})");
    EXPECT_TRUE(queues.startsWith(R"({"default":{)")) << queues.constData();
    EXPECT_NE(taskd.ended(id).value(QStringLiteral("status"), 0).toInt(), 0) << taskd.log().toStdString();
    // The start's own round found it: no round came up empty before.
    const QString run = taskd.log().mid(firstRun);
    const int found = run.indexOf(QStringLiteral("Found 1 jobs to start"));
    const int empty = run.indexOf(QStringLiteral("No jobs to start"));
    EXPECT_GE(found, 0);
    EXPECT_TRUE(empty < 0 || found < empty) << run.toStdString();
    EXPECT_EQ(TaskdProcess::stop(second, SIGTERM), 0);
}

namespace
{
/// Connects as uid/gid 65534 from a child process and asks for a job's
/// status; true when the daemon answered.
bool answeredAsNobody(const QString& socketPath)
{
    const QByteArray path = QFile::encodeName(socketPath);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        const int fd = connectUnix(QString::fromLocal8Bit(path));
        if (fd < 0)
            ::_exit(2);
        const QByteArray body = R"({"cmd":"getJobStatus","job_id":1})";
        writeAll(fd, QByteArray::number(body.size()) + ':' + body);
        ::_exit(TaskdProcess::readFrame(fd) == "false" ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
} // namespace

TEST(TaskdBinaryTest, UnixPeersMustBeTheDaemonsUserOrTheWebServersGroup)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "connecting as another user needs root";
    for (const bool webServerGroup : {false, true}) {
        TaskdProcess taskd;
        if (webServerGroup)
            TestFiles::setIniDirectives(taskd.path(QStringLiteral("etc/KovoGlobalDirectives.ini")),
                                        {{"kovo.httpd_gid", "65534"}});
        QProcess* process = taskd.startReady();
        struct stat info;
        ASSERT_EQ(::stat(QFile::encodeName(taskd.socketPath()).constData(), &info), 0);
        EXPECT_EQ(info.st_gid, webServerGroup ? 65534u : 0u);
        // The file's mode (and the way to it) is opened here so that the
        // daemon's own check is what decides.
        for (const QString& dir : {taskd.path(QString()), taskd.path(QStringLiteral("tmp"))})
            ::chmod(QFile::encodeName(dir).constData(), 0711);
        ::chmod(QFile::encodeName(taskd.socketPath()).constData(), 0666);
        EXPECT_EQ(answeredAsNobody(taskd.socketPath()), webServerGroup);
        EXPECT_EQ(taskd.log().contains(QStringLiteral("Connection from disallowed user 65534 group 65534")),
                  !webServerGroup);
        EXPECT_EQ(TaskdProcess::stop(process, SIGTERM), 0);
    }
}
