// Recurring schedules: the cron and interval texts, their errors, and the
// correction when the clocks fall back (in a zone with daylight saving).
#include "JqScheduler.h"
#include "JqStoreLog.h"
#include "TestLogCapture.h"
#include "ThrownText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace
{
// Each test gets its own log capture. SetUp() points the store's log at it and TearDown() points
// the log back to standard error before the capture is destroyed with the fixture, so later
// messages do not go to a stream id that is gone.
class JqSchedulerTest : public ::testing::Test
{
protected:
    // The expected wall clock texts and the offsets 7200 and 3600 hold only in this zone. The
    // setting applies to the whole process, and tzset() makes the C library read it.
    static void SetUpTestSuite()
    {
        // Last Sunday of October 2026: 03:00 CEST becomes 02:00 CET.
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
    }

    void SetUp() override { JqStoreLog::stream = log.id(); }
    void TearDown() override { JqStoreLog::stream = KDebug::STDERR; }

    // The texts carry no offset, so Qt reads them as local time in the zone set by
    // SetUpTestSuite().
    static QDateTime local(const char* text) { return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate); }

    // scheduleCronJob() moves the time it is given, so the start is kept in a local variable and
    // formatted afterwards. The seconds are part of the result to show that they drop to zero:
    // 10:07:30 becomes 10:15:00.
    static QString cron(const char* text, const char* from)
    {
        QDateTime t = local(from);
        JqScheduler::scheduleCronJob(text, t, false);
        return t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    }

    TestLogCapture log;
};
} // namespace

TEST_F(JqSchedulerTest, CronNextTimes)
{
    struct Case
    {
        const char* text;
        const char* from;
        const char* next;
    };
    // 2026-03-02 is a Monday.
    const Case cases[] = {
        {"*/15 * * * *", "2026-03-02T10:07:30", "2026-03-02 10:15:00"},
        {"*/15 * * * *", "2026-03-02T10:15:00", "2026-03-02 10:30:00"},
        {"", "2026-03-02T10:07:30", "2026-03-02 10:08:00"},
        {"5", "2026-03-02T10:07:30", "2026-03-02 11:05:00"},
        {"0 12 * * 0", "2026-03-02T10:00:00", "2026-03-08 12:00:00"},
        {"0 12 * * 7", "2026-03-02T10:00:00", "2026-03-08 12:00:00"},
        {"0 12 1 * 1", "2026-03-03T13:00:00", "2026-03-09 12:00:00"},
        {"0 12 1 * 1", "2026-03-29T13:00:00", "2026-03-30 12:00:00"},
        {"0 12 1 * 1", "2026-03-30T13:00:00", "2026-04-01 12:00:00"},
        {"0 */2 * * *", "2026-03-02T10:30:00", "2026-03-02 12:00:00"},
        {"0 0 */2 * *", "2026-03-02T10:30:00", "2026-03-04 00:00:00"},
        {"0 0 */2 * *", "2026-03-31T10:30:00", "2026-04-02 00:00:00"},
        {"50-70 * * * *", "2026-03-02T10:59:00", "2026-03-02 11:50:00"},
        {"30 8 29 2 *", "2026-03-02T10:00:00", "2028-02-29 08:30:00"},
        {"1,2,3   4 * * *", "2026-03-02T10:00:00", "2026-03-03 04:01:00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cron(c.text, c.from), QString::fromLatin1(c.next)) << c.text << " from " << c.from;
}

TEST_F(JqSchedulerTest, BadCronTextsAreRefused)
{
    // The first text is well formed but names 31 February, so the search for a date has to end in
    // an error instead of running on. The messages are compared letter by letter, and two
    // spellings are expected, depending on which check refuses the text.
    const struct
    {
        const char* text;
        const char* message;
    } cases[] = {
        {"0 0 31 2 *", "Error in shedule string"},
        {"60 * * * *", "Error in shedule string"},
        {"*/0 * * * *", "Error in shedule string"},
        {"*/60 * * * *", "Error in shedule string"},
        {"1-10/2 * * * *", "Error in shedule string"},
        {"* * * * * *", "Error in shedule string"},
        {"*,5 * * * *", "Error in shedule string"},
        {"5x * * * *", "Error in shedule string"},
        {"5-3 * * * *", "Error in shedule string"},
        {" 5 * * * *", "Error in schedule string"},
        {"*/x * * * *", "Error in schedule string"},
        {"1,,2 * * * *", "Error in schedule string"},
        {"0 0 0 * *", "Error in shedule string"},
    };
    for (const auto& c : cases) {
        // Made anew for each case, because the call works on the caller's variable.
        QDateTime t = local("2026-03-02T10:00:00");
        EXPECT_EQ(thrownText([&] { JqScheduler::scheduleCronJob(c.text, t, false); }), QString::fromLatin1(c.message)) << c.text;
    }
}

TEST_F(JqSchedulerTest, IntervalsAndTheirErrors)
{
    // The same variable runs through the three calls, so each expected time builds on the one
    // before.
    QDateTime t = local("2026-03-02T10:00:00");
    JqScheduler::scheduleIntervalJob("M 5", t, false);
    EXPECT_EQ(t, local("2026-03-02T10:05:00"));
    // Only the first letter picks the unit and the words after the count are ignored: 10:05:00
    // plus 30 seconds.
    JqScheduler::scheduleIntervalJob("Sec 30 and more", t, false);
    EXPECT_EQ(t, local("2026-03-02T10:05:30"));
    JqScheduler::scheduleIntervalJob("D 1", t, false);
    EXPECT_EQ(t, local("2026-03-03T10:05:30"));

    // The unit letter is case-sensitive, and a second space before the count is an error instead
    // of being skipped. D 39888 is 39888 * 86400 = 3446323200 seconds, above the signed 32-bit
    // limit of 2147483647.
    const struct
    {
        const char* text;
        const char* message;
    } cases[] = {
        {"m 5", "Job has bad regular schedule'"},
        {"X 5", "Job has bad regular schedule'"},
        {"M", "Invalid interval - M"},
        {"M  5", "Job Queue: was not able to transform from qt string to long number"},
        {"M x", "Job Queue: was not able to transform from qt string to long number"},
        // A count below 1 never moves on: refused.
        {"M 0", "Invalid interval - M 0"},
        {"H -2", "Invalid interval - H -2"},
        // Past the 32-bit second count the time would wrap into the past.
        {"D 39888", "Invalid interval - D 39888"},
        {"S 99999999999999999", "Invalid interval - S 99999999999999999"},
    };
    for (const auto& c : cases) {
        QDateTime at = local("2026-03-02T10:00:00");
        EXPECT_EQ(thrownText([&] { JqScheduler::scheduleIntervalJob(c.text, at, false); }), QString::fromLatin1(c.message)) << c.text;
    }
}

TEST_F(JqSchedulerTest, FallingBackClocksNeverGiveAnEarlierWallClockTime)
{
    // 02:59 CEST, the first pass of that hour (00:59 UTC).
    QDateTime t = QDateTime::fromSecsSinceEpoch(QDateTime::fromString(QStringLiteral("2026-10-25T00:59:00Z"), Qt::ISODate).toSecsSinceEpoch());
    // 02:59 comes twice that night. The time and the offset together prove that the test starts in
    // the first pass; from the second one no correction would be due.
    ASSERT_EQ(t.time(), QTime(2, 59));
    ASSERT_EQ(t.offsetFromUtc(), 7200);
    // The next full hour is 01:00 UTC, which the clocks show as 02:00 CET, earlier than the 02:59
    // at the start. The corrected result is an hour later, 02:00 UTC or 03:00 CET.
    JqScheduler::scheduleCronJob("0 * * * *", t, false);
    EXPECT_EQ(t.toString(QStringLiteral("yyyy-MM-dd HH:mm")), QStringLiteral("2026-10-25 03:00"));
    EXPECT_EQ(t.offsetFromUtc(), 3600);
    EXPECT_EQ(log.linesWith(QStringLiteral("Fixing daylight saving time..")).size(), 1);

    // An hour's interval from 02:30 CEST also ends after 02:30 by the wall clock.
    QDateTime i = QDateTime::fromSecsSinceEpoch(QDateTime::fromString(QStringLiteral("2026-10-25T00:30:00Z"), Qt::ISODate).toSecsSinceEpoch());
    // One hour on is 01:30 UTC, which reads 02:30 again. An equal reading is corrected too, not
    // just an earlier one, hence 03:30.
    JqScheduler::scheduleIntervalJob("H 1", i, false);
    EXPECT_EQ(i.toString(QStringLiteral("HH:mm")), QStringLiteral("03:30"));

    // Away from the change nothing is corrected.
    QDateTime plain = local("2026-10-24T02:59:00");
    JqScheduler::scheduleCronJob("0 * * * *", plain, false);
    EXPECT_EQ(plain, local("2026-10-24T03:00:00"));
    // The count covers the whole test: one line from the cron job, one from the interval and none
    // from this last call.
    EXPECT_EQ(log.linesWith(QStringLiteral("Fixing daylight saving time..")).size(), 2);
}
