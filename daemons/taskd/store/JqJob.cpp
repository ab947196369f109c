#include "JqJob.h"

#include "JqStoreHelpers.h"
#include "KException.h"

namespace
{
// A stored text ends at its first NUL, as the columns were written.
QByteArray upToNul(const QByteArray& bytes)
{
    const int nul = bytes.indexOf('\0');
    return nul < 0 ? bytes : bytes.left(nul);
}

const int _jq_to_db_priority[4] = {3, 2, 1, 0};
const int _db_to_jq_priority[4] = {3, 2, 1, 0};
} // namespace

void JqJob::init(qint64 id_, int nodeId_, Type type_, Status status_, Priority priority_, qint64 predecessor_,
                 const QByteArray& name_, const QByteArray& script_, const QByteArray& vars_,
                 const QByteArray& httpHeaders_, const QByteArray& output_, const QByteArray& error_,
                 const QDateTime& creationTime_, const QDateTime& startTime_, const QDateTime& endTime_,
                 qint64 scheduleId_, const QByteArray& schedule_, const QDateTime& scheduleTime_, bool persistent_,
                 qint64 timeout_, qint64 applicationId_, qint64 queueId_, const QByteArray& queueName_,
                 bool hasSuccessors_, const QString& options, int retryCount_, qint64 retryTimeout_, int progress_,
                 const QByteArray& progressMessage_)
{
    id = id_;
    nodeId = nodeId_;
    type = type_;
    status = status_;
    priority = priority_;
    predecessor = predecessor_;
    name = upToNul(name_);
    script = upToNul(script_);
    vars = upToNul(vars_);
    httpHeaders = upToNul(httpHeaders_);
    output = upToNul(output_);
    error = upToNul(error_);
    creationTime = creationTime_;
    startTime = startTime_;
    endTime = endTime_;
    scheduleId = scheduleId_;
    schedule = upToNul(schedule_);
    scheduleTime = scheduleTime_;
    persistent = persistent_;
    timeout = timeout_;
    applicationId = applicationId_;
    queueId = queueId_;
    queueName = upToNul(queueName_);
    hasSuccessors = hasSuccessors_;
    retryCount = retryCount_;
    retryTimeout = retryTimeout_;
    progress = progress_;
    progressMessage = progressMessage_;

    // One parse for the five keys: the scheduler reads records by the hundred.
    jqReadJobOptions(options, validateSsl, nodeName, env, executable, workingDir);
}

int JqJob::toDbPriority(int priority)
{
    if (priority < 0 || priority > 3)
        throw KException(QStringLiteral("Invalid job priority - %1").arg(priority));
    return _jq_to_db_priority[priority];
}

JqJob::Priority JqJob::fromDbPriority(int stored)
{
    return Priority(_db_to_jq_priority[qBound(0, stored, 3)]);
}
