// The job record and the options JSON it splits.
#include "ForkedChild.h"
#include "JQMutexLocker.h"
#include "JqJob.h"
#include "TestLogCapture.h"
#include "JqStoreHelpers.h"
#include "TestEnvironment.h"
#include "ThrownText.h"

#include <QtCore/QMutex>

#include <gtest/gtest.h>

namespace
{
// Goes through the full init() with fixed arguments and varies only the options text, so a
// difference between two jobs comes from the JSON alone. An exception from init() passes on to the
// caller, which the test of bad JSON relies on.
JqJob withOptions(const QString& options)
{
    JqJob job;
    // The lengths 5 and 3 are given because a QByteArray made from a plain literal would stop at
    // the embedded zero byte.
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
    // Neither field is an argument of init(), so values set before the call have to survive it.
    job.connectionTimeout = 9;
    job.redirectUrl = "http://x/";
    job.init(5, 1, JqJob::TYPE_CLI, JqJob::STATUS_PENDING, JqJob::PRIORITY_HIGH, 0, QByteArray("na\0me", 5), "s", "v",
             "h", "o", "e", QDateTime(), QDateTime(), QDateTime(), 0, "", QDateTime(), false, 0, 0, 1, "q", false,
             QStringLiteral("{}"), 0, 0, -1, QByteArray("p\0m", 3));
    EXPECT_EQ(job.connectionTimeout, 9);
    EXPECT_EQ(job.redirectUrl, QByteArray("http://x/"));
    // The name is cut at its zero byte, 5 bytes becoming "na", while the progress message below
    // keeps all 3 bytes.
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
    // The entries keep the order of the JSON object, B before A, and the number 1 becomes text.
    // Sorting the keys would break this.
    EXPECT_EQ(full.env, (QList<QString>{QStringLiteral("B=x y"), QStringLiteral("A=1")}));
    EXPECT_EQ(full.nodeName, QStringLiteral("n2"));
    EXPECT_EQ(full.executable, QStringLiteral("/bin/sh"));
    EXPECT_EQ(full.workingDir, QStringLiteral("5")); // a number reads as its decimal text

    // A row without options reads with the defaults.
    EXPECT_EQ(withOptions(QString()).validateSsl, 0);

    JqJob bad;
    // Only the start is compared, because the JSON parser's own description follows the quoted
    // text.
    EXPECT_TRUE(thrownText([&] { bad = withOptions(QStringLiteral("{nope")); })
                    .startsWith(QStringLiteral("Cannot parse json at 'options': {nope. ")));
}

TEST(JqJobTest, PrioritiesAndStatusLists)
{
    // The database counts priorities the other way round: 0 is the most urgent and 3 the lowest,
    // so 3 in the code is stored as 0. A value outside the range, such as 4, throws.
    EXPECT_EQ(JqJob::fromDbPriority(0), JqJob::PRIORITY_URGENT);
    EXPECT_EQ(JqJob::fromDbPriority(3), JqJob::PRIORITY_LOW);
    EXPECT_EQ(JqJob::toDbPriority(3), 0);
    EXPECT_EQ(thrownText([] { JqJob::toDbPriority(4); }), QStringLiteral("Invalid job priority - 4"));
    // The list and the single check have to agree: 8 is missing here and is no failure below.
    EXPECT_EQ(jqFailedStatusList().join(QLatin1Char(',')), QStringLiteral("5,6,7,11,12,13,14,15,16"));
    EXPECT_FALSE(jqFailedStatus(8));
    EXPECT_EQ(jqFormatDate(QDateTime()), QString());
    EXPECT_EQ(jqParseDateFromDb(QStringLiteral("2026-03-02 10:00:01")), QDateTime(QDate(2026, 3, 2), QTime(10, 0, 1)));
}

// Stored local times and their instants, read through the store's kept
// conversions, are what Qt gives for them, also where a zone with summer time
// skips a time or shows one twice. In a child, where the zone is set first.
TEST(JqJobTest, StoredLocalTimesAreQtsOwnAroundSummerTime)
{
    ForkedChild::runTest([] {
        const TestEnvironmentVariable zone("TZ", "Europe/Berlin");
        // 7200 seconds is the two hours of Berlin summer time. Without the zone the remaining
        // checks would pass without reaching any change of the clock.
        ASSERT_EQ(QDateTime(QDate(2026, 7, 15), QTime(10, 0)).offsetFromUtc(), 7200) << "the zone is not in use";
        const struct
        {
            const char* text;
            QDate date;
            QTime time;
        } stored[] = {
            {"2026-01-15 10:00:00", QDate(2026, 1, 15), QTime(10, 0)},
            {"2026-07-15 10:00:00", QDate(2026, 7, 15), QTime(10, 0)},
            {"2026-03-29 02:30:00", QDate(2026, 3, 29), QTime(2, 30)},  // skipped
            {"2026-10-25 02:30:00", QDate(2026, 10, 25), QTime(2, 30)}, // shown twice
            {"2024-02-29 23:59:59", QDate(2024, 2, 29), QTime(23, 59, 59)},
        };
        for (const auto& c : stored) {
            // Qt's own constructor gives the expected value, so nothing here fixes how a skipped
            // or doubled time is resolved. An invalid result has no instant to compare, hence the
            // condition further down.
            const QDateTime qt(c.date, c.time);
            // The second pass repeats the text after its conversion may have been kept, so both
            // the fresh and the kept result are compared.
            for (int read = 0; read < 2; ++read) {
                const QDateTime ours = jqParseDateFromDb(QLatin1String(c.text));
                EXPECT_EQ(ours.isValid(), qt.isValid()) << c.text;
                EXPECT_EQ(ours, qt) << c.text;
                if (qt.isValid()) {
                    EXPECT_EQ(jqMSecsSinceEpoch(ours), qt.toMSecsSinceEpoch()) << c.text;
                }
            }
        }
        // 02:30 summer time, then 02:30 winter time an hour later, each with
        // a part of a second; a time of another kind and an invalid one.
        const qint64 first = QDateTime(QDate(2026, 10, 25), QTime(0, 30, 0, 250), Qt::UTC).toMSecsSinceEpoch();
        const QDateTime instants[] = {
            QDateTime::fromMSecsSinceEpoch(first),
            QDateTime::fromMSecsSinceEpoch(first + 3600 * 1000),
            QDateTime::fromMSecsSinceEpoch(first, Qt::UTC),
            QDateTime(),
        };
        // Both instants show the same clock time, so a conversion kept by clock time alone would
        // return the wrong instant for one of them.
        EXPECT_EQ(instants[0].time(), instants[1].time());
        for (int round = 0; round < 2; ++round)
            for (const QDateTime& instant : instants)
                EXPECT_EQ(jqMSecsSinceEpoch(instant), instant.toMSecsSinceEpoch()) << instant.toString().toStdString();
    });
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
        // QMutex is not recursive by default, so this second attempt fails even though the same
        // thread holds the lock.
        JQMutexLocker busy(&mutex, log.id(), 10);
        EXPECT_FALSE(busy.isLocked());
    }
    // One line comes from the null mutex and one from the busy one; the successful lock logs no
    // such line.
    EXPECT_EQ(log.linesWith(QStringLiteral("Failed to obtain QMutex lock")).size(), 2);
    // Succeeds only if the locker that held the mutex released it at the end of the block.
    EXPECT_TRUE(mutex.tryLock());
    mutex.unlock();
}
