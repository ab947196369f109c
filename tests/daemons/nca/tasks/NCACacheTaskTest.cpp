// The cache tasks: the helper scripts of the internal web server (php -S
// serving the project's scripts, which record the raw query), the statistics
// daemon's channel (stand-in), the audit events and the copies for the other
// members. Built twice: on SQLite (a single server) and, with
// KOVO_TEST_MARIADB, on the cluster's MySQL schema.
#include "KEventHandler.h"
#include "KException.h"
#include "NCACacheTaskHandler.h"
#include "NCAClusterDbFixture.h"
#include "NCAEventDispatcher.h"
#include "NCANetwork.h"
#include "NCAPageCacheRulesUpdatedEvent.h"
#include "NCATask.h"
#include "NCATaskDispatchTable.h"
#include "TestChannelDaemon.h"
#include "TestChannelDirectory.h"
#include "TestPhpServer.h"

#include <QtCore/QFileInfo>
#include <QtNetwork/QTcpServer>

#ifdef KOVO_TEST_MARIADB
#define NCACacheTaskTest NCACacheTaskMariaDbTest
#endif

namespace
{
const int THIS_NODE = 3;

/// The audit events of a cache clear and the rules event, in order.
class CacheEventRecorder : public KEventHandler
{
public:
    CacheEventRecorder() : KEventHandler(NCAEventDispatcher::get())
    {
        connectEvent(59, this, &CacheEventRecorder::onEvent);
        connectEvent(60, this, &CacheEventRecorder::onEvent);
        connectEvent(61, this, &CacheEventRecorder::onEvent);
        connectEvent(48, this, &CacheEventRecorder::onRules);
    }
    ~CacheEventRecorder() override
    {
        disconnectEvent(59, this, &CacheEventRecorder::onEvent);
        disconnectEvent(60, this, &CacheEventRecorder::onEvent);
        disconnectEvent(61, this, &CacheEventRecorder::onEvent);
        disconnectEvent(48, this, &CacheEventRecorder::onRules);
    }
    void onEvent(NCAEvent& event) { seen << event._eventId; }
    void onRules(NCAPageCacheRulesUpdatedEvent&) { seen << 48; }

    QList<int> seen;
};
} // namespace

class NCACacheTaskTest : public NCAClusterDbFixture
{
protected:
    void SetUp() override
    {
        NCAClusterDbFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(php.isReady());
        NCA::_config->_nodeId = THIS_NODE;
        NCA::_config->_userWebServerIp = QStringLiteral("127.0.0.1");
        NCA::_config->_userWebServerPort = php.port();
        for (int id = 1; id <= 3; ++id)
            sql(QStringLiteral("insert into NCA_NODES (NODE_ID, NODE_NAME, NODE_IP, STATUS_CODE) values "
                               "(%1, 'n%1', '10.0.0.%1', 0)")
                    .arg(id));
        ASSERT_TRUE(statsd.start());
        NCACacheTaskHandler::installAll();
        recorder.reset(new CacheEventRecorder);
    }
    void TearDown() override
    {
        recorder.reset();
        for (int id = -1; id <= 82; ++id)
            NCATaskDispatchTable::remove(id);
        NCANetwork::get().closeAllConnections();
        statsd.stop();
        php.stop();
        NCAClusterDbFixture::TearDown();
    }

    /// Queues the task, claims it and runs it through the dispatcher; the
    /// handler's failure text, empty when it ended normally.
    QString run(int taskId, int nodeId, const QByteArray& extraData)
    {
        NCATask task(*NCA::_config, nca->_context);
        task._taskId = taskId;
        task._nodeId = nodeId;
        task._extraData = extraData;
        task._auditId = 0;
        task.insert(conn);
        NCATask claimed(*NCA::_config, nca->_context);
        claimed.load(conn, false);
        EXPECT_EQ(claimed._taskId, taskId);
        try {
            claimed.process(*nca, *conn.Get());
        } catch (const KException& e) {
            return QString::fromUtf8(e.what());
        }
        return QString();
    }
    /// The rows left in the queue: node id, task id, extra data.
    QList<QStringList> queued()
    {
        return rows(
            QStringLiteral("select NODE_ID, TASK_ID, coalesce(EXTRA_DATA, '') from NCA_TASKS order by NODE_ID"));
    }
    /// The copies a cluster-wide task leaves for the other members.
    QList<QStringList> copies(int taskId, const QString& extraData)
    {
        if (isSqlite())
            return {};
        return {{"1", QString::number(taskId), extraData}, {"2", QString::number(taskId), extraData}};
    }
    /// The statistics daemon's commands, after waiting for `count` of them.
    QList<int> statsdCommands(int count)
    {
        if (count > 0) {
            EXPECT_TRUE(statsd.waitForCommands(count));
        }
        return statsd.commandTypes();
    }

    TestChannelDirectory channels;
    TestPhpServer php;
    TestChannelDaemon statsd{QStringLiteral("statsd")};
    std::unique_ptr<CacheEventRecorder> recorder;
};

TEST_F(NCACacheTaskTest, ClearTasksCallTheHelperWithExactlyEncodedQueriesAndTellTheStatisticsDaemon)
{
    struct Case
    {
        int taskId;
        QByteArray extraData;
        QByteArray query;
        QList<int> statsd;
    };
    const QList<Case> cases = {
        {21, "", "cache=bytefast", {}},
        {24, "", "cache=pagecache", {8}},
        {24, "{}", "cache=pagecache", {8}},
        {24, R"({"rulesIds":"[1,2]"})", "cache=pagecache_by_rules_ids&rulesIds=%5B1%2C2%5D", {8}},
        {24, R"({"ruleName":"a b&c=d","appId":7})", "cache=pagecache_by_rule&ruleName=a%20b%26c%3Dd&appId=7", {8}},
        // Members read before the text stops being JSON do not exist: cJSON
        // refuses the whole text, so the clear is the whole page cache.
        {24, R"({"ruleName":"x")", "cache=pagecache", {8}},
        {22, "", "cache=datacache_disk", {6}},
        {23, "ignored", "cache=datacache_shm", {7}},
        {56,
         R"([{"key":"a&b=c","namespace":"n s"},{"key":"%41+","namespace":""}])",
         "cache=datacache_disk&keys%5B%5D=a%26b%3Dc&namespaces%5B%5D=n%20s&keys%5B%5D=%2541%2B&namespaces%5B%5D=",
         {}},
        {57, "[]", "cache=datacache_shm", {}},
    };
    int commands = 0;
    QByteArray keysQuery;
    QByteArray previousQuery;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.taskId);
        SCOPED_TRACE(c.extraData.toStdString());
        recorder->seen.clear();
        php.control(QStringLiteral("nca_clean_cache"), QStringLiteral("queries"), QByteArray());
        EXPECT_EQ(run(c.taskId, THIS_NODE, c.extraData), QString());
        // The HTTP client may send a request again when the server closed
        // the connection under it; every request is the same. A copy of the
        // previous case's request that a busy server worker took up after
        // the client had given up on it may be recorded late, here.
        QList<QByteArray> queries = php.queries(QStringLiteral("nca_clean_cache"));
        if (previousQuery != c.query)
            queries.removeAll(previousQuery);
        previousQuery = c.query;
        ASSERT_FALSE(queries.isEmpty());
        for (const QByteArray& query : queries)
            EXPECT_EQ(query, c.query);
        if (c.taskId == 56)
            keysQuery = queries.first();
        EXPECT_EQ(recorder->seen, QList<int>({59, 60}));
        commands += c.statsd.size();
        if (!c.statsd.isEmpty()) {
            EXPECT_EQ(statsdCommands(commands).mid(commands - c.statsd.size()), c.statsd);
        }
        // Addressed to this node: nothing for the others.
        EXPECT_EQ(queued(), QList<QStringList>());
    }
    // PHP reads the texts of the row back, the key with "&" and "=" as one value.
    QList<QByteArray> keys;
    for (const QByteArray& parameter : keysQuery.split('&')) {
        const QList<QByteArray> pair = parameter.split('=');
        if (QByteArray::fromPercentEncoding(pair[0]) == "keys[]")
            keys << QByteArray::fromPercentEncoding(pair[1]);
    }
    EXPECT_EQ(keys, QList<QByteArray>({"a&b=c", "%41+"}));
    EXPECT_EQ(statsdCommands(commands), QList<int>({8, 8, 8, 8, 8, 6, 7}));
}

TEST_F(NCACacheTaskTest, ClusterWideClearsAreCopiedToTheOtherMembers)
{
    // Page cache by rule ids: the copies clear the whole page cache.
    EXPECT_EQ(run(24, -1, R"({"rulesIds":"1"})"), QString());
    EXPECT_EQ(queued(), copies(24, QString()));
    sql(QStringLiteral("delete from NCA_TASKS"));
    EXPECT_EQ(run(23, -1, ""), QString());
    EXPECT_EQ(queued(), copies(23, QString()));
    sql(QStringLiteral("delete from NCA_TASKS"));
    // Listed keys: the copies carry the same list.
    const QByteArray keys = R"([{"key":"k","namespace":"n"}])";
    EXPECT_EQ(run(57, -1, keys), QString());
    EXPECT_EQ(queued(), copies(57, QString::fromLatin1(keys)));
    sql(QStringLiteral("delete from NCA_TASKS"));
    // The statistics daemon's size calculation: this node's and one copy per member.
    statsd.clearCommands();
    EXPECT_EQ(run(74, THIS_NODE, ""), QString());
    EXPECT_EQ(queued(), QList<QStringList>());
    EXPECT_EQ(run(74, -1, "x"), QString());
    EXPECT_EQ(queued(), copies(74, QString()));
    EXPECT_EQ(statsdCommands(2), QList<int>({5, 5}));
    if (isSqlite()) {
        EXPECT_TRUE(log().contains(QStringLiteral("Kovo Server is in single server mode, broadcast is not needed")));
    }
}

TEST_F(NCACacheTaskTest, AFailingHelperFailsTheClearWithoutCopiesOrStatistics)
{
    php.control(QStringLiteral("nca_clean_cache"), QStringLiteral("status"), "500");
    for (int taskId : {21, 22, 23, 24, 56, 57}) {
        SCOPED_TRACE(taskId);
        recorder->seen.clear();
        const QString failure = run(taskId, -1, taskId >= 56 ? "[]" : "");
        EXPECT_TRUE(failure.startsWith(QStringLiteral("Could not clear cache. "))) << failure.toStdString();
        EXPECT_EQ(recorder->seen, QList<int>({59, 61}));
        EXPECT_EQ(queued(), QList<QStringList>());
    }
    // No answer in time is a failure too (the clear waits one second).
    php.control(QStringLiteral("nca_clean_cache"), QStringLiteral("status"), "200");
    php.control(QStringLiteral("nca_clean_cache"), QStringLiteral("delay_ms"), "3000");
    EXPECT_EQ(run(21, THIS_NODE, ""), QStringLiteral("Could not clear cache. Timeout while reading response"));
    // A web server that refuses is named, with the address it refused on.
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    NCA::_config->_userWebServerPort = closedPort;
    EXPECT_EQ(run(21, THIS_NODE, ""),
              QStringLiteral("Could not clear cache. Timeout while reading response (no reply from 127.0.0.1:%1: "
                             "Connection refused)")
                  .arg(closedPort));
    NCA::_config->_userWebServerPort = php.port();
    // Unreadable key lists are logged; nothing is called.
    php.control(QStringLiteral("nca_clean_cache"), QStringLiteral("delay_ms"), "0");
    php.control(QStringLiteral("nca_clean_cache"), QStringLiteral("queries"), QByteArray());
    recorder->seen.clear();
    for (const QByteArray& bad :
         {QByteArray("not json"), QByteArray(R"([{"key":"k"}])"), QByteArray(R"([{"key":1,"namespace":"n"}])")})
        EXPECT_EQ(run(56, -1, bad), QString());
    EXPECT_EQ(php.queries(QStringLiteral("nca_clean_cache")), QList<QByteArray>());
    EXPECT_EQ(recorder->seen, QList<int>());
    EXPECT_EQ(log().count(QStringLiteral("doClearDataCacheWithParams:")), 3);
    EXPECT_EQ(queued(), QList<QStringList>());
    // The statistics daemon heard nothing.
    EXPECT_EQ(statsd.commandTypes(), QList<int>());
}

TEST_F(NCACacheTaskTest, DataCacheDeletionsAreRelayedAndRunOnEachNode)
{
    const QByteArray entries = R"({"cache":"shm","keys":["a&b","c d"]})";
    // The extension's report is relayed to the others only.
    EXPECT_EQ(run(66, THIS_NODE, entries), QString());
    EXPECT_EQ(queued(), copies(67, QString::fromLatin1(entries)));
    sql(QStringLiteral("delete from NCA_TASKS"));
    EXPECT_EQ(run(69, THIS_NODE, entries), QString());
    EXPECT_EQ(queued(), copies(68, QString::fromLatin1(entries)));
    sql(QStringLiteral("delete from NCA_TASKS"));

    // The copies run the helpers with the payload as it was.
    EXPECT_EQ(run(67, THIS_NODE, entries), QString());
    EXPECT_EQ(run(68, THIS_NODE, entries), QString());
    const QByteArray query = "payload=" + entries.toPercentEncoding();
    for (const char* script : {"nca_datacache_delete_entry", "nca_datacache_clear_ns"}) {
        const QList<QByteArray> calls = php.queries(QLatin1String(script));
        EXPECT_FALSE(calls.isEmpty()) << script;
        for (const QByteArray& call : calls)
            EXPECT_EQ(call, query) << script;
    }
    EXPECT_TRUE(log().contains(QStringLiteral("Deleting shm cache entries: (a&b, c d)")));
    EXPECT_TRUE(log().contains(QStringLiteral("Clearing datacache namespace entries: [ shm (a&b, c d) ]")));

    // A failing helper is logged and the row goes; nothing is retried.
    php.control(QStringLiteral("nca_datacache_delete_entry"), QStringLiteral("status"), "500");
    php.control(QStringLiteral("nca_datacache_clear_ns"), QStringLiteral("status"), "500");
    EXPECT_EQ(run(67, THIS_NODE, entries), QString());
    EXPECT_EQ(run(68, THIS_NODE, entries), QString());
    EXPECT_TRUE(log().contains(QStringLiteral("Could not delete datacache entries. ")));
    EXPECT_TRUE(log().contains(QStringLiteral("Could not delete datacache namespaces. [")));
    EXPECT_EQ(queued(), QList<QStringList>());
    // A payload that cannot be read calls nothing.
    php.control(QStringLiteral("nca_datacache_delete_entry"), QStringLiteral("queries"), QByteArray());
    EXPECT_EQ(run(67, THIS_NODE, R"({"cache":"shm"})"), QString());
    EXPECT_EQ(php.queries(QStringLiteral("nca_datacache_delete_entry")), QList<QByteArray>());
}

TEST_F(NCACacheTaskTest, PageCacheRequestsRunHereAndAreCopiedWhenClusterWide)
{
    const QByteArray payload = R"(["page_cache_remove_url","http://a/b?c=d&e=f#g"])";
    const QByteArray query = "payload=" + payload.toPercentEncoding();
    // Addressed to one node: run there only.
    EXPECT_EQ(run(77, THIS_NODE, payload), QString());
    EXPECT_EQ(queued(), QList<QStringList>());
    for (int taskId : {76, 77, 79, 80, 81}) {
        SCOPED_TRACE(taskId);
        EXPECT_EQ(run(taskId, -1, payload), QString());
        EXPECT_EQ(queued(), copies(taskId, QString::fromLatin1(payload)));
        sql(QStringLiteral("delete from NCA_TASKS"));
    }
    const QList<QByteArray> calls = php.queries(QStringLiteral("nca_pagecache_clean"));
    EXPECT_GE(calls.size(), 6);
    for (const QByteArray& call : calls)
        EXPECT_EQ(call, query);
    // A failing helper: logged, nothing copied.
    php.control(QStringLiteral("nca_pagecache_clean"), QStringLiteral("status"), "503");
    EXPECT_EQ(run(76, -1, payload), QString());
    EXPECT_TRUE(log().contains(QStringLiteral("Error calling url. ")));
    EXPECT_EQ(queued(), QList<QStringList>());
}

TEST_F(NCACacheTaskTest, RulesTaskRewritesTheRulesFileAndRaisesItsEvent)
{
    if (isSqlite())
        sql(QStringLiteral(
            "create table NCA_PAGECACHE_RULES (RULE_ID integer primary key autoincrement, APP_ID integer "
            "not null default -1, NAME varchar(255) not null default '', ENABLED integer not null "
            "default 1, DATA text, META_XML text)"));
    ASSERT_EQ(rows(QStringLiteral("select count(*) from NCA_PAGECACHE_RULES")), QList<QStringList>({{"0"}}));
    sql(QStringLiteral(
        "insert into NCA_PAGECACHE_RULES (APP_ID, NAME, META_XML) values (-1, 'r', '<url id=\"1\" path=\"a\"/>')"));
    EXPECT_EQ(run(26, -1, ""), QString());
    EXPECT_TRUE(install.readFile(QStringLiteral("etc/pagecache_rules.xml")).contains("path=\"a\""));
    EXPECT_EQ(recorder->seen, QList<int>({48}));
    // Not copied to the other members.
    EXPECT_EQ(queued(), QList<QStringList>());
}
