#include "PHPCallback.h"

#include "IPHPHookModule.h"
#include "KEventHooks.h"
#include "KHooksDisabler.h"
#include "PHPFunction.h"
#include "kovo_engine.h"
#include "kovo_request.h"

namespace {

void freeValue(kval* value)
{
    kovo_val_release(value);
    delete value;
}

void setKey(kval* array, const char* key, kval* value)
{
    kovo_hash_str_update(KV_ARR(array), key, strlen(key), value);
}

void setLong(kval* array, const char* key, qint64 n)
{
    kval v;
    KVAL_LONG(&v, kovo_long(n));
    setKey(array, key, &v);
}

} // namespace

PHPCallback::PHPCallback(IPHPHookModule* extension, kval* object) : _extension(extension)
{
    KVAL_UNDEF(&_enterFunc);
    KVAL_UNDEF(&_leaveFunc);
    KVAL_UNDEF(&_oxlenExtension);
    if (object)
        kovo_val_copy(&_oxlenExtension, object);
}

PHPCallback::~PHPCallback()
{
    // Calls that never returned are dropped without reaching the owner.
    for (kval* v : qAsConst(_storageStack))
        freeValue(v);
    for (kval* v : qAsConst(_contextStack))
        freeValue(v);
    for (kval* v : {&_enterFunc, &_leaveFunc, &_oxlenExtension})
        if (!KV_IS_UNDEF(v))
            kovo_val_release(v);
}

void PHPCallback::store(kval& slot, kval* callable)
{
    if (!KV_IS_UNDEF(&slot))
        kovo_val_release(&slot);
    KVAL_UNDEF(&slot);
    if (callable)
        kovo_val_copy(&slot, callable);
}

bool PHPCallback::hasEnterFunc() const
{
    return !KV_IS_UNDEF(&_enterFunc);
}

bool PHPCallback::hasLeaveFunc() const
{
    return !KV_IS_UNDEF(&_leaveFunc);
}

void PHPCallback::setFunctionName(const QByteArray& name)
{
    const int at = name.indexOf("::");
    if (at < 0) {
        _functionName = name;
        _scope.clear();
    } else {
        _scope = name.left(at);
        _functionName = name.mid(at + 2);
    }
}

void PHPCallback::onFunctionEnter(PHPFunction* function, kovo_execute_data* executeData)
{
    (void)executeData;
    kval* storage = new kval;
    kovo_array_init(storage);
    kovo_val_make_ref(storage);
    _storageStack.append(storage);
    kval* context = new kval;
    newContext(function, context);
    _contextStack.append(context);
    if (function && hasEnterFunc())
        callPhpCallback(&_enterFunc);
}

void PHPCallback::onFunctionLeave(PHPFunction* function, kovo_execute_data* /*executeData*/)
{
    runLeave(function, nullptr);
}

void PHPCallback::onExceptionThrown(PHPFunction* function, kval* exception)
{
    runLeave(function, exception);
}

void PHPCallback::onCallFinished()
{
    finalizeStorage();
    finalizeContext();
}

void PHPCallback::leaveAll(const QVector<PHPCallback*>& callbacks, PHPFunction* function)
{
    for (PHPCallback* callback : callbacks)
        callback->onFunctionLeave(function, nullptr);
    for (int i = callbacks.size() - 1; i >= 0; --i)
        callbacks.at(i)->onCallFinished();
}

void PHPCallback::exceptionAll(const QVector<PHPCallback*>& callbacks, PHPFunction* function, kval* exception)
{
    // PHP code cannot run while an exception is pending.
    kovo_object* pending = EG(exception);
    EG(exception) = nullptr;
    for (PHPCallback* callback : callbacks)
        callback->onExceptionThrown(function, exception);
    for (int i = callbacks.size() - 1; i >= 0; --i)
        callbacks.at(i)->onCallFinished();
    if (pending) {
        if (EG(exception)) // one the callables left: the thrown one wins
            kovo_clear_exception();
        EG(exception) = pending;
    }
}

void PHPCallback::runLeave(PHPFunction* function, kval* exception)
{
    if (!function || !hasLeaveFunc())
        return;
    updateContext(function, exception);
    callPhpCallback(&_leaveFunc);
}

void PHPCallback::callPhpCallback(kval* callable)
{
    if (_storageStack.isEmpty() || _contextStack.isEmpty())
        return;
    KHooksDisabler off;
    kval params[2];
    kovo_val_copy(&params[0], _contextStack.last());
    kovo_val_copy(&params[1], _storageStack.last());
    kval result;
    KVAL_UNDEF(&result);
    _call_user_function_ex(nullptr, callable, &result, 2, params, 1);
    kovo_val_release(&params[0]);
    kovo_val_release(&params[1]);
    if (!KV_IS_UNDEF(&result))
        kovo_val_release(&result);
}

void PHPCallback::newContext(PHPFunction* function, kval* context) const
{
    kovo_array_init(context);
    QByteArray name;
    kval args;
    kovo_array_init(&args);
    kval thisValue;
    KVAL_NULL(&thisValue);
    if (function) {
        if (function->getClassName() && *function->getClassName())
            name = QByteArray(function->getClassName()) + "::";
        name += function->getName() ? function->getName() : "";
        if (kovo_execute_data* ed = function->getCurrentExecuteData()) {
            kovo_val_release(&args);
            kovo_get_function_args(ed, &args);
        }
        if (function->getThisPtr() && KV_IS_OBJECT(function->getThisPtr()))
            kovo_val_copy(&thisValue, function->getThisPtr());
    }
    kovo_add_assoc_stringl(context, "functionName", name.constData(), size_t(name.size()));
    kovo_add_assoc_kval(context, "functionArgs", &args);
    kovo_add_assoc_bool(context, "exceptionThrown", 0);
    kovo_add_assoc_null(context, "exception");
    kovo_add_assoc_kval(context, "this", &thisValue);
    kovo_add_assoc_null(context, "returnValue");
    kovo_add_assoc_null(context, "locals");
    PHPFunction::CallInfo* info = function ? &function->getCallInfo() : nullptr;
    kovo_add_assoc_long(context, "timesCalled", info ? info->getTimesCalled() : 0);
    kovo_add_assoc_long(context, "durationInclusive", info ? info->getLastInclusiveElapsed() : 0);
    kovo_add_assoc_long(context, "durationExclusive", info ? info->getLastExclusiveElapsed() : 0);
    kovo_add_assoc_long(context, "totalDurationInclusive", info ? info->getInclusiveElapsed() : 0);
    kovo_add_assoc_long(context, "totalDurationExclusive", info ? info->getExclusiveElapsed() : 0);
    const char* file = "";
    kovo_long line = -1;
    kovo_execute_data* current = EG(current_execute_data);
    if (current && current->func && current->opline && KOVO_USER_CODE(current->func->type)
        && current->func->op_array.filename) {
        file = KSTR_VAL(current->func->op_array.filename);
        line = kovo_long(current->opline->lineno);
    }
    kovo_add_assoc_string(context, "calledFromFile", file);
    kovo_add_assoc_long(context, "calledFromLine", line);
    kval extension;
    KVAL_NULL(&extension);
    if (!KV_IS_UNDEF(&_oxlenExtension))
        kovo_val_copy(&extension, &_oxlenExtension);
    kovo_add_assoc_kval(context, "extension", &extension);
}

void PHPCallback::updateContext(PHPFunction* function, kval* exception)
{
    if (_contextStack.isEmpty())
        return;
    kval* context = _contextStack.last();
    if (exception) {
        kval flag;
        KVAL_TRUE(&flag);
        setKey(context, "exceptionThrown", &flag);
        kval copy;
        kovo_val_copy(&copy, exception);
        setKey(context, "exception", &copy);
    } else if (kval* rv = function->getReturnValue()) {
        kval copy;
        kovo_val_copy(&copy, rv);
        if (KV_IS_UNDEF(&copy))
            KVAL_NULL(&copy);
        setKey(context, "returnValue", &copy);
    }
    if (!KV_IS_UNDEF(&function->_locals)) {
        kval copy;
        kovo_val_copy(&copy, &function->_locals);
        setKey(context, "locals", &copy);
    }
    PHPFunction::CallInfo& info = function->getCallInfo();
    setLong(context, "timesCalled", info.getTimesCalled());
    setLong(context, "durationInclusive", info.getLastInclusiveElapsed());
    setLong(context, "durationExclusive", info.getLastExclusiveElapsed());
}

void PHPCallback::finalizeStorage()
{
    if (_storageStack.isEmpty())
        return;
    kval* storage = _storageStack.takeLast();
    if (_extension)
        _extension->addStorageLines(storage);
    freeValue(storage);
}

void PHPCallback::finalizeContext()
{
    if (!_contextStack.isEmpty())
        freeValue(_contextStack.takeLast());
}
