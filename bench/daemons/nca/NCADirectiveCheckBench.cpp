// One directive check cycle of the scheduler (every installed PHP version's ini
// files compared with the blueprint, the comparison object kept from cycle to
// cycle as the check keeps it) over about 1200 blueprint rows, 40 ini files and
// two PHP versions, on SQLite and (when the MariaDB fixture runs, see
// tests/support/mariadb-fixture.sh) on MariaDB. Beside it, the reference: PHP
// parsing the same files with parse_ini_file in one `php -r` run.
#include "KDb.h"
#include "KDbConnection.h"
#include "KDebug.h"
#include "KovoServerInfo.h"
#include "NCACommonDirectives.h"
#include "NCAConfig.h"
#include "NCADbInitData.h"
#include "NCADirectives.h"
#include "NCALog.h"
#include "NCAPHPExtensionsData.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace
{
const char* const kVersions[] = {"8.1", "8.2"};
// Per version: a php.ini of 300 directives and 18 conf.d files of 16 each;
// with the product's global and daemon files that is 40 ini files and about
// 1200 blueprint rows.
const int kPhpIniDirectives = 300;
const int kConfdFiles = 18;
const int kConfdDirectives = 16;

enum Backend
{
    SQLITE,
    MARIADB
};

QByteArray iniFile(const QByteArray& prefix, int directives)
{
    QByteArray text = "; generated for the benchmark\n[PHP]\n";
    for (int i = 0; i < directives; ++i) {
        text += prefix + ".directive_" + QByteArray::number(i) + " = ";
        text += (i % 3 == 0) ? QByteArray("On") : (i % 3 == 1) ? "\"/var/lib/" + QByteArray::number(i) + "\"" : QByteArray::number(i * 7);
        text += "\n";
    }
    return text;
}

/// An installation with two PHP versions and its blueprint, seeded from the files.
class BenchNode
{
public:
    explicit BenchNode(Backend backend) : _config(_dir.path() + QStringLiteral("/etc/nca.ini"))
    {
        KDebug::setDebugLevel(NCA_LOG, KDebug::KERROR);
        KDebug::setDebugLevel(KDebug::STDERR, KDebug::KERROR);
        const QString root = _dir.path();
        write(QStringLiteral("etc/KovoGlobalDirectives.ini"), iniFile("kovo", 20));
        for (const char* daemon : {"eventd", "taskd", "nca", "apd"})
            write(QStringLiteral("etc/%1.ini").arg(QLatin1String(daemon)), iniFile("kovo_" + QByteArray(daemon), 10));
        QDir().mkpath(root + QStringLiteral("/etc/conf.d"));
        for (const char* v : kVersions) {
            const QString version = QLatin1String(v);
            write(QStringLiteral("php/%1/etc/php.ini").arg(version), iniFile("php", kPhpIniDirectives));
            for (int f = 0; f < kConfdFiles; ++f)
                write(QStringLiteral("php/%1/etc/conf.d/ext%2.ini").arg(version).arg(f),
                      iniFile("ext" + QByteArray::number(f), kConfdDirectives));
            _config._scanDirs << root + QStringLiteral("/php/%1/etc/conf.d").arg(version);
        }
        _config._installDir = root;
        _config._confDir = root + QStringLiteral("/etc");
        _config._iniScanDir = QStringLiteral("conf.d");
        _config._serverInfo.initialize(root, QString());
        NCACommonDirectives::initialize(_config);

        std::unique_ptr<NCADbInitData> settings;
        if (backend == MARIADB) {
            _server.reset(new TestMariaDb);
            if (!_server->isAvailable())
                return;
            settings.reset(new NCADbInitData(_server->database(), QStringLiteral("MYSQL"), _server->host(),
                                             _server->user(), _server->password(), uint(_server->port()), QString()));
        } else {
            QDir(root).mkpath(QStringLiteral("db"));
            settings.reset(new NCADbInitData(QString(), QStringLiteral("SQLITE"), QString(), QString(), QString(), 0,
                                             root));
        }
        _db.reset(new KDb(settings.get()));
        _conn = _db->getConnection();
        if (!_conn)
            return;
        QSqlDatabase db = _conn->getDatabase();
        if (!TestSqlScript::run(db, QString::fromUtf8(backend == MARIADB ? KOVO_MYSQL_SCRIPT : KOVO_SQLITE_SCRIPT)))
            return;
        // Update mode seeds every ini file that has no rows yet and does not
        // need the running PHP; the daemon files get their rows as product files.
        for (const char* v : kVersions)
            NCACommonDirectives::saveCommonDirectivesToDb(_conn, _config, {}, true, QLatin1String(v));
        _rows = NCADirectives::loadAll(_conn).size();
        QDirIterator files(root, {QStringLiteral("*.ini")}, QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext())
            _files << files.next();
        _ready = true;
    }
    ~BenchNode()
    {
        _conn = KDbConnectionPtr();
        _db.reset();
    }

    bool ready() const { return _ready; }
    KDbConnectionPtr conn() const { return _conn; }
    QString root() const { return _dir.path(); }
    int rows() const { return _rows; }
    const QStringList& files() const { return _files; }

private:
    void write(const QString& relative, const QByteArray& content)
    {
        const QString path = _dir.path() + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(content);
    }

    QTemporaryDir _dir;
    NCAConfig _config;
    std::unique_ptr<TestMariaDb> _server;
    std::unique_ptr<KDb> _db;
    KDbConnectionPtr _conn;
    QStringList _files;
    int _rows = 0;
    bool _ready = false;
};

double seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void directiveCheckCycle(benchmark::State& state, Backend backend)
{
    BenchNode node(backend);
    if (!node.ready()) {
        state.SkipWithError("database not available");
        return;
    }
    const QString php = QStandardPaths::findExecutable(QStringLiteral("php"));
    if (php.isEmpty()) {
        state.SkipWithError("php is not installed");
        return;
    }
    // The check keeps one comparison object for the scheduler's life.
    NCACommonDirectives common;
    const NCAPHPExtensionsData map;
    KovoServerInfo info(node.root(), QString());
    // The PHP run as a whole (start-up included), and its parsing alone as it times it.
    double cycle_s = 0, php_s = 0, phpInside_s = 0;
    int mismatches = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        QStringList differing;
        for (const char* v : kVersions) {
            const QString version = QLatin1String(v);
            if (common.isFlushNeeded(node.conn(), {info.getPHPConfDir(version)}, node.root(), map, differing, version))
                mismatches += common.directiveErrors().size();
        }
        cycle_s += seconds(start);

        start = std::chrono::steady_clock::now();
        QProcess parse;
        parse.start(php, QStringList{QStringLiteral("-n"), QStringLiteral("-r"),
                                     QStringLiteral("$t = hrtime(true); foreach (array_slice($argv, 1) as $f) "
                                                    "parse_ini_file($f, true, INI_SCANNER_RAW); echo hrtime(true) - $t;"),
                                     QStringLiteral("--")} + node.files());
        parse.waitForFinished(30000);
        php_s += seconds(start);
        phpInside_s += parse.readAllStandardOutput().trimmed().toDouble() / 1e9;
    }
    if (mismatches != 0)
        state.SkipWithError("the blueprint does not match the files it was seeded from");
    const double n = double(state.iterations());
    state.counters["rows"] = node.rows();
    state.counters["ini_files"] = node.files().size();
    state.counters["cycle_ms"] = cycle_s / n * 1e3;
    state.counters["php_run_ms"] = php_s / n * 1e3;
    state.counters["php_parse_only_ms"] = phpInside_s / n * 1e3;
    state.counters["ratio_cycle_to_php_run"] = php_s > 0 ? cycle_s / php_s : 0;
    state.counters["ratio_cycle_to_php_parse_only"] = phpInside_s > 0 ? cycle_s / phpInside_s : 0;
}

void BM_DirectiveCheckCycle_1200Rows40Files2Versions_vsPhpParseIniFile_SQLite(benchmark::State& state)
{
    directiveCheckCycle(state, SQLITE);
}
void BM_DirectiveCheckCycle_1200Rows40Files2Versions_vsPhpParseIniFile_MariaDB(benchmark::State& state)
{
    directiveCheckCycle(state, MARIADB);
}

} // namespace

BENCHMARK(BM_DirectiveCheckCycle_1200Rows40Files2Versions_vsPhpParseIniFile_SQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectiveCheckCycle_1200Rows40Files2Versions_vsPhpParseIniFile_MariaDB)->Unit(benchmark::kMillisecond);
KOVO_BENCHMARK_MAIN();
