#ifndef JQEVENTREPORTER_H
#define JQEVENTREPORTER_H

#include "KDebug.h"
#include "KMGenericEventsReporter.h"

#include <QtCore/QByteArray>
#include <QtCore/QMutex>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QVector>

class JqJob;

/// Wall-clock milliseconds since the epoch.
qint64 get_timestamp_ms();

/// The job daemon's sender of monitor events: job delays, execution errors,
/// logical failures and queue concurrency. Each event goes through the monitor
/// rules; only a matched one is aggregated and sent to the event daemon. The
/// first report connects the reporter; a failed connection leaves it silent
/// for the life of the process.
class JqEventReporter : public KMGenericEventsReporter
{
public:
    /// One element of a details document: its tag and its value text.
    typedef QPair<const char*, QString> DetailsElement;

    static JqEventReporter* instance();

    /// Filled by the daemon's start-up before the first report.
    void setNetworkPath(const QString& path) { _networkPath = path; }
    void setRulesFile(const QString& path) { _rulesFile = path; }
    void setLogStream(KDebug::StreamId stream) { _logStream = stream; }
    void setGenerateUniqueEvents(bool unique) { _generateUniqueEvents = unique; }

    void reportJobExecDelayEvent(const JqJob& job, const QString& jobName, const QString& jobUrl,
                                 const QString& queueName, qint64 appId, const QString& jobParams, int skewSeconds);
    void reportJobExecErrorEvent(const JqJob& job, const QString& jobName, const QString& jobUrl,
                                 const QString& queueName, qint64 appId, const QString& reason,
                                 const QString& jobParams, long scheduleId);
    void reportJobLogicalErrorEvent(const JqJob& job, const QString& jobName, const QString& jobUrl,
                                    const QString& queueName, qint64 appId, const QString& jobParams,
                                    long scheduleId, const QString& fileName, int line, const QString& errorMsg,
                                    const QString& userData);
    void reportDaemonHighConcurrencyEvent(const QString& queueName, int runningJobsCount, int maximumCountAllowed);

    /// The job daemon keeps no aggregation history of its own.
    void deleteAllEvents() override {}

    /// The details document of an event, as its text before the conversion
    /// to the local encoding. A job event has the tabbed separator in front of
    /// its "jobName".
    static QString detailsDocument(const QVector<DetailsElement>& elements, bool jobEvent);
    /// The request record's URI of a job URL: from the host onward, without
    /// the scheme and a trailing slash.
    static QByteArray requestUri(const QString& jobUrl);

    bool isInitialized() const { return _initialized; }

private:
    JqEventReporter();

    void init();
    /// The common steps of the four reports: the event, the request record
    /// for job events, the rules and the send. Holds the reporting mutex.
    void report(KMonitorDefines::EVENT_TYPES_t type, const JqJob* job, const QString& jobUrl, qint64 appId,
                const QVector<DetailsElement>& details, const QString& hint, const int* skewSeconds);

    bool _initialized;
    QString _networkPath;
    QString _rulesFile;
    KDebug::StreamId _logStream;
    bool _initAttempted;
    bool _generateUniqueEvents;

    static QMutex eventsReportingMutex;
};

#endif // JQEVENTREPORTER_H
