// The programs a control script runs for one command: `bin/taskd.sh status`
// on a fresh installation, counted with strace (every execve that succeeded,
// of the script and all it starts, bash itself included), with no
// declaration and with taskd declared for the web server's user, each with
// taskd stopped and with the real taskd running, started by root's script.
// Its reference: what the scripts ran for a status before they kept start
// records, 5 programs with no declaration and 11 with taskd declared.
// Counters: programs (per command), reference and ratio. As root only: the
// declared cases start taskd as www-data.
#include "TestFiles.h"
#include "TestInstallation.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>

#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const int WaitMs = 120000;

struct Run
{
    int code = -1;
    QByteArray said;
};

/// An installation laid out as the install step leaves it for the web
/// server's user (tmp/ and var/log of that user's group, 1770), with the
/// built taskd at bin/taskd; taskd declared for that user when asked.
class Installation
{
public:
    Installation(const passwd* web, bool declared)
    {
        if (!_install.isValid())
            return;
        const auto own = [](const QString& path, gid_t gid) {
            const QByteArray native = QFile::encodeName(path);
            return ::chown(native.constData(), 0, gid) == 0 && ::chmod(native.constData(), 01770) == 0;
        };
        const QString taskd = path("bin/taskd");
        _valid = QFile::copy(QStringLiteral(TASKD_BINARY), taskd) &&
                 ::chmod(QFile::encodeName(taskd).constData(), 0755) == 0;
        if (web) {
            _valid = _valid && ::chmod(QFile::encodeName(_install.root()).constData(), 0755) == 0 &&
                     own(path("tmp"), web->pw_gid) && own(path("var/log"), web->pw_gid);
            _install.setGlobalDirective("kovo.httpd_uid", QByteArray::number(web->pw_uid));
            _install.setGlobalDirective("kovo.httpd_gid", QByteArray::number(web->pw_gid));
        }
        if (declared) {
            // As the README has it for a taskd of the web server's user.
            const QString file = path("etc/kovo_daemon_users.conf");
            _valid = _valid && web && !TestFiles::write(file, "taskd=www-data\n").isEmpty() &&
                     ::chmod(QFile::encodeName(file).constData(), 0644) == 0;
            TestFiles::setIniDirectives(path("etc/taskd.ini"), {{"kovo_jobqueue.database.type", "SQLITE"}});
        }
    }
    ~Installation() { script("stop"); }

    bool isValid() const { return _valid; }
    QString path(const char* relative) const { return _install.path(QLatin1String(relative)); }

    /// `bin/taskd.sh <command>`, run under `prefix` (strace) when given.
    Run script(const char* command, const QStringList& prefix = QStringList()) const
    {
        QStringList line = prefix;
        line << path("bin/taskd.sh") << QLatin1String(command);
        QProcess process;
        process.setWorkingDirectory(QStringLiteral("/"));
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(line.takeFirst(), line);
        Run run;
        if (process.waitForFinished(WaitMs) && process.exitStatus() == QProcess::NormalExit)
            run.code = process.exitCode();
        else
            process.kill();
        run.said = process.readAll();
        return run;
    }

private:
    TestInstallation _install;
    bool _valid = false;
};

/// The programs that `bin/taskd.sh status` ran, by strace's account; -1
/// when the status did not say what `running` expects.
int statusPrograms(const Installation& install, bool running, const QString& trace)
{
    QFile::remove(trace);
    const Run run = install.script("status", {QStringLiteral("strace"), QStringLiteral("-f"), QStringLiteral("-qq"),
                                              QStringLiteral("-e"), QStringLiteral("trace=execve"),
                                              QStringLiteral("-e"), QStringLiteral("status=successful"),
                                              QStringLiteral("-o"), trace});
    if (run.code != (running ? 0 : 3))
        return -1;
    int programs = 0;
    for (const QByteArray& line : TestFiles::read(trace).split('\n'))
        if (line.contains(" execve(") && !line.contains("resumed>"))
            ++programs;
    return programs;
}

void status(benchmark::State& state, bool declared, bool running)
{
    const passwd* web = ::geteuid() == 0 ? ::getpwnam("www-data") : nullptr;
    if (declared && !web) {
        state.SkipWithError("needs root and the user www-data");
        return;
    }
    if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty()) {
        state.SkipWithError("strace is not installed");
        return;
    }
    const auto install = std::make_unique<Installation>(web, declared);
    QTemporaryDir traces;
    if (!install->isValid() || !traces.isValid()) {
        state.SkipWithError("the installation could not be laid out");
        return;
    }
    if (running) {
        const Run start = install->script("start");
        if (start.code != 0) {
            state.SkipWithError(("taskd did not start: " + start.said.trimmed()).constData());
            return;
        }
    }
    const QString trace = traces.filePath(QStringLiteral("status.trace"));
    int programs = 0;
    for (auto _ : state) {
        const int counted = statusPrograms(*install, running, trace);
        if (counted < 0) {
            state.SkipWithError("the status did not say what was expected");
            return;
        }
        programs += counted;
    }
    const double reference = declared ? 11 : 5;
    const double perCommand = double(programs) / double(state.iterations());
    state.counters["programs"] = perCommand;
    state.counters["reference"] = reference;
    state.counters["ratio"] = perCommand / reference;
}

void BM_Status_NoDeclaration_Stopped(benchmark::State& state)
{
    status(state, false, false);
}
void BM_Status_NoDeclaration_Running(benchmark::State& state)
{
    status(state, false, true);
}
void BM_Status_DeclaredForTheWebServersUser_Stopped(benchmark::State& state)
{
    status(state, true, false);
}
void BM_Status_DeclaredForTheWebServersUser_Running(benchmark::State& state)
{
    status(state, true, true);
}
} // namespace

BENCHMARK(BM_Status_NoDeclaration_Stopped)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Status_NoDeclaration_Running)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Status_DeclaredForTheWebServersUser_Stopped)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Status_DeclaredForTheWebServersUser_Running)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

KOVO_BENCHMARK_MAIN();
