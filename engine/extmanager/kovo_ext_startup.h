#ifndef KOVO_EXT_STARTUP_H
#define KOVO_EXT_STARTUP_H

/* The engine-extension start-up of the suite's extensions that are PHP modules
 * at heart. Each such extension's record points its start-up hook at a
 * php_ext_startup of its own that calls kovo_ext_startup_module with its
 * module, and its API-number check at php_ext_check_api_no. */

#include "kovo_engine.h"

KOVO_BEGIN_C

/* Starts the module through the engine; when that fails, the core warning
 * "Kovo Extension Manager: Cannot load %s module" with the display name.
 * Success either way: the engine is never told. */
int kovo_ext_startup_module(kovo_module_entry *module, const char *display_name);

/* Accepts every engine extension API number. */
int php_ext_check_api_no(int api_no);

/* Tells the engine extension "Kovo Extension Manager", when one is loaded,
 * that the extension of that display name is disabled and why. */
void kovo_ext_set_disabled(const char *display_name, const char *reason);

KOVO_END_C

#endif /* KOVO_EXT_STARTUP_H */
