#ifndef DAEMONSTORENODE_H
#define DAEMONSTORENODE_H

// A node as the install step leaves one for the web server's user (its shared
// folders, nca.db and statistics.db), with the daemons' programs and apd's
// deployment.db beside them, whose daemons root's control scripts start; and
// a process of the web server's user in it, as a hosted script is one.
#include "SessionShell.h"
#include "DaemonBinaries.h"
#include "ForkedChild.h"
#include "KovoServerInfo.h"
#include "TaskdProcess.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestSqlScript.h"
#include "TestWait.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace DaemonStore
{
const int WaitMs = 120000;


/// The real user of a live process, -1 when it is gone.
inline qint64 uidOf(qint64 pid)
{
    const QByteArray status = TestFiles::read(QStringLiteral("/proc/%1/status").arg(pid));
    const int at = status.indexOf("\nUid:");
    return at < 0 ? -1 : status.mid(at + 5).trimmed().split('\t').value(0).toLongLong();
}

/// What lstat says of a path; st_mode 0 when there is nothing at it.
inline struct stat statOf(const QString& path)
{
    struct stat info = {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        info.st_mode = 0;
    return info;
}

/// A name (with no quote in it) as bash shows it to be read back
/// (${name@Q}, C locale): in single quotes, or in $'...' with escapes when
/// it holds a byte that is not printable ASCII.
inline QByteArray bashQuoted(const QByteArray& name)
{
    bool printable = true;
    for (const char byte : name)
        printable = printable && byte >= 0x20 && byte < 0x7f;
    if (printable)
        return '\'' + name + '\'';
    QByteArray quoted = "$'";
    for (const char byte : name) {
        if (byte == '\n')
            quoted += "\\n";
        else if (byte >= 0x20 && byte < 0x7f)
            quoted += byte;
        else
            quoted += '\\' + QByteArray::number(uchar(byte), 8).rightJustified(3, '0');
    }
    return quoted + '\'';
}

class StoreNode
{
public:
    StoreNode()
    {
        const passwd* web = ::getpwnam("www-data");
        if (::geteuid() != 0 || !web)
            return;
        _webUid = web->pw_uid;
        _webGid = web->pw_gid;
        QString error;
        if (!_install.isValid() || !_install.runInstallScript(QStringLiteral("KovoInstallNode.cmake"), &error)) {
            ADD_FAILURE() << "cannot lay out the node: " << error.toStdString();
            return;
        }
        for (const char* program : {"taskd", "eventd"}) {
            const QString installed = path("bin/") + QLatin1String(program);
            if (!QFile::copy(daemonBinary(program), installed) ||
                ::chmod(QFile::encodeName(installed).constData(), 0755) != 0) {
                ADD_FAILURE() << "cannot install " << program;
                return;
            }
        }
        // apd's database as apd makes it: the owner's and the web server's
        // group's (the GUI reads it), no one else's.
        const QString deployment = path("var/db/deployment.db");
        const QByteArray native = QFile::encodeName(deployment);
        if (!TestSqlScript::runOnSqliteFile(deployment,
                                            TestSqlScript::shippedScript(QStringLiteral("deployment_sqlite_create_database.sql")),
                                            &error) ||
            ::chown(native.constData(), 0, _webGid) != 0 || ::chmod(native.constData(), 0660) != 0) {
            ADD_FAILURE() << "cannot make deployment.db: " << error.toStdString();
            return;
        }
        _ready = ::chmod(QFile::encodeName(_install.root()).constData(), 0755) == 0;
    }
    ~StoreNode()
    {
        if (!_ready)
            return;
        for (const char* program : {"taskd", "eventd"})
            script(program, "stop");
        // Whatever a failed test left running on this installation's files.
        const QByteArray etc = QFile::encodeName(path("etc/"));
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool number = false;
            const qint64 pid = entry.toLongLong(&number);
            if (number && TestFiles::read(QStringLiteral("/proc/%1/cmdline").arg(pid)).contains(etc))
                ::kill(pid_t(pid), SIGKILL);
        }
        // A name there of bytes that are no UTF-8 is beyond QTemporaryDir's
        // removal.
        QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), QStringLiteral("--"), path("var/db")});
    }
    StoreNode(const StoreNode&) = delete;
    StoreNode& operator=(const StoreNode&) = delete;

    /// False (the test is skipped) without root and the web server's user.
    static bool possible() { return ::geteuid() == 0 && ::getpwnam("www-data"); }
    bool ready() const { return _ready; }
    QString root() const { return QDir::cleanPath(_install.root()); }
    QString path(const char* relative) const { return _install.path(QLatin1String(relative)); }
    QString path(const QString& relative) const { return _install.path(relative); }
    uid_t webUid() const { return _webUid; }
    gid_t webGid() const { return _webGid; }
    const TestInstallation& installation() const { return _install; }

    /// Writes the declaration as root does, mode 0644.
    void declare(const QByteArray& text) const
    {
        const QString conf = TestFiles::write(path("etc/kovo_daemon_users.conf"), text);
        EXPECT_EQ(::chmod(QFile::encodeName(conf).constData(), 0644), 0);
    }

    /// Root's `bin/<program>.sh <command>`: what it said on standard output
    /// and error, in one.
    ScriptRun script(const char* program, const char* command) const
    {
        return shell({path("bin/") + QLatin1String(program) + QStringLiteral(".sh"), QLatin1String(command)});
    }
    /// A command of root's in its own session, its output read to the end,
    /// killed with its session when it does not end in time.
    static ScriptRun shell(const QStringList& line) { return runInSession(line, WaitMs); }
    /// Runs shell lines one by one; a failure names the line.
    ::testing::AssertionResult runLines(const QStringList& lines) const
    {
        if (lines.isEmpty())
            return ::testing::AssertionFailure() << "no lines to run";
        for (const QString& line : lines) {
            const ScriptRun done = shell({QStringLiteral("bash"), QStringLiteral("-c"), line});
            if (done.code != 0)
                return ::testing::AssertionFailure() << line.toStdString() << " gave " << done.code << ": "
                                                     << done.said.constData();
        }
        return ::testing::AssertionSuccess();
    }

    /// The live daemon the pid file tmp/<pidName>.pid names, else 0.
    qint64 daemonPid(const char* pidName) const
    {
        const qint64 pid =
            TestFiles::read(path("tmp/") + QLatin1String(pidName) + QStringLiteral(".pid")).trimmed().toLongLong();
        return pid > 0 && !TestFiles::processHasEnded(pid) ? pid : 0;
    }

    /// One request to the running taskd over its client socket (`socket`,
    /// relative to the installation): its reply, "no connection" when
    /// nothing answers there.
    QByteArray taskdRequest(const QByteArray& body, const char* socket = "tmp/jobqueue.sock") const
    {
        const int fd = TaskdTest::connectUnix(path(socket));
        if (fd < 0)
            return "no connection";
        TaskdTest::writeAll(fd, QByteArray::number(body.size()) + ':' + body);
        const QByteArray reply = TaskdTest::TaskdProcess::readFrame(fd);
        ::close(fd);
        return reply;
    }
    /// A job for the running taskd; its id, or what the daemon said instead.
    QByteArray storeJob(const char* socket = "tmp/jobqueue.sock") const
    {
        return taskdRequest(R"({"cmd":"createCliJob","script":"true"})", socket);
    }
    /// Whether job `id` ran to its end without a fault within the wait, as
    /// the running taskd tells it.
    ::testing::AssertionResult jobRan(const QByteArray& id, const char* socket = "tmp/jobqueue.sock") const
    {
        const QByteArray ask = R"({"cmd":"getJobStatus","job_id":)" + id + '}';
        QByteArray said;
        // Completed, or ended well.
        if (TestWait::waitUntil(
                [&] {
                    said = taskdRequest(ask, socket);
                    return said == R"({"status":3})" || said == R"({"status":4})";
                },
                WaitMs))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "job " << id.constData() << ": " << said.constData();
    }
    /// The file the readers take for a database of the node's.
    QString database(const char* name) const
    {
        return KovoServerInfo::sqliteDbFile(path("var/db"), QLatin1String(name));
    }
    /// The ids of the job queue's jobs, read from its store.
    QStringList jobIds() const
    {
        QStringList ids;
        for (const QStringList& row :
             TestSqlScript::rowsOfSqliteFile(database("jobqueue.db"), QStringLiteral("SELECT id FROM jobqueue_job ORDER BY id")))
            ids << row.value(0);
        return ids;
    }

    /// Runs `body` in a process of user `name` with that user's groups, as
    /// a hosted script runs as the web server's user: its exit code.
    int asUser(const char* name, const std::function<int()>& body) const
    {
        const passwd* user = ::getpwnam(name);
        if (!user) {
            ADD_FAILURE() << "there is no user " << name;
            return -1;
        }
        const uid_t uid = user->pw_uid;
        const gid_t gid = user->pw_gid;
        const pid_t child = ForkedChild::start([&]() {
            if (::initgroups(name, gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                return 99;
            return body();
        });
        return ForkedChild::wait(child, WaitMs);
    }
    int asWebServersUser(const std::function<int()>& body) const { return asUser("www-data", body); }

    /// The folders in var/db that root's starts moved what they took back
    /// into, by their names.
    QStringList takenBack() const
    {
        return QDir(path("var/db"))
            .entryList({QStringLiteral(".taken-back-*")}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    /// What a hosted script can no longer do once a daemon is declared for
    /// its user: write anything in var/db itself (make, replace or remove a
    /// name there, another daemon's folder among them), write any database
    /// there but what the daemons give the web server's group anyway
    /// (deployment.db, for the GUI), or read the database settings; and what
    /// it can, with the job queue's store.
    void expectTheWebServersUserHasTheJobStoreAlone() const
    {
        const QByteArray db = QFile::encodeName(path("var/db"));
        const QByteArray own = QFile::encodeName(path("var/db/taskd/planted"));
        const auto refused = [&](const char* what, const std::function<bool()>& attempt) {
            EXPECT_EQ(asWebServersUser([&] { return attempt() ? 1 : 0; }), 0) << "the web server's user could " << what;
        };
        refused("create a file in var/db",
                [&] { return ::open((db + "/planted").constData(), O_WRONLY | O_CREAT | O_EXCL, 0600) >= 0; });
        refused("make eventd's folder in var/db", [&] { return ::mkdir((db + "/eventd").constData(), 0700) == 0; });
        refused("open var/db to everyone", [&] { return ::chmod(db.constData(), 0777) == 0; });
        for (const char* target : {"nca.db", "deployment.db"}) {
            refused(("rename a file of its own over " + QByteArray(target)).constData(), [&] {
                const int fd = ::open(own.constData(), O_WRONLY | O_CREAT, 0600);
                if (fd >= 0)
                    ::close(fd);
                return fd >= 0 && ::rename(own.constData(), (db + '/' + target).constData()) == 0;
            });
            refused(("remove " + QByteArray(target)).constData(),
                    [&] { return ::unlink((db + '/' + target).constData()) == 0; });
        }
        ::unlink(own.constData());
        for (const QString& name : QDir(path("var/db")).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
            const QByteArray file = db + '/' + QFile::encodeName(name);
            if (name == QLatin1String("deployment.db") && statOf(path("var/db/") + name).st_gid == _webGid)
                continue;
            refused(("write var/db/" + QFile::encodeName(name)).constData(),
                    [&] { return ::open(file.constData(), O_WRONLY | O_NOFOLLOW) >= 0; });
        }
        refused("read etc/kovo_database.ini", [&] {
            return ::open(QFile::encodeName(path("etc/kovo_database.ini")).constData(), O_RDONLY) >= 0;
        });
        const QByteArray store = QFile::encodeName(database("jobqueue.db"));
        EXPECT_EQ(asWebServersUser([&] { return ::open(store.constData(), O_RDWR) >= 0 ? 0 : 1; }), 0)
            << "the web server's user cannot write the job queue's store";

        // The node agent's queue: a stop of taskd queued there is not taken.
        const QString tasks = QStringLiteral("SELECT count(*) FROM NCA_TASKS");
        const QList<QStringList> before = TestSqlScript::rowsOfSqliteFile(path("var/db/nca.db"), tasks);
        const ScriptRun queued = shell({QStringLiteral("runuser"), QStringLiteral("-u"), QStringLiteral("www-data"),
                                        QStringLiteral("--"), QStringLiteral("sqlite3"), path("var/db/nca.db"),
                                        QStringLiteral("INSERT INTO NCA_TASKS (NODE_ID, TASK_ID, EXTRA_DATA) "
                                                       "VALUES (0, 33, '')")});
        EXPECT_NE(queued.code, 0) << queued.said.constData();
        EXPECT_FALSE(before.isEmpty());
        EXPECT_EQ(TestSqlScript::rowsOfSqliteFile(path("var/db/nca.db"), tasks), before);
    }

    /// var/db and every name in it root's (the installation's owner's), but
    /// taskd's folder, which is the web server's user's alone.
    void expectVarDbTheOwnersButTaskdsStore() const
    {
        const struct stat db = statOf(path("var/db"));
        EXPECT_TRUE(S_ISDIR(db.st_mode));
        EXPECT_EQ(db.st_uid, 0u);
        EXPECT_EQ(db.st_mode & 07777, 0755u);
        for (const QString& name : QDir(path("var/db")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot |
                                                                 QDir::Hidden | QDir::System)) {
            if (name == QLatin1String("taskd"))
                continue;
            EXPECT_EQ(statOf(path("var/db/") + name).st_uid, 0u) << name.toStdString();
        }
        const struct stat store = statOf(path("var/db/taskd"));
        ASSERT_TRUE(S_ISDIR(store.st_mode));
        EXPECT_EQ(store.st_uid, _webUid);
        EXPECT_EQ(store.st_mode & 07777, 0700u);
        for (const QString& name : QDir(path("var/db/taskd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
            const struct stat file = statOf(path("var/db/taskd/") + name);
            EXPECT_TRUE(S_ISREG(file.st_mode)) << name.toStdString();
            EXPECT_EQ(file.st_uid, _webUid) << name.toStdString();
        }
        EXPECT_EQ(statOf(path("var/db/jobqueue.db")).st_mode, 0u);
    }

private:
    TestInstallation _install;
    uid_t _webUid = 0;
    gid_t _webGid = 0;
    bool _ready = false;
};

/// A test on a StoreNode, skipped without root and the web server's user,
/// with the README's recipe for a taskd of that user and the earlier one.
class StoreNodeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!StoreNode::possible())
            GTEST_SKIP() << "needs root and the web server's user www-data";
        ASSERT_TRUE(node.ready());
    }

    /// Root's start of a daemon not running: one line, its pid.
    static void expectStarted(const char* program, const ScriptRun& run)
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

    /// The README's recipe: its lines, then its last, root's restart, whose
    /// run it gives.
    ScriptRun theReadmeRecipe() const
    {
        QStringList lines = readme();
        if (lines.isEmpty() || !lines.last().endsWith(QLatin1String("/bin/taskd.sh restart"))) {
            ADD_FAILURE() << "the README's recipe does not end with taskd's restart: "
                          << lines.join('\n').toStdString();
            return ScriptRun();
        }
        const QString restart = lines.takeLast();
        EXPECT_TRUE(node.runLines(lines));
        return StoreNode::shell({QStringLiteral("bash"), QStringLiteral("-c"), restart});
    }

    StoreNode node;
};
} // namespace DaemonStore

#endif // DAEMONSTORENODE_H
