// The session module: session_start selects the save handler named by
// session.save_handler ("files", or one a module registered) and drives its
// open, read, write, close, destroy, gc and create_sid across requests;
// $_SESSION is kept in the handler's data in the "php" encoding
// (name|serialized value ...); ids come from the client's cookie (checked
// under strict mode) or are created, and a new id goes to the client as a
// cookie.

#include "KovoStandins.h"

#include "kovo_internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <random>

extern "C" {
KOVO_API php_ps_globals ps_globals;
}

namespace {

struct SessionSettings {
    char *save_handler;
    char *save_path;
    char *name;
    kovo_bool use_cookies;
    kovo_bool use_strict_mode;
    kovo_long sid_length;
    kovo_long sid_bits;
    kovo_long gc_probability;
    kovo_long gc_divisor;
    kovo_long gc_maxlifetime;
    kovo_bool lazy_write;
} g_settings;

// The data the running session was read with: unchanged data only has its
// timestamp updated at the end (lazy write).
QByteArray g_readData;

KOVO_INI_BEGIN(session_ini)
    KOVO_STD_INI_ENTRY("session.save_handler", "files", PHP_INI_ALL, OnUpdateString, save_handler, SessionSettings, g_settings)
    KOVO_STD_INI_ENTRY("session.save_path", "", PHP_INI_ALL, OnUpdateString, save_path, SessionSettings, g_settings)
    KOVO_STD_INI_ENTRY("session.name", "PHPSESSID", PHP_INI_ALL, OnUpdateStringUnempty, name, SessionSettings, g_settings)
    KOVO_STD_INI_ENTRY("session.use_cookies", "1", PHP_INI_ALL, OnUpdateBool, use_cookies, SessionSettings, g_settings)
    KOVO_STD_INI_ENTRY("session.use_strict_mode", "0", PHP_INI_ALL, OnUpdateBool, use_strict_mode, SessionSettings, g_settings)
    KOVO_STD_INI_ENTRY("session.sid_length", "32", PHP_INI_ALL, OnUpdateLong, sid_length, SessionSettings, g_settings)
    KOVO_STD_INI_ENTRY("session.sid_bits_per_character", "4", PHP_INI_ALL, OnUpdateLong, sid_bits, SessionSettings, g_settings)
    KOVO_STD_INI_ENTRY("session.gc_probability", "1", PHP_INI_ALL, OnUpdateLong, gc_probability, SessionSettings, g_settings)
    KOVO_STD_INI_ENTRY("session.gc_divisor", "100", PHP_INI_ALL, OnUpdateLong, gc_divisor, SessionSettings, g_settings)
    KOVO_STD_INI_ENTRY("session.gc_maxlifetime", "1440", PHP_INI_ALL, OnUpdateLong, gc_maxlifetime, SessionSettings, g_settings)
    KOVO_STD_INI_ENTRY("session.lazy_write", "1", PHP_INI_ALL, OnUpdateBool, lazy_write, SessionSettings, g_settings)
    KOVO_INI_ENTRY("session.hash_bits_per_character", "5", PHP_INI_ALL, nullptr)
KOVO_INI_END()

std::mt19937& rng()
{
    static std::mt19937 r(std::random_device{}());
    return r;
}

// Characters an id may hold (those of every alphabet below).
bool validId(const char *s, size_t len)
{
    if (len == 0 || len > 256) {
        return false;
    }
    for (size_t i = 0; i < len; i++) {
        char c = s[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ',' || c == '-')) {
            return false;
        }
    }
    return true;
}

void record(const char *op, const QJsonObject& more = QJsonObject())
{
    QJsonObject e{{"ev", "session"}, {"op", op}};
    for (auto it = more.begin(); it != more.end(); ++it) {
        e.insert(it.key(), it.value());
    }
    KovoRecord::add(e);
}

QString idText(const kovo_string *id)
{
    return id ? QString::fromUtf8(id->val, int(id->len)) : QString();
}

// The "files" handler: one file "sess_<id>" per session under the save path.
struct FilesData {
    char dir[1024];
};

bool filePath(void **mod_data, const kovo_string *key, char *out, size_t size)
{
    FilesData *d = static_cast<FilesData *>(*mod_data);
    if (!d || !validId(key->val, key->len)) {
        return false; // an id with other characters never names a file
    }
    return size_t(snprintf(out, size, "%s/sess_%s", d->dir, key->val)) < size;
}

int ps_open_files(PS_OPEN_ARGS)
{
    (void)session_name;
    const char *dir = save_path && *save_path ? save_path : "/tmp";
    struct stat st;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        kovo_error(E_WARNING, "session_start(): open(%s, O_RDWR) failed: No such file or directory (2)", dir);
        return KOVO_FAILURE;
    }
    FilesData *d = static_cast<FilesData *>(emalloc(sizeof(FilesData)));
    snprintf(d->dir, sizeof d->dir, "%s", dir);
    *mod_data = d;
    return KOVO_SUCCESS;
}

int ps_close_files(PS_CLOSE_ARGS)
{
    if (*mod_data) {
        efree(*mod_data);
        *mod_data = nullptr;
    }
    return KOVO_SUCCESS;
}

int ps_read_files(PS_READ_ARGS)
{
    (void)maxlifetime;
    char path[1100];
    if (!filePath(mod_data, key, path, sizeof path)) {
        return KOVO_FAILURE;
    }
    QFile f(QString::fromLocal8Bit(path));
    QByteArray data;
    if (f.open(QIODevice::ReadOnly)) {
        data = f.readAll();
    }
    *val = kovo_string_init(data.constData(), size_t(data.size()), 0);
    return KOVO_SUCCESS;
}

int ps_write_files(PS_WRITE_ARGS)
{
    (void)maxlifetime;
    char path[1100];
    if (!filePath(mod_data, key, path, sizeof path)) {
        return KOVO_FAILURE;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return KOVO_FAILURE;
    }
    bool ok = write(fd, val->val, val->len) == ssize_t(val->len);
    ok = close(fd) == 0 && ok;
    return ok ? KOVO_SUCCESS : KOVO_FAILURE;
}

int ps_destroy_files(PS_DESTROY_ARGS)
{
    char path[1100];
    if (!filePath(mod_data, key, path, sizeof path)) {
        return KOVO_FAILURE;
    }
    return unlink(path) == 0 || errno == ENOENT ? KOVO_SUCCESS : KOVO_FAILURE;
}

int ps_gc_files(PS_GC_ARGS)
{
    FilesData *d = static_cast<FilesData *>(*mod_data);
    int n = 0;
    DIR *dir = d ? opendir(d->dir) : nullptr;
    if (dir) {
        time_t now = time(nullptr);
        while (struct dirent *e = readdir(dir)) {
            if (strncmp(e->d_name, "sess_", 5) != 0) {
                continue;
            }
            char path[1400];
            snprintf(path, sizeof path, "%s/%s", d->dir, e->d_name);
            struct stat st;
            if (lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime + maxlifetime < now && unlink(path) == 0) {
                n++;
            }
        }
        closedir(dir);
    }
    *nrdels = n;
    return KOVO_SUCCESS;
}

int ps_update_timestamp_files(PS_UPDATE_TIMESTAMP_ARGS)
{
    (void)val, (void)maxlifetime;
    char path[1100];
    if (!filePath(mod_data, key, path, sizeof path)) {
        return KOVO_FAILURE;
    }
    return utime(path, nullptr) == 0 || errno == ENOENT ? KOVO_SUCCESS : KOVO_FAILURE;
}

kovo_string *ps_create_sid_files(PS_CREATE_SID_ARGS)
{
    return php_session_create_id(mod_data);
}

int ps_validate_sid_files(PS_VALIDATE_SID_ARGS)
{
    char path[1100];
    return filePath(mod_data, key, path, sizeof path) && access(path, F_OK) == 0 ? KOVO_SUCCESS : KOVO_FAILURE;
}

const ps_module ps_mod_files = {"files", ps_open_files, ps_close_files, ps_read_files, ps_write_files,
                                ps_destroy_files, ps_gc_files, ps_create_sid_files, ps_validate_sid_files,
                                ps_update_timestamp_files};

const int kMaxHandlers = 10;
const ps_module *g_handlers[kMaxHandlers] = {&ps_mod_files};

const ps_module *findHandler(const char *name)
{
    for (const ps_module *m : g_handlers) {
        if (m && name && strcasecmp(m->s_name, name) == 0) {
            return m;
        }
    }
    return nullptr;
}

void sendCookie()
{
    const char *name = g_settings.name ? g_settings.name : "PHPSESSID";
    char header[512];
    int n = snprintf(header, sizeof header, "Set-Cookie: %s=%s; path=/", name, PS(id)->val);
    if (n > 0 && size_t(n) < sizeof header) {
        sapi_add_header_ex(header, size_t(n), 0, 0);
    }
    PS(send_cookie) = 0;
}

// $_SESSION in the "php" encoding: name|serialized value, one after another.
kovo_string *encodeSession()
{
    kval *session = kovo_hash_str_find(&EG(symbol_table), "_SESSION", 8);
    if (session) {
        KVAL_DEREF(session);
    }
    smart_str buf = {nullptr, 0};
    if (session && KV_IS_ARRAY(session)) {
        kovo_string *key;
        kovo_ulong index;
        kval *v;
        KOVO_HASH_FOREACH_KEY_VAL(KV_ARR(session), index, key, v) {
            if (!key || memchr(key->val, '|', key->len)) {
                continue; // numeric names and names holding "|" cannot be encoded
            }
            smart_str_appendl(&buf, key->val, key->len);
            smart_str_appendc(&buf, '|');
            php_serialize_data_t state;
            PHP_VAR_SERIALIZE_INIT(state);
            php_var_serialize(&buf, v, &state);
            PHP_VAR_SERIALIZE_DESTROY(state);
        } KOVO_HASH_FOREACH_END();
        (void)index;
    }
    kovo_string *s = smart_str_extract(&buf);
    return s ? s : kovo_string_init("", 0, 0);
}

// Fills $_SESSION from the handler's data; what does not decode is left out.
void decodeSession(const kovo_string *data, kval *session)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(data->val);
    const unsigned char *end = p + data->len;
    while (p < end) {
        const unsigned char *bar = static_cast<const unsigned char *>(memchr(p, '|', size_t(end - p)));
        if (!bar) {
            break;
        }
        QByteArray name(reinterpret_cast<const char *>(p), int(bar - p));
        p = bar + 1;
        php_unserialize_data_t state;
        PHP_VAR_UNSERIALIZE_INIT(state);
        kval v;
        KVAL_UNDEF(&v);
        int ok = php_var_unserialize(&v, &p, end, &state);
        PHP_VAR_UNSERIALIZE_DESTROY(state);
        if (!ok) {
            kovo_val_release(&v);
            break;
        }
        kovo_symtable_str_update(KV_ARR(session), name.constData(), size_t(name.size()), &v);
    }
}

void releaseId()
{
    if (PS(id)) {
        kovo_string_release(PS(id));
        PS(id) = nullptr;
    }
}

// A new id from the handler; null (after the engine's warning) when it gives none.
bool createId()
{
    releaseId();
    PS(id) = PS(mod)->s_create_sid(&PS(mod_data));
    if (!PS(id)) {
        kovo_error(E_WARNING, "session_start(): Failed to create session ID: %s (path: %s)", PS(mod)->s_name,
                   g_settings.save_path ? g_settings.save_path : "");
        return false;
    }
    if (g_settings.use_cookies) {
        PS(send_cookie) = 1;
    }
    record("create_sid", {{"id", idText(PS(id))}});
    return true;
}

void closeHandler()
{
    if (PS(mod) && PS(mod)->s_close(&PS(mod_data)) != KOVO_SUCCESS) {
        record("close", {{"ok", false}});
    }
}

bool startSession()
{
    const ps_module *mod = findHandler(g_settings.save_handler);
    if (!mod) {
        kovo_error(E_WARNING, "session_start(): Cannot find save handler '%s' - session startup failed",
                   g_settings.save_handler ? g_settings.save_handler : "");
        return false;
    }
    PS(mod) = mod;
    PS(save_handler_name) = g_settings.save_handler;
    PS(save_path) = g_settings.save_path;
    PS(session_name) = g_settings.name;
    PS(use_cookies) = g_settings.use_cookies;
    PS(use_strict_mode) = g_settings.use_strict_mode;
    PS(gc_maxlifetime) = g_settings.gc_maxlifetime;
    PS(mod_data) = nullptr;
    if (mod->s_open(&PS(mod_data), g_settings.save_path ? g_settings.save_path : "", g_settings.name) != KOVO_SUCCESS) {
        kovo_error(E_WARNING, "session_start(): Failed to initialize storage module: %s (path: %s)", mod->s_name,
                   g_settings.save_path ? g_settings.save_path : "");
        return false;
    }
    record("open", {{"handler", mod->s_name}});

    kovo_is_auto_global_str("_COOKIE", 7);
    kval *cookies = kovo_hash_str_find(&EG(symbol_table), "_COOKIE", 7);
    const char *name = g_settings.name ? g_settings.name : "PHPSESSID";
    kval *given = cookies && KV_IS_ARRAY(cookies) ? kovo_hash_str_find(KV_ARR(cookies), name, strlen(name)) : nullptr;
    releaseId();
    PS(send_cookie) = 0;
    bool fresh = true;
    if (given && KV_IS_STRING(given) && validId(KV_STRVAL(given), KV_STRLEN(given))) {
        PS(id) = kovo_string_copy(KV_STR(given));
        fresh = false;
        // Strict mode takes no id the handler does not know.
        if (g_settings.use_strict_mode && mod->s_validate_sid(&PS(mod_data), PS(id)) != KOVO_SUCCESS) {
            record("rejected_id", {{"id", idText(PS(id))}});
            fresh = true;
        }
    }
    if (fresh && !createId()) {
        closeHandler();
        return false;
    }
    PS(session_status) = php_session_active;
    kovo_string *data = nullptr;
    if (mod->s_read(&PS(mod_data), PS(id), &data, g_settings.gc_maxlifetime) != KOVO_SUCCESS) {
        if (data) {
            kovo_string_release(data);
        }
        // The handler may have replaced the id (and sent it) before failing.
        kovo_error(E_WARNING, "session_start(): Failed to read session data: %s (path: %s)", mod->s_name,
                   g_settings.save_path ? g_settings.save_path : "");
        record("read", {{"ok", false}, {"id", idText(PS(id))}});
        PS(session_status) = php_session_none;
        closeHandler();
        return false;
    }
    kval session;
    kovo_array_init(&session);
    g_readData = data ? QByteArray(data->val, int(data->len)) : QByteArray();
    if (data) {
        decodeSession(data, &session);
        record("read", {{"ok", true}, {"id", idText(PS(id))}, {"bytes", qint64(data->len)}});
        kovo_string_release(data);
    }
    kovo_hash_str_update(&EG(symbol_table), "_SESSION", 8, &session);
    if (PS(send_cookie) && g_settings.use_cookies) {
        sendCookie();
    }
    if (g_settings.gc_probability > 0 && g_settings.gc_divisor > 0
        && kovo_long(rng()() % kovo_ulong(g_settings.gc_divisor)) < g_settings.gc_probability) {
        int deleted = 0;
        mod->s_gc(&PS(mod_data), g_settings.gc_maxlifetime, &deleted);
        record("gc", {{"deleted", deleted}});
    }
    KovoRecord::add({{"ev", "session_start"}, {"id", idText(PS(id))}, {"new", fresh}});
    return true;
}

// Writes $_SESSION through the handler and closes it.
bool writeClose()
{
    if (PS(session_status) != php_session_active) {
        return false;
    }
    kovo_string *data = encodeSession();
    const bool unchanged = g_settings.lazy_write && g_readData == QByteArray::fromRawData(data->val, int(data->len));
    int r = unchanged ? PS(mod)->s_update_timestamp(&PS(mod_data), PS(id), data, g_settings.gc_maxlifetime)
                      : PS(mod)->s_write(&PS(mod_data), PS(id), data, g_settings.gc_maxlifetime);
    record(unchanged ? "update_timestamp" : "write",
           {{"ok", r == KOVO_SUCCESS}, {"id", idText(PS(id))}, {"data", QString::fromUtf8(data->val, int(data->len))}});
    if (r != KOVO_SUCCESS) {
        kovo_error(E_WARNING, "session_write_close(): Failed to write session data (%s). Please verify that the current "
                   "setting of session.save_path is correct (%s)", PS(mod)->s_name,
                   g_settings.save_path ? g_settings.save_path : "");
    }
    kovo_string_release(data);
    closeHandler();
    PS(session_status) = php_session_none;
    return r == KOVO_SUCCESS;
}

KIF_FUNCTION(session_start)
{
    (void)execute_data;
    if (PS(session_status) == php_session_active) {
        kovo_error(E_NOTICE, "A session had already been started - ignoring session_start()");
        RETURN_TRUE;
    }
    RETURN_BOOL(startSession());
}

KIF_FUNCTION(session_id)
{
    (void)execute_data;
    if (PS(id)) {
        RETURN_STR(kovo_string_copy(PS(id)));
    }
    RETURN_EMPTY_STRING();
}

KIF_FUNCTION(session_status)
{
    (void)execute_data;
    RETURN_LONG(PS(session_status));
}

KIF_FUNCTION(session_write_close)
{
    (void)execute_data;
    RETURN_BOOL(writeClose());
}

KIF_FUNCTION(session_destroy)
{
    (void)execute_data;
    if (PS(session_status) != php_session_active) {
        kovo_error(E_WARNING, "session_destroy(): Trying to destroy uninitialized session");
        RETURN_FALSE;
    }
    int r = PS(mod)->s_destroy(&PS(mod_data), PS(id));
    record("destroy", {{"ok", r == KOVO_SUCCESS}, {"id", idText(PS(id))}});
    closeHandler();
    PS(session_status) = php_session_none;
    RETURN_BOOL(r == KOVO_SUCCESS);
}

// A new id for the running session; with delete_old the old one's data goes.
KIF_FUNCTION(session_regenerate_id)
{
    kovo_bool deleteOld = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "|b", &deleteOld) == KOVO_FAILURE) {
        return;
    }
    if (PS(session_status) != php_session_active) {
        kovo_error(E_WARNING, "session_regenerate_id(): Cannot regenerate session id - session is not active");
        RETURN_FALSE;
    }
    kovo_string *old = kovo_string_copy(PS(id));
    if (deleteOld) {
        PS(mod)->s_destroy(&PS(mod_data), old);
    } else {
        // The old id keeps the data as it is now.
        kovo_string *data = encodeSession();
        PS(mod)->s_write(&PS(mod_data), old, data, g_settings.gc_maxlifetime);
        kovo_string_release(data);
    }
    bool ok = createId();
    record("regenerate", {{"old", idText(old)}, {"id", idText(PS(id))}, {"delete_old", bool(deleteOld)}});
    kovo_string_release(old);
    if (!ok) {
        PS(session_status) = php_session_none;
        closeHandler();
        RETURN_FALSE;
    }
    if (PS(send_cookie) && g_settings.use_cookies) {
        sendCookie();
    }
    RETURN_TRUE;
}

const kovo_function_entry session_functions[] = {
    KOVO_FE(session_start, nullptr)
    KOVO_FE(session_id, nullptr)
    KOVO_FE(session_status, nullptr)
    KOVO_FE(session_write_close, nullptr)
    KOVO_FALIAS(session_commit, session_write_close, nullptr)
    KOVO_FE(session_destroy, nullptr)
    KOVO_FE(session_regenerate_id, nullptr)
    KOVO_FE_END
};

int sessionStartup(int, int module_number)
{
    KOVO_REGISTER_INI_ENTRIES(session_ini);
    KOVO_REGISTER_LONG_CONSTANT("PHP_SESSION_DISABLED", php_session_disabled, CONST_CS | CONST_PERSISTENT);
    KOVO_REGISTER_LONG_CONSTANT("PHP_SESSION_NONE", php_session_none, CONST_CS | CONST_PERSISTENT);
    KOVO_REGISTER_LONG_CONSTANT("PHP_SESSION_ACTIVE", php_session_active, CONST_CS | CONST_PERSISTENT);
    return KOVO_SUCCESS;
}

int sessionShutdown(int, int module_number)
{
    KOVO_UNREGISTER_INI_ENTRIES();
    return KOVO_SUCCESS;
}

int sessionActivate(int, int)
{
    PS(session_status) = php_session_none;
    PS(id) = nullptr;
    PS(mod) = nullptr;
    PS(mod_data) = nullptr;
    PS(send_cookie) = 0;
    PS(define_sid) = 0;
    PS(use_cookies) = g_settings.use_cookies;
    PS(use_strict_mode) = g_settings.use_strict_mode;
    PS(session_name) = g_settings.name;
    return KOVO_SUCCESS;
}

// A session the script left open is written at request end.
int sessionDeactivate(int, int)
{
    writeClose();
    releaseId();
    PS(session_status) = php_session_none;
    PS(mod) = nullptr;
    return KOVO_SUCCESS;
}

kovo_module_entry session_module = {
    KOVO_MODULE_HEADER_EX(KOVO_MODULE_API_NO_71),
    "session",
    session_functions,
    sessionStartup,
    sessionShutdown,
    sessionActivate,
    sessionDeactivate,
    nullptr,
    "7.1.0",
    KOVO_MODULE_FOOTER_EX(KOVO_MODULE_BUILD_ID_71)
};

} // namespace

int php_session_register_module(const ps_module *ptr)
{
    if (!ptr || !ptr->s_name || findHandler(ptr->s_name)) {
        return KOVO_FAILURE;
    }
    for (const ps_module *&slot : g_handlers) {
        if (!slot) {
            slot = ptr;
            KovoRecord::add({{"ev", "session"}, {"op", "register"}, {"handler", ptr->s_name}});
            return KOVO_SUCCESS;
        }
    }
    return KOVO_FAILURE;
}

kovo_string *php_session_create_id(void **mod_data)
{
    (void)mod_data;
    static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ,-";
    const kovo_long bits = g_settings.sid_bits >= 4 && g_settings.sid_bits <= 6 ? g_settings.sid_bits : 4;
    const kovo_long length = g_settings.sid_length >= 22 && g_settings.sid_length <= 256 ? g_settings.sid_length : 32;
    kovo_string *id = kovo_string_alloc(size_t(length), 0);
    for (kovo_long i = 0; i < length; i++) {
        id->val[i] = alphabet[rng()() & ((1u << bits) - 1)];
    }
    id->val[length] = '\0';
    return id;
}

void php_session_reset_id(void)
{
    if (PS(id) && PS(use_cookies) && PS(send_cookie)) {
        sendCookie();
    }
    record("reset_id", {{"id", idText(PS(id))}});
}

int php_session_validate_sid(PS_VALIDATE_SID_ARGS)
{
    kovo_string *val = nullptr;
    if (PS(mod)->s_read(mod_data, key, &val, PS(gc_maxlifetime)) != KOVO_SUCCESS) {
        return KOVO_FAILURE;
    }
    int r = val && val->len ? KOVO_SUCCESS : KOVO_FAILURE;
    if (val) {
        kovo_string_release(val);
    }
    return r;
}

int php_session_update_timestamp(PS_UPDATE_TIMESTAMP_ARGS)
{
    return PS(mod)->s_write(mod_data, key, val, maxlifetime);
}

kovo_module_entry *kovo_standin_session_module()
{
    return &session_module;
}
