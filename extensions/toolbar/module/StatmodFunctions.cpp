#include "StatmodFunctions.h"

#include "KApmReporter.h"
#include "KException.h"
#include "KReqbar.h"
#include "KReqbarConfigHelper.h"
#include "OxlenExtensionManager.h"
#include "ReqbarValueHelpers.h"
#include "StatisticsGlobals.h"
#include "StatmodNeighbourSteps.h"
#include "StatmodState.h"

namespace {

const int MaxRemovedEntries = 1000;

KIF_FUNCTION(oxlen_disable)
{
    kovo_bool disableCollection = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "|b", &disableCollection) == KOVO_FAILURE)
        return;
    KReqbarConfigHelper::disableReqbar(disableCollection != 0, true, QStringLiteral("oxlen_disable() api function called"),
                                       STATS_LOG);
}

KIF_FUNCTION(kovo_urlscope_disable)
{
    statmod_request.apmDisabledByApi = true;
}

KIF_FUNCTION(kovo_set_request_mvc)
{
    kval* route = nullptr;
    char* unused = nullptr;
    size_t unusedLength = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "a|s", &route, &unused, &unusedLength) == KOVO_FAILURE)
        RETURN_FALSE;
    urlscope_set_request_mvc(route, unused);
}

KIF_FUNCTION(oxlen_get_loaded_extensions)
{
    kovo_array_init(return_value);
    for (const QString& name : OxlenExtensionManager::get()->getLoadedModules())
        kovo_add_next_index_string(return_value, name.toLocal8Bit().constData());
}

KIF_FUNCTION(oxlen_remove_entries)
{
    kval* ids = nullptr;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "|a", &ids) == KOVO_FAILURE)
        RETURN_FALSE;
    QList<int> list;
    if (ids) {
        const uint32_t count = kovo_hash_num_elements(KV_ARR(ids));
        if (count > uint32_t(MaxRemovedEntries)) {
            KLOG(STATS_LOG, KDebug::KERROR) << "Cannot call oxlen_remove_entries with more than 1000 entries";
            RETURN_FALSE;
        }
        if (count == 0) {
            KLOG(STATS_LOG, KDebug::KERROR) << "Cannot call oxlen_remove_entries with no entries";
            RETURN_FALSE;
        }
        kval* value = nullptr;
        KOVO_HASH_FOREACH_VAL(KV_ARR(ids), value)
        {
            if (!KV_IS_LONG(value)) {
                KLOG(STATS_LOG, KDebug::KERROR)
                    << "oxlen_remove_entries() received an array with values that are not numeric";
                RETURN_FALSE;
            }
            list.append(int(KV_LVAL(value)));
        }
        KOVO_HASH_FOREACH_END();
    }
    KLOG(STATS_LOG, KDebug::KDBG1) << "oxlen_remove_entries called with" << list.size() << "entries";
    try {
        KReqbar::instance()->removeEntries(list);
    } catch (const KException& e) {
        KLOG(STATS_LOG, KDebug::KERROR) << "Cannot delete oxlen entries." << e.what();
        RETURN_FALSE;
    }
    RETURN_TRUE;
}

} // namespace

const kovo_function_entry statistics_functions[] = {
    {"oxlen_disable", kif_oxlen_disable, nullptr, 0, 0},
    {"kovo_urlscope_disable", kif_kovo_urlscope_disable, nullptr, 0, 0},
    {"kovo_set_request_mvc", kif_kovo_set_request_mvc, nullptr, 0, 0},
    {"kovo_set_request_route", kif_kovo_set_request_mvc, nullptr, 0, 0},
    {"oxlen_get_loaded_extensions", kif_oxlen_get_loaded_extensions, nullptr, 0, 0},
    {"oxlen_remove_entries", kif_oxlen_remove_entries, nullptr, 0, 0},
    KOVO_FE_END};

void urlscope_set_request_mvc(kval* route, const char* /*unused*/)
{
    if (!route)
        return;
    KVAL_DEREF(route);
    if (KV_IS_ARRAY(route)) {
        KReqbarRequest::RouteComponents components;
        kovo_ulong h = 0;
        kovo_string* key = nullptr;
        kval* value = nullptr;
        KOVO_HASH_FOREACH_KEY_VAL(KV_ARR(route), h, key, value)
        {
            (void)h;
            if (KV_IS_REFERENCE(value))
                value = KV_REFVAL(value);
            if (!KV_IS_STRING(value))
                continue;
            components.append(qMakePair(key ? QByteArray(key->val, int(key->len)) : QByteArray(),
                                        QByteArray(KV_STRVAL(value), int(KV_STRLEN(value)))));
        }
        KOVO_HASH_FOREACH_END();
        KReqbar::instance()->_theRequest.setRouteComponents(components);
    }
    if (!statmod_request.apmDisabledByApi && !statmodApmReporter().config().dataDir.isEmpty()) {
        QByteArray serialized;
        if (reqbarSerializeKval(route, serialized, true))
            StatmodNeighbourSteps::apmUpdateCurrentRequestKey(serialized);
    }
}
