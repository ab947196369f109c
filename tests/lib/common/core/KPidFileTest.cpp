// Pid files in the installation's temporary directory: written by one process,
// removed only by their writer.
#include "ForkedChild.h"
#include "KGlobals.h"
#include "KPidFile.h"
#include "KovoServerInfo.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// The exact content expected in a pid file of the calling process: the decimal id and one line
// end, so process 4242 gives "4242\n". Called in a forked child it would give the child's id.
QByteArray ownPidLine()
{
    return QByteArray::number(qint64(::getpid())) + '\n';
}
} // namespace

class KPidFileTest : public ::testing::Test
{
protected:
    QString pidPath(const QString& name) const { return _inst.path(QStringLiteral("tmp/") + name); }

    // Must stay declared before _info, whose initializer calls root() on it; members are built in
    // order of declaration.
    TestInstallation _inst;
    KovoServerInfo _info{_inst.root(), QString(), KDebug::DEVNULL};
};

// Removal belongs to the last handle, not to each destructor. The file is therefore checked twice:
// after the copy's scope, while the first handle still lives, and after the outer scope.
TEST_F(KPidFileTest, LastHandleRemovesTheFile)
{
    {
        const KPidFile first = KGlobals::createPidFile(KDebug::DEVNULL, _info, QStringLiteral("x.pid"));
        EXPECT_EQ(first.getFilename(), pidPath(QStringLiteral("x.pid")));
        EXPECT_EQ(_inst.readFile(QStringLiteral("tmp/x.pid")), ownPidLine());
        {
            const KPidFile copy = first;
            (void)copy;
        }
        EXPECT_TRUE(QFileInfo::exists(pidPath(QStringLiteral("x.pid")))) << "released a copy, not the last handle";
        EXPECT_EQ(KGlobals::getPidOf(KDebug::DEVNULL, _info, QStringLiteral("x.pid")), ::getpid());
    }
    EXPECT_FALSE(QFileInfo::exists(pidPath(QStringLiteral("x.pid"))));
}

TEST_F(KPidFileTest, FileRewrittenByAnotherProcessStays)
{
    TestLogCapture log;
    {
        const KPidFile handle = KGlobals::createPidFile(log.id(), _info, QStringLiteral("y.pid"));
        // From here on the file no longer names this process, so the handle's destructor has to
        // leave it in place.
        _inst.writeFile(QStringLiteral("tmp/") + QStringLiteral("y.pid"), "999999\n");
    }
    EXPECT_EQ(_inst.readFile(QStringLiteral("tmp/") + QStringLiteral("y.pid")), "999999\n");
    // The removal line is expected even though the file stays, and it must be the only line: a
    // further message about the foreign content would fail the count below.
    EXPECT_EQ(log.linesWith(QStringLiteral("DBG2] Removing pid file ") + pidPath(QStringLiteral("y.pid"))).size(), 1);
    EXPECT_EQ(log.text().count(QLatin1Char('\n')), 1) << log.text().toStdString();
}

TEST_F(KPidFileTest, ForkedChildReleasingItsCopyLeavesTheParentsFile)
{
    const KPidFile handle = KGlobals::createPidFile(KDebug::DEVNULL, _info, QStringLiteral("parent.pid"));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The inner scope runs the copy's destructor in the child. Leaving through _exit then skips
    // the destructors of the inherited handle and fixture, and keeps the child from returning into
    // the test runner.
    if (child == 0) {
        {
            const KPidFile inherited = handle;
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Read after waitpid, so whatever the child does to the file is already done.
    EXPECT_EQ(_inst.readFile(QStringLiteral("tmp/parent.pid")), ownPidLine());
}

TEST_F(KPidFileTest, MissingTemporaryDirectoryGivesAHarmlessHandle)
{
    TestLogCapture log;
    KovoServerInfo elsewhere(_inst.path(QStringLiteral("nonexistent")), QString(), KDebug::DEVNULL);
    {
        // An empty file name marks a handle without a file. The block ends its life before the log
        // is read, so a removal message from its destructor would be seen below.
        const KPidFile handle = KGlobals::createPidFile(log.id(), elsewhere, QStringLiteral("x.pid"));
        EXPECT_TRUE(handle.getFilename().isEmpty());
    }
    const QStringList errors = log.linesWith(QStringLiteral("ERROR] Cannot create pid file "));
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors.first().contains(_inst.path(QStringLiteral("nonexistent/tmp/x.pid"))));
    EXPECT_FALSE(log.text().contains(QStringLiteral("Removing pid file")));
}

TEST_F(KPidFileTest, PidFilesNeverFollowALinkNorWaitOnAFifoAtTheirPlace)
{
    // A FIFO nobody reads: opening it for writing would wait for good.
    const QByteArray fifo = QFile::encodeName(pidPath(QStringLiteral("fifo.pid")));
    ASSERT_EQ(::mkfifo(fifo.constData(), 0666), 0);
    // An open that waited on the FIFO would hang the child, not the test process itself. The
    // lambda turns an empty file name, meaning that no pid file was made, into exit code 0.
    const ForkedChild::Result made = ForkedChild::run(
        [this] {
            return KGlobals::createPidFile(KDebug::DEVNULL, _info, QStringLiteral("fifo.pid")).getFilename().isEmpty()
                       ? 0
                       : 1;
        },
        10000);
    EXPECT_EQ(made.exitCode, 0) << made.err.constData();

    TestLogCapture log;
    _inst.writeFile(QStringLiteral("victim"), "precious\n");
    ASSERT_TRUE(QFile::link(_inst.path(QStringLiteral("victim")), pidPath(QStringLiteral("evil.pid"))));
    {
        // An ordinary open for writing would go through the link and put a pid into the victim
        // file, so creation has to fail instead.
        const KPidFile handle = KGlobals::createPidFile(log.id(), _info, QStringLiteral("evil.pid"));
        EXPECT_TRUE(handle.getFilename().isEmpty());
    }
    EXPECT_EQ(_inst.readFile(QStringLiteral("victim")), "precious\n");
    EXPECT_EQ(log.linesWith(QStringLiteral("ERROR] Cannot create pid file")).size(), 1);

    _inst.writeFile(QStringLiteral("numbers"), "1234\n");
    ASSERT_TRUE(QFile::link(_inst.path(QStringLiteral("numbers")), pidPath(QStringLiteral("other.pid"))));
    // The link's target holds a well-formed number, so getting -1 and not 1234 shows that reading
    // does not follow links either.
    EXPECT_EQ(KGlobals::getPidOf(log.id(), _info, QStringLiteral("other.pid")), -1);
    EXPECT_EQ(log.linesWith(QStringLiteral("ERROR] Cannot open pid file")).size(), 1);
}

TEST_F(KPidFileTest, GetPidOfReadsTheNumber)
{
    TestLogCapture log;
    struct Case
    {
        const char* name;
        // A QByteArray with an explicit length can carry a NUL. In the last case the 5 counts '1',
        // '2', NUL, '3' and '4', and the literal is split because "\034" would be read as one
        // octal escape. Reading stops at the NUL and gives 12.
        QByteArray content;
        int expected;
    } cases[] = {
        {"id and newline", "4242\n", 4242}, {"blanks around", "  77 \r\n", 77}, {"empty", "", 0},
        {"not a number", "abc\n", 0},       {"text after a NUL", QByteArray("12\0" "34", 5), 12},
    };
    for (const Case& c : cases) {
        _inst.writeFile(QStringLiteral("tmp/p.pid"), c.content);
        EXPECT_EQ(KGlobals::getPidOf(log.id(), _info, QStringLiteral("p.pid")), c.expected) << c.name;
    }
    // A missing file gives -1, unlike the 0 for a file that can be read but holds no number.
    EXPECT_EQ(KGlobals::getPidOf(log.id(), _info, QStringLiteral("missing.pid")), -1);
    EXPECT_EQ(log.linesWith(QStringLiteral("DBG2] pid file %1 does not exist").arg(pidPath(QStringLiteral("missing.pid"))))
                  .size(),
              1);
    EXPECT_EQ(KGlobals::PID_PAGECACHE_CLEANER, QStringLiteral("pagecache_cleaner.pid"));
    EXPECT_EQ(KGlobals::PID_RESTART_AGENT, QStringLiteral("utils_restart.pid"));
}
