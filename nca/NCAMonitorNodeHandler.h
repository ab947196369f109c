#ifndef NCAMONITORNODEHANDLER_H
#define NCAMONITORNODEHANDLER_H

#include "KEventHandler.h"

class NCADaemonRestartEvent;
class NCADirectiveModifiedEvent;
class NCAEventDispatcher;

/// The monitor event daemon's directives: a change records that the daemon
/// must restart; once it has restarted (event 31) the record goes.
class NCAMonitorNodeHandler : public KEventHandler
{
public:
    explicit NCAMonitorNodeHandler(NCAEventDispatcher* dispatcher);
    ~NCAMonitorNodeHandler() override;

    virtual void handleDirective(NCADirectiveModifiedEvent& event);
    void onDirectiveModified(NCADirectiveModifiedEvent& event);
    void onDirectiveSynched(NCADirectiveModifiedEvent& event);
    void deleteMessages(NCADaemonRestartEvent& event);
};

#endif // NCAMONITORNODEHANDLER_H
