// Engine start-up and shutdown, request activation, the core ini entries and
// constants, and the record of what ran.

#include "kovo_internal.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

QJsonArray g_record;
kovo_hash_table g_classTable;
bool g_started = false;

// The engine's level until something sets one.
const kovo_long kDefaultErrorReporting = E_ALL & ~(E_NOTICE | E_STRICT | E_DEPRECATED);

KOVO_INI_MH(OnSetErrorReporting)
{
    (void)entry, (void)mh_arg1, (void)mh_arg2, (void)mh_arg3, (void)stage;
    if (!new_value) {
        EG(error_reporting) = kDefaultErrorReporting;
    } else {
        EG(error_reporting) = kovo_long(strtol(new_value->val, nullptr, 10));
    }
    return KOVO_SUCCESS;
}

KOVO_INI_MH(OnSetPrecision)
{
    (void)entry, (void)mh_arg1, (void)mh_arg2, (void)mh_arg3, (void)stage;
    EG(precision) = new_value ? kovo_long(strtol(new_value->val, nullptr, 10)) : 14;
    return KOVO_SUCCESS;
}

KOVO_INI_BEGIN(core_ini_entries)
    // No default: the engine's own level applies until something sets one.
    {"error_reporting", OnSetErrorReporting, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 15, PHP_INI_ALL},
    KOVO_STD_INI_ENTRY("display_errors", "1", PHP_INI_ALL, OnUpdateBool, display_errors, php_core_globals, core_globals)
    KOVO_INI_ENTRY3_EX("precision", "14", PHP_INI_ALL, OnSetPrecision, nullptr, nullptr, nullptr, nullptr)
    KOVO_STD_INI_ENTRY("memory_limit", "128M", PHP_INI_ALL, OnUpdateLong, memory_limit, php_core_globals, core_globals)
    KOVO_STD_INI_ENTRY("extension_dir", "", PHP_INI_SYSTEM, OnUpdateString, extension_dir, php_core_globals, core_globals)
    KOVO_STD_INI_ENTRY("variables_order", "EGPCS", PHP_INI_SYSTEM | PHP_INI_PERDIR, OnUpdateString, variables_order,
                       php_core_globals, core_globals)
KOVO_INI_END()

void symbolDtor(kval *v)
{
    kovo_val_release(v);
}

} // namespace

bool KovoRecord::keep = true;
bool KovoRecord::recordCalls = true;
bool KovoRecord::recordKeyOrder = false;

void KovoRecord::add(const QJsonObject& entry)
{
    if (keep) {
        g_record.append(entry);
    }
}

QJsonArray KovoRecord::take()
{
    QJsonArray r = g_record;
    g_record = QJsonArray();
    return r;
}

void kovo_host_note(const char *format, ...)
{
    char buf[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    KovoRecord::add({{"ev", "note"}, {"text", QString::fromUtf8(buf)}});
}

void kovo_engine_startup()
{
    if (g_started) {
        return;
    }
    g_started = true;
    memset(&core_globals, 0, sizeof core_globals);
    EG(precision) = 14;
    EG(error_reporting) = kDefaultErrorReporting;
    KVAL_NULL(&EG(uninitialized_kval));
    kovo_modules_init();
    EG(function_table) = kovo_new_function_table();
    kovo_hash_init(&g_classTable, 64, nullptr, 1);
    EG(class_table) = &g_classTable;
    CG(function_table) = EG(function_table);
    CG(class_table) = EG(class_table);
    kovo_constants_init();
    kovo_hash_init(&EG(regular_list), 16, nullptr, 1);
    kovo_hash_init(&EG(included_files), 8, nullptr, 1);
    kovo_llist_init(&kovo_extensions, sizeof(kovo_extension), nullptr, 1);
    kovo_ini_startup();
    kovo_vm_stack_init();
    kovo_register_core_classes();

    // The core constants.
    const int f = CONST_CS | CONST_PERSISTENT;
    static const struct {
        const char *name;
        kovo_long value;
    } levels[] = {{"E_ERROR", E_ERROR}, {"E_WARNING", E_WARNING}, {"E_PARSE", E_PARSE}, {"E_NOTICE", E_NOTICE},
                  {"E_CORE_ERROR", E_CORE_ERROR}, {"E_CORE_WARNING", E_CORE_WARNING},
                  {"E_COMPILE_ERROR", E_COMPILE_ERROR}, {"E_COMPILE_WARNING", E_COMPILE_WARNING},
                  {"E_USER_ERROR", E_USER_ERROR}, {"E_USER_WARNING", E_USER_WARNING},
                  {"E_USER_NOTICE", E_USER_NOTICE}, {"E_STRICT", E_STRICT},
                  {"E_RECOVERABLE_ERROR", E_RECOVERABLE_ERROR}, {"E_DEPRECATED", E_DEPRECATED},
                  {"E_USER_DEPRECATED", E_USER_DEPRECATED}, {"E_ALL", E_ALL}};
    for (const auto& l : levels) {
        kovo_register_long_constant(l.name, strlen(l.name), l.value, f, 0);
    }
    kovo_register_long_constant("PHP_MAJOR_VERSION", 17, kovo_engine_major_version(), f, 0);
    kovo_register_long_constant("PHP_MINOR_VERSION", 17, kovo_engine_minor_version(), f, 0);
    char version[16];
    snprintf(version, sizeof version, "%d.%d.0", kovo_engine_major_version(), kovo_engine_minor_version());
    kovo_register_string_constant("PHP_VERSION", 11, version, f, 0);
    kovo_register_bool_constant("TRUE", 4, 1, CONST_PERSISTENT, 0);
    kovo_register_bool_constant("FALSE", 5, 0, CONST_PERSISTENT, 0);
    kval n;
    KVAL_NULL(&n);
    kovo_constant c;
    c.value = n;
    c.name = kovo_string_init_interned("NULL", 4, 1);
    c.flags = CONST_PERSISTENT;
    c.module_number = 0;
    kovo_register_constant(&c);
}

void kovo_engine_register_core_ini()
{
    kovo_register_ini_entries(core_ini_entries, 0);
}

void kovo_engine_shutdown()
{
    if (!g_started) {
        return;
    }
    kovo_auto_globals_shutdown();
    kovo_ini_shutdown();
    kovo_destroy_class_table();
    kovo_hash_destroy(EG(function_table));
    pefree(EG(function_table), 1);
    EG(function_table) = nullptr;
    CG(function_table) = nullptr;
    CG(class_table) = nullptr;
    kovo_hash_destroy(&module_registry);
    kovo_hash_destroy(&EG(regular_list));
    kovo_hash_destroy(&EG(included_files));
    kovo_llist_destroy(&kovo_extensions);
    kovo_extensions_reset_resource_numbers();
    kovo_vm_stack_destroy();
    kovo_constants_shutdown();
    kovo_interned_strings_free();
    g_started = false;
}

void kovo_request_activate()
{
    kovo_alloc_request_start();
    kovo_vm_stack_init();
    kovo_reset_call_depth();
    EG(current_execute_data) = nullptr;
    EG(exception) = nullptr;
    EG(exit_status) = 0;
    EG(next_object_handle) = 1;
    EG(active) = 1;
    KVAL_UNDEF(&EG(user_error_handler));
    memset(EG(reserved), 0, sizeof EG(reserved));
    kovo_hash_init(&EG(symbol_table), 64, symbolDtor, 0);
    kovo_ini_entry *er = kovo_ini_find_entry("error_reporting", 15);
    if (er && er->value && er->value->len) {
        EG(error_reporting) = kovo_long(strtol(er->value->val, nullptr, 10));
    } else {
        EG(error_reporting) = kDefaultErrorReporting;
    }
}

void kovo_request_deactivate_executor()
{
    // Values the script left behind go before the memory they live in.
    kovo_clear_exception();
    kovo_val_release(&EG(user_error_handler));
    KVAL_UNDEF(&EG(user_error_handler));
    kovo_hash_destroy(&EG(symbol_table));
    kovo_close_request_resources();
    kovo_streams_restore();
    kovo_hash_clean(&EG(included_files));
    EG(current_execute_data) = nullptr;
    EG(active) = 0;
}

void kovo_free_request_resources()
{
    kovo_alloc_request_end();
}
