// The debugger as other extensions meet it: an engine extension by
// "Kovo Technologies" holding a per-request slot, which is set while a debug
// session runs (a request's "debug_session"), and its start-up directive.

#include "KovoStandins.h"

#include "kovo_internal.h"

namespace {

KOVO_INI_BEGIN(debugger_ini)
    KOVO_INI_ENTRY("kovo_debugger.during_oxlen_startup", "0", PHP_INI_ALL, nullptr)
KOVO_INI_END()

int debuggerStartup(int, int module_number)
{
    KOVO_REGISTER_INI_ENTRIES(debugger_ini);
    return KOVO_SUCCESS;
}

int debuggerShutdown(int, int module_number)
{
    KOVO_UNREGISTER_INI_ENTRIES();
    return KOVO_SUCCESS;
}

kovo_module_entry debugger_module = {
    KOVO_MODULE_HEADER_EX(KOVO_MODULE_API_NO_72),
    "Kovo Debugger",
    nullptr,
    debuggerStartup,
    debuggerShutdown,
    nullptr,
    nullptr,
    nullptr,
    "1.0",
    KOVO_MODULE_FOOTER_EX(KOVO_MODULE_BUILD_ID_72)
};

int extensionStartup(kovo_extension *ext)
{
    kovo_get_resource_handle(ext);
    return kovo_startup_module(&debugger_module);
}

kovo_extension debugger = {
    const_cast<char *>("Kovo Debugger"),
    const_cast<char *>("1.0"),
    const_cast<char *>("Kovo Technologies"),
    const_cast<char *>(""),
    const_cast<char *>(""),
    extensionStartup, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr,
    KOVO_EXTENSION_FOOTER(nullptr)
};

} // namespace

kovo_extension *kovo_standin_debugger()
{
    return &debugger;
}

void kovo_standin_debugger_request(bool session)
{
    kovo_extension *ext = kovo_get_extension("Kovo Debugger");
    if (ext && ext->resource_number >= 0) {
        EG(reserved)[ext->resource_number] = session ? ext : nullptr;
    }
}
