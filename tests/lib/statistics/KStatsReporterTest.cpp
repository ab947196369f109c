/*
 * Runs the reporter from its ini file to the statistics files it leaves in a directory.
 * Construction reads the settings and, if reporting is enabled and the directory exists, sets up
 * an aggregator. addReport() folds records into it, and flush() writes what was gathered to a new
 * file and begins another interval. The tests compare files, log lines and file modes, and cover
 * settings that turn reporting off or make construction throw.
 */
#include "KDaemonStatsReporter.h"
#include "FdCapture.h"
#include "KException.h"
#include "KStatisticsRecordList.h"
#include "KStatsAggregator.h"
#include "TestFiles.h"
#include "TestLogCapture.h"
#include "UtcZone.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

#include <sys/stat.h>

namespace {

KStatisticsRecord rec(qint32 type, double counter)
{
    KStatisticsRecord r;
    r.type = type;
    r.subType = 0;
    r.appId = 3;
    r.nodeId = 0;
    r.counter = counter;
    r.samples = 1;
    return r;
}

class KStatsReporterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // File contents include the interval's start as local time, so the zone must be fixed for
        // the expected bytes to hold.
        useUtcZone();
        ASSERT_TRUE(_dir.isValid());
        _data = _dir.filePath(QStringLiteral("stats"));
        ASSERT_TRUE(QDir().mkpath(_data));
    }

    QString ini(const QByteArray& content)
    {
        return TestFiles::write(_dir.filePath(QStringLiteral("statistics.ini")), content);
    }

    // Settings for a reporter that really starts. The extra lines follow in the same section and
    // need their own line ends.
    QString enabledIni(const QByteArray& extra = QByteArray())
    {
        return ini("[statistics]\nkovo_statistics.enable=1\nkovo_statistics.data_dir=\"" + QFile::encodeName(_data)
                   + "\"\n" + extra);
    }

    QStringList files() const { return QDir(_data).entryList(QDir::Files | QDir::NoDotAndDotDot); }

    QByteArray onlyFileContent() const
    {
        const QStringList names = files();
        // Not an ASSERT, as this function returns a value; value(0) gives an empty name when there
        // is no file.
        EXPECT_EQ(names.size(), 1);
        return TestFiles::read(QDir(_data).filePath(names.value(0)));
    }

    QTemporaryDir _dir;
    QString _data;
    TestLogCapture _log;
};

// Four reports become two records: the hits fold to 3 + 4 = 7 with two samples, the database time
// of 2500 is written as 2.5, and the monitor event has no rule and disappears.
TEST_F(KStatsReporterTest, FlushWritesOneFileOfTheFoldedRecordsWithItsGoldenBytes)
{
    KDaemonStatsReporter reporter(_log.id(), enabledIni());
    ASSERT_NE(reporter.getAggregator(), nullptr);
    reporter.addReport(rec(KStatisticsRecord::Bytefast_CacheHits, 3));
    reporter.addReport(rec(KStatisticsRecord::Bytefast_CacheHits, 4));
    reporter.addReport(rec(KStatisticsRecord::General_AvgDatabaseTime, 2500));
    reporter.addReport(rec(KStatisticsRecord::Monitor_NumOfEvents, 9));
    // Replaces the start taken from the clock so that the file's bytes are known. It has to happen
    // before flush(), which writes this time and then sets a new one.
    reporter.getAggregator()->fromTime = 1000000020;
    reporter.flush();

    const QStringList names = files();
    ASSERT_EQ(names.size(), 1);
    EXPECT_TRUE(names[0].endsWith(QStringLiteral(".kstat")));
    // Six characters of name and the six of ".kstat".
    EXPECT_EQ(names[0].size(), 6 + 6);

    // Two records in key order ("103..." before "4003..."), then 2001-09-09 01:47:00.
    const QByteArray expected = QByteArray::fromHex("00000002"
                                                    "00000001 00000000 00000003 00000000 401c000000000000"
                                                    " 00000000 00000000 ffffffff 00000000 00000002 ffffffff"
                                                    "00000028 00000000 00000003 00000000 4004000000000000"
                                                    " 00000000 00000000 ffffffff 00000000 00000001 ffffffff"
                                                    "0000000000256ac2 0061f620 00");
    EXPECT_EQ(onlyFileContent().toHex(), expected.toHex());
    EXPECT_FALSE(_log.linesWith(QStringLiteral("Aggregating report- Record: 1 Bytefast_CacheHits SubType: 0")).isEmpty());
    // The number is that of the folded records, not of the four reports.
    EXPECT_EQ(_log.linesWith(QStringLiteral("Reporting 2 statistics to Kovo Server...")).size(), 1);
}

TEST_F(KStatsReporterTest, EachFlushWritesItsOwnFileAndStartsANewInterval)
{
    KDaemonStatsReporter reporter(_log.id(), enabledIni());
    reporter.addReport(rec(1, 1));
    reporter.flush();
    reporter.addReport(rec(2, 5));
    reporter.flush();
    ASSERT_EQ(files().size(), 2);
    QList<qint32> types;
    for (const QString& name : files()) {
        QFile f(QDir(_data).filePath(name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        KStatisticsRecordList list;
        ASSERT_TRUE(list.fromByteArray(f.readAll()));
        ASSERT_EQ(list.records.size(), 1);
        types << list.records[0].type;
        EXPECT_EQ(list.time.toSecsSinceEpoch() % 60, 0);
    }
    // The order in which the directory lists the files says nothing about which was written first,
    // so the types are sorted before comparing.
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, QList<qint32>({1, 2}));
    EXPECT_TRUE(reporter.getAggregator()->records.isEmpty());
    EXPECT_EQ(reporter.getAggregator()->fromTime % 60, 0);
}

TEST_F(KStatsReporterTest, FlushWithNothingGatheredWritesNoFile)
{
    KDaemonStatsReporter reporter(_log.id(), enabledIni());
    // This type is not aggregated, so a report was made and yet there is nothing to write.
    reporter.addReport(rec(KStatisticsRecord::Monitor_NumOfEvents, 1));
    reporter.flush();
    EXPECT_TRUE(files().isEmpty());
    EXPECT_EQ(_log.linesWith(QStringLiteral("No statistics to report")).size(), 1);
}

TEST_F(KStatsReporterTest, FilesAreOwnerWritableAndGroupReadableWhateverTheUmask)
{
    // A mask of 077 would by itself turn 0640 into 0600, and a mask of 0 removes nothing, so the
    // same result under both shows that the mode does not depend on the mask.
    for (const mode_t mask : {mode_t(077), mode_t(0)}) {
        // The mask belongs to the whole process. It is put back before the first ASSERT, which
        // could otherwise leave the test with the mask still changed.
        const mode_t old = ::umask(mask);
        KDaemonStatsReporter reporter(_log.id(), enabledIni());
        reporter.addReport(rec(1, 1));
        reporter.flush();
        ::umask(old);
        ASSERT_EQ(files().size(), 1);
        const QString path = QDir(_data).filePath(files()[0]);
        struct stat st;
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
        // st_mode also holds the file type, which the 0777 cuts away.
        EXPECT_EQ(st.st_mode & 0777, 0640u) << "umask " << mask;
        // Leaves the directory empty for the next round, which again expects one file.
        QFile::remove(path);
    }
}

TEST_F(KStatsReporterTest, IntervalIsTheNumberBeforeTheFirstAtSign)
{
    // An empty part before the sign is passed over, so "@300" also gives 300. A missing, empty,
    // zero, negative or non-numeric value falls back to 60 seconds.
    const struct
    {
        const char* line;
        quint64 interval;
    } cases[] = {
        {"kovo_statistics.report_interval_daily=300@anything\n", 300},
        {"kovo_statistics.report_interval_daily=@300\n", 300},
        {"kovo_statistics.report_interval_daily=@\n", 60},
        {"kovo_statistics.report_interval_daily=\n", 60},
        {"", 60},
        {"kovo_statistics.report_interval_daily=0\n", 60},
        {"kovo_statistics.report_interval_daily=-5@x\n", 60},
        {"kovo_statistics.report_interval_daily=soon\n", 60},
    };
    for (const auto& c : cases) {
        KDaemonStatsReporter reporter(_log.id(), enabledIni(c.line));
        ASSERT_NE(reporter.getAggregator(), nullptr) << c.line;
        EXPECT_EQ(reporter.getAggregator()->interval, c.interval) << c.line;
    }
}

TEST_F(KStatsReporterTest, ReportingStaysOffWhenDisabledOrWithoutDirectory)
{
    const struct
    {
        QByteArray content;
        const char* message;
    } cases[] = {
        {"kovo_statistics.enable=0\nkovo_statistics.data_dir=" + QFile::encodeName(_data) + "\n",
         "Statistics gathering is disabled"},
        {"kovo_statistics.data_dir=" + QFile::encodeName(_data) + "\n", "Statistics gathering is disabled"},
        {"kovo_statistics.enable=1\nkovo_statistics.data_dir=/nonexistent/stats\n",
         "Statistics dir /nonexistent/stats doesn't exist"},
        {"kovo_statistics.enable=1\n", "Statistics dir  doesn't exist"},
    };
    // A reporter that never started logs its flush to standard error.
    KDebug::setDebugLevel(KDebug::STDERR, KDebug::KDBG3);
    FdCapture stderrText(2);
    for (const auto& c : cases) {
        KDaemonStatsReporter reporter(_log.id(), ini(c.content));
        EXPECT_EQ(reporter.getAggregator(), nullptr) << c.content.constData();
        EXPECT_FALSE(_log.linesWith(QString::fromLatin1(c.message)).isEmpty()) << c.message;
        // With no aggregator both calls must still be harmless: the report is dropped, and flush()
        // logs that it discards.
        reporter.addReport(rec(1, 1));
        reporter.flush();
    }
    EXPECT_TRUE(files().isEmpty());
    // One message for each of the four cases, as each flushes once.
    EXPECT_EQ(stderrText.text().count("Flushing statistics: No aggregator! Did you remember to call "
                                      "KStatsReporter::startup()?. Flushing is discarded..."),
              4);
}

// A missing file, a directory in place of the file, and an enable value that is not accepted all
// make the constructor throw. A bad interval, by contrast, falls back to its default.
TEST_F(KStatsReporterTest, BadIniFileOrEnableValueThrows)
{
    EXPECT_THROW(KDaemonStatsReporter(_log.id(), _dir.filePath(QStringLiteral("missing.ini"))), KException);
    EXPECT_THROW(KDaemonStatsReporter(_log.id(), _data), KException);
    EXPECT_THROW(KDaemonStatsReporter(_log.id(), ini("kovo_statistics.enable=yes\n")), KException);
}

TEST_F(KStatsReporterTest, UnwritableDirectoryLosesTheIntervalWithAnError)
{
    KDaemonStatsReporter reporter(_log.id(), enabledIni());
    reporter.addReport(rec(1, 1));
    // Removed only after construction, which checks that the directory exists. Removing it also
    // makes the open fail for a privileged user, whom mode bits would not stop.
    ASSERT_TRUE(QDir(_data).removeRecursively());
    reporter.flush();
    EXPECT_EQ(_log.linesWith(QStringLiteral("Failed to send statistics report (open error):")).size(), 1);

    // The next interval is written again once the directory is back.
    ASSERT_TRUE(QDir().mkpath(_data));
    reporter.addReport(rec(1, 2));
    reporter.flush();
    KStatisticsRecordList list;
    ASSERT_TRUE(list.fromByteArray(onlyFileContent()));
    ASSERT_EQ(list.records.size(), 1);
    // 2 and not 3: the record from the failed flush was dropped, not carried into the next
    // interval.
    EXPECT_EQ(list.records[0].counter, 2);
}

TEST_F(KStatsReporterTest, ClearDropsWhatWasGathered)
{
    KDaemonStatsReporter reporter(_log.id(), enabledIni());
    reporter.addReport(rec(1, 1));
    // The reporter can go on being used after this; the flush that follows simply finds nothing to
    // write.
    reporter.clear();
    reporter.flush();
    EXPECT_TRUE(files().isEmpty());
}

} // namespace
