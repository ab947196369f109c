#include "KHookCallback.h"

#include "KEventHandler.h"

bool KHookCallback::isSameAs(const KHookCallback& other) const
{
    return _sink == other._sink && _enterFunc == other._enterFunc && _leaveFunc == other._leaveFunc
        && _phpFuncCreatedFunc == other._phpFuncCreatedFunc && _exceptionThrownFunc == other._exceptionThrownFunc;
}

KHookCallback* KHookCallback::last()
{
    KHookCallback* entry = this;
    while (entry->_next)
        entry = entry->_next.get();
    return entry;
}

void KHookCallback::call(KPhpFunctionMember KHookCallback::*member, PHPFunction* function, bool wholeChain)
{
    for (KHookCallback* entry = this; entry; entry = entry->_next.get()) {
        KPhpFunctionMember f = entry->*member;
        if (entry->_sink && f && function)
            (static_cast<KEventHandlerBase*>(entry->_sink)->*f)(function);
        if (!wholeChain)
            break;
    }
}

void KHookCallback::callEnter(PHPFunction* function, bool wholeChain)
{
    call(&KHookCallback::_enterFunc, function, wholeChain);
}

void KHookCallback::callLeave(PHPFunction* function, bool wholeChain)
{
    call(&KHookCallback::_leaveFunc, function, wholeChain);
}

void KHookCallback::callPhpFunctionCreated(PHPFunction* function, bool wholeChain)
{
    call(&KHookCallback::_phpFuncCreatedFunc, function, wholeChain);
}

void KHookCallback::callExceptionThrown(PHPException* exception, bool wholeChain)
{
    for (KHookCallback* entry = this; entry; entry = entry->_next.get()) {
        if (entry->_sink && entry->_exceptionThrownFunc && exception)
            (static_cast<KEventHandlerBase*>(entry->_sink)->*entry->_exceptionThrownFunc)(exception);
        if (!wholeChain)
            break;
    }
}
