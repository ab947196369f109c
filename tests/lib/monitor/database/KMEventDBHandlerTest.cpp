// The event writer's rows, on SQLite or (built for it) the MariaDB fixture.
#include "KMEventDBHandler.h"
#include "KMEventsReport.h"
#include "KMIssue.h"
#include "KSafeSqlQuery.h"
#include "StorageBackend.h"
#include "TestInstallation.h"
#include "ThrownText.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDataStream>

#include <unistd.h>

namespace
{
// Two distinct aggregation keys. Events with the same key share an issue, so a test that needs a
// second issue takes the other one.
const QByteArray kKey = "0123456789ABCDEF0123456789ABCDEF";
const QByteArray kOtherKey = "FEDCBA9876543210FEDCBA9876543210";

// Gives each test an open database, a started writer for node "7" and a report with one complete
// event. The tests call the writer's methods directly, so beginning and committing transactions is
// up to them.
class EventWriter : public StorageBackend
{
protected:
    void SetUp() override
    {
        StorageBackend::SetUp();
        // A failed ASSERT in the base SetUp() returns only from that function, so the result has
        // to be checked here before the database is used.
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(connect());
        handler.reset(new KMEventDBHandler("7"));
        handler->startup();
        fillReport(kKey);
    }

    void TearDown() override
    {
        // The writer holds a connection, so it goes before the storage fixture is torn down.
        handler.reset();
        StorageBackend::TearDown();
    }

    // Replaces the whole report, so nothing from an earlier event or request remains. The values
    // are distinct where possible, so that a column filled from the wrong field shows up in the
    // row checks.
    void fillReport(const QByteArray& key)
    {
        report.clear();
        KMRequest& request = report.getRequest();
        request.setRequestData("/var/www/index.php", "shop.example", "shop.example", "/cart?x=1", true, true);
        request.setSuperGlobals("get", "post", "raw", "cookie", "files", "server", "env", "session");
        request.setRequestUid("uid-1");
        request.setAppId(12);
        request.setPhpVersion("7.2.1");
        KMEvent& e = report.newEvent();
        e.setAggKey(key);
        e.setIsLight(false);
        e.setEventType(KMonitorDefines::EVENT_TYPES_t(1));
        e.setSeverity(KMonitorDefines::ES_SEVERE);
        // Each event stands for three occurrences. The sum over two stored events is therefore 6,
        // which the restart test relies on.
        e.setRepeats(3);
        e.setLastOccurance(1700000000);
        e.setAggHint("hint");
        e.setLocation("/var/www/index.php", 42, "checkout", "Cart");
        e.setMatchedRule(9, "Slow Request", "slower than 2 s");
        e.addBacktrace("/var/www/index.php", 42, "Cart", "cart", "checkout", false);
        e.setAttErrorString("boom");
        // Makes the event just added the current one, which writeNewEvent() and the tests reach
        // through getCurrentEvent().
        report.firstEvent();
    }

    /// The writes of one new event in the order the database stage makes them.
    int writeNewEvent()
    {
        KMEvent& e = report.getCurrentEvent();
        KMRequest& r = report.getRequest();
        // The vhost and script come first because their ids go into the request and event rows.
        // The request is written only while its id is -1, so several events of one report share a
        // single request row.
        const int vhost = handler->writeVhost(r.getHost());
        const int script = handler->writeScript(r.getScriptName());
        if (r.getDbRequestId() == -1)
            r.setDbRequestId(handler->writeRequest(vhost, r.getHttps() ? 1 : 0, r.getFullUrl(), r.getSgGET(),
                                                   r.getSgPOST(), r.getSgCOOCKIES(), r.getSgSERVER(),
                                                   r.getSgSESSION(), r.getUri(), r.getSgRAWPOSTDATA(),
                                                   r.getSgFILES(), r.getSgENV(), r.getPhpVersion()));
        // -1 means no id yet. writeIssue() fills both when it returns true and leaves them as they
        // are when it returns false.
        int clusterIssueId = -1;
        int issueId = -1;
        // False means there is no issue to attach the event to, as for a light event of an unknown
        // key. The rows written so far stay in the transaction.
        if (!handler->writeIssue(&report, clusterIssueId, issueId))
            return -1;
        e.setClusterIssueId(clusterIssueId);
        const int eventId = handler->writeEvent(issueId, clusterIssueId, e.getEventType(), r.getDbRequestId(), script,
                                                e.getSeverity(), e.getAggKey(), e.getLastOccurance(), e.getRepeats(),
                                                e.getAggHint(), e.getExtraData(), e.getTracingEventId(),
                                                e.getTracingDumpFileName(), r.getAppId());
        if (r.getJobId() != -1)
            handler->writeEventJob(eventId, r.getJobId());
        handler->writeRequestComponents(clusterIssueId, r.getRequestComponents());
        // Has to be set before writeEventActions(), which receives only the report and so must
        // take the event id from the current event.
        e.setEventId(eventId);
        handler->writeMatchedRule(e.getMatchedRuleId(), eventId, QString::fromUtf8(e.getMatchedRuleName()),
                                  QString::fromUtf8(e.getMatchedRuleDescription()));
        handler->writeEventActions(&report);
        for (int i = 0; i < e.getFunctioArgs().size(); ++i)
            handler->writeFuncArg(eventId, i, e.getFunctioArgs().at(i));
        // Both serialized forms become rows of event_attributes, under the ids 1025 for the
        // backtrace and 1024 for the extra data.
        handler->addSerializedBacktrace(eventId, backtraceBytes(e));
        handler->addSerializedExtraData(eventId, KMEvent::serializeExtData(e));
        handler->writeRequestUidInfo(r.getRequestUid(), r.getDbRequestId(), eventId);
        return eventId;
    }

    // Builds the bytes the stored backtrace is compared with. The stream version is fixed because
    // QDataStream's encoding can differ between versions, and the comparison is byte for byte.
    static QByteArray backtraceBytes(const KMEvent& e)
    {
        QByteArray bytes;
        QDataStream stream(&bytes, QIODevice::WriteOnly);
        stream.setVersion(QDataStream::Qt_5_5);
        e.getBacktrace().toByteArray(stream);
        return bytes;
    }

    void begin() { handler->connection()->beginTransaction(); }
    // The argument is the number of retries allowed while the database is locked, as the lock test
    // further down shows with 5.
    void commit() { handler->commit(3); }

    KMEventsReport report{0, 0};
    std::unique_ptr<KMEventDBHandler> handler;
};
} // namespace

TEST_F(EventWriter, FirstEventOfAKeyWritesItsIssueEventAndDetailRows)
{
    begin();
    const int eventId = writeNewEvent();
    commit();
    ASSERT_GT(eventId, 0);

    EXPECT_EQ(rows("SELECT agg_key FROM cluster_issues"), QList<QStringList>{{QString(kKey)}});
    const QString clusterId = rows("SELECT id FROM cluster_issues").first().first();
    // The new issue has repeats and both timestamps at 0 although its event has 3 repeats and a
    // time: writeIssue() does not copy them, they are stored with the event. Status 2 is the
    // stored form of a new issue, and function_name joins class and function as "Cart::checkout".
    EXPECT_EQ(rows("SELECT agg_key, cluster_issue_id, node_id, rule_name, event_type, severity, repeats, first_timestamp, "
                   "last_timestamp, agg_hint, full_url, function_name, file_name, line, status FROM issues"),
              (QList<QStringList>{{kKey, clusterId, "7", "Slow Request", "1", "1", "0", "0", "0", "hint",
                                   "https://shop.example/cart?x=1", "Cart::checkout", "/var/www/index.php", "42", "2"}}));
    const QString issueId = rows("SELECT id FROM issues").first().first();
    // The event's last occurrence fills both timestamps, since a first event has no earlier one.
    // The values -1 and "" are what an event without a trace stores.
    EXPECT_EQ(rows("SELECT issue_id, event_type, severity, agg_key, repeats, first_timestamp, last_timestamp, agg_hint, "
                   "tracer_event_num, tracer_dump_file, node_id, cluster_issue_id, app_id FROM events"),
              (QList<QStringList>{{issueId, "1", "1", kKey, "3", "1700000000", "1700000000", "hint", "-1", "", "7",
                                   clusterId, "12"}}));
    EXPECT_EQ(rows("SELECT vhost_name FROM vhosts"), QList<QStringList>{{"shop.example"}});
    EXPECT_EQ(rows("SELECT script_name FROM scripts"), QList<QStringList>{{"/var/www/index.php"}});
    EXPECT_EQ(rows("SELECT https, full_url, `get`, post, cookie, var_server, session, uri, raw_post_data, files, env, "
                   "php_version FROM requests"),
              (QList<QStringList>{{"1", "https://shop.example/cart?x=1", "get", "post", "cookie", "server", "session",
                                   "/cart?x=1", "raw", "files", "env", "7.2.1"}}));
    EXPECT_EQ(rows(QStringLiteral("SELECT id, rule_name, rule_description FROM matched_rules WHERE event_id = %1")
                       .arg(eventId)),
              (QList<QStringList>{{"9", "Slow Request", "slower than 2 s"}}));
    EXPECT_EQ(rows(QStringLiteral("SELECT request_id_str, event_id FROM request_uid_to_event_id")),
              (QList<QStringList>{{"uid-1", QString::number(eventId)}}));
    EXPECT_EQ(count("event_actions"), 0);
    EXPECT_EQ(count("events_jobs"), 0);
    // The event does have a backtrace, but it is stored as an attribute, so this table stays
    // empty.
    EXPECT_EQ(count("backtraces"), 0);

    // The attributes hold the serialized forms byte for byte.
    QSqlQuery attributes(adminDatabase());
    // Read with a plain query because rows() returns strings, and turning binary values into text
    // could change them.
    ASSERT_TRUE(attributes.exec("SELECT attribute_id, value_str FROM event_attributes ORDER BY attribute_id"));
    ASSERT_TRUE(attributes.next());
    EXPECT_EQ(attributes.value(0).toInt(), 1024);
    EXPECT_EQ(attributes.value(1).toByteArray(), KMEvent::serializeExtData(report.getCurrentEvent()));
    ASSERT_TRUE(attributes.next());
    EXPECT_EQ(attributes.value(0).toInt(), 1025);
    EXPECT_EQ(attributes.value(1).toByteArray(), backtraceBytes(report.getCurrentEvent()));
    // Exactly two attributes belong to the event; a third row would mean that something was
    // written twice.
    EXPECT_FALSE(attributes.next());

    // The cache knows the new issue with count 0 and status new.
    KMIssue* cached = handler->issuesCache().find(kKey);
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->getId(), issueId.toInt());
    EXPECT_EQ(cached->getClusterIssueId(), clusterId.toInt());
    EXPECT_EQ(cached->getCount(), 0);
    EXPECT_EQ(cached->getStatus(), KMIssue::EST_NEW);
    // The map leads from a key to its event's id, which the key variant of writeRequestUidInfo()
    // needs the event for.
    EXPECT_EQ(handler->aggKeyToEventId().value(kKey), eventId);
}

TEST_F(EventWriter, LaterEventsOfAKeyReuseItsIssueAndNames)
{
    begin();
    const int first = writeNewEvent();
    // Without this reset writeNewEvent() would reuse the first request row. With it, requests
    // grows to 2 while the issue, vhost and script stay at one row each.
    report.getRequest().setDbRequestId(-1);
    const int second = writeNewEvent();
    commit();
    EXPECT_NE(first, second);
    EXPECT_EQ(count("cluster_issues"), 1);
    EXPECT_EQ(count("issues"), 1);
    EXPECT_EQ(count("vhosts"), 1);
    EXPECT_EQ(count("scripts"), 1);
    EXPECT_EQ(count("requests"), 2);
    EXPECT_EQ(count("events"), 2);
    // The later event replaces the earlier one in the map, so a key leads to its newest event.
    EXPECT_EQ(handler->aggKeyToEventId().value(kKey), second);

    // After a restart the issue comes from the database, its repeats summed.
    handler.reset(new KMEventDBHandler("7"));
    // A new writer starts with an empty cache, so the next event must find its issue through the
    // database.
    handler->startup();
    begin();
    writeNewEvent();
    commit();
    EXPECT_EQ(count("issues"), 1);
    // 6 is 3 + 3 from the two events stored before the restart. The third event's repeats are not
    // in it: the issue is loaded before that event's row is written, and writing the event does
    // not raise the cached count.
    EXPECT_EQ(handler->issuesCache().find(kKey)->getCount(), 6);
    EXPECT_TRUE(log.text().contains("KMEventDBHandler::doPopulateCacheWithAggKey-> Issue found in the database AggKey: "
                                    + kKey));
    EXPECT_TRUE(log.text().contains("KMEventDBHandler::writeIssue-> Issue NOW exists for AggKey: " + kKey));
}

TEST_F(EventWriter, IssueLifecycleCases)
{
    // A light event of an unknown key writes nothing.
    report.getCurrentEvent().setIsLight(true);
    // -5 is not a value used for "no id", so finding it unchanged proves that the outputs were not
    // touched.
    int clusterId = -5, issueId = -5;
    begin();
    EXPECT_FALSE(handler->writeIssue(&report, clusterId, issueId));
    EXPECT_EQ(clusterId, -5);
    EXPECT_EQ(count("cluster_issues"), 0);
    EXPECT_EQ(count("issues"), 0);

    // ...but a light event of a known issue gets its ids.
    report.getCurrentEvent().setIsLight(false);
    // The full event creates the issue; the same event, marked light again, then only looks it up
    // and must get the same two ids.
    ASSERT_TRUE(handler->writeIssue(&report, clusterId, issueId));
    report.getCurrentEvent().setIsLight(true);
    int lightCluster = -1, lightIssue = -1;
    EXPECT_TRUE(handler->writeIssue(&report, lightCluster, lightIssue));
    EXPECT_EQ(lightCluster, clusterId);
    EXPECT_EQ(lightIssue, issueId);
    report.getCurrentEvent().setIsLight(false);

    // A cached issue marked deleted whose row is gone: a new issues row under
    // the key's existing cluster issue, the rows written before kept.
    commit();
    exec(QStringLiteral("DELETE FROM issues"));
    begin();
    // A witness row in the same transaction: it would be missing at the end if replacing the issue
    // rolled back what came before.
    handler->writeVhost("kept.example");
    // The cached entry keeps the old ids but says deleted, so writeIssue() cannot simply return
    // them and has to make a new row.
    handler->issuesCache().insert(kKey, issueId, clusterId, 0, KMIssue::EST_DELETED);
    int newCluster = -1, newIssue = -1;
    ASSERT_TRUE(handler->writeIssue(&report, newCluster, newIssue));
    commit();
    EXPECT_EQ(newCluster, clusterId);
    // The table was empty when the new row was inserted, so this also requires that the id of a
    // deleted issue is not given out again.
    EXPECT_NE(newIssue, issueId);
    EXPECT_EQ(rows("SELECT cluster_issue_id, status FROM issues"),
              (QList<QStringList>{{QString::number(clusterId), "2"}}));
    EXPECT_EQ(count("cluster_issues"), 1);
    EXPECT_EQ(rows("SELECT vhost_name FROM vhosts"), QList<QStringList>{{"kept.example"}});
    EXPECT_TRUE(log.text().contains("KMEventDBHandler::writeIssue-> Old Cluster Issue for AggKey " + kKey + " is "
                                    + QByteArray::number(clusterId)));
}

TEST_F(EventWriter, AnIssueIsLookedUpByItsKeyOnItsOwnNodeOnly)
{
    int clusterId = -1, issueId = -1;
    begin();
    ASSERT_TRUE(handler->writeIssue(&report, clusterId, issueId));
    commit();
    // The other key's issue belongs to another node.
    handler->setNodeId("8");
    fillReport(kOtherKey);
    int otherCluster = -1, otherIssue = -1;
    begin();
    ASSERT_TRUE(handler->writeIssue(&report, otherCluster, otherIssue));
    commit();
    handler->setNodeId("7");
    // With the cache emptied, the lookups below can only be answered from the database.
    handler->clearCache();

    // The key does have an issue, but under node 8; for a writer on node 7 it must count as not
    // found and leave no cache entry.
    handler->doPopulateCacheWithAggKey(kOtherKey);
    EXPECT_EQ(handler->issuesCache().find(kOtherKey), nullptr);
    handler->doPopulateCacheWithAggKey(kKey);
    const KMIssue* found = handler->issuesCache().find(kKey);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->getId(), issueId);
    EXPECT_EQ(found->getClusterIssueId(), clusterId);

    // Every new issue is looked up first: through the key's index, never
    // through every issue of the node (SQLite chose the node's index).
    if (!isMySql) {
        // The statement text is taken from the writer's own catalogue, so the plan checked is that
        // of the query it really runs.
        const QString statement = handler->connection()->createQuery(QStringLiteral("get_issue_info")).lastQuery();
        QSqlQuery plan(adminDatabase());
        ASSERT_TRUE(plan.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + statement));
        // The placeholders are bound as for a real lookup; both node values are 7, which limits it
        // to one node.
        plan.bindValue(QStringLiteral(":agg_key"), QString::fromLatin1(kKey));
        plan.bindValue(QStringLiteral(":node_id"), QStringLiteral("7"));
        plan.bindValue(QStringLiteral(":node_id_to"), QStringLiteral("7"));
        ASSERT_TRUE(plan.exec()) << plan.lastError().text().toStdString();
        // Column 3 of EXPLAIN QUERY PLAN holds the readable step. The steps are joined so that the
        // checks cover every one of them, and a failure prints the full plan.
        QStringList steps;
        while (plan.next())
            steps << plan.value(3).toString();
        const QString all = steps.join(QLatin1String(" | "));
        EXPECT_TRUE(all.contains(QLatin1String("SEARCH issues USING INDEX ISSUES_AGG_KEY_IDX"))) << all.toStdString();
        EXPECT_FALSE(all.contains(QLatin1String("ISSUES_NODE_ID_STATUS_IDX"))) << all.toStdString();
        EXPECT_FALSE(all.contains(QLatin1String("SCAN issues"))) << all.toStdString();
    }
}

TEST_F(EventWriter, AClusterIssueThatCanNeitherBeMadeNorFoundFailsTheEvent)
{
    // A cluster issue insert that fails for another reason than an existing
    // key leaves no id to use: the event fails instead of taking id 0.
    exec(isMySql ? QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON cluster_issues FOR EACH ROW "
                                  "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'")
                 : QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON cluster_issues "
                                  "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    begin();
    int clusterId = -1, issueId = -1;
    // Only the end of the message is compared, so text in front of it does not matter.
    EXPECT_TRUE(throwsEndingWith([&] { handler->writeIssue(&report, clusterId, issueId); },
                                 "KMEventDBHandler::writeIssue-> No cluster issue could be made or found for AggKey: "
                                     + QString::fromLatin1(kKey)));
    // The exception leaves the transaction open, so it is ended here before the tables are
    // counted.
    handler->connection()->rollback();
    EXPECT_EQ(count("issues"), 0);
    // A failed attempt must not leave an entry behind, or the next event of the key would take ids
    // that have no rows.
    EXPECT_EQ(handler->issuesCache().find(kKey), nullptr);
}

TEST_F(EventWriter, RequestComponentsAreOneRowPerClusterIssueNameAndValue)
{
    begin();
    // The explicit length of 7 keeps the NUL inside the name: "act", the NUL and "ion". Without it
    // the array would end at "act" and the cut would not be tested.
    const RequestComponents_t components{{"controller", "cart"}, {QByteArray("act\0ion", 7), "view"}};
    handler->writeRequestComponents(5, components);
    handler->writeRequestComponents(5, components);
    handler->writeRequestComponents(6, {{"controller", "cart"}});
    // An empty set adds nothing. The four calls pass 2 + 2 + 1 + 0 = 5 pairs, of which three rows
    // remain because the second call repeats the first.
    handler->writeRequestComponents(6, {});
    commit();
    EXPECT_EQ(rows("SELECT cluster_issue_id, comp_name, comp_value FROM request_components ORDER BY id"),
              (QList<QStringList>{{"5", "controller", "cart"}, {"5", "act", "view"}, {"6", "controller", "cart"}}));
    // The hash is SHA-1 of cluster issue, name and value, the name cut at its NUL.
    QSqlQuery hashes(adminDatabase());
    ASSERT_TRUE(hashes.exec("SELECT unique_hash FROM request_components ORDER BY id"));
    QList<QByteArray> stored;
    while (hashes.next())
        stored << hashes.value(0).toByteArray();
    // The three parts are joined as text with no separator: cluster issue 5, "controller" and
    // "cart" give "5controllercart". Changing this form would give stored components new hashes,
    // and they would no longer be recognized as duplicates.
    EXPECT_EQ(stored, (QList<QByteArray>{QCryptographicHash::hash("5controllercart", QCryptographicHash::Sha1),
                                         QCryptographicHash::hash("5actview", QCryptographicHash::Sha1),
                                         QCryptographicHash::hash("6controllercart", QCryptographicHash::Sha1)}));
}

TEST_F(EventWriter, EventActionsKeepTheLastMailAndTheLastUrl)
{
    struct Case
    {
        QList<KMActionInstructions> instructions;
        QStringList expected; // url, email; empty: no row
    };
    const QList<Case> cases{
        {{KMActionInstructions(true, 60, "a@x.org", QString(), 0), KMActionInstructions(true, 0, QByteArray(), "http://h/1", 1),
          KMActionInstructions(true, 60, "b@x.org", QString(), 0)},
         {"http://h/1", "b@x.org"}},
        {{KMActionInstructions(true, 60, "a@x.org", QString(), 0)}, {"NULL", "a@x.org"}},
        {{KMActionInstructions(true, 0, "c@x.org", "http://h/2", 2)}, {}},
        {{}, {}},
    };
    int eventId = 100;
    for (const Case& c : cases) {
        begin();
        // A fresh event for each case, or the instructions of the case before would still be
        // attached.
        fillReport(kKey);
        for (const KMActionInstructions& i : c.instructions)
            report.getCurrentEvent().addActionInstructions(i);
        // The ids run from 101 upwards, so each case finds its own row. No events row with that id
        // exists or is needed.
        report.getCurrentEvent().setEventId(++eventId);
        handler->writeEventActions(&report);
        commit();
        const QList<QStringList> written =
            rows(QStringLiteral("SELECT url, email FROM event_actions WHERE event_id = %1").arg(eventId));
        if (c.expected.isEmpty())
            EXPECT_TRUE(written.isEmpty()) << eventId;
        else
            EXPECT_EQ(written, QList<QStringList>{c.expected}) << eventId;
    }
}

TEST_F(EventWriter, SmallRowsBindAsTheirKindsSay)
{
    begin();
    // A function argument is stored byte for byte; a job links its event.
    const QByteArray notUtf8("\xff\xfe\0x", 4);
    // The bytes ff fe are not valid UTF-8 and a NUL precedes the last byte, so the value survives
    // only if it is neither converted as text nor cut at the NUL.
    handler->writeFuncArg(3, 0, notUtf8);
    handler->writeEventJob(3, 44);
    // A request without a uid stores an empty text, not NULL.
    handler->writeRequestUidInfo(QByteArray(), 8, 3);
    // The key variant writes nothing for an uncached key...
    handler->writeRequestUidInfo("uid-2", kOtherKey, 3);
    commit();
    {
        QSqlQuery arg(adminDatabase());
        ASSERT_TRUE(arg.exec("SELECT argvalue FROM func_args") && arg.next());
        EXPECT_EQ(arg.value(0).toByteArray(), notUtf8);
    }
    EXPECT_EQ(rows("SELECT event_id, job_id FROM events_jobs"), (QList<QStringList>{{"3", "44"}}));
    // A single row comes back: the one with the empty uid. Nothing was stored for "uid-2", because
    // its key has not been written by this handler.
    const QList<QStringList> links = rows("SELECT request_id_str, request_id, event_id FROM request_uid_to_event_id");
    EXPECT_EQ(links, (QList<QStringList>{{"", "8", "3"}}));

    // ...and for a cached key one row naming the request of the event's row.
    begin();
    // Caches the key. It also stores a link row for "uid-1", which is why the check below selects
    // by "uid-3".
    const int eventId = writeNewEvent();
    handler->writeRequestUidInfo("uid-3", kKey, eventId);
    commit();
    EXPECT_EQ(rows("SELECT request_id, event_id FROM request_uid_to_event_id WHERE request_id_str = 'uid-3'"),
              (QList<QStringList>{{QString::number(report.getRequest().getDbRequestId()), QString::number(eventId)}}));
}

TEST_F(EventWriter, TextsEndAtTheirFirstNulByte)
{
    begin();
    // Nine bytes: "host", the NUL and "tail". The lookup must use the shortened text as well, or
    // the plain "host" in the next line would get a second row and another id.
    const int id = handler->writeVhost(QByteArray("host\0tail", 9));
    EXPECT_EQ(handler->writeVhost("host"), id);
    // Writing the same script twice must return the same id, and the count below confirms the
    // single row.
    EXPECT_EQ(handler->writeScript("a.php"), handler->writeScript("a.php"));
    commit();
    EXPECT_EQ(rows("SELECT vhost_name FROM vhosts"), QList<QStringList>{{"host"}});
    EXPECT_EQ(count("scripts"), 1);
}

TEST_F(EventWriter, UpdateIssueTouchesOnlyTheCache)
{
    // Starts at 99 to show that a failed update sets the output to -1, whereas writeIssue() leaves
    // its outputs alone when it returns false.
    qint32 clusterId = 99;
    EXPECT_FALSE(handler->updateIssue(kKey, 3, 0, true, clusterId));
    EXPECT_EQ(clusterId, -1);
    EXPECT_TRUE(log.text().contains("KMEventDBHandler::updateIssue-> no entry found in cache for aggKey: " + kKey
                                    + "  skipping updateIssue"));
    // The entry starts with count 5. The call with false returns cluster issue 11 and leaves the
    // count alone; the two calls with true add 3 and 4, giving 12.
    handler->issuesCache().insert(kKey, 1, 11, 5, KMIssue::EST_NEW);
    EXPECT_TRUE(handler->updateIssue(kKey, 3, 0, false, clusterId));
    EXPECT_EQ(clusterId, 11);
    EXPECT_EQ(handler->issuesCache().find(kKey)->getCount(), 5);
    handler->updateIssue(kKey, 3, 0, true, clusterId);
    handler->updateIssue(kKey, 4, 0, true, clusterId);
    EXPECT_EQ(handler->issuesCache().find(kKey)->getCount(), 12);

    // An issue whose events are all gone is cached with count 0.
    handler->issuesCache().clear();
    begin();
    writeNewEvent();
    commit();
    // The issue row stays while its events go. An SQL sum over no rows is NULL, and the cache must
    // show that as 0.
    exec(QStringLiteral("DELETE FROM events"));
    handler->issuesCache().clear();
    begin();
    handler->doPopulateCacheWithAggKey(kKey);
    handler->doPopulateCacheWithAggKey(kOtherKey);
    commit();
    ASSERT_NE(handler->issuesCache().find(kKey), nullptr);
    EXPECT_EQ(handler->issuesCache().find(kKey)->getCount(), 0);
    // A key with no issue in the database gets no entry at all, which differs from an entry with
    // count 0.
    EXPECT_EQ(handler->issuesCache().find(kOtherKey), nullptr);
}

#ifndef KOVO_STORAGE_MARIADB
TEST_F(EventWriter, CommitRetriesALockedDatabaseThenGivesUp)
{
    // A short busy wait, so every attempt fails quickly while a reader holds the file.
    handler.reset();
    // The connect options are read when a connection is opened, so the existing pools have to go
    // before the timeout is changed.
    KMDatabase::release();
    monitor->_connectOptions = QStringLiteral("QSQLITE_BUSY_TIMEOUT=1");
    ASSERT_TRUE(connect());
    handler.reset(new KMEventDBHandler("7"));
    handler->startup();

    begin();
    handler->writeVhost("locked.example");
    QSqlDatabase reader = adminDatabase();
    QSqlQuery hold(reader);
    // SQLite's plain BEGIN takes no lock yet. The SELECT takes the shared lock, and the open
    // transaction keeps it, which holds up the writer's commit.
    ASSERT_TRUE(hold.exec("BEGIN"));
    ASSERT_TRUE(hold.exec("SELECT COUNT(*) FROM version") && hold.next());

    // The lock outlasts all the attempts, so after the fifth retry the database's own error
    // reaches the caller.
    const QString thrown = thrownText([&] { handler->commit(5); });
    EXPECT_TRUE(thrown.contains("database is locked")) << thrown.toStdString();
    const QStringList retries = log.linesWith("DB Problem. Performing retry number:");
    ASSERT_EQ(retries.size(), 5) << log.text().toStdString();
    // The retries are numbered from 1, so the first line ends in 1 and the last in 5.
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(retries.at(i).trimmed().endsWith(QString::number(i + 1))) << retries.at(i).toStdString();

    // Ending the reader's transaction and clearing its query gives up the shared lock.
    hold.exec("COMMIT");
    hold.clear();
    // Giving up did not end the writer's transaction, so the same commit can be made again and the
    // vhost row is not lost.
    handler->commit(5);
    EXPECT_EQ(count("vhosts"), 1);

    // Any other failure is not retried.
    EXPECT_FALSE(thrownText([&] { handler->commit(5); }).isNull());
    // No transaction was open for the last commit, so it failed for a reason other than a lock and
    // the number of retry lines is still 5.
    EXPECT_EQ(log.linesWith("DB Problem. Performing retry number:").size(), 5);
}
#endif

TEST_F(EventWriter, StatementsKeptAcrossTransactionsArePreparedAgainInANewSession)
{
    // The writer keeps its prepared statements from one transaction to the
    // next; a session the server ended between them takes them along, and the
    // next transaction must not write through the dead ones.
    handler->beginTransaction();
    ASSERT_GT(writeNewEvent(), 0);
    commit();
    fillReport(kOtherKey);
    // Begun through the writer, unlike begin(), which calls the connection directly.
    handler->beginTransaction();
    ASSERT_GT(writeNewEvent(), 0); // the same statements, a second transaction
    commit();
    // SQLite has no server session to end, so there the test goes on as a plain third transaction.
    if (isMySql) {
        // CONNECTION_ID() names the session that asks, so the query has to run on the writer's own
        // connection; the KILL is then sent from the admin connection.
        QSqlQuery session(handler->connection()->getDatabase());
        ASSERT_TRUE(session.exec("SELECT CONNECTION_ID()"));
        ASSERT_TRUE(session.next());
        const QString id = session.value(0).toString();
        session.finish();
        QSqlQuery kill(adminDatabase());
        ASSERT_TRUE(kill.exec(QStringLiteral("KILL ") + id)) << kill.lastError().text().toStdString();
    }
    // A third key, so a successful write shows up as a new cluster issue and cannot be mistaken
    // for an earlier one.
    fillReport("00112233445566778899AABBCCDDEEFF");
    handler->beginTransaction();
    EXPECT_GT(writeNewEvent(), 0);
    commit();
    EXPECT_EQ(count("cluster_issues"), 3);
    EXPECT_EQ(count("events"), 3);
    // Each of the three events has two attributes, extra data and backtrace: 3 x 2 = 6.
    EXPECT_EQ(count("event_attributes"), 6);
}

TEST_F(EventWriter, ADebuggedProcessLogsTheWritersStatements)
{
    // However a write reaches the database (on MySQL the writer runs most of
    // them through the client library), a process the SQL debug settings name
    // finds it in its query log.
    TestInstallation inst;
    // The settings are added to the end of the installation's existing file. The process name is
    // in lower case here although the application is called EventdStorageTests, so the match must
    // ignore case.
    inst.writeFile(QStringLiteral("etc/KovoGlobalDirectives.ini"),
                   inst.readFile(QStringLiteral("etc/KovoGlobalDirectives.ini"))
                       + "\nkovo.database.debug.enable=1\nkovo.database.debug.processes=eventdstoragetests\n");
    // Turns the query log on for one scope. The application name and the debug settings belong to
    // the whole process, so the destructor puts both back, even when a failed ASSERT leaves the
    // test early.
    struct DebugMode
    {
        explicit DebugMode(const QString& root) : name(QCoreApplication::applicationName())
        {
            // Set before the settings are read, so that the name they list is already in place.
            QCoreApplication::setApplicationName(QStringLiteral("EventdStorageTests"));
            KSafeSqlQuery::initDebugMode(root);
        }
        ~DebugMode()
        {
            // Reads the settings of an installation without the added debug lines, which turns the
            // log off again for later tests.
            KSafeSqlQuery::initDebugMode(off.root());
            QCoreApplication::setApplicationName(name);
        }
        const QString name;
        // A member, so its directory still exists while the destructor body reads from it.
        TestInstallation off;
    };
    {
        // The object needs a name: an unnamed temporary would be destroyed at the end of this line
        // and the writes would go unlogged.
        DebugMode on(inst.root());
        begin();
        ASSERT_GT(writeNewEvent(), 0);
        commit();
    }
    // The file name carries the application name with its capitals, unlike the entry in the
    // settings.
    const QByteArray log = inst.readFile(QStringLiteral("var/log/query_EventdStorageTests.log"));
    // Only the start of each statement is compared, so the check does not depend on the bound
    // values or the rest of the column list.
    for (const char* statement : {"INSERT INTO cluster_issues (agg_key) VALUES", "INSERT INTO issues",
                                  "INSERT INTO events (issue_id", "INSERT INTO requests", "INSERT INTO event_attributes",
                                  "INSERT INTO request_uid_to_event_id"})
        EXPECT_TRUE(log.contains(statement)) << statement << "\n" << log.constData();
}
