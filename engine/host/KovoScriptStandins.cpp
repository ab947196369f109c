// Functions of other engine modules that the inspection toolbar watches or
// its edge cases call: the script's error handler, the request headers of the
// built-in web server, the file functions over the real file system, and the
// ZipArchive class and imap functions as scripted stand-ins, and local and
// network streams through the engine's wrappers and transports.

#include "KovoHost.h"
#include "KovoStandins.h"

#include "kovo_internal.h"

#include <QtCore/QByteArray>
#include <QtCore/QFileInfo>

#include <errno.h>
#include <glob.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utime.h>

#include <vector>

namespace {

// The handlers set_error_handler replaced, for restore_error_handler.
std::vector<kval> g_previousHandlers;

void setUserHandler(const kval *handler, kovo_long types)
{
    kovo_val_release(&EG(user_error_handler));
    if (handler && !KV_IS_NULL(handler)) {
        kovo_val_copy(&EG(user_error_handler), handler);
    } else {
        KVAL_UNDEF(&EG(user_error_handler));
    }
    EG(user_error_handler_error_reporting) = types;
}

KIF_FUNCTION(set_error_handler)
{
    kval *handler;
    kovo_long types = E_ALL | E_STRICT;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "z|l", &handler, &types) == KOVO_FAILURE) {
        return;
    }
    if (!KV_IS_NULL(handler) && !kovo_is_callable(handler, 0, nullptr)) {
        kovo_error(E_WARNING, "set_error_handler() expects the argument (%s) to be a valid callback",
                   KV_IS_STRING(handler) ? KV_STRVAL(handler) : "unknown");
        RETURN_NULL();
    }
    kval previous;
    KVAL_UNDEF(&previous);
    if (!KV_IS_UNDEF(&EG(user_error_handler))) {
        kovo_val_copy(return_value, &EG(user_error_handler));
        kovo_val_copy(&previous, &EG(user_error_handler));
    }
    g_previousHandlers.push_back(previous);
    setUserHandler(handler, types);
}

KIF_FUNCTION(restore_error_handler)
{
    if (g_previousHandlers.empty()) {
        setUserHandler(nullptr, 0);
    } else {
        kval previous = g_previousHandlers.back();
        g_previousHandlers.pop_back();
        setUserHandler(KV_IS_UNDEF(&previous) ? nullptr : &previous, E_ALL | E_STRICT);
        kovo_val_release(&previous);
    }
    RETURN_TRUE;
}

// The request's headers by their own names, on the SAPIs that have them.
KIF_FUNCTION(apache_request_headers)
{
    const KovoHostRequest *r = KovoHost::instance() ? KovoHost::instance()->currentRequest() : nullptr;
    kovo_array_init(return_value);
    if (!r) {
        return;
    }
    for (const auto& h : r->headers) {
        kval v;
        kval *old = kovo_hash_str_find(KV_ARR(return_value), h.first.constData(), size_t(h.first.size()));
        QByteArray value = old ? QByteArray(KV_STRVAL(old), int(KV_STRLEN(old))) + ", " + h.second : h.second;
        KVAL_STRINGL(&v, value.constData(), size_t(value.size()));
        kovo_add_assoc_kval_ex(return_value, h.first.constData(), size_t(h.first.size()), &v);
    }
}

/* File functions over the real file system, with the engine's warnings. */

bool statPath(kovo_execute_data *execute_data, const char *function, struct stat *st, bool link, bool quiet)
{
    char *path;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &path, &len) == KOVO_FAILURE) {
        return false;
    }
    int rc = link ? lstat(path, st) : stat(path, st);
    if (rc != 0 && !quiet) {
        kovo_error(E_WARNING, "%s(): stat failed for %s", function, path);
    }
    return rc == 0;
}

#define STAT_FUNCTION(name, expr) \
    KIF_FUNCTION(name) \
    { \
        struct stat st; \
        if (!statPath(execute_data, #name, &st, false, false)) { \
            RETURN_FALSE; \
        } \
        RETURN_LONG(kovo_long(expr)); \
    }

STAT_FUNCTION(filesize, st.st_size)
STAT_FUNCTION(fileperms, st.st_mode)
STAT_FUNCTION(fileinode, st.st_ino)
STAT_FUNCTION(fileowner, st.st_uid)
STAT_FUNCTION(filegroup, st.st_gid)
STAT_FUNCTION(fileatime, st.st_atime)
STAT_FUNCTION(filemtime, st.st_mtime)
STAT_FUNCTION(filectime, st.st_ctime)

KIF_FUNCTION(filetype)
{
    struct stat st;
    if (!statPath(execute_data, "filetype", &st, true, false)) {
        RETURN_FALSE;
    }
    const char *type = S_ISLNK(st.st_mode) ? "link" : S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file"
                       : S_ISFIFO(st.st_mode) ? "fifo" : S_ISCHR(st.st_mode) ? "char" : S_ISBLK(st.st_mode) ? "block"
                       : S_ISSOCK(st.st_mode) ? "socket" : "unknown";
    RETURN_STRING(type);
}

#define TEST_FUNCTION(name, link, expr) \
    KIF_FUNCTION(name) \
    { \
        struct stat st; \
        RETURN_BOOL(statPath(execute_data, #name, &st, link, true) && (expr)); \
    }

TEST_FUNCTION(file_exists, false, true)
TEST_FUNCTION(is_file, false, S_ISREG(st.st_mode))
TEST_FUNCTION(is_dir, false, S_ISDIR(st.st_mode))
TEST_FUNCTION(is_link, true, S_ISLNK(st.st_mode))

KIF_FUNCTION(is_writable)
{
    char *path;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &path, &len) == KOVO_FAILURE) {
        return;
    }
    RETURN_BOOL(access(path, W_OK) == 0);
}

KIF_FUNCTION(is_readable)
{
    char *path;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &path, &len) == KOVO_FAILURE) {
        return;
    }
    RETURN_BOOL(access(path, R_OK) == 0);
}

KIF_FUNCTION(touch)
{
    char *path;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &path, &len) == KOVO_FAILURE) {
        return;
    }
    FILE *f = fopen(path, "a");
    if (!f) {
        kovo_error(E_WARNING, "touch(): Unable to create file %s because %s", path, strerror(errno));
        RETURN_FALSE;
    }
    fclose(f);
    RETURN_BOOL(utime(path, nullptr) == 0);
}

KIF_FUNCTION(chmod)
{
    char *path;
    size_t len;
    kovo_long mode;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "sl", &path, &len, &mode) == KOVO_FAILURE) {
        return;
    }
    if (::chmod(path, mode_t(mode)) != 0) {
        kovo_error(E_WARNING, "chmod(): %s", strerror(errno));
        RETURN_FALSE;
    }
    RETURN_TRUE;
}

// chown and chgrp: a user or group by name or number.
void changeOwner(kovo_execute_data *execute_data, kval *return_value, bool group)
{
    char *path;
    size_t len;
    kval *who;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "sz", &path, &len, &who) == KOVO_FAILURE) {
        return;
    }
    long id = -1;
    if (KV_IS_LONG(who)) {
        id = long(KV_LVAL(who));
    } else if (KV_IS_STRING(who)) {
        if (group) {
            struct group *g = getgrnam(KV_STRVAL(who));
            id = g ? long(g->gr_gid) : -1;
        } else {
            struct passwd *p = getpwnam(KV_STRVAL(who));
            id = p ? long(p->pw_uid) : -1;
        }
    }
    const char *function = group ? "chgrp" : "chown";
    if (id < 0) {
        kovo_error(E_WARNING, "%s(): Unable to find %s for '%s'", function, group ? "gid" : "uid",
                   KV_IS_STRING(who) ? KV_STRVAL(who) : "");
        RETURN_FALSE;
    }
    int rc = group ? ::chown(path, uid_t(-1), gid_t(id)) : ::chown(path, uid_t(id), gid_t(-1));
    if (rc != 0) {
        kovo_error(E_WARNING, "%s(): %s", function, strerror(errno));
        RETURN_FALSE;
    }
    RETURN_TRUE;
}

KIF_FUNCTION(chown) { changeOwner(execute_data, return_value, false); }
KIF_FUNCTION(chgrp) { changeOwner(execute_data, return_value, true); }

KIF_FUNCTION(copy)
{
    char *from, *to;
    size_t fromLen, toLen;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "ss", &from, &fromLen, &to, &toLen) == KOVO_FAILURE) {
        return;
    }
    FILE *in = fopen(from, "rb");
    if (!in) {
        kovo_error(E_WARNING, "copy(%s): failed to open stream: %s", from, strerror(errno));
        RETURN_FALSE;
    }
    FILE *out = fopen(to, "wb");
    if (!out) {
        kovo_error(E_WARNING, "copy(%s): failed to open stream: %s", to, strerror(errno));
        fclose(in);
        RETURN_FALSE;
    }
    char buf[8192];
    size_t n;
    bool ok = true;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
        ok = ok && fwrite(buf, 1, n, out) == n;
    }
    fclose(in);
    ok = fclose(out) == 0 && ok;
    RETURN_BOOL(ok);
}

// delete() is no function of the engine: a call of it fails as an undefined
// function would, which the toolbar's watch list must tolerate.

// disk_free_space and disk_total_space: the bytes free to users, or in all.
void diskSpace(kovo_execute_data *execute_data, kval *return_value, const char *function, bool total)
{
    char *path;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &path, &len) == KOVO_FAILURE) {
        return;
    }
    struct statvfs vfs;
    if (statvfs(path, &vfs) != 0) {
        kovo_error(E_WARNING, "%s(): %s", function, strerror(errno));
        RETURN_FALSE;
    }
    RETURN_DOUBLE(double(total ? vfs.f_blocks : vfs.f_bavail) * double(vfs.f_frsize));
}

KIF_FUNCTION(disk_free_space) { diskSpace(execute_data, return_value, "disk_free_space", false); }
KIF_FUNCTION(disk_total_space) { diskSpace(execute_data, return_value, "disk_total_space", true); }

KIF_FUNCTION(glob)
{
    char *pattern;
    size_t len;
    kovo_long flags = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s|l", &pattern, &len, &flags) == KOVO_FAILURE) {
        return;
    }
    glob_t g;
    memset(&g, 0, sizeof g);
    int rc = ::glob(pattern, 0, nullptr, &g);
    kovo_array_init(return_value);
    if (rc == 0) {
        for (size_t i = 0; i < g.gl_pathc; i++) {
            kovo_add_next_index_string(return_value, g.gl_pathv[i]);
        }
    }
    globfree(&g);
}

/* Streams through the engine's wrappers and transports, as resources "stream". */

int g_streamType = -1;

void streamDtor(kovo_resource *res)
{
    php_stream_close(static_cast<php_stream *>(res->ptr));
}

php_stream *streamArg(kval *res)
{
    return static_cast<php_stream *>(kovo_fetch_resource(KV_RES(res), "stream", g_streamType));
}

KIF_FUNCTION(fopen)
{
    char *path, *mode;
    size_t pathLen, modeLen;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "ss", &path, &pathLen, &mode, &modeLen) == KOVO_FAILURE) {
        return;
    }
    php_stream *s = php_stream_open_wrapper(path, mode, REPORT_ERRORS, nullptr);
    if (!s) {
        RETURN_FALSE;
    }
    KVAL_RES(return_value, kovo_register_resource(s, g_streamType));
}

// fsockopen(host, port[, &errno, &errstr, timeout]) and stream_socket_client("tcp://host:port").
void openSocket(kval *return_value, const QByteArray& target, double timeout)
{
    struct timeval tv;
    tv.tv_sec = time_t(timeout);
    tv.tv_usec = suseconds_t((timeout - double(tv.tv_sec)) * 1e6);
    kovo_string *error = nullptr;
    int code = 0;
    php_stream *s = php_stream_xport_create(target.constData(), size_t(target.size()), REPORT_ERRORS, 0, nullptr, &tv,
                                            nullptr, &error, &code);
    if (!s) {
        kovo_error(E_WARNING, "unable to connect to %s (%s)", target.constData(), error ? error->val : "unknown error");
        if (error) {
            kovo_string_release(error);
        }
        RETURN_FALSE;
    }
    KVAL_RES(return_value, kovo_register_resource(s, g_streamType));
}

KIF_FUNCTION(fsockopen)
{
    char *host;
    size_t len;
    kovo_long port = -1;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s|l", &host, &len, &port) == KOVO_FAILURE) {
        return;
    }
    QByteArray target = QByteArray(host, int(len));
    if (!target.contains("://")) {
        target.prepend("tcp://");
    }
    if (port >= 0) {
        target += ":" + QByteArray::number(qint64(port));
    }
    openSocket(return_value, target, 60);
}

KIF_FUNCTION(stream_socket_client)
{
    char *target;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &target, &len) == KOVO_FAILURE) {
        return;
    }
    openSocket(return_value, QByteArray(target, int(len)), 60);
}

KIF_FUNCTION(fread)
{
    kval *res;
    kovo_long length;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "rl", &res, &length) == KOVO_FAILURE) {
        return;
    }
    php_stream *s = streamArg(res);
    if (!s || length <= 0) {
        RETURN_FALSE;
    }
    QByteArray buf(int(qMin<kovo_long>(length, 1 << 24)), '\0');
    size_t n = php_stream_read(s, buf.data(), size_t(buf.size()));
    RETURN_STRINGL(buf.constData(), n);
}

KIF_FUNCTION(fwrite)
{
    kval *res;
    char *data;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "rs", &res, &data, &len) == KOVO_FAILURE) {
        return;
    }
    php_stream *s = streamArg(res);
    if (!s) {
        RETURN_FALSE;
    }
    RETURN_LONG(kovo_long(php_stream_write(s, data, len)));
}

KIF_FUNCTION(fclose)
{
    kval *res;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "r", &res) == KOVO_FAILURE) {
        return;
    }
    if (!streamArg(res)) {
        RETURN_FALSE;
    }
    // Closed, not freed: the script's variable still holds the resource.
    kovo_resource_close(KV_RES(res));
    RETURN_TRUE;
}

// The stream's ops label: what the toolbar's I/O timing tells files from sockets by.
KIF_FUNCTION(stream_get_meta_data)
{
    kval *res;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "r", &res) == KOVO_FAILURE) {
        return;
    }
    php_stream *s = streamArg(res);
    if (!s) {
        RETURN_FALSE;
    }
    kovo_array_init(return_value);
    kovo_add_assoc_string(return_value, "stream_type", s->ops->label ? s->ops->label : "");
    kovo_add_assoc_string(return_value, "wrapper_type", s->wrapper && s->wrapper->wops->label ? s->wrapper->wops->label : "");
    kovo_add_assoc_string(return_value, "uri", s->orig_path ? s->orig_path : "");
    kovo_add_assoc_bool(return_value, "eof", s->eof);
}

KIF_FUNCTION(file_get_contents)
{
    char *path;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &path, &len) == KOVO_FAILURE) {
        return;
    }
    php_stream *s = php_stream_open_wrapper(path, "rb", REPORT_ERRORS, nullptr);
    if (!s) {
        RETURN_FALSE;
    }
    kovo_string *all = php_stream_copy_to_mem(s, 0, 0);
    php_stream_close(s);
    if (!all) {
        RETURN_EMPTY_STRING();
    }
    RETURN_STR(all);
}

KIF_FUNCTION(file_put_contents)
{
    char *path, *data;
    size_t len, dataLen;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "ss", &path, &len, &data, &dataLen) == KOVO_FAILURE) {
        return;
    }
    php_stream *s = php_stream_open_wrapper(path, "wb", REPORT_ERRORS, nullptr);
    if (!s) {
        RETURN_FALSE;
    }
    size_t n = php_stream_write(s, data, dataLen);
    php_stream_close(s);
    RETURN_LONG(kovo_long(n));
}

#define SCRIPTED(name) { name, kovo_standin_scripted, nullptr, 0, 0 },

const kovo_function_entry script_functions[] = {
    KOVO_FE(set_error_handler, nullptr)
    KOVO_FE(restore_error_handler, nullptr)
    KOVO_FE(apache_request_headers, nullptr)
    KOVO_FALIAS(getallheaders, apache_request_headers, nullptr)
    KOVO_FE(filesize, nullptr) KOVO_FE(fileperms, nullptr) KOVO_FE(fileinode, nullptr) KOVO_FE(fileowner, nullptr)
    KOVO_FE(filegroup, nullptr) KOVO_FE(fileatime, nullptr) KOVO_FE(filemtime, nullptr) KOVO_FE(filectime, nullptr)
    KOVO_FE(filetype, nullptr) KOVO_FE(is_writable, nullptr) KOVO_FALIAS(is_writeable, is_writable, nullptr)
    KOVO_FE(is_readable, nullptr) KOVO_FE(is_file, nullptr) KOVO_FE(is_dir, nullptr) KOVO_FE(is_link, nullptr)
    KOVO_FE(file_exists, nullptr) KOVO_FE(touch, nullptr) KOVO_FE(chgrp, nullptr) KOVO_FE(chmod, nullptr)
    KOVO_FE(chown, nullptr) KOVO_FE(copy, nullptr) KOVO_FE(disk_free_space, nullptr)
    KOVO_FE(disk_total_space, nullptr) KOVO_FALIAS(diskfreespace, disk_free_space, nullptr) KOVO_FE(glob, nullptr)
    KOVO_FE(fopen, nullptr) KOVO_FE(fread, nullptr) KOVO_FE(fwrite, nullptr) KOVO_FALIAS(fputs, fwrite, nullptr)
    KOVO_FE(fclose, nullptr) KOVO_FE(fsockopen, nullptr) KOVO_FE(stream_socket_client, nullptr)
    KOVO_FE(stream_get_meta_data, nullptr) KOVO_FE(file_get_contents, nullptr) KOVO_FE(file_put_contents, nullptr)
    { "ob_start", kif_ob_start, nullptr, 0, 0 },
    { "ob_get_clean", kif_ob_get_clean, nullptr, 0, 0 },
    { "ob_get_contents", kif_ob_get_contents, nullptr, 0, 0 },
    { "ob_get_length", kif_ob_get_length, nullptr, 0, 0 },
    { "ob_get_level", kif_ob_get_level, nullptr, 0, 0 },
    { "ob_end_clean", kif_ob_end_clean, nullptr, 0, 0 },
    { "ob_end_flush", kif_ob_end_flush, nullptr, 0, 0 },
    { "ob_flush", kif_ob_flush, nullptr, 0, 0 },
    { "ob_list_handlers", kif_ob_list_handlers, nullptr, 0, 0 },
    // The mail functions the toolbar times: scripted.
    SCRIPTED("imap_open") SCRIPTED("imap_close") SCRIPTED("imap_search") SCRIPTED("imap_fetchbody")
    SCRIPTED("imap_fetchheader") SCRIPTED("imap_headerinfo") SCRIPTED("imap_num_msg") SCRIPTED("imap_delete")
    SCRIPTED("imap_expunge") SCRIPTED("imap_mail_move")
    KOVO_FE_END
};

const kovo_function_entry ziparchive_methods[] = {
    SCRIPTED("open") SCRIPTED("close") SCRIPTED("addFile") SCRIPTED("addFromString") SCRIPTED("extractTo")
    SCRIPTED("getFromName") SCRIPTED("deleteName") KOVO_FE_END
};

} // namespace

void kovo_standin_script_startup(int module_number)
{
    g_streamType = kovo_register_list_destructors_ex(streamDtor, nullptr, "stream", module_number);
    kovo_register_functions(nullptr, script_functions, nullptr, KOVO_MODULE_PERSISTENT);
    kovo_class_entry ce;
    kovo_init_class_entry(&ce, "ZipArchive", 10, ziparchive_methods);
    kovo_register_internal_class(&ce);
}

void kovo_standin_script_request_end()
{
    for (kval& h : g_previousHandlers) {
        kovo_val_release(&h);
    }
    g_previousHandlers.clear();
}
