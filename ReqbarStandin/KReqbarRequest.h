#ifndef KREQBARREQUEST_H
#define KREQBARREQUEST_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>

/// The toolbar store's record of the request being served.
class KReqbarRequest
{
public:
    typedef QList<QPair<QByteArray, QByteArray>> RouteComponents;

    /// True while a database function of the request runs.
    bool isDbTimingInProgress() const { return _dbTimingInProgress; }
    void setDbTimingInProgress(bool inProgress) { _dbTimingInProgress = inProgress; }

    /// Route components (name, value) the application's router reported.
    const RouteComponents& getRouteComponents() const { return _routeComponents; }
    void setRouteComponents(const RouteComponents& components) { _routeComponents = components; }
    void addRouteComponent(const QByteArray& name, const QByteArray& value);

    void clear();

private:
    bool _dbTimingInProgress = false;
    RouteComponents _routeComponents;
};

#endif // KREQBARREQUEST_H
