// The job record and the options JSON it splits.
#include "JQMutexLocker.h"
#include "JqJob.h"
#include "TestLogCapture.h"
#include "JqStoreHelpers.h"
#include "ThrownText.h"

#include <QtCore/QMutex>

#include <gtest/gtest.h>

namespace
{
// Builds a job through init() with fixed arguments, so that the options text alone makes the
// difference. The explicit lengths carry the NUL bytes into init(); without them the arrays would
// end at the first NUL. What init() throws on bad options reaches the caller.
JqJob withOptions(const QString& options)
{
    JqJob job;
    job.init(5, 1, JqJob::TYPE_CLI, JqJob::STATUS_PENDING, JqJob::PRIORITY_HIGH, 0, QByteArray("na\0me", 5), "s", "v",
             "h", "o", "e", QDateTime(), QDateTime(), QDateTime(), 0, "", QDateTime(), false, 0, 0, 1, "q", false,
             options, 0, 0, -1, QByteArray("p\0m", 3));
    return job;
}
} // namespace

TEST(JqJobTest, DefaultsAndInitKeepTheUnstoredFields)
{
    JqJob job;
    EXPECT_EQ(job.id, -1);
    EXPECT_EQ(job.connectionTimeout, -1);
    EXPECT_EQ(job.progress, -1);
    // Set before init() so that the checks below would notice if it reset them to their defaults.
    job.connectionTimeout = 9;
    job.redirectUrl = "http://x/";
    job.init(5, 1, JqJob::TYPE_CLI, JqJob::STATUS_PENDING, JqJob::PRIORITY_HIGH, 0, QByteArray("na\0me", 5), "s", "v",
             "h", "o", "e", QDateTime(), QDateTime(), QDateTime(), 0, "", QDateTime(), false, 0, 0, 1, "q", false,
             QStringLiteral("{}"), 0, 0, -1, QByteArray("p\0m", 3));
    EXPECT_EQ(job.connectionTimeout, 9);
    EXPECT_EQ(job.redirectUrl, QByteArray("http://x/"));
    // The name ends at its first NUL, so five bytes become "na", while the progress message keeps
    // all three of its bytes.
    EXPECT_EQ(job.name, QByteArray("na"));
    EXPECT_EQ(job.progressMessage.size(), 3);
    JqJob copy = job;
    copy.status = JqJob::STATUS_OK;
    EXPECT_EQ(job.status, JqJob::STATUS_PENDING);
}

TEST(JqJobTest, OptionsSplitIntoFields)
{
    const JqJob empty = withOptions(QStringLiteral("{}"));
    EXPECT_EQ(empty.validateSsl, 0);
    EXPECT_TRUE(empty.nodeName.isEmpty() && empty.executable.isEmpty() && empty.workingDir.isEmpty() && empty.env.isEmpty());

    const JqJob full = withOptions(QStringLiteral(
        "{\"validate_ssl\":-1,\"env\":{\"B\":\"x y\",\"A\":1},\"node_name\":\"n2\",\"executable\":\"/bin/sh\",\"working_dir\":5}"));
    EXPECT_EQ(full.validateSsl, -1);
    // The entries keep the order of the JSON text, B before A, where a container sorted by key
    // would give A first.
    EXPECT_EQ(full.env, (QList<QString>{QStringLiteral("B=x y"), QStringLiteral("A=1")}));
    EXPECT_EQ(full.nodeName, QStringLiteral("n2"));
    EXPECT_EQ(full.executable, QStringLiteral("/bin/sh"));
    EXPECT_EQ(full.workingDir, QStringLiteral("5")); // a number reads as its decimal text

    // A row without options reads with the defaults.
    EXPECT_EQ(withOptions(QString()).validateSsl, 0);

    JqJob bad;
    // The message quotes the rejected text, and only its beginning is compared.
    EXPECT_TRUE(thrownText([&] { bad = withOptions(QStringLiteral("{nope")); })
                    .startsWith(QStringLiteral("Cannot parse json at 'options': {nope. ")));
}

TEST(JqJobTest, PrioritiesAndStatusLists)
{
    // The database scale runs from 0 for urgent to 3 for low, the reverse of the job's own: 3
    // there becomes 0 here. A 4 throws instead of being stored as some other priority.
    EXPECT_EQ(JqJob::fromDbPriority(0), JqJob::PRIORITY_URGENT);
    EXPECT_EQ(JqJob::fromDbPriority(3), JqJob::PRIORITY_LOW);
    EXPECT_EQ(JqJob::toDbPriority(3), 0);
    EXPECT_EQ(thrownText([] { JqJob::toDbPriority(4); }), QStringLiteral("Invalid job priority - 4"));
    EXPECT_EQ(jqFailedStatusList().join(QLatin1Char(',')), QStringLiteral("5,6,7,11,12,13,14,15,16"));
    // 8 falls in the list's gap between 7 and 11, and the single check has to agree with the list.
    EXPECT_FALSE(jqFailedStatus(8));
    EXPECT_EQ(jqFormatDate(QDateTime()), QString());
    EXPECT_EQ(jqParseDateFromDb(QStringLiteral("2026-03-02 10:00:01")), QDateTime(QDate(2026, 3, 2), QTime(10, 0, 1)));
}

TEST(JQMutexLockerTest, HoldsTheMutexOrLogsThatItCouldNot)
{
    TestLogCapture log;
    QMutex mutex;
    {
        JQMutexLocker absent(nullptr, log.id(), 10);
        EXPECT_FALSE(absent.isLocked());
        JQMutexLocker held(&mutex, log.id(), 10);
        EXPECT_TRUE(held.isLocked());
        // The mutex is not recursive, so a second attempt fails even on the thread that holds it.
        JQMutexLocker busy(&mutex, log.id(), 10);
        EXPECT_FALSE(busy.isLocked());
    }
    // One line comes from the null mutex and one from the busy one; the successful lock logs
    // nothing.
    EXPECT_EQ(log.linesWith(QStringLiteral("Failed to obtain QMutex lock")).size(), 2);
    // Succeeds only if the end of the block released the held lock.
    EXPECT_TRUE(mutex.tryLock());
    // A QMutex must not be destroyed while locked.
    mutex.unlock();
}
