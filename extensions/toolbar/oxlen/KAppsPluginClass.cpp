#include "KAppsPluginClass.h"

#include "KAppsPluginManager.h"
#include "StatisticsGlobals.h"
#include "StatmodFunctions.h"

namespace {

/// setRequestMVC and setRequestRoute: a route of non-empty strings handed to the per-URL statistics.
void setRoute(kovo_execute_data* execute_data, kval* return_value)
{
    kval* route = nullptr;
    char* separator = nullptr;
    size_t separatorLen = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "a|s", &route, &separator, &separatorLen) == KOVO_FAILURE)
        RETURN_FALSE;
    kval* element = nullptr;
    KOVO_HASH_FOREACH_VAL(KV_ARR(route), element)
    {
        kval* value = element;
        KVAL_DEREF(value);
        if (!KV_IS_STRING(value) || KV_STRLEN(value) == 0) {
            KLOG(APM_LOG, KDebug::KDBG1) << "KAppsPlugin::setRequestMVC: array with empty strings detected.";
            RETURN_FALSE;
        }
    }
    KOVO_HASH_FOREACH_END();
    const QByteArray text = separator ? QByteArray(separator, int(separatorLen)) : QByteArray("/");
    urlscope_set_request_mvc(route, text.constData());
    RETURN_TRUE;
}

} // namespace

KIF_METHOD(KAppsPlugin, setWatchedFunction)
{
    char* name = nullptr;
    size_t nameLen = 0;
    kval* enter = nullptr;
    kval* leave = nullptr;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "szz", &name, &nameLen, &enter, &leave) == KOVO_FAILURE)
        RETURN_FALSE;
    const QByteArray text(name, int(nameLen));
    KLOG(APM_LOG, KDebug::KDBG3) << "Adding watched function" << text;
    if (!kovo_is_callable(enter, 0, nullptr) || !kovo_is_callable(leave, 0, nullptr))
        RETURN_FALSE;
    KAppsPluginManager::getInstance();
    KAppsPluginManager::setWatchedFunction(text, enter, leave);
    RETURN_NULL();
}

KIF_METHOD(KAppsPlugin, setRequestMVC)
{
    setRoute(execute_data, return_value);
}

KIF_METHOD(KAppsPlugin, setRequestRoute)
{
    setRoute(execute_data, return_value);
}

KIF_METHOD(KAppsPlugin, executeRequestContext)
{
    char* name = nullptr;
    size_t nameLen = 0;
    kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &name, &nameLen);
    // No part of the system registers context resolvers.
    RETURN_FALSE;
}

const kovo_function_entry apps_plugin_functions[] = {
    KOVO_ME(KAppsPlugin, setWatchedFunction, nullptr, KOVO_ACC_PUBLIC)
    KOVO_ME(KAppsPlugin, setRequestMVC, nullptr, KOVO_ACC_PUBLIC)
    KOVO_ME(KAppsPlugin, setRequestRoute, nullptr, KOVO_ACC_PUBLIC)
    KOVO_ME(KAppsPlugin, executeRequestContext, nullptr, KOVO_ACC_PUBLIC)
    KOVO_FE_END};
