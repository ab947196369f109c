#include "KEventHooks.h"

#include "KEventHandler.h"
#include "KTime.h"
#include "KWatchedFunction.h"
#include "KovoHashIterator.h"
#include "PHPCallback.h"
#include "PHPException.h"
#include "PHPFunction.h"
#include "kovo_engine.h"

#include <QtCore/QRegularExpression>

#include <cstring>

static_assert(sizeof(void*) == 8, "a user function's slot holds a request generation and an index");

int KEventHooks::_resourceID = -1;
KDebug::StreamId KEventHooks::LOG = KDebug::STDERR;
bool KEventHooks::hookedReturnOp = false;
KEventHooks* KEventHooks::s_instance = nullptr;

namespace {

const char* const OxlenExtensionClass = "OxlenExtension";

bool isOxlenExtensionScope(const kovo_function* function)
{
    const kovo_class_entry* scope = function->common.scope;
    return scope && scope->name && KSTR_LEN(scope->name) == strlen(OxlenExtensionClass)
        && memcmp(KSTR_VAL(scope->name), OxlenExtensionClass, KSTR_LEN(scope->name)) == 0;
}

// A user function's slot: the request generation above, the record's position + 1 below.
void* userSlotTag(quint32 generation, int index)
{
    return reinterpret_cast<void*>((quintptr(generation) << 32) | quintptr(quint32(index) + 1));
}

// Sets `record` to the record a user function's slot names for this request
// and says whether there is one. An empty slot never matches: generations skip 0.
inline bool slotRecord(kovo_op_array* opArray, int resourceID, quint32 generation,
                       const QVector<PHPFunction*>& records, PHPFunction*& record)
{
    if (resourceID == -1)
        return false;
    const quintptr tag = quintptr(opArray->reserved[resourceID]);
    if (quint32(tag >> 32) != generation)
        return false;
    const quint32 index = quint32(tag) - 1;
    if (index >= quint32(records.size()))
        return false;
    record = records.at(int(index));
    return true;
}

} // namespace

// Scope guards open and close in pairs inside the call, so the level the
// guard saw at entry is the level at its exit.
__attribute__((always_inline)) inline KEventHooks::BailoutGuard::BailoutGuard(const KEventHooks* self)
    : _restore(self && Q_LIKELY(self->_level == 0))
{
    if (_restore)
        _origBailout = EG(bailout);
}

__attribute__((always_inline)) inline KEventHooks::BailoutGuard::~BailoutGuard()
{
    if (_restore)
        EG(bailout) = _origBailout;
}

KEventHooks::ScopeGuard::ScopeGuard()
{
    if (s_instance)
        ++s_instance->_level;
}

KEventHooks::ScopeGuard::~ScopeGuard()
{
    if (s_instance)
        --s_instance->_level;
}

KEventHooks::KEventHooks()
{
    _dbScopeList = {"PDO", "PDOStatement", "MongoCollection", "mysqli", "mysqli_stmt", "SQLite3", "Redis"};
    _dbFuncsPrefixList = {"mysql_", "mysqli_", "mssql_", "oci_", "db2_", "sqlite_", "pg_", "ora_", "odbc_"};
    kovo_hash_init(&_watchedFiles, 117, nullptr, 1);
    if (!hookedReturnOp) {
        _returnOrigOpCodeHandler = kovo_get_user_opcode_handler(KOVO_RETURN);
        kovo_set_user_opcode_handler(KOVO_RETURN, onReturnHandler);
        hookedReturnOp = true;
    }
}

KEventHooks::~KEventHooks()
{
    if (hookedReturnOp) {
        kovo_set_user_opcode_handler(KOVO_RETURN, _returnOrigOpCodeHandler);
        hookedReturnOp = false;
    }
    for (KHookCallback* head : {_enterFuncCallbacks, _leaveFuncCallbacks, _phpFuncCreatedCallbacks,
                                _onExceptionThrownCallbacks, _dbFuncCallbacks})
        delete head;
    qDeleteAll(_watchFuncHash);
    qDeleteAll(_extensionsEnableAfterFuncHash);
    qDeleteAll(_watchFuncHashWithPHPCallback);
    kovo_hash_destroy(&_watchedFiles);
}

KEventHooks* KEventHooks::getInstance()
{
    if (!s_instance)
        s_instance = new KEventHooks;
    return s_instance;
}

void KEventHooks::release()
{
    if (!s_instance)
        return;
    s_instance->cleanup();
    // No internal function keeps naming a record that is gone.
    if (isResourceIDValid())
        for (kovo_internal_function* function : s_instance->_persistentSlots)
            function->reserved[_resourceID] = nullptr;
    for (PHPFunction* f = s_instance->_persistenFunctions.iterFirst(); f; f = s_instance->_persistenFunctions.iterNext())
        f->destroy();
    s_instance->_persistenFunctions.clear();
    delete s_instance;
    s_instance = nullptr;
}

void KEventHooks::setEnabled(bool enabled)
{
    if (s_instance)
        s_instance->setHooking(HOOKING_ENABLED, enabled);
}

void KEventHooks::saveOrigHandlers(KDebug::StreamId /*log*/)
{
    if (_pfnOrigExecute)
        return;
    _pfnOrigExecute = kovo_execute_ex;
    _pfnOrigExecuteInternal = kovo_execute_internal;
    _pfnOrigExceptionThrown = kovo_throw_exception_hook;
    // The engine runs internal functions itself when it has no executor.
    _internalCallee = _pfnOrigExecuteInternal ? _pfnOrigExecuteInternal : execute_internal;
}

void KEventHooks::hookKovoExecute(KDebug::StreamId log)
{
    if (_hooksInstalled)
        return;
    kovo_execute_ex = execute;
    kovo_throw_exception_hook = onExceptionThrown;
    kovo_execute_internal = executeInternal;
    KLOG(log, KDebug::KDBG1) << "KEventHooks registered successfully";
    _hooksInstalled = true;
}

void KEventHooks::unHookKovoExecute(KDebug::StreamId log)
{
    if (!_hooksInstalled)
        return;
    kovo_execute_ex = _pfnOrigExecute;
    kovo_throw_exception_hook = _pfnOrigExceptionThrown;
    kovo_execute_internal = _pfnOrigExecuteInternal;
    KLOG(log, KDebug::KDBG1) << "KEventHooks un-registered successfully";
    _hooksInstalled = false;
}

void KEventHooks::requestInit()
{
    cleanup();
    removeAllWatchedFunction();
    PHPFunction* main = PHPFunction::create();
    main->setName("{main}");
    main->getCallInfo().setTimesCalled(1);
    _perRequestFunctions.append(main);
    onPHPFunctionCreated(main);
    onFunctionEnter(main, nullptr);
    setHooking(REQUEST_STARTED, true);
}

void KEventHooks::requestShutdown()
{
    closeOpenCalls();
    cleanup();
}

void KEventHooks::closeOpenCalls()
{
    while (_stack.size() > 1)
        _stack.pop_back();
    if (_stack.size() == 1)
        onFunctionLeave(nullptr, nullptr, nullptr);
}

void KEventHooks::cleanup()
{
    _stack.clear();
    clearWatchedFiles();
    qDeleteAll(_extensionsEnableAfterFuncHash);
    _extensionsEnableAfterFuncHash.clear();
    _nestLevel = 0;
    for (PHPFunction* f : qAsConst(_allFunctions))
        f->resetAggregatedData();
    for (PHPFunction* f : qAsConst(_perRequestFunctions))
        f->destroy();
    _perRequestFunctions.clear();
    for (PHPFunction* f = _persistenFunctions.iterFirst(); f; f = _persistenFunctions.iterNext())
        f->resetAggregatedData();
    _allFunctions.clear();
    setHooking(REQUEST_STARTED, false);
    _hasTraces = false;
    // Slots written in the ended request no longer name a record (0 is an empty slot's).
    if (++_generation == 0)
        _generation = 1;
}

void KEventHooks::removeAllWatchedFunction()
{
    qDeleteAll(_watchFuncHashWithPHPCallback);
    _watchFuncHashWithPHPCallback.clear();
}

void KEventHooks::clearWatchedFiles()
{
    kovo_hash_clean(&_watchedFiles);
}

// ---------------------------------------------------------------------------
// Entering and leaving

// The stack holds no null entry: enter pushes the record it times.
__attribute__((always_inline)) inline void KEventHooks::enter(PHPFunction* function, kovo_execute_data* ed)
{
    TimeVal_t now;
    KTime::getTimestamp(now);
    if (!_stack.empty())
        _stack.back()->getCallInfo().stopExclusiveTimer(now);
    pushFunction(function);
    function->getCallInfo().startTimers(now);
    ++function->getCallInfo()._depth;
    // Most calls have no chain entry and no watch: one test for them. Only
    // the callbacks read the call's $this and frame, so only their calls set
    // them (the engine makes the callee's frame current before the hook runs,
    // so a watch added during the call reads the same values at its exit).
    if (Q_LIKELY(!_enterFuncCallbacks && !function->hasFlag(PHPFunction::FLAG_DATABASE | PHPFunction::FLAG_WATCHED)))
        return;
    if (ed) {
        kovo_execute_data* current = EG(current_execute_data);
        if (current && !KV_IS_UNDEF(&current->This) && !KV_IS_NULL(&current->This))
            function->setThis(&current->This);
        function->setCurrentExecuteData(ed);
    }
    if (_enterFuncCallbacks)
        _enterFuncCallbacks->callEnter(function, true);
    if (_dbFuncCallbacks && function->hasFlag(PHPFunction::FLAG_DATABASE))
        _dbFuncCallbacks->callEnter(function, true);
    if (function->hasFlag(PHPFunction::FLAG_WATCHED))
        handleWatchedFunction(function, true, ed);
}

__attribute__((always_inline)) inline void KEventHooks::leave(kval* const& rv, kovo_execute_data* ed, kovo_object* exception)
{
    if (isStackEmpty())
        return;
    TimeVal_t now;
    KTime::getTimestamp(now);
    PHPFunction* function = _stack.back();
    kval exceptionValue;
    if (exception) {
        KVAL_OBJ(&exceptionValue, exception);
        kovo_val_addref(&exceptionValue);
        function->setException(&exceptionValue);
    }
    function->getCallInfo().stopTimers(now);
    --function->getCallInfo()._depth;
    if (Q_UNLIKELY(_leaveFuncCallbacks || function->hasFlag(PHPFunction::FLAG_DATABASE | PHPFunction::FLAG_WATCHED))) {
        // The call's values, for the callbacks (as at the entry).
        if (ed) {
            if (!KV_IS_UNDEF(&ed->This) && !KV_IS_NULL(&ed->This))
                function->setThis(&ed->This);
            function->setCurrentExecuteData(ed);
        }
        function->setReturnValue(rv);
        if (_leaveFuncCallbacks)
            _leaveFuncCallbacks->callLeave(function, true);
        if (_dbFuncCallbacks && function->hasFlag(PHPFunction::FLAG_DATABASE))
            _dbFuncCallbacks->callLeave(function, true);
        if (function->hasFlag(PHPFunction::FLAG_WATCHED))
            handleWatchedFunction(function, false, ed);
        // A callback may have left the stack shorter.
        popFunction();
    } else {
        _stack.pop_back();
    }
    if (!_stack.empty())
        _stack.back()->getCallInfo().resumeExclusiveTimer(now);
    if (exception) {
        kovo_val_release(&exceptionValue);
        function->setException(nullptr);
    }
}

// ---------------------------------------------------------------------------
// Engine entry points

void KEventHooks::execute(kovo_execute_data* ed)
{
    KEventHooks* self = s_instance;
    if (!self || !self->isHooking() || !ed->func
        || (ed->func->common.fn_flags & KOVO_ACC_CALL_VIA_TRAMPOLINE)) {
        (self ? self->_pfnOrigExecute : execute_ex)(ed);
        return;
    }
    BailoutGuard guard(self);
    kovo_op_array* opArray = &ed->func->op_array;
    if (!opArray->function_name) {
        self->_pfnOrigExecute(ed);
        return;
    }
    PHPFunction* record;
    if (Q_UNLIKELY(!slotRecord(opArray, _resourceID, self->_generation, self->_perRequestFunctions, record)))
        record = getPHPFunction(opArray);
    record->getCallInfo().incTimesCalled();
    self->enter(record, ed);
    kval local;
    const bool useLocal = ed->return_value == nullptr;
    if (useLocal) {
        KVAL_UNDEF(&local);
        ed->return_value = &local;
    }
    ++self->_nestLevel;
    self->_pfnOrigExecute(ed);
    if (self->_nestLevel > 0)
        --self->_nestLevel;
    self->leave(ed->return_value, ed, nullptr);
    if (useLocal) {
        if (!KV_IS_UNDEF(&local))
            kovo_val_release(&local);
        ed->return_value = nullptr;
    }
    if (!KV_IS_UNDEF(&record->_locals)) {
        kovo_val_release(&record->_locals);
        KVAL_UNDEF(&record->_locals);
    }
}

void KEventHooks::executeInternal(kovo_execute_data* ed, kval* rv)
{
    KEventHooks* self = s_instance;
    kovo_function* function = ed ? ed->func : nullptr;
    if (!self || !self->isHooking() || !function
        || (!function->common.function_name && !function->common.scope)
        || (function->common.fn_flags & KOVO_ACC_CALL_VIA_TRAMPOLINE) || isOxlenExtensionScope(function)) {
        (self ? self->_internalCallee : execute_internal)(ed, rv);
        return;
    }
    // A record kept in the function's slot that this request has seen already
    // needs no look-up; the first call of a request goes the long way.
    PHPFunction* record = _resourceID != -1
                              ? static_cast<PHPFunction*>(function->internal_function.reserved[_resourceID])
                              : nullptr;
    if (!record || record->getCallInfo().getTimesCalled() == 0)
        record = getPHPFunction(&function->internal_function);
    record->getCallInfo().incTimesCalled();
    self->enter(record, ed);
    self->_internalCallee(ed, rv);
    if (self->isEnabled())
        self->leave(rv, ed, EG(exception));
}

void KEventHooks::onExceptionThrown(kval* exception)
{
    if (!exception)
        return;
    KEventHooks* self = s_instance;
    if (!self)
        return;
    if (self->isEnabled()) {
        // Reading the exception's properties must not be hooked.
        self->setHooking(HOOKING_ENABLED, false);
        PHPException record(exception);
        self->setHooking(HOOKING_ENABLED, true);
        if (self->_onExceptionThrownCallbacks)
            self->_onExceptionThrownCallbacks->callExceptionThrown(&record, true);
        if (PHPFunction* traced = self->getParentFuncWithPHPCallback())
            PHPCallback::exceptionAll(QVector<PHPCallback*>(traced->getPhpCallbacks()), traced, exception);
    }
    if (self->_pfnOrigExceptionThrown)
        self->_pfnOrigExceptionThrown(exception);
}

int KEventHooks::onReturnHandler(kovo_execute_data* ed)
{
    KEventHooks* self = s_instance;
    // Locals are collected for traced records only: a request without a
    // trace does not look at the stack.
    if (self && self->_hasTraces && self->_hooksInstalled && self->_nestLevel >= 1) {
        PHPFunction* top = self->topFunction();
        if (top && top->hasPhpCallback())
            self->collectLocals(top);
    }
    if (self && self->_returnOrigOpCodeHandler)
        return self->_returnOrigOpCodeHandler(ed);
    return KOVO_USER_OPCODE_DISPATCH_TO | KOVO_RETURN;
}

void KEventHooks::collectLocals(PHPFunction* function) const
{
    kovo_hash_table* table = kovo_rebuild_symbol_table();
    if (!table)
        return;
    if (!KV_IS_UNDEF(&function->_locals))
        kovo_val_release(&function->_locals);
    kovo_array_init_size(&function->_locals, kovo_hash_num_elements(table));
    KovoHashIterator it(table);
    KovoHashIterator::Key key;
    kval* value = nullptr;
    while (it.next(key, &value)) {
        if (!key.isString)
            continue;
        if (KV_TYPE(value) == KOVO_IS_INDIRECT)
            value = KV_INDIRECT(value);
        value = kovo_val_deref(value);
        if (KV_IS_UNDEF(value))
            continue;
        kval copy;
        kovo_val_copy(&copy, value);
        if (!kovo_hash_str_add(KV_ARR(&function->_locals), key.str.constData(), size_t(key.str.size()), &copy))
            kovo_val_release(&copy);
        key.isString = false;
    }
}

void KEventHooks::onFunctionEnter(PHPFunction* function, kovo_execute_data* ed)
{
    enter(function, ed);
}

void KEventHooks::onFunctionLeave(kval* rv, kovo_execute_data* ed, kovo_object* exception)
{
    leave(rv, ed, exception);
}

// Called by enter and leave for a watched function only.
void KEventHooks::handleWatchedFunction(PHPFunction* function, bool entering, kovo_execute_data* ed)
{
    // Copies: a callback may attach further entries or traces to this record.
    if (!function->getCallbacks().isEmpty()) {
        const QVector<KSmartPtr<KHookCallback>> entries = function->getCallbacks();
        for (const KSmartPtr<KHookCallback>& entry : entries) {
            if (entering)
                entry->callEnter(function, false);
            else
                entry->callLeave(function, false);
        }
    }
    if (function->hasPhpCallback()) {
        const QVector<PHPCallback*> callbacks = function->getPhpCallbacks();
        if (entering) {
            for (PHPCallback* callback : callbacks)
                callback->onFunctionEnter(function, ed);
        } else {
            PHPCallback::leaveAll(callbacks, function);
        }
    }
}

PHPFunction* KEventHooks::getParentFuncWithPHPCallback()
{
    for (auto it = _stack.crbegin(); it != _stack.crend(); ++it)
        if ((*it)->hasPhpCallback())
            return *it;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Records

PHPFunction* KEventHooks::cacheUserRecord(kovo_op_array* opArray, PHPFunction* record)
{
    if (isResourceIDValid()) {
        const int index = _perRequestFunctions.lastIndexOf(record);
        if (index >= 0)
            opArray->reserved[_resourceID] = userSlotTag(_generation, index);
    }
    return record;
}

PHPFunction* KEventHooks::getPHPFunction(kovo_op_array* opArray)
{
    KEventHooks* self = s_instance;
    if (!opArray || !self)
        return nullptr;
    PHPFunction* kept;
    if (slotRecord(opArray, _resourceID, self->_generation, self->_perRequestFunctions, kept))
        return kept;
    QByteArray key;
    const kovo_string* name = opArray->function_name;
    if (name && KSTR_LEN(name) == 9 && memcmp(KSTR_VAL(name), "{closure}", 9) == 0) {
        key = PHPFunction::getClosureName(opArray->filename ? KSTR_VAL(opArray->filename) : "", int(opArray->line_start));
    } else {
        if (opArray->scope)
            key = QByteArray(KSTR_VAL(opArray->scope->name), int(KSTR_LEN(opArray->scope->name)));
        key += "::";
        if (name)
            key += QByteArray(KSTR_VAL(name), int(KSTR_LEN(name)));
        key = key.toLower();
    }
    if (PHPFunction* known = self->_allFunctions.value(key))
        return self->cacheUserRecord(opArray, known);
    PHPFunction* record = PHPFunction::create(opArray);
    self->onPHPFunctionCreated(record);
    self->_perRequestFunctions.append(record);
    return self->cacheUserRecord(opArray, record);
}

PHPFunction* KEventHooks::getPHPFunction(kovo_internal_function* function)
{
    KEventHooks* self = s_instance;
    if (!function || !self)
        return nullptr;
    if (isResourceIDValid()) {
        if (PHPFunction* record = static_cast<PHPFunction*>(function->reserved[_resourceID])) {
            // The first call in this request: this request's watches apply.
            if (record->getCallInfo().getTimesCalled() == 0)
                self->onPHPFunctionCreated(record);
            return record;
        }
    }
    PHPFunction* record = PHPFunction::create(function);
    if (isResourceIDValid()) {
        function->reserved[_resourceID] = record;
        self->_persistentSlots.append(function);
    }
    self->_persistenFunctions.push(record);
    self->onPHPFunctionCreated(record);
    return record;
}

// ---------------------------------------------------------------------------
// Chains

void KEventHooks::appendTo(KHookCallback*& head, KHookCallback* entry)
{
    if (!head)
        head = entry;
    else
        head->last()->setNext(KSmartPtr<KHookCallback>(entry));
}

void KEventHooks::registerEnterFunctionCallback(KEventHandler* handler, KPhpFunctionMember member)
{
    KHookCallback* entry = new KHookCallback;
    entry->setSink(handler);
    entry->setEnterFunc(member);
    appendTo(_enterFuncCallbacks, entry);
}

void KEventHooks::registerLeaveFunctionCallback(KEventHandler* handler, KPhpFunctionMember member)
{
    KHookCallback* entry = new KHookCallback;
    entry->setSink(handler);
    entry->setLeaveFunc(member);
    appendTo(_leaveFuncCallbacks, entry);
}

void KEventHooks::registerPhpFuncCreatedCallback(KEventHandler* handler, KPhpFunctionMember member)
{
    KHookCallback* entry = new KHookCallback;
    entry->setSink(handler);
    entry->setPhpFuncCreatedFunc(member);
    appendTo(_phpFuncCreatedCallbacks, entry);
}

void KEventHooks::registerOnExceptionThrownCallback(KEventHandler* handler, KPhpExceptionMember member)
{
    KHookCallback* entry = new KHookCallback;
    entry->setSink(handler);
    entry->setExceptionThrownFunc(member);
    appendTo(_onExceptionThrownCallbacks, entry);
}

void KEventHooks::registerDbFunctionCallback(KEventHandler* handler, KPhpFunctionMember enter, KPhpFunctionMember leave)
{
    if (!handler || (!enter && !leave))
        return;
    KHookCallback* entry = new KHookCallback;
    entry->setSink(handler);
    entry->setEnterFunc(enter);
    entry->setLeaveFunc(leave);
    appendTo(_dbFuncCallbacks, entry);
}

void KEventHooks::notifyPhpFunctionCreated(PHPFunction* function)
{
    if (_phpFuncCreatedCallbacks)
        _phpFuncCreatedCallbacks->callPhpFunctionCreated(function, true);
}

// ---------------------------------------------------------------------------
// Watches

KWatchedFunction* KEventHooks::newWatch(const QByteArray& scope, const QByteArray& name, KEventHandler* handler,
                                        KPhpFunctionMember enter, KPhpFunctionMember leave) const
{
    KWatchedFunction* watch = new KWatchedFunction;
    watch->setName(name.toLower());
    watch->setScope(scope.toLower());
    watch->setEnterFunc(enter);
    watch->setLeaveFunc(leave);
    watch->setSink(handler);
    return watch;
}

void KEventHooks::markWatched(PHPFunction* function) const
{
    function->enableFlag(PHPFunction::FLAG_NOT_WATCHED, false);
    function->enableFlag(PHPFunction::FLAG_WATCHED, true);
}

void KEventHooks::addTrace(PHPFunction* function, PHPCallback* callback)
{
    function->addPhpCallback(callback);
    markWatched(function);
    _hasTraces = true;
}

void KEventHooks::setTrace(PHPFunction* function, PHPCallback* callback)
{
    function->setPhpCallback(callback);
    markWatched(function);
    _hasTraces = true;
}

void KEventHooks::addWatchFunction(const QByteArray& scope, const QByteArray& name, KEventHandler* handler,
                                   KPhpFunctionMember enter, KPhpFunctionMember leave)
{
    KWatchedFunction* watch = newWatch(scope, name, handler, enter, leave);
    QByteArray key = watch->getKey();
    if (watch->getName().startsWith("{closure}") && key.startsWith("::"))
        key = key.mid(2);
    if (!scope.isEmpty())
        _watchedBaseClasses.insert(scope);
    if (PHPFunction* record = _allFunctions.value(key)) {
        record->addCallback(watch->takeCallback());
        markWatched(record);
        delete watch; // the record keeps its entry
        return;
    }
    if (_watchFuncHash.contains(key)) {
        delete watch;
        return;
    }
    _watchFuncHash.insert(key, watch);
}

void KEventHooks::addWatchFunction(PHPCallback* callback)
{
    if (!callback)
        return;
    KWatchedFunction* watch = new KWatchedFunction;
    watch->setScope(callback->getScope().toLower());
    watch->setName(callback->getFunctionName().toLower());
    watch->setPhpCallback(callback);
    const QByteArray key = watch->getKey();
    if (!key.contains('*')) {
        if (PHPFunction* record = _allFunctions.value(key)) {
            setTrace(record, callback);
            delete watch;
        } else {
            _watchFuncHashWithPHPCallback.insert(key, watch);
        }
        return;
    }
    for (auto it = _allFunctions.cbegin(); it != _allFunctions.cend(); ++it) {
        if (KWatchedFunction::wildcardMatch(it.key().constData(), key.constData())) {
            setTrace(it.value(), callback);
        }
    }
    delete watch;
}

void KEventHooks::addWatchFunctionWild(const QByteArray& scope, const QString& pattern, KEventHandler* handler,
                                       KPhpFunctionMember enter, KPhpFunctionMember leave)
{
    const QRegularExpression expression(pattern);
    if (!expression.isValid())
        return;
    KLOG(LOG, KDebug::KDBG2) << "addWatchFunctionWild was called for scope:" << scope << "::" << pattern;
    const QByteArray lowered = scope.toLower();
    kovo_class_entry* ce =
        static_cast<kovo_class_entry*>(kovo_hash_str_find_ptr(EG(class_table), lowered.constData(), size_t(lowered.size())));
    if (!ce)
        return;
    KovoHashIterator it(&ce->function_table);
    KovoHashIterator::Key key;
    kval* value = nullptr;
    while (it.next(key, &value)) {
        kovo_function* method = static_cast<kovo_function*>(KV_PTR(value));
        if (!method || !method->common.function_name)
            break;
        const QString name = QString::fromUtf8(KSTR_VAL(method->common.function_name),
                                               int(KSTR_LEN(method->common.function_name)));
        if (expression.match(name).hasMatch()) {
            KLOG(LOG, KDebug::KDBG2) << "Function:" << name << "matches";
            addWatchFunction(scope, name.toLocal8Bit(), handler, enter, leave);
        }
    }
}

void KEventHooks::removeWatchFunction(const QByteArray& scope, const QByteArray& name)
{
    const QByteArray key = KWatchedFunction::getKey(scope, name);
    if (PHPFunction* record = _allFunctions.value(key)) {
        record->enableFlag(PHPFunction::FLAG_WATCHED, false);
        record->enableFlag(PHPFunction::FLAG_NOT_WATCHED, true);
    }
    delete _watchFuncHash.take(key);
}

void KEventHooks::setExtensionEnableFunction(const QByteArray& scope, const QByteArray& name, KEventHandler* handler,
                                             KPhpFunctionMember enter, KPhpFunctionMember leave)
{
    KWatchedFunction* watch = newWatch(scope, name, handler, enter, leave);
    _extensionsEnableAfterFuncHash.insert(watch->getKey(), watch);
}

void KEventHooks::addWatchedFile(const QByteArray& path, PHPCallback* callback)
{
    if (!callback) {
        KLOG(LOG, KDebug::KWARNING) << "Could not add file" << path << "to watch list. NULL callback provided";
        return;
    }
    kovo_hash_str_add_ptr(&_watchedFiles, path.constData(), size_t(path.size()), callback);
    for (PHPFunction* record : qAsConst(_allFunctions)) {
        const char* file = record->getFilename();
        if (file && path == file) {
            record->enableFlag(PHPFunction::FLAG_WATCHED_FILE, true);
            addTrace(record, callback);
        }
    }
}

bool KEventHooks::hasPhpCallback(const QByteArray& name) const
{
    PHPCallback split;
    split.setFunctionName(name);
    const QByteArray key = KWatchedFunction::getKey(split.getScope(), split.getFunctionName());
    if (PHPFunction* record = _allFunctions.value(key))
        return record->hasPhpCallback();
    for (KWatchedFunction* watch : _watchFuncHashWithPHPCallback)
        if (KWatchedFunction::wildcardMatch(key.constData(), watch->getWildcardPattern().constData()))
            return true;
    return false;
}

void KEventHooks::onPHPFunctionCreated(PHPFunction* function)
{
    QByteArray key = function->getFullnameBytes();
    if (!_allFunctions.contains(key))
        _allFunctions.insert(key, function);

    KWatchedFunction* watch = _watchFuncHash.value(key);
    if (!watch) {
        for (const QByteArray& base : _watchedBaseClasses) {
            if (isThisSubclassOf(base)) {
                key = (base + "::" + (function->getName() ? QByteArray(function->getName()) : QByteArray())).toLower();
                watch = _watchFuncHash.value(key);
                break;
            }
        }
    }
    if (watch) {
        function->addCallback(watch->takeCallback());
        markWatched(function);
    } else {
        function->enableFlag(PHPFunction::FLAG_WATCHED, false);
        function->enableFlag(PHPFunction::FLAG_NOT_WATCHED, true);
    }

    // A key's traces iterate newest first; they attach in the order they were made.
    const QList<KWatchedFunction*> traces = _watchFuncHashWithPHPCallback.values();
    for (auto it = traces.crbegin(); it != traces.crend(); ++it) {
        KWatchedFunction* traced = *it;
        if (KWatchedFunction::wildcardMatch(key.constData(), traced->getWildcardPattern().constData())) {
            addTrace(function, traced->getPhpCallback());
        }
    }

    const QList<KWatchedFunction*> enableAfter = _extensionsEnableAfterFuncHash.values(key);
    if (!enableAfter.isEmpty()) {
        // values() gives the latest first; fire in registration order.
        for (auto it = enableAfter.crbegin(); it != enableAfter.crend(); ++it)
            function->addCallback((*it)->takeCallback());
        _extensionsEnableAfterFuncHash.remove(key);
        qDeleteAll(enableAfter);
        markWatched(function);
    }

    const char* file = function->getFilename();
    if (file && *file) {
        if (PHPCallback* callback =
                static_cast<PHPCallback*>(kovo_hash_str_find_ptr(&_watchedFiles, file, strlen(file)))) {
            KLOG(LOG, KDebug::KDBG1) << "Function:" << function->getFullnameBytes() << "will be traced (traceFile:"
                                     << file << ")";
            function->enableFlag(PHPFunction::FLAG_WATCHED_FILE, true);
            setTrace(function, callback);
        }
    }

    if (_dbFuncCallbacks) {
        bool database = false;
        if (const char* className = function->getClassName()) {
            database = _dbScopeList.contains(QByteArray(className));
        } else if (const char* name = function->getName()) {
            for (const QByteArray& prefix : qAsConst(_dbFuncsPrefixList))
                if (strncmp(name, prefix.constData(), size_t(prefix.size())) == 0) {
                    database = true;
                    break;
                }
        }
        if (database)
            function->enableFlag(PHPFunction::FLAG_DATABASE, true);
    }
    notifyPhpFunctionCreated(function);
}

bool KEventHooks::isThisSubclassOf(const QByteArray& className) const
{
    kovo_execute_data* ed = EG(current_execute_data);
    if (!ed || !KV_IS_OBJECT(&ed->This))
        return false;
    kovo_class_entry* ce = KV_OBJCE(&ed->This);
    if (!ce || !ce->name)
        return false;
    kovo_class_entry* root = kovo_root_class(ce);
    return root && root->name && className == QByteArray(KSTR_VAL(root->name), int(KSTR_LEN(root->name)));
}
