#include "JqJobMonitor.h"

JqJobMonitor::JqJobMonitor(qint64 jobLimitMs)
    : _jobLimit(jobLimitMs)
{
}

JqJobMonitor::~JqJobMonitor()
{
    stopTimings();
}

void JqJobMonitor::startTimings()
{
    _jobTimer.start(qint32(_jobLimit));
}

void JqJobMonitor::stopTimings()
{
    _jobTimer.stop();
}

QString JqJobMonitor::errorString() const
{
    switch (_errorKind) {
    case ConnectionTimeout:
        return QStringLiteral("Job has exceeded the configured connection timeout");
    case ReadTimeout:
        return QStringLiteral("Job has exceeded the configured read timeout");
    case WriteTimeout:
        return QStringLiteral("Job has exceeded the configured write timeout");
    case JobTimeout:
        return QStringLiteral("Job has exceeded the configured request timeout");
    default:
        return _errorText;
    }
}
