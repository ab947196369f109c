// What another user wrote stays that user's when root takes a database back:
// each database that goes back to root or the owner is made anew from the
// installation's own schema with the rows of its tables, read by a process
// of that user's, so that a trigger, view or table of that user's is in no
// file of root's (nca.db and statistics.db of an earlier recipe's var/db, a
// declared eventd's store after its line goes); a database is never
// exchanged under a process that holds it (a writer committing in a loop, a
// running taskd of that user's: every committed row is in the file root
// then uses, or the start refuses naming the writer); a byte or two of that
// user's (a journal, a file at a database's name) does not stop the start;
// an access list that user set on var/db or a database gives it no right to
// root's files; a full disk is said as such, and a refused start leaves
// every file as it was.
#include "DaemonStoreNode.h"
#include "KovoDbFiles.h"
#include "OtherUserSqliteWriter.h"

#include <gtest/gtest.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <map>
#include <tuple>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace
{
using DaemonStore::statOf;
using DaemonStore::StoreNode;
using DaemonStore::uidOf;

/// Each table's rows, as texts, sorted.
using Rows = std::map<QString, QList<QStringList>>;

/// The kinds and names a file's schema holds (SQLite's own left out).
QStringList schemaOf(const QString& file)
{
    QStringList names;
    for (const QStringList& row : TestSqlScript::rowsOfSqliteFile(
             file, QStringLiteral("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite%' ORDER BY type, name")))
        names << row.join(QLatin1Char(' '));
    return names;
}

/// The schema a fresh installation makes `database` with: the shipped
/// scripts the installation's table names, run as the install step runs
/// them (the sqlite3 shell).
QStringList freshSchemaOf(const char* database)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("fresh.db"));
    for (const QString& script : KovoDbFiles::find(QLatin1String(database))->scripts) {
        QProcess shell;
        shell.setStandardInputFile(TestSqlScript::shippedScript(script));
        shell.start(QStringLiteral("sqlite3"), {QStringLiteral("-bail"), file});
        EXPECT_TRUE(shell.waitForFinished(60000) && shell.exitCode() == 0) << script.toStdString() << ": "
                                                                             << shell.readAllStandardError().constData();
    }
    return schemaOf(file);
}

/// The rows of `tables` in `file`.
Rows rowsOf(const QString& file, const QStringList& tables)
{
    Rows rows;
    for (const QString& table : tables) {
        QList<QStringList> found =
            TestSqlScript::rowsOfSqliteFile(file, QStringLiteral("SELECT * FROM \"%1\"").arg(table));
        std::sort(found.begin(), found.end());
        rows[table] = found;
    }
    return rows;
}

/// The tables of a schema (schemaOf's "table <name>" entries).
QStringList tablesOf(const QStringList& schema)
{
    QStringList tables;
    for (const QString& entry : schema)
        if (entry.startsWith(QLatin1String("table ")))
            tables << entry.mid(6);
    return tables;
}

/// Every row of `before` in `after`, table by table.
::testing::AssertionResult everyRowKept(const Rows& before, const Rows& after)
{
    for (const auto& [table, rows] : before) {
        const QList<QStringList> now = after.count(table) ? after.at(table) : QList<QStringList>();
        for (const QStringList& row : rows)
            if (!now.contains(row))
                return ::testing::AssertionFailure() << table.toStdString() << " lost " << row.join('|').toStdString();
    }
    return ::testing::AssertionSuccess();
}

/// Statements of the web server's user's own in a database it may write.
bool plant(const QString& file, const QStringList& statements)
{
    OtherUserSqliteWriter writer(file, statements);
    return writer.ready() && writer.release() == 0;
}

/// The line of a start's output that starts with `start`.
QByteArray lineStarting(const QByteArray& said, const QByteArray& start)
{
    for (const QByteArray& line : said.split('\n'))
        if (line.startsWith(start))
            return line;
    return QByteArray();
}

/// Bytes, owner and mode of every name in a folder, to compare.
std::map<QString, std::string> stateOf(const QString& dir)
{
    std::map<QString, std::string> state;
    for (const QString& name : QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString path = dir + QLatin1Char('/') + name;
        const struct stat info = statOf(path);
        state[name] = std::to_string(info.st_uid) + ' ' + std::to_string(info.st_mode) + ' ' + std::to_string(info.st_ino) +
                      ' ' + QCryptographicHash::hash(TestFiles::read(path), QCryptographicHash::Sha1).toHex().toStdString();
    }
    return state;
}

class DaemonTakeBackTest : public DaemonStore::StoreNodeTest
{
protected:
    const QString nca = node.path("var/db/nca.db");
    const QString statistics = node.path("var/db/statistics.db");

    /// The node agent's tasks the GUI queued, three of them.
    static QStringList someTasks()
    {
        return {QStringLiteral("INSERT INTO NCA_TASKS (NODE_ID, TASK_ID, EXTRA_DATA) VALUES (0, 26, 'one')"),
                QStringLiteral("INSERT INTO NCA_TASKS (NODE_ID, TASK_ID, EXTRA_DATA) VALUES (0, 27, x'00ff')"),
                QStringLiteral("INSERT INTO NCA_TASKS (NODE_ID, TASK_ID, EXTRA_DATA) VALUES (0, 28, NULL)")};
    }
    /// What that user adds of its own: a table, a trigger on the table
    /// root's agent writes at every start, a view of a query that never ends,
    /// an index.
    static QStringList itsOwn(const char* table)
    {
        return {QStringLiteral("CREATE TABLE planted (x)"),
                QStringLiteral("CREATE TRIGGER spy AFTER INSERT ON %1 BEGIN INSERT INTO planted VALUES (1); END").arg(table),
                QStringLiteral("CREATE VIEW loop AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                               "SELECT x FROM c"),
                QStringLiteral("CREATE INDEX planted_x ON planted (x)")};
    }
    /// The database's schema is a fresh installation's, every row of `before` kept.
    void expectMadeAnew(const QString& file, const char* database, const Rows& before) const
    {
        const QStringList fresh = freshSchemaOf(database);
        EXPECT_EQ(schemaOf(file).join('\n').toStdString(), fresh.join('\n').toStdString()) << database;
        EXPECT_TRUE(everyRowKept(before, rowsOf(file, tablesOf(fresh)))) << database;
    }
};

TEST_F(DaemonTakeBackTest, WhatThatUserAddedToTheNodesDatabasesIsInNoFileOfRoots)
{
    oneJobOfRootsTaskd();
    ASSERT_TRUE(theEarlierRecipe());
    ASSERT_TRUE(plant(nca, someTasks() + itsOwn("NCA_NODES")));
    ASSERT_TRUE(plant(statistics, QStringList{QStringLiteral("CREATE TABLE planted (x)"),
                                              QStringLiteral("CREATE TRIGGER spy AFTER INSERT ON planted BEGIN "
                                                             "SELECT 1; END")}));
    const Rows ncaRows = rowsOf(nca, tablesOf(freshSchemaOf("nca.db")));
    const Rows statisticsRows = rowsOf(statistics, tablesOf(freshSchemaOf("statistics.db")));
    ASSERT_EQ(ncaRows.at(QStringLiteral("NCA_TASKS")).size(), 3);

    const ScriptRun restart = theReadmeRecipe();
    expectStarted("taskd", restart);
    expectMadeAnew(nca, "nca.db", ncaRows);
    expectMadeAnew(statistics, "statistics.db", statisticsRows);
    EXPECT_EQ(rowsOf(nca, {QStringLiteral("NCA_TASKS")}), (Rows{{QStringLiteral("NCA_TASKS"), ncaRows.at("NCA_TASKS")}}));
    // Root's writes run nothing of that user's.
    QString error;
    ASSERT_TRUE(TestSqlScript::execOnSqliteFile(nca, QStringLiteral("INSERT INTO NCA_NODES (NODE_NAME) VALUES ('n')"),
                                                &error))
        << error.toStdString();
    // The line names what stays in the files moved aside, and they hold it.
    const QByteArray tookBack = lineStarting(restart.said, "took back ");
    EXPECT_TRUE(tookBack.contains("'nca.db' held table 'planted', trigger 'spy', view 'loop', index 'planted_x'"))
        << restart.said.constData();
    EXPECT_TRUE(tookBack.contains("'statistics.db' held table 'planted', trigger 'spy'")) << restart.said.constData();
    const QString aside = node.path("var/db/") + node.takenBack().value(0);
    EXPECT_TRUE(schemaOf(aside + QStringLiteral("/nca.db")).contains(QStringLiteral("trigger spy")));
    ASSERT_EQ(node.script("taskd", "stop").code, 0);
    EXPECT_EQ(node.jobIds(), QStringList{"1"});
}

// eventd declared for that user, its store written by that user's eventd
// and by that user itself; the README's lines then take the declaration out.
TEST_F(DaemonTakeBackTest, WhatThatUserAddedToEventdsStoreIsInNoFileOfRootsOnceItsLineGoes)
{
    node.declare("eventd=www-data\n");
    ASSERT_EQ(::chown(QFile::encodeName(node.path("etc/kovo_database.ini")).constData(), uid_t(-1), node.webGid()), 0);
    expectStarted("eventd", node.script("eventd", "start"));
    ASSERT_EQ(uidOf(node.daemonPid("Eventd")), qint64(node.webUid()));
    const QString monitor = node.path("var/db/eventd/monitor.db");
    const QString calltrace = node.path("var/db/eventd/calltrace.db");
    ASSERT_TRUE(plant(monitor, itsOwn("events") + QStringList{QStringLiteral(
                                                       "INSERT INTO vhosts (vhost_name) VALUES ('a.example'), ('b')")}));
    ASSERT_TRUE(plant(calltrace, {QStringLiteral("CREATE TABLE planted (x)"),
                                  QStringLiteral("INSERT INTO tracing_properties VALUES ('kept', 'yes')")}));
    const Rows monitorRows = rowsOf(monitor, tablesOf(freshSchemaOf("monitor.db")));
    const Rows calltraceRows = rowsOf(calltrace, tablesOf(freshSchemaOf("calltrace.db")));
    ASSERT_EQ(monitorRows.at(QStringLiteral("vhosts")).size(), 2);

    QStringList takeOut = TestInstallation::readmeLines(QStringLiteral("/^taskd=/d"), node.root());
    ASSERT_EQ(takeOut.size(), 2) << takeOut.join('\n').toStdString();
    ASSERT_TRUE(node.runLines({takeOut.first().replace(QLatin1String("/^taskd=/d"), QLatin1String("/^eventd=/d"))}));
    const ScriptRun restart = node.script("eventd", "restart");
    expectStarted("eventd", restart);
    EXPECT_EQ(uidOf(node.daemonPid("Eventd")), 0);
    for (const QString& file : {monitor, calltrace}) {
        EXPECT_EQ(statOf(file).st_uid, 0u) << file.toStdString();
        EXPECT_EQ(statOf(file).st_gid, node.webGid()) << file.toStdString();
    }
    expectMadeAnew(monitor, "monitor.db", monitorRows);
    expectMadeAnew(calltrace, "calltrace.db", calltraceRows);
    const QByteArray tookBack = lineStarting(restart.said, "took back ");
    EXPECT_TRUE(tookBack.startsWith("took back 'eventd/monitor.db', 'eventd/calltrace.db' in ")) << restart.said.constData();
    EXPECT_TRUE(tookBack.contains("'eventd/monitor.db' held table 'planted', trigger 'spy', view 'loop', "
                                  "index 'planted_x'"))
        << restart.said.constData();
    ASSERT_EQ(node.script("eventd", "stop").code, 0);
}

// The earlier recipe's taskd of that user runs on var/db/jobqueue.db when
// root starts eventd first: the job store, which goes on to that user, moves
// as it is, so every job that taskd acknowledges is kept, and taskd's own
// restart moves them into its folder; a database that taskd holds open
// refuses eventd's start naming it, with the command that stops it.
TEST_F(DaemonTakeBackTest, TheEarlierRecipesRunningTaskdKeepsEveryJobWhenEventdStartsFirst)
{
    expectStarted("taskd", node.script("taskd", "start"));
    for (int job = 1; job <= 40; ++job)
        ASSERT_EQ(node.storeJob(), QByteArray::number(job));
    ASSERT_EQ(node.script("taskd", "stop").code, 0);
    ASSERT_TRUE(theEarlierRecipe());
    TestFiles::setIniDirectives(node.path("etc/taskd.ini"), {{"kovo_jobqueue.database.type", "SQLITE"}});
    // That user's taskd as it ran then: started by that user on var/db.
    ASSERT_EQ(node.script("taskd", "stop").code, 0);
    const ScriptRun itsStart = StoreNode::shell({QStringLiteral("runuser"), QStringLiteral("-u"), QStringLiteral("www-data"),
                                                 QStringLiteral("--"), node.path("bin/taskd.sh"), QStringLiteral("start")});
    ASSERT_EQ(itsStart.code, 0) << itsStart.said.constData();
    const qint64 taskd = node.daemonPid("taskd");
    ASSERT_EQ(uidOf(taskd), qint64(node.webUid()));
    ASSERT_EQ(node.storeJob(), "41");

    const ScriptRun eventd = node.script("eventd", "start");
    if (eventd.code != 0) {
        const QByteArray refusal = eventd.said.trimmed().split('\n').last();
        EXPECT_TRUE(refusal.contains(": it is held open by taskd (pid " + QByteArray::number(taskd) +
                                     ", user www-data): stop it with " + QFile::encodeName(node.path("bin/taskd.sh")) +
                                     " stop, then start again; it and its journals stay as they are"))
            << eventd.said.constData();
    } else {
        EXPECT_TRUE(eventd.said.contains("eventd started (pid ")) << eventd.said.constData();
    }
    for (int job = 42; job <= 45; ++job)
        ASSERT_EQ(node.storeJob(), QByteArray::number(job));
    expectStarted("taskd", node.script("taskd", "restart"));
    EXPECT_EQ(uidOf(node.daemonPid("taskd")), qint64(node.webUid()));
    ASSERT_EQ(node.script("taskd", "stop").code, 0);
    EXPECT_EQ(node.jobIds().size(), 45);
    EXPECT_TRUE(node.database("jobqueue.db").endsWith(QLatin1String("/var/db/taskd/jobqueue.db")));
    node.script("eventd", "stop");
}

/// A process of the web server's user that commits a task into `file`
/// again and again, saying each one committed ("w<n>\n") on a pipe, until
/// told to stop: with one connection held open all along, or one opened for
/// each commit.
class LoopingWriter
{
public:
    LoopingWriter(const StoreNode& node, const QString& file, bool heldOpen)
    {
        if (::pipe(_told) != 0 || ::pipe(_stop) != 0)
            return;
        const QByteArray path = QFile::encodeName(file);
        const uid_t uid = node.webUid();
        const gid_t gid = node.webGid();
        _pid = ForkedChild::start([&]() {
            ::close(_told[0]);
            ::close(_stop[1]);
            if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
                return 90;
            sqlite3* db = nullptr;
            const auto open = [&] {
                if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
                    sqlite3_close(db);
                    db = nullptr;
                    return false;
                }
                sqlite3_busy_timeout(db, 5000);
                // A journal kept between commits, as the node agent keeps its
                // own: a commit needs no new name in var/db.
                return sqlite3_exec(db, "PRAGMA journal_mode=PERSIST", nullptr, nullptr, nullptr) == SQLITE_OK;
            };
            if (heldOpen && !open())
                return 91;
            for (int n = 0;; ++n) {
                pollfd stop{_stop[0], POLLIN, 0};
                if (::poll(&stop, 1, 0) != 0)
                    break;
                if (!heldOpen && !open()) {
                    ::usleep(1000);
                    continue;
                }
                const QByteArray insert =
                    "INSERT INTO NCA_TASKS (NODE_ID, TASK_ID, EXTRA_DATA) VALUES (0, 26, 'w" + QByteArray::number(n) + "')";
                if (sqlite3_exec(db, insert.constData(), nullptr, nullptr, nullptr) == SQLITE_OK) {
                    const QByteArray said = 'w' + QByteArray::number(n) + '\n';
                    if (::write(_told[1], said.constData(), size_t(said.size())) < 0)
                        break;
                }
                if (!heldOpen) {
                    sqlite3_close(db);
                    db = nullptr;
                }
            }
            sqlite3_close(db);
            return 0;
        });
        ::close(_told[1]);
        ::close(_stop[0]);
    }
    ~LoopingWriter() { stop(); }

    pid_t pid() const { return _pid; }
    /// Stops it: what it said it committed, one a line.
    QByteArray stop()
    {
        if (_pid <= 0)
            return QByteArray();
        if (::write(_stop[1], "s", 1) < 0) {
            // It has ended already.
        }
        QByteArray committed;
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(_told[0], buffer, sizeof buffer)) > 0)
            committed.append(buffer, int(n));
        _code = ForkedChild::wait(_pid, 60000);
        _pid = -1;
        ::close(_told[0]);
        ::close(_stop[1]);
        return committed;
    }
    int code() const { return _code; }

private:
    int _told[2] = {-1, -1};
    int _stop[2] = {-1, -1};
    pid_t _pid = -1;
    int _code = -1;
};

// A process of that user that commits into the node agent's database again
// and again while root's start takes var/db back: held open all along, it
// refuses the start, named; opening the file for each commit, every row it
// was told was committed is in the file root then uses, or the start refuses
// naming it.
class DaemonTakeBackWriterTest : public DaemonTakeBackTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(DaemonTakeBackWriterTest, AWriterCommittingThroughTheTakeBackLosesNoRow)
{
    const bool heldOpen = GetParam();
    oneJobOfRootsTaskd();
    ASSERT_TRUE(theEarlierRecipe());
    ASSERT_TRUE(plant(nca, {QStringLiteral("PRAGMA journal_mode=PERSIST"), someTasks().first()}));
    LoopingWriter writer(node, nca, heldOpen);
    ASSERT_GT(writer.pid(), 0);
    // Some commits before the start.
    ASSERT_TRUE(TestWait::waitUntil(
        [&] {
            return TestSqlScript::rowsOfSqliteFile(nca, QStringLiteral("SELECT count(*) FROM NCA_TASKS"))
                       .value(0)
                       .value(0)
                       .toInt() > 20;
        },
        DaemonStore::WaitMs));
    const ScriptRun restart = theReadmeRecipe();
    const pid_t pid = writer.pid();
    const QByteArray committed = writer.stop();
    EXPECT_EQ(writer.code(), 0);
    const bool refused = restart.code != 0;
    if (heldOpen) {
        EXPECT_TRUE(refused) << restart.said.constData();
    }
    if (refused) {
        EXPECT_TRUE(restart.said.trimmed().split('\n').last().contains(": it is held open by pid " +
                                                                       QByteArray::number(pid) + " ("))
            << restart.said.constData();
    } else {
        expectStarted("taskd", restart);
        EXPECT_EQ(statOf(nca).st_uid, 0u);
    }
    QStringList kept;
    for (const QStringList& row : TestSqlScript::rowsOfSqliteFile(nca, QStringLiteral("SELECT EXTRA_DATA FROM NCA_TASKS")))
        kept << row.value(0);
    const QList<QByteArray> told = committed.split('\n');
    EXPECT_GT(told.size(), 20);
    for (const QByteArray& row : told) {
        if (!row.isEmpty()) {
            EXPECT_TRUE(kept.contains(QString::fromLatin1(row))) << row.constData() << " was lost";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, DaemonTakeBackWriterTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "HeldOpen" : "OpenedForEachCommit");
                         });

// A journal of one byte beside the node agent's database and two bytes at
// a database's name, of that user's: the start goes on, every row kept, the
// two named and moved aside, nothing of that user's at a name root uses.
TEST_F(DaemonTakeBackTest, AByteOrTwoOfThatUsersDoesNotStopTheStart)
{
    oneJobOfRootsTaskd();
    ASSERT_TRUE(theEarlierRecipe());
    ASSERT_TRUE(plant(nca, someTasks()));
    const Rows ncaRows = rowsOf(nca, tablesOf(freshSchemaOf("nca.db")));
    const QByteArray db = QFile::encodeName(node.path("var/db"));
    ASSERT_EQ(node.asWebServersUser([&] {
        const bool made = !TestFiles::write(QFile::decodeName(db + "/nca.db-journal"), "j").isEmpty() &&
                          !TestFiles::write(QFile::decodeName(db + "/calltrace.db"), "ct").isEmpty();
        return made ? 0 : 1;
    }),
              0);

    const ScriptRun restart = theReadmeRecipe();
    expectStarted("taskd", restart);
    expectMadeAnew(nca, "nca.db", ncaRows);
    node.expectVarDbTheOwnersButTaskdsStore();
    EXPECT_EQ(statOf(node.path("var/db/calltrace.db")).st_mode, 0u);
    EXPECT_TRUE(lineStarting(restart.said, "moved aside from ").contains("'calltrace.db'")) << restart.said.constData();
    EXPECT_TRUE(restart.said.contains("'calltrace.db' in " + db + " was no database of the installation (it is not a "
                                                                  "database): it lies among what was moved aside"))
        << restart.said.constData();
    const QString aside = node.path("var/db/") + node.takenBack().value(0);
    EXPECT_EQ(TestFiles::read(aside + QStringLiteral("/nca.db-journal")), QByteArray("j"));
    EXPECT_EQ(TestFiles::read(aside + QStringLiteral("/calltrace.db")), QByteArray("ct"));
    ASSERT_EQ(node.script("taskd", "stop").code, 0);
    EXPECT_EQ(node.jobIds(), QStringList{"1"});
}

/// A POSIX access list as the kernel keeps it in an extended attribute:
/// owner rwx, user `uid` rw, group r-x, mask rwx, others r-x.
QByteArray accessListFor(uid_t uid)
{
    QByteArray list;
    const auto put = [&list](quint32 value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            list += char((value >> (8 * i)) & 0xff);
    };
    put(2, 4);
    for (const auto& [tag, perm, id] : {std::tuple<quint32, quint32, quint32>{0x01, 7, ~0u}, {0x02, 6, quint32(uid)},
                                        {0x04, 5, ~0u}, {0x10, 7, ~0u}, {0x20, 5, ~0u}}) {
        put(tag, 2);
        put(perm, 2);
        put(id, 4);
    }
    return list;
}

bool hasList(const QString& path, const char* list)
{
    return ::getxattr(QFile::encodeName(path).constData(), list, nullptr, 0) >= 0;
}

// That user, owning var/db in the earlier recipe, gave itself a default
// access list there (which a file made in it inherits) and one on nca.db:
// root's files and var/db end with their mode alone saying who may.
TEST_F(DaemonTakeBackTest, AnAccessListThatUserSetGivesItNoRightToRootsFiles)
{
    oneJobOfRootsTaskd();
    ASSERT_TRUE(theEarlierRecipe());
    const QByteArray db = QFile::encodeName(node.path("var/db"));
    const QByteArray list = accessListFor(node.webUid());
    ASSERT_EQ(node.asWebServersUser([&] {
        if (::setxattr(db.constData(), "system.posix_acl_default", list.constData(), size_t(list.size()), 0) != 0 ||
            ::setxattr(QFile::encodeName(nca).constData(), "system.posix_acl_access", list.constData(),
                       size_t(list.size()), 0) != 0)
            return errno == ENOTSUP ? 2 : 1;
        return 0;
    }),
              0)
        << "(2: no access lists on this file system)";

    expectStarted("taskd", theReadmeRecipe());
    EXPECT_FALSE(hasList(node.path("var/db"), "system.posix_acl_default"));
    EXPECT_FALSE(hasList(node.path("var/db"), "system.posix_acl_access"));
    for (const QString& file : {nca, statistics}) {
        EXPECT_FALSE(hasList(file, "system.posix_acl_access")) << file.toStdString();
        EXPECT_EQ(statOf(file).st_mode & 07777, 0660u) << file.toStdString();
    }
    ASSERT_EQ(node.script("taskd", "stop").code, 0);
}

// var/db on a file system of its own, too full for the node agent's
// database made anew: the start refuses saying the disk is full, and every
// file stays as it was.
TEST_F(DaemonTakeBackTest, AFullDiskIsSaidAndChangesNothing)
{
    oneJobOfRootsTaskd();
    ASSERT_TRUE(theEarlierRecipe());
    // About four megabytes of the node agent's tasks.
    ASSERT_TRUE(plant(nca, {QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                                           "2000) INSERT INTO NCA_TASKS (NODE_ID, TASK_ID, EXTRA_DATA) "
                                           "SELECT 0, 26, randomblob(2000) FROM n")}));
    const QString db = node.path("var/db");
    QTemporaryDir away;
    ASSERT_TRUE(away.isValid());
    ASSERT_TRUE(node.runLines({QStringLiteral("cp -a \"%1\"/. \"%2\"/").arg(db, away.path())}));
    qint64 used = 0;
    for (const QFileInfo& file : QDir(db).entryInfoList(QDir::Files | QDir::Hidden))
        used += file.size();
    const qint64 size = used + QFileInfo(nca).size() / 2;
    const QByteArray options = "size=" + QByteArray::number(size) + ",mode=0755,uid=33,gid=33";
    if (::mount("kovo-take-back", QFile::encodeName(db).constData(), "tmpfs", 0, options.constData()) != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs at var/db here: " << std::strerror(errno);
    struct Unmount
    {
        QByteArray at;
        ~Unmount() { ::umount2(at.constData(), MNT_DETACH); }
    } unmount{QFile::encodeName(db)};
    ASSERT_TRUE(node.runLines({QStringLiteral("cp -a \"%1\"/. \"%2\"/").arg(away.path(), db)}));
    const std::map<QString, std::string> before = stateOf(db);

    const ScriptRun refused = theReadmeRecipe();
    EXPECT_NE(refused.code, 0) << refused.said.constData();
    const QByteArray refusal = refused.said.trimmed().split('\n').last();
    EXPECT_EQ(refusal, "cannot take back " + QFile::encodeName(nca) + " from uid 33: its new file cannot be written in " +
                           QFile::encodeName(db) + ": the disk is full (database or disk is full); it and its journals "
                                                   "stay as they are")
        << refused.said.constData();
    EXPECT_EQ(node.daemonPid("taskd"), 0);
    EXPECT_EQ(stateOf(db), before);
    node.script("taskd", "stop");
}
} // namespace
