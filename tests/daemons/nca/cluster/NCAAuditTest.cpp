// The audit trail: progress rows written by the audit writer, the handler
// that turns the bus's events into them, and the minute-wise report pass
// with its mail through the GUI's web API and its form post.
// Built twice: SQLite (a single server) and, with KOVO_TEST_MARIADB, MariaDB.
#include "KException.h"
#include "KovoDbInitData.h"
#include "NCAAuditHandler.h"
#include "NCAAuditItem.h"
#include "NCAAuditProgress.h"
#include "NCAAuditReporterThread.h"
#include "NCAAuditWriter.h"
#include "NCAClusterDbFixture.h"
#include "NCAConfig.h"
#include "NCADaemonRestartEvent.h"
#include "NCADatabaseConfig.h"
#include "NCADirectivesModifiedEvent.h"
#include "NCADisableServerEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAExtentionStatusChangedEvent.h"
#include "NCAIdleEvent.h"
#include "NCAJoinClusterEvent.h"
#include "NCALog.h"
#include "NCANodeRestartEvent.h"
#include "TestHttpServer.h"
#include "TestWebApiServer.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#ifdef KOVO_TEST_MARIADB
// Renames the fixture and, through TEST_F, the whole suite, so the results of the two builds can
// be told apart.
#define NCAAuditTest NCAAuditMariaDbTest
#endif

namespace
{
// Adds node 4's identity and audit helpers to the cluster database fixture. Tests put actions in
// with addAction(), let a writer or the handler add progress rows, and read these back with
// progress() or rows(), where a NULL column shows as "<null>".
class NCAAuditTest : public NCAClusterDbFixture
{
protected:
    void SetUp() override
    {
        NCAClusterDbFixture::SetUp();
        // A fatal failure in the base SetUp only returns from that function; without this check
        // the code below would run on a half-built fixture.
        if (HasFatalFailure())
            return;
        // The same id and address as in settings(), so rows look alike whether they come from the
        // handler or from a writer made by the test.
        NCA::_config->_nodeId = 4;
        NCA::_config->_nodeIp = QStringLiteral("10.1.1.4");
    }

    NCAAuditWriterIniData settings() const
    {
        NCAAuditWriterIniData data;
        data.installDir = NCA::_config->_installDir;
        data.dataDir = NCA::_config->_dataDir;
        data.nodeId = 4;
        data.nodeIp = QStringLiteral("10.1.1.4");
        return data;
    }
    // Saves one action and returns the id that save() gave it. The key is made from the creation
    // time (1000 gives "key-1000"), so two actions of one test need different times to be told
    // apart by key.
    int addAction(qint64 creationTime, const QString& extraData = QStringLiteral("{\"action\":1}"),
                  const QString& user = QStringLiteral("alice"))
    {
        NCAAuditItem item(NCA_LOG);
        item._userName = user;
        item._remoteAddress = QStringLiteral("10.0.0.9");
        item._auditType = 7;
        item._requestInterface = 2;
        // The field takes 32 bits, so the time passed in has to fit.
        item._creationTime = qint32(creationTime);
        item._extraData = extraData;
        item._auditKey = QStringLiteral("key-%1").arg(creationTime);
        item.save(conn);
        return item._auditId;
    }
    /// AUDIT_ID, PROGRESS, EXTRA_DATA of the progress rows in order.
    QList<QStringList> progress()
    {
        // Ordered by row id, which is the order of writing; creation times would not do, as rows
        // written together share one.
        return rows(QStringLiteral("select AUDIT_ID, PROGRESS, EXTRA_DATA from NCA_AUDIT_PROGRESS order by "
                                   "AUDIT_PROGRESS_ID"));
    }
    // Stores a web API key where the GUI keeps it: in the cluster database itself, or with SQLite
    // in a separate gui.db file.
    void makeGuiKey(const QString& name, const QString& value)
    {
        if (!isSqlite()) {
            sql(QStringLiteral("create table GUI_WEBAPI_KEYS (NAME varchar(255), HASH varchar(255))"));
            sql(QStringLiteral("insert into GUI_WEBAPI_KEYS values ('%1', '%2')").arg(name, value));
            return;
        }
        {
            // The inner scope destroys the query and the handle before removeDatabase(), which
            // must not run while the connection is still in use.
            QSqlDatabase gui = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("gui-db"));
            gui.setDatabaseName(install.path(QStringLiteral("var/db/gui.db")));
            ASSERT_TRUE(gui.open());
            QSqlQuery q(gui);
            ASSERT_TRUE(q.exec(QStringLiteral("create table GUI_WEBAPI_KEYS (NAME text, HASH text)")));
            ASSERT_TRUE(q.exec(QStringLiteral("insert into GUI_WEBAPI_KEYS values ('%1', '%2')").arg(name, value)));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("gui-db"));
    }
};

// Text that is not a JSON array gives an empty array, so a caller's size check fails on it.
QJsonArray json(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).array();
}

// ---------------------------------------------------------------- items and writer

TEST_F(NCAAuditTest, AnItemIsSavedOnceAndFoundByKeyAndTime)
{
    const int id = addAction(1000);
    EXPECT_GT(id, 0);
    // Ids are handed out one after the other.
    EXPECT_EQ(addAction(1001), id + 1);
    NCAAuditItem probe(NCA_LOG);
    probe._auditKey = QStringLiteral("key-1000");
    probe._creationTime = 1000;
    EXPECT_TRUE(probe.exists(conn));
    // Key 1000 and time 1001 both exist, but in different rows. Key and time have to match in the
    // same row.
    probe._creationTime = 1001;
    EXPECT_FALSE(probe.exists(conn));
    // ACTION_TIME stays NULL on saving; the report pass fills it in later.
    EXPECT_EQ(rows(QStringLiteral("select USERNAME, REQUEST_INTERFACE, REMOTE_ADDR, AUDIT_TYPE, CREATION_TIME, "
                                  "ACTION_TIME from NCA_AUDIT where AUDIT_ID=%1")
                       .arg(id)),
              (QList<QStringList>{{"alice", "2", "10.0.0.9", "7", "1000", "<null>"}}));
}

TEST_F(NCAAuditTest, ShortExtraDataTakesTheActionsDetails)
{
    const int id = addAction(1000, QStringLiteral("{\"what\":\"restart\"}"));
    // The writer takes the node's name from this row; its id has to be the writer's own, 4.
    sql(QStringLiteral("INSERT INTO NCA_NODES (NODE_ID, NODE_NAME, STATUS_CODE) VALUES (4, 'web4', 0)"));
    NCAAuditWriter writer(NCA_LOG, settings());
    writer.setConnection(conn.Get());
    // A null string, "[]" and "{}" hold no details and are replaced by the action's own text.
    // "[1]", one character longer, is kept as it is.
    for (const QString& extra : {QString(), QStringLiteral("[]"), QStringLiteral("{}"), QStringLiteral("[1]")}) {
        NCAAuditProgress item(id, 0, QString(), NCAAuditProgress::AUDIT_PROGRESS_ENDED_OK);
        item._extraData = extra;
        writer.write(item);
    }
    // No action has this id, so there are no details to take over. The row is written all the
    // same, with NULL.
    NCAAuditProgress orphan(id + 50, 0, QString(), NCAAuditProgress::AUDIT_PROGRESS_STARTED);
    writer.write(orphan);
    const auto stored = rows(QStringLiteral("select AUDIT_ID, NODE_ID, NODE_IP, NODE_NAME, PROGRESS, EXTRA_DATA from "
                                            "NCA_AUDIT_PROGRESS order by AUDIT_PROGRESS_ID"));
    const QString a = QString::number(id);
    // The PROGRESS column holds the state as a number: 0 requested, 1 started, 2 ended well, 3
    // failed. The tests below compare against these digits.
    EXPECT_EQ(stored, (QList<QStringList>{{a, "4", "10.1.1.4", "web4", "2", "{\"what\":\"restart\"}"},
                                          {a, "4", "10.1.1.4", "web4", "2", "{\"what\":\"restart\"}"},
                                          {a, "4", "10.1.1.4", "web4", "2", "{\"what\":\"restart\"}"},
                                          {a, "4", "10.1.1.4", "web4", "2", "[1]"},
                                          {QString::number(id + 50), "4", "10.1.1.4", "web4", "1", "<null>"}}));
    // A node without a status row still gets its row, without a name.
    sql(QStringLiteral("DELETE FROM NCA_NODES"));
    writer.write(NCAAuditProgress(id, 0, QString(), NCAAuditProgress::AUDIT_PROGRESS_REQUESTED));
    EXPECT_EQ(rows(QStringLiteral("select NODE_NAME from NCA_AUDIT_PROGRESS where PROGRESS=0")),
              (QList<QStringList>{{"<null>"}}));
}

TEST_F(NCAAuditTest, TheEnginesWorkingCopyIsWrittenAtStartAndAtItsEnd)
{
    const int id = addAction(1000, QStringLiteral("{\"deploy\":\"/shop\"}"));
    NCAAuditWriter writer(NCA_LOG, settings());
    writer.setConnection(conn.Get());
    // The second number (a caller's node id) never reaches the row: the writer stamps its own.
    NCAAuditProgress progress(id, 99, QStringLiteral("http://shop/"), NCAAuditProgress::AUDIT_PROGRESS_STARTED);
    writer.write(progress);
    // Only the state changes between the two writes. The first write must leave the object fit for
    // a second one, and both rows must carry the action's full details.
    progress._progress = NCAAuditProgress::AUDIT_PROGRESS_ENDED_FAILED;
    writer.write(progress);
    const QString a = QString::number(id);
    EXPECT_EQ(rows(QStringLiteral("select AUDIT_ID, NODE_ID, PROGRESS, EXTRA_DATA from NCA_AUDIT_PROGRESS order by "
                                  "AUDIT_PROGRESS_ID")),
              (QList<QStringList>{{a, "4", "1", "{\"deploy\":\"/shop\"}"}, {a, "4", "3", "{\"deploy\":\"/shop\"}"}}));
}

TEST_F(NCAAuditTest, AWriterWithoutConnectionOpensItsOwnAndAListSharesOneTime)
{
    const int id = addAction(1000);
    NCAAuditWriter writer(NCA_LOG, settings());
    // No setConnection() here, so the writer has to open the database from its settings. Passing
    // both rows as one list is what gives them a common creation time.
    writer.write(QList<NCAAuditProgress>{NCAAuditProgress(id, 0, QString(), NCAAuditProgress::AUDIT_PROGRESS_STARTED),
                                         NCAAuditProgress(id, 0, QString(), NCAAuditProgress::AUDIT_PROGRESS_ENDED_OK)});
    const auto stored =
        rows(QStringLiteral("select PROGRESS, CREATION_TIME from NCA_AUDIT_PROGRESS order by PROGRESS"));
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored[0][1], stored[1][1]);
    // Two seconds of slack for the clock moving on between the write and this check.
    EXPECT_LE(qAbs(stored[0][1].toLongLong() - QDateTime::currentSecsSinceEpoch()), 2);

    // A failing row is logged and lost; nothing is thrown.
    sql(QStringLiteral("DROP TABLE NCA_AUDIT_PROGRESS"));
    // With the table gone the insert must fail. The writer keeps the error to itself, so a caller
    // cannot tell from the call that its row was lost.
    EXPECT_NO_THROW(writer.write(NCAAuditProgress(id, 0, QString(), NCAAuditProgress::AUDIT_PROGRESS_STARTED)));
    EXPECT_TRUE(log().contains(QStringLiteral("Failed to insert audit entry:")));
}

TEST_F(NCAAuditTest, OnlyTheExactSqliteTypeSelectsTheNodeFile)
{
    // The paths need not exist: only names and options are worked out, and no database is opened.
    NCADatabaseConfig config(NCA_LOG, QStringLiteral("/opt/i"), QStringLiteral("/opt/i/var"));
    config.dbName = QStringLiteral("cluster");
    config.dbType = QStringLiteral("SQLITE");
    const KovoDbInitData sqlite(config, KovoDbInitData::sqliteBusyTimeoutOption());
    EXPECT_EQ(sqlite.getDbType(), QStringLiteral("QSQLITE"));
    // For SQLite the configured name "cluster" is ignored; the file is the data directory plus
    // "/db/nca.db".
    EXPECT_EQ(sqlite.getDbName(), QStringLiteral("/opt/i/var/db/nca.db"));
    // The timeout is in milliseconds: a locked file is waited for up to 15 seconds.
    EXPECT_EQ(sqlite.getConnectOptions(), QStringLiteral("QSQLITE_BUSY_TIMEOUT=15000"));
    EXPECT_TRUE(sqlite.getQueriesXml().isNull());
    config.dbType = QStringLiteral("sqlite");
    const KovoDbInitData lower(config);
    // In lower case the type no longer matches and falls through to the MySQL driver, with the
    // configured name unchanged and no connect options.
    EXPECT_EQ(lower.getDbType(), QStringLiteral("QMYSQL"));
    EXPECT_EQ(lower.getDbName(), QStringLiteral("cluster"));
    EXPECT_TRUE(lower.getConnectOptions().isEmpty());
}

// ---------------------------------------------------------------- handler

TEST_F(NCAAuditTest, AuditedEventsWriteTheirProgressRows)
{
    NCAEventDispatcher bus;
    // The handler attaches itself to the bus; from here on the test only raises events and reads
    // the table.
    NCAAuditHandler handler(&bus, *NCA::_config);
    const int id = addAction(1000, QStringLiteral("{\"details\":true}"));
    const QString a = QString::number(id);
    const QString details = QStringLiteral("{\"details\":true}");
    // Shared state: the handler books an event's rows to this action, except for the restart
    // events 6 and 9, which bring their own _taskAuditId.
    bus._currentAuditId = id;
    // Raises an event that carries nothing but its id, the configuration and the connection.
    auto plain = [&](int eventId) {
        NCAEvent event(eventId, NCA::_config, conn.Get());
        bus.processEvent(event);
    };

    // Each case names an event, raises it and lists the rows it must leave. Event 0 writes
    // requested, started and ended at once, which is why event 1 adds nothing.
    const struct
    {
        const char* what;
        std::function<void()> raise;
        QList<QStringList> written;
    } cases[] = {
        {"0 disconnect start", [&] { plain(0); }, {{a, "0", details}, {a, "1", details}, {a, "2", details}}},
        {"1 disconnect end", [&] { plain(1); }, {}},
        {"10 disable start",
         [&] {
             // Only requested and started: the end is left to event 11, which reports the outcome.
             NCADisableServerEvent e(10, NCA::_config, conn.Get());
             bus.processEvent(e);
         },
         {{a, "0", details}, {a, "1", details}}},
        {"11 disable failed",
         [&] {
             NCADisableServerEvent e(11, NCA::_config, conn.Get());
             // The outcome comes from the event's flag, not from its id: false gives state 3.
             e._flag = false;
             bus.processEvent(e);
         },
         {{a, "3", details}}},
        {"5 join failed",
         [&] {
             NCAJoinClusterEvent e(5, NCA::_config, conn.Get());
             e._succeeded = false;
             bus.processEvent(e);
         },
         {{a, "3", details}}},
        {"6 restart not announced",
         [&] {
             // _restartFlag is left at its default, so no row appears although a task id is set.
             NCANodeRestartEvent e(6, NCA::_config, conn.Get());
             e._taskAuditId = id;
             bus.processEvent(e);
         },
         {}},
        {"6 restart announced",
         [&] {
             NCANodeRestartEvent e(6, NCA::_config, conn.Get());
             e._taskAuditId = id;
             e._restartFlag = true;
             bus.processEvent(e);
         },
         {{a, "1", details}}},
        {"9 restart end",
         [&] {
             NCANodeRestartEvent e(9, NCA::_config, conn.Get());
             e._taskAuditId = id;
             bus.processEvent(e);
         },
         {{a, "2", details}}},
        // The main loop's status repair raises 9 without a task: no row for
        // whatever the last task's action was.
        {"9 restart end without a task",
         [&] {
             // bus._currentAuditId still holds a valid id here, yet no row may appear: without a
             // _taskAuditId this event must not fall back on it.
             NCANodeRestartEvent e(9, NCA::_config, conn.Get());
             bus.processEvent(e);
         },
         {}},
        {"61 cache clear failed", [&] { plain(61); }, {{a, "3", details}}},
        {"15 no directives",
         [&] {
             // With no changes to list, both rows show the action's own details.
             NCADirectivesModifiedEvent e(15, NCA::_config, conn.Get());
             bus.processEvent(e);
         },
         {{a, "1", details}, {a, "2", details}}},
    };
    for (const auto& c : cases) {
        // Emptied before each case, so the rows compared are those of one event alone.
        sql(QStringLiteral("DELETE FROM NCA_AUDIT_PROGRESS"));
        c.raise();
        EXPECT_EQ(progress(), c.written) << c.what;
    }

    // Without an audit id nothing is written, except for the toolbar events.
    sql(QStringLiteral("DELETE FROM NCA_AUDIT_PROGRESS"));
    // -1 stands for no current action. Event 0, which wrote three rows above, now writes none; the
    // two rows that do appear carry -1 as their AUDIT_ID.
    bus._currentAuditId = -1;
    plain(0);
    plain(60);
    plain(97);
    plain(98);
    const auto stored = rows(QStringLiteral("select AUDIT_ID, PROGRESS from NCA_AUDIT_PROGRESS order by PROGRESS"));
    EXPECT_EQ(stored, (QList<QStringList>{{"-1", "2"}, {"-1", "3"}}));
}

TEST_F(NCAAuditTest, DetailsOfDirectivesExtensionsAndDaemonsAreJson)
{
    NCAEventDispatcher bus;
    NCAAuditHandler handler(&bus, *NCA::_config);
    const int id = addAction(1000);
    bus._currentAuditId = id;

    // Two changes, one of them secret. The password is inserted second but comes out first below,
    // as the list is ordered by name.
    NCADirectivesModifiedEvent directives(15, NCA::_config, conn.Get());
    directives._changes.insert(QStringLiteral("zend.assertions"), qMakePair(QStringLiteral("1"), QStringLiteral("-1")));
    directives._changes.insert(QStringLiteral("kovo.database.password"),
                               qMakePair(QStringLiteral("old"), QStringLiteral("new")));
    bus.processEvent(directives);
    auto stored = rows(QStringLiteral("select PROGRESS, CREATION_TIME, EXTRA_DATA from NCA_AUDIT_PROGRESS"));
    ASSERT_EQ(stored.size(), 2);
    // Started and ended are written together, with one time and the same details.
    EXPECT_EQ(stored[0][1], stored[1][1]);
    EXPECT_EQ(stored[1][2], stored[0][2]);
    EXPECT_TRUE(stored[0][2].contains(QLatin1Char('\n'))) << "formatted over several lines";
    const QJsonArray changes = json(stored[0][2]);
    ASSERT_EQ(changes.size(), 2);
    // QJsonObject returns its keys sorted, so this order says nothing about the order in the text.
    EXPECT_EQ(changes[0].toObject().keys(), (QStringList{"name", "newValue", "oldValue"}));
    EXPECT_EQ(changes[0].toObject()["name"].toString(), QStringLiteral("kovo.database.password"));
    // Secret values never reach the trail, the mails or the posts.
    EXPECT_EQ(changes[0].toObject()["oldValue"].toString(), QStringLiteral("******"));
    EXPECT_EQ(changes[0].toObject()["newValue"].toString(), QStringLiteral("******"));
    EXPECT_EQ(changes[1].toObject()["oldValue"].toString(), QStringLiteral("1"));
    EXPECT_EQ(changes[1].toObject()["newValue"].toString(), QStringLiteral("-1"));
    // Looks for the password's new value followed by its closing quote. The key "newValue" does
    // not match, since no quote follows its first three letters.
    EXPECT_FALSE(stored[0][2].contains(QStringLiteral("new\"")));

    sql(QStringLiteral("DELETE FROM NCA_AUDIT_PROGRESS"));
    NCAExtentionStatusChangedEvent same(17, NCA::_config, conn.Get(), QStringLiteral("intl"), true);
    // Without a need for a restart the row gets a second array element saying so; the default,
    // used for "gd" below, gives the bare name.
    same._requiresRestart = false;
    bus.processEvent(same);
    NCAExtentionStatusChangedEvent changed(17, NCA::_config, conn.Get(), QStringLiteral("gd"), true);
    bus.processEvent(changed);
    stored = progress();
    ASSERT_EQ(stored.size(), 2);
    // One event gives one row, and the extension's name is the first element.
    EXPECT_EQ(json(stored[0][2]), (QJsonArray{"intl", "No change was required"}));
    EXPECT_EQ(stored[1][2], QStringLiteral("[\"gd\"]"));

    // Each event writes a single row, a start (1) or an end (2). Events 40 and 41 name no daemon,
    // and the empty name is stored as such.
    const struct
    {
        int eventId;
        const char* daemon;
        const char* progress;
    } daemons[] = {{28, "PHP", "1"}, {29, "PHP", "2"}, {35, "taskd", "2"},    {38, "jb", "1"},
                   {40, "", "2"},    {41, "", "2"},    {42, "Lighttpd", "1"}, {43, "Lighttpd", "2"}};
    for (const auto& d : daemons) {
        sql(QStringLiteral("DELETE FROM NCA_AUDIT_PROGRESS"));
        NCADaemonRestartEvent event(d.eventId, NCA::_config, conn.Get());
        // Event 35 alone is raised as a reload, so both values of the flag are covered.
        event._isReload = d.eventId == 35;
        bus.processEvent(event);
        stored = progress();
        ASSERT_EQ(stored.size(), 1) << d.eventId;
        EXPECT_EQ(stored[0][1], QString::fromLatin1(d.progress)) << d.eventId;
        const QJsonObject object = json(stored[0][2]).at(0).toObject();
        EXPECT_EQ(object["daemon"].toString(), QString::fromLatin1(d.daemon)) << d.eventId;
        // The flag is stored as the text "1" or "0"; for a JSON boolean toString() would return an
        // empty string.
        EXPECT_EQ(object["reload"].toString(), d.eventId == 35 ? QStringLiteral("1") : QStringLiteral("0"));
    }
}

// ---------------------------------------------------------------- report pass

TEST_F(NCAAuditTest, TheMinuteWisePassMarksEndedActionsAndSendsMailAndPost)
{
    // Name and value have to agree in three places: the GUI's table, the test server's key and,
    // for the name, _webApiKey. Otherwise the mail requests are not answered with 200.
    makeGuiKey(QStringLiteral("kovo-nca"), QStringLiteral("k3y"));
    TestWebApiServer gui;
    gui.setKey("kovo-nca", "k3y");
    TestHttpServer receiver;
    receiver.setReply("/audit", TestHttpServer::Reply());
    NCA::_config->_webApiKey = QStringLiteral("kovo-nca");
    NCA::_config->_guiPort = gui.port();

    NCAEventDispatcher bus;
    NCAAuditHandler handler(&bus, *NCA::_config);
    NCAIdleEvent idle(NCA::_config, conn.Get());
    // The handler is told the time, so the test can step through minutes without sleeping.
    const QDateTime t0 = QDateTime::currentDateTime();
    sql(QStringLiteral("INSERT INTO NCA_AUDIT_PROPERTIES VALUES ('AUDIT_EMAIL', 'ops@example.com')"));
    sql(QStringLiteral("INSERT INTO NCA_AUDIT_PROPERTIES VALUES ('AUDIT_URL', '%1')").arg(receiver.url("/audit")));

    // Later than all the idle times used below (at most t0 + 130), so these actions count as
    // created after reporting began, whichever call began it.
    const qint64 later = t0.toSecsSinceEpoch() + 300;
    const int ok = addAction(later, QStringLiteral("{\"x\":1}"));
    const int failed = addAction(later + 1, QStringLiteral("{\"y\":2}"), QStringLiteral("bob"));
    // Ten seconds before t0: it has ended too, but lies before the start of reporting.
    const int old = addAction(t0.toSecsSinceEpoch() - 10);
    NCAAuditWriter writer(NCA_LOG, settings());
    writer.setConnection(conn.Get());
    writer.write(NCAAuditProgress(ok, 0, QString(), NCAAuditProgress::AUDIT_PROGRESS_STARTED));
    writer.write(NCAAuditProgress(ok, 0, QString(), NCAAuditProgress::AUDIT_PROGRESS_ENDED_OK));
    // An end row alone is enough; the action needs no started row to be reported.
    writer.write(NCAAuditProgress(failed, 0, QString(), NCAAuditProgress::AUDIT_PROGRESS_ENDED_FAILED));
    writer.write(NCAAuditProgress(old, 0, QString(), NCAAuditProgress::AUDIT_PROGRESS_ENDED_OK));

    handler.onIdleAt(idle, t0);
    // 59 seconds after the first call is still too early for a pass; at 61 seconds the reporter is
    // started.
    handler.onIdleAt(idle, t0.addSecs(59));
    EXPECT_EQ(handler.reporterThread(), nullptr);
    handler.onIdleAt(idle, t0.addSecs(61));
    ASSERT_NE(handler.reporterThread(), nullptr);
    // The thread marks the actions and sends the mails and posts, so the checks below hold only
    // after it has finished.
    ASSERT_TRUE(handler.reporterThread()->wait(60000));

    // By id the rows come as ok, failed, old.
    const auto marked = rows(QStringLiteral("select AUDIT_ID, ACTION_TIME from NCA_AUDIT order by AUDIT_ID"));
    ASSERT_EQ(marked.size(), 3);
    EXPECT_NE(marked[0][1], QStringLiteral("<null>"));
    EXPECT_NE(marked[1][1], QStringLiteral("<null>"));
    EXPECT_EQ(marked[2][1], QStringLiteral("<null>")) << "created before reporting was switched on";

    // One mail for each reported action and none for the old one.
    ASSERT_EQ(gui.requestCount(), 2);
    const auto mails = gui.requests();
    for (const auto& mail : mails) {
        EXPECT_EQ(mail.action, QStringLiteral("emailSend"));
        EXPECT_EQ(mail.answeredStatus, 200);
    }
    // The request's parameters are a list of pairs; the map allows a look-up by name.
    QMap<QString, QString> first;
    for (const auto& p : mails[0].params)
        first.insert(p.first, p.second);
    EXPECT_EQ(first["templateName"], QStringLiteral("audit"));
    EXPECT_EQ(first["to"], QStringLiteral("ops@example.com"));
    EXPECT_EQ(first["subject"], QStringLiteral("Kovo Audit Report"));
    EXPECT_EQ(first["fromName"], QStringLiteral("Kovo Audit Report"));
    EXPECT_EQ(first["templateParams[id]"], QString::number(ok));
    EXPECT_EQ(first["templateParams[type]"], QStringLiteral("7"));
    EXPECT_EQ(first["templateParams[origin]"], QStringLiteral("10.0.0.9"));
    EXPECT_EQ(first["templateParams[username]"], QStringLiteral("alice"));
    // Follows from the action's ending row: ended well gives "Successful", and bob's failed action
    // gives "Failed" in the post below.
    EXPECT_EQ(first["templateParams[outcome]"], QStringLiteral("Successful"));
    EXPECT_EQ(first["templateParams[extraData]"], QStringLiteral("{\"x\":1}"));
    // Close to the real clock at t0, so it is neither the action's creation time (t0 + 300) nor
    // the time handed to onIdleAt() (t0 + 61).
    EXPECT_LE(qAbs(first["templateParams[timestamp]"].toLongLong() - t0.toSecsSinceEpoch()), 5);
    EXPECT_EQ(first["templateParams[time]"],
              QDateTime::fromSecsSinceEpoch(first["templateParams[timestamp]"].toLongLong()).toString(Qt::TextDate));

    const auto posts = receiver.requests();
    ASSERT_EQ(posts.size(), 2);
    // Actions are reported in id order, so the second post is bob's.
    EXPECT_EQ(posts[1].method, QByteArray("POST"));
    EXPECT_EQ(posts[1].header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    const QList<QByteArray> fields = posts[1].body.split('&');
    QStringList names;
    for (const QByteArray& field : fields)
        names << QString::fromLatin1(field.left(field.indexOf('=')));
    // The names are compared in the order sent. Unlike the mail, the post carries neither the id
    // nor the numeric timestamp.
    EXPECT_EQ(names, (QStringList{"type", "origin", "username", "time", "outcome", "extraData"}));
    EXPECT_TRUE(posts[1].body.contains("username=bob"));
    EXPECT_TRUE(posts[1].body.contains("outcome=Failed"));

    // Nothing new: the next passes send nothing more.
    handler.onIdleAt(idle, t0.addSecs(100));
    handler.onIdleAt(idle, t0.addSecs(130));
    if (handler.reporterThread())
        handler.reporterThread()->wait(60000);
    EXPECT_EQ(gui.requestCount(), 2);
    EXPECT_EQ(receiver.requests().size(), 2);
}

TEST_F(NCAAuditTest, ReportingStartsWithTheFirstPassThatFindsASetting)
{
    // Only AUDIT_URL is set in this test, with no mail address and no GUI key: a post alone has to
    // work.
    TestHttpServer receiver;
    receiver.setReply("/audit", TestHttpServer::Reply());
    NCAEventDispatcher bus;
    NCAAuditHandler handler(&bus, *NCA::_config);
    NCAIdleEvent idle(NCA::_config, conn.Get());
    NCAAuditWriter writer(NCA_LOG, settings());
    writer.setConnection(conn.Get());
    // Far ahead of the real clock, so that the start of reporting has to come from the time given
    // to onIdleAt(). Were it taken from the system clock, the early action would lie after it and
    // be reported.
    const QDateTime t0 = QDateTime::currentDateTime().addSecs(1000);

    handler.onIdleAt(idle, t0);
    handler.onIdleAt(idle, t0.addSecs(61));
    // Created while nothing was configured: never reported.
    const int early = addAction(t0.toSecsSinceEpoch() + 70);
    writer.write(NCAAuditProgress(early, 0, QString(), NCAAuditProgress::AUDIT_PROGRESS_ENDED_OK));
    sql(QStringLiteral("INSERT INTO NCA_AUDIT_PROPERTIES VALUES ('AUDIT_URL', '%1')").arg(receiver.url("/audit")));
    // The pass at 122 is the first to find the setting, and reporting starts there. The early
    // action, created at 70, lies before it, so there is nothing to send and no thread is started.
    handler.onIdleAt(idle, t0.addSecs(122));
    EXPECT_EQ(handler.reporterThread(), nullptr);

    // Created at 150, after the start at 122, so the next pass, 61 seconds later at 183, picks it
    // up.
    const int late = addAction(t0.toSecsSinceEpoch() + 150);
    writer.write(NCAAuditProgress(late, 0, QString(), NCAAuditProgress::AUDIT_PROGRESS_ENDED_OK));
    handler.onIdleAt(idle, t0.addSecs(183));
    ASSERT_NE(handler.reporterThread(), nullptr);
    ASSERT_TRUE(handler.reporterThread()->wait(60000));
    ASSERT_EQ(receiver.requests().size(), 1);
    // The comparison stops at "time=", whose value changes from run to run.
    EXPECT_TRUE(receiver.requests()[0].body.startsWith("type=7&origin=10.0.0.9&username=alice&time="));
    // The early action is not merely unsent: it stays unmarked as well, with ACTION_TIME still
    // NULL.
    EXPECT_EQ(rows(QStringLiteral("select AUDIT_ID from NCA_AUDIT where ACTION_TIME IS NOT NULL")),
              (QList<QStringList>{{QString::number(late)}}));
}
} // namespace
