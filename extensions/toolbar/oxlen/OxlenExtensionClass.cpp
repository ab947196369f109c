#include "OxlenExtensionClass.h"

#include "KEventHooks.h"
#include "KHooksDisabler.h"
#include "KReqbar.h"
#include "OxlenExtensionManager.h"
#include "OxlenModuleImpl.h"
#include "PHPCallback.h"
#include "StatisticsGlobals.h"
#include "kovo_request.h"

const char* const OxlenDataResourceName = "Internal OxlenExtension Data";

namespace {

const char ObjectData[] = "_objectData";


int resourceType()
{
    return kovo_fetch_list_dtor_id(OxlenDataResourceName);
}

kval* thisObject(kovo_execute_data* execute_data)
{
    return KV_IS_OBJECT(&execute_data->This) ? &execute_data->This : nullptr;
}

/// The extension of `$this`, or null when its "_objectData" is missing or of another type.
OxlenModuleImpl* extensionOf(kovo_execute_data* execute_data)
{
    kval* self = thisObject(execute_data);
    if (!self)
        return nullptr;
    kval rv;
    KVAL_UNDEF(&rv);
    kval* data = kovo_read_property(nullptr, self, ObjectData, sizeof(ObjectData) - 1, 1, &rv);
    if (!data)
        return nullptr;
    KVAL_DEREF(data);
    if (!KV_IS_RESOURCE(data))
        return nullptr;
    return static_cast<OxlenModuleImpl*>(kovo_fetch_resource_ex(data, OxlenDataResourceName, resourceType()));
}

/// The function a callable names, when the engine can tell (closures and plain names).
kovo_function* calledFunction(kval* callable)
{
    KVAL_DEREF(callable);
    if (KV_IS_OBJECT(callable))
        return kovo_get_closure_method_def(callable);
    if (KV_IS_STRING(callable)) {
        const QByteArray name = QByteArray(KV_STRVAL(callable), int(KV_STRLEN(callable))).toLower();
        return kovo_hash_find_function(EG(function_table), name.constData(), size_t(name.size()));
    }
    return nullptr;
}

/// An internal function or an empty PHP body is not worth calling: PHP code
/// passes one where it wants no callable.
bool isWorthCalling(kval* callable)
{
    kovo_function* function = calledFunction(callable);
    if (!function)
        return true;
    if (function->type != KOVO_USER_FUNCTION)
        return false;
    return !kovo_is_empty_op_array(&function->op_array);
}

/// One string argument; false (the parser's warning given) when there is none.
bool parseName(kovo_execute_data* execute_data, QByteArray& name)
{
    char* text = nullptr;
    size_t length = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &text, &length) == KOVO_FAILURE)
        return false;
    name = QByteArray(text, int(length));
    return true;
}

bool isCallable(kval* value)
{
    return kovo_is_callable(value, 0, nullptr);
}

/// traceFunction and traceFile: both callables checked, then the trace queued.
void trace(kovo_execute_data* execute_data, kval* return_value, bool file)
{
    if (KOVO_NUM_ARGS() > 3)
        KOVO_WRONG_PARAM_COUNT();
    char* name = nullptr;
    size_t nameLen = 0;
    kval* enter = nullptr;
    kval* leave = nullptr;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "szz", &name, &nameLen, &enter, &leave) == KOVO_FAILURE)
        RETURN_FALSE;
    OxlenModuleImpl* extension = extensionOf(execute_data);
    if (!extension)
        RETURN_FALSE;
    if (!isCallable(enter) || !isCallable(leave))
        RETURN_FALSE;
    const QByteArray text(name, int(nameLen));
    PHPCallback* callback = new PHPCallback(extension, thisObject(execute_data));
    if (file) {
        callback->setEnterFuncCallback(enter);
        callback->setLeaveFuncCallback(leave);
        extension->traceFile(text, callback);
    } else {
        callback->setFunctionName(text);
        if (isWorthCalling(enter))
            callback->setEnterFuncCallback(enter);
        if (isWorthCalling(leave))
            callback->setLeaveFuncCallback(leave);
        extension->traceFunction(callback);
    }
    RETURN_TRUE;
}

} // namespace

KIF_METHOD(OxlenExtension, OxlenExtension)
{
    KHooksDisabler off;
    if (KOVO_NUM_ARGS() > 2)
        KOVO_WRONG_PARAM_COUNT();
    char* ns = nullptr;
    size_t nsLen = 0;
    kovo_bool enabled = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s|b", &ns, &nsLen, &enabled) == KOVO_FAILURE)
        RETURN_FALSE;
    kval* self = thisObject(execute_data);
    if (!self)
        RETURN_FALSE;
    OxlenModuleImpl* extension = OxlenExtensionManager::get()->newExtension(STATS_LOG, QByteArray(ns, int(nsLen)));
    extension->setEnabled(enabled != 0);
    kval resource;
    KVAL_RES(&resource, kovo_register_resource(extension, resourceType()));
    kovo_update_property(nullptr, self, ObjectData, sizeof(ObjectData) - 1, &resource);
    kovo_val_release(&resource);
}

KIF_METHOD(OxlenExtension, traceFunction)
{
    KHooksDisabler off;
    trace(execute_data, return_value, false);
}

KIF_METHOD(OxlenExtension, traceFile)
{
    KHooksDisabler off;
    trace(execute_data, return_value, true);
}

KIF_METHOD(OxlenExtension, untraceFunction)
{
    KHooksDisabler off;
    if (KOVO_NUM_ARGS() > 1)
        KOVO_WRONG_PARAM_COUNT();
    QByteArray name;
    if (!parseName(execute_data, name))
        RETURN_FALSE;
    OxlenModuleImpl* extension = extensionOf(execute_data);
    if (!extension)
        RETURN_FALSE;
    extension->untraceFunction(name);
    RETURN_TRUE;
}

KIF_METHOD(OxlenExtension, hasTraceFunction)
{
    KHooksDisabler off;
    if (KOVO_NUM_ARGS() != 1)
        KOVO_WRONG_PARAM_COUNT();
    OxlenModuleImpl* extension = extensionOf(execute_data);
    if (!extension)
        RETURN_FALSE;
    QByteArray name;
    if (!parseName(execute_data, name))
        RETURN_FALSE;
    RETURN_BOOL(extension->hasTraceFunction(name));
}

KIF_METHOD(OxlenExtension, setEnabledAfter)
{
    KHooksDisabler off;
    if (KOVO_NUM_ARGS() != 1)
        KOVO_WRONG_PARAM_COUNT();
    QByteArray name;
    if (!parseName(execute_data, name))
        RETURN_FALSE;
    OxlenModuleImpl* extension = extensionOf(execute_data);
    if (!extension)
        RETURN_FALSE;
    extension->setEnabledAfter(name);
    RETURN_NULL();
}

KIF_METHOD(OxlenExtension, setEnabled)
{
    KHooksDisabler off;
    kovo_bool enabled = 1;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "|b", &enabled) == KOVO_FAILURE)
        RETURN_FALSE;
    OxlenModuleImpl* extension = extensionOf(execute_data);
    if (!extension)
        RETURN_FALSE;
    extension->setEnabled(enabled != 0);
    RETURN_NULL();
}

KIF_METHOD(OxlenExtension, isEnabled)
{
    KHooksDisabler off;
    OxlenModuleImpl* extension = extensionOf(execute_data);
    if (!extension)
        RETURN_FALSE;
    RETURN_BOOL(extension->isEnabled());
}

KIF_METHOD(OxlenExtension, getMetadata)
{
    KHooksDisabler off;
    OxlenModuleImpl* extension = extensionOf(execute_data);
    if (!extension)
        RETURN_FALSE;
    kval* metadata = extension->getMetadata();
    KVAL_DEREF(metadata);
    if (KV_IS_UNDEF(metadata))
        RETURN_NULL();
    RETURN_KVAL(metadata);
}

KIF_METHOD(OxlenExtension, setMetadata)
{
    KHooksDisabler off;
    if (KOVO_NUM_ARGS() != 1)
        KOVO_WRONG_PARAM_COUNT();
    kval* value = nullptr;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "z", &value) == KOVO_FAILURE)
        RETURN_FALSE;
    OxlenModuleImpl* extension = extensionOf(execute_data);
    if (!extension)
        RETURN_FALSE;
    extension->setMetadata(value);
    RETURN_TRUE;
}

KIF_METHOD(OxlenExtension, attachAction)
{
    KHooksDisabler off;
    KReqbar* store = KReqbar::instance();
    if (!store->_actionRequest) {
        KLOG(STATS_LOG, KDebug::KDBG1) << "OxlenExtension::attachAction was called for a non action URL - ignoring";
        RETURN_FALSE;
    }
    if (KOVO_NUM_ARGS() != 3)
        KOVO_WRONG_PARAM_COUNT();
    char* action = nullptr;
    size_t actionLen = 0;
    char* trigger = nullptr;
    size_t triggerLen = 0;
    kval* callable = nullptr;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "ssz", &action, &actionLen, &trigger, &triggerLen, &callable)
        == KOVO_FAILURE)
        RETURN_FALSE;
    OxlenModuleImpl* extension = extensionOf(execute_data);
    if (!extension || !isCallable(callable))
        RETURN_FALSE;
    if (store->_actionName == QByteArray(action, int(actionLen)))
        extension->setActionCallback(QByteArray(trigger, int(triggerLen)), callable);
    RETURN_TRUE;
}

KIF_METHOD(OxlenExtension, write)
{
    if (KOVO_NUM_ARGS() < 2)
        KOVO_WRONG_PARAM_COUNT();
    char* ns = nullptr;
    size_t nsLen = 0;
    kval* storage = nullptr;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "sz", &ns, &nsLen, &storage) == KOVO_FAILURE)
        RETURN_FALSE;
    OxlenExtensionManager::get()->addStorageLines(QByteArray(ns, int(nsLen)), storage, STATS_LOG);
    RETURN_TRUE;
}

const kovo_function_entry oxlen_extension_functions[] = {
    KOVO_ME(OxlenExtension, OxlenExtension, nullptr, KOVO_ACC_PUBLIC)
    KOVO_ME(OxlenExtension, traceFunction, nullptr, KOVO_ACC_PUBLIC)
    KOVO_ME(OxlenExtension, untraceFunction, nullptr, KOVO_ACC_PUBLIC)
    KOVO_ME(OxlenExtension, hasTraceFunction, nullptr, KOVO_ACC_PUBLIC)
    KOVO_ME(OxlenExtension, traceFile, nullptr, KOVO_ACC_PUBLIC)
    KOVO_ME(OxlenExtension, setEnabledAfter, nullptr, KOVO_ACC_PUBLIC)
    KOVO_ME(OxlenExtension, setEnabled, nullptr, KOVO_ACC_PUBLIC)
    KOVO_ME(OxlenExtension, isEnabled, nullptr, KOVO_ACC_PUBLIC)
    KOVO_ME(OxlenExtension, getMetadata, nullptr, KOVO_ACC_PUBLIC)
    KOVO_ME(OxlenExtension, setMetadata, nullptr, KOVO_ACC_PUBLIC)
    KOVO_ME(OxlenExtension, attachAction, nullptr, KOVO_ACC_PUBLIC)
    KOVO_ME(OxlenExtension, write, nullptr, KOVO_ACC_PUBLIC | KOVO_ACC_STATIC)
    KOVO_FE_END};
