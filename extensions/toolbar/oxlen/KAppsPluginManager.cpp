#include "KAppsPluginManager.h"

#include "KEventHooks.h"
#include "KReqbar.h"
#include "KovoDebuggerDisabler.h"
#include "KovoLoaderDisabler.h"
#include "OxlenFileRunner.h"
#include "StatisticsGlobals.h"
#include "kovo_config.h"
#include "kovo_engine.h"
#include "kovo_request.h"
#include "kovo_runtime.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>
#include <QtCore/QUrl>

#include <algorithm>

bool KAppsPluginManager::disabled = false;
bool KAppsPluginManager::executingInitScripts = false;
int KAppsPluginManager::_resourceID = -1;
KAppsPluginManager* KAppsPluginManager::_instance = nullptr;
QHash<QByteArray, QList<KAppsPluginManager::FunctionCallables*>> KAppsPluginManager::_watchedFunctions;
void (*KAppsPluginManager::_origExecute)(kovo_execute_data*) = nullptr;
bool KAppsPluginManager::_initialized = false;
KDebug::StreamId KAppsPluginManager::LOG = KDebug::STDERR;

namespace {

const char RouteSuffix[] = ".route.php";

/// What executeModuleCode changes for the plugin files' run, restored on every way out.
class InitScriptsScope
{
public:
    InitScriptsScope() : _hooks(KEventHooks::getInstance()->isEnabled())
    {
        KEventHooks::setEnabled(false);
        KAppsPluginManager::executingInitScripts = true;
    }
    ~InitScriptsScope()
    {
        KAppsPluginManager::executingInitScripts = false;
        KEventHooks::setEnabled(_hooks);
    }
    InitScriptsScope(const InitScriptsScope&) = delete;
    InitScriptsScope& operator=(const InitScriptsScope&) = delete;

private:
    KovoDebuggerDisabler _debugger;
    KovoLoaderDisabler _loader;
    bool _hooks;
};

qint64 modificationTime(const QString& path)
{
    return QFileInfo(path).lastModified().toSecsSinceEpoch();
}

void freeCallables(KAppsPluginManager::FunctionCallables* callables)
{
    for (kval* v : {&callables->enterCallable, &callables->leaveCallable})
        if (!KV_IS_UNDEF(v))
            kovo_val_release(v);
    delete callables;
}

} // namespace

KAppsPluginManager::KAppsPluginManager()
    : _serverInfo(QString::fromUtf8(kovo_get_install_dir() ? kovo_get_install_dir() : ""),
                  QString::fromUtf8(kovo_get_webserver_type() ? kovo_get_webserver_type() : ""))
{
}

void KAppsPluginManager::initialize(KDebug::StreamId log)
{
    if (_initialized)
        return;
    LOG = log;
    _origExecute = kovo_execute_ex;
    kovo_execute_ex = execute;
    _initialized = true;
}

void KAppsPluginManager::shutdown()
{
    delete _instance;
    _instance = nullptr;
    requestShutdown();
    if (_initialized) {
        kovo_execute_ex = _origExecute;
        _initialized = false;
    }
}

KAppsPluginManager* KAppsPluginManager::getInstance()
{
    if (!_instance)
        _instance = new KAppsPluginManager;
    return _instance;
}

bool KAppsPluginManager::routeEnabledByDirective()
{
    return statistics_globals.enable_apps_plugins && statistics_globals.enable_route;
}

void KAppsPluginManager::requestShutdown()
{
    for (QList<FunctionCallables*>& list : _watchedFunctions)
        for (FunctionCallables* callables : qAsConst(list))
            freeCallables(callables);
    _watchedFunctions.clear();
}

void KAppsPluginManager::loadFiles()
{
    // Only files named "<name>.route.php" are route plugins; the suffix is
    // matched literally on the file name, never on the directories above it.
    const QString dir = QStringLiteral("%1/plugins").arg(QString::fromUtf8(kovo_get_data_dir() ? kovo_get_data_dir() : ""));
    QStringList paths;
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileName().endsWith(QLatin1String(RouteSuffix)) && it.fileName().size() > int(sizeof(RouteSuffix) - 1))
            paths << QDir::toNativeSeparators(path);
    }
    std::sort(paths.begin(), paths.end());
    for (const QString& path : qAsConst(paths))
        _files.append(RouteFileInfo{path, modificationTime(path)});
    _filesLoaded = true;
}

void KAppsPluginManager::executeModuleCode()
{
    if (!routeEnabledByDirective())
        return;
    static char name[] = "HTTP_KROUTEDISABLE";
    if (sapi_module.getenv) {
        const char* value = sapi_module.getenv(name, sizeof(name) - 1);
        if (value && strcmp(value, "1") == 0)
            return;
    }
    KLOG(LOG, KDebug::KDBG2) << "KAppsPluginManager::executeModuleCode called";
    bool resetOpcache = false;
    {
        InitScriptsScope scope;
        if (kovo_during_debug_session()) {
            KLOG(LOG, KDebug::KDBG2) << "In debug session. KAppsPluginManager::executeModuleCode is ignored";
            return;
        }
        const QString url = KReqbar::instance()->getRequest()._url;
        KLOG(LOG, KDebug::KDBG2) << "KAppsPluginManager::executeModuleCode is called for URL:" << url;
        const char* current = kovo_get_current_request_url();
        if (QUrl(QString::fromUtf8(current ? current : ""), QUrl::TolerantMode).port(-1) == int(kovo_get_nca_port())) {
            KLOG(LOG, KDebug::KDBG2) << "KAppsPluginManager::executeModuleCode is ignored (nca request)";
            return;
        }
        if (!_filesLoaded)
            loadFiles();
        for (RouteFileInfo& file : _files) {
            KLOG(LOG, KDebug::KDBG2) << "KAppsPluginManager: compiling file:" << file.path;
            if (!QFileInfo::exists(file.path))
                continue;
            if (OxlenFileRunner::isDisabled(file.path, LOG))
                continue;
            if (_serverInfo.getInstallationProfile() == KovoServerInfo::PROFILE_DEVELOPMENT) {
                const qint64 now = modificationTime(file.path);
                if (now > file.modTime) {
                    KLOG(LOG, KDebug::KDBG1) << "Change detected in" << file.path;
                    file.modTime = now;
                    resetOpcache = true;
                }
            }
            OxlenFileRunner::run(file.path, KOVO_REQUIRE, LOG);
        }
    }
    if (resetOpcache) {
        KLOG(LOG, KDebug::KDBG1) << "Reseting Op Cache...";
        kovo_opcache_reset();
    }
}

void KAppsPluginManager::setWatchedFunction(const QByteArray& name, kval* enter, kval* leave)
{
    const QByteArray key = name.contains("::") ? name : "::" + name;
    FunctionCallables* callables = new FunctionCallables;
    KVAL_UNDEF(&callables->enterCallable);
    KVAL_UNDEF(&callables->leaveCallable);
    if (enter)
        kovo_val_copy(&callables->enterCallable, enter);
    if (leave)
        kovo_val_copy(&callables->leaveCallable, leave);
    _watchedFunctions[key].append(callables);
}

void KAppsPluginManager::keyFromOpArray(const kovo_op_array* opArray, QByteArray& key)
{
    if (!opArray || !opArray->function_name)
        return;
    if (opArray->scope && opArray->scope->name)
        key.append(KSTR_VAL(opArray->scope->name), int(KSTR_LEN(opArray->scope->name)));
    key.append("::");
    key.append(KSTR_VAL(opArray->function_name), int(KSTR_LEN(opArray->function_name)));
}

const QList<KAppsPluginManager::FunctionCallables*>* KAppsPluginManager::matches(const QByteArray& key)
{
    if (executingInitScripts || _watchedFunctions.isEmpty())
        return nullptr;
    auto it = _watchedFunctions.constFind(key);
    return it == _watchedFunctions.constEnd() ? nullptr : &it.value();
}

void KAppsPluginManager::onOpArray(kovo_op_array* opArray)
{
    if (_resourceID < 0)
        return;
    // Marks are re-evaluated on every compile or store, so one left from
    // another request's watches never lingers.
    opArray->reserved[_resourceID] = nullptr;
    if (disabled || !opArray->function_name)
        return;
    QByteArray key;
    keyFromOpArray(opArray, key);
    getInstance();
    if (matches(key))
        opArray->reserved[_resourceID] = reinterpret_cast<void*>(1);
}

void KAppsPluginManager::runCallable(kval* callable, kval* context)
{
    const bool hooks = KEventHooks::getInstance()->isEnabled();
    const bool wasDisabled = disabled;
    KEventHooks::setEnabled(false);
    disabled = true;
    KVAL_DEREF(callable);
    kval result;
    KVAL_UNDEF(&result);
    _call_user_function_ex(nullptr, callable, &result, 1, context, 1);
    if (!KV_IS_UNDEF(&result))
        kovo_val_release(&result);
    disabled = wasDisabled;
    KEventHooks::setEnabled(hooks);
}

void KAppsPluginManager::execute(kovo_execute_data* ed)
{
    kovo_function* function = ed ? ed->func : nullptr;
    if (_resourceID == -1 || disabled || !function || !KOVO_USER_CODE(function->type)
        || !function->op_array.reserved[_resourceID]) {
        _origExecute(ed);
        return;
    }
    QByteArray key;
    keyFromOpArray(&function->op_array, key);
    getInstance();
    const QList<FunctionCallables*>* found = matches(key);
    if (!found) {
        _origExecute(ed);
        return;
    }
    // A copy: a callable may register further watches under the same key.
    const QList<FunctionCallables*> list = *found;
    kval context;
    kovo_array_init(&context);
    kval args;
    kovo_get_function_args(ed, &args);
    kovo_add_assoc_kval(&context, "functionArgs", &args);
    kval self;
    KVAL_NULL(&self);
    if (KV_IS_OBJECT(&ed->This))
        kovo_val_copy(&self, &ed->This);
    kovo_add_assoc_kval(&context, "this", &self);
    // The result is reported even when the caller ignores it.
    kval temporary;
    KVAL_UNDEF(&temporary);
    const bool ownSlot = ed->return_value == nullptr;
    if (ownSlot)
        ed->return_value = &temporary;
    for (FunctionCallables* callables : list)
        if (!KV_IS_UNDEF(&callables->enterCallable))
            runCallable(&callables->enterCallable, &context);
    _origExecute(ed);
    kval returned;
    KVAL_NULL(&returned);
    if (ed->return_value && !KV_IS_UNDEF(ed->return_value))
        kovo_val_copy(&returned, ed->return_value);
    kovo_add_assoc_kval(&context, "returnValue", &returned);
    for (FunctionCallables* callables : list)
        if (!KV_IS_UNDEF(&callables->leaveCallable))
            runCallable(&callables->leaveCallable, &context);
    if (ownSlot) {
        ed->return_value = nullptr;
        if (!KV_IS_UNDEF(&temporary))
            kovo_val_release(&temporary);
    }
    kovo_val_release(&context);
}
