#ifndef NCAMONITORNODEHANDLER_H
#define NCAMONITORNODEHANDLER_H

#include "NCADirectiveHandler.h"

class NCADaemonRestartEvent;

/// The directive handler of the monitor event daemon: a change of one of its
/// directives leaves an "eventd" restart message; its restart (id 31)
/// deletes them.
class NCAMonitorNodeHandler : public NCADirectiveHandler
{
public:
    explicit NCAMonitorNodeHandler(KEventDispatcher* bus);
    ~NCAMonitorNodeHandler() override;

    void handleDirective(NCADirectiveModifiedEvent& event) override;
    void deleteMessages(NCADaemonRestartEvent& event);
};

#endif // NCAMONITORNODEHANDLER_H
