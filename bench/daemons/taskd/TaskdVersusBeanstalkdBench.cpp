// Jobs per second through the job queue, from submission to dispatch and to
// completion, beside beanstalkd doing the same work on the same machine.
//
// Ours: the real taskd program on a fresh installation (SQLite job database,
// every job durable), PHP's built-in server (8 workers) as its back-end with
// a no-op job script. One client submits the jobs over the daemon's Unix
// socket, one createHttpJob after the other on a persistent connection; the
// clock runs from the first submission until the job database shows all jobs
// dispatched (no longer pending) and all ended.
//
// Reference in the same run, beanstalkd (Debian's package) started here on a
// free loopback port, twice: with its binlog synced on every write
// (`-b <dir> -f 0`: durable, as our store is) and in memory. One producer puts
// the same request body as the job's payload; 12 workers reserve each job
// (its dispatch), make the same HTTP request to the same back-end, and delete
// the job (its completion). Beside them, the floor the rules set: no
// scheduling pass runs while a client is talking, so one client's jobs run
// after its last submission; the floor is the submissions' floor (below),
// then the store's share of running the jobs (each one's start and end
// written as the rules want them, unsynced, SQLite alone, at most as many
// jobs a commit as the daemon runs at once), then the same HTTP requests with
// no store (beanstalkd's workers in memory). The rate after the last
// submission is printed beside the floor's share of it.
//
// A second benchmark submits only: taskd with `execute_jobs=0` (jobs are
// stored and stay pending) against beanstalkd's put alone, synced and in
// memory; the clock stops when the last submission is answered (the sides
// take turns, a fifth of the jobs each, so that each meets the disk's swings
// alike). Beside them,
// in the same run, the floor the rules set on one client: a job's id is given
// only once the job is on disk, in the tables the GUI reads (the job row,
// its four indexes, the queue's counter and the id sequence: seven pages), so
// every submission pays one synced commit of those pages. The floor is SQLite
// alone doing just that, on a database made by the same script, with the
// same row, every statement prepared once, inside the request's round trip:
// a thread that reads the request's frame from a Unix socket, stores the job
// and only then answers ("floor"). Beside it, the same commits back to back
// and as many round trips to a thread that only echoes, timed apart: the
// disk syncs faster when its syncs come back to back, which no client that
// waits for its answer can make it do. A third benchmark
// submits from eight clients at once (each job still acknowledged only once
// on disk, several by one sync) against eight producers.
//
// A first benchmark shows the durability each side runs at: the syncs a
// submission costs taskd (its creation commits waiting for the disk) and
// beanstalkd synced and in memory, counted by strace attached to each over
// 200 submissions, untimed.
//
// To completion, every other iteration runs the sides in the turned order
// (the floor first, taskd last), so that each meets the disk's drift alike.
//
// Counters: jobs per second for each side, and our rate over beanstalkd's
// ("ratio_*_synced", "ratio_*_memory"; above 1 when taskd is faster), and
// taskd's rate after its last submission was answered
// ("taskd_after_submission_per_s") beside the floor's
// ("floor_after_submission_per_s").
#include "KovoServerInfo.h"
#include "TestInstallation.h"
#include "UnixSocketEcho.h"
#include "TestWait.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <sqlite3.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

const QByteArray kJob = R"({"cmd":"createHttpJob","script":"/ok.php"})";
const int kJobs = 5000;
const int kBeanstalkWorkers = 12;
const int kClients = 8;
/// The daemon's max_http_jobs here: the most jobs that run at once, so the
/// most a round can start or a commit of ends can hold.
const int kConcurrentJobs = 32;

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

int connectTcp(quint16 port)
{
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
    std::memcpy(address.sun_path, path.constData(), std::min(sizeof(address.sun_path) - 1, size_t(path.size())));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const QByteArray& bytes)
{
    return ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
}

/// The daemon's framing: "<length>:<body>". Requests and answers alternate,
/// so nothing follows an answer: it is read in chunks, as the reference's is.
QByteArray readFrame(int fd)
{
    QByteArray bytes;
    char chunk[4096];
    for (;;) {
        const int colon = bytes.indexOf(':');
        if (colon >= 0 && bytes.size() - colon - 1 >= bytes.left(colon).toInt())
            return bytes.mid(colon + 1, bytes.left(colon).toInt());
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n <= 0)
            return QByteArray();
        bytes.append(chunk, int(n));
    }
}

/// A minimal beanstalkd client: put, reserve (with a time-out) and delete.
class Beanstalk
{
public:
    explicit Beanstalk(quint16 port) : _fd(connectTcp(port)) {}
    ~Beanstalk()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    Beanstalk(const Beanstalk&) = delete;
    Beanstalk& operator=(const Beanstalk&) = delete;

    bool isConnected() const { return _fd >= 0; }
    /// "put <pri> <delay> <ttr> <bytes>\r\n<data>\r\n" -> "INSERTED <id>\r\n".
    bool put(const QByteArray& data)
    {
        sendAll(_fd, "put 1024 0 60 " + QByteArray::number(data.size()) + "\r\n" + data + "\r\n");
        return line().startsWith("INSERTED ");
    }
    /// "reserve-with-timeout <s>\r\n" -> "RESERVED <id> <bytes>\r\n<data>\r\n"
    /// or "TIMED_OUT\r\n"; the job's id, 0 when none came.
    quint64 reserve(QByteArray* data)
    {
        sendAll(_fd, "reserve-with-timeout 1\r\n");
        const QList<QByteArray> words = line().split(' ');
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
    QByteArray _buffer;
};

struct Rates
{
    double dispatch = 0; // seconds until the last job was dispatched
    double completion = 0;
    double submission = 0; // ours: until the last submission was answered
};

/// The back-end request of a job, as taskd sends it: HTTP/1.0 on a new
/// connection, every byte read until the server closes; true on a 2xx answer.
bool httpJob(quint16 port)
{
    const int fd = connectTcp(port);
    if (fd < 0)
        return false;
    sendAll(fd, "GET /ok.php HTTP/1.0\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n");
    QByteArray answer;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof(chunk))) > 0)
        answer.append(chunk, int(n));
    ::close(fd);
    return answer.startsWith("HTTP/1.") && answer.mid(9, 1) == "2";
}

void stopProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

bool waitForTcp(quint16 port)
{
    return TestWait::waitUntil(
        [&] {
            const int fd = connectTcp(port);
            if (fd < 0)
                return false;
            ::close(fd);
            return true;
        },
        10000);
}

/// beanstalkd on a free loopback port, synced to a binlog or in memory.
class BeanstalkServer
{
public:
    explicit BeanstalkServer(bool synced)
    {
        port = freePort();
        QStringList arguments{QStringLiteral("-l"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(port)};
        if (synced)
            arguments << QStringLiteral("-b") << _binlog.path() << QStringLiteral("-f") << QStringLiteral("0");
        _process.setStandardOutputFile(QProcess::nullDevice());
        _process.setStandardErrorFile(QProcess::nullDevice());
        _process.start(QStringLiteral("beanstalkd"), arguments);
        _process.waitForStarted();
        waitForTcp(port);
    }
    ~BeanstalkServer() { stopProcess(_process); }
    BeanstalkServer(const BeanstalkServer&) = delete;
    BeanstalkServer& operator=(const BeanstalkServer&) = delete;

    /// `count` jobs put by `producers` producers; workers reserve, run the
    /// HTTP job on `phpPort` (none when 0: put only) and delete.
    Rates run(int count, quint16 phpPort, int producers = 1)
    {
        std::atomic<int> reserved{0};
        std::atomic<int> deleted{0};
        std::atomic<long long> dispatchNs{0};
        std::atomic<long long> completionNs{0};
        const auto start = Clock::now();
        const auto since = [&] { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count(); };
        std::vector<std::thread> threads;
        std::atomic<int> producing{producers};
        for (int p = 0; p < producers; ++p)
            threads.emplace_back([&, p] {
                Beanstalk producer(port);
                for (int i = p; i < count; i += producers)
                    producer.put(kJob);
                if (producing.fetch_sub(1) == 1 && phpPort == 0)
                    completionNs = dispatchNs = since();
            });
        for (int w = 0; phpPort != 0 && w < kBeanstalkWorkers; ++w)
            threads.emplace_back([&] {
                Beanstalk worker(port);
                QByteArray data;
                while (deleted.load() < count) {
                    const quint64 id = worker.reserve(&data);
                    if (id == 0)
                        continue;
                    if (reserved.fetch_add(1) + 1 == count)
                        dispatchNs = since();
                    httpJob(phpPort);
                    worker.remove(id);
                    if (deleted.fetch_add(1) + 1 == count)
                        completionNs = since();
                }
            });
        for (std::thread& t : threads)
            t.join();
        return {double(dispatchNs.load()) / 1e9, double(completionNs.load()) / 1e9};
    }

    quint16 port = 0;
    qint64 pid() const { return _process.processId(); }

private:
    QTemporaryDir _binlog;
    QProcess _process;
};

/// The real taskd on a fresh installation; `execute` false stores jobs only.
class TaskdServer
{
public:
    TaskdServer(bool execute, quint16 phpPort)
    {
        QFile ini(_install.path(QStringLiteral("etc/taskd.ini")));
        ini.open(QIODevice::Append);
        ini.write("\nkovo_jobqueue.daemon.log_verbosity_level=1\nkovo_jobqueue.idle_timeout=1\n"
                  "kovo_jobqueue.max_http_jobs=" + QByteArray::number(kConcurrentJobs) +
                  "\nkovo_jobqueue.back_end_server=http://127.0.0.1:" +
                  QByteArray::number(phpPort) + "\nkovo_jobqueue.execute_jobs=" + (execute ? "1" : "0") + "\n");
        ini.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KOVO_TMPDIR"), _install.path(QStringLiteral("tmp")));
        _process.setProcessEnvironment(env);
        _socketPath = QFile::encodeName(_install.path(QStringLiteral("tmp/jobqueue.sock")));
        start(ini.fileName());
        _db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), _connectionName);
        _db.setDatabaseName(
            KovoServerInfo::sqliteDbFile(_install.path(QStringLiteral("var/db")), QStringLiteral("jobqueue.db")));
        _db.open();
        // The default queue's own limit (12) lifted, so that max_http_jobs
        // sets how many run at once. The daemon reads its queues at start and
        // again only a second or more after its last reading, and not while a
        // client is talking: a fast machine's submissions end before that, and
        // its jobs would run 12 at a time. It is started again to read them.
        QSqlQuery(_db).exec(QStringLiteral("UPDATE jobqueue_queue SET max_http_jobs = 1000"));
        stop();
        start(ini.fileName());
    }
    ~TaskdServer()
    {
        stop();
        _db.close();
        _db = QSqlDatabase();
        QSqlDatabase::removeDatabase(_connectionName);
    }
    TaskdServer(const TaskdServer&) = delete;
    TaskdServer& operator=(const TaskdServer&) = delete;

    /// `count` jobs from `clients` clients; with `waitForJobs` until all ended.
    Rates run(int count, bool waitForJobs, int clients = 1)
    {
        qint64 last = 0;
        {
            QSqlQuery query(_db);
            if (query.exec(QStringLiteral("SELECT coalesce(max(id), 0) FROM jobqueue_job")) && query.next())
                last = query.value(0).toLongLong();
            query.finish();
        }
        const QByteArray frame = QByteArray::number(kJob.size()) + ':' + kJob;
        const auto start = Clock::now();
        std::atomic<long long> submittedNs{0};
        std::atomic<int> submitting{clients};
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                const int fd = connectUnix(_socketPath);
                for (int i = c; i < count; i += clients) {
                    sendAll(fd, frame);
                    readFrame(fd);
                }
                ::close(fd);
                if (submitting.fetch_sub(1) == 1)
                    submittedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
            });
        const auto join = [&threads] {
            for (std::thread& t : threads)
                t.join();
        };
        Rates rates;
        if (!waitForJobs) {
            join();
            rates.dispatch = rates.completion = double(submittedNs.load()) / 1e9;
            return rates;
        }
        const QString select = QStringLiteral("SELECT count(*), sum(CASE WHEN status IN (0, 1, 2, 10) THEN 0 ELSE 1 END) "
                                              "FROM jobqueue_job WHERE id > %1 AND status <> 0")
                                   .arg(last);
        const auto deadline = start + std::chrono::minutes(10);
        while (Clock::now() < deadline) {
            QSqlQuery query(_db);
            const bool got = query.exec(select) && query.next();
            const int dispatched = got ? query.value(0).toInt() : 0;
            const int ended = got ? query.value(1).toInt() : 0;
            // Done with its row, the statement would keep its read of the
            // log open until the next poll: taskd could then never start
            // the log over, and every commit of the run would grow it.
            query.finish();
            if (got) {
                const auto now = std::chrono::duration<double>(Clock::now() - start).count();
                if (rates.dispatch == 0 && dispatched >= count)
                    rates.dispatch = now;
                if (ended >= count) {
                    rates.completion = now;
                    break;
                }
            }
            QThread::usleep(2000);
        }
        join();
        rates.submission = double(submittedNs.load()) / 1e9;
        return rates;
    }

    qint64 pid() const { return _process.processId(); }

private:
    /// SIGTERM, as its control script stops it; killed when it does not end.
    void stop()
    {
        ::kill(pid_t(_process.processId()), SIGTERM);
        if (!_process.waitForFinished(30000))
            stopProcess(_process);
    }

    /// The daemon started, once its socket takes connections.
    void start(const QString& ini)
    {
        _process.start(QStringLiteral(TASKD_BINARY), {QStringLiteral("-e"), QStringLiteral("-f"), ini});
        _process.waitForStarted();
        TestWait::waitUntil(
            [&] {
                const int fd = connectUnix(_socketPath);
                if (fd < 0)
                    return false;
                ::close(fd);
                return true;
            },
            10000);
    }

    TestInstallation _install;
    QProcess _process;
    QByteArray _socketPath;
    QString _connectionName = QStringLiteral("bench%1").arg(quintptr(this));
    QSqlDatabase _db;
};

/// The floor one client meets: SQLite alone storing each job as the rules
/// want it, on a database made by the installation's script, in write-ahead
/// mode with every commit synced, the statements prepared once: per job the
/// job's row (the same values taskd stores for the request) and its queue's
/// counter in one commit.
class SchemaFloor
{
public:
    SchemaFloor()
    {
        const QString path = _install.path(QStringLiteral("var/db/floor.db"));
        QFile script(_install.path(QStringLiteral("share/jobqueue_sqlite_create_database.sql")));
        script.open(QIODevice::ReadOnly);
        sqlite3_open(QFile::encodeName(path).constData(), &_db);
        // The page size the job store gives a new file.
        sqlite3_exec(_db, "PRAGMA page_size = 1024; PRAGMA journal_mode = wal; PRAGMA synchronous = full", nullptr,
                     nullptr, nullptr);
        // The script's statements that fail (with UNIQUE) fail alone, as at the daemon's start.
        for (const QByteArray& statement : script.readAll().split(';'))
            sqlite3_exec(_db, statement.constData(), nullptr, nullptr, nullptr);
        const char* const texts[] = {
            "BEGIN", "COMMIT",
            "INSERT INTO jobqueue_job (type, priority, status, name, predecessor, persistent, timeout, schedule_id, "
            "schedule_time, script, vars, http_headers, queue_id, application_id, creation_time, data_size, options, "
            "end_time) VALUES (0, 2, 0, NULL, 0, 0, 0, 0, NULL, ?1, NULL, NULL, 1, -1, ?2, 0.025390625, ?3, NULL)",
            "UPDATE jobqueue_queue_stats SET total_added_jobs = total_added_jobs + 1 WHERE queue_id = 1"};
        for (int i = 0; i < 4; ++i)
            sqlite3_prepare_v2(_db, texts[i], -1, &_statements[i], nullptr);
    }
    ~SchemaFloor()
    {
        for (sqlite3_stmt* statement : _statements)
            sqlite3_finalize(statement);
        sqlite3_close(_db);
    }
    SchemaFloor(const SchemaFloor&) = delete;
    SchemaFloor& operator=(const SchemaFloor&) = delete;

    /// Seconds for `count` jobs; 0 when a statement failed.
    double run(int count)
    {
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i)
            if (!storeOne())
                return 0;
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    /// Seconds for `count` jobs as one client meets them: each request's
    /// frame goes out on a Unix socket to a thread that stores the job (one
    /// synced commit, as run() does) and only then answers with an id's
    /// frame; 0 when a statement or the socket failed.
    double serve(int count)
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            return 0;
        const QByteArray request = QByteArray::number(kJob.size()) + ':' + kJob;
        const QByteArray answer = "4:1234";
        std::atomic<bool> failed{false};
        std::thread server([&] {
            while (!readFrame(fds[1]).isEmpty()) {
                if (!storeOne()) {
                    failed = true;
                    break;
                }
                sendAll(fds[1], answer);
            }
            ::shutdown(fds[1], SHUT_RDWR);
        });
        // The client reads its answers as taskd's clients do.
        const auto start = Clock::now();
        for (int i = 0; i < count && !failed; ++i)
            if (!sendAll(fds[0], request) || readFrame(fds[0]).isEmpty())
                failed = true;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        ::shutdown(fds[0], SHUT_RDWR);
        server.join();
        ::close(fds[0]);
        ::close(fds[1]);
        return failed ? 0 : seconds;
    }

    /// One job stored, its commit synced; false when a statement failed.
    bool storeOne()
    {
        // The creation time's text, made once a second.
        if (QDateTime::currentSecsSinceEpoch() != _second) {
            _second = QDateTime::currentSecsSinceEpoch();
            _now = QDateTime::fromSecsSinceEpoch(_second).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toLatin1();
        }
        static const QByteArray script = "/ok.php";
        static const QByteArray options = R"({"validate_ssl":-1})";
        sqlite3_bind_text(_statements[2], 1, script.constData(), script.size(), SQLITE_STATIC);
        sqlite3_bind_text(_statements[2], 2, _now.constData(), _now.size(), SQLITE_STATIC);
        sqlite3_bind_text(_statements[2], 3, options.constData(), options.size(), SQLITE_STATIC);
        for (int s : {0, 2, 3, 1}) {
            if (sqlite3_step(_statements[s]) != SQLITE_DONE)
                return false;
            sqlite3_reset(_statements[s]);
        }
        return true;
    }

    /// Seconds for the store's share of running the `count` jobs run() made
    /// (ids 1 to `count`), as the rules want it: each marked running with its
    /// queue's counter, then ended with its retry records and successors, in
    /// commits that do not wait for the disk (a start or an end lost with the
    /// machine is taken up again at the next start), at most as many jobs a
    /// commit as run at once; 0 when a statement failed.
    double runJobs(int count)
    {
        sqlite3_exec(_db, "PRAGMA synchronous = off", nullptr, nullptr, nullptr);
        const char* const texts[] = {
            "UPDATE jobqueue_job SET status = 2, start_time = ?2, node_id = 0 WHERE id = ?1 AND status = 0",
            "UPDATE jobqueue_queue_stats SET total_served_jobs = total_served_jobs + ?1 WHERE queue_id = 1",
            "UPDATE jobqueue_job SET status = 4, output = '', error = '', end_time = ?2, data_size = data_size + 0 "
            "WHERE id = ?1",
            "UPDATE jobqueue_job_retries SET end_time = ?2, status = 4 WHERE job_id = ?1 AND end_time IS NULL",
            "UPDATE jobqueue_job SET status = 0 WHERE predecessor = ?1 AND status = 1"};
        sqlite3_stmt* statements[5] = {};
        for (int i = 0; i < 5; ++i)
            sqlite3_prepare_v2(_db, texts[i], -1, &statements[i], nullptr);
        const auto step = [](sqlite3_stmt* statement) {
            const bool done = statement && sqlite3_step(statement) == SQLITE_DONE;
            sqlite3_reset(statement);
            return done;
        };
        const QByteArray now = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toLatin1();
        bool ok = true;
        const auto start = Clock::now();
        for (int first = 1; ok && first <= count; first += kConcurrentJobs) {
            const int last = std::min(count, first + kConcurrentJobs - 1);
            ok = step(_statements[0]);
            for (int id = first; ok && id <= last; ++id) {
                sqlite3_bind_int(statements[0], 1, id);
                sqlite3_bind_text(statements[0], 2, now.constData(), now.size(), SQLITE_STATIC);
                ok = step(statements[0]);
            }
            sqlite3_bind_int(statements[1], 1, last - first + 1);
            ok = ok && step(statements[1]) && step(_statements[1]) && step(_statements[0]);
            for (int id = first; ok && id <= last; ++id) {
                for (int s : {2, 3, 4}) {
                    sqlite3_bind_int(statements[s], 1, id);
                    if (s != 4)
                        sqlite3_bind_text(statements[s], 2, now.constData(), now.size(), SQLITE_STATIC);
                    ok = ok && step(statements[s]);
                }
            }
            ok = ok && step(_statements[1]);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        for (sqlite3_stmt* statement : statements)
            sqlite3_finalize(statement);
        return ok ? seconds : 0;
    }

private:
    TestInstallation _install;
    sqlite3* _db = nullptr;
    sqlite3_stmt* _statements[4] = {};
    QByteArray _now;
    qint64 _second = 0;
};

/// Seconds for `count` request and answer round trips of the client protocol
/// on a Unix socket (the request's frame out, an id's frame back) to a thread
/// that only echoes: what each submission pays besides its store; 0 when the
/// socket pair cannot be made.
double roundTrips(int count)
{
    UnixSocketEcho echo(size_t(QByteArray::number(kJob.size()).size() + 1 + kJob.size()), 6);
    if (!echo.ok())
        return 0;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i)
        if (!echo.roundTrip())
            return 0;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// The floor of `count` submissions from one client: SQLite alone storing
/// each before its answer (SchemaFloor::serve); 0 when that failed. With
/// `running`, the seconds the store's share of running them took
/// (SchemaFloor::runJobs).
double submissionFloor(int count, double* running = nullptr)
{
    SchemaFloor floor;
    const double served = floor.serve(count);
    if (running)
        *running = served > 0 ? floor.runJobs(count) : 0;
    return served;
}

/// PHP's built-in server with the no-op job script; ends with the program.
class Backend
{
public:
    Backend()
    {
        static int argc = 1;
        static char arg0[] = "bench";
        static char* argv[] = {arg0, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
        QFile script(QDir(_scripts.path()).filePath(QStringLiteral("ok.php")));
        script.open(QIODevice::WriteOnly);
        script.write("<?php header('X-Job-Queue-Status: 0');\n");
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
        waitForTcp(port);
    }
    ~Backend()
    {
        ::kill(-pid_t(_php.processId()), SIGTERM);
        _php.waitForFinished(5000);
    }

    quint16 port = 0;

private:
    QTemporaryDir _scripts;
    QProcess _php;
};

Backend& backend()
{
    static Backend instance;
    return instance;
}

void report(benchmark::State& state, const char* what, const Rates& ours, const Rates& synced, const Rates& memory,
            bool withDispatch)
{
    const double total = double(state.iterations()) * kJobs;
    state.counters["taskd_per_s"] = total / ours.completion;
    state.counters["beanstalkd_synced_per_s"] = total / synced.completion;
    state.counters["beanstalkd_memory_per_s"] = total / memory.completion;
    state.counters["ratio_synced"] = synced.completion / ours.completion;
    state.counters["ratio_memory"] = memory.completion / ours.completion;
    if (withDispatch) {
        state.counters["taskd_dispatch_per_s"] = total / ours.dispatch;
        state.counters["ratio_dispatch_synced"] = synced.dispatch / ours.dispatch;
        state.counters["ratio_dispatch_memory"] = memory.dispatch / ours.dispatch;
        // No job is dispatched while a client is talking, so ours runs in two
        // phases: the rate after the last submission is the execution's own.
        state.counters["taskd_after_submission_per_s"] = total / (ours.completion - ours.submission);
        std::printf("%s: taskd's submissions answered in %.2f s of %.2f s; after them %.0f jobs/s\n", what,
                    ours.submission / state.iterations(), ours.completion / state.iterations(),
                    total / (ours.completion - ours.submission));
    }
    std::printf("%s, %d jobs: taskd %.0f/s; beanstalkd synced %.0f/s, in memory %.0f/s; ratio %.3f (synced), "
                "%.3f (in memory)\n",
                what, kJobs, total / ours.completion, total / synced.completion, total / memory.completion,
                synced.completion / ours.completion, memory.completion / ours.completion);
}

/// The syncs (fsync, fdatasync) a process asks for while it lives: strace
/// attached to it; -1 when strace is missing or cannot attach.
class SyncCount
{
public:
    explicit SyncCount(qint64 pid) : _output(_dir.filePath(QStringLiteral("syncs")))
    {
        _strace.setProcessChannelMode(QProcess::MergedChannels);
        _strace.start(QStringLiteral("strace"), {QStringLiteral("-f"), QStringLiteral("-e"),
                                                 QStringLiteral("trace=fsync,fdatasync"), QStringLiteral("-o"), _output,
                                                 QStringLiteral("-p"), QString::number(pid)});
        if (!_strace.waitForStarted(5000))
            return;
        // strace says so on its standard error once it has attached to every thread.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline && !_said.contains("attached") && _strace.state() == QProcess::Running) {
            _strace.waitForReadyRead(100);
            _said += _strace.readAll();
        }
        QThread::msleep(200);
        _attached = _said.contains("attached");
    }
    ~SyncCount() { stop(); }
    int stop()
    {
        if (_strace.state() == QProcess::Running) {
            ::kill(pid_t(_strace.processId()), SIGINT);
            _strace.waitForFinished(10000);
        }
        if (!_attached)
            return -1;
        QFile file(_output);
        if (!file.open(QIODevice::ReadOnly))
            return -1;
        const QByteArray trace = file.readAll();
        return trace.count("fsync(") + trace.count("fdatasync(");
    }

private:
    QTemporaryDir _dir;
    QString _output;
    QProcess _strace;
    QByteArray _said;
    bool _attached = false;
};

/// Equal durability, shown: the syncs per submission of taskd (jobs stored
/// only) and of beanstalkd with its binlog synced on every write and in
/// memory, over 200 submissions each, untimed (strace slows every side).
void Durability_SyncsPerSubmission(benchmark::State& state)
{
    const int count = 200;
    double taskdSyncs = -1, syncedSyncs = -1, memorySyncs = -1;
    for (auto _ : state) {
        {
            TaskdServer taskd(false, backend().port);
            SyncCount syncs(taskd.pid());
            taskd.run(count, false);
            taskdSyncs = double(syncs.stop()) / count;
        }
        for (bool synced : {true, false}) {
            BeanstalkServer server(synced);
            SyncCount syncs(server.pid());
            server.run(count, 0);
            (synced ? syncedSyncs : memorySyncs) = double(syncs.stop()) / count;
        }
    }
    if (taskdSyncs < 0 || syncedSyncs < 0) {
        state.SkipWithError("strace could not attach");
        return;
    }
    std::printf("Syncs per submission (%d submissions, strace attached): taskd %.2f; beanstalkd synced %.2f, in memory "
                "%.2f\n",
                count, taskdSyncs, syncedSyncs, memorySyncs);
    state.counters["taskd_syncs_per_submission"] = taskdSyncs;
    state.counters["beanstalkd_synced_syncs_per_submission"] = syncedSyncs;
    state.counters["beanstalkd_memory_syncs_per_submission"] = memorySyncs;
}

void HttpJobsToCompletion_VersusBeanstalkdWorkersMakingTheSameRequest(benchmark::State& state)
{
    Rates ours, synced, memory;
    double floorSeconds = 0;
    double runningSeconds = 0;
    bool turned = false;
    for (auto _ : state) {
        Rates a, b, c;
        double r = 0;
        double f = 0;
        // The disk's speed drifts over the seconds one iteration takes: every
        // other iteration runs the sides in the turned order, so that each
        // meets the drift alike.
        const std::function<void()> sides[] = {
            [&] {
                TaskdServer taskd(true, backend().port);
                a = taskd.run(kJobs, true);
            },
            [&] {
                BeanstalkServer server(true);
                b = server.run(kJobs, backend().port);
            },
            [&] {
                BeanstalkServer server(false);
                c = server.run(kJobs, backend().port);
            },
            [&] { f = submissionFloor(kJobs, &r); }};
        for (int i = 0; i < 4; ++i)
            sides[turned ? 3 - i : i]();
        turned = !turned;
        if (a.completion <= 0) {
            state.SkipWithError("taskd did not end every job in time");
            return;
        }
        if (f <= 0 || r <= 0) {
            state.SkipWithError("the floor's statements failed");
            return;
        }
        ours.dispatch += a.dispatch;
        ours.completion += a.completion;
        ours.submission += a.submission;
        synced.dispatch += b.dispatch;
        synced.completion += b.completion;
        memory.dispatch += c.dispatch;
        memory.completion += c.completion;
        floorSeconds += f;
        runningSeconds += r;
        state.SetIterationTime(a.completion);
    }
    report(state, "HTTP jobs to completion", ours, synced, memory, true);
    // No scheduling pass runs while a client is talking: the jobs of one
    // client submitting back to back run after its last submission. The floor
    // is the submissions' floor, then the store's share of running the jobs
    // (each start and end written as the rules want it, SQLite alone), then
    // the same HTTP requests with no store (beanstalkd's workers in memory).
    const double total = double(state.iterations()) * kJobs;
    const double floorCompletion = floorSeconds + runningSeconds + memory.completion;
    const double n = double(state.iterations());
    state.counters["floor_per_s"] = total / floorCompletion;
    state.counters["floor_ratio_synced"] = synced.completion / floorCompletion;
    state.counters["taskd_over_floor"] = floorCompletion / ours.completion;
    state.counters["floor_after_submission_per_s"] = total / (runningSeconds + memory.completion);
    std::printf("HTTP jobs to completion, %d jobs, the floor the rules set (the submissions' floor %.2f s, the jobs' "
                "starts and ends stored %.2f s, the same requests with no store %.2f s): %.0f/s; beanstalkd synced "
                "%.0f/s; ratio %.3f; taskd %.0f/s, %.3f of the floor\n",
                kJobs, floorSeconds / n, runningSeconds / n, memory.completion / n, total / floorCompletion,
                total / synced.completion, synced.completion / floorCompletion, total / ours.completion,
                floorCompletion / ours.completion);
    std::printf("HTTP jobs after the last submission, %d jobs: the floor (starts and ends stored, the same requests "
                "with no store) %.0f/s; taskd %.0f/s; ratio %.3f\n",
                kJobs, total / (runningSeconds + memory.completion), total / (ours.completion - ours.submission),
                (runningSeconds + memory.completion) / (ours.completion - ours.submission));
}

/// The disk's speed moves from second to second on a shared machine: the
/// sides take turns, a fifth of the jobs each, on servers kept for the five.
const int kTurns = 5;

void SubmitOnly_VersusBeanstalkdPut(benchmark::State& state)
{
    Rates ours, synced, memory;
    double floorSeconds = 0;
    double apartSeconds = 0;
    for (auto _ : state) {
        TaskdServer taskd(false, backend().port);
        BeanstalkServer syncedServer(true);
        BeanstalkServer memoryServer(false);
        SchemaFloor floor;
        SchemaFloor apart; // a file of its own, as large as the floor's
        double a = 0;
        for (int turn = 0; turn < kTurns; ++turn) {
            const double t = taskd.run(kJobs / kTurns, false).completion;
            a += t;
            synced.completion += syncedServer.run(kJobs / kTurns, 0).completion;
            memory.completion += memoryServer.run(kJobs / kTurns, 0).completion;
            const double served = floor.serve(kJobs / kTurns);
            const double stored = apart.run(kJobs / kTurns);
            const double talked = roundTrips(kJobs / kTurns);
            if (served <= 0 || stored <= 0 || talked <= 0) {
                state.SkipWithError("the floor's statements or round trips failed");
                return;
            }
            floorSeconds += served;
            apartSeconds += stored + talked;
        }
        ours.completion += a;
        state.SetIterationTime(a);
    }
    report(state, "Submit only", ours, synced, memory, false);
    const double total = double(state.iterations()) * kJobs;
    state.counters["floor_per_s"] = total / floorSeconds;
    state.counters["floor_ratio_synced"] = synced.completion / floorSeconds;
    state.counters["taskd_over_floor"] = floorSeconds / ours.completion;
    state.counters["floor_apart_per_s"] = total / apartSeconds;
    std::printf("Submit only, %d jobs, the floor the rules set (one synced commit of the job's seven pages, SQLite alone, "
                "inside the request's round trip): %.0f/s; beanstalkd synced %.0f/s; ratio %.3f; taskd %.0f/s, %.3f of "
                "the floor (the commits and the round trips timed apart, back to back: %.0f/s, taskd %.3f of it)\n",
                kJobs, total / floorSeconds, total / synced.completion, synced.completion / floorSeconds,
                total / ours.completion, floorSeconds / ours.completion, total / apartSeconds,
                apartSeconds / ours.completion);
}

void SubmitOnly_EightClients_VersusBeanstalkdPutByEightProducers(benchmark::State& state)
{
    Rates ours, synced, memory;
    for (auto _ : state) {
        TaskdServer taskd(false, backend().port);
        BeanstalkServer syncedServer(true);
        BeanstalkServer memoryServer(false);
        double a = 0;
        for (int turn = 0; turn < kTurns; ++turn) {
            a += taskd.run(kJobs / kTurns, false, kClients).completion;
            synced.completion += syncedServer.run(kJobs / kTurns, 0, kClients).completion;
            memory.completion += memoryServer.run(kJobs / kTurns, 0, kClients).completion;
        }
        ours.completion += a;
        state.SetIterationTime(a);
    }
    report(state, "Submit only, 8 clients", ours, synced, memory, false);
}
} // namespace

BENCHMARK(Durability_SyncsPerSubmission)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(HttpJobsToCompletion_VersusBeanstalkdWorkersMakingTheSameRequest)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(4);
BENCHMARK(SubmitOnly_VersusBeanstalkdPut)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(SubmitOnly_EightClients_VersusBeanstalkdPutByEightProducers)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

KOVO_BENCHMARK_MAIN();
