// The route check on a single server whose monitor and per-URL statistics
// are root's (no daemon declared for a user of its own) and the web server's
// group may not write: read in the agent, as before the store reader came.
// The reference is the check as it was, run alternately with it in the same
// program on the same files; the ratio of the two must stay about 1. For
// information, the cost of one read through the store reader, the
// short-lived process another user's store gets, and root's database that
// the web server's group may write.
#include "BenchMain.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "KovoDB.h"
#include "NCADeploymentHandler.h"
#include "NCAStoreReadRequests.h"
#include "NCAStoreReader.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
/// An installation tree with what the check reads: the monitor's requests
/// and the per-URL statistics, many rows each, none within the interval, so
/// that both are read.
class Installation
{
public:
    Installation()
    {
        QDir().mkpath(_dir.filePath(QStringLiteral("etc")));
        QDir().mkpath(_dir.filePath(QStringLiteral("var/db")));
        QFile ini(_dir.filePath(QStringLiteral("etc/kovo_database.ini")));
        ini.open(QIODevice::WriteOnly);
        ini.write("kovo.database.type=SQLITE\n");
        ini.close();
        // The web server's user is nobody's: the check looks at each file's
        // group and mode.
        QFile globals(_dir.filePath(QStringLiteral("etc/KovoGlobalDirectives.ini")));
        globals.open(QIODevice::WriteOnly);
        globals.write("kovo.httpd_uid=65534\nkovo.httpd_gid=65534\n");
        globals.close();
        const qint64 old = QDateTime::currentSecsSinceEpoch() - 86400 * 10;
        fill(QStringLiteral("monitor.db"),
             {QStringLiteral("CREATE TABLE request_components (cluster_issue_id INTEGER)"),
              QStringLiteral("CREATE TABLE events (cluster_issue_id INTEGER, last_timestamp INTEGER)"),
              QStringLiteral("INSERT INTO events SELECT i, %1 FROM numbers").arg(old),
              QStringLiteral("INSERT INTO request_components SELECT i FROM numbers")});
        fill(QStringLiteral("urlscope.db"),
             {QStringLiteral("CREATE TABLE urlscope_requests_daily (resource_id INTEGER, from_time INTEGER)"),
              QStringLiteral("CREATE TABLE urlscope_resources_dictionary (id INTEGER, resource_type INTEGER)"),
              QStringLiteral("INSERT INTO urlscope_requests_daily SELECT i, %1 FROM numbers").arg(old),
              QStringLiteral("INSERT INTO urlscope_resources_dictionary SELECT i, 2 FROM numbers")});
    }
    QString root() const { return _dir.path(); }
    QString path(const QString& relative) const { return _dir.filePath(relative); }

private:
    void fill(const QString& file, const QStringList& statements)
    {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fill"));
            db.setDatabaseName(_dir.filePath(QStringLiteral("var/db/") + file));
            db.open();
            QSqlQuery query(db);
            query.exec(QStringLiteral("CREATE TEMP TABLE numbers AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                                      "SELECT i + 1 FROM n WHERE i < 2000) SELECT i FROM n"));
            for (const QString& statement : statements)
                query.exec(statement);
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("fill"));
    }

    QTemporaryDir _dir;
};

const Installation& installation()
{
    static const Installation tree;
    return tree;
}

qint64 formerCount(QSqlDatabase db, const QString& statement, const QMap<QString, QVariant>& values)
{
    KSafeSqlQuery query(db, true);
    query.prepare(statement);
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        query.bindValue(it.key(), it.value());
    if (!query.exec())
        throw KException(QStringLiteral("Query failed: %1").arg(statement));
    return query.next() ? query.value(0).toLongLong() : 0;
}

/// The check as it was before the store reader: both databases opened in
/// the agent through KovoDB::get, each with the installation's settings read.
bool formerCheck(const QString& installDir, float interval)
{
    const float seconds = interval * 60.0f * 60.0f * 24.0f;
    const qint64 minTime = QDateTime::currentDateTime().addSecs(-qint64(seconds)).toSecsSinceEpoch();
    const QString monitorName = QStringLiteral("RouteSuggest::checkIfRouteWasUsed_Monitor");
    const QString urlScopeName = QStringLiteral("RouteSuggest::checkIfRouteWasUsed_UrlScope");
    try {
        qint64 count = 0;
        {
            QSqlDatabase monitor = KovoDB::get(KovoDB::MONITOR, monitorName, installDir);
            count = formerCount(monitor, QLatin1String(NCAStoreReadRequests::MonitorRoutesSql),
                                {{QStringLiteral(":min_time"), minTime}});
            monitor.close();
        }
        QSqlDatabase::removeDatabase(monitorName);
        if (count > 0)
            return true;
        {
            QSqlDatabase urlScope = KovoDB::get(KovoDB::URL_SCOPE, urlScopeName, installDir);
            count = formerCount(urlScope, QLatin1String(NCAStoreReadRequests::UrlScopeRoutesSql),
                                {{QStringLiteral(":min_time"), minTime}, {QStringLiteral(":resource_type"), 2}});
            urlScope.close();
        }
        QSqlDatabase::removeDatabase(urlScopeName);
        return count > 0;
    } catch (const KException&) {
        QSqlDatabase::removeDatabase(monitorName);
        QSqlDatabase::removeDatabase(urlScopeName);
        return false;
    }
}

/// The monitor's count of `file` through `reader`, once an iteration.
void countThroughTheReader(benchmark::State& state, const NCAStoreReader& reader, const QString& file)
{
    const QStringList request{QLatin1String(NCAStoreReadRequests::MonitorRoutes), file, QStringLiteral("0")};
    for (auto _ : state) {
        const NCAStoreReader::Outcome outcome = reader.run(request);
        if (!outcome.done) {
            state.SkipWithError(outcome.reason.toStdString().c_str());
            break;
        }
        benchmark::DoNotOptimize(outcome.count);
    }
}
} // namespace

static void BM_RouteCheckOnRootsStoreBesideTheFormerCheck(benchmark::State& state)
{
    const QString root = installation().root();
    NCADeploymentHandler::RouteSuggest suggest(root, KDebug::DEVNULL, 1.0f);
    if (suggest.checkIfRouteWasUsed() != NCADeploymentHandler::RouteSuggest::Finding::NoRouteUsed ||
        formerCheck(root, 1.0f)) {
        state.SkipWithError("the check did not read both databases");
        return;
    }
    QElapsedTimer clock;
    qint64 checkNs = 0, formerNs = 0;
    for (auto _ : state) {
        clock.start();
        benchmark::DoNotOptimize(suggest.checkIfRouteWasUsed());
        checkNs += clock.nsecsElapsed();
        clock.start();
        benchmark::DoNotOptimize(formerCheck(root, 1.0f));
        formerNs += clock.nsecsElapsed();
    }
    state.counters["check_us"] = double(checkNs) / 1e3 / double(state.iterations());
    state.counters["former_us"] = double(formerNs) / 1e3 / double(state.iterations());
    state.counters["ratio_to_former"] = formerNs ? double(checkNs) / double(formerNs) : 0.0;
}
BENCHMARK(BM_RouteCheckOnRootsStoreBesideTheFormerCheck)->Unit(benchmark::kMicrosecond);

// The monitor's count through the store reader: as root, on a folder and
// file given to nobody (65534), as another user's store is; else on the
// caller's own.
static void BM_OneReadThroughTheStoreReader(benchmark::State& state)
{
    const Installation& tree = installation();
    const QString store = tree.path(QStringLiteral("var/db/eventd"));
    const QString file = store + QStringLiteral("/monitor.db");
    if (!QFile::exists(file)) {
        QDir().mkpath(store);
        QFile::copy(tree.path(QStringLiteral("var/db/monitor.db")), file);
        if (::geteuid() == 0 && (::chmod(QFile::encodeName(tree.root()).constData(), 0755) != 0 ||
                                 ::chown(QFile::encodeName(store).constData(), 65534, 65534) != 0 ||
                                 ::chown(QFile::encodeName(file).constData(), 65534, 65534) != 0)) {
            state.SkipWithError("the store could not be given to nobody");
            return;
        }
    }
    const NCAStoreReader reader(QStringLiteral(STOREREAD_PROGRAM), NCAStoreReader::LimitMs);
    countThroughTheReader(state, reader, file);
}
BENCHMARK(BM_OneReadThroughTheStoreReader)->Unit(benchmark::kMillisecond);

// The same count on root's database in root's folder that the web server's
// group (nobody's, 65534) may write: the reader becomes that user. As root
// only.
static void BM_OneReadOfRootsDatabaseTheWebServerMayWrite(benchmark::State& state)
{
    const Installation& tree = installation();
    const QString file = tree.path(QStringLiteral("var/db/web-group.db"));
    if (::geteuid() != 0) {
        state.SkipWithError("needs root to become the web server's user");
        return;
    }
    if (!QFile::exists(file)) {
        QFile::copy(tree.path(QStringLiteral("var/db/monitor.db")), file);
        if (::chmod(QFile::encodeName(tree.root()).constData(), 0755) != 0 ||
            ::chmod(QFile::encodeName(tree.path(QStringLiteral("var/db"))).constData(), 0755) != 0 ||
            ::chown(QFile::encodeName(file).constData(), 0, 65534) != 0 ||
            ::chmod(QFile::encodeName(file).constData(), 0660) != 0) {
            state.SkipWithError("the database could not be given the web server's group");
            return;
        }
    }
    NCAStoreReader::WebServer web;
    web.uid = 65534;
    web.gid = 65534;
    const NCAStoreReader reader(QStringLiteral(STOREREAD_PROGRAM), NCAStoreReader::LimitMs, web);
    countThroughTheReader(state, reader, file);
}
BENCHMARK(BM_OneReadOfRootsDatabaseTheWebServerMayWrite)->Unit(benchmark::kMillisecond);

KOVO_BENCHMARK_MAIN();
