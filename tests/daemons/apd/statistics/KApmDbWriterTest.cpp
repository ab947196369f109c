// The URL Scope writer and its table cleanup on the urlscope.db that the
// installation's script creates, with dump files in the worker's format.
#include "KApmDbWriter.h"
#include "ApmRecords.h"
#include "KDbConnection.h"
#include "PlantedNames.h"
#include "StatisticsInstall.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlQuery>

#include <sys/stat.h>

namespace
{

// Each test gets a new installation folder and database. The site is declared first and so
// destroyed last, after the writer and the database handle that work on its files.
class KApmDbWriterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString error;
        // The script has to run before the writer and the test's own connection are made, as both
        // work on the file it creates.
        ASSERT_TRUE(TestSqlScript::runOnSqliteFile(
            site.urlScopeDb(), site.install.path(QStringLiteral("share/urlscope_sqlite_create_database.sql")), &error))
            << error.toStdString();
        ASSERT_TRUE(QFileInfo::exists(site.urlScopeDb()));
        writer.reset(new KApmDbWriter(*site.config));
        // The lambda reads the member at each call, so a test moves the time forward just by
        // assigning to now.
        writer->setClock([this] { return now; });
        // Waits return at once, which keeps a retry from stalling a test.
        writer->setSleeper([](int) {});
        database.reset(new TestDb(site.urlScopeDb()));
    }
    TestDb& db() const { return *database; }
    // Rows are ordered by resource and slot so that whole lists can be compared. The join is an
    // inner one: a row whose resource_id has no dictionary entry would be missing from the result.
    QList<QStringList> requests(const char* table) const
    {
        return db().rows(QStringLiteral("select d.resource_string, r.from_time, r.until_time, r.samples, r.min_time, "
                                        "r.max_time, r.avg_time, r.app_id, r.node_id from %1 r join "
                                        "urlscope_resources_dictionary d on d.id = r.resource_id order by "
                                        "d.resource_string, r.from_time")
                             .arg(QLatin1String(table)));
    }

    StatisticsInstall site;
    std::unique_ptr<KApmDbWriter> writer;
    std::unique_ptr<TestDb> database;
    qint64 now = 0;
};

TEST_F(KApmDbWriterTest, SlotsAreHeldUntilOverThenWrittenAtThreeResolutions)
{
    // The /shop key gets 100 and 300 in the slot from 7260 to 7320, from two files, and 200 in the
    // slot from 9000 to 9060. The same reference comes with both files of the first slot.
    site.writeKurlscp(apmList({apmRecord("/shop", false, 7260, 3, {100}, {oxlenRef(11, 7261, 5)}),
                               apmRecord("route:cart", true, 7260, 3, {50}),
                               apmRecord("APM_OTHER_REQUEST_KEY", false, 7260, 3, {70})}));
    site.writeKurlscp(apmList({apmRecord("/shop", false, 7260, 3, {300}, {oxlenRef(11, 7261, 5)})}),
                      QStringLiteral("KURLSCP"));
    site.writeKurlscp(apmList({apmRecord("/shop", false, 9000, 3, {200})}));
    // A name without the dump suffix stands for a file still being written; it has to stay in the
    // folder through both passes.
    TestFiles::write(site.urlScopeDir() + QStringLiteral("/unfinished"), "partial");

    // Inside the slot nothing is written, but the other key owns id 1.
    now = 7300;
    writer->runPass();
    // The entry is made before any row needs it, with app id -1 although the records using the key
    // belong to app 3.
    EXPECT_EQ(db().rows(QStringLiteral("select id, resource_string, resource_string_example, app_id, resource_type "
                                       "from urlscope_resources_dictionary")),
              (QList<QStringList>{{"1", "APM_OTHER_REQUEST_KEY", "", "-1", "0"}}));
    EXPECT_TRUE(requests("urlscope_requests_daily").isEmpty());
    // The dump files have left the folder although none of their rows is stored yet.
    EXPECT_EQ(site.filesIn(site.urlScopeDir()), QStringList{"unfinished"});

    // Now both slots are over, the later one since 9060.
    now = 9100;
    writer->runPass();
    EXPECT_EQ(requests("urlscope_requests_daily"),
              (QList<QStringList>{{"/shop", "7260", "7320", "2", "100", "300", "200", "3", "0"},
                                  {"/shop", "9000", "9060", "1", "200", "200", "200", "3", "0"},
                                  {"APM_OTHER_REQUEST_KEY", "7260", "7320", "1", "70", "70", "70", "3", "0"},
                                  {"route:cart", "7260", "7320", "1", "50", "50", "50", "3", "0"}}));
    // Weekly slots are 3600 seconds long, so 7260 and 9000 both fall into the one from 7200. The
    // three /shop samples meet there as (100 + 300 + 200) / 3 = 200. The size is asserted because
    // the rows are then read by index.
    const QList<QStringList> weekly = requests("urlscope_requests_weekly");
    ASSERT_EQ(weekly.size(), 3);
    EXPECT_EQ(weekly[0], (QStringList{"/shop", "7200", "10800", "3", "100", "300", "200", "3", "0"}));
    // With slots of 86400 seconds both times round down to 0.
    EXPECT_EQ(requests("urlscope_requests_monthly")[0],
              (QStringList{"/shop", "0", "86400", "3", "100", "300", "200", "3", "0"}));
    // Ordering by id shows that the other key kept its first place. A plain URL is stored as type
    // 1 and a route as type 2.
    EXPECT_EQ(
        db().rows(QStringLiteral("select resource_string, resource_type, app_id from "
                                 "urlscope_resources_dictionary order by id")),
        (QList<QStringList>{{"APM_OTHER_REQUEST_KEY", "0", "-1"}, {"/shop", "1", "3"}, {"route:cart", "2", "3"}}));
    // The same reference twice is stored once.
    EXPECT_EQ(db().rows(QStringLiteral("select oxlen_request_id, oxlen_request_time, time_tag from "
                                       "urlscope_oxlen_requests")),
              (QList<QStringList>{{"11", "7261", "5"}}));
    EXPECT_EQ(site.filesIn(site.urlScopeDir()), QStringList{"unfinished"});
    // A taken file goes away once the slots it feeds are written.
    EXPECT_TRUE(site.filesIn(site.urlScopeDir() + QStringLiteral("/.taken")).isEmpty());

    // A late file for a written slot grows the stored row.
    site.writeKurlscp(apmList({apmRecord("/shop", false, 7260, 3, {600})}));
    now = 9120;
    writer->runPass();
    // The stored average counts with its samples: (200 * 2 + 600) / 3 is 333.3, kept as 333.
    // Averaging 200 and 600 alone would give 400.
    EXPECT_EQ(requests("urlscope_requests_daily")[0],
              (QStringList{"/shop", "7260", "7320", "3", "100", "600", "333", "3", "0"}));
}

TEST_F(KApmDbWriterTest, FilesOfPendingSlotsSurviveAStopAndAreReadAgain)
{
    site.writeKurlscp(apmList({apmRecord("/shop", false, 7260, 3, {100})}));
    // The slot ends at 7320, so the record is read but not yet due, and its file is the only copy
    // that outlives the writer.
    now = 7300;
    writer->runPass();
    EXPECT_EQ(site.filesIn(site.urlScopeDir() + QStringLiteral("/.taken")).size(), 1);

    // A new writer (after a reload) picks the file up again and writes it.
    writer.reset(new KApmDbWriter(*site.config));
    // The hooks belong to the writer object, so the new one needs them again; without the clock it
    // would not follow now.
    writer->setClock([this] { return now; });
    writer->setSleeper([](int) {});
    // This comes before the pass, since the new writer starts with nothing in memory and the file
    // is no longer in the dump folder.
    writer->recoverTakenFiles();
    now = 7400;
    writer->runPass();
    EXPECT_EQ(requests("urlscope_requests_daily").size(), 1);
    EXPECT_TRUE(site.filesIn(site.urlScopeDir() + QStringLiteral("/.taken")).isEmpty());
}

TEST_F(KApmDbWriterTest, AFileReadAgainAfterAStopBringsOnlyTheSlotsNotWrittenYet)
{
    // One file feeds an ended slot and one still open; a stop comes between.
    site.writeKurlscp(apmList({apmRecord("/shop", false, 7260, 3, {100}), apmRecord("/cart", false, 7260, 3, {40}),
                               apmRecord("/shop", false, 9000, 3, {200})}));
    // 7400 lies after the end of the first slot and before the start of the second, so the file is
    // half used: two rows are written, and the file stays for the third.
    now = 7400;
    writer->runPass();
    EXPECT_EQ(requests("urlscope_requests_daily").size(), 2);
    EXPECT_EQ(site.filesIn(site.urlScopeDir() + QStringLiteral("/.taken")).size(), 1);

    writer.reset(new KApmDbWriter(*site.config));
    writer->setClock([this] { return now; });
    writer->setSleeper([](int) {});
    writer->recoverTakenFiles();
    now = 9100;
    writer->runPass();
    EXPECT_EQ(requests("urlscope_requests_daily"),
              (QList<QStringList>{{"/cart", "7260", "7320", "1", "40", "40", "40", "3", "0"},
                                  {"/shop", "7260", "7320", "1", "100", "100", "100", "3", "0"},
                                  {"/shop", "9000", "9060", "1", "200", "200", "200", "3", "0"}}));
    // The monthly row shows best that nothing is counted twice: 100 and 200 give two samples and
    // an average of 150. Had the first slot been added again, it would hold three samples with an
    // average of 133.
    EXPECT_EQ(requests("urlscope_requests_monthly"),
              (QList<QStringList>{{"/cart", "0", "86400", "1", "40", "40", "40", "3", "0"},
                                  {"/shop", "0", "86400", "2", "100", "200", "150", "3", "0"}}));
    EXPECT_TRUE(site.filesIn(site.urlScopeDir() + QStringLiteral("/.taken")).isEmpty());
    EXPECT_TRUE(site.filesIn(site.urlScopeDir()).isEmpty());
}

TEST_F(KApmDbWriterTest, CleanupTrimsOldSlotsToTheirTopRows)
{
    // One transaction takes all 363 inserts; otherwise SQLite would commit, and sync, each of them
    // on its own.
    db().exec(QStringLiteral("BEGIN"));
    int resource = 100;
    // Daily: three slots of 100 rows; only the oldest is older than the two newest.
    for (qint64 slot : {0, 60, 120})
        for (int i = 1; i <= 100; ++i)
            db().exec(QStringLiteral("insert into urlscope_requests_daily (resource_id, from_time, until_time, "
                                     "samples, avg_time, avg_memory) values (%1, %2, %3, %4, %5, %4)")
                          .arg(resource++)
                          .arg(slot)
                          .arg(slot + 60)
                          .arg(i)
                          .arg(101 - i));
    // Weekly: an old slot of 30 rows is left alone, one of 31 is trimmed.
    for (const auto& slot : QList<QPair<qint64, int>>{{0, 30}, {3600, 31}, {7200, 1}, {10800, 1}})
        for (int i = 1; i <= slot.second; ++i)
            db().exec(QStringLiteral("insert into urlscope_requests_weekly (resource_id, from_time, until_time, "
                                     "samples, avg_time, avg_memory) values (%1, %2, %3, %4, %4, %4)")
                          .arg(resource++)
                          .arg(slot.first)
                          .arg(slot.first + 3600)
                          .arg(i));
    // The rows must be committed before the cleanup, which works through another connection and
    // would not see them.
    db().exec(QStringLiteral("COMMIT"));

    writer->doCleanupDb(writer->openConnection());
    auto counts = [&](const char* table) {
        return db().rows(QStringLiteral("select from_time, count(*) from %1 group by from_time order by from_time")
                             .arg(QLatin1String(table)));
    };
    // Top 30 by samples and top 30 by average time: 60 rows of the old slot stay.
    EXPECT_EQ(counts("urlscope_requests_daily"), (QList<QStringList>{{"0", "60"}, {"60", "100"}, {"120", "100"}}));
    // Samples run from 1 to 100 while average times run from 100 down to 1, so the two top lists
    // share no row: samples 71 to 100 stay for their count, 1 to 30 for their time. The 40 rows
    // between are in neither list. Memory was set equal to samples, so it favours no other rows.
    EXPECT_EQ(db().value(QStringLiteral("select count(*) from urlscope_requests_daily where from_time = 0 and "
                                        "samples between 31 and 70")),
              QStringLiteral("0"));
    EXPECT_EQ(counts("urlscope_requests_weekly"),
              (QList<QStringList>{{"0", "30"}, {"3600", "30"}, {"7200", "1"}, {"10800", "1"}}));
    // In the weekly rows samples and average time rise together, so both top lists hold the same
    // 30 rows, 2 to 31, and just the row with one sample goes.
    EXPECT_EQ(db().value(QStringLiteral("select min(samples) from urlscope_requests_weekly where from_time = 3600")),
              QStringLiteral("2"));
    // A table whose rows lie in one slot is left as it is.
    EXPECT_TRUE(site.log("url_scope_daemon.log")
                    .contains(QStringLiteral("KApmDbWriter::doCleanupDb: cannot find max from time to keep")));
}

TEST_F(KApmDbWriterTest, TheConnectionSyncsFullyOnTheRollbackJournalFile)
{
    // A power loss or a system crash must not leave the file the GUI reads
    // corrupted: in its rollback-journal mode only a full sync ensures that.
    KDbConnectionPtr conn = writer->openConnection();
    ASSERT_TRUE(conn);
    // The setting is asked on the writer's own connection, because SQLite keeps synchronous per
    // connection and not in the file; the test's connection would show its own value.
    QSqlQuery pragma(conn->getDatabase());
    ASSERT_TRUE(pragma.exec(QStringLiteral("pragma journal_mode")) && pragma.next());
    EXPECT_EQ(pragma.value(0).toString(), QStringLiteral("delete"));
    ASSERT_TRUE(pragma.exec(QStringLiteral("pragma synchronous")) && pragma.next());
    // SQLite reports full as 2.
    EXPECT_EQ(pragma.value(0).toInt(), 2);
}

} // namespace

namespace
{

TEST(KApmDbWriterClusterTest, AnUnreachableServerIsRetriedAfterAMinuteAndTheFilesWait)
{
    // Port 1 of the loopback: nothing listens, the connection is refused at once.
    StatisticsInstall site(1, "kovo.database.type=MYSQL\nkovo.database.host_name=127.0.0.1\nkovo.database.port=1\n"
                              "kovo.database.name=kovo\nkovo.database.user=kovo\nkovo.database.password=x\n");
    const QString dump = site.writeKurlscp(apmList({apmRecord("/shop", false, 7260, 3, {100})}));
    KApmDbWriter writer(*site.config);
    int slept = 0;
    // The wait is added up instead of slept, so the test takes no minute and can check the length.
    writer.setSleeper([&](int ms) { slept += ms; });
    // The slot has ended by then, so the record would be due if the server answered.
    writer.setClock([] { return qint64(7400); });
    writer.runPass();
    // This is the sum of all waits, so a second one in the same pass would show as well.
    EXPECT_EQ(slept, 60000);
    const QString log = site.log("url_scope_daemon.log");
    EXPECT_TRUE(log.contains(QStringLiteral("KApmDbWriter:: exception caught:"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Will retry in 60 seconds...")));
    // The dump is still under its first name, not moved aside, while the database cannot be
    // reached.
    EXPECT_TRUE(QFileInfo::exists(dump));
}

} // namespace

namespace
{
TEST_F(KApmDbWriterTest, AnotherUsersLinksAreNeverReadNorItsFolderUsed)
{
    // Planting files as another user needs root; the test is skipped before it changes anything.
    if (!PlantedNames::isPossible())
        GTEST_SKIP() << "needs root to act as another user";
    // The other user must be able to pass through the installation's root to reach the dump
    // folder.
    ASSERT_EQ(::chmod(QFile::encodeName(site.install.root()).constData(), 0755), 0);
    // World-writable with the sticky bit, as /tmp is: every user can add names, but an ordinary
    // user cannot remove those of others.
    ASSERT_EQ(::chmod(QFile::encodeName(site.urlScopeDir()).constData(), 01777), 0);
    // A whole dump outside: read through a link, its rows would be written.
    QTemporaryDir outside;
    ASSERT_EQ(::chmod(QFile::encodeName(outside.path()).constData(), 0755), 0);
    const QString elsewhere = outside.filePath(QStringLiteral("dump"));
    // The dump is valid and its slot is over at 7400, so following the link would show as a
    // /secret row and not just as a read error.
    ASSERT_TRUE(QFile::rename(site.writeKurlscp(apmList({apmRecord("/secret", false, 7260, 3, {100})})), elsewhere));
    const QByteArray outsideBytes = TestFiles::read(elsewhere);
    const QString link = site.urlScopeDir() + QStringLiteral("/planted.kurlscp");
    const QString taken = site.urlScopeDir() + QStringLiteral("/.taken");
    PlantedNames links({link}, PlantedNames::LinkToOutside, elsewhere);
    // The other user's directory takes the name before the writer has used it, so the writer meets
    // it both when recovering and in the pass.
    PlantedNames folder({taken}, PlantedNames::Directory, elsewhere);
    ASSERT_TRUE(links.ready() && folder.ready());
    writer->recoverTakenFiles();

    site.writeKurlscp(apmList({apmRecord("/shop", false, 7260, 3, {100})}));
    now = 7400;
    writer->runPass();
    ASSERT_EQ(requests("urlscope_requests_daily").size(), 1);
    EXPECT_EQ(requests("urlscope_requests_daily")[0][0], QStringLiteral("/shop"));
    // exists() follows links and is false for a dangling one, so the link itself is asked for too.
    EXPECT_FALSE(QFileInfo::exists(link) || QFileInfo(link).isSymLink());
    struct stat info;
    // lstat does not follow links; with stat, a link to a directory would pass the check below.
    ASSERT_EQ(::lstat(QFile::encodeName(taken).constData(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, ::geteuid());
    // The mask takes in the setuid, setgid and sticky bits, so the folder has to be exactly
    // owner-only.
    EXPECT_EQ(info.st_mode & 07777, mode_t(0700));
    EXPECT_FALSE(QFileInfo::exists(taken + QStringLiteral("/left")));
    EXPECT_EQ(TestFiles::read(elsewhere), outsideBytes);
    EXPECT_EQ(links.release(), 0);
    EXPECT_EQ(folder.release(), 0);
}
} // namespace
