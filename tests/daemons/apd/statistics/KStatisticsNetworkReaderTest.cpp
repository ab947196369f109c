// The statistics file reader, driven pass by pass with its own clock, on
// files written by the statistics reporter's file writer.
#include "KStatisticsNetworkReader.h"
#include "KDb.h"
#include "KStatisticsDbWriter.h"
#include "KStatisticsModule.h"
#include "KStatsDbInitData.h"
#include "KStatsInputLedger.h"
#include "PlantedNames.h"
#include "StatisticsInstall.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

#include <sys/stat.h>
#include <utime.h>

namespace
{

class KStatisticsNetworkReaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The dictionaries the reader copies come from the created database.
        KStatisticsModule module;
        module.doInitialize(*site.config);
        KDQueue<QByteArray> unused;
        KStatisticsDbWriter writer(*site.config, &unused);
        KStatsDbInitData settings(*site.config);
        KDb pool(&settings);
        writer.refreshBrowsersDictionary(pool.getConnection());
        writer.refreshOsDictionary(pool.getConnection());
        reader.reset(new KStatisticsNetworkReader(*site.config, &queue, &ledger));
        reader->setClock([this] { return now; });
        reader->setSleeper([](int) {});
    }
    QList<KStatisticsRecordList> taken()
    {
        QList<QByteArray> batch;
        queue.takeAll(batch, 0);
        QList<KStatisticsRecordList> lists;
        for (const QByteArray& bytes : batch) {
            KStatisticsRecordList list;
            EXPECT_TRUE(list.fromByteArray(bytes));
            lists << list;
        }
        return lists;
    }
    static void age(const QString& path, qint64 mtime)
    {
        struct utimbuf times = {time_t(mtime), time_t(mtime)};
        ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &times), 0);
    }
    QString onlyFile() const
    {
        const QStringList files = site.filesIn(site.statsDir());
        EXPECT_EQ(files.size(), 1);
        return files.isEmpty() ? QString() : site.statsDir() + QLatin1Char('/') + files.first();
    }

    StatisticsInstall site{7};
    KDQueue<QByteArray> queue;
    KStatsInputLedger ledger;
    std::unique_ptr<KStatisticsNetworkReader> reader;
    qint64 now = 0;
};

TEST_F(KStatisticsNetworkReaderTest, PeriodsAreStampedMergedAndQueuedOnceOver)
{
    const qint64 real = QDateTime::currentSecsSinceEpoch();
    const qint64 period = real - real % 60;
    KStatisticsRecord mobile = statsRecord(KStatisticsRecord::General_AvgNetworkTime, 4);
    mobile.userAgent = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) Safari/604.1";
    KStatisticsRecord desktop = statsRecord(KStatisticsRecord::General_AvgNetworkTime, 2);
    desktop.userAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Firefox/121.0";
    site.writeKstat(period, {statsRecord(KStatisticsRecord::Bytefast_CacheHits, 3), statsRecord(-1, 1), mobile});
    site.writeKstat(period, {statsRecord(KStatisticsRecord::Bytefast_CacheHits, 4), desktop});
    site.writeKstat(period - 60, {statsRecord(KStatisticsRecord::Bytefast_CacheMisses, 1)});

    // First pass, inside the period: only the older period is over.
    now = period + 30;
    reader->runPass();
    QList<KStatisticsRecordList> lists = taken();
    ASSERT_EQ(lists.size(), 1);
    EXPECT_EQ(qint64(lists[0].time.toTime_t()), period - 60);
    EXPECT_EQ(reader->pendingPeriods(), 1);

    // The pass at the period's end queues it, merged, once.
    now = period + 60;
    reader->runPass();
    lists = taken();
    ASSERT_EQ(lists.size(), 1);
    QStringList seen;
    for (const KStatisticsRecord& record : lists[0].records) {
        EXPECT_EQ(record.nodeId, 7);
        EXPECT_EQ(record.fromTime, period);
        EXPECT_EQ(record.untilTime, period + 60);
        EXPECT_TRUE(record.userAgent.isEmpty());
        seen << QStringLiteral("%1=%2").arg(record.type).arg(record.counter);
    }
    seen.sort();
    // Type 41 from a mobile system is counted as 52; type -1 is dropped.
    EXPECT_EQ(seen, (QStringList{"1=7", "41=2", "52=4"}));
    EXPECT_EQ(reader->pendingPeriods(), 0);
    EXPECT_TRUE(site.filesIn(site.statsDir()).isEmpty());
}

// An idle reader pauses between passes also in a second that is a multiple of
// the interval: that second is one boundary, and the passes after it in the
// same second read the empty directory only after the pause.
TEST_F(KStatisticsNetworkReaderTest, AnIdleReaderPausesInTheSecondOfABoundaryToo)
{
    QList<int> pauses;
    reader->setSleeper([&pauses](int ms) { pauses << ms; });
    const qint64 real = QDateTime::currentSecsSinceEpoch();
    const qint64 boundary = real - real % 60 + 60;
    now = boundary - 1;
    reader->runPass(); // the first pass is a boundary pass
    reader->runPass();
    EXPECT_EQ(pauses, QList<int>{500});

    pauses.clear();
    now = boundary;
    for (int i = 0; i < 4; ++i)
        reader->runPass();
    EXPECT_EQ(pauses, (QList<int>{500, 500, 500})) << "one boundary pass in the second, then pauses";

    // A period still ends at its boundary second.
    site.writeKstat(boundary, {statsRecord(KStatisticsRecord::Bytefast_CacheHits, 2)});
    now = boundary + 30;
    reader->runPass();
    EXPECT_EQ(reader->pendingPeriods(), 1);
    pauses.clear();
    now = boundary + 60;
    reader->runPass();
    reader->runPass();
    EXPECT_EQ(reader->pendingPeriods(), 0);
    EXPECT_EQ(taken().size(), 1);
    EXPECT_EQ(pauses, QList<int>{500});
}

TEST_F(KStatisticsNetworkReaderTest, OldFilesAreRemovedUnreadAndOtherEntriesAreLeftAlone)
{
    now = QDateTime::currentSecsSinceEpoch();
    site.writeKstat(now - 600, {statsRecord(KStatisticsRecord::Bytefast_CacheHits, 1)});
    const QString old = onlyFile();
    age(old, now - 3601);
    const QString other = site.statsDir() + QStringLiteral("/notes.txt");
    TestFiles::write(other, "x");
    age(other, now - 60);
    QDir().mkpath(site.statsDir() + QStringLiteral("/sub.kstat"));
    QList<QByteArray> contents;
    EXPECT_FALSE(reader->doReadFiles(contents, true));
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_TRUE(QFileInfo::exists(other));
    EXPECT_TRUE(QFileInfo(site.statsDir() + QStringLiteral("/sub.kstat")).isDir());

    site.writeKstat(now - 600, {statsRecord(KStatisticsRecord::Bytefast_CacheHits, 1)});
    age(site.statsDir() + QLatin1Char('/') + site.filesIn(site.statsDir()).filter(QStringLiteral(".kstat")).first(),
        now - 3600);
    EXPECT_TRUE(reader->doReadFiles(contents, true));
    EXPECT_EQ(contents.size(), 1);
}

TEST_F(KStatisticsNetworkReaderTest, APassStopsOnceItsByteBudgetIsUsed)
{
    now = QDateTime::currentSecsSinceEpoch();
    KStatisticsRecord big = statsRecord(KStatisticsRecord::Bytefast_CacheHits, 1);
    big.userModule = QByteArray(1000, 'm');
    for (int i = 0; i < 20; ++i)
        site.writeKstat(now - 600, {big});
    const qint64 size = QFileInfo(site.statsDir() + QLatin1Char('/') + site.filesIn(site.statsDir()).first()).size();
    reader->setByteBudget(5 * size + size / 2);
    QList<QByteArray> contents;
    EXPECT_TRUE(reader->doReadFiles(contents, true));
    // The file that crosses the budget is still read whole.
    EXPECT_EQ(contents.size(), 6);
    EXPECT_EQ(site.filesIn(site.statsDir()).size(), 14);
}

TEST_F(KStatisticsNetworkReaderTest, AFileThatClaimsMoreRecordsThanItHoldsIsRefusedAndKept)
{
    now = QDateTime::currentSecsSinceEpoch();
    site.writeKstat(now - 600, {statsRecord(KStatisticsRecord::Bytefast_CacheHits, 1)});
    const QString path = onlyFile();
    QByteArray bytes = TestFiles::read(path);
    bytes[0] = char(0x7f); // a count of about two thousand million records
    TestFiles::write(path, bytes);

    now += 60;
    reader->runPass();
    EXPECT_TRUE(taken().isEmpty());
    EXPECT_EQ(reader->pendingPeriods(), 0);
    const QString kept = site.statsDir() + QStringLiteral("/rejected/") + QFileInfo(path).fileName();
    EXPECT_EQ(TestFiles::read(kept), bytes);
    EXPECT_TRUE(site.log("statistics.log").contains(QStringLiteral("Refused statistics file")));
}

TEST_F(KStatisticsNetworkReaderTest, FilesWaitInTheTakenFolderUntilTheirRowsAreWritten)
{
    const qint64 real = QDateTime::currentSecsSinceEpoch();
    now = real - real % 60 + 60;
    site.writeKstat(now - 120, {statsRecord(KStatisticsRecord::Bytefast_CacheHits, 1)});
    const QString name = QFileInfo(onlyFile()).fileName();
    reader->runPass();
    ASSERT_EQ(taken().size(), 1);
    const QString held = site.statsDir() + QStringLiteral("/.taken/") + name;
    EXPECT_TRUE(QFileInfo::exists(held));

    // A new reader leaves the files of queued entries to the writer...
    KStatisticsNetworkReader second(*site.config, &queue, &ledger);
    second.recoverTakenFiles();
    EXPECT_TRUE(QFileInfo::exists(held));
    // ...and reads again those whose entries never reached the database.
    EXPECT_EQ(ledger.take(1), QStringList{held});
    second.recoverTakenFiles();
    EXPECT_TRUE(QFileInfo::exists(site.statsDir() + QLatin1Char('/') + name));
}

} // namespace

namespace
{
TEST_F(KStatisticsNetworkReaderTest, AnotherUsersLinksAreNeverReadNorItsFoldersUsed)
{
    if (!PlantedNames::isPossible())
        GTEST_SKIP() << "needs root to act as another user";
    // The workers' folder, which their group shares with the daemon.
    ASSERT_EQ(::chmod(QFile::encodeName(site.install.root()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(site.statsDir()).constData(), 01777), 0);
    now = QDateTime::currentSecsSinceEpoch();
    // A whole report outside: read through a link, it would count.
    QTemporaryDir outside;
    ASSERT_EQ(::chmod(QFile::encodeName(outside.path()).constData(), 0755), 0);
    site.writeKstat(now - 600, {statsRecord(KStatisticsRecord::Bytefast_CacheHits, 5)});
    const QString elsewhere = outside.filePath(QStringLiteral("report"));
    ASSERT_TRUE(QFile::rename(onlyFile(), elsewhere));
    const QByteArray outsideBytes = TestFiles::read(elsewhere);

    const QString link = site.statsDir() + QStringLiteral("/planted.kstat");
    const QString taken = site.statsDir() + QStringLiteral("/.taken");
    const QString rejected = site.statsDir() + QStringLiteral("/rejected");
    PlantedNames links({link}, PlantedNames::LinkToOutside, elsewhere);
    PlantedNames folders({taken, rejected}, PlantedNames::Directory, elsewhere);
    ASSERT_TRUE(links.ready() && folders.ready());
    ASSERT_EQ(folders.planted().size(), 2);
    reader->recoverTakenFiles();

    // A report of the daemon's own and one that does not decode whole.
    site.writeKstat(now - 600, {statsRecord(KStatisticsRecord::Bytefast_CacheHits, 1)});
    const QString bad = site.statsDir() + QStringLiteral("/bad.kstat");
    TestFiles::write(bad, QByteArray("\x7f\0\0\0", 4));
    QList<QByteArray> contents;
    EXPECT_TRUE(reader->doReadFiles(contents, true));
    ASSERT_EQ(contents.size(), 1);
    EXPECT_NE(contents.first(), outsideBytes);
    EXPECT_FALSE(QFileInfo::exists(link) || QFileInfo(link).isSymLink());
    for (const QString& folder : {taken, rejected}) {
        struct stat info;
        ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << folder.toStdString();
        EXPECT_EQ(info.st_uid, ::geteuid()) << folder.toStdString();
        EXPECT_EQ(info.st_mode & 07777, mode_t(0700)) << folder.toStdString();
        EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/left"))) << folder.toStdString();
        EXPECT_EQ(site.filesIn(folder).size(), 1) << folder.toStdString();
    }
    EXPECT_EQ(TestFiles::read(elsewhere), outsideBytes);
    EXPECT_EQ(QDir(outside.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"report"});
    EXPECT_EQ(links.release(), 0);
    EXPECT_EQ(folders.release(), 0);
}
} // namespace
