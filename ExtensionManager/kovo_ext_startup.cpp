#include "kovo_ext_startup.h"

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
