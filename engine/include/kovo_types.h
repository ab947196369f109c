#ifndef KOVO_TYPES_H
#define KOVO_TYPES_H

/* Basic types of the engine interface: values (kval), engine strings, hash
 * tables, objects, resources and references. Everything here has C linkage
 * so that extensions and the engine agree on unmangled names. */

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
#define KOVO_BEGIN_C extern "C" {
#define KOVO_END_C }
#else
#define KOVO_BEGIN_C
#define KOVO_END_C
#endif

#define KOVO_API __attribute__((visibility("default")))

#define KOVO_SUCCESS 0
#define KOVO_FAILURE -1

KOVO_BEGIN_C

typedef int64_t kovo_long;
typedef uint64_t kovo_ulong;
typedef int64_t kovo_off_t;
typedef unsigned char kovo_bool;

/* Value type codes. The first eleven and callable are stored in trace dumps
 * and printed in messages, so their numbers are fixed. */
#define KOVO_IS_UNDEF 0
#define KOVO_IS_NULL 1
#define KOVO_IS_FALSE 2
#define KOVO_IS_TRUE 3
#define KOVO_IS_LONG 4
#define KOVO_IS_DOUBLE 5
#define KOVO_IS_STRING 6
#define KOVO_IS_ARRAY 7
#define KOVO_IS_OBJECT 8
#define KOVO_IS_RESOURCE 9
#define KOVO_IS_REFERENCE 10
/* Compile-time kinds; never stored in dumps. */
#define KOVO_IS_CONSTANT 11
#define KOVO_IS_CONSTANT_AST 12
/* Pseudo types used in argument information only. */
#define KOVO_IS_BOOL 13
#define KOVO_IS_CALLABLE 14
/* Internal slot kinds: a pointer to another kval (symbol-table slot) and a raw pointer. */
#define KOVO_IS_INDIRECT 15
#define KOVO_IS_PTR 16

/* Flag in kval.type_info: the payload carries a reference count. */
#define KOVO_TYPE_REFCOUNTED 0x100

/* Flags in the header of counted payloads (gc.type_info above the type byte). */
#define KOVO_GC_PERSISTENT 0x100
#define KOVO_GC_INTERNED 0x200
#define KOVO_GC_PROTECTED 0x400

typedef struct _kval kval;
typedef struct _kovo_string kovo_string;
typedef struct _kovo_hash_table kovo_hash_table;
typedef struct _kovo_hash_table kovo_array;
typedef struct _kovo_object kovo_object;
typedef struct _kovo_resource kovo_resource;
typedef struct _kovo_reference kovo_reference;
typedef struct _kovo_class_entry kovo_class_entry;
typedef union _kovo_function kovo_function;
typedef struct _kovo_execute_data kovo_execute_data;
typedef struct _kovo_object_handlers kovo_object_handlers;

typedef struct _kovo_refcounted_h {
    uint32_t refcount;
    uint32_t type_info; /* type code in the low byte, KOVO_GC_* flags above */
} kovo_refcounted_h;

typedef struct _kovo_refcounted {
    kovo_refcounted_h gc;
} kovo_refcounted;

typedef union _kovo_value {
    kovo_long lval;
    double dval;
    kovo_refcounted *counted;
    kovo_string *str;
    kovo_hash_table *arr;
    kovo_object *obj;
    kovo_resource *res;
    kovo_reference *ref;
    kval *kv;
    void *ptr;
    kovo_class_entry *ce;
    kovo_function *func;
} kovo_value;

struct _kval {
    kovo_value value;
    uint32_t type_info; /* type code in the low byte, KOVO_TYPE_REFCOUNTED */
    union {
        uint32_t next;  /* hash chain */
        uint32_t extra; /* free for the owner of the slot */
    } u2;
};

/* A string: bytes, length, reference count, cached hash (0 = not computed yet). */
struct _kovo_string {
    kovo_refcounted_h gc;
    kovo_ulong h;
    size_t len;
    char val[1];
};

typedef void (*kovo_dtor_func_t)(kval *value);

typedef struct _kovo_bucket {
    kval val;
    kovo_ulong h;     /* integer key, or the hash of the string key */
    kovo_string *key; /* null for integer keys */
} kovo_bucket;

typedef uint32_t kovo_hash_position;

/* Ordered hash table; also the payload of PHP arrays. Deleted elements stay
 * as undefined holes until the table is compacted. */
struct _kovo_hash_table {
    kovo_refcounted_h gc;
    uint32_t flags;
    uint32_t size;      /* capacity, a power of two */
    uint32_t used;      /* slots used including holes */
    uint32_t count;     /* live elements */
    uint32_t pos;       /* the table's own iteration position */
    kovo_long next_free; /* next integer key for appends */
    kovo_bucket *buckets;
    uint32_t *index;    /* chain heads by hash */
    kovo_dtor_func_t dtor;
};

#define KOVO_HASH_PERSISTENT 0x1
#define KOVO_HASH_INITIALIZED 0x2

struct _kovo_reference {
    kovo_refcounted_h gc;
    kval val;
};

struct _kovo_resource {
    kovo_refcounted_h gc;
    kovo_long handle;
    int type;
    void *ptr;
};

struct _kovo_object {
    kovo_refcounted_h gc;
    uint32_t handle;
    kovo_class_entry *ce;
    const kovo_object_handlers *handlers;
    kovo_hash_table *properties;
};

/* Accessors. */
#define KV_TYPE(kv) ((uint8_t)((kv)->type_info & 0xff))
#define KV_TYPE_INFO(kv) ((kv)->type_info)
#define KV_REFCOUNTED(kv) (((kv)->type_info & KOVO_TYPE_REFCOUNTED) != 0)
#define KV_LVAL(kv) ((kv)->value.lval)
#define KV_DVAL(kv) ((kv)->value.dval)
#define KV_STR(kv) ((kv)->value.str)
#define KV_STRVAL(kv) ((kv)->value.str->val)
#define KV_STRLEN(kv) ((kv)->value.str->len)
#define KV_ARR(kv) ((kv)->value.arr)
#define KV_OBJ(kv) ((kv)->value.obj)
#define KV_OBJCE(kv) ((kv)->value.obj->ce)
#define KV_OBJ_HANDLE(kv) ((kv)->value.obj->handle)
#define KV_RES(kv) ((kv)->value.res)
#define KV_RES_HANDLE(kv) ((kv)->value.res->handle)
#define KV_RES_TYPE(kv) ((kv)->value.res->type)
#define KV_RES_VAL(kv) ((kv)->value.res->ptr)
#define KV_REF(kv) ((kv)->value.ref)
#define KV_REFVAL(kv) (&(kv)->value.ref->val)
#define KV_INDIRECT(v) ((v)->value.kv)
#define KV_PTR(kv) ((kv)->value.ptr)
#define KV_COUNTED(kv) ((kv)->value.counted)

#define KV_IS_UNDEF(kv) (KV_TYPE(kv) == KOVO_IS_UNDEF)
#define KV_IS_NULL(kv) (KV_TYPE(kv) == KOVO_IS_NULL)
#define KV_IS_FALSE(kv) (KV_TYPE(kv) == KOVO_IS_FALSE)
#define KV_IS_TRUE(kv) (KV_TYPE(kv) == KOVO_IS_TRUE)
#define KV_IS_BOOL(kv) (KV_TYPE(kv) == KOVO_IS_FALSE || KV_TYPE(kv) == KOVO_IS_TRUE)
#define KV_IS_LONG(kv) (KV_TYPE(kv) == KOVO_IS_LONG)
#define KV_IS_DOUBLE(kv) (KV_TYPE(kv) == KOVO_IS_DOUBLE)
#define KV_IS_STRING(kv) (KV_TYPE(kv) == KOVO_IS_STRING)
#define KV_IS_ARRAY(kv) (KV_TYPE(kv) == KOVO_IS_ARRAY)
#define KV_IS_OBJECT(kv) (KV_TYPE(kv) == KOVO_IS_OBJECT)
#define KV_IS_RESOURCE(kv) (KV_TYPE(kv) == KOVO_IS_RESOURCE)
#define KV_IS_REFERENCE(kv) (KV_TYPE(kv) == KOVO_IS_REFERENCE)
#define KV_IS_INDIRECT(kv) (KV_TYPE(kv) == KOVO_IS_INDIRECT)

/* Setters. The string and array setters take over the caller's reference. */
#define KVAL_UNDEF(kv) ((kv)->type_info = KOVO_IS_UNDEF)
#define KVAL_NULL(kv) ((kv)->type_info = KOVO_IS_NULL)
#define KVAL_FALSE(kv) ((kv)->type_info = KOVO_IS_FALSE)
#define KVAL_TRUE(kv) ((kv)->type_info = KOVO_IS_TRUE)
#define KVAL_BOOL(kv, b) ((kv)->type_info = (b) ? KOVO_IS_TRUE : KOVO_IS_FALSE)
#define KVAL_LONG(kv, l) do { (kv)->value.lval = (l); (kv)->type_info = KOVO_IS_LONG; } while (0)
#define KVAL_DOUBLE(kv, d) do { (kv)->value.dval = (d); (kv)->type_info = KOVO_IS_DOUBLE; } while (0)
#define KVAL_STR(kv, s) do { kovo_string *__s = (s); (kv)->value.str = __s; \
        (kv)->type_info = (__s->gc.type_info & KOVO_GC_INTERNED) ? KOVO_IS_STRING : (KOVO_IS_STRING | KOVO_TYPE_REFCOUNTED); } while (0)
#define KVAL_ARR(kv, a) do { (kv)->value.arr = (a); (kv)->type_info = KOVO_IS_ARRAY | KOVO_TYPE_REFCOUNTED; } while (0)
#define KVAL_OBJ(kv, o) do { (kv)->value.obj = (o); (kv)->type_info = KOVO_IS_OBJECT | KOVO_TYPE_REFCOUNTED; } while (0)
#define KVAL_RES(kv, r) do { (kv)->value.res = (r); (kv)->type_info = KOVO_IS_RESOURCE | KOVO_TYPE_REFCOUNTED; } while (0)
#define KVAL_REF(kv, r) do { (kv)->value.ref = (r); (kv)->type_info = KOVO_IS_REFERENCE | KOVO_TYPE_REFCOUNTED; } while (0)
#define KVAL_INDIRECT(v, p) do { (v)->value.kv = (p); (v)->type_info = KOVO_IS_INDIRECT; } while (0)
#define KVAL_PTR(kv, p) do { (kv)->value.ptr = (p); (kv)->type_info = KOVO_IS_PTR; } while (0)
#define KVAL_COPY_VALUE(dst, src) do { *(dst) = *(src); } while (0)

/* Follows a reference to its value. */
#define KVAL_DEREF(kv) do { if (KV_IS_REFERENCE(kv)) { (kv) = KV_REFVAL(kv); } } while (0)

KOVO_END_C

#endif /* KOVO_TYPES_H */
