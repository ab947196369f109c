// Which process is a daemon: the record a control script keeps of the daemon
// it started, then the pid file; one reading of pid files and records, held
// to one table with the control scripts' reader.
#include "DaemonStandin.h"
#include "KDaemonPidFile.h"
#include "TestFiles.h"
#include "TestInstallation.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <ctime>
#include <fcntl.h>
#include <limits>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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
    /// The pid the scripts take from the pid file, 0 for none.
    qint64 scriptsPidInFile() const
    {
        return shell("daemon_look \"$KOVO_TMPDIR/taskd.pid\"\n"
                     "daemon_pid_in_file pid && echo \"$pid\"");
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

// Each content of a pid file, written at an installation's tmp/taskd.pid,
// gives the daemons' reader and the scripts' the same pid or none: a NUL
// byte anywhere too (bash's $(...) would drop it).
TEST_F(KDaemonPidFileTest, OneReadingOfAPidFileForTheDaemonsAndTheScripts)
{
    BothReaders files;
    ASSERT_TRUE(files.isValid());
    const QString pidFile = files.path("tmp/taskd.pid");
    const struct
    {
        QByteArray content;
        qint64 pid;
    } cases[] = {
        {"1234", 1234},           {"1234\n", 1234},      {"12 34", 0},     {"0123", 0},
        {" 1234", 0},             {"1234 ", 0},          {"1234\n\n", 0},  {"1234\r\n", 0},
        {"+12", 0},               {"-12", 0},            {"", 0},          {"\n", 0},
        {"0", 0},                 {"2147483647", 2147483647}, {"2147483648", 0}, {"99999999999", 0},
        {"12\n34", 0},            {"1e3", 0},            {QByteArray("12\0" "34", 5), 0},
        {QByteArray("1234\0\n", 6), 0}, {QByteArray("1234\n\0", 6), 0}, {QByteArray("\0" "1234", 5), 0},
        {QByteArray("1234\n") + QByteArray(20, '5'), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QString::fromLatin1(c.content.constData(), c.content.size())
                         .replace(QLatin1Char('\0'), QLatin1String("\\0"))
                         .replace(QLatin1Char('\n'), QLatin1String("\\n"))
                         .toStdString());
        EXPECT_EQ(KDaemonPidFile::parse(c.content), c.pid);
        files.write(pidFile, c.content, ::geteuid());
        const int fd = ::open(QFile::encodeName(pidFile).constData(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(KDaemonPidFile::read(fd), c.pid) << "the daemons' reader";
        ::close(fd);
        EXPECT_EQ(files.scriptsPidInFile(), c.pid) << "the scripts' reader";
    }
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
    // a process it started since does not (the boot time is known to the
    // second, start times to the tick: the change comes a second and a few
    // ticks later).
    QThread::msleep(1100);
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
/// /proc/stat's btime: the boot time in whole seconds.
qint64 bootTime()
{
    for (const QByteArray& line : TestFiles::read(QStringLiteral("/proc/stat")).split('\n'))
        if (line.startsWith("btime "))
            return line.mid(6).toLongLong();
    return -1;
}

timespec at(qint64 nanoseconds)
{
    return timespec{time_t(nanoseconds / 1000000000), long(nanoseconds % 1000000000)};
}
} // namespace

// One table of pid files, records and declarations, through both readers:
// each row's set-up names the same process (or none) to the daemons' reader
// and to the scripts'. A record whose process has ended makes a pid file of
// its user's (any, for root's record) that names the same pid name nothing;
// a NUL byte makes a file name nothing; a process whose name holds a line
// feed is none of the daemon's; another user's record while that user is
// not of the set counts only for a process that surely started before the
// declaration changed, to the nanosecond the same for both.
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
    options.comm = "taskd\nx";
    DaemonStandin rootsLineFed(options);
    options.comm = "taskd";
    options.uid = webUid;
    options.gid = web->pw_gid;
    DaemonStandin websTaskd(options);
    ASSERT_TRUE(rootsTaskd.ready() && rootsSleeper.ready() && rootsLineFed.ready() && websTaskd.ready());
    ASSERT_EQ(TestFiles::read(QStringLiteral("/proc/%1/comm").arg(rootsLineFed.pid())), QByteArray("taskd\nx\n"));

    enum Who { Nobody, RootsTaskd, WebsTaskd, RootsSleeper, RootsLineFed };
    const auto pidOf = [&](Who who) -> qint64 {
        switch (who) {
        case RootsTaskd: return rootsTaskd.pid();
        case WebsTaskd: return websTaskd.pid();
        case RootsSleeper: return rootsSleeper.pid();
        case RootsLineFed: return rootsLineFed.pid();
        case Nobody: break;
        }
        return 0;
    };
    // The latest time www-data's taskd may have started at, as the rule
    // counts it: (btime + 1) s + (start + 2) ticks.
    const qint64 ticks = ::sysconf(_SC_CLK_TCK);
    ASSERT_GT(ticks, 0);
    ASSERT_GT(bootTime(), 0);
    const qint64 edge =
        (bootTime() + 1) * 1000000000 + (KDaemonPidFile::startTime(websTaskd.pid()) + 2) * (1000000000 / ticks);
    const qint64 Unchanged = std::numeric_limits<qint64>::min();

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
    const QByteArray Declared = "taskd=www-data\n";
    const QByteArray Other = "eventd=www-data\n";
    const struct
    {
        const char* what;
        QByteArray declaration; // none when null
        Who pidFileNames;
        bool websPidFile;
        QByteArray pidTail;
        std::vector<Record> records;
        Who daemon;
        // The declaration's change, from the edge (Unchanged: as written).
        qint64 changed;
        bool onTheFile; // else on etc/
    } rows[] = {
        {"root's record names root's taskd", {}, Nobody, false, "\n", {rootsRecord(RootsTaskd)}, RootsTaskd,
         Unchanged, false},
        {"root's record of www-data's taskd, declared no longer", {}, Nobody, false, "\n", {rootsRecord(WebsTaskd)},
         WebsTaskd, Unchanged, false},
        {"no record: root's pid file", {}, RootsTaskd, false, "\n", {}, RootsTaskd, Unchanged, false},
        {"root's record of a daemon that ended: root's pid file names its pid, now another taskd's", {},
         RootsTaskd, false, "\n", {rootsRecord(RootsTaskd, 1)}, Nobody, Unchanged, false},
        {"root's record of a daemon that ended: www-data's pid file names its pid", Declared, WebsTaskd, true, "\n",
         {rootsRecord(WebsTaskd, -1)}, Nobody, Unchanged, false},
        {"root's record of a daemon that ended at another pid: the pid file counts", {}, RootsTaskd, false, "\n",
         {rootsRecord(RootsSleeper, 1)}, RootsTaskd, Unchanged, false},
        {"www-data's record of a daemon that ended: www-data's pid file names its pid", Declared, WebsTaskd, true,
         "\n", {websRecord(WebsTaskd, 1)}, Nobody, Unchanged, false},
        {"www-data's record of a daemon that ended: root's pid file names its pid", Declared, RootsTaskd, false,
         "\n", {websRecord(RootsTaskd, 1)}, RootsTaskd, Unchanged, false},
        {"www-data's record of root's process is none: root's pid file counts", Declared, RootsTaskd, false, "\n",
         {websRecord(RootsTaskd, 1, false)}, RootsTaskd, Unchanged, false},
        {"a record that is none (a field more) of another start time: the pid file counts", {}, RootsTaskd, false,
         "\n", {rootsRecord(RootsTaskd, 1, " 0\n")}, RootsTaskd, Unchanged, false},
        {"root's record in a folder others may look into: the pid file counts", {}, RootsTaskd, false, "\n",
         {rootsRecord(RootsTaskd, 1, "\n", 0755)}, RootsTaskd, Unchanged, false},
        {"root's record of the live taskd beside www-data's of an ended one: root's", Declared, WebsTaskd, true,
         "\n", {rootsRecord(WebsTaskd), websRecord(WebsTaskd, 1)}, WebsTaskd, Unchanged, false},
        {"a NUL byte after the pid file's pid", {}, RootsTaskd, false, QByteArray("\0\n", 2), {}, Nobody, Unchanged,
         false},
        {"a NUL byte at the end of root's record", {}, Nobody, false, "\n",
         {rootsRecord(RootsTaskd, 0, QByteArray("\n\0", 2))}, Nobody, Unchanged, false},
        {"a record with a NUL byte, of another start time, is none: the pid file counts", {}, RootsTaskd, false,
         "\n", {rootsRecord(RootsTaskd, 1, QByteArray("\0\n", 2))}, RootsTaskd, Unchanged, false},
        {"root's pid file names a process whose name holds a line feed", {}, RootsLineFed, false, "\n", {}, Nobody,
         Unchanged, false},
        {"root's record names a process whose name holds a line feed", {}, Nobody, false, "\n",
         {rootsRecord(RootsLineFed)}, Nobody, Unchanged, false},
        {"www-data's record, declared no longer: the file changed at the edge", Other, Nobody, false, "\n",
         {websRecord(WebsTaskd)}, Nobody, 0, true},
        {"www-data's record, declared no longer: the file changed a microsecond after the edge", Other, Nobody,
         false, "\n", {websRecord(WebsTaskd)}, WebsTaskd, 1000, true},
        {"www-data's record, declared no longer: etc/ changed 5 ms before the edge", Other, Nobody, false, "\n",
         {websRecord(WebsTaskd)}, Nobody, -5000000, false},
        {"www-data's record, declared no longer: etc/ changed 5 ms after the edge", Other, Nobody, false, "\n",
         {websRecord(WebsTaskd)}, WebsTaskd, 5000000, false},
        {"www-data's record, no declaration: etc/ changed 5 ms after the edge", {}, Nobody, false, "\n",
         {websRecord(WebsTaskd)}, WebsTaskd, 5000000, false},
        {"www-data's record, no declaration: etc/ changed at the edge", {}, Nobody, false, "\n",
         {websRecord(WebsTaskd)}, Nobody, 0, false},
    };
    const QString declaration = files.path("etc/kovo_daemon_users.conf");
    const QByteArray etc = QFile::encodeName(files.path("etc"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        files.clear();
        if (!row.declaration.isNull())
            files.write(declaration, row.declaration, 0);
        else
            QFile::remove(declaration);
        if (row.pidFileNames != Nobody)
            files.write(files.path("tmp/taskd.pid"), QByteArray::number(pidOf(row.pidFileNames)) + row.pidTail,
                        row.websPidFile ? webUid : 0);
        for (const Record& r : row.records) {
            const uid_t folder = r.websFolder ? webUid : 0;
            const qint64 pid = pidOf(r.names);
            files.write(files.folder(folder, r.folderMode) + QStringLiteral("/taskd.started"),
                        QByteArray::number(pid) + ' ' + QByteArray::number(KDaemonPidFile::startTime(pid) + r.shift) +
                            ' ' + QByteArray::number(r.asWeb ? webUid : 0) + r.tail,
                        folder, 0600);
        }
        if (row.changed != Unchanged) {
            // The later of the two times is the change; the other lies well
            // before it.
            const timespec change[2] = {at(edge + row.changed), at(edge + row.changed)};
            const timespec before[2] = {at(edge - 10000000000), at(edge - 10000000000)};
            if (!row.declaration.isNull()) {
                ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(declaration).constData(),
                                      row.onTheFile ? change : before, AT_SYMLINK_NOFOLLOW),
                          0);
            }
            ASSERT_EQ(::utimensat(AT_FDCWD, etc.constData(), row.onTheFile ? before : change, 0), 0);
        }
        EXPECT_EQ(files.daemons(), pidOf(row.daemon)) << "the daemons' reader";
        EXPECT_EQ(files.scripts(), pidOf(row.daemon)) << "the scripts' reader";
    }
    EXPECT_TRUE(rootsTaskd.stop());
    EXPECT_TRUE(rootsSleeper.stop());
    EXPECT_TRUE(rootsLineFed.stop());
    EXPECT_TRUE(websTaskd.stop());
}
