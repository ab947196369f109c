// The node task queue's hot paths on SQLite and (when the MariaDB fixture
// runs, see tests/support/mariadb-fixture.sh) on MariaDB:
//  - the idle claim probe (NCATask::load on an empty table, every main-loop
//    tick on every node) beside a plain "SELECT ... LIMIT 1" round trip on the
//    same connection;
//  - claiming and erasing 1000 queued void tasks (what the dispatcher does for
//    them) beside the leanest queue the same server allows: on MariaDB
//    "SELECT ... FOR UPDATE SKIP LOCKED", update, commit, delete; on SQLite
//    select, update, delete.
#include "KDb.h"
#include "KDbConnection.h"
#include "KDebug.h"
#include "NCAConfig.h"
#include "NCADbInitData.h"
#include "NCALog.h"
#include "NCATask.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlQuery>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace
{
const int kProbes = 500;
const int kTasks = 1000;
const int kNode = 1;

enum Backend
{
    SQLITE,
    MARIADB
};

/// A fresh node database with the installation's NCA_TASKS.
class BenchQueue
{
public:
    explicit BenchQueue(Backend backend) : _config(_dir.path() + QStringLiteral("/etc/nca.ini"))
    {
        KDebug::setDebugLevel(NCA_LOG, KDebug::KERROR);
        _config._nodeId = kNode;
        _config._installDir = _dir.path();
        std::unique_ptr<NCADbInitData> settings;
        if (backend == MARIADB) {
            _server.reset(new TestMariaDb);
            if (!_server->isAvailable())
                return;
            settings.reset(new NCADbInitData(_server->database(), QStringLiteral("MYSQL"), _server->host(),
                                             _server->user(), _server->password(), uint(_server->port()), QString()));
        } else {
            QDir(_dir.path()).mkpath(QStringLiteral("db"));
            settings.reset(new NCADbInitData(QString(), QStringLiteral("SQLITE"), QString(), QString(), QString(), 0,
                                             _dir.path()));
        }
        _db.reset(new KDb(settings.get()));
        _conn = _db->getConnection();
        if (!_conn)
            return;
        QSqlDatabase db = _conn->getDatabase();
        _ready = TestSqlScript::run(db, QString::fromUtf8(backend == MARIADB ? KOVO_MYSQL_SCRIPT : KOVO_SQLITE_SCRIPT));
    }
    ~BenchQueue()
    {
        _conn = KDbConnectionPtr();
        _db.reset();
    }

    bool ready() const { return _ready; }
    KDbConnectionPtr conn() const { return _conn; }
    const NCAConfig& config() const { return _config; }

    void fill()
    {
        QSqlQuery q(_conn->getDatabase());
        q.exec(QStringLiteral("BEGIN"));
        q.prepare(QStringLiteral("INSERT INTO NCA_TASKS (NODE_ID, TASK_ID, EXTRA_DATA) VALUES (?, 78, '{}')"));
        for (int i = 0; i < kTasks; ++i) {
            q.addBindValue(i % 2 ? kNode : -1);
            q.exec();
        }
        q.exec(QStringLiteral("COMMIT"));
    }

private:
    QTemporaryDir _dir;
    NCAConfig _config;
    std::unique_ptr<TestMariaDb> _server;
    std::unique_ptr<KDb> _db;
    KDbConnectionPtr _conn;
    bool _ready = false;
};

double seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void idleProbe(benchmark::State& state, Backend backend)
{
    BenchQueue queue(backend);
    if (!queue.ready()) {
        state.SkipWithError("database not available");
        return;
    }
    double probe_s = 0, plain_s = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kProbes; ++i) {
            NCATask task(queue.config(), NCAContext());
            task.load(queue.conn(), false);
            benchmark::DoNotOptimize(task._taskId);
        }
        probe_s += seconds(start);
        start = std::chrono::steady_clock::now();
        QSqlQuery plain(queue.conn()->getDatabase());
        plain.setForwardOnly(true);
        for (int i = 0; i < kProbes; ++i) {
            plain.exec(QStringLiteral("SELECT NCA_TASKS_SEQUENCE FROM NCA_TASKS LIMIT 1"));
            benchmark::DoNotOptimize(plain.next());
        }
        plain_s += seconds(start);
    }
    const double n = double(state.iterations()) * kProbes;
    state.counters["probe_us"] = probe_s / n * 1e6;
    state.counters["plain_select_us"] = plain_s / n * 1e6;
    state.counters["ratio_probe_to_plain"] = plain_s > 0 ? probe_s / plain_s : 0;
}

/// The reference queue: one claim per transaction, then the delete.
void referenceQueue(BenchQueue& queue, bool skipLocked)
{
    QSqlQuery q(queue.conn()->getDatabase());
    q.setForwardOnly(true);
    const QString select = QStringLiteral("SELECT NCA_TASKS_SEQUENCE FROM NCA_TASKS WHERE NODE_ID IN(%1, -1) AND "
                                          "IN_PROGRESS=0 ORDER BY NCA_TASKS_SEQUENCE ASC LIMIT 1%2")
                               .arg(kNode)
                               .arg(skipLocked ? QStringLiteral(" FOR UPDATE SKIP LOCKED") : QString());
    for (;;) {
        if (skipLocked)
            q.exec(QStringLiteral("START TRANSACTION"));
        q.exec(select);
        if (!q.next()) {
            if (skipLocked)
                q.exec(QStringLiteral("COMMIT"));
            break;
        }
        const int sequence = q.value(0).toInt();
        q.exec(QStringLiteral("UPDATE NCA_TASKS SET IN_PROGRESS=1, OWNER_NODE_ID=%1 WHERE NCA_TASKS_SEQUENCE=%2")
                   .arg(kNode)
                   .arg(sequence));
        if (skipLocked)
            q.exec(QStringLiteral("COMMIT"));
        q.exec(QStringLiteral("DELETE FROM NCA_TASKS WHERE NCA_TASKS_SEQUENCE=%1").arg(sequence));
    }
}

void claimVoidTasks(benchmark::State& state, Backend backend)
{
    BenchQueue queue(backend);
    if (!queue.ready()) {
        state.SkipWithError("database not available");
        return;
    }
    double queue_s = 0, reference_s = 0;
    int claimed = 0;
    for (auto _ : state) {
        queue.fill();
        auto start = std::chrono::steady_clock::now();
        for (;;) {
            NCATask task(queue.config(), NCAContext());
            task.load(queue.conn(), false);
            if (task._taskId == -1)
                break;
            task.erase(queue.conn());
            ++claimed;
        }
        queue_s += seconds(start);
        queue.fill();
        start = std::chrono::steady_clock::now();
        referenceQueue(queue, backend == MARIADB);
        reference_s += seconds(start);
    }
    if (claimed != int(state.iterations()) * kTasks)
        state.SkipWithError("not every task was claimed");
    const double n = double(state.iterations()) * kTasks;
    state.counters["queue_tasks_per_s"] = queue_s > 0 ? n / queue_s : 0;
    state.counters["reference_tasks_per_s"] = reference_s > 0 ? n / reference_s : 0;
    state.counters["ratio_queue_to_reference_time"] = reference_s > 0 ? queue_s / reference_s : 0;
}
} // namespace

static void BM_IdleClaimProbeVsPlainSelectLimit1_SQLite(benchmark::State& state)
{
    idleProbe(state, SQLITE);
}
static void BM_IdleClaimProbeVsPlainSelectLimit1_MariaDB(benchmark::State& state)
{
    idleProbe(state, MARIADB);
}
static void BM_Claim1000VoidTasksVsSelectUpdateDeleteQueue_SQLite(benchmark::State& state)
{
    claimVoidTasks(state, SQLITE);
}
static void BM_Claim1000VoidTasksVsSkipLockedQueue_MariaDB(benchmark::State& state)
{
    claimVoidTasks(state, MARIADB);
}
BENCHMARK(BM_IdleClaimProbeVsPlainSelectLimit1_SQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleClaimProbeVsPlainSelectLimit1_MariaDB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Claim1000VoidTasksVsSelectUpdateDeleteQueue_SQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Claim1000VoidTasksVsSkipLockedQueue_MariaDB)->Unit(benchmark::kMillisecond);
KOVO_BENCHMARK_MAIN();
