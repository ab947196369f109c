// A tiny engine extension for the engine's own tests (not a product
// extension): functions for each parameter spec, ini entries of each handler
// kind, constants, and every hook, each chaining to the one it replaced.
// Built twice (TEST_TAG "a" and "b") to prove that hooks chain in load order.

#include "kovo_engine.h"
#include "kovo_extension_record.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <initializer_list>

#define TAG TEST_TAG
#define FN(name) "test" TAG "_" name
#define INI(name) "test" TAG "." name

namespace {

struct Settings {
    kovo_long long_value;
    kovo_bool bool_value;
    char *string_value;
    char *rinit_alter;
    kovo_bool hooks;
    kovo_bool sapi;
    char *crash_file;
    kovo_bool startup_warning;
} g_settings;

int g_slot = -1;
kovo_extension *g_self = nullptr;

void (*orig_execute_ex)(kovo_execute_data *) = nullptr;
void (*orig_execute_internal)(kovo_execute_data *, kval *) = nullptr;
kovo_error_cb_t orig_error_cb = nullptr;
void (*orig_throw_hook)(kval *) = nullptr;
kovo_user_opcode_handler_t orig_begin_silence = nullptr;
kovo_user_opcode_handler_t orig_end_silence = nullptr;
bool g_hooked = false;

const char *fname(kovo_execute_data *ex)
{
    return ex->func && ex->func->common.function_name ? ex->func->common.function_name->val : "main";
}

KOVO_INI_MH(OnUpdateCustom)
{
    (void)entry, (void)mh_arg1, (void)mh_arg2, (void)mh_arg3;
    if (new_value && strcmp(new_value->val, "refuse") == 0) {
        kovo_host_note(TAG " ini custom refused stage %d", stage);
        return KOVO_FAILURE;
    }
    kovo_host_note(TAG " ini custom=%s stage %d", new_value ? new_value->val : "(null)", stage);
    return KOVO_SUCCESS;
}

KOVO_INI_BEGIN(test_ini)
    KOVO_STD_INI_ENTRY(INI("long"), "7", PHP_INI_ALL, OnUpdateLong, long_value, Settings, g_settings)
    KOVO_STD_INI_ENTRY(INI("bool"), "0", PHP_INI_ALL, OnUpdateBool, bool_value, Settings, g_settings)
    KOVO_STD_INI_ENTRY(INI("string"), "initial", PHP_INI_SYSTEM, OnUpdateString, string_value, Settings, g_settings)
    KOVO_INI_ENTRY(INI("custom"), "start", PHP_INI_ALL, OnUpdateCustom)
    KOVO_STD_INI_ENTRY(INI("rinit_alter"), "", PHP_INI_SYSTEM, OnUpdateString, rinit_alter, Settings, g_settings)
    KOVO_STD_INI_ENTRY(INI("hooks"), "1", PHP_INI_SYSTEM, OnUpdateBool, hooks, Settings, g_settings)
    KOVO_STD_INI_ENTRY(INI("sapi"), "0", PHP_INI_SYSTEM, OnUpdateBool, sapi, Settings, g_settings)
    KOVO_STD_INI_ENTRY(INI("startup_warning"), "0", PHP_INI_SYSTEM, OnUpdateBool, startup_warning, Settings, g_settings)
    KOVO_STD_INI_ENTRY(INI("crash_file"), "", PHP_INI_SYSTEM, OnUpdateString, crash_file, Settings, g_settings)
KOVO_INI_END()

/* Hooks: each notes itself and calls what it replaced. */

void test_execute_ex(kovo_execute_data *ex)
{
    const kovo_op *callerOp = ex->prev_execute_data ? ex->prev_execute_data->opline : nullptr;
    if (!ex->func->common.function_name && callerOp && callerOp->opcode == KOVO_INCLUDE_OR_EVAL) {
        // Included or eval'd code: the caller's current op says which kind.
        kovo_host_note(TAG " execute_ex enter code of %s kind %u", ex->func->op_array.filename->val,
                       callerOp->extended_value);
    } else if (ex->func->common.fn_flags & KOVO_ACC_CLOSURE) {
        kovo_host_note(TAG " execute_ex enter %s closure %s:%u", fname(ex), ex->func->op_array.filename->val,
                       ex->func->op_array.line_start);
    } else if (ex->func->common.fn_flags & KOVO_ACC_CALL_VIA_TRAMPOLINE) {
        const kovo_function *magic = ex->func->common.prototype;
        kovo_host_note(TAG " execute_ex enter %s trampoline of %s::%s%s, %u args, first %s", fname(ex),
                       ex->func->common.scope->name->val, magic->common.function_name->val,
                       magic->type == KOVO_INTERNAL_FUNCTION ? " (internal)" : "", ex->num_args,
                       ex->num_args && KV_IS_LONG(KOVO_CALL_ARG(ex, 1)) ? "an integer" : "-");
    } else {
        kovo_host_note(TAG " execute_ex enter %s", fname(ex));
    }
    kovo_function *entered = ex->func;
    if (ex->prev_execute_data) {
        orig_execute_ex(ex);
    } else {
        // Around the outermost code: a recovery point of its own, then the bailout goes on.
        sigjmp_buf *orig = kovo_get_bailout();
        sigjmp_buf mine;
        kovo_set_bailout(&mine);
        if (sigsetjmp(mine, 0) == 0) {
            orig_execute_ex(ex);
        } else {
            kovo_set_bailout(orig);
            kovo_host_note(TAG " bailout caught, exit status %d", EG(exit_status));
            kovo_bailout();
        }
        kovo_set_bailout(orig);
    }
    kovo_host_note(TAG " execute_ex leave %s%s", fname(ex),
                   entered != ex->func && !entered->common.function_name ? " (trampoline spent)" : "");
}

/* A crash handler as the tracer installs one: the file is opened at start-up
 * and the handler only writes pre-formatted bytes, then dies by the signal. */
int g_crash_fd = -1;
char g_crash_text[128];

void test_crash_handler(int sig)
{
    char line[160];
    size_t n = strlen(g_crash_text);
    memcpy(line, g_crash_text, n);
    line[n++] = char('0' + sig / 10);
    line[n++] = char('0' + sig % 10);
    line[n++] = '\n';
    if (write(g_crash_fd, line, n) < 0) {
        // nothing more can be done inside a signal handler
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

/* The SAPI table: a copy of the whole table, then one slot at a time. */
sapi_module_struct old_sapi;

size_t test_ub_write(const char *str, size_t len)
{
    kovo_host_note(TAG " ub_write %zu", len);
    return old_sapi.ub_write(str, len);
}

void test_flush(void *server_context)
{
    kovo_host_note(TAG " flush context %d", server_context != nullptr && server_context == SG(server_context));
    if (old_sapi.flush) {
        old_sapi.flush(server_context);
    }
}

int test_header_handler(sapi_header_struct *h, sapi_header_op_enum op, sapi_headers_struct *headers)
{
    kovo_host_note(TAG " header_handler %d %.*s", int(op), int(h->header_len), h->header);
    return old_sapi.header_handler ? old_sapi.header_handler(h, op, headers) : SAPI_HEADER_ADD_FLAG;
}

int test_send_headers(sapi_headers_struct *headers)
{
    kovo_host_note(TAG " send_headers %d %s", headers->http_response_code,
                   headers->http_status_line ? headers->http_status_line : "-");
    return old_sapi.send_headers ? old_sapi.send_headers(headers) : SAPI_HEADER_DO_SEND;
}

void test_send_header(sapi_header_struct *h, void *server_context)
{
    if (h) {
        kovo_host_note(TAG " send_header %.*s", int(h->header_len), h->header);
    }
    if (old_sapi.send_header) {
        old_sapi.send_header(h, server_context);
    }
}

void test_execute_internal(kovo_execute_data *ex, kval *rv)
{
    kovo_host_note(TAG " execute_internal %s", fname(ex));
    if (orig_execute_internal) {
        orig_execute_internal(ex, rv);
    } else {
        execute_internal(ex, rv);
    }
}

void test_error_cb(int type, const char *file, const uint32_t line, const char *format, va_list args)
{
    char text[256];
    va_list copy;
    va_copy(copy, args);
    ap_php_vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    if (CG(in_compilation)) {
        // While compiling, the error's file is the compiled file name itself.
        kovo_host_note(TAG " compile error %d %s at %s:%u same text %d", type, text, file, line,
                       CG(compiled_filename) && file == CG(compiled_filename)->val);
    } else {
        kovo_host_note(TAG " error %d %s at %s:%u reporting %lld", type, text, file, line,
                       static_cast<long long>(EG(error_reporting)));
    }
    orig_error_cb(type, file, line, format, args);
}

void test_throw_hook(kval *ex)
{
    kval rv;
    kval *msg = kovo_read_property(nullptr, ex, "message", 7, 1, &rv);
    kval *line = kovo_read_property(nullptr, ex, "line", 4, 1, &rv);
    kovo_host_note(TAG " throw %s line %lld", KV_IS_STRING(msg) ? KV_STRVAL(msg) : "?",
                   static_cast<long long>(kovo_val_get_long(line)));
    if (orig_throw_hook) {
        orig_throw_hook(ex);
    }
}

int test_begin_silence(kovo_execute_data *ex)
{
    kovo_host_note(TAG " begin silence line %u", ex->opline->lineno);
    return orig_begin_silence ? orig_begin_silence(ex) : KOVO_USER_OPCODE_DISPATCH;
}

int test_end_silence(kovo_execute_data *ex)
{
    kovo_host_note(TAG " end silence line %u", ex->opline->lineno);
    return orig_end_silence ? orig_end_silence(ex) : KOVO_USER_OPCODE_DISPATCH;
}

/* Functions: one per parameter spec, and the engine services. */

KIF_FUNCTION(test_l)
{
    kovo_long l;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "l", &l) == KOVO_FAILURE) {
        RETURN_FALSE;
    }
    RETURN_LONG(l);
}

KIF_FUNCTION(test_s)
{
    char *s;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &s, &len) == KOVO_FAILURE) {
        RETURN_FALSE;
    }
    RETURN_STRINGL(s, len);
}

KIF_FUNCTION(test_S)
{
    kovo_string *s;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "S", &s) == KOVO_FAILURE) {
        RETURN_FALSE;
    }
    RETURN_LONG(kovo_long(s->len));
}

KIF_FUNCTION(test_z)
{
    kval *z;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "z", &z) == KOVO_FAILURE) {
        RETURN_FALSE;
    }
    RETURN_STRING(kovo_kval_type_name(z));
}

KIF_FUNCTION(test_b)
{
    kovo_bool b;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "b", &b) == KOVO_FAILURE) {
        RETURN_NULL();
    }
    RETURN_BOOL(b);
}

KIF_FUNCTION(test_a)
{
    kval *a;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "a", &a) == KOVO_FAILURE) {
        RETURN_FALSE;
    }
    RETURN_LONG(kovo_long(kovo_array_count(KV_ARR(a))));
}

KIF_FUNCTION(test_opt)
{
    kovo_long l;
    char *s = const_cast<char *>("none");
    size_t len = 4;
    kovo_bool b = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "l|sb", &l, &s, &len, &b) == KOVO_FAILURE) {
        RETURN_FALSE;
    }
    kovo_array_init(return_value);
    kovo_add_next_index_long(return_value, l);
    kovo_add_next_index_stringl(return_value, s, len);
    kovo_add_next_index_bool(return_value, b);
}

// Each argument as given, or "null" where the specifier let a null through.
KIF_FUNCTION(test_nullable)
{
    char *s = nullptr;
    size_t len = 0;
    kovo_long l = 0;
    kovo_bool lNull = 0;
    kval *z = nullptr;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s!|l!z/!", &s, &len, &l, &lNull, &z) == KOVO_FAILURE) {
        RETURN_FALSE;
    }
    kovo_array_init(return_value);
    if (s) {
        kovo_add_next_index_stringl(return_value, s, len);
    } else {
        kovo_add_next_index_string(return_value, "null");
    }
    if (lNull) {
        kovo_add_next_index_string(return_value, "null");
    } else {
        kovo_add_next_index_long(return_value, l);
    }
    kovo_add_next_index_string(return_value, z ? kovo_kval_type_name(z) : "null");
}

KIF_FUNCTION(test_none)
{
    if (KOVO_NUM_ARGS() != 0) {
        KOVO_WRONG_PARAM_COUNT();
    }
    RETURN_TRUE;
}

KIF_FUNCTION(test_call)
{
    uint32_t argc = KOVO_NUM_ARGS();
    if (argc < 1) {
        KOVO_WRONG_PARAM_COUNT();
    }
    kval *name = KOVO_CALL_ARG(execute_data, 1);
    kval params[8];
    uint32_t n = 0;
    for (uint32_t i = 2; i <= argc && n < 8; i++) {
        kovo_val_copy(&params[n++], KOVO_CALL_ARG(execute_data, i));
    }
    kval rv;
    int r = call_user_function_ex(EG(function_table), nullptr, name, &rv, n, params, 1, nullptr);
    for (uint32_t i = 0; i < n; i++) {
        kovo_val_release(&params[i]);
    }
    if (r == KOVO_FAILURE) {
        RETURN_STRING("call failed");
    }
    if (KV_IS_UNDEF(&rv)) {
        RETURN_NULL();
    }
    *return_value = rv;
}

KIF_FUNCTION(test_throw)
{
    char *msg;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &msg, &len) == KOVO_FAILURE) {
        return;
    }
    kovo_throw_exception_ex(nullptr, 7, "%s", msg);
}

KIF_FUNCTION(test_error)
{
    kovo_long level;
    char *msg;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "ls", &level, &msg, &len) == KOVO_FAILURE) {
        return;
    }
    kovo_error(int(level), "%s", msg);
}

KIF_FUNCTION(test_write)
{
    char *s;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &s, &len) == KOVO_FAILURE) {
        return;
    }
    RETURN_LONG(kovo_long(php_output_write(s, len)));
}

KIF_FUNCTION(test_global)
{
    char *name;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &name, &len) == KOVO_FAILURE) {
        return;
    }
    kovo_bool known = kovo_is_auto_global_str(name, len);
    kval *v = kovo_hash_str_find(&EG(symbol_table), name, len);
    if (!known || !v) {
        RETURN_NULL();
    }
    kovo_val_dup(return_value, kovo_val_deref(v));
}

KIF_FUNCTION(test_serialize)
{
    kval *v;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "z", &v) == KOVO_FAILURE) {
        return;
    }
    smart_str buf = {nullptr, 0};
    php_serialize_data_t state;
    PHP_VAR_SERIALIZE_INIT(state);
    php_var_serialize(&buf, v, &state);
    PHP_VAR_SERIALIZE_DESTROY(state);
    kovo_string *s = smart_str_extract(&buf);
    if (!s) {
        RETURN_EMPTY_STRING();
    }
    RETURN_STR(s);
}

KIF_FUNCTION(test_memory)
{
    kovo_array_init(return_value);
    kovo_add_next_index_long(return_value, kovo_long(kovo_memory_usage(0)));
    kovo_add_next_index_long(return_value, kovo_long(kovo_memory_peak_usage(0)));
}

KIF_FUNCTION(test_url_decode)
{
    char *s;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &s, &len) == KOVO_FAILURE) {
        return;
    }
    char *copy = estrndup(s, len);
    size_t n = php_url_decode(copy, len);
    RETVAL_STRINGL(copy, n);
    efree(copy);
}

KIF_FUNCTION(test_ini)
{
    char *name;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &name, &len) == KOVO_FAILURE) {
        return;
    }
    kovo_array_init(return_value);
    char *now = kovo_ini_string(name, len, 0);
    char *orig = kovo_ini_string(name, len, 1);
    if (now) {
        kovo_add_next_index_string(return_value, now);
    } else {
        kovo_add_next_index_null(return_value);
    }
    kovo_add_next_index_long(return_value, kovo_ini_long(name, len, 0));
    if (orig) {
        kovo_add_next_index_string(return_value, orig);
    } else {
        kovo_add_next_index_null(return_value);
    }
    kovo_add_next_index_long(return_value, g_settings.long_value);
    kovo_add_next_index_bool(return_value, g_settings.bool_value);
}

KIF_FUNCTION(test_getenv)
{
    char *name;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &name, &len) == KOVO_FAILURE) {
        return;
    }
    char *v = sapi_getenv(name, len);
    if (!v) {
        RETURN_NULL();
    }
    RETURN_STRING(v);
}

KIF_FUNCTION(test_input)
{
    php_stream *s = php_stream_open_wrapper("php://input", "rb", REPORT_ERRORS, nullptr);
    if (!s) {
        RETURN_FALSE;
    }
    smart_str buf = {nullptr, 0};
    char chunk[1024];
    size_t n;
    while ((n = php_stream_read(s, chunk, sizeof chunk)) > 0) {
        smart_str_appendl(&buf, chunk, n);
    }
    php_stream_close(s);
    kovo_string *all = smart_str_extract(&buf);
    if (!all) {
        RETURN_EMPTY_STRING();
    }
    RETURN_STR(all);
}

KIF_FUNCTION(test_const)
{
    char *name;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &name, &len) == KOVO_FAILURE) {
        return;
    }
    kval *c = kovo_get_constant_str(name, len);
    if (!c) {
        RETURN_NULL();
    }
    kovo_val_copy(return_value, c);
}

KIF_FUNCTION(test_cfg)
{
    char *name;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &name, &len) == KOVO_FAILURE) {
        return;
    }
    char *v = nullptr;
    if (cfg_get_string(name, &v) == KOVO_FAILURE) {
        RETURN_FALSE;
    }
    RETURN_STRING(v);
}

KIF_FUNCTION(test_frame)
{
    // What the engine knows about the calling user frame.
    kovo_execute_data *caller = execute_data->prev_execute_data;
    kovo_array_init(return_value);
    kovo_add_assoc_string(return_value, "active", get_active_function_name());
    kovo_add_assoc_string(return_value, "file", kovo_get_executed_filename());
    kovo_add_assoc_long(return_value, "line", kovo_get_executed_lineno());
    if (caller && caller->func && caller->func->type == KOVO_USER_FUNCTION) {
        kovo_add_assoc_long(return_value, "caller_args", caller->num_args);
        kovo_add_assoc_bool(return_value, "caller_slot_set", g_slot >= 0 && caller->func->common.reserved[g_slot] != nullptr);
        kovo_add_assoc_bool(return_value, "caller_has_this", KV_IS_OBJECT(&caller->This));
        if (caller->func->common.scope) {
            kovo_add_assoc_string(return_value, "caller_class", caller->func->common.scope->name->val);
        }
        // Arguments beyond the declared ones sit after the compiled variables and temporaries.
        kovo_op_array *op = &caller->func->op_array;
        kval all;
        kovo_array_init(&all);
        for (uint32_t i = 0; i < caller->num_args; i++) {
            kval *slot = i < op->num_args ? KOVO_CALL_ARG(caller, i + 1)
                                          : KOVO_CALL_VAR_NUM(caller, uint32_t(op->last_var) + op->T + (i - op->num_args));
            kval copy;
            kovo_val_copy(&copy, slot);
            kovo_add_next_index_kval(&all, &copy);
        }
        kovo_add_assoc_kval(return_value, "caller_argv", &all);
    }
}

KIF_FUNCTION(test_now)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    RETURN_LONG(kovo_long(tv.tv_sec) * 1000000 + tv.tv_usec);
}

KIF_FUNCTION(test_disable)
{
    // Reaches the extension manager the way the extensions do: through its library handle.
    char *reason;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &reason, &len) == KOVO_FAILURE) {
        return;
    }
    kovo_extension *manager = kovo_get_extension("Kovo Extension Manager");
    if (!manager || !manager->handle) {
        RETURN_FALSE;
    }
    typedef void (*disable_t)(const char *, const char *);
    disable_t disable = reinterpret_cast<disable_t>(dlsym(manager->handle, "set_extension_disabled"));
    if (!disable) {
        RETURN_FALSE;
    }
    disable("Kovo Engine Test " TAG, reason);
    RETURN_TRUE;
}

KIF_FUNCTION(test_symbols)
{
    // Engine symbols the extensions look up in the process by name.
    kovo_array_init(return_value);
    for (const char *name : {"kovo_open", "ps_globals", "kovo_execute_ex", "no_such_symbol_here"}) {
        kovo_add_assoc_bool(return_value, name, dlsym(RTLD_DEFAULT, name) != nullptr);
    }
}

kovo_class_entry *g_exception_ce = nullptr;

KIF_FUNCTION(test_unserialize)
{
    // The stored-text path of the extensions: one state per value, objects refused on request.
    char *text;
    size_t len;
    kovo_bool refuse = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s|b", &text, &len, &refuse) == KOVO_FAILURE) {
        return;
    }
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    php_unserialize_data_t state;
    PHP_VAR_UNSERIALIZE_INIT(state);
    php_var_unserialize_refuse_objects(state, refuse);
    int ok = php_var_unserialize(return_value, &p, p + len, &state);
    PHP_VAR_UNSERIALIZE_DESTROY(state);
    if (!ok) {
        RETURN_FALSE;
    }
}

KIF_FUNCTION(test_smart_str)
{
    // A header with a placeholder patched once the body's length is known.
    char *body;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &body, &len) == KOVO_FAILURE) {
        return;
    }
    smart_str buf = {nullptr, 0};
    smart_str_appendl(&buf, "HDR:?:", 6);
    for (int i = 0; i < 100; i++) {
        smart_str_appendl(&buf, body, len);
    }
    smart_str_appendc(&buf, '|');
    smart_str_append_long(&buf, -kovo_long(smart_str_get_len(&buf)));
    buf.s->val[4] = len ? body[0] : '0';
    RETURN_STR(smart_str_extract(&buf));
}

KIF_FUNCTION(test_exists)
{
    char *name;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &name, &len) == KOVO_FAILURE) {
        return;
    }
    RETURN_BOOL(kovo_function_exists(name, len));
}

KIF_FUNCTION(test_empty)
{
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "") == KOVO_FAILURE) {
        return;
    }
    RETURN_TRUE;
}

KIF_FUNCTION(test_arrays)
{
    kval *a = nullptr, *b = nullptr, *c = nullptr;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "|aaa", &a, &b, &c) == KOVO_FAILURE) {
        RETURN_FALSE;
    }
    kovo_long n = 0;
    for (kval *x : {a, b, c}) {
        n += x ? kovo_long(kovo_array_count(KV_ARR(x))) : 0;
    }
    RETURN_LONG(n);
}

KIF_FUNCTION(test_mon_exception)
{
    // The pending exception is thrown when this function returns.
    char *msg;
    size_t len;
    kovo_long code = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s|l", &msg, &len, &code) == KOVO_FAILURE) {
        return;
    }
    kovo_throw_exception_ex(g_exception_ce, code, "%s", msg);
    kovo_host_note(TAG " exception pending %d", EG(exception) != nullptr);
    RETURN_FALSE;
}

KIF_FUNCTION(test_ref)
{
    // Two required arguments, then one passed by reference.
    kval *a, *b, *changed = nullptr;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "zz|z", &a, &b, &changed) == KOVO_FAILURE) {
        return;
    }
    if (changed) {
        // "z" hands over the referenced value itself: writing it changes the caller's variable.
        kovo_bool by_ref = KV_IS_REFERENCE(KOVO_CALL_ARG(execute_data, 3));
        kovo_val_release(changed);
        KVAL_BOOL(changed, !kovo_val_is_true(a) != !kovo_val_is_true(b));
        kovo_host_note(TAG " ref argument by reference %d", by_ref);
    }
    RETURN_TRUE;
}

KOVO_BEGIN_ARG_INFO_EX(arginfo_test_ref, 0, 0, 2)
    KOVO_ARG_INFO(0, a)
    KOVO_ARG_INFO(0, b)
    KOVO_ARG_INFO(1, changed)
KOVO_END_ARG_INFO()

KIF_FUNCTION(test_closure)
{
    kval *obj;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "z", &obj) == KOVO_FAILURE) {
        return;
    }
    kovo_function *f = kovo_get_closure_method_def(obj);
    if (!f) {
        RETURN_FALSE;
    }
    char buf[512];
    snprintf(buf, sizeof buf, "%s %s:%u %s%s", f->common.function_name->val,
             f->type == KOVO_USER_FUNCTION ? f->op_array.filename->val : "-",
             f->type == KOVO_USER_FUNCTION ? f->op_array.line_start : 0,
             KV_OBJCE(obj)->name->val, (f->common.fn_flags & KOVO_ACC_CLOSURE) ? " closure" : "");
    RETURN_STRING(buf);
}

KIF_FUNCTION(test_class)
{
    // The class entry of the running method.
    kovo_execute_data *caller = execute_data->prev_execute_data;
    kovo_class_entry *ce = caller && caller->func ? caller->func->common.scope : nullptr;
    if (!ce) {
        RETURN_NULL();
    }
    kovo_array_init(return_value);
    kovo_add_assoc_string(return_value, "name", ce->name->val);
    kovo_add_assoc_long(return_value, "type", ce->type);
    kovo_add_assoc_long(return_value, "ce_flags", ce->ce_flags);
    kovo_add_assoc_string(return_value, "file", ce->info.filename ? ce->info.filename->val : "");
    kovo_add_assoc_long(return_value, "line_start", ce->info.line_start);
    kovo_add_assoc_bool(return_value, "static_call", !KV_IS_OBJECT(&caller->This));
}

/* An internal class whose undefined methods reach its internal __call. */
KIF_FUNCTION(test_magic_call)
{
    kval *name = KOVO_CALL_ARG(execute_data, 1);
    kval *args = KOVO_CALL_ARG(execute_data, 2);
    kovo_host_note(TAG " magic __call %s with %u args on %s", KV_IS_STRING(name) ? KV_STRVAL(name) : "?",
                   KV_IS_ARRAY(args) ? KV_ARR(args)->count : 0u,
                   KV_IS_OBJECT(&execute_data->This) ? KV_OBJCE(&execute_data->This)->name->val : "no object");
    RETURN_LONG(KV_IS_ARRAY(args) ? kovo_long(KV_ARR(args)->count) : -1);
}

// Compiles and runs a file through the compile hook under a bailout target of
// its own: a fatal error in the file ends that file only.
KIF_FUNCTION(test_guarded_include)
{
    char *path;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &path, &len) == KOVO_FAILURE) {
        return;
    }
    kovo_execute_data *frame = EG(current_execute_data);
    volatile bool bailed = false;
    kovo_try {
        kovo_file_handle fh;
        kovo_stream_init_filename(&fh, path);
        kovo_op_array *op = kovo_compile_file(&fh, KOVO_INCLUDE);
        kovo_file_handle_dtor(&fh);
        if (op) {
            kval rv;
            KVAL_UNDEF(&rv);
            kovo_execute(op, &rv);
            kovo_val_release(&rv);
            kovo_destroy_op_array(op);
        }
    } kovo_catch {
        bailed = true;
    } kovo_end_try;
    EG(current_execute_data) = frame;
    kovo_host_note(TAG " guarded include %s %s", path, bailed ? "bailed out" : "ran");
    RETURN_BOOL(!bailed);
}

// An internal output handler: upper-cases what passes, noting its mode and level.
void test_output_handler(char *output, size_t output_len, char **handled_output, size_t *handled_output_len, int mode)
{
    int level = -1;
    php_output_handler_hook(PHP_OUTPUT_HANDLER_HOOK_GET_LEVEL, &level);
    kovo_host_note(TAG " output handler mode %d level %d bytes %zu", mode, level, output_len);
    char *copy = static_cast<char *>(emalloc(output_len + 1));
    for (size_t i = 0; i < output_len; i++) {
        copy[i] = char(output[i] >= 'a' && output[i] <= 'z' ? output[i] - 32 : output[i]);
    }
    *handled_output = copy;
    *handled_output_len = output_len;
}

KIF_FUNCTION(test_ob)
{
    php_output_start_internal(FN("handler"), strlen(FN("handler")), test_output_handler, 0, PHP_OUTPUT_HANDLER_STDFLAGS);
    RETURN_LONG(php_output_get_level());
}

KIF_FUNCTION(test_ob_end)
{
    kovo_bool discard = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "|b", &discard) == KOVO_FAILURE) {
        return;
    }
    kval len;
    php_output_get_length(&len);
    kovo_host_note(TAG " buffer length %lld", (long long)(KV_IS_LONG(&len) ? KV_LVAL(&len) : -1));
    RETURN_BOOL((discard ? php_output_discard() : php_output_end()) == KOVO_SUCCESS);
}

// A method called by name on an object: [result, class, refcount, handle].
KIF_FUNCTION(test_method)
{
    kval *object, *name;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "zz", &object, &name) == KOVO_FAILURE) {
        return;
    }
    kval rv;
    int r = _call_user_function_ex(object, name, &rv, 0, nullptr, 1);
    kovo_array_init(return_value);
    if (r == KOVO_SUCCESS && !KV_IS_UNDEF(&rv)) {
        kovo_add_next_index_kval(return_value, &rv);
    } else {
        kovo_add_next_index_null(return_value);
    }
    if (KV_IS_OBJECT(object)) {
        kovo_add_next_index_string(return_value, KV_OBJCE(object)->name->val);
        kovo_add_next_index_long(return_value, KV_OBJ(object)->gc.refcount);
        kovo_add_next_index_long(return_value, KV_OBJ(object)->handle);
    }
}

// A resource's type name, type id by name, refcount and handle.
KIF_FUNCTION(test_rsrc)
{
    kval *res;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "r", &res) == KOVO_FAILURE) {
        return;
    }
    const char *type = kovo_rsrc_list_get_rsrc_type(KV_RES(res));
    kovo_array_init(return_value);
    kovo_add_next_index_string(return_value, type ? type : "");
    kovo_add_next_index_bool(return_value, type && kovo_fetch_list_dtor_id(type) == KV_RES(res)->type);
    kovo_add_next_index_long(return_value, KV_RES(res)->gc.refcount);
    kovo_add_next_index_long(return_value, KV_RES(res)->handle);
}

// Patches the plain-file wrapper's opener and the tcp transport in place,
// noting what passes; the engine puts the tables back at request end.
php_stream *(*orig_opener)(php_stream_wrapper *, const char *, const char *, int, kovo_string **, void *) = nullptr;
php_stream_transport_factory orig_tcp = nullptr;

php_stream *test_opener(php_stream_wrapper *w, const char *filename, const char *mode, int options, kovo_string **opened,
                        void *context)
{
    kovo_host_note(TAG " opener %s include %d", filename, (options & STREAM_OPEN_FOR_INCLUDE) ? 1 : 0);
    return orig_opener(w, filename, mode, options, opened, context);
}

php_stream *test_tcp(const char *proto, size_t protolen, const char *res, size_t reslen, const char *pid, int options,
                     int flags, struct timeval *timeout, void *context)
{
    php_stream *s = orig_tcp(proto, protolen, res, reslen, pid, options, flags, timeout, context);
    kovo_host_note(TAG " transport %.*s %s label %s", int(protolen), proto, s ? "connected" : "failed",
                   s ? s->ops->label : "-");
    return s;
}

KIF_FUNCTION(test_patch_streams)
{
    php_stream_wrapper *w = static_cast<php_stream_wrapper *>(
        kovo_hash_str_find_ptr(php_stream_get_url_stream_wrappers_hash_global(), "file", 4));
    php_stream_wrapper_ops *wops = const_cast<php_stream_wrapper_ops *>(w->wops);
    orig_opener = wops->stream_opener;
    wops->stream_opener = test_opener;
    orig_tcp = reinterpret_cast<php_stream_transport_factory>(kovo_hash_str_find_ptr(php_stream_xport_get_hash(), "tcp", 3));
    kovo_hash_str_update_ptr(php_stream_xport_get_hash(), "tcp", 3, reinterpret_cast<void *>(test_tcp));
    RETURN_TRUE;
}

// The calling user function's locals through the rebuilt symbol table.
KIF_FUNCTION(test_locals)
{
    kovo_hash_table *symbols = kovo_rebuild_symbol_table();
    kovo_array_init(return_value);
    kovo_ulong h;
    kovo_string *key;
    kval *val;
    KOVO_HASH_FOREACH_KEY_VAL(symbols, h, key, val) {
        (void)h;
        kval *v = KV_IS_INDIRECT(val) ? KV_INDIRECT(val) : val;
        if (key && !KV_IS_UNDEF(v)) {
            kval copy;
            kovo_val_copy(&copy, kovo_val_deref(v));
            kovo_add_assoc_kval_ex(return_value, key->val, key->len, &copy);
        }
    } KOVO_HASH_FOREACH_END();
    // Asked twice in one call, it is the same table.
    kovo_add_assoc_bool_ex(return_value, "same", 4, kovo_rebuild_symbol_table() == symbols);
}

const kovo_function_entry magic_methods[] = {
    { "__call", kif_test_magic_call, nullptr, 0, KOVO_ACC_PUBLIC },
    KOVO_FE_END
};

#define ROW(name, handler) { FN(name), handler, nullptr, 0, 0 },

const kovo_function_entry test_functions[] = {
    ROW("l", kif_test_l) ROW("s", kif_test_s) ROW("S_len", kif_test_S) ROW("z", kif_test_z) ROW("b", kif_test_b)
    ROW("a", kif_test_a) ROW("opt", kif_test_opt) ROW("nullable", kif_test_nullable) ROW("none", kif_test_none) ROW("call", kif_test_call)
    ROW("throw", kif_test_throw) ROW("error", kif_test_error) ROW("write", kif_test_write)
    ROW("global", kif_test_global) ROW("serialize", kif_test_serialize) ROW("memory", kif_test_memory)
    ROW("url_decode", kif_test_url_decode) ROW("ini", kif_test_ini) ROW("getenv", kif_test_getenv)
    ROW("input", kif_test_input) ROW("const", kif_test_const) ROW("cfg", kif_test_cfg) ROW("frame", kif_test_frame) ROW("now", kif_test_now) ROW("disable", kif_test_disable) ROW("symbols", kif_test_symbols)
    ROW("unserialize", kif_test_unserialize) ROW("smart_str", kif_test_smart_str) ROW("exists", kif_test_exists)
    ROW("empty", kif_test_empty) ROW("arrays", kif_test_arrays) ROW("mon_exception", kif_test_mon_exception)
    ROW("closure", kif_test_closure) ROW("class", kif_test_class) ROW("guarded_include", kif_test_guarded_include)
    ROW("ob", kif_test_ob) ROW("ob_end", kif_test_ob_end) ROW("method", kif_test_method) ROW("rsrc", kif_test_rsrc)
    ROW("patch_streams", kif_test_patch_streams) ROW("locals", kif_test_locals)
    { FN("ref"), kif_test_ref, arginfo_test_ref, KOVO_ARG_INFO_COUNT(arginfo_test_ref), 0 },
    KOVO_FE_END
};

int test_minit(int, int module_number)
{
    kovo_host_note(TAG " minit module %d", module_number);
    KOVO_REGISTER_INI_ENTRIES(test_ini);
    kovo_register_long_constant("KOVO_TEST" TEST_UTAG "_LONG", sizeof("KOVO_TEST" TEST_UTAG "_LONG") - 1, -2147483648LL,
                                CONST_CS | CONST_PERSISTENT, module_number);
    kovo_class_entry ce;
    KOVO_INIT_CLASS_ENTRY(ce, "KovoTest" TEST_UTAG "Exception", nullptr);
    g_exception_ce = kovo_register_internal_class_ex(&ce, kovo_exception_get_default());
    kovo_class_entry magic;
    KOVO_INIT_CLASS_ENTRY(magic, "KovoTest" TEST_UTAG "Magic", magic_methods);
    kovo_register_internal_class(&magic);
    kovo_register_string_constant("KOVO_TEST" TEST_UTAG "_STRING", sizeof("KOVO_TEST" TEST_UTAG "_STRING") - 1, "kovo",
                                  CONST_CS | CONST_PERSISTENT, module_number);
    if (g_settings.hooks) {
        orig_execute_ex = kovo_execute_ex;
        kovo_execute_ex = test_execute_ex;
        orig_execute_internal = kovo_execute_internal;
        kovo_execute_internal = test_execute_internal;
        orig_error_cb = kovo_error_cb;
        kovo_error_cb = test_error_cb;
        orig_throw_hook = kovo_throw_exception_hook;
        kovo_throw_exception_hook = test_throw_hook;
        orig_begin_silence = kovo_get_user_opcode_handler(KOVO_BEGIN_SILENCE);
        orig_end_silence = kovo_get_user_opcode_handler(KOVO_END_SILENCE);
        kovo_set_user_opcode_handler(KOVO_BEGIN_SILENCE, test_begin_silence);
        kovo_set_user_opcode_handler(KOVO_END_SILENCE, test_end_silence);
        g_hooked = true;
    }
    if (g_settings.crash_file && *g_settings.crash_file) {
        g_crash_fd = open(g_settings.crash_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        snprintf(g_crash_text, sizeof g_crash_text, TAG " crashed by signal ");
        signal(SIGSEGV, test_crash_handler);
        signal(SIGBUS, test_crash_handler);
    }
    if (g_settings.sapi) {
        old_sapi = sapi_module;
        sapi_module.ub_write = test_ub_write;
        sapi_module.flush = test_flush;
        sapi_module.header_handler = test_header_handler;
        sapi_module.send_headers = test_send_headers;
        sapi_module.send_header = test_send_header;
    }
    return KOVO_SUCCESS;
}

int test_mshutdown(int, int module_number)
{
    kovo_host_note(TAG " mshutdown");
    if (g_hooked) {
        kovo_execute_ex = orig_execute_ex;
        kovo_execute_internal = orig_execute_internal;
        kovo_error_cb = orig_error_cb;
        kovo_throw_exception_hook = orig_throw_hook;
        kovo_set_user_opcode_handler(KOVO_BEGIN_SILENCE, orig_begin_silence);
        kovo_set_user_opcode_handler(KOVO_END_SILENCE, orig_end_silence);
        g_hooked = false;
    }
    if (g_settings.sapi) {
        sapi_module.ub_write = old_sapi.ub_write;
        sapi_module.flush = old_sapi.flush;
        sapi_module.header_handler = old_sapi.header_handler;
        sapi_module.send_headers = old_sapi.send_headers;
        sapi_module.send_header = old_sapi.send_header;
    }
    KOVO_UNREGISTER_INI_ENTRIES();
    return KOVO_SUCCESS;
}

int test_rinit(int, int)
{
    kovo_host_note(TAG " rinit");
    if (g_settings.rinit_alter && *g_settings.rinit_alter) {
        const char *eq = strchr(g_settings.rinit_alter, '=');
        if (eq) {
            kovo_string *name = kovo_string_init(g_settings.rinit_alter, size_t(eq - g_settings.rinit_alter), 0);
            int r = kovo_alter_ini_entry_chars(name, eq + 1, strlen(eq + 1), PHP_INI_USER, PHP_INI_STAGE_ACTIVATE);
            kovo_host_note(TAG " rinit alter %s -> %d", name->val, r);
            kovo_string_release(name);
        }
    }
    return KOVO_SUCCESS;
}

int test_rshutdown(int, int)
{
    kovo_host_note(TAG " rshutdown");
    return KOVO_SUCCESS;
}

void test_minfo(kovo_module_entry *kovo_module)
{
    php_info_print_table_start();
    php_info_print_table_row(2, "Test extension", TAG);
    php_info_print_table_end();
    DISPLAY_INI_ENTRIES();
}

kovo_module_entry test_module = {
    KOVO_MODULE_HEADER_EX(TEST_MODULE_API),
    "Kovo Engine Test " TAG,
    test_functions,
    test_minit,
    test_mshutdown,
    test_rinit,
    test_rshutdown,
    test_minfo,
    "1.0",
    KOVO_MODULE_FOOTER_EX(TEST_MODULE_BUILD_ID)
};

int test_startup(kovo_extension *ext)
{
    g_self = ext;
    g_slot = kovo_get_resource_handle(ext);
    kovo_host_note(TAG " extension startup slot %d", g_slot);
    int r = kovo_startup_module(&test_module);
    if (g_settings.startup_warning) {
        kovo_error(E_CORE_WARNING, "Kovo Extension Manager: Cannot load %s module", test_module.name);
    }
    return r;
}

void test_shutdown(kovo_extension *)
{
    kovo_host_note(TAG " extension shutdown");
}

void test_activate(void)
{
    kovo_host_note(TAG " activate");
}

void test_deactivate(void)
{
    kovo_host_note(TAG " deactivate");
}

void test_op_array_handler(kovo_op_array *op)
{
    kovo_host_note(TAG " op_array %s", op->function_name ? op->function_name->val : "main");
    if (g_slot >= 0) {
        op->reserved[g_slot] = reinterpret_cast<void *>(1);
    }
}

size_t test_persist_calc(kovo_op_array *)
{
    return 0;
}

size_t test_persist(kovo_op_array *op, void *)
{
    kovo_host_note(TAG " persist %s", op->function_name ? op->function_name->val : "main");
    return 0;
}

int test_api_no_check(int api_no)
{
    kovo_host_note(TAG " api_no_check %d", api_no);
    return KOVO_SUCCESS;
}

} // namespace

extern "C" {

// It loads as a plain module too.
KOVO_API kovo_module_entry *get_module(void)
{
    return &test_module;
}

KOVO_API kovo_extension_version_info extension_version_info = {TEST_EXTENSION_API, TEST_EXTENSION_BUILD_ID};

KOVO_API kovo_extension kovo_extension_entry =
    KovoExtensionRecord("Kovo Engine Test " TAG, "1.0", "Kovo Technologies", test_startup)
        .shutdown(test_shutdown)
        .activate(test_activate)
        .deactivate(test_deactivate)
        .opArrayHandler(test_op_array_handler)
        .apiNoCheck(test_api_no_check)
        .opArrayPersistCalc(test_persist_calc)
        .opArrayPersist(test_persist);

} // extern "C"
