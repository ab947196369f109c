/*
 * Keeps due times sorted in one process-wide list; each pass drops at most the earliest due one,
 * and the enabling event goes out when that leaves the list empty.
 */
#include "NCASchdulerThreadEnabler.h"

#include "NCAEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"

#include <QtCore/QDateTime>

#include <algorithm>

NCASchdulerThreadEnabler& NCASchdulerThreadEnabler::get()
{
    static NCASchdulerThreadEnabler instance;
    return instance;
}

NCASchdulerThreadEnabler::~NCASchdulerThreadEnabler() = default;

void NCASchdulerThreadEnabler::enableSchedulerAt(qint64 when)
{
    _times.insert(std::upper_bound(_times.begin(), _times.end(), when), when);
}

void NCASchdulerThreadEnabler::removeOneTask()
{
    if (!_times.empty())
        _times.erase(_times.begin());
}

void NCASchdulerThreadEnabler::process(NCAConfig* config, KDbConnection* connection)
{
    processAt(QDateTime::currentSecsSinceEpoch(), config, connection);
}

void NCASchdulerThreadEnabler::processAt(qint64 now, NCAConfig* config, KDbConnection* connection)
{
    if (_times.empty() || _times.front() > now)
        return;
    _times.erase(_times.begin());
    // With 100 and 160 listed, the pass at 100 drops one time and stays quiet; the pass at 160
    // empties the list and raises the event.
    if (!_times.empty())
        return;
    NCAEvent event(NCAEventId::EnableScheduler, config, connection);
    NCAEventDispatcher::get()->processEvent(event);
}
