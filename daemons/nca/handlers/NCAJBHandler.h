#ifndef NCAJBHANDLER_H
#define NCAJBHANDLER_H

#include "KEventHandler.h"

class NCADaemonRestartEvent;
class NCAEventDispatcher;

/// Drops this node's daemon messages for the Java bridge once the restart
/// manager has restarted it (event 39).
class NCAJBHandler : public KEventHandler
{
public:
    explicit NCAJBHandler(NCAEventDispatcher* dispatcher);
    ~NCAJBHandler() override;

    void onAfterRestart(NCADaemonRestartEvent& event);
};

#endif // NCAJBHANDLER_H
