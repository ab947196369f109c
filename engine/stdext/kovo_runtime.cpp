// Runtime, SAPI and compatibility utilities of the extension support library.

#include "kovo_runtime.h"

#include "kovo_config.h"
#include "KReqbar.h"

#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

// Tells which server interface and user the process runs under, checks extensions against each
// other and against an API list, builds engine strings and backtrace arrays, and reports crashes.
// The interface tests compare sapi_module.name and lead up to kovo_is_supported_runtime. The
// conflict check passes its text through static buffers: versionApplies fills ver_string, and
// conflictMessage must run directly after it. The crash handler reads a flag that
// kovo_set_crash_wait_for_debugger sets, and works once install_segv_handler has been called.
const char VERSION_TAG[15] = "VERSION=NO_TAG";

namespace {

const size_t MESSAGE_BUFFER = 1024;
// Caps the product name copied into ext_string at half of that buffer.
const size_t WHOAMI_LIMIT = 512;
char ver_string[MESSAGE_BUFFER];
char ext_string[MESSAGE_BUFFER];

const char *sapiName()
{
    // A missing name becomes an empty text, so the comparisons in sapiIs need no null test.
    return sapi_module.name ? sapi_module.name : "";
}

bool sapiIs(const char *name)
{
    return strcmp(sapiName(), name) == 0;
}

// True when the real user is the web server's user, or when the web server's group is among the
// process's supplementary groups.
bool runsAsWebserverUser()
{
    if (getuid() == kovo_get_httpd_uid()) {
        return true;
    }
    gid_t gid = kovo_get_httpd_gid();
    std::vector<gid_t> groups(65536);
    // On failure getgroups returns -1; the loop then does not run and the answer is false.
    int n = getgroups(int(groups.size()), groups.data());
    for (int i = 0; i < n; i++) {
        if (groups[size_t(i)] == gid) {
            return true;
        }
    }
    return false;
}

// The version part of a conflict message; false when the entry does not apply.
bool versionApplies(const kovo_extension_conflict *c, int current, const char *belowName, const char *aboveName)
{
    // The text is written before the comparison, so ver_string has meaning only after a true
    // result. With version 10 and current 8, a BELOW entry applies and an EXACT_OR_ABOVE entry
    // does not.
    switch (c->version_type) {
    case CONFLICT_VERSION_BELOW:
        snprintf(ver_string, sizeof ver_string, " API version below %d (current is %d) - obtain a newer version of %s",
                 c->version, current, belowName);
        return current < c->version;
    case CONFLICT_VERSION_EXACT_OR_ABOVE:
        snprintf(ver_string, sizeof ver_string,
                 " API version %d or higher (current is %d) - obtain a newer version of %s", c->version, current,
                 aboveName);
        return current >= c->version;
    case CONFLICT_VERSION_EXACT:
        snprintf(ver_string, sizeof ver_string, " API version %d", c->version);
        return current == c->version;
    case CONFLICT_VERSION_ANY:
        // Without this, the text of an entry tested earlier would end up in the message.
        ver_string[0] = '\0';
        return true;
    }
    return false;
}

// Joins the parts around the relation, for example "A (API version 3) cannot be loaded together
// with B API version below 10 (current is 8) - obtain a newer version of B". The tail comes from
// ver_string. The caller owns the returned string.
char *conflictMessage(const kovo_extension_compat *first, const char *relation, const kovo_extension_compat *second,
                      bool anyVersion)
{
    char api[64] = "";
    if (!anyVersion) {
        snprintf(api, sizeof api, " (API version %d)", first->api_version);
    }
    snprintf(ext_string, sizeof ext_string, "%.*s", int(WHOAMI_LIMIT), first->whoami ? first->whoami : "");
    char *message = nullptr;
    kovo_spprintf(&message, 0, "%s%s %s %s%s", ext_string, api, relation, second->whoami ? second->whoami : "",
                  ver_string);
    return message;
}

bool sameProduct(ext_id_t a, ext_id_t b)
{
    // A null name matches nothing, not even another null.
    return a && b && strcmp(a, b) == 0;
}

// Both signs are needed: no handler is set, and the name starts with the marker, plain or in bold
// tags. An extension that merely has no handlers still takes part in the checks.
bool isDisabled(const kovo_extension *e)
{
    bool noHandlers = !e->startup && !e->shutdown && !e->activate && !e->deactivate && !e->message_handler
        && !e->op_array_handler && !e->statement_handler && !e->fcall_begin_handler && !e->fcall_end_handler
        && !e->op_array_ctor && !e->op_array_dtor;
    const char *name = e->name ? e->name : "";
    return noHandlers && (strncmp(name, "DISABLED", 8) == 0 || strncmp(name, "<b>DISABLED</b>", 15) == 0);
}

// The system's own extensions carry the maker as author; three characters of
// the author text tell it.
bool isOwnExtension(const kovo_extension *e)
{
    static const char author[] = KOVO_EXTENSION_AUTHOR;
    const char *a = e->author;
    // The author text must be at least as long as the constant, so an index that is valid in the
    // constant is valid here too.
    if (!a || strlen(a) < sizeof author - 1 || !e->name) {
        return false;
    }
    if (strncmp(e->name, KOVO_EXTENSION_PRODUCT_WORD, strlen(KOVO_EXTENSION_PRODUCT_WORD)) != 0) {
        return false;
    }
    return a[0] == author[0] && a[5] == author[5] && a[16] == author[16];
}

// Adds one frame to result, which takes the frame over, so it is not released here. The reference
// to file stays with the caller.
void frameArray(kval *result, const char *cls, size_t clsLen, const char *fn, size_t fnLen, kovo_string *file,
                kovo_long line)
{
    kval frame;
    kovo_array_init(&frame);
    kovo_add_assoc_stringl(&frame, "class", cls, clsLen);
    kovo_add_assoc_stringl(&frame, "function", fn, fnLen);
    kovo_add_assoc_stringl(&frame, "file", file->val, file->len);
    kovo_add_assoc_long(&frame, "line", line);
    kovo_add_next_index_kval(result, &frame);
}

// Returns the entry with its reference followed, whatever its type, or null when the key is
// missing; callers test the type themselves.
kval *arrayString(kval *array, const char *key)
{
    kval *v = kovo_hash_str_find(KV_ARR(array), key, strlen(key));
    if (v) {
        KVAL_DEREF(v);
    }
    return v;
}

} // namespace

int kovo_is_fpm(void)
{
    return sapiIs("fpm-fcgi") ? 1 : 0;
}

int kovo_is_apache_fpm(void)
{
    const char *type = kovo_get_webserver_type();
    return kovo_is_fpm() && type && strcmp(type, "apache") == 0 ? 1 : 0;
}

// Plain CGI and FastCGI share the name cgi-fcgi, so the kind of standard input decides.
int kovo_is_traditional_fcgi(void)
{
    if (!sapiIs("cgi-fcgi")) {
        return 0;
    }
    // A FastCGI process listens on standard input: it has no peer.
    char address[16];
    socklen_t len = sizeof address;
    // Cleared so that the test below sees the error of this call and not an older one.
    errno = 0;
    // A listening socket fails with ENOTCONN. A pipe or terminal fails with ENOTSOCK, and a
    // connected socket succeeds; both mean no FastCGI.
    if (getpeername(0, reinterpret_cast<struct sockaddr *>(address), &len) == -1 && errno == ENOTCONN) {
        return 1;
    }
    return 0;
}

int kovo_is_fcgi(void)
{
    return kovo_is_fpm() || kovo_is_traditional_fcgi() ? 1 : 0;
}

int kovo_is_phpdbg(void)
{
    return sapiIs("phpdbg") ? 1 : 0;
}

// Returns 0 for a supported interface and -1 otherwise, unlike the neighbouring tests, which
// return 1 for yes.
int kovo_check_supported_sapi(void)
{
    if (sapiIs("cgi-fcgi")) {
        return kovo_is_fcgi() ? 0 : -1;
    }
    static const char *const supported[] = {"apache", "apache2filter", "apache2handler", "fpm-fcgi", "cli-server"};
    for (const char *name : supported) {
        if (sapiIs(name)) {
            return 0;
        }
    }
    return -1;
}

// Under a supported interface every feature is allowed. Elsewhere, such as on the command line,
// the listed features need the web server's user or group, and the monitor also needs a running
// job.
int kovo_is_supported_runtime(int feature)
{
    if (kovo_check_supported_sapi() == 0) {
        return 1;
    }
    switch (feature) {
    case 1:
    case 2:
    case 5:
        return runsAsWebserverUser() ? 1 : 0;
    case KOVO_FEATURE_MONITOR:
        return runsAsWebserverUser() && kovo_is_jobqueue_job() ? 1 : 0;
    default:
        return 0;
    }
}

// The server interface's header variable comes first, then the process environment. A missing
// value or a text without a leading number gives 0, which kovo_is_jobqueue_job takes as no job.
long kovo_get_request_job_id(void)
{
    const char *value = nullptr;
    if (sapi_module.getenv) {
        char name[] = "HTTP_X_KOVO_JOB_ID";
        // The length passed leaves out the zero byte.
        value = sapi_module.getenv(name, sizeof name - 1);
    }
    if (!value) {
        value = getenv("X-Kovo-Job-ID");
    }
    if (!value) {
        return 0;
    }
    return long(int32_t(strtol(value, nullptr, 10)));
}

int kovo_is_jobqueue_job(void)
{
    return kovo_get_request_job_id() > 0 ? 1 : 0;
}

// old_ext is the one loaded first. Its conflict list is checked against new_ext, then the other
// way round. A conflict returns 1 and sets the message; with 0 the message is left untouched.
int kovo_check_conflict(const kovo_extension_compat *new_ext, const kovo_extension_compat *old_ext, char **message)
{
    if (!new_ext || !old_ext) {
        return 0;
    }
    for (const kovo_extension_conflict *c = old_ext->conflicts; c && c->conflict_type != CONFLICT_END_LIST; c++) {
        if (!sameProduct(c->product, new_ext->whoami)
            || !versionApplies(c, new_ext->api_version, new_ext->whoami, old_ext->whoami)) {
            continue;
        }
        // A LOAD_BEFORE entry names a product that has to come before its owner. Here the owner
        // was loaded first, so the rule is broken. A LOAD_AFTER entry is already satisfied:
        // relation stays null and the search goes on.
        const char *relation = c->conflict_type == CONFLICT_NOLOAD        ? "cannot be loaded together with"
                             : c->conflict_type == CONFLICT_LOAD_BEFORE ? "must be loaded after"
                                                                         : nullptr;
        if (relation) {
            *message = conflictMessage(old_ext, relation, new_ext, c->version_type == CONFLICT_VERSION_ANY);
            return 1;
        }
    }
    for (const kovo_extension_conflict *c = new_ext->conflicts; c && c->conflict_type != CONFLICT_END_LIST; c++) {
        if (!sameProduct(c->product, old_ext->whoami)
            || !versionApplies(c, old_ext->api_version, old_ext->whoami, new_ext->whoami)) {
            continue;
        }
        // The mirror of the first pass: the owner was loaded second, so LOAD_AFTER is the broken
        // order and LOAD_BEFORE is fulfilled.
        const char *relation = c->conflict_type == CONFLICT_NOLOAD       ? "cannot be loaded together with"
                             : c->conflict_type == CONFLICT_LOAD_AFTER ? "must be loaded before"
                                                                        : nullptr;
        if (relation) {
            *message = conflictMessage(new_ext, relation, old_ext, c->version_type == CONFLICT_VERSION_ANY);
            return 1;
        }
    }
    return 0;
}

// Returns 0 when the extension fits with the others in the engine's list, or -1 with an allocated
// message. It needs a compatibility record in reserved8 and must pass isOwnExtension.
int kovo_check_compatibility(kovo_extension *extension, char **message)
{
    const kovo_extension_compat *own = static_cast<const kovo_extension_compat *>(extension->reserved8);
    if (!own || !isOwnExtension(extension)) {
        *message = estrdup("Internal error:  No compatibility information found");
        return -1;
    }
    // Position in the list stands for load order. With A, X, B and X being checked, A is still
    // earlier and B is later.
    bool earlier = true;
    for (kovo_llist_element *e = kovo_extensions.head; e; e = e->next) {
        kovo_extension *other = reinterpret_cast<kovo_extension *>(e->data);
        if (other == extension) {
            earlier = false;
            continue;
        }
        const kovo_extension_compat *compat = static_cast<const kovo_extension_compat *>(other->reserved8);
        // Extensions without a record, and disabled ones, are passed over before the name
        // comparison, so they do not count as loaded twice.
        if (!compat || isDisabled(other)) {
            continue;
        }
        if (other->name && extension->name && strcmp(other->name, extension->name) == 0) {
            kovo_spprintf(message, 0, "Extension \"%s\" cannot be loaded twice", extension->name);
            return -1;
        }
        // The later extension goes first, as kovo_check_conflict expects: for A, X, B the calls
        // are (X, A) and (B, X).
        if (earlier ? kovo_check_conflict(own, compat, message) : kovo_check_conflict(compat, own, message)) {
            return -1;
        }
    }
    return 0;
}

// Returns 0 when the list has a line for this facility and API number whose range includes that
// number, otherwise -1. For number 5, a line "name 5 3 7" gives 0 and "name 5 6 9" gives -1.
int kovo_check_api_no(const char *facility, int engine_api_no, unsigned int own_api_no)
{
    (void)engine_api_no; // the engine's number takes no part
    char *file = nullptr;
    // An unset or empty-handed directive falls back to the default location.
    if (cfg_get_string("kovo.api_compatibility", &file) != KOVO_SUCCESS || !file) {
        file = const_cast<char *>("/usr/local/Kovo/lib/API_compat.txt");
    }
    FILE *fp = fopen(file, "r");
    if (!fp) {
        return -1;
    }
    int result = -1;
    char line[512];
    while (fgets(line, 511, fp)) {
        char name[512];
        long api, minimum, maximum;
        // The width 511 leaves room for the zero byte in name. Lines without all four fields, such
        // as blank ones, are skipped.
        if (sscanf(line, "%511s %ld %ld %ld", name, &api, &minimum, &maximum) != 4) {
            continue;
        }
        if (strcmp(name, facility) != 0 || static_cast<unsigned long>(api) != own_api_no) {
            continue;
        }
        // The loop does not stop here, so when several lines match, the last one decides.
        result = static_cast<unsigned long>(minimum) <= own_api_no && own_api_no <= static_cast<unsigned long>(maximum)
            ? 0
            : -1;
    }
    fclose(fp);
    return result;
}

// Returns the resource number of the first extension in list order that has one of the two names
// and exactly the expected author, or -1 when there is none.
int kovo_get_opt_ind(void)
{
    static const char *const loaders[] = {"Kovo Guard Loader", "Kovo Optimizer+"};
    for (kovo_llist_element *e = kovo_extensions.head; e; e = e->next) {
        kovo_extension *ext = reinterpret_cast<kovo_extension *>(e->data);
        if (!ext->name || !ext->author || strcmp(ext->author, KOVO_EXTENSION_AUTHOR) != 0) {
            continue;
        }
        for (const char *name : loaders) {
            if (strcmp(ext->name, name) == 0) {
                return ext->resource_number;
            }
        }
    }
    return -1;
}

// Joins three byte ranges into a new string that the caller releases. Lengths decide, so the parts
// may contain zero bytes; the closing zero byte is not counted in the length.
kovo_string *kovo_string_init_three(const char *s1, size_t l1, const char *s2, size_t l2, const char *s3, size_t l3)
{
    kovo_string *s = kovo_string_alloc(l1 + l2 + l3, 1);
    memcpy(s->val, s1, l1);
    memcpy(s->val + l1, s2, l2);
    memcpy(s->val + l1 + l2, s3, l3);
    s->val[l1 + l2 + l3] = '\0';
    return s;
}

// Builds a new string; str is neither changed nor released, so the caller still holds both.
kovo_string *kovo_string_append_ex(kovo_string *str, const char *bytes, size_t len)
{
    return kovo_string_init_three(str->val, str->len, bytes, len, "", 0);
}

kovo_string *kovo_string_append(kovo_string *str, kovo_string *tail)
{
    return kovo_string_append_ex(str, tail->val, tail->len);
}

// Replaces the first occurrence only. With "a-b-c", search "-" and replacement "+", before is 1
// and after is 2, which gives "a+b-c".
kovo_string *kovo_string_replace(kovo_string *str, kovo_string *search, kovo_string *replacement)
{
    const char *found = search->len ? static_cast<const char *>(memmem(str->val, str->len, search->val, search->len))
                                    : nullptr;
    if (!found) {
        // An empty or unfound search text still gives a new string, so the caller can release the
        // result in every case.
        return kovo_string_init(str->val, str->len, 1);
    }
    size_t before = size_t(found - str->val);
    size_t after = before + search->len;
    return kovo_string_init_three(str->val, before, replacement->val, replacement->len, str->val + after,
                                  str->len - after);
}

int kovo_string_starts_with(kovo_string *str, const char *prefix, size_t prefix_len)
{
    if (str->val == prefix) {
        return 1;
    }
    // The length is tested first, so memcmp does not read past the end of a shorter string.
    return str->len >= prefix_len && memcmp(str->val, prefix, prefix_len) == 0 ? 1 : 0;
}

int kovo_alter_ini_entry_chars_chars(const char *name, const char *value, int modify_type, int stage)
{
    // A setting changed outside the runtime stage can outlive a request, so its strings must not
    // come from request memory.
    int persistent = stage == PHP_INI_STAGE_RUNTIME ? 0 : 1;
    kovo_string *n = kovo_string_init(name, strlen(name), persistent);
    kovo_string *v = kovo_string_init(value, strlen(value), persistent);
    int r = kovo_alter_ini_entry_ex(n, v, modify_type, stage, 0);
    // These give up this function's own references, whether or not the change was accepted.
    kovo_string_release(n);
    kovo_string_release(v);
    return r;
}

// Looks in the values read from the configuration files, not in the current settings. The result
// belongs to that table, so the caller must not release it; a missing name gives null.
kval *kovo_get_ini_entry_str(const char *name, size_t len)
{
    return kovo_hash_str_find(php_ini_get_configuration_hash(), name, len);
}

// Called for its effect: the look-up makes the engine create an auto global that it sets up on
// demand.
void kovo_ping_auto_global(const char *name, size_t len)
{
    if (name) {
        kovo_is_auto_global_str(name, len);
    }
}

// Calls the script function by name. A failed call and a result other than true both give 0.
int kovo_opcache_reset(void)
{
    kval function;
    kval retval;
    KVAL_STRING(&function, "opcache_reset");
    // Gives retval a defined state, so it can be released even when the call fails without setting
    // it.
    KVAL_UNDEF(&retval);
    int ok = call_user_function(EG(function_table), nullptr, &function, &retval, 0, nullptr) == KOVO_SUCCESS
        && KV_IS_TRUE(&retval);
    kovo_val_release(&function);
    kovo_val_release(&retval);
    return ok ? 1 : 0;
}

// Searches the program and the libraries in the global scope, and returns null when the symbol is
// not found; module has no influence.
void *kovo_get_symbol_from_parent_process(const char *symbol, const char *module)
{
    (void)module;
    return dlsym(RTLD_DEFAULT, symbol);
}

void kovo_override_kovo_open(kovo_stream_open_function_t new_hook, kovo_stream_open_function_t *old_hook)
{
    kovo_stream_open_function_t *hook =
        static_cast<kovo_stream_open_function_t *>(kovo_get_symbol_from_parent_process("kovo_open", nullptr));
    // Without the symbol nothing is replaced and *old_hook is not written, so a caller that tests
    // it has to initialise it first.
    if (!hook) {
        return;
    }
    *old_hook = *hook;
    *hook = new_hook;
}

// result must have room for at least 4096 bytes. If the path cannot be expanded, it is copied as
// given, cut to 4095 characters, and -1 is returned; a null path gives an empty text.
int kovo_get_full_name(const char *path, char *result)
{
    if (path && expand_filepath(path, result)) {
        return 0;
    }
    snprintf(result, 4096, "%s", path ? path : "");
    return -1;
}

// Returns a request-allocated copy of the last path component. For "/var/x.php" with suffix
// ".php", end goes from 10 to 6 and start stops at 5, giving "x". A path of slashes alone gives an
// empty string.
char *get_file_basename(char *path, size_t path_len, const char *suffix, size_t suffix_len)
{
    size_t end = path_len;
    // A path equal to the suffix is kept whole. The suffix is cut before trailing slashes, so
    // "x.php/" keeps its ending.
    if (suffix && suffix_len < path_len && memcmp(path + path_len - suffix_len, suffix, suffix_len) == 0) {
        end -= suffix_len;
    }
    while (end > 0 && path[end - 1] == '/') {
        end--;
    }
    size_t start = end;
    while (start > 0 && path[start - 1] != '/') {
        start--;
    }
    return estrndup(path + start, end - start);
}

void kovo_get_backtrace_from_exception(kval *result, int max_frames)
{
    if (!EG(exception)) {
        KVAL_UNDEF(result);
        return;
    }
    kovo_array_init(result);
    kval exception;
    // Borrows the pending exception without taking a reference, so it is not released at the end.
    KVAL_OBJ(&exception, EG(exception));
    kval rv;
    KVAL_UNDEF(&rv);
    kval *fileValue = kovo_read_property(nullptr, &exception, "file", 4, 1, &rv);
    kovo_string *file = kovo_val_get_string(fileValue);
    kovo_val_release(&rv);
    KVAL_UNDEF(&rv);
    kovo_long line = kovo_val_get_long(kovo_read_property(nullptr, &exception, "line", 4, 1, &rv));
    kovo_val_release(&rv);

    kval traceRv;
    KVAL_UNDEF(&traceRv);
    // The trace property is private to the base exception class, so it is read in that class's
    // scope, unlike file and line.
    kval *trace = kovo_read_property(kovo_exception_get_default(), &exception, "trace", 5, 1, &traceRv);
    KVAL_DEREF(trace);
    bool stopped = false;
    if (KV_IS_ARRAY(trace)) {
        kval *entry;
        KOVO_HASH_FOREACH_VAL(KV_ARR(trace), entry) {
            KVAL_DEREF(entry);
            if (!KV_IS_ARRAY(entry)) {
                continue;
            }
            kval *cls = arrayString(entry, "class");
            kval *fn = arrayString(entry, "function");
            frameArray(result, cls && KV_IS_STRING(cls) ? KV_STRVAL(cls) : "", cls && KV_IS_STRING(cls) ? KV_STRLEN(cls) : 0,
                       fn && KV_IS_STRING(fn) ? KV_STRVAL(fn) : "", fn && KV_IS_STRING(fn) ? KV_STRLEN(fn) : 0, file,
                       line);
            kval *entryFile = arrayString(entry, "file");
            kval *entryLine = arrayString(entry, "line");
            kovo_string_release(file);
            file = entryFile ? kovo_val_get_string(entryFile) : kovo_empty_string();
            line = entryLine ? kovo_val_get_long(entryLine) : 0;
            // Tested after adding, so a limit of 0 still yields one frame. A negative limit means
            // no limit.
            if (max_frames >= 0 && kovo_array_count(KV_ARR(result)) >= uint32_t(max_frames)) {
                stopped = true;
                break;
            }
        } KOVO_HASH_FOREACH_END();
    }
    // The outermost place belongs to no function and is reported as main, unless the limit has
    // ended the list.
    if (!stopped) {
        frameArray(result, "", 0, "main", 4, file, line);
    }
    kovo_string_release(file);
    // Released last, because trace may point into traceRv.
    kovo_val_release(&traceRv);
}

// Returns a string for the caller to release, or null both when the stream cannot be opened and
// when the body is empty.
kovo_string *kovo_get_raw_post_data(void)
{
    php_stream *stream = php_stream_open_wrapper("php://input", "rb", REPORT_ERRORS, nullptr);
    if (!stream) {
        return nullptr;
    }
    kovo_string *body = nullptr;
    char chunk[1024];
    size_t n;
    while ((n = php_stream_read(stream, chunk, sizeof chunk)) > 0) {
        if (!body) {
            body = kovo_string_init(chunk, n, 1);
        } else {
            size_t old = body->len;
            body = kovo_string_realloc(body, old + n, 1);
            memcpy(body->val + old, chunk, n);
        }
    }
    php_stream_close(stream);
    return body;
}

// Packs the record into an array and hands it to the script function kovo_report_statistics. The
// result of the call is dropped, so a failure is not reported to the caller.
void kovo_add_statistics(kovo_stats_record record)
{
    if (!kovo_get_stats_enabled()) {
        return;
    }
    // The call itself is not the toolbar's business.
    bool collecting = KovoIsReqbarCollectionEnabled() != 0;
    if (collecting) {
        KovoEnableReqbarCollection(0);
    }
    kval params[1];
    kovo_array_init(&params[0]);
    kovo_add_assoc_long(&params[0], "record_type", record.counter_type);
    kovo_add_assoc_long(&params[0], "record_sub_type", record.counter_sub_type);
    kovo_add_assoc_double(&params[0], "counter_value", record.counter_value);
    kovo_add_assoc_long(&params[0], "app_id", record.app_id);
    // Optional texts are left out of the array when null, so the receiver sees a missing key.
    if (record.user_namespace) {
        kovo_add_assoc_string(&params[0], "user_namespace", record.user_namespace);
    }
    if (record.extra_data) {
        kovo_add_assoc_string(&params[0], "extra_data", record.extra_data);
    }
    kval function;
    kval retval;
    KVAL_STRING(&function, "kovo_report_statistics");
    KVAL_UNDEF(&retval);
    call_user_function(EG(function_table), nullptr, &function, &retval, 1, params);
    kovo_val_release(&retval);
    kovo_val_release(&function);
    kovo_val_release(&params[0]);
    // Collection is switched back on only if it was on before, so a caller that had it off keeps
    // it off.
    if (collecting) {
        KovoEnableReqbarCollection(1);
    }
}

namespace {

// Set by the extension from a directive; read inside the signal handler.
volatile sig_atomic_t g_crashWaitForDebugger = 0;

// Output for the crash handler: write(2) only, which is async-signal-safe.
void crashWrite(const char *text)
{
    size_t left = strlen(text);
    while (left > 0) {
        // write may take just part of the text, so the rest is sent again; an error ends the
        // output silently.
        ssize_t n = write(STDERR_FILENO, text, left);
        if (n <= 0) {
            return;
        }
        text += n;
        left -= size_t(n);
    }
}

void crashWriteNumber(long value)
{
    // Filled from the end backwards. A 64-bit number needs at most 19 digits, a sign and the zero
    // byte, so 24 bytes are enough.
    char digits[24];
    size_t i = sizeof digits;
    digits[--i] = '\0';
    // Negating as unsigned also works for the smallest long, whose positive value does not fit in
    // a long.
    unsigned long u = value < 0 ? 0UL - (unsigned long)value : (unsigned long)value;
    // The body runs once even for 0, which therefore prints as "0".
    do {
        digits[--i] = char('0' + u % 10);
        u /= 10;
    } while (u);
    if (value < 0) {
        digits[--i] = '-';
    }
    crashWrite(digits + i);
}

} // namespace

void kovo_set_crash_wait_for_debugger(int wait)
{
    g_crashWaitForDebugger = wait ? 1 : 0;
}

void print_backtrace(void)
{
    void *frames[10];
    int n = backtrace(frames, 10);
    crashWrite("==== Backtrace ====\n");
    // Writes straight to the descriptor; backtrace_symbols would allocate memory, which may hang
    // or fail after heap damage.
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
    crashWrite("===================\n");
}

void segvwait(int signal_number)
{
    // Read once, so the printed message and the action below agree.
    const bool wait = g_crashWaitForDebugger != 0;
    crashWrite("Segmentation Fault in ");
    crashWriteNumber(long(getpid()));
    crashWrite(wait ? ", waiting for debugger\n" : "\n");
    print_backtrace();
    if (wait) {
        // pause returns once another signal's handler has run. Returning from here after a real
        // memory fault executes the faulting instruction again, where an attached debugger can
        // catch it.
        pause();
        return;
    }
    // The process dies by its own signal, so that everything it holds
    // (semaphore units with undo among them) goes back to the system.
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    // The received number is used because the handler is installed for more than one signal.
    sigaction(signal_number, &action, nullptr);
    // The signal is blocked while its handler runs, so it stays pending and ends the process by
    // the default action when the handler returns.
    raise(signal_number);
}

void install_segv_handler(void)
{
    // The first backtrace loads the unwinder, which allocates: done here, not
    // in the handler.
    void *frame;
    backtrace(&frame, 1);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = segvwait;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
    sigaction(25, &action, nullptr);
}
