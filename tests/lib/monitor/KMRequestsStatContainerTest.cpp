/*
 * Exercises running averages of execution time, memory and output size, kept per URL in shared
 * memory. A single record is tested first for its byte form, averages and expiry; then the
 * container, which compares a new request with the URL's averages so far and stores the update.
 * The fixture must point KOVO_TMPDIR at a private directory before makeContainer runs, because the
 * segment and the lock live there. Forked children stand for other workers on the same files and
 * report through their exit codes.
 */
#include "ForkedChild.h"
#include "KMRequestsStatContainer.h"
#include "KSharedMutex.h"
#include "MonitorLog.h"
#include "TestLogCapture.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <cmath>
#include <ctime>

namespace {

const char* const kPrefix = "monitor_";
// Must equal the prefix plus the container's own lock file name, since one test takes the lock
// directly under this name.
const QString kLockName = QStringLiteral("monitor_rqst_stat.sem");

// Builds a record in its stored form, two 32-bit integers and three doubles, so a test can choose
// the run count and an old last-run time that logging would take from the clock.
QByteArray entryBytes(qint32 count, qint32 lastRun, double exec, double memory, double output)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << count << lastRun << exec << memory << output;
    return bytes;
}

// Gives each test an empty directory, so segment, lock and counts start fresh. Containers are
// local to the test bodies and are gone before the directory is removed.
class KMRequestsStatContainerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_tmp.isValid());
        qputenv("KOVO_TMPDIR", QFile::encodeName(_tmp.path()));
        qunsetenv("INSTALLATION_UID");
        MON_LOG = _log.id();
    }

    void TearDown() override
    {
        // Runs before _log is destroyed, so the global log target does not refer to a capture that
        // is gone.
        MON_LOG = KDebug::STDERR;
    }

    // The caller owns the container; the config is handed to it and not deleted here. Defaults are
    // 4 MiB and a lifetime of 300 seconds, and startup() has already run on return.
    static KMRequestsStatContainer* makeContainer(qint64 shmSize = 4194304, qint64 lifetime = 300)
    {
        auto* config = new KMRequestsStatContainer::Config;
        config->_shmSize = shmSize;
        config->_maxRequestLifetime = lifetime;
        config->_prefix = QString::fromLatin1(kPrefix);
        auto* container = new KMRequestsStatContainer(config);
        container->startup();
        return container;
    }

    // Passes the length separately, so a zero byte inside the URI is part of the key.
    static KMRequestStatEntryResult log(KMRequestsStatContainer& c, const QByteArray& uri, double exec,
                                        double memory = 1000, double output = 10, qint64 warmup = 0)
    {
        return c.logRequestStat(uri.constData(), quint64(uri.size()), exec, memory, output, warmup);
    }

    QTemporaryDir _tmp;
    TestLogCapture _log;
};

TEST(KMRequestStatEntryTest, ByteFormIsThirtyTwoBigEndianBytes)
{
    KMRequestStatEntry entry(12.5, 1024, 3);
    QByteArray bytes = entry.toByteArray();
    ASSERT_EQ(bytes.size(), 32);
    bytes.replace(4, 4, QByteArray::fromHex("5a5a5a5a")); // last run is "now"
    // Doubles are in IEEE form: 12.5 is 1.5625 * 2^3, giving exponent 0x402 and first fraction
    // digit 9, hence 4029.
    EXPECT_EQ(bytes.toHex(), QByteArray("00000001" "5a5a5a5a" "4029000000000000" "4090000000000000"
                                        "4008000000000000"));

    KMRequestStatEntry back;
    ASSERT_TRUE(back.fromByteArray(bytes));
    EXPECT_EQ(back.getCountRuns(), 1);
    EXPECT_EQ(back.getLastTimeRun(), 0x5a5a5a5a);
    EXPECT_EQ(back.getAvgExecTime(), 12.5);
    EXPECT_EQ(back.getAvgMemoryUsage(), 1024);
    EXPECT_EQ(back.getAvgOutputSize(), 3);

    KMRequestStatEntry cut;
    // 20 bytes hold both integers and the first double, then break off inside the second.
    EXPECT_FALSE(cut.fromByteArray(bytes.left(20)));
}

TEST(KMRequestStatEntryTest, RunningAveragesAndExpiry)
{
    KMRequestStatEntry::s_maxRequestLiftime = 300;
    KMRequestStatEntry entry;
    EXPECT_EQ(entry.getCountRuns(), 0);
    entry.logRequestStat(10, 100, 1);
    entry.logRequestStat(20, 300, 3);
    entry.logRequestStat(30, 500, 5);
    EXPECT_EQ(entry.getCountRuns(), 3);
    EXPECT_DOUBLE_EQ(entry.getAvgExecTime(), 20);
    EXPECT_DOUBLE_EQ(entry.getAvgMemoryUsage(), 300);
    EXPECT_DOUBLE_EQ(entry.getAvgOutputSize(), 3);
    // Only averages are stored, so the value logged last has to be passed in to be taken out
    // again: (20 * 3 - 30) / 2 = 15, (300 * 3 - 500) / 2 = 200 and (3 * 3 - 5) / 2 = 2.
    EXPECT_DOUBLE_EQ(entry.getAvgExecTimeWithoutLast(30), 15);
    EXPECT_DOUBLE_EQ(entry.getAvgMemorySizeWithoutLast(500), 200);
    EXPECT_DOUBLE_EQ(entry.getAvgOutputSizeWithoutLast(5), 2);
    EXPECT_TRUE(entry.isValid());

    // A record last updated long ago starts afresh.
    KMRequestStatEntry old;
    // An age of 301 seconds is one past the limit of 300, so the next logged request discards the
    // count of 40 and the averages of 5.
    ASSERT_TRUE(old.fromByteArray(entryBytes(40, qint32(::time(nullptr) - 301), 5, 5, 5)));
    EXPECT_FALSE(old.isValid());
    old.logRequestStat(7, 8, 9);
    EXPECT_EQ(old.getCountRuns(), 1);
    EXPECT_EQ(old.getAvgExecTime(), 7);
    EXPECT_TRUE(old.isValid());

    // Lifetime -1: never.
    KMRequestStatEntry::s_maxRequestLiftime = -1;
    // A last run at second 1 of the epoch is decades old, yet the count goes on from 40 to 41.
    ASSERT_TRUE(old.fromByteArray(entryBytes(40, 1, 5, 5, 5)));
    EXPECT_TRUE(old.isValid());
    old.logRequestStat(10, 5, 5);
    EXPECT_EQ(old.getCountRuns(), 41);
}

TEST_F(KMRequestsStatContainerTest, FirstRequestOfAUrlIsItsOwnBaseline)
{
    std::unique_ptr<KMRequestsStatContainer> c(makeContainer());
    const KMRequestStatEntryResult r = log(*c, "/index.php", 120, 2048, 16);
    EXPECT_EQ(r._reqStatEntry.getCountRuns(), 1);
    EXPECT_EQ(r._reqStatEntry.getAvgExecTime(), 120);
    EXPECT_EQ(r._reqStatEntry.getAvgMemoryUsage(), 2048);
    EXPECT_EQ(r._reqStatEntry.getAvgOutputSize(), 16);
    EXPECT_EQ(r._execTimeChangePercent, 0);
    EXPECT_EQ(r._memoryUsageChangePercent, 0);
    EXPECT_EQ(r._outputSizeChangePercent, 0);
    EXPECT_TRUE(QFile::exists(_tmp.filePath(QStringLiteral("kshm_monitor_KMRequestsStatContainerSHM"))));
    EXPECT_EQ(_log.linesWith(QStringLiteral("Mmap file opened successfully")).size(), 1);
}

TEST_F(KMRequestsStatContainerTest, WarmUpDecidesTheFirstComparedRequest)
{
    const struct
    {
        qint64 warmup;
        // A request is compared once the runs before it number at least the warm-up and at least
        // one. The first compared request is thus max(warmup, 1) + 1: warm-up 0 and 1 both give 2,
        // and 3 gives 4.
        int firstCompared; // number of the first request with a percent
    } cases[] = {{500, 501}, {0, 2}, {1, 2}, {3, 4}};
    std::unique_ptr<KMRequestsStatContainer> c(makeContainer());
    for (const auto& k : cases) {
        // A URL per case, so each case starts without earlier runs in the common container.
        const QByteArray uri = "/warm/" + QByteArray::number(k.warmup);
        for (int n = 1; n <= k.firstCompared; ++n) {
            // Request n takes 100 n: each lies above the average of those before
            // it, and request n is exactly twice as slow as that average.
            const KMRequestStatEntryResult r = log(*c, uri, 100.0 * n, 1000, 10, k.warmup);
            EXPECT_EQ(r._reqStatEntry.getCountRuns(), n);
            if (n < k.firstCompared)
                ASSERT_EQ(r._execTimeChangePercent, 0) << "warm-up " << k.warmup << " request " << n;
            else
                EXPECT_NEAR(r._execTimeChangePercent, 100, 1e-9) << "warm-up " << k.warmup;
        }
    }
}

TEST_F(KMRequestsStatContainerTest, PercentsCompareWithTheAveragesBeforeTheRequest)
{
    std::unique_ptr<KMRequestsStatContainer> c(makeContainer());
    log(*c, "/a", 100, 1000, 10);
    log(*c, "/a", 100, 1000, 10);
    // The averages before this request are 100, 1000 and 10, so 200 is +100 %, 500 is -50 % and 15
    // is +50 %. Were the request mixed in first, the time average would be 133.3 and the change
    // only 50 %.
    KMRequestStatEntryResult r = log(*c, "/a", 200, 500, 15);
    EXPECT_DOUBLE_EQ(r._execTimeChangePercent, 100);
    EXPECT_DOUBLE_EQ(r._memoryUsageChangePercent, -50);
    EXPECT_DOUBLE_EQ(r._outputSizeChangePercent, 50);
    EXPECT_EQ(r._reqStatEntry.getCountRuns(), 3);
    EXPECT_DOUBLE_EQ(r._reqStatEntry.getAvgExecTime(), 400.0 / 3);

    r = log(*c, "/a", 400.0 / 6);
    EXPECT_DOUBLE_EQ(r._execTimeChangePercent, -50);
}

TEST_F(KMRequestsStatContainerTest, AverageOfZeroGivesNoDeviation)
{
    std::unique_ptr<KMRequestsStatContainer> c(makeContainer());
    log(*c, "/empty", 0, 0, 0);
    // The averages are still 0, where a plain division would give infinity. The change is reported
    // as 0, and the time average moves on to (0 + 50) / 2 = 25.
    const KMRequestStatEntryResult r = log(*c, "/empty", 50, 1000, 7);
    for (double percent : {r._execTimeChangePercent, r._memoryUsageChangePercent, r._outputSizeChangePercent}) {
        EXPECT_TRUE(std::isfinite(percent));
        EXPECT_EQ(percent, 0);
    }
    EXPECT_EQ(r._reqStatEntry.getAvgExecTime(), 25);
    const KMRequestStatEntryResult zero = log(*c, "/empty", 0, 0, 0);
    EXPECT_FALSE(std::isnan(zero._execTimeChangePercent));
}

TEST_F(KMRequestsStatContainerTest, KeyIsTheUriByteForByte)
{
    std::unique_ptr<KMRequestsStatContainer> c(makeContainer());
    log(*c, "/shop", 100);
    log(*c, "/shop", 100);
    EXPECT_EQ(log(*c, "/shop/", 100)._reqStatEntry.getCountRuns(), 1);
    EXPECT_EQ(log(*c, "/SHOP", 100)._reqStatEntry.getCountRuns(), 1);
    // The explicit length keeps the zero byte and the x. A key cut at the zero would land on
    // /shop, giving 3 here and 4 for the last request.
    const QByteArray withZero("/shop\0x", 7);
    EXPECT_EQ(log(*c, withZero, 100)._reqStatEntry.getCountRuns(), 1);
    EXPECT_EQ(log(*c, "/shop", 100)._reqStatEntry.getCountRuns(), 3);
}

TEST_F(KMRequestsStatContainerTest, RecordOlderThanTheLifetimeRestartsButItsRequestIsStillCompared)
{
    // Another worker fed the URL; then it stays quiet for longer than the
    // lifetime of one second.
    const qint64 fed = ::time(nullptr);
    const ForkedChild::Result child = ForkedChild::run([]() {
        std::unique_ptr<KMRequestsStatContainer> c(makeContainer(4194304, 1));
        for (int i = 0; i < 3; ++i)
            log(*c, "/old", 100, 1000, 10);
        return 0;
    });
    ASSERT_EQ(child.exitCode, 0);
    // fed was taken before the child ran, and the loop ends about three seconds after it, so the
    // record is older than its one second even if the child crossed into the next second.
    while (::time(nullptr) <= fed + 2)
        QThread::msleep(50);

    std::unique_ptr<KMRequestsStatContainer> c(makeContainer(4194304, 1));
    // The three old runs satisfy the warm-up of 3, so 150 is compared with the expired average of
    // 100 and gives 50 %. The record itself restarts with this request as its first run.
    const KMRequestStatEntryResult r = log(*c, "/old", 150, 1000, 10, 3);
    EXPECT_DOUBLE_EQ(r._execTimeChangePercent, 50);
    EXPECT_EQ(r._reqStatEntry.getCountRuns(), 1);
    EXPECT_EQ(r._reqStatEntry.getAvgExecTime(), 150);
    EXPECT_EQ(log(*c, "/old", 150)._reqStatEntry.getCountRuns(), 2);
}

TEST_F(KMRequestsStatContainerTest, TwoProcessesShareTheAveragesUnderTheLock)
{
    // The parent creates the segment; forked workers attach on their own.
    std::unique_ptr<KMRequestsStatContainer> parent(makeContainer());
    const int perChild = 500;
    auto worker = [&](double exec) {
        return [=]() {
            std::unique_ptr<KMRequestsStatContainer> c(makeContainer());
            for (int i = 0; i < perChild; ++i) {
                const KMRequestStatEntryResult r = log(*c, "/shared", exec, 1000, 10, 500);
                if (r._reqStatEntry.getCountRuns() < 1)
                    return 1;
            }
            return 0;
        };
    };
    // Both start before either is waited for, so their updates can interleave.
    const pid_t a = ForkedChild::start(worker(100));
    const pid_t b = ForkedChild::start(worker(300));
    ASSERT_EQ(ForkedChild::wait(a), 0);
    ASSERT_EQ(ForkedChild::wait(b), 0);

    // No update was lost between the two writers; the warm-up of 500 is over.
    const KMRequestStatEntryResult r = log(*parent, "/shared", 400, 1000, 10, 500);
    // An update reads, changes and writes the shared record; without the lock, one worker could
    // overwrite another's run and the count would fall below 1001.
    EXPECT_EQ(r._reqStatEntry.getCountRuns(), 2 * perChild + 1);
    EXPECT_NEAR(r._execTimeChangePercent, 100, 1e-9);
    // 500 runs of 100 and 500 of 300 average 200, and the 400 lifts that to 200400 / 1001, about
    // 200.2. Rounding depends on the order of the writers, hence the tolerance.
    EXPECT_NEAR(r._reqStatEntry.getAvgExecTime(), (200.0 * 2 * perChild + 400) / (2 * perChild + 1), 1e-6);

    // A new worker sees the same record.
    const ForkedChild::Result late = ForkedChild::run([&]() {
        std::unique_ptr<KMRequestsStatContainer> c(makeContainer());
        return log(*c, "/shared", 200, 1000, 10, 500)._reqStatEntry.getCountRuns() == 2 * perChild + 2 ? 0 : 1;
    });
    EXPECT_EQ(late.exitCode, 0) << late.err.constData();
}

TEST_F(KMRequestsStatContainerTest, AWorkerThatDiesHoldingTheLockBlocksNoOne)
{
    std::unique_ptr<KMRequestsStatContainer> c(makeContainer());
    const ForkedChild::Result child = ForkedChild::run([]() {
        KSharedMutex lock(kLockName.toUtf8().constData());
        if (!lock.acquire())
            return 1;
        // _exit runs no destructors, so the lock object cannot release on the way out. Exit code 0
        // also proves that the lock was held, as a failed acquire returns 1.
        _exit(0); // dies without giving it back
    });
    ASSERT_EQ(child.exitCode, 0);
    EXPECT_EQ(log(*c, "/after", 1)._reqStatEntry.getCountRuns(), 1);
}

TEST_F(KMRequestsStatContainerTest, FullStorageKeepsKnownUrlsAndLogsOnce)
{
    std::unique_ptr<KMRequestsStatContainer> c(makeContainer(2048));
    log(*c, "/known", 100);
    int refused = 0;
    // Each URL is new, so an answer with count 1 is expected whether or not its record found room;
    // refused counts both kinds.
    for (int i = 0; i < 200; ++i)
        if (log(*c, "/new/" + QByteArray::number(i), 100)._reqStatEntry.getCountRuns() == 1)
            ++refused;
    EXPECT_EQ(refused, 200); // every new URL answers with its own values
    const QStringList lines = _log.linesWith(QStringLiteral("Failed to record request statistic into shared memory:"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("DBG1")));
    EXPECT_TRUE(lines[0].contains(QStringLiteral("Out of memory")));
    // The record stored before the segment filled up can still be updated, so its count goes to 2.
    EXPECT_EQ(log(*c, "/known", 100)._reqStatEntry.getCountRuns(), 2);
}

TEST_F(KMRequestsStatContainerTest, WithoutSemaphoreNothingIsStored)
{
    // The directory does not exist, so neither the lock nor the segment file can be created there.
    // The child inherits the setting through fork.
    qputenv("KOVO_TMPDIR", QFile::encodeName(_tmp.filePath(QStringLiteral("missing"))));
    KDebug::setDebugLevel(KDebug::STDERR, KDebug::KERROR);
    const ForkedChild::Result child = ForkedChild::run([]() {
        std::unique_ptr<KMRequestsStatContainer> c(makeContainer());
        // Without the lock the answer is an empty record with count 0, unlike a full segment,
        // which answers with count 1 and the request's own values.
        const KMRequestStatEntryResult r = log(*c, "/x", 100);
        const KMRequestStatEntryResult again = log(*c, "/x", 100);
        return r._reqStatEntry.getCountRuns() == 0 && again._reqStatEntry.getCountRuns() == 0
                       && r._execTimeChangePercent == 0 && r._reqStatEntry.getAvgExecTime() == 0
                   ? 0
                   : 1;
    });
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_TRUE(child.err.contains("Fatal error: failed to allocate semaphore monitor_rqst_stat.sem"));
    // The two requests log a failed lock each, while the failed opening of the segment file is
    // logged once.
    EXPECT_EQ(_log.linesWith(QStringLiteral("Failed to lock semaphore: monitor_rqst_stat.sem")).size(), 2);
    EXPECT_EQ(_log.linesWith(QStringLiteral("Failed to open mmap file")).size(), 1);
}

} // namespace
