#ifndef KOVO_EXT_RECORDS_H
#define KOVO_EXT_RECORDS_H

/* The records of the engine-extension start-up, the same in every extension
 * that carries it but for its module and names: php_ext_startup, which
 * starts the module; the compatibility record with an empty conflict list;
 * and the exported extension_version_info and kovo_extension_entry. Used
 * once, at file scope, in the extension's main source:
 *
 *   KOVO_EXT_STARTUP_RECORDS(KovoDataCache_module_entry, "Kovo Data Cache", "9.2.0",
 *                            KOVO_EXTENSION_API_NO_71, KOVO_EXTENSION_BUILD_ID_71)
 */

#include "kovo_ext_startup.h"
#include "kovo_extension_record.h"
#include "kovo_runtime.h"

#define KOVO_EXT_STARTUP_RECORDS(module_entry, display_name, version, api_no, build_id)                        \
    namespace {                                                                                                \
    int php_ext_startup(kovo_extension *)                                                                      \
    {                                                                                                          \
        return kovo_ext_startup_module(&(module_entry), (display_name));                                      \
    }                                                                                                          \
    const kovo_extension_conflict php_ext_conflict[] = {{CONFLICT_END_LIST, CONFLICT_VERSION_EXACT, 0, nullptr}}; \
    const kovo_extension_compat php_ext_compat = {2001030101, (display_name), 1, php_ext_conflict};           \
    }                                                                                                          \
    extern "C" {                                                                                               \
    KOVO_API kovo_extension_version_info extension_version_info = {(api_no), (build_id)};                     \
    KOVO_API kovo_extension kovo_extension_entry =                                                             \
        KovoExtensionRecord((display_name), (version), KOVO_EXTENSION_AUTHOR, php_ext_startup)                \
            .apiNoCheck(php_ext_check_api_no)                                                                  \
            .compat(&php_ext_compat);                                                                          \
    }

#endif /* KOVO_EXT_RECORDS_H */
