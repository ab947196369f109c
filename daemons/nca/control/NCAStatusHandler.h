#ifndef NCASTATUSHANDLER_H
#define NCASTATUSHANDLER_H

#include "KEventHandler.h"

class NCAConfigurationExportEvent;
class NCADisableServerEvent;
class NCAEnableServerEvent;
class NCAEvent;
class NCANodeRestartEvent;

/// Keeps the node's NCA_NODES row in step with server-level operations
/// (disable, enable, restart), pauses and re-enables the scheduler, and adds
/// the node's profile to a configuration export.
class NCAStatusHandler : public KEventHandler
{
public:
    explicit NCAStatusHandler(KEventDispatcher* bus);
    ~NCAStatusHandler() override;

    void onDisableServerStart(NCADisableServerEvent& event);
    void onDisableServerEnd(NCADisableServerEvent& event);
    void onEnableServerEnd(NCAEnableServerEvent& event);
    void onRestartServerStart(NCANodeRestartEvent& event);
    void onRestartServerEnd(NCANodeRestartEvent& event);
    void onEnableSchedThread(NCAEvent& event);
    void onConfigurationExport(NCAConfigurationExportEvent& event);
};

#endif // NCASTATUSHANDLER_H
