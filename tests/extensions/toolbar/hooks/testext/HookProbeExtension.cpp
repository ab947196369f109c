// A test-only engine extension that drives the hook layer the way the
// statistics module does (slot at engine start-up, the manager at module
// start-up, hooks and "{main}" per request) and writes what the layer tells
// its handlers as host notes. Environment:
//   HOOK_PROBE_LOG       file of the hook layer's log stream (level DBG3)
//   HOOK_PROBE_WATCH     comma-separated "scope::name" handler watches (start-up)
//   HOOK_PROBE_TRACE     comma-separated names traced by PHP callbacks (each request)
//   HOOK_PROBE_ENABLE_AFTER  comma-separated "scope::name" one-shot watches (each request)
//   HOOK_PROBE_FILE      a file whose functions are traced (each request)
//   HOOK_PROBE_QUIET     no all-function notes (only watches, traces and the summary)
//   HOOK_PROBE_OFF       hooking stays disabled
//   HOOK_PROBE_NO_CHAINS no handler for all calls (unwatched calls take the layer's short way)
//   HOOK_PROBE_PRIVACY_DIR  privacy masking on, with the lists of that directory
// The function hook_probe_backtrace() notes "backtrace <json>" as its caller
// would take it; with HOOK_PROBE_EXCEPTION_TRACE each thrown exception notes
// "exception trace <json>". hook_probe_watch("scope::name") watches that
// function from then on ("none": nothing), noting "late enter/leave ..." with
// the call's $this, frame, arguments and return value.

#include "kovo_engine.h"
#include "kovo_extension_record.h"

#include "KEventHandler.h"
#include "KEventHooks.h"
#include "PHPCallback.h"
#include "PHPException.h"
#include "PHPFunction.h"
#include "PHPFunctionAllocator.h"
#include "PrivacyHandler.h"
#include "kval_wrapper.h"

#include <QtCore/QList>

#include <cstdlib>

namespace {

// Stays -1 until probe_startup gets a handle from the engine; probe_op_array_handler writes
// nothing while it is negative.
int g_slot = -1;
KDebug::StreamId g_log = KDebug::STDERR;
bool g_quiet = false;

// An unset or empty variable gives an empty list, where split() alone would give one empty entry.
// Parts are not trimmed and empty ones are kept: "a,,b" gives three entries.
QList<QByteArray> listFromEnv(const char* name)
{
    const QByteArray value = qgetenv(name);
    return value.isEmpty() ? QList<QByteArray>() : value.split(',');
}

// Takes what stands before the first "::": "c::m" gives "c", while "::strlen" and plain "strlen"
// both give an empty scope.
QByteArray scopeOf(const QByteArray& key)
{
    const int at = key.indexOf("::");
    return at < 0 ? QByteArray() : key.left(at);
}

// The counterpart of scopeOf: for "c::m" the separator is at 1, so the name starts at 3 and is
// "m". A key without "::" is the name as a whole.
QByteArray nameOf(const QByteArray& key)
{
    const int at = key.indexOf("::");
    return at < 0 ? key : key.mid(at + 2);
}

const char* typeOf(const kval* v)
{
    return v ? kovo_kval_type_name(v) : "none";
}

// One instance, g_probe, serves all the registrations, and its methods are passed as kHookMember
// pointers. Only allEnter, allLeave and created heed g_quiet; the other handlers note their calls
// in quiet runs too.
class Probe : public KEventHandler
{
public:
    void allEnter(PHPFunction* f)
    {
        if (!g_quiet)
            kovo_host_note("all enter %s depth %d", f->getFullnameBytes().constData(), f->getCallInfo()._depth);
    }
    void allLeave(PHPFunction* f)
    {
        if (!g_quiet)
            kovo_host_note("all leave %s ret %s stack %zu", f->getFullnameBytes().constData(),
                           typeOf(f->getReturnValue()), KEventHooks::getInstance()->getStackSize());
    }
    void dbEnter(PHPFunction* f) { kovo_host_note("db enter %s", f->getFullnameBytes().constData()); }
    void dbLeave(PHPFunction* f) { kovo_host_note("db leave %s", f->getFullnameBytes().constData()); }
    void watchEnter(PHPFunction* f)
    {
        kval_wrapper first;
        const kval* arg = f->getArgumentAt(0, first);
        // A string argument is noted by its content, which %s ends at the first NUL byte; another
        // type is noted by its type name, and a missing argument as "none".
        kovo_host_note("watch enter %s args %u first %s", f->getFullnameBytes().constData(), f->getArgumentsCount(),
                       arg && KV_IS_STRING(arg) ? KV_STRVAL(arg) : typeOf(arg));
    }
    void watchLeave(PHPFunction* f)
    {
        kovo_host_note("watch leave %s ret %s exception %d", f->getFullnameBytes().constData(),
                       typeOf(f->getReturnValue()), f->getException() != nullptr);
    }
    // Builds the text shared by lateEnter and lateLeave, so both notes of a call can be compared
    // field by field. Each pointer is tested before use, and what is missing reads "none". A call
    // with the single argument "x" ends in "args 1 first x".
    static QByteArray callText(PHPFunction* f)
    {
        const kval* self = f->getThisPtr();
        const kovo_execute_data* frame = f->getCurrentExecuteData();
        kval_wrapper first;
        const kval* arg = f->getArgumentAt(0, first);
        return QByteArray(f->getFullnameBytes()) + " this "
            + (self && KV_IS_OBJECT(self) ? QByteArray(KSTR_VAL(KV_OBJCE(self)->name)) : QByteArray("none"))
            + " frame "
            + (frame && frame->func && frame->func->common.function_name
                   ? QByteArray(KSTR_VAL(frame->func->common.function_name))
                   : QByteArray("none"))
            + " args " + QByteArray::number(f->getArgumentsCount()) + " first "
            + (arg && KV_IS_STRING(arg) ? QByteArray(KV_STRVAL(arg)) : QByteArray(typeOf(arg)));
    }
    void lateEnter(PHPFunction* f) { kovo_host_note("late enter %s", callText(f).constData()); }
    void lateLeave(PHPFunction* f)
    {
        const kval* rv = f->getReturnValue();
        // An integer result is added after its type, so 5 appends " 5". The temporary QByteArray
        // lives until the whole call expression ends, which keeps its constData() valid while the
        // note is written.
        kovo_host_note("late leave %s ret %s%s", callText(f).constData(), typeOf(rv),
                       rv && KV_IS_LONG(rv) ? (" " + QByteArray::number(qlonglong(KV_LVAL(rv)))).constData() : "");
    }
    void onceEnter(PHPFunction* f) { kovo_host_note("once enter %s", f->getFullnameBytes().constData()); }
    void created(PHPFunction* f)
    {
        if (!g_quiet)
            kovo_host_note("created %s flags 0x%x", f->getFullnameBytes().constData(), unsigned(f->_functionFlags));
    }
    void exception(PHPException* e)
    {
        // Looked up at each exception, and set to an empty value it still counts as set, unlike
        // the variables tested with isEmpty(). The trace note comes before the note of the
        // exception itself.
        if (qEnvironmentVariableIsSet("HOOK_PROBE_EXCEPTION_TRACE"))
            kovo_host_note("exception trace %s", PHPFunction::getBacktraceFromActiveException(-1).toUtf8().constData());
        kovo_host_note("exception %s message %s code %s", e->getClassType(), e->getErrorMessage().constData(),
                       e->getErrorCode().constData());
    }
};

// Made in probe_rinit, one for each traced name and one for the watched file, and owned by
// g_traces.
class ProbeTrace : public PHPCallback
{
public:
    using PHPCallback::PHPCallback;
    void onFunctionEnter(PHPFunction* f, kovo_execute_data*) override
    {
        kovo_host_note("trace enter %s", f->getFullnameBytes().constData());
    }
    void onFunctionLeave(PHPFunction* f, kovo_execute_data*) override
    {
        // The count is 0 when _locals holds no array, so 0 does not tell an empty array from none.
        kovo_host_note("trace leave %s locals %u", f->getFullnameBytes().constData(),
                       KV_IS_ARRAY(&f->_locals) ? kovo_hash_num_elements(KV_ARR(&f->_locals)) : 0u);
    }
    void onExceptionThrown(PHPFunction* f, kval*) override
    {
        kovo_host_note("trace exception in %s", f->getFullnameBytes().constData());
    }
};

// Methods of the inspection-extension class are never recorded.
void kif_oxlen_probe(kovo_execute_data*, kval* return_value)
{
    RETVAL_TRUE;
}

void kif_hook_probe_backtrace(kovo_execute_data* execute_data, kval* return_value)
{
    // Taken from the caller's frame, as a collector in that function would.
    EG(current_execute_data) = execute_data->prev_execute_data;
    const QByteArray json = PHPFunction::getBacktrace(-1).toUtf8();
    // This call's own frame must be current again before the function returns to the engine, so it
    // is put back as soon as the trace is taken.
    EG(current_execute_data) = execute_data;
    kovo_host_note("backtrace %s", json.constData());
    RETVAL_TRUE;
}

// Made in probe_minit and deleted in probe_mshutdown after the hook layer is released, since the
// layer is given this pointer with each registration.
Probe* g_probe = nullptr;

void kif_hook_probe_watch(kovo_execute_data* execute_data, kval* return_value)
{
    // The argument slot is read only if the caller passed one; without arguments the key stays
    // null and nothing is watched.
    const kval* key = execute_data->num_args ? KOVO_CALL_ARG(execute_data, 1) : nullptr;
    const QByteArray text = key && KV_IS_STRING(key) ? QByteArray(KV_STRVAL(key), int(KV_STRLEN(key))) : QByteArray();
    // A missing, non-string or empty argument is treated as "none": no watch is added, and the PHP
    // call still returns true.
    if (!text.isEmpty() && text != "none") {
        KEventHooks::getInstance()->addWatchFunction(scopeOf(text), nameOf(text), g_probe,
                                                     kHookMember(&Probe::lateEnter), kHookMember(&Probe::lateLeave));
    }
    RETVAL_TRUE;
}

const kovo_function_entry oxlen_methods[] = {{"probe", kif_oxlen_probe, nullptr, 0, KOVO_ACC_PUBLIC | KOVO_ACC_STATIC},
                                             KOVO_FE_END};

// Owns the callbacks whose raw pointers are handed to the hook layer. They must not be freed while
// the layer may still call them.
QList<ProbeTrace*> g_traces;

// The log stream is set up first because the later steps take g_log, and g_probe is made before
// the registrations that pass it on.
int probe_minit(int, int)
{
    const QByteArray logFile = qgetenv("HOOK_PROBE_LOG");
    if (!logFile.isEmpty()) {
        g_log = KDebug::registerStream("Hook Probe", logFile);
        KDebug::setDebugLevel(g_log, KDebug::KDBG3);
    }
    // Any non-empty value counts, "0" included.
    g_quiet = !qgetenv("HOOK_PROBE_QUIET").isEmpty();
    const QByteArray privacy = qgetenv("HOOK_PROBE_PRIVACY_DIR");
    // Called without a directory as well, then with masking switched off.
    PrivacyHandler::instance()->init(QString::fromLocal8Bit(privacy), !privacy.isEmpty(), g_log);
    kovo_class_entry ce;
    KOVO_INIT_CLASS_ENTRY(ce, "OxlenExtension", oxlen_methods);
    kovo_register_internal_class(&ce);
    PHPFunctionAllocator::initialize(true, 500);
    KEventHooks* hooks = KEventHooks::getInstance();
    KEventHooks::setDebugStream(g_log);
    g_probe = new Probe;
    // Leaves out only the two handlers for all calls; those for database calls, created functions,
    // exceptions and watches are registered either way.
    if (qgetenv("HOOK_PROBE_NO_CHAINS").isEmpty()) {
        hooks->registerEnterFunctionCallback(g_probe, kHookMember(&Probe::allEnter));
        hooks->registerLeaveFunctionCallback(g_probe, kHookMember(&Probe::allLeave));
    }
    hooks->registerDbFunctionCallback(g_probe, kHookMember(&Probe::dbEnter), kHookMember(&Probe::dbLeave));
    hooks->registerPhpFuncCreatedCallback(g_probe, kHookMember(&Probe::created));
    hooks->registerOnExceptionThrownCallback(g_probe, kHookMember(&Probe::exception));
    for (const QByteArray& key : listFromEnv("HOOK_PROBE_WATCH"))
        hooks->addWatchFunction(scopeOf(key), nameOf(key), g_probe, kHookMember(&Probe::watchEnter),
                                kHookMember(&Probe::watchLeave));
    // With HOOK_PROBE_OFF set the handlers above stay registered, but probe_rinit and
    // probe_rshutdown return early on isEnabled().
    KEventHooks::setEnabled(qgetenv("HOOK_PROBE_OFF").isEmpty());
    return KOVO_SUCCESS;
}

// Takes things down from user to used: the hooks come off and the layer is released before the
// traces and g_probe, which it was given as callbacks, are deleted.
int probe_mshutdown(int, int)
{
    KEventHooks* hooks = KEventHooks::getInstance();
    hooks->unHookKovoExecute(g_log);
    KEventHooks::release();
    qDeleteAll(g_traces);
    g_traces.clear();
    PrivacyHandler::release();
    delete g_probe;
    g_probe = nullptr;
    // The same test as in probe_minit, so only a stream registered there is unregistered. It comes
    // last because unHookKovoExecute above still takes g_log.
    if (!qgetenv("HOOK_PROBE_LOG").isEmpty())
        KDebug::unregisterStream(g_log);
    return KOVO_SUCCESS;
}

int probe_rinit(int, int)
{
    KEventHooks* hooks = KEventHooks::getInstance();
    // Saving and hooking run even while hooking is disabled, and the check comes after them;
    // probe_rshutdown likewise unhooks before its own check.
    hooks->saveOrigHandlers(g_log);
    hooks->hookKovoExecute(g_log);
    if (!hooks->isEnabled())
        return KOVO_SUCCESS;
    hooks->requestInit();
    // probe_rshutdown leaves the callbacks alone, so those of the previous request are freed here,
    // and those of the last one in probe_mshutdown.
    qDeleteAll(g_traces);
    g_traces.clear();
    for (const QByteArray& name : listFromEnv("HOOK_PROBE_TRACE")) {
        g_traces.append(new ProbeTrace(name));
        hooks->addWatchFunction(g_traces.last());
    }
    // No leave handler is given, so such a function yields only a "once enter" note.
    for (const QByteArray& key : listFromEnv("HOOK_PROBE_ENABLE_AFTER"))
        hooks->setExtensionEnableFunction(scopeOf(key), nameOf(key), g_probe, kHookMember(&Probe::onceEnter), nullptr);
    const QByteArray file = qgetenv("HOOK_PROBE_FILE");
    if (!file.isEmpty()) {
        // The path goes to addWatchedFile; "file" is merely the name this callback is built with.
        g_traces.append(new ProbeTrace(QByteArray("file")));
        hooks->addWatchedFile(file, g_traces.last());
    }
    return KOVO_SUCCESS;
}

// Unhooks first, then notes the stack size and the call records while they can still be read, and
// only then ends the request in the hook layer. The second stack note shows what requestShutdown
// left.
int probe_rshutdown(int, int)
{
    KEventHooks* hooks = KEventHooks::getInstance();
    hooks->unHookKovoExecute(g_log);
    if (!hooks->isEnabled())
        return KOVO_SUCCESS;
    kovo_host_note("stack before shutdown %zu", hooks->getStackSize());
    // The keys are written "scope::name", with nothing before "::" for a plain function and for
    // the main script.
    for (const char* name : {"::{main}", "::recurse", "::f", "::g", "c::m", "c::__call", "::strlen"}) {
        // A name without a record is passed over without a note.
        if (PHPFunction* f = hooks->findFunction(name)) {
            PHPFunction::CallInfo& info = f->getCallInfo();
            kovo_host_note("record %s times %d depth %d incl %lld excl %lld lastincl %lld", name, info._timesCalled,
                           info._depth, static_cast<long long>(info._inclusiveElapsed),
                           static_cast<long long>(info._exclusiveElapsed),
                           static_cast<long long>(info._lastInclusiveElapsed));
        }
    }
    hooks->requestShutdown();
    kovo_host_note("stack after shutdown %zu", hooks->getStackSize());
    return KOVO_SUCCESS;
}

const kovo_function_entry probe_functions[] = {{"hook_probe_backtrace", kif_hook_probe_backtrace, nullptr, 0, 0},
                                               {"hook_probe_watch", kif_hook_probe_watch, nullptr, 0, 0},
                                               KOVO_FE_END};

kovo_module_entry probe_module = {KOVO_MODULE_HEADER_EX(KOVO_MODULE_API_NO_72),
                                  "Hook Probe",
                                  probe_functions,
                                  probe_minit,
                                  probe_mshutdown,
                                  probe_rinit,
                                  probe_rshutdown,
                                  nullptr,
                                  "1.0",
                                  KOVO_MODULE_FOOTER_EX(KOVO_MODULE_BUILD_ID_72)};

// The slot is handed to the hook layer before the module is started, so it is already known when
// probe_minit sets the layer up.
int probe_startup(kovo_extension* extension)
{
    g_slot = kovo_get_resource_handle(extension);
    KEventHooks::setResourceID(g_slot);
    return kovo_startup_module(&probe_module);
}

// Starts this extension's reserved entry of an op array as null, so that no leftover pointer is
// found there.
void probe_op_array_handler(kovo_op_array* opArray)
{
    if (g_slot >= 0)
        opArray->reserved[g_slot] = nullptr;
}

} // namespace

extern "C" {

// The engine finds this record and the version info by symbol name in the loaded library, hence
// the C linkage and the export.
KOVO_API kovo_extension kovo_extension_entry =
    KovoExtensionRecord("Hook Probe", "1.0", "Kovo tests", probe_startup).opArrayHandler(probe_op_array_handler);

KOVO_API kovo_extension_version_info extension_version_info = {KOVO_EXTENSION_API_NO_72, KOVO_EXTENSION_BUILD_ID_72};

} // extern "C"
