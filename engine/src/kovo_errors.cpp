// Raising errors, the engine's own error callback and the bailout.

#include "kovo_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

kovo_error_cb_t kovo_error_cb = kovo_default_error_cb;

namespace {

void errorLocation(const char **file, uint32_t *line)
{
    *file = nullptr;
    *line = 0;
    if (CG(in_compilation) && CG(compiled_filename)) {
        *file = CG(compiled_filename)->val;
        *line = CG(lineno);
        return;
    }
    if (kovo_is_executing()) {
        kovo_string *f = kovo_get_executed_filename_ex();
        if (f) {
            *file = f->val;
            *line = kovo_get_executed_lineno();
        }
    }
}

// Everything with C++ objects happens here, so that nothing is alive when
// the caller jumps to the bailout target.
void reportError(int type, const char *file, uint32_t line, const char *message)
{
    bool shown = core_globals.display_errors && (EG(error_reporting) & type);
    QJsonObject e{{"ev", "error"},
                  {"type", type},
                  {"message", QString::fromUtf8(message)},
                  {"file", QString::fromUtf8(file)},
                  {"line", qint64(line)}};
    if (!(EG(error_reporting) & type)) {
        e.insert("reported", false);
    }
    KovoRecord::add(e);
    if (shown) {
        char *text = nullptr;
        int n = asprintf(&text, "\n%s: %s in %s on line %u\n", kovo_error_type_name(type), message, file, line);
        if (n > 0) {
            php_output_write(text, size_t(n));
        }
        free(text);
    }
}

} // namespace

const char *kovo_error_type_name(int type)
{
    switch (type) {
    case E_ERROR:
    case E_CORE_ERROR:
    case E_COMPILE_ERROR:
    case E_USER_ERROR:
        return "Fatal error";
    case E_RECOVERABLE_ERROR:
        return "Recoverable fatal error";
    case E_WARNING:
    case E_CORE_WARNING:
    case E_COMPILE_WARNING:
    case E_USER_WARNING:
        return "Warning";
    case E_PARSE:
        return "Parse error";
    case E_NOTICE:
    case E_USER_NOTICE:
        return "Notice";
    case E_STRICT:
        return "Strict Standards";
    case E_DEPRECATED:
    case E_USER_DEPRECATED:
        return "Deprecated";
    default:
        return "Unknown error";
    }
}

void kovo_default_error_cb(int type, const char *error_filename, const uint32_t error_lineno, const char *format,
                           va_list args)
{
    char message[8192];
    {
        // Gone before a fatal error jumps to the bailout target.
        std::string text = kovo_format_v(format, args);
        snprintf(message, sizeof message, "%s", text.c_str());
    }
    reportError(type, error_filename ? error_filename : "Unknown", error_lineno, message);
    if (type & E_FATAL_ERRORS) {
        EG(exit_status) = 255;
        if (!SG(headers_sent) && SG(sapi_headers).http_response_code == 200) {
            SG(sapi_headers).http_response_code = 500;
        }
        kovo_bailout();
    }
}

// The script's own error handler takes the errors it may handle (never the
// fatal and start-up ones), whatever error_reporting says; its false result
// lets the engine report the error too.
static bool userHandlerTook(int type, const char *file, uint32_t line, const char *format, va_list args)
{
    static bool running = false;
    const int unhandled = E_ERROR | E_PARSE | E_CORE_ERROR | E_CORE_WARNING | E_COMPILE_ERROR | E_COMPILE_WARNING;
    if (running || KV_IS_UNDEF(&EG(user_error_handler)) || (type & unhandled) || !EG(active)
        || !(type & EG(user_error_handler_error_reporting))) {
        return false;
    }
    va_list copy;
    va_copy(copy, args);
    std::string text = kovo_format_v(format, copy);
    va_end(copy);
    kval params[4];
    KVAL_LONG(&params[0], type);
    KVAL_STRINGL(&params[1], text.data(), text.size());
    KVAL_STRING(&params[2], file);
    KVAL_LONG(&params[3], kovo_long(line));
    kval handler;
    kovo_val_copy(&handler, &EG(user_error_handler));
    kval rv;
    KVAL_UNDEF(&rv);
    running = true;
    int called = _call_user_function_ex(nullptr, &handler, &rv, 4, params, 0);
    running = false;
    bool took = called == KOVO_SUCCESS && !KV_IS_FALSE(&rv);
    kovo_val_release(&rv);
    kovo_val_release(&handler);
    for (kval& p : params) {
        kovo_val_release(&p);
    }
    return took;
}

static void raise(int type, const char *file, uint32_t line, const char *format, va_list args)
{
    if (!file) {
        file = "Unknown";
    }
    if (userHandlerTook(type, file, line, format, args)) {
        return;
    }
    kovo_error_cb(type, file, line, format, args);
}

static void raiseHere(int type, const char *format, va_list args)
{
    const char *file;
    uint32_t line;
    errorLocation(&file, &line);
    raise(type, file, line, format, args);
}

void kovo_error(int type, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    raiseHere(type, format, args);
    va_end(args);
}

void kovo_error_at(int type, const char *filename, uint32_t lineno, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    raise(type, filename, lineno, format, args);
    va_end(args);
}

void kovo_error_noreturn(int type, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    raiseHere(type, format, args);
    va_end(args);
    kovo_bailout();
}

sigjmp_buf *kovo_get_bailout(void)
{
    return EG(bailout);
}

void kovo_set_bailout(sigjmp_buf *target)
{
    EG(bailout) = target;
}

void kovo_bailout(void)
{
    if (!EG(bailout)) {
        fprintf(stderr, "Fatal error: bailout without a target\n");
        fflush(stderr);
        _exit(255);
    }
    siglongjmp(*EG(bailout), 1);
}
