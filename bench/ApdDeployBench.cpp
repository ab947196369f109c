// A whole DEPLOY of an application package of 5,000 files (10 MB, little to
// compress) through the deployment daemon's own pass on a single server
// (package bytes from the database, unpacking, staging into the version
// directory, rules, attach with its alias file, the node agent's restart
// task taken by a consumer thread, health, status rows), beside the same
// placing of files done by hand on the same archive in the same run:
// `unzip -q` into a directory and `mv` of the application into place. The
// restart wait (the node agent's queue is polled once a second) is measured
// on its own and left out of the ratio.
#include "../tests/ClusterDeployment/ZipFixture.h"
#include "../tests/apd/NcaTaskConsumer.h"
#include "KClusterDaemon.h"
#include "KDConfig.h"
#include "KDDeploymentManager.h"
#include "KDb.h"
#include "KDbConnection.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestSqlScript.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtSql/QSqlQuery>

#include <benchmark/benchmark.h>

#include <memory>

namespace
{
const int kFiles = 5000;
const int kFileSize = 2048;

QByteArray fileBytes(int index)
{
    QByteArray bytes(kFileSize, Qt::Uninitialized);
    quint32 state = quint32(index) * 2654435761u + 7;
    for (int i = 0; i < kFileSize; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

bool sql(KDb& db, const QString& statement, const QVariantList& values = {})
{
    KDbConnectionPtr connection = db.getConnection();
    QSqlQuery query(connection->getDatabase());
    query.prepare(statement);
    for (const QVariant& value : values)
        query.addBindValue(value);
    return query.exec();
}

bool run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(300000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

void BM_ApdDeploy_vs_UnzipAndMove(benchmark::State& state)
{
    TestInstallation install;
    TestFiles::setIniDirectives(install.path(QStringLiteral("etc/apd.ini")),
                                {{"kovo_deployment.daemon.log_verbosity_level", "1"},
                                 {"kovo_deployment.use_symlinks_for_conf", "1"},
                                 {"kovo_deployment.detect_apps", "0"}});
    const QString ncaDb = install.path(QStringLiteral("var/db/nca.db"));
    if (!TestSqlScript::runOnSqliteFile(ncaDb, install.path(QStringLiteral("share/nca_sqlite_create_schema.sql")))) {
        state.SkipWithError("cannot create nca.db");
        return;
    }
    TestSqlScript::execOnSqliteFile(ncaDb, QStringLiteral("INSERT INTO NCA_VHOSTS (ID, NAME, PORT, OWNER, IS_DEFAULT, "
                                                          "UNIQUE_NAME) VALUES (1, '__default__', 80, 1, 1, '__default__:80')"));
    TestSqlScript::execOnSqliteFile(ncaDb, QStringLiteral("INSERT INTO NCA_VHOSTS_BINDINGS (VHOST_ID, PORT) VALUES (1, 80)"));

    ZipFixture::Entries entries{{QStringLiteral("deployment.xml"),
                                 "<?xml version=\"1.0\"?><package version=\"2.0\"><name>big</name><version><release>1.0"
                                 "</release></version><appdir>app</appdir><docroot>app</docroot></package>"}};
    for (int i = 0; i < kFiles; ++i)
        entries << qMakePair(QStringLiteral("app/d%1/f%2.php").arg(i / 100).arg(i), fileBytes(i));
    const QString archive = install.path(QStringLiteral("tmp/big.zip"));
    if (!ZipFixture::write(archive, entries)) {
        state.SkipWithError("cannot write the package");
        return;
    }
    const QByteArray bytes = TestFiles::read(archive);

    int argc = 1;
    QByteArray program = "apd";
    char* argv[] = {program.data(), nullptr};
    std::unique_ptr<QCoreApplication> application;
    if (!QCoreApplication::instance())
        application.reset(new QCoreApplication(argc, argv));
    QByteArray ini = QFile::encodeName(install.path(QStringLiteral("etc/apd.ini")));
    char* arguments[] = {program.data(), ini.data(), nullptr};
    KClusterDaemon daemon(QCoreApplication::instance(), 2, arguments);
    if (!daemon.serviceInit(daemon.filteredArgc(), daemon.filteredArgv()) || !daemon.database()) {
        state.SkipWithError("the daemon did not initialise");
        return;
    }
    TestFiles::write(daemon.config()->getApacheVhostsDir() + QStringLiteral("/kovo-default-vhost-80.conf"),
                     "<VirtualHost *:80>\n</VirtualHost>\n");
    KDb& db = *daemon.database();
    NcaTaskConsumer agent(ncaDb, {}, true);

    double deployMs = 0, restartMs = 0, manualMs = 0;
    int round = 0;
    for (auto _ : state) {
        ++round;
        const QString url = QStringLiteral("http://<default-server>/big%1").arg(round);
        sql(db, QStringLiteral("INSERT INTO deployment_packages (name, version, package_descriptor) VALUES ('big', '1.0', ?)"),
            {QString::fromUtf8(entries.first().second)});
        sql(db, QStringLiteral("INSERT INTO deployment_package_data (package_id, data) SELECT MAX(package_id), ? FROM "
                               "deployment_packages"),
            {bytes});
        sql(db, QStringLiteral("INSERT INTO deployment_tasks_descriptors (package_id, base_url, run_once_node_id) SELECT "
                               "MAX(package_id), ?, 0 FROM deployment_packages"),
            {url});
        sql(db, QStringLiteral("INSERT INTO deployment_apps (base_url, user_app_name) VALUES (?, 'big')"), {url});
        sql(db, QStringLiteral("INSERT INTO deployment_apps_versions (app_id, task_descriptor_id) SELECT MAX(app_id), (SELECT "
                               "MAX(task_descriptor_id) FROM deployment_tasks_descriptors) FROM deployment_apps"));
        sql(db, QStringLiteral("INSERT INTO deployment_app_status (app_version_id, status, node_id) SELECT "
                               "MAX(app_version_id), 'WAITING_FOR_DEPLOY', 0 FROM deployment_apps_versions"));
        sql(db, QStringLiteral("INSERT INTO deployment_apps_vhosts_status (app_id, node_id, vhost_id, status) SELECT "
                               "MAX(app_id), 0, 1, 'ATTACHED' FROM deployment_apps"));
        sql(db, QStringLiteral("INSERT INTO deployment_tasks (node_id, type, task_descriptor_id) SELECT 0, 'DEPLOY', "
                               "MAX(task_descriptor_id) FROM deployment_tasks_descriptors"));
        QElapsedTimer timer;
        timer.start();
        daemon.doPass();
        deployMs += double(timer.nsecsElapsed()) / 1e6;

        timer.restart();
        KDDeploymentManager::instance()->doRestartWebserver(db.getConnection(), false, false);
        restartMs += double(timer.nsecsElapsed()) / 1e6;

        const QString scratch = install.path(QStringLiteral("tmp/manual%1").arg(round));
        const QString target = install.path(QStringLiteral("var/manual%1").arg(round));
        timer.restart();
        if (!run(QStringLiteral("unzip"), {QStringLiteral("-q"), archive, QStringLiteral("-d"), scratch}) ||
            !run(QStringLiteral("mv"), {scratch + QStringLiteral("/app"), target})) {
            state.SkipWithError("unzip or mv failed");
            break;
        }
        manualMs += double(timer.nsecsElapsed()) / 1e6;
    }
    if (round == 0)
        return;
    KDbConnectionPtr connection = db.getConnection();
    QSqlQuery query(connection->getDatabase());
    query.exec(QStringLiteral("SELECT COUNT(*) FROM deployment_app_status WHERE status = 'ACTIVE'"));
    const int active = query.next() ? query.value(0).toInt() : 0;
    if (active != round)
        state.SkipWithError("a deployment did not end ACTIVE");
    state.counters["deploy_ms"] = deployMs / round;
    state.counters["restart_wait_ms"] = restartMs / round;
    state.counters["unzip_mv_ms"] = manualMs / round;
    state.counters["deploy_without_restart_to_unzip_mv_ratio"] = (deployMs - restartMs) / qMax(1.0, manualMs);
}
BENCHMARK(BM_ApdDeploy_vs_UnzipAndMove)->Iterations(3)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
