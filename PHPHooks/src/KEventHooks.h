#ifndef KEVENTHOOKS_H
#define KEVENTHOOKS_H

#include "KDebug.h"

/// The process-wide engine hook manager: its collection switch, its log
/// stream, its op-array slot and the engine execute hooks it saves and puts
/// back. The watch table and the call records come with the hook layer itself.
class KEventHooks
{
public:
    static KEventHooks* getInstance();
    static void release();

    void setEnabled(bool enabled) { _enabled = enabled; }
    bool isEnabled() const { return _enabled; }
    void setDebugStream(KDebug::StreamId log) { _log = log; }
    KDebug::StreamId debugStream() const { return _log; }

    /// Remembers the engine's execute, internal-execute and exception-thrown hooks.
    void saveOrigHandlers(KDebug::StreamId log);
    /// Puts the saved hooks back (nothing when none were saved).
    void unHookKovoExecute(KDebug::StreamId log);

    /// The op-array slot of the hook layer; -1 until the engine extension starts.
    static int _resourceID;

private:
    KEventHooks() = default;

    bool _enabled = false;
    bool _saved = false;
    KDebug::StreamId _log;
    void* _origExecute = nullptr;
    void* _origExecuteInternal = nullptr;
    void* _origThrowHook = nullptr;
    static KEventHooks* s_instance;
};

#endif // KEVENTHOOKS_H
