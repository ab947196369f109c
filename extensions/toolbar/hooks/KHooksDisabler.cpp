#include "KHooksDisabler.h"

#include "KEventHooks.h"

KHooksDisabler::KHooksDisabler() : _wasEnabled(KEventHooks::getInstance()->isEnabled())
{
    if (_wasEnabled)
        KEventHooks::setEnabled(false);
}

KHooksDisabler::~KHooksDisabler()
{
    if (_wasEnabled)
        KEventHooks::setEnabled(true);
}
