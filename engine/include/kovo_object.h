#ifndef KOVO_OBJECT_H
#define KOVO_OBJECT_H

/* Classes, objects, properties, exceptions and resources. */

#include "kovo_value.h"

KOVO_BEGIN_C

struct _kovo_function_entry;
struct _kovo_module_entry;

#define KOVO_INTERNAL_CLASS 1
#define KOVO_USER_CLASS 2

/* ce_flags */
#define KOVO_ACC_IMPLICIT_ABSTRACT_CLASS 0x10
#define KOVO_ACC_EXPLICIT_ABSTRACT_CLASS 0x20
#define KOVO_ACC_INTERFACE 0x40
#define KOVO_ACC_TRAIT 0x80
#define KOVO_ACC_FINAL_CLASS 0x04

typedef int (*kovo_class_serialize_t)(kval *object, unsigned char **buffer, size_t *buf_len, void *data);

struct _kovo_class_entry {
    char type; /* KOVO_INTERNAL_CLASS or KOVO_USER_CLASS */
    kovo_string *name;
    kovo_class_entry *parent;
    uint32_t ce_flags;
    kovo_hash_table function_table;       /* lower-case method name -> kovo_function* */
    kovo_hash_table default_properties;   /* name -> default value */
    kovo_function *constructor;
    kovo_object *(*create_object)(kovo_class_entry *class_type);
    kovo_class_serialize_t serialize;     /* kovo_class_serialize_deny refuses */
    const struct _kovo_function_entry *builtin_functions;
    struct _kovo_module_entry *module;
    struct {
        kovo_string *filename;
        uint32_t line_start;
        uint32_t line_end;
        kovo_string *doc_comment;
    } info;
};

struct _kovo_object_handlers {
    void (*free_obj)(kovo_object *object);
    kovo_string *(*get_class_name)(const kovo_object *object); /* new reference */
    kovo_object *(*clone_obj)(kval *object);
};

KOVO_API extern const kovo_object_handlers kovo_std_object_handlers;
KOVO_API extern kovo_class_entry *kovo_standard_class_def; /* stdClass */
KOVO_API extern kovo_class_entry *kovo_ce_exception;       /* Exception */
KOVO_API extern kovo_class_entry *kovo_ce_closure;         /* Closure */

KOVO_API int kovo_class_serialize_deny(kval *object, unsigned char **buffer, size_t *buf_len, void *data);

/* Fills a class entry for registration. */
#define KOVO_INIT_CLASS_ENTRY(ce, class_name, functions) \
    kovo_init_class_entry(&(ce), class_name, sizeof(class_name) - 1, functions)
KOVO_API void kovo_init_class_entry(kovo_class_entry *ce, const char *name, size_t name_len, const struct _kovo_function_entry *functions);
/* Registers an internal class (a copy of `ce` lives in the class table). */
KOVO_API kovo_class_entry *kovo_register_internal_class(kovo_class_entry *ce);
KOVO_API kovo_class_entry *kovo_register_internal_class_ex(kovo_class_entry *ce, kovo_class_entry *parent);
/* Case-insensitive lookup in the class table. */
KOVO_API kovo_class_entry *kovo_lookup_class(kovo_string *name);
KOVO_API kovo_class_entry *kovo_lookup_class_str(const char *name, size_t len);
KOVO_API kovo_bool kovo_instanceof_function(const kovo_class_entry *instance_ce, const kovo_class_entry *ce);

KOVO_API int kovo_object_init_ex(kval *arg, kovo_class_entry *ce);
KOVO_API int kovo_object_init(kval *arg); /* stdClass */
KOVO_API kovo_string *kovo_get_object_classname(const kovo_object *object); /* borrowed */
KOVO_API void kovo_update_property(kovo_class_entry *scope, kval *object, const char *name, size_t name_len, kval *value);
KOVO_API void kovo_update_property_long(kovo_class_entry *scope, kval *object, const char *name, size_t name_len, kovo_long value);
KOVO_API void kovo_update_property_stringl(kovo_class_entry *scope, kval *object, const char *name, size_t name_len, const char *value, size_t value_len);
KOVO_API void kovo_update_property_string(kovo_class_entry *scope, kval *object, const char *name, size_t name_len, const char *value);
/* Reads a property; `silent` suppresses the notice for a missing one. The
 * result points into the object or to `rv`; it is an undefined value... never
 * null: a missing property gives the null value. */
KOVO_API kval *kovo_read_property(kovo_class_entry *scope, kval *object, const char *name, size_t name_len, kovo_bool silent, kval *rv);

/* Closures: an object of the class "Closure" carrying its function, whose
 * fn_flags have KOVO_ACC_CLOSURE and whose name is "{closure}". */
KOVO_API void kovo_create_closure(kval *res, kovo_function *func);
/* The function of a closure object; null for anything else. */
KOVO_API kovo_function *kovo_get_closure_method_def(const kval *obj);

/* Exceptions. Thrown exceptions stay pending in the executor until handled. */
KOVO_API extern void (*kovo_throw_exception_hook)(kval *ex);
KOVO_API kovo_object *kovo_throw_exception(kovo_class_entry *exception_ce, const char *message, kovo_long code);
KOVO_API kovo_object *kovo_throw_exception_ex(kovo_class_entry *exception_ce, kovo_long code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
/* Throws an exception object (takes over the reference). */
KOVO_API void kovo_throw_exception_object(kval *exception);
KOVO_API void kovo_clear_exception(void);
KOVO_API kovo_class_entry *kovo_exception_get_default(void);
/* Turns a pending uncaught exception into the engine's fatal error. */
KOVO_API void kovo_exception_error(kovo_object *ex, int severity);

/* Resources. */
typedef void (*kovo_rsrc_dtor_func_t)(kovo_resource *res);
KOVO_API int kovo_register_list_destructors_ex(kovo_rsrc_dtor_func_t ld, kovo_rsrc_dtor_func_t pld, const char *type_name, int module_number);
KOVO_API kovo_resource *kovo_register_resource(void *rsrc_pointer, int rsrc_type);
KOVO_API void *kovo_fetch_resource(kovo_resource *res, const char *resource_type_name, int resource_type);
KOVO_API void *kovo_fetch_resource_ex(kval *res, const char *resource_type_name, int resource_type);
KOVO_API const char *kovo_rsrc_list_get_rsrc_type(kovo_resource *res);
KOVO_API int kovo_fetch_list_dtor_id(const char *type_name);

KOVO_END_C

#endif /* KOVO_OBJECT_H */
