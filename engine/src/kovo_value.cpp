// Values: reference counting, references and conversions.

#include "kovo_internal.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

void kovo_array_free(kovo_hash_table *array)
{
    int persistent = (array->gc.type_info & KOVO_GC_PERSISTENT) ? 1 : 0;
    kovo_hash_destroy(array);
    pefree(array, persistent);
}

void kovo_val_addref(kval *v)
{
    if (KV_REFCOUNTED(v)) {
        v->value.counted->gc.refcount++;
    }
}

void kovo_val_copy(kval *dst, const kval *src)
{
    *dst = *src;
    if (KV_REFCOUNTED(dst)) {
        dst->value.counted->gc.refcount++;
    }
}

void kovo_val_dup(kval *dst, const kval *src)
{
    if (KV_IS_ARRAY(src)) {
        KVAL_ARR(dst, kovo_array_dup(KV_ARR(src)));
        return;
    }
    kovo_val_copy(dst, src);
}

void kovo_val_release(kval *v)
{
    if (!KV_REFCOUNTED(v)) {
        return;
    }
    kovo_refcounted *c = v->value.counted;
    if (--c->gc.refcount != 0) {
        return;
    }
    switch (KV_TYPE(v)) {
    case KOVO_IS_STRING:
        pefree(c, (c->gc.type_info & KOVO_GC_PERSISTENT) ? 1 : 0);
        break;
    case KOVO_IS_ARRAY:
        kovo_array_free(v->value.arr);
        break;
    case KOVO_IS_OBJECT:
        kovo_object_free(v->value.obj);
        break;
    case KOVO_IS_RESOURCE:
        kovo_resource_free(v->value.res);
        break;
    case KOVO_IS_REFERENCE: {
        kovo_reference *ref = v->value.ref;
        kovo_val_release(&ref->val);
        efree(ref);
        break;
    }
    default:
        break;
    }
}

uint32_t kovo_val_refcount(const kval *v)
{
    return KV_REFCOUNTED(v) ? v->value.counted->gc.refcount : 1;
}

kovo_bool kovo_val_is_refcounted(const kval *v)
{
    return KV_REFCOUNTED(v) ? 1 : 0;
}

kval *kovo_val_deref(kval *v)
{
    while (KV_IS_REFERENCE(v)) {
        v = KV_REFVAL(v);
    }
    return v;
}

void kovo_val_make_ref(kval *v)
{
    if (KV_IS_REFERENCE(v)) {
        return;
    }
    kovo_reference *ref = static_cast<kovo_reference *>(emalloc(sizeof(kovo_reference)));
    ref->gc.refcount = 1;
    ref->gc.type_info = KOVO_IS_REFERENCE;
    ref->val = *v;
    KVAL_REF(v, ref);
}

void kovo_val_new_ref(kval *ref, const kval *value)
{
    kovo_reference *r = static_cast<kovo_reference *>(emalloc(sizeof(kovo_reference)));
    r->gc.refcount = 1;
    r->gc.type_info = KOVO_IS_REFERENCE;
    kovo_val_copy(&r->val, value);
    KVAL_REF(ref, r);
}

void kovo_val_assign_ref(kval *ref, kval *value)
{
    kval *target = KV_IS_REFERENCE(ref) ? KV_REFVAL(ref) : ref;
    kval old = *target;
    *target = *value;
    kovo_val_release(&old);
}

void kovo_val_stringl(kval *v, const char *s, size_t len)
{
    KVAL_STR(v, kovo_string_init(s, len, 0));
}

void kovo_val_string(kval *v, const char *s)
{
    kovo_val_stringl(v, s, strlen(s));
}

void kovo_val_empty_string(kval *v)
{
    KVAL_STR(v, kovo_empty_string());
}

uint8_t kovo_is_numeric_string(const char *str, size_t length, kovo_long *lval, double *dval, int allow_errors)
{
    const char *p = str;
    const char *end = str + length;
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')) {
        p++;
    }
    if (p == end) {
        return 0;
    }
    char buf[128];
    size_t n = size_t(end - p);
    if (n >= sizeof buf) {
        n = sizeof buf - 1;
    }
    memcpy(buf, p, n);
    buf[n] = '\0';
    char *stop = nullptr;
    bool isDouble = strpbrk(buf, ".eE") != nullptr;
    if (!isDouble) {
        errno = 0;
        long long l = strtoll(buf, &stop, 10);
        if (stop == buf) {
            return 0;
        }
        if (errno == ERANGE) {
            isDouble = true;
        } else {
            if (*stop && !allow_errors) {
                return 0;
            }
            if (lval) {
                *lval = kovo_long(l);
            }
            return KOVO_IS_LONG;
        }
    }
    double d = strtod(buf, &stop);
    if (stop == buf) {
        return 0;
    }
    if (*stop && !allow_errors) {
        return 0;
    }
    if (dval) {
        *dval = d;
    }
    return KOVO_IS_DOUBLE;
}

kovo_string *kovo_val_get_string(kval *v)
{
    v = kovo_val_deref(v);
    switch (KV_TYPE(v)) {
    case KOVO_IS_UNDEF:
    case KOVO_IS_NULL:
    case KOVO_IS_FALSE:
        return kovo_empty_string();
    case KOVO_IS_TRUE:
        return kovo_string_init("1", 1, 0);
    case KOVO_IS_LONG:
        return kovo_long_to_str(KV_LVAL(v));
    case KOVO_IS_DOUBLE:
        return kovo_double_to_str(KV_DVAL(v), int(EG(precision)));
    case KOVO_IS_STRING:
        return kovo_string_copy(KV_STR(v));
    case KOVO_IS_ARRAY:
        kovo_error(E_NOTICE, "Array to string conversion");
        return kovo_string_init("Array", 5, 0);
    case KOVO_IS_RESOURCE: {
        char buf[48];
        int n = snprintf(buf, sizeof buf, "Resource id #%lld", static_cast<long long>(KV_RES_HANDLE(v)));
        return kovo_string_init(buf, size_t(n), 0);
    }
    case KOVO_IS_OBJECT: {
        kovo_string *name = KV_OBJCE(v)->name;
        kovo_error(E_RECOVERABLE_ERROR, "Object of class %s could not be converted to string", name->val);
        return kovo_empty_string();
    }
    default:
        return kovo_empty_string();
    }
}

kovo_long kovo_val_get_long(const kval *v)
{
    v = kovo_val_deref(const_cast<kval *>(v));
    switch (KV_TYPE(v)) {
    case KOVO_IS_TRUE:
        return 1;
    case KOVO_IS_LONG:
        return KV_LVAL(v);
    case KOVO_IS_DOUBLE: {
        double d = KV_DVAL(v);
        if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) {
            return 0;
        }
        return kovo_long(d);
    }
    case KOVO_IS_STRING: {
        kovo_long l = 0;
        double d = 0;
        uint8_t t = kovo_is_numeric_string(KV_STRVAL(v), KV_STRLEN(v), &l, &d, 1);
        if (t == KOVO_IS_DOUBLE) {
            kval tmp;
            KVAL_DOUBLE(&tmp, d);
            return kovo_val_get_long(&tmp);
        }
        return t == KOVO_IS_LONG ? l : 0;
    }
    case KOVO_IS_ARRAY:
        return KV_ARR(v)->count ? 1 : 0;
    case KOVO_IS_OBJECT:
        return 1;
    case KOVO_IS_RESOURCE:
        return KV_RES_HANDLE(v);
    default:
        return 0;
    }
}

double kovo_val_get_double(const kval *v)
{
    v = kovo_val_deref(const_cast<kval *>(v));
    switch (KV_TYPE(v)) {
    case KOVO_IS_DOUBLE:
        return KV_DVAL(v);
    case KOVO_IS_STRING: {
        kovo_long l = 0;
        double d = 0;
        uint8_t t = kovo_is_numeric_string(KV_STRVAL(v), KV_STRLEN(v), &l, &d, 1);
        return t == KOVO_IS_DOUBLE ? d : double(t == KOVO_IS_LONG ? l : 0);
    }
    default:
        return double(kovo_val_get_long(v));
    }
}

kovo_bool kovo_val_is_true(const kval *v)
{
    v = kovo_val_deref(const_cast<kval *>(v));
    switch (KV_TYPE(v)) {
    case KOVO_IS_TRUE:
        return 1;
    case KOVO_IS_LONG:
        return KV_LVAL(v) != 0;
    case KOVO_IS_DOUBLE:
        return KV_DVAL(v) != 0.0;
    case KOVO_IS_STRING:
        return !(KV_STRLEN(v) == 0 || (KV_STRLEN(v) == 1 && KV_STRVAL(v)[0] == '0'));
    case KOVO_IS_ARRAY:
        return KV_ARR(v)->count != 0;
    case KOVO_IS_OBJECT:
    case KOVO_IS_RESOURCE:
        return 1;
    default:
        return 0;
    }
}

void kovo_convert_to_string(kval *v)
{
    if (KV_IS_STRING(v)) {
        return;
    }
    kovo_string *s = kovo_val_get_string(v);
    kovo_val_release(v);
    KVAL_STR(v, s);
}

void kovo_convert_to_long(kval *v)
{
    if (KV_IS_LONG(v)) {
        return;
    }
    kovo_long l = kovo_val_get_long(v);
    kovo_val_release(v);
    KVAL_LONG(v, l);
}

void kovo_convert_to_double(kval *v)
{
    if (KV_IS_DOUBLE(v)) {
        return;
    }
    double d = kovo_val_get_double(v);
    kovo_val_release(v);
    KVAL_DOUBLE(v, d);
}

void kovo_convert_to_boolean(kval *v)
{
    kovo_bool b = kovo_val_is_true(v);
    kovo_val_release(v);
    KVAL_BOOL(v, b);
}

void kovo_convert_to_array(kval *v)
{
    if (KV_IS_ARRAY(v)) {
        return;
    }
    kval old = *v;
    kovo_array_init(v);
    if (!KV_IS_NULL(&old) && !KV_IS_UNDEF(&old)) {
        kovo_hash_next_index_insert(KV_ARR(v), &old);
    }
}

const char *kovo_get_type_by_const(int type)
{
    switch (type) {
    case KOVO_IS_FALSE:
    case KOVO_IS_TRUE:
    case KOVO_IS_BOOL:
        return "boolean";
    case KOVO_IS_LONG:
        return "integer";
    case KOVO_IS_DOUBLE:
        return "float";
    case KOVO_IS_STRING:
        return "string";
    case KOVO_IS_OBJECT:
        return "object";
    case KOVO_IS_RESOURCE:
        return "resource";
    case KOVO_IS_NULL:
        return "null";
    case KOVO_IS_CALLABLE:
        return "callable";
    case KOVO_IS_ARRAY:
        return "array";
    default:
        return "unknown";
    }
}

const char *kovo_kval_type_name(const kval *v)
{
    v = kovo_val_deref(const_cast<kval *>(v));
    if (KV_IS_UNDEF(v)) {
        return "null";
    }
    return kovo_get_type_by_const(KV_TYPE(v));
}
