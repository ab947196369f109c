// Output buffers: a stack of buffers, each with an optional handler, between
// what the script writes and the SAPI's writer.

#include "kovo_internal.h"

#include <string.h>

#include <vector>

namespace {

struct Buffer {
    std::string name;
    php_output_handler_func_t handler = nullptr;
    kval user;          // a PHP callable, or undef
    size_t chunk = 0;
    int flags = 0;
    bool started = false; // the handler saw its START call
    bool running = false;
    std::string data;
};

std::vector<Buffer *> g_stack;
Buffer *g_running = nullptr; // whose handler runs now

void writeOut(size_t level, const char *str, size_t len);

// Runs the buffer's handler on its bytes with `mode` and returns what it gives.
std::string handle(Buffer *b, int mode)
{
    std::string in;
    in.swap(b->data);
    if (!b->started) {
        mode |= PHP_OUTPUT_HANDLER_START;
        b->started = true;
    }
    if (b->running || (!b->handler && KV_IS_UNDEF(&b->user))) {
        return in; // a handler that writes while it runs, or no handler at all
    }
    Buffer *outer = g_running;
    g_running = b;
    b->running = true;
    std::string out = in;
    if (b->handler) {
        char *handled = nullptr;
        size_t handledLen = 0;
        b->handler(&in[0], in.size(), &handled, &handledLen, mode);
        if (handled) {
            out.assign(handled, handledLen);
            efree(handled);
        }
    } else {
        kval args[2];
        KVAL_STRINGL(&args[0], in.data(), in.size());
        KVAL_LONG(&args[1], mode);
        kval rv;
        KVAL_UNDEF(&rv);
        if (_call_user_function_ex(nullptr, &b->user, &rv, 2, args, 0) == KOVO_SUCCESS && !KV_IS_FALSE(&rv)) {
            if (KV_IS_STRING(&rv)) {
                out.assign(KV_STRVAL(&rv), KV_STRLEN(&rv));
            } else if (!KV_IS_UNDEF(&rv) && !KV_IS_NULL(&rv)) {
                kovo_string *t = kovo_val_get_string(&rv);
                out.assign(t->val, t->len);
                kovo_string_release(t);
            }
        }
        kovo_val_release(&rv);
        kovo_val_release(&args[0]);
    }
    b->running = false;
    g_running = outer;
    return out;
}

void writeOut(size_t level, const char *str, size_t len)
{
    if (level == 0) {
        // As the engine: nothing written sends no headers, so a module's
        // request end can still set them.
        if (len == 0) {
            return;
        }
        if (!SG(headers_sent)) {
            sapi_send_headers();
        }
        if (sapi_module.ub_write) {
            sapi_module.ub_write(str, len);
        }
        return;
    }
    Buffer *b = g_stack[level - 1];
    b->data.append(str, len);
    if (b->chunk > 0 && b->data.size() >= b->chunk && !b->running) {
        std::string out = handle(b, PHP_OUTPUT_HANDLER_WRITE);
        writeOut(level - 1, out.data(), out.size());
    }
}

void destroy(Buffer *b)
{
    kovo_val_release(&b->user);
    delete b;
}

int push(Buffer *b)
{
    g_stack.push_back(b);
    return KOVO_SUCCESS;
}

// Ends the innermost buffer, passing its output on or dropping it.
int pop(bool pass)
{
    if (g_stack.empty()) {
        return KOVO_FAILURE;
    }
    Buffer *b = g_stack.back();
    if (b->running) {
        return KOVO_FAILURE;
    }
    std::string out = handle(b, PHP_OUTPUT_HANDLER_FINAL | (pass ? 0 : PHP_OUTPUT_HANDLER_CLEAN));
    g_stack.pop_back();
    if (pass) {
        writeOut(g_stack.size(), out.data(), out.size());
    }
    destroy(b);
    return KOVO_SUCCESS;
}

} // namespace

size_t php_output_write(const char *str, size_t len)
{
    writeOut(g_stack.size(), str, len);
    return len;
}

int php_output_start_internal(const char *name, size_t name_len, php_output_handler_func_t handler, size_t chunk_size, int flags)
{
    Buffer *b = new Buffer;
    b->name.assign(name ? name : "default output handler", name ? name_len : 22);
    b->handler = handler;
    KVAL_UNDEF(&b->user);
    b->chunk = chunk_size;
    b->flags = flags;
    return push(b);
}

int php_output_start_default(void)
{
    return php_output_start_internal(nullptr, 0, nullptr, 0, PHP_OUTPUT_HANDLER_STDFLAGS);
}

int php_output_start_user(kval *output_handler, size_t chunk_size, int flags)
{
    if (!output_handler || KV_IS_NULL(output_handler)) {
        return php_output_start_default();
    }
    if (!kovo_is_callable(output_handler, 0, nullptr)) {
        kovo_error(E_WARNING, "ob_start(): no array or string given");
        return KOVO_FAILURE;
    }
    Buffer *b = new Buffer;
    kval *h = kovo_val_deref(output_handler);
    b->name = KV_IS_STRING(h) ? std::string(KV_STRVAL(h), KV_STRLEN(h)) : std::string(KV_IS_OBJECT(h) ? "Closure::__invoke" : "???");
    kovo_val_copy(&b->user, h);
    b->chunk = chunk_size;
    b->flags = flags;
    return push(b);
}

int php_output_get_level(void)
{
    return int(g_stack.size());
}

int php_output_get_length(kval *p)
{
    if (g_stack.empty()) {
        KVAL_FALSE(p);
        return KOVO_FAILURE;
    }
    KVAL_LONG(p, kovo_long(g_stack.back()->data.size()));
    return KOVO_SUCCESS;
}

int php_output_get_contents(kval *p)
{
    if (g_stack.empty()) {
        KVAL_FALSE(p);
        return KOVO_FAILURE;
    }
    KVAL_STRINGL(p, g_stack.back()->data.data(), g_stack.back()->data.size());
    return KOVO_SUCCESS;
}

int php_output_end(void)
{
    return pop(true);
}

int php_output_discard(void)
{
    return pop(false);
}

int php_output_flush(void)
{
    if (g_stack.empty() || g_stack.back()->running) {
        return KOVO_FAILURE;
    }
    Buffer *b = g_stack.back();
    std::string out = handle(b, PHP_OUTPUT_HANDLER_FLUSH);
    writeOut(g_stack.size() - 1, out.data(), out.size());
    return KOVO_SUCCESS;
}

int php_output_clean(void)
{
    if (g_stack.empty() || g_stack.back()->running) {
        return KOVO_FAILURE;
    }
    handle(g_stack.back(), PHP_OUTPUT_HANDLER_CLEAN);
    return KOVO_SUCCESS;
}

void php_output_end_all(void)
{
    while (!g_stack.empty() && pop(true) == KOVO_SUCCESS) {
    }
}

void php_output_discard_all(void)
{
    while (!g_stack.empty() && pop(false) == KOVO_SUCCESS) {
    }
}

int php_output_handler_hook(int type, void *arg)
{
    Buffer *b = g_running ? g_running : g_stack.empty() ? nullptr : g_stack.back();
    if (!b) {
        return KOVO_FAILURE;
    }
    switch (type) {
    case PHP_OUTPUT_HANDLER_HOOK_GET_LEVEL:
        for (size_t i = 0; i < g_stack.size(); i++) {
            if (g_stack[i] == b) {
                *static_cast<int *>(arg) = int(i);
            }
        }
        return KOVO_SUCCESS;
    case PHP_OUTPUT_HANDLER_HOOK_GET_FLAGS:
        *static_cast<int *>(arg) = b->flags;
        return KOVO_SUCCESS;
    default:
        return KOVO_FAILURE;
    }
}

void php_output_get_handler_names(kval *out)
{
    kovo_array_init(out);
    for (Buffer *b : g_stack) {
        kovo_add_next_index_stringl(out, b->name.data(), b->name.size());
    }
}

void kovo_output_deactivate()
{
    // Buffers a bailout left behind, dropped without their handlers.
    for (Buffer *b : g_stack) {
        destroy(b);
    }
    g_stack.clear();
    g_running = nullptr;
}
