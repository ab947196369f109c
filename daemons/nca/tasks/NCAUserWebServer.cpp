/*
 * Builds the address of a PHP script from a configured base, fetches it and keeps the outcome in
 * the object. Each call() overwrites the status, body and error text of the one before, so read
 * them before calling again.
 */
#include "NCAUserWebServer.h"

#include "KSimpleURL.h"
#include "NCAConfig.h"
#include "NCALog.h"

NCAUserWebServer::NCAUserWebServer(const NCAConfig& config) : _base(config.getUserWebServerAddress()) {}

QString NCAUserWebServer::scriptName(Script script)
{
    switch (script) {
    case NodeProfile:
        return QStringLiteral("nca_node_profile.php");
    case PhpInfo:
        return QStringLiteral("nca_php_info.php");
    case LoadedModules:
        return QStringLiteral("nca_loaded_modules.php");
    case CleanCache:
        return QStringLiteral("nca_clean_cache.php");
    case PageCacheClean:
        return QStringLiteral("nca_pagecache_clean.php");
    case DataCacheDeleteEntry:
        return QStringLiteral("nca_datacache_delete_entry.php");
    case DataCacheClearNamespace:
        return QStringLiteral("nca_datacache_clear_ns.php");
    }
    // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
    // about an enumerator left out.
    return QString();
}

int NCAUserWebServer::timeoutMs(Script script)
{
    // The module list and the cache clean-up run while the main loop waits.
    return script == LoadedModules || script == CleanCache ? 1000 : 60000;
}

QString NCAUserWebServer::url(Script script, const Parameters& parameters) const
{
    QByteArray query;
    for (const auto& parameter : parameters) {
        if (!query.isEmpty())
            query += '&';
        // Names and values are both encoded, so a separator inside a value cannot split the query:
        // key = "x&y" and ns = "a b" give key=x%26y&ns=a%20b.
        query += parameter.first.toPercentEncoding() + '=' + parameter.second.toPercentEncoding();
    }
    QString address = _base + QLatin1Char('/') + scriptName(script);
    if (!query.isEmpty())
        address += QLatin1Char('?') + QString::fromLatin1(query);
    return address;
}

bool NCAUserWebServer::call(Script script, const Parameters& parameters)
{
    const QString address = url(script, parameters);
    KSimpleURL fetcher;
    // The body is kept on failure too, next to the status and error text.
    _body = fetcher.fetch(address, timeoutMs(script));
    _status = fetcher.getStatus();
    _errorString = fetcher.getErrorString();
    if (_status == 200)
        return true;
    KLOG(NCA_LOG, KDebug::KDBG1) << "Internal web server script" << scriptName(script) << "failed, status" << _status
                                 << _errorString;
    return false;
}
