#include "NCAExtensionEnablerHandler.h"

#include "NCAEventId.h"
#include "NCAExtBlueprintError.h"

NCAExtensionEnablerHandler::NCAExtensionEnablerHandler(KEventDispatcher* dispatcher) : KEventHandler(dispatcher)
{
    connectEvent(NCAEventId::BlueprintExtensionNotLoaded, this,
                 &NCAExtensionEnablerHandler::onBlueprintExtensionDisabled);
    connectEvent(NCAEventId::BlueprintExtensionLoaded, this, &NCAExtensionEnablerHandler::onBlueprintExtensionLoaded);
}

NCAExtensionEnablerHandler::~NCAExtensionEnablerHandler()
{
    disconnectEvent(NCAEventId::BlueprintExtensionNotLoaded, this,
                    &NCAExtensionEnablerHandler::onBlueprintExtensionDisabled);
    disconnectEvent(NCAEventId::BlueprintExtensionLoaded, this,
                    &NCAExtensionEnablerHandler::onBlueprintExtensionLoaded);
}

void NCAExtensionEnablerHandler::onBlueprintExtensionDisabled(NCAExtBlueprintError& event)
{
    disabledExtensions << event._extensionName;
}

void NCAExtensionEnablerHandler::onBlueprintExtensionLoaded(NCAExtBlueprintError& event)
{
    loadedExtensions << event._extensionName;
}
