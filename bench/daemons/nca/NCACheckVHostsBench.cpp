/*
 * Builds a throwaway nginx configuration and SQLite database in a temporary directory, stores the
 * hosts once, then times repeated checkVhosts passes over them. A second loop of the same length
 * times the parser alone on the same files, and the two nanosecond sums become the counters. The
 * order matters: the configuration files and the tables have to exist before the first
 * checkVhosts, and its added hosts go through addVhosts before the measured loop, so that loop
 * does not time first-time detection.
 */
#include "KDb.h"
#include "KDbConnection.h"
#include "KovoServerInfo.h"
#include "NCACheckVHostsTask.h"
#include "NCAConfig.h"
#include "NCALog.h"
#include "NCAWebServerParser.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlQuery>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

// One detection pass of the scheduler (load every stored host with this node's
// row, parse the whole configuration, merge, compare every product host's file
// with its stored text) against, in the same run and as often, the parse of
// the same configuration alone: the ratio is what the tables and the
// hand-edit comparison add to the parse every 30 seconds.
namespace
{
// Creates the parent directories first, because QFile::open does not, and truncates whatever the
// file held before.
void write(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(bytes);
}

void BM_DetectionPassVsParseOnly_SQLite(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString root = dir.path();
    NCA_LOG = KDebug::DEVNULL;
    NCAConfig config(root + QStringLiteral("/etc/nca.ini"));
    config._nodeId = 1;
    config._webServerType = QStringLiteral("nginx");
    config._serverInfo = KovoServerInfo(root, QStringLiteral("nginx"));
    config._installDir = root;
    config._webServerConfigFile = root + QStringLiteral("/etc/webserver/nginx.conf");
    // The include pattern covers the directory the loop below fills, so one parse of this main
    // file reaches every generated host.
    write(config._webServerConfigFile,
          "events {}\nhttp {\n    include " + config._serverInfo.getSited().toUtf8() + "/*.conf;\n}\n");
    for (int i = 0; i < state.range(0); ++i)
        write(QStringLiteral("%1/vhost_http_site%2.test_80.conf").arg(config._serverInfo.getSited()).arg(i),
              QStringLiteral("server {\n    listen *:80;\n    server_name site%1.test;\n    root /srv/site%1;\n"
                             "    location / {\n        try_files $uri /index.php;\n    }\n}\n")
                  .arg(i)
                  .toUtf8());

    KDb db;
    if (!db.initSqlite(root + QStringLiteral("/nca.db"), QString())) {
        state.SkipWithError("no database");
        return;
    }
    KDbConnectionPtr conn = db.getTemporaryConnection();
    QFile schema(QStringLiteral(KOVO_SOURCE_DIR "/dist/share/nca_sqlite_create_schema.sql"));
    schema.open(QIODevice::ReadOnly);
    // The SQLite driver runs one statement per exec, so the script is cut at semicolons; that
    // relies on none standing inside a comment or a literal.
    for (const QString& statement : QString::fromUtf8(schema.readAll()).split(QLatin1Char(';'))) {
        QString text = statement;
        // The lazy match ends at the nearest comment close and also spans lines; a piece that held
        // nothing but comments becomes blank and is skipped.
        text.remove(QRegularExpression(QStringLiteral("/\\*.*?\\*/"), QRegularExpression::DotMatchesEverythingOption));
        if (!text.trimmed().isEmpty())
            QSqlQuery(conn->getDatabase()).exec(text);
    }
    // The first pass stores every host; the measured passes find them unchanged.
    NCAVhost::List ok, missing, added, modified, wrong, stored;
    NCACheckVHostsTask::checkVhosts(conn, config, ok, missing, added, modified, wrong);
    NCACheckVHostsTask::addVhosts(conn, added, stored, &config, false);

    QElapsedTimer timer;
    qint64 passNs = 0;
    size_t unchanged = 0;
    for (auto _ : state) {
        timer.start();
        NCAVhost::List a, b, c, d, e;
        NCACheckVHostsTask::checkVhosts(conn, config, a, b, c, d, e);
        // Holds the last pass's count of the first list; with Arg(100) and every host found
        // unchanged it is 100.
        unchanged = a.size();
        passNs += timer.nsecsElapsed();
    }
    qint64 parseNs = 0;
    // After the measured loop, iterations() is the number of passes it ran, so both sums cover
    // equally many rounds and their plain quotient is the per-pass ratio.
    for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
        timer.start();
        QSharedPointer<NCAWebServerParser> parser = NCAWebServerParser::createParser(
            config._webServerConfigFile, &config._serverInfo, KDebug::DEVNULL, QString());
        parser->parse(NCAWebServerParser::SKIP_FILE_CHECKS);
        benchmark::DoNotOptimize(parser->vhosts.size());
        parseNs += timer.nsecsElapsed();
    }
    state.counters["unchanged"] = double(unchanged);
    state.counters["parse_ms"] = double(parseNs) / 1e6 / double(state.iterations());
    state.counters["pass_to_parse_ratio"] = parseNs ? double(passNs) / double(parseNs) : 0.0;
}
BENCHMARK(BM_DetectionPassVsParseOnly_SQLite)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
} // namespace

KOVO_BENCHMARK_MAIN();
