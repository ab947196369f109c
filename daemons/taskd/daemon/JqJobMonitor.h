#ifndef JQJOBMONITOR_H
#define JQJOBMONITOR_H

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTimer>

/// Watches one running job on the execution thread and stops it when it
/// runs too long; it never decides the job's status, it leaves an error kind
/// and text for the execution thread to read when the job has ended.
class JqJobMonitor : public QObject
{
public:
    enum ErrorKind {
        NoError = 0,
        NetworkError = 1,
        ConnectionTimeout = 2,
        ReadTimeout = 3,
        WriteTimeout = 4,
        JobTimeout = 5,
        SslError = 6
    };

    explicit JqJobMonitor(qint64 jobLimitMs);
    ~JqJobMonitor() override;

    /// Starts the job timer with the job limit.
    void startTimings();
    void stopTimings();
    QString errorString() const;
    int errorKind() const { return _errorKind; }
    /// The kinds that end a job as timed out.
    bool isTimeout() const { return _errorKind >= ConnectionTimeout && _errorKind <= JobTimeout; }

    virtual void onJobTimer() = 0;

protected:
    int _errorKind = NoError;
    bool _aborted = false;
    QTimer _jobTimer;
    QString _errorText;
    qint64 _jobLimit;
};

#endif // JQJOBMONITOR_H
