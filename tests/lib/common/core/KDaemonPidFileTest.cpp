// Which process is a daemon: the record a control script keeps of the daemon
// it started, then the pid file; one reading of a pid file's content, the
// same as the control scripts'.
#include "DaemonStandin.h"
#include "KDaemonPidFile.h"
#include "TestFiles.h"
#include "TestInstallation.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
/// What the control scripts' own reader takes from a pid file's content:
/// their function, taken from share/daemon_process.sh, run on it.
qint64 shellPid(const QByteArray& content)
{
    QProcess shell;
    shell.start(QStringLiteral("bash"),
                {QStringLiteral("-c"),
                 QStringLiteral("source <(sed -n '/^daemon_parse_pid()/,/^}/p' \"$0\") && "
                                "content=$(cat; echo .) && daemon_parse_pid \"${content%.}\" pid && echo \"$pid\""),
                 TestInstallation::sourceDir() + QStringLiteral("/dist/share/daemon_process.sh")});
    shell.write(content);
    shell.closeWriteChannel();
    if (!shell.waitForFinished(30000))
        ADD_FAILURE() << "the shell's reader did not end";
    const QByteArray said = shell.readAllStandardOutput().trimmed();
    return said.isEmpty() ? 0 : said.toLongLong();
}

class KDaemonPidFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_dir.isValid());
        ASSERT_TRUE(QDir().mkpath(path("var/control")));
        ASSERT_TRUE(QDir().mkpath(path("tmp")));
        ASSERT_TRUE(QDir().mkpath(path("etc")));
    }
    QString path(const char* relative) const { return _dir.filePath(QLatin1String(relative)); }

    /// The control folder of user `uid`, as the scripts make it (0700).
    QString folder(uid_t uid, mode_t mode = 0700) const
    {
        const QString dir = path("var/control/") + QString::number(uid);
        QDir().mkpath(dir);
        const QByteArray native = QFile::encodeName(dir);
        EXPECT_EQ(::chown(native.constData(), uid, gid_t(-1)), 0);
        EXPECT_EQ(::chmod(native.constData(), mode), 0);
        return dir;
    }
    /// Writes the record of `pid` into user `uid`'s folder, as that user.
    void record(uid_t folderUid, const QByteArray& content, mode_t mode = 0600) const
    {
        const QString file = folder(folderUid) + QStringLiteral("/taskd.started");
        TestFiles::write(file, content);
        const QByteArray native = QFile::encodeName(file);
        EXPECT_EQ(::chown(native.constData(), folderUid, gid_t(-1)), 0);
        EXPECT_EQ(::chmod(native.constData(), mode), 0);
    }
    static QByteArray recordOf(qint64 pid, qint64 user, qint64 shift = 0)
    {
        return QByteArray::number(pid) + ' ' + QByteArray::number(KDaemonPidFile::startTime(pid) + shift) + ' ' +
               QByteArray::number(user) + '\n';
    }
    qint64 started() const
    {
        return KDaemonPidFile::started(_dir.path(), QStringLiteral("taskd"), QStringLiteral("taskd")).pid;
    }

    QTemporaryDir _dir;
};
} // namespace

TEST_F(KDaemonPidFileTest, OneReadingOfAPidFileForTheDaemonsAndTheScripts)
{
    const struct
    {
        const char* content;
        qint64 pid;
    } cases[] = {
        {"1234", 1234},        {"1234\n", 1234}, {"12 34", 0},      {"0123", 0},        {" 1234", 0},
        {"1234 ", 0},          {"1234\n\n", 0},  {"1234\r\n", 0},   {"+12", 0},         {"-12", 0},
        {"", 0},               {"\n", 0},        {"0", 0},          {"2147483647", 2147483647},
        {"2147483648", 0},     {"99999999999", 0}, {"12\n34", 0},   {"1e3", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(KDaemonPidFile::parse(QByteArray(c.content)), c.pid);
        EXPECT_EQ(shellPid(QByteArray(c.content)), c.pid);
    }
    // A NUL among the digits, and more than a pid holds.
    EXPECT_EQ(KDaemonPidFile::parse(QByteArray("12\0" "34", 5)), 0);
    EXPECT_EQ(KDaemonPidFile::parse(QByteArray("1234\n") + QByteArray(20, '5')), 0);
}

TEST_F(KDaemonPidFileTest, TheDaemonAScriptStartedIsKnownByItsRecordWhileItLives)
{
    const passwd* web = ::getpwnam("www-data");
    if (::geteuid() != 0 || !web)
        GTEST_SKIP() << "needs root and the user www-data";
    const uid_t webUid = web->pw_uid;
    const gid_t webGid = web->pw_gid;
    DaemonStandin::Options options;
    options.comm = "taskd";
    DaemonStandin roots(options);
    options.uid = webUid;
    options.gid = webGid;
    DaemonStandin webs(options);
    options.comm = "sleeper";
    DaemonStandin other(options);
    ASSERT_TRUE(roots.ready() && webs.ready() && other.ready());
    const qint64 web33 = webs.pid();

    // Root's record names the daemon root started, of any user.
    record(0, recordOf(web33, webUid));
    EXPECT_EQ(started(), web33);
    const KDaemonPidFile::Found found =
        KDaemonPidFile::running(_dir.path(), path("tmp/taskd.pid"), QStringLiteral("taskd"), KDaemonPeer::Taskd);
    EXPECT_EQ(found.pid, web33);
    EXPECT_EQ(found.user, webUid);

    const struct
    {
        const char* what;
        QByteArray content;
    } refused[] = {
        {"another start time (the pid used again)", recordOf(web33, webUid, 1)},
        {"another user than the process's", recordOf(web33, 0)},
        {"a process of another name", recordOf(other.pid(), webUid)},
        {"two spaces", QByteArray::number(web33) + "  " + recordOf(web33, webUid).mid(QByteArray::number(web33).size() + 1)},
        {"a field more", recordOf(web33, webUid).trimmed() + " 1\n"},
        {"a pid with a leading zero", '0' + recordOf(web33, webUid)},
        {"nothing", QByteArray()},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        record(0, r.content);
        EXPECT_EQ(started(), 0);
    }

    // Another user's record names only that very user's process; while
    // that user is declared for the daemon, any it started.
    ::unlink(QFile::encodeName(folder(0) + QStringLiteral("/taskd.started")).constData());
    const QString declaration = path("etc/kovo_daemon_users.conf");
    TestFiles::write(declaration, "taskd=www-data\n");
    ASSERT_EQ(::chmod(QFile::encodeName(declaration).constData(), 0644), 0);
    record(webUid, recordOf(roots.pid(), 0));
    EXPECT_EQ(started(), 0) << "a record of www-data's named root's process";
    record(webUid, recordOf(web33, webUid));
    EXPECT_EQ(started(), web33);
    // Declared no longer: the daemon it started while it was still counts,
    // a process it started since does not (the kernel keeps start times in
    // ticks: the change comes a few of them later).
    QThread::msleep(100);
    ASSERT_TRUE(QFile::remove(declaration));
    EXPECT_EQ(started(), web33);
    options.comm = "taskd";
    DaemonStandin later(options);
    ASSERT_TRUE(later.ready());
    record(webUid, recordOf(later.pid(), webUid));
    EXPECT_EQ(started(), 0) << "a process www-data started after the declaration changed passed for taskd";
    EXPECT_TRUE(later.stop());
    TestFiles::write(declaration, "taskd=www-data\n");
    ASSERT_EQ(::chmod(QFile::encodeName(declaration).constData(), 0644), 0);
    // Not in a folder that others may look into, nor a file others may write.
    folder(webUid, 0755);
    EXPECT_EQ(started(), 0);
    folder(webUid);
    record(webUid, recordOf(web33, webUid), 0620);
    EXPECT_EQ(started(), 0);
    // A FIFO at the record's name is never waited on.
    const QByteArray fifo = QFile::encodeName(folder(webUid) + QStringLiteral("/taskd.started"));
    ::unlink(fifo.constData());
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    ASSERT_EQ(::chown(fifo.constData(), webUid, gid_t(-1)), 0);
    EXPECT_EQ(started(), 0);
    ::unlink(fifo.constData());

    // No record: the pid file, read as the scripts read it.
    const QString pidFile = path("tmp/taskd.pid");
    TestFiles::write(pidFile, QByteArray::number(roots.pid()) + '\n');
    ASSERT_EQ(::chmod(QFile::encodeName(pidFile).constData(), 0644), 0);
    EXPECT_EQ(KDaemonPidFile::running(_dir.path(), pidFile, QStringLiteral("taskd"), KDaemonPeer::Taskd).pid,
              roots.pid());
    const QByteArray digits = QByteArray::number(roots.pid());
    TestFiles::write(pidFile, digits.left(1) + ' ' + digits.mid(1));
    EXPECT_EQ(KDaemonPidFile::running(_dir.path(), pidFile, QStringLiteral("taskd"), KDaemonPeer::Taskd).pid, 0);

    // Once the daemon has ended, its record names nobody.
    record(0, recordOf(web33, webUid));
    ASSERT_TRUE(webs.stop());
    EXPECT_EQ(started(), 0);
    EXPECT_TRUE(roots.stop());
    EXPECT_TRUE(other.stop());
}

namespace
{
/// The taskd files of an installation laid out by the install step, read by
/// both readers: the daemons' (KDaemonPidFile) and the control scripts'
/// (their functions, sourced from the installed share/daemon_control.sh).
class BothReaders
{
public:
    bool isValid() const { return _install.isValid(); }
    QString path(const char* relative) const { return _install.path(QLatin1String(relative)); }

    /// Writes `content` at `relative` as user `uid`'s file of mode `mode`.
    void write(const QString& file, const QByteArray& content, uid_t uid, mode_t mode = 0644) const
    {
        ::unlink(QFile::encodeName(file).constData());
        TestFiles::write(file, content);
        const QByteArray native = QFile::encodeName(file);
        EXPECT_EQ(::chown(native.constData(), uid, gid_t(-1)), 0);
        EXPECT_EQ(::chmod(native.constData(), mode), 0);
    }
    /// User `uid`'s control folder, made anew with mode `mode`.
    QString folder(uid_t uid, mode_t mode = 0700) const
    {
        const QString dir = path("var/control/") + QString::number(uid);
        QDir(dir).removeRecursively();
        EXPECT_TRUE(QDir().mkpath(dir));
        const QByteArray native = QFile::encodeName(dir);
        EXPECT_EQ(::chown(native.constData(), uid, gid_t(-1)), 0);
        EXPECT_EQ(::chmod(native.constData(), mode), 0);
        return dir;
    }
    /// Removes the pid file and every control folder.
    void clear() const
    {
        ::unlink(QFile::encodeName(path("tmp/taskd.pid")).constData());
        for (const QString& name : QDir(path("var/control")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            QDir(path("var/control/") + name).removeRecursively();
    }

    /// The daemon's reader: the running taskd's pid, 0 for none.
    qint64 daemons() const
    {
        return KDaemonPidFile::running(_install.root(), path("tmp/taskd.pid"), QStringLiteral("taskd"),
                                       KDaemonPeer::Taskd)
            .pid;
    }
    /// The scripts' reader: the same, as `taskd.sh status` finds it.
    qint64 scripts() const
    {
        return shell("daemon_running && echo \"$DAEMON_FOUND_PID\"");
    }

private:
    /// What `line` prints as a number, run by bash after the installed
    /// scripts' functions are sourced for taskd and the declaration read.
    qint64 shell(const char* line) const
    {
        QProcess bash;
        bash.start(QStringLiteral("bash"),
                   {QStringLiteral("-c"),
                    QStringLiteral(". \"$1/share/daemon_control.sh\" || exit 9\n"
                                   "DAEMON_PROGRAM=taskd DAEMON_PIDNAME=taskd\n"
                                   "daemon_user || exit 8\n") +
                        QLatin1String(line),
                    QStringLiteral("bash"), _install.root()});
        if (!bash.waitForFinished(30000)) {
            bash.kill();
            bash.waitForFinished(10000);
            ADD_FAILURE() << "the scripts' reader did not end";
        }
        if (bash.exitCode() > 1)
            ADD_FAILURE() << "the scripts' reader failed: " << bash.readAllStandardError().constData();
        const QByteArray said = bash.readAllStandardOutput().trimmed();
        return said.isEmpty() ? 0 : said.toLongLong();
    }

    TestInstallation _install;
};
} // namespace

// One table of pid files, records and declarations, through both readers:
// each row's set-up names the same process (or none) to the daemons' reader
// and to the scripts'. A record whose process has ended makes a pid file of
// its user's (any, for root's record) that names the same pid name nothing.
TEST(KDaemonPidFileBothReaders, OneTableOfPidFilesAndRecords)
{
    const passwd* web = ::getpwnam("www-data");
    if (::geteuid() != 0 || !web)
        GTEST_SKIP() << "needs root and the user www-data";
    const uid_t webUid = web->pw_uid;
    BothReaders files;
    ASSERT_TRUE(files.isValid());
    DaemonStandin::Options options;
    options.comm = "taskd";
    DaemonStandin rootsTaskd(options);
    options.comm = "sleeper";
    DaemonStandin rootsSleeper(options);
    options.comm = "taskd";
    options.uid = webUid;
    options.gid = web->pw_gid;
    DaemonStandin websTaskd(options);
    ASSERT_TRUE(rootsTaskd.ready() && rootsSleeper.ready() && websTaskd.ready());

    enum Who { Nobody, RootsTaskd, WebsTaskd, RootsSleeper };
    const auto pidOf = [&](Who who) -> qint64 {
        switch (who) {
        case RootsTaskd: return rootsTaskd.pid();
        case WebsTaskd: return websTaskd.pid();
        case RootsSleeper: return rootsSleeper.pid();
        case Nobody: break;
        }
        return 0;
    };
    struct Record
    {
        bool websFolder;
        Who names;
        qint64 shift; // added to the process's start time
        bool asWeb;   // the user it records
        QByteArray tail;
        mode_t folderMode;
    };
    // Root's record of the process it started as www-data records that user.
    const auto rootsRecord = [](Who names, qint64 shift = 0, const QByteArray& tail = "\n", mode_t mode = 0700) {
        return Record{false, names, shift, names == WebsTaskd, tail, mode};
    };
    const auto websRecord = [](Who names, qint64 shift = 0, bool asWeb = true) {
        return Record{true, names, shift, asWeb, "\n", 0700};
    };
    const struct
    {
        const char* what;
        bool declared; // taskd=www-data
        Who pidFileNames;
        bool websPidFile;
        std::vector<Record> records;
        Who daemon;
    } rows[] = {
        {"root's record names root's taskd", false, Nobody, false, {rootsRecord(RootsTaskd)}, RootsTaskd},
        {"root's record of www-data's taskd, declared no longer", false, Nobody, false, {rootsRecord(WebsTaskd)},
         WebsTaskd},
        {"no record: root's pid file", false, RootsTaskd, false, {}, RootsTaskd},
        {"root's record of a daemon that ended: root's pid file names its pid, now another taskd's", false,
         RootsTaskd, false, {rootsRecord(RootsTaskd, 1)}, Nobody},
        {"root's record of a daemon that ended: www-data's pid file names its pid", true, WebsTaskd, true,
         {rootsRecord(WebsTaskd, -1)}, Nobody},
        {"root's record of a daemon that ended at another pid: the pid file counts", false, RootsTaskd, false,
         {rootsRecord(RootsSleeper, 1)}, RootsTaskd},
        {"www-data's record of a daemon that ended: www-data's pid file names its pid", true, WebsTaskd, true,
         {websRecord(WebsTaskd, 1)}, Nobody},
        {"www-data's record of a daemon that ended: root's pid file names its pid", true, RootsTaskd, false,
         {websRecord(RootsTaskd, 1)}, RootsTaskd},
        {"www-data's record of root's process is none: root's pid file counts", true, RootsTaskd, false,
         {websRecord(RootsTaskd, 1, false)}, RootsTaskd},
        {"a record that is none (a field more) of another start time: the pid file counts", false, RootsTaskd,
         false, {rootsRecord(RootsTaskd, 1, " 0\n")}, RootsTaskd},
        {"root's record in a folder others may look into: the pid file counts", false, RootsTaskd, false,
         {rootsRecord(RootsTaskd, 1, "\n", 0755)}, RootsTaskd},
        {"root's record of the live taskd beside www-data's of an ended one: root's", true, WebsTaskd, true,
         {rootsRecord(WebsTaskd), websRecord(WebsTaskd, 1)}, WebsTaskd},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        files.clear();
        const QString declaration = files.path("etc/kovo_daemon_users.conf");
        if (row.declared)
            files.write(declaration, "taskd=www-data\n", 0);
        else
            QFile::remove(declaration);
        if (row.pidFileNames != Nobody)
            files.write(files.path("tmp/taskd.pid"), QByteArray::number(pidOf(row.pidFileNames)) + '\n',
                        row.websPidFile ? webUid : 0);
        for (const Record& r : row.records) {
            const uid_t folder = r.websFolder ? webUid : 0;
            const qint64 pid = pidOf(r.names);
            files.write(files.folder(folder, r.folderMode) + QStringLiteral("/taskd.started"),
                        QByteArray::number(pid) + ' ' + QByteArray::number(KDaemonPidFile::startTime(pid) + r.shift) +
                            ' ' + QByteArray::number(r.asWeb ? webUid : 0) + r.tail,
                        folder, 0600);
        }
        EXPECT_EQ(files.daemons(), pidOf(row.daemon)) << "the daemons' reader";
        EXPECT_EQ(files.scripts(), pidOf(row.daemon)) << "the scripts' reader";
    }
    EXPECT_TRUE(rootsTaskd.stop());
    EXPECT_TRUE(rootsSleeper.stop());
    EXPECT_TRUE(websTaskd.stop());
}
