// A page-cache hit of a 20 KB page through the request host beside reading
// the stored page file and writing it out, by CPU time (user and system,
// steadier than wall time on a shared machine). The hit path is the CPU of
// a host run of N + 1 hits less that of a run of N + 1 empty requests (the
// same host without the extension), over N, both keeping only the size of
// each response body; the reference reads the stored file and writes it to
// the null device, N times in this process. Prints µs per request and the
// ratio (goal: at most 1.5), and two floors the rules set: their system
// calls beside the read and the write in this process, and a stand-in
// extension that makes only those calls and sends the page, in the host.
//
// --instructions[=N]: the same host runs under callgrind (valgrind on the
// PATH), counted whole, and the instructions inside the extension's
// callbacks, per request; the count does not move with the machine's load.
// Also counted: a conditional request answered 304 and a hit beside a purge
// rule, the two that place the stored page's time, and, under strace (on
// the PATH) with TZ unset, the looks at /etc/localtime per request: the C
// library looks at the zone file again at each conversion to local time
// when TZ is unset.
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

#include "BenchMain.h"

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

// What the requests after the first ask: the page, or whether it changed
// since a date to come (answered 304).
enum class Ask
{
    Page,
    IfModified
};

// The page itself for the request that stores it; the others carry an
// empty script, so that the host reads and compiles the same scenario text
// for a hit and an empty request and the empty request runs nothing a hit
// skips (a script it ran would be taken off the hit's cost).
QJsonObject pageRequest(bool whole, Ask ask)
{
    const QJsonArray script = whole ? QJsonArray{QJsonObject{{"echo", QString(PageBytes, 'x')}}} : QJsonArray();
    QJsonObject headers{{"Host", "shop"}};
    if (!whole && ask == Ask::IfModified)
        headers.insert("If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT");
    return QJsonObject{{"uri", "/page"}, {"headers", headers}, {"script", script}};
}

// What serves the requests of a host run: the page cache, the stand-in of
// its least work, or nothing (the empty requests).
enum class Server
{
    PageCache,
    Standin,
    None
};

// The files a hit looks at besides the page: the rules file's time, the
// purge database's time (refreshed on every matched request) and the
// deployment information's marker file.
QList<QByteArray> ruleLooks(const TestInstallation& install)
{
    return {QFile::encodeName(install.path("etc/pagecache_rules.xml")),
            QFile::encodeName(install.path("var/db/pagecache_purge.db")),
            QFile::encodeName(install.path("tmp/deployment_update"))};
}

QByteArray storedPage(const TestInstallation& install)
{
    const QByteArray key = KMD5::hash("");
    return QFile::encodeName(install.path("tmp/pagecache/KovoDiskStorageDir/" + KMD5::hash("http://shop/page") + "/"
                                          + key.left(1) + "/" + key.left(2) + "/" + key));
}

// The host's arguments for `count` requests (the scenario written into the
// installation).
QStringList hostArguments(const TestInstallation& install, int count, Server server, const QString& rawOutput,
                          Ask ask = Ask::Page)
{
    QJsonArray requests;
    for (int i = 0; i < count; ++i)
        requests.append(pageRequest(server == Server::PageCache && i == 0, ask));
    const QString path = install.path("tmp/scenario.json");
    install.writeFile("tmp/scenario.json",
                      QJsonDocument(QJsonObject{{"requests", requests}}).toJson(QJsonDocument::Compact));
    QStringList args{"--no-call-record", "--sapi", "apache2handler"};
    if (server == Server::PageCache) {
        args << "-z" << KOVO_PAGECACHE_EXT;
    } else if (server == Server::Standin) {
        QByteArray looks;
        for (const QByteArray& look : ruleLooks(install))
            looks += look + ';';
        args << "-z" << KOVO_PAGECACHE_FLOOR_STANDIN << "-d"
             << "pagecache_floor.page=" + QFile::decodeName(storedPage(install)) << "-d"
             << "pagecache_floor.looks=\"" + QFile::decodeName(looks) + '"'; // quoted: ';' starts a comment
    }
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
double hostRun(const TestInstallation& install, int count, Server server, const QString& rawOutput = QString())
{
    const QStringList args = hostArguments(install, count, server, rawOutput);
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
    if (hostRun(install, 3, Server::PageCache, raw) < 0
        || TestFiles::read(raw).count("X-PageCache-Compression: 0") != 2)
        return QByteArray();
    // The stand-in sends the same page.
    if (hostRun(install, 1, Server::Standin, raw) < 0 || !TestFiles::read(raw).contains("Last-Modified: ")
        || !TestFiles::read(raw).endsWith(QByteArray(PageBytes, 'x')))
        return QByteArray();
    return storedPage(install);
}

// The figures are the least of several rounds, each round timing the hits,
// the empty requests and the reference one after another: on a shared
// machine a busy neighbour only ever adds time, and a run of the same work
// takes one and a half times as long in one spell as in the next, so a
// median still carries the spells; the least is the work itself.
const int Rounds = 9;

double least(const std::vector<double>& values)
{
    return values.empty() ? -1 : *std::min_element(values.begin(), values.end());
}

// CPU seconds of a host run of one request and of one of Requests + 1,
// appended to `ones` and `manys`; false when the host failed.
bool hostRuns(const TestInstallation& install, Server server, std::vector<double>* ones, std::vector<double>* manys)
{
    const double one = hostRun(install, 1, server);
    const double many = hostRun(install, Requests + 1, server);
    ones->push_back(one);
    manys->push_back(many);
    return one >= 0 && many >= 0;
}

// CPU microseconds per reading of the file and writing it to the null
// device; -1 when the file could not be read whole each time.
// Reads the stored file and writes it out Requests times, each time after
// a look at the status of every file in `looks` and, with `statOpened`, of
// the opened file. Nothing looked at is the reference: a plain read and
// write. The rules of a hit ask of the system besides the read and the
// write a look at the rules file's time and at the purge database's time on
// every request, the deployment information's marker file, and the check
// that the page exists before it is served: the same calls here, with the
// read and the write, give the least a hit can cost, the floor.
double timedReadAndWrite(const QByteArray& path, const QList<QByteArray>& looks = {}, bool statOpened = false)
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
        if (in < 0 || (statOpened && ::fstat(in, &info) != 0))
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
        const QList<QByteArray> looks = ruleLooks(install) << path;
        // The start-up of a host (the extension's is the longer) is the run
        // of one request, taken out of the longer run as its least too.
        std::vector<double> oneHits, hits, oneStandins, standins, oneEmpties, empties, reads, floors;
        for (int round = 0; round < Rounds; ++round) {
            const bool ran = hostRuns(install, Server::PageCache, &oneHits, &hits)
                             && hostRuns(install, Server::Standin, &oneStandins, &standins)
                             && hostRuns(install, Server::None, &oneEmpties, &empties);
            const double r = timedReadAndWrite(path);
            const double f = timedReadAndWrite(path, looks, true);
            if (!ran || r < 0 || f < 0) {
                state.SkipWithError("the host failed or stored no page");
                return;
            }
            reads.push_back(r);
            floors.push_back(f);
        }
        const double hit = (least(hits) - least(oneHits)) / Requests * 1e6;
        const double standin = (least(standins) - least(oneStandins)) / Requests * 1e6;
        const double empty = (least(empties) - least(oneEmpties)) / Requests * 1e6;
        const double read = least(reads);
        const double floor = least(floors);
        const double path_us = hit - empty;
        const double standin_path_us = standin - empty;
        state.counters["hit_us"] = hit;
        state.counters["empty_request_us"] = empty;
        state.counters["hit_path_us"] = path_us;
        state.counters["file_read_write_us"] = read;
        state.counters["hit_path_per_read_write"] = path_us / read;
        state.counters["floor_us"] = floor;
        state.counters["standin_path_us"] = standin_path_us;
        std::printf("CPU per request: hit %.1f us, empty request %.1f us, hit path %.1f us; reading the stored file "
                    "and writing it out %.1f us; ratio %.2f (goal <= 1.5); the system calls the rules add to that "
                    "read and write %.1f us, a floor of %.2f; a stand-in making only those calls and sending the "
                    "page through the host %.1f us, a floor of %.2f there\n",
                    hit, empty, path_us, read, path_us / read, floor, floor / read, standin_path_us,
                    standin_path_us / read);
    }
}
BENCHMARK(BM_CacheHitBesideReadingTheStoredFile)->Iterations(1)->Unit(benchmark::kMillisecond);

// The instructions callgrind counted in one host run, -1 on failure.
// `collect`: only inside these functions (patterns), else the whole run.
double callgrindRun(const TestInstallation& install, int count, Server server, const QStringList& collect, Ask ask)
{
    const QString out = install.path("tmp/callgrind.out");
    QFile::remove(out);
    QStringList args{"--tool=callgrind", "--callgrind-out-file=" + out};
    for (const QString& pattern : collect)
        args << "--toggle-collect=" + pattern;
    args << KOVO_HOST_PROGRAM << hostArguments(install, count, server, QString(), ask);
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

// The looks at the zone file (/etc/localtime) in one host run with TZ
// unset, which strace saw; -1 on failure.
double zoneLooksRun(const TestInstallation& install, int count, Ask ask)
{
    const QString out = install.path("tmp/strace.out");
    QFile::remove(out);
    QProcess strace;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("TZ"));
    strace.setProcessEnvironment(environment);
    strace.setStandardOutputFile(QProcess::nullDevice());
    strace.setStandardErrorFile(QProcess::nullDevice());
    strace.start(QStringLiteral("strace"), QStringList{"-f", "-e", "trace=stat,lstat,newfstatat,statx", "-o", out,
                                                       KOVO_HOST_PROGRAM}
                                               << hostArguments(install, count, Server::PageCache, QString(), ask));
    if (!strace.waitForFinished(600000) || strace.exitStatus() != QProcess::NormalExit || strace.exitCode() != 0)
        return -1;
    return TestFiles::read(out).count("\"/etc/localtime\"");
}

// Per request beyond the first `count` + 1, from runs of `count` + 1 and
// 2 `count` + 1 requests; -1 when a run failed.
template <typename Run>
double perRequest(int count, Run run)
{
    const double few = run(count + 1);
    const double many = run(2 * count + 1);
    return few < 0 || many < 0 ? -1 : (many - few) / count;
}

double instructionsPerRequest(const TestInstallation& install, int count, Server server,
                              const QStringList& collect = QStringList(), Ask ask = Ask::Page)
{
    return perRequest(count, [&](int n) { return callgrindRun(install, n, server, collect, ask); });
}

double zoneLooksPerRequest(const TestInstallation& install, int count, Ask ask)
{
    return perRequest(count, [&](int n) { return zoneLooksRun(install, n, ask); });
}

// A purge rule that every matched request weighs and that purges nothing
// of the page: another page's URL, made at the start of the epoch.
bool plantPurgeRule(const TestInstallation& install)
{
    const QString db = install.path("var/db/pagecache_purge.db");
    return TestSqlScript::execOnSqliteFile(db, "INSERT INTO pagecache_purge_rules (id, name, rule_creation_time, "
                                               "application_name) VALUES (1, 'other', 1, '')")
           && TestSqlScript::execOnSqliteFile(db, "INSERT INTO pagecache_purge_urls (rule_id, url, url_hash) "
                                                  "VALUES (1, 'http://shop/other', X'00')");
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
    const double hit = instructionsPerRequest(install, count, Server::PageCache);
    const double standin = instructionsPerRequest(install, count, Server::Standin);
    const double empty = instructionsPerRequest(install, count, Server::None);
    const double inside = instructionsPerRequest(install, count, Server::PageCache, callbacks);
    const double notModified = instructionsPerRequest(install, count, Server::PageCache, {}, Ask::IfModified);
    const double hitLooks = zoneLooksPerRequest(install, count, Ask::Page);
    const double notModifiedLooks = zoneLooksPerRequest(install, count, Ask::IfModified);
    const QString raw = install.path("tmp/raw.txt");
    if (!plantPurgeRule(install) || hostRun(install, 2, Server::PageCache, raw) < 0
        || TestFiles::read(raw).count("X-PageCache-Compression: 0") != 2) {
        std::fprintf(stderr, "the purge rule could not be written or purged the page\n");
        return 1;
    }
    const double purgeHit = instructionsPerRequest(install, count, Server::PageCache);
    const double purgeHitLooks = zoneLooksPerRequest(install, count, Ask::Page);
    if (hit < 0 || standin < 0 || empty < 0 || inside < 0 || notModified < 0 || purgeHit < 0) {
        std::fprintf(stderr, "valgrind or the host failed\n");
        return 1;
    }
    std::printf("Instructions per request: hit %.0f, empty request %.0f, hit path %.0f; inside the extension's "
                "callbacks %.0f; the stand-in's path %.0f; a 304 %.0f, a hit beside a purge rule %.0f\n",
                hit, empty, hit - empty, inside, standin - empty, notModified, purgeHit);
    if (hitLooks < 0 || notModifiedLooks < 0 || purgeHitLooks < 0) {
        std::fprintf(stderr, "strace or the host failed\n");
        return 1;
    }
    std::printf("Looks at /etc/localtime per request (TZ unset): hit %.1f, a 304 %.1f, a hit beside a purge rule "
                "%.1f\n",
                hitLooks, notModifiedLooks, purgeHitLooks);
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
    const bool allRan = benchRunSpecifiedAllRan();
    benchmark::Shutdown();
    return allRan ? 0 : 1;
}
