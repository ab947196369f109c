#include "JqEventReporter.h"

#include "JqJob.h"
#include "KException.h"
#include "KMEvent.h"
#include "KMEventProcessorContext.h"
#include "KMEventsReport.h"
#include "KMProcessor.h"
#include "MonitorLog.h"

#include <QtCore/QMutexLocker>
#include <QtCore/QUrl>

#include <sys/time.h>

QMutex JqEventReporter::eventsReportingMutex;

namespace
{
const QLatin1String kSeparator("                              "); // 30 blanks
const QLatin1String kJobNameSeparator("\t\t\t\t\t\t\t  ");

// A value never ends its CDATA section early: every "]]>" is split over two
// sections, so a job name or URL cannot break the document or add markup.
void appendCData(QString& out, const QString& value)
{
    out += QLatin1String("<![CDATA[");
    int from = 0;
    for (int at = value.indexOf(QLatin1String("]]>")); at >= 0; at = value.indexOf(QLatin1String("]]>"), from)) {
        out += value.midRef(from, at - from);
        out += QLatin1String("]]]]><![CDATA[>");
        from = at + 3;
    }
    out += value.midRef(from);
    out += QLatin1String("]]>");
}
} // namespace

qint64 get_timestamp_ms()
{
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    return qint64(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

JqEventReporter::JqEventReporter()
    : KMGenericEventsReporter(KMonitorDefines::JOBQUEUE_DAEMON),
      _initialized(false),
      _logStream(KDebug::STDERR),
      _initAttempted(false),
      _generateUniqueEvents(false)
{
}

JqEventReporter* JqEventReporter::instance()
{
    static JqEventReporter* reporter = new JqEventReporter();
    return reporter;
}

QString JqEventReporter::detailsDocument(const QVector<DetailsElement>& elements, bool jobEvent)
{
    QString doc;
    doc.reserve(160 + elements.size() * 80);
    doc += QLatin1String("<?xml version='1.0' encoding='UTF-8'?>");
    doc += kSeparator;
    doc += QLatin1String("<details>");
    for (const DetailsElement& element : elements) {
        const QLatin1String tag(element.first);
        doc += jobEvent && tag == QLatin1String("jobName") ? kJobNameSeparator : kSeparator;
        doc += QLatin1Char('<');
        doc += tag;
        doc += QLatin1Char('>');
        appendCData(doc, element.second);
        doc += QLatin1String("</");
        doc += tag;
        doc += QLatin1Char('>');
    }
    doc += kSeparator;
    doc += QLatin1String("</details>");
    return doc;
}

QByteArray JqEventReporter::requestUri(const QString& jobUrl)
{
    QString uri = QUrl(jobUrl).toString(QUrl::RemoveScheme | QUrl::StripTrailingSlash);
    if (uri.startsWith(QLatin1String("//")))
        uri.remove(0, 2);
    return uri.toLocal8Bit();
}

void JqEventReporter::init()
{
    if (!_isOk)
        return;
    MON_LOG = _logStream;
    try {
        KMGenericEventsReporter::init(_networkPath.toLocal8Bit(), _rulesFile.toLocal8Bit());
    } catch (const KException&) {
        _isOk = false;
        return;
    }
    _isOk = true;
    _initialized = true;
}

void JqEventReporter::report(KMonitorDefines::EVENT_TYPES_t type, const JqJob* job, const QString& jobUrl,
                             qint64 appId, const QVector<DetailsElement>& details, const QString& hint,
                             const int* skewSeconds)
{
    QMutexLocker lock(&eventsReportingMutex);
    if (!_initAttempted) {
        init();
        _initAttempted = true;
    }
    if (!_isOk || !_initialized)
        return;

    const QByteArray document = detailsDocument(details, job != nullptr).toLocal8Bit();
    initializeReporting();
    KMEvent& event = newEvent(type);
    event.setExtraData(document);
    if (skewSeconds)
        event.setAttJobSkew(*skewSeconds);
    event.setIsGroupOfOne(_generateUniqueEvents);
    QString aggHint = hint;
    if (_generateUniqueEvents)
        aggHint += QString::number(get_timestamp_ms());
    event.setReporterAggHint(aggHint.toLocal8Bit());

    if (job) {
        KMRequest& request = _eventsReport->getRequest();
        const bool commandLine = job->type == JqJob::TYPE_PHP_CLI || job->type == JqJob::TYPE_CLI;
        request.setRequestData(QByteArray(), QByteArray(), QByteArray(), requestUri(jobUrl), false, !commandLine);
        request.setAppId(static_cast<qint32>(appId));
        request.setJobId(static_cast<qint32>(job->id));
    }

    KMEventProcessorContext context(KMEventProcessorContext::PT_EVENTS_REPORT);
    context.setEventsReport(_eventsReport);
    try {
        _eventProcessor->process(&context);
    } catch (const KException&) {
        // The caller learns of it; the half-processed event must not ride
        // along with the next report.
        _eventsReport->deleteLatestEvent();
        _eventsReport->clear();
        throw;
    }
    bool matched = false;
    try {
        matched = context.isRuleMatched();
    } catch (const KException&) {
        // No rule matched: the rule stage left no flag.
    }
    if (matched)
        finalizeReporting();
    else
        _eventsReport->deleteLatestEvent();
}

void JqEventReporter::reportJobExecDelayEvent(const JqJob& job, const QString& jobName, const QString& jobUrl,
                                              const QString& queueName, qint64 appId, const QString& jobParams,
                                              int skewSeconds)
{
    const QVector<DetailsElement> details{{"jobId", QString::number(job.id)},     {"jobUrl", jobUrl},
                                          {"jobName", jobName},                   {"queueName", queueName},
                                          {"appId", QString::number(appId)},      {"jobParams", jobParams},
                                          {"skewSeconds", QString::number(skewSeconds)}};
    report(KMonitorDefines::ET_JQ_JOB_EXEC_DELAY, &job, jobUrl, appId, details,
           jobName + queueName + jobUrl + QString::number(appId), &skewSeconds);
}

void JqEventReporter::reportJobExecErrorEvent(const JqJob& job, const QString& jobName, const QString& jobUrl,
                                              const QString& queueName, qint64 appId, const QString& reason,
                                              const QString& jobParams, long scheduleId)
{
    const QVector<DetailsElement> details{{"jobId", QString::number(job.id)},
                                          {"jobUrl", jobUrl},
                                          {"jobName", jobName},
                                          {"queueName", queueName},
                                          {"appId", QString::number(appId)},
                                          {"reason", reason.toHtmlEscaped()},
                                          {"jobParams", jobParams},
                                          {"scheduleId", QString::number(scheduleId)}};
    report(KMonitorDefines::ET_JQ_JOB_EXEC_ERROR, &job, jobUrl, appId, details,
           jobUrl + jobName + queueName + QString::number(appId) + QString::number(scheduleId), nullptr);
}

void JqEventReporter::reportJobLogicalErrorEvent(const JqJob& job, const QString& jobName, const QString& jobUrl,
                                                 const QString& queueName, qint64 appId, const QString& jobParams,
                                                 long scheduleId, const QString& fileName, int line,
                                                 const QString& errorMsg, const QString& userData)
{
    const QVector<DetailsElement> details{{"jobId", QString::number(job.id)},
                                          {"jobUrl", jobUrl},
                                          {"jobName", jobName},
                                          {"queueName", queueName},
                                          {"appId", QString::number(appId)},
                                          {"jobParams", jobParams},
                                          {"scheduleId", QString::number(scheduleId)},
                                          {"filename", fileName},
                                          {"line", QString::number(line)},
                                          {"errorMsg", errorMsg.toHtmlEscaped()},
                                          {"userData", userData.toHtmlEscaped()}};
    report(KMonitorDefines::ET_JQ_JOB_LOGICAL_FAILURE, &job, jobUrl, appId, details,
           jobUrl + jobName + queueName + QString::number(appId) + QString::number(scheduleId) + fileName +
               QString::number(line),
           nullptr);
}

void JqEventReporter::reportDaemonHighConcurrencyEvent(const QString& queueName, int runningJobsCount,
                                                       int maximumCountAllowed)
{
    const QVector<DetailsElement> details{{"queueName", queueName},
                                          {"runningJobsCount", QString::number(runningJobsCount)},
                                          {"maximumCountAllowed", QString::number(maximumCountAllowed)}};
    report(KMonitorDefines::ET_JQ_DAEMON_HIGH_CONCURRENCY_LEVEL, nullptr, QString(), 0, details,
           queueName + QString::number(maximumCountAllowed), nullptr);
}
