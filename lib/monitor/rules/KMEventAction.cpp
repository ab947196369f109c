#include "KMEventAction.h"

KMEventAction::~KMEventAction() = default;

bool KMEventAction::shouldExecuteAction(KMEventsReport* /*eventsReport*/)
{
    const time_t now = time(nullptr);
    if (_lastExecution != 0 && now <= _lastExecution + _frequancy)
        return false;
    _lastExecution = now;
    return true;
}
