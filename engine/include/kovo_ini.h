#ifndef KOVO_INI_H
#define KOVO_INI_H

/* ini entries, their change handlers and stages, the configuration hash of
 * the parsed ini files and the ini-file parser. */

#include <stdio.h>

#include "kovo_hash.h"

KOVO_BEGIN_C

/* Who may change an entry. */
#define PHP_INI_USER (1 << 0)
#define PHP_INI_PERDIR (1 << 1)
#define PHP_INI_SYSTEM (1 << 2)
#define PHP_INI_ALL (PHP_INI_USER | PHP_INI_PERDIR | PHP_INI_SYSTEM)

/* When a change happens: start-up (defaults and ini files) 1, module
 * shutdown 2, per-directory values at request start 4, restoring at request
 * end 8, run time (ini_set) 16. Stages 1, 4 and 16 are fixed numbers; 2 and 8
 * fill the bits between them, as the per-directory level 2 does between the
 * user level 1 and the system level 4. */
#define PHP_INI_STAGE_STARTUP (1 << 0)
#define PHP_INI_STAGE_SHUTDOWN (1 << 1)
#define PHP_INI_STAGE_ACTIVATE (1 << 2)
#define PHP_INI_STAGE_DEACTIVATE (1 << 3)
#define PHP_INI_STAGE_RUNTIME (1 << 4)

#define PHP_INI_DISPLAY_ORIG 1
#define PHP_INI_DISPLAY_ACTIVE 2

typedef struct _kovo_ini_entry kovo_ini_entry;

#define KOVO_INI_MH(name) int name(kovo_ini_entry *entry, kovo_string *new_value, void *mh_arg1, void *mh_arg2, void *mh_arg3, int stage)
#define KOVO_INI_DISP(name) void name(kovo_ini_entry *ini_entry, int type)

typedef int (*kovo_ini_on_modify_t)(kovo_ini_entry *entry, kovo_string *new_value, void *mh_arg1, void *mh_arg2, void *mh_arg3, int stage);
typedef void (*kovo_ini_displayer_t)(kovo_ini_entry *ini_entry, int type);

/* A row of an extension's ini table. `mh_arg1` is the field offset and
 * `mh_arg2` the base address of the record the standard handlers write. */
typedef struct _kovo_ini_entry_def {
    const char *name;
    kovo_ini_on_modify_t on_modify;
    void *mh_arg1;
    void *mh_arg2;
    void *mh_arg3;
    const char *value;
    kovo_ini_displayer_t displayer;
    uint32_t value_length;
    uint16_t name_length;
    uint8_t modifiable;
} kovo_ini_entry_def;

/* A registered entry in `ini_directives`. */
struct _kovo_ini_entry {
    kovo_string *name;
    kovo_ini_on_modify_t on_modify;
    void *mh_arg1;
    void *mh_arg2;
    void *mh_arg3;
    kovo_string *value;
    kovo_string *orig_value;
    kovo_ini_displayer_t displayer;
    int module_number;
    uint8_t modifiable;
    uint8_t orig_modifiable;
    uint8_t modified;
};

#define KOVO_INI_BEGIN(table) static const kovo_ini_entry_def table[] = {
#define KOVO_INI_END() { NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0, 0, 0 } };
#define KOVO_INI_ENTRY3_EX(name, default_value, modifiable, on_modify, arg1, arg2, arg3, displayer) \
    { name, on_modify, arg1, arg2, arg3, default_value, displayer, sizeof(default_value) - 1, sizeof(name) - 1, modifiable },
#define KOVO_INI_ENTRY_EX(name, default_value, modifiable, on_modify, displayer) \
    KOVO_INI_ENTRY3_EX(name, default_value, modifiable, on_modify, NULL, NULL, NULL, displayer)
#define KOVO_INI_ENTRY(name, default_value, modifiable, on_modify) \
    KOVO_INI_ENTRY_EX(name, default_value, modifiable, on_modify, NULL)
#define KOVO_STD_INI_ENTRY(name, default_value, modifiable, on_modify, property_name, struct_type, struct_ptr) \
    KOVO_INI_ENTRY3_EX(name, default_value, modifiable, on_modify, (void *)offsetof(struct_type, property_name), \
                       (void *)&struct_ptr, NULL, NULL)
#define KOVO_STD_INI_ENTRY_EX(name, default_value, modifiable, on_modify, property_name, struct_type, struct_ptr, displayer) \
    KOVO_INI_ENTRY3_EX(name, default_value, modifiable, on_modify, (void *)offsetof(struct_type, property_name), \
                       (void *)&struct_ptr, NULL, displayer)

/* The executor's directive table: name -> kovo_ini_entry*. */
KOVO_API extern kovo_hash_table *ini_directives;

KOVO_API int kovo_register_ini_entries(const kovo_ini_entry_def *ini_entry, int module_number);
KOVO_API void kovo_unregister_ini_entries(int module_number);
#define KOVO_REGISTER_INI_ENTRIES(table) kovo_register_ini_entries(table, module_number)
#define KOVO_UNREGISTER_INI_ENTRIES() kovo_unregister_ini_entries(module_number)

/* Changes an entry; 0 on success, -1 when the entry is unknown, not
 * changeable at `modify_type` or refused by its handler. */
KOVO_API int kovo_alter_ini_entry_ex(kovo_string *name, kovo_string *new_value, int modify_type, int stage, int force_change);
KOVO_API int kovo_alter_ini_entry(kovo_string *name, kovo_string *new_value, int modify_type, int stage);
KOVO_API int kovo_alter_ini_entry_chars(kovo_string *name, const char *value, size_t value_length, int modify_type, int stage);
KOVO_API int kovo_restore_ini_entry(kovo_string *name, int stage);
/* Restores every changed entry (request end). */
KOVO_API void kovo_ini_deactivate(void);

/* The value in force, or the original one when `orig` is set; 0 / null when absent. */
KOVO_API kovo_long kovo_ini_long(const char *name, size_t name_length, int orig);
KOVO_API double kovo_ini_double(const char *name, size_t name_length, int orig);
KOVO_API char *kovo_ini_string_ex(const char *name, size_t name_length, int orig, kovo_bool *exists);
KOVO_API char *kovo_ini_string(const char *name, size_t name_length, int orig);
KOVO_API kovo_ini_entry *kovo_ini_find_entry(const char *name, size_t name_length);
/* A number with an optional K, M or G suffix. */
KOVO_API kovo_long kovo_atol(const char *str, size_t str_len);
KOVO_API kovo_bool kovo_ini_parse_bool(kovo_string *str);

/* Standard handlers: store into (char*)mh_arg2 + (size_t)mh_arg1. */
KOVO_API KOVO_INI_MH(OnUpdateBool);
KOVO_API KOVO_INI_MH(OnUpdateLong);
KOVO_API KOVO_INI_MH(OnUpdateLongGEZero);
KOVO_API KOVO_INI_MH(OnUpdateReal);
KOVO_API KOVO_INI_MH(OnUpdateString);
KOVO_API KOVO_INI_MH(OnUpdateStringUnempty);

KOVO_API void kovo_ini_displayer(kovo_ini_entry *ini_entry, int type);
KOVO_API void display_ini_entries(const char *module_name, int module_number);
#define DISPLAY_INI_ENTRIES() display_ini_entries(kovo_module->name, kovo_module->module_number)

/* The configuration hash: every directive of the parsed ini files. */
KOVO_API kval *kovo_get_configuration_directive(kovo_string *name);
KOVO_API int cfg_get_string(const char *varname, char **result);
KOVO_API int cfg_get_long(const char *varname, kovo_long *result);
KOVO_API kovo_hash_table *php_ini_get_configuration_hash(void);
/* The path of the php.ini the engine opened, or null. */
KOVO_API extern char *php_ini_opened_path;

/* File handles (what the parser and the compiler read from). */
typedef enum {
    KOVO_HANDLE_FILENAME,
    KOVO_HANDLE_FP,
    KOVO_HANDLE_STREAM
} kovo_stream_type;

typedef struct _kovo_file_handle {
    union {
        FILE *fp;
        void *stream;
    } handle;
    const char *filename;
    kovo_string *opened_path;
    kovo_stream_type type;
    kovo_bool free_filename;
} kovo_file_handle;

KOVO_API void kovo_stream_init_fp(kovo_file_handle *handle, FILE *fp, const char *filename);
KOVO_API void kovo_stream_init_filename(kovo_file_handle *handle, const char *filename);
KOVO_API void kovo_file_handle_dtor(kovo_file_handle *fh);

/* The ini-file parser. */
#define KOVO_INI_PARSER_ENTRY 1
#define KOVO_INI_PARSER_SECTION 2
#define KOVO_INI_PARSER_POP_ENTRY 3

#define KOVO_INI_SCANNER_NORMAL 0
#define KOVO_INI_SCANNER_RAW 1
#define KOVO_INI_SCANNER_TYPED 2

typedef void (*kovo_ini_parser_cb_t)(kval *arg1, kval *arg2, kval *arg3, int callback_type, void *arg);
KOVO_API int kovo_parse_ini_file(kovo_file_handle *fh, kovo_bool unbuffered_errors, int scanner_mode, kovo_ini_parser_cb_t ini_parser_cb, void *arg);
KOVO_API int kovo_parse_ini_string(const char *str, kovo_bool unbuffered_errors, int scanner_mode, kovo_ini_parser_cb_t ini_parser_cb, void *arg);
/* The same over `size` bytes read as a file's (a NUL among them is a
 * character), raising nothing: the reason of a syntax error ("syntax error,
 * unexpected '='") goes to `error`, at most `error_size` bytes with its NUL,
 * when `error` is not null. */
KOVO_API int kovo_parse_ini_text(const char *text, size_t size, int scanner_mode, kovo_ini_parser_cb_t ini_parser_cb, void *arg, char *error, size_t error_size);

KOVO_END_C

#ifdef __cplusplus
/* The field a directive handler stores into: mh_arg2 is the settings record
 * and mh_arg1 the field's offset in it. */
template <typename T>
inline T *kovo_ini_field(void *mh_arg1, void *mh_arg2)
{
    return reinterpret_cast<T *>(static_cast<char *>(mh_arg2) + reinterpret_cast<size_t>(mh_arg1));
}
#endif

#endif /* KOVO_INI_H */
