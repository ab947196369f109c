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
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using DaemonStore::StoreNode;
using DaemonStore::statOf;
using DaemonStore::uidOf;

class DaemonStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!StoreNode::possible())
            GTEST_SKIP() << "needs root and the web server's user www-data";
        ASSERT_TRUE(node.ready());
    }

    /// Root's start of a daemon not running: one line, its pid.
    void expectStarted(const char* program, const ScriptRun& run) const
    {
        EXPECT_EQ(run.code, 0) << run.said.constData();
        EXPECT_TRUE(run.said.contains(QByteArray(program) + " started (pid ")) << run.said.constData();
    }

    /// taskd, started by root before any declaration, with one job in
    /// var/db/jobqueue.db; stopped.
    void oneJobOfRootsTaskd()
    {
        expectStarted("taskd", node.script("taskd", "start"));
        ASSERT_EQ(node.storeJob(), "1");
        ASSERT_EQ(node.script("taskd", "stop").code, 0);
        ASSERT_TRUE(S_ISREG(statOf(node.path("var/db/jobqueue.db")).st_mode));
    }

    /// The README's lines that run taskd as the web server's user.
    QStringList readme() const
    {
        return TestInstallation::readmeLines(QStringLiteral("kovo_daemon_users.conf"), node.root());
    }

    /// The lines an earlier README gave for it, but the restart: var/db and
    /// its databases, and the database settings' group, to that user.
    ::testing::AssertionResult theEarlierRecipe() const
    {
        node.declare("taskd=www-data\n");
        return node.runLines({QStringLiteral("chown www-data \"%1\"/var/db \"%1\"/var/db/*.db").arg(node.root()),
                              QStringLiteral("chgrp www-data \"%1\"/etc/kovo_database.ini").arg(node.root())});
    }

    StoreNode node;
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
    ASSERT_TRUE(node.runLines(readme()));
    EXPECT_EQ(node.storeJob(), "2");

    // The line gone: root's restart runs taskd as root, on the same store,
    // which is root's now.
    node.declare("");
    expectStarted("taskd", node.script("taskd", "restart"));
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
    EXPECT_EQ(statOf(node.path("var/db/stolen.db")).st_mode, 0u);
    EXPECT_EQ(statOf(node.path("var/db/eventd")).st_mode, 0u) << "a folder no daemon made passes for eventd's";
    EXPECT_TRUE(S_ISREG(statOf(node.path("var/db/notes")).st_mode));
    EXPECT_EQ(statOf(node.path("tmp/jobqueue.db")).st_mode, 0u) << "the store went through the link";
    const struct stat shm = statOf(node.path("var/db/taskd/jobqueue.db-shm"));
    EXPECT_TRUE(shm.st_mode == 0 || S_ISREG(shm.st_mode));
    // The database settings' group that recipe gave stays: the README has it
    // given back by hand.
    ASSERT_EQ(::chown(QFile::encodeName(node.path("etc/kovo_database.ini")).constData(), uid_t(-1), 0), 0);
    node.expectTheWebServersUserHasTheJobStoreAlone();
    ASSERT_EQ(node.script("taskd", "stop").code, 0);
    EXPECT_EQ(node.jobIds(), (QStringList{"1", "2"}));

    // And with the line gone, root's taskd keeps them.
    node.declare("");
    expectStarted("taskd", node.script("taskd", "start"));
    EXPECT_EQ(uidOf(node.daemonPid("taskd")), 0);
    EXPECT_EQ(node.storeJob(), "3");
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
    // A hard link that the user an earlier recipe gave var/db made to a
    // database it was given, nca.db.
    {"AHardLinkLeftInVarDb",
     [](const StoreNode& node) {
         const QByteArray db = QFile::encodeName(node.path("var/db"));
         ASSERT_TRUE(node.runLines({QStringLiteral("chown www-data \"%1\"/var/db \"%1\"/var/db/*.db").arg(node.root())}));
         ASSERT_EQ(node.asWebServersUser([&] {
             return ::link((db + "/nca.db").constData(), (db + "/jobqueue.db-journal").constData()) == 0 ? 0 : 1;
         }),
                   0);
     },
     "has 2 hard links",
     [](const StoreNode& node) {
         ASSERT_EQ(::unlink(QFile::encodeName(node.path("var/db/jobqueue.db-journal")).constData()), 0);
     }},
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
