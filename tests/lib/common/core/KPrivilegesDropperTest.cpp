/*
 * Exercises a scope guard for the effective user and group ids against the real kernel calls, so
 * its cases are skipped without root. Cases within the test process must end with both effective
 * ids back at 0, as later tests share them. Cases that give up root for good run in a forked
 * child, whose exit code tells which step failed.
 */
#include "ForkedChild.h"
#include "KException.h"
#include "KPrivilegesDropper.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const uid_t kNobody = 65534;
const gid_t kNogroup = 65534;

class KPrivilegesDropperTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "switching to other ids needs root";
    }
};

TEST_F(KPrivilegesDropperTest, SwitchesEffectiveIdsForTheScopeOnly)
{
    QTemporaryDir dir;
    // QTemporaryDir makes a directory only its owner can enter; without the chmod below, the open
    // under kNobody would fail.
    ASSERT_TRUE(dir.isValid());
    ::chmod(QFile::encodeName(dir.path()).constData(), 0777);
    const QByteArray file = QFile::encodeName(dir.filePath(QStringLiteral("made-as-nobody")));
    {
        KPrivilegesDropper guard(kNobody, kNogroup);
        EXPECT_EQ(::geteuid(), kNobody);
        EXPECT_EQ(::getegid(), kNogroup);
        EXPECT_EQ(::getuid(), 0u) << "the real id stays";
        // A new file takes its owner from the effective ids, so the stat after the scope shows
        // which ids were in force here.
        const int fd = ::open(file.constData(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    EXPECT_EQ(::geteuid(), 0u);
    EXPECT_EQ(::getegid(), 0u);
    struct stat st;
    ASSERT_EQ(::stat(file.constData(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNogroup);
}

TEST_F(KPrivilegesDropperTest, RevertAndDropAreIdempotent)
{
    KPrivilegesDropper guard(kNobody, kNogroup);
    guard.dropPrivileges();
    EXPECT_EQ(::geteuid(), kNobody);
    // Going back works because the real uid is still 0.
    guard.revertToSelf();
    EXPECT_EQ(::geteuid(), 0u);
    EXPECT_EQ(::getegid(), 0u);
    guard.revertToSelf();
    EXPECT_EQ(::geteuid(), 0u);
    guard.dropPrivileges();
    EXPECT_EQ(::geteuid(), kNobody);
    EXPECT_EQ(::getegid(), kNogroup);
    guard.revertToSelf();

    // The ids already in force: nothing changes.
    KPrivilegesDropper same(0, 0);
    EXPECT_EQ(::geteuid(), 0u);
}

TEST_F(KPrivilegesDropperTest, FailedUserSwitchRestoresTheGroup)
{
    // The C library refuses the id -1 for seteuid.
    try {
        // No destructor runs for an object whose constructor throws, so the constructor itself has
        // to put back a group it has already switched.
        KPrivilegesDropper guard(uid_t(-1), kNogroup);
        FAIL() << "switch to uid -1 succeeded";
    } catch (KException& e) {
        // uid_t is unsigned with 32 bits, so -1 appears as 4294967295.
        EXPECT_STREQ(e.what(), "Error setting effective uid to 4294967295 (Invalid argument)");
    }
    EXPECT_EQ(::geteuid(), 0u);
    EXPECT_EQ(::getegid(), 0u);
}

TEST_F(KPrivilegesDropperTest, UnprivilegedProcessCannotTakeAnotherGroup)
{
    const ForkedChild::Result child = ForkedChild::run([]() {
        // The group goes first, since after setuid the process may no longer change it. Called as
        // root, both also replace the real and saved ids.
        if (::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0)
            return 10;
        try {
            KPrivilegesDropper guard(kNobody, 0);
            return 11;
        } catch (KException& e) {
            if (QByteArray(e.what()) != "Error setting effective gid to 0 (Operation not permitted)")
                return 12;
        }
        return ::geteuid() == kNobody && ::getegid() == kNogroup ? 0 : 13;
    });
    EXPECT_EQ(child.exitCode, 0) << child.err.constData();
}

TEST_F(KPrivilegesDropperTest, FailedRevertIsLoggedByTheDestructor)
{
    const ForkedChild::Result child = ForkedChild::run([]() {
        {
            // This guard's destructor runs after the real and saved uids have changed too, so it
            // cannot return to 0.
            KPrivilegesDropper guard(kNobody, kNogroup);
            // Give up root for good while the guard is in force.
            if (::setresuid(kNobody, kNobody, kNobody) != 0)
                return 10;
        }
        return ::geteuid() == kNobody ? 0 : 11;
    });
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_TRUE(child.err.contains("ERROR] Error reverting to original uid 0 (Operation not permitted)"))
        << child.err.constData();
}

} // namespace
