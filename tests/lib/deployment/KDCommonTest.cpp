// The common deployment utilities: version comparison, the default-server
// marker, the `active` link path, the real "mv" and "rm" run without a shell
// on temporary trees, and the monitor's up-time stamp in an existing segment.
#include "KDCommon.h"
#include "KDeplAppStatus.h"
#include "KMMapAllocator.h"
#include "TestLogCapture.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{
// Each test starts with its own empty directory and its own captured log, because GoogleTest
// builds a new fixture object per test. The exact line counts checked below rely on that: no line
// of an earlier test can be among them.
class KDCommonTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // A failure here leaves SetUp() at once. GoogleTest then skips the test body but still
        // runs TearDown().
        ASSERT_TRUE(dir.isValid());
        previousLog = KD_LOG;
        KD_LOG = log.id();
    }
    // The log member is destroyed after TearDown(), so KD_LOG must stop naming its stream here.
    void TearDown() override { KD_LOG = previousLog; }

    QString path(const QString& relative) const { return dir.filePath(relative); }
    // An ASSERT needs a function returning void and leaves only this helper, so a test goes on
    // after a failed open, with the failure recorded. The file is closed when the helper returns,
    // so its content is on disk before a program is run on it.
    void makeFile(const QString& relative, const QByteArray& content = "x") const
    {
        QDir().mkpath(QFileInfo(path(relative)).path());
        QFile file(path(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    QTemporaryDir dir;
    TestLogCapture log;
    // Already a usable stream before SetUp() stores the real one: TearDown() writes this value to
    // KD_LOG even when SetUp() stopped at the directory check.
    KDebug::StreamId previousLog = KDebug::STDERR;
};
} // namespace

TEST(KDCommon, VersionCompareTellsWhetherTheFirstIsLower)
{
    // The result is a strict "lower than". Parts compare as numbers, so 1.2 is lower than 1.10 and
    // "01" equals "1". A missing or empty part counts as zero: 1.0 and 1 are equal both ways,
    // while 1.0.1 is above 1.0. Parts that are letters do not order two versions.
    struct Case {
        const char* first;
        const char* second;
        bool lower;
    } cases[] = {
        {"1.0", "1.0", false}, {"1.0", "1.0.1", true}, {"1.0.1", "1.0", false}, {"1.2", "1.10", true},
        {"2.0", "10.0", true}, {"1.0", "1", false},    {"1", "1.0", false},     {"01", "1", false},
        {"1", "01", false},    {"1.a", "1.b", false},  {"", "1", true},         {"1.0.0", "1..0", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kdVersionCompare(QString::fromLatin1(c.first), QString::fromLatin1(c.second)), c.lower)
            << c.first << " < " << c.second;
}

TEST(KDCommon, OnlyTheBareMarkerOrNoHostIsTheDefaultServer)
{
    EXPECT_TRUE(kdHostIsDefault(QString()));
    EXPECT_TRUE(kdHostIsDefault(QStringLiteral("<default-server>")));
    // The marker's stand-in inside a QUrl.
    EXPECT_TRUE(kdHostIsDefault(KD_DEFAULT_SERVER_URL_HOST));
    // The marker must match exactly. Another case, an added port, a leading blank or a label
    // before the host each make it an ordinary host name.
    for (const char* host : {"<DEFAULT-SERVER>", "<default-server>:8080", "www.example.com", " <default-server>",
                             "x.default-server.invalid"})
        EXPECT_FALSE(kdHostIsDefault(QString::fromLatin1(host))) << host;
}

TEST_F(KDCommonTest, TheActiveLinkLiesBesideTheVersionsDirectory)
{
    // Only the parent of the version directory is made, since the link's place depends on whether
    // that parent exists.
    QDir().mkpath(path(QStringLiteral("apps/site")));
    KDeplAppStatus status;
    status.install_path = path(QStringLiteral("apps/site/1.2_7"));
    EXPECT_EQ(kdGetSymLinkForAppStatus(status), path(QStringLiteral("apps/site/active")));
    status.install_path = path(QStringLiteral("apps/gone/1.2_7"));
    // With no apps/gone directory the link path falls inside the install path itself instead of
    // beside it.
    EXPECT_EQ(kdGetSymLinkForAppStatus(status), path(QStringLiteral("apps/gone/1.2_7/active")));

    // The status record names the link only when it leads somewhere.
    status.install_path = path(QStringLiteral("apps/site/1.2_7"));
    EXPECT_TRUE(status.getSymLinkIfExists().isEmpty());
    // The link is made before its target, so it dangles and the next check still expects an empty
    // answer. Creating the directory is the one change that makes the link count.
    ASSERT_TRUE(QFile::link(status.install_path, path(QStringLiteral("apps/site/active"))));
    EXPECT_TRUE(status.getSymLinkIfExists().isEmpty());
    QDir().mkpath(status.install_path);
    EXPECT_EQ(status.getSymLinkIfExists(), path(QStringLiteral("apps/site/active")));
}

TEST_F(KDCommonTest, MoveDirRunsMvAndDecidesByItsExitStatus)
{
    makeFile(QStringLiteral("src/a/file"), "content");
    EXPECT_TRUE(kdMoveDir(path(QStringLiteral("src")), path(QStringLiteral("dst"))));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("src"))));
    EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral("dst/a/file"))));

    // Names that a shell or mv would read otherwise reach it as they are.
    const QString odd = QStringLiteral("-n $(touch pwned); *");
    // A shell would run the $(touch pwned) part and split the command at the semicolon. The name
    // has to arrive as one argument for the move to find its source.
    makeFile(odd + QStringLiteral("/f"));
    EXPECT_TRUE(kdMoveDir(path(odd), path(QStringLiteral("odd target"))));
    EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral("odd target/f"))));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("pwned"))));

    // A failing move: false and one error line with the status and mv's own text.
    EXPECT_FALSE(kdMoveDir(path(QStringLiteral("missing")), path(QStringLiteral("elsewhere"))));
    const QStringList errors = log.linesWith(QStringLiteral("ERROR"));
    // Fatal on purpose: first() below must not be called on an empty list.
    ASSERT_EQ(errors.size(), 1) << log.text().toStdString();
    EXPECT_TRUE(errors.first().contains(QStringLiteral("kdMoveDir %1 to %2 : 1 ")
                                            .arg(path(QStringLiteral("missing")), path(QStringLiteral("elsewhere")))))
        << errors.first().toStdString();
    EXPECT_TRUE(errors.first().contains(QStringLiteral("No such file or directory"))) << errors.first().toStdString();
    // One line for each of the three calls, the failing one included, so the command is logged
    // whatever its outcome.
    EXPECT_EQ(log.linesWith(QStringLiteral("Executing: mv -- ")).size(), 3);
}

TEST_F(KDCommonTest, RemoveDirRemovesTreesAndLinksButNeverALinksTarget)
{
    // Nothing there: no program runs.
    EXPECT_TRUE(kdRemoveDir(path(QStringLiteral("absent"))));
    EXPECT_EQ(log.linesWith(QStringLiteral("absent doesn't exists - no need to remove")).size(), 1);
    EXPECT_TRUE(log.linesWith(QStringLiteral("Executing:")).isEmpty());

    makeFile(QStringLiteral("tree/a/b/c"));
    EXPECT_TRUE(kdRemoveDir(path(QStringLiteral("tree"))));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("tree"))));

    makeFile(QStringLiteral("target/keep"));
    ASSERT_TRUE(QFile::link(path(QStringLiteral("target")), path(QStringLiteral("link"))));
    ASSERT_TRUE(QFile::link(path(QStringLiteral("nowhere")), path(QStringLiteral("dangling"))));
    EXPECT_TRUE(kdRemoveDir(path(QStringLiteral("link"))));
    // A plain existence check follows the link and reports a dangling one as absent. The link
    // itself has to be recognised, or it would be left behind as if there were nothing to remove.
    EXPECT_TRUE(kdRemoveDir(path(QStringLiteral("dangling"))));
    // Asked with isSymLink() because exists() follows links: for the dangling one it would be
    // false even if the link were still there.
    EXPECT_FALSE(QFileInfo(path(QStringLiteral("link"))).isSymLink());
    EXPECT_FALSE(QFileInfo(path(QStringLiteral("dangling"))).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral("target/keep"))));

    // A name starting with "-" is a path, not an option.
    makeFile(QStringLiteral("-rf x/f"));
    EXPECT_TRUE(kdRemoveDir(path(QStringLiteral("-rf x"))));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("-rf x"))));
}

TEST_F(KDCommonTest, RemoveDirGivesUpAfterTenAttempts)
{
    // Nothing below /proc can be unlinked, whoever runs the test.
    const QString stubborn = QStringLiteral("/proc/%1/fdinfo").arg(::getpid());
    ASSERT_TRUE(QFileInfo(stubborn).isDir());
    EXPECT_FALSE(kdRemoveDir(stubborn));
    // Each attempt logs its command, so the number of lines is the number of attempts. The error
    // is written once, after the last of them.
    EXPECT_EQ(log.linesWith(QStringLiteral("Executing: rm -rf -- %1").arg(stubborn)).size(), 10);
    const QStringList errors = log.linesWith(QStringLiteral("ERROR"));
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors.first().contains(QStringLiteral("Failed executing rm -rf -- %1. Code 1 ").arg(stubborn)))
        << errors.first().toStdString();
    // rm's own standard error, not a stale errno text.
    EXPECT_TRUE(errors.first().contains(QStringLiteral("cannot remove"))) << errors.first().toStdString();
}

TEST_F(KDCommonTest, TheUptimeStampChangesOnlyInAnExistingSegment)
{
    // Null when the variable is unset, which differs from set but empty. The end of the test uses
    // that to put back exactly the earlier state.
    const QByteArray oldDir = qgetenv("KOVO_TMPDIR");
    qputenv("KOVO_TMPDIR", QFile::encodeName(dir.path()));
    const QByteArray segmentFile = KMMapAllocator::pathForName("CollectorUptimeSHM");

    kdUpdateAppListChanged(log.id());
    EXPECT_EQ(log.linesWith(QStringLiteral("kdUpdateAppListChanged:")).size(), 1);
    // With no segment present the call must not create one. It only logs.
    EXPECT_FALSE(QFileInfo::exists(QFile::decodeName(segmentFile)));

    {
        // Made the way the event daemon makes it.
        KMMapAllocator segment;
        ASSERT_TRUE(segment.create("CollectorUptimeSHM", sizeof(qint64))) << segment.errorString().toStdString();
        qint64* stamp = static_cast<qint64*>(segment.offsetToPtr(0, sizeof(qint64)));
        ASSERT_TRUE(stamp);
        *stamp = 1000;
        // Taken before the call, so the new stamp must lie between this second and the one read
        // afterwards. The old value of 1000 is far below both, so an untouched stamp fails the
        // first check.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        kdUpdateAppListChanged(log.id());
        EXPECT_GE(*stamp, before);
        EXPECT_LE(*stamp, QDateTime::currentSecsSinceEpoch());
        EXPECT_EQ(log.linesWith(QStringLiteral("successfully reset the monitor uptime")).size(), 1);
        // Two calls, two such lines, but only the second call found a segment and reported a
        // reset.
        EXPECT_EQ(log.linesWith(QStringLiteral("Apps List Changed Update")).size(), 2);
        segment.close();
    }
    ::unlink(segmentFile.constData());
    if (oldDir.isNull())
        qunsetenv("KOVO_TMPDIR");
    else
        qputenv("KOVO_TMPDIR", oldDir);
}
