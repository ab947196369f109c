// The package downloads task on a SQLite deployment database, with download
// jobs the test drives: progress into the rows by id, one ended job
// collected per pass, cancellations, and a second download of a running id.
#include "../../../lib/deployment/DeploymentLogTest.h"
#include "KDDownloadThreadJob.h"
#include "KDDownloads.h"
#include "KDb.h"
#include "KDbConnection.h"
#include "KDeplTask.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestSqlScript.h"
#include "TestWait.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QMutex>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <unistd.h>

namespace
{
/// A download whose progress and end the test sets.
class FakeJob : public KDDownloadJob
{
public:
    // The job enters itself in the registry under its id, which is how a test reaches a job that
    // the task had made through its factory. The map belongs to the fixture and is held by
    // reference, so it must outlive the job.
    FakeJob(const QString& url, qint64 id, QMap<qint64, FakeJob*>& registry) : _id(id), _registry(registry)
    {
        _state.url = url;
        registry.insert(id, this);
    }
    // Leaving the registry on destruction makes the map a record of the jobs that still exist: a
    // test that sees an id vanish knows the task has deleted that job. With two live jobs of one
    // id, the end of the older would remove the entry of the newer.
    ~FakeJob() override { _registry.remove(_id); }

    // No thread is started. The job counts as running from here until the test calls end(), so the
    // moment of each change is fixed by the test and not by timing.
    void start() override { _running = true; }
    State result() const override
    {
        // The whole state is copied under the lock that progress() takes too, so a reader gets
        // status, sizes and path of one moment.
        QMutexLocker lock(&_mutex);
        return _state;
    }
    bool isRunning() const override { return _running; }
    // Only the request is recorded. The job goes on running until end(), which lets a test look at
    // the time between a cancellation and the end of the download.
    void signalStop() override { _stop = true; }
    bool stopRequested() const override { return _stop; }
    // This never blocks; it fails the test when the task waits for a job that has not ended. A
    // test that leaves a job uncollected therefore calls end() on it first.
    void waitForEnd() override { EXPECT_FALSE(_running) << "collected while running"; }

    // Replaces all that a row shows of a download, but leaves the URL from the constructor. The
    // state is only offered here; it reaches the database with the next updateDownloadData().
    void progress(int status, qint64 downloaded, qint64 total, const QString& path, qint64 startTime = 1000)
    {
        QMutexLocker lock(&_mutex);
        _state.status = status;
        _state.downloaded = downloaded;
        _state.total = total;
        _state.path = path;
        _state.startTime = startTime;
    }
    void end() { _running = false; }

private:
    qint64 _id;
    QMap<qint64, FakeJob*>& _registry;
    mutable QMutex _mutex;
    State _state;
    bool _running = false;
    bool _stop = false;
};

class KDDownloadsTest : public DeploymentLogTest
{
protected:
    // A fatal assertion inside the base class ends only the function it stands in, so its failure
    // has to be asked for here before going on.
    void SetUp() override
    {
        DeploymentLogTest::SetUp();
        if (HasFatalFailure())
            return;
        // The database is a file in the test's directory, since the helpers open it a second time
        // by its path, beside the connection held in conn.
        ASSERT_TRUE(db.initSqlite(dir.filePath(QStringLiteral("deployment.db")), QString()));
        conn = db.getConnection();
        QSqlDatabase handle = conn->getDatabase();
        ASSERT_TRUE(TestSqlScript::run(handle, TestInstallation::sourceDir() + QStringLiteral("/dist/share/deployment_sqlite_create_database.sql")));
    }
    // The task goes first, while the connection and the log of the base class still stand; then
    // the connection is let go, and the base class cleans up last.
    void TearDown() override
    {
        downloads.reset();
        conn = KDbConnectionPtr();
        DeploymentLogTest::TearDown();
    }

    // Gives only id and url, so the other columns start with the defaults of the schema: a NULL
    // path and zeros. The URL is put between single quotes as it is and must not hold one itself.
    // A failure here ends the helper, not the test that called it.
    void addRow(qint64 id, const QString& url)
    {
        ASSERT_TRUE(TestSqlScript::execOnSqliteFile(dir.filePath(QStringLiteral("deployment.db")),
                                                    QStringLiteral("insert into deployment_downloads (id, url) values (%1, '%2')").arg(id).arg(url)));
    }
    // The id travels as decimal text in the parameter "downloadId"; the type alone decides between
    // a download and a cancellation.
    static KDeplTask task(const QByteArray& type, qint64 id)
    {
        KDeplTask t;
        t.type = type;
        t.task_descriptor.kovo_params.addParam(QStringLiteral("downloadId"), QString::number(id));
        return t;
    }
    // Every value comes back as text, NULL as "NULL". The total stands before the downloaded size
    // here, while progress() takes them the other way round: progress(1, 10, 100, ...) reads back
    // as "1", "100", "10" after the path.
    QList<QStringList> rows()
    {
        return TestSqlScript::rows(conn->getDatabase(), QStringLiteral("select id, path, status, total, downloaded, start_time from deployment_downloads order by id"));
    }

    KDb db;
    KDbConnectionPtr conn;
    // These pointers own nothing. The map is declared before downloads and so is destroyed after
    // it, which jobs need to be able to unregister.
    QMap<qint64, FakeJob*> jobs;
    // Grows with each call of the factory and never shrinks, so it also counts downloads whose
    // jobs are long gone.
    QList<QPair<QString, QString>> made; // url, directory
    // The task takes over the job it gets from the factory and deletes it when collecting. The
    // lambda writes to made and jobs, so both have to be declared above this member.
    std::unique_ptr<KDDownloads> downloads{new KDDownloads(dir.path(), [this](const QString& url, const QString& directory, qint64 id, const QByteArray&) {
        made << qMakePair(url, directory);
        return new FakeJob(url, id, jobs);
    })};
};
} // namespace

TEST_F(KDDownloadsTest, TheDownloadFolderIsTheDaemonsOwnNeverALinkPutAtItsName)
{
    // The temporary directory is shared with the web server's group: a link
    // at the folder's name would have the packages written where it points.
    QTemporaryDir outside;
    // The task already exists at this point, so the folder has to be judged when a download
    // starts. That the link can be made at all shows that constructing the task creates no folder
    // of that name.
    ASSERT_TRUE(QFile::link(outside.path(), dir.filePath(QStringLiteral("downloads"))));
    addRow(1, QStringLiteral("http://packages.example/shop.zip"));
    downloads->downloadFile(task(KDeplTask::DOWNLOAD_FILE, 1), conn);
    ASSERT_EQ(made.size(), 1);
    const QFileInfo folder(made.first().second);
    // isDir() follows links and would be true for a link to a directory as well, so the link is
    // ruled out on its own.
    EXPECT_FALSE(folder.isSymLink());
    EXPECT_TRUE(folder.isDir());
    EXPECT_EQ(folder.ownerId(), ::geteuid());
    EXPECT_EQ(int(folder.permissions() & (QFileDevice::WriteGroup | QFileDevice::WriteOther)), 0);
    EXPECT_TRUE(QDir(outside.path()).isEmpty());
    jobs.value(1)->end();
}

TEST_F(KDDownloadsTest, ProgressReachesTheRowOfItsIdUntilTheEndedJobIsCollected)
{
    // Two downloads of one URL keep rows of their own.
    addRow(1, QStringLiteral("http://packages.example/shop.zip"));
    addRow(2, QStringLiteral("http://packages.example/shop.zip"));
    downloads->downloadFile(task(KDeplTask::DOWNLOAD_FILE, 1), conn);
    downloads->downloadFile(task(KDeplTask::DOWNLOAD_FILE, 2), conn);
    // value(0) gives an empty pair when nothing was made, so a missing download fails the
    // comparison and does not crash the test.
    EXPECT_EQ(made.value(0), qMakePair(QStringLiteral("http://packages.example/shop.zip"), dir.path() + QStringLiteral("/downloads")));
    ASSERT_EQ(jobs.size(), 2);

    // Not sent yet: the row is not touched.
    downloads->updateDownloadData(conn);
    EXPECT_EQ(rows(), (QList<QStringList>{{"1", "NULL", "0", "0", "0", "0"}, {"2", "NULL", "0", "0", "0", "0"}}));

    jobs[1]->progress(1, 10, 100, QStringLiteral("/d/shop.zip"));
    jobs[2]->progress(1, 70, 100, QStringLiteral("/d/shop(1).zip"), 1001);
    downloads->updateDownloadData(conn);
    EXPECT_EQ(rows(), (QList<QStringList>{{"1", "/d/shop.zip", "1", "100", "10", "1000"},
                                          {"2", "/d/shop(1).zip", "1", "100", "70", "1001"}}));
    EXPECT_TRUE(downloads->hasRunningDownloads());

    // Both end in one pass: the lower id is collected first, the other next time.
    jobs[1]->progress(3, 100, 100, QStringLiteral("/d/shop.zip"));
    // The last numbers are set before the job ends, because the pass that collects it must still
    // write them: after one pass row 1 shows status 3 and 100 of 100.
    jobs[1]->end();
    jobs[2]->progress(3, 100, 100, QStringLiteral("/d/shop(1).zip"), 1001);
    jobs[2]->end();
    downloads->updateDownloadData(conn);
    EXPECT_EQ(jobs.keys(), QList<qint64>{2});
    EXPECT_EQ(rows().value(0), (QStringList{"1", "/d/shop.zip", "3", "100", "100", "1000"}));
    downloads->updateDownloadData(conn);
    EXPECT_TRUE(jobs.isEmpty());
    EXPECT_FALSE(downloads->hasRunningDownloads());
    // Collecting removes the job and leaves the row, which keeps the result of the finished
    // download.
    EXPECT_EQ(rows().size(), 2);
    // Both jobs have the same URL, so two equal lines mean one for each job.
    EXPECT_EQ(log.linesWith(QStringLiteral("Clearing download thread for http://packages.example/shop.zip")).size(), 2);
}

TEST_F(KDDownloadsTest, ACancelledDownloadLosesItsFileAndItsRow)
{
    // The fake job writes nothing to disk, so the test lays down the partial file itself. The
    // downloads folder exists before the first download here and has to be accepted as it is.
    const QString partial = TestFiles::write(dir.filePath(QStringLiteral("downloads/big.zip")), "partial");
    addRow(4, QStringLiteral("http://packages.example/big.zip"));
    downloads->downloadFile(task(KDeplTask::DOWNLOAD_FILE, 4), conn);
    jobs[4]->progress(1, 7, 1000, partial);
    downloads->updateDownloadData(conn);
    // The cancellation only asks the job to stop. File and row go in the first pass that finds the
    // job ended, since a running download could still be writing.
    downloads->cancelDownloadFile(task(KDeplTask::CANCEL_DOWNLOAD_FILE, 4), conn);
    EXPECT_TRUE(jobs[4]->stopRequested());
    // Still running: nothing is removed yet.
    downloads->updateDownloadData(conn);
    EXPECT_TRUE(QFile::exists(partial));
    jobs[4]->end();
    downloads->updateDownloadData(conn);
    EXPECT_FALSE(QFile::exists(partial));
    EXPECT_TRUE(rows().isEmpty());
    EXPECT_TRUE(jobs.isEmpty());

    // Cancelling an id without a job changes nothing.
    addRow(5, QStringLiteral("http://packages.example/done.zip"));
    downloads->cancelDownloadFile(task(KDeplTask::CANCEL_DOWNLOAD_FILE, 5), conn);
    EXPECT_EQ(rows().size(), 1);
}

TEST_F(KDDownloadsTest, ACancelledDownloadRemovesItsOwnFileWhateverItsRowWasMadeToName)
{
    // The web server's group may write the row: each write of the daemon's
    // is followed at once by one naming another file.
    const QString partial = TestFiles::write(dir.filePath(QStringLiteral("downloads/big.zip")), "partial");
    const QString victim = TestFiles::write(dir.filePath(QStringLiteral("victim")), "keep");
    // The trigger fires after an update that leaves another path than the victim's, and puts the
    // victim's path in. Its own update then no longer meets the condition, so it stops after one
    // round.
    ASSERT_TRUE(TestSqlScript::execOnSqliteFile(
        dir.filePath(QStringLiteral("deployment.db")),
        QStringLiteral("create trigger rewrite after update on deployment_downloads when new.path != '%1' begin "
                       "update deployment_downloads set path = '%1' where id = new.id; end")
            .arg(victim)));
    addRow(7, QStringLiteral("http://packages.example/big.zip"));
    downloads->downloadFile(task(KDeplTask::DOWNLOAD_FILE, 7), conn);
    jobs[7]->progress(1, 7, 1000, partial);
    downloads->cancelDownloadFile(task(KDeplTask::CANCEL_DOWNLOAD_FILE, 7), conn);
    jobs[7]->end();
    // This one pass meets a job that is both cancelled and ended. Any path written to the row now
    // reads as the victim's, so the file to remove has to be taken from the state of the job.
    downloads->updateDownloadData(conn);
    EXPECT_EQ(TestFiles::read(victim), QByteArray("keep"));
    EXPECT_FALSE(QFile::exists(partial));
    EXPECT_TRUE(rows().isEmpty());
}

TEST_F(KDDownloadsTest, ACancelledDownloadWhoseRowIsGoneIsCollectedQuietly)
{
    addRow(6, QStringLiteral("http://packages.example/x.zip"));
    downloads->downloadFile(task(KDeplTask::DOWNLOAD_FILE, 6), conn);
    // A failed download without a path: there is no file to remove when it is collected.
    jobs[6]->progress(2, 0, 0, QString());
    downloads->cancelDownloadFile(task(KDeplTask::CANCEL_DOWNLOAD_FILE, 6), conn);
    jobs[6]->end();
    ASSERT_TRUE(TestSqlScript::execOnSqliteFile(dir.filePath(QStringLiteral("deployment.db")), QStringLiteral("delete from deployment_downloads")));
    downloads->updateDownloadData(conn);
    EXPECT_TRUE(jobs.isEmpty());
    // Deleting a row that is already gone is no event worth a warning, as the row may disappear at
    // any time before the pass.
    EXPECT_TRUE(log.linesWith(QStringLiteral("WARNING")).isEmpty());
}

TEST_F(KDDownloadsTest, AnUnknownIdIsLoggedAndASecondDownloadOfAHeldIdIsRefused)
{
    downloads->downloadFile(task(KDeplTask::DOWNLOAD_FILE, 9), conn);
    // The URL comes from the row, so without a row the factory is not even called.
    EXPECT_TRUE(made.isEmpty());
    EXPECT_EQ(log.linesWith(QStringLiteral("ERROR] Cannot find download status for id 9")).size(), 1);

    addRow(3, QStringLiteral("http://packages.example/a.zip"));
    downloads->downloadFile(task(KDeplTask::DOWNLOAD_FILE, 3), conn);
    downloads->downloadFile(task(KDeplTask::DOWNLOAD_FILE, 3), conn);
    // The refusal comes before the factory is called; a second job of id 3 would otherwise have
    // taken the place of the first in the registry.
    EXPECT_EQ(made.size(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("ERROR] Download already in progress for id 3")).size(), 1);
    // Once collected, the id may be downloaded again.
    jobs[3]->progress(3, 1, 1, QStringLiteral("/d/a.zip"));
    jobs[3]->end();
    downloads->updateDownloadData(conn);
    downloads->downloadFile(task(KDeplTask::DOWNLOAD_FILE, 3), conn);
    EXPECT_EQ(made.size(), 2);
    // jobs[3] is the second job by now, as the first was deleted in the pass above. It is ended so
    // that nothing waits for a running job at teardown.
    jobs[3]->end();
}

TEST_F(KDDownloadsTest, ADownloadRefusedBeforeItsRequestEndsFailedWithItsReasonAndIsCollected)
{
    // The real download threads: a scheme other than http and https is
    // refused before any request is sent.
    downloads.reset(new KDDownloads(dir.path(), KDDownloadThreadJob::factory(false)));
    const QStringList urls{QStringLiteral("file:///etc/passwd"), QStringLiteral("ftp://packages.example/shop.zip")};
    for (int i = 0; i < urls.size(); ++i) {
        addRow(i + 1, urls.at(i));
        downloads->downloadFile(task(KDeplTask::DOWNLOAD_FILE, i + 1), conn);
    }
    TestWait::waitUntil([&] { return !downloads->hasRunningDownloads(); }, 10000, 10);
    // The wait may also end because its time is up; this tells the two apart before the rows are
    // read.
    ASSERT_FALSE(downloads->hasRunningDownloads());
    // One ended download is collected per pass.
    downloads->updateDownloadData(conn);
    downloads->updateDownloadData(conn);
    const QList<QStringList> ended = TestSqlScript::rows(
        conn->getDatabase(), QStringLiteral("select id, status, message, start_time from deployment_downloads order by id"));
    // The reason ends up in the message column with the refused URL, and the start time stays 0
    // because no request was begun.
    EXPECT_EQ(ended, (QList<QStringList>{{"1", "2", "Only http and https URLs are downloaded: file:///etc/passwd", "0"},
                                         {"2", "2", "Only http and https URLs are downloaded: ftp://packages.example/shop.zip", "0"}}));
    EXPECT_EQ(log.linesWith(QStringLiteral("Clearing download thread for")).size(), 2);

    // Collected: the id may be downloaded again.
    downloads->downloadFile(task(KDeplTask::DOWNLOAD_FILE, 1), conn);
    EXPECT_TRUE(log.linesWith(QStringLiteral("Download already in progress")).isEmpty());
}
