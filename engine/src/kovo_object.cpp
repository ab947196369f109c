// Classes, objects, properties, exceptions and resources.

#include "kovo_internal.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

kovo_class_entry *kovo_standard_class_def = nullptr;
kovo_class_entry *kovo_ce_exception = nullptr;
kovo_class_entry *kovo_ce_closure = nullptr;
void (*kovo_throw_exception_hook)(kval *ex) = nullptr;

namespace {

kovo_string *stdGetClassName(const kovo_object *object)
{
    return kovo_string_copy(object->ce->name);
}

void stdFreeObj(kovo_object *object)
{
    if (object->properties) {
        kovo_array_free(object->properties);
        object->properties = nullptr;
    }
    efree(object);
}

kovo_object *stdCloneObj(kval *object)
{
    kovo_object *old = KV_OBJ(object);
    kval n;
    kovo_object_init_ex(&n, old->ce);
    kovo_object *o = KV_OBJ(&n);
    if (old->properties) {
        kovo_array_free(o->properties);
        o->properties = kovo_array_dup(old->properties);
    }
    return o;
}

struct ResourceType {
    kovo_rsrc_dtor_func_t dtor;
    kovo_rsrc_dtor_func_t pdtor;
    std::string name;
    int module;
};

std::vector<ResourceType> &resourceTypes()
{
    static std::vector<ResourceType> types;
    return types;
}

// Runs the list destructor of the resource's type once: the type is cleared first.
void destroyResource(kovo_resource *res)
{
    int type = res->type;
    res->type = -1;
    if (type > 0 && size_t(type) <= resourceTypes().size() && resourceTypes()[size_t(type) - 1].dtor) {
        resourceTypes()[size_t(type) - 1].dtor(res);
    }
}

kovo_string *lowerKey(const char *name, size_t len)
{
    if (len && name[0] == '\\') {
        name++;
        len--;
    }
    kovo_string *k = kovo_string_init(name, len, 0);
    kovo_str_tolower(k->val, k->len);
    return k;
}

void addDefaultProperties(kovo_object *o, kovo_class_entry *ce)
{
    if (ce->parent) {
        addDefaultProperties(o, ce->parent);
    }
    kovo_string *key;
    kval *val;
    kovo_ulong h;
    KOVO_HASH_FOREACH_KEY_VAL(&ce->default_properties, h, key, val) {
        (void)h;
        kval v;
        kovo_val_copy(&v, val);
        kovo_hash_update(o->properties, key, &v);
    } KOVO_HASH_FOREACH_END();
}

// Property names are interned: objects share them as keys, also in request
// memory that goes without releasing them, and they go at engine shutdown.
void declareProperty(kovo_class_entry *ce, const char *name, kval *value)
{
    kovo_hash_update(&ce->default_properties, kovo_string_init_interned(name, strlen(name), 1), value);
}

} // namespace

const kovo_object_handlers kovo_std_object_handlers = {stdFreeObj, stdGetClassName, stdCloneObj};

int kovo_class_serialize_deny(kval *object, unsigned char **, size_t *, void *)
{
    kovo_class_entry *ce = KV_OBJCE(object);
    kovo_throw_exception_ex(nullptr, 0, "Serialization of '%s' is not allowed", ce->name->val);
    return KOVO_FAILURE;
}

void kovo_init_class_entry(kovo_class_entry *ce, const char *name, size_t name_len, const kovo_function_entry *functions)
{
    memset(ce, 0, sizeof(*ce));
    ce->name = kovo_string_init_interned(name, name_len, 1);
    ce->builtin_functions = functions;
}

kovo_class_entry *kovo_register_internal_class_ex(kovo_class_entry *tmpl, kovo_class_entry *parent)
{
    kovo_class_entry *ce = static_cast<kovo_class_entry *>(pemalloc(sizeof(kovo_class_entry), 1));
    *ce = *tmpl;
    ce->type = KOVO_INTERNAL_CLASS;
    ce->parent = parent;
    kovo_hash_init(&ce->function_table, 8, nullptr, 1);
    kovo_hash_init(&ce->default_properties, 8, nullptr, 1);
    if (parent && !ce->serialize) {
        ce->serialize = parent->serialize;
    }
    if (ce->builtin_functions) {
        kovo_register_functions(ce, ce->builtin_functions, &ce->function_table, KOVO_MODULE_PERSISTENT);
    }
    kovo_string *key = lowerKey(ce->name->val, ce->name->len);
    kovo_hash_update_ptr(EG(class_table), key, ce);
    kovo_string_release(key);
    return ce;
}

kovo_class_entry *kovo_register_internal_class(kovo_class_entry *tmpl)
{
    return kovo_register_internal_class_ex(tmpl, nullptr);
}

kovo_class_entry *kovo_user_class(const char *name, size_t len, kovo_string *filename, uint32_t line_start)
{
    kovo_class_entry *existing = kovo_lookup_class_str(name, len);
    if (existing) {
        return existing;
    }
    kovo_class_entry tmpl;
    kovo_init_class_entry(&tmpl, name, len, nullptr);
    kovo_class_entry *ce = kovo_register_internal_class_ex(&tmpl, nullptr);
    ce->type = KOVO_USER_CLASS;
    ce->info.filename = filename ? kovo_string_init_interned(filename->val, filename->len, 1) : nullptr;
    ce->info.line_start = line_start;
    return ce;
}

kovo_class_entry *kovo_lookup_class_str(const char *name, size_t len)
{
    if (!EG(class_table)) {
        return nullptr;
    }
    return static_cast<kovo_class_entry *>(kovo_find_lower_name(EG(class_table), name, len));
}

kovo_class_entry *kovo_lookup_class(kovo_string *name)
{
    return kovo_lookup_class_str(name->val, name->len);
}

kovo_bool kovo_instanceof_function(const kovo_class_entry *instance_ce, const kovo_class_entry *ce)
{
    for (const kovo_class_entry *c = instance_ce; c; c = c->parent) {
        if (c == ce) {
            return 1;
        }
    }
    return 0;
}

int kovo_object_init_ex(kval *arg, kovo_class_entry *ce)
{
    if (ce->create_object) {
        KVAL_OBJ(arg, ce->create_object(ce));
        return KOVO_SUCCESS;
    }
    kovo_object *o = static_cast<kovo_object *>(emalloc(sizeof(kovo_object)));
    o->gc.refcount = 1;
    o->gc.type_info = KOVO_IS_OBJECT;
    o->handle = EG(next_object_handle)++;
    o->ce = ce;
    o->handlers = &kovo_std_object_handlers;
    o->properties = kovo_new_array(8);
    addDefaultProperties(o, ce);
    KVAL_OBJ(arg, o);
    return KOVO_SUCCESS;
}

int kovo_object_init(kval *arg)
{
    return kovo_object_init_ex(arg, kovo_standard_class_def);
}

void kovo_object_free(kovo_object *object)
{
    if (object->handlers && object->handlers->free_obj) {
        object->handlers->free_obj(object);
    } else {
        stdFreeObj(object);
    }
}

kovo_string *kovo_get_object_classname(const kovo_object *object)
{
    return object->ce->name;
}

void kovo_update_property(kovo_class_entry *, kval *object, const char *name, size_t name_len, kval *value)
{
    kovo_object *o = KV_OBJ(object);
    if (!o->properties) {
        o->properties = kovo_new_array(8);
    }
    kval v;
    kovo_val_copy(&v, value);
    kovo_hash_str_update(o->properties, name, name_len, &v);
}

void kovo_update_property_long(kovo_class_entry *scope, kval *object, const char *name, size_t name_len, kovo_long value)
{
    kval v;
    KVAL_LONG(&v, value);
    kovo_update_property(scope, object, name, name_len, &v);
}

void kovo_update_property_stringl(kovo_class_entry *scope, kval *object, const char *name, size_t name_len,
                                  const char *value, size_t value_len)
{
    kval v;
    kovo_val_stringl(&v, value, value_len);
    kovo_update_property(scope, object, name, name_len, &v);
    kovo_val_release(&v);
}

void kovo_update_property_string(kovo_class_entry *scope, kval *object, const char *name, size_t name_len,
                                 const char *value)
{
    kovo_update_property_stringl(scope, object, name, name_len, value, strlen(value));
}

kval *kovo_read_property(kovo_class_entry *, kval *object, const char *name, size_t name_len, kovo_bool silent, kval *rv)
{
    object = kovo_val_deref(object);
    if (KV_IS_OBJECT(object) && KV_OBJ(object)->properties) {
        kval *v = kovo_hash_str_find(KV_OBJ(object)->properties, name, name_len);
        if (v) {
            return v;
        }
    }
    if (!silent) {
        kovo_error(E_NOTICE, "Undefined property: %s::$%.*s",
                   KV_IS_OBJECT(object) ? KV_OBJCE(object)->name->val : "", int(name_len), name);
    }
    if (rv) {
        KVAL_NULL(rv);
        return rv;
    }
    return &EG(uninitialized_kval);
}

void kovo_build_backtrace(kval *trace)
{
    kovo_array_init(trace);
    for (kovo_execute_data *ex = EG(current_execute_data); ex; ex = ex->prev_execute_data) {
        if (!ex->func || (ex->call_info & KOVO_CALL_CODE)) {
            continue;
        }
        kval frame;
        kovo_array_init(&frame);
        kovo_execute_data *prev = ex->prev_execute_data;
        if (prev && prev->func && prev->func->type == KOVO_USER_FUNCTION && prev->opline) {
            kovo_add_assoc_str(&frame, "file", kovo_string_copy(prev->func->op_array.filename));
            kovo_add_assoc_long(&frame, "line", prev->opline->lineno);
        }
        if (ex->func->common.function_name) {
            kovo_add_assoc_str(&frame, "function", kovo_string_copy(ex->func->common.function_name));
        }
        if (ex->func->common.scope) {
            kovo_add_assoc_str(&frame, "class", kovo_string_copy(ex->func->common.scope->name));
            kovo_add_assoc_string(&frame, "type", KV_IS_OBJECT(&ex->This) ? "->" : "::");
        }
        kval args;
        kovo_array_init(&args);
        kovo_add_assoc_kval(&frame, "args", &args);
        kovo_add_next_index_kval(trace, &frame);
    }
}

kovo_object *kovo_new_exception_object(kovo_class_entry *ce, const char *message, size_t message_len, kovo_long code,
                                       const char *file, uint32_t line)
{
    kval ex;
    kovo_object_init_ex(&ex, ce ? ce : kovo_ce_exception);
    kovo_update_property_stringl(nullptr, &ex, "message", 7, message, message_len);
    kovo_update_property_long(nullptr, &ex, "code", 4, code);
    if (file) {
        kovo_update_property_string(nullptr, &ex, "file", 4, file);
        kovo_update_property_long(nullptr, &ex, "line", 4, line);
    } else {
        kovo_string *f = kovo_get_executed_filename_ex();
        kval fv;
        if (f) {
            KVAL_STR(&fv, kovo_string_copy(f));
        } else {
            KVAL_EMPTY_STRING(&fv);
        }
        kovo_update_property(nullptr, &ex, "file", 4, &fv);
        kovo_val_release(&fv);
        kovo_update_property_long(nullptr, &ex, "line", 4, kovo_get_executed_lineno());
    }
    kval trace;
    kovo_build_backtrace(&trace);
    kovo_update_property(nullptr, &ex, "trace", 5, &trace);
    kovo_val_release(&trace);
    return KV_OBJ(&ex);
}

// Sets `prev` (whose reference is taken over) as the previous exception at
// the end of the chain of `exception`, unless it is already in that chain.
static void chainPrevious(kval *exception, kval *prev)
{
    kval current = *exception;
    for (int depth = 0; depth < 10000; depth++) {
        if (KV_OBJ(&current) == KV_OBJ(prev)) {
            kovo_val_release(prev);
            return;
        }
        kval rv;
        kval *next = kovo_read_property(nullptr, &current, "previous", 8, 1, &rv);
        if (!next || !KV_IS_OBJECT(next)) {
            kovo_update_property(nullptr, &current, "previous", 8, prev);
            kovo_val_release(prev);
            return;
        }
        current = *next;
    }
    kovo_val_release(prev);
}

void kovo_throw_exception_object(kval *exception)
{
    if (!exception || !KV_IS_OBJECT(exception)) {
        kovo_error(E_ERROR, "Can only throw objects");
        return;
    }
    kovo_object *previous = EG(exception);
    if (previous == KV_OBJ(exception)) {
        kovo_val_release(exception); // pending already: only the caller's reference goes
        return;
    }
    if (previous) {
        // The new exception becomes pending with the older one as the end of
        // its chain of previous exceptions (our reference moves there).
        kval prev;
        KVAL_OBJ(&prev, previous);
        chainPrevious(exception, &prev);
    }
    EG(exception) = KV_OBJ(exception);
    QJsonObject e{{"ev", "throw"}, {"class", QString::fromUtf8(KV_OBJCE(exception)->name->val)}};
    kval rv;
    kval *msg = kovo_read_property(nullptr, exception, "message", 7, 1, &rv);
    if (KV_IS_STRING(msg)) {
        e.insert("message", QString::fromUtf8(KV_STRVAL(msg), int(KV_STRLEN(msg))));
    }
    if (previous) {
        e.insert("previous", QString::fromUtf8(previous->ce->name->val));
    }
    KovoRecord::add(e);
    // The hook sees the exception pending, and only for the first of a chain.
    if (!previous && kovo_throw_exception_hook) {
        kovo_throw_exception_hook(exception);
    }
}

kovo_object *kovo_throw_exception(kovo_class_entry *exception_ce, const char *message, kovo_long code)
{
    kval ex;
    KVAL_OBJ(&ex, kovo_new_exception_object(exception_ce, message ? message : "", message ? strlen(message) : 0, code,
                                           nullptr, 0));
    kovo_object *o = KV_OBJ(&ex);
    kovo_throw_exception_object(&ex);
    return o;
}

kovo_object *kovo_throw_exception_ex(kovo_class_entry *exception_ce, kovo_long code, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string message = kovo_format_v(format, ap);
    va_end(ap);
    return kovo_throw_exception(exception_ce, message.c_str(), code);
}

void kovo_clear_exception(void)
{
    if (!EG(exception)) {
        return;
    }
    kval old;
    KVAL_OBJ(&old, EG(exception));
    EG(exception) = nullptr;
    kovo_val_release(&old);
}

kovo_class_entry *kovo_exception_get_default(void)
{
    return kovo_ce_exception;
}

// The text of an uncaught exception; kept apart so that no string object is
// alive when the fatal error jumps to the bailout target.
static void uncaughtText(kovo_object *ex, char *text, size_t size, char *file, size_t fileSize, uint32_t *lineNo)
{
    kval exv;
    KVAL_OBJ(&exv, ex);
    kval rv1, rv2, rv3, rv4;
    kval *msg = kovo_read_property(nullptr, &exv, "message", 7, 1, &rv1);
    kval *fileProp = kovo_read_property(nullptr, &exv, "file", 4, 1, &rv2);
    kval *line = kovo_read_property(nullptr, &exv, "line", 4, 1, &rv3);
    kval *trace = kovo_read_property(nullptr, &exv, "trace", 5, 1, &rv4);
    std::string fileText = KV_IS_STRING(fileProp) ? std::string(KV_STRVAL(fileProp), KV_STRLEN(fileProp)) : std::string();
    *lineNo = uint32_t(kovo_val_get_long(line));
    std::string stack;
    int n = 0;
    if (KV_IS_ARRAY(trace)) {
        kval *frame;
        KOVO_HASH_FOREACH_VAL(KV_ARR(trace), frame) {
            if (!KV_IS_ARRAY(frame)) {
                continue;
            }
            kval *f = kovo_hash_str_find(KV_ARR(frame), "file", 4);
            kval *l = kovo_hash_str_find(KV_ARR(frame), "line", 4);
            kval *fn = kovo_hash_str_find(KV_ARR(frame), "function", 8);
            kval *cl = kovo_hash_str_find(KV_ARR(frame), "class", 5);
            kval *ty = kovo_hash_str_find(KV_ARR(frame), "type", 4);
            stack += "#" + std::to_string(n++) + " ";
            if (f && KV_IS_STRING(f)) {
                stack += std::string(KV_STRVAL(f), KV_STRLEN(f)) + "(" + std::to_string(l ? kovo_val_get_long(l) : 0) + "): ";
            } else {
                stack += "[internal function]: ";
            }
            if (cl && KV_IS_STRING(cl)) {
                stack += std::string(KV_STRVAL(cl)) + (ty && KV_IS_STRING(ty) ? KV_STRVAL(ty) : "->");
            }
            if (fn && KV_IS_STRING(fn)) {
                stack += KV_STRVAL(fn);
            }
            stack += "()\n";
        } KOVO_HASH_FOREACH_END();
    }
    stack += "#" + std::to_string(n) + " {main}";
    snprintf(text, size, "%s: %s in %s:%u\nStack trace:\n%s", ex->ce->name->val,
             KV_IS_STRING(msg) ? KV_STRVAL(msg) : "", fileText.c_str(), *lineNo, stack.c_str());
    snprintf(file, fileSize, "%s", fileText.c_str());
}

void kovo_exception_error(kovo_object *ex, int severity)
{
    char text[8192];
    char file[KOVO_MAXPATHLEN];
    uint32_t line = 0;
    uncaughtText(ex, text, sizeof text, file, sizeof file, &line);
    kovo_error_at(severity, file, line, "Uncaught %s\n  thrown", text);
}

void kovo_register_core_classes()
{
    kovo_class_entry ce;
    KOVO_INIT_CLASS_ENTRY(ce, "stdClass", nullptr);
    kovo_standard_class_def = kovo_register_internal_class(&ce);

    KOVO_INIT_CLASS_ENTRY(ce, "Exception", nullptr);
    kovo_ce_exception = kovo_register_internal_class(&ce);
    kval v;
    KVAL_STR(&v, kovo_empty_string());
    declareProperty(kovo_ce_exception, "message", &v);
    declareProperty(kovo_ce_exception, "string", &v);
    KVAL_LONG(&v, 0);
    declareProperty(kovo_ce_exception, "code", &v);
    KVAL_STR(&v, kovo_empty_string());
    declareProperty(kovo_ce_exception, "file", &v);
    KVAL_LONG(&v, 0);
    declareProperty(kovo_ce_exception, "line", &v);
    KVAL_NULL(&v);
    declareProperty(kovo_ce_exception, "trace", &v);
    declareProperty(kovo_ce_exception, "previous", &v);

    KOVO_INIT_CLASS_ENTRY(ce, "Closure", nullptr);
    ce.ce_flags = KOVO_ACC_FINAL_CLASS;
    ce.serialize = kovo_class_serialize_deny;
    kovo_ce_closure = kovo_register_internal_class(&ce);
    kovo_closures_register(kovo_ce_closure);
}

void kovo_destroy_class_table()
{
    if (!EG(class_table)) {
        return;
    }
    void *p;
    KOVO_HASH_FOREACH_PTR(EG(class_table), p) {
        kovo_class_entry *ce = static_cast<kovo_class_entry *>(p);
        kovo_function *f;
        KOVO_HASH_FOREACH_PTR(&ce->function_table, f) {
            pefree(f, 1);
        } KOVO_HASH_FOREACH_END();
        kovo_hash_destroy(&ce->function_table);
        // Defaults are interned strings and scalars: nothing to release.
        kovo_hash_destroy(&ce->default_properties);
        pefree(ce, 1);
    } KOVO_HASH_FOREACH_END();
    kovo_hash_destroy(EG(class_table));
}

int kovo_register_list_destructors_ex(kovo_rsrc_dtor_func_t ld, kovo_rsrc_dtor_func_t pld, const char *type_name, int module_number)
{
    resourceTypes().push_back(ResourceType{ld, pld, type_name ? type_name : "", module_number});
    return int(resourceTypes().size());
}

void kovo_resource_types_shutdown(int module_number)
{
    for (auto &t : resourceTypes()) {
        if (t.module == module_number) {
            t.dtor = nullptr;
            t.pdtor = nullptr;
        }
    }
}

kovo_resource *kovo_register_resource(void *rsrc_pointer, int rsrc_type)
{
    kovo_resource *res = static_cast<kovo_resource *>(emalloc(sizeof(kovo_resource)));
    res->gc.refcount = 1;
    res->gc.type_info = KOVO_IS_RESOURCE;
    res->type = rsrc_type;
    res->ptr = rsrc_pointer;
    kval v;
    KVAL_PTR(&v, res);
    kovo_long h = EG(regular_list).next_free < 1 ? 1 : EG(regular_list).next_free;
    kovo_hash_index_update(&EG(regular_list), kovo_ulong(h), &v);
    res->handle = h;
    return res;
}

void kovo_resource_close(kovo_resource *res)
{
    destroyResource(res);
}

void kovo_resource_free(kovo_resource *res)
{
    destroyResource(res);
    kovo_hash_index_del(&EG(regular_list), kovo_ulong(res->handle));
    efree(res);
}

void kovo_close_request_resources()
{
    void *p;
    KOVO_HASH_FOREACH_PTR(&EG(regular_list), p) {
        destroyResource(static_cast<kovo_resource *>(p));
    } KOVO_HASH_FOREACH_END();
    kovo_hash_clean(&EG(regular_list));
}

void *kovo_fetch_resource(kovo_resource *res, const char *resource_type_name, int resource_type)
{
    if (res && res->type == resource_type) {
        return res->ptr;
    }
    if (resource_type_name) {
        const char *space = "";
        const char *cls = get_active_class_name(&space);
        kovo_error(E_WARNING, "%s%s%s(): supplied resource is not a valid %s resource", cls, space,
                   get_active_function_name(), resource_type_name);
    }
    return nullptr;
}

void *kovo_fetch_resource_ex(kval *res, const char *resource_type_name, int resource_type)
{
    if (!res || !KV_IS_RESOURCE(res)) {
        if (resource_type_name) {
            kovo_error(E_WARNING, "%s(): no %s resource supplied", get_active_function_name(), resource_type_name);
        }
        return nullptr;
    }
    return kovo_fetch_resource(KV_RES(res), resource_type_name, resource_type);
}

const char *kovo_rsrc_list_get_rsrc_type(kovo_resource *res)
{
    if (res && res->type > 0 && size_t(res->type) <= resourceTypes().size()) {
        return resourceTypes()[size_t(res->type) - 1].name.c_str();
    }
    return nullptr;
}

int kovo_fetch_list_dtor_id(const char *type_name)
{
    for (size_t i = 0; i < resourceTypes().size(); i++) {
        if (resourceTypes()[i].name == type_name) {
            return int(i + 1);
        }
    }
    return 0;
}
