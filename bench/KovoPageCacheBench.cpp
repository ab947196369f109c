// A page-cache hit of a 20 KB page through the request host beside reading
// the stored page file and writing it out, by CPU time (user and system,
// steadier than wall time on a shared machine). The hit path is the CPU of
// a host run of N + 1 hits less that of a run of N + 1 empty requests (the
// same host without the extension), over N, both keeping only the size of
// each response body; the reference reads the stored file and writes it to
// the null device, N times in this process. Prints µs per request and the
// ratio (goal: at most 1.5).
//
// --instructions[=N]: the same two host runs under callgrind (valgrind on
// the PATH), counted whole, and the instructions inside the extension's
// callbacks, per request; the count does not move with the machine's load.
#include "KMD5.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestSqlScript.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const int Requests = 2000;
const int PageBytes = 20 * 1024;

const char* const Rules =
    "<?xml version=\"1.0\"?><cache_settings><dont_cache/><cache>"
    "<url schema=\"http\" host=\"shop\" path=\"page\" match_type=\"exact\" id=\"1\" lifetime=\"3600\" "
    "compress=\"false\"><name>page</name></url></cache></cache_settings>";

double cpuSeconds(int who)
{
    struct rusage usage;
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The page itself for the request that stores it; the others carry a
// one-step script, which a hit never runs and an empty request runs, so
// that the host reads the same scenario text for either.
QJsonObject pageRequest(bool whole)
{
    const QJsonArray script{QJsonObject{{"echo", whole ? QString(PageBytes, 'x') : QStringLiteral("x")}}};
    return QJsonObject{{"uri", "/page"}, {"headers", QJsonObject{{"Host", "shop"}}}, {"script", script}};
}

// The host's arguments for `count` requests (the scenario written into the
// installation): with the page cache or without it (the empty requests).
QStringList hostArguments(const TestInstallation& install, int count, bool withCache, const QString& rawOutput)
{
    QJsonArray requests;
    for (int i = 0; i < count; ++i)
        requests.append(pageRequest(withCache && i == 0));
    const QString path = install.path("tmp/scenario.json");
    install.writeFile("tmp/scenario.json",
                      QJsonDocument(QJsonObject{{"requests", requests}}).toJson(QJsonDocument::Compact));
    QStringList args{"--no-call-record", "--sapi", "apache2handler"};
    if (withCache)
        args << "-z" << KOVO_PAGECACHE_EXT;
    args << "-d" << "kovo.conf_dir=" + install.path("etc") << "-d" << QStringLiteral("kovo.httpd_uid=%1").arg(getuid())
         << "-d" << QStringLiteral("kovo.httpd_gid=%1").arg(getgid()) << "-d" << "kovo_pagecache.pulse.enable=0";
    // The measured runs keep no body and print the responses raw: the
    // host's own handling of a 20 KB text, and the JSON document of every
    // request's record (longer for a hit, whose page sends headers and skips
    // the script), would cost more than the request itself, and the hit's
    // run would pay more of it.
    if (!rawOutput.isEmpty())
        args << "-d" << "kovo_pagecache.enable_qa_info=1" << "--raw" << "-o" << rawOutput;
    else
        args << "--raw" << "--discard-output";
    args << path;
    return args;
}

// CPU seconds of one host run over `count` requests, -1 on failure.
double hostRun(const TestInstallation& install, int count, bool withCache, const QString& rawOutput = QString())
{
    const QStringList args = hostArguments(install, count, withCache, rawOutput);
    QProcess host;
    host.setStandardOutputFile(QProcess::nullDevice());
    const double before = cpuSeconds(RUSAGE_CHILDREN);
    host.start(KOVO_HOST_PROGRAM, args);
    if (!host.waitForFinished(600000) || host.exitCode() != 0)
        return -1;
    return cpuSeconds(RUSAGE_CHILDREN) - before;
}

// The installation with its rules, its purge database and the stored page;
// the page file's path, empty when the page was not served from the cache.
QByteArray prepare(const TestInstallation& install)
{
    install.writeFile("etc/pagecache_rules_schema.xsd",
                      TestFiles::read(TestInstallation::sourceDir() + "/dist/share/pagecache_rules_schema.xsd"));
    // An installation's purge database, which every matched request consults.
    TestSqlScript::runOnSqliteFile(install.path("var/db/pagecache_purge.db"),
                                   install.path("share/pagecache_purge_sqlite_create_database.sql"));
    install.writeFile("etc/pagecache_rules.xml", Rules);
    // The first request stores the page, the others are served from it.
    const QString raw = install.path("tmp/raw.txt");
    if (hostRun(install, 3, true, raw) < 0 || TestFiles::read(raw).count("X-PageCache-Compression: 0") != 2)
        return QByteArray();
    const QByteArray key = KMD5::hash("");
    return QFile::encodeName(install.path("tmp/pagecache/KovoDiskStorageDir/" + KMD5::hash("http://shop/page") + "/"
                                          + key.left(1) + "/" + key.left(2) + "/" + key));
}

// The figures are medians over rounds, each round timing the hits, the
// empty requests and the reference one after another, so that a busy spell
// of a shared machine weighs on one round, not on one side.
const int Rounds = 5;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

// CPU microseconds per request beyond the first.
double perRequest(const TestInstallation& install, bool withCache)
{
    const double one = hostRun(install, 1, withCache);
    const double many = hostRun(install, Requests + 1, withCache);
    return one < 0 || many < 0 ? -1 : (many - one) / Requests * 1e6;
}

// CPU microseconds per reading of the file and writing it to the null
// device; -1 when the file could not be read whole each time.
double readAndWrite(const QByteArray& path)
{
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    qint64 bytes = 0;
    char buffer[64 * 1024];
    const double before = cpuSeconds(RUSAGE_SELF);
    for (int i = 0; i < Requests; ++i) {
        const int in = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (in < 0)
            break;
        for (ssize_t n; (n = ::read(in, buffer, sizeof buffer)) > 0;)
            bytes += ::write(out, buffer, size_t(n));
        ::close(in);
    }
    const double us = (cpuSeconds(RUSAGE_SELF) - before) / Requests * 1e6;
    ::close(out);
    return bytes < qint64(Requests) * PageBytes ? -1 : us;
}

// What the rules of a hit ask of the system besides the read and the
// write: a look at the rules file's time and at the purge database's time
// on every request, the deployment information's marker file, and the
// check that the page exists before it is served. The same calls here,
// with the read and the write, give the least a hit can cost: the floor.
double requiredCallsAndReadWrite(const QList<QByteArray>& looks, const QByteArray& path)
{
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    qint64 bytes = 0;
    char buffer[64 * 1024];
    struct stat info;
    const double before = cpuSeconds(RUSAGE_SELF);
    for (int i = 0; i < Requests; ++i) {
        for (const QByteArray& name : looks)
            ::stat(name.constData(), &info);
        const int in = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (in < 0 || ::fstat(in, &info) != 0)
            break;
        for (ssize_t n; (n = ::read(in, buffer, sizeof buffer)) > 0;)
            bytes += ::write(out, buffer, size_t(n));
        ::close(in);
    }
    const double us = (cpuSeconds(RUSAGE_SELF) - before) / Requests * 1e6;
    ::close(out);
    return bytes < qint64(Requests) * PageBytes ? -1 : us;
}

void BM_CacheHitBesideReadingTheStoredFile(benchmark::State& state)
{
    for (auto _ : state) {
        TestInstallation install;
        const QByteArray path = prepare(install);
        if (path.isEmpty()) {
            state.SkipWithError("the page was not served from the cache");
            return;
        }
        const QList<QByteArray> looks{QFile::encodeName(install.path("etc/pagecache_rules.xml")),
                                      QFile::encodeName(install.path("var/db/pagecache_purge.db")),
                                      QFile::encodeName(install.path("tmp/deployment_update")), path};
        std::vector<double> hits, empties, paths, reads, floors;
        for (int round = 0; round < Rounds; ++round) {
            const double h = perRequest(install, true);
            const double e = perRequest(install, false);
            const double r = readAndWrite(path);
            const double f = requiredCallsAndReadWrite(looks, path);
            if (h < 0 || e < 0 || r < 0 || f < 0) {
                state.SkipWithError("the host failed or stored no page");
                return;
            }
            hits.push_back(h);
            empties.push_back(e);
            paths.push_back(h - e);
            reads.push_back(r);
            floors.push_back(f);
        }
        const double hit = median(hits);
        const double empty = median(empties);
        const double read = median(reads);
        const double floor = median(floors);
        const double path_us = median(paths);
        state.counters["hit_us"] = hit;
        state.counters["empty_request_us"] = empty;
        state.counters["hit_path_us"] = path_us;
        state.counters["file_read_write_us"] = read;
        state.counters["hit_path_per_read_write"] = path_us / read;
        state.counters["floor_us"] = floor;
        std::printf("CPU per request: hit %.1f us, empty request %.1f us, hit path %.1f us; reading the stored file "
                    "and writing it out %.1f us; ratio %.2f (goal <= 1.5); the system calls the rules add to that "
                    "read and write %.1f us, a floor of %.2f\n",
                    hit, empty, path_us, read, path_us / read, floor, floor / read);
    }
}
BENCHMARK(BM_CacheHitBesideReadingTheStoredFile)->Iterations(1)->Unit(benchmark::kMillisecond);

// The instructions callgrind counted in one host run, -1 on failure.
// `collect`: only inside these functions (patterns), else the whole run.
double callgrindRun(const TestInstallation& install, int count, bool withCache, const QStringList& collect)
{
    const QString out = install.path("tmp/callgrind.out");
    QFile::remove(out);
    QStringList args{"--tool=callgrind", "--callgrind-out-file=" + out};
    for (const QString& pattern : collect)
        args << "--toggle-collect=" + pattern;
    args << KOVO_HOST_PROGRAM << hostArguments(install, count, withCache, QString());
    QProcess valgrind;
    valgrind.setStandardOutputFile(QProcess::nullDevice());
    valgrind.setStandardErrorFile(QProcess::nullDevice());
    valgrind.start(QStringLiteral("valgrind"), args);
    if (!valgrind.waitForFinished(1800000) || valgrind.exitStatus() != QProcess::NormalExit || valgrind.exitCode() != 0)
        return -1;
    const QRegularExpressionMatch total =
        QRegularExpression(QStringLiteral("^(?:summary|totals): (\\d+)"), QRegularExpression::MultilineOption)
            .match(QString::fromLatin1(TestFiles::read(out)));
    return total.hasMatch() ? total.captured(1).toDouble() : -1;
}

// Instructions per request beyond the first `count` + 1.
double instructionsPerRequest(const TestInstallation& install, int count, bool withCache,
                              const QStringList& collect = QStringList())
{
    const double few = callgrindRun(install, count + 1, withCache, collect);
    const double many = callgrindRun(install, 2 * count + 1, withCache, collect);
    return few < 0 || many < 0 ? -1 : (many - few) / count;
}

int countInstructions(int count)
{
    TestInstallation install;
    if (prepare(install).isEmpty()) {
        std::fprintf(stderr, "the page was not served from the cache\n");
        return 1;
    }
    // The extension's request start (which serves the page) and end, and
    // the compile hook that skips the script; with the engine's work they
    // ask for (sending the headers and the body, reading server variables).
    const QStringList callbacks{"km_activate_KovoPageCache*", "km_deactivate_KovoPageCache*", "*html_bailout*"};
    const double hit = instructionsPerRequest(install, count, true);
    const double empty = instructionsPerRequest(install, count, false);
    const double inside = instructionsPerRequest(install, count, true, callbacks);
    if (hit < 0 || empty < 0 || inside < 0) {
        std::fprintf(stderr, "valgrind or the host failed\n");
        return 1;
    }
    std::printf("Instructions per request: hit %.0f, empty request %.0f, hit path %.0f; inside the extension's "
                "callbacks %.0f\n",
                hit, empty, hit - empty, inside);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--instructions", 14) == 0 && (argv[i][14] == '\0' || argv[i][14] == '='))
            return countInstructions(argv[i][14] == '=' ? std::max(1, std::atoi(argv[i] + 15)) : 20);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
