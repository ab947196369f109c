#include "CTSemaphore.h"
#include "CalltraceLog.h"
#include "ForkedChild.h"
#include "KSemaphore.h"
#include "TestChannelDirectory.h"
#include "TestLogCapture.h"

#include <QtCore/QElapsedTimer>

#include <gtest/gtest.h>

#include <csignal>

namespace {

class CTSemaphoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        _saved = TRACE_LOG;
        TRACE_LOG = log.id();
    }
    void TearDown() override
    {
        TRACE_LOG = _saved;
        if (_shared)
            _shared->remove();
    }

    /// The installation's semaphore with `units` units, as module start-up makes it.
    KSemaphore* makeSemaphore(quint32 units)
    {
        _shared.reset(new KSemaphore(units, QStringLiteral("kct_buffer_semaphore"), 0660, log.id()));
        EXPECT_TRUE(_shared->isOk());
        return new KSemaphore(QStringLiteral("kct_buffer_semaphore"), log.id());
    }

    TestChannelDirectory directory; // a private home for the semaphore's key file
    TestLogCapture log;
    std::unique_ptr<KSemaphore> _shared;

private:
    KDebug::StreamId _saved;
};

TEST_F(CTSemaphoreTest, DummyAndMissingSemaphores)
{
    CTSemaphore dummy(nullptr, true);
    EXPECT_TRUE(dummy.tryLock());
    EXPECT_TRUE(dummy.tryLock());
    CTSemaphore missing(nullptr, false);
    EXPECT_FALSE(missing.tryLock());
    EXPECT_FALSE(missing.tryLock());
    EXPECT_EQ(log.linesWith(QStringLiteral("Semaphore not initialized yet")).size(), 2);
    EXPECT_EQ(log.text().count(QLatin1Char('\n')), 2); // the dummy logged nothing
}

TEST_F(CTSemaphoreTest, AProcessHoldsOneUnitAtMost)
{
    CTSemaphore guard(makeSemaphore(3), false);
    ASSERT_TRUE(guard.tryLock());
    EXPECT_TRUE(guard.tryLock());
    EXPECT_EQ(log.linesWith(QStringLiteral("Locking the semaphore again ??")).size(), 1);
    EXPECT_EQ(_shared->getCurrentCount(), 2);
    guard.release();
    EXPECT_EQ(_shared->getCurrentCount(), 3);
}

TEST_F(CTSemaphoreTest, TryLockIsBoundedAcrossProcessesAndDoesNotWait)
{
    const quint32 units = 2;
    KSemaphore* mine = makeSemaphore(units);
    // Children take every unit and hold it until they are told to go.
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    std::vector<pid_t> holders;
    for (quint32 i = 0; i < units; ++i) {
        ForkedChild::Gate locked, refused;
        ASSERT_TRUE(locked.isValid() && refused.isValid());
        holders.push_back(ForkedChild::start([&] {
            // Only the parent may keep the release pipe open for writing.
            ::close(release[1]);
            locked.closeReadEnd();
            refused.closeReadEnd();
            CTSemaphore guard(new KSemaphore(QStringLiteral("kct_buffer_semaphore"), KDebug::DEVNULL), false);
            const bool took = guard.tryLock();
            if (!(took ? locked : refused).open())
                return 2;
            char go;
            return ::read(release[0], &go, 1) >= 0 && took ? 0 : 1;
        }));
        // A child that ends first closes its ends: the wait ends with it.
        locked.closeWriteEnd();
        refused.closeWriteEnd();
        ASSERT_TRUE(locked.waitOpen()) << "holder " << i << " did not take its unit";
    }
    CTSemaphore guard(mine, false);
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(guard.tryLock());
    EXPECT_LT(timer.elapsed(), 10000); // a waiting lock would block until the holders go
    EXPECT_FALSE(guard.isLocked());
    EXPECT_EQ(log.linesWith(QStringLiteral("CTSemaphore::tryLock(): Failed to lock the semaphore:  "
                                           "Resource temporarily unavailable"))
                  .size(),
              1);

    // A holder that dies gives its unit back.
    ::kill(holders[0], SIGKILL);
    EXPECT_EQ(ForkedChild::wait(holders[0]), 128 + SIGKILL);
    EXPECT_TRUE(guard.tryLock());

    ::close(release[1]);
    EXPECT_EQ(ForkedChild::wait(holders[1]), 0);
    ::close(release[0]);
}

} // namespace
