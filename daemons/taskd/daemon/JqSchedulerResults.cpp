// The ends of HTTP jobs: the answer decides the job's status, failures go
// through the retry decision, time-outs complete the job, redirects start it
// again. Called by the loop's raw transport and by the execution thread.
#include "JqScheduler.h"

#include "JobsLocker.h"
#include "JqCliStatusMessage.h"
#include "JqBackend.h"
#include "JqConfig.h"
#include "JqDb.h"
#include "JqEventLoop.h"
#include "JqEventReporter.h"
#include "JqLog.h"
#include "JqRedirect.h"
#include "KException.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>

#include <event2/event.h>

#include <cstring>

namespace
{
JqConfig* config()
{
    return JqConfig::instance();
}

const char kMarker[] = "[output truncated by Kovo Job Queue]";

/// What the retry decision did with a job.
enum class RetryOutcome { Failed, Restarted, Suspended };

/// Deferred completion, owned by its loop timer until it is stored.
struct _complete_job_event
{
    long long id;
    JqJob::Status status;
    QByteArray output;
    QByteArray error;
    bool releaseSuccessors;
};

void eventCompleteJob(void* arg)
{
    auto* record = static_cast<_complete_job_event*>(arg);
    try {
        JqDb::completeJob(long(record->id), record->status, record->output, record->error.constData(),
                          record->error.size(), record->releaseSuccessors);
    } catch (const KException& e) {
        KLOG(JQ, KDebug::KERROR) << "Error completing job" << record->id << ":" << e.what();
        jqTimeout(5, eventCompleteJob, record);
        return;
    }
    delete record;
}

void resumeJob(void* arg)
{
    const long id = long(reinterpret_cast<intptr_t>(arg));
    try {
        JqDb::restartJob(id, true);
        KLOG(JQ, KDebug::KDBG1) << "Job" << qint64(id) << "resumed";
        JqScheduler::newJobs();
    } catch (const KException&) {
    }
}

void wakeUpBackend(void* arg)
{
    auto* backend = static_cast<JqBackend*>(arg);
    if (!backend->removed && !backend->enabled) {
        backend->enabled = true;
        KLOG(JQ, KDebug::KNOTICE) << "Backend server" << backend->url << "enabled";
    }
    wakeUp();
}

/// The job as the database holds it for an event; a failure is logged.
bool loadJob(long id, JqJob& job)
{
    try {
        JqDb::getJob(id, job);
        return true;
    } catch (const KException& e) {
        KLOG(JQ, KDebug::KWARNING) << "Unable to report a job execution failed event." << e.what();
        return false;
    }
}

void reportExecError(long id, const QString& reason)
{
    JqJob job;
    if (!loadJob(id, job))
        return;
    try {
        JqEventReporter::instance()->reportJobExecErrorEvent(job, QString::fromUtf8(job.name), QString::fromUtf8(job.script),
                                                             config()->getStrValue("queue_name"), job.applicationId,
                                                             reason, QString::fromUtf8(job.vars), long(job.scheduleId));
    } catch (const KException& e) {
        KLOG(JQ, KDebug::KWARNING) << "Unable to report a job execution failed event." << e.what();
    }
}

/// Reads "<digit>[ message] in <file> line <n>" and reports the logical
/// failure; the message (trimmed) is returned.
QString reportLogicalError(long id, const QByteArray& value)
{
    static const QRegularExpression format(QStringLiteral("\\d( .*)? in (.*) line (\\d+)"));
    QString message;
    QString file;
    int line = 0;
    const QRegularExpressionMatch match = format.match(QString::fromUtf8(value));
    if (match.hasMatch()) {
        message = match.captured(1).trimmed();
        file = match.captured(2);
        line = match.captured(3).toInt();
    } else {
        KLOG(JQ, KDebug::KWARNING) << "Unable to parse X-Job-Queue-Status header. Invalid format:" << value;
    }
    JqJob job;
    try {
        JqDb::getJob(id, job);
        JqEventReporter::instance()->reportJobLogicalErrorEvent(
            job, QString::fromUtf8(job.name), QString::fromUtf8(job.script), config()->getStrValue("queue_name"),
            job.applicationId, QString::fromUtf8(job.vars), long(job.scheduleId), file, line, message, QString());
    } catch (const KException& e) {
        KLOG(JQ, KDebug::KWARNING) << "Unable to report a logical job execution failed event." << e.what();
    }
    return message;
}

/// The stored output: cut to max_job_output_size kilobytes with the marker.
QByteArray storedOutput(const QByteArray& output)
{
    const int limit = config()->getNumValue("max_job_output_size");
    if (limit > 0 && output.size() > limit * 1024)
        return output.left(limit * 1024) + kMarker;
    return output;
}


/// With `callerCompletes` a job that is not tried again is left running for
/// the caller's own completion: written here first, its end would show a
/// reader one status, output and error text and then change.
RetryOutcome retryOrFail(long id, int retryCount, long long retryTimeout, JqJob::Status status,
                         const QString& output, const QString& error, bool qt, bool callerCompletes = false)
{
    const char* name = qt ? "JqScheduler::httpJobRetryOrFailQt" : "JqScheduler::httpJobRetryOrFail";
    if (qt)
        KLOG(JQ, KDebug::KDBG1) << "httpJobRetryOrFailQt::httpJobRetryOrFail: Job" << qint64(id) << "failed";
    JqBackend* backend = qt ? nullptr : JqScheduler::findBackendByJobId(id);
    const QMap<qint64, int> counts = JqDb::getRetriesCountForJobs({qint64(id)});
    const bool hasRecords = counts.contains(id);
    if (hasRecords)
        JqDb::completeJobRetry(id, status);
    if (!qt)
        KLOG(JQ, KDebug::KDBG1) << "JqScheduler::httpJobRetryOrFail: Job" << qint64(id) << "failed";

    if (backend) {
        JqScheduler::_job_backend.remove(id);
        if (backend->running > 0)
            --backend->running;
        ++backend->failures;
        if (backend->failures >= retryCount && backend->enabled) {
            backend->enabled = false;
            KLOG(JQ, KDebug::KWARNING) << "Backend server" << backend->url << "disabled for 1 minute";
            jqTimeout(60, wakeUpBackend, backend);
        }
        try {
            JqDb::restartJob(id, true);
        } catch (const KException&) {
        }
        JqScheduler::newJobs();
        return RetryOutcome::Restarted;
    }

    if (retryCount < 1) {
        KLOG(JQ, KDebug::KDBG1) << "Retry count is" << retryCount;
        if (!callerCompletes)
            JqScheduler::httpJobFailed(id, status, output, error);
        return RetryOutcome::Failed;
    }
    if (hasRecords && counts.value(id) >= retryCount) {
        KLOG(JQ, KDebug::KDBG1) << QByteArray(name) + ": Job" << qint64(id) << "was retried" << retryCount
                                << "times - Marking it as failed.";
        if (!callerCompletes)
            JqScheduler::httpJobFailed(id, status, output, error);
        return RetryOutcome::Failed;
    }
    JqScheduler::redirection().onJobEnd(id);
    KLOG(JQ, KDebug::KDBG3) << QByteArray(name) + ": Job retry timeout is" << qint64(retryTimeout);
    if (retryTimeout < 1) {
        try {
            JqDb::restartJob(id, true);
        } catch (const KException&) {
        }
        if (!qt)
            JqScheduler::newJobs();
        return RetryOutcome::Restarted;
    }
    try {
        if (!hasRecords)
            JqDb::addFirstJobRetry(id, status);
        JqDb::suspendJob(id);
        if (!qt)
            jqTimeout(int(retryTimeout), resumeJob, reinterpret_cast<void*>(intptr_t(id)));
        KLOG(JQ, KDebug::KDBG1) << "Job" << qint64(id) << "suspended for retry";
    } catch (const KException& e) {
        KLOG(JQ, KDebug::KERROR) << (qt ? "JqScheduler::httpJobRetryOrFailQt JqDb::suspendJob"
                                        : "JqScheduler::httpJobRetryOrFail  JqDb::suspendJob")
                                 << e.what();
    }
    return RetryOutcome::Suspended;
}

JqJob::Status failureStatus(int code)
{
    if (code >= 400 && code <= 499)
        return JqJob::STATUS_BAD_URL;
    if (code == 503 || code == 504)
        return JqJob::STATUS_BACKEND_NOT_RESPONDING;
    return JqJob::STATUS_RUNTIME_FAILURE;
}

// Ends of raw-road jobs waiting for the commit they share; loop thread only.
QVector<JqDb::JobEnd> g_ends;
event* g_storeEnds = nullptr;

void storeEnds(evutil_socket_t, short, void*)
{
    JqScheduler::storeGatheredEnds();
}

/// Keeps a raw-road job's end for the commit it shares with the answers the
/// loop found ready with it; false off the loop thread, where the caller
/// stores it at once.
bool gatherEnd(long id, JqJob::Status status, const QByteArray& output, const QByteArray& error, bool hasError)
{
    if (!jqEventBase() || !jqOnLoopThread())
        return false;
    JqScheduler::redirection().onJobEnd(id);
    // Stored as a single end stores it: an empty text, never NULL.
    g_ends.append({id, status, output, hasError ? error : QByteArray("")});
    if (g_ends.size() > 1)
        return true;
    if (!g_storeEnds)
        g_storeEnds = event_new(jqEventBase(), -1, 0, storeEnds, nullptr);
    // Active now, it runs after the events already active in this pass.
    event_active(g_storeEnds, EV_TIMEOUT, 0);
    return true;
}

/// Completes a raw-road job and wakes the scheduler.
void finish(long id, JqJob::Status status, const QByteArray& received, const QByteArray& error, bool hasError)
{
    KLOG(JQ, KDebug::KDBG1) << "Job" << qint64(id) << "completed";
    const QByteArray output = JqScheduler::shouldStoreJobOutput(status) ? storedOutput(received) : QByteArray();
    if (gatherEnd(id, status, output, error, hasError))
        return;
    const char* errorText = hasError ? error.constData() : nullptr;
    try {
        if (JqScheduler::completeJob(id, status, output, errorText, error.size()))
            JqScheduler::newJobs();
        else
            wakeUp();
    } catch (const std::exception&) {
        JqScheduler::completeJobLater(id, status, output, errorText, error.size());
        wakeUp();
    }
}
} // namespace

JqRedirect& JqScheduler::redirection()
{
    static JqRedirect _job_redirection;
    return _job_redirection;
}

bool JqScheduler::shouldStoreJobOutput(JqJob::Status status)
{
    if (!config()->getBoolValue("store_job_output"))
        return false;
    if (!config()->getBoolValue("store_only_failed_jobs_output"))
        return true;
    return status != JqJob::STATUS_COMPLETED && status != JqJob::STATUS_OK;
}

void JqScheduler::releaseJobSlot(long id)
{
    if (!jqOnLoopThread()) {
        // The back-end table is the loop's.
        jqRunOnLoopThread([id] { releaseJobSlot(id); });
        return;
    }
    JqBackend* backend = findBackendByJobId(id);
    if (!backend)
        return;
    _job_backend.remove(id);
    if (backend->running > 0)
        --backend->running;
    backend->failures = 0;
}

void JqScheduler::httpJobCompletedLibEvent(long id, int retryCount, int retryTimeout, char* bytes, int length)
{
    releaseJobSlot(id);
    const QByteArray received = QByteArray::fromRawData(bytes, length);
    JqJob::Status status = JqJob::STATUS_COMPLETED;
    QByteArray error;
    bool hasError = false;

    if (length < 9 || (std::memcmp(bytes, "HTTP/1.0 ", 9) != 0 && std::memcmp(bytes, "HTTP/1.1 ", 9) != 0)) {
        const QString text = QStringLiteral("Job %1 failed. Bad HTTP response").arg(id);
        KLOG(JQ, KDebug::KWARNING) << text;
        const RetryOutcome outcome = retryOrFail(id, retryCount, retryTimeout, JqJob::STATUS_RUNTIME_FAILURE,
                                                 QString(), QStringLiteral("Bad HTTP response"), false, true);
        if (outcome != RetryOutcome::Failed) {
            wakeUp();
            return;
        }
        reportExecError(id, text);
        finish(id, JqJob::STATUS_RUNTIME_FAILURE, QByteArray(received.constData(), received.size()), error, false);
        return;
    }

    int at = 9;
    while (at < length && bytes[at] == ' ')
        ++at;
    int code = 0;
    const int digits = at;
    while (at < length && bytes[at] >= '0' && bytes[at] <= '9' && at - digits < 9)
        code = code * 10 + (bytes[at++] - '0');
    KLOG(JQ, KDebug::KDBG3) << "job" << qint64(id) << "ended with status" << code;

    if (code >= 301 && code <= 399 && code != 304) {
        const int from = at + 1 < length ? at + 1 : length;
        handleRedirection(id, code, bytes + from, static_cast<unsigned long>(length - from));
        return;
    }
    if (!((code >= 200 && code <= 299) || code == 304)) {
        const QString text = QStringLiteral("Job %1 failed. Bad HTTP response %2").arg(id).arg(code);
        KLOG(JQ, KDebug::KWARNING) << text;
        status = failureStatus(code);
        const RetryOutcome outcome =
            retryOrFail(id, retryCount, retryTimeout, status, QString(), QStringLiteral("Bad HTTP response"), false, true);
        // A job put back to pending stays there: completing it now would
        // undo the restart.
        if (outcome != RetryOutcome::Failed) {
            wakeUp();
            return;
        }
        reportExecError(id, text);
        finish(id, status, QByteArray(received.constData(), received.size()), error, false);
        return;
    }

    static const QByteArray kHeader = "X-Job-Queue-Status: ";
    const int found = received.indexOf(kHeader);
    if (found < 0) {
        KLOG(JQ, KDebug::KDBG2) << "No \"X-Job-Queue-Status\" header received from job" << qint64(id)
                                << ". Completion status will remain UNKNOWN.";
    } else {
        const int first = found + kHeader.size();
        const char v1 = first < length ? bytes[first] : '\0';
        const unsigned char v2 = first + 1 < length ? static_cast<unsigned char>(bytes[first + 1]) : 0;
        const bool ends = first + 1 >= length || v2 <= 32;
        if (v1 == '0' && ends) {
            status = JqJob::STATUS_OK;
        } else if (v1 == '1' && ends) {
            status = JqJob::STATUS_LOGICALLY_FAILED;
            int lineEnd = received.indexOf("\r\n", first);
            if (lineEnd < 0)
                lineEnd = length;
            reportLogicalError(id, received.mid(first, lineEnd - first));
        }
        if (first + 1 < length && v2 == ' ') {
            int end = first + 2;
            while (end < length && bytes[end] != '\r' && bytes[end] != '\n')
                ++end;
            error = QByteArray(bytes + first + 2, end - first - 2);
            hasError = true;
        }
    }
    finish(id, status, QByteArray(received.constData(), received.size()), error, hasError);
}

void JqScheduler::httpJobCompletedFromQt(long id, int retryCount, int retryTimeout, int httpStatus,
                                         QByteArray& output, const QString& error,
                                         const QMap<QByteArray, QByteArray>& headers, bool* retryLater)
{
    *retryLater = false;
    releaseJobSlot(id);
    JqJob::Status status = JqJob::STATUS_COMPLETED;
    if (!((httpStatus >= 200 && httpStatus <= 299) || httpStatus == 304)) {
        const QString text = QStringLiteral("Job %1 failed. Bad HTTP response %2: %3").arg(id).arg(httpStatus).arg(error);
        KLOG(JQ, KDebug::KWARNING) << text;
        status = failureStatus(httpStatus);
        const RetryOutcome outcome =
            retryOrFail(id, retryCount, retryTimeout, status, QString::fromUtf8(output), text, true);
        if (outcome == RetryOutcome::Suspended) {
            *retryLater = true;
            return;
        }
        reportExecError(id, text);
        return;
    }
    KLOG(JQ, KDebug::KDBG1) << "Job" << qint64(id) << "completed";
    QString message;
    const auto header = headers.constFind("X-Job-Queue-Status");
    if (header != headers.constEnd()) {
        if (header.value().startsWith('0')) {
            KLOG(JQ, KDebug::KDBG1) << "Found X-Job-Queue-Status header with value OK";
            status = JqJob::STATUS_OK;
        } else {
            KLOG(JQ, KDebug::KDBG1) << "Found X-Job-Queue-Status header with value FAIL";
            status = JqJob::STATUS_LOGICALLY_FAILED;
            message = reportLogicalError(id, header.value());
        }
    }
    if (shouldStoreJobOutput(status)) {
        output = storedOutput(output);
    } else {
        KLOG(JQ, KDebug::KDBG3) << "Not saving job output due to store_job_output value";
        output.clear();
    }
    const QByteArray errorText = message.toUtf8();
    completeJob(id, status, output, message.isEmpty() ? nullptr : errorText.constData(), errorText.size());
}

bool JqScheduler::completeJob(long id, JqJob::Status status, const QByteArray& output, const char* error, int length)
{
    redirection().onJobEnd(id);
    try {
        JqDb::completeJob(id, status, output, error ? error : "", error ? length : 0, true);
        return true;
    } catch (const KException& e) {
        KLOG(JQ, KDebug::KERROR) << "Error completing job" << qint64(id) << ":" << e.what();
        return false;
    }
}

void JqScheduler::storeGatheredEnds()
{
    QVector<JqDb::JobEnd> ends;
    ends.swap(g_ends);
    if (ends.isEmpty())
        return;
    bool together = false;
    try {
        together = JqDb::completeJobs(ends);
    } catch (const std::exception& e) {
        KLOG(JQ, KDebug::KWARNING) << "Completing" << ends.size() << "jobs in one commit failed, each is stored alone:"
                                   << e.what();
    }
    if (!together) {
        // Nothing of the batch is stored: each end alone, and one that fails
        // again waits for the database rather than leave its job running
        // (a restart would run it once more).
        for (const JqDb::JobEnd& end : qAsConst(ends)) {
            try {
                JqDb::completeJob(end.id, end.status, end.output, end.error.constData(), end.error.size(), true);
            } catch (const std::exception& e) {
                KLOG(JQ, KDebug::KERROR) << "Error completing job" << qint64(end.id) << ":" << e.what();
                completeJobLater(end.id, end.status, end.output, end.error.constData(), end.error.size());
            }
        }
    }
    newJobs();
}

void JqScheduler::completeJobLater(long id, JqJob::Status status, const QByteArray& output, const char* error,
                                   int length)
{
    auto* record = new _complete_job_event{id, status, output, error ? QByteArray(error, length) : QByteArray(), true};
    jqTimeout(5, eventCompleteJob, record);
}

void JqScheduler::httpJobFailed(long id, const JqJob::Status& status, const QString& output, const QString& error)
{
    releaseJobSlot(id);
    redirection().onJobEnd(id);
    KLOG(JQ, KDebug::KDBG1) << "Job" << qint64(id) << "failed";
    try {
        JqDb::failJob(id, true, status, output, error);
    } catch (const KException&) {
    }
    wakeUp();
}

bool JqScheduler::httpJobRetryOrFail(long id, int retryCount, long long retryTimeout, const JqJob::Status& status,
                                     const QString& output, const QString& error)
{
    return retryOrFail(id, retryCount, retryTimeout, status, output, error, false) == RetryOutcome::Suspended;
}

bool JqScheduler::httpJobRetryOrFailQt(long id, int retryCount, long long retryTimeout, const JqJob::Status& status,
                                       const QString& output, const QString& error)
{
    return retryOrFail(id, retryCount, retryTimeout, status, output, error, true) == RetryOutcome::Suspended;
}

void JqScheduler::httpJobTimeout(long id)
{
    releaseJobSlot(id);
    KLOG(JQ, KDebug::KDBG1) << "Job" << qint64(id) << "timeout";
    completeJob(id, JqJob::STATUS_TIMEOUT, QByteArray(), nullptr, 0);
    wakeUp();
}

void JqScheduler::httpJobTimeoutQt(long id)
{
    releaseJobSlot(id);
    KLOG(JQ, KDebug::KDBG1) << "Job" << qint64(id) << "timeout";
    completeJob(id, JqJob::STATUS_TIMEOUT, QByteArray(), nullptr, 0);
}

void JqScheduler::cliJobTimeout(long id)
{
    completeJob(id, JqJob::STATUS_TIMEOUT, QByteArray(), nullptr, 0);
}

void JqScheduler::cliJobCompleted(const JqJob& job, int retryCount, int retryTimeout, QProcess::ProcessError error,
                                  int exitCode, QByteArray& output, const QString& errorText, bool* retryLater,
                                  const QList<JqCliStatusMessage*>& messages)
{
    *retryLater = false;
    // Of each kind the last message counts, and only when it is this job's.
    const JqCliLogicalResultMsg* failure = nullptr;
    const JqCliLogicalResultMsg* success = nullptr;
    for (const JqCliStatusMessage* message : messages) {
        if (message->msgType == JqCliStatusMessage::LogicalFailure)
            failure = static_cast<const JqCliLogicalResultMsg*>(message);
        else if (message->msgType == JqCliStatusMessage::LogicalSuccess)
            success = static_cast<const JqCliLogicalResultMsg*>(message);
    }
    if (failure && failure->jobId != job.id)
        failure = nullptr;
    if (success && success->jobId != job.id)
        success = nullptr;

    const long id = long(job.id);
    const QString script = QString::fromUtf8(job.script);
    JqJob::Status status;
    QString text;
    if (error == QProcess::UnknownError && failure) {
        status = JqJob::STATUS_LOGICALLY_FAILED;
        text = QStringLiteral("Job %1 logically failed with msg: %2").arg(job.id).arg(failure->reason);
    } else if (error == QProcess::UnknownError && exitCode == 0) {
        if (shouldStoreJobOutput(JqJob::STATUS_COMPLETED)) {
            const qint64 limit = config()->getNumValue("max_job_output_size");
            if (limit > 0 && output.size() > limit * 1024) {
                output.truncate(int(limit * 1024));
                output.append(kMarker);
            }
        } else {
            KLOG(JQ, KDebug::KDBG3) << "Not saving job output due to store_job_output value";
            output.clear();
        }
        if (success) {
            KLOG(JQ, KDebug::KDBG1) << "Job" << job.id << "completed with OK message";
            status = JqJob::STATUS_OK;
        } else {
            KLOG(JQ, KDebug::KDBG1) << "Job" << job.id << "completed";
            status = JqJob::STATUS_COMPLETED;
        }
        completeJob(id, status, output, nullptr, 0);
        return;
    } else if (error == QProcess::UnknownError) {
        status = job.type == JqJob::TYPE_PHP_CLI && exitCode == 1 && output.startsWith("Could not open input file")
            ? JqJob::STATUS_BAD_URL
            : JqJob::STATUS_RUNTIME_FAILURE;
        text = QStringLiteral("Job %1 failed. Bad exit code %2: %3")
                   .arg(job.id)
                   .arg(exitCode)
                   .arg(errorText.isEmpty() ? QString::fromUtf8(output) : errorText);
    } else if (error == QProcess::FailedToStart) {
        status = JqJob::STATUS_FAILED_TO_START;
        text = QStringLiteral("Job cli command '%1' failed to start. %2").arg(script, errorText);
    } else {
        status = JqJob::STATUS_RUNTIME_FAILURE;
        text = QStringLiteral("Job cli command '%1' failed. %2").arg(script, errorText);
    }
    KLOG(JQ, KDebug::KWARNING) << text;

    if (failure) {
        const QByteArray reason = failure->reason.toUtf8();
        completeJob(id, status, output, reason.constData(), reason.size());
        JqJob loaded;
        try {
            JqDb::getJob(id, loaded);
            JqEventReporter::instance()->reportJobLogicalErrorEvent(
                loaded, QString::fromUtf8(loaded.name), QString::fromUtf8(loaded.script),
                config()->getStrValue("queue_name"), loaded.applicationId, QString::fromUtf8(loaded.vars),
                long(loaded.scheduleId), failure->filename, failure->line, failure->reason, QString());
        } catch (const KException& e) {
            KLOG(JQ, KDebug::KWARNING) << "Unable to report a logical error event." << e.what();
        }
        return;
    }
    if (httpJobRetryOrFailQt(id, retryCount, retryTimeout, status, QString::fromUtf8(output), text)) {
        *retryLater = true;
        return;
    }
    JqJob loaded;
    try {
        JqDb::getJob(id, loaded);
        JqEventReporter::instance()->reportJobExecErrorEvent(loaded, QString::fromUtf8(loaded.name),
                                                             QString::fromUtf8(loaded.script),
                                                             config()->getStrValue("queue_name"), loaded.applicationId,
                                                             text, QString::fromUtf8(loaded.vars),
                                                             long(loaded.scheduleId));
    } catch (const KException& e) {
        KLOG(JQ, KDebug::KWARNING) << "Unable to report a job execution event." << e.what();
    }
}

void JqScheduler::handleRedirection(long id, int status, const char* text, unsigned long length)
{
    const QByteArray location = JqRedirect::parse(text, length);
    handleRedirection(id, status, QUrl(QString::fromUtf8(location), QUrl::TolerantMode));
}

void JqScheduler::handleRedirection(long id, int status, const QUrl& url)
{
    QList<JqJob> jobs;
    JqJob loaded;
    JqDb::getJob(id, loaded);
    jobs.append(loaded);
    applyQueueSettings(jobs, JqDb::getQueues());
    JqJob& job = jobs.first();
    try {
        redirection().updateJob(job, status, url);
        doHandleRedirection(job);
    } catch (const KException& e) {
        redirection().onJobEnd(id);
        KLOG(JQ, KDebug::KERROR) << "Redirection error: (jobId=" << qint64(id) << ") " << e.what();
    }
}

void JqScheduler::doHandleRedirection(JqJob& job)
{
    KLOG(JQ, KDebug::KDBG1) << "JqScheduler::RedirectJob: Job" << job.id;
    JqDb::JobsLocker locker;
    if (!locker.isLocked())
        throw KException("Locked on JqScheduler::doHandleRedirection()");
    if (!doStartNextJobs({job}, locker, true)) {
        KLOG(JQ, KDebug::KDBG1) << "Redirect Job failed on start: Job" << job.id;
        throw KException("Redirect Job failed on start");
    }
    locker.release();
}
