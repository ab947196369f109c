// Monitor events from a sender to their commit by the running event daemon:
// the real eventd program on a fresh installation, fed over its events socket
// as the PHP workers feed it, into SQLite and (when the MariaDB fixture runs,
// see tests/support/mariadb-fixture.sh) into a cluster schema. The ceiling of
// plain inserts of the same rows is EventdStorageBench's plainInserts.
#include "KMEventsReport.h"
#include "KMNetworkClient.h"
#include "TestInstallation.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"
#include "TransportTestSupport.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QProcess>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <benchmark/benchmark.h>

#include <csignal>
#include <sys/wait.h>
#include <vector>
#include <memory>
#include <unistd.h>

namespace
{
enum Backend
{
    SQLITE,
    MARIADB
};

/// The daemon of one fresh installation, quiet (errors only), until destroyed.
class RunningEventd
{
public:
    /// `queueMegabytes`: the bound of reports received but not yet processed
    /// (beyond it the daemon drops what arrives); 0 keeps the installation's.
    explicit RunningEventd(Backend backend, int queueMegabytes = 0)
    {
        if (!_install.isValid())
            return;
        appendLine(QStringLiteral("etc/eventd.ini"), "kovo_monitor.daemon.log_verbosity=1");
        if (queueMegabytes > 0)
            appendLine(QStringLiteral("etc/eventd.ini"),
                       "kovo_monitor.max_events_queue_size=" + QByteArray::number(queueMegabytes));
        QSqlDatabase db;
        if (backend == MARIADB) {
            _server.reset(new TestMariaDb);
            if (!_server->isAvailable())
                return;
            db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), QStringLiteral("bench_check"));
            db.setHostName(_server->host());
            db.setPort(_server->port());
            db.setUserName(_server->user());
            db.setPassword(_server->password());
            db.setDatabaseName(_server->database());
            if (!db.open() ||
                !TestSqlScript::run(db, TestSqlScript::supportFile(QStringLiteral("monitor/monitor_mysql.sql"))))
                return;
            _install.writeFile(QStringLiteral("etc/kovo_database.ini"),
                               "kovo.database.type=MYSQL\nkovo.database.name=" + _server->database().toUtf8() +
                                   "\nkovo.database.host_name=" + _server->host().toUtf8() +
                                   "\nkovo.database.port=" + QByteArray::number(_server->port()) +
                                   "\nkovo.database.user=" + _server->user().toUtf8() +
                                   "\nkovo.database.password=" + _server->password().toUtf8() + '\n');
        } else {
            db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench_check"));
            db.setDatabaseName(_install.path(QStringLiteral("var/db/monitor.db")));
        }
        _db = db;

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KOVO_TMPDIR"), _install.path(QStringLiteral("tmp")));
        _process.setProcessEnvironment(env);
        _process.start(QStringLiteral(EVENTD_BINARY),
                       {QStringLiteral("-e"), _install.path(QStringLiteral("etc/eventd.ini"))});
        _process.waitForStarted(60000);
        // Both sockets: the daemon opens the events socket after the commands socket.
        // The database file is opened once the daemon has made it.
        _ready = true;
        for (const char* socket : {"tmp/monitor_commands.sock", "tmp/monitor_events.sock"})
            _ready = _ready && TransportTest::waitUntilAccepting(
                                   _install.path(QLatin1String(socket)),
                                   [this] { return _process.state() == QProcess::Running; }, 60000);
        _ready = _ready && (backend == MARIADB || _db.open());
    }
    ~RunningEventd()
    {
        if (_process.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(_process.processId()), SIGTERM);
            _process.waitForFinished(60000);
        }
        _db.close();
        _db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("bench_check"));
    }

    bool ready() const { return _ready; }
    /// SIGTERM and the wait for the exit: the daemon writes what it held.
    bool stop()
    {
        ::kill(static_cast<pid_t>(_process.processId()), SIGTERM);
        return _process.waitForFinished(600000) && _process.exitCode() == 0;
    }
    /// Every stored occurrence: the repeats of all event rows.
    qint64 occurrences()
    {
        QSqlQuery query(_db);
        return query.exec(QStringLiteral("SELECT SUM(repeats) FROM events")) && query.next()
                   ? query.value(0).toLongLong()
                   : 0;
    }
    QString eventsSocket() const { return _install.path(QStringLiteral("tmp/monitor_events.sock")); }
    /// Committed events, read as the GUI reads them.
    qint64 committed()
    {
        QSqlQuery query(_db);
        return query.exec(QStringLiteral("SELECT MAX(event_id) FROM events")) && query.next()
                   ? query.value(0).toLongLong()
                   : 0;
    }

private:
    void appendLine(const QString& file, const QByteArray& line)
    {
        _install.writeFile(file, _install.readFile(file) + line + '\n');
    }

    TestInstallation _install;
    std::unique_ptr<TestMariaDb> _server;
    QSqlDatabase _db;
    QProcess _process;
    bool _ready = false;
};

/// The report a worker sends for one occurrence of an event of key `key`.
QByteArray occurrence(int key)
{
    KMEventsReport report(0, 0);
    report.getRequest().setRequestData("/www/index.php", "shop.example", "shop.example", "/cart", false, true);
    KMEvent& e = report.newEvent();
    e.setAggKey(QByteArray::number(key + 1, 16).toUpper().rightJustified(32, '0'));
    e.setIsLight(false);
    e.setEventType(KMonitorDefines::ET_FUNCTION_ERROR);
    e.setSeverity(KMonitorDefines::ES_SEVERE);
    e.setRepeats(1);
    e.setFirstOccurance(QDateTime::currentSecsSinceEpoch());
    e.setLastOccurance(QDateTime::currentSecsSinceEpoch());
    e.setMatchedRule(1, "Errors", "failing functions");
    return report.serialize();
}

/// A report of first-time events, each the first of a new issue.
QByteArray report(qint64& nextKey, int events)
{
    KMEventsReport report(0, 0);
    report.getRequest().setRequestData("/www/index.php", "shop.example", "shop.example", "/cart", false, true);
    report.getRequest().setSuperGlobals("{\"a\":1}", "{}", "", "{}", "{}", "{\"HTTP_HOST\":\"shop.example\"}", "{}", "");
    for (int i = 0; i < events; ++i) {
        KMEvent& e = report.newEvent();
        e.setAggKey(QByteArray::number(++nextKey, 16).toUpper().rightJustified(32, '0'));
        e.setIsLight(false);
        e.setEventType(KMonitorDefines::ET_FUNCTION_ERROR);
        e.setSeverity(KMonitorDefines::ES_SEVERE);
        e.setRepeats(1);
        e.setLastOccurance(1700000000);
        e.setMatchedRule(1, "Errors", "failing functions");
        e.addBacktrace("/www/index.php", 10, "Cart", "cart", "checkout", false);
    }
    return report.serialize();
}

void waitForCommit(RunningEventd& eventd, qint64 expected, int pollMicroseconds)
{
    while (eventd.committed() < expected)
        ::usleep(useconds_t(pollMicroseconds));
}

/// Sustained rate: each iteration sends 100 reports at once and waits until
/// every event of them is committed.
void sendToCommit(benchmark::State& state, Backend backend)
{
    const int eventsPerReport = int(state.range(0));
    RunningEventd eventd(backend);
    if (!eventd.ready()) {
        state.SkipWithError("the event daemon did not start (or the MariaDB fixture is not running)");
        return;
    }
    KMNetworkClient sender(eventd.eventsSocket());
    const int reports = 100;
    qint64 nextKey = 0;
    qint64 expected = eventd.committed();
    for (auto _ : state) {
        for (int r = 0; r < reports; ++r)
            sender.send(report(nextKey, eventsPerReport));
        expected += qint64(reports) * eventsPerReport;
        waitForCommit(eventd, expected, 2000);
    }
    state.SetItemsProcessed(state.iterations() * reports * eventsPerReport);
}

/// Latency of one report with one event, from the send to its commit.
void sendToCommitLatency(benchmark::State& state, Backend backend)
{
    RunningEventd eventd(backend);
    if (!eventd.ready()) {
        state.SkipWithError("the event daemon did not start (or the MariaDB fixture is not running)");
        return;
    }
    KMNetworkClient sender(eventd.eventsSocket());
    qint64 nextKey = 0;
    qint64 expected = eventd.committed();
    for (auto _ : state) {
        sender.send(report(nextKey, 1));
        waitForCommit(eventd, ++expected, 200);
        // The consumer pauses 200 ms after each batch: start the next report
        // after that pause, so each one measures a wake-up from idle.
        state.PauseTiming();
        ::usleep(250000);
        state.ResumeTiming();
    }
}
/// Eight forked workers each send `range(0)` occurrences of events of 100
/// known issues as fast as the socket takes them; the time runs until the
/// stopped daemon has written every occurrence (repeats of known issues wait
/// in its memory for their reporting points, so the stop is part of the road).
/// Such a burst is more than the installation's queue bound of 5 MB holds
/// while the daemon collects a batch (it drops the rest, by design), so the
/// daemon here may queue 64 MB.
void workersToCommit(benchmark::State& state, Backend backend)
{
    const int Workers = 8;
    const int Keys = 100;
    const int perWorker = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        RunningEventd eventd(backend, 64);
        if (!eventd.ready()) {
            state.SkipWithError("the event daemon did not start (or the MariaDB fixture is not running)");
            break;
        }
        {
            KMNetworkClient sender(eventd.eventsSocket());
            for (int key = 0; key < Keys; ++key)
                sender.send(occurrence(key));
            waitForCommit(eventd, Keys, 10000);
        }
        const QString socket = eventd.eventsSocket();
        state.ResumeTiming();
        std::vector<pid_t> workers;
        for (int w = 0; w < Workers; ++w) {
            std::fflush(nullptr);
            const pid_t pid = ::fork();
            if (pid == 0) {
                KMNetworkClient client(socket);
                for (int i = 0; i < perWorker; ++i)
                    client.send(occurrence((w * 7919 + i) % Keys));
                ::_exit(0);
            }
            workers.push_back(pid);
        }
        for (pid_t pid : workers)
            ::waitpid(pid, nullptr, 0);
        // The stop stores everything the workers sent before the daemon exits.
        const bool stopped = eventd.stop();
        const qint64 stored = eventd.occurrences();
        const qint64 sent = qint64(Keys) + qint64(Workers) * perWorker;
        if (!stopped || stored != sent) {
            state.SkipWithError(QStringLiteral("the daemon stored %1 of %2 occurrences%3")
                                    .arg(stored)
                                    .arg(sent)
                                    .arg(stopped ? "" : " and did not stop cleanly")
                                    .toUtf8()
                                    .constData());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * Workers * perWorker);
}
} // namespace

BENCHMARK_CAPTURE(sendToCommit, sqlite, SQLITE)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(sendToCommitLatency, sqlite, SQLITE)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(workersToCommit, sqlite, SQLITE)->Arg(2000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(workersToCommit, mariadb, MARIADB)->Arg(2000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(sendToCommit, mariadb, MARIADB)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(sendToCommitLatency, mariadb, MARIADB)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
