// What the checks of the install paths cost a DEPLOY: the deployment
// daemon's own pass on a single server (a small package at a URL of its own,
// the node agent's restart request taken by a stand-in), and beside it, in
// the same run and on the paths those deploys made, the walks the pass makes
// one name at a time (staging's check and its folders made by descriptors,
// the attach's install path, document root and the "active" link, twice)
// and the checks as they were (a text prefix of the applications directory
// and one status of the link).
//
// BM_ApdDeploy_InstallPathWalks_vs_AsTheyWere prints per deploy the pass's
// median time, the walks' and the old checks' times, and the ratio of the
// pass to the pass with the old checks in place of the walks.
#include "../../../tests/daemons/apd/NcaTaskConsumer.h"
#include "../../../tests/lib/deployment/ZipFixture.h"
#include "ApdBenchNode.h"
#include "KConfinedPath.h"
#include "KDInstallPaths.h"
#include "KDbConnection.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtSql/QSqlQuery>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace
{
const int kDeploys = 5;
const int kCheckRounds = 2000;
const QByteArray kDescriptor = "<?xml version=\"1.0\"?><package version=\"2.0\"><name>shop</name><version><release>1.0"
                               "</release></version><appdir>app</appdir><docroot>app/public</docroot>"
                               "<scriptsdir>scripts</scriptsdir></package>";

/// The node, and the small package its deploys install.
class Rig
{
public:
    bool setUp()
    {
        if (!node.start())
            return false;
        _package = ZipFixture::bytes(node.path(QStringLiteral("tmp/shop.zip")),
                                     {{QStringLiteral("deployment.xml"), kDescriptor},
                                      {QStringLiteral("app/public/index.php"), "<?php echo 'shop';"}});
        return !_package.isEmpty();
    }
    /// The pass's time in ms, -1 unless the application ended ACTIVE.
    double deploy(const QString& url, QString* installPath)
    {
        if (!node.queueDeploy(QStringLiteral("shop"), kDescriptor, _package, url))
            return -1;
        NcaTaskConsumer agent(node.ncaDb(), {}, true);
        QElapsedTimer clock;
        clock.start();
        const bool done = node.daemon->doPass() == KClusterDaemon::PassDone;
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        KDbConnectionPtr connection = node.daemon->database()->getConnection();
        QSqlQuery query(connection->getDatabase());
        query.exec(QStringLiteral("SELECT status, install_path FROM deployment_app_status WHERE app_status_id = (SELECT "
                                  "MAX(app_status_id) FROM deployment_app_status)"));
        if (!done || !query.next() || query.value(0).toString() != QLatin1String("ACTIVE"))
            return -1;
        *installPath = query.value(1).toString();
        return ms;
    }

    ApdBenchNode node;

private:
    QByteArray _package;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void BM_ApdDeploy_InstallPathWalks_vs_AsTheyWere(benchmark::State& state)
{
    Rig rig;
    if (!rig.setUp()) {
        state.SkipWithError("the installation or its daemon could not be set up");
        return;
    }
    const QString apps = rig.node.daemon->config()->getAppsDir();
    std::vector<double> passes;
    QStringList urls;
    QStringList installPaths;
    double walksUs = 0;
    double asTheyWereUs = 0;
    for (auto _ : state) {
        for (int i = 0; i < kDeploys; ++i) {
            const QString url = QStringLiteral("http://<default-server>/shop%1").arg(i);
            QString installPath;
            const double ms = rig.deploy(url, &installPath);
            if (ms < 0) {
                state.SkipWithError("a deployment did not end ACTIVE");
                return;
            }
            passes.push_back(ms);
            urls << url;
            installPaths << installPath;
        }
        // The walks one deploy makes, on the paths the deploys made.
        int found = 0;
        QElapsedTimer clock;
        clock.start();
        for (int round = 0; round < kCheckRounds; ++round) {
            const int i = round % kDeploys;
            const QString& installPath = installPaths.at(i);
            const QString appDir = QFileInfo(installPath).path();
            const QString active = appDir + QStringLiteral("/active");
            QStringList names;
            QString problem;
            KConfinedPath::Folder folder;
            found += KConfinedPath::problem(apps, installPath).isEmpty();
            if (KConfinedPath::namesBelow(apps, appDir, &names, &problem))
                found += KConfinedPath::open(apps, names, true, &folder, &problem) == KConfinedPath::Opened;
            found += KDInstallPaths::appProblem(apps, urls.at(i), installPath).isEmpty();
            found += KConfinedPath::problem(installPath, installPath + QStringLiteral("/public")).isEmpty();
            found += KConfinedPath::problem(apps, active, KConfinedPath::LinkOrNothing).isEmpty();
            found += KConfinedPath::problem(apps, active, KConfinedPath::LinkOrNothing).isEmpty();
        }
        walksUs = double(clock.nsecsElapsed()) / 1e3 / kCheckRounds;
        // As they were: a text prefix of the applications directory, and a
        // status of the link before it was made again.
        int before = 0;
        clock.restart();
        for (int round = 0; round < kCheckRounds; ++round) {
            const QString& installPath = installPaths.at(round % kDeploys);
            const QString appDir = QFileInfo(installPath).path();
            const QString clean = QDir::cleanPath(appDir);
            before += clean.startsWith(QDir::cleanPath(apps) + QLatin1Char('/')) && !clean.contains(QLatin1String("/../"));
            before += QFileInfo(appDir + QStringLiteral("/active")).isSymLink();
        }
        asTheyWereUs = double(clock.nsecsElapsed()) / 1e3 / kCheckRounds;
        if (found != 6 * kCheckRounds || before != 2 * kCheckRounds) {
            state.SkipWithError("a check refused a path the deploy made");
            return;
        }
    }
    const double passMs = median(passes);
    const double withOldChecksMs = passMs - walksUs / 1e3 + asTheyWereUs / 1e3;
    const double ratio = passMs / withOldChecksMs;
    std::printf("\nA DEPLOY's install-path checks, %d deploys (median pass), checks over %d rounds:\n", kDeploys,
                kCheckRounds);
    std::printf("  daemon pass                       %10.3f ms\n", passMs);
    std::printf("  the walks one deploy makes        %10.3f us\n", walksUs);
    std::printf("  the checks as they were           %10.3f us\n", asTheyWereUs);
    std::printf("  ratio pass / pass with the checks as they were %.5f\n\n", ratio);
    state.counters["pass_ms"] = passMs;
    state.counters["walks_us"] = walksUs;
    state.counters["as_they_were_us"] = asTheyWereUs;
    state.counters["pass_ratio"] = ratio;
}
BENCHMARK(BM_ApdDeploy_InstallPathWalks_vs_AsTheyWere)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace

KOVO_BENCHMARK_MAIN();
