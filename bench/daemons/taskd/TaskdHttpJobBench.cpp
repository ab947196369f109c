// HTTP jobs per second from submission to completion: the real taskd program
// (SQLite job database) runs relative-URL jobs on PHP's built-in server
// (8 workers, a script that answers with the result header). Each batch
// submits its jobs on one connection to the daemon's socket and ends when
// the job database shows all of them ended. Reference in the same run: the
// same number of requests to the same script by the curl program in a shell
// loop, one process per request, one after the other; and the same requests
// by one curl process (no process start per request). Counters: jobs per
// second, curl requests per second, and the jobs' rate over curl's
// ("ratio", "ratio_one_process"; above 1 when the daemon is faster). The
// daemon runs jobs side by side (up to max_http_jobs); curl one at a time.
#include "KovoServerInfo.h"
#include "TestInstallation.h"

#include "BenchMain.h"
#include "TestWait.h"

#include <benchmark/benchmark.h>

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
quint16 freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool sendAll(int fd, const QByteArray& bytes)
{
    return ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
}

QByteArray readFrame(int fd)
{
    QByteArray length;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != ':')
        length += c;
    QByteArray body(length.toInt(), '\0');
    int got = 0;
    while (got < body.size()) {
        const ssize_t n = ::read(fd, body.data() + got, size_t(body.size() - got));
        if (n <= 0)
            break;
        got += int(n);
    }
    return body;
}

/// PHP's built-in server with the job script, and taskd using it as its
/// back-end; both end with the program.
class Setup
{
public:
    Setup()
    {
        static int argc = 1;
        static char arg0[] = "bench";
        static char* argv[] = {arg0, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
        QFile script(QDir(_scripts.path()).filePath(QStringLiteral("ok.php")));
        script.open(QIODevice::WriteOnly);
        script.write("<?php header('X-Job-Queue-Status: 0'); echo 'done';\n");
        script.close();
        port = freePort();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PHP_CLI_SERVER_WORKERS"), QStringLiteral("8"));
        _php.setProcessEnvironment(env);
        _php.setStandardOutputFile(QProcess::nullDevice());
        _php.setStandardErrorFile(QProcess::nullDevice());
        _php.start(QStringLiteral("setsid"), {QStringLiteral("php"), QStringLiteral("-S"),
                                              QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("-t"),
                                              _scripts.path()});
        _php.waitForStarted();

        QFile ini(_install.path(QStringLiteral("etc/taskd.ini")));
        ini.open(QIODevice::Append);
        ini.write("\nkovo_jobqueue.daemon.log_verbosity_level=1\nkovo_jobqueue.idle_timeout=1\n"
                  "kovo_jobqueue.back_end_server=http://127.0.0.1:"
                  + QByteArray::number(port) + "\n");
        ini.close();
        QProcessEnvironment daemonEnv = QProcessEnvironment::systemEnvironment();
        daemonEnv.insert(QStringLiteral("KOVO_TMPDIR"), _install.path(QStringLiteral("tmp")));
        _taskd.setProcessEnvironment(daemonEnv);
        _taskd.start(QStringLiteral(TASKD_BINARY), {QStringLiteral("-e"), QStringLiteral("-f"), ini.fileName()});
        _taskd.waitForStarted();
        socketPath = QFile::encodeName(_install.path(QStringLiteral("tmp/jobqueue.sock")));
        TestWait::waitUntil([&] { return QFile::exists(QString::fromUtf8(socketPath)); }, 10000);
        QThread::msleep(200);
        _db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench"));
        _db.setDatabaseName(
            KovoServerInfo::sqliteDbFile(_install.path(QStringLiteral("var/db")), QStringLiteral("jobqueue.db")));
        _db.open();
    }
    ~Setup()
    {
        ::kill(pid_t(_taskd.processId()), SIGTERM);
        _taskd.waitForFinished(30000);
        ::kill(-pid_t(_php.processId()), SIGTERM);
        _php.waitForFinished(5000);
    }

    /// Submits `count` jobs; seconds until all have ended.
    double jobs(int count)
    {
        const auto start = std::chrono::steady_clock::now();
        sockaddr_un address;
        std::memset(&address, 0, sizeof(address));
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socketPath.constData(), size_t(socketPath.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        const QByteArray body = R"({"cmd":"createHttpJob","script":"/ok.php"})";
        const QByteArray frame = QByteArray::number(body.size()) + ':' + body;
        qint64 first = 0;
        for (int i = 0; i < count; ++i) {
            sendAll(fd, frame);
            const qint64 id = readFrame(fd).toLongLong();
            if (i == 0)
                first = id;
        }
        ::close(fd);
        const QString select = QStringLiteral("SELECT count(*) FROM jobqueue_job WHERE id >= %1 AND status NOT IN (0, 1, 2, 10)")
                                   .arg(first);
        for (;;) {
            QSqlQuery query(_db);
            if (query.exec(select) && query.next() && query.value(0).toInt() >= count)
                break;
            QThread::usleep(500);
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    /// The same number of requests by curl, one process after the other.
    double curl(int count)
    {
        const auto start = std::chrono::steady_clock::now();
        QProcess shell;
        shell.start(QStringLiteral("sh"),
                    {QStringLiteral("-c"), QStringLiteral("for i in $(seq %1); do curl -s -o /dev/null "
                                                          "http://127.0.0.1:%2/ok.php; done")
                                               .arg(count)
                                               .arg(port)});
        shell.waitForFinished(-1);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    /// The same requests by one curl process, one after the other (no
    /// process start per request).
    double curlOneProcess(int count)
    {
        QTemporaryDir dir;
        QFile config(QDir(dir.path()).filePath(QStringLiteral("urls")));
        config.open(QIODevice::WriteOnly);
        for (int i = 0; i < count; ++i)
            config.write("url = \"http://127.0.0.1:" + QByteArray::number(port) + "/ok.php\"\noutput = \"/dev/null\"\n");
        config.close();
        const auto start = std::chrono::steady_clock::now();
        QProcess curl;
        curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-K"), config.fileName()});
        curl.waitForFinished(-1);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    quint16 port = 0;
    QByteArray socketPath;

private:
    QTemporaryDir _scripts;
    TestInstallation _install;
    QProcess _php;
    QProcess _taskd;
    QSqlDatabase _db;
};

Setup& setup()
{
    static Setup instance;
    return instance;
}

void HttpJobsSubmitToCompletion_VersusCurlLoop(benchmark::State& state)
{
    const int count = int(state.range(0));
    double ours = 0;
    double reference = 0;
    double oneProcess = 0;
    for (auto _ : state) {
        ours += setup().jobs(count);
        reference += setup().curl(count);
        oneProcess += setup().curlOneProcess(count);
    }
    const double total = double(state.iterations()) * count;
    state.counters["jobs_per_s"] = total / ours;
    state.counters["curl_per_s"] = total / reference;
    state.counters["ratio"] = reference / ours;
    state.counters["curl_one_process_per_s"] = total / oneProcess;
    state.counters["ratio_one_process"] = oneProcess / ours;
}
} // namespace

BENCHMARK(HttpJobsSubmitToCompletion_VersusCurlLoop)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

KOVO_BENCHMARK_MAIN();
