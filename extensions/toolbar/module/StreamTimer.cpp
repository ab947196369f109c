#include "StreamTimer.h"

#include "KReqbar.h"
#include "KReqbarConfigHelper.h"
#include "StatmodDirectives.h"

#include <cstring>

KTime StreamTimer::timer;

bool StreamTimer::isLocalLabel(const char* label)
{
    if (!label)
        return false;
    static const char* const local[] = {"STDIO", "plainfile", "BZip2", "phar dir", "phar stream",
                                        "zip",   "ZLIB",      "glob",  "dir"};
    for (const char* l : local) {
        if (strcmp(l, label) == 0)
            return true;
    }
    return false;
}

bool StreamTimer::isNetworkStream(const php_stream* stream)
{
    return !isLocalLabel(stream && stream->ops ? stream->ops->label : nullptr);
}

bool StreamTimer::isNetworkStreamWrapper(const php_stream_wrapper* wrapper)
{
    return !isLocalLabel(wrapper && wrapper->wops ? wrapper->wops->label : nullptr);
}

StreamTimer::StreamTimer(php_stream** stream, php_stream_wrapper* wrapper) : _stream(stream)
{
    if (!(KReqbarConfigHelper::getCollectOptions() & COLLECT_BREAKDOWN) || timer.isStarted())
        return;
    _needToTime = true;
    if (*_stream)
        _streamType = isNetworkStream(*_stream) ? TYPE_NETWORK : TYPE_IO;
    if (wrapper)
        _streamType = isNetworkStreamWrapper(wrapper) ? TYPE_NETWORK : TYPE_IO;
    timer.start();
}

StreamTimer::~StreamTimer()
{
    if (!_needToTime)
        return;
    const qint64 elapsed = timer.stop();
    timer.reset();
    if (_streamType == TYPE_NONE && *_stream)
        _streamType = isNetworkStream(*_stream) ? TYPE_NETWORK : TYPE_IO;
    KReqbar::Request* request = KReqbar::instance()->currentRequest();
    if (_streamType == TYPE_NETWORK)
        request->addNetworkTime(elapsed);
    else
        request->addLocalIOTime(elapsed);
}
