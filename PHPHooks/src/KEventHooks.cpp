#include "KEventHooks.h"

#include "kovo_engine.h"

int KEventHooks::_resourceID = -1;
KEventHooks* KEventHooks::s_instance = nullptr;

KEventHooks* KEventHooks::getInstance()
{
    if (!s_instance)
        s_instance = new KEventHooks;
    return s_instance;
}

void KEventHooks::release()
{
    delete s_instance;
    s_instance = nullptr;
}

void KEventHooks::saveOrigHandlers(KDebug::StreamId log)
{
    _origExecute = reinterpret_cast<void*>(kovo_execute_ex);
    _origExecuteInternal = reinterpret_cast<void*>(kovo_execute_internal);
    _origThrowHook = reinterpret_cast<void*>(kovo_throw_exception_hook);
    _saved = true;
    KLOG(log, KDebug::KDBG3) << "Engine execute hooks saved";
}

void KEventHooks::unHookKovoExecute(KDebug::StreamId log)
{
    if (!_saved)
        return;
    kovo_execute_ex = reinterpret_cast<decltype(kovo_execute_ex)>(_origExecute);
    kovo_execute_internal = reinterpret_cast<decltype(kovo_execute_internal)>(_origExecuteInternal);
    kovo_throw_exception_hook = reinterpret_cast<decltype(kovo_throw_exception_hook)>(_origThrowHook);
    _saved = false;
    KLOG(log, KDebug::KDBG1) << "Execute hooks unregistered";
}
