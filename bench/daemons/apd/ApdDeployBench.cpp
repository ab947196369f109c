// A whole DEPLOY of an application package of 5,000 files (10 MB, little to
// compress, four PHP hooks) through the deployment daemon's own pass on a
// single server, ending with its page served by the machine's Apache under
// the benchmark's prefix: the node agent's restart request is carried out by
// a consumer that waits on the queue as the agent does (a look once a second,
// its default `tasks_check_interval`, and whenever nca.db is written) and
// runs `apache2ctl -k graceful`; the health check is a GET
// through that Apache. Beside it, in the same run and on the same archive,
// the same steps by hand: `unzip -q`, `mv` of the application into place,
// `php -r ''` once per hook, `apache2ctl -k graceful` and one GET (`curl`).
//
// BM_ApdDeploy_PerPhase_vs_ByHand times the pass and each of its phases
// (chunk load, unzip, move, each hook, alias write, restart wait, health
// GET; read from the daemon's log at millisecond resolution, the alias
// write timed around the installation's writer). The restart wait is the
// queue's round trip (the agent's look, the graceful restart, the daemon's
// look at its row); the ratio is printed with and without it.
// Each round runs the pass and then the steps by hand under the same load;
// the figures are medians over the rounds, the ratio that of the medians,
// printed beside the median of the rounds' ratios. Apache's parent starts
// the new children of a graceful restart at its next look, once a second: a
// restart within a second or so of the one before (and the first after the
// start) often holds the next request back until then. Each side therefore begins with a server left
// alone since its last restart for a while (untimed), so that this falls on
// neither.
// BM_ApdDeploy_TaskRowToPageServed_vs_ByHand runs the clock from the task
// row's insert to the page answered through Apache (the daemon's pickup
// delay, `tasks_check_interval`, is ApdTaskPickupBench's and left out).
#include "../../../tests/lib/deployment/ZipFixture.h"
#include "../../../tests/daemons/apd/NcaTaskConsumer.h"
#include "BenchSql.h"
#include "KClusterDaemon.h"
#include "KDAliasWriter.h"
#include "KDConfig.h"
#include "KDDeploymentManager.h"
#include "KDVHostAliasWriter.h"
#include "KDb.h"
#include "KDbConnection.h"
#include "KDebug.h"
#include "TestApache.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestSqlScript.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QThread>
#include <QtCore/QVector>
#include <QtSql/QSqlQuery>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>

namespace
{
const int kFiles = 5000;
const int kFileSize = 2048;
const int kChunkSize = 1048576; // what the GUI stores per package data row
const QStringList kHooks{QStringLiteral("pre_stage.php"), QStringLiteral("post_stage.php"),
                         QStringLiteral("pre_activate.php"), QStringLiteral("post_activate.php")};
const QByteArray kPage = "<h1>big</h1>";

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

bool run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(300000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

/// The installation's alias writer, timed.
class TimedAliasWriter : public KDAliasWriter
{
public:
    explicit TimedAliasWriter(const KDConfig* config) : _writer(false, config) {}
    bool merge(const QUrl& url, const Aliases& aliases, QString& error) override
    {
        QElapsedTimer timer;
        timer.start();
        const bool done = _writer.merge(url, aliases, error);
        ms += double(timer.nsecsElapsed()) / 1e6;
        return done;
    }
    void remove(const QUrl& url, const QString& path) override { _writer.remove(url, path); }
    double ms = 0;

private:
    KDVHostAliasWriter _writer;
};

/// Milliseconds between the first line holding `from` and the next one after it holding `to`; -1 without both.
double between(const QStringList& lines, const QString& from, const QString& to)
{
    static const QRegularExpression stamp(QStringLiteral("(\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{3})"));
    const auto time = [&](const QString& line) {
        return QDateTime::fromString(stamp.match(line).captured(1), QStringLiteral("dd.MM.yyyy hh:mm:ss.zzz"));
    };
    for (int i = 0; i < lines.size(); ++i) {
        if (!lines.at(i).contains(from))
            continue;
        for (int j = i + 1; j < lines.size(); ++j)
            if (lines.at(j).contains(to)) {
                const QDateTime begin = time(lines.at(i));
                const QDateTime end = time(lines.at(j));
                return begin.isValid() && end.isValid() ? double(begin.msecsTo(end)) : -1;
            }
        return -1;
    }
    return -1;
}

/// One installation with its daemon, its Apache and the package, shared by the rounds of a case.
class DeployRig
{
public:
    DeployRig()
    {
        if (!QCoreApplication::instance())
            _application.reset(new QCoreApplication(_argc, _argv));
        KDebug::setTimestampWithMilliseconds(true);
        TestFiles::setIniDirectives(_install.path(QStringLiteral("etc/apd.ini")),
                                    {{"kovo_deployment.daemon.log_verbosity_level", "5"},
                                     {"kovo_deployment.use_symlinks_for_conf", "1"},
                                     {"kovo_deployment.webserver.restart_timeout", "60"},
                                     {"kovo_deployment.detect_apps", "0"}});
        QDir().mkpath(_install.path(QStringLiteral("php/8.2/bin")));
        _install.writeFile(QStringLiteral("php/8.2/etc/php.ini"), "");
        QFile::link(QStringLiteral("/usr/bin/php8.2"), _install.path(QStringLiteral("php/8.2/bin/php")));
        QFile::link(_install.path(QStringLiteral("php/8.2")), _install.path(QStringLiteral("php/active")));
        const QString ncaDb = _install.path(QStringLiteral("var/db/nca.db"));
        if (!TestSqlScript::runOnSqliteFile(ncaDb, _install.path(QStringLiteral("share/nca_sqlite_create_schema.sql")))) {
            failure = "cannot create nca.db";
            return;
        }

        QByteArray ini = QFile::encodeName(_install.path(QStringLiteral("etc/apd.ini")));
        char* arguments[] = {_program.data(), ini.data(), nullptr};
        daemon.reset(new KClusterDaemon(QCoreApplication::instance(), 2, arguments));
        if (!daemon->serviceInit(daemon->filteredArgc(), daemon->filteredArgv()) || !daemon->database()) {
            failure = "the daemon did not initialise";
            return;
        }
        const QString vhosts = daemon->config()->getApacheVhostsDir();
        apache.reset(new TestApache(_install.path(QStringLiteral("web")), vhosts));
        const QString port = QString::number(apache->port());
        const QString docroot = _install.path(QStringLiteral("web/docroot"));
        TestSqlScript::execOnSqliteFile(ncaDb, QStringLiteral("INSERT INTO NCA_VHOSTS (ID, NAME, PORT, OWNER, IS_DEFAULT, "
                                                              "UNIQUE_NAME, DOCUMENT_ROOT) VALUES (1, '__default__', %1, 1, "
                                                              "1, '__default__:%1', '%2')")
                                                   .arg(port, docroot));
        TestSqlScript::execOnSqliteFile(ncaDb, QStringLiteral("INSERT INTO NCA_VHOSTS_BINDINGS (VHOST_ID, IS_SSL, HOSTNAME, "
                                                              "PORT, ADDRESS) VALUES (1, 0, '', %1, '*')")
                                                   .arg(port));
        TestFiles::write(vhosts + QStringLiteral("/kovo-default-vhost-%1.conf").arg(port),
                         QStringLiteral("<VirtualHost *:%1>\n    DocumentRoot \"%2\"\n    IncludeOptional "
                                        "\"%3/http/__default__/0/*.conf\"\n</VirtualHost>\n")
                             .arg(port, docroot, vhosts)
                             .toUtf8());
        QString error;
        if (!apache->start(&error)) {
            failure = error.toStdString();
            return;
        }
        // A first restart, so that no round's is the first after the start.
        _clock.start();
        if (!restart(&error)) {
            failure = error.toStdString();
            return;
        }
        TestApache::get(apache->port(), "/");
        aliases = new TimedAliasWriter(daemon->config());
        KDDeploymentManager::instance()->setAliasWriters(std::unique_ptr<KDAliasWriter>(aliases), nullptr);

        descriptor = "<?xml version=\"1.0\"?><package version=\"2.0\"><name>big</name><version><release>1.0</release>"
                     "</version><appdir>app</appdir><docroot>app</docroot><scriptsdir>scripts</scriptsdir></package>";
        ZipFixture::Entries entries{{QStringLiteral("deployment.xml"), descriptor},
                                    {QStringLiteral("app/index.html"), kPage},
                                    {QStringLiteral("app/health.html"), "ok"}};
        for (const QString& hook : kHooks)
            entries << qMakePair(QStringLiteral("scripts/") + hook, QByteArray("<?php\n"));
        for (int i = 0; i < kFiles; ++i)
            entries << qMakePair(QStringLiteral("app/d%1/f%2.php").arg(i / 100).arg(i), fileBytes(i));
        archive = _install.path(QStringLiteral("tmp/big.zip"));
        if (!ZipFixture::write(archive, entries)) {
            failure = "cannot write the package";
            return;
        }
        bytes = TestFiles::read(archive);
        agent.reset(new NcaTaskConsumer(
            ncaDb, {}, true, [this](const NcaTaskConsumer::Row& row) { return row.taskId != 38 || restart(); },
            1000));
    }
    ~DeployRig()
    {
        agent.reset();
        daemon.reset();
        if (apache)
            apache->stop();
    }

    /// The rows the GUI writes before a DEPLOY of the package at /big<round>, but the task row.
    void queueApplication(int round)
    {
        KDb& db = *daemon->database();
        const QString url = QStringLiteral("http://<default-server>/big%1").arg(round);
        sql(db, QStringLiteral("INSERT INTO deployment_packages (name, version, package_descriptor) VALUES ('big', '1.0', ?)"),
            {QString::fromUtf8(descriptor)});
        for (int offset = 0; offset < bytes.size(); offset += kChunkSize)
            sql(db, QStringLiteral("INSERT INTO deployment_package_data (package_id, data) SELECT MAX(package_id), ? FROM "
                                   "deployment_packages"),
                {bytes.mid(offset, kChunkSize)});
        sql(db, QStringLiteral("INSERT INTO deployment_tasks_descriptors (package_id, base_url, run_once_node_id) SELECT "
                               "MAX(package_id), ?, 0 FROM deployment_packages"),
            {url});
        sql(db, QStringLiteral("INSERT INTO deployment_apps (base_url, user_app_name) VALUES (?, 'big')"), {url});
        sql(db, QStringLiteral("INSERT INTO deployment_apps_versions (app_id, task_descriptor_id, health_check_path) SELECT "
                               "MAX(app_id), (SELECT MAX(task_descriptor_id) FROM deployment_tasks_descriptors), "
                               "'/health.html' FROM deployment_apps"));
        sql(db, QStringLiteral("INSERT INTO deployment_app_status (app_version_id, status, node_id) SELECT "
                               "MAX(app_version_id), 'WAITING_FOR_DEPLOY', 0 FROM deployment_apps_versions"));
        sql(db, QStringLiteral("INSERT INTO deployment_apps_vhosts_status (app_id, node_id, vhost_id, status) SELECT "
                               "MAX(app_id), 0, 1, 'ATTACHED' FROM deployment_apps"));
    }
    void queueTask()
    {
        sql(*daemon->database(), QStringLiteral("INSERT INTO deployment_tasks (node_id, type, task_descriptor_id, audit_id) "
                                                "SELECT 0, 'DEPLOY', MAX(task_descriptor_id), 41 FROM "
                                                "deployment_tasks_descriptors"));
    }
    /// The page of round `round` as Apache serves it; empty when it is not the package's.
    QByteArray page(int round) const
    {
        const QByteArray answer = TestApache::get(apache->port(), "/big" + QByteArray::number(round) + "/");
        return TestApache::statusOf(answer) == 200 ? TestApache::bodyOf(answer) : QByteArray();
    }
    /// Null when every deployment so far ended ACTIVE with a good health check.
    const char* allHealthy() const
    {
        KDbConnectionPtr connection = daemon->database()->getConnection();
        QSqlQuery query(connection->getDatabase());
        query.exec(QStringLiteral("SELECT COUNT(*) FROM deployment_app_status WHERE status = 'ACTIVE' AND health_status = "
                                  "'HEALTH_OK'"));
        return query.next() && query.value(0).toInt() == deployments ? nullptr
                                                                      : "a deployment did not end ACTIVE and healthy";
    }
    /// After a deployment whose page was `served` or not: the same steps by hand. Null when both went well.
    const char* checkAndRepeatByHand(int deployment, bool served, QMap<QString, double>& steps)
    {
        if (!served)
            return "the page is not served";
        settle();
        return byHand(deployment, steps) ? nullptr : "a step by hand failed";
    }
    /// Apache's graceful restart, its time kept for settle().
    bool restart(QString* error = nullptr)
    {
        const bool done = apache->graceful(error);
        _lastRestartMs = _clock.elapsed();
        return done;
    }
    /// Waits until Apache has been left alone for 1.5 s since its last restart.
    void settle() const
    {
        const qint64 left = 1500 - (_clock.elapsed() - _lastRestartMs);
        if (left > 0)
            QThread::msleep(unsigned(left));
    }
    qint64 logSize() const { return TestFiles::read(_install.path(QStringLiteral("var/log/apd.log"))).size(); }
    QStringList logSince(qint64 offset) const
    {
        return QString::fromUtf8(TestFiles::read(_install.path(QStringLiteral("var/log/apd.log"))).mid(int(offset)))
            .split(QLatin1Char('\n'));
    }

    /// The same steps by hand on the same archive; false when one failed. Adds each step's milliseconds to `steps`.
    bool byHand(int round, QMap<QString, double>& steps)
    {
        const QString scratch = _install.path(QStringLiteral("tmp/manual%1").arg(round));
        const QString target = _install.path(QStringLiteral("var/manual%1").arg(round));
        QElapsedTimer timer;
        const auto step = [&](const QString& name, const std::function<bool()>& work) {
            timer.restart();
            const bool done = work();
            steps[name] += double(timer.nsecsElapsed()) / 1e6;
            return done;
        };
        bool ok = step(QStringLiteral("unzip"), [&] {
            return run(QStringLiteral("unzip"), {QStringLiteral("-q"), archive, QStringLiteral("-d"), scratch});
        });
        ok = ok && step(QStringLiteral("mv"), [&] { return run(QStringLiteral("mv"), {scratch + QStringLiteral("/app"), target}); });
        for (const QString& hook : kHooks)
            ok = ok && step(QStringLiteral("php ") + hook, [&] {
                     return run(QStringLiteral("php8.2"), {QStringLiteral("-r"), QString()});
                 });
        ok = ok && step(QStringLiteral("graceful"), [&] { return restart(); });
        ok = ok && step(QStringLiteral("GET"), [&] {
                 return run(QStringLiteral("curl"), {QStringLiteral("-sf"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                                     QStringLiteral("http://127.0.0.1:%1/big%2/").arg(apache->port()).arg(round)});
             });
        return ok;
    }

    std::string failure;
    int deployments = 0;
    std::unique_ptr<KClusterDaemon> daemon;
    std::unique_ptr<TestApache> apache;
    std::unique_ptr<NcaTaskConsumer> agent;
    TimedAliasWriter* aliases = nullptr;
    QByteArray descriptor;
    QByteArray bytes;
    QString archive;

private:
    int _argc = 1;
    QByteArray _program = "apd";
    char* _argv[2] = {_program.data(), nullptr};
    std::unique_ptr<QCoreApplication> _application;
    TestInstallation _install;
    QElapsedTimer _clock;
    // Written by the agent's stand-in on its thread.
    std::atomic<qint64> _lastRestartMs{0};
};

/// One installation for both cases: the process keeps the node agent's database of the first installation it meets.
std::unique_ptr<DeployRig>& sharedRig()
{
    static std::unique_ptr<DeployRig> rig;
    if (!rig)
        rig.reset(new DeployRig);
    return rig;
}

double total(const QMap<QString, double>& steps)
{
    double sum = 0;
    for (double ms : steps)
        sum += ms;
    return sum;
}

double median(QVector<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const int middle = values.size() / 2;
    return values.size() % 2 ? values.at(middle) : (values.at(middle - 1) + values.at(middle)) / 2;
}

/// Each name's median over the rounds.
QMap<QString, double> medians(const QMap<QString, QVector<double>>& rounds)
{
    QMap<QString, double> result;
    for (auto it = rounds.cbegin(); it != rounds.cend(); ++it)
        result[it.key()] = median(it.value());
    return result;
}

const int kRounds = 7;

void BM_ApdDeploy_PerPhase_vs_ByHand(benchmark::State& state)
{
    DeployRig& rig = *sharedRig();
    if (!rig.failure.empty()) {
        state.SkipWithError(rig.failure.c_str());
        return;
    }
    // Phases as the daemon's log brackets them.
    const QList<QPair<QString, QPair<QString, QString>>> phases{
        {QStringLiteral("chunk_load"), {QStringLiteral("Will read package size of"), QStringLiteral("KDPackageHandler::initData")}},
        {QStringLiteral("unzip"), {QStringLiteral("KDPackageHandler::initData"), QStringLiteral("unzip completed successfully")}},
        {QStringLiteral("move"), {QStringLiteral("Placing app dir"), QStringLiteral("Placed app dir")}},
        {QStringLiteral("hook_pre_stage"), {QStringLiteral("Executing pre_stage.php"), QStringLiteral("Execution of pre_stage.php")}},
        {QStringLiteral("hook_post_stage"), {QStringLiteral("Executing post_stage.php"), QStringLiteral("Execution of post_stage.php")}},
        {QStringLiteral("hook_pre_activate"),
         {QStringLiteral("Executing pre_activate.php"), QStringLiteral("Execution of pre_activate.php")}},
        {QStringLiteral("hook_post_activate"),
         {QStringLiteral("Executing post_activate.php"), QStringLiteral("Execution of post_activate.php")}},
        {QStringLiteral("restart_wait"), {QStringLiteral("Restarting the web server"), QStringLiteral("Restarted the web server")}},
        {QStringLiteral("health_get"), {QStringLiteral("Executing a health check request"), QStringLiteral("Health check request")}},
    };
    QMap<QString, QVector<double>> phaseRounds;
    QMap<QString, QVector<double>> manualRounds;
    QVector<double> passes;
    QVector<double> byHands;
    QVector<double> ratios;
    QVector<double> ratiosWithoutRestart;
    int round = 0;
    for (auto _ : state) {
        ++round;
        const int deployment = ++rig.deployments;
        rig.queueApplication(deployment);
        rig.settle();
        rig.queueTask();
        const qint64 offset = rig.logSize();
        const double aliasBefore = rig.aliases->ms;
        QElapsedTimer timer;
        timer.start();
        rig.daemon->doPass();
        const double passMs = double(timer.nsecsElapsed()) / 1e6;
        const QStringList lines = rig.logSince(offset);
        QMap<QString, double> phasesMs;
        for (const auto& phase : phases) {
            const double ms = between(lines, phase.second.first, phase.second.second);
            if (ms < 0) {
                std::fprintf(stderr, "%s\n", qPrintable(lines.join(QLatin1Char('\n'))));
                state.SkipWithError(("no log lines for the phase " + phase.first).toStdString().c_str());
                return;
            }
            phasesMs[phase.first] = ms;
        }
        phasesMs[QStringLiteral("alias_write")] = rig.aliases->ms - aliasBefore;
        QMap<QString, double> steps;
        if (const char* failure = rig.checkAndRepeatByHand(deployment, rig.page(deployment) == kPage, steps)) {
            state.SkipWithError(failure);
            return;
        }
        for (auto it = phasesMs.cbegin(); it != phasesMs.cend(); ++it)
            phaseRounds[it.key()] << it.value();
        for (auto it = steps.cbegin(); it != steps.cend(); ++it)
            manualRounds[it.key()] << it.value();
        const double byHandMs = total(steps);
        passes << passMs;
        byHands << byHandMs;
        ratios << passMs / qMax(1.0, byHandMs);
        ratiosWithoutRestart << (passMs - phasesMs.value(QStringLiteral("restart_wait"))) /
                                    qMax(1.0, byHandMs - steps.value(QStringLiteral("graceful")));
    }
    if (const char* failure = rig.allHealthy()) {
        state.SkipWithError(failure);
        return;
    }
    const QMap<QString, double> daemonPhases = medians(phaseRounds);
    const QMap<QString, double> manual = medians(manualRounds);
    const double deployMs = median(passes);
    const double manualMs = median(byHands);
    std::printf("\nA DEPLOY of 10 MB / %d files, medians of %d rounds (ms):\n", kFiles, round);
    std::printf("  daemon pass              %9.1f\n", deployMs);
    // In the order the pass goes through them.
    for (const QString& name : {QStringLiteral("chunk_load"), QStringLiteral("unzip"), QStringLiteral("move"),
                                QStringLiteral("hook_pre_stage"), QStringLiteral("hook_post_stage"),
                                QStringLiteral("hook_pre_activate"), QStringLiteral("alias_write"),
                                QStringLiteral("restart_wait"), QStringLiteral("hook_post_activate"),
                                QStringLiteral("health_get")})
        std::printf("    %-22s %9.1f\n", qPrintable(name), daemonPhases.value(name));
    std::printf("  by hand                  %9.1f\n", manualMs);
    QStringList steps{QStringLiteral("unzip"), QStringLiteral("mv")};
    for (const QString& hook : kHooks)
        steps << QStringLiteral("php ") + hook;
    steps << QStringLiteral("graceful") << QStringLiteral("GET");
    for (const QString& name : steps)
        std::printf("    %-22s %9.1f\n", qPrintable(name), manual.value(name));
    // The anchor, the figure and their ratio on one line: the ratio of the
    // two medians, and beside it the median of each round's own ratio (the
    // two differ when a few slow rounds fall on one side only).
    const double restartMs = daemonPhases.value(QStringLiteral("restart_wait"));
    const double gracefulMs = manual.value(QStringLiteral("graceful"));
    std::printf("  by hand %.1f ms, daemon pass %.1f ms (medians): ratio %.2f; median of the rounds' ratios %.2f\n",
                manualMs, deployMs, deployMs / qMax(1.0, manualMs), median(ratios));
    std::printf("  restart's share: daemon's restart wait %.1f ms (%.0f%% of its pass), by hand's graceful %.1f ms "
                "(%.0f%%); without them: by hand %.1f ms, daemon %.1f ms, ratio %.2f; median of the rounds' %.2f\n\n",
                restartMs, 100 * restartMs / qMax(1.0, deployMs), gracefulMs, 100 * gracefulMs / qMax(1.0, manualMs),
                manualMs - gracefulMs, deployMs - restartMs, (deployMs - restartMs) / qMax(1.0, manualMs - gracefulMs),
                median(ratiosWithoutRestart));
    state.counters["deploy_ms"] = deployMs;
    for (auto it = daemonPhases.cbegin(); it != daemonPhases.cend(); ++it)
        state.counters[(it.key() + QStringLiteral("_ms")).toStdString()] = it.value();
    state.counters["by_hand_ms"] = manualMs;
    state.counters["deploy_to_by_hand_ratio"] = median(ratios);
    state.counters["without_restart_ratio"] = median(ratiosWithoutRestart);
}
BENCHMARK(BM_ApdDeploy_PerPhase_vs_ByHand)->Iterations(kRounds)->Unit(benchmark::kMillisecond);

void BM_ApdDeploy_TaskRowToPageServed_vs_ByHand(benchmark::State& state)
{
    DeployRig& rig = *sharedRig();
    if (!rig.failure.empty()) {
        state.SkipWithError(rig.failure.c_str());
        return;
    }
    QVector<double> served;
    QVector<double> byHands;
    QVector<double> ratios;
    int round = 0;
    for (auto _ : state) {
        ++round;
        const int deployment = ++rig.deployments;
        rig.queueApplication(deployment);
        rig.settle();
        QElapsedTimer timer;
        timer.start();
        rig.queueTask();
        rig.daemon->doPass();
        const bool pageServed = rig.page(deployment) == kPage;
        const double servedMs = double(timer.nsecsElapsed()) / 1e6;
        QMap<QString, double> steps;
        if (const char* failure = rig.checkAndRepeatByHand(deployment, pageServed, steps)) {
            state.SkipWithError(failure);
            return;
        }
        served << servedMs;
        byHands << total(steps);
        ratios << servedMs / qMax(1.0, total(steps));
    }
    if (const char* failure = rig.allHealthy()) {
        state.SkipWithError(failure);
        return;
    }
    std::printf("\nTask row to page served, 10 MB / %d files, medians of %d rounds: by hand %.1f ms, task row to page "
                "%.1f ms: ratio %.2f; median of the rounds' ratios %.2f\n\n",
                kFiles, round, median(byHands), median(served), median(served) / qMax(1.0, median(byHands)),
                median(ratios));
    state.counters["task_row_to_page_ms"] = median(served);
    state.counters["by_hand_ms"] = median(byHands);
    state.counters["task_row_to_page_to_by_hand_ratio"] = median(ratios);
}
BENCHMARK(BM_ApdDeploy_TaskRowToPageServed_vs_ByHand)->Iterations(kRounds)->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    const bool allRan = benchRunSpecifiedAllRan();
    // Apache and the daemon end before the process does.
    sharedRig().reset();
    return allRan ? 0 : 1;
}
