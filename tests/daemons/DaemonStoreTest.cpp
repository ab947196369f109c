// A daemon declared for a user of its own gets its own databases alone: root's
// start keeps them in a folder of the daemon's in var/db, which that user may
// write, while var/db and every other daemon's database stay root's. The
// README's recipe for taskd, an installation that an earlier recipe gave
// var/db and its databases (with what that user could leave there), a
// declaration that goes and comes back, and eventd's databases.
#include "DaemonStoreNode.h"
#include "TestWait.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <functional>
#include <iterator>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{
using DaemonStore::bashQuoted;
using DaemonStore::StoreNode;
using DaemonStore::statOf;
using DaemonStore::uidOf;

/// What lstat says of a path given as bytes (a name of any byte); st_mode 0
/// when there is nothing at it.
struct stat statOfBytes(const QByteArray& path)
{
    struct stat info = {};
    if (::lstat(path.constData(), &info) != 0)
        info.st_mode = 0;
    return info;
}

/// What a process of another user can put at a name: each true when made.
bool fileAt(const QByteArray& path)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    return fd >= 0 && ::close(fd) == 0;
}
bool fifoAt(const QByteArray& path)
{
    return ::mkfifo(path.constData(), 0666) == 0;
}
bool linkAt(const QByteArray& path, const char* target)
{
    return ::symlink(target, path.constData()) == 0;
}
/// A folder open to everyone, with a file in it.
bool folderAt(const QByteArray& path)
{
    return ::mkdir(path.constData(), 0777) == 0 && ::chmod(path.constData(), 0777) == 0 && fileAt(path + "/inside");
}
bool socketAt(const QByteArray& path)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (size_t(path.size()) >= sizeof(address.sun_path))
        return false;
    std::copy(path.constBegin(), path.constEnd(), address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    if (fd >= 0)
        ::close(fd);
    return bound;
}

class DaemonStoreTest : public DaemonStore::StoreNodeTest
{
protected:
    static constexpr int Jobs = 40;
    /// The databases of the node that the earlier recipe gave that user,
    /// which root's start takes back as new files; the job queue's store,
    /// which goes on into taskd's folder of that user, moves as it is.
    const std::vector<QByteArray> recipesDatabases = {"deployment.db", "nca.db", "pagecache_purge.db", "statistics.db"};

    /// An installation of the earlier recipe as its operator has one: root's
    /// taskd with 40 jobs, stopped, then that recipe.
    void fortyJobsUnderTheEarlierRecipe()
    {
        expectStarted("taskd", node.script("taskd", "start"));
        for (int job = 1; job <= Jobs; ++job)
            ASSERT_EQ(node.storeJob(), QByteArray::number(job));
        ASSERT_EQ(node.script("taskd", "stop").code, 0);
        ASSERT_TRUE(theEarlierRecipe());
        ASSERT_EQ(statOf(node.path("var/db")).st_uid, node.webUid());
        ASSERT_EQ(statOf(node.path("var/db/jobqueue.db")).st_uid, node.webUid());
    }

    /// The node agent's database, the statistics and the purge rules as a
    /// fresh installation has them (root's, root's group's, 0660, one link),
    /// with nothing at their -journal, -wal and -shm but such a file, and
    /// root writes each.
    void expectRootsDatabasesFresh() const
    {
        for (const char* name : {"nca.db", "statistics.db", "pagecache_purge.db"}) {
            const QString file = node.path("var/db/") + QLatin1String(name);
            const struct stat info = statOf(file);
            EXPECT_TRUE(S_ISREG(info.st_mode)) << name;
            EXPECT_EQ(info.st_uid, 0u) << name;
            EXPECT_EQ(info.st_gid, 0u) << name;
            EXPECT_EQ(info.st_mode & 07777, 0660u) << name;
            EXPECT_EQ(info.st_nlink, 1u) << name;
            for (const char* suffix : {"-journal", "-wal", "-shm"}) {
                const struct stat beside = statOf(file + QLatin1String(suffix));
                EXPECT_TRUE(beside.st_mode == 0 ||
                            (S_ISREG(beside.st_mode) && beside.st_uid == 0 && beside.st_nlink == 1))
                    << name << suffix;
            }
            QString error;
            EXPECT_TRUE(TestSqlScript::execOnSqliteFile(file, QStringLiteral("CREATE TABLE taken_back (x)"), &error) &&
                        TestSqlScript::execOnSqliteFile(file, QStringLiteral("DROP TABLE taken_back"), &error))
                << "root cannot write " << name << ": " << error.toStdString();
        }
    }

    /// What root's start took back from var/db, all in the one folder it
    /// made there, root's alone: the names moved aside as no database of the
    /// installation (`planted`), named in the one line that names that
    /// folder (each bashQuoted), and the files of the databases that went
    /// back to the owner as new files (`replaced`), which one line names too.
    /// No such folder or line when there is neither.
    void expectTakenBack(const QByteArray& said, const std::vector<QByteArray>& planted,
                         const std::vector<QByteArray>& replaced) const
    {
        const QStringList folders = node.takenBack();
        if (planted.empty() && replaced.empty()) {
            EXPECT_TRUE(folders.isEmpty()) << folders.join(' ').toStdString();
            EXPECT_FALSE(said.contains("moved aside")) << said.constData();
            EXPECT_FALSE(said.contains("took back")) << said.constData();
            return;
        }
        ASSERT_EQ(folders.size(), 1) << folders.join(' ').toStdString();
        const QByteArray folder = QFile::encodeName(node.path("var/db/") + folders.first());
        const struct stat info = statOfBytes(folder);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        QList<QByteArray> naming;
        QByteArray movedLine;
        QByteArray newFilesLine;
        for (const QByteArray& line : said.split('\n')) {
            if (line.contains(folder))
                naming << line;
            if (line.startsWith("moved aside from "))
                movedLine = line;
            if (line.startsWith("took back "))
                newFilesLine = line;
        }
        ASSERT_EQ(naming.size(), 1) << said.constData();
        EXPECT_EQ(naming.first(), planted.empty() ? newFilesLine : movedLine) << said.constData();
        EXPECT_EQ(movedLine.isEmpty(), planted.empty()) << said.constData();
        EXPECT_EQ(newFilesLine.isEmpty(), replaced.empty()) << said.constData();
        const QByteArray db = QFile::encodeName(node.path("var/db"));
        for (const QByteArray& name : planted) {
            const QByteArray shown = bashQuoted(name);
            EXPECT_EQ(statOfBytes(db + '/' + name).st_mode, 0u) << shown.constData();
            EXPECT_NE(statOfBytes(folder + '/' + name).st_mode, 0u) << shown.constData();
            EXPECT_TRUE(movedLine.contains(shown)) << shown.constData() << " in " << movedLine.constData();
        }
        // The files they were, that user's still, beside them.
        for (const QByteArray& name : replaced) {
            const struct stat old = statOfBytes(folder + '/' + name);
            EXPECT_TRUE(S_ISREG(old.st_mode)) << name.constData();
            EXPECT_EQ(old.st_uid, node.webUid()) << name.constData();
            EXPECT_TRUE(newFilesLine.contains(bashQuoted(name))) << name.constData() << " in " << newFilesLine.constData();
        }
    }
};

TEST_F(DaemonStoreTest, TheReadmeRecipeGivesTheWebServersUserTaskdsStoreAndNoOtherDatabase)
{
    oneJobOfRootsTaskd();
    ASSERT_TRUE(node.runLines(readme()));
    const qint64 taskd = node.daemonPid("taskd");
    ASSERT_GT(taskd, 0);
    EXPECT_EQ(uidOf(taskd), qint64(node.webUid()));
    // It stores jobs, beside the one it had.
    EXPECT_EQ(node.storeJob(), "2");
    node.expectVarDbTheOwnersButTaskdsStore();
    node.expectTheWebServersUserHasTheJobStoreAlone();
    ASSERT_EQ(node.script("taskd", "stop").code, 0);
    EXPECT_EQ(node.jobIds(), (QStringList{"1", "2"}));
    EXPECT_TRUE(node.database("jobqueue.db").endsWith(QLatin1String("/var/db/taskd/jobqueue.db")));
}

// The recipe's taskd says nothing an operator must look into: its own
// settings' SQLite line is taken as written, and that it writes no insights
// (statistics.db is the owner's) is said once a start, not at every pass.
TEST_F(DaemonStoreTest, TheReadmeRecipesTaskdStartsWithoutWarningOrError)
{
    // A pass every second, each of them logged, and a job: the passes go as
    // far as they would go with jobs to analyse.
    TestFiles::setIniDirectives(node.path("etc/taskd.ini"), {{"kovo_jobqueue.pulse.stats_interval", "1"},
                                                            {"kovo_jobqueue.daemon.log_verbosity_level", "5"}});
    ASSERT_TRUE(node.runLines(readme()));
    ASSERT_EQ(uidOf(node.daemonPid("taskd")), qint64(node.webUid()));
    EXPECT_EQ(node.storeJob(), "1");
    const auto log = [&] { return QString::fromUtf8(node.installation().readFile(QStringLiteral("var/log/taskd.log"))); };
    const QString skipped = QStringLiteral("JqStatsReporter: insights are not written");
    const QString analysed = QStringLiteral("JqStatsReporter: checking time for insights");
    const auto passes = [&] {
        const QString text = log();
        return text.count(skipped) + text.count(analysed);
    };
    ASSERT_TRUE(TestWait::waitUntil([&] { return passes() >= 3; }, DaemonStore::WaitMs)) << log().toStdString();
    expectStarted("taskd", node.script("taskd", "restart"));
    const int before = passes();
    ASSERT_TRUE(TestWait::waitUntil([&] { return passes() >= before + 3; }, DaemonStore::WaitMs))
        << log().toStdString();
    EXPECT_EQ(log().count(analysed), 0) << "a pass went on to the insights";

    const QStringList lines = log().split(QLatin1Char('\n'));
    EXPECT_TRUE(lines.filter(QStringLiteral(" WARNING] ")).isEmpty()) << log().toStdString();
    EXPECT_TRUE(lines.filter(QStringLiteral(" ERROR] ")).isEmpty()) << log().toStdString();
    const QString said = QStringLiteral(" NOTICE] Job queue insights are not written: %1 is root's, and taskd runs as "
                                        "www-data")
                             .arg(node.path("var/db/statistics.db"));
    EXPECT_EQ(lines.filter(said).size(), 2) << "once a start: " << log().toStdString();
    EXPECT_EQ(lines.filter(QStringLiteral("statistics.db")).size(), 2) << log().toStdString();
    EXPECT_EQ(statOf(node.path("var/db/statistics.db-journal")).st_mode, 0u);
}

TEST_F(DaemonStoreTest, TheStoreStaysInItsFolderWhenTheDeclarationGoesAndComesBack)
{
    oneJobOfRootsTaskd();
    const QByteArray others = "# the node's own lines\n";
    node.declare(others);
    ASSERT_TRUE(node.runLines(readme()));
    EXPECT_EQ(node.storeJob(), "2");

    // The line taken out as the README says: root's restart runs taskd as
    // root, on the same store, which is root's now; the other lines stay.
    QStringList takeOut = TestInstallation::readmeLines(QStringLiteral("/^taskd=/d"), node.root());
    ASSERT_EQ(takeOut.size(), 2) << takeOut.join('\n').toStdString();
    ASSERT_TRUE(takeOut.last().endsWith(QLatin1String("/bin/taskd.sh restart"))) << takeOut.last().toStdString();
    const QString restart = takeOut.takeLast();
    ASSERT_TRUE(node.runLines(takeOut));
    const QString conf = node.path("etc/kovo_daemon_users.conf");
    EXPECT_EQ(TestFiles::read(conf), others);
    EXPECT_EQ(statOf(conf).st_uid, 0u);
    EXPECT_EQ(statOf(conf).st_mode & 07777, 0644u);
    expectStarted("taskd", StoreNode::shell({QStringLiteral("bash"), QStringLiteral("-c"), restart}));
    const qint64 taskd = node.daemonPid("taskd");
    ASSERT_GT(taskd, 0);
    EXPECT_EQ(uidOf(taskd), 0);
    EXPECT_EQ(node.storeJob(), "3");
    const struct stat store = statOf(node.path("var/db/taskd"));
    ASSERT_TRUE(S_ISDIR(store.st_mode));
    EXPECT_EQ(store.st_uid, 0u);
    EXPECT_EQ(store.st_mode & 07777, 0700u);
    for (const QString& name : QDir(node.path("var/db/taskd")).entryList(QDir::Files))
        EXPECT_EQ(statOf(node.path("var/db/taskd/") + name).st_uid, 0u) << name.toStdString();
    EXPECT_EQ(statOf(node.path("var/db/jobqueue.db")).st_mode, 0u);
    ASSERT_EQ(node.script("taskd", "stop").code, 0);
    EXPECT_EQ(node.jobIds(), (QStringList{"1", "2", "3"}));

    // Declared again: the folder goes back to that user, jobs and all.
    ASSERT_TRUE(node.runLines(readme()));
    EXPECT_EQ(uidOf(node.daemonPid("taskd")), qint64(node.webUid()));
    EXPECT_EQ(node.storeJob(), "4");
    node.expectVarDbTheOwnersButTaskdsStore();
    ASSERT_EQ(node.script("taskd", "stop").code, 0);
    EXPECT_EQ(node.jobIds(), (QStringList{"1", "2", "3", "4"}));
}

// var/db the web server's user's, by the earlier recipe, and what that user
// could leave in it meanwhile: a link at a database's name, a FIFO at one of
// the store's names, a link where taskd's folder goes, a folder where
// eventd's goes (a link to nca.db for its monitor.db), a file of its own.
TEST_F(DaemonStoreTest, AnInstallationOfTheEarlierRecipeKeepsItsJobsAndGetsVarDbBack)
{
    oneJobOfRootsTaskd();
    ASSERT_TRUE(theEarlierRecipe());
    ASSERT_EQ(statOf(node.path("var/db")).st_uid, node.webUid());
    ASSERT_EQ(statOf(node.path("var/db/nca.db")).st_uid, node.webUid());
    const QByteArray db = QFile::encodeName(node.path("var/db"));
    ASSERT_EQ(node.asWebServersUser([&] {
        const bool planted = ::symlink("../../etc/kovo_database.ini", (db + "/stolen.db").constData()) == 0 &&
                             ::mkfifo((db + "/jobqueue.db-shm").constData(), 0600) == 0 &&
                             ::symlink("../../tmp", (db + "/taskd").constData()) == 0 &&
                             ::mkdir((db + "/eventd").constData(), 0755) == 0 &&
                             ::symlink("../nca.db", (db + "/eventd/monitor.db").constData()) == 0 &&
                             ::close(::open((db + "/notes").constData(), O_WRONLY | O_CREAT, 0600)) == 0;
        return planted ? 0 : 1;
    }),
              0);

    // Root's restart: taskd as that user on the jobs it had, in its folder.
    const ScriptRun restart = node.script("taskd", "restart");
    expectStarted("taskd", restart);
    EXPECT_EQ(uidOf(node.daemonPid("taskd")), qint64(node.webUid()));
    EXPECT_EQ(node.storeJob(), "2");
    node.expectVarDbTheOwnersButTaskdsStore();
    // What is no database of the installation is moved aside, whole, and
    // named; a folder no daemon made does not pass for eventd's; the
    // databases are new files of the owner's, the old ones beside them.
    expectTakenBack(restart.said, {"stolen.db", "jobqueue.db-shm", "eventd", "notes"}, recipesDatabases);
    const QString aside = node.path("var/db/") + node.takenBack().value(0);
    EXPECT_TRUE(S_ISLNK(statOf(aside + QStringLiteral("/eventd/monitor.db")).st_mode));
    EXPECT_TRUE(S_ISLNK(statOf(aside + QStringLiteral("/taskd")).st_mode)) << "the link where taskd's folder goes";
    EXPECT_EQ(statOf(node.path("tmp/jobqueue.db")).st_mode, 0u) << "the store went through the link";
    const struct stat shm = statOf(node.path("var/db/taskd/jobqueue.db-shm"));
    EXPECT_TRUE(shm.st_mode == 0 || S_ISREG(shm.st_mode));
    // The database settings' group that recipe gave stays, and the start
    // says how to give it back.
    const QString settings = node.path("etc/kovo_database.ini");
    EXPECT_TRUE(restart.said.contains(
        QStringLiteral("%1 still has the group www-data that an earlier recipe gave it, whose users may read the "
                       "database settings: give it the installation's group back with chgrp root %1\n")
            .arg(settings)
            .toUtf8()))
        << restart.said.constData();
    ASSERT_TRUE(node.runLines({QStringLiteral("chgrp root %1").arg(settings)}));
    node.expectTheWebServersUserHasTheJobStoreAlone();
    ASSERT_EQ(node.script("taskd", "stop").code, 0);
    EXPECT_EQ(node.jobIds(), (QStringList{"1", "2"}));

    // And with the line gone, root's taskd keeps them.
    node.declare("");
    expectStarted("taskd", node.script("taskd", "start"));
    EXPECT_EQ(uidOf(node.daemonPid("taskd")), 0);
    EXPECT_EQ(node.storeJob(), "3");
}

// Whatever a process of the web server's user (still the owner of var/db and
// its databases) does there before root's restart by the README's recipe, on
// an installation of the earlier recipe with 40 jobs, can do nothing to root
// or to the data: every name is taken exactly as it is, the databases keep
// their names and get the form a fresh installation gives them, and what is
// no database of the installation is moved aside and named.
struct Leftover
{
    const char* name;
    /// What that user (or another, where var/db lets it) does in var/db:
    /// false when it could not.
    std::function<bool(const StoreNode&, const QByteArray& db)> make;
    /// The names it leaves there.
    std::vector<QByteArray> left;
};

/// `body` run by a process of the web server's user.
bool asTheWebServersUser(const StoreNode& node, const std::function<bool()>& body)
{
    return node.asWebServersUser([&] { return body() ? 0 : 1; }) == 0;
}

/// Where SQLite looks for a database's journal, log and shared memory:
/// beside the node agent's database and the statistics (which stay in
/// var/db) and the job store (which moves).
const std::vector<QByteArray> kJournalNames = {"nca.db-journal",        "nca.db-wal",        "nca.db-shm",
                                               "statistics.db-journal", "statistics.db-wal", "pagecache_purge.db-shm",
                                               "jobqueue.db-wal"};

/// `plant` at each of those names, by the web server's user.
std::function<bool(const StoreNode&, const QByteArray&)>
atEveryJournalName(const std::function<bool(const QByteArray&)>& plant)
{
    return [plant](const StoreNode& node, const QByteArray& db) {
        return asTheWebServersUser(node, [&] {
            for (const QByteArray& name : kJournalNames)
                if (!plant(db + '/' + name))
                    return false;
            return true;
        });
    };
}

const Leftover kLeftovers[] = {
    {"DatabasesOpenedToEveryone",
     [](const StoreNode& node, const QByteArray& db) {
         return asTheWebServersUser(node, [&] {
             return ::chmod((db + "/nca.db").constData(), 0666) == 0 &&
                    ::chmod((db + "/statistics.db").constData(), 0666) == 0 &&
                    ::chmod((db + "/pagecache_purge.db").constData(), 0666) == 0;
         });
     },
     {}},
    // A reader that drops a trailing blank takes these for the databases.
    {"DatabaseNamesWithATrailingBlank",
     [](const StoreNode& node, const QByteArray& db) {
         return asTheWebServersUser(node,
                                    [&] { return fifoAt(db + "/jobqueue.db ") && linkAt(db + "/nca.db ", "nca.db"); });
     },
     {"jobqueue.db ", "nca.db "}},
    {"JournalsAsFolders", atEveryJournalName(folderAt), kJournalNames},
    {"JournalsAsFifos", atEveryJournalName(fifoAt), kJournalNames},
    {"JournalsAsLinks",
     atEveryJournalName([](const QByteArray& path) { return linkAt(path, "../../etc/kovo_database.ini"); }),
     kJournalNames},
    // var/db open to everyone: another user's names there go too, and a
    // journal of that user's beside a database of the web server's user is
    // no journal of its (its database's user's goes to root with it).
    {"VarDbOpenedToEveryone",
     [](const StoreNode& node, const QByteArray& db) {
         const bool opened = asTheWebServersUser(
             node, [&] { return ::chmod(db.constData(), 0777) == 0 && fileAt(db + "/nca.db-journal"); });
         const int another = node.asUser("nobody", [&] {
             const bool made =
                 fileAt(db + "/notes") && fifoAt(db + "/nca.db-wal") && fileAt(db + "/statistics.db-journal");
             return made ? 0 : 1;
         });
         return opened && another == 0;
     },
     {"notes", "nca.db-wal", "statistics.db-journal"}},
    {"NamesWithABlankANewlineAndALeadingDash",
     [](const StoreNode& node, const QByteArray& db) {
         return asTheWebServersUser(node, [&] {
             return fileAt(db + "/a b") && fifoAt(db + "/nca.db\n") && folderAt(db + "/-rf") &&
                    linkAt(db + "/--", "nca.db") && fileAt(db + "/-nca.db") && fileAt(db + "/x\001\377y");
         });
     },
     {"a b", "nca.db\n", "-rf", "--", "-nca.db", "x\001\377y"}},
    {"ThingsOfItsOwn",
     [](const StoreNode& node, const QByteArray& db) {
         return asTheWebServersUser(node, [&] {
             return fileAt(db + "/notes") && folderAt(db + "/plans") && socketAt(db + "/sock") &&
                    linkAt(db + "/stolen.db", "../../etc/kovo_database.ini") && folderAt(db + "/.taken-back-1") &&
                    // Where root's start makes taskd's folder, with a job
                    // store of its own that would pass for the one moved.
                    ::mkdir((db + "/.taskd.store").constData(), 0700) == 0 && fileAt(db + "/.taskd.store/jobqueue.db");
         });
     },
     {"notes", "plans", "sock", "stolen.db", ".taken-back-1", ".taskd.store"}},
};

class DaemonStoreLeftoverTest : public DaemonStoreTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(DaemonStoreLeftoverTest, RootsRestartTakesVarDbBackWholeAndKeepsTheJobs)
{
    const Leftover& leftover = kLeftovers[GetParam()];
    fortyJobsUnderTheEarlierRecipe();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(leftover.make(node, QFile::encodeName(node.path("var/db"))));

    const ScriptRun restart = theReadmeRecipe();
    expectStarted("taskd", restart);
    EXPECT_EQ(uidOf(node.daemonPid("taskd")), qint64(node.webUid()));
    EXPECT_EQ(node.storeJob(), QByteArray::number(Jobs + 1));
    expectTakenBack(restart.said, leftover.left, recipesDatabases);
    expectRootsDatabasesFresh();
    node.expectVarDbTheOwnersButTaskdsStore();
    EXPECT_EQ(statOf(node.path("var/db")).st_gid, 0u);
    // The group the earlier recipe gave the database settings, given back
    // as the README says.
    ASSERT_EQ(::chown(QFile::encodeName(node.path("etc/kovo_database.ini")).constData(), uid_t(-1), 0), 0);
    node.expectTheWebServersUserHasTheJobStoreAlone();
    ASSERT_EQ(node.script("taskd", "stop").code, 0);
    EXPECT_EQ(node.jobIds().size(), Jobs + 1);
}

INSTANTIATE_TEST_SUITE_P(Leftovers, DaemonStoreLeftoverTest, ::testing::Range(0, int(std::size(kLeftovers))),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(kLeftovers[info.param].name);
                         });

// Other names that user made (hard links in the shared tmp/) of the node
// agent's database and of the job store reach nothing root's start gives
// on: the node agent's database taken back is a new file of the owner's, the
// old one, which that name still is, lies among what was moved aside, and
// what that user does through that name is nothing to root's; the job store,
// which goes on to that user, moves as it is, the other name still its own.
TEST_F(DaemonStoreTest, AnotherNameOfATakenBackDatabaseReachesNothingRootUses)
{
    fortyJobsUnderTheEarlierRecipe();
    if (HasFatalFailure())
        return;
    const QByteArray db = QFile::encodeName(node.path("var/db"));
    const QByteArray agents = QFile::encodeName(node.path("tmp/agent"));
    const QByteArray jobs = QFile::encodeName(node.path("tmp/jobs"));
    const struct stat store = statOf(node.path("var/db/jobqueue.db"));
    ASSERT_TRUE(asTheWebServersUser(node, [&] {
        return ::chmod(db.constData(), 0777) == 0 && ::chmod((db + "/nca.db").constData(), 0666) == 0 &&
               ::link((db + "/nca.db").constData(), agents.constData()) == 0 &&
               ::link((db + "/jobqueue.db").constData(), jobs.constData()) == 0 && fifoAt(db + "/jobqueue.db ") &&
               linkAt(db + "/nca.db ", "nca.db");
    }));

    const ScriptRun restart = theReadmeRecipe();
    expectStarted("taskd", restart);
    expectTakenBack(restart.said, {"jobqueue.db ", "nca.db "}, recipesDatabases);
    expectRootsDatabasesFresh();
    node.expectVarDbTheOwnersButTaskdsStore();
    const struct stat linked = statOfBytes(agents);
    const struct stat old = statOf(node.path("var/db/") + node.takenBack().value(0) + QStringLiteral("/nca.db"));
    EXPECT_EQ(linked.st_ino, old.st_ino);
    EXPECT_EQ(linked.st_nlink, 2u);
    EXPECT_NE(statOf(node.path("var/db/nca.db")).st_ino, linked.st_ino);
    const QString tasks = QStringLiteral("SELECT count(*) FROM NCA_TASKS");
    const QList<QStringList> rows = TestSqlScript::rowsOfSqliteFile(node.path("var/db/nca.db"), tasks);
    EXPECT_TRUE(asTheWebServersUser(node, [&] {
        const int fd = ::open(agents.constData(), O_WRONLY | O_TRUNC);
        return fd >= 0 && ::close(fd) == 0;
    }));
    EXPECT_EQ(TestSqlScript::rowsOfSqliteFile(node.path("var/db/nca.db"), tasks), rows);
    // The job store is the one that user had, that name and all.
    EXPECT_EQ(statOf(node.database("jobqueue.db")).st_ino, store.st_ino);
    EXPECT_EQ(statOfBytes(jobs).st_ino, store.st_ino);
    EXPECT_EQ(node.storeJob(), QByteArray::number(Jobs + 1));
    ASSERT_EQ(node.script("taskd", "stop").code, 0);
    EXPECT_EQ(node.jobIds().size(), Jobs + 1);
}

// What keeps root's start from giving taskd its store refuses the start, in
// one line that says why, and gives nobody anything; once the operator has
// put it right, the start goes on with the jobs.
struct Refusal
{
    const char* name;
    std::function<void(const StoreNode&)> make;
    const char* said;
    std::function<void(const StoreNode&)> fix;
};

const Refusal kRefusals[] = {
    // Another name of the store that root's own hand made: given to the
    // daemon's user, that name would be that user's file wherever it lies.
    {"AnotherNameOfTheStore",
     [](const StoreNode& node) {
         ASSERT_EQ(::link(QFile::encodeName(node.path("var/db/jobqueue.db")).constData(),
                          QFile::encodeName(node.path("var/jobs.db")).constData()),
                   0);
     },
     "has 2 hard links",
     [](const StoreNode& node) { ASSERT_EQ(::unlink(QFile::encodeName(node.path("var/jobs.db")).constData()), 0); }},
    {"VarDbWritableByTheWebServersGroup",
     [](const StoreNode& node) {
         const QByteArray db = QFile::encodeName(node.path("var/db"));
         ASSERT_EQ(::chown(db.constData(), uid_t(-1), node.webGid()), 0);
         ASSERT_EQ(::chmod(db.constData(), 01775), 0);
     },
     "may be changed by users other than root and the installation's owner",
     [](const StoreNode& node) { ASSERT_EQ(::chmod(QFile::encodeName(node.path("var/db")).constData(), 0755), 0); }},
    {"AFileAtTheFoldersName", [](const StoreNode& node) { TestFiles::write(node.path("var/db/taskd"), "x"); },
     "is not a directory of its own",
     [](const StoreNode& node) { ASSERT_TRUE(QFile::remove(node.path("var/db/taskd"))); }},
    // A folder of the store beside the store in var/db: which is in use?
    {"TheStoreBesideItsFolder", [](const StoreNode& node) { ASSERT_TRUE(QDir().mkpath(node.path("var/db/taskd"))); },
     "cannot tell the databases of taskd",
     [](const StoreNode& node) { ASSERT_TRUE(QDir().rmdir(node.path("var/db/taskd"))); }},
};

class DaemonStoreRefusalTest : public DaemonStoreTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(DaemonStoreRefusalTest, RefusesTheStartInOneLineAndGoesOnOncePutRight)
{
    const Refusal& r = kRefusals[GetParam()];
    oneJobOfRootsTaskd();
    node.declare("taskd=www-data\n");
    r.make(node);
    if (HasFatalFailure())
        return;
    const ScriptRun refused = node.script("taskd", "start");
    EXPECT_EQ(refused.code, 1) << refused.said.constData();
    EXPECT_EQ(refused.said.count('\n'), 1) << refused.said.constData();
    EXPECT_TRUE(refused.said.contains(r.said)) << refused.said.constData();
    EXPECT_EQ(node.daemonPid("taskd"), 0);
    // The store stayed where it was, and went to nobody.
    EXPECT_TRUE(S_ISREG(statOf(node.path("var/db/jobqueue.db")).st_mode));
    EXPECT_NE(statOf(node.path("var/db/taskd")).st_uid, node.webUid());

    r.fix(node);
    expectStarted("taskd", node.script("taskd", "start"));
    EXPECT_EQ(uidOf(node.daemonPid("taskd")), qint64(node.webUid()));
    node.expectVarDbTheOwnersButTaskdsStore();
    ASSERT_EQ(node.script("taskd", "stop").code, 0);
    EXPECT_EQ(node.jobIds(), QStringList{"1"});
}

INSTANTIATE_TEST_SUITE_P(Refusals, DaemonStoreRefusalTest, ::testing::Range(0, int(std::size(kRefusals))),
                         [](const ::testing::TestParamInfo<int>& info) { return std::string(kRefusals[info.param].name); });

// eventd declared so: its databases go to its own folder, which the web
// server's group may read (the issues module reads them there).
TEST_F(DaemonStoreTest, EventdOfTheWebServersUserKeepsItsDatabasesInItsFolder)
{
    expectStarted("eventd", node.script("eventd", "start"));
    ASSERT_EQ(node.script("eventd", "stop").code, 0);
    ASSERT_TRUE(S_ISREG(statOf(node.path("var/db/monitor.db")).st_mode));
    node.declare("eventd=www-data\n");
    // eventd has no database settings of its own: it reads the installation's.
    ASSERT_EQ(::chown(QFile::encodeName(node.path("etc/kovo_database.ini")).constData(), uid_t(-1), node.webGid()), 0);
    expectStarted("eventd", node.script("eventd", "start"));
    EXPECT_EQ(uidOf(node.daemonPid("Eventd")), qint64(node.webUid()));
    const struct stat store = statOf(node.path("var/db/eventd"));
    ASSERT_TRUE(S_ISDIR(store.st_mode));
    EXPECT_EQ(store.st_uid, node.webUid());
    EXPECT_EQ(store.st_gid, node.webGid());
    EXPECT_EQ(store.st_mode & 07777, 0750u);
    for (const char* name : {"monitor.db", "calltrace.db"}) {
        EXPECT_EQ(statOf(node.path("var/db/") + QLatin1String(name)).st_mode, 0u) << name;
        const struct stat file = statOf(node.database(name));
        EXPECT_TRUE(S_ISREG(file.st_mode)) << name;
        EXPECT_EQ(file.st_uid, node.webUid()) << name;
        EXPECT_EQ(file.st_gid, node.webGid()) << name;
    }
    EXPECT_FALSE(TestSqlScript::rowsOfSqliteFile(node.database("monitor.db"),
                                                 QStringLiteral("SELECT count(*) FROM sqlite_master"))
                     .isEmpty());
    EXPECT_EQ(statOf(node.path("var/db")).st_uid, 0u);
    EXPECT_EQ(statOf(node.path("var/db/nca.db")).st_uid, 0u);
}
} // namespace
