#ifndef KREQBARREQUEST_H
#define KREQBARREQUEST_H

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>

/// The toolbar store's record of the request being served.
class KReqbarRequest
{
public:
    typedef QList<QPair<QByteArray, QByteArray>> RouteComponents;

    /// True while a database function of the request runs.
    bool isDbTimingInProgress() const { return _dbTimingInProgress; }
    void setDbTimingInProgress(bool inProgress) { _dbTimingInProgress = inProgress; }
    /// File and network time (microseconds); ignored while a database call is timed.
    void addLocalIOTime(qint64 microseconds)
    {
        if (!_dbTimingInProgress)
            _localTime += microseconds;
    }
    void addNetworkTime(qint64 microseconds)
    {
        if (!_dbTimingInProgress)
            _networkTime += microseconds;
    }

    /// Route components (name, value) the application's router reported.
    const RouteComponents& getRouteComponents() const { return _routeComponents; }
    void setRouteComponents(const RouteComponents& components) { _routeComponents = components; }
    void addRouteComponent(const QByteArray& name, const QByteArray& value);

    void clear();

    QString _url;
    QByteArray _method;
    int _status = 0;
    QDateTime _startTime;      // null while the store collects no request
    qint64 _requestTime = 0;   // microseconds; 0 or less: not measured
    qint64 _peakMemUsage = 0;  // bytes; 0 or less: not measured
    qint64 _memoryLimit = 0;
    qint64 _dbTime = 0;        // microseconds spent in each kind of I/O
    qint64 _networkTime = 0;
    qint64 _localTime = 0;
    bool _silenced = false;
    QByteArray _route;

private:
    bool _dbTimingInProgress = false;
    RouteComponents _routeComponents;
};

#endif // KREQBARREQUEST_H
