/*
 * Checks the in-memory cache of suppressed log lines. A line below the stream's level goes into a
 * ring that keeps the newest few; an error line with a listed id writes the ring to the log ahead
 * of itself and raises the stream to the most verbose level for a set time. The first test drives
 * the ring alone, the others go through the logging macros and compare the whole file. The trigger
 * ids, the capacity and the length of the raised period are settings of each stream. Capacity has
 * to be set before the cache is switched on, since a ring keeps the size it was made with.
 */
#include "KCyclicBuffer.h"
#include "KDebug.h"
#include "LogText.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

TEST(KCyclicBuffer, KeepsTheNewestItemsOldestFirst)
{
    // Five items go into three places, so "1" and "2" are overwritten and "3" is the oldest left.
    KCyclicBuffer<KMutex> ring(3);
    EXPECT_TRUE(ring.isEmpty());
    // Taking from an empty ring is allowed and gives an empty array.
    EXPECT_EQ(ring.extractItem(), QByteArray());
    for (const char* item : {"1", "2", "3", "4", "5"})
        ring.insertItem(item);
    EXPECT_EQ(ring.size(), 3u);
    EXPECT_EQ(ring.getMaxCapacity(), 3u);
    EXPECT_EQ(ring.extractItem(), "3");
    EXPECT_EQ(ring.extractItem(), "4");
    // Inserted while "5" is still waiting, so the ring has to wrap round and still give "5" before
    // "6".
    ring.insertItem("6");
    EXPECT_EQ(ring.extractItem(), "5");
    EXPECT_EQ(ring.extractItem(), "6");
    EXPECT_TRUE(ring.isEmpty());
    ring.insertItem("7");
    ring.clean();
    EXPECT_TRUE(ring.isEmpty());
}

namespace
{
const QByteArray Banner = "************************ERROR/PROBLEM!!!!***************************";

/// A stream "c" at level ERROR with the cache logger on (capacity 3) and the
/// trigger ids 42 and 7.
class KDebugCache : public LogFileTest
{
protected:
    void SetUp() override
    {
        openStream("c");
        KDebug::setCacheLogSize(_log, 3);
        KDebug::setCacheLogifEnabledValue(_log, true);
        // The empty part between the commas is dropped, but the blank before 9 is kept: the entry
        // is " 9" and does not match the id 9.
        KDebug::setErrorIdListBufferTrigger(_log, QStringLiteral("42,,7, 9"));
        // An hour, so the raised period cannot run out during a test; tests about its end set it
        // to 0.
        KDebug::setSecForVerbosityFive(_log, 3600);
    }
};
} // namespace

TEST_F(KDebugCache, TriggerIdDumpsTheNewestSuppressedLinesAndRaisesVerbosity)
{
    EXPECT_EQ(KDebug::getErrorIdListBufferTrigger(_log), (QStringList{"42", "7", " 9"}));
    for (int i = 1; i <= 5; ++i)
        kDebug1(_log) << "l" << i;
    // Id 11 is not in the list, so this line is only cached. It is the sixth after l 1 to l 5, and
    // the ring of three is left with l 4, l 5 and this one.
    KLOG_EX(11, _log, KDebug::KDBG2) << "with id" << QList<int>{1, 2};
    EXPECT_EQ(TestFiles::read(_path), QByteArray()) << "suppressed lines must not reach the file";

    KLOG_EX(42, _log, KDebug::KERROR) << "one" << "two";
    // The cached lines keep their own levels and come before the error that set off the dump, so
    // the log reads in the order of events.
    EXPECT_TRUE(logIs("[c %T ERROR] " + Banner + "\n"
                      "[c %T ERROR] Dropping the contents of the in memory cache logger\n"
                      "[c %T DBG1]  l 4 \n"
                      "[c %T DBG1]  l 5 \n"
                      "[c %T DBG2] 00011:  with id ( 1 ,  2 ) \n"
                      "[c %T ERROR] Fault 00042: one00042: two \n"));
    EXPECT_EQ(KDebug::getDebugLevel(_log), KDebug::KDBG3);

    // During the raised period every level is written and nothing is cached.
    kDebug3(_log) << "now written";
    // A listed id again, but the ring was emptied by the dump and nothing was cached since, so the
    // line is written plainly, with no second banner.
    KLOG_EX(42, _log, KDebug::KERROR) << "again";
    EXPECT_TRUE(logIs("[c %T ERROR] " + Banner + "\n"
                      "[c %T ERROR] Dropping the contents of the in memory cache logger\n"
                      "[c %T DBG1]  l 4 \n"
                      "[c %T DBG1]  l 5 \n"
                      "[c %T DBG2] 00011:  with id ( 1 ,  2 ) \n"
                      "[c %T ERROR] Fault 00042: one00042: two \n"
                      "[c %T DBG3] now written \n"
                      "[c %T ERROR] 00042: again \n"));
}

TEST_F(KDebugCache, RaisedVerbosityEndsWhenALineStartsAfterThePeriod)
{
    // With 0 seconds the period is over at once, but the level falls back only when a later line
    // starts.
    KDebug::setSecForVerbosityFive(_log, 0);
    kDebugNotice(_log) << "cached";
    KLOG_EX(7, _log, KDebug::KERROR) << "fault";
    EXPECT_EQ(KDebug::getDebugLevel(_log), KDebug::KDBG3);
    // A line started by this direct call leaves the raised level alone; the kDebugError below is
    // what brings ERROR back, and is itself written.
    KDebug::doHandleCacheEnabled(_log, KDebug::KDBG3) << "does not end it";
    EXPECT_EQ(KDebug::getDebugLevel(_log), KDebug::KDBG3);
    kDebugError(_log) << "ends it";
    EXPECT_EQ(KDebug::getDebugLevel(_log), KDebug::KERROR);
    kDebug3(_log) << "cached again";
    // The second dump holds just "cached again": the first one emptied the ring, and caching began
    // anew once the level was back at ERROR.
    KLOG_EX(7, _log, KDebug::KERROR) << "second";
    EXPECT_TRUE(logIs("[c %T ERROR] " + Banner + "\n"
                      "[c %T ERROR] Dropping the contents of the in memory cache logger\n"
                      "[c %T NOTICE]  cached \n"
                      "[c %T ERROR] Fault 00007: fault\n"
                      "[c %T DBG3] does not end it \n"
                      "[c %T ERROR] ends it \n"
                      "[c %T ERROR] " + Banner + "\n"
                      "[c %T ERROR] Dropping the contents of the in memory cache logger\n"
                      "[c %T DBG3]  cached again \n"
                      "[c %T ERROR] Fault 00007: second\n"));
}

TEST_F(KDebugCache, NoDumpForAnEmptyRingOrAnUnlistedId)
{
    // The id is listed, but there is nothing to dump, so neither the banner nor the raised level
    // follows.
    KLOG_EX(42, _log, KDebug::KERROR) << "empty ring";
    EXPECT_EQ(KDebug::getDebugLevel(_log), KDebug::KERROR);
    kDebug1(_log) << "cached";
    // The ring now holds a line, so only the id decides: 9 does not equal the entry " 9", 43 is
    // not listed, and the last line has no id.
    KLOG_EX(9, _log, KDebug::KERROR) << "blank in trigger text";
    KLOG_EX(43, _log, KDebug::KERROR) << "other id";
    kDebugError(_log) << "no id";
    EXPECT_EQ(KDebug::getDebugLevel(_log), KDebug::KERROR);
    EXPECT_TRUE(logIs("[c %T ERROR] 00042: empty ring \n"
                      "[c %T ERROR] 00009: blank in trigger text \n"
                      "[c %T ERROR] 00043: other id \n"
                      "[c %T ERROR] no id \n"));
}

TEST_F(KDebugCache, NewCapacityAppliesOnlyToARingMadeLater)
{
    KDebug::setSecForVerbosityFive(_log, 0);
    KDebug::setCacheLogSize(_log, 1);
    // The getter shows the new value at once, while the ring made in SetUp still holds three: of
    // a, b, c and d the dump below has b, c and d.
    EXPECT_EQ(KDebug::getCacheLogSize(_log), 1);
    for (const char* item : {"a", "b", "c", "d"})
        kDebug1(_log) << item;
    KLOG_EX(42, _log, KDebug::KERROR) << "x";
    kDebugError(_log) << "period over";
    KDebug::setCacheLogifEnabledValue(_log, false);
    EXPECT_FALSE(KDebug::getCacheLogifEnabledValue(_log));
    kDebug1(_log) << "not cached";
    // Switching the cache off and on again makes a new ring, now with one place, so of e and f
    // only f is left.
    KDebug::setCacheLogifEnabledValue(_log, true);
    for (const char* item : {"e", "f"})
        kDebug1(_log) << item;
    KLOG_EX(42, _log, KDebug::KERROR) << "y";
    const QByteArray dumpStart =
        "[c %T ERROR] " + Banner + "\n[c %T ERROR] Dropping the contents of the in memory cache logger\n";
    EXPECT_TRUE(logIs(dumpStart + "[c %T DBG1]  b \n[c %T DBG1]  c \n[c %T DBG1]  d \n[c %T ERROR] Fault 00042: x\n" +
                      "[c %T ERROR] period over \n" + dumpStart + "[c %T DBG1]  f \n[c %T ERROR] Fault 00042: y\n"));
}

TEST(KDebugCacheOff, SuppressedLinesLeaveNoTraceAndSettersAreKept)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("o.log"));
    const KDebug::StreamId log = KDebug::registerStream("o", path.toLocal8Bit().constData());
    // The cache is off on a new stream. The triggers set below are stored and can be read back,
    // but have no effect without it.
    EXPECT_FALSE(KDebug::getCacheLogifEnabledValue(log));
    KDebug::setErrorIdListBufferTrigger(log, QStringLiteral("42"));
    KDebug::setErrorIdForBufferDrop(log, 42);
    EXPECT_EQ(KDebug::getErrorIdForBufferDrop(log), 42);
    KDebug::setSecForVerbosityFive(log, 9);
    EXPECT_EQ(KDebug::getSecForVerbosityFive(log), 9u);
    EXPECT_TRUE(KDebug::isSuppressed(log, KDebug::KDBG1));
    EXPECT_FALSE(KDebug::isSuppressed(log, KDebug::KERROR));
    // Gets the line object directly and flushes it by hand: at a suppressed level even that must
    // write nothing.
    KDebug line = KDebug::doHandleCacheEnabled(log, KDebug::KDBG1);
    line << "x";
    line.flush();
    kDebug1(log) << "dropped";
    // Id 42 is a trigger, yet with the cache off the line is written plainly, without a banner or
    // a raised level.
    KLOG_EX(42, log, KDebug::KERROR) << "fault";
    // Taken after the last line was written, so the time in the log cannot be later than the upper
    // bound; the lower bound allows five seconds for the test.
    const QDateTime to = QDateTime::currentDateTime();
    EXPECT_TRUE(matchesLog(TestFiles::read(path), "[o %T ERROR] 00042: fault \n", to.addSecs(-5), to));
    // This test has no fixture to clean up for it, and the stream should not outlive the directory
    // that holds its file.
    KDebug::unregisterStream(log);
}
