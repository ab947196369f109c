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
#include "BenchSql.h"
#include "KClusterDaemon.h"
#include "KConfinedPath.h"
#include "KDConfig.h"
#include "KDDeploymentManager.h"
#include "KDInstallPaths.h"
#include "KDb.h"
#include "KDbConnection.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestSqlScript.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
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

class Rig
{
public:
    bool setUp()
    {
        _application.reset(new QCoreApplication(_argc, _argv));
        TestFiles::setIniDirectives(_install.path(QStringLiteral("etc/apd.ini")),
                                    {{"kovo_deployment.use_symlinks_for_conf", "1"},
                                     {"kovo_deployment.webserver.restart_timeout", "10"},
                                     {"kovo_deployment.detect_apps", "0"}});
        QDir().mkpath(_install.path(QStringLiteral("php/8.2/bin")));
        _install.writeFile(QStringLiteral("php/8.2/etc/php.ini"), "");
        QFile::link(QStringLiteral("/usr/bin/php8.2"), _install.path(QStringLiteral("php/8.2/bin/php")));
        QFile::link(_install.path(QStringLiteral("php/8.2")), _install.path(QStringLiteral("php/active")));
        _ncaDb = _install.path(QStringLiteral("var/db/nca.db"));
        if (!TestSqlScript::runOnSqliteFile(_ncaDb, _install.path(QStringLiteral("share/nca_sqlite_create_schema.sql"))))
            return false;
        TestSqlScript::execOnSqliteFile(_ncaDb, QStringLiteral("INSERT INTO NCA_VHOSTS (ID, NAME, PORT, OWNER, IS_DEFAULT, "
                                                               "UNIQUE_NAME, DOCUMENT_ROOT) VALUES (1, '__default__', 80, 1, "
                                                               "1, '__default__:80', '/srv/www')"));
        TestSqlScript::execOnSqliteFile(_ncaDb, QStringLiteral("INSERT INTO NCA_VHOSTS_BINDINGS (VHOST_ID, IS_SSL, HOSTNAME, "
                                                               "PORT, ADDRESS) VALUES (1, 0, '', 80, '*')"));
        QByteArray ini = QFile::encodeName(_install.path(QStringLiteral("etc/apd.ini")));
        char* arguments[] = {_program.data(), ini.data(), nullptr};
        daemon.reset(new KClusterDaemon(QCoreApplication::instance(), 2, arguments));
        if (!daemon->serviceInit(daemon->filteredArgc(), daemon->filteredArgv()) || !daemon->database())
            return false;
        TestFiles::write(daemon->config()->getApacheVhostsDir() + QStringLiteral("/kovo-default-vhost-80.conf"),
                         QByteArray("<VirtualHost *:80>\n</VirtualHost>\n"));
        _package = ZipFixture::bytes(_install.path(QStringLiteral("tmp/shop.zip")),
                                     {{QStringLiteral("deployment.xml"), kDescriptor},
                                      {QStringLiteral("app/public/index.php"), "<?php echo 'shop';"}});
        return !_package.isEmpty();
    }
    /// What the GUI writes for a DEPLOY at the URL.
    bool queue(const QString& url)
    {
        KDb& db = *daemon->database();
        return sql(db, QStringLiteral("INSERT INTO deployment_packages (name, version, package_descriptor) VALUES ('shop', "
                                      "'1.0', ?)"),
                   {QString::fromUtf8(kDescriptor)}) &&
               sql(db, QStringLiteral("INSERT INTO deployment_package_data (package_id, data) SELECT MAX(package_id), ? FROM "
                                      "deployment_packages"),
                   {_package}) &&
               sql(db, QStringLiteral("INSERT INTO deployment_tasks_descriptors (package_id, base_url, run_once_node_id) "
                                      "SELECT MAX(package_id), ?, 0 FROM deployment_packages"),
                   {url}) &&
               sql(db, QStringLiteral("INSERT INTO deployment_apps (base_url, user_app_name) VALUES (?, 'shop')"), {url}) &&
               sql(db, QStringLiteral("INSERT INTO deployment_apps_versions (app_id, task_descriptor_id) SELECT MAX(app_id), "
                                      "(SELECT MAX(task_descriptor_id) FROM deployment_tasks_descriptors) FROM "
                                      "deployment_apps")) &&
               sql(db, QStringLiteral("INSERT INTO deployment_app_status (app_version_id, status, node_id) SELECT "
                                      "MAX(app_version_id), 'WAITING_FOR_DEPLOY', 0 FROM deployment_apps_versions")) &&
               sql(db, QStringLiteral("INSERT INTO deployment_apps_vhosts_status (app_id, node_id, vhost_id, status) SELECT "
                                      "MAX(app_id), 0, 1, 'ATTACHED' FROM deployment_apps")) &&
               sql(db, QStringLiteral("INSERT INTO deployment_tasks (node_id, type, task_descriptor_id, audit_id) SELECT 0, "
                                      "'DEPLOY', MAX(task_descriptor_id), 41 FROM deployment_tasks_descriptors"));
    }
    /// The pass's time in ms, -1 unless the application ended ACTIVE.
    double deploy(const QString& url, QString* installPath)
    {
        if (!queue(url))
            return -1;
        NcaTaskConsumer agent(_ncaDb, {}, true);
        QElapsedTimer clock;
        clock.start();
        const bool done = daemon->doPass() == KClusterDaemon::PassDone;
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        KDbConnectionPtr connection = daemon->database()->getConnection();
        QSqlQuery query(connection->getDatabase());
        query.exec(QStringLiteral("SELECT status, install_path FROM deployment_app_status WHERE app_status_id = (SELECT "
                                  "MAX(app_status_id) FROM deployment_app_status)"));
        if (!done || !query.next() || query.value(0).toString() != QLatin1String("ACTIVE"))
            return -1;
        *installPath = query.value(1).toString();
        return ms;
    }

    std::unique_ptr<KClusterDaemon> daemon;

private:
    int _argc = 1;
    QByteArray _program = "apd";
    char* _argv[2] = {_program.data(), nullptr};
    std::unique_ptr<QCoreApplication> _application;
    TestInstallation _install;
    QString _ncaDb;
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
    const QString apps = rig.daemon->config()->getAppsDir();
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
