// The raw HTTP request of a job and the reading of a redirect's landing URL.
#include "JqBackend.h"
#include "JqJob.h"
#include "JqLog.h"
#include "JqRedirect.h"
#include "KException.h"
#include "TestLogCapture.h"

#include <gtest/gtest.h>

namespace
{
JqJob job(JqJob::Type type, const QByteArray& script, const QByteArray& vars = QByteArray(),
          const QByteArray& headers = QByteArray())
{
    JqJob j;
    j.id = 42;
    j.type = type;
    j.script = script;
    j.vars = vars;
    j.httpHeaders = headers;
    j.timeout = 60;
    j.status = JqJob::STATUS_RUNNING;
    return j;
}

const QByteArray kFixed = "\r\nConnection: close\r\nAccept: */*\r\nX-Kovo-Job-ID: 42\r\nX-Kovo-Job-Timeout: 60"
                          "\r\nUser-Agent: Kovo Server Job Queue/2019.0.0\r\n";

TEST(JqHttpRequestTest, RequestTextsByJobKind)
{
    struct Case
    {
        JqJob job;
        QByteArray expected;
    };
    JqJob redirected = job(JqJob::TYPE_HTTP_ABSOLUTE, "http://first/a.php");
    redirected.redirectUrl = "http://second:81/b.php";
    const Case cases[] = {
        // A relative job names no host: the Host value is a colon and 80.
        {job(JqJob::TYPE_HTTP, "/jobs/run.php"), "GET /jobs/run.php HTTP/1.0\r\nHost: :80" + kFixed + "\r\n"},
        // The target is sent encoded; the fragment stays with the client.
        {job(JqJob::TYPE_HTTP_ABSOLUTE, "http://h.example:8080/a%20b?x=1#top"),
         "GET /a%20b?x=1 HTTP/1.0\r\nHost: h.example:8080" + kFixed + "\r\n"},
        {job(JqJob::TYPE_HTTP_ABSOLUTE, "http://h.example"), "GET / HTTP/1.0\r\nHost: h.example:80" + kFixed + "\r\n"},
        {job(JqJob::TYPE_HTTP, "/p.php", "{\"a\":1}", "X-One: 1\r\n"),
         "POST /p.php HTTP/1.0\r\nHost: :80\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 7"
             + kFixed + "X-One: 1\r\n\r\n{\"a\":1}"},
        {redirected, "GET /b.php HTTP/1.0\r\nHost: second:81" + kFixed + "\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(JqBackend::prepareRequest(c.job), c.expected) << c.job.script.constData();
}

TEST(JqHttpRequestTest, TheLandingUrlIsTheFirstLocationValue)
{
    struct Case
    {
        QByteArray answer;
        QByteArray location;
    };
    const Case cases[] = {
        {"Found\r\nLocation: http://a/b\r\nX: y\r\n\r\n", "http://a/b"},
        {"Found\r\nLocation:http://a/b\r\n\r\n", "ttp://a/b"}, // the character after the colon is skipped
        {"Found\r\nlocation: http://a/b\r\n\r\n", ""},
        {"Found\r\nLocation: http://a/b", ""}, // no line end
        {"Found\r\nLocation:", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(JqRedirect::parse(c.answer.constData(), c.answer.size()), c.location) << c.answer.constData();
}

TEST(JqHttpRequestTest, ALandingUrlIsCompletedFromTheScriptAndSetsTheJobType)
{
    struct Case
    {
        QByteArray script;
        QByteArray landing;
        QByteArray target;
        JqJob::Type type;
    };
    const Case cases[] = {
        {"http://h:8080/start.php", "/next.php", "http://h:8080/next.php", JqJob::TYPE_HTTP_ABSOLUTE},
        {"http://h/start.php", "https://secure/x", "https://secure/x", JqJob::TYPE_HTTPS},
        {"https://h/start.php", "HTTP://plain:81/y", "http://plain:81/y", JqJob::TYPE_HTTP_ABSOLUTE},
        // A relative job's relative landing URL stays for its back-end.
        {"/start.php", "/next.php", "/next.php", JqJob::TYPE_HTTP},
    };
    for (const Case& c : cases) {
        JqRedirect redirect;
        JqJob j = job(c.script.startsWith('/') ? JqJob::TYPE_HTTP : JqJob::TYPE_HTTP_ABSOLUTE, c.script);
        redirect.updateJob(j, 302, QUrl(QString::fromUtf8(c.landing), QUrl::TolerantMode));
        EXPECT_EQ(j.redirectUrl, c.target) << c.landing.constData();
        EXPECT_EQ(j.type, c.type) << c.landing.constData();
        EXPECT_EQ(j.script, c.script);
        EXPECT_TRUE(redirect.isRedirecting(42));
        redirect.onJobEnd(42);
        EXPECT_FALSE(redirect.isRedirecting(42));
    }
}

TEST(JqHttpRequestTest, TheRedirectPathKeepsTheUrlsAsWritten)
{
    struct Case
    {
        QByteArray script;
        QString first;
        QString second;
        QString path;
    };
    // Markers and percent signs in either URL are text, never places to fill.
    const Case cases[] = {
        {"http://h/pct%2Fx?y=%1A", QStringLiteral("http://h/ok"), QStringLiteral("http://h/end?z=%2F"),
         QStringLiteral("http://h/pct%2Fx?y=%1A (302)  =>  http://h/ok (301)  =>  http://h/end?z=%2F")},
        {"http://h/%%/a%2", QStringLiteral("http://h/b%2Fc"), QStringLiteral("http://h/d"),
         QStringLiteral("http://h/%%/a%2 (302)  =>  http://h/b%2Fc (301)  =>  http://h/d")},
        {"http://h/plain", QStringLiteral("http://h/ok"), QStringLiteral("http://h/end"),
         QStringLiteral("http://h/plain (302)  =>  http://h/ok (301)  =>  http://h/end")},
    };
    const KDebug::StreamId saved = JQ;
    for (const Case& c : cases) {
        TestLogCapture log;
        JQ = log.id();
        JqRedirect redirect;
        JqJob j = job(JqJob::TYPE_HTTP_ABSOLUTE, c.script);
        redirect.updateJob(j, 302, QUrl(c.first));
        redirect.updateJob(j, 301, QUrl(c.second));
        redirect.onJobEnd(42);
        JQ = saved;
        const QStringList lines = log.linesWith(QStringLiteral("Job 42 Done."));
        ASSERT_EQ(lines.size(), 1) << log.text().toStdString();
        // The line ends in the blank the log puts after each item.
        EXPECT_TRUE(
            lines.first().endsWith(QStringLiteral("Job 42 Done. Redirecion path= ") + c.path + QLatin1Char(' ')))
            << lines.first().toStdString();
    }
}
} // namespace
