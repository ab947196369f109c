#ifndef JQJOB_H
#define JQJOB_H

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QString>

/// One job as the store reads it: a row of jobqueue_job with the few columns
/// of its queue that running it needs. A plain value, copied between threads.
class JqJob
{
public:
    enum Type { TYPE_HTTP = 0, TYPE_HTTP_ABSOLUTE = 1, TYPE_PHP_CLI = 2, TYPE_CLI = 3, TYPE_HTTPS = 4 };
    enum Status {
        STATUS_PENDING = 0,
        STATUS_WAITING_PREDECESSOR = 1,
        STATUS_RUNNING = 2,
        STATUS_COMPLETED = 3,
        STATUS_OK = 4,
        STATUS_FAILED = 5,
        STATUS_LOGICALLY_FAILED = 6,
        STATUS_TIMEOUT = 7,
        STATUS_REMOVED = 8,
        STATUS_SCHEDULED = 9,
        STATUS_SUSPENDED = 10,
        STATUS_BACKEND_NOT_RESPONDING = 11,
        STATUS_BAD_URL = 12,
        STATUS_RUNTIME_FAILURE = 13,
        STATUS_FAILED_TO_START = 14,
        STATUS_PREDECESSOR_FAILED = 15,
        STATUS_ABORTED = 16
    };
    /// 0 to 3, the larger served first; stored as 3 minus it.
    enum Priority { PRIORITY_LOW = 0, PRIORITY_NORMAL = 1, PRIORITY_HIGH = 2, PRIORITY_URGENT = 3 };
    enum SortBy {
        SORT_NONE = 0,
        SORT_BY_ID = 1,
        SORT_BY_TYPE = 2,
        SORT_BY_SCRIPT = 3,
        SORT_BY_APPLICATION = 4,
        SORT_BY_NAME = 5,
        SORT_BY_PRIORITY = 6,
        SORT_BY_STATUS = 7,
        SORT_BY_PREDECESSOR = 8,
        SORT_BY_PERSISTENT = 9,
        SORT_BY_ID_10 = 10,
        SORT_BY_SCHEDULE_TIME = 11,
        SORT_BY_START_TIME = 12,
        SORT_BY_END_TIME = 13
    };
    enum SortDirection { SORT_ASC = 0, SORT_DESC = 1 };

    JqJob() = default;

    Status getStatus() const { return status; }

    /// Fills every field but the redirect target and the connection time-out,
    /// then splits the options JSON; throws KException when it is not JSON
    /// (the fields before the options are already stored then).
    void init(qint64 id, int nodeId, Type type, Status status, Priority priority, qint64 predecessor,
              const QByteArray& name, const QByteArray& script, const QByteArray& vars,
              const QByteArray& httpHeaders, const QByteArray& output, const QByteArray& error,
              const QDateTime& creationTime, const QDateTime& startTime, const QDateTime& endTime,
              qint64 scheduleId, const QByteArray& schedule, const QDateTime& scheduleTime, bool persistent,
              qint64 timeout, qint64 applicationId, qint64 queueId, const QByteArray& queueName,
              bool hasSuccessors, const QString& options, int retryCount, qint64 retryTimeout, int progress,
              const QByteArray& progressMessage);

    /// The stored form of a priority and back; KException outside 0 to 3.
    static int toDbPriority(int priority);
    /// A stored value outside 0 to 3 reads as the nearest end.
    static Priority fromDbPriority(int stored);

    qint64 id = -1;
    Type type = TYPE_HTTP;
    Status status = STATUS_PENDING;
    Priority priority = PRIORITY_LOW;
    qint64 predecessor = 0;
    QByteArray name;
    QByteArray script;
    QByteArray redirectUrl;
    QByteArray vars;
    QByteArray httpHeaders;
    QByteArray output;
    QByteArray error;
    QDateTime creationTime;
    QDateTime startTime;
    QDateTime endTime;
    qint64 scheduleId = 0;
    QByteArray schedule;
    QDateTime scheduleTime;
    bool persistent = false;
    qint64 timeout = 0;
    qint64 connectionTimeout = -1;
    qint64 applicationId = 0;
    int nodeId = 0;
    qint64 queueId = 0;
    QByteArray queueName;
    int validateSsl = 0;
    bool hasSuccessors = false;
    int retryCount = 0;
    qint64 retryTimeout = 0;
    QList<QString> env;
    QString nodeName;
    QString executable;
    QString workingDir;
    int progress = -1;
    QByteArray progressMessage;
};

#endif // JQJOB_H
