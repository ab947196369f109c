#ifndef KOVO_MODULES_H
#define KOVO_MODULES_H

/* PHP modules: module entries, function tables, argument information,
 * parameter parsing, constants and the information page. */

#include "kovo_object.h"

KOVO_BEGIN_C

/* Module API numbers and build ids of the two engine versions this engine
 * speaks. */
#define KOVO_MODULE_API_NO_71 20160303
#define KOVO_MODULE_API_NO_72 20170718
#define KOVO_MODULE_BUILD_ID_71 "API20160303,NTS"
#define KOVO_MODULE_BUILD_ID_72 "API20170718,NTS"

#define KOVO_MODULE_PERSISTENT 1
#define KOVO_MODULE_TEMPORARY 2

#define KOVO_INTERNAL_FUNCTION_PARAMETERS kovo_execute_data *execute_data, kval *return_value
#define KOVO_INTERNAL_FUNCTION_PARAM_PASSTHRU execute_data, return_value
typedef void (*kovo_if_handler_t)(KOVO_INTERNAL_FUNCTION_PARAMETERS);

/* PHP function handlers are named kif_<name>. */
#define KOVO_INTERNAL_FUNCTION_PARAMETERS_UNUSED \
    kovo_execute_data *execute_data __attribute__((unused)), kval *return_value __attribute__((unused))
#define KIF_FUNCTION(name) void kif_##name(KOVO_INTERNAL_FUNCTION_PARAMETERS_UNUSED)
#define KIF_METHOD(classname, name) void kif_##classname##_##name(KOVO_INTERNAL_FUNCTION_PARAMETERS_UNUSED)

/* Argument information of internal functions; the first row is the header
 * (its name field holds the number of required arguments). */
typedef struct _kovo_internal_arg_info {
    const char *name;
    const char *class_name;
    uint8_t type_hint;
    uint8_t pass_by_reference;
    kovo_bool allow_null;
    kovo_bool is_variadic;
} kovo_internal_arg_info;

#define KOVO_BEGIN_ARG_INFO_EX(name, _unused, return_reference, required_num_args) \
    static const kovo_internal_arg_info name[] = { \
        { (const char *)(uintptr_t)(required_num_args), NULL, 0, return_reference, 0, 0 },
#define KOVO_BEGIN_ARG_INFO(name, _unused) KOVO_BEGIN_ARG_INFO_EX(name, 0, 0, -1)
#define KOVO_ARG_INFO(pass_by_ref, name) { #name, NULL, 0, pass_by_ref, 0, 0 },
#define KOVO_END_ARG_INFO() };

#define KOVO_ACC_STATIC 0x01
#define KOVO_ACC_ABSTRACT 0x02
#define KOVO_ACC_FINAL 0x04
#define KOVO_ACC_PUBLIC 0x100
#define KOVO_ACC_PROTECTED 0x200
#define KOVO_ACC_PRIVATE 0x400
#define KOVO_ACC_CTOR 0x2000
#define KOVO_ACC_DTOR 0x4000
#define KOVO_ACC_CLOSURE 0x100000
#define KOVO_ACC_CALL_VIA_TRAMPOLINE 0x200000
#define KOVO_ACC_GENERATOR 0x800000
/* 0x2000000 is left free: extensions use it to mark functions they wrapped. */

typedef struct _kovo_function_entry {
    const char *fname;
    kovo_if_handler_t handler;
    const kovo_internal_arg_info *arg_info;
    uint32_t num_args;
    uint32_t flags;
} kovo_function_entry;

#define KOVO_FENTRY(name, handler, arg_info, flags) \
    { #name, handler, arg_info, (uint32_t)(sizeof(arg_info) / sizeof(kovo_internal_arg_info) - 1), flags },
/* The argument count comes from the size of the arg-info table; a table of
 * NULL registers a function without argument information. */
#define KOVO_ARG_INFO_COUNT(arg_info) ((uint32_t)(sizeof(arg_info) / sizeof(kovo_internal_arg_info) - 1))
#define KOVO_FE(name, arg_info) { #name, kif_##name, arg_info, KOVO_ARG_INFO_COUNT(arg_info), 0 },
#define KOVO_FALIAS(name, alias, arg_info) { #name, kif_##alias, arg_info, KOVO_ARG_INFO_COUNT(arg_info), 0 },
#define KOVO_ME(classname, name, arg_info, flags) { #name, kif_##classname##_##name, arg_info, KOVO_ARG_INFO_COUNT(arg_info), flags },
#define KOVO_FE_END { NULL, NULL, NULL, 0, 0 }

struct _kovo_ini_entry_def;
struct _kovo_module_dep;

typedef struct _kovo_module_entry kovo_module_entry;
struct _kovo_module_entry {
    unsigned short size;
    unsigned int api_no;
    unsigned char debug;
    unsigned char zts;
    const struct _kovo_ini_entry_def *ini_entry;
    const struct _kovo_module_dep *deps;
    const char *name;
    const kovo_function_entry *functions;
    int (*module_startup_func)(int type, int module_number);
    int (*module_shutdown_func)(int type, int module_number);
    int (*request_startup_func)(int type, int module_number);
    int (*request_shutdown_func)(int type, int module_number);
    void (*info_func)(kovo_module_entry *module);
    const char *version;
    size_t globals_size;
    void *globals_ptr;
    void (*globals_ctor)(void *global);
    void (*globals_dtor)(void *global);
    int (*post_deactivate_func)(void);
    int module_started;
    unsigned char type;
    void *handle;
    int module_number;
    const char *build_id;
};

/* Positional building of module entries: header, then name ... version, then the tail. */
#define KOVO_MODULE_HEADER_EX(api_no) sizeof(kovo_module_entry), api_no, 0, 0, NULL, NULL
#define KOVO_MODULE_FOOTER_EX(build_id) 0, NULL, NULL, NULL, NULL, 0, 0, NULL, 0, build_id

#define KOVO_MINIT_FUNCTION(module) int kovo_minit_##module(int type, int module_number)
#define KOVO_MSHUTDOWN_FUNCTION(module) int kovo_mshutdown_##module(int type, int module_number)
#define KOVO_RINIT_FUNCTION(module) int kovo_rinit_##module(int type, int module_number)
#define KOVO_RSHUTDOWN_FUNCTION(module) int kovo_rshutdown_##module(int type, int module_number)
#define KOVO_MINFO_FUNCTION(module) void kovo_minfo_##module(kovo_module_entry *kovo_module)
#define KOVO_MINIT(module) kovo_minit_##module
#define KOVO_MSHUTDOWN(module) kovo_mshutdown_##module
#define KOVO_RINIT(module) kovo_rinit_##module
#define KOVO_RSHUTDOWN(module) kovo_rshutdown_##module
#define KOVO_MINFO(module) kovo_minfo_##module

/* The module registry: lower-case module name -> kovo_module_entry*. */
KOVO_API extern kovo_hash_table module_registry;
/* Registers a module (functions) and runs its start-up. */
KOVO_API int kovo_startup_module(kovo_module_entry *module);
KOVO_API kovo_module_entry *kovo_register_module_ex(kovo_module_entry *module);
KOVO_API int kovo_startup_module_ex(kovo_module_entry *module);
KOVO_API kovo_module_entry *kovo_find_module(const char *name);
KOVO_API int kovo_register_functions(kovo_class_entry *scope, const kovo_function_entry *functions, kovo_hash_table *function_table, int type);
KOVO_API void kovo_unregister_functions(const kovo_function_entry *functions, int count, kovo_hash_table *function_table);

/* Parameter parsing: l long, d double, s char*+len, S kovo_string*, a array
 * kval, h hash table, z any kval, b bool, o object, O object of a class, r
 * resource, | optional from here, ! null allowed, / separate. A mismatch
 * raises the engine's warning and returns KOVO_FAILURE. */
KOVO_API int kovo_parse_parameters(uint32_t num_args, const char *type_spec, ...);
/* Same without the warnings. */
KOVO_API int kovo_parse_parameters_quiet(uint32_t num_args, const char *type_spec, ...);
KOVO_API void kovo_wrong_param_count(void);
#define KOVO_NUM_ARGS() KOVO_CALL_NUM_ARGS(execute_data)
#define KOVO_WRONG_PARAM_COUNT() do { kovo_wrong_param_count(); return; } while (0)

/* Constants: case-sensitive 1, persistent 2 (kept for the process). */
#define CONST_CS (1 << 0)
#define CONST_PERSISTENT (1 << 1)
#define CONST_CT_SUBST (1 << 2)
#define KOVO_CONSTANT_FLAGS_DEFAULT (CONST_CS | CONST_PERSISTENT)

typedef struct _kovo_constant {
    kval value;
    kovo_string *name;
    int flags;
    int module_number;
} kovo_constant;

KOVO_API extern kovo_hash_table *kovo_constants;
KOVO_API int kovo_register_constant(kovo_constant *c);
KOVO_API void kovo_register_long_constant(const char *name, size_t name_len, kovo_long lval, int flags, int module_number);
KOVO_API void kovo_register_double_constant(const char *name, size_t name_len, double dval, int flags, int module_number);
KOVO_API void kovo_register_bool_constant(const char *name, size_t name_len, kovo_bool bval, int flags, int module_number);
KOVO_API void kovo_register_stringl_constant(const char *name, size_t name_len, const char *strval, size_t strlen, int flags, int module_number);
KOVO_API void kovo_register_string_constant(const char *name, size_t name_len, const char *strval, int flags, int module_number);
KOVO_API kval *kovo_get_constant_str(const char *name, size_t name_len);
KOVO_API kval *kovo_get_constant(kovo_string *name);
#define KOVO_REGISTER_LONG_CONSTANT(name, lval, flags) kovo_register_long_constant((name), sizeof(name) - 1, (lval), (flags), module_number)
#define KOVO_REGISTER_STRING_CONSTANT(name, str, flags) kovo_register_string_constant((name), sizeof(name) - 1, (str), (flags), module_number)
#define KOVO_REGISTER_DOUBLE_CONSTANT(name, dval, flags) kovo_register_double_constant((name), sizeof(name) - 1, (dval), (flags), module_number)

/* The information page of modules. */
KOVO_API void php_info_print_table_start(void);
KOVO_API void php_info_print_table_end(void);
KOVO_API void php_info_print_table_header(int num_cols, ...);
KOVO_API void php_info_print_table_row(int num_cols, ...);
KOVO_API void php_info_print_module(kovo_module_entry *module);

KOVO_END_C

#endif /* KOVO_MODULES_H */
