// HTTP and HTTPS jobs run by the real daemon against real web servers: the
// job scripts under PHP's built-in server, HTTPS through a TLS server with a
// self-signed certificate. Each job's end is read from the job database.
#include "JobScriptServer.h"
#include "TaskdProcess.h"
#include "TestHttpServer.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

using namespace TaskdTest;

namespace
{
class TaskdHttpJobTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char arg0[] = "taskdhttp";
        static char* argv[] = {arg0, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }

    void SetUp() override { ASSERT_TRUE(scripts.isReady()) << "php -S did not start"; }
    void TearDown() override
    {
        if (process) {
            EXPECT_EQ(TaskdProcess::stop(process, SIGTERM), 0);
        }
    }

    /// The daemon with the job scripts' server as its back-end.
    void startDaemon(QMap<QByteArray, QByteArray> directives = {})
    {
        if (!directives.contains("back_end_server"))
            directives.insert("back_end_server", scripts.base());
        directives.insert("idle_timeout", "1");
        daemon.reset(new TaskdProcess(directives));
        process = daemon->startReady();
    }
    /// The default queue's retry settings, read with each job it starts.
    void retries(int count, int timeout)
    {
        daemon->exec(QStringLiteral("UPDATE jobqueue_queue SET http_job_retry_count = %1, http_job_retry_timeout = %2")
                         .arg(count)
                         .arg(timeout));
    }
    QByteArray create(const QByteArray& script, const QByteArray& options = QByteArray(),
                      const QByteArray& vars = QByteArray())
    {
        QByteArray body = R"({"cmd":"createHttpJob","script":")" + script + '"';
        if (!vars.isEmpty())
            body += R"(,"vars":)" + vars;
        if (!options.isEmpty())
            body += R"(,"options":)" + options;
        const QByteArray id = daemon->request(body + '}');
        EXPECT_GT(id.toLongLong(), 0) << id.constData() << " for " << script.constData();
        return id;
    }
    /// The job's row once it has ended (not pending, running or suspended).
    QVariantMap ended(const QByteArray& id, int ms = LongWaitMs) { return daemon->ended(id, ms); }
    static QJsonObject echoed(const QVariantMap& row)
    {
        const QByteArray output = row.value(QStringLiteral("output")).toByteArray();
        return QJsonDocument::fromJson(output.mid(output.indexOf("\r\n\r\n") + 4)).object();
    }

    JobScriptServer scripts;
    std::unique_ptr<TaskdProcess> daemon;
    QProcess* process = nullptr;
};

struct ResultCase
{
    const char* script;
    int status;
    const char* error;
};

TEST_F(TaskdHttpJobTest, TheAnswerDecidesTheStatusAndTheErrorText)
{
    startDaemon();
    retries(0, 1);
    const ResultCase cases[] = {
        {"/status.php", 3, ""},
        {"/status.php?h=0", 4, ""},
        {"/status.php?h=0%20all%20good", 4, "all good"},
        {"/status.php?h=1%20Division%20by%20zero%20in%20/srv/app/job.php%20line%2012", 6,
         "Division by zero in /srv/app/job.php line 12"},
        {"/status.php?h=1", 6, ""},
        {"/status.php?h=10", 3, ""},
        {"/status.php?code=304", 3, ""},
        {"/status.php?code=404", 12, ""},
        {"/status.php?code=503", 11, ""},
        {"/status.php?code=504", 11, ""},
        {"/status.php?code=500", 13, ""},
        {"/status.php?code=300", 13, ""},
        // The result header's text inside the body of an answer without it.
        {"/status.php?body=X-Job-Queue-Status:%201%20oops", 6, "oops"},
    };
    // Every write of a job's end: a reader that finds a job ended must not
    // see that end change afterwards, so it is written once.
    daemon->exec(QStringLiteral("CREATE TABLE test_job_ends (job_id INTEGER, status INTEGER, error TEXT)"));
    daemon->exec(QStringLiteral("CREATE TRIGGER test_job_end AFTER UPDATE OF status ON jobqueue_job "
                                "WHEN NEW.status NOT IN (0, 2, 10) "
                                "BEGIN INSERT INTO test_job_ends VALUES (NEW.id, NEW.status, NEW.error); END"));
    QList<QByteArray> ids;
    for (const ResultCase& c : cases)
        ids << create(c.script);
    for (int i = 0; i < ids.size(); ++i) {
        const QVariantMap row = ended(ids.at(i));
        EXPECT_EQ(row.value(QStringLiteral("status")).toInt(), cases[i].status) << cases[i].script;
        EXPECT_EQ(row.value(QStringLiteral("error")).toString(), QString::fromLatin1(cases[i].error)) << cases[i].script;
        const QVariantMap ends = daemon->row(
            QStringLiteral("SELECT count(*) AS n, group_concat(quote(error), ', ') AS errors FROM test_job_ends "
                           "WHERE job_id = %1")
                .arg(QString::fromLatin1(ids.at(i))));
        EXPECT_EQ(ends.value(QStringLiteral("n")).toInt(), 1)
            << cases[i].script << ", ends written with the errors "
            << ends.value(QStringLiteral("errors")).toString().toStdString();
    }
    // The whole raw answer is stored, status line first; relative jobs reach
    // the server with the back-end's address although the Host value names
    // no host.
    const QByteArray output = daemon->job(ids.first()).value(QStringLiteral("output")).toByteArray();
    EXPECT_TRUE(output.startsWith("HTTP/1.")) << output.constData();
    EXPECT_TRUE(output.endsWith("\r\n\r\nbody of the job")) << output.constData();
    EXPECT_TRUE(daemon->log().contains(QStringLiteral("Unable to parse X-Job-Queue-Status header. Invalid format: 1")));
    if (HasFailure())
        ADD_FAILURE() << "daemon log:\n" << daemon->log().toStdString();
}

TEST_F(TaskdHttpJobTest, TheRequestCarriesTheJobsHeadersAndVars)
{
    startDaemon();
    const QByteArray get = create("/echo.php", R"({"job_timeout":45,"http_headers":{"X-Extra":"yes"}})");
    const QByteArray post = create(scripts.base() + "/echo.php?x=1", QByteArray(), R"({"a":1})");
    const QJsonObject g = echoed(ended(get));
    EXPECT_EQ(g.value(QStringLiteral("method")).toString(), QStringLiteral("GET"));
    EXPECT_EQ(g.value(QStringLiteral("uri")).toString(), QStringLiteral("/echo.php"));
    const QJsonObject gh = g.value(QStringLiteral("headers")).toObject();
    EXPECT_EQ(gh.value(QStringLiteral("X-Kovo-Job-ID")).toString(), QString::fromLatin1(get));
    EXPECT_EQ(gh.value(QStringLiteral("X-Kovo-Job-Timeout")).toString(), QStringLiteral("45"));
    EXPECT_EQ(gh.value(QStringLiteral("User-Agent")).toString(), QStringLiteral("Kovo Server Job Queue/2019.0.0"));
    EXPECT_EQ(gh.value(QStringLiteral("Connection")).toString(), QStringLiteral("close"));
    EXPECT_EQ(gh.value(QStringLiteral("X-Extra")).toString(), QStringLiteral("yes"));
    EXPECT_EQ(gh.value(QStringLiteral("Host")).toString(), QStringLiteral(":80"));

    const QJsonObject p = echoed(ended(post));
    EXPECT_EQ(p.value(QStringLiteral("method")).toString(), QStringLiteral("POST"));
    EXPECT_EQ(p.value(QStringLiteral("uri")).toString(), QStringLiteral("/echo.php?x=1"));
    EXPECT_EQ(p.value(QStringLiteral("body")).toString(), QStringLiteral(R"({"a":1})"));
    const QJsonObject ph = p.value(QStringLiteral("headers")).toObject();
    EXPECT_EQ(ph.value(QStringLiteral("Content-Length")).toString(), QStringLiteral("7"));
    EXPECT_EQ(ph.value(QStringLiteral("Host")).toString(), QStringLiteral("127.0.0.1:%1").arg(scripts.port()));
}

TEST_F(TaskdHttpJobTest, StoredOutputFollowsTheOutputDirectives)
{
    struct Case
    {
        QMap<QByteArray, QByteArray> directives;
        const char* script;
        int expectedSize; // -1: the whole answer
        bool marker;
    };
    const QByteArray marker = "[output truncated by Kovo Job Queue]";
    const Case cases[] = {
        {{{"max_job_output_size", "1"}}, "/status.php?size=5000", 1024 + 36, true},
        {{{"max_job_output_size", "0"}}, "/status.php?size=70000", -1, false},
        {{{"store_only_failed_jobs_output", "1"}}, "/status.php?h=0", 0, false},
        {{{"store_only_failed_jobs_output", "1"}}, "/status.php?h=1", -1, false},
        {{{"store_job_output", "0"}}, "/status.php?h=1", 0, false},
    };
    for (const Case& c : cases) {
        startDaemon(c.directives);
        const QByteArray output = ended(create(c.script)).value(QStringLiteral("output")).toByteArray();
        if (c.expectedSize >= 0)
            EXPECT_EQ(output.size(), c.expectedSize) << c.script;
        else
            EXPECT_GT(output.size(), 100) << c.script;
        EXPECT_EQ(output.endsWith(marker), c.marker) << c.script;
        EXPECT_EQ(TaskdProcess::stop(process, SIGTERM), 0);
        process = nullptr;
    }
}

TEST_F(TaskdHttpJobTest, AFailingJobRunsOneTimeMoreThanItsRetryCountAndATimeOutIsNotRetried)
{
    startDaemon();
    retries(2, 1);
    const QByteArray failing = create("/status.php?code=500&count=failing");
    const QByteArray slow = create("/status.php?sleep=4000&count=slow", R"({"job_timeout":1})");
    const QVariantMap failed = ended(failing);
    EXPECT_EQ(failed.value(QStringLiteral("status")).toInt(), 13);
    EXPECT_EQ(scripts.calls(QStringLiteral("failing")), 3);
    EXPECT_EQ(daemon->row(QStringLiteral("SELECT count(*) AS n FROM jobqueue_job_retries WHERE job_id = %1")
                              .arg(QString::fromLatin1(failing)))
                  .value(QStringLiteral("n"))
                  .toInt(),
              3);
    EXPECT_TRUE(daemon->log().contains(QStringLiteral("was retried 2 times - Marking it as failed.")));

    const QVariantMap timedOut = ended(slow);
    EXPECT_EQ(timedOut.value(QStringLiteral("status")).toInt(), 7);
    EXPECT_TRUE(timedOut.value(QStringLiteral("output")).toByteArray().isEmpty());
    QThread::msleep(1500);
    EXPECT_EQ(scripts.calls(QStringLiteral("slow")), 1);
}

TEST_F(TaskdHttpJobTest, ABackEndThatRefusesConnectionsIsDisabledForAMinute)
{
    const quint16 closed = freePort();
    startDaemon({{"back_end_server", "http://127.0.0.1:" + QByteArray::number(closed)}});
    retries(0, 1);
    const QByteArray id = create("/status.php");
    const QVariantMap row = ended(id);
    EXPECT_EQ(row.value(QStringLiteral("status")).toInt(), 11);
    EXPECT_EQ(row.value(QStringLiteral("error")).toString(), QStringLiteral("No backend available to execute job %1").arg(QString::fromLatin1(id)));
    EXPECT_TRUE(daemon->log().contains(QStringLiteral("Backend server http://127.0.0.1:%1 disabled for 1 minute").arg(closed)))
        << daemon->log().toStdString();
    // The connection is made off the loop thread; its refusal still fails
    // the job on start, as the loop's own connect did.
    EXPECT_TRUE(daemon->log().contains(
                    QStringLiteral("Cannot start job %1 ( /status.php ).  Failed to connect() to backend server")
                                           .arg(QString::fromLatin1(id))))
        << daemon->log().toStdString();
}

TEST_F(TaskdHttpJobTest, RedirectsAreFollowedUpToFiveHops)
{
    startDaemon();
    retries(0, 1);
    const QByteArray five = create(scripts.base() + "/redirect.php?n=5");
    const QByteArray six = create(scripts.base() + "/redirect.php?n=6");
    const QByteArray ftp = create("/redirect.php?n=1&to=ftp://127.0.0.1/x");
    const QByteArray relative = create(scripts.base() + "/redirect.php?n=1&to=/redirect.php?n=0");

    const QVariantMap landed = ended(five);
    EXPECT_EQ(landed.value(QStringLiteral("status")).toInt(), 4);
    EXPECT_TRUE(landed.value(QStringLiteral("output")).toByteArray().endsWith("landed"));
    // The path's arrow comes with its own blanks.
    EXPECT_TRUE(daemon->log().contains(QStringLiteral("Job %1 Done. Redirecion path= %2/redirect.php?n=5 (302)  =>  ")
                                           .arg(QString::fromLatin1(five), QString::fromLatin1(scripts.base()))));

    const QVariantMap tooMany = ended(six);
    EXPECT_EQ(tooMany.value(QStringLiteral("status")).toInt(), 12);
    const QString error = tooMany.value(QStringLiteral("error")).toString();
    EXPECT_TRUE(error.startsWith(QStringLiteral("Redirection path exceeds 5 hops allowed.\n Path='"))) << error.toStdString();
    EXPECT_EQ(error.count(QStringLiteral(" => ")), 5) << error.toStdString();

    const QVariantMap badScheme = ended(ftp);
    EXPECT_EQ(badScheme.value(QStringLiteral("status")).toInt(), 12);
    EXPECT_EQ(badScheme.value(QStringLiteral("error")).toString(), QStringLiteral("Invalid URL scheme ftp://127.0.0.1/x"));

    EXPECT_EQ(ended(relative).value(QStringLiteral("status")).toInt(), 4);
}

class TaskdHttpsJobTest : public TaskdHttpJobTest
{
protected:
    void SetUp() override
    {
        TaskdHttpJobTest::SetUp();
        if (HasFatalFailure())
            return;
        QString certificate;
        QString key;
        ASSERT_TRUE(TestHttpServer::makeSelfSignedCertificate(certificates.path(), certificate, key));
        tls.reset(new TestHttpServer(certificate, key));
        TestHttpServer::Reply ok;
        ok.headers << qMakePair(QByteArray("X-Job-Queue-Status"), QByteArray("0"));
        ok.body = "secure body";
        tls->setReply("/ok", ok);
        TestHttpServer::Reply broken;
        broken.status = 500;
        broken.reason = "Internal Server Error";
        tls->setReply("/broken", broken);
    }
    QByteArray tlsUrl(const char* path) const { return tls->url(QString::fromLatin1(path)).toUtf8(); }

    QTemporaryDir certificates;
    std::unique_ptr<TestHttpServer> tls;
};

TEST_F(TaskdHttpsJobTest, CertificateErrorsFailTheJobUnlessTheJobIgnoresThem)
{
    startDaemon();
    retries(0, 1);
    const QByteArray ignoring = create(tlsUrl("/ok"), R"({"validate_ssl":2,"job_timeout":30,"http_headers":{"User-Agent":"mine","X-Own":"kept","X-Time":"10:20"}})");
    const QByteArray verifying = create(tlsUrl("/ok"), R"({"validate_ssl":1})");
    const QByteArray byDirective = create(tlsUrl("/ok"));

    const QVariantMap ok = ended(ignoring);
    EXPECT_EQ(ok.value(QStringLiteral("status")).toInt(), 4);
    const QByteArray output = ok.value(QStringLiteral("output")).toByteArray();
    EXPECT_TRUE(output.startsWith("HTTP/1.1 200 OK\r\n")) << output.constData();
    EXPECT_TRUE(output.endsWith("\r\n\r\nsecure body")) << output.constData();

    const TestHttpServer::Request request = tls->requests().value(0);
    EXPECT_EQ(request.method, QByteArray("POST"));
    EXPECT_EQ(request.header("Host"), "127.0.0.1:" + QByteArray::number(tls->port()));
    EXPECT_EQ(request.header("User-Agent"), QByteArray("Kovo Server Job Queue/2019.0.0"));
    EXPECT_EQ(request.header("X-Kovo-Job-ID"), ignoring);
    EXPECT_EQ(request.header("X-Kovo-Job-Timeout"), QByteArray("30"));
    EXPECT_EQ(request.header("Content-Length"), QByteArray("0"));
    EXPECT_TRUE(request.hasHeader("X-Own"));
    EXPECT_FALSE(request.hasHeader("X-Time")); // a second colon drops the line

    for (const QByteArray& id : {verifying, byDirective}) {
        const QVariantMap refused = ended(id);
        EXPECT_EQ(refused.value(QStringLiteral("status")).toInt(), 13);
        const QString error = refused.value(QStringLiteral("error")).toString();
        EXPECT_TRUE(error.startsWith(QStringLiteral("Job %1 failed. Bad HTTP response 0: ").arg(QString::fromLatin1(id))))
            << error.toStdString();
        EXPECT_GT(error.size(), QStringLiteral("Job %1 failed. Bad HTTP response 0: ").arg(QString::fromLatin1(id)).size());
    }
    EXPECT_EQ(tls->requests().size(), 1);
}

TEST_F(TaskdHttpsJobTest, AJobRetriedLaterRunsAgainAfterItsPause)
{
    startDaemon({{"validate_ssl", "0"}});
    retries(1, 2);
    const QByteArray id = create(tlsUrl("/broken"));
    const QVariantMap row = ended(id);
    EXPECT_EQ(row.value(QStringLiteral("status")).toInt(), 13);
    EXPECT_EQ(tls->requests().size(), 2);
    const QString log = daemon->log();
    EXPECT_TRUE(log.contains(QStringLiteral("Job %1 scheduled for").arg(QString::fromLatin1(id)))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Job %1 resumed").arg(QString::fromLatin1(id))));
    // The pause lies between the two runs.
    const QList<QVariantMap> retries = [&] {
        QList<QVariantMap> rows;
        rows << daemon->row(QStringLiteral("SELECT end_time FROM jobqueue_job_retries WHERE job_id = %1 ORDER BY id LIMIT 1").arg(QString::fromLatin1(id)));
        rows << daemon->row(QStringLiteral("SELECT start_time FROM jobqueue_job_retries WHERE job_id = %1 ORDER BY id DESC LIMIT 1").arg(QString::fromLatin1(id)));
        return rows;
    }();
    const QDateTime firstEnd = QDateTime::fromString(retries.at(0).value(QStringLiteral("end_time")).toString(), Qt::ISODate);
    const QDateTime secondStart = QDateTime::fromString(retries.at(1).value(QStringLiteral("start_time")).toString(), Qt::ISODate);
    EXPECT_GE(firstEnd.secsTo(secondStart), 1) << retries.at(0).value(QStringLiteral("end_time")).toString().toStdString() << " "
                                               << retries.at(1).value(QStringLiteral("start_time")).toString().toStdString();
}

TEST_F(TaskdHttpsJobTest, ARequestOverItsTimeLimitEndsTimedOutAndIsNotRetried)
{
    TestHttpServer::Reply silent;
    silent.mode = TestHttpServer::Reply::Silent;
    tls->setReply("/silent", silent);
    startDaemon({{"validate_ssl", "0"}});
    retries(3, 1);
    const QByteArray id = create(tlsUrl("/silent"), R"({"job_timeout":1})");
    const QVariantMap row = ended(id);
    EXPECT_EQ(row.value(QStringLiteral("status")).toInt(), 7);
    EXPECT_TRUE(row.value(QStringLiteral("output")).toByteArray().isEmpty());
    EXPECT_TRUE(daemon->log().contains(QStringLiteral("has exceeded the job timeout")));
    QThread::msleep(1500);
    EXPECT_EQ(tls->requests().size(), 1);
}

TEST_F(TaskdHttpJobTest, WithoutTheRawMechanismHttpJobsRunOnTheExecutionThread)
{
    startDaemon({{"keep_http_mechanism", "0"}});
    retries(0, 1);
    const QByteArray relative = create("/echo.php");
    const QByteArray absolute = create(scripts.base() + "/status.php?h=0%20fine");
    const QVariantMap row = ended(relative);
    EXPECT_EQ(row.value(QStringLiteral("status")).toInt(), 3);
    EXPECT_TRUE(row.value(QStringLiteral("output")).toByteArray().startsWith("HTTP/1.1 200 OK\r\n"));
    const QJsonObject echoedRequest = echoed(row);
    EXPECT_EQ(echoedRequest.value(QStringLiteral("method")).toString(), QStringLiteral("POST"));
    EXPECT_EQ(echoedRequest.value(QStringLiteral("headers")).toObject().value(QStringLiteral("Host")).toString(),
              QStringLiteral("127.0.0.1:%1").arg(scripts.port()));
    // The execution thread's road keeps no error text for a success.
    const QVariantMap fine = ended(absolute);
    EXPECT_EQ(fine.value(QStringLiteral("status")).toInt(), 4);
    EXPECT_EQ(fine.value(QStringLiteral("error")).toString(), QString());
    EXPECT_TRUE(daemon->log().contains(QStringLiteral("Making a job HTTP request")));
}
} // namespace
