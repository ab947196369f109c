#include "KDaemonStatsReporter.h"
#include "MonStatsReporter.h"
#include "TestLogCapture.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

// The statistics interval decides which passes run; one that cannot be used
// must not leave the daemon dividing by it.
TEST(MonStatsReporter, ReportIntervalFromTheStatisticsFileWithSixtySecondsForZero)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString ini = dir.filePath(QStringLiteral("statistics.ini"));
    struct Case
    {
        const char* written;
        quint64 interval;
        bool warned;
    };
    for (const Case& c : {Case{"5@daily", 5, false}, Case{"0@daily", 60, true}, Case{"0", 60, true}}) {
        SCOPED_TRACE(c.written);
        QFile file(ini);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("kovo_statistics.enable=1\nkovo_statistics.data_dir=" + QFile::encodeName(dir.path()) +
                   "\nkovo_statistics.report_interval_daily=" + c.written + '\n');
        file.close();
        TestLogCapture log;
        MonStatsReporter* holder = MonStatsReporter::instance();
        holder->setReporter(new KDaemonStatsReporter(log.id(), ini));
        EXPECT_TRUE(holder->isActive());
        EXPECT_EQ(holder->interval(), c.interval);
        EXPECT_EQ(log.text().contains(QStringLiteral("Invalid statistics report interval")), c.warned);
    }

    // Statistics switched off: no reporter is active, and the interval still is a usable number.
    QFile file(ini);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("kovo_statistics.enable=0\nkovo_statistics.data_dir=" + QFile::encodeName(dir.path()) + '\n');
    file.close();
    MonStatsReporter* holder = MonStatsReporter::instance();
    holder->setReporter(new KDaemonStatsReporter(KDebug::DEVNULL, ini));
    EXPECT_FALSE(holder->isActive());
    EXPECT_EQ(holder->interval(), 60u);
    holder->setReporter(nullptr);
}
