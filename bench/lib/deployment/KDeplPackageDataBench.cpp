// Package bytes into and out of the deployment database, as every deployment
// moves them: KDeplPackageData::save and load of 5 and 50 MB on SQLite and
// (when the MariaDB fixture runs, see tests/support/mariadb-fixture.sh) on
// MariaDB, beside the plainest way to keep the same bytes: one blob row
// inserted and selected with a plain query on the same connection. Prints
// MB/s of each and the time ratios chunked/plain. On MariaDB the server's
// packet limit is raised for the run so the plain row fits (the chunked
// form does not need it: its chunks stay at 4 MiB), then put back.
#include "KDCommon.h"
#include "KDb.h"
#include "KDbConnection.h"
#include "KDeplPackageData.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"

#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlQuery>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace
{
enum Backend
{
    SQLITE,
    MARIADB
};

const char* const kAdmin = "package-data-bench-admin";

double seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A generator with a fixed start value, so each run stores the same bytes. The state wraps modulo
// 2^32, and the top byte is used because the low bits of such a generator repeat after short
// periods. The buffer can start uninitialized since the loop writes every position.
QByteArray packageBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    uint32_t state = 12345;
    for (int i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

/// A fresh deployment database from the installation's script, and a table
/// of plain blob rows beside it.
class BenchDb
{
public:
    // Every early return leaves _ready false, so callers must test ready() before they use conn()
    // or clear().
    BenchDb(Backend backend, int size)
    {
        KDebug::setDebugLevel(KD_LOG, KDebug::KERROR);
        QString script;
        if (backend == MARIADB) {
            _server.reset(new TestMariaDb);
            // The limit has to be raised before getConnection() below: the server copies the
            // global max_allowed_packet into a session when it connects, and later changes do not
            // reach that session.
            if (!_server->isAvailable() || !raisePacketLimit(size))
                return;
            _db.initMySQL(_server->host(), _server->user(), _server->password(), _server->database(),
                          uint(_server->port()), QString());
            script = QStringLiteral(KOVO_SOURCE_DIR "/dist/share/deployment_mysql_create_database.sql");
        } else {
            _db.initSqlite(_dir.filePath(QStringLiteral("deployment.db")), QString());
            script = QStringLiteral(KOVO_SOURCE_DIR "/dist/share/deployment_sqlite_create_database.sql");
        }
        _conn = _db.getConnection();
        if (!_conn)
            return;
        QSqlDatabase db = _conn->getDatabase();
        QSqlQuery plain(db);
        // The plain table is created only if the script succeeded, and both must work for the
        // database to count as ready. MariaDB needs LONGBLOB because its BLOB type ends at 64 KB;
        // SQLite's BLOB has no such bound.
        _ready = TestSqlScript::run(db, script) &&
                 plain.exec(backend == MARIADB
                                ? QStringLiteral("CREATE TABLE plain_blob (id INT AUTO_INCREMENT PRIMARY KEY, data LONGBLOB)")
                                : QStringLiteral("CREATE TABLE plain_blob (id INTEGER PRIMARY KEY, data BLOB)"));
    }
    // The order matters: the benchmark's connection is released first, then the old limit is
    // restored through the admin connection, and only then is that connection closed and removed.
    ~BenchDb()
    {
        _conn = KDbConnectionPtr();
        // Positive only once raisePacketLimit has read the server's value, so SQLite runs and
        // failed admin logins skip this step. If the limit was already large enough, the same
        // value is written back.
        if (_originalPacket > 0) {
            // The query is a temporary that dies at the end of the statement, so it no longer
            // holds the admin connection when that is removed below.
            QSqlQuery(QSqlDatabase::database(QLatin1String(kAdmin)))
                .exec(QStringLiteral("SET GLOBAL max_allowed_packet = %1").arg(_originalPacket));
        }
        if (QSqlDatabase::contains(QLatin1String(kAdmin))) {
            QSqlDatabase::database(QLatin1String(kAdmin)).close();
            QSqlDatabase::removeDatabase(QLatin1String(kAdmin));
        }
    }

    bool ready() const { return _ready; }
    KDbConnectionPtr conn() const { return _conn; }

    // Run before each iteration, so that package 1 is saved into an empty table and the unfiltered
    // select on plain_blob finds just the one row of this round.
    void clear()
    {
        QSqlQuery q(_conn->getDatabase());
        q.exec(QStringLiteral("DELETE FROM deployment_package_data"));
        q.exec(QStringLiteral("DELETE FROM plain_blob"));
    }

private:
    bool raisePacketLimit(int size)
    {
        QSqlDatabase admin = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), QLatin1String(kAdmin));
        admin.setHostName(_server->host());
        admin.setPort(_server->port());
        admin.setUserName(_server->user());
        admin.setPassword(_server->password());
        // On failure the connection stays registered under its name; the destructor finds it there
        // and removes it.
        if (!admin.open())
            return false;
        QSqlQuery q(admin);
        if (!q.exec(QStringLiteral("SELECT @@GLOBAL.max_allowed_packet")) || !q.next())
            return false;
        _originalPacket = q.value(0).toLongLong();
        // Twice the payload, rounded down to whole MiB, plus two, which always leaves more than
        // one MiB above the doubled size. For 50 MB: 100000000 / 1048576 = 95, plus 2 is 97 MiB,
        // or 101711872 bytes.
        const qlonglong needed = (qlonglong(size) * 2 / 1048576 + 2) * 1048576;
        // If the limit already suffices, the second operand is not evaluated and the server's
        // setting stays untouched.
        return needed <= _originalPacket || q.exec(QStringLiteral("SET GLOBAL max_allowed_packet = %1").arg(needed));
    }

    // Members are destroyed in reverse order, so the connection and _db go before the server
    // object and the directory that holds the SQLite file.
    QTemporaryDir _dir;
    std::unique_ptr<TestMariaDb> _server;
    KDb _db;
    KDbConnectionPtr _conn;
    qlonglong _originalPacket = 0;
    bool _ready = false;
};

void packageData(benchmark::State& state, Backend backend)
{
    // Decimal megabytes, matching the division by 1e6 below: argument 5 means 5000000 bytes.
    const int size = int(state.range(0)) * 1000 * 1000;
    BenchDb db(backend, size);
    if (!db.ready()) {
        state.SkipWithError("database not available");
        return;
    }
    const QByteArray bytes = packageBytes(size);
    double save_s = 0, load_s = 0, insert_s = 0, select_s = 0;
    bool same = true;
    for (auto _ : state) {
        db.clear();
        KDeplPackageData data;
        data._packageId = 1;
        data._data = bytes;
        auto start = std::chrono::steady_clock::now();
        data.save(db.conn());
        save_s += seconds(start);

        KDeplPackageData back;
        back._packageId = 1;
        start = std::chrono::steady_clock::now();
        back.load(db.conn());
        load_s += seconds(start);
        // Compared after the load time was taken, so checking the content does not count towards
        // it.
        same = same && back._data == bytes;

        start = std::chrono::steady_clock::now();
        {
            QSqlQuery insert(db.conn()->getDatabase());
            insert.prepare(QStringLiteral("INSERT INTO plain_blob (data) VALUES (?)"));
            insert.addBindValue(bytes, QSql::In | QSql::Binary);
            // exec() stands first so that the insert still runs, and is still timed, after an
            // earlier mismatch.
            same = insert.exec() && same;
        }
        insert_s += seconds(start);

        start = std::chrono::steady_clock::now();
        {
            QSqlQuery select(db.conn()->getDatabase());
            select.setForwardOnly(true);
            select.exec(QStringLiteral("SELECT data FROM plain_blob"));
            // A missing row yields an empty array, which then fails the size check. Only the size
            // is compared here, because a full comparison would fall into the timed span.
            QByteArray plain = select.next() ? select.value(0).toByteArray() : QByteArray();
            same = same && plain.size() == bytes.size();
            benchmark::DoNotOptimize(plain.constData());
        }
        // Taken after the block has closed, so destroying the query and its result is part of the
        // measured time, as with the insert.
        select_s += seconds(start);
    }
    if (!same)
        state.SkipWithError("the bytes did not come back");
    const double mb = double(state.iterations()) * size / 1e6;
    state.counters["save_MB_per_s"] = save_s > 0 ? mb / save_s : 0;
    state.counters["load_MB_per_s"] = load_s > 0 ? mb / load_s : 0;
    state.counters["plain_insert_MB_per_s"] = insert_s > 0 ? mb / insert_s : 0;
    state.counters["plain_select_MB_per_s"] = select_s > 0 ? mb / select_s : 0;
    // Time over time, so a value above 1 means the chunked form was slower: 0.3 s against 0.2 s
    // gives 1.5.
    state.counters["ratio_save_to_plain_insert_time"] = insert_s > 0 ? save_s / insert_s : 0;
    state.counters["ratio_load_to_plain_select_time"] = select_s > 0 ? load_s / select_s : 0;
}
} // namespace

static void BM_PackageDataSaveLoadVsPlainBlob_SQLite(benchmark::State& state)
{
    packageData(state, SQLITE);
}
static void BM_PackageDataSaveLoadVsPlainBlob_MariaDB(benchmark::State& state)
{
    packageData(state, MARIADB);
}
// Arguments: the package size in MB.
BENCHMARK(BM_PackageDataSaveLoadVsPlainBlob_SQLite)->Arg(5)->Arg(50)->Iterations(3)->Unit(benchmark::kMillisecond);
// The fixed count keeps the library from searching for a number of iterations by itself. Each
// argument runs packageData anew, with its own database.
BENCHMARK(BM_PackageDataSaveLoadVsPlainBlob_MariaDB)->Arg(5)->Arg(50)->Iterations(3)->Unit(benchmark::kMillisecond);
KOVO_BENCHMARK_MAIN();
