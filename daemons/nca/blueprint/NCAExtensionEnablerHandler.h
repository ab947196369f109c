#ifndef NCAEXTENSIONENABLERHANDLER_H
#define NCAEXTENSIONENABLERHANDLER_H

#include "KEventHandler.h"

#include <QtCore/QStringList>

class NCAExtBlueprintError;

/// Collects, on a private bus, what an extension check reports for the task
/// that brings the extensions in line: the names the blueprint wants loaded
/// but PHP has not (19) and those PHP has loaded against the blueprint (23).
class NCAExtensionEnablerHandler : public KEventHandler
{
public:
    explicit NCAExtensionEnablerHandler(KEventDispatcher* dispatcher);
    ~NCAExtensionEnablerHandler() override;

    void onBlueprintExtensionDisabled(NCAExtBlueprintError& event);
    void onBlueprintExtensionLoaded(NCAExtBlueprintError& event);

    /// To be enabled.
    QStringList disabledExtensions;
    /// To be disabled.
    QStringList loadedExtensions;
};

#endif // NCAEXTENSIONENABLERHANDLER_H
