// A small engine extension for the engine's own tests (not a product
// extension): what a full-page cache, a data cache and a session save handler
// ask of the engine. Request start can answer from "cache" and keep the script
// from compiling through the compile hook; the session module's request
// start-up and two of its functions are wrapped; a helper process can be
// forked in module start-up; a save handler "probe" can be registered.

#include "kovo_engine.h"
#include "kovo_extension_record.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

struct Settings {
    kovo_bool serve;
    kovo_bool fork_helper;
    kovo_bool wrap_session;
    kovo_bool fail_module;
    kovo_bool probe_handler;
    char *probe_mode;
} g_settings;

KOVO_INI_BEGIN(page_ini)
    KOVO_STD_INI_ENTRY("testpage.serve", "0", PHP_INI_ALL, OnUpdateBool, serve, Settings, g_settings)
    KOVO_STD_INI_ENTRY("testpage.fork_helper", "0", PHP_INI_SYSTEM, OnUpdateBool, fork_helper, Settings, g_settings)
    KOVO_STD_INI_ENTRY("testpage.wrap_session", "0", PHP_INI_SYSTEM, OnUpdateBool, wrap_session, Settings, g_settings)
    KOVO_STD_INI_ENTRY("testpage.fail_module", "0", PHP_INI_SYSTEM, OnUpdateBool, fail_module, Settings, g_settings)
    KOVO_STD_INI_ENTRY("testpage.probe_handler", "0", PHP_INI_SYSTEM, OnUpdateBool, probe_handler, Settings, g_settings)
    KOVO_STD_INI_ENTRY("testpage.probe_mode", "", PHP_INI_ALL, OnUpdateString, probe_mode, Settings, g_settings)
KOVO_INI_END()

bool probeMode(const char *mode)
{
    return g_settings.probe_mode && strcmp(g_settings.probe_mode, mode) == 0;
}

kovo_compile_file_t orig_compile_file = nullptr;
void (*old_flush)(void *) = nullptr;
int (*orig_session_startup)(int, int) = nullptr;
kovo_if_handler_t orig_session_start = nullptr;
kovo_if_handler_t orig_regenerate = nullptr;
php_ps_globals *g_ps = nullptr;
int g_helperPipe = -1;

// The compile hook after a page was served: the script neither compiles nor runs.
kovo_op_array *page_bailout(kovo_file_handle *fh, int)
{
    if (fh->type == KOVO_HANDLE_FP && fh->handle.fp) {
        fclose(fh->handle.fp);
        fh->handle.fp = nullptr;
        kovo_host_note("page closed the script's file");
    }
    kovo_bailout();
}

void page_flush(void *server_context)
{
    kovo_host_note("page flush hook");
    if (old_flush) {
        old_flush(server_context);
    }
}

// The response code is replaced; an explicit status line set before is dropped.
int page_set_status(int code)
{
    int previous = SG(sapi_headers).http_response_code;
    if (code == 0 || code == previous) {
        return code == 0 ? 0 : previous;
    }
    if (SG(sapi_headers).http_status_line) {
        efree(SG(sapi_headers).http_status_line);
        SG(sapi_headers).http_status_line = nullptr;
    }
    SG(sapi_headers).http_response_code = code;
    return previous;
}

void page_session_started(const char *how)
{
    kovo_host_note("page session active after %s id %s", how, g_ps && g_ps->id ? g_ps->id->val : "-");
}

int page_session_startup(int type, int module_number)
{
    kovo_host_note("page session startup");
    return orig_session_startup(type, module_number);
}

KIF_FUNCTION(page_session_wrapper)
{
    const char *name = execute_data->func->common.function_name->val;
    bool before = g_ps && g_ps->session_status == php_session_active;
    kovo_if_handler_t saved = strcmp(name, "session_start") == 0 ? orig_session_start : orig_regenerate;
    saved(execute_data, return_value);
    if (!before && g_ps && g_ps->session_status == php_session_active) {
        page_session_started(name);
    } else {
        kovo_host_note("page wrapped %s", name);
    }
}

bool wrapSessionHandler(const char *name, kovo_if_handler_t *saved)
{
    kovo_function *f = static_cast<kovo_function *>(kovo_hash_str_find_ptr(EG(function_table), name, strlen(name)));
    if (!f) {
        return false;
    }
    *saved = f->internal_function.handler;
    f->internal_function.handler = kif_page_session_wrapper;
    return true;
}

// Request start: with testpage.serve and no debug session, the "cached" page
// is sent and the script is kept from compiling.
int page_rinit(int, int)
{
    kovo_extension *dbg = kovo_get_extension("Kovo Debugger");
    if (dbg && dbg->author && strcmp(dbg->author, "Kovo Technologies") == 0 && dbg->resource_number != -1
        && EG(reserved)[dbg->resource_number]) {
        kovo_host_note("page: debug session in progress");
        return KOVO_SUCCESS;
    }
    if (!g_settings.serve) {
        return KOVO_SUCCESS;
    }
    PG(modules_activated) = 1;
    const char *since = sapi_module.getenv ? sapi_module.getenv(const_cast<char *>("HTTP_IF_MODIFIED_SINCE"), 22) : nullptr;
    if (since) {
        kovo_host_note("page if-modified-since %s previous %d", since, page_set_status(304));
    } else {
        php_output_write("cached body", 11);
    }
    orig_compile_file = kovo_compile_file;
    kovo_compile_file = page_bailout;
    return KOVO_SUCCESS;
}

int page_rshutdown(int, int)
{
    if (orig_compile_file) {
        kovo_compile_file = orig_compile_file;
        orig_compile_file = nullptr;
    }
    return KOVO_SUCCESS;
}

// Probe save handler: records every call the session module makes, keeps data in memory.
char g_probeData[256];

int ps_open_probe(void **mod_data, const char *save_path, const char *session_name)
{
    kovo_host_note("probe open %s %s", save_path ? save_path : "", session_name);
    *mod_data = g_probeData;
    return KOVO_SUCCESS;
}

int ps_close_probe(void **mod_data)
{
    kovo_host_note("probe close");
    *mod_data = nullptr;
    return KOVO_SUCCESS;
}

kovo_string *ps_create_sid_probe(void **mod_data);

// "replace_id": the handler gives the session a new id and fails the read,
// as a store that wants the client under a new id does.
int ps_read_probe(void **mod_data, kovo_string *key, kovo_string **val, kovo_long)
{
    kovo_host_note("probe read %s", key->val);
    if (probeMode("replace_id")) {
        kovo_string_release(PS(id));
        PS(id) = ps_create_sid_probe(mod_data);
        PS(send_cookie) = 1;
        PS(define_sid) = 1;
        php_session_reset_id();
        return KOVO_FAILURE;
    }
    *val = kovo_string_init(g_probeData, strlen(g_probeData), 0);
    return KOVO_SUCCESS;
}

int ps_write_probe(void **, kovo_string *key, kovo_string *val, kovo_long)
{
    kovo_host_note("probe write %s %s", key->val, val->val);
    snprintf(g_probeData, sizeof g_probeData, "%s", val->val);
    return KOVO_SUCCESS;
}

int ps_destroy_probe(void **, kovo_string *key)
{
    kovo_host_note("probe destroy %s", key->val);
    g_probeData[0] = '\0';
    return KOVO_SUCCESS;
}

int ps_gc_probe(void **, kovo_long, int *)
{
    return KOVO_SUCCESS;
}

// Ids from the engine's generator, with a mark; a second creation inside
// one is the engine error the request ends with.
int g_createNesting = 0;
kovo_string *ps_create_sid_probe(void **mod_data)
{
    if (g_createNesting) {
        kovo_error(E_ERROR, "internal error during session_regenerate_id()");
    }
    g_createNesting++;
    if (probeMode("nested_create")) {
        kovo_string_release(ps_create_sid_probe(mod_data));
    }
    kovo_string *php = php_session_create_id(mod_data);
    char *copy = static_cast<char *>(ememdup(php->val, php->len + 1));
    kovo_string *id = kovo_strpprintf(0, "p%s", copy);
    efree(copy);
    kovo_string_release(php);
    kovo_host_note("probe create_sid %s", id->val);
    g_createNesting--;
    return id;
}

ps_module ps_mod_probe = {
    "probe", ps_open_probe, ps_close_probe, ps_read_probe, ps_write_probe, ps_destroy_probe, ps_gc_probe,
    ps_create_sid_probe, php_session_validate_sid, php_session_update_timestamp};

KIF_FUNCTION(testpage_sprintf)
{
    double d;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "d", &d) == KOVO_FAILURE) {
        return;
    }
    char buf[64];
    int n = php_sprintf(buf, "%.*H", int(kovo_ini_long("precision", 9, 0)), d);
    RETURN_STRINGL(buf, size_t(n));
}

// The response code replaced the way the page cache does it: a status line
// set before is dropped, so the engine builds the line from the code.
KIF_FUNCTION(testpage_status)
{
    kovo_long code;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "l", &code) == KOVO_FAILURE) {
        return;
    }
    RETURN_LONG(page_set_status(int(code)));
}

// An internal handler's level, asked while its buffer is the current one.
int g_level = -2;
void level_handler(char *output, size_t output_len, char **handled_output, size_t *handled_output_len, int mode)
{
    (void)output, (void)mode;
    *handled_output = nullptr;
    *handled_output_len = output_len;
}

KIF_FUNCTION(testpage_buffer)
{
    (void)execute_data;
    php_output_start_internal("HTML Cache", 10, level_handler, 0, PHP_OUTPUT_HANDLER_REMOVABLE);
    php_output_handler_hook(PHP_OUTPUT_HANDLER_HOOK_GET_LEVEL, &g_level);
    php_output_write("buffered", 8);
    kval len;
    php_output_get_length(&len);
    kovo_host_note("page buffer level %d length %lld", g_level, (long long)KV_LVAL(&len));
    php_output_end();
    old_flush = sapi_module.flush;
    sapi_module.flush = page_flush;
    sapi_flush();
    sapi_module.flush = old_flush;
    RETURN_LONG(php_output_get_level());
}

// A key converted in place, then the callable called with the array's values.
KIF_FUNCTION(testpage_call)
{
    kval *key, *callable, *args;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "zza", &key, &callable, &args) == KOVO_FAILURE) {
        return;
    }
    kval k;
    KVAL_COPY(&k, key);
    kovo_convert_to_string(&k);
    kovo_host_note("page key %s", KV_STRVAL(&k));
    kovo_val_release(&k);
    uint32_t n = kovo_hash_num_elements(KV_ARR(args));
    kval *params = static_cast<kval *>(emalloc(sizeof(kval) * (n ? n : 1)));
    uint32_t i = 0;
    kval *v;
    KOVO_HASH_FOREACH_VAL(KV_ARR(args), v) {
        KVAL_COPY(&params[i++], v);
    } KOVO_HASH_FOREACH_END();
    kval rv;
    KVAL_UNDEF(&rv);
    int r = call_user_function_ex(EG(function_table), nullptr, callable, &rv, n, params, 0, nullptr);
    for (i = 0; i < n; i++) {
        kovo_val_release(&params[i]);
    }
    efree(params);
    if (r == KOVO_SUCCESS && !KV_IS_UNDEF(&rv)) {
        *return_value = rv;
        return;
    }
    kovo_val_release(&rv);
    RETURN_FALSE;
}

// Stored bytes back into a value; a failure leaves nothing behind.
KIF_FUNCTION(testpage_unserialize)
{
    char *s;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &s, &len) == KOVO_FAILURE) {
        return;
    }
    php_unserialize_data_t state;
    PHP_VAR_UNSERIALIZE_INIT(state);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    kval v;
    KVAL_UNDEF(&v);
    int ok = php_var_unserialize(&v, &p, p + len, &state);
    PHP_VAR_UNSERIALIZE_DESTROY(state);
    kovo_host_note("page unserialize %s %s", ok ? "ok" : "failed", KV_IS_UNDEF(&v) ? "undef" : "value");
    if (!ok) {
        kovo_val_release(&v);
        RETURN_FALSE;
    }
    *return_value = v;
}

// Request end of a save handler's module: a session left open is committed.
KIF_FUNCTION(testpage_commit)
{
    (void)execute_data;
    kval name, rv;
    KVAL_STRING(&name, "session_commit");
    KVAL_UNDEF(&rv);
    int r = call_user_function_ex(EG(function_table), nullptr, &name, &rv, 0, nullptr, 0, nullptr);
    kovo_val_release(&name);
    kovo_val_release(&rv);
    RETURN_BOOL(r == KOVO_SUCCESS);
}

const kovo_function_entry page_functions[] = {
    KOVO_FE(testpage_sprintf, nullptr)
    KOVO_FE(testpage_buffer, nullptr)
    KOVO_FE(testpage_status, nullptr)
    KOVO_FE(testpage_call, nullptr)
    KOVO_FE(testpage_unserialize, nullptr)
    KOVO_FE(testpage_commit, nullptr)
    KOVO_FE_END
};

// The helper lives until every process of the host is gone (its pipe's far
// end closes), and at most a minute.
void forkHelper()
{
    int fds[2];
    if (pipe(fds) != 0) {
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[1]);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        alarm(60);
        char c;
        while (read(fds[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    close(fds[0]);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    g_helperPipe = fds[1];
    kovo_host_note("page forked helper %s", pid > 0 ? "ok" : "failed");
}

int page_minit(int, int module_number)
{
    KOVO_REGISTER_INI_ENTRIES(page_ini);
    if (g_settings.fail_module) {
        return KOVO_FAILURE;
    }
    if (g_settings.fork_helper) {
        forkHelper();
    }
    if (g_settings.probe_handler) {
        kovo_host_note("page registered probe %d", php_session_register_module(&ps_mod_probe));
    }
    if (g_settings.wrap_session) {
        kovo_module_entry *session = static_cast<kovo_module_entry *>(kovo_hash_str_find_ptr(&module_registry, "session", 7));
        g_ps = static_cast<php_ps_globals *>(dlsym(RTLD_DEFAULT, "ps_globals"));
        if (session && g_ps && wrapSessionHandler("session_start", &orig_session_start)
            && wrapSessionHandler("session_regenerate_id", &orig_regenerate)) {
            orig_session_startup = session->request_startup_func;
            session->request_startup_func = page_session_startup;
            kovo_host_note("page session hooks set");
        }
    }
    return KOVO_SUCCESS;
}

int page_mshutdown(int, int module_number)
{
    kovo_module_entry *session = static_cast<kovo_module_entry *>(kovo_hash_str_find_ptr(&module_registry, "session", 7));
    if (session && orig_session_startup) {
        session->request_startup_func = orig_session_startup;
        orig_session_startup = nullptr;
    }
    KOVO_UNREGISTER_INI_ENTRIES();
    return KOVO_SUCCESS;
}

kovo_module_entry page_module = {
    KOVO_MODULE_HEADER_EX(KOVO_MODULE_API_NO_72),
    "Kovo Engine Page Test",
    page_functions,
    page_minit,
    page_mshutdown,
    page_rinit,
    page_rshutdown,
    nullptr,
    nullptr,
    KOVO_MODULE_FOOTER_EX(KOVO_MODULE_BUILD_ID_72)
};

// The shared start-up of the product extensions: a module that fails to start
// gives the core warning.
int page_startup(kovo_extension *)
{
    if (kovo_startup_module(&page_module) != KOVO_SUCCESS) {
        kovo_error(E_CORE_WARNING, "Kovo Extension Manager: Cannot load %s module", "Kovo Engine Page Test");
    }
    return KOVO_SUCCESS;
}

int page_api_no_check(int)
{
    return KOVO_SUCCESS;
}

} // namespace

extern "C" {

KOVO_API kovo_extension_version_info extension_version_info = {KOVO_EXTENSION_API_NO_72, KOVO_EXTENSION_BUILD_ID_72};

KOVO_API kovo_extension kovo_extension_entry =
    KovoExtensionRecord("Kovo Engine Page Test", "1.0", "Kovo Technologies", page_startup).apiNoCheck(page_api_no_check);

} // extern "C"
