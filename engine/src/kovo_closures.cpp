// Closures: objects of the class "Closure" that carry the function they run.

#include "kovo_internal.h"

#include <string.h>

namespace {

struct KovoClosure {
    kovo_object std; // first, so the object's address is the closure's
    kovo_function *func;
};

kovo_object *createClosure(kovo_class_entry *ce)
{
    KovoClosure *c = static_cast<KovoClosure *>(emalloc(sizeof(KovoClosure)));
    memset(c, 0, sizeof(*c));
    c->std.gc.refcount = 1;
    c->std.gc.type_info = KOVO_IS_OBJECT;
    c->std.handle = EG(next_object_handle)++;
    c->std.ce = ce;
    c->std.handlers = &kovo_std_object_handlers;
    c->std.properties = kovo_new_array(0);
    return &c->std;
}

} // namespace

void kovo_closures_register(kovo_class_entry *closure_ce)
{
    closure_ce->create_object = createClosure;
}

void kovo_create_closure(kval *res, kovo_function *func)
{
    kovo_object_init_ex(res, kovo_ce_closure);
    reinterpret_cast<KovoClosure *>(KV_OBJ(res))->func = func;
}

kovo_function *kovo_get_closure_method_def(const kval *obj)
{
    if (!obj || !KV_IS_OBJECT(obj) || KV_OBJCE(obj) != kovo_ce_closure) {
        return nullptr;
    }
    return reinterpret_cast<const KovoClosure *>(KV_OBJ(obj))->func;
}
