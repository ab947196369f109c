// Monitor events from a sender to their commit by the running event daemon:
// the real eventd program on a fresh installation, fed over its events socket
// as the PHP workers feed it, into SQLite and (when the MariaDB fixture runs,
// see tests/support/mariadb-fixture.sh) into a cluster schema.
//
// storedVersusPlainInserts puts each kind of event beside its ceiling in the
// same program: the same rows written as plain prepared inserts (updates for
// repeats), 500 per transaction, into a fresh database of the same kind. Its
// counters: events per second of the daemon and of the ceiling, and the
// daemon's share of the ceiling ("ratio", 1 = as fast as the plain inserts).
// The other cases print their like-for-like ceiling beside their figure, on
// one line with the ratio: new issues beside the same rows in batches and
// committed after each event, repeats beside plain updates.
#include "KMDbTexts.h"
#include "KMEventsReport.h"
#include "KMNetworkClient.h"
#include "KovoServerInfo.h"
#include "TestInstallation.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"
#include "TransportTestSupport.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QtEndian>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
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

const char* backendName(Backend backend)
{
    return backend == MARIADB ? "MariaDB" : "SQLite";
}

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
                !TestSqlScript::run(db, TestSqlScript::shippedScript(QStringLiteral("monitor_mysql_create_database.sql"))))
                return;
            _install.writeFile(QStringLiteral("etc/kovo_database.ini"),
                               "kovo.database.type=MYSQL\nkovo.database.name=" + _server->database().toUtf8() +
                                   "\nkovo.database.host_name=" + _server->host().toUtf8() +
                                   "\nkovo.database.port=" + QByteArray::number(_server->port()) +
                                   "\nkovo.database.user=" + _server->user().toUtf8() +
                                   "\nkovo.database.password=" + _server->password().toUtf8() + '\n');
        } else {
            db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench_check"));
            db.setDatabaseName(monitorDb());
        }
        _db = db;

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KOVO_TMPDIR"), _install.path(QStringLiteral("tmp")));
        _process.setProcessEnvironment(env);
        // KOVO_EVENTD_BINARY: another build of the daemon, to compare two
        // builds against the same ceiling in turns.
        _process.start(qEnvironmentVariable("KOVO_EVENTD_BINARY", QStringLiteral(EVENTD_BINARY)),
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
    QString monitorDb() const
    {
        return KovoServerInfo::sqliteDbFile(_install.path(QStringLiteral("var/db")), QStringLiteral("monitor.db"));
    }
    /// SQLite's count of committed write transactions (the file change
    /// counter at offset 24 of monitor.db's header); -1 on MariaDB.
    qint64 sqliteCommits() const
    {
        QFile file(monitorDb());
        if (!file.open(QIODevice::ReadOnly))
            return -1;
        const QByteArray header = file.read(28);
        return header.size() == 28 ? qint64(qFromBigEndian<quint32>(header.constData() + 24)) : -1;
    }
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

// The like-for-like ceilings (defined with the kinds of event below): the
// rows of `events` new issues, or the updates of `events` repeats, as plain
// prepared statements into a fresh database, committed every `commitEvery`
// events; seconds, -1 when the database could not be made.
double newIssueCeilingSeconds(Backend backend, int events, int commitEvery);
double repeatsCeilingSeconds(Backend backend, int events);

/// The anchor, the figure and their ratio on one line, and as counters.
void printBesideCeiling(benchmark::State& state, const char* what, const char* ceilingName, double ceilingPerS,
                        double daemonPerS)
{
    std::printf("%s: %s %.0f events/s, the daemon %.0f events/s, ratio %.2f\n", what, ceilingName, ceilingPerS,
                daemonPerS, ceilingPerS > 0 ? daemonPerS / ceilingPerS : 0.0);
    std::fflush(stdout);
    state.counters[std::string(ceilingName) == "committed after each event" ? "ceiling_commit_each_events_per_s"
                                                                             : "ceiling_events_per_s"] = ceilingPerS;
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
    QElapsedTimer timer;
    timer.start();
    for (auto _ : state) {
        for (int r = 0; r < reports; ++r)
            sender.send(report(nextKey, eventsPerReport));
        expected += qint64(reports) * eventsPerReport;
        waitForCommit(eventd, expected, 2000);
    }
    const double daemonSeconds = timer.nsecsElapsed() / 1e9;
    const qint64 events = state.iterations() * reports * eventsPerReport;
    state.SetItemsProcessed(events);
    // Every event here is the first of a new issue: beside the same rows in
    // batches of 500, and committed after each event (as a new issue's
    // cluster issue is, at once).
    const int ceilingEvents = int(std::min<qint64>(events, 2000));
    const double batched = newIssueCeilingSeconds(backend, ceilingEvents, 500);
    const double each = newIssueCeilingSeconds(backend, ceilingEvents, 1);
    if (batched <= 0 || each <= 0 || daemonSeconds <= 0) {
        state.SkipWithError("the ceiling's database could not be made");
        return;
    }
    const QByteArray what = QByteArray(backendName(backend)) + " new issues, " +
                            QByteArray::number(eventsPerReport) + " a report, send to commit";
    printBesideCeiling(state, what.constData(), "plain inserts in batches of 500", ceilingEvents / batched,
                       double(events) / daemonSeconds);
    printBesideCeiling(state, what.constData(), "committed after each event", ceilingEvents / each,
                       double(events) / daemonSeconds);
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
    double daemonSeconds = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        sender.send(report(nextKey, 1));
        waitForCommit(eventd, ++expected, 200);
        daemonSeconds += timer.nsecsElapsed() / 1e9;
        // The consumer pauses 200 ms after each batch: start the next report
        // after that pause, so each one measures a wake-up from idle.
        state.PauseTiming();
        ::usleep(250000);
        state.ResumeTiming();
    }
    // One event alone: its rows committed on their own.
    const int ceilingEvents = 200;
    const double each = newIssueCeilingSeconds(backend, ceilingEvents, 1);
    if (each <= 0 || daemonSeconds <= 0) {
        state.SkipWithError("the ceiling's database could not be made");
        return;
    }
    const QByteArray what = QByteArray(backendName(backend)) + " one new issue, send to commit (a wake-up from idle)";
    printBesideCeiling(state, what.constData(), "committed after each event", ceilingEvents / each,
                       double(state.iterations()) / daemonSeconds);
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
    double daemonSeconds = 0;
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
        QElapsedTimer timer;
        timer.start();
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
        daemonSeconds += timer.nsecsElapsed() / 1e9;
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
    const qint64 events = state.iterations() * Workers * perWorker;
    state.SetItemsProcessed(events);
    // Repeats of known issues: beside one plain update of each occurrence's
    // event, in batches of 500.
    const int ceilingEvents = int(std::min<qint64>(events, 20000));
    const double plain = repeatsCeilingSeconds(backend, ceilingEvents);
    if (state.error_occurred() || plain <= 0 || daemonSeconds <= 0) {
        if (!state.error_occurred())
            state.SkipWithError("the ceiling's database could not be made");
        return;
    }
    const QByteArray what = QByteArray(backendName(backend)) + " repeats of 8 workers, send to stored";
    printBesideCeiling(state, what.constData(), "plain updates in batches of 500", ceilingEvents / plain,
                       double(events) / daemonSeconds);
}
// ---------------------------------------------------------------------------
// Each kind of event beside plain inserts of its rows.

enum Kind
{
    KNOWN_ISSUE, // first-time events (a deployment's, never aggregated) of one issue already stored
    NEW_ISSUE,   // every event the first of a new issue
    REPEATS      // occurrences of 100 known issues, aggregated
};

const int RepeatKeys = 100;

QByteArray keyText(qint64 key)
{
    return QByteArray::number(key, 16).toUpper().rightJustified(32, '0');
}

/// The report of one event of the kind, as a worker sends it.
QByteArray eventOfKind(Kind kind, qint64 n)
{
    KMEventsReport report(0, 0);
    report.getRequest().setRequestData("/www/index.php", "shop.example", "shop.example", "/cart", false, true);
    report.getRequest().setSuperGlobals("{\"a\":1}", "{}", "", "{}", "{}", "{\"HTTP_HOST\":\"shop.example\"}", "{}", "");
    report.getRequest().setRequestUid("uid");
    KMEvent& e = report.newEvent();
    e.setIsLight(false);
    e.setSeverity(KMonitorDefines::ES_SEVERE);
    e.setRepeats(1);
    e.setFirstOccurance(QDateTime::currentSecsSinceEpoch());
    e.setLastOccurance(QDateTime::currentSecsSinceEpoch());
    e.setMatchedRule(1, "Errors", "failing functions");
    e.addBacktrace("/www/index.php", 10, "Cart", "cart", "checkout", false);
    switch (kind) {
    case KNOWN_ISSUE:
        e.setAggKey(keyText(1));
        e.setEventType(KMonitorDefines::ET_DEPL_APP_DEPLOYED_SUCCESSFULLY);
        break;
    case NEW_ISSUE:
        e.setAggKey(keyText(1000000 + n));
        e.setEventType(KMonitorDefines::ET_FUNCTION_ERROR);
        break;
    case REPEATS:
        e.setAggKey(keyText(2000000 + n % RepeatKeys));
        e.setEventType(KMonitorDefines::ET_FUNCTION_ERROR);
        break;
    }
    return report.serialize();
}

/// The ceiling: the rows `events` events of the kind make, as plain prepared
/// statements into a fresh database, committed every `commitEvery` events;
/// seconds.
double ceilingSeconds(Backend backend, Kind kind, int events, int commitEvery = 500)
{
    QTemporaryDir dir;
    std::unique_ptr<TestMariaDb> server;
    const QString name = QStringLiteral("bench_ceiling");
    double seconds = -1;
    {
        QSqlDatabase db;
        if (backend == MARIADB) {
            server.reset(new TestMariaDb);
            if (!server->isAvailable())
                return -1;
            db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), name);
            db.setHostName(server->host());
            db.setPort(server->port());
            db.setUserName(server->user());
            db.setPassword(server->password());
            db.setDatabaseName(server->database());
            if (!db.open() ||
                !TestSqlScript::run(db, TestSqlScript::shippedScript(QStringLiteral("monitor_mysql_create_database.sql"))))
                return -1;
        } else {
            db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(dir.filePath(QStringLiteral("monitor.db")));
            if (!db.open())
                return -1;
            for (const QString& statement : QString::fromUtf8(KMDbTexts::SqlString).split(QLatin1Char(';')))
                if (!statement.trimmed().isEmpty())
                    QSqlQuery(db).exec(statement);
            // As the daemon's connections: the installation's journal mode.
            QSqlQuery(db).exec(QStringLiteral("PRAGMA journal_mode=DELETE"));
        }
        QSqlQuery clusterIssue(db), issue(db), request(db), event(db), rule(db), attribute(db), link(db), update(db);
        // Every value is bound, as a writer of rows whose values vary binds them.
        clusterIssue.prepare(QStringLiteral("INSERT INTO cluster_issues (agg_key) VALUES (?)"));
        issue.prepare(QStringLiteral(
            "INSERT INTO issues (agg_key, cluster_issue_id, node_id, rule_name, event_type, severity, agg_hint, "
            "full_url, function_name, file_name, line, status, repeats, first_timestamp, last_timestamp) VALUES "
            "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 0, 0)"));
        request.prepare(QStringLiteral(
            "INSERT INTO requests (host, https, full_url, `get`, post, cookie, var_server, session, uri, "
            "raw_post_data, files, env, php_version) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
        event.prepare(QStringLiteral(
            "INSERT INTO events (issue_id, request_id, script_id, event_type, severity, agg_key, repeats, "
            "first_timestamp, last_timestamp, agg_hint, extra_data, tracer_event_num, tracer_dump_file, node_id, "
            "cluster_issue_id, app_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
        rule.prepare(QStringLiteral(
            "INSERT INTO matched_rules (id, event_id, rule_name, rule_description) VALUES (?, ?, ?, ?)"));
        attribute.prepare(
            QStringLiteral("INSERT INTO event_attributes (event_id, attribute_id, value_str) VALUES (?, ?, ?)"));
        link.prepare(QStringLiteral("INSERT INTO request_uid_to_event_id (request_id_str, request_id, event_id, "
                                    "last_updated) VALUES (?, ?, ?, ?)"));
        update.prepare(QStringLiteral("UPDATE events SET repeats = ?, last_timestamp = ? WHERE event_id = ?"));
        const QByteArray backtrace(40, 'b');
        const QByteArray extra(90, 'x');
        const auto bind = [](QSqlQuery& query, const QVariantList& values) {
            for (int i = 0; i < values.size(); ++i)
                query.bindValue(i, values.at(i));
            query.exec();
        };
        const QString text = QStringLiteral("");

        // One event's rows: for a new issue its cluster issue and issue first.
        auto rowsOfEvent = [&](qint64 n, const QVariant& issueId, const QVariant& clusterId) {
            bind(request, {1, 0, QStringLiteral("http://shop.example/cart"), QStringLiteral("{\"a\":1}"),
                           QStringLiteral("{}"), text, QStringLiteral("{\"HTTP_HOST\":\"shop.example\"}"),
                           QStringLiteral("{}"), QStringLiteral("/cart"), text, QStringLiteral("{}"),
                           QStringLiteral("{}"), text});
            const QVariant requestId = request.lastInsertId();
            bind(event, {issueId, requestId, 1, 5, 1, QString::fromLatin1(keyText(n)), 1, qint64(1700000000),
                         qint64(1700000000), text, text, -1, text, QStringLiteral("0"), clusterId, -1});
            const QVariant eventId = event.lastInsertId();
            bind(rule, {1, eventId, QStringLiteral("Errors"), QStringLiteral("failing functions")});
            bind(attribute, {eventId, 1024, extra});
            bind(attribute, {eventId, 1025, backtrace});
            bind(link, {QStringLiteral("uid"), requestId, eventId, qint64(1700000000)});
            return eventId;
        };
        auto newIssue = [&](qint64 n, QVariant& issueId, QVariant& clusterId) {
            bind(clusterIssue, {QString::fromLatin1(keyText(n))});
            clusterId = clusterIssue.lastInsertId();
            bind(issue, {QString::fromLatin1(keyText(n)), clusterId, QStringLiteral("0"), QStringLiteral("Errors"), 5,
                         1, text, QStringLiteral("http://shop.example/cart"), text, text, 0, 2});
            issueId = issue.lastInsertId();
        };

        // What is there before the daemon's timed part starts.
        QVariant knownIssue, knownCluster;
        QList<QVariant> repeatEvents;
        db.transaction();
        newIssue(1, knownIssue, knownCluster);
        for (int k = 0; kind == REPEATS && k < RepeatKeys; ++k) {
            QVariant issueId, clusterId;
            newIssue(2000000 + k, issueId, clusterId);
            repeatEvents << rowsOfEvent(2000000 + k, issueId, clusterId);
        }
        db.commit();

        QElapsedTimer timer;
        timer.start();
        db.transaction();
        for (int n = 0; n < events; ++n) {
            if (kind == KNOWN_ISSUE) {
                rowsOfEvent(1, knownIssue, knownCluster);
            } else if (kind == NEW_ISSUE) {
                QVariant issueId, clusterId;
                newIssue(1000000 + n, issueId, clusterId);
                rowsOfEvent(1000000 + n, issueId, clusterId);
            } else {
                // The plain way to keep a repeat: one update of its event.
                bind(update, {n / RepeatKeys + 2, qint64(1700000000) + n, repeatEvents.at(n % RepeatKeys)});
            }
            if ((n + 1) % commitEvery == 0) {
                db.commit();
                db.transaction();
            }
        }
        db.commit();
        seconds = timer.nsecsElapsed() / 1e9;
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return seconds;
}

double newIssueCeilingSeconds(Backend backend, int events, int commitEvery)
{
    return ceilingSeconds(backend, NEW_ISSUE, events, commitEvery);
}

double repeatsCeilingSeconds(Backend backend, int events)
{
    return ceilingSeconds(backend, REPEATS, events);
}

/// `range(0)` events of the kind sent to a fresh daemon as fast as its socket
/// takes them, timed until every one is stored (repeats: until the stopped
/// daemon has written the counts it held); the ceiling beside it.
void storedVersusPlainInserts(benchmark::State& state, Backend backend, Kind kind)
{
    const int events = int(state.range(0));
    double daemonSeconds = 0;
    double sendingSeconds = 0; // until the socket had taken every report
    double stoppingSeconds = 0; // repeats: from the stop signal to the daemon's exit
    qint64 commits = 0;        // SQLite: the daemon's write transactions
    double ceiling = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A bound the burst never reaches: the ratio is of storing, not of dropping.
        RunningEventd eventd(backend, 64);
        if (!eventd.ready()) {
            state.SkipWithError("the event daemon did not start (or the MariaDB fixture is not running)");
            break;
        }
        qint64 expected = 0;
        {
            // The known issues are stored before the clock starts.
            KMNetworkClient sender(eventd.eventsSocket());
            if (kind == KNOWN_ISSUE) {
                sender.send(eventOfKind(KNOWN_ISSUE, 0));
                expected = 1;
            } else if (kind == REPEATS) {
                for (int k = 0; k < RepeatKeys; ++k)
                    sender.send(eventOfKind(REPEATS, k));
                expected = RepeatKeys;
            }
            waitForCommit(eventd, expected, 10000);
        }
        QList<QByteArray> reports;
        for (int n = 0; n < events; ++n)
            reports << eventOfKind(kind, kind == REPEATS ? RepeatKeys + n : n);
        state.ResumeTiming();

        const qint64 commitsBefore = eventd.sqliteCommits();
        QElapsedTimer timer;
        timer.start();
        {
            KMNetworkClient sender(eventd.eventsSocket());
            for (const QByteArray& report : reports)
                sender.send(report);
        }
        sendingSeconds += timer.nsecsElapsed() / 1e9;
        if (kind == REPEATS) {
            const double signalled = timer.nsecsElapsed() / 1e9;
            const bool stopped = eventd.stop();
            daemonSeconds += timer.nsecsElapsed() / 1e9;
            stoppingSeconds += timer.nsecsElapsed() / 1e9 - signalled;
            if (!stopped || eventd.occurrences() != qint64(RepeatKeys) + events) {
                state.SkipWithError("the daemon did not store every repeat");
                break;
            }
        } else {
            waitForCommit(eventd, expected + events, 2000);
            daemonSeconds += timer.nsecsElapsed() / 1e9;
            if (commitsBefore >= 0)
                commits += eventd.sqliteCommits() - commitsBefore;
        }
        state.PauseTiming();
        const double plain = ceilingSeconds(backend, kind, events);
        if (plain < 0) {
            state.SkipWithError("the ceiling's database could not be made");
            break;
        }
        ceiling += plain;
        state.ResumeTiming();
    }
    if (daemonSeconds > 0 && ceiling > 0) {
        const double total = double(state.iterations()) * events;
        state.counters["daemon_events_per_s"] = total / daemonSeconds;
        state.counters["ceiling_events_per_s"] = total / ceiling;
        state.counters["ratio"] = ceiling / daemonSeconds;
        state.counters["sent_share"] = sendingSeconds / daemonSeconds;
        if (kind == REPEATS)
            state.counters["stop_share"] = stoppingSeconds / daemonSeconds;
        if (commits > 0)
            state.counters["events_per_commit"] = total / double(commits);
    }
    state.SetItemsProcessed(state.iterations() * events);
}
} // namespace

BENCHMARK_CAPTURE(storedVersusPlainInserts, sqlite_known_issue, SQLITE, KNOWN_ISSUE)
    ->Arg(5000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(storedVersusPlainInserts, sqlite_new_issue, SQLITE, NEW_ISSUE)
    ->Arg(5000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(storedVersusPlainInserts, sqlite_repeats, SQLITE, REPEATS)
    ->Arg(20000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(storedVersusPlainInserts, mariadb_known_issue, MARIADB, KNOWN_ISSUE)
    ->Arg(5000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(storedVersusPlainInserts, mariadb_new_issue, MARIADB, NEW_ISSUE)
    ->Arg(5000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(storedVersusPlainInserts, mariadb_repeats, MARIADB, REPEATS)
    ->Arg(20000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    const bool allRan = benchRunSpecifiedAllRan();
    benchmark::Shutdown();
    return allRan ? 0 : 1;
}
