/*
 * Tests a lock that processes share by name through KOVO_TMPDIR. Forked children take turns on a
 * plain counter, one child dies holding the lock, and the parent must still obtain it. Further
 * cases open a lock file left all zero and one in a missing directory.
 */
#include "ForkedChild.h"
#include "KMMapAllocator.h"
#include "KSharedMutex.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

#include <unistd.h>

namespace {

class KSharedMutexTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_tmp.isValid());
        qputenv("KOVO_TMPDIR", QFile::encodeName(_tmp.path()));
        qunsetenv("INSTALLATION_UID");
    }
    void TearDown() override { qunsetenv("KOVO_TMPDIR"); }

    QTemporaryDir _tmp;
};

TEST_F(KSharedMutexTest, ProcessesTakeTurnsAndADeadHolderBlocksNoOne)
{
    KSharedMutex lock("test.lock");
    ASSERT_TRUE(lock.isOk()) << lock.errorString().toStdString();
    // A counter beside the lock, changed by two processes without atomics.
    KMMapAllocator counterFile;
    ASSERT_TRUE(counterFile.create("test.counter", sizeof(quint64)));
    // volatile forces a real read and write each time but does not make the increment atomic, so
    // only the lock protects the count.
    volatile quint64* counter = static_cast<quint64*>(counterFile.baseAddress());
    const int perChild = 20000;
    auto worker = [&]() {
        // Opened by name in each child instead of using the inherited object, as an unrelated
        // process would do.
        KSharedMutex own("test.lock");
        KMMapAllocator file;
        if (!own.isOk() || !file.attach("test.counter"))
            return 1;
        volatile quint64* shared = static_cast<quint64*>(file.baseAddress());
        for (int i = 0; i < perChild; ++i) {
            KSharedMutexLocker locker(&own);
            if (!locker.isLocked())
                return 2;
            // Without the lock both children could read 5 and both store 6, losing one increment;
            // the total would then fall short of 40000.
            const quint64 value = *shared;
            *shared = value + 1;
        }
        return 0;
    };
    const pid_t a = ForkedChild::start(worker);
    const pid_t b = ForkedChild::start(worker);
    ASSERT_EQ(ForkedChild::wait(a), 0);
    ASSERT_EQ(ForkedChild::wait(b), 0);
    EXPECT_EQ(*counter, quint64(2 * perChild));

    const ForkedChild::Result died = ForkedChild::run([]() {
        KSharedMutex own("test.lock");
        if (!own.acquire())
            return 1;
        _exit(0); // dies holding it, its mapping still in place
    });
    // Status 0 proves that the child really held the lock when it died; a failed acquire returns
    // 1.
    ASSERT_EQ(died.exitCode, 0);
    ASSERT_TRUE(lock.acquire()) << lock.errorString().toStdString();
    lock.release();
    EXPECT_TRUE(lock.acquire()) << "taken over, the lock stays usable";
    lock.release();
}

TEST_F(KSharedMutexTest, AFileWhoseCreatorDiedBeforeSettingItUpIsSetUpByTheNext)
{
    KMMapAllocator orphan;
    ASSERT_TRUE(orphan.create("orphan.lock", 64)); // all zero, as a creator leaves it
    KSharedMutex lock("orphan.lock");
    ASSERT_TRUE(lock.isOk()) << lock.errorString().toStdString();
    EXPECT_TRUE(lock.acquire());
    lock.release();
}

TEST_F(KSharedMutexTest, AnUnusableDirectoryGivesAnErrorAndNoLock)
{
    qputenv("KOVO_TMPDIR", QFile::encodeName(_tmp.filePath("missing")));
    KSharedMutex lock("test.lock");
    EXPECT_FALSE(lock.isOk());
    EXPECT_FALSE(lock.errorString().isEmpty());
    EXPECT_FALSE(lock.acquire());
    KSharedMutexLocker locker(&lock);
    EXPECT_FALSE(locker.isLocked());
}

} // namespace
