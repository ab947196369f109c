// First: reading a client's request body (run times given as text are left out:
// their conversion to epoch seconds in local time costs the C library's
// time zone look-up, several microseconds, in either reader): the daemon's in-place reader decoding it
// into the request record, against building a cJSON tree of the same bytes
// and reading the same members from it. Both copy the body first, as the
// in-place reader needs a writable buffer of its own.
//
// Second: requests per second over the daemon's Unix socket: the real taskd
// program on a fresh installation (SQLite), getJobStatus and createHttpJob
// from 1 and 32 persistent connections, each client sending a request and
// waiting for its reply. Its reference in the same run: a framing floor, a
// server in this program that reads each frame and answers a fixed reply on
// its own thread per connection. Counters: requests per second of taskd and
// of the floor, and taskd's share of the floor ("ratio").
#include "JqJsonParser.h"
#include "TestInstallation.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{
const QByteArray kCreate = R"({"cmd":"createHttpJob","script":"http://127.0.0.1/jobs/mail.php?batch=12",)"
                           R"("vars":{"user":"alice","ids":[1,2,3,4,5],"note":"caf\u00e9"},)"
                           R"("options":{"name":"Send the mail batch","app_id":3,"priority":2,"predecessor":0,)"
                           R"("persistent":false,"job_timeout":300,"schedule":"*/5 * * * *",)"
                           R"("queue_name":"mail","validate_ssl":1,"env":{"LANG":"C","MODE":"batch"},)"
                           R"("http_headers":{"X-Batch":"12","X-Trace":"abc"}}})";
const QByteArray kStatus = R"({"cmd":"getJobStatus","job_id":123456})";

void inPlace(benchmark::State& state, const QByteArray& body)
{
    JqJsonParser parser;
    QByteArray buffer;
    for (auto _ : state) {
        buffer = body;
        parser.parse(buffer.data(), buffer.size());
        benchmark::DoNotOptimize(parser.cmd.text);
        benchmark::DoNotOptimize(parser.priority);
    }
    state.SetBytesProcessed(state.iterations() * body.size());
}

void cjsonTree(benchmark::State& state, const QByteArray& body)
{
    QByteArray buffer;
    for (auto _ : state) {
        buffer = body;
        cJSON* root = cJSON_ParseWithLength(buffer.constData(), static_cast<size_t>(buffer.size()));
        const cJSON* cmd = cJSON_GetObjectItemCaseSensitive(root, "cmd");
        const cJSON* options = cJSON_GetObjectItemCaseSensitive(root, "options");
        const cJSON* priority = cJSON_GetObjectItemCaseSensitive(options, "priority");
        char* vars = cJSON_PrintUnformatted(cJSON_GetObjectItemCaseSensitive(root, "vars"));
        benchmark::DoNotOptimize(cmd);
        benchmark::DoNotOptimize(priority);
        cJSON_free(vars);
        cJSON_Delete(root);
    }
    state.SetBytesProcessed(state.iterations() * body.size());
}
/// The in-place reader and the cJSON tree on the same body in one run, with
/// the ratio (how many times faster the in-place reader is).
void readerVersusCJson(benchmark::State& state, const QByteArray& body)
{
    using Clock = std::chrono::steady_clock;
    JqJsonParser parser;
    QByteArray buffer;
    double ours = 0;
    double theirs = 0;
    const int rounds = 100;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            buffer = body;
            parser.parse(buffer.data(), buffer.size());
            benchmark::DoNotOptimize(parser.cmd.text);
        }
        auto t1 = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            buffer = body;
            cJSON* root = cJSON_ParseWithLength(buffer.constData(), static_cast<size_t>(buffer.size()));
            const cJSON* options = cJSON_GetObjectItemCaseSensitive(root, "options");
            benchmark::DoNotOptimize(cJSON_GetObjectItemCaseSensitive(root, "cmd"));
            benchmark::DoNotOptimize(cJSON_GetObjectItemCaseSensitive(options, "priority"));
            char* vars = cJSON_PrintUnformatted(cJSON_GetObjectItemCaseSensitive(root, "vars"));
            cJSON_free(vars);
            cJSON_Delete(root);
        }
        auto t2 = Clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        theirs += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = double(state.iterations()) * rounds;
    state.counters["inplace_ns"] = ours / n * 1e9;
    state.counters["cjson_ns"] = theirs / n * 1e9;
    state.counters["ratio"] = theirs / ours;
}

int connectTo(const QByteArray& path)
{
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    for (int attempt = 0; attempt < 2000; ++attempt) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
            return fd;
        ::close(fd);
        ::usleep(5000);
    }
    return -1;
}

bool sendAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

/// Reads one "<length>:<body>" frame; false when the peer closed.
bool readFrame(int fd, QByteArray& body)
{
    long length = 0;
    char c;
    for (;;) {
        if (::recv(fd, &c, 1, 0) != 1)
            return false;
        if (c == ':')
            break;
        length = length * 10 + (c - '0');
    }
    body.resize(int(length));
    long got = 0;
    while (got < length) {
        const ssize_t n = ::recv(fd, body.data() + got, size_t(length - got), 0);
        if (n <= 0)
            return false;
        got += n;
    }
    return true;
}

/// taskd on its own installation, errors only, until the program ends.
class RunningTaskd
{
public:
    RunningTaskd()
    {
        QFile ini(_install.path(QStringLiteral("etc/taskd.ini")));
        ini.open(QIODevice::Append);
        ini.write("\nkovo_jobqueue.daemon.log_verbosity_level=1\n");
        ini.close();
        const QByteArray binary = TASKD_BINARY;
        const QByteArray iniPath = QFile::encodeName(ini.fileName());
        const QByteArray tmp = QFile::encodeName(_install.path(QStringLiteral("tmp")));
        setenv("KOVO_TMPDIR", tmp.constData(), 1);
        char* argv[] = {const_cast<char*>(binary.constData()), const_cast<char*>("-e"), const_cast<char*>("-f"),
                        const_cast<char*>(iniPath.constData()), nullptr};
        posix_spawn(&_pid, binary.constData(), nullptr, nullptr, argv, environ);
        socketPath = tmp + "/jobqueue.sock";
        const int fd = connectTo(socketPath);
        // One job for the status requests to read.
        const QByteArray create = R"({"cmd":"createCliJob","script":"true"})";
        const QByteArray frame = QByteArray::number(create.size()) + ':' + create;
        QByteArray reply;
        if (fd < 0 || !sendAll(fd, frame.constData(), size_t(frame.size())) || !readFrame(fd, reply))
            std::fprintf(stderr, "taskd did not answer\n");
        ::close(fd);
    }
    ~RunningTaskd()
    {
        ::kill(_pid, SIGTERM);
        int status = 0;
        ::waitpid(_pid, &status, 0);
    }
    QByteArray socketPath;

private:
    TestInstallation _install;
    pid_t _pid = 0;
};

/// The framing floor: reads each frame and answers "false" at once.
class FramingFloor
{
public:
    FramingFloor()
    {
        socketPath = QFile::encodeName(_dir.path()) + "/floor.sock";
        _listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address;
        std::memset(&address, 0, sizeof(address));
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socketPath.constData(), size_t(socketPath.size()));
        ::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(_listener, 255);
        std::thread([this] {
            for (;;) {
                const int fd = ::accept(_listener, nullptr, nullptr);
                if (fd < 0)
                    return;
                std::thread([fd] {
                    QByteArray body;
                    while (readFrame(fd, body))
                        if (!sendAll(fd, "5:false", 7))
                            break;
                    ::close(fd);
                }).detach();
            }
        }).detach();
    }
    QByteArray socketPath;

private:
    QTemporaryDir _dir;
    int _listener = -1;
};

RunningTaskd& taskd()
{
    static RunningTaskd instance;
    return instance;
}

FramingFloor& floorServer()
{
    static FramingFloor instance;
    return instance;
}

/// `connections` clients, each sending `perConnection` requests one after
/// the other on its own connection; the seconds until all were answered.
double batch(const QByteArray& path, const QByteArray& body, int connections, int perConnection)
{
    const QByteArray frame = QByteArray::number(body.size()) + ':' + body;
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i)
        fds.push_back(connectTo(path));
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int fd : fds)
        clients.emplace_back([&frame, fd, perConnection] {
            QByteArray reply;
            for (int i = 0; i < perConnection; ++i)
                if (!sendAll(fd, frame.constData(), size_t(frame.size())) || !readFrame(fd, reply))
                    return;
        });
    for (std::thread& client : clients)
        client.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int fd : fds)
        ::close(fd);
    return seconds;
}

void socketRequests(benchmark::State& state, const QByteArray& body, int requestsPerBatch)
{
    const int connections = int(state.range(0));
    const int perConnection = std::max(1, requestsPerBatch / connections);
    const QByteArray daemonPath = taskd().socketPath;
    const QByteArray floorPath = floorServer().socketPath;
    double ours = 0;
    double floor = 0;
    for (auto _ : state) {
        ours += batch(daemonPath, body, connections, perConnection);
        floor += batch(floorPath, body, connections, perConnection);
    }
    const double requests = double(state.iterations()) * connections * perConnection;
    state.counters["taskd_req_per_s"] = requests / ours;
    state.counters["floor_req_per_s"] = requests / floor;
    state.counters["ratio"] = floor / ours;
}
} // namespace

BENCHMARK_CAPTURE(readerVersusCJson, CreateHttpJobBody_InPlaceVersusCJson, kCreate);
BENCHMARK_CAPTURE(readerVersusCJson, GetJobStatusBody_InPlaceVersusCJson, kStatus);
BENCHMARK_CAPTURE(socketRequests, GetJobStatus_UnixSocket, QByteArray(R"({"cmd":"getJobStatus","job_id":1})"), 3200)
    ->Arg(1)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(socketRequests, CreateHttpJob_UnixSocket,
                  QByteArray(R"({"cmd":"createHttpJob","script":"/jobs/mail.php","vars":{"batch":12},)"
                             R"("options":{"name":"Mail batch","priority":2}})"),
                  640)
    ->Arg(1)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(inPlace, CreateHttpJobBody_InPlaceReader, kCreate);
BENCHMARK_CAPTURE(cjsonTree, CreateHttpJobBody_CJsonTree, kCreate);
BENCHMARK_CAPTURE(inPlace, GetJobStatusBody_InPlaceReader, kStatus);
BENCHMARK_CAPTURE(cjsonTree, GetJobStatusBody_CJsonTree, kStatus);
KOVO_BENCHMARK_MAIN();
