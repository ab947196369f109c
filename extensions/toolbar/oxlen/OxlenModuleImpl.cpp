#include "OxlenModuleImpl.h"

#include "IBacktraceGenerator.h"
#include "KEventHooks.h"
#include "KHooksDisabler.h"
#include "KException.h"
#include "KReqbar.h"
#include "KReqbarConfigHelper.h"
#include "KovoDebuggerDisabler.h"
#include "KovoLoaderDisabler.h"
#include "OxlenExtensionManager.h"
#include "PHPCallback.h"
#include "ReqbarValueHelpers.h"
#include "StatisticsGlobals.h"
#include "kovo_engine.h"

namespace {

const char* const ErrorPrefix = "[OxlenExtension] ";


/// Text up to the first NUL byte.
QByteArray cText(const char* data, size_t len)
{
    return QByteArray(data, int(qstrnlen(data, uint(len))));
}

QByteArray keyText(kovo_string* key, kovo_ulong h)
{
    return key ? cText(KSTR_VAL(key), KSTR_LEN(key)) : QByteArray::number(qulonglong(h));
}

/// The pending exception's message, cleared; empty when none is pending.
QString takePendingException()
{
    if (!EG(exception))
        return QString();
    kval object;
    KVAL_OBJ(&object, EG(exception));
    kval rv;
    KVAL_UNDEF(&rv);
    kval* message = kovo_read_property(nullptr, &object, "message", 7, 1, &rv);
    QString text = message ? KVAL_TO_QSTRING(message) : QString();
    kovo_clear_exception();
    return text;
}

/// Captures an action callable's output into the store's action output.
void OxlenActionOuptutHandler(char* output, size_t length, char** handled, size_t* handledLength, int /*mode*/)
{
    *handled = nullptr;
    *handledLength = 0;
    if (output && length)
        KReqbar::instance()->_actionFunctionOutput.append(output, int(length));
}

} // namespace

OxlenModuleImpl::OxlenModuleImpl(KDebug::StreamId log, const QByteArray& ns) : KEventHandler(nullptr), IPHPHookModule(log, ns)
{
}

OxlenModuleImpl::~OxlenModuleImpl()
{
    cleanup();
}

QByteArray OxlenModuleImpl::watchKey(const QByteArray& name)
{
    PHPCallback split(name);
    return split.getScope().toLower() + "::" + split.getFunctionName().toLower();
}

void OxlenModuleImpl::addPendingTrace(PHPCallback* callback, eHookType type, const QByteArray& fileName)
{
    _pendingTraces.append(new PendingHook{type, callback, fileName});
    if (_enabled)
        applyPendingTraces();
}

void OxlenModuleImpl::traceFunction(PHPCallback* callback)
{
    addPendingTrace(callback, kHookTypeFunction, QByteArray());
}

void OxlenModuleImpl::traceFile(const QByteArray& fileName, PHPCallback* callback)
{
    addPendingTrace(callback, kHookTypeFile, fileName);
}

void OxlenModuleImpl::applyPendingTraces()
{
    KEventHooks* hooks = KEventHooks::getInstance();
    while (!_pendingTraces.isEmpty()) {
        PendingHook* hook = _pendingTraces.takeFirst();
        if (hook->type == kHookTypeFunction)
            hooks->addWatchFunction(hook->callback);
        else
            hooks->addWatchedFile(hook->fileName, hook->callback);
        _callbacks.append(hook->callback);
        delete hook;
    }
}

void OxlenModuleImpl::untraceFunction(const QByteArray& name)
{
    PHPCallback split(name);
    KEventHooks::getInstance()->removeWatchFunction(split.getScope(), split.getFunctionName());
}

bool OxlenModuleImpl::hasTraceFunction(const QByteArray& name) const
{
    return KEventHooks::getInstance()->hasPhpCallback(name);
}

void OxlenModuleImpl::setEnabled(bool enabled)
{
    _enabled = enabled;
    if (enabled)
        applyPendingTraces();
    else
        KReqbar::instance()->clearStorageEntriesForExtension(_namespace);
}

void OxlenModuleImpl::setEnabledAfter(const QByteArray& functionName)
{
    _enableAfterFunction = functionName;
    OxlenExtensionManager::get()->setEnabledAfter(this);
}


void OxlenModuleImpl::addStorageLines(kval* storage)
{
    if (_enabled)
        addStorageLines(_namespace, storage, _log, this);
}

void OxlenModuleImpl::addStorageLines(const QByteArray& ns, kval* storage, KDebug::StreamId log,
                                      OxlenModuleImpl* extension)
{
    if (!storage)
        return;
    KVAL_DEREF(storage);
    if (!KV_IS_ARRAY(storage)) {
        const QString text = QStringLiteral("Failed to store $storage content. $storage must be of type array()");
        reportError(text, log, QString::fromLatin1(ErrorPrefix));
        KLOG(log, KDebug::KDBG1) << text;
        return;
    }
    KHooksDisabler off;
    const QByteArray nsText = cText(ns.constData(), size_t(ns.size()));
    KReqbar* store = KReqbar::instance();
    kovo_ulong h = 0;
    kovo_string* key = nullptr;
    kval* table = nullptr;
    KOVO_HASH_FOREACH_KEY_VAL(KV_ARR(storage), h, key, table)
    {
        if (!key) {
            const QString text = QStringLiteral("Failed to store item. storage key must be a string");
            reportError(text, log, QString::fromLatin1(ErrorPrefix));
            KLOG(log, KDebug::KDBG1) << text;
            continue;
        }
        const QByteArray tableKey = keyText(key, h);
        kval* rows = table;
        KVAL_DEREF(rows);
        if (!KV_IS_ARRAY(rows)) {
            reportError(QStringLiteral("Cannot store item with key '%1'. Value must be of type array()")
                            .arg(QString::fromUtf8(tableKey)),
                        log, QString::fromLatin1(ErrorPrefix));
            continue;
        }
        kovo_ulong rh = 0;
        kovo_string* rowKey = nullptr;
        kval* row = nullptr;
        KOVO_HASH_FOREACH_KEY_VAL(KV_ARR(rows), rh, rowKey, row)
        {
            QByteArray serialized;
            reqbarSerializeKval(row, serialized, false);
            const QString thrown = takePendingException();
            if (!thrown.isNull())
                reportError(thrown, log, QStringLiteral("[%1] ").arg(QString::fromUtf8(nsText)));
            if (!extension || extension->isEnabled())
                store->addStorageEntry(nsText, tableKey, keyText(rowKey, rh), serialized);
        }
        KOVO_HASH_FOREACH_END();
    }
    KOVO_HASH_FOREACH_END();
}

void OxlenModuleImpl::reportError(const QString& message, KDebug::StreamId log, const QString& prefix)
{
    if (!KReqbarConfigHelper::canCollectErrorsAndWarnings(log))
        return;
    try {
        KReqbar* store = KReqbar::instance();
        int backtraceId = -1;
        IBacktraceGenerator* generator = store->_backtraceGenerator;
        if (generator && generator->hasFlag(IBacktraceGenerator::kBtCollectErrorsAndWarnings))
            backtraceId = store->addBacktrace(generator->generate());
        const QString text = QString::fromLocal8Bit((prefix + message).toLocal8Bit());
        store->addPhpError(1, QString(), 0, text, backtraceId);
    } catch (const KException& e) {
        KLOG(log, KDebug::KERROR) << "OxlenModuleImpl::reportError:" << e.what();
    }
}

void OxlenModuleImpl::rshutdown()
{
    if (_enabled) {
        QByteArray serialized;
        reqbarSerializeKval(&_metadata, serialized, false);
        KReqbar::instance()->addExtensionsMetadata(_namespace, serialized);
    }
    cleanup();
}

void OxlenModuleImpl::cleanup()
{
    qDeleteAll(_callbacks);
    _callbacks.clear();
    for (PendingHook* hook : qAsConst(_pendingTraces)) {
        delete hook->callback;
        delete hook;
    }
    _pendingTraces.clear();
    releaseMetadata();
    _enableAfterFunction.clear();
    for (QList<kval*>& list : _actions) {
        for (kval* callable : qAsConst(list)) {
            kovo_val_release(callable);
            delete callable;
        }
    }
    _actions.clear();
}

void OxlenModuleImpl::setActionTriggerFunction(const QByteArray& functionName)
{
    OxlenExtensionManager::get()->setActionTriggerFunction(this, functionName);
}

void OxlenModuleImpl::setActionCallback(const QByteArray& triggerName, kval* callable)
{
    if (!KReqbar::instance()->_actionRequest) {
        KLOG(STATS_LOG, KDebug::KDBG1) << "setActionCallback is called for non action URL - ignoring";
        return;
    }
    KVAL_DEREF(callable);
    kval* copy = new kval;
    kovo_val_copy(copy, callable);
    setActionTriggerFunction(triggerName);
    _actions[watchKey(triggerName)].append(copy);
}

void OxlenModuleImpl::executeAction(const QByteArray& key)
{
    KovoLoaderDisabler loader;
    KovoDebuggerDisabler debugger;
    KHooksDisabler off;
    KLOG(_log, KDebug::KDBG1) << "Trigger function:" << key << "was called. Running callback(s) for action:"
                              << KReqbar::instance()->_actionName;
    // A copy: a callable may attach further actions.
    const QList<kval*> callables = _actions.value(key);
    static const char name[] = "Oxlen Action Output Handler";
    for (kval* callable : callables) {
        const bool started = php_output_start_internal(name, sizeof(name) - 1, OxlenActionOuptutHandler, 0,
                                                       PHP_OUTPUT_HANDLER_CLEANABLE | PHP_OUTPUT_HANDLER_FLUSHABLE
                                                           | PHP_OUTPUT_HANDLER_REMOVABLE)
                             == KOVO_SUCCESS;
        kval result;
        KVAL_UNDEF(&result);
        _call_user_function_ex(nullptr, callable, &result, 0, nullptr, 1);
        if (!KV_IS_UNDEF(&result))
            kovo_val_release(&result);
        if (started)
            php_output_discard();
    }
}
