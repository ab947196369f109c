/*
 * Turns one JSON request body into a command and its JSON reply. process() has the parser fill
 * _json, looks cmd up in kCommands and calls the handler, which takes its arguments from _json and
 * leaves its reply in _response. A creation may instead be queued in _deferred, stored later by
 * storeDeferred() and answered through answerStored(). The calls share these statics without a
 * lock, so they must not overlap. A KException that leaves a handler becomes an internal-error
 * reply, while failures it catches itself become ordinary replies such as false.
 */
#include "JqRequest.h"

#include "JqConfig.h"
#include "JqDb.h"
#include "JqEventLoop.h"
#include "JqExecutionOptions.h"
#include "JqHelpers.h"
#include "JqInsightsDb.h"
#include "JqJsonParser.h"
#include "JqLog.h"
#include "JqRule.h"
#include "JqScheduler.h"
#include "JqSocketServer.h"
#include "JqStoreHelpers.h"
#include "JsonException.h"
#include "KDeploymentInfo.h"
#include "KException.h"
#include "KovoServerInfo.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QUrl>

#include <cstring>
#include <memory>

namespace
{
// Its texts point into the body given to process(), so whatever outlives the request has to be
// copied out, which text() and toByteArray() do.
JqJsonParser _json;
// process() hands out a pointer into this buffer, so a reply holds until the next call that
// changes it.
QByteArray _response;
JqConfig* _config = nullptr;
std::unique_ptr<KDeploymentInfo> _deplInfo;
// When the program was loaded: getStatistics reports it as the start time.
const QDateTime startupTime = QDateTime::currentDateTime();
// Creations kept for storeDeferred, while the caller of process allows it.
bool _mayDefer = false;
// _mayDefer is the caller's permission for the running request; _didDefer is createJob's sign that
// it made use of it. _deferred outlives the request and is emptied by storeDeferred().
bool _didDefer = false;
QVector<JqDb::NewJob> _deferred;

// A handler has no arguments and no result: _json and _response carry both.
struct Command {
    const char* name;
    void (*handler)();
};

void createHttpJob()
{
    JqRequest::createJob(JqJob::TYPE_HTTP);
}

void createCliJob()
{
    JqRequest::createJob(JqJob::TYPE_CLI);
}

void createPHPCliJob()
{
    JqRequest::createJob(JqJob::TYPE_PHP_CLI);
}

// Searched in this order; a name matches only in full, byte for byte.
const Command kCommands[] = {
    {"createHttpJob", createHttpJob},
    {"createCliJob", createCliJob},
    {"createPHPCliJob", createPHPCliJob},
    {"getJobStatus", JqRequest::getJobStatus},
    {"getJobInfo", JqRequest::getJobInfo},
    {"getJobsList", JqRequest::getJobsList},
    {"getDependentJobs", JqRequest::getDependentJobs},
    {"isSuspended", JqRequest::isSuspended},
    {"suspendQueue", JqRequest::suspendQueue},
    {"resumeQueue", JqRequest::resumeQueue},
    {"createQueue", JqRequest::createQueue},
    {"getQueues", JqRequest::getQueues},
    {"deleteQueue", JqRequest::deleteQueue},
    {"removeJob", JqRequest::removeJob},
    {"abortJob", JqRequest::abortJob},
    {"restartJob", JqRequest::restartJob},
    {"getStatistics", JqRequest::getStatistics},
    {"getConfig", JqRequest::getConfig},
    {"retroAnalyzeStats", JqRequest::retroAnalyzeStats},
    {"reloadConfig", JqRequest::reloadConfig},
    {"getApplications", JqRequest::getApplications},
    {"getSchedulingRules", JqRequest::getSchedulingRules},
    {"getSchedulingRule", JqRequest::getSchedulingRule},
    {"deleteSchedulingRule", JqRequest::deleteSchedulingRule},
    {"runNowSchedulingRule", JqRequest::runNowSchedulingRule},
    {"suspendSchedulingRule", JqRequest::suspendSchedulingRule},
    {"resumeSchedulingRule", JqRequest::resumeSchedulingRule},
    {"updateSchedulingRule", JqRequest::updateSchedulingRule},
};

// [[noreturn]] tells the compiler that control ends here, so initialStatus can leave its result
// unset on the path that ends in fail().
[[noreturn]] void fail(const char* message)
{
    throw KException(QString::fromLatin1(message));
}

/// A command on one job fails, logged, without its job_id.
void requireJobId(qint64 jobId, const char* command)
{
    // 0 is the value the parser's record starts with, so a missing job_id and an explicit 0 are
    // refused alike.
    if (jobId != 0)
        return;
    const QString message = QStringLiteral("Got %1 request without job_id").arg(QLatin1String(command));
    KLOG(JQ, KDebug::KWARNING) << message;
    throw KException(message);
}

/// A command on one rule fails, logged, without its rule_id.
void requireRuleId(qint64 ruleId, const char* command)
{
    if (ruleId != 0)
        return;
    const QString message = QStringLiteral("Got %1 request without rule_id").arg(QLatin1String(command));
    KLOG(JQ, KDebug::KWARNING) << message;
    throw KException(message);
}

// Copies the text out of the request buffer. None and an empty string both come out empty, so
// callers that must tell them apart ask isNone() as well.
QByteArray text(const JqText& value)
{
    return value.isNone() ? QByteArray() : value.toByteArray();
}

/// The kind of job a script names: HTTPS by its parsed scheme, else an HTTP
/// job on a relative or an absolute URL.
JqJob::Type scriptKind(const QByteArray& script)
{
    // A path such as /a.php has no scheme and is TYPE_HTTP, an absolute http URL is
    // TYPE_HTTP_ABSOLUTE, and a scheme written HTTPS counts as https because it is lowered first.
    const QUrl url(QString::fromUtf8(script), QUrl::TolerantMode);
    if (!url.isValid())
        fail("Bad script URL");
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return JqJob::TYPE_HTTPS;
    return url.isRelative() ? JqJob::TYPE_HTTP : JqJob::TYPE_HTTP_ABSOLUTE;
}

/// The job type a request ends with: HTTPS only for a requested HTTP job
/// whose parsed scheme is https, so a command line that mentions a URL stays
/// a command line.
JqJob::Type finalType(JqJob::Type requested, const QByteArray& script)
{
    if (requested != JqJob::TYPE_HTTP)
        return requested;
    return scriptKind(script);
}

/// Moves `t` on to a rule's next run: an interval text starts with its unit
/// letter, anything else is a cron-like schedule. Throws KException for a
/// text that is neither.
void nextRun(const QByteArray& schedule, QDateTime& t)
{
    // at(0) needs a non-empty array, so an empty text is given a zero byte, which sends it to the
    // cron parser. A text such as "0 3 * * *" starts with no unit letter and goes there too.
    const char first = schedule.isEmpty() ? '\0' : schedule.at(0);
    if (first == 'S' || first == 'M' || first == 'D' || first == 'H')
        JqScheduler::scheduleIntervalJob(schedule, t, false);
    else
        JqScheduler::scheduleCronJob(schedule, t, false);
}

/// The first run time in seconds since the epoch and the schedule text kept
/// with the job.
qint64 runTime(QByteArray& scheduleText)
{
    // The texts are NUL-terminated in the request buffer; each is measured
    // itself, as both may be given.
    const char* schedule = _json.schedule;
    const char* interval = _json.interval;
    // A cron schedule counts when it is non-empty and no interval is given; an interval wins over
    // both schedule and schedule_time. With neither, the plain schedule_time is the run time, and
    // 0 means that the job is not scheduled.
    if (schedule && *schedule && !interval) {
        QDateTime t;
        // Reduced to its low 32 bits; a result of 0 counts as not given, and the schedule is then
        // counted from the store's time.
        const quint32 given = quint32(_json.scheduleTime);
        if (given != 0)
            t = QDateTime::fromSecsSinceEpoch(qint64(given));
        else
            t = JqDb::getTime();
        if (!t.isValid()) {
            KLOG(JQ, KDebug::KWARNING) << "Job has bad 'schedule_time' -" << quint64(given) << ".";
            fail("Job has bad 'schedule_time'");
        }
        scheduleText = QByteArray(schedule);
        try {
            // t goes in as the starting point and comes back as the first run. The parser's own
            // message is replaced by a fixed one, whereas an error in an interval below goes up
            // with its own text.
            JqScheduler::scheduleCronJob(scheduleText, t, false);
        } catch (const KException&) {
            KLOG(JQ, KDebug::KWARNING) << "Job has bad 'schedule'";
            fail("Job has bad 'schedule'");
        }
        return t.toSecsSinceEpoch();
    }
    if (interval) {
        QDateTime t = JqDb::getTime();
        scheduleText = QByteArray(interval);
        JqScheduler::scheduleIntervalJob(scheduleText, t, false);
        return t.toSecsSinceEpoch();
    }
    return _json.scheduleTime;
}

/// The initial status from the run time and the predecessor; the
/// predecessor is dropped when it does not exist or was removed.
JqJob::Status initialStatus(qint64 runAt, long& predecessor)
{
    if (runAt != 0) {
        if (predecessor > 0) {
            KLOG(JQ, KDebug::KWARNING) << "Scheduled job cannot have 'predecessor'";
            fail("Scheduled job cannot have 'predecessor'");
        }
        return JqJob::STATUS_SCHEDULED;
    }
    if (predecessor < 1)
        return JqJob::STATUS_PENDING;
    int status;
    try {
        status = JqDb::getJobStatus(predecessor);
    } catch (const KException&) {
        predecessor = 0;
        return JqJob::STATUS_PENDING;
    }
    JqJob::Status result;
    if (status == JqJob::STATUS_COMPLETED) {
        result = JqJob::STATUS_PENDING;
    } else if (jqFailedStatus(status)) {
        // The new job is still stored, already in its final failed state, which is why createJob
        // gives it an end time.
        result = JqJob::STATUS_PREDECESSOR_FAILED;
    } else if (status == JqJob::STATUS_REMOVED) {
        predecessor = 0;
        result = JqJob::STATUS_PENDING;
    } else if (status == JqJob::STATUS_SCHEDULED) {
        KLOG(JQ, KDebug::KWARNING) << "Job cannot depend on scheduled job";
        fail("Job cannot depend on scheduled job");
    } else {
        result = JqJob::STATUS_WAITING_PREDECESSOR;
    }
    KLOG(JQ, KDebug::KDBG1) << "New job's predecessor has status" << status << ". The new job status will be"
                            << int(result) << ".";
    return result;
}

long applicationId(JqJob::Type type, const QByteArray& script)
{
    // -1 stands for an application id the request did not give, and is also the answer when none
    // is looked up: the lookup is made just for jobs with a schedule or an interval, and once
    // init() has set _deplInfo.
    if (_json.appId != -1)
        return long(_json.appId);
    if (!_json.schedule && !_json.interval)
        return -1;
    if (!_deplInfo)
        return -1;
    _deplInfo->update();
    const QString name = QString::fromUtf8(script);
    const KDeploymentInfo::AppInfo app = (type == JqJob::TYPE_PHP_CLI || type == JqJob::TYPE_CLI)
        ? _deplInfo->getAppInfoBySubPath(name)
        : _deplInfo->getAppInfoBySubUrl(name);
    return app.id;
}
} // namespace

namespace
{
/// The reply to a creation and what follows a stored job.
void answerCreation(const JqDb::NewJob& job)
{
    // The client tells the outcomes apart by JSON type: a number such as 42 is the new job's id, a
    // string is the reason of the failure.
    if (!job.error.isEmpty()) {
        const QByteArray message = job.error.toLatin1();
        KLOG(JQ, KDebug::KERROR) << message;
        _response = jsonString(message);
        return;
    }
    KLOG(JQ, KDebug::KDBG1) << "Created new job" << qint64(job.id);
    _response = QByteArray::number(qint64(job.id));
    // The job is on disk and its id is the reply whatever happens to the
    // wake-up (it reopens a closed store): the scheduler's own rounds find
    // the job, and a deferred reply has no request handler to catch for it.
    try {
        // A job that waits for its predecessor, or failed with it, has nothing to start now and
        // wakes nobody.
        if (job.status == JqJob::STATUS_SCHEDULED)
            jqReschedule();
        else if (job.status == JqJob::STATUS_PENDING)
            JqScheduler::newJobs();
    } catch (const std::exception& e) {
        KLOG(JQ, KDebug::KERROR) << "Cannot wake the scheduler for job" << qint64(job.id) << "-" << e.what();
    }
}
} // namespace

void JqRequest::init(JqConfig* config)
{
    _config = config;
    const KovoServerInfo serverInfo(config->installDir(), QString());
    _deplInfo.reset(new KDeploymentInfo(serverInfo, JQ, QStringLiteral("JqRequest")));
}

// There are four outcomes. True: *reply points into _response. False with *deferred set: the
// answer comes later through storeDeferred and answerStored. False with *reply written: an error
// text on the heap, which the caller now owns and frees with delete[]. False with nothing written:
// no reply at all, so the caller has to preset *reply to tell this from the error case.
bool JqRequest::process(char* body, int length, const char** reply, int* replyLength, bool* deferred)
{
    if (deferred)
        *deferred = false;
    try {
        // The body is decoded in place, so it must be writable and stay untouched until the
        // handler has returned.
        _json.parse(body, length);
    } catch (const JsonException& e) {
        KLOG(JQ, KDebug::KWARNING) << "Bad JSON request." << e.what();
        return false;
    }
    JqConfig* config = JqConfig::instance();
    if (!JqDb::init(config))
        return false;
    if (_json.cmd.isNone()) {
        KLOG(JQ, KDebug::KWARNING) << "Request without 'cmd'";
        return false;
    }
    const Command* command = nullptr;
    for (const Command& entry : kCommands) {
        // Lengths are compared first, since memcmp reads that many bytes of both; this also keeps
        // a prefix such as getJob from matching getJobInfo.
        if (std::strlen(entry.name) == size_t(_json.cmd.length) &&
            std::memcmp(entry.name, _json.cmd.text, size_t(_json.cmd.length)) == 0) {
            command = &entry;
            break;
        }
    }
    const QByteArray name = _json.cmd.toByteArray();
    if (!command) {
        KLOG(JQ, KDebug::KWARNING) << "Request with bad 'cmd' -" << name;
        return false;
    }
    try {
        // If the handler leaves it empty, that means no reply, which the test after the call
        // relies on.
        _response.clear();
        _mayDefer = deferred != nullptr;
        _didDefer = false;
        command->handler();
        _mayDefer = false;
    } catch (const KException& e) {
        _mayDefer = false;
        // fromLatin1 maps each byte to one character, so the text turned to UTF-8 below is well
        // formed whatever bytes the message holds.
        const QString message = QString::fromLatin1(e.what());
        KLOG(JQ, KDebug::KERROR) << "Can't process request" << name + "." << message;
        const QByteArray error = QByteArray("{\"jq-internal-error\":") + jsonString(message.toUtf8()) + '}';
        // The error text is local and goes away with this block, so the caller gets its own copy.
        // The extra byte takes the terminating NUL, which replyLength leaves out.
        char* copy = new char[size_t(error.size()) + 1];
        std::memcpy(copy, error.constData(), size_t(error.size()) + 1);
        *reply = copy;
        *replyLength = error.size();
        return false;
    }
    if (_didDefer) {
        _didDefer = false;
        *deferred = true;
        return false;
    }
    if (_response.isEmpty())
        return false;
    *reply = _response.constData();
    *replyLength = _response.size();
    return true;
}

QVector<JqDb::NewJob> JqRequest::storeDeferred()
{
    QVector<JqDb::NewJob> jobs;
    // Swapped out before storing, so the queue is empty even if the store fails, and a creation is
    // not handed over twice.
    jobs.swap(_deferred);
    if (jobs.isEmpty())
        return jobs;
    // Each waiting client gets its answer: an error escaping here would leave
    // them all without one.
    try {
        JqDb::createJobs(jobs);
    } catch (const std::exception& e) {
        // Jobs that already have an id or an error of their own keep it; just the undecided ones
        // take the error of the whole batch. With ids 7 and 0 and no error set, the second job
        // alone is marked.
        for (JqDb::NewJob& job : jobs)
            if (job.id <= 0 && job.error.isEmpty())
                job.error = QString::fromLatin1(e.what());
    }
    return jobs;
}

QByteArray JqRequest::answerStored(JqDb::NewJob job, const QString& syncError)
{
    // The commit held but its sync did not: stored, how durably is not
    // known, so the client is told of the failure (as when the sync is the
    // commit's own).
    if (!syncError.isEmpty() && job.error.isEmpty()) {
        // Changes the private copy, not the caller's job. With an error set, answerCreation takes
        // its error branch and the scheduler is not woken.
        job.error = syncError;
        job.id = 0;
    }
    _response.clear();
    answerCreation(job);
    // Returned by value, so later requests that change _response leave this answer as it is.
    return _response;
}

void JqRequest::createJob(JqJob::Type requested)
{
    if (_json.script.isNone())
        fail("Request without script");
    const QByteArray script = _json.script.toByteArray();

    // The requested type is refined by the script's URL before anything depends on it; the HTTPS
    // switch, the vars check and the headers below go by the final type.
    const JqJob::Type type = finalType(requested, script);
    // HTTPS jobs obey the switch however they were asked for.
    if (type == JqJob::TYPE_HTTPS && !JqConfig::instance()->getBoolValue("enable_https")) {
        // An ordinary reply holding a JSON string, as for a failed creation, and not the
        // internal-error object that fail() leads to.
        _response = "\"HTTPS jobs are not enabled\"";
        return;
    }

    // CLI jobs carry no vars. For HTTP jobs, vars that are given have to open a JSON object, so
    // "{...}" passes and "a=1" is refused, while a request without vars passes.
    QByteArray vars = text(_json.vars);
    switch (type) {
    case JqJob::TYPE_CLI:
        vars.clear();
        break;
    case JqJob::TYPE_HTTP:
    case JqJob::TYPE_HTTP_ABSOLUTE:
        if (!_json.vars.isNone() && !vars.startsWith('{'))
            fail("Bad vars");
        break;
    default:
        break;
    }

    QByteArray scheduleText;
    const qint64 runAt = runTime(scheduleText);
    // The run time above comes first, as the status depends on it; predecessor is a local copy
    // because initialStatus may set it to 0.
    long predecessor = long(_json.predecessor);
    const JqJob::Status status = initialStatus(runAt, predecessor);

    JqExecutionOptions options;
    options.fromJsonParser(_json);
    const QString optionsJson = QString::fromLocal8Bit(options.toJson());

    const long appId = applicationId(type, script);
    const bool http = type == JqJob::TYPE_HTTP || type == JqJob::TYPE_HTTP_ABSOLUTE || type == JqJob::TYPE_HTTPS;
    const QByteArray headers = http ? text(_json.httpHeaders) : QByteArray();

    JqDb::NewJob job;
    job.type = type;
    job.script = script;
    job.vars = vars;
    job.priority = JqJob::Priority(_json.priority);
    job.status = status;
    job.name = text(_json.name);
    job.predecessor = predecessor;
    job.persistent = _json.persistent;
    job.timeout = _json.jobTimeout;
    job.scheduleTime = runAt;
    job.schedule = scheduleText;
    job.httpHeaders = headers;
    job.applicationId = appId;
    job.queueName = QString::fromUtf8(text(_json.queueName));
    job.queueId = _json.queueId;
    job.options = optionsJson;
    try {
        // A job whose predecessor has failed is over at its creation and gets the current time as
        // its end; for the others 0 means not ended.
        job.endTime = status == JqJob::STATUS_PREDECESSOR_FAILED ? JqDb::getTime().toSecsSinceEpoch() : 0;
        // The script, vars and other texts were copied from the request buffer, so the queued
        // creation no longer depends on the body. process() sees _didDefer and writes no reply.
        if (_mayDefer) {
            // Stored with the creations that arrived with it, in one commit.
            _deferred.append(job);
            _didDefer = true;
            return;
        }
        job.id = JqDb::createJob(job);
    } catch (const KException& e) {
        // Not rethrown: answerCreation reports it as a JSON string, the same form a deferred job's
        // failure takes.
        job.error = QString::fromLatin1(e.what());
    }
    answerCreation(job);
}

void JqRequest::getJobStatus()
{
    // As in the other commands on one job, the id is checked outside the try: a missing id leads
    // to the internal-error reply, while a KException inside is answered with false.
    requireJobId(_json.jobId, "getJobStatus");
    try {
        JqJob job;
        JqDb::getJob(long(_json.jobId), job);
        _response = "{\"status\":" + QByteArray::number(int(job.status));
        // Texts are added just for completed, ok and failed statuses, and an empty one is left
        // out, so a client must not count on either member.
        if (job.status == JqJob::STATUS_COMPLETED || job.status == JqJob::STATUS_OK || jqFailedStatus(job.status)) {
            if (!job.output.isEmpty())
                _response += ",\"output\":" + jsonString(job.output);
            if (!job.error.isEmpty())
                _response += ",\"error\":" + jsonString(job.error);
        }
        _response += '}';
    } catch (const KException& e) {
        KLOG(JQ, KDebug::KERROR) << "JqRequest::getJobStatus:" << e.what();
        _response = "false";
    }
}

namespace
{
/// Puts the next occurrence of the removed job's rule in its place.
void scheduleNextOccurrence(const JqJob& removed)
{
    // The next run is counted from the removed occurrence's own time, not from now: removing
    // tomorrow's 03:00 run of a daily rule puts in the one of the day after. Counting from now
    // would bring the removed run back.
    QDateTime t = removed.scheduleTime;
    try {
        nextRun(removed.schedule, t);
    } catch (const KException& e) {
        KLOG(JQ, KDebug::KWARNING) << "removeJob: Cannot reschedule job:" << e.what();
        return;
    }
    JqExecutionOptions options;
    // Filled from the request that asks for the removal; validateSsl belongs to the job and is
    // then taken over from it.
    options.fromJsonParser(_json);
    options.validateSsl = removed.validateSsl;
    const long id = JqDb::createJob(removed.type, removed.script, removed.vars, removed.priority,
                                   JqJob::STATUS_SCHEDULED, removed.name, 0, removed.persistent, removed.timeout,
                                   long(removed.scheduleId), t.isValid() ? t.toSecsSinceEpoch() : 0, removed.schedule,
                                   removed.httpHeaders, long(removed.applicationId),
                                   QString::fromUtf8(removed.queueName), removed.queueId,
                                   QString::fromLocal8Bit(options.toJson()), 0);
    KLOG(JQ, KDebug::KDBG3) << "New scheduled job after previous scheduled was deleted" << qint64(id) << "should run at"
                            << t.toString(Qt::ISODate);
    jqReschedule();
}
} // namespace

void JqRequest::removeJob()
{
    requireJobId(_json.jobId, "removeJob");
    const long id = long(_json.jobId);
    // An unknown or removed job is the caller's error: the internal-error reply.
    JqJob job;
    // Read before the removal, as the status, the rule and the fields for its next occurrence are
    // needed afterwards.
    JqDb::getJob(id, job);
    try {
        const bool removed = JqDb::removeJob(id, true);
        if (removed) {
            KLOG(JQ, KDebug::KDBG1) << "Removed job" << qint64(id);
            _response = "true";
        } else {
            _response = "false";
        }
        // Just a job that was waiting for its time and belongs to a rule (scheduleId not 0) is
        // replaced; a plain scheduled job gets no successor.
        if (removed && job.status == JqJob::STATUS_SCHEDULED && job.scheduleId != 0)
            scheduleNextOccurrence(job);
    } catch (const KException& e) {
        KLOG(JQ, KDebug::KWARNING) << "removeJob:" << e.what();
        _response = "false";
    }
}

void JqRequest::abortJob()
{
    requireJobId(_json.jobId, "abortJob");
    KLOG(JQ, KDebug::KDBG1) << "Aborting job..." << _json.jobId;
    try {
        JqScheduler::abortJob(_json.jobId, QString::fromUtf8(text(_json.reason)));
        _response = "true";
    } catch (const KException&) {
        _response = "false";
    }
}

void JqRequest::restartJob()
{
    requireJobId(_json.jobId, "restartJob");
    try {
        JqDb::restartJob(long(_json.jobId), false);
        JqScheduler::newJobs();
        KLOG(JQ, KDebug::KDBG1) << "Restarted job" << _json.jobId;
        _response = "true";
    } catch (const KException&) {
        _response = "false";
    }
}

namespace
{
QByteArray jsonDate(const QDateTime& time)
{
    return jsonString(jqFormatDate(time.isValid() ? time.toLocalTime() : time).toLocal8Bit());
}

void appendJobs(const QList<JqJob>& jobs)
{
    for (int i = 0; i < jobs.size(); ++i) {
        if (i > 0)
            _response += ',';
        JqRequest::encodeJob(jobs.at(i));
    }
}
} // namespace

void JqRequest::encodeJob(const JqJob& job)
{
    // Appends to what is there, so that lists can be built up; a caller with a single job clears
    // _response first.
    QByteArray& r = _response;
    r += "{\"id\":" + QByteArray::number(job.id);
    r += ",\"type\":" + QByteArray::number(int(job.type));
    r += ",\"node_id\":" + QByteArray::number(job.nodeId);
    r += ",\"queue_name\":" + jsonString(job.queueName);
    r += ",\"queue_id\":" + QByteArray::number(job.queueId);
    r += ",\"status\":" + QByteArray::number(int(job.status));
    // fail_reason repeats the status and is present just when it lies in this range, so the enum's
    // failure values have to stay contiguous.
    if (job.status >= JqJob::STATUS_BACKEND_NOT_RESPONDING && job.status <= JqJob::STATUS_ABORTED)
        r += ",\"fail_reason\":" + QByteArray::number(int(job.status));
    r += ",\"priority\":" + QByteArray::number(int(job.priority));
    r += job.persistent ? ",\"persistent\":true" : ",\"persistent\":false";
    r += ",\"script\":" + jsonString(job.script);
    r += ",\"predecessor\":" + QByteArray::number(job.predecessor);
    r += ",\"name\":" + jsonString(job.name);
    r += ",\"vars\":" + jsonString(job.vars);
    r += ",\"http_headers\":" + jsonString(job.httpHeaders);
    r += ",\"output\":" + jsonString(job.output);
    r += ",\"error\":" + jsonString(job.error);
    r += ",\"start_time\":" + jsonDate(job.startTime);
    r += ",\"creation_time\":" + jsonDate(job.creationTime);
    r += ",\"end_time\":" + jsonDate(job.endTime);
    r += ",\"schedule\":" + jsonString(job.schedule);
    r += ",\"schedule_time\":" + jsonDate(job.scheduleTime);
    r += ",\"schedule_id\":" + QByteArray::number(job.scheduleId);
    // -1 means not set and is shown as 0.
    r += ",\"validate_ssl\":" + QByteArray::number(job.validateSsl == -1 ? 0 : job.validateSsl);
    r += ",\"app_id\":" + QByteArray::number(job.applicationId);
    // A negative progress means there is none to show; 0 is a real value and is written.
    if (job.progress >= 0) {
        r += ",\"progress\":" + QByteArray::number(job.progress);
        r += ",\"progress_message\":" + jsonString(job.progressMessage);
    }
    r += '}';
}

void JqRequest::getJobInfo()
{
    requireJobId(_json.jobId, "getJobInfo");
    try {
        JqJob job;
        JqDb::getJob(long(_json.jobId), job);
        _response.clear();
        encodeJob(job);
    } catch (const KException&) {
        _response = "false";
    }
}

void JqRequest::getDependentJobs()
{
    requireJobId(_json.jobId, "getDependentJobs");
    try {
        QList<JqJob> jobs;
        JqDb::getDependentJobs(long(_json.jobId), jobs);
        _response = "[";
        appendJobs(jobs);
        _response += ']';
    } catch (const KException& e) {
        KLOG(JQ, KDebug::KERROR) << "Error in getDependentJobs():" << e.what();
        _response = "false";
    }
}

// Builds a filter from the query members and has the store run it. The status filter is a bit mask
// with one bit per status number: 129024 is 131072 - 2048 and so sets bits 11 to 16, among them
// 12, a bad landing URL. The mask is widened in _json itself, which the next request resets.
void JqRequest::getJobsList()
{
    try {
        QList<qint64> queueIds;
        // Without a queue name the ids of all queues are collected; with one, the comparison
        // ignores case, so Mail and mail select the same queue.
        const bool byName = !_json.queryQueueName.isNone();
        const QString queueName = QString::fromUtf8(text(_json.queryQueueName));
        const QMap<qint64, JqQueueInfo> queues = JqDb::getQueues();
        for (auto it = queues.begin(); it != queues.end(); ++it) {
            if (!byName || it.value().name.compare(queueName, Qt::CaseInsensitive) == 0)
                queueIds << it.key();
        }
        // Asking for failed jobs also finds the specific failure statuses.
        if (_json.queryStatus & (1 << JqJob::STATUS_FAILED))
            _json.queryStatus |= 129024;

        QList<JqJob> jobs;
        int total = 0;
        // An unknown queue name is answered with total 0 and an empty list, not with false. The
        // empty id list is kept from the store, which is not told that a name was given.
        if (byName && queueIds.isEmpty()) {
            KLOG(JQ, KDebug::KWARNING) << "getJobsList(): queue" << queueName << "not found";
        } else {
            JqDb::getJobsList(queueIds, _json.queryAppIds, text(_json.queryName), text(_json.queryScript),
                              uint(_json.queryType), uint(_json.queryPriority), uint(_json.queryStatus),
                              _json.queryRuleId, text(_json.scheduledBefore), text(_json.scheduledAfter),
                              text(_json.executedBefore), text(_json.executedAfter), text(_json.freeText),
                              _json.sortBy, _json.sortDirection, _json.start, _json.count, jobs, total);
        }
        _response = "{\"total\":" + QByteArray::number(total) + ",\"jobs\":[";
        appendJobs(jobs);
        _response += "]}";
    } catch (const KException& e) {
        KLOG(JQ, KDebug::KWARNING) << "getJobsList():" << e.what();
        _response = "false";
    }
}

void JqRequest::isSuspended()
{
    _response = JqScheduler::isSuspended() ? "true" : "false";
}

void JqRequest::suspendQueue()
{
    JqScheduler::suspend();
    // The word null is a reply; an empty _response would make process() report none.
    _response = "null";
    KLOG(JQ, KDebug::KNOTICE) << "Suspended";
}

void JqRequest::resumeQueue()
{
    if (JqScheduler::isSuspended()) {
        JqScheduler::resume();
        KLOG(JQ, KDebug::KNOTICE) << "Resumed";
    }
    _response = "null";
}

void JqRequest::createQueue()
{
    const QMap<qint64, JqQueueInfo> queues = JqDb::getQueues();
    if (queues.isEmpty()) {
        KLOG(JQ, KDebug::KWARNING) << "createQueue: Cannot find default queue definitions";
        _response = "false";
        return;
    }
    // Every new queue starts as a copy of the default queue.
    JqQueueInfo queue;
    // Id 1 is the default queue, the same id deleteQueue protects. Without it the settings stay as
    // JqQueueInfo sets them, with status and id made 0.
    if (queues.contains(1)) {
        queue = queues.value(1);
    } else {
        queue.status = 0;
        queue.id = 0;
    }
    queue.name = QString::fromUtf8(text(_json.queueName));
    try {
        JqDb::createQueue(queue);
        _response = "true";
    } catch (const KException&) {
        _response = "false";
    }
}

void JqRequest::getQueues()
{
    // The reply is one object keyed by queue name, with its members in the order of the queue ids,
    // since QMap sorts by key.
    const QMap<qint64, JqQueueInfo> queues = JqDb::getQueues();
    _response = "{";
    bool first = true;
    for (auto it = queues.begin(); it != queues.end(); ++it) {
        if (!first)
            _response += ',';
        first = false;
        _response += jsonString(it.value().name.toLocal8Bit());
        _response += ":{\"max_http_jobs\":" + QByteArray::number(it.value().max_http_jobs);
        _response += ",\"status\":" + QByteArray::number(it.value().status);
        _response += ",\"assigned_nodes\":[0]}";
    }
    _response += '}';
}

void JqRequest::deleteQueue()
{
    const QString name = QString::fromUtf8(text(_json.queueName));
    // The default queue is recognised by its name, in whatever case, or by id 1, and either is
    // enough to refuse.
    if (name.toLower() == QLatin1String("default") || _json.queueId == 1) {
        KLOG(JQ, KDebug::KWARNING) << "Cannot delete the Default queue. Request to delete denied.";
        _response = "false";
        return;
    }
    try {
        JqDb::deleteQueue(name);
        _response = "true";
    } catch (const KException&) {
        _response = "false";
    }
}

namespace
{
/// A byte-string field of a rule as the rule object shows it: its text up
/// to the first zero byte, or null when that is empty.
QJsonValue ruleText(const QByteArray& bytes)
{
    // qstrnlen stops at the first zero byte or at the array's size, so the bytes "ab", 0, "c" give
    // "ab".
    const QString value = QString::fromUtf8(bytes.constData(), int(qstrnlen(bytes.constData(), uint(bytes.size()))));
    return value.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(value);
}

QString ruleDate(const QDateTime& time)
{
    return jqFormatDate(time.isValid() ? time.toLocalTime() : time);
}

/// Stores a rule's waiting occurrence at `t`.
void createOccurrence(const JqRule& rule, const QDateTime& t, const QString& options)
{
    // The 0 after the name means no predecessor, and an invalid time is stored as 0.
    JqDb::createJob(JqJob::Type(rule.type), rule.script, rule.vars, JqJob::Priority(rule.priority),
                    JqJob::STATUS_SCHEDULED, rule.name, 0, rule.persistent, rule.timeout, long(rule.id),
                    t.isValid() ? t.toSecsSinceEpoch() : 0, rule.schedule, rule.httpHeaders, long(rule.applicationId),
                    QString::fromUtf8(rule.queueName), rule.queueId, options, 0);
}

/// deleteSchedulingRule, runNowSchedulingRule and suspendSchedulingRule: one
/// store operation; a change re-arms the scheduling timer.
void changeRule(const char* command, bool (*operation)(long))
{
    requireRuleId(_json.ruleId, command);
    try {
        // The timer is re-armed just when the store reports a change; otherwise the next wake-up
        // stays as it was.
        const bool changed = operation(long(_json.ruleId));
        if (changed)
            jqReschedule();
        _response = changed ? "true" : "false";
    } catch (const KException& e) {
        KLOG(JQ, KDebug::KWARNING) << QByteArray(command) + ':' << e.what();
        _response = "false";
    }
}

/// Brings the waiting occurrence's time to now; a rule without one has
/// nothing to run, which the store alone would not tell.
bool runRuleNow(long id)
{
    JqRule rule;
    JqDb::getSchedulingRule(id, rule);
    if (!rule.nextRun.isValid())
        return false;
    return JqDb::runNowSchedulingRule(id);
}
} // namespace

void JqRequest::encodeRule(const JqRule& rule)
{
    // QJsonObject keeps its keys sorted: the members come out in byte order.
    QJsonObject object;
    // QJsonValue takes numbers as doubles, which are exact for whole numbers up to 2^53.
    object.insert(QStringLiteral("app_id"), double(rule.applicationId));
    object.insert(QStringLiteral("http_headers"), ruleText(rule.httpHeaders));
    object.insert(QStringLiteral("id"), double(rule.id));
    object.insert(QStringLiteral("last_run"), ruleDate(rule.lastRun));
    object.insert(QStringLiteral("name"), ruleText(rule.name));
    object.insert(QStringLiteral("next_run"), ruleDate(rule.nextRun));
    // Sent as the strings "true" and "false", while encodeJob writes JSON booleans.
    object.insert(QStringLiteral("persistent"), rule.persistent ? QStringLiteral("true") : QStringLiteral("false"));
    object.insert(QStringLiteral("priority"), double(rule.priority));
    object.insert(QStringLiteral("queue_id"), double(rule.queueId));
    object.insert(QStringLiteral("queue_name"), ruleText(rule.queueName));
    object.insert(QStringLiteral("schedule"), ruleText(rule.schedule));
    object.insert(QStringLiteral("script"), ruleText(rule.script));
    object.insert(QStringLiteral("status"), double(rule.status));
    object.insert(QStringLiteral("type"), double(rule.type));
    object.insert(QStringLiteral("validate_ssl"), double(rule.validateSsl == -1 ? 0 : rule.validateSsl));
    object.insert(QStringLiteral("vars"), ruleText(rule.vars));
    _response += QJsonDocument(object).toJson(QJsonDocument::Indented);
}

void JqRequest::getSchedulingRules()
{
    try {
        QList<JqRule> rules;
        JqDb::getSchedulingRules(rules);
        _response = "[";
        for (int i = 0; i < rules.size(); ++i) {
            if (i > 0)
                _response += ',';
            encodeRule(rules.at(i));
        }
        _response += ']';
    } catch (const KException& e) {
        KLOG(JQ, KDebug::KWARNING) << "getSchedulingRules:" << e.what();
        _response = "false";
    }
}

void JqRequest::getSchedulingRule()
{
    requireRuleId(_json.ruleId, "getSchedulingRule");
    try {
        JqRule rule;
        JqDb::getSchedulingRule(long(_json.ruleId), rule);
        // encodeRule appends, so the reply has to start empty.
        _response.clear();
        encodeRule(rule);
    } catch (const KException& e) {
        KLOG(JQ, KDebug::KWARNING) << "getSchedulingRule:" << e.what();
        _response = "false";
    }
}

void JqRequest::deleteSchedulingRule()
{
    changeRule("deleteSchedulingRule", JqDb::deleteSchedulingRule);
}

void JqRequest::runNowSchedulingRule()
{
    changeRule("runNowSchedulingRule", runRuleNow);
}

void JqRequest::suspendSchedulingRule()
{
    changeRule("suspendSchedulingRule", JqDb::suspendSchedulingRule);
}

void JqRequest::resumeSchedulingRule()
{
    requireRuleId(_json.ruleId, "resumeSchedulingRule");
    const long id = long(_json.ruleId);
    try {
        if (!JqDb::resumeSchedulingRule(id)) {
            _response = "false";
            return;
        }
        // The next run is counted from the store's present time, so runs that fell into the
        // suspension are not made up: a daily 03:00 rule resumed on Thursday at 10:00 runs next on
        // Friday at 03:00.
        QDateTime t = JqDb::getTime();
        JqRule rule;
        JqDb::getSchedulingRule(id, rule);
        try {
            nextRun(rule.schedule, t);
        } catch (const KException&) {
            KLOG(JQ, KDebug::KWARNING) << "Cannot reschedule job, job has bad 'schedule'";
            _response = "false";
            return;
        }
        // The options are built from the rule and not from the request: a validateSsl of 1 gives
        // {"validate_ssl":1}.
        createOccurrence(rule, t, QStringLiteral("{\"validate_ssl\":%1}").arg(rule.validateSsl));
        jqReschedule();
        _response = "true";
    } catch (const KException& e) {
        KLOG(JQ, KDebug::KWARNING) << "resumeSchedulingRule:" << e.what();
        _response = "false";
    }
}

void JqRequest::updateSchedulingRule()
{
    requireRuleId(_json.ruleId, "updateSchedulingRule");
    const long id = long(_json.ruleId);
    if (_json.script.isNone())
        fail("Request without script");
    const QByteArray script = _json.script.toByteArray();
    // Checked on the text as well as on the parsed scheme, so a capitalised
    // scheme does not pass the switch either.
    const JqJob::Type kind = scriptKind(script);
    if ((script.contains("https://") || kind == JqJob::TYPE_HTTPS) &&
        !JqConfig::instance()->getBoolValue("enable_https"))
        fail("Cannot update rule to HTTPS - HTTPS not enabled");
    // A rule's vars may be a JSON object or an array; an empty text that was given is refused,
    // since it starts with neither bracket.
    const QByteArray vars = text(_json.vars);
    if (!_json.vars.isNone() && !vars.startsWith('{') && !vars.startsWith('['))
        fail("Bad vars");

    QByteArray schedule;
    // The interval is preferred, as in runTime. With neither given, schedule stays empty, and the
    // stored text read back below decides the next run.
    if (_json.interval)
        schedule = QByteArray(_json.interval);
    else if (_json.schedule && *_json.schedule)
        schedule = QByteArray(_json.schedule);

    JqExecutionOptions options;
    options.fromJsonParser(_json);
    const QString optionsJson = QString::fromLocal8Bit(options.toJson());

    try {
        // A queue name that matches exactly, case included, overrides the queue id; when no queue
        // has that name, the id from the request stays in force.
        qint64 queueId = _json.queueId;
        if (!_json.queueName.isNone()) {
            const QString name = QString::fromUtf8(text(_json.queueName));
            const QMap<qint64, JqQueueInfo> queues = JqDb::getQueues();
            for (auto it = queues.begin(); it != queues.end(); ++it)
                if (it.value().name == name) {
                    queueId = it.key();
                    break;
                }
        }
        if (!JqDb::updateSchedulingRule(id, script, vars, text(_json.name), schedule, _json.appId, queueId,
                                        _json.priority, optionsJson)) {
            _response = "false";
            return;
        }
        KLOG(JQ, KDebug::KDBG1) << "Updated scheduling rule" << qint64(id);
        QDateTime t = JqDb::getTime();
        JqRule rule;
        // Read back after the update, so the next run follows what the store now holds and not
        // what the request said.
        JqDb::getSchedulingRule(id, rule);
        // The stored text decides interval or cron, as for every other
        // occurrence: an interval rule updated without "interval" keeps its
        // interval and still gets its next run.
        try {
            nextRun(rule.schedule, t);
        } catch (const KException&) {
            KLOG(JQ, KDebug::KWARNING) << "Cannot reschedule job, job has bad 'schedule'";
            _response = "false";
            return;
        }
        KLOG(JQ, KDebug::KDBG1) << "Job set to run next at" << t.toString();
        // Just a rule with status 0 gets a new occurrence and a re-armed timer; one in another
        // status is updated and answered with true all the same.
        if (rule.status == 0) {
            createOccurrence(rule, t, optionsJson);
            jqReschedule();
        }
        _response = "true";
    } catch (const KException& e) {
        KLOG(JQ, KDebug::KERROR) << e.what();
        _response = "false";
    }
}

void JqRequest::reloadConfig()
{
    JqConfig* config = _config ? _config : JqConfig::instance();
    try {
        // Has to come first: the calls below are given the same object and would otherwise work
        // from the old values.
        config->reload();
        JqDb::reloadConfig(config);
        JqScheduler::reloadConfig(config);
        jqReloadConfig(config);
        KDebug::setDebugLevel(JQ, config->logLevel());
        KLOG(JQ, KDebug::KNOTICE) << "Config changed";
        _response = "true";
    } catch (const KException& e) {
        KLOG(JQ, KDebug::KWARNING) << "Bad configuration reload:" << e.what();
        _response = "false";
    }
}

void JqRequest::getConfig()
{
    const QList<QPair<QByteArray, QByteArray>> vars = JqConfig::instance()->getVars();
    _response = "{";
    for (int i = 0; i < vars.size(); ++i) {
        const QByteArray& name = vars.at(i).first;
        QByteArray value = vars.at(i).second;
        // A secret that is set is shown as the mask and an empty one stays empty, so a client can
        // see whether it is set without learning it.
        if (JqStoreConfig::isSecretDirective(QString::fromLatin1(name)) && !value.isEmpty())
            value = JqStoreConfig::SecretMask;
        if (i > 0)
            _response += ',';
        _response += jsonString(name) + ':' + jsonString(value);
    }
    _response += '}';
}

void JqRequest::getStatistics()
{
    // Statistics are keyed by queue id, and the names come from this map. There is no try here, so
    // a KException ends in the internal-error reply.
    const QMap<qint64, JqQueueInfo> queues = JqDb::getQueues();
    QMap<qint64, JqQueueStats> stats;
    JqDb::getStatistics(stats);
    const QByteArray started = jsonString(jqFormatDate(startupTime).toLocal8Bit());
    QByteArray& r = _response;
    r = "{";
    for (auto it = stats.begin(); it != stats.end(); ++it) {
        const JqQueueStats& s = it.value();
        if (it != stats.begin())
            r += ',';
        r += jsonString(queues.value(it.key()).name.toUtf8());
        r += ":{\"waiting\":" + QByteArray::number(s.pending);
        r += ",\"waiting_predecessor\":" + QByteArray::number(s.waitingPredecessor);
        r += ",\"in_progress\":" + QByteArray::number(s.running);
        // Two counters are summed here and in the next line: 7 completed and 2 ok give 9, 3 failed
        // and 1 timed out give 4. Logical failures are reported apart.
        r += ",\"completed\":" + QByteArray::number(s.completed + s.ok);
        r += ",\"failed\":" + QByteArray::number(s.failed + s.timedOut);
        r += ",\"logically_failed\":" + QByteArray::number(s.logicallyFailed);
        r += ",\"scheduled\":" + QByteArray::number(s.scheduled);
        r += ",\"avg_wait\":" + QByteArray::number(s.averageWait);
        r += ",\"avg_run\":" + QByteArray::number(s.averageRun);
        r += ",\"added\":" + QByteArray::number(s.totalAdded);
        r += ",\"served\":" + QByteArray::number(s.totalServed);
        r += ",\"startup_time\":" + started + '}';
    }
    r += '}';
}

void JqRequest::getApplications()
{
    try {
        QStringList names;
        JqDb::getApplications(names);
        _response = "[";
        for (int i = 0; i < names.size(); ++i) {
            if (i > 0)
                _response += ',';
            _response += jsonString(names.at(i).toLocal8Bit());
        }
        _response += ']';
    } catch (const KException& e) {
        KLOG(JQ, KDebug::KWARNING) << "getApplications:" << e.what();
        _response = "false";
    }
}

void JqRequest::retroAnalyzeStats()
{
    // Seconds since the epoch, reduced to 32 unsigned bits; a request without the member gives 0,
    // which is the epoch itself.
    const QDateTime first = QDateTime::fromSecsSinceEpoch(qint64(quint32(_json.firstJobTimestamp)));
    // A time that was not stored is not reported as taken.
    if (JqInsightsDb::setFirstJobTimestamp(int(_json.appId), first, true)) {
        _response = "true";
    } else {
        KLOG(JQ, KDebug::KERROR) << "retroAnalyzeStats:";
        _response = "false";
    }
}
