#include "kovo_ext_startup.h"

#include <dlfcn.h>

int kovo_ext_startup_module(kovo_module_entry *module, const char *display_name)
{
    if (kovo_startup_module(module) != KOVO_SUCCESS) {
        kovo_error(E_CORE_WARNING, "Kovo Extension Manager: Cannot load %s module", display_name);
    }
    return KOVO_SUCCESS;
}

int php_ext_check_api_no(int)
{
    return KOVO_SUCCESS;
}

void kovo_ext_set_disabled(const char *display_name, const char *reason)
{
    kovo_extension *manager = kovo_get_extension("Kovo Extension Manager");
    if (!manager || !manager->handle)
        return;
    typedef void (*disable_t)(const char *, const char *);
    disable_t disable = reinterpret_cast<disable_t>(dlsym(manager->handle, "set_extension_disabled"));
    if (disable)
        disable(display_name, reason ? reason : "");
}
