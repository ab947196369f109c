/*
 * Follows HTTP redirects of running jobs. updateJob checks the landing URL, fills in what it lacks
 * from the job's script, stores it in the job and records the hop; for a refused URL it has the
 * job failed before the exception goes on to the caller. Hops are kept by job id until onJobEnd
 * logs the path and forgets it, which gives a rerun a fresh count. One mutex guards the table and
 * its log times.
 */
#include "JqRedirect.h"

#include "JqConfig.h"
#include "JqDb.h"
#include "JqEventReporter.h"
#include "JqJob.h"
#include "JqLog.h"
#include "KException.h"

#include <cstring>

namespace
{
// A job's first redirect makes _hops 1 and the fifth makes it 5; the check runs before a hop is
// recorded, so the sixth is the one refused.
const int kMaxHops = 5;
// Compared with >, so 36000000 ms, exactly ten hours, is the first elapsed time that logs again.
const int kLogEveryMs = 35999999;
} // namespace

const QString JqRedirect::ActiveRedirections::RedirectionsDetails::_pathDelim = QStringLiteral(" => ");

// One pass of arg(): a URL may itself hold "%1" or "%2F".
JqRedirect::ActiveRedirections::RedirectionsDetails::RedirectionsDetails(const QString& from, const QString& to,
                                                                         int status, int logId)
    : _hops(1)
    , _path(QStringLiteral("%1 (%2) %3 %4").arg(from, QString::number(status), _pathDelim, to))
    , _logId(logId)
{
    _timer.start();
}

void JqRedirect::ActiveRedirections::RedirectionsDetails::update(const QString& to, int status)
{
    _timer.restart();
    // A 302 from a to b followed by a 301 to c reads "a (302)  =>  b (301)  =>  c"; the spaces of
    // the format add to those of the delimiter.
    _path += QStringLiteral(" (%1) %2 %3").arg(QString::number(status), _pathDelim, to);
    ++_hops;
}

bool JqRedirect::ActiveRedirections::RedirectionsDetails::verifyPathLen() const
{
    return _hops < kMaxHops;
}

bool JqRedirect::ActiveRedirections::LogDetails::shouldLog(int logId) const
{
    const auto found = _lastLogged.constFind(logId);
    if (found == _lastLogged.constEnd())
        return true;
    // Times of day: the elapsed time counts modulo a day.
    int elapsed = found.value().msecsTo(QTime::currentTime());
    // Last logged at 20:00 and asked at 07:00, msecsTo gives -46800000; a day added makes
    // 39600000, eleven hours, so the line is due.
    if (elapsed < 0)
        elapsed += 24 * 3600 * 1000;
    return elapsed > kLogEveryMs;
}

void JqRedirect::ActiveRedirections::LogDetails::log(const QString& text, int logId)
{
    if (shouldLog(logId)) {
        KLOG(JQ, KDebug::KDBG1) << text;
        // The time is kept just for lines logged at KDBG1, so the quieter ones do not push the
        // next one back. The lock that remove() holds guards the map.
        _lastLogged.insert(logId, QTime::currentTime());
    } else {
        KLOG(JQ, KDebug::KDBG3) << text;
    }
}

JqRedirect::ActiveRedirections::~ActiveRedirections()
{
    qDeleteAll(_details);
}

void JqRedirect::ActiveRedirections::update(JqJob& job, int status, const QString& from, const QString& to)
{
    QMutexLocker lock(&_mutex);
    RedirectionsDetails* details = _details.value(job.id, nullptr);
    if (details)
        details->update(to, status);
    else
        _details.insert(job.id, new RedirectionsDetails(from, to, status, int(job.scheduleId)));
}

void JqRedirect::ActiveRedirections::verifyPathLen(long id)
{
    QMutexLocker lock(&_mutex);
    const RedirectionsDetails* details = _details.value(id, nullptr);
    if (details && !details->verifyPathLen())
        throw KException(QStringLiteral("Redirection path exceeds %1 hops allowed.\n Path='%2'")
                             .arg(QString::number(kMaxHops), details->path()));
}

void JqRedirect::ActiveRedirections::remove(long id)
{
    QMutexLocker lock(&_mutex);
    if (_details.isEmpty())
        return;
    // take() moves ownership out of the hash, so the details are deleted here once their path is
    // logged.
    RedirectionsDetails* details = _details.take(id);
    if (!details)
        return;
    _log.log(QStringLiteral("Job %1 Done. Redirecion path= %2").arg(QString::number(id), details->path()),
             details->logId());
    delete details;
}

bool JqRedirect::ActiveRedirections::contains(long id)
{
    QMutexLocker lock(&_mutex);
    return _details.contains(id);
}

QByteArray JqRedirect::parse(const char* text, unsigned long length)
{
    // Bounded by the given length: the answer is not NUL-terminated.
    const QByteArray answer = QByteArray::fromRawData(text, int(length));
    const int at = answer.indexOf("Location:");
    if (at < 0)
        return QByteArray();
    // Steps over the nine characters of "Location:" and one space: found at 17, the value starts
    // at 27 and runs to the CR LF.
    const int start = at + 10;
    if (start >= answer.size())
        return QByteArray();
    const int end = answer.indexOf("\r\n", start);
    if (end < 0)
        return QByteArray();
    // A copy, as answer only borrows the caller's buffer.
    return QByteArray(text + start, end - start);
}

void JqRedirect::validateTargetUrl(const JqJob& job, const QUrl& url)
{
    if (job.status != JqJob::STATUS_RUNNING)
        throw KException(QStringLiteral("Job %1 is no longer running").arg(job.id));
    _active.verifyPathLen(long(job.id));
    if (url.isEmpty())
        throw KException("The server reply does not contain the redirection landing URL.");
    if (!url.isValid())
        throw KException(QStringLiteral("Redirect landing url '%1' is invalid").arg(url.toString()));
    // A relative URL has no scheme to check yet; updateJob completes it from the script.
    if (url.isRelative())
        return;
    const QString scheme = url.scheme().toUpper();
    if (scheme != QLatin1String("HTTP") && scheme != QLatin1String("HTTPS"))
        throw KException(QStringLiteral("Invalid URL scheme %1").arg(url.toString()));
}

void JqRedirect::updateJob(JqJob& job, int status, QUrl url)
{
    try {
        validateTargetUrl(job, url);
        // A landing URL of /b for a script on host app, port 8080 over http becomes an http URL
        // for /b on that host and port, and the job becomes TYPE_HTTP_ABSOLUTE. A script without a
        // scheme leaves the scheme empty, which is the TYPE_HTTP case below.
        if (url.isRelative() || url.host().isEmpty()) {
            const QUrl script(QString::fromUtf8(job.script), QUrl::TolerantMode);
            if (url.scheme().isEmpty())
                url.setScheme(script.scheme());
            if (url.host().isEmpty())
                url.setHost(script.host());
            if (url.port() < 1 && script.port() >= 1)
                url.setPort(script.port());
        }
        job.redirectUrl = url.toString().toLocal8Bit();
        const QString scheme = url.scheme().toUpper();
        if (scheme == QLatin1String("HTTP"))
            job.type = JqJob::TYPE_HTTP_ABSOLUTE;
        else if (scheme == QLatin1String("HTTPS"))
            job.type = JqJob::TYPE_HTTPS;
        else
            // A relative landing URL of a relative job: the same back-end
            // serves it.
            job.type = JqJob::TYPE_HTTP;
        _active.update(job, status, QString::fromUtf8(job.script), url.toString());
    } catch (const KException& e) {
        handleError(job, e.what());
        throw;
    }
}

void JqRedirect::handleError(const JqJob& job, const char* message)
{
    const QString reason = QString::fromUtf8(message);
    // Exceptions end in a log line here, because one that escaped would replace the exception
    // updateJob is about to rethrow.
    try {
        JqEventReporter::instance()->reportJobExecErrorEvent(
            job, QString::fromUtf8(job.name), QString::fromUtf8(job.script),
            JqConfig::instance()->getStrValue("queue_name"), job.applicationId, reason, QString::fromUtf8(job.vars),
            long(job.scheduleId));
        JqDb::failJob(long(job.id), job.hasSuccessors, JqJob::STATUS_BAD_URL, QString(), reason);
    } catch (const KException& e) {
        KLOG(JQ, KDebug::KWARNING) << "Failed to report on redirecton error: (jobId=" << job.id << ") " << e.what();
    }
}

void JqRedirect::onJobEnd(long id)
{
    _active.remove(id);
}
