#include "KReqbarRequest.h"

void KReqbarRequest::addRouteComponent(const QByteArray& name, const QByteArray& value)
{
    _routeComponents.append(qMakePair(name, value));
}

void KReqbarRequest::clear()
{
    *this = KReqbarRequest();
}
