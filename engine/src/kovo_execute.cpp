// The executor: call frames on a stack of slots, the opcode loop with user
// opcode handlers, exceptions, the execution hooks and calls by name.

#include "kovo_internal.h"

#include <stdlib.h>
#include <string.h>

kovo_executor_globals executor_globals;
kovo_compiler_globals compiler_globals;
void (*kovo_execute_ex)(kovo_execute_data *execute_data) = execute_ex;
void (*kovo_execute_internal)(kovo_execute_data *execute_data, kval *return_value) = nullptr;
void (*kovo_host_op_handler)(kovo_execute_data *execute_data, const kovo_op *op) = nullptr;

static int defaultOpen(const char *filename, kovo_file_handle *handle)
{
    FILE *fp = fopen(filename, "rb");
    if (!fp) {
        return KOVO_FAILURE;
    }
    kovo_stream_init_fp(handle, fp, filename);
    char buf[KOVO_MAXPATHLEN];
    if (expand_filepath(filename, buf)) {
        handle->opened_path = kovo_string_init(buf, strlen(buf), 0);
    }
    return KOVO_SUCCESS;
}

kovo_stream_open_function_t kovo_open = defaultOpen;

int kovo_stream_open(const char *filename, kovo_file_handle *handle)
{
    return kovo_open ? kovo_open(filename, handle) : defaultOpen(filename, handle);
}

void *kovo_find_lower_name(const kovo_hash_table *table, const char *name, size_t len)
{
    char buf[256];
    if (len && name[0] == '\\') {
        name++;
        len--;
    }
    if (len < sizeof buf) {
        kovo_str_tolower_copy(buf, name, len);
        return kovo_hash_str_find_ptr(table, buf, len);
    }
    char *big = static_cast<char *>(malloc(len + 1));
    kovo_str_tolower_copy(big, name, len);
    void *found = kovo_hash_str_find_ptr(table, big, len);
    free(big);
    return found;
}

namespace {

kovo_user_opcode_handler_t g_userHandlers[256];

// The slot stack: pages of kvals, frames are pushed and popped in LIFO order.
struct StackPage {
    StackPage *prev;
    StackPage *next;
    kval *top;
    kval *end;
    kval data[1];
};

const size_t kPageSlots = 16 * 1024;
StackPage *g_page = nullptr;

StackPage *newPage(size_t slots, StackPage *prev)
{
    StackPage *p = static_cast<StackPage *>(malloc(sizeof(StackPage) + sizeof(kval) * slots));
    if (!p) {
        abort();
    }
    p->prev = prev;
    p->next = nullptr;
    p->top = p->data;
    p->end = p->data + slots;
    return p;
}

inline kval *stackAlloc(size_t slots)
{
    if (size_t(g_page->end - g_page->top) < slots) {
        StackPage *next = g_page->next;
        if (!next || size_t(next->end - next->data) < slots) {
            size_t size = slots > kPageSlots ? slots : kPageSlots;
            StackPage *fresh = newPage(size, g_page);
            fresh->next = next ? next->next : nullptr;
            if (next) {
                free(next);
            }
            g_page->next = fresh;
            next = fresh;
        }
        g_page = next;
        g_page->top = g_page->data;
    }
    kval *r = g_page->top;
    g_page->top += slots;
    return r;
}

inline void stackFree(kval *frame)
{
    while (!(frame >= g_page->data && frame < g_page->end)) {
        g_page->top = g_page->data;
        g_page = g_page->prev;
    }
    g_page->top = frame;
}

inline void releaseSlots(kval *from, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        if (KV_REFCOUNTED(from + i)) {
            kovo_val_release(from + i);
        }
    }
}

// Literal arguments of compiled steps live in persistent memory; the callee
// gets request copies it may change.
inline void passArgument(kval *slot, const kval *arg)
{
    if (KV_TYPE(arg) == KOVO_IS_ARRAY && (KV_ARR(arg)->gc.type_info & KOVO_GC_PERSISTENT)) {
        KVAL_ARR(slot, kovo_array_dup(KV_ARR(arg)));
    } else {
        kovo_val_copy(slot, arg);
    }
}

kovo_function *findFunction(kovo_hash_table *table, const char *name, size_t len)
{
    return static_cast<kovo_function *>(kovo_find_lower_name(table, name, len));
}

kovo_function *findMethod(kovo_class_entry *ce, const char *name, size_t len)
{
    for (; ce; ce = ce->parent) {
        kovo_function *f = findFunction(&ce->function_table, name, len);
        if (f) {
            return f;
        }
    }
    return nullptr;
}

void recordCall(kovo_execute_data *ex, const char *kind)
{
    kovo_function *f = ex->func;
    QJsonObject e{{"ev", kind}};
    if (f->common.function_name) {
        e.insert("function", QString::fromUtf8(f->common.function_name->val));
    }
    if (f->common.scope) {
        e.insert("class", QString::fromUtf8(f->common.scope->name->val));
    }
    if (f->type == KOVO_USER_FUNCTION) {
        if (f->op_array.filename) {
            e.insert("file", QString::fromUtf8(f->op_array.filename->val));
        }
    }
    const bool trampoline = (f->common.fn_flags & KOVO_ACC_CALL_VIA_TRAMPOLINE) != 0;
    if (trampoline) {
        e.insert("trampoline", true);
    }
    if (ex->num_args) {
        QJsonArray args;
        for (uint32_t i = 1; i <= ex->num_args; i++) {
            kval *a = KOVO_CALL_ARG(ex, i);
            if (f->type == KOVO_USER_FUNCTION && !trampoline && i > f->op_array.num_args) {
                a = KOVO_CALL_VAR_NUM(ex, uint32_t(f->op_array.last_var) + f->op_array.T + (i - 1 - f->op_array.num_args));
            }
            args.append(kovo_kval_to_json(a));
        }
        e.insert("args", args);
    }
    KovoRecord::add(e);
}

void recordReturn(kovo_execute_data *ex, kval *rv)
{
    QJsonObject e{{"ev", "return"}};
    if (ex->func->common.function_name) {
        e.insert("function", QString::fromUtf8(ex->func->common.function_name->val));
    }
    if (rv && !KV_IS_UNDEF(rv)) {
        e.insert("value", kovo_kval_to_json(rv));
        if (KovoRecord::recordKeyOrder && KV_IS_ARRAY(kovo_val_deref(rv))) {
            e.insert("key_order", kovo_kval_key_order(rv));
        }
    }
    const kovo_function *f = ex->func;
    if (f->type == KOVO_INTERNAL_FUNCTION && f->common.arg_info) {
        // What the function left in its by-reference arguments.
        const kovo_internal_arg_info *info = static_cast<const kovo_internal_arg_info *>(f->common.arg_info);
        QJsonObject out;
        for (uint32_t i = 0; i < ex->num_args && i < f->common.num_args; i++) {
            if (info[i].pass_by_reference) {
                out.insert(QString::number(i + 1), kovo_kval_to_json(KOVO_CALL_ARG(ex, i + 1)));
            }
        }
        if (!out.isEmpty()) {
            e.insert("by_ref", out);
        }
    }
    KovoRecord::add(e);
}

// exit: the text is written or the number becomes the exit status, then the
// request ends through the bailout, as a fatal error does.
void doExit(const kovo_op *opline)
{
    const kval *arg = &opline->op1;
    if (KV_IS_STRING(arg)) {
        php_output_write(KV_STRVAL(arg), KV_STRLEN(arg));
    } else if (KV_IS_LONG(arg)) {
        EG(exit_status) = int(KV_LVAL(arg));
    }
    KovoRecord::add({{"ev", "exit"}, {"status", EG(exit_status)}, {"line", qint64(opline->lineno)}});
}

void recordCatch(kovo_object *ex)
{
    KovoRecord::add({{"ev", "catch"}, {"class", QString::fromUtf8(ex->ce->name->val)}});
}

bool catchMatches(const kovo_op *op, kovo_object *ex)
{
    if (!KV_IS_ARRAY(&op->op1) || KV_ARR(&op->op1)->count == 0) {
        return true;
    }
    kval *name;
    KOVO_HASH_FOREACH_VAL(KV_ARR(&op->op1), name) {
        if (!KV_IS_STRING(name)) {
            continue;
        }
        kovo_class_entry *ce = kovo_lookup_class(KV_STR(name));
        if (ce && kovo_instanceof_function(ex->ce, ce)) {
            return true;
        }
    } KOVO_HASH_FOREACH_END();
    return false;
}

// Moves the frame to the handler of the innermost try block around op `i`;
// false when the exception leaves the frame.
bool findHandler(kovo_execute_data *ex, uint32_t i)
{
    const kovo_op_array *op = &ex->func->op_array;
    for (;;) {
        int best = -1;
        for (int r = 0; r < op->last_try_catch; r++) {
            const kovo_try_catch_element *t = op->try_catch_array + r;
            if (t->try_op <= i && i < t->catch_op && (best < 0 || t->try_op >= op->try_catch_array[best].try_op)) {
                best = r;
            }
        }
        if (best < 0) {
            return false;
        }
        const kovo_try_catch_element *t = op->try_catch_array + best;
        const kovo_op *catchOp = op->opcodes + t->catch_op;
        if (catchMatches(catchOp, EG(exception))) {
            recordCatch(EG(exception));
            kovo_clear_exception();
            ex->opline = catchOp + 1;
            return true;
        }
        i = t->catch_op;
    }
}

// Evaluates a call's arguments into `args`; returns their number.
inline uint32_t evaluateArguments(kovo_execute_data *ex, const kovo_op *opline, kval *args)
{
    uint32_t n = 0;
    kval *a;
    KOVO_HASH_FOREACH_VAL(KV_ARR(&opline->op2), a) {
        if (KV_TYPE(a) == KOVO_IS_PTR && kovo_host_op_handler) {
            // A value the host makes per call (an object, say).
            kovo_op tmp = *opline;
            tmp.opcode = KOVO_HOST_OP;
            tmp.extended_value = 0xffffffffu;
            tmp.extra = KV_PTR(a);
            KVAL_NULL(&tmp.op1);
            kovo_host_op_handler(ex, &tmp);
            args[n] = tmp.op1;
        } else {
            passArgument(&args[n], a);
        }
        n++;
    } KOVO_HASH_FOREACH_END();
    return n;
}

// Ends a call: the arguments and object go, and the result is kept in the
// op's temporary or dropped.
inline void finishCall(kovo_execute_data *ex, const kovo_op *opline, uint32_t flags, kval *args, uint32_t n,
                       kval *object, kval *rv)
{
    for (uint32_t i = 0; i < n; i++) {
        kovo_val_release(&args[i]);
    }
    if (flags & KOVO_FCALL_NEW) {
        kovo_val_release(rv);
        *rv = *object; // the object is the result, with the reference the call held
        KVAL_UNDEF(object);
    }
    kovo_val_release(object);
    if ((flags & KOVO_FCALL_KEEP) && !EG(exception)) {
        kval *slot = KOVO_CALL_VAR_NUM(ex, opline->result_var);
        kovo_val_release(slot);
        *slot = *rv;
        if (KV_IS_UNDEF(slot)) {
            KVAL_NULL(slot);
        }
        return;
    }
    kovo_val_release(rv);
}

// A method call on the first argument (the arguments are evaluated before the
// method is looked up on its object). Errors here are fatal.
__attribute__((noinline)) void doCallOnObject(kovo_execute_data *ex, const kovo_op *opline, uint32_t flags)
{
    const kval *name = &opline->op1;
    uint32_t argc = KV_IS_ARRAY(&opline->op2) ? KV_ARR(&opline->op2)->count : 0;
    kval *args = argc ? static_cast<kval *>(alloca(sizeof(kval) * argc)) : nullptr;
    uint32_t n = argc ? evaluateArguments(ex, opline, args) : 0;
    if (n == 0 || !KV_IS_OBJECT(&args[0])) {
        kovo_error(E_ERROR, "Call to a member function %s() on %s", KV_STRVAL(name),
                   n == 0 ? "null" : kovo_get_type_by_const(KV_TYPE(&args[0])));
        return;
    }
    kval object = args[0];
    kovo_class_entry *scope = KV_OBJ(&object)->ce;
    memmove(args, args + 1, sizeof(kval) * (n - 1));
    n--;
    kovo_function *fn = findMethod(scope, KV_STRVAL(name), KV_STRLEN(name));
    kovo_function *trampoline = nullptr;
    if (!fn) {
        fn = trampoline = kovo_get_call_trampoline_func(scope, KV_STR(name), 0);
    }
    if (!fn) {
        kovo_error(E_ERROR, "Call to undefined method %s::%s()", scope->name->val, KV_STRVAL(name));
        return;
    }
    kval rv;
    KVAL_UNDEF(&rv);
    kovo_call_known_function(fn, KV_OBJ(&object), scope, &rv, n, args,
                             (flags & (KOVO_FCALL_RESULT_USED | KOVO_FCALL_KEEP)) != 0);
    finishCall(ex, opline, flags, args, n, &object, &rv);
    kovo_free_trampoline(trampoline);
}

// Errors here are fatal: they bail out of the request and nothing is left to release.
void doCall(kovo_execute_data *ex, const kovo_op *opline)
{
    const uint32_t flags = KOVO_FCALL_FLAGS(opline);
    if (flags & KOVO_FCALL_ON_OBJECT) {
        doCallOnObject(ex, opline, flags);
        return;
    }
    const kval *name = &opline->op1;
    bool closure = (flags & KOVO_FCALL_CLOSURE) != 0;
    kovo_class_entry *scope = closure ? nullptr : static_cast<kovo_class_entry *>(const_cast<void *>(opline->extra));
    kovo_function *fn = closure ? static_cast<kovo_function *>(const_cast<void *>(opline->extra))
                        : scope ? findMethod(scope, KV_STRVAL(name), KV_STRLEN(name))
                                : findFunction(EG(function_table), KV_STRVAL(name), KV_STRLEN(name));
    kovo_function *trampoline = nullptr;
    if (!fn && scope) {
        if (flags & KOVO_FCALL_NEW) {
            // A constructor named like its class, or none at all.
            fn = findMethod(scope, scope->name->val, scope->name->len);
        } else {
            fn = trampoline = kovo_get_call_trampoline_func(scope, KV_STR(name), (flags & KOVO_FCALL_STATIC) != 0);
        }
    }
    if (!fn && !(flags & KOVO_FCALL_NEW)) {
        if (scope) {
            kovo_error(E_ERROR, "Call to undefined method %s::%s()", scope->name->val, KV_STRVAL(name));
        } else {
            kovo_error(E_ERROR, "Call to undefined function %s()", KV_STRVAL(name));
        }
        return;
    }
    kval object;
    KVAL_UNDEF(&object);
    if (scope && !(flags & KOVO_FCALL_STATIC)) {
        kovo_object_init_ex(&object, scope);
    }
    uint32_t argc = KV_IS_ARRAY(&opline->op2) ? KV_ARR(&opline->op2)->count : 0;
    kval *args = argc ? static_cast<kval *>(alloca(sizeof(kval) * argc)) : nullptr;
    uint32_t n = argc ? evaluateArguments(ex, opline, args) : 0;
    kval rv;
    KVAL_UNDEF(&rv);
    if (fn) {
        kovo_call_known_function(fn, KV_IS_OBJECT(&object) ? KV_OBJ(&object) : nullptr, scope, &rv, n, args,
                                 (flags & (KOVO_FCALL_RESULT_USED | KOVO_FCALL_KEEP)) != 0);
    }
    finishCall(ex, opline, flags, args, n, &object, &rv);
    kovo_free_trampoline(trampoline);
}

// The one op every trampoline runs (line 0, as the engine's).
const kovo_op g_trampolineOp = {{}, {}, nullptr, 0, 0, 0, KOVO_CALL_TRAMPOLINE};

// The trampoline's op: the frame becomes the call of the magic method with
// the called name and the arguments as a list, run from here (nested in the
// trampoline's own execution, as the engine does when execute_ex is hooked).
// The trampoline's name is cleared: the function is spent.
void callTrampoline(kovo_execute_data *ex)
{
    kovo_function *trampoline = ex->func;
    kovo_function *fbc = trampoline->common.prototype;
    kval *ret = ex->return_value;
    kval args;
    kovo_array_init_size(&args, ex->num_args);
    for (uint32_t i = 1; i <= ex->num_args; i++) {
        kovo_hash_next_index_insert(KV_ARR(&args), KOVO_CALL_ARG(ex, i));
        KVAL_UNDEF(KOVO_CALL_ARG(ex, i));
    }
    kovo_string *name = trampoline->common.function_name;
    trampoline->common.function_name = nullptr;
    const bool record = KovoRecord::recordCalls;
    QString shown = record ? QString::fromUtf8(name->val, int(name->len)) : QString();

    EG(current_execute_data) = ex->prev_execute_data;
    ex->func = fbc;
    ex->num_args = 2;
    KVAL_STR(KOVO_CALL_ARG(ex, 1), name);
    *KOVO_CALL_ARG(ex, 2) = args;
    if (fbc->type == KOVO_USER_FUNCTION) {
        // As any call of it with two arguments: what it does not declare goes
        // after its variables (the trampoline reserved room for that).
        const uint32_t declared = fbc->op_array.num_args;
        const uint32_t vars = uint32_t(fbc->op_array.last_var) + fbc->op_array.T;
        for (uint32_t i = 2; i-- > declared;) {
            *KOVO_CALL_VAR_NUM(ex, vars + (i - declared)) = *KOVO_CALL_VAR_NUM(ex, i);
            KVAL_UNDEF(KOVO_CALL_VAR_NUM(ex, i));
            ex->call_info |= KOVO_CALL_FREE_EXTRA_ARGS;
        }
        ex->opline = fbc->op_array.opcodes;
        ex->return_value = ret;
        ex->call_info |= KOVO_CALL_TOP;
        EG(current_execute_data) = ex;
        kovo_execute_ex(ex);
    } else {
        kval local;
        if (!ret) {
            KVAL_NULL(&local);
            ret = &local;
        }
        EG(current_execute_data) = ex;
        if (kovo_execute_internal) {
            kovo_execute_internal(ex, ret);
        } else {
            execute_internal(ex, ret);
        }
        EG(current_execute_data) = ex->prev_execute_data;
        if (ret == &local) {
            kovo_val_release(&local);
        }
        ret = ex->return_value;
    }
    if (record) {
        QJsonObject e{{"ev", "return"}, {"function", shown}, {"trampoline", true}};
        if (ret && !KV_IS_UNDEF(ret)) {
            e.insert("value", kovo_kval_to_json(ret));
        }
        KovoRecord::add(e);
    }
}

} // namespace

kovo_function *kovo_get_call_trampoline_func(kovo_class_entry *ce, kovo_string *method_name, int is_static)
{
    kovo_function *fbc = is_static ? findMethod(ce, "__callstatic", 12) : findMethod(ce, "__call", 6);
    if (!fbc) {
        return nullptr;
    }
    // Request memory: a fatal error inside the call leaves it to the request's end.
    kovo_op_array *func = static_cast<kovo_op_array *>(ecalloc(1, sizeof(kovo_op_array)));
    func->type = KOVO_USER_FUNCTION;
    func->fn_flags = KOVO_ACC_CALL_VIA_TRAMPOLINE | KOVO_ACC_PUBLIC | (is_static ? KOVO_ACC_STATIC : 0);
    func->opcodes = const_cast<kovo_op *>(&g_trampolineOp);
    func->last = 1;
    func->prototype = fbc;
    func->scope = fbc->common.scope;
    const bool user = fbc->type == KOVO_USER_FUNCTION;
    // Room for the magic method's variables and the two arguments it is called with.
    func->T = user ? uint32_t(fbc->op_array.last_var) + fbc->op_array.T + 2 : 2;
    func->filename = user ? fbc->op_array.filename : kovo_empty_string();
    func->line_start = user ? fbc->op_array.line_start : 0;
    func->line_end = user ? fbc->op_array.line_end : 0;
    // The engine cuts a name at a NUL byte.
    const size_t len = strlen(method_name->val);
    func->function_name = len == method_name->len ? kovo_string_copy(method_name) : kovo_string_init(method_name->val, len, 0);
    return reinterpret_cast<kovo_function *>(func);
}

void kovo_free_trampoline(kovo_function *func)
{
    if (!func) {
        return;
    }
    if (func->common.function_name) {
        kovo_string_release(func->common.function_name);
    }
    efree(func);
}

void kovo_vm_stack_init()
{
    if (!g_page) {
        g_page = newPage(kPageSlots, nullptr);
    }
    g_page->top = g_page->data;
}

void kovo_vm_stack_destroy()
{
    if (!g_page) {
        return;
    }
    while (g_page->prev) {
        g_page = g_page->prev;
    }
    StackPage *p = g_page;
    while (p) {
        StackPage *next = p->next;
        free(p);
        p = next;
    }
    g_page = nullptr;
}

int kovo_set_user_opcode_handler(uint8_t opcode, kovo_user_opcode_handler_t handler)
{
    g_userHandlers[opcode] = handler;
    return KOVO_SUCCESS;
}

kovo_user_opcode_handler_t kovo_get_user_opcode_handler(uint8_t opcode)
{
    return g_userHandlers[opcode];
}

void execute_ex(kovo_execute_data *ex)
{
    const kovo_op_array *op = &ex->func->op_array;
    const kovo_op *end = op->opcodes + op->last;
    if (KovoRecord::recordCalls && op->function_name) {
        recordCall(ex, "call");
    }
    if (!ex->opline) {
        ex->opline = op->opcodes;
    }
    while (ex->opline < end) {
        const kovo_op *opline = ex->opline;
        uint8_t opcode = opline->opcode;
        kovo_user_opcode_handler_t uh = g_userHandlers[opcode];
        if (uh) {
            int r = uh(ex);
            if (r == KOVO_USER_OPCODE_CONTINUE || r == KOVO_USER_OPCODE_ENTER) {
                continue;
            }
            if (r == KOVO_USER_OPCODE_RETURN || r == KOVO_USER_OPCODE_LEAVE) {
                break;
            }
            if (r & KOVO_USER_OPCODE_DISPATCH_TO) {
                opcode = uint8_t(r & 0xff);
            }
        }
        bool leave = false;
        switch (opcode) {
        case KOVO_RETURN:
            if (ex->return_value) {
                kval *rv = ex->return_value;
                kovo_val_release(rv);
                passArgument(rv, &opline->op1);
            }
            leave = true;
            break;
        case KOVO_RECV_INIT: {
            uint32_t arg = uint32_t(KV_LVAL(&opline->op1));
            if (arg >= ex->num_args) {
                passArgument(KOVO_CALL_VAR_NUM(ex, arg), &opline->op2);
            }
            ex->opline++;
            break;
        }
        case KOVO_BEGIN_SILENCE: {
            kval *slot = KOVO_CALL_VAR_NUM(ex, opline->result_var);
            KVAL_LONG(slot, EG(error_reporting));
            EG(error_reporting) = 0;
            ex->opline++;
            break;
        }
        case KOVO_END_SILENCE: {
            kval *slot = KOVO_CALL_VAR_NUM(ex, opline->result_var);
            if (EG(error_reporting) == 0 && KV_IS_LONG(slot) && KV_LVAL(slot) != 0) {
                EG(error_reporting) = KV_LVAL(slot);
            }
            ex->opline++;
            break;
        }
        case KOVO_DO_FCALL:
            doCall(ex, opline);
            ex->opline++;
            break;
        case KOVO_ECHO:
            if (KV_IS_STRING(&opline->op1)) {
                php_output_write(KV_STRVAL(&opline->op1), KV_STRLEN(&opline->op1));
            }
            ex->opline++;
            break;
        case KOVO_THROW: {
            const kval *spec = &opline->op1;
            kval *cls = KV_IS_ARRAY(spec) ? kovo_hash_index_find(KV_ARR(spec), 0) : nullptr;
            kval *msg = KV_IS_ARRAY(spec) ? kovo_hash_index_find(KV_ARR(spec), 1) : nullptr;
            kval *code = KV_IS_ARRAY(spec) ? kovo_hash_index_find(KV_ARR(spec), 2) : nullptr;
            kovo_class_entry *ce = cls && KV_IS_STRING(cls) ? kovo_lookup_class(KV_STR(cls)) : nullptr;
            if (!ce && cls && KV_IS_STRING(cls)) {
                // Unknown classes thrown by scripts are user classes derived from the default one.
                ce = kovo_user_class(KV_STRVAL(cls), KV_STRLEN(cls), op->filename, opline->lineno);
                ce->parent = kovo_ce_exception;
            }
            kovo_throw_exception(ce ? ce : kovo_ce_exception, msg && KV_IS_STRING(msg) ? KV_STRVAL(msg) : "",
                                 code ? kovo_val_get_long(code) : 0);
            ex->opline++;
            break;
        }
        case KOVO_CATCH:
            // Reached without an exception: skip the handler.
            ex->opline = op->opcodes + opline->extended_value;
            break;
        case KOVO_JMP:
            ex->opline = op->opcodes + KV_LVAL(&opline->op1);
            break;
        case KOVO_EXIT:
            doExit(opline);
            kovo_bailout();
        case KOVO_CALL_TRAMPOLINE:
            callTrampoline(ex);
            EG(current_execute_data) = ex->prev_execute_data;
            return;
        case KOVO_INCLUDE_OR_EVAL:
        case KOVO_HOST_OP:
            // Includes are compiled and run by the host (it owns the scripts).
            if (kovo_host_op_handler) {
                kovo_host_op_handler(ex, opline);
            }
            ex->opline++;
            break;
        default:
            ex->opline++;
            break;
        }
        if (leave) {
            if (KovoRecord::recordCalls && op->function_name) {
                recordReturn(ex, ex->return_value);
            }
            break;
        }
        if (EG(exception)) {
            uint32_t at = uint32_t(opline - op->opcodes);
            if (!findHandler(ex, at)) {
                break;
            }
        }
    }
    EG(current_execute_data) = ex->prev_execute_data;
}

void execute_internal(kovo_execute_data *ex, kval *return_value)
{
    if (KovoRecord::recordCalls) {
        recordCall(ex, "icall");
    }
    ex->func->internal_function.handler(ex, return_value);
    if (KovoRecord::recordCalls) {
        recordReturn(ex, return_value);
    }
}

namespace {
// Runaway recursion ends the request instead of the process.
const int kMaxCallDepth = 2000;
int g_callDepth = 0;

} // namespace

void kovo_reset_call_depth()
{
    g_callDepth = 0;
}

int kovo_call_known_function(kovo_function *fn, kovo_object *object, kovo_class_entry *called_scope, kval *retval,
                             uint32_t param_count, kval *params, kovo_bool result_used)
{
    if (g_callDepth >= kMaxCallDepth) {
        kovo_error(E_ERROR, "Maximum call depth of %d reached, aborting", kMaxCallDepth);
        return KOVO_FAILURE;
    }
    g_callDepth++;
    bool user = fn->type == KOVO_USER_FUNCTION;
    // A trampoline's arguments stay where they were passed, before its room.
    bool trampoline = (fn->common.fn_flags & KOVO_ACC_CALL_VIA_TRAMPOLINE) != 0;
    uint32_t declared = user && !trampoline ? fn->op_array.num_args : 0;
    uint32_t extra = user && !trampoline && param_count > declared ? param_count - declared : 0;
    uint32_t vars = trampoline ? fn->op_array.T + param_count
                    : user     ? uint32_t(fn->op_array.last_var) + fn->op_array.T + extra
                               : param_count;
    kovo_execute_data *call = reinterpret_cast<kovo_execute_data *>(stackAlloc(size_t(KOVO_CALL_FRAME_SLOT) + vars));
    call->opline = user ? fn->op_array.opcodes : nullptr;
    call->call = nullptr;
    call->func = fn;
    call->prev_execute_data = EG(current_execute_data);
    call->symbol_table = nullptr;
    call->num_args = param_count;
    call->call_info = KOVO_CALL_FUNCTION | (extra ? KOVO_CALL_FREE_EXTRA_ARGS : 0);
    if (object) {
        KVAL_OBJ(&call->This, object);
        object->gc.refcount++;
        call->call_info |= KOVO_CALL_HAS_THIS | KOVO_CALL_RELEASE_THIS;
    } else {
        KVAL_UNDEF(&call->This);
        call->This.value.ce = called_scope;
    }
    kval *slots = KOVO_CALL_VAR_NUM(call, 0);
    if (trampoline) {
        for (uint32_t i = 0; i < vars; i++) {
            if (i < param_count) {
                passArgument(slots + i, params + i);
            } else {
                KVAL_UNDEF(slots + i);
            }
        }
        call->return_value = result_used ? retval : nullptr;
        EG(current_execute_data) = call;
        kovo_execute_ex(call);
    } else if (user) {
        uint32_t i = 0;
        for (; i < param_count && i < declared; i++) {
            passArgument(slots + i, params + i);
        }
        for (uint32_t j = i; j < uint32_t(fn->op_array.last_var) + fn->op_array.T; j++) {
            KVAL_UNDEF(slots + j);
        }
        for (uint32_t k = 0; k < extra; k++) {
            passArgument(slots + fn->op_array.last_var + fn->op_array.T + k, params + declared + k);
        }
        call->return_value = result_used ? retval : nullptr;
        EG(current_execute_data) = call;
        kovo_execute_ex(call);
    } else {
        const kovo_internal_arg_info *info = static_cast<const kovo_internal_arg_info *>(fn->common.arg_info);
        for (uint32_t i = 0; i < param_count; i++) {
            passArgument(slots + i, params + i);
            if (info && i < fn->common.num_args && info[i].pass_by_reference) {
                // The function assigns through it (the caller's own reference when it passed one).
                kovo_val_make_ref(slots + i);
            }
        }
        call->return_value = retval;
        if (KV_IS_UNDEF(retval)) {
            KVAL_NULL(retval);
        }
        EG(current_execute_data) = call;
        if (kovo_execute_internal) {
            kovo_execute_internal(call, retval);
        } else {
            execute_internal(call, retval);
        }
    }
    EG(current_execute_data) = call->prev_execute_data;
    if (call->symbol_table) {
        // Built for an extension (kovo_rebuild_symbol_table): it points into the slots.
        kovo_hash_destroy(call->symbol_table);
        efree(call->symbol_table);
    }
    releaseSlots(slots, vars);
    if (call->call_info & KOVO_CALL_RELEASE_THIS) {
        kovo_val_release(&call->This);
    }
    stackFree(reinterpret_cast<kval *>(call));
    g_callDepth--;
    return KOVO_SUCCESS;
}

static void executeCode(kovo_op_array *op_array, kval *retval, uint32_t callInfo);

void kovo_execute_script(kovo_op_array *op_array, kval *retval)
{
    executeCode(op_array, retval, KOVO_CALL_CODE | KOVO_CALL_TOP | KOVO_CALL_HAS_SYMBOL_TABLE);
}

void kovo_execute(kovo_op_array *op_array, kval *retval)
{
    executeCode(op_array, retval, KOVO_CALL_CODE | KOVO_CALL_NESTED | KOVO_CALL_HAS_SYMBOL_TABLE);
}

static void executeCode(kovo_op_array *op_array, kval *retval, uint32_t callInfo)
{
    uint32_t vars = uint32_t(op_array->last_var) + op_array->T;
    kovo_execute_data *frame = reinterpret_cast<kovo_execute_data *>(stackAlloc(size_t(KOVO_CALL_FRAME_SLOT) + vars));
    frame->opline = op_array->opcodes;
    frame->call = nullptr;
    frame->func = reinterpret_cast<kovo_function *>(op_array);
    frame->prev_execute_data = EG(current_execute_data);
    frame->symbol_table = &EG(symbol_table);
    frame->num_args = 0;
    frame->call_info = callInfo;
    KVAL_UNDEF(&frame->This);
    frame->This.value.ce = nullptr;
    frame->return_value = retval;
    kval *slots = KOVO_CALL_VAR_NUM(frame, 0);
    for (uint32_t i = 0; i < vars; i++) {
        KVAL_UNDEF(slots + i);
    }
    EG(current_execute_data) = frame;
    kovo_execute_ex(frame);
    EG(current_execute_data) = frame->prev_execute_data;
    releaseSlots(slots, vars);
    stackFree(reinterpret_cast<kval *>(frame));
}

kovo_bool kovo_is_executing(void)
{
    return EG(current_execute_data) != nullptr;
}

const char *get_active_function_name(void)
{
    kovo_execute_data *ex = EG(current_execute_data);
    if (!ex || !ex->func) {
        return nullptr;
    }
    kovo_function *f = ex->func;
    if (f->type == KOVO_USER_FUNCTION) {
        return f->common.function_name ? f->common.function_name->val : "main";
    }
    if (f->type == KOVO_INTERNAL_FUNCTION) {
        return f->common.function_name->val;
    }
    return nullptr;
}

const char *get_active_class_name(const char **space)
{
    kovo_execute_data *ex = EG(current_execute_data);
    if (!ex || !ex->func || !ex->func->common.scope) {
        if (space) {
            *space = "";
        }
        return "";
    }
    if (space) {
        *space = "::";
    }
    return ex->func->common.scope->name->val;
}

kovo_string *kovo_get_executed_filename_ex(void)
{
    kovo_execute_data *ex = EG(current_execute_data);
    while (ex && (!ex->func || ex->func->type != KOVO_USER_FUNCTION)) {
        ex = ex->prev_execute_data;
    }
    return ex ? ex->func->op_array.filename : nullptr;
}

const char *kovo_get_executed_filename(void)
{
    kovo_string *f = kovo_get_executed_filename_ex();
    return f ? f->val : "[no active file]";
}

uint32_t kovo_get_executed_lineno(void)
{
    kovo_execute_data *ex = EG(current_execute_data);
    while (ex && (!ex->func || ex->func->type != KOVO_USER_FUNCTION)) {
        ex = ex->prev_execute_data;
    }
    if (!ex) {
        return 0;
    }
    if (ex->opline && ex->opline < ex->func->op_array.opcodes + ex->func->op_array.last) {
        return ex->opline->lineno;
    }
    return ex->func->op_array.line_start;
}

kovo_function *kovo_hash_find_function(kovo_hash_table *function_table, const char *name, size_t len)
{
    return findFunction(function_table ? function_table : EG(function_table), name, len);
}

kovo_bool kovo_function_exists(const char *name, size_t len)
{
    return findFunction(EG(function_table), name, len) != nullptr;
}

static kovo_function *findCallable(kval *callable, kovo_object *object, kovo_object **objOut, kovo_class_entry **scopeOut);

// A method the class lacks is reached through __call (__callStatic without an
// object) when the class has one; the caller frees such a trampoline.
static kovo_function *resolveCallable(kval *callable, kovo_object *object, kovo_object **objOut, kovo_class_entry **scopeOut)
{
    kovo_function *fn = findCallable(callable, object, objOut, scopeOut);
    if (fn || !*scopeOut) {
        return fn;
    }
    kval *c = kovo_val_deref(callable);
    kval *method = KV_IS_ARRAY(c) && KV_ARR(c)->count == 2 ? kovo_hash_index_find(KV_ARR(c), 1) : c;
    if (!method || !KV_IS_STRING(kovo_val_deref(method))) {
        return nullptr;
    }
    kovo_string *name = KV_STR(kovo_val_deref(method));
    const char *sep = static_cast<const char *>(memmem(name->val, name->len, "::", 2));
    kovo_string *shortName = sep ? kovo_string_init(sep + 2, name->len - size_t(sep + 2 - name->val), 0) : kovo_string_copy(name);
    fn = kovo_get_call_trampoline_func(*scopeOut, shortName, *objOut == nullptr);
    kovo_string_release(shortName);
    return fn;
}

static kovo_function *findCallable(kval *callable, kovo_object *object, kovo_object **objOut, kovo_class_entry **scopeOut)
{
    *objOut = object;
    *scopeOut = object ? object->ce : nullptr;
    callable = kovo_val_deref(callable);
    if (KV_IS_OBJECT(callable)) {
        // A closure calls its own function.
        kovo_function *fn = kovo_get_closure_method_def(callable);
        if (fn) {
            *objOut = nullptr;
            *scopeOut = fn->common.scope;
        }
        return fn;
    }
    if (KV_IS_STRING(callable)) {
        const char *name = KV_STRVAL(callable);
        size_t len = KV_STRLEN(callable);
        const char *sep = static_cast<const char *>(memmem(name, len, "::", 2));
        if (sep) {
            kovo_class_entry *ce = kovo_lookup_class_str(name, size_t(sep - name));
            if (!ce) {
                return nullptr;
            }
            *scopeOut = ce;
            return findMethod(ce, sep + 2, len - size_t(sep - name) - 2);
        }
        if (object) {
            return findMethod(object->ce, name, len);
        }
        return findFunction(EG(function_table), name, len);
    }
    if (KV_IS_ARRAY(callable) && KV_ARR(callable)->count == 2) {
        kval *target = kovo_hash_index_find(KV_ARR(callable), 0);
        kval *method = kovo_hash_index_find(KV_ARR(callable), 1);
        if (!target || !method || !KV_IS_STRING(kovo_val_deref(method))) {
            return nullptr;
        }
        target = kovo_val_deref(target);
        method = kovo_val_deref(method);
        if (KV_IS_OBJECT(target)) {
            *objOut = KV_OBJ(target);
            *scopeOut = KV_OBJCE(target);
        } else if (KV_IS_STRING(target)) {
            *scopeOut = kovo_lookup_class(KV_STR(target));
            *objOut = nullptr;
        }
        return *scopeOut ? findMethod(*scopeOut, KV_STRVAL(method), KV_STRLEN(method)) : nullptr;
    }
    return nullptr;
}

kovo_bool kovo_is_callable(kval *callable, uint32_t, kovo_string **callable_name)
{
    kovo_object *obj;
    kovo_class_entry *scope;
    kval *c = kovo_val_deref(callable);
    if (callable_name) {
        *callable_name = KV_IS_STRING(c) ? kovo_string_copy(KV_STR(c)) : kovo_string_init("Array", 5, 0);
    }
    if (KV_IS_OBJECT(c)) {
        return KV_OBJCE(c) == kovo_ce_closure;
    }
    kovo_function *fn = resolveCallable(c, nullptr, &obj, &scope);
    if (fn && (fn->common.fn_flags & KOVO_ACC_CALL_VIA_TRAMPOLINE)) {
        kovo_free_trampoline(fn);
    }
    return fn != nullptr;
}

int _call_user_function_ex(kval *object, kval *function_name, kval *retval_ptr, uint32_t param_count, kval params[], int)
{
    kovo_object *obj = nullptr;
    kovo_class_entry *scope = nullptr;
    kovo_function *fn = resolveCallable(function_name, object && KV_IS_OBJECT(object) ? KV_OBJ(object) : nullptr, &obj, &scope);
    if (!fn) {
        kval *n = kovo_val_deref(function_name);
        const char *text = KV_IS_STRING(n) ? KV_STRVAL(n) : KV_IS_OBJECT(n) ? "Object" : "Array";
        kovo_error(E_WARNING, "Invalid callback %s, function '%s' not found or invalid function name", text, text);
        KVAL_UNDEF(retval_ptr);
        return KOVO_FAILURE;
    }
    KVAL_UNDEF(retval_ptr);
    int result = kovo_call_known_function(fn, obj, scope, retval_ptr, param_count, params, 1);
    if (fn->common.fn_flags & KOVO_ACC_CALL_VIA_TRAMPOLINE) {
        kovo_free_trampoline(fn);
    }
    return result;
}

int kovo_call_function(kovo_fcall_info *fci, kovo_fcall_info_cache *fci_cache)
{
    if (fci_cache && fci_cache->initialized && fci_cache->function_handler) {
        KVAL_UNDEF(fci->retval);
        return kovo_call_known_function(fci_cache->function_handler, fci_cache->object, fci_cache->called_scope,
                                        fci->retval, fci->param_count, fci->params, 1);
    }
    kval obj;
    KVAL_UNDEF(&obj);
    if (fci->object) {
        KVAL_OBJ(&obj, fci->object);
    }
    return _call_user_function_ex(fci->object ? &obj : nullptr, &fci->function_name, fci->retval, fci->param_count,
                                  fci->params, fci->no_separation);
}

kovo_class_entry *kovo_root_class(kovo_class_entry *ce)
{
    while (ce && ce->parent) {
        ce = ce->parent;
    }
    return ce;
}

int kovo_call_method(kval *object, kovo_class_entry *scope, const char *name, size_t len, kval *retval,
                     uint32_t param_count, kval *params)
{
    KVAL_UNDEF(retval);
    if (!object || !KV_IS_OBJECT(object)) {
        kovo_error(E_WARNING, "Call to a member function %s() on a non-object", name);
        return KOVO_FAILURE;
    }
    kovo_class_entry *ce = scope ? scope : KV_OBJCE(object);
    kovo_function *fn = findMethod(ce, name, len);
    if (!fn) {
        kovo_error(E_WARNING, "Call to undefined method %s::%s()", ce->name->val, name);
        return KOVO_FAILURE;
    }
    return kovo_call_known_function(fn, KV_OBJ(object), ce, retval, param_count, params, 1);
}

kovo_hash_table *kovo_rebuild_symbol_table(void)
{
    kovo_execute_data *ex = EG(current_execute_data);
    while (ex && (!ex->func || ex->func->type != KOVO_USER_FUNCTION)) {
        ex = ex->prev_execute_data;
    }
    if (!ex || (ex->call_info & KOVO_CALL_CODE)) {
        return &EG(symbol_table);
    }
    if (ex->symbol_table) {
        return ex->symbol_table;
    }
    const kovo_op_array *op = &ex->func->op_array;
    kovo_hash_table *ht = static_cast<kovo_hash_table *>(emalloc(sizeof(kovo_hash_table)));
    kovo_hash_init(ht, uint32_t(op->last_var), nullptr, 0);
    for (int i = 0; i < op->last_var; i++) {
        if (op->vars && op->vars[i]) {
            kval v;
            KVAL_INDIRECT(&v, KOVO_CALL_VAR_NUM(ex, i));
            kovo_hash_str_update(ht, op->vars[i]->val, op->vars[i]->len, &v);
        }
    }
    ex->symbol_table = ht;
    ex->call_info |= KOVO_CALL_HAS_SYMBOL_TABLE;
    return ht;
}

kovo_op_array *kovo_new_op_array(kovo_string *filename, kovo_string *function_name, uint32_t opcode_count)
{
    kovo_op_array *op = static_cast<kovo_op_array *>(calloc(1, sizeof(kovo_op_array)));
    op->type = KOVO_USER_FUNCTION;
    op->filename = filename ? kovo_string_init_interned(filename->val, filename->len, 1) : nullptr;
    op->function_name = function_name ? kovo_string_init_interned(function_name->val, function_name->len, 1) : nullptr;
    op->last = opcode_count;
    op->opcodes = static_cast<kovo_op *>(calloc(opcode_count ? opcode_count : 1, sizeof(kovo_op)));
    op->refcount = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
    *op->refcount = 1;
    for (kovo_llist_element *e = kovo_extensions.head; e; e = e->next) {
        kovo_extension *ext = reinterpret_cast<kovo_extension *>(e->data);
        if (ext->op_array_ctor) {
            ext->op_array_ctor(op);
        }
    }
    return op;
}

void kovo_op_array_compiled(kovo_op_array *op_array)
{
    for (kovo_llist_element *e = kovo_extensions.head; e; e = e->next) {
        kovo_extension *ext = reinterpret_cast<kovo_extension *>(e->data);
        if (ext->op_array_handler) {
            ext->op_array_handler(op_array);
        }
    }
}

kovo_op_array *(*kovo_host_compile)(const char *text, size_t len, const char *filename, int type) = nullptr;
void (*kovo_host_op_array_dtor)(kovo_op_array *op_array) = nullptr;

namespace {
const char *includeKindName(int type)
{
    switch (type) {
    case KOVO_INCLUDE_ONCE: return "include_once";
    case KOVO_REQUIRE: return "require";
    case KOVO_REQUIRE_ONCE: return "require_once";
    default: return "include";
    }
}
} // namespace

kovo_op_array *compile_file(kovo_file_handle *file_handle, int type)
{
    const char *name = file_handle && file_handle->filename ? file_handle->filename : "";
    FILE *fp = file_handle && file_handle->type == KOVO_HANDLE_FP ? file_handle->handle.fp : nullptr;
    // A file by name opens through the stream wrappers, marked as an include.
    php_stream *stream = fp ? nullptr : php_stream_open_wrapper(name, "rb", STREAM_OPEN_FOR_INCLUDE, nullptr);
    if ((!fp && !stream) || !kovo_host_compile) {
        const char *kind = includeKindName(type);
        if (stream) {
            php_stream_close(stream);
        }
        kovo_error(E_WARNING, "%s(%s): failed to open stream: No such file or directory", kind, name);
        if (type & (KOVO_REQUIRE | KOVO_REQUIRE_ONCE)) {
            kovo_error(E_COMPILE_ERROR, "%s(): Failed opening required '%s' (include_path='.:/usr/share/php')", kind, name);
        } else {
            kovo_error(E_WARNING, "%s(): Failed opening '%s' for inclusion (include_path='.:/usr/share/php')", kind, name);
        }
        return nullptr;
    }
    // Read whole first, into request memory: a fatal compile error jumps out of the compiler.
    size_t len = 0, cap = 8192;
    char *text = static_cast<char *>(emalloc(cap));
    size_t n;
    while ((n = fp ? fread(text + len, 1, cap - len, fp) : php_stream_read(stream, text + len, cap - len)) > 0) {
        len += n;
        if (len == cap) {
            cap *= 2;
            text = static_cast<char *>(erealloc(text, cap));
        }
    }
    if (stream) {
        php_stream_close(stream);
    }
    kovo_op_array *op = kovo_host_compile(text, len, name, type);
    efree(text);
    if (op && file_handle && !file_handle->opened_path) {
        file_handle->opened_path = kovo_string_init(name, strlen(name), 0);
    }
    return op;
}

kovo_compile_file_t kovo_compile_file = compile_file;

void kovo_destroy_op_array(kovo_op_array *op)
{
    if (!op) {
        return;
    }
    if (op->host_data && kovo_host_op_array_dtor) {
        kovo_host_op_array_dtor(op);
    }
    for (kovo_llist_element *e = kovo_extensions.head; e; e = e->next) {
        kovo_extension *ext = reinterpret_cast<kovo_extension *>(e->data);
        if (ext->op_array_dtor) {
            ext->op_array_dtor(op);
        }
    }
    for (uint32_t i = 0; i < op->last; i++) {
        kovo_val_release(&op->opcodes[i].op1);
        kovo_val_release(&op->opcodes[i].op2);
    }
    free(op->opcodes);
    free(op->try_catch_array);
    free(op->vars);
    free(op->arg_info);
    free(op->refcount);
    free(op);
}

/* Auto-globals. */

namespace {
struct AutoGlobal {
    kovo_auto_global_callback callback;
    kovo_bool jit;
    kovo_bool armed;
};
kovo_hash_table g_autoGlobals;
bool g_autoGlobalsInit = false;

void autoGlobalDtor(kval *v)
{
    free(v->value.ptr);
}
} // namespace

int kovo_register_auto_global(kovo_string *name, kovo_bool jit, kovo_auto_global_callback cb)
{
    if (!g_autoGlobalsInit) {
        kovo_hash_init(&g_autoGlobals, 16, autoGlobalDtor, 1);
        g_autoGlobalsInit = true;
    }
    AutoGlobal *ag = static_cast<AutoGlobal *>(malloc(sizeof(AutoGlobal)));
    ag->callback = cb;
    ag->jit = jit;
    ag->armed = 0;
    if (!kovo_hash_add_ptr(&g_autoGlobals, name, ag)) {
        free(ag);
        return KOVO_FAILURE;
    }
    return KOVO_SUCCESS;
}

kovo_bool kovo_is_auto_global_str(const char *name, size_t len)
{
    if (!g_autoGlobalsInit) {
        return 0;
    }
    AutoGlobal *ag = static_cast<AutoGlobal *>(kovo_hash_str_find_ptr(&g_autoGlobals, name, len));
    if (!ag) {
        return 0;
    }
    if (ag->armed) {
        kovo_string *n = kovo_string_init(name, len, 0);
        ag->armed = ag->callback ? ag->callback(n) : 0;
        kovo_string_release(n);
    }
    return 1;
}

kovo_bool kovo_is_auto_global(kovo_string *name)
{
    return kovo_is_auto_global_str(name->val, name->len);
}

void kovo_activate_auto_globals(void)
{
    if (!g_autoGlobalsInit) {
        return;
    }
    for (uint32_t i = 0; i < g_autoGlobals.used; i++) {
        kovo_bucket *b = g_autoGlobals.buckets + i;
        if (KV_IS_UNDEF(&b->val)) {
            continue;
        }
        AutoGlobal *ag = static_cast<AutoGlobal *>(b->val.value.ptr);
        if (ag->jit) {
            ag->armed = 1;
        } else if (ag->callback) {
            ag->armed = ag->callback(b->key);
        } else {
            ag->armed = 0;
        }
    }
}

void kovo_auto_globals_shutdown()
{
    if (g_autoGlobalsInit) {
        kovo_hash_destroy(&g_autoGlobals);
        g_autoGlobalsInit = false;
    }
}
