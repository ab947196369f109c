#ifndef KAPMURLRECORD_H
#define KAPMURLRECORD_H

#include "KReqbar.h"

#include <QtCore/QByteArray>

/// One measured request of the per-URL statistics.
class KApmUrlRecord
{
public:
    /// What a request is counted under: the serialized URL key or route, or
    /// the bucket of the requests that made no top list. Empty: no key.
    struct RequestKey {
        QByteArray key;
        bool isRoute = false;
    };

    RequestKey requestKey;
    QByteArray requestUrl;
    qint64 requestTime = 0; ///< microseconds
    qint64 memoryUsage = 0; ///< peak bytes
    qint64 fromTime = 0;    ///< start of the slot the request ended in, Unix seconds
    qint64 untilTime = 0;
    int appId = -1;
    KReqbar::OxlenReferencesList_t oxlenRefs;
};

#endif // KAPMURLRECORD_H
