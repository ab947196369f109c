// A single server from end to end: PHP requests in the web server's workers
// raise events through the installed monitor, the node's event daemon makes
// them issues in monitor.db, and the issues module, loaded by the GUI's PHP,
// lists them. Then many workers at once, against what the daemon stores.

#include "EventdProcess.h"
#include "ForkedChild.h"
#include "KMNetworkClient.h"
#include "KStatisticsRecordList.h"
#include "MonitorNode.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>

#include <vector>

#include <sys/stat.h>

namespace
{
const int LongWaitMs = MonitorNode::LongWaitMs;

/// The shop's checkout: a payment call that takes 1.5 s, a warning, and an
/// exception nobody catches.
QJsonObject checkoutRequest(int worker)
{
    return QJsonObject{
        {"worker", worker},
        {"uri", "/shop/checkout.php?order=17"},
        {"headers", QJsonObject{{"Host", "shop.example"}}},
        {"file", "/var/www/html/shop/checkout.php"},
        {"returns", QJsonObject{{"curl_exec", QJsonObject{{"return", "accepted"}, {"$duration_ms", 1500}}}}},
        {"script",
         QJsonArray{
             QJsonObject{{"call", "pay"},
                         {"file", "/var/www/html/shop/payment.php"},
                         {"def_line", 10},
                         {"body", QJsonArray{hostCall("curl_init", {"https://pay.example/charge"}),
                                             hostCall("curl_exec", {1})}}},
             QJsonObject{{"error", "E_WARNING"}, {"message", "Undefined variable: total"}, {"line", 30}},
             QJsonObject{{"throw", "PaymentException"}, {"message", "card refused"}, {"line", 31}},
         }},
    };
}

/// The installed rules report PHP errors of the fatal kinds; the operator
/// adds warnings, as the GUI's rule editor does.
void reportWarningsToo(const MonitorNode& node)
{
    QByteArray rules = node.readFile(QStringLiteral("etc/monitor_rules.json"));
    ASSERT_TRUE(rules.contains("\"operand\": \"4437\""));
    rules.replace("\"operand\": \"4437\"", "\"operand\": \"4439\"");
    node.writeFile(QStringLiteral("etc/monitor_rules.json"), rules);
}

/// What the node's processes made: database files, logs and dumps never
/// readable by others; the databases the issues module opens and the shared
/// memory the workers open in the web server's group.
void expectFileModes(const MonitorNode& node)
{
    int seen = 0;
    for (const char* dir : {"var/db", "var/log", "var/calltrace"}) {
        for (const QFileInfo& file : QDir(node.path(QLatin1String(dir))).entryInfoList(QDir::Files)) {
            struct stat st;
            ASSERT_EQ(::stat(QFile::encodeName(file.filePath()).constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 0007, 0u) << file.filePath().toStdString() << " is open to others";
            ++seen;
        }
    }
    EXPECT_GT(seen, 0);
    for (const char* shared : {"var/db/monitor.db", "var/db/calltrace.db", "tmp/kshm_CollectorUptimeSHM"}) {
        struct stat st;
        ASSERT_EQ(::stat(QFile::encodeName(node.path(QLatin1String(shared))).constData(), &st), 0) << shared;
        EXPECT_EQ(st.st_gid, gid_t(node.worker().gid)) << shared;
        EXPECT_EQ(st.st_mode & 0777, 0660u) << shared;
    }
}

/// The issues of a listing by the function they occurred in.
QMap<QString, QJsonObject> issuesByFunction(const QJsonValue& listing)
{
    QMap<QString, QJsonObject> out;
    const QJsonObject issues = listing.toObject();
    for (auto it = issues.begin(); it != issues.end(); ++it)
        out.insert(it.value().toObject().value("9").toString() + QLatin1Char(':') +
                       QString::number(it.value().toObject().value("11").toInt()),
                   it.value().toObject());
    return out;
}
} // namespace

TEST(MonitorRoad, ARequestsEventsBecomeIssuesThatTheGuiLists)
{
    MonitorNode node;
    ASSERT_TRUE(node.isValid()) << node.error().toStdString();
    reportWarningsToo(node);
    ASSERT_TRUE(node.startEventd()) << node.eventdLog().toStdString();

    // The same request in two workers of the web server.
    const TestKovoHost::Result workers = node.runWorkers({checkoutRequest(1), checkoutRequest(2)}, true);
    ASSERT_EQ(workers.exitCode, 0) << hostDump(workers);
    for (int request = 0; request < 2; ++request) {
        const QJsonObject response = workers.requestResponse(request);
        EXPECT_EQ(response.value("exit_status").toInt(), 255) << "the uncaught exception ends the request";
        EXPECT_TRUE(response.value("body").toString().contains("Uncaught PaymentException: card refused"));
    }

    ASSERT_TRUE(TransportTest::waitUntil(
        [&] { return node.sqliteColumn(QStringLiteral("SELECT COUNT(*) FROM issues")) == QStringList{"3"}; },
        LongWaitMs))
        << node.eventdLog().toStdString();
    TestKovoHost::Result gui = node.runGui({hostCall("kovo_monitor_is_node_running"),
                                            hostCall("kovo_monitor_get_issues_count")});
    EXPECT_EQ(hostResult(gui, "kovo_monitor_is_node_running"), QJsonValue(true)) << hostDump(gui);
    EXPECT_EQ(hostResult(gui, "kovo_monitor_get_issues_count").toInt(), 3) << hostDump(gui);

    // The daemon keeps repeats of known issues in memory; stopping it
    // writes them, so the counts are final now.
    ASSERT_EQ(node.stopEventd(), 0) << node.eventdLog().toStdString();

    gui = node.runGui({hostCall("kovo_monitor_get_issues", {QJsonObject{}, QJsonArray{0, 50}, QJsonArray{0, true}}),
                       hostCall("kovo_monitor_is_node_running")});
    ASSERT_EQ(gui.exitCode, 0) << hostDump(gui);
    EXPECT_EQ(hostResult(gui, "kovo_monitor_is_node_running"), QJsonValue(false)) << hostDump(gui);
    const QMap<QString, QJsonObject> issues = issuesByFunction(hostResult(gui, "kovo_monitor_get_issues"));
    ASSERT_EQ(issues.keys(), (QStringList{"curl_exec:12", "main:30", "main:31"})) << hostDump(gui);

    const struct {
        const char* issue;
        const char* rule;
        int ruleId;
        int type;
        const char* file;
        const char* message;
    } expected[] = {
        {"curl_exec:12", "Slow Function Execution", 2, 1, "/var/www/html/shop/payment.php", nullptr},
        {"main:30", "PHP Error", 7, 6, "/var/www/html/shop/checkout.php", "Undefined variable: total"},
        {"main:31", "PHP Error", 7, 6, "/var/www/html/shop/checkout.php", "Uncaught PaymentException: card refused"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.issue);
        const QJsonObject issue = issues.value(QString::fromLatin1(e.issue));
        EXPECT_EQ(issue.value("4").toString(), e.rule);
        EXPECT_EQ(issue.value("3").toInt(), e.ruleId);
        EXPECT_EQ(issue.value("5").toInt(), e.type);
        EXPECT_EQ(issue.value("10").toString(), e.file);
        EXPECT_EQ(issue.value("8").toString(), "http://shop.example/shop/checkout.php");
        EXPECT_EQ(issue.value("12").toInt(), 2) << "once in each worker";
        EXPECT_EQ(issue.value("2").toString().size(), 32);
        EXPECT_EQ(issue.value("31").toArray(), (QJsonArray{-1}));
        if (e.message) {
            EXPECT_TRUE(issue.value("22").toObject().value("2").toString().startsWith(e.message));
        }
    }
    EXPECT_EQ(node.sqliteColumn(QStringLiteral("SELECT SUM(repeats) FROM events")), QStringList{"6"});

    // The slow call's issue in detail, its event group and the group's data:
    // where it happened, with what, in which request.
    const int slow = issues.value(QStringLiteral("curl_exec:12")).value("0").toInt();
    gui = node.runGui({hostCall("kovo_monitor_get_issue_data", {slow}),
                       hostCall("kovo_monitor_get_issue_event_groups", {slow})});
    ASSERT_EQ(gui.exitCode, 0) << hostDump(gui);
    const QJsonObject detail = hostResult(gui, "kovo_monitor_get_issue_data").toObject();
    EXPECT_EQ(detail.value("9").toString(), "curl_exec") << hostDump(gui);
    EXPECT_EQ(detail.value("12").toInt(), 2);
    EXPECT_EQ(detail.value("8").toString(), "http://shop.example/shop/checkout.php");
    const QJsonObject groups = hostResult(gui, "kovo_monitor_get_issue_event_groups").toObject();
    ASSERT_EQ(groups.size(), 1) << hostDump(gui);
    EXPECT_EQ(groups.begin().value().toObject().value("12").toInt(), 2) << "both workers' occurrences";
    // The call's time in milliseconds: the scripted 1500 and what the host's
    // real clock adds on a loaded machine.
    const double callMs = groups.begin().value().toObject().value("18").toObject().value("5").toDouble();
    EXPECT_GE(callMs, 1500.0);
    EXPECT_LT(callMs, 1600.0);
    gui = node.runGui({hostCall("kovo_monitor_get_event_group_data", {groups.begin().key().toInt()})});
    const QJsonObject data = hostResult(gui, "kovo_monitor_get_event_group_data").toObject();
    EXPECT_EQ(data.value("20").toObject().value("9").toString(), "curl_exec") << hostDump(gui);
    EXPECT_EQ(data.value("20").toObject().value("21").toArray(), (QJsonArray{"i:1;"})) << "its argument";
    const QJsonArray frames = data.value("19").toArray();
    ASSERT_EQ(frames.size(), 2) << hostDump(gui);
    EXPECT_EQ(frames.at(0).toObject().value("26").toString(), "pay");
    EXPECT_EQ(frames.at(0).toObject().value("28").toString(), "/var/www/html/shop/payment.php");
    EXPECT_EQ(frames.at(1).toObject().value("26").toString(), "main");
    EXPECT_EQ(data.value("34").toObject().value("35").toString(), "a:1:{s:5:\"order\";s:2:\"17\";}")
        << "the request's query";

    // The GUI deletes the warning's issue through the restarted daemon.
    ASSERT_TRUE(node.startEventd()) << node.eventdLog().toStdString();
    const int warning = issues.value(QStringLiteral("main:30")).value("0").toInt();
    gui = node.runGui({hostCall("kovo_monitor_delete_issues", QJsonArray{QJsonValue(QJsonArray{warning})}),
                       hostCall("kovo_monitor_get_issues", {QJsonObject{}, QJsonArray{0, 50}, QJsonArray{0, true}}),
                       hostCall("kovo_monitor_get_issues_count")});
    EXPECT_EQ(hostResult(gui, "kovo_monitor_delete_issues"), QJsonValue(true)) << hostDump(gui);
    EXPECT_EQ(issuesByFunction(hostResult(gui, "kovo_monitor_get_issues")).keys(),
              (QStringList{"curl_exec:12", "main:31"}))
        << hostDump(gui);
    EXPECT_EQ(hostResult(gui, "kovo_monitor_get_issues_count").toInt(), 2);
    EXPECT_EQ(node.stopEventd(), 0) << node.eventdLog().toStdString();
}

// What the privacy lists installed with the product mask: a login whose
// password comes in the query, the POST body, a cookie and an authorisation
// header leaves none of them in monitor.db, while the rest of the request
// is stored as it came.
TEST(MonitorRoad, CredentialsOfARequestAreStoredMaskedByTheInstalledPrivacyLists)
{
    MonitorNode node;
    ASSERT_TRUE(node.isValid()) << node.error().toStdString();
    ASSERT_TRUE(node.startEventd()) << node.eventdLog().toStdString();

    const QStringList secrets{"hunter2", "s3cret-pw", "tok-cookie-777", "tok-bearer-12345678", "sess-999"};
    const QJsonObject login{
        {"worker", 1},
        {"method", "POST"},
        {"uri", "/shop/login.php?user=ann&password=hunter2"},
        {"body", "user=ann&password=s3cret-pw&remember=1"},
        {"headers", QJsonObject{{"Host", "shop.example"},
                                {"Authorization", "Bearer tok-bearer-12345678"},
                                {"Cookie", "PHPSESSID=sess-999; api_token=tok-cookie-777; theme=dark"}}},
        {"file", "/var/www/html/shop/login.php"},
        {"script", QJsonArray{QJsonObject{{"throw", "LoginException"}, {"message", "no such user"}, {"line", 5}}}},
    };
    const TestKovoHost::Result run = node.runWorkers({login});
    ASSERT_EQ(run.exitCode, 0) << hostDump(run);
    ASSERT_TRUE(TransportTest::waitUntil(
        [&] { return node.sqliteColumn(QStringLiteral("SELECT COUNT(*) FROM requests")) == QStringList{"1"}; },
        LongWaitMs))
        << node.eventdLog().toStdString();
    ASSERT_EQ(node.stopEventd(), 0) << node.eventdLog().toStdString();

    // Every text of every row of every table.
    QStringList texts;
    for (const QString& table : node.sqliteColumn(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'"))) {
        const QStringList columns = node.sqliteColumn(QStringLiteral("SELECT name FROM pragma_table_info('%1')").arg(table));
        for (const QString& column : columns)
            texts += node.sqliteColumn(QStringLiteral("SELECT `%1` FROM `%2`").arg(column, table));
    }
    for (const QString& secret : secrets)
        EXPECT_TRUE(texts.filter(secret).isEmpty()) << secret.toStdString() << " stored in the clear in "
                                                    << texts.filter(secret).join(" | ").toStdString();

    const struct {
        const char* column;
        const char* kept;
    } columns[] = {{"get", "ann"}, {"post", "remember"}, {"raw_post_data", "user=ann"}, {"cookie", "dark"},
                   {"var_server", "shop.example"}};
    for (const auto& c : columns) {
        SCOPED_TRACE(c.column);
        const QStringList value = node.sqliteColumn(QStringLiteral("SELECT `%1` FROM requests").arg(QLatin1String(c.column)));
        ASSERT_EQ(value.size(), 1);
        EXPECT_TRUE(value.first().contains(QLatin1String(c.kept))) << value.first().toStdString();
        EXPECT_TRUE(value.first().contains(QLatin1String("<BLOCKED_VALUE>"))) << value.first().toStdString();
    }
}

// With a rule whose action traces, the slow call opens a tracing window for
// the node; the next request that meets it is traced, leaves a dump that trx
// prints, and the issue names that dump.
TEST(MonitorRoad, ARuleThatTracesLeavesADumpThatTrxPrintsAndTheIssueNames)
{
    MonitorNode node;
    ASSERT_TRUE(node.isValid()) << node.error().toStdString();
    node.setRuleTracing(QStringLiteral("Slow Function Execution"));
    ASSERT_TRUE(node.startEventd()) << node.eventdLog().toStdString();

    QJsonObject payment = checkoutRequest(1);
    QJsonArray script = payment.value("script").toArray();
    while (script.size() > 1)
        script.removeLast();
    payment.insert("script", script);
    QJsonObject next = payment;
    next.insert("worker", 2);
    const TestKovoHost::Result workers = node.runWorkers({payment, next}, true);
    ASSERT_EQ(workers.exitCode, 0) << hostDump(workers);
    EXPECT_TRUE(workers.returnsOf(QStringLiteral("kovo_calltrace_event"), 0).isEmpty()) << "not traced yet";
    const QJsonArray traced = workers.returnsOf(QStringLiteral("kovo_calltrace_event"), 1);
    ASSERT_EQ(traced.size(), 1) << hostDump(workers);
    const QString dump = traced.at(0).toArray().at(2).toString();
    EXPECT_TRUE(dump.startsWith(node.path(QStringLiteral("var/calltrace/dump")))) << dump.toStdString();

    ASSERT_TRUE(TransportTest::waitUntil(
        [&] {
            return node.sqliteColumn(QStringLiteral("SELECT tracer_dump_file FROM events WHERE tracer_dump_file != ''")) ==
                   QStringList{dump};
        },
        LongWaitMs))
        << node.eventdLog().toStdString();

    QProcess trx;
    trx.start(node.path(QStringLiteral("bin/trx")), {dump});
    ASSERT_TRUE(trx.waitForFinished(LongWaitMs));
    EXPECT_EQ(trx.exitCode(), 0) << trx.readAllStandardError().constData();
    const QString text = QString::fromUtf8(trx.readAllStandardOutput());
    for (const char* line : {"REQUEST /shop/checkout.php?order=17", "pay()", "curl_exec(1) -> \"accepted\"", "USER_EVENT(1)"})
        EXPECT_TRUE(text.contains(QString::fromLatin1(line))) << line << "\n" << text.toStdString();

    TestKovoHost::Result gui = node.runGui(
        {hostCall("kovo_monitor_get_issues", {QJsonObject{}, QJsonArray{0, 50}, QJsonArray{0, true}}),
         hostCall("kovo_monitor_get_cluster_issue_ids_by_trace_files", QJsonArray{QJsonValue(QJsonArray{dump})})});
    const QJsonObject listed = hostResult(gui, "kovo_monitor_get_issues").toObject();
    ASSERT_EQ(listed.size(), 1) << hostDump(gui);
    const QJsonObject issue = listed.begin().value().toObject();
    EXPECT_EQ(issue.value("16"), QJsonValue(true)) << "the issue has a trace dump";
    EXPECT_EQ(hostResult(gui, "kovo_monitor_get_cluster_issue_ids_by_trace_files").toObject(),
              (QJsonObject{{dump, issue.value("0").toInt()}}));
    gui = node.runGui({hostCall("kovo_monitor_get_issue_event_groups", {issue.value("0").toInt()})});
    const QJsonObject groups = hostResult(gui, "kovo_monitor_get_issue_event_groups").toObject();
    ASSERT_EQ(groups.size(), 1) << hostDump(gui);
    gui = node.runGui({hostCall("kovo_monitor_get_event_group_data", {groups.begin().key().toInt()})});
    EXPECT_EQ(hostResult(gui, "kovo_monitor_get_event_group_data").toObject().value("23").toObject(),
              (QJsonObject{{"44", 1}, {"45", dump}}))
        << hostDump(gui);
    EXPECT_EQ(node.stopEventd(), 0);
    expectFileModes(node);
}

// Eight workers send events of 100 keys for ten seconds: every event they
// sent is stored, and the daemon's statistics count what it had written.
TEST(MonitorRoad, EventsOfManyWorkersAreStoredAndCountedWithoutLoss)
{
    const int Workers = 8;
    const int Keys = 100;
    const qint64 RunMs = 10000;
    const qint64 StatsInterval = 15;

    MonitorNode node;
    ASSERT_TRUE(node.isValid()) << node.error().toStdString();
    const QString statsDir = node.path(QStringLiteral("var/stats"));
    ASSERT_TRUE(QDir().mkpath(statsDir));
    node.writeFile(QStringLiteral("etc/conf.d/statistics.ini"),
                   "kovo_statistics.enable=1\nkovo_statistics.data_dir=" + QFile::encodeName(statsDir) +
                       "\nkovo_statistics.report_interval_daily=" + QByteArray::number(StatsInterval) + "@daily\n");
    // The daemon drops what arrives while the reports it has not processed
    // yet fill its queue bound (5 MB by default): its defence against more
    // than it can store. A sanitizer build's daemon is slow enough for this
    // load to reach that bound; what is tested here is that the road loses
    // nothing, so the bound is out of reach.
    node.setDirectives(QStringLiteral("etc/eventd.ini"), {{"kovo_monitor.max_events_queue_size", "64"}});
    ASSERT_TRUE(node.startEventd()) << node.eventdLog().toStdString();

    // A statistics pass counts the events first seen since the start of its
    // interval, but the growth of earlier ones only when their last
    // occurrence falls inside it. The load starts just after an interval
    // begins and ends before the next, so the first pass after it sees
    // every row the daemon has written.
    ASSERT_TRUE(TransportTest::waitUntil(
        [&] {
            const qint64 ms = QDateTime::currentMSecsSinceEpoch() % (StatsInterval * 1000);
            return ms > 100 && ms < 2000;
        },
        LongWaitMs));

    std::vector<pid_t> pids;
    for (int w = 0; w < Workers; ++w) {
        const QString countFile = node.path(QStringLiteral("tmp/worker-%1.count").arg(w));
        pids.push_back(ForkedChild::start([&node, countFile, w] {
            KMNetworkClient client(node.eventsSocket());
            QRandomGenerator random(quint32(w + 1));
            qint64 sent = 0;
            QElapsedTimer timer;
            timer.start();
            while (timer.elapsed() < RunMs) {
                const QByteArray report = EventdTest::reportWithKeys({EventdTest::keyOf(int(random.bounded(Keys)))});
                try {
                    client.send(report);
                    ++sent;
                } catch (...) {
                }
                ::usleep(2000);
            }
            TestFiles::write(countFile, QByteArray::number(sent));
            return 0;
        }));
    }
    qint64 sent = 0;
    for (int w = 0; w < Workers; ++w) {
        EXPECT_EQ(ForkedChild::wait(pids[size_t(w)]), 0);
        sent += node.readFile(QStringLiteral("tmp/worker-%1.count").arg(w)).toLongLong();
    }
    ASSERT_GT(sent, Workers);

    const auto stored = [&] {
        const QStringList sum = node.sqliteColumn(QStringLiteral("SELECT SUM(repeats) FROM events"));
        return sum.isEmpty() ? 0 : sum.first().toLongLong();
    };
    const auto counted = [&] {
        double sum = 0;
        for (const QString& name : QDir(statsDir).entryList({QStringLiteral("*.kstat")}, QDir::Files)) {
            KStatisticsRecordList list;
            if (!list.fromByteArray(TestFiles::read(QDir(statsDir).filePath(name))))
                continue;
            for (const KStatisticsRecord& record : list.records)
                sum += record.counter;
        }
        return qint64(sum);
    };
    // Repeats of known issues wait in the daemon's memory for their next
    // reporting point; the statistics count what reached the rows.
    EXPECT_TRUE(TransportTest::waitUntil([&] { return counted() > 0 && counted() == stored(); }, LongWaitMs))
        << counted() << " counted, " << stored() << " stored of " << sent;
    EXPECT_LE(stored(), sent);

    // Stopping writes the rest: every event the workers sent is in the rows.
    EXPECT_EQ(node.stopEventd(), 0);
    EXPECT_EQ(stored(), sent);
    EXPECT_EQ(node.sqliteColumn(QStringLiteral("SELECT COUNT(*) FROM issues")), QStringList{QString::number(Keys)});
}
