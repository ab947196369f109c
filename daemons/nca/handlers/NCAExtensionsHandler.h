#ifndef NCAEXTENSIONSHANDLER_H
#define NCAEXTENSIONSHANDLER_H

#include "KEventHandler.h"

class NCAConfigurationExportEvent;

/// Adds the extension tables to a configuration export (id 93): per PHP
/// version one file of "replace into" statements for each table.
class NCAExtensionsHandler : public KEventHandler
{
public:
    explicit NCAExtensionsHandler(KEventDispatcher* bus);
    ~NCAExtensionsHandler() override;

    void onConfigurationExport(NCAConfigurationExportEvent& event);
};

#endif // NCAEXTENSIONSHANDLER_H
