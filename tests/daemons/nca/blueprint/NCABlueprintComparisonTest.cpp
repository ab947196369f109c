// Comparing the ini files on disk and the running values with a blueprint
// seeded from the same node, and the scheduler's directive check that turns
// each mismatch into an event on the scheduler's bus.
#include "BlueprintFixture.h"

#include "KCheckDirectivesTask.h"
#include "KEventHandler.h"
#include "NCADirectiveBlueprintError.h"
#include "NCAEventId.h"
#include "NCARestartManager.h"
#include "NCASchedulerThread.h"

#include <QtSql/QSqlQuery>

namespace
{
// Compared as whole lists, so an expectation also fixes the order and number of records.
typedef QList<QStringList> Records;

// The middle values go by position: comparison errors put the blueprint's value first, the
// scheduler's events the file's value, so expectations for events pass them the other way round.
QStringList record(const QString& name, const QString& blueprint, const QString& found, const QString& file)
{
    return {name, blueprint, found, file};
}

class NCABlueprintComparisonTest : public BlueprintFixture
{
protected:
    void SetUp() override
    {
        BlueprintFixture::SetUp();
        // A failed ASSERT in the base SetUp only leaves that function; without this check seeding
        // would go on with an unfinished fixture.
        if (HasFatalFailure())
            return;
        // Must precede seed(), which asks the running PHP: precision, found in no ini file,
        // becomes a memory-only row with the running value 14.
        serveRunningValues("[{\"name\":\"precision\",\"value\":\"14\"}]");
        seed(false);
        NCARestartManager::get()->setState(NCARestartManager::Idle);
    }
    void TearDown() override
    {
        // The restart manager is reached through a static getter, so a Busy state set by one test
        // could carry over and silence the check in another.
        NCARestartManager::get()->setState(NCARestartManager::Idle);
        BlueprintFixture::TearDown();
    }

    // Compares one version, with its conf.d as the scan directory. True means a flush is needed;
    // the files concerned are appended to the list, which is not emptied first, while the error
    // records are those of the latest call only.
    bool compare(const QString& version, QStringList& files, const NCAPHPExtensionsData& map)
    {
        return common.isFlushNeeded(conn, {path(QStringLiteral("php/%1/etc/conf.d").arg(version))}, install.root(), map,
                                    files, version);
    }
    bool compare(const QString& version, QStringList& files)
    {
        return compare(version, files, NCAExtensionsData::get(version));
    }
    Records errors() const
    {
        Records result;
        for (const NCADirectiveErrorInfo& e : common.directiveErrors())
            result << record(e.name, e.diskValue, e.foundValue, e.iniFile);
        return result;
    }

    NCACommonDirectives common;
};

TEST_F(NCABlueprintComparisonTest, AFreshlySeededNodeMatchesItsBlueprint)
{
    for (const char* version : {"8.2", "8.1"}) {
        QStringList files;
        EXPECT_FALSE(compare(QLatin1String(version), files)) << version;
        EXPECT_TRUE(files.isEmpty()) << files.join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(errors().isEmpty()) << version;
    }
}

TEST_F(NCABlueprintComparisonTest, EditedFilesGiveOneRecordPerDifferingDirective)
{
    const QString phpIni = path(QStringLiteral("php/8.2/etc/php.ini"));
    const QString taskdIni = path(QStringLiteral("etc/taskd.ini"));
    // The blueprint holds memory_limit 77M and session.name KSESS, so the new value and the absent
    // name give the two php.ini records expected below.
    install.writeFile(QStringLiteral("php/8.2/etc/php.ini"),
                      "memory_limit = 99M\n"           // differs
                      "display_errors = \"off\"   \n"    // quoted, other case, blanks: the same
                      "kovo.node_id = 9\n"              // never compared
                      "new.only_in_file = 1\n"          // only logged
                      "[Session]\n");                   // session.name is gone, no default
    QByteArray taskd = install.readFile(QStringLiteral("etc/taskd.ini"));
    // replace() changes nothing when the text is not found, so both strings must match the
    // fixture's taskd.ini exactly.
    taskd.replace("kovo_jobqueue.execute_jobs=1", "");  // gone, and its default is the blueprint's value
    taskd.replace("kovo_jobqueue.binding=unix://jobqueue.sock", "kovo_jobqueue.binding=tcp://1");
    install.writeFile(QStringLiteral("etc/taskd.ini"), taskd);

    QStringList files{QStringLiteral("already listed")};
    EXPECT_TRUE(compare(QStringLiteral("8.2"), files));
    EXPECT_EQ(errors(), (Records{record(QStringLiteral("memory_limit"), QStringLiteral("77M"), QStringLiteral("99M"), phpIni),
                                 record(QStringLiteral("session.name"), QStringLiteral("KSESS"), QString(), phpIni),
                                 record(QStringLiteral("kovo_jobqueue.binding"), QStringLiteral("unix://jobqueue.sock"),
                                        QStringLiteral("tcp://1"), taskdIni)}));
    // The earlier entry stays, and php.ini is added once although two of its directives differ.
    EXPECT_EQ(files, (QStringList{QStringLiteral("already listed"), phpIni, taskdIni}));
    EXPECT_EQ(log.linesWith(QStringLiteral("Could not find match in the blueprint for")).filter(QStringLiteral("new.only_in_file")).size(), 1);
    EXPECT_FALSE(log.linesWith(QStringLiteral("seems to be missing!")).filter(QStringLiteral("kovo_jobqueue.execute_jobs")).isEmpty());

    // Without a loaded map a missing directive is expected empty: the job
    // queue's switch now differs too.
    NCAPHPExtensionsData unloaded;
    files.clear();
    EXPECT_TRUE(compare(QStringLiteral("8.2"), files, unloaded));
    // The three records from before plus this one: the blueprint's 1 now stands against an empty
    // value.
    EXPECT_TRUE(errors().contains(record(QStringLiteral("kovo_jobqueue.execute_jobs"), QStringLiteral("1"), QString(), taskdIni)));
    EXPECT_EQ(errors().size(), 4);

    // The other version's files are its own: only the daemon file differs there.
    files.clear();
    EXPECT_TRUE(compare(QStringLiteral("8.1"), files));
    EXPECT_EQ(files, QStringList{taskdIni});
}

TEST_F(NCABlueprintComparisonTest, AProductFileLinkedIntoTheScanDirectoryIsComparedUnderItsTarget)
{
    const QString target = path(QStringLiteral("etc/conf.d/monitor.ini"));
    // Asserted because without the link the rest would exercise only the product directory.
    ASSERT_TRUE(QFile::link(target, install.path(QStringLiteral("php/8.2/etc/conf.d/monitor.ini"))));
    QStringList files;
    EXPECT_FALSE(compare(QStringLiteral("8.2"), files));

    QByteArray monitor = install.readFile(QStringLiteral("etc/conf.d/monitor.ini"));
    monitor.replace("kovo_monitor.enable=1", "kovo_monitor.enable=0");
    install.writeFile(QStringLiteral("etc/conf.d/monitor.ini"), monitor);
    EXPECT_TRUE(compare(QStringLiteral("8.2"), files));
    // The file can be reached through the link and through etc/conf.d, yet it gives a single
    // record, under the path its blueprint row was seeded with.
    EXPECT_EQ(errors(), (Records{record(QStringLiteral("kovo_monitor.enable"), QStringLiteral("1"), QStringLiteral("0"), target)}));
    EXPECT_EQ(files, QStringList{target});
}

TEST_F(NCABlueprintComparisonTest, ARunningValueApartFromItsDiskValueNeedsAFlush)
{
    NCADirectives row = rowsOf(QStringLiteral("precision")).value(0);
    ASSERT_EQ(row.memoryOnly, 1);
    // Seeding left this value empty beside the running 14, which counts as no difference. With 12
    // the two disagree: the row's ini file is listed for a flush, but no error record is made.
    row.diskValue = QStringLiteral("12");
    row.update(conn);
    QStringList files;
    EXPECT_TRUE(compare(QStringLiteral("8.2"), files));
    EXPECT_TRUE(errors().isEmpty());
    EXPECT_EQ(files, QStringList{path(QStringLiteral("php/8.2/etc/php.ini"))});
}

// Collects blueprint events in order of arrival. It subscribes in its constructor, so it must
// exist before the check runs.
struct BlueprintErrors : KEventHandler
{
    explicit BlueprintErrors(KEventDispatcher* bus) : KEventHandler(bus)
    {
        connectEvent(NCAEventId::BlueprintDirectiveDiffers, this, &BlueprintErrors::onError);
    }
    void onError(KEvent& event)
    {
        // The cast relies on the subscription above: this handler is connected to that one event
        // id only.
        NCADirectiveBlueprintError& e = static_cast<NCADirectiveBlueprintError&>(event);
        seen << QStringList{e._directiveName, e._actualValue, e._expectedValue, e._iniFile};
        withConnection = withConnection && e._connection != nullptr && e._config != nullptr;
    }
    Records seen;
    // Stays false once a single event lacks its connection or configuration; it proves nothing
    // while seen is empty.
    bool withConnection = true;
};

TEST_F(NCABlueprintComparisonTest, TheDirectiveCheckRaisesOneEventPerMismatchVersionAfterVersion)
{
    NCASchedulerThread scheduler(config);
    scheduler.connection = conn;
    // Declared after the scheduler, so it is destroyed before the object that handed out its
    // dispatcher.
    BlueprintErrors events(scheduler.eventDispatcher());
    KCheckDirectivesTask check;
    EXPECT_EQ(check.name(), QByteArray("checkDirectives"));

    // Called directly; the expectations that follow rely on the events having been delivered by
    // the time it returns.
    check.process(&scheduler);
    EXPECT_TRUE(events.seen.isEmpty());
    EXPECT_TRUE(log.linesWith(QStringLiteral("Node is not consistent with the cluster.")).isEmpty());

    // Keeps session.name, so only two directives differ here: 99M against 77M and On against Off.
    install.writeFile(QStringLiteral("php/8.2/etc/php.ini"),
                      "memory_limit = 99M\ndisplay_errors = On\n[Session]\nsession.name = KSESS\n");
    // Only curl.cainfo changes; memory_limit keeps its seeded 64M and must raise nothing.
    install.writeFile(QStringLiteral("php/8.1/etc/conf.d/curl.ini"), "curl.cainfo = /y\nmemory_limit = 64M\n");
    // The restart manager at work: the check stands down.
    NCARestartManager::get()->setState(NCARestartManager::Busy);
    check.process(&scheduler);
    EXPECT_TRUE(events.seen.isEmpty());
    EXPECT_EQ(log.linesWith(QStringLiteral("Restart is in progress ignoring directive status check")).size(), 1);

    NCARestartManager::get()->setState(NCARestartManager::Idle);
    check.process(&scheduler);
    // Versions in directory order; each event: name, file value, blueprint value, file.
    EXPECT_EQ(events.seen,
              (Records{record(QStringLiteral("curl.cainfo"), QStringLiteral("/y"), QStringLiteral("\"/x/ca.pem\""),
                              path(QStringLiteral("php/8.1/etc/conf.d/curl.ini"))),
                       record(QStringLiteral("display_errors"), QStringLiteral("On"), QStringLiteral("Off"),
                              path(QStringLiteral("php/8.2/etc/php.ini"))),
                       record(QStringLiteral("memory_limit"), QStringLiteral("99M"), QStringLiteral("77M"),
                              path(QStringLiteral("php/8.2/etc/php.ini")))}));
    EXPECT_TRUE(events.withConnection);
    // The log spans all three runs: one line per mismatch, not one per version, and none from the
    // first two runs.
    EXPECT_EQ(log.linesWith(QStringLiteral("Node is not consistent with the cluster.")).size(), 3);
    EXPECT_EQ(log.linesWith(QStringLiteral("Directive name: memory_limit , Actual: 99M , Expected: 77M")).size(), 1);
    // Lets go of the fixture's connection before the scheduler's destructor runs.
    scheduler.connection = KDbConnectionPtr();
}

} // namespace
