#ifndef KOVO_EXTENSIONS_H
#define KOVO_EXTENSIONS_H

/* Engine extensions: the exported record `kovo_extension_entry` with
 * `extension_version_info`, the ordered list of loaded engine extensions and
 * the reserved per-extension slots. */

#include "kovo_types.h"

KOVO_BEGIN_C

#define KOVO_EXTENSION_API_NO_71 320160303
#define KOVO_EXTENSION_API_NO_72 320170718
#define KOVO_EXTENSION_BUILD_ID_71 "API320160303,NTS"
#define KOVO_EXTENSION_BUILD_ID_72 "API320170718,NTS"

/* Number of reserved slots in op arrays, internal functions and the
 * executor's per-request array. */
#define KOVO_MAX_RESERVED_RESOURCES 6

struct _kovo_op_array;
typedef struct _kovo_extension kovo_extension;

typedef int (*kovo_startup_func_t)(kovo_extension *extension);
typedef void (*kovo_shutdown_func_t)(kovo_extension *extension);
typedef void (*kovo_activate_func_t)(void);
typedef void (*kovo_deactivate_func_t)(void);
typedef void (*kovo_message_handler_func_t)(int message, void *arg);
typedef void (*kovo_op_array_handler_func_t)(struct _kovo_op_array *op_array);
typedef void (*kovo_statement_handler_func_t)(kovo_execute_data *frame);
typedef void (*kovo_fcall_begin_handler_func_t)(kovo_execute_data *frame);
typedef void (*kovo_fcall_end_handler_func_t)(kovo_execute_data *frame);
typedef void (*kovo_op_array_ctor_func_t)(struct _kovo_op_array *op_array);
typedef void (*kovo_op_array_dtor_func_t)(struct _kovo_op_array *op_array);
typedef size_t (*kovo_op_array_persist_calc_func_t)(struct _kovo_op_array *op_array);
typedef size_t (*kovo_op_array_persist_func_t)(struct _kovo_op_array *op_array, void *mem);

struct _kovo_extension {
    char *name;
    char *version;
    char *author;
    char *URL;
    char *copyright;
    kovo_startup_func_t startup;
    kovo_shutdown_func_t shutdown;
    kovo_activate_func_t activate;
    kovo_deactivate_func_t deactivate;
    kovo_message_handler_func_t message_handler;
    kovo_op_array_handler_func_t op_array_handler;
    kovo_statement_handler_func_t statement_handler;
    kovo_fcall_begin_handler_func_t fcall_begin_handler;
    kovo_fcall_end_handler_func_t fcall_end_handler;
    kovo_op_array_ctor_func_t op_array_ctor;
    kovo_op_array_dtor_func_t op_array_dtor;
    int (*api_no_check)(int api_no);
    int (*build_id_check)(const char *build_id);
    kovo_op_array_persist_calc_func_t op_array_persist_calc;
    kovo_op_array_persist_func_t op_array_persist;
    void *reserved5;
    void *reserved6;
    void *reserved7;
    void *reserved8;
    void *handle;        /* the library handle, for reaching the extension's exported symbols */
    int resource_number; /* -1 until kovo_get_resource_handle assigns one */
};

/* Tail of an extension record: reserved5-7, the compatibility pointer, handle, resource number. */
#define KOVO_EXTENSION_FOOTER(reserved8) NULL, NULL, NULL, (void *)(reserved8), NULL, -1

typedef struct _kovo_extension_version_info {
    int kovo_extension_api_no;
    const char *build_id;
} kovo_extension_version_info;

/* Doubly linked list of fixed-size elements (the engine copies records in). */
typedef struct _kovo_llist_element {
    struct _kovo_llist_element *next;
    struct _kovo_llist_element *prev;
    char data[1];
} kovo_llist_element;

typedef void (*kovo_llist_dtor_func_t)(void *data);

typedef struct _kovo_llist {
    kovo_llist_element *head;
    kovo_llist_element *tail;
    size_t count;
    size_t size;
    kovo_llist_dtor_func_t dtor;
    unsigned char persistent;
    kovo_llist_element *traverse_ptr;
} kovo_llist;

typedef kovo_llist_element *kovo_llist_position;

KOVO_API void kovo_llist_init(kovo_llist *l, size_t size, kovo_llist_dtor_func_t dtor, unsigned char persistent);
KOVO_API void kovo_llist_add_element(kovo_llist *l, const void *element);
KOVO_API void kovo_llist_destroy(kovo_llist *l);
KOVO_API void kovo_llist_clean(kovo_llist *l);
KOVO_API size_t kovo_llist_count(const kovo_llist *l);
KOVO_API void *kovo_llist_get_first_ex(kovo_llist *l, kovo_llist_position *pos);
KOVO_API void *kovo_llist_get_next_ex(kovo_llist *l, kovo_llist_position *pos);
typedef void (*kovo_llist_apply_func_t)(void *data);
KOVO_API void kovo_llist_apply(kovo_llist *l, kovo_llist_apply_func_t func);

/* The loaded engine extensions in load order (elements hold kovo_extension). */
KOVO_API extern kovo_llist kovo_extensions;
KOVO_API kovo_extension *kovo_get_extension(const char *extension_name);
/* Takes the next free reserved slot for the extension; -1 when none is left. */
KOVO_API int kovo_get_resource_handle(kovo_extension *extension);
/* Adds a record to the list (copied) and returns the list's copy. */
KOVO_API kovo_extension *kovo_register_extension(kovo_extension *new_extension, void *handle);

KOVO_END_C

#endif /* KOVO_EXTENSIONS_H */
