#include "OxlenExtensionManager.h"

#include "KEventHooks.h"
#include "KHooksDisabler.h"
#include "KOPcacheDisabler.h"
#include "KReqbar.h"
#include "KReqbarConfigHelper.h"
#include "KovoDebuggerDisabler.h"
#include "KovoLoaderDisabler.h"
#include "OxlenFileRunner.h"
#include "OxlenModuleImpl.h"
#include "PHPCallback.h"
#include "PHPFunction.h"
#include "StatisticsGlobals.h"
#include "kovo_config.h"
#include "kovo_engine.h"
#include "kovo_request.h"

#include <QtCore/QFileInfo>
#include <QtCore/QUrl>

#include <optional>

OxlenExtensionManager* OxlenExtensionManager::s_instance = nullptr;

namespace {

// The port of a URL that plainly is "scheme://host[:digits]/...", -1 when
// it names none; -2 when only the URL parser can tell (user info, an IPv6
// address, escapes, a port that is no plain number). Spares the parser on
// nearly every request.
int plainPort(const QString& url)
{
    const int scheme = url.indexOf(QLatin1String("://"));
    if (scheme <= 0)
        return -2;
    int colon = -1, end = scheme + 3;
    for (; end < url.size(); ++end) {
        const QChar c = url.at(end);
        if (c == QLatin1Char('/') || c == QLatin1Char('?') || c == QLatin1Char('#'))
            break;
        if (c == QLatin1Char('@') || c == QLatin1Char('[') || c == QLatin1Char('%') || c.isSpace())
            return -2;
        if (c == QLatin1Char(':')) {
            if (colon >= 0)
                return -2;
            colon = end;
        }
    }
    if (colon < 0)
        return -1;
    if (end - colon - 1 < 1 || end - colon - 1 > 5)
        return -2;
    int port = 0;
    for (int i = colon + 1; i < end; ++i) {
        const QChar c = url.at(i);
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return -2;
        port = port * 10 + (c.unicode() - '0');
    }
    return port <= 65535 ? port : -2;
}

/// Whether the URL names the port of the node agent's web server.
bool isNcaPort(const QString& url)
{
    const int port = plainPort(url);
    if (port == -1)
        return false;
    const int nca = int(kovo_get_nca_port());
    if (port >= 0 && port != nca)
        return false;
    return QUrl(url, QUrl::TolerantMode).port(-1) == nca;
}

QByteArray fullName(PHPFunction* function)
{
    return function ? function->getFullnameBytes() : QByteArray();
}

} // namespace

OxlenExtensionManager* OxlenExtensionManager::get()
{
    if (!s_instance)
        s_instance = new OxlenExtensionManager;
    return s_instance;
}

void OxlenExtensionManager::free()
{
    delete s_instance;
    s_instance = nullptr;
}

OxlenExtensionManager::~OxlenExtensionManager()
{
    qDeleteAll(_extensions);
}

OxlenModuleImpl* OxlenExtensionManager::newExtension(KDebug::StreamId log, const QByteArray& ns)
{
    OxlenModuleImpl* extension = new OxlenModuleImpl(log, ns);
    _extensions.append(extension);
    return extension;
}

QStringList OxlenExtensionManager::getLoadedModules() const
{
    QStringList names;
    for (OxlenModuleImpl* extension : _extensions)
        names << QString::fromUtf8(extension->getNamespace());
    return names;
}

void OxlenExtensionManager::requestInit()
{
    KHooksDisabler off;
    // The debugger and loader are told only when extensions of the last
    // request are cleaned up: without one no code of theirs runs here.
    std::optional<KovoDebuggerDisabler> debugger;
    std::optional<KovoLoaderDisabler> loader;
    if (!_extensions.isEmpty()) {
        debugger.emplace();
        loader.emplace();
    }
    _enabledAfterFuncs.clear();
    _actionTriggerFuncs.clear();
    for (OxlenModuleImpl* extension : qAsConst(_extensions)) {
        extension->cleanup();
        delete extension;
    }
    _extensions.clear();
}

void OxlenExtensionManager::requestShutdown()
{
    for (OxlenModuleImpl* extension : qAsConst(_extensions))
        extension->rshutdown();
    _enabledAfterFuncs.clear();
}

void OxlenExtensionManager::setEnabledAfter(OxlenModuleImpl* extension)
{
    PHPCallback split(extension->enableAfterFunction());
    const QByteArray key = OxlenModuleImpl::watchKey(extension->enableAfterFunction());
    auto it = _enabledAfterFuncs.find(key);
    if (it != _enabledAfterFuncs.end()) {
        it->append(extension);
        return;
    }
    _enabledAfterFuncs.insert(key, QList<OxlenModuleImpl*>{extension});
    KEventHooks::getInstance()->setExtensionEnableFunction(split.getScope().toLower(),
                                                           split.getFunctionName().toLower(), this,
                                                           kHookMember(&OxlenExtensionManager::onInitModuleCalled),
                                                           nullptr);
}

void OxlenExtensionManager::onInitModuleCalled(PHPFunction* function)
{
    if (_enabledAfterFuncs.isEmpty() || !function)
        return;
    const QList<OxlenModuleImpl*> waiting = _enabledAfterFuncs.take(fullName(function).toLower());
    for (OxlenModuleImpl* extension : waiting)
        extension->setEnabled(true);
}

void OxlenExtensionManager::setActionTriggerFunction(OxlenModuleImpl* extension, const QByteArray& name)
{
    const QByteArray key = OxlenModuleImpl::watchKey(name);
    auto it = _actionTriggerFuncs.find(key);
    if (it != _actionTriggerFuncs.end()) {
        it->insert(extension);
        return;
    }
    _actionTriggerFuncs.insert(key, std::set<OxlenModuleImpl*>{extension});
    PHPCallback split(name);
    KEventHooks::getInstance()->setExtensionEnableFunction(split.getScope().toLower(),
                                                           split.getFunctionName().toLower(), this, nullptr,
                                                           kHookMember(&OxlenExtensionManager::onActionTriggerCalled));
}

void OxlenExtensionManager::onActionTriggerCalled(PHPFunction* function)
{
    if (_actionTriggerFuncs.isEmpty() || !function)
        return;
    const QByteArray key = fullName(function).toLower();
    auto it = _actionTriggerFuncs.find(key);
    if (it == _actionTriggerFuncs.end())
        return;
    // Taken out first, so the action runs at most once per request.
    const std::set<OxlenModuleImpl*> extensions = *it;
    _actionTriggerFuncs.erase(it);
    for (OxlenModuleImpl* extension : extensions)
        extension->executeAction(key);
}

void OxlenExtensionManager::addStorageLines(const QByteArray& ns, kval* storage, KDebug::StreamId log)
{
    OxlenModuleImpl::addStorageLines(ns, storage, log, nullptr);
}

void OxlenExtensionManager::scanAndExecuteExtensionsIndexFiles(KDebug::StreamId log, const QString& dir,
                                                               bool debugSession)
{
    if (dir.isEmpty()) {
        KLOG(log, KDebug::KDBG1) << "Cannot scan empty path for oxlen extensions directory";
        return;
    }
    KHooksDisabler off;
    // The three switches matter only to what the index files compile and run,
    // so they are flipped just before the first file compiles: a request with
    // no index file to run changes no directive. Released in reverse order.
    std::optional<KovoDebuggerDisabler> debugger;
    std::optional<KovoLoaderDisabler> loader;
    std::optional<KOPcacheDisabler> opcache;
    KLOG(log, KDebug::KDBG1) << "scanAndExecuteExtensionsIndexFiles is called for folder:" << dir;
    if (debugSession) {
        KLOG(log, KDebug::KDBG2) << "In debug session. OxlenModuleImpl::scanAndExecuteExtensionsIndexFiles is ignored";
        return;
    }
    if (!statistics_globals.reqbar_globals.enable_extensibility) {
        KLOG(log, KDebug::KDBG1)
            << "OxlenModuleImpl::scanAndExecuteExtensionsIndexFiles: extensibility is disabled by directive";
        return;
    }
    if (!KReqbarConfigHelper::isEnabledForCurrentRequest()) {
        KLOG(log, KDebug::KDBG1) << "OxlenModuleImpl::scanAndExecuteExtensionsIndexFiles: Oxlen is disabled for this request";
        return;
    }
    KReqbar* store = KReqbar::instance();
    const QString url = store->getRequest()._url;
    KLOG(log, KDebug::KDBG2) << "scanAndExecuteExtensionsIndexFiles is called for URL:" << url;
    // Listed first: without an index file the port needs no look-up.
    const QStringList files = store->loadExtensionsIndexFiles(dir);
    if (files.isEmpty())
        return;
    if (isNcaPort(url)) {
        KLOG(log, KDebug::KDBG2) << "scanAndExecuteExtensionsIndexFiles is ignored (nca request)";
        return;
    }
    for (const QString& path : files) {
        if (!QFileInfo::exists(path))
            continue;
        if (OxlenFileRunner::isDisabled(path, log))
            continue;
        KLOG(log, KDebug::KDBG2) << "Oxlen: compiling file:" << path;
        if (!opcache) {
            debugger.emplace();
            loader.emplace();
            opcache.emplace();
        }
        OxlenFileRunner::run(path, KOVO_INCLUDE, log);
    }
}
