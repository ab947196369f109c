#ifndef KEVENTHOOKS_H
#define KEVENTHOOKS_H

#include "KDebug.h"
#include "KHookCallback.h"
#include "KList.h"
#include "kovo_execute.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QMultiHash>
#include <QtCore/QSet>
#include <QtCore/QVector>

#include <set>
#include <vector>

class KEventHandler;
class KWatchedFunction;
class PHPCallback;
class PHPException;
struct PHPFunction;

/// The process-wide engine hook manager. It replaces the engine's user-code
/// executor, internal-function executor and exception hook, and handles the
/// return opcode; every call made while hooking is enabled gets a call record,
/// is timed on the manager's call stack and is offered to five handler chains
/// and to the watched-function machinery.
class KEventHooks
{
public:
    /// Keeps the engine's bailout target across one hooked call.
    class BailoutGuard
    {
    public:
        /// `self`: the instance (read once: the call it guards keeps it).
        explicit BailoutGuard(const KEventHooks* self);
        ~BailoutGuard();
        BailoutGuard(const BailoutGuard&) = delete;
        BailoutGuard& operator=(const BailoutGuard&) = delete;

    private:
        sigjmp_buf* _origBailout = nullptr;
        bool _restore = false;
    };
    /// While one lives, the bailout guard does nothing.
    class ScopeGuard
    {
    public:
        ScopeGuard();
        ~ScopeGuard();
        ScopeGuard(const ScopeGuard&) = delete;
        ScopeGuard& operator=(const ScopeGuard&) = delete;
    };

    static KEventHooks* getInstance();
    /// Runs cleanup, destroys the internal functions' records and the instance.
    static void release();
    static void setDebugStream(KDebug::StreamId log) { LOG = log; }
    static KDebug::StreamId debugStream() { return LOG; }
    static void setResourceID(int id) { _resourceID = id; }
    static bool isResourceIDValid() { return _resourceID != -1; }

    /// Saves the engine's three hooks once per process (later calls keep the first values).
    void saveOrigHandlers(KDebug::StreamId log);
    bool isHookInstalled() const { return _pfnOrigExecute != nullptr; }
    void hookKovoExecute(KDebug::StreamId log);
    /// Puts the saved hooks back (nothing when they are not installed).
    void unHookKovoExecute(KDebug::StreamId log);
    /// Switch hooking for this request (acts on the instance, when there is one).
    static void setEnabled(bool enabled);
    static void onEnableHooking(bool enabled) { setEnabled(enabled); }
    bool isEnabled() const { return (_hooking & HOOKING_ENABLED) != 0; }

    /// Request start: cleanup, the traces of the last request dropped, and
    /// the "{main}" record entered as the bottom of the call stack.
    void requestInit();
    /// Request end: the calls a bailout left open are dropped without their
    /// leave step, "{main}" is left, then cleanup.
    void requestShutdown();
    /// The first half of requestShutdown: calls a bailout left open are
    /// dropped and "{main}" leaves, so every record holds its final times
    /// until the cleanup.
    void closeOpenCalls();
    void cleanup();
    void removeAllWatchedFunction();

    // Engine entry points.
    static void execute(kovo_execute_data* executeData);
    static void executeInternal(kovo_execute_data* executeData, kval* returnValue);
    static void onExceptionThrown(kval* exception);
    static int onReturnHandler(kovo_execute_data* executeData);

    // Call stack.
    void pushFunction(PHPFunction* function) { _stack.push_back(function); }
    /// Nothing on an empty stack.
    void popFunction()
    {
        if (!_stack.empty())
            _stack.pop_back();
    }
    /// Null on an empty stack.
    PHPFunction* topFunction() const { return _stack.empty() ? nullptr : _stack.back(); }
    bool isStackEmpty() const { return _stack.empty(); }
    size_t getStackSize() const { return _stack.size(); }
    /// From the top down, the first record that carries a trace.
    PHPFunction* getParentFuncWithPHPCallback();

    static bool isInExecution() { return EG(current_execute_data) != nullptr; }
    static bool execptionThrown() { return EG(exception) != nullptr; }

    static PHPFunction* getPHPFunction(kovo_op_array* opArray);
    static PHPFunction* getPHPFunction(kovo_internal_function* function);
    /// The record known in this request under a full name, or null.
    PHPFunction* findFunction(const QByteArray& fullname) const { return _allFunctions.value(fullname); }

    // Callback chains (members are called in registration order).
    void registerEnterFunctionCallback(KEventHandler* handler, KPhpFunctionMember member);
    void registerLeaveFunctionCallback(KEventHandler* handler, KPhpFunctionMember member);
    void registerPhpFuncCreatedCallback(KEventHandler* handler, KPhpFunctionMember member);
    void registerOnExceptionThrownCallback(KEventHandler* handler, KPhpExceptionMember member);
    void registerDbFunctionCallback(KEventHandler* handler, KPhpFunctionMember enter, KPhpFunctionMember leave);
    void notifyPhpFunctionCreated(PHPFunction* function);

    // Watches.
    void addWatchFunction(const QByteArray& scope, const QByteArray& name, KEventHandler* handler,
                          KPhpFunctionMember enter, KPhpFunctionMember leave);
    void addWatchFunction(PHPCallback* callback);
    void addWatchFunctionWild(const QByteArray& scope, const QString& pattern, KEventHandler* handler,
                              KPhpFunctionMember enter, KPhpFunctionMember leave);
    void removeWatchFunction(const QByteArray& scope, const QByteArray& name);
    void setExtensionEnableFunction(const QByteArray& scope, const QByteArray& name, KEventHandler* handler,
                                    KPhpFunctionMember enter, KPhpFunctionMember leave);
    void addWatchedFile(const QByteArray& path, PHPCallback* callback);
    bool hasPhpCallback(const QByteArray& name) const;
    void onPHPFunctionCreated(PHPFunction* function);
    bool isThisSubclassOf(const QByteArray& className) const;

    void onFunctionEnter(PHPFunction* function, kovo_execute_data* executeData);
    void onFunctionLeave(kval* returnValue, kovo_execute_data* executeData, kovo_object* exception);

    /// The op-array slot of the hook layer; -1 until the engine extension starts.
    static int _resourceID;

private:
    KEventHooks();
    virtual ~KEventHooks();
    KEventHooks(const KEventHooks&) = delete;
    KEventHooks& operator=(const KEventHooks&) = delete;

    void handleWatchedFunction(PHPFunction* function, bool entering, kovo_execute_data* executeData);
    // The bodies of onFunctionEnter and onFunctionLeave, inlined into the
    // engine's entry points: every PHP call of a hooked request runs them.
    inline void enter(PHPFunction* function, kovo_execute_data* executeData);
    // `returnValue` by reference: it is read only when a callback needs it.
    inline void leave(kval* const& returnValue, kovo_execute_data* executeData, kovo_object* exception);
    static void appendTo(KHookCallback*& head, KHookCallback* entry);
    KWatchedFunction* newWatch(const QByteArray& scope, const QByteArray& name, KEventHandler* handler,
                               KPhpFunctionMember enter, KPhpFunctionMember leave) const;
    void markWatched(PHPFunction* function) const;
    // Every trace (PHP callback) is attached to a record through these two.
    void addTrace(PHPFunction* function, PHPCallback* callback);
    void setTrace(PHPFunction* function, PHPCallback* callback);
    void collectLocals(PHPFunction* function) const;
    void clearWatchedFiles();
    PHPFunction* cacheUserRecord(kovo_op_array* opArray, PHPFunction* record);

    // A call is hooked when hooking is enabled and the request has started:
    // two bits of one byte, tested at every call as one.
    enum : quint8 { HOOKING_ENABLED = 0x1, REQUEST_STARTED = 0x2 };
    quint8 _hooking = 0;
    bool isHooking() const { return _hooking == (HOOKING_ENABLED | REQUEST_STARTED); }
    void setHooking(quint8 bit, bool on) { _hooking = on ? quint8(_hooking | bit) : quint8(_hooking & ~bit); }
    bool _hooksInstalled = false;
    // Set when a record of this request gets a trace: the return opcode
    // collects locals only then.
    bool _hasTraces = false;
    KHookCallback* _enterFuncCallbacks = nullptr;
    KHookCallback* _leaveFuncCallbacks = nullptr;
    KHookCallback* _phpFuncCreatedCallbacks = nullptr;
    KHookCallback* _onExceptionThrownCallbacks = nullptr;
    KHookCallback* _dbFuncCallbacks = nullptr;
    QHash<QByteArray, KWatchedFunction*> _watchFuncHash;
    QMultiHash<QByteArray, KWatchedFunction*> _extensionsEnableAfterFuncHash;
    QMultiHash<QByteArray, KWatchedFunction*> _watchFuncHashWithPHPCallback;
    QHash<QByteArray, PHPFunction*> _allFunctions;
    // Indexed, so that a user function's op-array slot can name its record by
    // request generation and position instead of by a pointer that a cleanup
    // would leave dangling in op arrays kept across requests.
    QVector<PHPFunction*> _perRequestFunctions;
    KList<PHPFunction> _persistenFunctions;
    // Contiguous: every hooked call pushes and pops an entry, and the
    // capacity stays from call to call (no allocation once as deep before).
    std::vector<PHPFunction*> _stack;
    std::set<QByteArray> _watchedBaseClasses;
    QSet<QByteArray> _dbScopeList;
    QList<QByteArray> _dbFuncsPrefixList;
    kovo_hash_table _watchedFiles;
    int _level = 0;
    int _nestLevel = 0;
    quint32 _generation = 1;
    kovo_user_opcode_handler_t _returnOrigOpCodeHandler = nullptr;
    void (*_pfnOrigExecute)(kovo_execute_data*) = nullptr;
    void (*_pfnOrigExecuteInternal)(kovo_execute_data*, kval*) = nullptr;
    void (*_pfnOrigExceptionThrown)(kval*) = nullptr;
    // What runs an internal function under the hook: the saved executor, else the engine's own.
    void (*_internalCallee)(kovo_execute_data*, kval*) = execute_internal;
    // Internal functions whose slot names a record of _persistenFunctions.
    QVector<kovo_internal_function*> _persistentSlots;

    static KDebug::StreamId LOG;
    static bool hookedReturnOp;
    static KEventHooks* s_instance;
};

#endif // KEVENTHOOKS_H
