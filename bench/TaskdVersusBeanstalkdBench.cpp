// Jobs per second through the job queue from submission to dispatch and to
// completion, beside beanstalkd on the same machine.
//
// Ours: the real taskd program on a fresh installation (SQLite job database),
// PHP's built-in server (8 workers) as its back-end with a no-op job script.
// C clients (1 or 32) each submit their share of the jobs over the daemon's
// Unix socket, one createHttpJob after the other on a persistent connection;
// the clock runs from the first submission until the job database shows all
// jobs dispatched (no longer pending) and all ended.
//
// Reference in the same run: beanstalkd (Debian's package) started here on a
// free loopback port, in memory. C producers put the same request body as
// the job's payload; C workers reserve each job (its dispatch) and delete it
// (its completion), through the few lines of its text protocol below.
//
// Counters: jobs per second to dispatch and to completion for both, and our
// rate over beanstalkd's ("ratio_dispatch", "ratio_completion"; above 1 when
// taskd is faster). beanstalkd runs no job: its completion is the delete.
#include "TestInstallation.h"

#include <benchmark/benchmark.h>

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

// The body is 42 bytes long, so taskd() sends it as "42:{...}". The script path is relative to
// PHP's document root, where Setup writes ok.php. beanstalkd() puts the same bytes, without the
// length prefix, as its payload.
const QByteArray kJob = R"({"cmd":"createHttpJob","script":"/ok.php"})";

// The zeroed address asks for port 0, which lets the kernel pick a free loopback port.
// getsockname() then reads back which one it chose, in network byte order.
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

// Returns a blocking socket that the caller must close, or -1 when nothing accepts the connection.
// Setup's wait loop relies on the -1 to tell that a server is not up yet.
int connectTcp(quint16 port)
{
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Close-on-exec keeps this descriptor out of the programs that Setup starts.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int connectUnix(const QByteArray& path)
{
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // The copy stops one byte short of the field, so the zeroed address always leaves a
    // terminating null after the path.
    std::memcpy(address.sun_path, path.constData(), std::min(sizeof(address.sun_path) - 1, size_t(path.size())));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True only when one send() took the whole buffer. MSG_NOSIGNAL turns a connection closed by the
// peer into an error return, where a SIGPIPE would end the whole benchmark.
bool sendAll(int fd, const QByteArray& bytes)
{
    return ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
}

/// The daemon's framing: "<length>:<body>".
QByteArray readFrame(int fd)
{
    QByteArray length;
    char c = 0;
    // Reading the header byte by byte stops exactly after the colon, so no byte of the body is
    // consumed with it. For "2:{}" the loop collects "2" and leaves "{}" for the read below.
    while (::read(fd, &c, 1) == 1 && c != ':')
        length += c;
    QByteArray body(length.toInt(), '\0');
    int got = 0;
    // A stream socket may hand over the body in pieces, so the loop goes on until all announced
    // bytes are in, or the connection ends or fails.
    while (got < body.size()) {
        const ssize_t n = ::read(fd, body.data() + got, size_t(body.size() - got));
        if (n <= 0)
            break;
        got += int(n);
    }
    return body;
}

/// A minimal beanstalkd client: put, reserve (with a time-out) and delete.
class Beanstalk
{
public:
    // A failed connection leaves _fd at -1, which isConnected() reports and the destructor skips.
    explicit Beanstalk(quint16 port) : _fd(connectTcp(port)) {}
    ~Beanstalk()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    // The object owns its descriptor; a copy would close the same one a second time.
    Beanstalk(const Beanstalk&) = delete;
    Beanstalk& operator=(const Beanstalk&) = delete;

    bool isConnected() const { return _fd >= 0; }
    /// "put <pri> <delay> <ttr> <bytes>\r\n<data>\r\n" -> "INSERTED <id>\r\n".
    bool put(const QByteArray& data)
    {
        // The 60 is the time to run in seconds: a reserved job that is not deleted within it goes
        // back to the ready queue. Waiting for the INSERTED line keeps one request in flight per
        // producer, as with taskd's clients.
        sendAll(_fd, "put 1024 0 60 " + QByteArray::number(data.size()) + "\r\n" + data + "\r\n");
        return line().startsWith("INSERTED ");
    }
    /// "reserve-with-timeout <s>\r\n" -> "RESERVED <id> <bytes>\r\n<data>\r\n"
    /// or "TIMED_OUT\r\n"; the job's id, 0 when none came.
    quint64 reserve(QByteArray* data)
    {
        sendAll(_fd, "reserve-with-timeout 1\r\n");
        const QList<QByteArray> words = line().split(' ');
        // "TIMED_OUT" splits into one word and a closed connection gives an empty line, so both
        // end here with 0 and leave *data untouched.
        if (words.size() != 3 || words.at(0) != "RESERVED")
            return 0;
        *data = bytes(words.at(2).toInt() + 2).left(words.at(2).toInt());
        return words.at(1).toULongLong();
    }
    /// "delete <id>\r\n" -> "DELETED\r\n".
    bool remove(quint64 id)
    {
        sendAll(_fd, "delete " + QByteArray::number(id) + "\r\n");
        return line() == "DELETED";
    }

private:
    // Returns the next line without its "\r\n", reading more only while the buffer holds no
    // complete line. What follows the line stays in _buffer, where bytes() finds the job's data
    // after a RESERVED line. An empty result means that the connection ended or failed.
    QByteArray line()
    {
        for (;;) {
            const int end = _buffer.indexOf("\r\n");
            if (end >= 0) {
                const QByteArray text = _buffer.left(end);
                _buffer.remove(0, end + 2);
                return text;
            }
            if (!fill())
                return QByteArray();
        }
    }
    // Takes exactly `count` bytes, or fewer when the connection ends first. reserve() asks for two
    // more than the job's size, so that the "\r\n" after the data is consumed too and cannot be
    // taken for the next reply.
    QByteArray bytes(int count)
    {
        while (_buffer.size() < count)
            if (!fill())
                break;
        const QByteArray text = _buffer.left(count);
        _buffer.remove(0, count);
        return text;
    }
    bool fill()
    {
        char chunk[4096];
        const ssize_t n = ::read(_fd, chunk, sizeof(chunk));
        if (n <= 0)
            return false;
        _buffer.append(chunk, int(n));
        return true;
    }

    int _fd;
    // Bytes received but not yet consumed. line() and bytes() both take from its front, and fill()
    // appends to its end.
    QByteArray _buffer;
};

// Both fields are times in seconds from the first submission; the benchmark function turns them
// into jobs per second.
struct Rates
{
    double dispatch = 0; // seconds until the last job was dispatched
    double completion = 0;
};

/// PHP's built-in server with the no-op job script, taskd on it, and
/// beanstalkd; all end with the program.
class Setup
{
public:
    Setup()
    {
        // QCoreApplication keeps a reference to argc and the argv pointer for its whole life, so
        // these must outlive the constructor.
        static int argc = 1;
        static char arg0[] = "bench";
        static char* argv[] = {arg0, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
        QFile script(QDir(_scripts.path()).filePath(QStringLiteral("ok.php")));
        script.open(QIODevice::WriteOnly);
        script.write("<?php header('X-Job-Queue-Status: 0');\n");
        script.close();
        const quint16 phpPort = freePort();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Makes PHP's built-in server fork worker processes, so that it can answer several job
        // requests at once.
        env.insert(QStringLiteral("PHP_CLI_SERVER_WORKERS"), QStringLiteral("8"));
        _php.setProcessEnvironment(env);
        _php.setStandardOutputFile(QProcess::nullDevice());
        _php.setStandardErrorFile(QProcess::nullDevice());
        // setsid makes PHP the leader of its own process group. The destructor signals the
        // negative process id, which reaches the forked workers as well as the parent.
        _php.start(QStringLiteral("setsid"), {QStringLiteral("php"), QStringLiteral("-S"),
                                              QStringLiteral("127.0.0.1:%1").arg(phpPort), QStringLiteral("-t"),
                                              _scripts.path()});
        _php.waitForStarted();

        QFile ini(_install.path(QStringLiteral("etc/taskd.ini")));
        ini.open(QIODevice::Append);
        // The file already has content; the leading newline keeps the first directive off its last
        // line.
        ini.write("\nkovo_jobqueue.daemon.log_verbosity_level=1\nkovo_jobqueue.idle_timeout=1\n"
                  "kovo_jobqueue.max_http_jobs=32\nkovo_jobqueue.back_end_server=http://127.0.0.1:" +
                  QByteArray::number(phpPort) + "\n");
        // Closing flushes the directives to disk before taskd starts and reads the file.
        ini.close();
        QProcessEnvironment daemonEnv = QProcessEnvironment::systemEnvironment();
        daemonEnv.insert(QStringLiteral("KOVO_TMPDIR"), _install.path(QStringLiteral("tmp")));
        _taskd.setProcessEnvironment(daemonEnv);
        _taskd.start(QStringLiteral(TASKD_BINARY), {QStringLiteral("-e"), QStringLiteral("-f"), ini.fileName()});
        _taskd.waitForStarted();
        // The socket lies under the directory given to the daemon as KOVO_TMPDIR, so the two paths
        // must change together.
        socketPath = QFile::encodeName(_install.path(QStringLiteral("tmp/jobqueue.sock")));

        beanstalkPort = freePort();
        _beanstalkd.setStandardOutputFile(QProcess::nullDevice());
        _beanstalkd.setStandardErrorFile(QProcess::nullDevice());
        _beanstalkd.start(QStringLiteral("beanstalkd"),
                          {QStringLiteral("-l"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(beanstalkPort)});
        _beanstalkd.waitForStarted();

        // Tries all three servers every 20 ms until each accepts a connection, with at most 500
        // tries, or about 10 s of sleeping. The probe connections are closed at once.
        for (int i = 0; i < 500; ++i) {
            const int unixFd = connectUnix(socketPath);
            const int tcpFd = connectTcp(beanstalkPort);
            const int phpFd = connectTcp(phpPort);
            for (int fd : {unixFd, tcpFd, phpFd})
                if (fd >= 0)
                    ::close(fd);
            if (unixFd >= 0 && tcpFd >= 0 && phpFd >= 0)
                break;
            QThread::msleep(20);
        }
        _db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench"));
        _db.setDatabaseName(_install.path(QStringLiteral("var/db/jobqueue.db")));
        _db.open();
        // Applies to every queue, as there is no WHERE. The value lies above the 400 jobs of a
        // round, while the ini file above sets the daemon's max_http_jobs to 32.
        QSqlQuery(_db).exec(QStringLiteral("UPDATE jobqueue_queue SET max_http_jobs = 1000"));
    }
    // taskd goes first and gets up to 30 s to end, while the PHP back-end its jobs call is still
    // up. The database connection is closed last.
    ~Setup()
    {
        ::kill(pid_t(_taskd.processId()), SIGTERM);
        _taskd.waitForFinished(30000);
        _beanstalkd.terminate();
        _beanstalkd.waitForFinished(5000);
        ::kill(-pid_t(_php.processId()), SIGTERM);
        _php.waitForFinished(5000);
        _db.close();
    }

    /// `count` jobs from `clients` connections.
    Rates taskd(int count, int clients)
    {
        qint64 last = 0;
        {
            // Remembers the highest job id so far, so that the polling below counts this round's
            // jobs only; coalesce gives 0 for an empty table. The block ends the query, and with
            // it its hold on the database, before the clients start.
            QSqlQuery query(_db);
            if (query.exec(QStringLiteral("SELECT coalesce(max(id), 0) FROM jobqueue_job")) && query.next())
                last = query.value(0).toLongLong();
        }
        const QByteArray frame = QByteArray::number(kJob.size()) + ':' + kJob;
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                const int fd = connectUnix(socketPath);
                // Client c takes jobs c, c + clients, and so on. With 400 jobs and 32 clients, the
                // first 16 send 13 each and the other 16 send 12, which makes 400.
                for (int i = c; i < count; i += clients) {
                    sendAll(fd, frame);
                    // Waiting for the reply before the next request keeps one submission in flight
                    // per connection.
                    readFrame(fd);
                }
                ::close(fd);
            });
        Rates rates;
        // The first column counts this round's jobs that are no longer pending (status 0), the
        // second those that have ended, which is any status but 0, 1, 2 and 10. With no matching
        // rows the sum is NULL and reads as 0.
        const QString select = QStringLiteral("SELECT count(*), sum(CASE WHEN status IN (0, 1, 2, 10) THEN 0 ELSE 1 END) "
                                              "FROM jobqueue_job WHERE id > %1 AND status <> 0")
                                   .arg(last);
        for (;;) {
            QSqlQuery query(_db);
            if (query.exec(select) && query.next()) {
                const auto now = std::chrono::duration<double>(Clock::now() - start).count();
                // Only the first look that sees all jobs dispatched sets the time. When that look
                // also finds them all ended, both times are equal. The pause of 2 ms between looks
                // limits how finely either is measured.
                if (rates.dispatch == 0 && query.value(0).toInt() >= count)
                    rates.dispatch = now;
                if (query.value(1).toInt() >= count) {
                    rates.completion = now;
                    break;
                }
            }
            QThread::usleep(2000);
        }
        // The threads use this function's locals by reference, so they must end before it returns.
        for (std::thread& t : threads)
            t.join();
        return rates;
    }

    /// The same number of jobs with the same payload through beanstalkd.
    Rates beanstalkd(int count, int clients)
    {
        std::atomic<int> reserved{0};
        std::atomic<int> deleted{0};
        std::atomic<long long> dispatchNs{0};
        std::atomic<long long> completionNs{0};
        const auto start = Clock::now();
        const auto since = [&] { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count(); };
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&, c] {
                Beanstalk producer(beanstalkPort);
                for (int i = c; i < count; i += clients)
                    producer.put(kJob);
            });
            // Each client adds a producer and a worker thread, so 32 clients make 64 threads
            // running at once.
            threads.emplace_back([&] {
                Beanstalk worker(beanstalkPort);
                QByteArray data;
                // An idle worker returns from reserve() after its one-second time-out and checks
                // the count again, which is how it ends once others deleted the last job. That
                // wait is not in the figures, as the times are taken at the last reservation and
                // the last delete.
                while (deleted.load() < count) {
                    const quint64 id = worker.reserve(&data);
                    if (id == 0)
                        continue;
                    // fetch_add returns the value before the addition, so exactly one worker sees
                    // the sum reach `count` and stamps the time: for 400 jobs, the one that gets
                    // 399 back.
                    if (reserved.fetch_add(1) + 1 == count)
                        dispatchNs = since();
                    worker.remove(id);
                    if (deleted.fetch_add(1) + 1 == count)
                        completionNs = since();
                }
            });
        }
        for (std::thread& t : threads)
            t.join();
        return {double(dispatchNs.load()) / 1e9, double(completionNs.load()) / 1e9};
    }

    QByteArray socketPath;
    quint16 beanstalkPort = 0;

private:
    QTemporaryDir _scripts;
    TestInstallation _install;
    QProcess _php;
    QProcess _taskd;
    QProcess _beanstalkd;
    QSqlDatabase _db;
};

// Built on the first call and shared by both client counts, so the servers start once. That call
// falls inside the first timed loop, but only the manual time is reported.
Setup& setup()
{
    static Setup instance;
    return instance;
}

void NoOpHttpJobsSubmitToDispatchAndCompletion_VersusBeanstalkdPutReserveDelete(benchmark::State& state)
{
    const int count = 400;
    const int clients = int(state.range(0));
    Rates ours;
    Rates reference;
    for (auto _ : state) {
        const Rates a = setup().taskd(count, clients);
        const Rates b = setup().beanstalkd(count, clients);
        ours.dispatch += a.dispatch;
        ours.completion += a.completion;
        reference.dispatch += b.dispatch;
        reference.completion += b.completion;
        // With UseManualTime() this is the time the library reports: taskd's completion alone,
        // without the beanstalkd round.
        state.SetIterationTime(a.completion);
    }
    const double total = double(state.iterations()) * count;
    state.counters["taskd_dispatch_per_s"] = total / ours.dispatch;
    state.counters["taskd_completion_per_s"] = total / ours.completion;
    state.counters["beanstalkd_reserve_per_s"] = total / reference.dispatch;
    state.counters["beanstalkd_delete_per_s"] = total / reference.completion;
    // Both sides ran the same number of jobs, so the inverse ratio of times equals the ratio of
    // rates: 0.1 s for beanstalkd against 0.4 s for taskd gives 0.25.
    state.counters["ratio_dispatch"] = reference.dispatch / ours.dispatch;
    state.counters["ratio_completion"] = reference.completion / ours.completion;
    std::printf("%d client(s): taskd %.0f jobs/s to dispatch, %.0f to completion; beanstalkd %.0f reserved/s, "
                "%.0f deleted/s; ratio %.4f (dispatch), %.4f (completion)\n",
                clients, total / ours.dispatch, total / ours.completion, total / reference.dispatch,
                total / reference.completion, reference.dispatch / ours.dispatch,
                reference.completion / ours.completion);
}
} // namespace

BENCHMARK(NoOpHttpJobsSubmitToDispatchAndCompletion_VersusBeanstalkdPutReserveDelete)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

BENCHMARK_MAIN();
