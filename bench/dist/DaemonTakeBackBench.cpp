// Root's take-back of var/db from the user an earlier recipe gave it, with N
// plain files that user left there (N = 1,000, 10,000, 100,000): the time of
// root's `bin/taskd.sh restart` by the README's recipe, which moves every one
// of them aside. Its reference, the floor: rename(2) of the same N names,
// one by one, from one folder into another of the same file system, in this
// program. Counters: names, floor (seconds) and ratio (restart over floor).
// As root only, with the web server's user www-data.
#include "SessionShell.h"
#include "TestFiles.h"
#include "TestInstallation.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
/// A restart of a hundred thousand names before the take-back went into one
/// pass took minutes.
const int RestartWaitMs = 20 * 60 * 1000;

QByteArray plantedName(int i)
{
    return "left-" + QByteArray::number(i).rightJustified(6, '0');
}

/// `count` plain files made in folder `dir` by one process of user `web`
/// (root itself when null); false when it could not.
bool makeFiles(const QByteArray& dir, int count, const passwd* web)
{
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        if (web && (::initgroups(web->pw_name, web->pw_gid) != 0 || ::setgid(web->pw_gid) != 0 ||
                    ::setuid(web->pw_uid) != 0))
            ::_exit(1);
        const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; fd >= 0 && i < count; ++i) {
            const int file = ::openat(fd, plantedName(i).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (file < 0)
                ::_exit(2);
            ::close(file);
        }
        ::_exit(fd >= 0 ? 0 : 3);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// An installation as the install step leaves one for the web server's user,
/// with the built taskd, whose store root's taskd made; its var/db and
/// databases given to that user as the earlier recipe did.
class Installation
{
public:
    explicit Installation(const passwd* web) : _web(web)
    {
        if (!_install.isValid() || !_install.runInstallScript(QStringLiteral("KovoInstallNode.cmake")))
            return;
        const QString taskd = path("bin/taskd");
        _valid = QFile::copy(QStringLiteral(TASKD_BINARY), taskd) &&
                 ::chmod(QFile::encodeName(taskd).constData(), 0755) == 0 &&
                 ::chmod(QFile::encodeName(_install.root()).constData(), 0755) == 0 && script("start").code == 0 &&
                 script("stop").code == 0;
        // The README's lines but the restart.
        const QString conf = path("etc/kovo_daemon_users.conf");
        _valid = _valid && !TestFiles::write(conf, "taskd=www-data\n").isEmpty() &&
                 ::chmod(QFile::encodeName(conf).constData(), 0644) == 0;
        TestFiles::setIniDirectives(path("etc/taskd.ini"), {{"kovo_jobqueue.database.type", "SQLITE"}});
    }
    ~Installation()
    {
        script("stop");
        // Faster than QTemporaryDir's removal, name by name.
        runInSession({QStringLiteral("rm"), QStringLiteral("-rf"), QStringLiteral("--"), path("var/db")}, 120000);
    }

    bool isValid() const { return _valid; }
    QString path(const char* relative) const { return _install.path(QLatin1String(relative)); }
    ScriptRun script(const char* command) const
    {
        return runInSession({path("bin/taskd.sh"), QLatin1String(command)}, RestartWaitMs);
    }

    /// Stops taskd, gives var/db and its databases to the web server's user
    /// again and has it leave `count` files there; false when it could not.
    bool leftBy(int count) const
    {
        if (script("stop").code != 0)
            return false;
        const QString db = path("var/db");
        // What earlier rounds moved aside goes first.
        for (const QString& aside :
             QDir(db).entryList({QStringLiteral(".taken-back-*")}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot))
            runInSession({QStringLiteral("rm"), QStringLiteral("-rf"), QStringLiteral("--"), db + '/' + aside}, 120000);
        const ScriptRun given = runInSession(
            {QStringLiteral("bash"), QStringLiteral("-c"), QStringLiteral("chown www-data \"$1\" \"$1\"/*.db"),
             QStringLiteral("bash"), db},
            60000);
        return given.code == 0 && makeFiles(QFile::encodeName(db), count, _web);
    }

private:
    TestInstallation _install;
    const passwd* _web;
    bool _valid = false;
};

/// rename(2) of the names from folder `from` into folder `to`, one by one:
/// its time in seconds, or -1 when one failed.
double renameAll(const QByteArray& from, const QByteArray& to, int count)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        const QByteArray name = '/' + plantedName(i);
        if (::rename((from + name).constData(), (to + name).constData()) != 0)
            return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_TakeBack(benchmark::State& state)
{
    const passwd* web = ::geteuid() == 0 ? ::getpwnam("www-data") : nullptr;
    if (!web) {
        state.SkipWithError("needs root and the user www-data");
        return;
    }
    const int count = int(state.range(0));
    const auto install = std::make_unique<Installation>(web);
    QTemporaryDir floor;
    const QByteArray from = QFile::encodeName(floor.path() + QStringLiteral("/from"));
    const QByteArray to = QFile::encodeName(floor.path() + QStringLiteral("/to"));
    if (!install->isValid() || !floor.isValid() || ::mkdir(from.constData(), 0755) != 0 ||
        ::mkdir(to.constData(), 0755) != 0) {
        state.SkipWithError("the installation could not be laid out");
        return;
    }
    double restarts = 0;
    double floors = 0;
    for (auto _ : state) {
        if (!install->leftBy(count)) {
            state.SkipWithError("the names could not be planted");
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        const ScriptRun restart = install->script("restart");
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (restart.code != 0 || !restart.said.contains("moved aside")) {
            state.SkipWithError(("the restart did not take var/db back: " + restart.said.left(400)).constData());
            return;
        }
        state.SetIterationTime(seconds);
        restarts += seconds;

        // The floor, on the same names, the folders emptied for each round.
        const bool made = makeFiles(from, count, nullptr);
        const double renamed = made ? renameAll(from, to, count) : -1;
        if (renamed < 0 || !QDir(QFile::decodeName(to)).removeRecursively() || ::mkdir(to.constData(), 0755) != 0) {
            state.SkipWithError("the floor's renames failed");
            return;
        }
        floors += renamed;
    }
    state.counters["names"] = count;
    state.counters["floor"] = floors / double(state.iterations());
    state.counters["ratio"] = restarts / floors;
}
} // namespace

BENCHMARK(BM_TakeBack)->Arg(1000)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_TakeBack)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

KOVO_BENCHMARK_MAIN();
