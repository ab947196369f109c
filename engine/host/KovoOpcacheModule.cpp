// The opcode cache as far as extensions see it: opcache.enable and
// opcache_reset(). The store itself is the host's (op arrays kept across
// requests after the extensions persisted their data).

#include "KovoHost.h"
#include "KovoStandins.h"

#include "kovo_internal.h"

namespace {

struct OpcacheSettings {
    kovo_bool enable;
} g_opcache;

KOVO_INI_BEGIN(opcache_ini)
    KOVO_STD_INI_ENTRY("opcache.enable", "0", PHP_INI_ALL, OnUpdateBool, enable, OpcacheSettings, g_opcache)
KOVO_INI_END()

KIF_FUNCTION(opcache_reset)
{
    (void)execute_data;
    if (!g_opcache.enable) {
        RETURN_FALSE;
    }
    // Op arrays in use cannot go now; the store is emptied before the next request.
    if (KovoHost::instance()) {
        KovoHost::instance()->scheduleOpcacheReset();
    }
    KovoRecord::add({{"ev", "opcache_reset"}});
    RETURN_TRUE;
}

const kovo_function_entry opcache_functions[] = {
    KOVO_FE(opcache_reset, nullptr)
    KOVO_FE_END
};

int opcacheStartup(int, int module_number)
{
    KOVO_REGISTER_INI_ENTRIES(opcache_ini);
    return KOVO_SUCCESS;
}

int opcacheShutdown(int, int module_number)
{
    KOVO_UNREGISTER_INI_ENTRIES();
    return KOVO_SUCCESS;
}

kovo_module_entry opcache_module = {
    KOVO_MODULE_HEADER_EX(KOVO_MODULE_API_NO_71),
    "opcache",
    opcache_functions,
    opcacheStartup,
    opcacheShutdown,
    nullptr,
    nullptr,
    nullptr,
    "7.1.0",
    KOVO_MODULE_FOOTER_EX(KOVO_MODULE_BUILD_ID_71)
};

} // namespace

kovo_module_entry *kovo_standin_opcache_module()
{
    return &opcache_module;
}

bool kovo_standin_opcache_enabled()
{
    // The value in force at request start decides whether this request uses the store.
    return g_opcache.enable != 0;
}
