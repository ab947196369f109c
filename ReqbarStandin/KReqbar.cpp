#include "KReqbar.h"

#include "KException.h"

KReqbar* KReqbar::s_instance = nullptr;

KReqbar* KReqbar::instance()
{
    if (!s_instance) {
        s_instance = new KReqbar();
    }
    return s_instance;
}

void KReqbar::release()
{
    delete s_instance;
    s_instance = nullptr;
}

void KReqbar::setCollectionEnabled(bool enabled, bool updateEventCollection)
{
    _isCollectionEnabled = enabled;
    if (updateEventCollection) {
        _eventCollectionEnabled = enabled;
    }
}

void KReqbar::addEventAggKey(const QByteArray& aggKey)
{
    _eventAggKeys.append(aggKey);
}

void KReqbar::addProcessingBreakdownData(const timeval& dbTime, const timeval& reserved1, const timeval& outputTime,
                                         const timeval& reserved2)
{
    // The breakdown comes once per request, at its end, before the request's
    // event keys: it opens the data of a new request, and what an earlier
    // request left goes (kept forever, it grew with every request of the process).
    _eventAggKeys.clear();
    _breakdown.clear();
    _breakdown.append(Breakdown{dbTime, reserved1, outputTime, reserved2});
}

void KReqbar::clearRequest()
{
    _request.clear();
    _eventAggKeys.clear();
    _breakdown.clear();
}

int KovoIsReqbarCollectionEnabled()
{
    return KReqbar::instance()->isCollectionEnabled() ? 1 : 0;
}

void KovoEnableReqbarCollection(int enable)
{
    KReqbar::instance()->setCollectionEnabled(enable != 0, false);
}

void KReqbar::cleanupDb(unsigned keepUrls)
{
    if (!_cleanupFailure.isEmpty())
        throw KException(_cleanupFailure);
    _cleanups.append(keepUrls);
}
