#include "NCAApacheConfParser.h"
#include "NCANginxConfParser.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

// The detection task parses the web server's whole configuration on every
// pass. Each benchmark parses a tree and, in the same run, reads the very
// files the parse opened, whole, as often: the ratio says what tokenizing
// and matching cost beyond getting the bytes off the page cache.
namespace
{
/// A parser that notes every file it reads.
template <typename Base> class Recording : public Base
{
public:
    explicit Recording(const QString& config, QStringList* files)
        : Base(config, QStringLiteral("/opt/kovo"), QStringLiteral("/opt/kovo/etc/sites.d"), KDebug::DEVNULL),
          _files(files)
    {
        note();
    }
    void pushBuffer(const QString& path) override
    {
        Base::pushBuffer(path);
        note();
    }

private:
    void note()
    {
        if (_files && this->currentBuffer && !_files->contains(this->currentBuffer->path))
            *_files << this->currentBuffer->path;
    }
    QStringList* _files;
};

qint64 readAll(const QStringList& files)
{
    qint64 bytes = 0;
    for (const QString& path : files) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly | QIODevice::Text))
            bytes += file.readAll().size();
    }
    return bytes;
}

template <typename Parser> void parseBesideReading(benchmark::State& state, const QString& config)
{
    QStringList files;
    {
        Recording<Parser> first(config, &files);
        first.parse(0);
    }
    if (files.isEmpty()) {
        state.SkipWithError("configuration not found");
        return;
    }
    const qint64 bytes = readAll(files);

    QElapsedTimer timer;
    qint64 parseNs = 0;
    size_t hosts = 0;
    for (auto _ : state) {
        timer.start();
        Recording<Parser> parser(config, nullptr);
        parser.parse(0);
        hosts = parser.vhosts.size();
        parseNs += timer.nsecsElapsed();
    }
    // The reference: the same files read whole, the same number of times.
    qint64 readNs = 0;
    for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
        timer.start();
        benchmark::DoNotOptimize(readAll(files));
        readNs += timer.nsecsElapsed();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
    state.counters["files"] = double(files.size());
    state.counters["vhosts"] = double(hosts);
    state.counters["read_us"] = double(readNs) / 1000.0 / double(state.iterations());
    state.counters["parse_to_read_ratio"] = readNs ? double(parseNs) / double(readNs) : 0.0;
}

void BM_ParseStockDebianApacheTree(benchmark::State& state)
{
    parseBesideReading<NCAApacheConfParser>(state, QStringLiteral("/etc/apache2/apache2.conf"));
}
BENCHMARK(BM_ParseStockDebianApacheTree)->Unit(benchmark::kMicrosecond);

void BM_ParseStockDebianNginxTree(benchmark::State& state)
{
    parseBesideReading<NCANginxConfParser>(state, QStringLiteral("/etc/nginx/nginx.conf"));
}
BENCHMARK(BM_ParseStockDebianNginxTree)->Unit(benchmark::kMicrosecond);

/// A node with many hosts: a main file including one file per host from sites.d.
void BM_ParseApacheSitesDirectory(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString sited = dir.filePath(QStringLiteral("sites.d"));
    QDir().mkpath(sited);
    for (int i = 0; i < state.range(0); ++i) {
        QFile file(QStringLiteral("%1/vhost_http_site%2.test_80.conf").arg(sited).arg(i));
        file.open(QIODevice::WriteOnly);
        file.write(QStringLiteral("<VirtualHost *:80>\n    ServerName site%1.test\n    ServerAlias www.site%1.test\n"
                                  "    DocumentRoot /var/www/site%1\n    <Directory /var/www/site%1>\n"
                                  "        AllowOverride All\n        Require all granted\n    </Directory>\n"
                                  "    ErrorLog /var/log/apache2/site%1-error.log\n</VirtualHost>\n")
                       .arg(i)
                       .toUtf8());
    }
    const QString main = dir.filePath(QStringLiteral("apache2.conf"));
    QFile file(main);
    file.open(QIODevice::WriteOnly);
    file.write("ServerName localhost\nIncludeOptional sites.d/*.conf\n");
    file.close();
    parseBesideReading<NCAApacheConfParser>(state, main);
}
BENCHMARK(BM_ParseApacheSitesDirectory)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
} // namespace

KOVO_BENCHMARK_MAIN();
