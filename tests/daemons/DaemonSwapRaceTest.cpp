// What root changes at a daemon's names in the folders another user may write
// (the shared tmp/ and log folder, a daemon's store of that user, an earlier
// recipe's var/db) is what it looked at, whatever that user does meanwhile: a
// process of the web server's user swaps each such name between a plain file
// of its own and a link to a file of root's, again and again, while root
// takes a daemon's line away (or gives it to another user) and restarts it,
// or takes var/db back. Root's files keep their owner, group, mode and
// content, round after round.
#include "DaemonStoreNode.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <poll.h>
#include <set>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
using DaemonStore::statOf;
using DaemonStore::StoreNode;
using DaemonStore::uidOf;

const int Rounds = 4;

/// A program and a file of root's in a folder only root may enter, as the
/// links point at them; what they are, to compare.
class RootsFiles
{
public:
    RootsFiles() : _dir(QDir::tempPath() + QStringLiteral("/kovo-roots-XXXXXX"))
    {
        _valid = _dir.isValid() && ::chmod(QFile::encodeName(_dir.path()).constData(), 0700) == 0 &&
                 make("program", "#!/bin/sh\nexit 0\n", 0755) && make("file", "root's own\n", 0644);
        _before = now();
    }

    bool isValid() const { return _valid; }
    QByteArray program() const { return QFile::encodeName(_dir.filePath(QStringLiteral("program"))); }
    QByteArray file() const { return QFile::encodeName(_dir.filePath(QStringLiteral("file"))); }
    /// Each name of the folder and the folder itself: owner, group, mode and
    /// content.
    std::map<QString, QString> now() const
    {
        std::map<QString, QString> seen;
        for (const QString& name : QDir(_dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System)) {
            const QString path = _dir.filePath(name);
            const struct stat info = statOf(path);
            seen[name] = QStringLiteral("%1:%2 %3 ")
                             .arg(QString::number(info.st_uid), QString::number(info.st_gid),
                                  QString::number(info.st_mode, 8)) +
                         QString::fromUtf8(S_ISREG(info.st_mode) ? TestFiles::read(path) : QByteArray());
        }
        return seen;
    }
    ::testing::AssertionResult unchanged() const
    {
        const std::map<QString, QString> seen = now();
        if (seen == _before)
            return ::testing::AssertionSuccess();
        ::testing::AssertionResult failure = ::testing::AssertionFailure();
        for (const auto& [name, was] : _before)
            if (seen.count(name) == 0 || seen.at(name) != was)
                failure << name.toStdString() << " was " << was.toStdString() << ", is "
                        << (seen.count(name) ? seen.at(name).toStdString() : std::string("gone")) << "; ";
        return failure;
    }

private:
    bool make(const char* name, const QByteArray& content, mode_t mode)
    {
        const QString path = TestFiles::write(_dir.filePath(QLatin1String(name)), content);
        return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
    }

    QTemporaryDir _dir;
    bool _valid = false;
    std::map<QString, QString> _before;
};

/// A name root acts on in a folder the web server's user may write.
struct Name
{
    /// Its folder, relative to the installation.
    const char* dir;
    QByteArray name;
    /// A name a running daemon holds (its pid file, sockets, lock file):
    /// taken only once free, so that root's stop still finds the daemon.
    bool held;
};

/// A process of the web server's user that swaps each name with a link
/// beside it ("<folder>/.swap-<n>", to root's program or file),
/// with renameat2's exchange in a tight loop: a name that is free gets a
/// plain file of its own first (before it is ready, but for a name a daemon
/// holds), a link gone is made again. It goes on until
/// stopped (or its parent goes, or four minutes pass).
class Swapper
{
public:
    Swapper(const StoreNode& node, const std::vector<Name>& names, const RootsFiles& roots)
    {
        std::vector<std::pair<QByteArray, Name>> native;
        for (const Name& name : names) {
            native.emplace_back(QFile::encodeName(node.path(QLatin1String(name.dir))), name);
            _pairs.emplace_back(native.back().first + '/' + name.name,
                                native.back().first + "/.swap-" + QByteArray::number(int(_pairs.size())));
        }
        const QByteArray targets[] = {roots.program(), roots.file()};
        if (::pipe2(_stop, O_CLOEXEC) != 0)
            return;
        _pid = ForkedChild::start([&]() {
            _ready.closeReadEnd();
            ::close(_stop[1]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::initgroups("www-data", node.webGid()) != 0 || ::setgid(node.webGid()) != 0 ||
                ::setuid(node.webUid()) != 0)
                return 90;
            std::map<QByteArray, int> dirs;
            struct Swap
            {
                int dir;
                QByteArray name;
                QByteArray partner;
                const QByteArray* target;
                bool mine;
            };
            std::vector<Swap> swaps;
            for (const auto& [dir, name] : native) {
                if (dirs.count(dir) == 0)
                    dirs[dir] = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                const int fd = dirs[dir];
                if (fd < 0) {
                    std::perror(dir.constData());
                    return 91;
                }
                const int n = int(swaps.size());
                swaps.push_back({fd, name.name, ".swap-" + QByteArray::number(n), &targets[n / 2 % 2], !name.held});
                const Swap& swap = swaps.back();
                ::symlinkat(swap.target->constData(), fd, swap.partner.constData());
                // Every other name starts as the link, so that the names
                // are never all links, nor all files, at once.
                if (!name.held) {
                    plant(fd, name.name);
                    if (n % 2)
                        ::renameat2(fd, swap.name.constData(), fd, swap.partner.constData(), RENAME_EXCHANGE);
                }
            }
            _ready.open();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
            long exchanged = 0;
            for (long pass = 0;; ++pass) {
                if (pass % 16 == 0) {
                    // A byte or the end of the pipe.
                    pollfd stop{_stop[0], POLLIN, 0};
                    if (::poll(&stop, 1, 0) != 0 || std::chrono::steady_clock::now() > deadline)
                        break;
                }
                for (Swap& swap : swaps) {
                    if (!swap.mine) {
                        struct stat info;
                        if (::fstatat(swap.dir, swap.name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 ||
                            errno != ENOENT)
                            continue;
                        swap.mine = true;
                    }
                    if (::renameat2(swap.dir, swap.name.constData(), swap.dir, swap.partner.constData(),
                                    RENAME_EXCHANGE) == 0) {
                        ++exchanged;
                    } else if (errno == ENOENT) {
                        plant(swap.dir, swap.name);
                        ::symlinkat(swap.target->constData(), swap.dir, swap.partner.constData());
                    }
                }
            }
            std::fprintf(stderr, "swapper: %ld exchanges\n", exchanged);
            return exchanged > 0 ? 0 : 1;
        });
        _ready.closeWriteEnd();
        ::close(_stop[0]);
        _isReady = _pid > 0 && _ready.waitOpen(30000);
    }
    ~Swapper()
    {
        stop();
        if (_stop[1] >= 0)
            ::close(_stop[1]);
    }
    Swapper(const Swapper&) = delete;
    Swapper& operator=(const Swapper&) = delete;

    bool ready() const { return _isReady; }
    /// Stops it and puts back at each name a file the swaps left beside it
    /// (a rotation key file among them, whose semaphore is then found by
    /// its name): its exit code (0: it made exchanges).
    int stop()
    {
        if (_pid <= 0)
            return _code;
        if (_stop[1] >= 0)
            ::close(_stop[1]);
        _stop[1] = -1;
        _code = ForkedChild::wait(_pid, 30000);
        _pid = -1;
        for (const auto& [name, partner] : _pairs) {
            const struct stat at = statOf(QFile::decodeName(name));
            const struct stat beside = statOf(QFile::decodeName(partner));
            if (S_ISREG(beside.st_mode) && !S_ISREG(at.st_mode) && !S_ISDIR(at.st_mode) && !S_ISSOCK(at.st_mode))
                ::rename(partner.constData(), name.constData());
        }
        return _code;
    }

private:
    /// A plain file of the user's own at `name` in folder `dir`, when free.
    static void plant(int dir, const QByteArray& name)
    {
        const int fd = ::openat(dir, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0)
            ::close(fd);
    }

    /// Each name and the name of its link, as paths.
    std::vector<std::pair<QByteArray, QByteArray>> _pairs;
    ForkedChild::Gate _ready;
    /// The child stops once this pipe's write end is closed.
    int _stop[2] = {-1, -1};
    pid_t _pid = -1;
    bool _isReady = false;
    int _code = -1;
};

/// The rotation semaphores keyed by the key files at a list of names, as
/// they are at the moments they are noted: the swaps can leave one whose key
/// file nobody finds again (moved beside, or removed with its id file a link
/// at that moment), which the test removes once its daemons are stopped.
class NotedSemaphores
{
public:
    void note(const StoreNode& node, const std::vector<Name>& names)
    {
        for (const Name& name : names) {
            if (!name.name.startsWith("ksemfile_") || name.name.endsWith("_semid"))
                continue;
            const QByteArray path = QFile::encodeName(node.path(QLatin1String(name.dir))) + '/' + name.name;
            const key_t key = S_ISREG(statOf(QFile::decodeName(path)).st_mode) ? ::ftok(path.constData(), 1) : -1;
            const int id = key == -1 ? -1 : ::semget(key, 0, 0);
            if (id >= 0)
                _noted.emplace(key, id);
        }
    }
    /// Removes those still there under the same key.
    void remove() const
    {
        for (const auto& [key, id] : _noted)
            if (::semget(key, 0, 0) == id)
                ::semctl(id, 0, IPC_RMID);
    }

private:
    std::set<std::pair<key_t, int>> _noted;
};

/// The names root's start acts on for a daemon that ran as the web server's
/// user: in tmp/ its pid file, sockets, lock and shared memory files and
/// rotation key files; in var/log its log and rotated copies; its store.
std::vector<Name> namesOf(const char* program)
{
    const QByteArray daemon(program);
    std::vector<Name> names;
    const auto tmp = [&](const QByteArray& name, bool held) { names.push_back({"tmp", name, held}); };
    for (const char* key : {"rotationSem", "rotationSem_semid"})
        tmp("ksemfile_" + daemon + '_' + key, false);
    tmp("nca_" + daemon + ".sock", true);
    if (daemon == "taskd") {
        tmp("taskd.pid", true);
        tmp("jobqueue.sock", true);
        tmp("jobqueue_cli_status", true);
    } else {
        tmp("Eventd.pid", true);
        tmp("single_eventd.sem", true);
        tmp("kshm_CollectorUptimeSHM", true);
        for (const char* socket : {"monitor_events.sock", "monitor_commands.sock"})
            tmp(socket, true);
        for (int n = 0; n < 20; ++n)
            tmp("monitor_z" + QByteArray::number(n).rightJustified(3, '0') + ".sock", false);
    }
    names.push_back({"var/log", daemon + ".log", false});
    for (int n = 0; n < 100; ++n)
        names.push_back({"var/log", daemon + "_z" + QByteArray::number(n).rightJustified(3, '0'), false});
    const char* store = daemon == "taskd" ? "var/db/taskd" : "var/db/eventd";
    const QList<QByteArray> databases = daemon == "taskd" ? QList<QByteArray>{"jobqueue.db"}
                                                          : QList<QByteArray>{"monitor.db", "calltrace.db"};
    for (const QByteArray& database : databases)
        for (const char* suffix : {"", "-journal", "-wal", "-shm"})
            names.push_back({store, database + suffix, false});
    return names;
}

enum Change { LineTakenAway, GivenToNobody };

struct Case
{
    const char* program;
    const char* pidName;
    Change change;
};

const Case kCases[] = {{"taskd", "taskd", LineTakenAway},
                       {"taskd", "taskd", GivenToNobody},
                       {"eventd", "Eventd", LineTakenAway},
                       {"eventd", "Eventd", GivenToNobody}};

class DaemonSwapRaceTest : public DaemonStore::StoreNodeTest, public ::testing::WithParamInterface<int>
{
protected:
    void SetUp() override
    {
        DaemonStore::StoreNodeTest::SetUp();
        ASSERT_TRUE(roots.isValid());
    }

    /// The daemon running as the web server's user, by the README's recipe.
    void declaredForTheWebServersUser(const Case& c)
    {
        ScriptRun run;
        if (QByteArray(c.program) == "taskd") {
            node.declare("");
            run = theReadmeRecipe();
        } else {
            node.declare("eventd=www-data\n");
            ASSERT_EQ(::chown(QFile::encodeName(node.path("etc/kovo_database.ini")).constData(), uid_t(-1),
                              node.webGid()),
                      0);
            run = node.script("eventd", "restart");
        }
        ASSERT_EQ(run.code, 0) << run.said.constData();
        ASSERT_EQ(uidOf(node.daemonPid(c.pidName)), qint64(node.webUid())) << run.said.constData();
    }

    RootsFiles roots;
};

TEST_P(DaemonSwapRaceTest, RootsRestartChangesNoFileOfRootsThroughASwappedName)
{
    const Case& c = kCases[GetParam()];
    const std::vector<Name> names = namesOf(c.program);
    NotedSemaphores semaphores;
    const auto removeNoted = qScopeGuard([&] {
        node.script(c.program, "stop");
        semaphores.remove();
    });
    for (int round = 1; round <= Rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        declaredForTheWebServersUser(c);
        if (HasFatalFailure())
            return;
        semaphores.note(node, names);
        Swapper swapper(node, names, roots);
        ASSERT_TRUE(swapper.ready());
        node.declare(c.change == LineTakenAway ? QByteArray() : QByteArray(c.program) + "=nobody\n");
        const ScriptRun restart = node.script(c.program, "restart");
        EXPECT_EQ(swapper.stop(), 0) << "the swapper made no exchange";
        semaphores.note(node, names);
        ASSERT_TRUE(roots.unchanged()) << restart.said.constData();
        // Whether the daemon could start beside the swaps is not asked here
        // (as nobody it cannot: it may not write tmp/); that root's start
        // acted on the names is: it handed some of the rotated logs over.
        const passwd* to = ::getpwnam(c.change == LineTakenAway ? "root" : "nobody");
        ASSERT_TRUE(to);
        int handed = 0;
        for (const Name& name : names) {
            const struct stat info =
                statOf(node.path(QLatin1String(name.dir) + QLatin1Char('/') + QFile::decodeName(name.name)));
            handed += name.name.startsWith(QByteArray(c.program) + "_z") && S_ISREG(info.st_mode) &&
                      info.st_uid == to->pw_uid;
        }
        EXPECT_GT(handed, 0) << restart.said.constData();

        // A file left at a socket's name is in the next daemon's way (it
        // binds no socket over a file): what the swaps left at the names a
        // daemon holds goes before the next round.
        ASSERT_EQ(node.script(c.program, "stop").code, 0);
        for (const Name& name : names) {
            const QByteArray path = QFile::encodeName(node.path(QLatin1String(name.dir))) + '/' + name.name;
            const struct stat info = statOf(QFile::decodeName(path));
            if (name.held && (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode))) {
                EXPECT_EQ(::unlink(path.constData()), 0) << path.constData();
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EachDaemonAndChange, DaemonSwapRaceTest, ::testing::Range(0, int(std::size(kCases))),
                         [](const ::testing::TestParamInfo<int>& info) {
                             const Case& c = kCases[info.param];
                             return std::string(c.program) +
                                    (c.change == LineTakenAway ? "_LineTakenAway" : "_GivenToNobody");
                         });

// The take-back of an earlier recipe's var/db, whose user swaps the names of
// the databases it was given, and files of its own, with links to root's
// files while root's restart by the README's recipe takes var/db back; and
// again, var/db and what is left of the databases given to that user anew.
class DaemonSwapRaceTakeBackTest : public DaemonStore::StoreNodeTest
{
protected:
    RootsFiles roots;
};

TEST_F(DaemonSwapRaceTakeBackTest, TheTakeBackChangesNoFileOfRootsThroughASwappedName)
{
    ASSERT_TRUE(roots.isValid());
    oneJobOfRootsTaskd();
    std::vector<Name> names;
    for (const char* database : {"nca.db", "statistics.db", "pagecache_purge.db", "deployment.db", "jobqueue.db"})
        for (const char* suffix : {"", "-journal"})
            names.push_back({"var/db", QByteArray(database) + suffix, false});
    for (int n = 0; n < 50; ++n)
        names.push_back({"var/db", "notes-" + QByteArray::number(n), false});
    for (int round = 1; round <= Rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The earlier recipe, on what the swaps left of the databases (a
        // database that was a link when var/db was taken back was moved
        // aside).
        node.declare("taskd=www-data\n");
        ASSERT_TRUE(node.runLines({QStringLiteral("chown www-data \"$0\"/var/db && for db in \"$0\"/var/db/*.db; do "
                                                  "[ ! -e \"$db\" ] || chown www-data \"$db\" || exit; done")
                                       .replace(QLatin1String("$0"), node.root())}));
        Swapper swapper(node, names, roots);
        ASSERT_TRUE(swapper.ready());
        const ScriptRun restart = theReadmeRecipe();
        EXPECT_EQ(swapper.stop(), 0) << "the swapper made no exchange";
        ASSERT_TRUE(roots.unchanged()) << restart.said.constData();
        EXPECT_EQ(statOf(node.path("var/db")).st_uid, 0u) << restart.said.constData();
        ASSERT_EQ(node.script("taskd", "stop").code, 0);
    }
}
} // namespace
